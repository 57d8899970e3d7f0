/*
 * Checks how a screen point turns into the folder that takes a drop, from parsing the settings
 * text up to a lookup on a live X screen. Most tests are tables of named rows, so a failure
 * message says which row broke. Tests that need files work in a temporary folder that stands in
 * for the user's home, with HOME and XDG_CONFIG_HOME pointed into it. The last test also starts
 * its own X server and session bus, so its results rest on windows it created itself.
 */
#include "platform/linux/automation/drop_folder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/desktop_services.h"
#include "testing/scoped_env.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brennvale {
namespace {

namespace fs = std::filesystem;

TEST(DropFolderTest, UserDirsFormsGiveTheDesktopFolder) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> desktop;
  };
  // Near misses matter as much as the valid forms. XDG_DESKTOP_DIRX must not match as a prefix of
  // the key, and $HOMEDIR/x must not expand to /home/uDIR/x. "$HOME/" loses its trailing slash and
  // gives /home/u. A line that can't be used gives nullopt, not an empty string.
  const Case cases[] = {
      {"home relative", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "/home/u/Schreibtisch"},
      {"absolute", "XDG_DESKTOP_DIR=\"/data/desk\"\n", "/data/desk"},
      {"home itself", "XDG_DESKTOP_DIR=\"$HOME/\"\n", "/home/u"},
      {"spaces and comment", "# written by xdg-user-dirs-update\n  XDG_DESKTOP_DIR = \"$HOME/My Desk\"  \n",
       "/home/u/My Desk"},
      {"escaped quote", "XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"\n", "/home/u/a\"b"},
      {"last line wins", "XDG_DESKTOP_DIR=\"$HOME/one\"\nXDG_DESKTOP_DIR=\"$HOME/two\"\n", "/home/u/two"},
      {"other keys only", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIRX=\"/x\"\n", std::nullopt},
      {"commented out", "#XDG_DESKTOP_DIR=\"/x\"\n", std::nullopt},
      {"relative path", "XDG_DESKTOP_DIR=\"Desktop\"\n", std::nullopt},
      {"no quotes", "XDG_DESKTOP_DIR=$HOME/Desktop\n", std::nullopt},
      {"unclosed quote", "XDG_DESKTOP_DIR=\"$HOME/Desktop\n", std::nullopt},
      {"HOME as a prefix only", "XDG_DESKTOP_DIR=\"$HOMEDIR/x\"\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDesktopDir(c.text, "/home/u"), c.desktop) << c.name;
}

// Gives each test a fresh home folder, since gtest builds a new fixture object per test.
class DropFolderFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/bv-drop-folder-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  // remove_all deletes symbolic links themselves without following them, so the links some tests
  // make don't matter here.
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(DropFolderFilesTest, TheDesktopFolderComesFromTheConfigHomeOrDefaults) {
  testing::ScopedEnv home("HOME", home_.string());
  {
    // An empty XDG_CONFIG_HOME counts as unset, so the lookup falls back to .config under HOME.
    testing::ScopedEnv config("XDG_CONFIG_HOME", "");
    // The default is returned although no Desktop folder has been created; whether it exists is
    // DropFolderFor's question.
    EXPECT_EQ(DesktopDirectory(), (home_ / "Desktop").string());
    fs::create_directories(home_ / ".config");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
    EXPECT_EQ(DesktopDirectory(), (home_ / "Bureau").string());
  }
  testing::ScopedEnv config("XDG_CONFIG_HOME", (home_ / "cfg").string());
  // The file naming Bureau still exists under .config. Getting Desktop shows that it isn't
  // consulted once XDG_CONFIG_HOME names another folder, even one that doesn't exist yet.
  EXPECT_EQ(DesktopDirectory(), (home_ / "Desktop").string());
  fs::create_directories(home_ / "cfg");
  std::ofstream(home_ / "cfg" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"" << (home_ / "elsewhere").string() << "\"\n";
  EXPECT_EQ(DesktopDirectory(), (home_ / "elsewhere").string());
}

TEST_F(DropFolderFilesTest, OnlyTheBareDesktopWithAnExistingFolderGivesOne) {
  fs::create_directories(home_ / "Desktop");
  fs::create_directory_symlink(home_ / "Desktop", home_ / "linked");
  std::ofstream(home_ / "file") << "x";
  struct Case {
    const char* name;
    DesktopPointKind kind;
    fs::path desktop;
    bool answers;
  };
  const Case cases[] = {
      {"desktop", DesktopPointKind::kDesktop, home_ / "Desktop", true},
      {"desktop through a link", DesktopPointKind::kDesktop, home_ / "linked", true},
      {"window", DesktopPointKind::kWindow, home_ / "Desktop", false},
      {"outside the screen", DesktopPointKind::kOutside, home_ / "Desktop", false},
      {"missing folder", DesktopPointKind::kDesktop, home_ / "missing", false},
      {"a file", DesktopPointKind::kDesktop, home_ / "file", false},
      {"no folder", DesktopPointKind::kDesktop, fs::path(), false},
  };
  for (const Case& c : cases) {
    // The linked folder must come back under the path it was given, not resolved to its target.
    EXPECT_EQ(DropFolderFor(c.kind, c.desktop.string()), c.answers ? c.desktop.string() : "") << c.name;
  }
}

// What DropFolderProblem says of `dir` once the user cannot write it: by
// its mode for a user; root, whom modes do not stop, sees it bound
// read-only in a mount namespace of a child of its own.
std::string ProblemOnceUnwritable(const fs::path& dir) {
  if (geteuid() != 0) {
    // 0555 keeps reading and searching allowed, so writing is the one thing refused.
    fs::permissions(dir, fs::perms(0555));
    std::string problem = DropFolderProblem(dir.string());
    fs::permissions(dir, fs::perms(0755));
    return problem;
  }
  int out[2];
  // A leading \x01 marks a failed setup, which the caller can tell from an answer of
  // DropFolderProblem.
  if (pipe(out) != 0) return "\x01pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string said = "\x01read-only bind";
    // The mount tree is made private first, or the bind could propagate to the parent's namespace.
    // Binding the folder onto itself makes it a mount point, and read-only takes a second call
    // because the first bind ignores that flag. Any failing step leaves the marker text in place.
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
      said = DropFolderProblem(dir.string());
    }
    const ssize_t written = write(out[1], said.data(), said.size());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or print twice.
    _exit(written == ssize_t(said.size()) ? 0 : 1);
  }
  // While the parent holds a write end, read never reports end of file and the loop below would
  // hang.
  close(out[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return said;
}

TEST_F(DropFolderFilesTest, OnlyAnExistingWritableFolderReachedThroughNoLinkTakesADrop) {
  fs::create_directories(home_ / "shown" / "inner");
  fs::create_directories(home_ / "outside");
  std::ofstream(home_ / "shown" / "file.txt") << "x";
  fs::create_directory_symlink(home_ / "outside", home_ / "shown" / "to outside");
  fs::create_directory_symlink(home_ / "shown", home_ / "linked shown");
  struct Case {
    const char* name;
    std::string path;
    bool usable;
  };
  // In the last row the kernel follows the link before "..", so the path leads to home_ and not to
  // shown, as its text suggests.
  const Case cases[] = {
      {"absolute existing folder", (home_ / "shown").string(), true},
      {"with a trailing slash", (home_ / "shown").string() + "/", true},
      {"nested", (home_ / "shown" / "inner").string(), true},
      {"relative", "shown", false},
      {"empty", "", false},
      {"missing", (home_ / "shown" / "missing").string(), false},
      {"a file", (home_ / "shown" / "file.txt").string(), false},
      {"link to a folder outside", (home_ / "shown" / "to outside").string(), false},
      {"under a linked folder", (home_ / "linked shown" / "inner").string(), false},
      {"up through a link", (home_ / "shown" / "to outside" / "..").string(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(DropFolderProblem(c.path).empty(), c.usable) << c.name << ": " << c.path;
  const std::string unwritable = ProblemOnceUnwritable(home_ / "shown" / "inner");
  // rfind with position 0 matches only at the start. The substr runs only on failure, when the
  // marker guarantees at least one character.
  ASSERT_NE(unwritable.rfind('\x01', 0), 0u) << "could not make the folder unwritable: " << unwritable.substr(1);
  EXPECT_NE(unwritable, "") << "unwritable";
  EXPECT_EQ(DropFolderProblem((home_ / "shown" / "inner").string()), "") << "writable again outside the namespace";
}

// An X screen of the test's own with a normal window and a desktop window.
TEST_F(DropFolderFilesTest, TheRootWindowAndDesktopWindowsAreTheDesktopAndOtherWindowsAreNot) {
  testing::XvfbServer xvfb;
  std::string error;
  ASSERT_TRUE(xvfb.Start(testing::XvfbServer::Screen(640, 480), &error)) << error;
  testing::ScopedEnv display("DISPLAY", xvfb.display());
  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  // With no border this covers x 100 to 299 and y 100 to 199, the edges probed below.
  const Window normal = XCreateSimpleWindow(d, root, 100, 100, 200, 100, 0, 0, 0);
  const Window desktop_frame = XCreateSimpleWindow(d, root, 400, 300, 200, 150, 0, 0, 0);
  // Its client one level down says it draws the desktop, as under a
  // reparenting window manager.
  const Window desktop = XCreateSimpleWindow(d, desktop_frame, 0, 0, 200, 150, 0, 0, 0);
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom desktop_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(d, desktop, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&desktop_type),
                  1);
  // The normal window's client, one level down, names its process.
  const Window client = XCreateSimpleWindow(d, normal, 0, 0, 200, 100, 0, 0, 0);
  const Atom pid_name = XInternAtom(d, "_NET_WM_PID", False);
  // Xlib reads format 32 data as longs, even where a long has 64 bits.
  const unsigned long pid = 4242;
  XChangeProperty(d, client, pid_name, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid),
                  1);
  XMapWindow(d, client);
  XMapWindow(d, normal);
  XMapWindow(d, desktop);
  XMapWindow(d, desktop_frame);
  // The code under test looks from another connection, so the server must have handled these
  // requests first.
  XSync(d, False);

  struct Case {
    int x, y;
    DesktopPointKind kind;
  };
  const Case cases[] = {
      {10, 10, DesktopPointKind::kDesktop},  {99, 150, DesktopPointKind::kDesktop},
      {100, 100, DesktopPointKind::kWindow}, {299, 199, DesktopPointKind::kWindow},
      {300, 150, DesktopPointKind::kDesktop}, {450, 350, DesktopPointKind::kDesktop},
      {-1, 10, DesktopPointKind::kOutside},  {640, 10, DesktopPointKind::kOutside},
      {10, 480, DesktopPointKind::kOutside},
  };
  for (const Case& c : cases) EXPECT_EQ(DesktopPointKindAt(c.x, c.y), c.kind) << c.x << "," << c.y;
  const DesktopPoint on_window = DesktopPointAt(150, 120);
  EXPECT_EQ(on_window.pid, 4242);
  // The client sits at 0,0 in its parent, so 100 shows that the place is given in root
  // coordinates.
  EXPECT_EQ(on_window.window.x, 100);
  EXPECT_EQ(on_window.window.y, 100);
  EXPECT_EQ(on_window.window.width, 200);
  EXPECT_EQ(on_window.window.height, 100);
  EXPECT_EQ(DesktopPointAt(10, 10).pid, 0);

  testing::ScopedEnv home("HOME", home_.string());
  testing::ScopedEnv config("XDG_CONFIG_HOME", "");
  fs::create_directories(home_ / ".config");
  fs::create_directories(home_ / "Desk top");
  std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desk top\"\n";
  EXPECT_EQ(FinderDropDirectoryAt(10, 10), (home_ / "Desk top").string());
  // A window of a process with no accessible application: asked, refused.
  testing::SessionBus bus;
  ASSERT_TRUE(bus.Start(&error)) << error;
  testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(FinderDropDirectoryAt(150, 150), "");
  // An application that can't be found must not stall the drop.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  // The windows live only as long as this connection, so it stays open through the last lookup.
  XCloseDisplay(d);
}

}  // namespace
}  // namespace brennvale
