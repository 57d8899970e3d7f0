#include "platform/linux/automation/drop_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

class DropFolderFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bv-drop-folder-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(DropFolderFilesTest, TheDesktopFolderComesFromTheConfigHomeOrDefaults) {
  testing::ScopedEnv home("HOME", home_.string());
  {
    testing::ScopedEnv config("XDG_CONFIG_HOME", "");
    EXPECT_EQ(DesktopDirectory(), (home_ / "Desktop").string());
    fs::create_directories(home_ / ".config");
    std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
    EXPECT_EQ(DesktopDirectory(), (home_ / "Bureau").string());
  }
  testing::ScopedEnv config("XDG_CONFIG_HOME", (home_ / "cfg").string());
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
    EXPECT_EQ(DropFolderFor(c.kind, c.desktop.string()), c.answers ? c.desktop.string() : "") << c.name;
  }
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
  const Window normal = XCreateSimpleWindow(d, root, 100, 100, 200, 100, 0, 0, 0);
  const Window desktop_frame = XCreateSimpleWindow(d, root, 400, 300, 200, 150, 0, 0, 0);
  // Its client one level down says it draws the desktop, as under a
  // reparenting window manager.
  const Window desktop = XCreateSimpleWindow(d, desktop_frame, 0, 0, 200, 150, 0, 0, 0);
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom desktop_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(d, desktop, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&desktop_type),
                  1);
  XMapWindow(d, normal);
  XMapWindow(d, desktop);
  XMapWindow(d, desktop_frame);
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

  testing::ScopedEnv home("HOME", home_.string());
  testing::ScopedEnv config("XDG_CONFIG_HOME", "");
  fs::create_directories(home_ / ".config");
  fs::create_directories(home_ / "Desk top");
  std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desk top\"\n";
  EXPECT_EQ(FinderDropDirectoryAt(10, 10), (home_ / "Desk top").string());
  EXPECT_EQ(FinderDropDirectoryAt(150, 150), "");
  XCloseDisplay(d);
}

}  // namespace
}  // namespace brennvale
