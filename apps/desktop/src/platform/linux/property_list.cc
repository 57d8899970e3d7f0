/*
 * Turns XML property lists into PlistValue trees and back. Parser moves one cursor through the
 * input by recursive descent, and the first mismatch fails the whole document, so no partial tree
 * gets out. Write walks a tree the same way and escapes the characters that Text decodes. The file
 * functions sit on top: reading limits the size and requires a dictionary at the root, while
 * writing fills a temporary file and renames it over the target.
 */
#include "platform/linux/property_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace brennvale::platform {
namespace {

// Bounds the recursion in Value. The root has depth 0 and depth 64 still passes, so 65 nested
// values parse and a 66th fails the document.
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxFileBytes = 1 << 20;

class Parser {
 public:
  // Keeps only a reference, so the string must outlive the parser; ParsePropertyList uses its
  // parser up within one expression.
  explicit Parser(const std::string& s) : s_(s) {}

  std::optional<PlistValue> Document() {
    SkipMisc();
    if (!Consume("<plist")) return std::nullopt;
    if (!SkipToTagEnd()) return std::nullopt;
    SkipSpace();
    PlistValue root;
    if (!Value(root, 0)) return std::nullopt;
    SkipSpace();
    if (!Consume("</plist>")) return std::nullopt;
    SkipSpace();
    if (pos_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  // Reads one element and calls itself for array items and dictionary values. After a false return
  // `out` may be half filled, so callers must drop it.
  bool Value(PlistValue& out, size_t depth) {
    if (depth > kMaxDepth) return false;
    SkipSpace();
    std::string tag;
    bool empty = false;
    if (!OpenTag(tag, empty)) return false;
    if (tag == "true" || tag == "false") {
      out = PlistValue::Bool(tag == "true");
      return empty || CloseTag(tag);
    }
    // The text is not checked against the type: an integer element holding abc parses and is
    // written back as abc.
    if (tag == "string" || tag == "integer" || tag == "real" || tag == "date" || tag == "data") {
      out.type = tag == "string"    ? PlistValue::Type::kString
                 : tag == "integer" ? PlistValue::Type::kInteger
                 : tag == "real"    ? PlistValue::Type::kReal
                 : tag == "date"    ? PlistValue::Type::kDate
                                    : PlistValue::Type::kData;
      out.text.clear();
      if (empty) return true;
      return Text(out.text) && CloseTag(tag);
    }
    if (tag == "array") {
      out = PlistValue::Array({});
      if (empty) return true;
      for (;;) {
        SkipSpace();
        // Any closing tag ends the loop, but CloseTag then accepts only the name array.
        if (Peek("</")) return CloseTag(tag);
        PlistValue item;
        if (!Value(item, depth + 1)) return false;
        out.array.push_back(std::move(item));
      }
    }
    if (tag == "dict") {
      out = PlistValue::Dict();
      if (empty) return true;
      for (;;) {
        SkipSpace();
        if (Peek("</")) return CloseTag(tag);
        std::string key_tag;
        bool key_empty = false;
        if (!OpenTag(key_tag, key_empty) || key_tag != "key") return false;
        std::string key;
        if (!key_empty && !(Text(key) && CloseTag("key"))) return false;
        PlistValue item;
        if (!Value(item, depth + 1)) return false;
        // A repeated key fails the document, which keeps each key unique. The check must come
        // before the push, or Find would meet the key just added.
        if (out.Find(key) != nullptr) return false;
        out.keys.push_back(std::move(key));
        out.values.push_back(std::move(item));
      }
    }
    return false;
  }

  // Allows only whitespace after the name, so an element with attributes fails. The plist tag
  // carries a version attribute, which is why Document steps over it with SkipToTagEnd instead.
  bool OpenTag(std::string& name, bool& empty) {
    if (!Consume("<")) return false;
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])))) ++pos_;
    name = s_.substr(start, pos_ - start);
    if (name.empty()) return false;
    SkipSpace();
    if (Consume("/>")) {
      empty = true;
      return true;
    }
    empty = false;
    return Consume(">");
  }

  bool CloseTag(const std::string& name) {
    SkipSpace();
    return Consume("</" + name) && (SkipSpace(), Consume(">"));
  }

  // Decodes up to the next '<' and leaves it for CloseTag. Whitespace is kept as part of the
  // value, and running out of input first is a failure.
  bool Text(std::string& out) {
    while (pos_ < s_.size() && s_[pos_] != '<') {
      if (s_[pos_] == '&') {
        static const std::pair<const char*, char> kEntities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool matched = false;
        // Each entity is decoded once: Consume moves past it, so "&amp;lt;" gives the text "&lt;"
        // and not "<".
        for (const auto& [entity, c] : kEntities) {
          if (Consume(entity)) {
            out.push_back(c);
            matched = true;
            break;
          }
        }
        // A bare ampersand and numeric references such as "&#38;" end up here and fail the
        // document.
        if (!matched) return false;
      } else {
        out.push_back(s_[pos_++]);
      }
    }
    return pos_ < s_.size();
  }

  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (Peek("<?") || Peek("<!")) {
        // With no '>' left the cursor stays put, and Document then fails because it does not find
        // the plist tag.
        if (!SkipToTagEnd()) return;
        continue;
      }
      return;
    }
  }

  bool SkipToTagEnd() {
    const size_t end = s_.find('>', pos_);
    if (end == std::string::npos) return false;
    pos_ = end + 1;
    return true;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool Peek(const std::string& t) const { return s_.compare(pos_, t.size(), t) == 0; }
  bool Consume(const std::string& t) {
    if (!Peek(t)) return false;
    pos_ += t.size();
    return true;
  }

  const std::string& s_;
  // Stays at or below s_.size(), since it only moves past characters that were matched or found.
  // Peek relies on this: compare throws std::out_of_range for a start beyond the end.
  size_t pos_ = 0;
};

// Quotes can stay as they are because the result is placed between tags, not inside attributes.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Tabs and newlines go only between elements, where Parser skips them. Text must touch its tags,
// or the padding would be read back as part of the value.
void Write(std::ostringstream& out, const PlistValue& v, int indent) {
  const std::string pad(static_cast<size_t>(indent), '\t');
  using T = PlistValue::Type;
  switch (v.type) {
    case T::kString:
      out << pad << "<string>" << Escape(v.text) << "</string>\n";
      break;
    case T::kInteger:
      out << pad << "<integer>" << Escape(v.text) << "</integer>\n";
      break;
    case T::kReal:
      out << pad << "<real>" << Escape(v.text) << "</real>\n";
      break;
    case T::kDate:
      out << pad << "<date>" << Escape(v.text) << "</date>\n";
      break;
    case T::kData:
      out << pad << "<data>" << Escape(v.text) << "</data>\n";
      break;
    case T::kBool:
      out << pad << (v.boolean ? "<true/>" : "<false/>") << "\n";
      break;
    case T::kArray:
      out << pad << "<array>\n";
      for (const auto& item : v.array) Write(out, item, indent + 1);
      out << pad << "</array>\n";
      break;
    case T::kDict:
      out << pad << "<dict>\n";
      for (size_t i = 0; i < v.keys.size(); ++i) {
        out << pad << "\t<key>" << Escape(v.keys[i]) << "</key>\n";
        Write(out, v.values[i], indent + 1);
      }
      out << pad << "</dict>\n";
      break;
  }
}

}  // namespace

PlistValue PlistValue::String(std::string s) {
  PlistValue v;
  v.type = Type::kString;
  v.text = std::move(s);
  return v;
}

PlistValue PlistValue::Bool(bool b) {
  PlistValue v;
  v.type = Type::kBool;
  v.boolean = b;
  return v;
}

PlistValue PlistValue::Array(std::vector<PlistValue> items) {
  PlistValue v;
  v.type = Type::kArray;
  v.array = std::move(items);
  return v;
}

PlistValue PlistValue::Dict() {
  PlistValue v;
  v.type = Type::kDict;
  return v;
}

// The pointer refers into `values`, so a later Set that adds an entry can invalidate it.
const PlistValue* PlistValue::Find(const std::string& key) const {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &values[i];
  return nullptr;
}

// Replacing a value keeps the key's position; a new key goes to the end of both lists, so keys[i]
// still belongs to values[i].
void PlistValue::Set(const std::string& key, PlistValue value) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      values[i] = std::move(value);
      return;
    }
  }
  keys.push_back(key);
  values.push_back(std::move(value));
}

std::optional<PlistValue> ParsePropertyList(const std::string& xml) { return Parser(xml).Document(); }

std::string SerializePropertyList(const PlistValue& root) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      << "<plist version=\"1.0\">\n";
  Write(out, root, 0);
  out << "</plist>\n";
  return out.str();
}

std::optional<PlistValue> ReadPropertyListDictionary(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto root = ParsePropertyList(content);
  if (!root || root->type != PlistValue::Type::kDict) return std::nullopt;
  return root;
}

bool WritePropertyListAtomically(const std::filesystem::path& path, const PlistValue& root) {
  const std::string content = SerializePropertyList(root);
  std::random_device rd;
  std::string temp_name = ".";
  temp_name.append(path.filename().string()).append(".").append(std::to_string(rd())).append(".tmp");
  // Being in the target's directory keeps the rename inside one filesystem; rename cannot move a
  // file across filesystems.
  const std::filesystem::path temp = path.parent_path() / temp_name;
  // O_EXCL refuses a name that already exists, so a clash returns false and leaves the existing
  // file alone.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // Nothing was written and `ok` is still true, so the same range is tried again. A short write
    // only advances `done`: after 60 of 100 bytes, the next call starts at 60 with 40 left.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must be flushed before the rename, or a crash could leave the target's name on
  // incomplete content.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left so that it runs, and frees the descriptor, even when an earlier step
  // failed.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace brennvale::platform
