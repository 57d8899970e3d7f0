/*
 * Reads, edits and writes desktop entry files while keeping the lines it does not change. Parse
 * keeps each line's text together with its group and key, Get and Set work on the main group
 * alone, and Serialize joins the lines again. Exec values have two layers: FormatExecArguments
 * quotes the arguments and Set then adds the string escapes, while Get removes the escapes before
 * ParseExecArguments takes the quoting apart. ReadDesktopEntry and WriteDesktopEntryAtomically
 * connect this to the file system.
 */
#include "platform/linux/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace brennvale::platform {

namespace {

// Files above 1 MiB are refused by ReadDesktopEntry.
constexpr size_t kMaxEntryBytes = 1 << 20;
// The characters for which an Exec argument must be quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Those that a backslash escapes inside a quoted argument.
constexpr std::string_view kQuotedEscapes = "\"`$\\";

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Also drops the carriage return that std::getline leaves on lines ending in CR LF.
std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Accepts letters, digits and hyphens, with an optional locale in brackets. Without a bracket,
// find gives npos and substr takes the whole key as the name.
bool IsKeyName(std::string_view key) {
  const size_t open = key.find('[');
  const std::string_view name = key.substr(0, open);
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  if (open == std::string_view::npos) return true;
  // A localised key: Name[de_DE@euro].
  const std::string_view locale = key.substr(open + 1);
  // At least one character must stand before the closing bracket, so "Name[]" is refused.
  if (locale.size() < 2 || locale.back() != ']') return false;
  for (char c : locale.substr(0, locale.size() - 1)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '@' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsGroupName(std::string_view name) {
  if (name.empty()) return false;
  // Read as unsigned so that the bytes of non-ASCII names, all 0x80 or above, are not taken for
  // control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '[' || c == ']') return false;
  }
  return true;
}

// Decodes each sequence instead of only checking its bit pattern, because the last check needs the
// code point.
bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      // A continuation byte with no lead byte, or a byte from 0xF8 up.
      return false;
    }
    // The text ends in the middle of a sequence.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // For example the bytes C0 AF decode to 0x2F, which is below the least value of 0x80 for two
    // bytes.
    if (code < kLeast[extra] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

DesktopEntry::DesktopEntry() {
  // Appended rather than a literal plus a temporary, which g++ 12 at -O3
  // takes for overlapping copies.
  std::string header(1, '[');
  header += kDesktopEntryGroup;
  header += ']';
  lines_.push_back({std::move(header), kDesktopEntryGroup, ""});
}

// Returns nothing at the first broken rule; there is no partial result. Unknown groups and keys
// are accepted as long as they are well formed and not repeated.
std::optional<DesktopEntry> DesktopEntry::Parse(const std::string& text) {
  if (!IsUtf8(text)) return std::nullopt;
  DesktopEntry entry;
  // The constructor has put in a group header, which would otherwise stand twice.
  entry.lines_.clear();
  std::set<std::string> groups;
  std::set<std::pair<std::string, std::string>> keys;
  std::string group;
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    const std::string_view line = TrimLeft(raw);
    Line kept{raw, group, ""};
    // Blank lines and comments get an empty key and the group they follow, so Set can tell where
    // the main group ends. Those before the first header have an empty group.
    if (line.empty() || line == "\r" || line.front() == '#') {
      entry.lines_.push_back(std::move(kept));
      continue;
    }
    if (line.front() == '[') {
      const std::string_view header = TrimRight(line);
      if (header.size() < 2 || header.back() != ']') return std::nullopt;
      const std::string name(header.substr(1, header.size() - 2));
      // Set stops looking once it has left the main group, which is right only because a group
      // cannot appear twice.
      if (!IsGroupName(name) || !groups.insert(name).second) return std::nullopt;
      // The entry's own group comes first.
      if (group.empty() && name != kDesktopEntryGroup) return std::nullopt;
      group = name;
      kept.group = group;
      entry.lines_.push_back(std::move(kept));
      continue;
    }
    const size_t equals = line.find('=');
    if (group.empty() || equals == std::string_view::npos) return std::nullopt;
    // Spaces before the equals sign are not part of the key: "Name = Files" has the key "Name".
    const std::string key(TrimRight(line.substr(0, equals)));
    // The same key may appear in several groups, but only once in each.
    if (!IsKeyName(key) || !keys.insert({group, key}).second) return std::nullopt;
    kept.key = key;
    entry.lines_.push_back(std::move(kept));
  }
  // Text of nothing but comments and blank lines has no group and is not an entry.
  if (groups.empty()) return std::nullopt;
  return entry;
}

// Each line gets a newline, so a file whose last line had none gains one. Carriage returns are
// still part of the kept text and come out again.
std::string DesktopEntry::Serialize() const {
  std::string out;
  for (const Line& line : lines_) out += line.text + "\n";
  return out;
}

// A localised key is a key of its own and has to be asked for by its full name, such as
// "Name[de]"; there is no fallback to the plain one.
std::optional<std::string> DesktopEntry::Get(const std::string& key) const {
  for (const Line& line : lines_) {
    if (line.group != kDesktopEntryGroup || line.key != key) continue;
    std::string_view value = TrimLeft(line.text);
    // The first equals sign is the separator, as a key cannot contain one; later ones belong to
    // the value. Spaces after it are dropped, while trailing spaces are kept.
    value = TrimLeft(value.substr(value.find('=') + 1));
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    return UnescapeDesktopString(std::string(value));
  }
  return std::nullopt;
}

// Replaces the line of an existing key in place, or inserts a new one. Both checks come before any
// change, so a false result leaves the entry as it was.
bool DesktopEntry::Set(const std::string& key, const std::string& value) {
  const std::optional<std::string> escaped = EscapeDesktopString(value);
  if (!IsKeyName(key) || !escaped) return false;
  const std::string text = key + "=" + *escaped;
  // With a header at 0, a key at 1 and a comment at 2, this ends up as 2, and the new key goes
  // between the old key and the comment.
  size_t insert_at = lines_.size();
  bool in_group = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    Line& line = lines_[i];
    if (line.group != kDesktopEntryGroup) {
      if (in_group) break;
      continue;
    }
    in_group = true;
    if (line.key == key) {
      line.text = text;
      return true;
    }
    // After the group's last key (or its header), before trailing comments.
    if (!line.key.empty() || TrimLeft(line.text).starts_with('[')) insert_at = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), Line{text, kDesktopEntryGroup, key});
  return true;
}

// Returns nothing for a control character that has no escape. FormatExecArguments also uses it
// purely as a test for that.
std::optional<std::string> EscapeDesktopString(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // A leading space would be taken for the space after "=".
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        out += static_cast<char>(c);
    }
  }
  return out;
}

// Reverses EscapeDesktopString. A lone backslash at the end is kept as it is.
std::string UnescapeDesktopString(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // Not a string escape: left for the Exec key's quoting rules.
        out += '\\';
        out += next;
    }
  }
  return out;
}

// The first argument is the program, which must not be empty or contain an equals sign. The result
// is not yet escaped as a string; Set does that.
std::optional<std::string> FormatExecArguments(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments.front().empty() || arguments.front().find('=') != std::string::npos) {
    return std::nullopt;
  }
  std::string exec;
  for (const std::string& argument : arguments) {
    if (!IsUtf8(argument) || !EscapeDesktopString(argument)) return std::nullopt;
    // An empty argument needs quotes because it would otherwise vanish between the spaces.
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
    std::string written;
    if (quote) written += '"';
    // For example the argument "a $b" is written with quotes around it and a backslash before the
    // dollar sign, and 50% becomes 50%% without quotes.
    for (char c : argument) {
      if (quote && kQuotedEscapes.find(c) != std::string_view::npos) written += '\\';
      written += c;
      // Field codes start with "%": a literal one is doubled.
      if (c == '%') written += '%';
    }
    if (quote) written += '"';
    if (!exec.empty()) exec += ' ';
    exec += written;
  }
  return exec;
}

// Gives nothing for a quote left open, and an empty list for a blank string.
std::optional<std::vector<std::string>> ParseExecArguments(const std::string& exec) {
  std::vector<std::string> arguments;
  std::string current;
  // Kept apart from the collected text, since a pair of quotes with nothing inside is still an
  // argument.
  bool started = false;
  bool quoted = false;
  auto finish = [&] {
    std::string argument;
    for (size_t i = 0; i < current.size(); ++i) {
      argument += current[i];
      // Two percent signs become one. A field code such as %u is left in place for the caller.
      if (current[i] == '%' && i + 1 < current.size() && current[i + 1] == '%') ++i;
    }
    arguments.push_back(std::move(argument));
    current.clear();
    started = false;
  };
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        // Closing the quote does not end the argument: a"b c"d is the single argument "ab cd".
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && kQuotedEscapes.find(exec[i + 1]) != std::string_view::npos) {
        current += exec[++i];
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (started) finish();
      continue;
    }
    started = true;
    if (c == '"') {
      quoted = true;
    } else {
      current += c;
    }
  }
  if (quoted) return std::nullopt;
  if (started) finish();
  return arguments;
}

std::optional<DesktopEntry> ReadDesktopEntry(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit, so that a file exactly at the limit can be told from a longer
  // one.
  std::string text(kMaxEntryBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the fail bit as well, so only bad() and the byte count are
  // checked.
  if (in.bad() || static_cast<size_t>(in.gcount()) > kMaxEntryBytes) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  return DesktopEntry::Parse(text);
}

bool WriteDesktopEntryAtomically(const std::filesystem::path& path, const DesktopEntry& entry) {
  const std::string content = entry.Serialize();
  std::random_device rd;
  std::string name(1, '.');
  name += path.filename().string();
  name += '.';
  name += std::to_string(rd());
  name += ".tmp";
  // In the same directory as the target, because rename cannot move a file to another file system.
  const std::filesystem::path temp = path.parent_path() / name;
  // O_EXCL makes this fail if the name is already taken, so no existing file is overwritten.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The mode given to open is narrowed by the umask; this sets it in full.
  bool ok = ::fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    // A write may take only part of the data, so the loop goes on from what was accepted.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data is flushed to disk before the rename, so that a crash does not leave the final name
  // on unwritten content.
  ok = ok && ::fsync(fd) == 0;
  // The close stands first in the expression so that the descriptor is released even after a
  // failure.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  // On failure the temporary file is removed, and whatever stood at the path before is still
  // there.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace brennvale::platform
