// The scaled pointer against a recording window and platform: where the
// virtual pointer goes, when it lets go and where the local pointer lands.
#include "gui/stream/view/scaled_pointer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gui/stream/view/testing/recording_scaled_pointer_port.h"
#include "gui/stream/view/testing/stream_view_fixture.h"

namespace brennvale::app {
namespace {

using testing::RecordingScaledPointerPort;
using testing::StreamViewFixture;
using Strings = std::vector<std::string>;

// Runs the three port-level functions without a window. The recording port writes down its calls
// as text, so a test can check their order as well as their effect.
class ScaledPointerTest : public ::testing::Test {
 protected:
  // Taken at the middle of the picture (500, 275).
  void Take() {
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(StartScaledPointer(capture_, pointer_, port_, false, 500, 275));
    // Drops the calls of the capture itself; what a test compares afterwards comes from its own
    // ticks.
    port_.calls.clear();
  }
  int Tick(int32_t sensitivity, bool escape = false) {
    ScaledPointerTick tick;
    tick.sensitivity_percent = sensitivity;
    tick.escape_requested = escape;
    return UpdateScaledPointer(capture_, pointer_, port_, tick);
  }
  Strings Warps() const {
    Strings warps;
    for (const std::string& call : port_.calls) {
      // rfind with position 0 is a starts-with test.
      if (call.rfind("warp", 0) == 0) warps.push_back(call);
    }
    return warps;
  }

  // Fresh for each TEST_F, but not for each row of a table, so the loops below reset them by hand.
  StreamView::MouseCapture capture_;
  PointerAccumulator pointer_;
  RecordingScaledPointerPort port_;
};

TEST_F(ScaledPointerTest, TheVirtualPointerMovesByTheScaledMotionAndCarriesThePresses) {
  ASSERT_TRUE(StartScaledPointer(capture_, pointer_, port_, false, 500, 275));
  // The y of 307 is 275 plus the 32 of the title bar.
  EXPECT_EQ(port_.calls, (Strings{"capture on", "move 500,307"}));
  EXPECT_TRUE(port_.active);
  EXPECT_EQ(capture_.phase, kScaledPointerCaptured);
  EXPECT_TRUE(capture_.relative_active);
  port_.calls.clear();

  port_.motions = {{10, -5}};
  port_.buttons = {{1, true}, {1, false}};
  // At 150 % the motion (10, -5) becomes (15, -7.5): 500 + 15 = 515 and 275 - 7.5 = 267.5, drawn
  // at 299.5 in the window.
  EXPECT_EQ(Tick(150), 1);
  // Drawn in window coordinates (under the title bar), sent before the presses.
  EXPECT_EQ(port_.calls, (Strings{"move 515,299.5", "button 1 down", "button 1 up"}));
  EXPECT_DOUBLE_EQ(pointer_.px, 515);
  EXPECT_DOUBLE_EQ(pointer_.py, 267.5);
  port_.calls.clear();
  // Having no motion differs from being unable to read it: the tick returns 1 here, while
  // unreadable motion lets go.
  EXPECT_EQ(Tick(150), 1);  // no motion: nothing sent
  EXPECT_TRUE(port_.calls.empty());
}

// Feeds one motion to each tick from the middle of the picture and compares the results, the warps
// in order, and the phase and edge left behind.
TEST_F(ScaledPointerTest, WhenItLetsGoAndWhereTheLocalPointerGoes) {
  struct Row {
    const char* name;
    int32_t sensitivity;
    std::vector<std::pair<double, double>> motions;  // one a tick
    // One entry for each motion; the last one also tells the checks below whether the row ends
    // released.
    std::vector<int> results;
    Strings warps;
    uint8_t phase;
    int32_t edge;
    bool fullscreen = false, outside_warps = true;
    // The default of -1 matches no tick, as the loop counts from 0.
    int escape_tick = -1;
  };
  // The picture runs from 100 to 900 across and ends at 500 below. At 200 %, 200 right reaches 900
  // and 4 more make 8 past it, so the pointer lands at 904; 3.5 more make only 7. Turning back
  // must drop the overshoot: simply summed, 404 - 2 + 7 would end 9 past the edge and let go. Down
  // 120 gives 515, 15 past the bottom, and 500 + 4 + 32 = 536. Up 100 gives 75, on the control
  // bar, warped to 107.
  const Row rows[] = {
      // From the middle to x = 900 (the edge), then on to 908.
      {"8 past the right edge", 200, {{200, 0}, {4, 0}}, {1, 0}, {"warp outside 904,307"},
       kScaledPointerReleasedAtEdge, kExitRight},
      {"7 past the right edge", 200, {{200, 0}, {3.5, 0}}, {1, 1}, {}, kScaledPointerCaptured, -1},
      {"turning back starts the push again", 200, {{202, 0}, {-1, 0}, {3.5, 0}}, {1, 1, 1}, {},
       kScaledPointerCaptured, -1},
      {"sensitivity 100", 100, {{10, 0}}, {0}, {}, kScaledPointerReleased, -1},
      {"native full screen", 200, {{300, 0}, {300, 0}}, {1, 1}, {}, kScaledPointerCaptured, -1, true},
      {"escape at the clamped virtual position", 200, {{203, 0}, {0, 0}}, {1, 0}, {"warp inside 899.99994,307"},
       kScaledPointerReleased, -1, false, true, 1},
      {"the control bar", 200, {{0, -100}}, {0}, {"warp inside 500,107"}, kScaledPointerIdle, -1},
      {"outside warps refused", 200, {{-300, 0}}, {0},
       {"warp outside 96,307", "warp outside 101,307", "warp inside 100,307"}, kScaledPointerReleasedAtEdge,
       kExitLeft, false, false},
      {"the bottom edge", 200, {{0, 120}}, {0}, {"warp outside 500,536"}, kScaledPointerReleasedAtEdge, kExitBottom},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All three go back to their defaults; otherwise a row would start in the phase the row before
    // it ended in.
    capture_ = {};
    pointer_ = {};
    port_ = {};
    port_.fullscreen = row.fullscreen;
    port_.outside_warps = row.outside_warps;
    ASSERT_NO_FATAL_FAILURE(Take());
    std::vector<int> results;
    for (size_t i = 0; i < row.motions.size(); ++i) {
      // Replaces the queue, so a tick sees just its own motion.
      port_.motions = {row.motions[i]};
      results.push_back(Tick(row.sensitivity, int(i) == row.escape_tick));
    }
    EXPECT_EQ(results, row.results);
    EXPECT_EQ(Warps(), row.warps);
    EXPECT_EQ(capture_.phase, row.phase);
    EXPECT_EQ(capture_.exit_edge, row.edge);
    // Escape, the controls, an edge and sensitivity 100 must all leave the same cleaned-up state,
    // so one set of checks serves every released row.
    const bool released = row.results.back() == 0;
    // Let go in every path, once the pointer is in place; no virtual pointer left.
    EXPECT_EQ(port_.captured, !released);
    EXPECT_EQ(port_.active, !released);
    EXPECT_EQ(capture_.relative_active, !released);
    if (released) {
      EXPECT_LT(port_.virtual_x, 0);
      EXPECT_FALSE(pointer_.active);
      const auto off = std::find(port_.calls.begin(), port_.calls.end(), "capture off");
      // Must stop the row here: the order check below compares this iterator and would mean
      // nothing at the end of the list.
      ASSERT_NE(off, port_.calls.end());
      // Exactly one: none would leave keys down on the host, and two would mean that the release
      // ran twice.
      EXPECT_EQ(std::count(port_.calls.begin(), port_.calls.end(), "release held inputs"), 1);
      if (!row.warps.empty()) {
        // The last warp is the one that took effect, and the capture has to outlast it.
        EXPECT_GT(off, std::find(port_.calls.begin(), port_.calls.end(), row.warps.back()));
      }
    }
  }
}

TEST_F(ScaledPointerTest, ThePictureOrItsMotionGoneLetsGoWithoutMovingThePointer) {
  // The first round takes away the picture and keeps the motion readable, the second does the
  // reverse, so each cause is tested alone.
  for (const bool picture : {false, true}) {
    SCOPED_TRACE(picture);
    // The accumulator needs no reset here, because the release in the round before has already
    // cleared it.
    capture_ = {};
    port_ = {};
    ASSERT_NO_FATAL_FAILURE(Take());
    // Changed only after Take, which needs both the picture and its motion.
    port_.picture = picture;
    port_.motion_readable = !picture;
    EXPECT_EQ(Tick(200), 0);
    EXPECT_EQ(capture_.phase, kScaledPointerReleased);
    EXPECT_TRUE(Warps().empty());
    EXPECT_FALSE(port_.captured);
  }
}

// Calls StartScaledPointer once for each row from a given phase and checks whether it took the
// pointer and which phase it left.
TEST_F(ScaledPointerTest, WhenThePointerOverThePictureIsTaken) {
  struct Row {
    const char* name;
    uint8_t phase;
    bool down;
    float x, y;
    bool taken;
    uint8_t phase_after;
    int32_t exit_edge = -1;
    bool capture_allowed = true;
  };
  // With the right edge at 900, x = 893 is 7 inside and not enough, 891 is 9 inside and is taken,
  // and 903 is outside, which turns the edge exit into a plain leave. A refused capture must leave
  // the phase idle, so that a later event can try again.
  const Row rows[] = {
      {"entering when idle", kScaledPointerIdle, false, 300, 200, true, kScaledPointerCaptured},
      {"over the control bar", kScaledPointerIdle, false, 300, 60, false, kScaledPointerIdle},
      {"beside the picture", kScaledPointerIdle, false, 50, 200, false, kScaledPointerIdle},
      {"moving after a release", kScaledPointerReleased, false, 300, 200, false, kScaledPointerReleased},
      {"pressing after a release", kScaledPointerReleased, true, 300, 200, true, kScaledPointerCaptured},
      {"leaving after a release", kScaledPointerReleased, false, 950, 200, false, kScaledPointerLeft},
      {"coming back after leaving", kScaledPointerLeft, false, 300, 200, true, kScaledPointerCaptured},
      {"at the edge it left through", kScaledPointerReleasedAtEdge, false, 893, 200, false,
       kScaledPointerReleasedAtEdge, kExitRight},
      {"back well inside that edge", kScaledPointerReleasedAtEdge, false, 891, 200, true, kScaledPointerCaptured,
       kExitRight},
      {"outside after an edge exit", kScaledPointerReleasedAtEdge, false, 903, 200, false, kScaledPointerLeft,
       kExitRight},
      {"the capture refused", kScaledPointerIdle, false, 300, 200, false, kScaledPointerIdle, -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture_ = {};
    capture_.phase = row.phase;
    capture_.exit_edge = row.exit_edge;
    pointer_ = {};
    port_ = {};
    port_.capture_allowed = row.capture_allowed;
    EXPECT_EQ(StartScaledPointer(capture_, pointer_, port_, row.down, row.x, row.y), row.taken);
    EXPECT_EQ(capture_.phase, row.phase_after);
    EXPECT_EQ(port_.captured, row.taken);
    // The window may draw the virtual pointer only if the capture succeeded, so both flags follow
    // the same expectation.
    EXPECT_EQ(port_.active, row.taken);
    if (row.taken) {
      EXPECT_DOUBLE_EQ(pointer_.px, row.x);
      // The move is the last call of a capture, at the point where the pointer came in, with the
      // title bar's 32 added to y.
      EXPECT_EQ(port_.calls.back(), "move " + RecordingScaledPointerPort::Point(row.x, row.y + 32));
    }
  }
}

// The same on a stream view: its window in memory, the recording platform
// and host; the picture is 800 x 450 at (0, 25).
class ScaledPointerViewTest : public StreamViewFixture {
 public:
  void SetUp() override {
    StreamViewFixture::SetUp();
    Open("123456789");
  }
  // A shown view of its own holding the keyboard.
  void Open(const std::string& id) {
    // Points view_ at the newest view; tests that call Open for each row work on that one from
    // then on.
    view_ = &AddView(id);
    Focus(*view_);
    // The same number for both makes this window the key window. A test sets key_window to 0 to
    // take the keyboard away.
    platform.native_view = platform.key_window = 7;
    platform.active = true;
    // HeldPointerLost refuses a view whose window is not shown.
    view_->window()->window().show();
  }
  // The middle of the picture: 0 + 800 / 2 = 400 and 25 + 450 / 2 = 250.
  bool Begin(int32_t sensitivity) { return BeginViewScaledPointer(*view_, host, sensitivity, false, 400, 250); }
  bool Sync(bool escape = false) {
    // The lambda answers the same on each call and clears nothing, which is enough for a single
    // Sync.
    return SyncViewScaledPointer(*view_, host, 200, [escape] { return escape; });
  }
  Strings Warps() const {
    Strings warps;
    for (const std::string& call : platform.calls) {
      if (call.rfind("warp", 0) == 0) warps.push_back(call);
    }
    return warps;
  }

  StreamView* view_ = nullptr;
};

TEST_F(ScaledPointerViewTest, ThePointerIsTakenOnlyWithItsWayOutThere) {
  struct Row {
    const char* name;
    int32_t sensitivity;
    bool game_mouse, motion, key_window, taken;
  };
  // Each refused row differs from the first in one condition, so a failure points at the check
  // that broke.
  const Row rows[] = {
      {"taken", 200, false, true, true, true},
      {"sensitivity 100", 100, false, true, true, false},
      {"the game mouse on", 200, true, true, true, false},
      {"no relative motion", 200, false, false, true, false},
      {"the window without the keyboard", 200, false, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One view serves all the rows, so whatever a capture changes on the view, platform, host and
    // window is put back first.
    view_->mouse_capture = {};
    view_->pointer = {};
    platform.calls.clear();
    platform.captured = false;
    host.sent.clear();
    view_->window()->set_pointer_locked(false);
    view_->window()->set_game_mouse_mode(row.game_mouse);
    platform.motion_available = row.motion;
    platform.key_window = row.key_window ? 7 : 0;
    EXPECT_EQ(Begin(row.sensitivity), row.taken);
    EXPECT_EQ(platform.captured, row.taken);
    EXPECT_EQ(view_->window()->get_pointer_locked(), row.taken);
    if (row.taken) {
      // The host's pointer goes where the local one came in, and the window draws it there.
      EXPECT_EQ(host.sent, Strings{"mouse flag=0 x=0.5 y=0.5 display=-1"});
      // The host gets a share of the picture, 0.5 for its middle, while the window draws at its
      // own x of 400.
      EXPECT_FLOAT_EQ(view_->window()->global<ui::RemoteCursor>().get_pointer_x(), 400);
    } else {
      EXPECT_TRUE(host.sent.empty());
    }
  }
}

// Captures, changes one thing and runs one Sync. Losing the pointer must end in
// kScaledPointerReleased without a warp, since the user may already be working elsewhere.
TEST_F(ScaledPointerViewTest, FocusLossAndTheSessionsControlLetGoWithoutMovingThePointer) {
  struct Row {
    const char* name;
    std::function<void(ScaledPointerViewTest&)> change;
    bool kept = false;
  };
  // The first row is the control: with nothing changed Sync keeps the capture, so the other rows
  // let go because of their change.
  const Row rows[] = {
      {"nothing changed", [](ScaledPointerViewTest&) {}, true},
      {"the keyboard to another stream",
       [](ScaledPointerViewTest& t) { t.host.focus.keyboard_focus_device = "987654321"; }},
      {"the window lost the keyboard", [](ScaledPointerViewTest& t) { t.platform.key_window = 0; }},
      {"another application active", [](ScaledPointerViewTest& t) { t.platform.active = false; }},
      {"view only", [](ScaledPointerViewTest& t) { t.view_->session().view_only.store(true); }},
      {"the window hidden", [](ScaledPointerViewTest& t) { t.view_->window()->window().hide(); }},
      {"the game mouse on", [](ScaledPointerViewTest& t) { t.view_->window()->set_game_mouse_mode(true); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new view for each row, because a change such as view_only or a hidden window stays on the
    // view it was made to. Open also restores the key window and the active flag.
    Open("55500011" + std::to_string(n++));
    ASSERT_TRUE(Begin(200));
    // Leaves only the calls made by the change and by Sync for the warp check.
    platform.calls.clear();
    row.change(*this);
    EXPECT_EQ(Sync(), row.kept);
    EXPECT_EQ(view_->mouse_capture.phase, row.kept ? kScaledPointerCaptured : kScaledPointerReleased);
    EXPECT_EQ(platform.captured, row.kept);
    EXPECT_EQ(view_->window()->get_pointer_locked(), row.kept);
    EXPECT_TRUE(Warps().empty());
  }
}

// The window's points go to the platform with their pixel scale.
TEST_F(ScaledPointerViewTest, EscapeLetsGoAtTheVirtualPointer) {
  Backend(*view_).set_scale_factor(2);
  ASSERT_TRUE(Begin(200));
  platform.pending_motion = {50, 0};
  EXPECT_TRUE(Sync());
  // The motion of 50 at 200 % moves the pointer by 100, from 400 to 500, and 500 / 800 = 0.625.
  EXPECT_EQ(host.sent.back(), "mouse flag=0 x=0.625 y=0.5 display=-1");
  EXPECT_FALSE(Sync(true));
  // The 7 is the native view. The point stays in window units, 500 and not 1000; the scale of 2 is
  // handed over separately.
  EXPECT_EQ(Warps(), Strings{"warp 7 500 250"});
  EXPECT_FLOAT_EQ(platform.warp_scale, 2.0f);
  EXPECT_EQ(view_->mouse_capture.phase, kScaledPointerReleased);
  EXPECT_FALSE(platform.captured);
}

// A hand-over to the local pointer leaves the window's plain arrow on:
// taking the pointer turns it off, and each way of letting go resets the
// drawn pointer through the window's own function.
TEST_F(ScaledPointerViewTest, TakingThePointerEndsTheHandOversArrowAndLettingGoResetsIt) {
  // Two ways out that run different code: Escape goes through ReleaseScaledPointer, the other
  // through the branch of SyncViewScaledPointer for a pointer no longer captured.
  const struct {
    const char* name;
    std::function<bool(ScaledPointerViewTest&)> let_go;
  } rows[] = {
      {"Escape", [](ScaledPointerViewTest& t) { return t.Sync(true); }},
      {"let go elsewhere",
       [](ScaledPointerViewTest& t) {
         // Changes the phase alone, so the window still has its pointer locked, which is what Sync
         // has to notice and undo.
         t.view_->mouse_capture.phase = kScaledPointerReleased;
         return t.Sync();
       }},
  };
  int n = 0, resets = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Open("66600011" + std::to_string(n++));
    ui::MemoryBackend& b = Backend(*view_);
    // The handler counts into this variable by reference, so it is set back to zero for each row.
    resets = 0;
    // Stands in for the markup's function.
    b.SetHandler("RemoteCursor", "reset_pointer", [&b, &resets](std::span<const ui::Value>) {
      ++resets;
      // A negative x means that no pointer is drawn; the check at the end of the row reads it
      // back.
      b.SetProperty("RemoteCursor", "pointer_x", ui::ToValue(-1.0f));
      b.SetProperty("RemoteCursor", "use_default_cursor", ui::ToValue(false));
      return ui::Value{};
    });
    const ui::RemoteCursor cursor = view_->window()->global<ui::RemoteCursor>();
    // Turned on before the capture, so the false expected after Begin can only come from taking
    // the pointer.
    cursor.set_use_default_cursor(true);
    ASSERT_TRUE(Begin(200));
    EXPECT_FLOAT_EQ(cursor.get_pointer_x(), 400);
    EXPECT_FALSE(cursor.get_use_default_cursor());
    EXPECT_EQ(resets, 0);
    EXPECT_FALSE(row.let_go(*this));
    // One reset for each way out; a second would mean that both paths ran.
    EXPECT_EQ(resets, 1);
    EXPECT_LT(cursor.get_pointer_x(), 0);
  }
}

TEST_F(ScaledPointerViewTest, ClosingTheWindowGivesThePointerBack) {
  ASSERT_TRUE(Begin(200));
  platform.calls.clear();
  // Destroys the view while its pointer is still captured, with no Sync in between.
  views.clear();
  // Giving the pointer back has to be the first thing the platform hears from the closing view.
  EXPECT_EQ(platform.calls.front(), "relative capture off");
  EXPECT_FALSE(platform.captured);
}

}  // namespace
}  // namespace brennvale::app
