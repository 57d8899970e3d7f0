// The built program's clipboard when the controller's user works in its
// main window for a while: a copy made meanwhile on either side, on the
// host's X clipboard or on the controller's, reaches the other side once the
// user brings the stream window back and clicks into it. Both installations
// in boxes of their own under a window manager (openbox) on the
// controller's screen, on the test's private loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "testing/desktop_services.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/box_clipboard.h"
#include "tests/program/testing/stream_window_pair.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;

constexpr char kHostId[] = "582058205";
constexpr char kHostPassword[] = "focusp";

constexpr char kOpenboxConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
</openbox_config>
)";

struct Pair : testing::SuitePair {
  testing::OpenboxWindowManager window_manager;

  std::string Start() {
    if (Skipped()) return {};
    const Options o = ProgramOptions(kHostId, kHostPassword, "BvClipFocus", false);
    if (std::string e = StreamWindowPair::Start(o); !e.empty()) return e;
    std::string error;
    if (!window_manager.Start(controller_box.display(), kOpenboxConfig, &error)) return "the window manager: " + error;
    return {};
  }

  void Stop() {
    window_manager.Stop();
    StreamWindowPair::Stop();
  }
};

class ClipboardFocusProgramTest : public testing::PairSuite<Pair> {
 protected:
  void TearDown() override { copies_.Clear(); }

  ProgramSession& controller() { return pair_->controller; }
  std::string Logs() { return controller().Log() + pair_->host.Log() + pair_->host_box.Output(); }
  bool Capturing() {
    const std::string log = controller().Log();
    const size_t start = log.rfind("Start keyboard capturer with native input");
    const size_t stop = log.rfind("Stop keyboard capturer");
    return start != std::string::npos && (stop == std::string::npos || stop < start);
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  // The user brings the stream window forward and clicks the picture: the
  // window takes the keyboard.
  void FocusStreamWindow() {
    ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", pair_->stream.id}));
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return pair_->ReadFrame() >= 0; }, 20s)) << Logs();
    const testing::ProbePicture& p = pair_->picture;
    ASSERT_TRUE(ui::testing::ClickAt(p.X(pair_->options.host_width / 2), p.Y(pair_->options.host_height / 2)));
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return Capturing(); }, 10s)) << Logs();
  }
  // Then goes to the main window, which takes the keyboard from it.
  void FocusMainWindow() {
    ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", pair_->main.id}));
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return !Capturing(); }, 10s)) << Logs();
  }

  void CopyOn(testing::InstallationBox& box, const std::string& text) { ASSERT_TRUE(copies_.Copy(box, text)); }
  static std::string PasteOn(testing::InstallationBox& box) { return testing::PasteOn(box); }

  testing::BoxClipboard copies_;
};


TEST_F(ClipboardFocusProgramTest, AHostCopyMadeWhileTheMainWindowHasTheFocusArrivesWhenTheStreamWindowIsClicked) {
  ASSERT_NO_FATAL_FAILURE(FocusStreamWindow());
  ASSERT_NO_FATAL_FAILURE(FocusMainWindow());
  const std::string waits = "Clipboard text from " + std::string(kHostId) + " waits for its stream window";
  const size_t before = Count(controller().Log(), waits);
  const std::string text = "copied on the host while away";
  ASSERT_NO_FATAL_FAILURE(CopyOn(pair_->host_box, text));
  // The host's text reached the controller while its main window had the keyboard.
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return Count(controller().Log(), waits) > before; }, 30s))
      << Logs();
  EXPECT_NE(PasteOn(pair_->controller_box), text);

  ASSERT_NO_FATAL_FAILURE(FocusStreamWindow());
  std::string pasted;
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return (pasted = PasteOn(pair_->controller_box)) == text; }, 30s))
      << "pasted \"" << pasted << "\"\n" << Logs();
}

TEST_F(ClipboardFocusProgramTest, AControllerCopyMadeWhileTheMainWindowHasTheFocusArrivesWhenTheStreamWindowIsClicked) {
  ASSERT_NO_FATAL_FAILURE(FocusStreamWindow());
  ASSERT_NO_FATAL_FAILURE(FocusMainWindow());
  const std::string waits = "Clipboard text waits for the stream window of " + std::string(kHostId);
  const size_t before = Count(controller().Log(), waits);
  const std::string text = "copied on the controller while away";
  ASSERT_NO_FATAL_FAILURE(CopyOn(pair_->controller_box, text));
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return Count(controller().Log(), waits) > before; }, 30s))
      << Logs();
  EXPECT_NE(PasteOn(pair_->host_box), text);

  ASSERT_NO_FATAL_FAILURE(FocusStreamWindow());
  std::string pasted;
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return (pasted = PasteOn(pair_->host_box)) == text; }, 30s))
      << "pasted \"" << pasted << "\"\n" << Logs();
}

}  // namespace
}  // namespace brennvale
