// Build-time tool: turns translations.txt and text_keys.txt into the C++
// tables the lookup reads, or (--web) the texts of the keys a page list
// names into the JavaScript table the web client reads. Malformed input
// fails the build with file:line.
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The position in this list is the language index used by Row::texts, the generated rows and
// kLanguageTags, so the lists must change together. Index 0 must stay the language of the source
// texts, since ParseTranslations fills that slot from the source.
constexpr std::array<const char*, 12> kLanguageCodes = {"hans", "en", "ru", "hant", "ja", "ko",
                                                        "de",   "fr", "es", "pt",   "tr", "he"};
// The same languages as BCP 47 tags, for the web client's lang attribute.
constexpr std::array<const char*, 12> kLanguageTags = {"zh-Hans", "en", "ru", "zh-Hant", "ja", "ko",
                                                       "de",      "fr", "es", "pt-BR",   "tr", "he"};

struct Failure {
  std::string message;
};

// Throws to main, which prints the message and returns 1. Being noreturn, it lets the parsers go
// on after a check as if it had passed. A message looks like "text_keys.txt:7: key ok appears
// twice".
[[noreturn]] void Fail(const std::string& file, int line, const std::string& what) {
  throw Failure{file + ":" + std::to_string(line) + ": " + what};
}

// A quoted text as written in the data files. The escapes allowed there
// (\" \\ \n) mean the same in a C++ literal, so the literal is copied as is.
struct Quoted {
  std::string literal;  // between the quotes, escapes kept
  std::string value;    // decoded
};

// Checks and decodes in one pass. A backslash, an n and a quote-free rest such as a\nb give a
// literal of four characters and a value of three. The literal goes into generated code, the value
// is what texts are compared by.
Quoted ParseQuoted(const std::string& text, const std::string& file, int line) {
  // The size check matters for a lone quote, which is both the first and the last character.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') Fail(file, line, "expected a quoted text");
  Quoted q;
  q.literal = text.substr(1, text.size() - 2);
  for (size_t i = 0; i < q.literal.size(); ++i) {
    // Unsigned, because plain char may be signed: the bytes of UTF-8 letters would then be
    // negative and fail the control character check below.
    const unsigned char c = static_cast<unsigned char>(q.literal[i]);
    if (c < 0x20) Fail(file, line, "control character inside a text");
    if (c == '"') Fail(file, line, "unescaped quote inside a text");
    if (c != '\\') {
      q.value.push_back(static_cast<char>(c));
      continue;
    }
    // Steps onto the escaped character, so an escaped quote or backslash is not examined again by
    // the checks above. A text whose closing quote is itself escaped ends here, as its literal
    // stops at the backslash.
    if (++i == q.literal.size()) Fail(file, line, "text ends in a backslash");
    switch (q.literal[i]) {
      case '"': q.value.push_back('"'); break;
      case '\\': q.value.push_back('\\'); break;
      case 'n': q.value.push_back('\n'); break;
      default: Fail(file, line, std::string("unsupported escape \\") + q.literal[i]);
    }
  }
  return q;
}

std::vector<std::string> ReadLines(const std::string& file) {
  // Binary mode leaves line ends untouched on every platform; the loop then removes one carriage
  // return, so files with either kind of line end parse alike.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure{file + ": cannot open"};
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

struct Row {
  int line = 0;
  Quoted source;
  // Indexed like kLanguageCodes. An unset entry means no translation was given, which differs from
  // an empty text.
  std::array<std::optional<std::string>, 12> texts;  // literals
};

// A row starts at a "src" line and ends at a blank line or the end of the file. Comment lines are
// skipped without ending it, and the languages may come in any order.
std::vector<Row> ParseTranslations(const std::string& file) {
  std::vector<Row> rows;
  std::set<std::string> sources;
  std::optional<Row> row;
  std::set<std::string> seen_codes;
  // Does nothing without an open row, so several blank lines in a row are harmless.
  auto finish = [&] {
    if (!row) return;
    if (!row->texts[0]) row->texts[0] = row->source.literal;  // simplified Chinese defaults to the source
    // Compares decoded values, because WebTable finds rows by them. The error names the line of
    // the later "src".
    if (!sources.insert(row->source.value).second) Fail(file, row->line, "source text appears twice");
    rows.push_back(std::move(*row));
    // Moving the row out leaves the optional engaged; without the reset the next "src" line would
    // be refused as following an unfinished row.
    row.reset();
  };
  const std::vector<std::string> lines = ReadLines(file);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const int number = static_cast<int>(n + 1);
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      finish();
      continue;
    }
    const size_t space = line.find(' ');
    if (space == std::string::npos) Fail(file, number, "expected: code \"text\"");
    const std::string code = line.substr(0, space);
    const Quoted text = ParseQuoted(line.substr(space + 1), file, number);
    if (code == "src") {
      // Without this check a forgotten blank line would silently replace the open row and lose its
      // translations.
      if (row) Fail(file, number, "row has no blank line before the next source text");
      row = Row{};
      row->line = number;
      row->source = text;
      seen_codes.clear();
      continue;
    }
    if (!row) Fail(file, number, "translation outside a row");
    if (!seen_codes.insert(code).second) Fail(file, number, "language " + code + " given twice");
    size_t index = 0;
    while (index < kLanguageCodes.size() && code != kLanguageCodes[index]) ++index;
    if (index == kLanguageCodes.size()) Fail(file, number, "unknown language code " + code);
    row->texts[index] = text.literal;
  }
  // Stores the last row when the file does not end in a blank line.
  finish();
  return rows;
}

struct Key {
  std::string name;
  Quoted source;
};

// Names must be unique, but several keys may share one source text. Whether a source has a row is
// not checked here; WebTable checks it for the keys a page uses.
std::vector<Key> ParseKeys(const std::string& file) {
  std::vector<Key> keys;
  std::set<std::string> names;
  const std::vector<std::string> lines = ReadLines(file);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const int number = static_cast<int>(n + 1);
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    if (space == std::string::npos) Fail(file, number, "expected: key \"source text\"");
    // The name ends at the first space and the rest must be exactly one quoted text, so a second
    // space before the quote is an error.
    Key key{line.substr(0, space), ParseQuoted(line.substr(space + 1), file, number)};
    for (char c : key.name) {
      // These characters need no escaping when the name is written into a C++ literal.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) Fail(file, number, "key is not snake_case ASCII");
    }
    if (!names.insert(key.name).second) Fail(file, number, "key " + key.name + " appears twice");
    keys.push_back(std::move(key));
  }
  return keys;
}

// The keys a page uses, one a line, each a key of text_keys.txt.
std::vector<std::pair<int, std::string>> ParsePageKeys(const std::string& file) {
  std::vector<std::pair<int, std::string>> names;
  std::set<std::string> seen;
  const std::vector<std::string> lines = ReadLines(file);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const int number = static_cast<int>(n + 1);
    if (line.empty() || line[0] == '#') continue;
    if (!seen.insert(line).second) Fail(file, number, "key " + line + " appears twice");
    names.emplace_back(number, line);
  }
  return names;
}

// The web client's table: language tags in index order, then each page key
// with its twelve texts. The data files' escapes mean the same in JavaScript.
std::string WebTable(const std::vector<Row>& rows, const std::vector<Key>& keys, const std::string& page_file) {
  // Both maps hold pointers into the caller's vectors, which must not change while the table is
  // built.
  std::map<std::string, const Row*> by_source;
  for (const Row& row : rows) by_source[row.source.value] = &row;
  std::map<std::string, const Key*> by_name;
  for (const Key& key : keys) by_name[key.name] = &key;
  std::ostringstream out;
  out << "// Generated from translations.txt, text_keys.txt and page_texts.txt; edit those instead.\n"
      << "export const kLanguageTags = [";
  for (size_t i = 0; i < kLanguageTags.size(); ++i) out << (i ? ", " : "") << '"' << kLanguageTags[i] << '"';
  out << "];\n\nexport const kTexts = {\n";
  // The entries follow the order of the page file, not that of the key or translation file.
  for (const auto& [number, name] : ParsePageKeys(page_file)) {
    const auto key = by_name.find(name);
    if (key == by_name.end()) Fail(page_file, number, "unknown text key " + name);
    // Goes from key to row by the decoded source text, so the two files must agree on it exactly,
    // including spaces and punctuation.
    const auto row = by_source.find(key->second->source.value);
    if (row == by_source.end()) Fail(page_file, number, "key " + name + " has no row in the translation table");
    out << "  " << name << ": [";
    for (size_t i = 0; i < row->second->texts.size(); ++i) {
      const std::optional<std::string>& text = row->second->texts[i];
      // A page key needs a text in every language, whereas the C++ table accepts gaps. One missing
      // language stops the whole table.
      if (!text) Fail(page_file, number, "key " + name + " has no " + kLanguageCodes[i] + " text");
      out << (i ? ", " : "") << '"' << *text << '"';
    }
    out << "],\n";
  }
  out << "};\n";
  return out.str();
}

// A failed open leaves the stream in a failed state and the write does nothing, so the one check
// after it covers both. Binary mode keeps the generated line ends the same on every platform.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw Failure{path + ": cannot write"};
}

}  // namespace

int main(int argc, char** argv) {
  // argc is tested first, so argv[1] is read only when it exists. The counts include the program
  // name: 4 for the C++ table, 6 for the web table.
  const bool web = argc == 6 && std::string(argv[1]) == "--web";
  if (argc != 4 && !web) {
    std::cerr << "usage: generate_text_tables translations.txt text_keys.txt out.cc\n"
                 "       generate_text_tables --web translations.txt text_keys.txt page_texts.txt out.js\n";
    return 2;
  }
  try {
    if (web) {
      // The table is complete before WriteFile opens the output, so malformed input leaves an
      // earlier output file as it was. The two input files may be parsed in either order, so when
      // both are malformed either error may be the one reported.
      WriteFile(argv[5], WebTable(ParseTranslations(argv[2]), ParseKeys(argv[3]), argv[4]));
      return 0;
    }
    const std::vector<Row> rows = ParseTranslations(argv[1]);
    const std::vector<Key> keys = ParseKeys(argv[2]);
    std::ostringstream out;
    out << "// Generated from translations.txt and text_keys.txt; edit those instead.\n"
        << "#include \"i18n/text_tables.h\"\n\nnamespace brennvale::i18n {\nnamespace {\n\n"
        << "constexpr TranslationRow kRows[] = {\n";
    // Writes the source and then the texts in language order; TranslationRow in text_tables.h must
    // keep its members in that order. The literals go out with their escapes, so a line break in a
    // text stays a backslash and an n.
    for (const Row& row : rows) {
      out << "    {\"" << row.source.literal << "\",\n     {";
      for (size_t i = 0; i < row.texts.size(); ++i) {
        if (i) out << ",\n      ";
        if (row.texts[i]) {
          out << '"' << *row.texts[i] << '"';
        } else {
          // A null pointer keeps a missing translation distinct from an empty one, and keeps the
          // later languages at their index.
          out << "nullptr";
        }
      }
      out << "}},\n";
    }
    out << "};\n\nconstexpr TextKeyEntry kKeys[] = {\n";
    for (const Key& key : keys) out << "    {\"" << key.name << "\", \"" << key.source.literal << "\"},\n";
    out << "};\n\n}  // namespace\n\n"
        << "std::span<const TranslationRow> TranslationRows() { return kRows; }\n"
        << "std::span<const TextKeyEntry> TextKeyEntries() { return kKeys; }\n\n"
        << "}  // namespace brennvale::i18n\n";
    WriteFile(argv[3], out.str());
  } catch (const Failure& failure) {
    std::cerr << failure.message << "\n";
    // 1 means bad input or a file that could not be opened or written, 2 a wrong command line;
    // either one stops a build that checks the exit code.
    return 1;
  }
  return 0;
}
