// The fullscreen transition state machine, the presentation options it
// shares with other windows, and the enter/exit animation geometry, on a
// fake clock and a window kept in memory.
#include "platform/linux/window/stream_transition_delegate.h"

#include <gtest/gtest.h>

#include <vector>

#include "gui/main_loop/testing/fake_main_loop.h"

namespace brennvale {
namespace {

using std::chrono::milliseconds;

// A window whose public fields are its whole state: tests write them directly to play the window
// system, and the delegate changes them through the overrides. Nothing here calls back into a
// delegate, so a test must send each notification itself, after putting the fields in the state it
// should find.
class FakeWindow : public TransitionWindow {
 public:
  WindowRect Frame() override { return frame; }
  void SetFrame(const WindowRect& f, bool display) override {
    frame = f;
    frames.push_back({f, display});
  }
  WindowRect ScreenFrame() override { return screen; }
  bool HasFullscreenStyle() override { return fullscreen_style; }
  // The frame jumps to the screen directly, not through SetFrame, so the jump leaves no entry in
  // `frames`. The last entry there is therefore a frame the delegate set itself.
  void AddFullscreenStyle() override {
    fullscreen_style = true;
    frame = screen;
  }
  double TitleStripHeight() override { return title; }
  bool IsKey() override { return key; }
  bool IsVisible() override { return visible; }
  bool IsMinimized() override { return minimized; }
  void Minimize() override { minimized = true; }
  std::optional<bool> MinimizeButtonEnabled() override { return button; }
  // Only counts the request. The style stays as it was until a test clears `fullscreen_style` and
  // calls the Will/Did pair.
  void ToggleFullscreen() override { ++toggles; }
  uint64_t CollectionBehaviour() override { return behaviour; }
  void SetCollectionBehaviour(uint64_t b) override { behaviour = b; }
  bool ReducedMotion() override { return reduced_motion; }

  WindowRect frame{100, 100, 1000, 628};
  WindowRect screen{0, 0, 1920, 1080};
  struct Set {
    WindowRect frame;
    bool display;
  };
  std::vector<Set> frames;
  bool fullscreen_style = false;
  double title = 28;
  bool key = true, visible = true, minimized = false, reduced_motion = false;
  std::optional<bool> button = true;
  int toggles = 0;
  // Starts with the bits the delegate is expected to replace: the tiling bit is the opposite of
  // the default one, and 0x100 lies inside the 0x380 mask that must end up holding
  // kFullScreenPrimary alone.
  uint64_t behaviour = 0x100 | 0x800;
};

class FakePresentation : public PresentationHost {
 public:
  uint64_t Options() override { return options; }
  void SetOptions(uint64_t o) override {
    options = o;
    ++sets;
  }
  uint64_t options = kAutoHideDock;
  int sets = 0;
};

class TransitionTest : public ::testing::Test {
 protected:
  // The delegate keeps references to the window and the fixture's members, so the window must
  // outlive it. Tests declare the window first, and reverse destruction order does the rest.
  std::unique_ptr<StreamTransitionDelegate> Make(FakeWindow& w) {
    auto d = std::make_unique<StreamTransitionDelegate>(w, shared_, host_, loop_, [this] { return loop_.now; },
                                                        [this] { return shortcut_accepts_; });
    // The result tells the delegate whether the window shows native video. `native_video_` is read
    // when the callback runs, so a test may still set it after Make, as long as that is before
    // WillToggleFullscreen.
    d->set_transition_changed([this](bool on) {
      changes_.push_back(on);
      return native_video_;
    });
    d->set_key_window([this] { return key_; });
    return d;
  }
  // The notifications in the order a real entry sends them, with a zero duration so that no clock
  // step is needed.
  void EnterFullscreen(StreamTransitionDelegate& d, FakeWindow& w) {
    d.WillToggleFullscreen(true);
    d.StartEnterAnimation(milliseconds(0));
    d.DidToggleFullscreen(true);
    (void)w;
  }
  // Runs the loop for `span` of fake time: a timer of that length quits it. The clock is then set
  // to exactly `end`, so successive calls add up, 1000 ms and 1100 ms making 2100 ms.
  void RunFor(milliseconds span) {
    loop_.max_steps = 10000;
    const milliseconds end = loop_.now + span;
    const auto id = loop_.StartTimer(span, [this] { loop_.Quit(); });
    loop_.Run();
    loop_.StopTimer(id);
    loop_.now = end;
  }

  FullscreenPresentationState shared_;
  FakePresentation host_;
  testing::FakeMainLoop loop_;
  bool shortcut_accepts_ = true;
  bool native_video_ = true;
  std::vector<bool> changes_;
  TransitionWindow* key_ = nullptr;
};

// The mask 0x1800 covers both tiling bits, so each comparison also proves that the opposite bit is
// gone.
TEST_F(TransitionTest, InstallationKeepsOnlyTheFullscreenPrimaryBitAndForbidsTiling) {
  FakeWindow w;
  auto d = Make(w);
  EXPECT_EQ(w.behaviour & 0x380, kFullScreenPrimary);
  EXPECT_EQ(w.behaviour & 0x1800, kFullScreenDisallowsTiling);
  shared_.immersive_enabled = false;
  // `immersive_enabled` is a plain shared field; this call makes the delegate look at it again.
  d->UpdateFullscreenTiling();
  EXPECT_EQ(w.behaviour & 0x1800, kFullScreenAllowsTiling);
}

TEST_F(TransitionTest, ImmersiveEntryHidesPanelsAndExitRestoresSavedOptions) {
  FakeWindow w;
  auto d = Make(w);
  host_.options = kAutoHideDock | kAutoHideMenuBar | kAutoHideToolbar;
  const uint64_t before = host_.options;
  d->WillToggleFullscreen(true);
  EXPECT_TRUE(d->transitioning());
  EXPECT_EQ(changes_, std::vector<bool>{true});
  // Auto-hide bits turn into hide bits and the toolbar bit is dropped: 1 | 4 | 0x800 becomes 2 |
  // 8.
  EXPECT_EQ(host_.options, kHideDock | kHideMenuBar);
  // The proposal lacks a menu bar bit, yet the answer hides the menu bar too, while the fullscreen
  // bit passes through: 0x401 becomes 0x40A.
  EXPECT_EQ(d->WillUseFullscreenPresentationOptions(kAutoHideDock | kFullScreenOption),
            kHideDock | kHideMenuBar | kFullScreenOption);
  d->StartEnterAnimation(milliseconds(0));
  d->DidToggleFullscreen(true);
  EXPECT_FALSE(d->transitioning());
  EXPECT_EQ(changes_, (std::vector<bool>{true, false}));
  EXPECT_TRUE(d->immersive_fullscreen());

  // Turning the setting off does not change a window that is fullscreen.
  shared_.immersive_enabled = false;
  d->UpdateFullscreenTiling();
  EXPECT_TRUE(d->immersive_fullscreen());
  EXPECT_EQ(w.behaviour & 0x1800, kFullScreenDisallowsTiling);

  d->WillToggleFullscreen(false);
  w.fullscreen_style = false;
  d->DidToggleFullscreen(false);
  EXPECT_EQ(host_.options, before);
  EXPECT_FALSE(shared_.have_saved_options);
  EXPECT_EQ(shared_.holder_count, 0);
  EXPECT_FALSE(d->immersive_fullscreen());
  // The setting turned off during fullscreen reaches the tiling bits only now, because the choice
  // made on entry holds until the window has left.
  EXPECT_EQ(w.behaviour & 0x1800, kFullScreenAllowsTiling);
}

// The saved options belong to all holders together: the first exit takes the count from 2 to 1 and
// must keep them, and only the drop to 0 forgets them.
TEST_F(TransitionTest, TwoFullscreenWindowsShareTheSavedOptions) {
  FakeWindow a, b;
  auto da = Make(a);
  auto db = Make(b);
  host_.options = kAutoHideDock;
  EnterFullscreen(*da, a);
  EnterFullscreen(*db, b);
  EXPECT_EQ(shared_.holder_count, 2);
  a.fullscreen_style = false;
  da->WillToggleFullscreen(false);
  da->DidToggleFullscreen(false);
  EXPECT_TRUE(shared_.have_saved_options);
  EXPECT_EQ(host_.options, kAutoHideDock);  // applied, still remembered
  // Closing gives up this window's hold without an exit transition, otherwise the shared count
  // would never return to 0.
  db->PrepareForClose();
  EXPECT_EQ(shared_.holder_count, 0);
  EXPECT_FALSE(shared_.have_saved_options);
  // Closing is final: a later transition does nothing.
  db->WillToggleFullscreen(true);
  EXPECT_FALSE(db->transitioning());
}

// Only `key_` and the other window's style vary here; the stream window stays fullscreen
// throughout, so the panels follow the key window and not the transition.
TEST_F(TransitionTest, KeySwitchesLeaveOrRestoreThePanels) {
  FakeWindow stream, other;
  auto d = Make(stream);
  host_.options = kAutoHideDock;
  EnterFullscreen(*d, stream);
  ASSERT_EQ(host_.options, kHideDock | kHideMenuBar);

  // Another native fullscreen window becomes key: the system's business.
  other.fullscreen_style = true;
  key_ = &other;
  d->ResetFullscreenKey();
  EXPECT_EQ(host_.options, kHideDock | kHideMenuBar);
  // A plain window becomes key: the saved options come back.
  other.fullscreen_style = false;
  d->ResetFullscreenKey();
  EXPECT_EQ(host_.options, kAutoHideDock);
  // The stream window is key again: immersive once more.
  key_ = &stream;
  d->RecordActivation();
  EXPECT_EQ(host_.options, kHideDock | kHideMenuBar);
}

// A capture made while the system's fullscreen bit is set stores 0, dropping kHideDock as well.
// The second call returns that stored 0 although the host now reports kAutoHideDock: the capture
// happens once, until the saved state is cleared.
TEST_F(TransitionTest, OptionsCapturedInSystemFullscreenAreSavedAsZero) {
  host_.options = kFullScreenOption | kHideDock;
  EXPECT_EQ(shared_.SavedPresentationOptions(host_), 0u);
  host_.options = kAutoHideDock;
  EXPECT_EQ(shared_.SavedPresentationOptions(host_), 0u);
}

// Each panel is judged separately, and one that is already hidden gets no auto-hide bit. With
// kHideDock saved (2), only the menu bar's bit (4) is added, giving 6.
TEST_F(TransitionTest, HubFillScreenAutoHidesOnlyWhatIsNotHidden) {
  struct Row {
    uint64_t saved, applied;
  } rows[] = {{0, kAutoHideDock | kAutoHideMenuBar}, {kHideDock, kHideDock | kAutoHideMenuBar}, {kHideDock | kHideMenuBar, kHideDock | kHideMenuBar}};
  for (const Row& r : rows) {
    FullscreenPresentationState s;
    s.have_saved_options = true;
    s.saved_options = r.saved;
    s.hub_fill_screen = true;
    FakePresentation host;
    s.RefreshPresentationOptions(host, nullptr, nullptr);
    EXPECT_EQ(host.options, r.applied) << r.saved;
  }
}

TEST_F(TransitionTest, FunctionFTogglesAndSwallowsItsRepeatsAndKeyUp) {
  FakeWindow w;
  auto d = Make(w);
  using E = StreamTransitionDelegate::KeyEvent;
  E down{.down = true, .key_code = 41, .function = true, .is_f_key = true};
  E repeat = down;
  repeat.autorepeat = true;
  E up = down;
  up.down = false;
  E shifted = down;
  shifted.shift = true;
  // Same key code as `down`, so its refusal shows that `is_f_key` decides and not the code.
  E other_layout = down;
  other_layout.is_f_key = false;
  E synthetic = down;
  synthetic.synthetic = true;

  EXPECT_FALSE(d->HandleKeyEvent(shifted));
  EXPECT_FALSE(d->HandleKeyEvent(other_layout));
  EXPECT_FALSE(d->HandleKeyEvent(synthetic));
  EXPECT_TRUE(d->HandleKeyEvent(down));
  EXPECT_TRUE(d->fullscreen_key_down());
  EXPECT_TRUE(d->HandleKeyEvent(repeat));
  EXPECT_TRUE(d->HandleKeyEvent(up));
  EXPECT_FALSE(d->fullscreen_key_down());

  // Losing key status in between lets the key up through.
  EXPECT_TRUE(d->HandleKeyEvent(down));
  d->ResetFullscreenKey();
  EXPECT_FALSE(d->HandleKeyEvent(up));
  // A handler that declines leaves the key alone.
  shortcut_accepts_ = false;
  EXPECT_FALSE(d->HandleKeyEvent(down));
  w.key = false;
  shortcut_accepts_ = true;
  // The handler would accept again, but the window is not key, so the event is left alone.
  EXPECT_FALSE(d->HandleKeyEvent(down));
}

// Minimising takes two steps: leave fullscreen first, then wait for the minimise button to become
// enabled. At 1000 ms the delegate is still waiting; by 2100 ms it has dropped the request, flag
// included, without minimising.
TEST_F(TransitionTest, MinimiseFromFullscreenRetriesThenGivesUp) {
  FakeWindow w;
  auto d = Make(w);
  EnterFullscreen(*d, w);
  d->MinimizeFullscreenWindow();
  EXPECT_EQ(w.toggles, 1);
  EXPECT_TRUE(d->minimized_from_fullscreen());
  d->WillToggleFullscreen(false);
  w.fullscreen_style = false;
  w.button = false;  // disabled for the whole time
  d->DidToggleFullscreen(false);
  RunFor(milliseconds(1000));
  EXPECT_TRUE(d->minimized_from_fullscreen());
  EXPECT_FALSE(w.minimized);
  RunFor(milliseconds(1100));
  EXPECT_FALSE(d->minimized_from_fullscreen());
  EXPECT_FALSE(w.minimized);
}

TEST_F(TransitionTest, MinimisedFromFullscreenReturnsToFullscreenOnRestore) {
  FakeWindow w;
  auto d = Make(w);
  EnterFullscreen(*d, w);
  d->MinimizeFullscreenWindow();
  d->WillToggleFullscreen(false);
  w.fullscreen_style = false;
  w.button = false;
  d->DidToggleFullscreen(false);
  RunFor(milliseconds(120));
  w.button = true;
  // The button came back after 120 ms, and the next retry has to fall within these 60 ms.
  RunFor(milliseconds(60));
  EXPECT_TRUE(w.minimized);
  d->DidDeminiaturize();
  // One toggle came from the minimise request, the second from the restore.
  EXPECT_EQ(w.toggles, 2);
  EXPECT_FALSE(d->minimized_from_fullscreen());
}

// The counter lives in the shared state, so a larger number means more recently active across
// windows. Activating `a` again replaces its 1 with 3.
TEST_F(TransitionTest, ActivationOrderCountsAcrossWindows) {
  FakeWindow a, b;
  auto da = Make(a);
  auto db = Make(b);
  da->RecordActivation();
  EXPECT_EQ(da->activation_order(), 1u);
  db->RecordActivation();
  da->RecordActivation();
  EXPECT_EQ(db->activation_order(), 2u);
  EXPECT_EQ(da->activation_order(), 3u);
}

TEST_F(TransitionTest, EnterAnimationGrowsTheFrameOnTheClockAndFadesTheTitle) {
  FakeWindow w;
  w.frame = {100, 100, 1000, 28 + 600};
  auto d = Make(w);
  native_video_ = true;
  d->WillToggleFullscreen(true);
  d->StartEnterAnimation(milliseconds(500));
  EXPECT_TRUE(d->animating_video());
  EXPECT_EQ(d->fullscreen_frame(), w.screen);
  // The frame starts back at the windowed one, without redrawing.
  EXPECT_EQ(w.frames.back().frame, (WindowRect{100, 100, 1000, 628}));
  ASSERT_TRUE(d->title_overlay());
  // The entry fade takes 40 % of the animation: 0.4 * 500 ms = 200 ms.
  EXPECT_EQ(d->title_overlay()->fade, milliseconds(200));
  // The caps leave a single column to stretch: 971 + 1 + 28 = 1000, the windowed width.
  EXPECT_DOUBLE_EQ(d->title_overlay()->cap_left, 1000 - 28 - 1);
  EXPECT_DOUBLE_EQ(d->title_overlay()->cap_right, 28);

  loop_.now = milliseconds(100);
  ASSERT_TRUE(d->TitleAlpha().has_value());
  EXPECT_NEAR(*d->TitleAlpha(), 0.5, 1e-6);
  loop_.now = milliseconds(250);
  d->AnimationTick();
  EXPECT_NEAR(w.frame.width, 1000 + 0.5 * 920, 1e-6);  // the curve is symmetric
  EXPECT_FALSE(w.frames.back().display);  // native video: no redraw
  EXPECT_FALSE(d->TitleAlpha().has_value());  // the entry fade is over at 40 %
  // Past the 500 ms end, so the tick must land exactly on the target and not overshoot.
  loop_.now = milliseconds(600);
  d->AnimationTick();
  EXPECT_EQ(w.frame, w.screen);
  EXPECT_FALSE(d->animation_running());
  d->DidToggleFullscreen(true);
  EXPECT_FALSE(d->animating_video());
  EXPECT_DOUBLE_EQ(d->VideoInsetForContentSize(1920, 1080), 0);
}

TEST_F(TransitionTest, VideoInsetStaysWithinTheTitleHeight) {
  FakeWindow w;
  w.frame = {100, 100, 1000, 628};
  auto d = Make(w);
  d->WillToggleFullscreen(true);
  d->StartEnterAnimation(milliseconds(500));
  struct Row {
    double width, height, inset;
  } rows[] = {
      {1000, 600, 0},       // p = 0, the windowed content height
      {1000, 628, 28},      // clamped to the title height
      {1000, 500, -28},     // and the other way
      {1460, 840 + 10, 10}, // halfway: expected 600 + 0.5 * 480
      {3000, 1080, 0},      // p clamped to 1
  };
  // The rows fit p = (width - 1000) / 920, limited to 1, an expected height of 600 + 480 * p, and
  // an inset of height minus expected, held within 28 either way. For 1460 x 850, p is 0.5, the
  // expected height 840 and the inset 10.
  for (const Row& r : rows) EXPECT_NEAR(d->VideoInsetForContentSize(r.width, r.height), r.inset, 1e-9) << r.width;
}

TEST_F(TransitionTest, ReducedMotionSetsTheFrameAtOnce) {
  FakeWindow w;
  w.reduced_motion = true;
  auto d = Make(w);
  native_video_ = false;
  d->WillToggleFullscreen(true);
  d->StartEnterAnimation(milliseconds(500));
  EXPECT_FALSE(d->animating_video());
  EXPECT_FALSE(d->title_overlay());
  EXPECT_FALSE(d->animation_running());
  EXPECT_EQ(w.frame, w.screen);
  // With no video animation the inset is 0 even at an in-between size; during one, 1500 x 900
  // would give the full 28.
  EXPECT_DOUBLE_EQ(d->VideoInsetForContentSize(1500, 900), 0);
}

TEST_F(TransitionTest, ExitIsCustomOnlyOnTheScreenOfEntry) {
  FakeWindow w;
  auto d = Make(w);
  const WindowRect windowed = w.frame;
  EXPECT_FALSE(d->UsesCustomExit());
  d->WillToggleFullscreen(true);
  d->StartEnterAnimation(milliseconds(500));
  loop_.now = milliseconds(500);
  d->AnimationTick();
  d->DidToggleFullscreen(true);
  EXPECT_TRUE(d->UsesCustomExit());

  d->WillToggleFullscreen(false);
  // Starts at 500 ms on the fake clock, so the 400 ms exit ends at 900. Unlike on entry, the fade
  // lasts the whole animation.
  d->StartExitAnimation(milliseconds(400));
  ASSERT_TRUE(d->title_overlay());
  EXPECT_TRUE(d->title_overlay()->exiting);
  EXPECT_EQ(d->title_overlay()->fade, milliseconds(400));
  loop_.now = milliseconds(900);
  d->AnimationTick();
  EXPECT_EQ(w.frame, windowed);
  // The exit header stays until the transition ends.
  EXPECT_NEAR(*d->TitleAlpha(), 1.0, 1e-9);
  w.fullscreen_style = false;
  d->DidToggleFullscreen(false);
  EXPECT_FALSE(d->title_overlay());
  EXPECT_FALSE(d->UsesCustomExit());

  // Entered on one screen, now on another: the system's exit.
  d->WillToggleFullscreen(true);
  d->StartEnterAnimation(milliseconds(0));
  d->DidToggleFullscreen(true);
  // The screen no longer matches the one remembered at entry, so the windowed frame would lie on a
  // different screen.
  w.screen = {1920, 0, 1280, 1024};
  EXPECT_FALSE(d->UsesCustomExit());
}

// The control points mirror each other about the middle, which fixes the value at 0.5; the enter
// animation test relies on that for its half-way width of 1460.
TEST(EaseInEaseOutTest, StartsAndEndsSlowly) {
  EXPECT_DOUBLE_EQ(EaseInEaseOut(0), 0);
  EXPECT_NEAR(EaseInEaseOut(1), 1, 1e-9);
  EXPECT_NEAR(EaseInEaseOut(0.5), 0.5, 1e-9);
  EXPECT_LT(EaseInEaseOut(0.1), 0.1);
  EXPECT_GT(EaseInEaseOut(0.9), 0.9);
}

}  // namespace
}  // namespace brennvale
