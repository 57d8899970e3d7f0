// The built program's connect that waits behind a session still closing,
// dropped when the person closes the gallery. Host and controller each in
// a box of their own; the controller in Simplified Chinese with the host
// on its gallery's wall and the host's stream window open. The host stops
// answering (its program stopped, as a machine that hangs): a key typed in
// the stream window stays unacknowledged, so the session that the window's
// "Disconnect" ends stays closing for the whole flush budget. Meanwhile
// the person connects to the host again from the main window, which waits
// for the old session to go, and closes the gallery. With the host
// answering again, nothing reconnects on either side for 10 s.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "testing/text_pattern.h"
#include "testing/wait_until.h"
#include "tests/program/testing/gallery_add_device.h"
#include "tests/program/testing/gallery_window.h"
#include "tests/program/testing/stream_window_pair.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;
using ShownWindow = ProgramSession::ShownWindow;

constexpr char kHostId[] = "975318642";
constexpr char kHostPassword[] = "quecpw";
constexpr char kEnded[] = "Stream window of 975318642 closed; ending the session";
constexpr char kQueued[] = "Reconnect queued until previous peer is destroyed";
constexpr char kUnacknowledged[] = "Reliable messages unacknowledged at the close";
constexpr char kCleanedUp[] = "Session cleanup completed in";
constexpr char kGalleryClosed[] = "Gallery window closed; its sessions ended";
constexpr char kConnectButton[] = "连接桌面";
constexpr char kJoined[] = "Remote controller connected";
constexpr char kLeft[] = "Remote controller left";
// What a connect that went ahead logs first.
const std::vector<std::string> kConnectStarts = {"Connecting to remote device", "Presence probe requested before connect",
                                                 kQueued};

size_t Count(const std::string& log, const std::string& text) { return testing::CountOf(log, text); }

// Where `text` first shows in `log` from `from` on, npos when it does not.
size_t After(const std::string& log, const std::string& text, size_t from) {
  return from == std::string::npos ? std::string::npos : log.find(text, from);
}

// The host's program stopped and let go again, as its machine hangs and
// comes back; a test that fails on the way still lets it go.
class HostFreeze {
 public:
  explicit HostFreeze(pid_t pid) : pid_(pid) {}
  ~HostFreeze() { Thaw(); }
  bool Freeze() { return frozen_ = kill(pid_, SIGSTOP) == 0; }
  void Thaw() {
    if (frozen_) kill(pid_, SIGCONT);
    frozen_ = false;
  }

 private:
  pid_t pid_;
  bool frozen_ = false;
};

class QueuedConnectProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pair_.Skipped()) GTEST_SKIP() << pair_.skip;
    testing::StreamWindowPair::Options options =
        testing::SuitePair::ProgramOptions(kHostId, kHostPassword, "BvQueued");
    options.controller_language = kLanguageSimplifiedChinese;
    options.connect = false;
    ASSERT_EQ(pair_.Start(options), "");
    testing::StreamWindowPair::UseDisplay(pair_.controller_box);
  }
  void TearDown() override { pair_.Stop(); }

  ProgramSession& controller() { return pair_.controller; }
  std::vector<testing::ScreenElement> GalleryElements() {
    return testing::GalleryElementsOf(pair_.controller_box, gallery_, BV_ATSPI_LABELS);
  }
  bool InGallery(const std::string& name, testing::ScreenElement* found = nullptr) {
    testing::ScreenElement e;
    return testing::FindScreenElement(GalleryElements(), "", name, found ? found : &e);
  }
  std::string GalleryDump() { return testing::ScreenElementsText(GalleryElements()); }
  // A window of the controller other than its main window and the gallery.
  bool FindStream(ShownWindow* stream) {
    for (const ShownWindow& w : controller().WindowsOf()) {
      if (w.id != pair_.main.id && w.id != gallery_.id) {
        *stream = w;
        return true;
      }
    }
    return false;
  }
  bool GalleryShown() {
    for (const ShownWindow& w : controller().WindowsOf()) {
      if (w.id == gallery_.id) return true;
    }
    return false;
  }

  // The host on the wall by the add-device form, connected; then its
  // stream window, connected to from the main window, showing its picture.
  void OpenMemberStreamWindow() {
    ASSERT_EQ(controller().WaitForConnectPage(pair_.main), "");
    ASSERT_EQ(testing::OpenGalleryWindow(controller(), pair_.main, &gallery_), "");
    const std::string added = testing::AddDevice(
        gallery_, {.target = kHostId, .password = kHostPassword, .group = "Lab"},
        [&](const std::string& name, testing::ScreenElement* found) { return InGallery(name, found); },
        [&](const std::function<bool()>& done) { return controller().WaitWhileTicking(done, 30s); });
    ASSERT_EQ(added, "") << GalleryDump() << controller().Log();
    ASSERT_TRUE(controller().WaitWhileTicking([&] {
      return InGallery("1 / 1 台已连接") && Count(pair_.host.Log(), kJoined) > 0;
    }, 60s)) << GalleryDump() << pair_.Logs();
    ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", pair_.main.id}));
    ASSERT_EQ(controller().RequestConnection(pair_.main, kHostId), "");
    ShownWindow stream;
    const bool opened = controller().WaitWhileTicking([&] { return FindStream(&stream); }, 30s);
    if (!opened) ui::testing::WritePng(pair_.Shot(), "/tmp/bv_queued_stream_not_opened.png");
    ASSERT_TRUE(opened) << pair_.Logs();
    pair_.stream = stream;
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return pair_.ReadFrame() >= 0; }, 60s)) << pair_.Logs();
  }

  // The main window takes the keyboard at its ID field (no window manager
  // here gives the clicked window the focus, so the test does).
  void FocusIdField() {
    ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", pair_.main.id}));
    ASSERT_TRUE(ui::testing::ClickAt(pair_.main.x + ProgramSession::kIdFieldX, pair_.main.y + ProgramSession::kIdFieldY) &&
                ui::testing::FocusWindowUnderPointer());
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return !controller().KeyboardCaptured(); }, 20s)) << pair_.Logs();
  }
  // The stream window brought forward and its picture clicked: it takes
  // the keyboard.
  void FocusStreamWindow() {
    ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", pair_.stream.id}));
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return pair_.ReadFrame() >= 0; }, 20s)) << pair_.Logs();
    const testing::ProbePicture& p = pair_.picture;
    const int x = p.X(pair_.options.host_width / 2), y = p.Y(pair_.options.host_height / 2);
    ASSERT_TRUE(ui::testing::MovePointer(x, y));
    ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
    ASSERT_TRUE(ui::testing::ClickAt(x, y));
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return controller().KeyboardCaptured(); }, 10s)) << pair_.Logs();
  }
  // With the stream window in front: the control bar's disconnect button,
  // then the red "Disconnect" of the confirmation it opens beside the bar.
  void ConfirmDisconnect() {
    ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", pair_.stream.id}));
    ASSERT_EQ(pair_.OpenControlBar(), "");
    const ui::testing::Box face = pair_.DisconnectFace();
    ASSERT_TRUE(face.found());
    ui::testing::Box confirm;
    const auto find_confirm = [&] {
      const ui::Image shot = pair_.Shot();
      confirm = ui::testing::FindColour(shot, pair_.stream.x, face.bottom + 4, pair_.stream.x + pair_.stream.width,
                                        pair_.stream.y + pair_.stream.height, testing::kStreamDisconnectFace, 16, 24);
      return confirm.found();
    };
    const bool opened = controller().WaitWhileTicking([&] {
      if (find_confirm()) return true;
      ui::testing::MovePointer(face.cx() - 20, face.cy());
      ui::testing::MovePointer(face.cx(), face.cy());
      ui::testing::ClickAt(face.cx(), face.cy());
      return controller().WaitWhileTicking(find_confirm, 3s);
    }, 30s);
    ASSERT_TRUE(opened) << pair_.Logs();
    ASSERT_TRUE(ui::testing::MovePointer(confirm.cx() - 20, confirm.cy()) &&
                ui::testing::MovePointer(confirm.cx(), confirm.cy()) && ui::testing::ClickAt(confirm.cx(), confirm.cy()));
  }

  // Waits, reading the log every few milliseconds, until it holds `text`
  // past `from`; where it does, else npos.
  size_t WaitForLogLine(const std::string& text, size_t from, std::chrono::milliseconds limit = 10s) {
    size_t at = std::string::npos;
    testing::WaitUntil(limit, [&] { return (at = After(controller().Log(), text, from)) != std::string::npos; },
                       2ms);
    return at;
  }

  testing::SuitePair pair_;
  ShownWindow gallery_;
};

TEST_F(QueuedConnectProgramTest, AConnectWaitingForTheClosingSessionIsDroppedWithTheGallery) {
  ASSERT_NO_FATAL_FAILURE(OpenMemberStreamWindow());
  // The host's ID typed into the main window's field again, not sent yet;
  // its connect button, where the screen reader finds it.
  ASSERT_NO_FATAL_FAILURE(FocusIdField());
  ASSERT_TRUE(ui::testing::PressKey("ctrl+a") && ui::testing::TypeText(kHostId));
  testing::ScreenElement connect;
  std::vector<testing::ScreenElement> main_elements;
  ASSERT_TRUE(controller().WaitWhileTicking([&] {
    main_elements = testing::GalleryElementsOf(pair_.controller_box, pair_.main, BV_ATSPI_LABELS);
    return testing::FindScreenElement(main_elements, "", kConnectButton, &connect);
  }, 20s)) << testing::ScreenElementsText(main_elements);

  // The stream window takes the keyboard; the host hangs, and a key typed
  // in the window then stays unacknowledged.
  ASSERT_NO_FATAL_FAILURE(FocusStreamWindow());
  const size_t left = Count(pair_.host.Log(), kLeft), joins = Count(pair_.host.Log(), kJoined);
  HostFreeze freeze(pair_.host_box.program_pid());
  ASSERT_TRUE(freeze.Freeze());
  ASSERT_TRUE(ui::testing::PressKey("a"));
  // The keyboard back on the main window.
  ASSERT_NO_FATAL_FAILURE(FocusIdField());

  // The window's "Disconnect" ends the session; the main window's connect
  // button connects again while it still closes, and the gallery is closed.
  const size_t start = controller().Log().size();
  ASSERT_NO_FATAL_FAILURE(ConfirmDisconnect());
  const size_t ended = WaitForLogLine(kEnded, start);
  ASSERT_NE(ended, std::string::npos) << controller().Log().substr(start);
  ASSERT_TRUE(ui::testing::ClickAt(connect.cx(), connect.cy()));
  const size_t queued = WaitForLogLine(kQueued, ended);
  if (queued == std::string::npos) ui::testing::WritePng(pair_.Shot(), "/tmp/bv_queued_no_queue.png");
  ASSERT_NE(queued, std::string::npos) << controller().Log().substr(start);
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(gallery_.id)));
  const size_t closed = WaitForLogLine(kGalleryClosed, queued);
  ASSERT_NE(closed, std::string::npos) << controller().Log().substr(start);
  // The order reached: the old session's clean-up, its flush waiting on
  // the host for its whole budget, ended only after the gallery went.
  const size_t cleaned = WaitForLogLine(kCleanedUp, ended);
  freeze.Thaw();
  ASSERT_NE(cleaned, std::string::npos) << controller().Log().substr(start);
  ASSERT_GT(cleaned, closed) << controller().Log().substr(start);
  const size_t unacknowledged = After(controller().Log(), kUnacknowledged, ended);
  ASSERT_LT(unacknowledged, cleaned) << controller().Log().substr(start);

  // Over 10 s, with the host answering again, nothing reconnects.
  ASSERT_TRUE(pair_.host.WaitWhileTicking([&] { return Count(pair_.host.Log(), kLeft) > left; }, 30s))
      << pair_.host.Log();
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string reopened;
  controller().WaitWhileTicking([&] {
    const std::string now = controller().Log();
    for (const std::string& line : kConnectStarts) {
      if (After(now, line, closed + 1) != std::string::npos) reopened = "the controller logged \"" + line + "\"";
    }
    ShownWindow stream;
    if (FindStream(&stream)) reopened = "a stream window shows";
    if (GalleryShown()) reopened = "the gallery shows";
    if (Count(pair_.host.Log(), kJoined) > joins) reopened = "the host saw a controller connect";
    return !reopened.empty() || std::chrono::steady_clock::now() >= until;
  }, 20s);
  EXPECT_EQ(reopened, "") << controller().Log().substr(start) << pair_.host.Log();
}

}  // namespace
}  // namespace brennvale
