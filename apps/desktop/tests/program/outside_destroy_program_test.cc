// Another X client destroys the built program's windows (XDestroyWindow, as
// a misbehaving pager or xkill's less polite cousin would): the clipboard
// notice, the file browser window and the stream window of a session in
// turn. Each window goes as if the user had closed it, the program keeps
// running and its main window still answers its screen reader; nothing
// the UI toolkit could panic over reaches it, and the next notice and file
// browser window are made anew. The host streams to the controller, each
// installation in a box of its own, both on the test's private loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "remote_files/testing/file_browser_geometry.h"
#include "testing/desktop_services.h"
#include "testing/network_namespace.h"
#include "testing/text_pattern.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/stream_window_pair.h"

// Last: it brings Xlib, whose macros clash with names above.
#include "tests/program/testing/outside_client.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;
using ShownWindow = ProgramSession::ShownWindow;
namespace fb = testing::file_browser;

constexpr char kHostId[] = "579135791";
constexpr char kHostPassword[] = "gonepw";
// The clipboard notice's size: text over the 4 MiB the clipboard shares shows it.
constexpr int kNoticeWidth = 344, kNoticeHeight = 112;
constexpr size_t kCopiedBytes = 5 * 1024 * 1024;

class OutsideDestroyProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new testing::StreamWindowPair;
    if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) {
      skip_ = why;
      return;
    }
    testing::StreamWindowPair::Options o;
    o.program = BRENNVALE_EXE;
    o.host_id = kHostId;
    o.host_password = kHostPassword;
    o.host_instance = "BvDestroyHost";
    o.controller_instance = "BvDestroyController";
    o.controller_screen_reader = true;
    error_ = pair_->Start(o);
  }
  static void TearDownTestSuite() {
    pair_->Stop();
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(error_, "");
    testing::StreamWindowPair::UseDisplay(pair_->controller_box);
  }
  void TearDown() override {
    for (const std::string& path : paths_) unlink(path.c_str());
  }

  ProgramSession& controller() { return pair_->controller; }
  std::string Logs() { return controller().Log() + controller().Err() + pair_->host.Log(); }
  bool Logged(const std::string& text) { return controller().Log().find(text) != std::string::npos; }
  bool Shown(const std::string& id) {
    const std::vector<ShownWindow> windows = controller().WindowsOf();
    return std::any_of(windows.begin(), windows.end(), [&](const ShownWindow& w) { return w.id == id; });
  }
  // A shown window of the program that is none of `known`, of that size when given.
  bool FindOther(const std::vector<std::string>& known, ShownWindow* found, int width = -1, int height = -1) {
    for (const ShownWindow& w : controller().WindowsOf()) {
      if (std::find(known.begin(), known.end(), w.id) != known.end()) continue;
      if (width >= 0 && (w.width != width || w.height != height)) continue;
      *found = w;
      return true;
    }
    return false;
  }

  // The program runs on, its main window is still shown and its screen
  // reader finds the main window's elements where the window is; neither
  // the log nor the program's stderr tells of a panic or a fatal signal.
  void ExpectTheProgramGoesOn() {
    EXPECT_EQ(pair_->controller_box.ProgramExitStatus(), -1) << Logs();
    const ShownWindow& main = pair_->main;
    std::vector<testing::ScreenElement> elements;
    EXPECT_TRUE(controller().WaitWhileTicking([&] {
      elements = testing::ScreenElementsOf(pair_->controller_box, BV_ATSPI_LABELS);
      return Shown(main.id) && std::any_of(elements.begin(), elements.end(), [&](const testing::ScreenElement& e) {
               return !e.name.empty() && e.cx() > main.x && e.cx() < main.x + main.width && e.cy() > main.y &&
                      e.cy() < main.y + main.height;
             });
    }, 30s)) << testing::ScreenElementsText(elements) << Logs();
    for (const std::string& text : {controller().Log(), controller().Err()}) {
      EXPECT_EQ(text.find("panicked"), std::string::npos) << text;
      EXPECT_EQ(text.find("Fatal signal"), std::string::npos) << text;
    }
  }

  // Another application copies `text` and keeps the selection until the
  // returned process is stopped.
  testing::ChildProcess CopyWithXclip(const std::string& text) {
    char path[] = "/tmp/bv_outside_destroy_XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    EXPECT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(file);
    paths_.push_back(path);
    testing::ChildProcess writer;
    EXPECT_TRUE(writer.Start({"xclip", "-quiet", "-i", "-selection", "clipboard", path}));
    return writer;
  }
  // Text over the clipboard's limit copied on the controller's screen: its
  // notice shows.
  void ShowClipboardNotice(char fill, ShownWindow* notice) {
    testing::ChildProcess writer = CopyWithXclip(std::string(kCopiedBytes, fill));
    ASSERT_TRUE(controller().WaitWhileTicking([&] {
      return FindOther({pair_->main.id, pair_->stream.id}, notice, kNoticeWidth, kNoticeHeight);
    }, 60s)) << Logs();
    writer.Stop();
  }

  // Opens the host's file browser and waits for its listings, as a person
  // sees the window filled before doing anything to it.
  void OpenFileBrowser(const std::vector<std::string>& known, ShownWindow* browser) {
    const std::string listed = std::string("File browser of ") + kHostId + " listed ";
    const size_t before = testing::CountOf(controller().Log(), listed);
    ASSERT_EQ(pair_->ClickFilesButton(), "");
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return FindOther(known, browser, fb::kWidth, fb::kHeight); }, 30s))
        << Logs();
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return testing::CountOf(controller().Log(), listed) >= before + 2; },
                                              30s))
        << Logs();
  }

  static testing::StreamWindowPair* pair_;
  static std::string skip_, error_;
  std::vector<std::string> paths_;
};

testing::StreamWindowPair* OutsideDestroyProgramTest::pair_ = nullptr;
std::string OutsideDestroyProgramTest::skip_, OutsideDestroyProgramTest::error_;

TEST_F(OutsideDestroyProgramTest, ADestroyedNoticeGoesAndTheNextNoticeShowsInAWindowOfItsOwn) {
  ShownWindow notice;
  ASSERT_NO_FATAL_FAILURE(ShowClipboardNotice('a', &notice));
  ASSERT_TRUE(testing::DestroyFromOutside(notice.id));
  EXPECT_TRUE(controller().WaitWhileTicking([&] {
    return Logged("Clipboard notice window closed: its X window was destroyed") && !Shown(notice.id);
  }, 20s)) << Logs();
  ExpectTheProgramGoesOn();

  ShownWindow next;
  ASSERT_NO_FATAL_FAILURE(ShowClipboardNotice('b', &next));
  EXPECT_NE(next.id, notice.id);
  ExpectTheProgramGoesOn();
}

TEST_F(OutsideDestroyProgramTest, ADestroyedFileBrowserWindowGoesAndTheFilesButtonOpensANewOne) {
  const std::vector<std::string> known = {pair_->main.id, pair_->stream.id};
  ShownWindow browser;
  ASSERT_NO_FATAL_FAILURE(OpenFileBrowser(known, &browser));
  ASSERT_TRUE(testing::DestroyFromOutside(browser.id));
  EXPECT_TRUE(controller().WaitWhileTicking([&] {
    return Logged(std::string("File browser window of ") + kHostId + " closed: its X window was destroyed") &&
           !Shown(browser.id);
  }, 20s)) << Logs();
  ExpectTheProgramGoesOn();

  ShownWindow again;
  ASSERT_NO_FATAL_FAILURE(OpenFileBrowser(known, &again));
  EXPECT_NE(again.id, browser.id);
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(again.id)));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return !Shown(again.id); }, 10s)) << Logs();
}

// Last: the session ends with its window.
TEST_F(OutsideDestroyProgramTest, ADestroyedStreamWindowEndsItsSessionAsTheUsersCloseWould) {
  ASSERT_TRUE(testing::DestroyFromOutside(pair_->stream.id));
  EXPECT_TRUE(controller().WaitWhileTicking([&] {
    return Logged(std::string("Stream window of ") + kHostId + " closed: its X window was destroyed") &&
           Logged(std::string("Stream window of ") + kHostId + " closed; ending the session");
  }, 20s)) << Logs();
  ExpectTheProgramGoesOn();
  // The session's window went and none came in its place.
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return controller().WindowsOf().size() == 1; }, 20s)) << Logs();
}

}  // namespace
}  // namespace brennvale
