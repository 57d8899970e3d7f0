#include "gui/application/window_actions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "gui/application/testing/recording_ui.h"
#include "gui/application/ui_state.h"
#include "gui/main_loop/testing/fake_main_loop.h"
#include "testing/desktop_services.h"
#include "testing/scoped_env.h"
#include "testing/wait_until.h"

// Last: its macros would clash with gtest's names.
#include <X11/Xlib.h>

namespace brennvale {
namespace {

using testing::RecordingLog;
using testing::RecordingMacSystemTray;

class WindowActionsTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // New windows with the actions bound.
  void Fresh() {
    actions_.reset();
    ui_ = std::make_unique<GuiApplication::UiState>(&loop_);
    actions_ = std::make_unique<WindowActions>(*ui_);
    actions_->Bind(*ui_->main_window, 0);
    actions_->Bind(*ui_->hub_window, 1);
  }
  void GiveStatusItem(std::deque<bool> answers) {
    ui_->status_item = std::make_unique<RecordingMacSystemTray>(log_, std::move(answers), false);
  }
  ui::WindowHandle Main() const { return ui_->main_window->window(); }

  testing::FakeMainLoop loop_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::unique_ptr<GuiApplication::UiState> ui_;
  std::unique_ptr<WindowActions> actions_;
};

// No X server: the toolkit's word on visibility stands in for the mapping.
class WindowCloseTest : public WindowActionsTest {
 protected:
  void SetUp() override {
    display_.emplace("DISPLAY", "");
    unsetenv("DISPLAY");
    WindowActionsTest::SetUp();
  }
  std::optional<testing::ScopedEnv> display_;
};

TEST_F(WindowCloseTest, TheMainWindowsCloseHidesIntoTheStatusItemOrMinimisesWhereItCannot) {
  struct Case {
    const char* name;
    bool status_item;
    bool hides;  // the status item's answer
    bool shown_before;
    const char* logged;
    bool minimised;
  };
  const Case cases[] = {
      {"hidden into the status item", true, true, true, "HideToStatusItem hid", false},
      {"a status item nobody draws", true, false, true, "HideToStatusItem failed", true},
      {"no status item", false, false, true, "", true},
      {"already hidden by the window manager, no status item", false, false, false, "", true},
      {"already hidden, a status item nobody draws", true, false, false, "HideToStatusItem failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    log_->Clear();
    if (c.status_item) GiveStatusItem({c.hides});
    if (c.shown_before) Main().show();
    if (c.shown_before)
      ui_->main_window->invoke_close_window();
    else
      actions_->OnWindowCloseRequested(0);
    actions_->Tick();
    if (*c.logged) {
      EXPECT_EQ(log_->Entries(), std::vector<std::string>{c.logged});
    } else {
      EXPECT_TRUE(log_->Entries().empty());
    }
    EXPECT_EQ(Main().is_minimized(), c.minimised);
    // Minimised, not hidden: the host stays one click away.
    if (c.minimised) {
      EXPECT_TRUE(Main().is_visible());
    }
  }
}

TEST_F(WindowCloseTest, BringingTheMainWindowToFrontRestoresAMinimiseAndDropsAPendingOne) {
  Main().show();
  actions_->OnWindowCloseRequested(0);
  actions_->BringMainWindowToFront();
  actions_->Tick();
  EXPECT_FALSE(Main().is_minimized()) << "a show after the close wins over the close's minimise";
  Main().set_minimized(true);
  actions_->BringMainWindowToFront();
  EXPECT_FALSE(Main().is_minimized());
}

TEST_F(WindowCloseTest, TheGallerysCloseHidesItAndLeavesTheStatusItemAlone) {
  GiveStatusItem({true});
  // The markup's own handler empties the ID field; here it is counted.
  int cleared = 0;
  ui_->hub_window->backend().SetHandler("", "clear_remote_id_input", [&](std::span<const ui::Value>) {
    ++cleared;
    return ui::Value{};
  });
  ui_->hub_window->show();
  ui_->hub_window->invoke_close_window();
  EXPECT_FALSE(ui_->hub_window->window().is_visible());
  EXPECT_TRUE(log_->Entries().empty());
  EXPECT_EQ(cleared, 1) << "the gallery opens again with an empty ID field";
}

TEST_F(WindowCloseTest, MinimiseMinimisesTheWindowThatAskedOnly) {
  Main().show();
  ui_->hub_window->show();
  ui_->hub_window->invoke_minimize_window();
  EXPECT_TRUE(ui_->hub_window->window().is_minimized());
  EXPECT_FALSE(Main().is_minimized());
}

// The drag follows the pointer of an X server of the test's own.
class WindowDragTest : public WindowActionsTest {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::XvfbServer;
    std::string error;
    if (!xvfb_->Start(testing::XvfbServer::Screen(1280, 800), &error)) problem_ = "Xvfb: " + error;
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(problem_.empty()) << problem_;
    xvfb_->Export();
    WindowActionsTest::SetUp();
    // The program's X connection is open from its first tick on; a fresh
    // Xvfb shows a warp only to the clients connected at the time.
    actions_->Tick();
  }
  // Warped until another client sees it there.
  static bool PointerTo(int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    Display* observer = XOpenDisplay(nullptr);
    bool there = false;
    if (display && observer) {
      XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
      XSync(display, False);
      there = testing::WaitUntil(std::chrono::seconds(5), [&] {
        Window root = 0, child = 0;
        int px = -1, py = -1, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(observer, DefaultRootWindow(observer), &root, &child, &px, &py, &wx, &wy, &mask);
        return px == x && py == y;
      }, std::chrono::milliseconds(10));
    }
    if (observer) XCloseDisplay(observer);
    if (display) XCloseDisplay(display);
    return there;
  }

  static testing::XvfbServer* xvfb_;
  static std::string problem_;
};
testing::XvfbServer* WindowDragTest::xvfb_ = nullptr;
std::string WindowDragTest::problem_;

TEST_F(WindowDragTest, TheWindowFollowsThePointerFromPressToRelease) {
  struct Case {
    int window;
    int dx, dy;
  };
  for (const Case& c : {Case{0, 60, 30}, Case{1, -40, 25}}) {
    SCOPED_TRACE(c.window);
    ui::MainWindow& window = c.window == 1 ? *ui_->hub_window : *ui_->main_window;
    window.window().set_position(200, 300);
    ASSERT_TRUE(PointerTo(500, 400));
    window.invoke_drag_window(1, 10, 10);
    ASSERT_TRUE(PointerTo(500 + c.dx, 400 + c.dy));
    window.invoke_drag_window(2, 10 + float(c.dx), 10 + float(c.dy));
    EXPECT_EQ(window.window().geometry().x, 200 + c.dx);
    EXPECT_EQ(window.window().geometry().y, 300 + c.dy);
    // After the release the pointer moves alone.
    window.invoke_drag_window(0, 0, 0);
    ASSERT_TRUE(PointerTo(700, 700));
    window.invoke_drag_window(2, 0, 0);
    EXPECT_EQ(window.window().geometry().x, 200 + c.dx);
    EXPECT_EQ(window.window().geometry().y, 300 + c.dy);
  }
}

TEST_F(WindowDragTest, PointerMovesWithoutAPressMoveNothing) {
  Main().set_position(200, 300);
  ASSERT_TRUE(PointerTo(100, 100));
  ui_->main_window->invoke_drag_window(2, 0, 0);
  ASSERT_TRUE(PointerTo(300, 300));
  ui_->main_window->invoke_drag_window(2, 0, 0);
  EXPECT_EQ(Main().geometry().x, 200);
  EXPECT_EQ(Main().geometry().y, 300);
}

// Opening a gallery that is open already but covered asks the window
// manager to activate it, as the main window's raise does.
class GalleryRaiseTest : public WindowDragTest {};

TEST_F(GalleryRaiseTest, TheGalleryIsActivatedThroughTheWindowManager) {
  const std::string title = "Larvion " + std::to_string(getpid());
  ui_->hub_window->backend().SetProperty("", "window_title_text", ui::Value::String(title));
  Display* app = XOpenDisplay(nullptr);
  Display* wm = XOpenDisplay(nullptr);
  ASSERT_NE(app, nullptr);
  ASSERT_NE(wm, nullptr);
  // The toolkit's gallery window: this process's, shown, with its title.
  const Window gallery = XCreateSimpleWindow(app, DefaultRootWindow(app), 10, 10, 300, 200, 0, 0, 0);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(app, gallery, XInternAtom(app, "_NET_WM_PID", False), XInternAtom(app, "CARDINAL", False), 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XChangeProperty(app, gallery, XInternAtom(app, "_NET_WM_NAME", False), XInternAtom(app, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
  XMapWindow(app, gallery);
  XSync(app, False);
  // A window manager of the test's own hears what is asked of the root.
  XSelectInput(wm, DefaultRootWindow(wm), SubstructureRedirectMask);
  XSync(wm, False);
  ui_->hub_window->show();

  actions_->BringGalleryToFront();
  const Atom active = XInternAtom(wm, "_NET_ACTIVE_WINDOW", False);
  bool asked = false;
  EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(5), [&] {
    while (XPending(wm)) {
      XEvent e;
      XNextEvent(wm, &e);
      asked = asked || (e.type == ClientMessage && e.xclient.message_type == active && e.xclient.window == gallery);
    }
    return asked;
  }, std::chrono::milliseconds(10)));
  EXPECT_EQ(actions_->GalleryWindow(), gallery);
  XCloseDisplay(wm);
  XCloseDisplay(app);
}

}  // namespace
}  // namespace brennvale
