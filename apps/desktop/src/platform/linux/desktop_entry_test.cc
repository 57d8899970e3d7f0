/*
 * Exercises the key-file parser and writer, the string escapes and the Exec quoting on plain
 * strings, without touching the disk. Entries are parsed, changed with Set and compared as whole
 * serialised text, which also shows whether neighbouring lines were left alone. The Exec quoting
 * is tested in both directions for forms this program writes, and in the reading direction alone
 * for forms others may write.
 */
#include "platform/linux/desktop_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brennvale::platform {
namespace {

using Arguments = std::vector<std::string>;

// The text holds what a rewrite could easily lose: a comment before the first group, a blank line,
// a locale with a modifier and spaces around "=". Name and Exec stand again in the second group,
// which is allowed because a key must be unique only within its group, and Get must still answer
// from the first.
TEST(DesktopEntryTest, ParsedFilesSerialiseAsRead) {
  const std::string text =
      "# written by hand\n"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brennvale\n"
      "Name[de_DE@euro]=Brennvale DE\n"
      "Exec = /opt/b --autostart\n"
      "\n"
      "[Desktop Action Quit]\n"
      "Name=Quit\n"
      "Exec=/opt/b --quit\n";
  const std::optional<DesktopEntry> entry = DesktopEntry::Parse(text);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Serialize(), text);
  EXPECT_EQ(entry->Get("Name"), "Brennvale");
  EXPECT_EQ(entry->Get("Name[de_DE@euro]"), "Brennvale DE");
  EXPECT_EQ(entry->Get("Exec"), "/opt/b --autostart") << "spaces around = are not part of it";
  EXPECT_EQ(entry->Get("Comment"), std::nullopt);
}

TEST(DesktopEntryTest, SetReplacesInPlaceOrAppendsToTheEntrysGroup) {
  std::optional<DesktopEntry> entry =
      DesktopEntry::Parse("[Desktop Entry]\nType=Application\n# a note\n[Other]\nType=kept\n");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->Set("Type", "Link"));
  // Exec is new here, so it lands after Type and not at the end of the file, where it would belong
  // to [Other]. Only the leading space becomes \s; later spaces stay, the backslash is doubled and
  // the tab becomes \t.
  EXPECT_TRUE(entry->Set("Exec", " leading space, \\ and\ttab"));
  EXPECT_EQ(entry->Serialize(),
            "[Desktop Entry]\nType=Link\nExec=\\sleading space, \\\\ and\\ttab\n# a note\n[Other]\nType=kept\n");
  EXPECT_EQ(entry->Get("Exec"), " leading space, \\ and\ttab");
  EXPECT_FALSE(entry->Set("Bad Key", "x"));
  EXPECT_FALSE(entry->Set("Exec", std::string("bell\a")));
  EXPECT_EQ(DesktopEntry().Serialize(), "[Desktop Entry]\n");
}

TEST(DesktopEntryTest, NotAnEntryIsRefused) {
  // In the last two rows, 0xc0 0x80 would be NUL spelled in two bytes, and 0xe2 0x82 starts a
  // three-byte sequence that the line feed interrupts.
  const char* rows[] = {
      "",
      "Type=Application\n",                                   // a key before any group
      "[Other]\n[Desktop Entry]\n",                           // the entry's group is not first
      "[Desktop Entry]\nType=Application\nType=Link\n",       // a key twice
      "[Desktop Entry]\n[Desktop Entry]\n",                   // a group twice
      "[Desktop Entry]\njust text\n",                         // no "="
      "[Desktop Entry]\nBad Key=1\n",                         // not a key name
      "[Desktop Entry]\nName[]=x\n",                          // an empty locale
      "[Desktop Entry\n",                                     // an open header
      "[Desktop Entry]\nName=\xff\n",                         // not UTF-8
      "[Desktop Entry]\nName=\xc0\x80\n",                     // an overlong form
      "[Desktop Entry]\nName=\xe2\x82\n",                     // cut short
  };
  for (const char* text : rows) EXPECT_FALSE(DesktopEntry::Parse(text)) << text;
}

TEST(DesktopEntryTest, StringEscapes) {
  // The two backslashes before f are taken together and give one backslash and a plain f, so a
  // result is not read for escapes a second time.
  EXPECT_EQ(UnescapeDesktopString("a\\sb\\nc\\td\\re\\\\f\\\"g\\"), "a b\nc\td\re\\f\\\"g\\")
      << "an unknown escape is left for the Exec quoting, a trailing backslash kept";
  // A leading space would be lost among the spaces skipped after "="; the one between a and b
  // needs no escape.
  EXPECT_EQ(EscapeDesktopString(" a b"), "\\sa b");
  EXPECT_EQ(EscapeDesktopString("\x7f"), std::nullopt);
}

TEST(DesktopEntryTest, ExecArgumentsRoundTrip) {
  // These are Exec values without the string escapes, a separate layer that Set adds and Get
  // removes, so a quoted line feed stands here as a real one. Inside quotes only the double quote,
  // backquote, dollar sign and backslash get a backslash. A percent sign alone does not call for
  // quotes: 50% becomes 50%%, and a literal %U becomes %%U so that it is not read as a field code.
  const struct {
    Arguments arguments;
    std::string exec;
  } rows[] = {
      {{"/usr/bin/b", "--autostart"}, "/usr/bin/b --autostart"},
      {{"/a b/c"}, "\"/a b/c\""},
      {{"/x", ""}, "/x \"\""},
      {{"/x", "say \"hi\""}, "/x \"say \\\"hi\\\"\""},
      {{"/x", "$HOME `id` \\"}, "/x \"\\$HOME \\`id\\` \\\\\""},
      {{"/x", "it's"}, "/x \"it's\""},
      {{"/x", "a>b|c&d;e*f?g#h(i)j~k<l"}, "/x \"a>b|c&d;e*f?g#h(i)j~k<l\""},
      {{"/x", "50%", "%U"}, "/x 50%% %%U"},
      {{"/x", "tab\there", "line\nbreak"}, "/x \"tab\there\" \"line\nbreak\""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FormatExecArguments(row.arguments), row.exec);
    EXPECT_EQ(ParseExecArguments(row.exec), row.arguments) << row.exec;
  }
}

TEST(DesktopEntryTest, ExecArgumentsThatCannotBeWritten) {
  // Without a first argument, or with an empty one, there is no program to run. A later empty
  // argument can be written, as a pair of quotes.
  EXPECT_EQ(FormatExecArguments({}), std::nullopt);
  EXPECT_EQ(FormatExecArguments({""}), std::nullopt);
  EXPECT_EQ(FormatExecArguments({"/opt/a=b/c"}), std::nullopt) << "the program's name holds no =";
  EXPECT_EQ(FormatExecArguments({"/x", "a=b"}), "/x a=b") << "its arguments may";
  EXPECT_EQ(FormatExecArguments({"/x", "\x01"}), std::nullopt);
  EXPECT_EQ(FormatExecArguments({"/x", "\xff"}), std::nullopt);
}

TEST(DesktopEntryTest, ExecAsOthersWriteIt) {
  // Blanks at either end give no empty arguments, and a closing quote does not end an argument, so
  // "/x"y is one. An empty value is an empty list and not a failure. In the last row the backslash
  // makes the second quote part of the text, which leaves the first one open.
  const struct {
    std::string exec;
    std::optional<Arguments> arguments;
  } rows[] = {
      {"  /x   a\tb  ", Arguments{"/x", "a", "b"}},
      {"/x %f --flag", Arguments{"/x", "%f", "--flag"}},
      {"\"/x\"y", Arguments{"/xy"}},
      {"/x \"\\n stays\"", Arguments{"/x", "\\n stays"}},
      {"", Arguments{}},
      {"/x \"open", std::nullopt},
      {"/x \"\\\"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseExecArguments(row.exec), row.arguments) << row.exec;
}

}  // namespace
}  // namespace brennvale::platform
