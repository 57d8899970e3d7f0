// Desktop automation against a GTK application of our own under AT-SPI: the
// test starts Xvfb, a session bus (the accessibility bus is activated on it)
// and the application, and drives it through the request dispatcher.
#include "platform/linux/automation/atspi_desktop.h"
#include "platform/linux/automation/drop_folder.h"
#include "platform/linux/automation/file_manager_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "gui/features/automation/desktop_automation.h"
#include "testing/desktop_services.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kSecret[] = "hunter2-clear-value";

class AtspiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    testing::XvfbServer::Options x;
    ASSERT_TRUE(xvfb_.Start(x, &error)) << error;
    xvfb_.Export();
    ASSERT_TRUE(bus_.Start(&error)) << error;
    bus_.Export();
  }
  void TearDown() override {
    bus_.Stop();
    xvfb_.Stop();
  }

 private:
  testing::XvfbServer xvfb_;
  testing::SessionBus bus_;
};

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new AtspiEnvironment);

class ProbeApp {
 public:
  // `entries`: the names its file list shows; `second_window`: the title of
  // a second window, none when empty.
  bool Start(const std::string& field_text = "hello", const std::vector<std::string>& entries = {},
             const std::string& second_window = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    testing::ChildProcess::Options options;
    options.stdout_fd = fds[1];
    if (!second_window.empty()) options.env.push_back("BV_PROBE_SECOND_WINDOW=" + second_window);
    std::vector<std::string> argv = {BV_SYSTEM_PYTHON, BV_ATSPI_PROBE_APP, kSecret, field_text};
    argv.insert(argv.end(), entries.begin(), entries.end());
    const bool started = process_.Start(argv, options);
    close(fds[1]);
    out_ = fds[0];
    return started && WaitLine("ready", 20s);
  }
  ~ProbeApp() {
    process_.Stop();
    if (out_ >= 0) close(out_);
  }
  // Waits for a line the application prints.
  bool WaitLine(const std::string& want, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t end = 0;
      while ((end = buffer_.find('\n')) != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line == want) return true;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer_.append(chunk, size_t(n));
    }
    return false;
  }
  pid_t pid() const { return process_.pid(); }
  void Stop() { process_.Stop(); }

 private:
  testing::ChildProcess process_;
  int out_ = -1;
  std::string buffer_;
};

class AtspiDesktopTest : public ::testing::Test {
 protected:
  json Request(const json& request) { return HandleDesktopRequest(backend_, store_, "controller", request); }
  std::string Error(const json& request) {
    try {
      Request(request);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // The application's window in a fresh window list, waiting for it to
  // register on the accessibility bus.
  json FindWindow(pid_t pid, std::string& snapshot_id, const std::string& name = "Brennvale probe") {
    json found;
    testing::WaitUntil(20s, [&] {
      const json reply = Request({{"operation", "windows"}});
      for (const json& element : reply["elements"]) {
        if (element["pid"] == pid && element["name"] == name) {
          snapshot_id = reply["snapshot_id"];
          found = element;
          return true;
        }
      }
      return false;
    }, 100ms);
    return found;
  }
  static const json* FindByName(const json& reply, const std::string& name) {
    for (const json& element : reply["elements"]) {
      if (element.value("name", "") == name) return &element;
    }
    return nullptr;
  }
  // The screen place of the application's element of that name, waiting for
  // it to be laid out.
  json BoundsOf(pid_t pid, const std::string& name) {
    json bounds;
    testing::WaitUntil(10s, [&] {
      const json reply = Request({{"operation", "tree"}, {"pid", pid}, {"max_nodes", 128}});
      const json* element = FindByName(reply, name);
      if (!element || !element->contains("bounds") || (*element)["bounds"]["width"] <= 0) return false;
      bounds = (*element)["bounds"];
      return true;
    }, 100ms);
    return bounds;
  }
  static int CenterX(const json& bounds) { return int(bounds["x"].get<double>() + bounds["width"].get<double>() / 2); }
  static int CenterY(const json& bounds) { return int(bounds["y"].get<double>() + bounds["height"].get<double>() / 2); }
  // The probe's window, seen from X: with no window manager it sits at the
  // screen's origin.
  static ScreenRect ProbeWindow(pid_t pid) {
    const DesktopPoint point = DesktopPointAt(4, 4);
    EXPECT_EQ(point.pid, pid);
    return point.window;
  }

  AtspiDesktopBackend::Options Granting() {
    AtspiDesktopBackend::Options options;
    // A long wait, so a failing xdg-open is always seen; a succeeding one ends it at once.
    options.opener_wait = 10s;
    options.permitted = [this] {
      if (grants_ < 0) return true;
      if (grants_ == 0) return false;
      --grants_;
      return true;
    };
    return options;
  }

  // How many more access checks pass; below zero, all of them.
  int grants_ = -1;
  AtspiDesktopBackend backend_{Granting()};
  DesktopSnapshotStore store_;
};

TEST_F(AtspiDesktopTest, SnapshotWindowListAndActionsOnARealApplication) {
  ProbeApp app;
  ASSERT_TRUE(app.Start());
  const json caps = Request({{"operation", "capabilities"}});
  EXPECT_EQ(caps["backend"], "linux-atspi");
  EXPECT_EQ(caps["accessibility_permission"], true);

  std::string windows_id;
  const json window = FindWindow(app.pid(), windows_id);
  ASSERT_FALSE(window.is_null()) << "the application never showed up on the accessibility bus";
  EXPECT_EQ(window["role"], "window");
  EXPECT_EQ(window["application"].get<std::string>().empty(), false);

  // The tree below the window, from the window list's element.
  const json tree = Request({{"operation", "tree"}, {"snapshot_id", windows_id},
                             {"element_id", window["element_id"]}, {"max_nodes", 64}});
  const std::string tree_id = tree["snapshot_id"];
  const json* button = FindByName(tree, "Press me");
  const json* field = FindByName(tree, "field");
  const json* password = FindByName(tree, "password");
  const json* marked = FindByName(tree, "marked");
  ASSERT_TRUE(button && field && password && marked) << tree.dump(2);
  EXPECT_EQ((*button)["role"], "push button");
  EXPECT_EQ((*field)["value"], "hello");
  EXPECT_TRUE((*field).contains("bounds"));
  for (const json* secure : {password, marked}) {
    EXPECT_EQ((*secure)["secure"], true);
    EXPECT_FALSE(secure->contains("value"));
  }
  EXPECT_EQ(tree.dump().find(kSecret), std::string::npos) << "a secure field's value is never sent";
  for (const json& element : tree["elements"]) {
    EXPECT_LT(element["parent"].get<int>(), element["element_id"].get<int>());
  }

  // The tree of the application by its process id gives the same widgets.
  const json by_pid = Request({{"operation", "tree"}, {"pid", app.pid()}, {"max_nodes", 64}});
  EXPECT_NE(FindByName(by_pid, "Press me"), nullptr);
  EXPECT_EQ(by_pid.dump().find(kSecret), std::string::npos);

  EXPECT_EQ(Error({{"operation", "set_value"}, {"snapshot_id", tree_id}, {"element_id", (*marked)["element_id"]},
                   {"value", "x"}}),
            "SECURE_ELEMENT");
  EXPECT_EQ(Request({{"operation", "press"}, {"snapshot_id", tree_id}, {"element_id", (*button)["element_id"]}}),
            (json{{"accepted", true}}));
  EXPECT_TRUE(app.WaitLine("pressed", 5s));

  auto fresh = [&](const std::string& name) {
    const json reply = Request({{"operation", "tree"}, {"pid", app.pid()}, {"max_nodes", 64}});
    const json* element = FindByName(reply, name);
    return std::make_pair(reply["snapshot_id"].get<std::string>(), element ? (*element)["element_id"] : json());
  };
  auto [set_id, set_element] = fresh("field");
  EXPECT_EQ(Request({{"operation", "set_value"}, {"snapshot_id", set_id}, {"element_id", set_element},
                     {"value", "typed ✓"}}),
            (json{{"accepted", true}}));
  EXPECT_TRUE(app.WaitLine("changed:typed ✓", 5s));

  auto [focus_id, focus_element] = fresh("field");
  EXPECT_EQ(Request({{"operation", "focus"}, {"snapshot_id", focus_id}, {"element_id", focus_element}}),
            (json{{"accepted", true}}));
  EXPECT_TRUE(app.WaitLine("focus", 5s));

  auto [bad_id, bad_element] = fresh("field");
  EXPECT_EQ(Error({{"operation", "set_value"}, {"snapshot_id", bad_id}, {"element_id", bad_element},
                   {"value", "\xC3("}}),
            "INVALID_ARGUMENT");

  // An element whose application has gone.
  auto [stale_id, stale_element] = fresh("Press me");
  app.Stop();
  EXPECT_EQ(Error({{"operation", "press"}, {"snapshot_id", stale_id}, {"element_id", stale_element}}),
            "STALE_ELEMENT");
  const json none = Request({{"operation", "tree"}, {"pid", 999999}});
  EXPECT_TRUE(none["elements"].empty());
  EXPECT_EQ(none["truncated"], false);
}

TEST_F(AtspiDesktopTest, TheFocusedApplicationIsTheFrontmostOne) {
  EXPECT_EQ(Error({{"operation", "tree"}}), "APPLICATION_UNAVAILABLE") << "nothing is focused yet";
  ProbeApp app;
  ASSERT_TRUE(app.Start());
  std::string id;
  ASSERT_FALSE(FindWindow(app.pid(), id).is_null());
  ASSERT_EQ(testing::RunCommand({"xdotool", "search", "--name", "Brennvale probe", "windowfocus", "--sync"}), 0);
  json window;
  testing::WaitUntil(10s, [&] {
    window = FindWindow(app.pid(), id);
    return window.value("foreground", false);
  }, 100ms);
  EXPECT_EQ(window["foreground"], true);
  EXPECT_EQ(window["foreground_application"], true);
  const json tree = Request({{"operation", "tree"}, {"max_nodes", 64}});
  EXPECT_NE(FindByName(tree, "Press me"), nullptr) << "pid 0 walks the frontmost application";
}

// Activating a listed window asks the window manager to activate its X
// window and answers once the manager reports it active: the window is told
// from the process's other one by its title and from another process's of
// the same title by its process. With no window manager, or one that has
// ended, it fails.
TEST_F(AtspiDesktopTest, ActivatingAWindowWaitsForTheWindowManagerToReportIt) {
  const auto activate = [&](pid_t pid, const std::string& title) {
    std::string id;
    const json window = FindWindow(pid, id, title);
    if (!window.is_object()) return std::string("not listed");
    return Error({{"operation", "activate"}, {"snapshot_id", id}, {"element_id", window["element_id"]}});
  };
  {
    ProbeApp lone;
    ASSERT_TRUE(lone.Start());
    EXPECT_EQ(activate(lone.pid(), "Brennvale probe"), "UI_ACTION_FAILED") << "no window manager";
  }

  std::string error;
  testing::OpenboxWindowManager wm;
  ASSERT_TRUE(wm.Start(getenv("DISPLAY"), R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><desktops><number>1</number></desktops></openbox_config>
)", &error)) << error;
  ProbeApp app, other;
  ASSERT_TRUE(app.Start("hello", {}, "Brennvale probe second"));
  ASSERT_TRUE(other.Start());
  // All three framed and shown, so no focusing of a new window comes after an activation.
  ASSERT_TRUE(testing::WaitUntil(20s, [] {
    std::string out;
    testing::RunCommand({"xdotool", "search", "--onlyvisible", "--name", "^Brennvale probe"}, &out);
    return std::count(out.begin(), out.end(), '\n') == 3;
  }, 50ms));
  const auto active = [] {
    std::string out;
    const int status = testing::RunCommand({"xdotool", "getactivewindow", "getwindowpid", "getwindowname"}, &out);
    return status == 0 ? out : "xdotool failed";
  };
  struct Case {
    const char* name;
    const ProbeApp* app;
    std::string title;
  };
  const Case cases[] = {
      {"the second window of a process", &app, "Brennvale probe second"},
      {"another process's window of the same title", &other, "Brennvale probe"},
      {"the first window of the process", &app, "Brennvale probe"},
      {"the second window again", &app, "Brennvale probe second"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(activate(c.app->pid(), c.title), "") << c.name;
    // The answer came after the manager's report, so the report holds now.
    EXPECT_EQ(active(), std::to_string(c.app->pid()) + "\n" + c.title + "\n") << c.name;
  }

  // Its properties may stay on the root window; its check window does not.
  wm.Stop();
  EXPECT_EQ(activate(app.pid(), "Brennvale probe"), "UI_ACTION_FAILED") << "the window manager ended";
}

TEST_F(AtspiDesktopTest, TreeLimitsMarkTruncation) {
  ProbeApp app;
  ASSERT_TRUE(app.Start());
  std::string id;
  ASSERT_FALSE(FindWindow(app.pid(), id).is_null());
  const json depth0 = Request({{"operation", "tree"}, {"pid", app.pid()}, {"max_depth", 0}});
  EXPECT_EQ(depth0["elements"].size(), 1u);
  EXPECT_EQ(depth0["truncated"], true);
  const json one = Request({{"operation", "tree"}, {"pid", app.pid()}, {"max_nodes", 1}});
  EXPECT_EQ(one["elements"].size(), 1u);
  EXPECT_EQ(one["truncated"], true);
  const json five = Request({{"operation", "tree"}, {"pid", app.pid()}, {"max_nodes", 5}});
  EXPECT_EQ(five["elements"].size(), 5u);
  EXPECT_EQ(five["truncated"], true);
}

// Access that goes after a snapshot was taken: the walk below one of its
// elements and an action on one answer that the permission is needed, and so
// does a window list whose access went while it was gathered.
TEST_F(AtspiDesktopTest, AccessWithdrawnAfterASnapshotIsReported) {
  ProbeApp app;
  ASSERT_TRUE(app.Start());
  struct Case {
    const char* name;
    const char* operation;
    int grants;  // access checks that still pass
  };
  const Case cases[] = {
      {"a window list whose access goes while it is gathered", "windows", 1},
      {"the tree below a listed window", "tree", 0},
      {"a press on a listed button", "press", 0},
  };
  for (const Case& c : cases) {
    grants_ = -1;
    std::string windows_id;
    const json window = FindWindow(app.pid(), windows_id);
    ASSERT_TRUE(window.is_object()) << c.name;
    const json tree = Request({{"operation", "tree"}, {"pid", app.pid()}, {"max_nodes", 64}});
    const json* button = FindByName(tree, "Press me");
    ASSERT_NE(button, nullptr) << c.name;
    const std::string operation = c.operation;
    json request = {{"operation", operation}};
    if (operation == "tree") {
      request["snapshot_id"] = windows_id;
      request["element_id"] = window["element_id"];
    } else if (operation == "press") {
      request["snapshot_id"] = tree["snapshot_id"];
      request["element_id"] = (*button)["element_id"];
    }
    grants_ = c.grants;
    EXPECT_EQ(Error(request), "ACCESSIBILITY_PERMISSION_REQUIRED") << c.name;
  }
  grants_ = -1;
}

TEST_F(AtspiDesktopTest, LaunchAndOpenUrlStartProcessesWithoutAShell) {
  const fs::path dir = fs::temp_directory_path() / ("bv_atspi_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path launched = dir / "launched";
  const fs::path entry = dir / "probe.desktop";
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Probe\nExec=touch " << launched.string() << "\n";
  EXPECT_EQ(Request({{"operation", "launch"}, {"application", entry.string()}}),
            (json{{"accepted", true}, {"state", "requested"}}));
  EXPECT_TRUE(testing::WaitUntil(5s, [&] { return fs::exists(launched); }));
  EXPECT_EQ(Error({{"operation", "launch"}, {"application", "org.example.NoSuchApplication"}}),
            "APPLICATION_UNAVAILABLE");
  EXPECT_EQ(Error({{"operation", "launch"}, {"application", (dir / "probe.txt").string()}}),
            "APPLICATION_UNAVAILABLE");

  // A fake xdg-open first on PATH records its arguments and exits with the
  // case's status; an address that is none never reaches it.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path record = dir / "opened";
  const std::string old_path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  struct Case {
    std::string url;
    int status;
    std::string error;  // empty: accepted
    bool opened;
  };
  const Case cases[] = {
      // A shell would run the command inside.
      {"https://example.org/a;$(touch$IFS" + (dir / "injected").string() + ")", 0, "", true},
      {"https://example.org/no-handler", 4, "UI_ACTION_FAILED", true},
      {"http://a b", 0, "UI_ACTION_FAILED", false},
      {"https://example.org/a\tb", 0, "UI_ACTION_FAILED", false},
      {"http://", 0, "UI_ACTION_FAILED", false},
      {"https://example.org/%zz", 0, "UI_ACTION_FAILED", false},
  };
  for (const Case& c : cases) {
    fs::remove(record);
    {
      std::ofstream script(bin / "xdg-open");
      script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > " << record.string() << "\nexit " << c.status << "\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const json request = {{"operation", "open_url"}, {"url", c.url}};
    if (c.error.empty()) {
      EXPECT_EQ(Request(request), (json{{"accepted", true}})) << c.url;
    } else {
      EXPECT_EQ(Error(request), c.error) << c.url;
    }
    // The reply waits for an xdg-open that ends at once, so its record is complete here.
    std::ifstream in(record);
    std::string count, argument;
    std::getline(in, count);
    std::getline(in, argument);
    EXPECT_EQ(fs::exists(record), c.opened) << c.url;
    if (!c.opened) continue;
    EXPECT_EQ(count, "1") << c.url;
    EXPECT_EQ(argument, c.url);
  }
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(fs::exists(dir / "injected"));
  fs::remove_all(dir);
}

// The folder a window shows is the existing folder its shown path field
// names; a field of other text, a point outside the window or another
// process gives none. The point is on the window's file list, empty here.
TEST_F(AtspiDesktopTest, AWindowsPathFieldNamesTheFolderItShows) {
  const fs::path folder = fs::temp_directory_path() / ("bv-shown folder-" + std::to_string(getpid()));
  fs::create_directories(folder);
  struct Case {
    const char* name;
    std::string field;
    bool answers;
  };
  const Case cases[] = {
      {"an existing folder", folder.string(), true},
      {"a missing folder", (folder / "missing").string(), false},
      {"a relative path", "shown folder", false},
      {"no path", "hello", false},
  };
  for (const Case& c : cases) {
    ProbeApp app;
    ASSERT_TRUE(app.Start(c.field)) << c.name;
    std::string snapshot;
    const json window = FindWindow(app.pid(), snapshot);
    ASSERT_TRUE(window.is_object()) << c.name;
    const ScreenRect rect = ProbeWindow(app.pid());
    const json list = BoundsOf(app.pid(), "files");
    ASSERT_TRUE(list.is_object()) << c.name;
    const int x = CenterX(list), y = CenterY(list);
    std::string why;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(FileManagerFolderAt(app.pid(), x, y, rect, 1500ms, &why), c.answers ? folder.string() : "")
        << c.name << ": " << why;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << c.name;
    if (!c.answers) continue;
    EXPECT_EQ(FileManagerFolderAt(app.pid(), rect.x + rect.width + 5, y, rect, 1500ms, &why), "") << "outside";
    EXPECT_EQ(FileManagerFolderAt(app.pid() + 1, x, y, rect, 1500ms, &why), "") << "another process";
  }
  fs::remove_all(folder);
}

// Where the point falls in the window chooses the drop folder: a sub-folder's
// entry of the file list, anywhere in its row, that sub-folder; any other
// entry, or the list's empty part, the folder shown; a tool bar or a place
// outside the list, none.
TEST_F(AtspiDesktopTest, WhatLiesUnderThePointChoosesTheDropFolder) {
  const fs::path folder = fs::temp_directory_path() / ("bv-drop folder-" + std::to_string(getpid()));
  const std::string sub = (folder / "sub folder").string();
  fs::create_directories(sub);
  std::ofstream(folder / "notes.txt") << "notes";
  ProbeApp app;
  ASSERT_TRUE(app.Start(folder.string(), {"sub folder", "notes.txt", "ghost", ".."}));
  std::string snapshot;
  ASSERT_TRUE(FindWindow(app.pid(), snapshot).is_object());
  const ScreenRect rect = ProbeWindow(app.pid());
  struct Case {
    const char* name;
    std::string element;  // the point is its middle
    std::string folder;
  };
  const Case cases[] = {
      {"the tool bar's button", "Tool", ""},
      {"the location field, outside the file list", "field", ""},
      {"a sub-folder's name", "sub folder", sub},
      {"another cell of the sub-folder's row", "about sub folder", sub},
      {"a file's name", "notes.txt", folder.string()},
      {"a name of no file in the folder", "ghost", folder.string()},
      {"a name leading out of the folder", "..", folder.string()},
      {"the file list itself", "files", folder.string()},
  };
  for (const Case& c : cases) {
    const json bounds = BoundsOf(app.pid(), c.element);
    ASSERT_TRUE(bounds.is_object()) << c.name;
    const int x = CenterX(bounds);
    // The list's own part lies below its four entries.
    const int y = c.element == "files" ? int(bounds["y"].get<double>() + bounds["height"].get<double>()) - 10
                                       : CenterY(bounds);
    std::string why;
    EXPECT_EQ(FileManagerFolderAt(app.pid(), x, y, rect, 1500ms, &why), c.folder) << c.name << ": " << why;
  }
  fs::remove_all(folder);
}

// Holds libatspi on a thread of its own, as a drop-folder lookup does, until
// it goes.
class AtspiHolder {
 public:
  AtspiHolder() {
    thread_ = std::thread([this] {
      std::lock_guard held(AtspiMutex());
      std::unique_lock lock(mutex_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 60s, [this] { return done_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  ~AtspiHolder() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool done_ = false;
  std::thread thread_;
};

// While one thread holds libatspi, the other's requests and lookups answer
// at once that it is busy instead of using it alongside or waiting it out,
// and go through again once it is let go.
TEST_F(AtspiDesktopTest, WhileLibatspiIsHeldElsewhereRequestsAndLookupsAnswerBusy) {
  const fs::path folder = fs::temp_directory_path() / ("bv-held-" + std::to_string(getpid()));
  fs::create_directories(folder);
  ProbeApp app;
  ASSERT_TRUE(app.Start(folder.string()));
  std::string windows_id;
  const json window = FindWindow(app.pid(), windows_id);
  ASSERT_TRUE(window.is_object());
  const ScreenRect rect = ProbeWindow(app.pid());
  const json list = BoundsOf(app.pid(), "files");
  ASSERT_TRUE(list.is_object());
  const json tree = Request({{"operation", "tree"}, {"pid", app.pid()}, {"max_nodes", 64}});
  const json* button = FindByName(tree, "Press me");
  ASSERT_NE(button, nullptr);
  struct Case {
    const char* name;
    json request;
  };
  const Case cases[] = {
      {"the capabilities", json{{"operation", "capabilities"}}},
      {"the window list", json{{"operation", "windows"}}},
      {"an application's tree", json{{"operation", "tree"}, {"pid", app.pid()}}},
      {"the tree below a listed window",
       json{{"operation", "tree"}, {"snapshot_id", windows_id}, {"element_id", window["element_id"]}}},
      {"a press on a listed button",
       json{{"operation", "press"}, {"snapshot_id", tree["snapshot_id"]}, {"element_id", (*button)["element_id"]}}},
  };
  {
    AtspiHolder holder;
    for (const Case& c : cases) {
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(Error(c.request), "BUSY") << c.name;
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << c.name;
    }
    std::string why;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(FileManagerFolderAt(app.pid(), CenterX(list), CenterY(list), rect, 300ms, &why), "");
    EXPECT_FALSE(why.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the lookup waits no longer than its limit";
  }
  std::string why;
  EXPECT_EQ(FileManagerFolderAt(app.pid(), CenterX(list), CenterY(list), rect, 1500ms, &why), folder.string()) << why;
  EXPECT_EQ(Error({{"operation", "windows"}}), "");
  EXPECT_EQ(Error({{"operation", "capabilities"}}), "");
  fs::remove_all(folder);
}

// Lookups on their worker and requests on the main thread take turns with
// libatspi for about two seconds: every answer is whole and right, and both
// sides get through.
TEST_F(AtspiDesktopTest, LookupsAndRequestsTakeTurnsWithLibatspi) {
  const fs::path folder = fs::temp_directory_path() / ("bv-turns-" + std::to_string(getpid()));
  const std::string sub = (folder / "sub").string();
  fs::create_directories(sub);
  ProbeApp app;
  ASSERT_TRUE(app.Start(folder.string(), {"sub"}));
  std::string snapshot;
  ASSERT_TRUE(FindWindow(app.pid(), snapshot).is_object());
  const ScreenRect rect = ProbeWindow(app.pid());
  const json entry = BoundsOf(app.pid(), "sub");
  ASSERT_TRUE(entry.is_object());
  const int x = CenterX(entry), y = CenterY(entry);
  std::atomic<bool> stop{false};
  std::atomic<int> found{0}, wrong{0};
  std::thread looker([&] {
    while (!stop) {
      std::string why;
      const std::string answer = FileManagerFolderAt(app.pid(), x, y, rect, 1500ms, &why);
      if (answer == sub) {
        ++found;
      } else if (!answer.empty()) {
        ++wrong;
      }
    }
  });
  int answered = 0;
  const auto end = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    const bool windows = i % 2 == 0;
    const json request = windows ? json{{"operation", "windows"}}
                                 : json{{"operation", "tree"}, {"pid", app.pid()}, {"max_nodes", 64}};
    json reply;
    try {
      reply = Request(request);
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "BUSY") << request.dump();
      continue;
    }
    ++answered;
    if (windows) {
      bool listed = false;
      for (const json& element : reply["elements"]) listed = listed || element["pid"] == app.pid();
      EXPECT_TRUE(listed) << reply.dump();
    } else {
      EXPECT_NE(FindByName(reply, "Press me"), nullptr) << reply.dump();
    }
  }
  stop = true;
  looker.join();
  EXPECT_GT(answered, 0);
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace brennvale
