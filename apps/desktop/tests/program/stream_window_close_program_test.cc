// The built program's stream window closed as a person closes it: its
// "Disconnect" confirmed in the window, and the window manager's close
// (WM_DELETE_WINDOW). Either way the window goes, the session ends on both
// sides and nothing brings it back. Host and controller each in a box of
// their own, one pair for the suite; each case connects again first. Then
// a session of the gallery (Simplified Chinese): the host added with the
// gallery's add-device form, its stream window opened by connecting to it
// from the main window, and its "Disconnect" confirmed: the window goes,
// the host sees its controller leave, the tile shows it not connected, and
// nothing reconnects it; with that window holding the keyboard, a copy
// made on the controller reaches the host's clipboard; and a connect that
// waits behind the session still closing (the host stopped answering, as a
// machine that hangs) is dropped when the person closes the gallery. A
// session connected from the main window while the gallery is open is the
// wall's too: closing its window leaves it running there.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "testing/text_pattern.h"
#include "testing/wait_until.h"
#include "tests/program/testing/box_clipboard.h"
#include "tests/program/testing/gallery_add_device.h"
#include "tests/program/testing/gallery_window.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/stream_window_pair.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;
using ShownWindow = ProgramSession::ShownWindow;

constexpr char kHostId[] = "246813579";
constexpr char kHostPassword[] = "clospw";
constexpr char kEnded[] = "Stream window of 246813579 closed; ending the session";
constexpr char kLeft[] = "Remote controller left";
constexpr char kJoined[] = "Remote controller connected";

size_t Count(const std::string& log, const std::string& text) { return testing::CountOf(log, text); }

// With the control bar open: its disconnect button, then the red
// "Disconnect" of the confirmation it opens beside the bar (the one below
// the bar's face).
void ConfirmDisconnect(testing::StreamWindowPair& pair) {
  ASSERT_EQ(pair.OpenControlBar(), "");
  const ui::testing::Box face = pair.DisconnectFace();
  ASSERT_TRUE(face.found());
  ui::testing::Box confirm;
  const auto find_confirm = [&] {
    const ui::Image shot = pair.Shot();
    confirm = ui::testing::FindColour(shot, pair.stream.x, face.bottom + 4, pair.stream.x + pair.stream.width,
                                      pair.stream.y + pair.stream.height, testing::kStreamDisconnectFace, 16, 24);
    return confirm.found();
  };
  const bool opened = pair.controller.WaitWhileTicking([&] {
    if (find_confirm()) return true;
    ui::testing::MovePointer(face.cx() - 20, face.cy());
    ui::testing::MovePointer(face.cx(), face.cy());
    ui::testing::ClickAt(face.cx(), face.cy());
    return pair.controller.WaitWhileTicking(find_confirm, 3s);
  }, 30s);
  if (!opened) ui::testing::WritePng(pair.Shot(), "/tmp/bv_stream_close_no_confirm.png");
  ASSERT_TRUE(opened) << pair.Logs();
  ASSERT_TRUE(ui::testing::MovePointer(confirm.cx() - 20, confirm.cy()) &&
              ui::testing::MovePointer(confirm.cx(), confirm.cy()) && ui::testing::ClickAt(confirm.cx(), confirm.cy()));
}

// The window went with its session on both sides (`ended` and the host's
// "left" line past `left_before`), and over 10 s neither side shows it
// again: no stream window, no new join at the host, `still` holding.
void ExpectClosedForGood(testing::StreamWindowPair& pair, const std::function<bool()>& stream_shown,
                        const std::function<bool()>& ended, size_t left_before,
                        const std::function<bool()>& still = [] { return true; }) {
  EXPECT_TRUE(pair.controller.WaitWhileTicking([&] { return !stream_shown() && ended(); }, 30s)) << pair.Logs();
  EXPECT_TRUE(pair.host.WaitWhileTicking([&] { return Count(pair.host.Log(), kLeft) > left_before; }, 30s))
      << pair.host.Log();
  const size_t joins = Count(pair.host.Log(), kJoined);
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool reopened = false;
  pair.controller.WaitWhileTicking([&] {
    reopened = stream_shown() || Count(pair.host.Log(), kJoined) > joins || !still();
    return reopened || std::chrono::steady_clock::now() >= until;
  }, 20s);
  EXPECT_FALSE(reopened) << pair.Logs();
}

struct ClosePair : testing::SuitePair {
  std::string Start() { return Skipped() ? "" : StreamWindowPair::Start(ProgramOptions(kHostId, kHostPassword, "BvClose")); }
};

class StreamWindowCloseProgramTest : public testing::PairSuite<ClosePair> {
 protected:
  void SetUp() override {
    PairSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Connected());
  }

  ProgramSession& controller() { return pair_->controller; }
  ProgramSession& host() { return pair_->host; }
  bool StreamShown() {
    const std::vector<ShownWindow> windows = controller().WindowsOf();
    return std::any_of(windows.begin(), windows.end(), [&](const ShownWindow& w) { return w.id != pair_->main.id; });
  }

  // A stream window of the host is shown: the one the pair opened, or a new
  // one connected from the main window as the person connects.
  void Connected() {
    if (StreamShown()) {
      ASSERT_TRUE(controller().WaitWhileTicking([&] { return pair_->ReadFrame() >= 0; }, 60s)) << pair_->Logs();
      return;
    }
    ASSERT_EQ(controller().RequestConnection(pair_->main, kHostId), "");
    ui::testing::Box card;
    ASSERT_EQ(controller().WaitForPromptCard(pair_->main, &card), "");
    ASSERT_EQ(ProgramSession::EnterPassword(pair_->main, card, kHostPassword), "");
    ShownWindow stream;
    ASSERT_EQ(controller().WaitForStreamWindow(pair_->main, &stream), "");
    pair_->stream = stream;
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return pair_->ReadFrame() >= 0; }, 60s)) << pair_->Logs();
  }

  void ExpectEndedForGood(size_t ended_before, size_t left_before) {
    ExpectClosedForGood(
        *pair_, [&] { return StreamShown(); }, [&] { return Count(controller().Log(), kEnded) > ended_before; },
        left_before);
  }
};

TEST_F(StreamWindowCloseProgramTest, DisconnectConfirmedInTheWindowEndsTheSessionOnBothSides) {
  const size_t ended = Count(controller().Log(), kEnded), left = Count(host().Log(), kLeft);
  ASSERT_NO_FATAL_FAILURE(ConfirmDisconnect(*pair_));
  ExpectEndedForGood(ended, left);
}

// The main window's recent card of the host in a session shows a red
// "Disconnect": it asks "Disconnect this session?" first, Cancel keeps the
// session, and the dialog's "Disconnect" ends it as the stream window's
// does.
TEST_F(StreamWindowCloseProgramTest, TheRecentCardsDisconnectAsksFirstThenEndsTheSessionOnBothSides) {
  const size_t ended = Count(controller().Log(), kEnded), left = Count(host().Log(), kLeft);
  const ShownWindow& main = pair_->main;
  const auto in_main = [&](const testing::ScreenElement& e) {
    return e.x >= main.x && e.y >= main.y && e.x + e.width <= main.x + main.width &&
           e.y + e.height <= main.y + main.height;
  };
  std::vector<testing::ScreenElement> elements;
  const auto find = [&](const std::string& role, const std::string& name, testing::ScreenElement* found) {
    elements = testing::ScreenElementsOf(pair_->controller_box, BV_ATSPI_LABELS);
    for (const testing::ScreenElement& e : elements) {
      if (e.name == name && e.role == role && in_main(e)) {
        *found = e;
        return true;
      }
    }
    return false;
  };
  const auto open_confirmation = [&] {
    testing::ScreenElement pill, title;
    ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", main.id}));
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return find("label", "Disconnect", &pill); }, 30s))
        << testing::ScreenElementsText(elements);
    ASSERT_TRUE(ui::testing::ClickAt(pill.cx(), pill.cy()));
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return find("label", "Disconnect this session?", &title); }, 10s))
        << testing::ScreenElementsText(elements);
  };
  ASSERT_NO_FATAL_FAILURE(open_confirmation());
  testing::ScreenElement cancel, confirm;
  ASSERT_TRUE(find("push button", "Cancel", &cancel)) << testing::ScreenElementsText(elements);
  ASSERT_TRUE(ui::testing::ClickAt(cancel.cx(), cancel.cy()));
  testing::ScreenElement gone;
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return !find("label", "Disconnect this session?", &gone); }, 10s));
  EXPECT_EQ(Count(controller().Log(), kEnded), ended) << "Cancel keeps the session";
  EXPECT_TRUE(StreamShown());

  ASSERT_NO_FATAL_FAILURE(open_confirmation());
  ASSERT_TRUE(find("push button", "Disconnect", &confirm)) << testing::ScreenElementsText(elements);
  ASSERT_TRUE(ui::testing::ClickAt(confirm.cx(), confirm.cy()));
  ExpectEndedForGood(ended, left);
}

TEST_F(StreamWindowCloseProgramTest, TheWindowManagersCloseEndsTheWindowAndItsSessionOnBothSides) {
  const size_t ended = Count(controller().Log(), kEnded), left = Count(host().Log(), kLeft);
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(pair_->stream.id)));
  ExpectEndedForGood(ended, left);
}

constexpr char kGalleryHostId[] = "135792468";
constexpr char kGalleryHostPassword[] = "galcpw";
constexpr char kGalleryEnded[] = "Stream window of 135792468 closed; ending the session";
constexpr char kQueued[] = "Reconnect queued until previous peer is destroyed";
constexpr char kUnacknowledged[] = "Reliable messages unacknowledged at the close";
constexpr char kCleanedUp[] = "Session cleanup completed in";
constexpr char kGalleryClosed[] = "Gallery window closed; its sessions ended";
constexpr char kConnectButton[] = "连接桌面";
// What a connect that went ahead logs first.
const std::vector<std::string> kConnectStarts = {"Connecting to remote device", "Presence probe requested before connect",
                                                 kQueued};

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

// A session of the gallery with a stream window of its own: the pair
// starts with no session and the controller in Simplified Chinese.
class GalleryStreamWindowCloseProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pair_.Skipped()) GTEST_SKIP() << pair_.skip;
    testing::StreamWindowPair::Options options =
        testing::SuitePair::ProgramOptions(kGalleryHostId, kGalleryHostPassword, "BvGalClose");
    options.controller_language = kLanguageSimplifiedChinese;
    options.connect = false;
    ASSERT_EQ(pair_.Start(options), "");
    testing::StreamWindowPair::UseDisplay(pair_.controller_box);
  }
  void TearDown() override {
    copies_.Clear();
    pair_.Stop();
  }

  ProgramSession& controller() { return pair_.controller; }
  std::vector<testing::ScreenElement> GalleryElements() {
    return testing::GalleryElementsOf(pair_.controller_box, gallery_, BV_ATSPI_LABELS);
  }
  bool InGallery(const std::string& name, testing::ScreenElement* found = nullptr) {
    testing::ScreenElement e;
    return testing::FindScreenElement(GalleryElements(), "", name, found ? found : &e);
  }
  std::string GalleryDump() { return testing::ScreenElementsText(GalleryElements()); }
  bool TileShown() {
    for (const testing::ScreenElement& e : GalleryElements()) {
      if (e.role == "push button" && e.name.find(std::string("ID: ") + kGalleryHostId) != std::string::npos) return true;
    }
    return false;
  }
  // A window of the controller other than its main and gallery windows.
  bool FindStream(ShownWindow* stream) {
    for (const ShownWindow& w : controller().WindowsOf()) {
      if (w.id != pair_.main.id && w.id != gallery_.id) {
        *stream = w;
        return true;
      }
    }
    return false;
  }

  // The host on the wall, connected, by the add-device form; then its
  // stream window, in `pair_.stream`, showing the host's picture.
  void OpenMemberStreamWindow() {
    ASSERT_EQ(controller().WaitForConnectPage(pair_.main), "");
    ASSERT_EQ(testing::OpenGalleryWindow(controller(), pair_.main, &gallery_), "");
    const std::string added = testing::AddDevice(
        gallery_, {.target = kGalleryHostId, .password = kGalleryHostPassword, .group = "Lab"},
        [&](const std::string& name, testing::ScreenElement* found) { return InGallery(name, found); },
        [&](const std::function<bool()>& done) { return controller().WaitWhileTicking(done, 30s); });
    ASSERT_EQ(added, "") << GalleryDump() << controller().Log();
    ASSERT_TRUE(controller().WaitWhileTicking([&] {
      return InGallery("1 / 1 台已连接") && Count(pair_.host.Log(), kJoined) > 0;
    }, 60s)) << GalleryDump() << pair_.Logs();
    ShownWindow stream;
    ASSERT_FALSE(FindStream(&stream)) << "a gallery session opens without a stream window";

    // Its stream window, as the person opens one for a device the gallery
    // holds: the main window raised and the ID connected to again.
    ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", pair_.main.id}));
    ASSERT_EQ(controller().RequestConnection(pair_.main, kGalleryHostId), "");
    const bool opened = controller().WaitWhileTicking([&] { return FindStream(&stream); }, 30s);
    if (!opened) ui::testing::WritePng(pair_.Shot(), "/tmp/bv_gallery_stream_not_opened.png");
    ASSERT_TRUE(opened) << pair_.Logs();
    pair_.stream = stream;
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return pair_.ReadFrame() >= 0; }, 60s)) << pair_.Logs();
    EXPECT_EQ(Count(pair_.host.Log(), kJoined), 1u) << "the window reuses the gallery's session";
  }
  bool Capturing() {
    const std::string log = controller().Log();
    const size_t start = log.rfind("Start keyboard capturer with native input");
    const size_t stop = log.rfind("Stop keyboard capturer");
    return start != std::string::npos && (stop == std::string::npos || stop < start);
  }
  // The person brings the stream window forward and clicks the picture:
  // the window takes the keyboard (no window manager here gives the
  // clicked window the focus, so the test does).
  void FocusStreamWindow() {
    ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", pair_.stream.id}));
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return pair_.ReadFrame() >= 0; }, 20s)) << pair_.Logs();
    const testing::ProbePicture& p = pair_.picture;
    const int x = p.X(pair_.options.host_width / 2), y = p.Y(pair_.options.host_height / 2);
    ASSERT_TRUE(ui::testing::MovePointer(x, y));
    ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
    ASSERT_TRUE(ui::testing::ClickAt(x, y));
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return Capturing(); }, 10s)) << pair_.Logs();
  }

  bool GalleryShown() {
    for (const ShownWindow& w : controller().WindowsOf()) {
      if (w.id == gallery_.id) return true;
    }
    return false;
  }
  // The main window takes the keyboard at its ID field.
  void FocusIdField() {
    ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", pair_.main.id}));
    ASSERT_TRUE(ui::testing::ClickAt(pair_.main.x + ProgramSession::kIdFieldX, pair_.main.y + ProgramSession::kIdFieldY) &&
                ui::testing::FocusWindowUnderPointer());
    ASSERT_TRUE(controller().WaitWhileTicking([&] { return !controller().KeyboardCaptured(); }, 20s)) << pair_.Logs();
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
  testing::BoxClipboard copies_;
};

TEST_F(GalleryStreamWindowCloseProgramTest, DisconnectConfirmedInTheStreamWindowOfAGallerySessionEndsItOnBothSides) {
  ASSERT_NO_FATAL_FAILURE(OpenMemberStreamWindow());
  ShownWindow stream = pair_.stream;
  const size_t left = Count(pair_.host.Log(), kLeft);
  ASSERT_NO_FATAL_FAILURE(ConfirmDisconnect(pair_));
  // The tile stays on the wall, its member not connected, and stays so.
  const auto ended_here = [&] {
    return Count(controller().Log(), kGalleryEnded) > 0 && TileShown() && InGallery("0 / 1 台已连接");
  };
  // A screen reader's reading may come back empty now and then: only a
  // tile shown connected again counts against it.
  ExpectClosedForGood(pair_, [&] { return FindStream(&stream); }, ended_here, left,
                      [&] { return !InGallery("1 / 1 台已连接"); });
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR"))
    ui::testing::WritePng(pair_.Shot(), std::string(dir) + "/gallery_stream_window_disconnected.png");
}

// With the gallery open, the person connects to the host from the main
// window: the session shows on the wall beside its stream window, so the
// wall holds it too. The window manager's close takes the window away and
// leaves the session to the wall: the host keeps its controller, and the
// tile stays connected.
TEST_F(GalleryStreamWindowCloseProgramTest, AMainWindowSessionTheOpenGalleryShowsStaysOnTheWallWhenItsWindowCloses) {
  ASSERT_EQ(controller().WaitForConnectPage(pair_.main), "");
  ASSERT_EQ(testing::OpenGalleryWindow(controller(), pair_.main, &gallery_), "");
  ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", pair_.main.id}));
  ASSERT_EQ(controller().RequestConnection(pair_.main, kGalleryHostId), "");
  ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", pair_.main.id}));
  ui::testing::Box card;
  ASSERT_EQ(controller().WaitForPromptCard(pair_.main, &card), "");
  ASSERT_EQ(ProgramSession::EnterPassword(pair_.main, card, kGalleryHostPassword), "");
  ShownWindow stream;
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return FindStream(&stream); }, 30s)) << pair_.Logs();
  pair_.stream = stream;
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return pair_.ReadFrame() >= 0; }, 60s)) << pair_.Logs();
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return TileShown() && InGallery("1 / 1 台已连接"); }, 30s))
      << GalleryDump() << pair_.Logs();

  const size_t left = Count(pair_.host.Log(), kLeft);
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(stream.id)));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return !FindStream(&stream); }, 30s)) << pair_.Logs();
  // Over 10 s the host keeps its controller and the wall shows it connected.
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string lost;
  controller().WaitWhileTicking([&] {
    if (Count(pair_.host.Log(), kLeft) > left) lost = "the host saw its controller leave";
    if (Count(controller().Log(), kGalleryEnded) > 0) lost = "the controller ended the session";
    return !lost.empty() || std::chrono::steady_clock::now() >= until;
  }, 20s);
  EXPECT_EQ(lost, "") << pair_.Logs();
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return InGallery("1 / 1 台已连接"); }, 10s)) << GalleryDump();
}

// The member's window takes the keyboard as any stream window does: what
// the person copies on the controller then is on the host's clipboard.
TEST_F(GalleryStreamWindowCloseProgramTest, AControllerCopyReachesTheHostWhileTheMembersWindowHasTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(OpenMemberStreamWindow());
  ASSERT_NO_FATAL_FAILURE(FocusStreamWindow());
  const std::string text = "copied on the controller for a gallery member";
  ASSERT_TRUE(copies_.Copy(pair_.controller_box, text));
  std::string pasted;
  const auto arrived = [&] { return (pasted = testing::PasteOn(pair_.host_box)) == text; };
  EXPECT_TRUE(controller().WaitWhileTicking(arrived, 30s)) << "pasted \"" << pasted << "\"\n" << pair_.Logs();
}

// The host stops answering: a key typed in the member's window stays
// unacknowledged, so the session its "Disconnect" ends stays closing for
// the whole flush budget. Meanwhile the person connects to the host again
// from the main window, which waits for the old session to go, and closes
// the gallery. With the host answering again, nothing reconnects on either
// side for 10 s.
TEST_F(GalleryStreamWindowCloseProgramTest, AConnectWaitingForTheClosingSessionIsDroppedWithTheGallery) {
  ASSERT_NO_FATAL_FAILURE(OpenMemberStreamWindow());
  // The host's ID typed into the main window's field again, not sent yet;
  // its connect button, where the screen reader finds it.
  ASSERT_NO_FATAL_FAILURE(FocusIdField());
  ASSERT_TRUE(ui::testing::PressKey("ctrl+a") && ui::testing::TypeText(kGalleryHostId));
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
  ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", pair_.stream.id}));
  ASSERT_NO_FATAL_FAILURE(ConfirmDisconnect(pair_));
  const size_t ended = WaitForLogLine(kGalleryEnded, start);
  ASSERT_NE(ended, std::string::npos) << controller().Log().substr(start);
  // The stream window, raised above the main window, may still be going:
  // the main window is brought up first, as a person clicks what is seen.
  ASSERT_TRUE(ui::testing::RunXdotool({"windowraise", pair_.main.id}));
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
