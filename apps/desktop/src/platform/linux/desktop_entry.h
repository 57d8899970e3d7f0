#pragma once

// Desktop Entry files (the freedesktop.org format, version 1.5):
// the key-file syntax, the string escapes and the quoting of the Exec key.
// A file is kept line by line, so what this program does not change (other
// groups, comments, localised keys) is written back as read.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brennvale::platform {

inline constexpr char kDesktopEntryGroup[] = "Desktop Entry";

class DesktopEntry {
 public:
  // An entry holding only the "Desktop Entry" group header.
  DesktopEntry();

  // Nothing when the text is not a key file whose first group is "Desktop
  // Entry", or when a group or a key within a group repeats.
  static std::optional<DesktopEntry> Parse(const std::string& text);
  std::string Serialize() const;

  // The value of a key of the "Desktop Entry" group with the string escapes
  // (\s \n \t \r \\) undone; nothing when the key is absent.
  std::optional<std::string> Get(const std::string& key) const;
  // Sets the value (escaped here) in place, or appends the key to the
  // group; false when the key or the value cannot be written.
  bool Set(const std::string& key, const std::string& value);

 private:
  struct Line {
    std::string text;
    std::string group;  // the group the line belongs to; empty before the first
    std::string key;    // empty unless a key line
  };
  std::vector<Line> lines_;
};

// Escapes a value of the string type; control characters other than tab,
// line feed and carriage return cannot be written and give nothing.
std::optional<std::string> EscapeDesktopString(const std::string& value);
std::string UnescapeDesktopString(const std::string& value);

// The Exec value that runs these arguments: an argument with a reserved
// character is quoted, "%" is doubled. Nothing when an argument cannot be
// written (the program's name holds "=", or a character is not allowed).
std::optional<std::string> FormatExecArguments(const std::vector<std::string>& arguments);
// The arguments of an Exec value (its string escapes already undone), with
// quoting and "%%" undone; field codes stay as written. Nothing when a
// quote is left open.
std::optional<std::vector<std::string>> ParseExecArguments(const std::string& exec);

// Nothing when the file cannot be read or parsed.
std::optional<DesktopEntry> ReadDesktopEntry(const std::filesystem::path& path);
// Writes through a temporary file and a rename, mode 0644 as desktop files
// are; false on any failure.
bool WriteDesktopEntryAtomically(const std::filesystem::path& path, const DesktopEntry& entry);

}  // namespace brennvale::platform
