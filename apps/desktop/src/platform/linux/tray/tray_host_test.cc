#include "platform/linux/tray/tray_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/application/testing/status_notifier_watcher.h"
#include "testing/desktop_services.h"

// Last: its macros would clash with gtest's names.
#include <X11/Xlib.h>

namespace brennvale::platform {
namespace {

// An X server and a session bus of the test's own; a panel's watcher and
// an XEmbed tray come and go per case.
class TrayHostTest : public ::testing::Test {
 protected:
  void TearDown() override { StopDesktop(); }
  std::string StartDesktop() {
    std::string error;
    if (!xvfb_.Start(testing::XvfbServer::Screen(640, 480), &error)) return "Xvfb: " + error;
    xvfb_.Export();
    if (!bus_.Start(&error)) return "bus: " + error;
    bus_.Export();
    return {};
  }
  void StopDesktop() {
    if (tray_) XCloseDisplay(tray_);
    tray_ = nullptr;
    watcher_.reset();
    bus_.Stop();
    xvfb_.Stop();
  }
  // Owns the tray selection as a system tray does, until StopDesktop.
  bool OwnXEmbedSelection() {
    tray_ = XOpenDisplay(nullptr);
    if (!tray_) return false;
    const Window window = XCreateSimpleWindow(tray_, DefaultRootWindow(tray_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(tray_, XInternAtom(tray_, "_NET_SYSTEM_TRAY_S0", False), window, CurrentTime);
    XSync(tray_, False);
    return true;
  }

  testing::XvfbServer xvfb_;
  testing::SessionBus bus_;
  std::unique_ptr<testing::StatusNotifierWatcher> watcher_;
  Display* tray_ = nullptr;
};

TEST_F(TrayHostTest, AHostIsAWatcherSayingSoOrAnXEmbedTray) {
  struct Case {
    const char* name;
    bool watcher;
    bool xembed;
  };
  for (const Case& c : {Case{"nothing", false, false}, Case{"a watcher", true, false},
                        Case{"an XEmbed tray", false, true}}) {
    SCOPED_TRACE(c.name);
    StopDesktop();
    ASSERT_EQ(StartDesktop(), "");
    if (c.watcher) {
      watcher_ = std::make_unique<testing::StatusNotifierWatcher>();
      ASSERT_EQ(watcher_->Start(), "");
    }
    if (c.xembed) {
      ASSERT_TRUE(OwnXEmbedSelection());
    }
    EXPECT_EQ(StatusNotifierHostRegistered(), c.watcher);
    EXPECT_EQ(XEmbedTrayOwned(), c.xembed);
    std::string why;
    EXPECT_EQ(TrayHostPresent(&why), c.watcher || c.xembed);
    EXPECT_EQ(why.empty(), c.watcher || c.xembed) << why;
  }
}

}  // namespace
}  // namespace brennvale::platform
