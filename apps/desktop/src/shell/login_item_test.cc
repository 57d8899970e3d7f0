/*
 * Checks the autostart functions against a throwaway home folder, so the real one is never
 * touched. Tests seed a desktop entry or a property list by hand, call the function under test,
 * and read the outcome back through the platform parsers, the raw text, desktop-file-validate or a
 * dry run of dex. The test binary itself stands in for the application: the functions that take
 * only a name work with its resolved path, while UpdateAutostartEntry is handed a path and can be
 * tried with made-up programs. Both external tools have to be installed for the tests that run
 * them.
 */
#include "shell/login_item.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/linux/desktop_entry.h"
#include "platform/linux/property_list.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using platform::PlistValue;

// Returns the bytes unchanged. A file that cannot be opened reads as an empty string, so a missing
// entry shows up as a failed comparison and not as a crash.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// desktop-file-validate's verdict and what it said.
int Validate(const fs::path& path, std::string* said) {
  // The path is passed as $0 and not pasted into the command, so spaces, quotes or $ in it are not
  // interpreted by the shell. Errors are redirected into the normal output, so that a test can
  // also require that no warning was printed.
  return testing::RunCommand({"sh", "-c", "desktop-file-validate \"$0\" 2>&1", path.string()}, said);
}

// Gives each test a fresh home folder and the two places an entry may live in it. The environment
// is shared by the whole process, so a test may change HOME or XDG_CONFIG_HOME without restoring
// them: SetUp sets both again before the next one. entry_ and plist_ are worked out for the
// default location and do not follow such a change.
class LoginItemTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME has to go as well as HOME being replaced: an absolute value inherited from the
  // developer's session would win over HOME and send the tests to the real autostart folder.
  void SetUp() override {
    home_ = temp_.Path();
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    exe_ = ResolveExecutablePath();
    ASSERT_FALSE(exe_.empty());
    entry_ = home_ / ".config" / "autostart" / "Brennvale.desktop";
    plist_ = home_ / "Library" / "LaunchAgents" / "Brennvale.plist";
  }

  // Replaces the whole file and creates the autostart folder when needed. The text is written as
  // given, which lets a test plant something that is no desktop entry at all.
  void WriteEntry(const std::string& text) {
    fs::create_directories(entry_.parent_path());
    std::ofstream(entry_, std::ios::binary) << text;
  }
  // An application entry with the Exec value as written in the file.
  void WriteExec(const std::string& exec, const std::string& extra = "") {
    // Nothing is quoted or escaped here, so exec must already be in file form. extra follows the
    // Exec line directly and has to consist of whole lines, each with its own newline.
    WriteEntry("[Desktop Entry]\nType=Application\nName=Brennvale\nExec=" + exec + "\n" + extra);
  }
  // The entry's Exec value split into plain arguments, with quoting and escapes undone. An
  // unreadable entry or one without Exec gives nullopt, which compares unequal to any vector, so
  // the calling expectation fails cleanly.
  std::optional<std::vector<std::string>> Arguments() {
    const std::optional<platform::DesktopEntry> entry = platform::ReadDesktopEntry(entry_);
    if (!entry || !entry->Get("Exec")) return std::nullopt;
    return platform::ParseExecArguments(*entry->Get("Exec"));
  }
  // Writes the kind of property list an older version left. Empty args still produce a
  // ProgramArguments array, only without elements. The assertion inside ends this helper alone;
  // the calling test is marked as failed but runs on.
  void WritePlist(const std::string& label, const std::vector<std::string>& args) {
    PlistValue d = PlistValue::Dict();
    d.Set("Label", PlistValue::String(label));
    std::vector<PlistValue> a;
    for (const std::string& s : args) a.push_back(PlistValue::String(s));
    d.Set("ProgramArguments", PlistValue::Array(std::move(a)));
    d.Set("RunAtLoad", PlistValue::Bool(true));
    fs::create_directories(plist_.parent_path());
    ASSERT_TRUE(platform::WritePropertyListAtomically(plist_, d));
  }

  testing::TempDir temp_{"bv-login"};
  fs::path home_;
  std::string exe_;
  fs::path entry_;
  fs::path plist_;
};

// /proc/self/exe is the kernel's own link to the running program, so the expected path is found
// independently of the code under test.
TEST_F(LoginItemTest, ExecutablePathIsResolved) { EXPECT_EQ(exe_, fs::canonical("/proc/self/exe").string()); }

TEST_F(LoginItemTest, InstallWritesAnAutostartEntryThatValidates) {
  EXPECT_FALSE(IsLoginItemInstalled("Brennvale"));
  ASSERT_TRUE(EnableLoginItem("Brennvale"));
  EXPECT_TRUE(IsLoginItemInstalled("Brennvale"));
  const std::optional<platform::DesktopEntry> entry = platform::ReadDesktopEntry(entry_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Get("Type"), "Application");
  EXPECT_EQ(entry->Get("Name"), "Brennvale");
  EXPECT_EQ(Arguments(), (std::vector<std::string>{exe_, "--autostart"}));
  // Exactly 0644: the owner may write, everyone may read. The mask drops set-id and sticky bits
  // from the comparison.
  EXPECT_EQ(fs::status(entry_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::string said;
  EXPECT_EQ(Validate(entry_, &said), 0) << said;
  EXPECT_EQ(said, "") << "no warning either";
  EXPECT_FALSE(fs::exists(home_ / "Library")) << "no LaunchAgent on Linux";

  EXPECT_TRUE(EnableLoginItem("Brennvale"));  // already there: untouched
  EXPECT_TRUE(RemoveLoginItem("Brennvale"));
  EXPECT_FALSE(RemoveLoginItem("Brennvale"));
  EXPECT_FALSE(IsLoginItemInstalled("Brennvale"));
}

// An installed program (<prefix>/bin beside <prefix>/lib/brennvale) starts
// at login as its menu entry describes it: same name, icon and window
// class, its own command line with --autostart.
TEST_F(LoginItemTest, AnInstalledProgramsEntryIsItsMenuEntryStartingItAtLogin) {
  // The layout of an installed program under a prefix inside the temporary home. The program file
  // can stay empty because nothing in this test starts it.
  const fs::path prefix = home_ / "opt" / "brennvale";
  const fs::path program = prefix / "bin" / "brennvale";
  fs::create_directories(program.parent_path());
  fs::create_directories(prefix / "lib" / "brennvale");
  std::ofstream(program) << "";
  const fs::path menu = prefix / "share" / "applications" / "net.brennvale.Brennvale.desktop";
  fs::create_directories(menu.parent_path());
  std::ofstream(menu) << "[Desktop Entry]\nType=Application\nName=Brennvale\nGenericName=Remote Desktop\n"
                         "Exec=" << program.string() << "\nIcon=net.brennvale.Brennvale\nCategories=Network;RemoteAccess;\n"
                         "StartupWMClass=brennvale\n";

  ASSERT_TRUE(UpdateAutostartEntry("Brennvale", program.string(), true));
  const std::optional<platform::DesktopEntry> entry = platform::ReadDesktopEntry(entry_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Get("Icon"), "net.brennvale.Brennvale");
  EXPECT_EQ(entry->Get("GenericName"), "Remote Desktop");
  EXPECT_EQ(entry->Get("StartupWMClass"), "brennvale");
  // The menu entry above has no such key, so it must have been added while the other keys were
  // copied.
  EXPECT_EQ(entry->Get("X-GNOME-Autostart-enabled"), "true");
  EXPECT_EQ(Arguments(), (std::vector<std::string>{program.string(), "--autostart"}));
  std::string said;
  EXPECT_EQ(Validate(entry_, &said), 0) << said;
  EXPECT_TRUE(IsLoginItemInstalled("Brennvale"));

  // A program outside an installation keeps the plain entry.
  ASSERT_TRUE(RemoveLoginItem("Brennvale"));
  // The menu entry stays where it is; with only the lib folder gone, the missing Icon below shows
  // that this folder decides whether the program counts as installed. The old entry had to be
  // removed first, because an existing entry is extended and would have kept its Icon.
  fs::remove_all(prefix / "lib");
  ASSERT_TRUE(UpdateAutostartEntry("Brennvale", program.string(), true));
  EXPECT_EQ(platform::ReadDesktopEntry(entry_)->Get("Icon"), std::nullopt);
}

TEST_F(LoginItemTest, TheEntryLivesUnderAnAbsoluteXdgConfigHome) {
  // Only an absolute value is used. A relative or an empty one falls back to .config under HOME,
  // as if the variable were not set.
  const struct {
    const char* value;
    fs::path expected;
  } rows[] = {
      {"/elsewhere/config", "/elsewhere/config/autostart/Brennvale.desktop"},
      {"relative/config", home_ / ".config" / "autostart" / "Brennvale.desktop"},
      {"", home_ / ".config" / "autostart" / "Brennvale.desktop"},
  };
  for (const auto& row : rows) {
    setenv("XDG_CONFIG_HOME", row.value, 1);
    EXPECT_EQ(AutostartEntryPath("Brennvale"), row.expected) << row.value;
  }
  // The folder does not exist yet and has a space in its name, so enabling has to create the whole
  // path and keep the name in one piece.
  const fs::path config = home_ / "xdg config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ASSERT_TRUE(EnableLoginItem("Brennvale"));
  EXPECT_TRUE(fs::is_regular_file(config / "autostart" / "Brennvale.desktop"));
  EXPECT_FALSE(fs::exists(entry_));
}

// The program's path is quoted as desktop entries require it, so
// desktop-file-validate takes it and it reads back as the same path.
TEST_F(LoginItemTest, ProgramPathsWithReservedCharactersAreQuoted) {
  // Two layers of escaping meet here. Inside a quoted argument a backslash goes before $,
  // backquote, double quote and backslash; the entry's string format then doubles each backslash.
  // So $ is written as two backslashes and $, and a single backslash becomes four, which the C++
  // literal doubles once more to eight. A percent sign is doubled without needing quotes, since a
  // single one would start a field code.
  const struct {
    std::string program;
    std::string exec;  // as written in the file
  } rows[] = {
      {"/opt/brennvale/bin/brennvale", "/opt/brennvale/bin/brennvale --autostart"},
      {"/home/ana/My Apps/brennvale", "\"/home/ana/My Apps/brennvale\" --autostart"},
      {"/home/ana/it's $HOME/b`v`", "\"/home/ana/it's \\\\$HOME/b\\\\`v\\\\`\" --autostart"},
      {"/home/ana/back\\slash \"q\"", "\"/home/ana/back\\\\\\\\slash \\\\\"q\\\\\"\" --autostart"},
      {"/home/ana/100%/brennvale", "/home/ana/100%%/brennvale --autostart"},
      {"/home/ana/Überall/brennvale", "/home/ana/Überall/brennvale --autostart"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    // The previous row's entry names a different program, and an install over a foreign entry is
    // refused, so it has to be cleared first.
    fs::remove(entry_);
    ASSERT_TRUE(UpdateAutostartEntry("Brennvale", row.program, true));
    const std::string text = ReadFile(entry_);
    // The newlines on both sides pin the complete line, so extra text before or after the value
    // would not match.
    EXPECT_NE(text.find("\nExec=" + row.exec + "\n"), std::string::npos) << text;
    EXPECT_EQ(Arguments(), (std::vector<std::string>{row.program, "--autostart"}));
    std::string said;
    EXPECT_EQ(Validate(entry_, &said), 0) << said << text;
  }
  // A program an Exec line cannot name, and one no file can hold.
  for (const std::string& program : {std::string("/opt/a=b/brennvale"), std::string("/opt/bell\a/brennvale")}) {
    // Cleared first, so that finding no entry afterwards proves the refused call wrote nothing.
    fs::remove(entry_);
    EXPECT_FALSE(UpdateAutostartEntry("Brennvale", program, true)) << program;
    EXPECT_FALSE(fs::exists(entry_)) << program;
  }
}

// What happens to an entry that is already there, depending on whose program it names, which
// arguments it has and whether the call installs or only migrates.
TEST_F(LoginItemTest, ExistingEntriesTable) {
  const std::string quoted = "\"/home/ana/My Apps/brennvale\"";
  const std::string spaced = "/home/ana/My Apps/brennvale";
  struct Row {
    const char* label;
    std::string program;  // the running executable
    std::string exec;     // Exec as written before
    std::string extra;    // further lines of the group
    bool install;
    bool result;
    std::string exec_after;
  };
  // Migrating adds the flag only to an Exec that is the bare executable; one with another argument
  // is taken as deliberate and still counts as success. Installing appends the flag after whatever
  // is there, so "%U" becomes "%U --autostart". A foreign program is never rewritten: that is fine
  // for a migration, but an install returns false because this application would not start at
  // login.
  const Row rows[] = {
      {"legacy, migrate", exe_, exe_, "", false, true, exe_ + " --autostart"},
      {"legacy, install", exe_, exe_, "", true, true, exe_ + " --autostart"},
      {"quoted legacy, migrate", spaced, quoted, "", false, true, quoted + " --autostart"},
      {"other flag, migrate", exe_, exe_ + " --other", "", false, true, exe_ + " --other"},
      {"other flag, install", exe_, exe_ + " --other", "", true, true, exe_ + " --other --autostart"},
      {"field code kept", exe_, exe_ + " %U", "", true, true, exe_ + " %U --autostart"},
      {"already, migrate", exe_, exe_ + " --autostart", "", false, true, exe_ + " --autostart"},
      {"foreign path, migrate", exe_, "/old/brennvale", "", false, true, "/old/brennvale"},
      {"foreign path, install", exe_, "/old/brennvale", "", true, false, "/old/brennvale"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // X-Kept is a key the code has no knowledge of; its survival shows that the entry is edited
    // and not written anew.
    WriteExec(row.exec, "X-Kept=yes\n" + row.extra);
    EXPECT_EQ(UpdateAutostartEntry("Brennvale", row.program, row.install), row.result);
    const std::optional<platform::DesktopEntry> entry = platform::ReadDesktopEntry(entry_);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Get("Exec"), row.exec_after);
    EXPECT_EQ(entry->Get("X-Kept"), "yes") << "other keys kept";
  }
}

// What a session starts at login of the user's autostart entries (dex, as
// a session without systemd's generator starts them; none system-wide).
std::string StartedAtLogin(const fs::path& scratch) {
  // An empty folder takes the place of the system-wide configuration, so entries installed on the
  // test machine cannot show up in the output.
  const fs::path no_system_entries = scratch / "no-system-entries";
  fs::create_directories(no_system_entries);
  std::string said;
  // env -i starts from an empty environment, so dex sees only the variables listed here. The dry
  // run prints the command it would start and launches nothing. HOME must be set when this is
  // called, because the string is built straight from getenv.
  testing::RunCommand({"env", "-i", "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + std::string(std::getenv("HOME")) + "/.config",
                       "XDG_CONFIG_DIRS=" + no_system_entries.string(), "dex", "--autostart", "--dry-run"},
                      &said);
  return said;
}

// apt remove takes the program and leaves the user's autostart entry: the
// entry names its program in TryExec, which desktop sessions check before
// they start it, so it starts nothing once the program is gone.
TEST_F(LoginItemTest, AnEntryWhoseProgramIsGoneStartsNothing) {
  const fs::path prefix = home_ / "usr";
  const fs::path program = prefix / "bin" / "brennvale";
  // An entry with neither TryExec nor --autostart, so both have to be added by the call under
  // test, whether it installs or migrates.
  const std::string older = "[Desktop Entry]\nType=Application\nName=Brennvale\nExec=" + program.string() + "\n";
  const struct {
    const char* label;
    bool installed;      // beside <prefix>/lib/brennvale and its menu entry
    std::string before;  // the entry an older version wrote
    bool install;
  } rows[] = {
      {"a new entry", false, "", true},
      {"the installed program's entry", true, "", true},
      {"an older version's entry, switched on again", false, older, true},
      {"an older version's entry, migrated", true, older, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(prefix);
    fs::remove(entry_);
    fs::create_directories(program.parent_path());
    // TryExec asks for a file that exists and is executable, so unlike in the earlier test the
    // program needs its execute bit.
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    if (row.installed) {
      fs::create_directories(prefix / "lib" / "brennvale");
      const fs::path menu = prefix / "share" / "applications" / "net.brennvale.Brennvale.desktop";
      fs::create_directories(menu.parent_path());
      std::ofstream(menu) << "[Desktop Entry]\nType=Application\nName=Brennvale\nExec=" << program.string() << "\n";
    }
    if (!row.before.empty()) WriteEntry(row.before);
    ASSERT_TRUE(UpdateAutostartEntry("Brennvale", program.string(), row.install));
    EXPECT_EQ(platform::ReadDesktopEntry(entry_)->Get("TryExec"), program.string());
    std::string said;
    EXPECT_EQ(Validate(entry_, &said), 0) << said;
    // The positive case matters for the check after it: the same entry starts while the program
    // exists, so the later silence can only come from the program being gone.
    EXPECT_EQ(StartedAtLogin(temp_.Path()), "Executing command: " + program.string() + " --autostart\n")
        << ReadFile(entry_);
    // Takes away the program, its lib folder and its menu entry, but not the autostart entry,
    // which lies under .config.
    fs::remove_all(prefix);
    EXPECT_EQ(StartedAtLogin(temp_.Path()), "") << ReadFile(entry_);
  }
}

// The desktop's own settings switch an entry off in place; switching the
// application's autostart on again turns it back on.
TEST_F(LoginItemTest, AnEntryTheDesktopSwitchedOffIsNotInstalledAndInstallSwitchesItOn) {
  // Either key alone is enough to switch an entry off. The Exec line is already complete, so the
  // migration has no other reason to touch the entry.
  for (const std::string switched_off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    SCOPED_TRACE(switched_off);
    WriteExec(exe_ + " --autostart", switched_off);
    EXPECT_FALSE(IsLoginItemInstalled("Brennvale"));
    EXPECT_TRUE(MigrateLoginItem("Brennvale"));
    EXPECT_FALSE(IsLoginItemInstalled("Brennvale")) << "migration leaves the user's choice";
    ASSERT_TRUE(EnableLoginItem("Brennvale"));
    EXPECT_TRUE(IsLoginItemInstalled("Brennvale"));
    // The flag was there before, and switching the entry on must not add it a second time.
    EXPECT_EQ(Arguments(), (std::vector<std::string>{exe_, "--autostart"}));
  }
  // Unreadable: it still occupies the place.
  WriteEntry("not a desktop entry");
  EXPECT_TRUE(IsLoginItemInstalled("Brennvale"));
  // Both modes fail on a file that cannot be parsed, and its text stays as it was, so a user's
  // damaged entry is not overwritten.
  EXPECT_FALSE(UpdateAutostartEntry("Brennvale", exe_, false));
  EXPECT_FALSE(UpdateAutostartEntry("Brennvale", exe_, true));
  EXPECT_EQ(ReadFile(entry_), "not a desktop entry");
}

TEST_F(LoginItemTest, NoEntryMigrateOnlyWritesNothing) {
  EXPECT_TRUE(MigrateLoginItem("Brennvale"));
  // Looks at the folder and not just the file: a migration with nothing to do must not even create
  // the autostart folder.
  EXPECT_FALSE(fs::exists(entry_.parent_path()));
}

// An older version's LaunchAgent is moved into the autostart entry once:
// the property list goes, so a later removal of the entry stays removed.
TEST_F(LoginItemTest, AnOlderVersionsPropertyListIsMovedOnce) {
  // The three forms an older property list may have: the bare executable, one that already has the
  // flag, and one with another argument.
  for (const auto& args : {std::vector<std::string>{exe_}, std::vector<std::string>{exe_, "--autostart"},
                           std::vector<std::string>{exe_, "--other"}}) {
    SCOPED_TRACE(args.size());
    WritePlist("Brennvale", args);
    ASSERT_TRUE(MigrateLoginItem("Brennvale"));
    EXPECT_FALSE(fs::exists(plist_));
    std::vector<std::string> expected = args;
    // The same rule as for a legacy entry: only the bare executable gains the flag, while {exe_,
    // "--other"} is carried over as it is.
    if (expected.size() == 1) expected.push_back("--autostart");
    EXPECT_EQ(Arguments(), expected);
    std::string said;
    EXPECT_EQ(Validate(entry_, &said), 0) << said;
    // With the entry removed and the property list already gone, migrating again has nothing to
    // work from. Had the list been left behind, the entry the user removed would come back.
    ASSERT_TRUE(RemoveLoginItem("Brennvale"));
    EXPECT_TRUE(MigrateLoginItem("Brennvale"));
    EXPECT_FALSE(fs::exists(entry_)) << "moved once";
  }
  // Moved before while the removal failed: the entry stays, the plist goes.
  WriteExec(exe_ + " --autostart", "X-Kept=yes\n");
  // The list names the bare executable and would produce a new entry, so the X-Kept key checked
  // below shows that the existing one was kept.
  WritePlist("Brennvale", {exe_});
  ASSERT_TRUE(MigrateLoginItem("Brennvale"));
  EXPECT_FALSE(fs::exists(plist_));
  EXPECT_EQ(platform::ReadDesktopEntry(entry_)->Get("X-Kept"), "yes");
}

TEST_F(LoginItemTest, AForeignPropertyListOrEntryIsLeftAlone) {
  const struct {
    const char* label;
    std::string plist_label;
    std::vector<std::string> args;
    bool entry_before;  // a foreign autostart entry is there
  } rows[] = {
      {"another label", "Other", {exe_}, false},
      {"another program", "Brennvale", {"/Applications/Brennvale.app/Contents/MacOS/brennvale"}, false},
      {"no arguments", "Brennvale", {}, false},
      {"entry of another program", "Brennvale", {exe_}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(entry_);
    if (row.entry_before) WriteExec("/old/brennvale");
    WritePlist(row.plist_label, row.args);
    EXPECT_TRUE(MigrateLoginItem("Brennvale"));
    EXPECT_TRUE(fs::exists(plist_));
    EXPECT_EQ(fs::exists(entry_), row.entry_before);
    if (row.entry_before) {
      EXPECT_EQ(Arguments(), std::vector<std::string>{"/old/brennvale"});
    }
  }
  // Overwrites the list from the last row. Unlike a foreign list, one that cannot be parsed makes
  // the migration fail.
  std::ofstream(plist_) << "garbage";
  EXPECT_FALSE(MigrateLoginItem("Brennvale")) << "an unreadable property list";
}

// ensure decides what happens when there is no entry: false leaves it so, true creates one. The
// function takes no name and works on the same entry as the fixture.
TEST_F(LoginItemTest, MigrateAutostartEntryEnsures) {
  EXPECT_TRUE(MigrateAutostartEntry(false));
  EXPECT_FALSE(IsLoginItemInstalled("Brennvale"));
  EXPECT_TRUE(MigrateAutostartEntry(true));
  EXPECT_EQ(Arguments(), (std::vector<std::string>{exe_, "--autostart"}));
  // Foreign path installed: counts as installed, nothing written.
  WriteExec("/old/brennvale");
  EXPECT_TRUE(MigrateAutostartEntry(true));
  EXPECT_EQ(Arguments(), std::vector<std::string>{"/old/brennvale"});
}

TEST_F(LoginItemTest, WithoutHomeOrXdgConfigHomeEverythingFails) {
  // The cast gives both elements the same type, without which the list's type could not be
  // deduced. XDG_CONFIG_HOME is still unset from SetUp, so HOME is the only possible source of a
  // folder.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    // setenv needs a real string, so the null row stands for removing the variable.
    if (home)
      setenv("HOME", home, 1);
    else
      unsetenv("HOME");
    EXPECT_FALSE(EnableLoginItem("Brennvale"));
    EXPECT_FALSE(MigrateLoginItem("Brennvale"));
    EXPECT_FALSE(RemoveLoginItem("Brennvale"));
    EXPECT_FALSE(IsLoginItemInstalled("Brennvale"));
  }
}

}  // namespace
}  // namespace brennvale
