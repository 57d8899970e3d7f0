/*
 * Renders one piece of inline Markdown, or plain text, into runs that are either text or a link.
 * Markdown goes straight to InlineParser, which reads left to right and collects its output in a
 * RunWriter. Plain text is first rewritten as escaped Markdown with its bare addresses as links,
 * and then takes the same parser, so both routes share one set of link rules: an address becomes a
 * target only after IsOpenableLink accepts it. SplitIntoFlowPieces is a separate later step that
 * works on finished runs.
 */
#include "gui/main_window/rich_text_links.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>

namespace brennvale {
namespace {

// Full-width and CJK punctuation that ends a bare web address in Chinese text.
constexpr std::string_view kFullWidthStops[] = {"，", "。", "；", "：", "！", "？", "、", "（", "）", "【", "】",
                                                 "《", "》", "「", "」", "『", "』", "“", "”", "‘", "’"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded to lower case, so `prefix` has to be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(text[i]) != prefix[i]) return false;
  return true;
}


// The range test keeps the bytes of multi-byte UTF-8 characters from being classified one at a
// time by the locale's rules.
bool AsciiPunctuation(unsigned char c) { return c < 0x80 && std::ispunct(c) != 0; }
bool AsciiAlnum(unsigned char c) { return c < 0x80 && std::isalnum(c) != 0; }

// A bare address starting at `at`: its length after trimming trailing
// sentence punctuation, or 0 when it is no openable link.
size_t BareLinkAt(std::string_view text, size_t at) {
  if (SchemeLength(text.substr(at)) == 0) return 0;
  if (at > 0 && AsciiAlnum(static_cast<unsigned char>(text[at - 1]))) return 0;
  size_t end = FindLinkEnd(text.data(), text.size(), at);
  while (end > at && std::strchr(".,;:!?", text[end - 1]) != nullptr) --end;
  // Trimming may leave no more than the scheme, so the shortened address is what gets checked.
  return IsOpenableLink(text.substr(at, end - at)) ? end - at : 0;
}

// Expects a valid code point; ParseEntity replaces surrogates and values above 0x10FFFF before
// calling. For example, 0x2022 takes the three-byte branch and gives E2 80 A2.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A character reference at the start of `text` ("&amp;", "&#32;", "&#x20;"):
// its length, with the character appended to out; 0 when there is none.
size_t ParseEntity(std::string_view text, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [name, c] : kNamed) {
    if (text.substr(0, name.size()) == name) {
      out += c;
      return name.size();
    }
  }
  // The shortest numeric reference, such as "&#1;", has four bytes. The callers only come here on
  // an '&', so text[0] is not tested again.
  if (text.size() < 4 || text[1] != '#') return 0;
  const bool hex = text[2] == 'x' || text[2] == 'X';
  size_t i = hex ? 3 : 2;
  uint32_t cp = 0;
  const size_t digits_start = i;
  // Seven digits at most keep cp within 28 bits even in hex, so it cannot overflow. An eighth
  // digit stops the loop and then fails the test for ';', which leaves the whole reference as
  // literal text.
  for (; i < text.size() && i - digits_start < 7; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isdigit(c) != 0) {
      cp = cp * (hex ? 16 : 10) + (c - '0');
    } else if (hex && std::isxdigit(c) != 0) {
      cp = cp * 16 + (std::tolower(c) - 'a' + 10);
    } else {
      break;
    }
  }
  if (i == digits_start || i >= text.size() || text[i] != ';') return 0;
  // Invalid code points show as the replacement character, as CommonMark has it.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  AppendUtf8(out, cp);
  return i + 1;
}

// Collects output in reading order. Plain text gathers in text_ until a link or the end flushes
// it, so neighbouring pieces such as a decoded entity and the letters around it form one run. An
// empty link field marks a run as plain text.
class RunWriter {
 public:
  void Text(std::string_view text) { text_ += text; }
  void Char(char c) { text_ += c; }
  void Link(std::string label, std::string address) {
    Flush();
    // An empty label shows the address instead. Braced initialisers are evaluated left to right,
    // so that copy is made before the address is moved away.
    runs_.push_back({label.empty() ? address : std::move(label), std::move(address)});
  }
  std::vector<ui::BodyRun> Finish() {
    Flush();
    return std::move(runs_);
  }

 private:
  void Flush() {
    if (!text_.empty()) runs_.push_back({std::move(text_), ""});
    // A moved-from string has an unspecified value, so it is cleared before more text is appended.
    text_.clear();
  }
  std::vector<ui::BodyRun> runs_;
  std::string text_;
};

// Inline Markdown into runs. Labels are parsed the same way without links.
class InlineParser {
 public:
  // Keeps only a view, so the text must outlive the parser; the runs it returns own their strings.
  InlineParser(std::string_view text, bool in_label) : text_(text), in_label_(in_label) {}

  // Dispatches on the byte at i_. Each handler either moves i_ forward or makes the parse fail, so
  // the loop ends. One refused construct discards the runs collected so far, and the caller
  // decides on a fallback.
  std::optional<std::vector<ui::BodyRun>> Parse() {
    while (i_ < text_.size()) {
      // Closers come first: otherwise the second "**" of a pair would reach Emphasis and be taken
      // for a new opener.
      if (SkipCloser()) continue;
      const char c = text_[i_];
      bool ok = true;
      switch (c) {
        case '\\': Escape(); break;
        case '&': Entity(); break;
        case '`': CodeSpan(); break;
        case '*': case '_': case '~': Emphasis(); break;
        case '!':
          // Images are not drawn.
          if (i_ + 1 < text_.size() && text_[i_ + 1] == '[') return std::nullopt;
          Literal();
          break;
        case '<': ok = AngleBracket(); break;
        case '[': BracketLink(); break;
        case '\r': ++i_; break;
        case '\n': out_.Char(' '); ++i_; break;
        default: Default(); break;
      }
      if (!ok) return std::nullopt;
    }
    return out_.Finish();
  }

 private:
  void Literal() { out_.Char(text_[i_++]); }

  // Consuming both bytes keeps the escaped mark away from the other handlers, so "\*" can neither
  // open emphasis nor close a link. Before anything but ASCII punctuation the backslash itself is
  // shown.
  void Escape() {
    if (i_ + 1 < text_.size() && AsciiPunctuation(static_cast<unsigned char>(text_[i_ + 1]))) {
      out_.Char(text_[i_ + 1]);
      i_ += 2;
    } else {
      Literal();
    }
  }

  void Entity() {
    std::string decoded;
    if (const size_t n = ParseEntity(text_.substr(i_), decoded)) {
      out_.Text(decoded);
      i_ += n;
    } else {
      Literal();
    }
  }

  size_t RunLength(size_t at, char c) const {
    size_t n = 0;
    while (at + n < text_.size() && text_[at + n] == c) ++n;
    return n;
  }

  void CodeSpan() {
    const size_t n = RunLength(i_, '`');
    const std::string fence(n, '`');
    // The closing fence must be a run of exactly n backticks; longer runs are stepped over whole.
    // In "``a`b``" the single backtick is therefore part of the code.
    size_t close = text_.find(fence, i_ + n);
    while (close != std::string_view::npos && RunLength(close, '`') != n) close = text_.find(fence, close + RunLength(close, '`'));
    if (close == std::string_view::npos) {
      // Without a partner the whole run is written at once, so its tail is not tried again as a
      // shorter fence.
      out_.Text(text_.substr(i_, n));
      i_ += n;
      return;
    }
    std::string_view code = text_.substr(i_ + n, close - i_ - n);
    // One blank on each side is only padding, which lets code begin or end with a backtick: "`` `
    // ``" shows one backtick.
    if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ') code = code.substr(1, code.size() - 2);
    out_.Text(code);
    i_ = close + n;
  }

  // Emphasis and strike-through markers vanish in pairs; a run without a
  // partner (and '_' inside a word) stays as text.
  void Emphasis() {
    const char c = text_[i_];
    const size_t n = RunLength(i_, c);
    // Only '_' is held back by a letter or digit before it, so "snake_case" keeps its underscore
    // while '*' may open inside a word.
    const bool intraword_before = i_ > 0 && AsciiAlnum(static_cast<unsigned char>(text_[i_ - 1]));
    // The end of the text counts as a space, so a marker there, like the one in "2 * 3", cannot
    // open and stays visible.
    const bool space_after = i_ + n >= text_.size() || std::isspace(static_cast<unsigned char>(text_[i_ + n])) != 0;
    if ((c == '~' && n != 2) || (c == '_' && intraword_before) || space_after) {
      out_.Text(text_.substr(i_, n));
      i_ += n;
      return;
    }
    const std::string marker(n, c);
    for (size_t at = text_.find(marker, i_ + n); at != std::string_view::npos; at = text_.find(marker, at + 1)) {
      // find may land inside a longer run of the same character, so both the length from here and
      // the byte before are checked.
      if (RunLength(at, c) != n || (at > 0 && text_[at - 1] == c)) continue;
      // A marker after a blank cannot close. Reading at - 1 is in range because the search starts
      // behind the opener.
      if (std::isspace(static_cast<unsigned char>(text_[at - 1])) != 0) continue;
      if (c == '_' && at + n < text_.size() && AsciiAlnum(static_cast<unsigned char>(text_[at + n]))) continue;
      // The closer is only noted; the text in between goes through the main loop, which lets links
      // and nested emphasis work there. For "**Faster** start-up" this stores position 8, length
      // 2, and SkipCloser drops those two bytes on arrival.
      closers_.push_back({at, n});
      i_ += n;
      return;
    }
    out_.Text(marker);
    i_ += n;
  }

  bool SkipCloser() {
    for (auto it = closers_.begin(); it != closers_.end(); ++it) {
      if (it->first != i_) continue;
      i_ += it->second;
      // erase invalidates the iterator, so the loop must not continue after it.
      closers_.erase(it);
      return true;
    }
    return false;
  }

  // "<https://...>" is a link; any other tag is raw HTML, which is not drawn.
  bool AngleBracket() {
    const size_t close = text_.find('>', i_ + 1);
    if (!in_label_ && close != std::string_view::npos) {
      const std::string_view inside = text_.substr(i_ + 1, close - i_ - 1);
      // An accepted address serves as both label and target. Any other content falls through to
      // the tag test below.
      if (SchemeLength(inside) != 0 && IsOpenableLink(inside)) {
        out_.Link(std::string(inside), std::string(inside));
        i_ = close + 1;
        return true;
      }
    }
    // Only '<' followed by a letter, '/', '!' or '?', with a '>' somewhere later, counts as a tag
    // and fails the parse. "a < b" and "<3" keep their '<' as text.
    if (i_ + 1 < text_.size() &&
        (std::isalpha(static_cast<unsigned char>(text_[i_ + 1])) != 0 || std::strchr("/!?", text_[i_ + 1]) != nullptr) &&
        close != std::string_view::npos)
      return false;
    Literal();
    return true;
  }

  // The position of the ']' closing the '[' at `open`, or npos.
  size_t LabelEnd(size_t open) const {
    int depth = 0;
    for (size_t k = open; k < text_.size(); ++k) {
      // An escaped bracket is skipped and does not count, while inner pairs do: in "[a [b] c]"
      // depth reaches 2 and the last ']' is returned.
      if (text_[k] == '\\') {
        ++k;
      } else if (text_[k] == '[') {
        ++depth;
      } else if (text_[k] == ']' && --depth == 0) {
        return k;
      }
    }
    return std::string_view::npos;
  }

  // "[label](<address>)" or "[label](address)".
  void BracketLink() {
    // Inside a label the bracket is always literal. Links therefore never nest, and the label
    // parser started below does not start another one.
    const size_t label_end = in_label_ ? std::string_view::npos : LabelEnd(i_);
    if (label_end == std::string_view::npos || label_end + 1 >= text_.size() || text_[label_end + 1] != '(') {
      Literal();
      return;
    }
    size_t k = label_end + 2;
    std::string_view target;
    if (k < text_.size() && text_[k] == '<') {
      const size_t close = text_.find('>', k + 1);
      // On a malformed target only the '[' is written, and the main loop reads everything after it
      // as ordinary text.
      if (close == std::string_view::npos || close + 1 >= text_.size() || text_[close + 1] != ')') {
        Literal();
        return;
      }
      // In angle brackets the target runs to the '>', so parentheses in it need not balance.
      // AppendMarkdownLink writes this form.
      target = text_.substr(k + 1, close - k - 1);
      k = close + 2;
    } else {
      int depth = 0;
      const size_t start = k;
      for (; k < text_.size(); ++k) {
        const char c = text_[k];
        if (c == '\\' && k + 1 < text_.size()) {
          ++k;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (depth-- == 0) break;
        } else if (static_cast<unsigned char>(c) <= ' ') {
          break;
        }
      }
      // A blank inside the target ends the scan on something other than ')', so a link with a
      // title after its address is shown as text.
      if (k >= text_.size() || text_[k] != ')') {
        Literal();
        return;
      }
      target = text_.substr(start, k - start);
      ++k;
    }
    std::string label;
    // A link run has a single text, so the label's runs are joined and their emphasis markers are
    // gone. A label the parser refuses is used as written.
    if (auto runs = InlineParser(text_.substr(i_ + 1, label_end - i_ - 1), true).Parse()) {
      for (const ui::BodyRun& run : *runs) label += run.text;
    } else {
      label = std::string(text_.substr(i_ + 1, label_end - i_ - 1));
    }
    std::string address;
    // References and escapes are resolved before the address is checked, so the check sees exactly
    // what becomes the target: "&#32;" turns into a blank here and the link is refused.
    for (size_t a = 0; a < target.size();) {
      if (target[a] == '&') {
        if (const size_t n = ParseEntity(target.substr(a), address)) {
          a += n;
          continue;
        }
      }
      // A backslash before anything else stays in the address, which IsOpenableLink then refuses.
      if (target[a] == '\\' && a + 1 < target.size() && AsciiPunctuation(static_cast<unsigned char>(target[a + 1]))) ++a;
      address += target[a++];
    }
    // A target that may not be opened leaves its label as plain text.
    if (IsOpenableLink(address)) {
      out_.Link(std::move(label), std::move(address));
    } else {
      out_.Text(label);
    }
    // Set last, because the label slices above are still taken relative to the old i_. By now k is
    // just past the closing ')'.
    i_ = k;
  }

  void Default() {
    if (!in_label_) {
      // The address is consumed whole, so an '_' or '&' inside it does not reach the emphasis or
      // entity handling.
      if (const size_t n = BareLinkAt(text_, i_)) {
        out_.Link(std::string(text_.substr(i_, n)), std::string(text_.substr(i_, n)));
        i_ += n;
        return;
      }
    }
    Literal();
  }

  std::string_view text_;
  const bool in_label_;
  // Next byte to read; everything before it has been written to out_ or deliberately dropped.
  size_t i_ = 0;
  RunWriter out_;
  // Closing emphasis markers still ahead: position and length.
  std::vector<std::pair<size_t, size_t>> closers_;
};

// The code point of the UTF-8 sequence at `at`, and its length in `size`.
uint32_t DecodeAt(std::string_view text, size_t at, size_t* size) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A stray continuation byte or a sequence cut off by the end of the text counts as one byte. The
  // size is thus at least 1 and a caller's loop keeps advancing.
  if (n == 1 || at + n > text.size()) {
    *size = 1;
    return lead;
  }
  // The shift leaves just the payload bits of the lead byte: for n = 3 the mask is 0x0F, so E3 80
  // 82 decodes to 0x3002.
  uint32_t cp = lead & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  *size = n;
  return cp;
}

// Scripts written without spaces, where a line may break between characters.
bool BreaksAround(uint32_t cp) {
  // These ranges also cover full-width punctuation, so SplitIntoFlowPieces lets NoBreakBefore and
  // NoBreakAfter overrule this result.
  return (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFFEF) || cp >= 0x20000;
}

// Closing punctuation that stays at the end of the line before it.
bool NoBreakBefore(uint32_t cp) {
  static constexpr uint32_t kClosers[] = {0x3001, 0x3002, 0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF01, 0xFF1F,
                                          0xFF09, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011, 0x201D, 0x2019,
                                          0x30FC, 0x3005, ',', '.', ';', ':', '!', '?', ')', ']', '}'};
  for (const uint32_t c : kClosers)
    if (c == cp) return true;
  return false;
}

// Opening punctuation that stays with the character after it.
bool NoBreakAfter(uint32_t cp) {
  static constexpr uint32_t kOpeners[] = {0xFF08, 0x3008, 0x300A, 0x300C, 0x300E, 0x3010, 0x201C, 0x2018};
  for (const uint32_t c : kOpeners)
    if (c == cp) return true;
  return false;
}

bool Blank(uint32_t cp) { return cp == ' ' || cp == '\t' || cp == 0x3000; }

}  // namespace

size_t SchemeLength(std::string_view text) {
  if (StartsWithNoCase(text, "http://")) return 7;
  if (StartsWithNoCase(text, "https://")) return 8;
  return 0;
}

size_t FindLinkEnd(const char* text, size_t length, size_t start) {
  // Returning start means an address of length zero, which the caller sees as nothing found.
  if (text == nullptr || start >= length) return start;
  int parens = 0, brackets = 0;
  for (size_t i = start; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x21 || c == 0x7f || std::strchr("<>\"'`\\{}", c) != nullptr) return i;
    // Each of the full-width stops takes three bytes in UTF-8, so one three-byte comparison is
    // enough, and it needs three bytes left to read.
    if (c >= 0xE0 && length - i >= 3) {
      const std::string_view three(text + i, 3);
      for (std::string_view stop : kFullWidthStops)
        if (three == stop) return i;
    }
    if (c == '(') {
      ++parens;
    } else if (c == ')') {
      if (parens == 0) return i;
      --parens;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      if (brackets == 0) return i;
      --brackets;
    }
  }
  return length;
}

void AppendMarkdownLink(std::string& out, const char* label, size_t label_length, const char* address,
                        size_t address_length) {
  out += '[';
  EscapeWhitespaceEntities(out, label, label_length);
  out += "](<";
  // The address must hold no '>' or '\', as IsOpenableLink ensures for those from BareLinkAt. That
  // leaves '&' as the character BracketLink could change: a raw "?x&lt;y" would be read back as
  // "?x<y".
  for (size_t i = 0; i < address_length; ++i) {
    if (address[i] == '&') {
      out += "&amp;";
    } else {
      out += address[i];
    }
  }
  out += ">)";
}

void EscapeWhitespaceEntities(std::string& out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      out += "&#9;";
    } else if (c == ' ') {
      // Bytes are handled singly, which works for UTF-8 because those of multi-byte characters are
      // copied unchanged. "a *b" becomes "a&#32;\*b".
      out += "&#32;";
    } else if (AsciiPunctuation(c)) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::optional<std::vector<ui::BodyRun>> ParseStyledMarkdown(const char* markdown, size_t length) {
  return InlineParser(markdown == nullptr ? std::string_view() : std::string_view(markdown, length), false).Parse();
}

bool IsOpenableLink(std::string_view text) {
  size_t scheme = 0;
  if (text.size() > 7 && StartsWithNoCase(text, "https://")) {
    scheme = 8;
  } else if (StartsWithNoCase(text, "http://")) {
    scheme = 7;
  }
  if (scheme == 0 || text.size() <= scheme) return false;
  // The comparison is unsigned, so non-ASCII bytes pass; a plain signed char would put them below
  // the blank.
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\') return false;
  }
  const std::string_view rest = text.substr(scheme);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && host.back() != '@';
}

std::string PlainTextToMarkdown(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // Links are looked for before escaping, since a backslash in front of ':' or '/' would hide
    // the scheme.
    if (const size_t n = BareLinkAt(text, i)) {
      AppendMarkdownLink(out, text.data() + i, n, text.data() + i, n);
      i += n;
      continue;
    }
    EscapeWhitespaceEntities(out, text.data() + i, 1);
    ++i;
  }
  return out;
}

std::optional<std::vector<ui::BodyRun>> MarkdownToStyledText(std::string_view text) {
  // A list item's marker shows as a bullet, a quote's marker not at all.
  std::string line;
  // Text made only of spaces, or empty, gives an indent equal to its size; the size tests below
  // then keep text[indent] in range.
  const size_t indent = std::min(text.find_first_not_of(' '), text.size());
  if (indent <= 3 && text.size() >= indent + 2 && std::strchr("-*+", text[indent]) != nullptr &&
      (text[indent + 1] == ' ' || text[indent + 1] == '\t')) {
    line = "• ";
    // Drops the indent, the marker and one blank, so "- Faster" leaves "Faster" for the parser and
    // the bullet is added afterwards.
    text.remove_prefix(indent + 2);
  } else if (indent <= 3 && text.size() > indent && text[indent] == '>') {
    text.remove_prefix(indent + 1);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  }
  std::optional<std::vector<ui::BodyRun>> runs = ParseStyledMarkdown(text.data(), text.size());
  if (runs && !line.empty()) {
    // The bullet joins a leading plain run, but gets a run of its own before a link so that it is
    // not part of the link. An item without content still shows its bullet.
    if (!runs->empty() && runs->front().link.empty()) {
      runs->front().text = line + std::string(runs->front().text);
    } else {
      runs->insert(runs->begin(), ui::BodyRun{line, ""});
    }
  }
  return runs;
}

std::vector<ui::BodyRun> PlainToStyledText(std::string_view text) {
  // Punctuation outside the generated links arrives escaped, so the parser meets no image or tag
  // to refuse. The last line covers a refusal all the same by returning the text as one unlinked
  // run.
  const std::string markdown = PlainTextToMarkdown(text);
  if (auto runs = ParseStyledMarkdown(markdown.data(), markdown.size())) return std::move(*runs);
  return {ui::BodyRun{std::string(text), ""}};
}

std::vector<ui::BodyRun> SplitIntoFlowPieces(const std::vector<ui::BodyRun>& runs) {
  std::vector<ui::BodyRun> pieces;
  for (const ui::BodyRun& run : runs) {
    const std::string_view text = run.text;
    if (text == kLineEndRun || text.empty()) {
      pieces.push_back(run);
      continue;
    }
    // All four variables start afresh for each run, so a piece never spans two runs.
    size_t start = 0;
    bool blanks = false;      // the piece has reached its trailing blanks
    bool break_after = false;  // a line may break after the last character
    uint32_t last = 0;
    for (size_t i = 0; i < text.size();) {
      size_t n = 1;
      const uint32_t cp = DecodeAt(text, i, &n);
      const bool blank = Blank(cp);
      // Requiring i > start prevents empty pieces. "ab cd" is cut at 'c', after a blank, into "ab
      // " and "cd". In "中，文" the comma may not start a piece, so the cut falls before "文"; in
      // "中（文" the bracket starts a piece and keeps "文" with it.
      const bool cut = i > start && !blank && !NoBreakBefore(cp) && !NoBreakAfter(last) &&
                       (blanks || break_after || BreaksAround(cp));
      if (cut) {
        pieces.push_back({std::string(text.substr(start, i - start)), run.link});
        start = i;
        blanks = false;
      }
      blanks = blanks || blank;
      // Closing punctuation passes the permission on: in "中.a" the '.' is not a character that
      // breaks by itself, yet the cut before 'a' is still allowed.
      break_after = BreaksAround(cp) || (break_after && NoBreakBefore(cp));
      last = cp;
      i += n;
    }
    // The remainder holds at least the last character, because a cut sets start to a character
    // that is still to be added.
    pieces.push_back({std::string(text.substr(start)), run.link});
  }
  return pieces;
}

}  // namespace brennvale
