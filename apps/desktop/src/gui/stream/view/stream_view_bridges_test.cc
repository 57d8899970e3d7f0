// The stream window's callbacks on their way to the recording session
// side: the focus gate, the capture paths, the window's pressed flags,
// closing and disconnecting, view-only; and the bridges that re-check
// their window before they act.
#include "gui/stream/view/stream_view_bridges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "gui/stream/testing/recording_native_cursors.h"
#include "gui/stream/view/testing/stream_view_fixture.h"

namespace brennvale::app {
namespace {

using testing::StreamViewFixture;
using Strings = std::vector<std::string>;

class StreamBridgesTest : public StreamViewFixture {
 public:
  void SetUp() override {
    StreamViewFixture::SetUp();
    view = &AddView("123456789");
  }
  ui::StreamWindow& window() { return *view->window(); }
  void Pointer(int button, int kind, float x, float y) { window().invoke_pointer_event(button, kind, x, y); }
  // Each row of a gate table starts from a controlling view with the focus
  // following and nothing sent.
  void ResetForRow() {
    host.sent.clear();
    host.calls.clear();
    host.focus = {};
    host.focus_follows = true;
    view->session().view_only.store(false);
  }
  StreamView* view = nullptr;
};

TEST_F(StreamBridgesTest, PointerClicksAndKeysReachTheHostInOrder) {
  view->session().text_input_enabled.store(true);
  Pointer(0, 3, 200, 250);
  Pointer(1, 1, 200, 250);
  Pointer(1, 2, 400, 250);
  window().invoke_scroll_event(0, -2, 400, 250);
  window().invoke_key_event("x", true, false, false, false, false);
  window().invoke_key_event("\n", true, false, false, false, false);
  window().invoke_key_event("\n", false, false, false, false, false);
  EXPECT_EQ(host.sent, (Strings{"mouse flag=0 x=0.25 y=0.5 display=-1", "mouse flag=1 x=0.25 y=0.5 display=-1",
                                "mouse flag=2 x=0.5 y=0.5 display=-1", "wheel flag=7 amount=-2 precise=0", "text x",
                                "key 13 down", "key 13 up"}));
  // Each event first offers the window the keyboard; the move, passing
  // over it, does not make it the key window.
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "update focus want -1"), 6);
  EXPECT_EQ(host.calls.front(), "update focus want -1 passing");
}

TEST_F(StreamBridgesTest, TheFocusGateStopsInputButStillMovesTheFocus) {
  struct Row {
    const char* name;
    std::function<void(StreamBridgesTest&)> set;
  } rows[] = {
      {"view only", [](StreamBridgesTest& t) { t.view->session().view_only.store(true); }},
      {"focus being released", [](StreamBridgesTest& t) { t.host.focus.focus_release_active = true; }},
      {"focus on a display window",
       [](StreamBridgesTest& t) {
         t.host.focus_follows = false;
         t.Focus(*t.view);
         t.host.focus.keyboard_focus_display = 1;
       }},
      {"focus on another device",
       [](StreamBridgesTest& t) {
         t.host.focus_follows = false;
         t.host.focus.keyboard_focus_active = true;
         t.host.focus.keyboard_focus_device = "987654321";
       }},
      {"focus not held", [](StreamBridgesTest& t) { t.host.focus_follows = false; }},
  };
  for (const Row& r : rows) {
    ResetForRow();
    r.set(*this);
    Pointer(1, 1, 200, 250);
    window().invoke_scroll_event(0, 1, 200, 250);
    window().invoke_key_event("a", true, false, false, false, false);
    EXPECT_TRUE(host.sent.empty()) << r.name;
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "update focus want -1"), 3) << r.name;
  }
}

// A detached window of display 1 with a 400x300 picture at its origin.
class DisplayWindowBridgesTest : public StreamBridgesTest {
 public:
  void SetUp() override {
    StreamBridgesTest::SetUp();
    view->session().supports_display_input.store(true);
    host.selected_display_window = 1;
    StreamView::DisplayWindow& d = view->display_windows[1];
    d.window = ui::DisplayWindow::create(factory);
    d.window->window().show();
    d.window->backend().SetProperty("", "video_rect", ui::ToValue(ui::DisplayVideoRect{0, 0, 400, 300}));
    BindDisplayWindowCallbacks(*view, host, 1);
  }
  ui::DisplayWindow& display() { return *view->display_windows[1].window; }
  void Events() {
    display().invoke_pointer_event(1, 1, 100, 150, false);
    display().invoke_scroll_event(0, -2, 100, 150, false);
    display().invoke_key_event("b", true, false, false, false, false);
  }
};

TEST_F(DisplayWindowBridgesTest, InputGoesToTheHostForThatDisplayWhileTheWindowHoldsTheKeyboard) {
  view->session().text_input_enabled.store(true);
  Events();
  EXPECT_EQ(host.sent, (Strings{"mouse flag=1 x=0.25 y=0.5 display=1", "wheel flag=7 amount=-2 precise=0", "text b"}));
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "update focus want 1"), 3);
  display().invoke_focus_changed(false);
  EXPECT_EQ(host.calls.back(), "update focus leave 1");
}

TEST_F(DisplayWindowBridgesTest, TheFocusGateStopsInputButStillMovesTheFocus) {
  struct Row {
    const char* name;
    std::function<void(DisplayWindowBridgesTest&)> set;
    bool cancel_releases;  // the focus is this window's, input or not
  } rows[] = {
      {"view only", [](DisplayWindowBridgesTest& t) { t.view->session().view_only.store(true); }, true},
      {"focus being released", [](DisplayWindowBridgesTest& t) { t.host.focus.focus_release_active = true; }, true},
      {"focus on another display window",
       [](DisplayWindowBridgesTest& t) {
         t.host.focus_follows = false;
         t.Focus(*t.view);
         t.host.focus.keyboard_focus_display = 2;
       },
       false},
      {"focus on the stream window",
       [](DisplayWindowBridgesTest& t) {
         t.host.focus_follows = false;
         t.Focus(*t.view);
       },
       false},
      {"focus on another device",
       [](DisplayWindowBridgesTest& t) {
         t.host.focus_follows = false;
         t.host.focus.keyboard_focus_active = true;
         t.host.focus.keyboard_focus_display = 1;
         t.host.focus.keyboard_focus_device = "987654321";
       },
       false},
  };
  for (const Row& r : rows) {
    ResetForRow();
    r.set(*this);
    Events();
    EXPECT_TRUE(host.sent.empty()) << r.name;
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "update focus want 1"), 3) << r.name;
    display().invoke_pointer_event(0, 0, 100, 150, false);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "release held"), r.cancel_releases ? 1 : 0) << r.name;
  }
}

TEST_F(DisplayWindowBridgesTest, ACancelReleasesTheButtonsOnlyWhereThisWindowHoldsTheFocus) {
  display().invoke_pointer_event(1, 1, 100, 150, false);
  ASSERT_EQ(host.sent, Strings{"mouse flag=1 x=0.25 y=0.5 display=1"});
  host.calls.clear();
  display().invoke_pointer_event(0, 0, 100, 150, false);
  EXPECT_EQ(host.calls, Strings{"release held"});
  EXPECT_EQ(host.sent.back(), "mouse flag=2 x=0.25 y=0.5 display=1");
}

// Each detached window's request reaches its own display's native cursor
// at once, not at the next tick.
TEST_F(DisplayWindowBridgesTest, ACursorPresentationChangeRefreshesThatDisplaysNativeCursor) {
  StreamView::DisplayWindow& other = view->display_windows[2];
  other.window = ui::DisplayWindow::create(factory);
  BindDisplayWindowCallbacks(*view, host, 2);
  host.calls.clear();
  other.window->invoke_cursor_presentation_changed();
  display().invoke_cursor_presentation_changed();
  EXPECT_EQ(host.calls, (Strings{"native cursor 123456789 display 2", "native cursor 123456789 display 1"}));
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(StreamBridgesTest, KeysNeedTheWindowToHoldTheKeyboard) {
  host.has_keyboard_focus = false;
  window().invoke_key_event("a", true, false, false, false, false);
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(StreamBridgesTest, CapturedPointerDropsMovesAndAsksTheGameMouse) {
  window().set_game_mouse_captured(true);
  Pointer(1, 3, 200, 250);
  Pointer(1, 1, 200, 250);
  host.game_mouse_forwards = false;
  Pointer(1, 2, 200, 250);
  EXPECT_EQ(host.sent, Strings{"mouse flag=1 x=0 y=0 display=-1 relative"});
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "game mouse"), 2);
}

TEST_F(StreamBridgesTest, CapturePhaseOneTakesRelativeMotionFirst) {
  view->mouse_capture.phase = 1;
  host.relative_motion_forwards = false;
  Pointer(1, 1, 200, 250);
  Pointer(1, 3, 200, 250);
  window().invoke_scroll_event(0, 1, 200, 250);
  EXPECT_TRUE(host.sent.empty());
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "relative motion"), 2);
  view->mouse_capture.phase = 3;
  window().invoke_scroll_event(0, 1, 200, 250);
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(StreamBridgesTest, AReleaseAlwaysPassesTheScaledPointer) {
  Pointer(1, 1, 200, 250);
  host.scaled_pointer_forwards = false;
  Pointer(1, 3, 300, 250);
  Pointer(1, 2, 300, 250);
  EXPECT_EQ(host.sent, (Strings{"mouse flag=1 x=0.25 y=0.5 display=-1", "mouse flag=2 x=0.375 y=0.5 display=-1"}));
}

TEST_F(StreamBridgesTest, APressTheHostNeverSawClearsTheWindowsPressedFlag) {
  std::vector<std::pair<int, bool>> pressed;
  Backend(*view).SetHandler("", "set_button_pressed", [&](std::span<const ui::Value> args) {
    pressed.emplace_back(ui::As<int>(args[0]), ui::As<bool>(args[1]));
    return ui::Value{};
  });
  Pointer(1, 1, 200, 250);   // reaches the host: stays pressed
  Pointer(2, 1, 900, 900);   // outside the picture: never held
  view->session().view_only.store(true);
  Pointer(3, 1, 200, 250);   // focus gate fails
  EXPECT_EQ(pressed, (std::vector<std::pair<int, bool>>{{2, false}, {3, false}}));
}

TEST_F(StreamBridgesTest, CancelReleasesHeldInputsOnlyForTheFocusedWindow) {
  Focus(*view);
  Pointer(1, 1, 200, 250);
  Pointer(0, 0, 0, 0);
  EXPECT_EQ(host.sent, (Strings{"mouse flag=1 x=0.25 y=0.5 display=-1", "mouse flag=2 x=0.25 y=0.5 display=-1"}));
  host.calls.clear();
  host.focus.hub_focus_key = "555000111";
  Pointer(0, 0, 0, 0);
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "release held"), 0);
}

// The window's close request and its confirmed "Disconnect", for a session
// of the main window and for one the gallery also shows: only the gallery's
// session outlives its window, and only its statistics start afresh, once.
TEST_F(StreamBridgesTest, DisconnectEndsEverySessionAndTheWindowsCloseKeepsAGallerySession) {
  struct Case {
    const char* name;
    bool gallery;
    bool disconnect;  // close_requested; else disconnect_requested
    Strings calls;
    bool ends;
  };
  const Case cases[] = {
      {"close", false, false, {"end session 123456789"}, true},
      {"disconnect", false, true, {"end session 123456789"}, true},
      {"gallery close",
       true,
       false,
       {"release focus", "stop microphone 123456789", "reset statistics 123456789"},
       false},
      {"gallery disconnect", true, true, {"end session 123456789"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view->session().larvion_mode.store(c.gallery);
    view->session().window_wanted.store(true);
    view->session().closing.store(false);
    Focus(*view);
    host.calls.clear();
    if (c.disconnect) {
      window().invoke_close_requested();
    } else {
      window().invoke_disconnect_requested();
    }
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(view->session().closing.load(), c.ends);
    // A gallery session keeps running without its window.
    EXPECT_EQ(view->session().window_wanted.load(), c.ends);
  }
}

// Frames on their way to a window closed with its session give no latency;
// frames after it do.
TEST_F(StreamBridgesTest, ClosingAnOrdinaryWindowEmptiesTheLatencyWindow) {
  view->session().larvion_mode.store(false);
  const std::shared_ptr<VideoLatencyStats>& stats = view->session().video_latency;
  const VideoFrameTiming shown = VideoLatencyStats::Issue(stats, 1, 1'000'000'000);
  const VideoFrameTiming in_flight = VideoLatencyStats::Issue(stats, 1, 1'010'000'000);
  stats->RecordFrame(shown, 1'020'000'000, FramePresentKind::Rendered);
  ASSERT_EQ(stats->LatencyWindow().size(), 1u);
  window().invoke_disconnect_requested();
  EXPECT_TRUE(stats->LatencyWindow().empty());
  stats->RecordFrame(in_flight, 1'030'000'000, FramePresentKind::Displayed);
  EXPECT_TRUE(stats->LatencyWindow().empty());
  stats->RecordFrame(VideoLatencyStats::Issue(stats, 1, 1'020'000'000), 1'040'000'000, FramePresentKind::Displayed);
  EXPECT_EQ(stats->LatencyWindow().size(), 1u);
}

TEST_F(StreamBridgesTest, DisconnectOfAReplacedSessionDoesNothing) {
  host.sessions = {testing::ConnectedSession("123456789")};
  window().invoke_close_requested();
  window().invoke_disconnect_requested();
  EXPECT_TRUE(host.calls.empty());
  host.sessions = {view->core.session};
  window().invoke_close_requested();
  EXPECT_EQ(host.calls, Strings{"end session 123456789"});
}

TEST_F(StreamBridgesTest, ViewOnlyReleasesTheKeyboardItsHeldKeysAndTheClipboardFiles) {
  Focus(*view);
  host.SendKey(160, true, true);
  Pointer(1, 1, 200, 250);
  host.sent.clear();
  host.calls.clear();
  window().invoke_toggle_view_only();
  EXPECT_TRUE(view->session().view_only.load());
  EXPECT_FALSE(window().get_remote_control_enabled());
  EXPECT_EQ(host.sent, (Strings{"mouse flag=2 x=0.25 y=0.5 display=-1", "key 160 up"}));
  EXPECT_EQ(host.calls, (Strings{"release focus", "stop microphone 123456789", "drop peer files 123456789",
                                  "update focus want -1"}));
  host.calls.clear();
  window().invoke_toggle_view_only();
  EXPECT_FALSE(view->session().view_only.load());
  EXPECT_TRUE(window().get_remote_control_enabled());
  EXPECT_EQ(host.calls, (Strings{"release focus", "update focus want -1"})) << "taking control back drops nothing";
}

// Another session's keyboard is let go only while the gallery controls a
// group, whose input reaches this session too.
TEST_F(StreamBridgesTest, ViewOnlyReleasesAnotherSessionsKeyboardOnlyUnderGroupControl) {
  struct Case {
    std::string group_control;
    bool released;
  };
  host.focus_follows = false;
  for (const Case& c : {Case{"", false}, Case{"987654321", true}}) {
    SCOPED_TRACE(c.group_control);
    host.focus.keyboard_focus_active = true;
    host.focus.keyboard_focus_device = "987654321";
    host.focus.group_control_device = c.group_control;
    host.calls.clear();
    window().invoke_toggle_view_only();
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "release focus"), c.released ? 1 : 0);
    EXPECT_EQ(host.focus.keyboard_focus_device.empty(), c.released);
    window().invoke_toggle_view_only();
  }
}

// The statistics button flips the session's flag, which outlives the
// window: a window opened again on the session finds the panel as left.
TEST_F(StreamBridgesTest, TheStatisticsButtonFlipsTheSessionsFlag) {
  window().invoke_toggle_stats();
  EXPECT_TRUE(view->session().stats_visible.load());
  EXPECT_TRUE(window().get_stats_visible()) << "the window shows it at once";
  window().invoke_toggle_stats();
  EXPECT_FALSE(view->session().stats_visible.load());
  EXPECT_FALSE(window().get_stats_visible());
  // The flag set for the session and not yet written to this window: the
  // button closes the panel, it does not open it.
  view->session().stats_visible.store(true);
  window().invoke_toggle_stats();
  EXPECT_FALSE(view->session().stats_visible.load());
  EXPECT_FALSE(window().get_stats_visible());
}

TEST_F(StreamBridgesTest, CursorImageForAClosedOrReplacedWindowIsIgnored) {
  const std::function<void()> first = CursorImageBridge(host, *view);
  first();
  host.RunPosted();
  EXPECT_EQ(host.calls, Strings{"sync cursor 123456789"});
  // The view is destroyed and made again between posting and running.
  first();
  views.clear();
  host.RunPosted();
  StreamView& again = AddView("123456789");
  first();
  host.RunPosted();
  CursorImageBridge(host, again)();
  host.RunPosted();
  EXPECT_EQ(host.calls, (Strings{"sync cursor 123456789", "sync cursor 123456789"}));
}

// Super+F toggles full screen once and its F stays held until released,
// also when Super went up first; the F's autorepeat toggles nothing more,
// and no press, repeat or release reaches the host.
TEST_F(StreamBridgesTest, TheFullScreenKeyIsHeldUntilItsFGoesUp) {
  ResetForRow();
  const struct {
    const char* name;
    bool super_up_first;
    int repeats;
  } rows[] = {{"F released under Super", false, 0},
              {"Super released first", true, 0},
              {"F repeating under Super", false, 3},
              {"F repeating after Super went up", true, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host.sent.clear();
    host.calls.clear();
    window().invoke_key_event("f", true, false, false, false, true);
    for (int i = 0; i < row.repeats; ++i) {
      window().invoke_key_event("f", true, false, false, false, !row.super_up_first);
    }
    EXPECT_TRUE(view->fullscreen_key_down);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "fullscreen shortcut"), 1);
    window().invoke_key_event("f", false, false, false, false, !row.super_up_first);
    EXPECT_FALSE(view->fullscreen_key_down);
    EXPECT_EQ(host.sent, Strings{});
  }
  // A plain F goes to the host as before.
  window().invoke_key_event("f", true, false, false, false, false);
  window().invoke_key_event("f", false, false, false, false, false);
  EXPECT_EQ(host.sent.size(), 2u);
  EXPECT_FALSE(view->fullscreen_key_down);
}

// A host that leaves the full-screen key alone, as it does for a view-only
// window or while the native capture counts the shortcut itself.
class ShortcutDecliningHost : public testing::RecordingStreamViewHost {
 public:
  bool HandleFullscreenShortcut(StreamView& view) override {
    RecordingStreamViewHost::HandleFullscreenShortcut(view);
    return false;
  }
};

// Super+F the host does not take is an ordinary key: nothing is held, and
// its press and release go to the host as any key would.
TEST_F(StreamBridgesTest, AFullScreenKeyTheHostDeclinesIsAnOrdinaryKey) {
  ShortcutDecliningHost declining;
  declining.views = &views;
  declining.sessions = host.sessions;
  BindStreamCallbacks(*view, declining);
  const struct {
    const char* name;
    bool view_only;
    Strings sent;
  } rows[] = {{"controlling", false, {"key 70 down", "key 70 up"}}, {"view only", true, {}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    view->session().view_only.store(row.view_only);
    declining.sent.clear();
    declining.calls.clear();
    window().invoke_key_event("f", true, false, false, false, true);
    EXPECT_FALSE(view->fullscreen_key_down);
    window().invoke_key_event("f", false, false, false, false, true);
    EXPECT_EQ(declining.sent, row.sent);
    EXPECT_EQ(std::count(declining.calls.begin(), declining.calls.end(), "fullscreen shortcut"), 1);
  }
  views.clear();  // before the host its window is bound to
}

TEST_F(StreamBridgesTest, EndingATransitionAfterTheSessionWentSetsNoRedraw) {
  std::shared_ptr<gui_detail::RemoteSession> kept = view->core.session;
  const std::function<bool(bool)> transition = FullscreenTransitionBridge(host, *view);
  window().set_native_video_attached(true);
  kept->view_refresh.store(false);
  EXPECT_TRUE(transition(true));
  EXPECT_TRUE(ui::As<bool>(Backend(*view).GetProperty("", "window_transitioning")));
  EXPECT_FALSE(kept->view_refresh.load());
  EXPECT_TRUE(transition(false));
  EXPECT_TRUE(kept->view_refresh.load());
  kept->view_refresh.store(false);
  kept->closing.store(true);
  EXPECT_TRUE(transition(false));
  EXPECT_FALSE(kept->view_refresh.load());
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "refresh window state"), 2);
  views.clear();
  EXPECT_FALSE(transition(false));
}

// A detached window the user closed is hidden by the toolkit; the next pass
// drops the native cursor it carried (none for one that never got one) and
// then the entry.
TEST_F(StreamBridgesTest, ADetachedWindowClosedByTheUserLosesOnlyTheCursorItHad) {
  brennvale::testing::RecordingNativeCursors cursors;
  DisplayWindowsContext context = BindDisplayWindowsContext(view->session(), nullptr, nullptr, nullptr, &cursors);
  DisplayWindowsInputs in;
  in.supports_display_windows = true;
  in.supports_display_input = true;
  in.connected = true;
  in.display_count = 3;
  in.stream_window_restored = true;
  const auto sync = [&] {
    brennvale::SyncDisplayWindows(view->display_windows, view->display_requests, in, context,
                                  std::chrono::steady_clock::now());
  };
  for (const uint32_t d : {1u, 2u}) {
    StreamView::DisplayWindow& entry = view->display_windows[d];
    entry.window = ui::DisplayWindow::create(factory);
    entry.window->window().show();
  }
  view->display_windows[2].native_view = 102;  // display 1's X window was never found
  sync();
  ASSERT_EQ(view->display_windows.size(), 2u);
  EXPECT_EQ(view->display_windows[2].cursor_view, NativeView(102));
  EXPECT_EQ(view->display_windows[1].cursor_view, NativeView(0));
  const std::shared_ptr<ui::DisplayWindow> without = view->display_windows[1].window;
  const std::shared_ptr<ui::DisplayWindow> with = view->display_windows[2].window;
  without->window().hide();
  with->window().hide();
  sync();
  EXPECT_EQ(cursors.removed, std::vector<NativeView>{102});
  EXPECT_TRUE(view->display_windows.empty());
  EXPECT_FALSE(with->window().is_visible());
  EXPECT_FALSE(without->window().is_visible());
}

}  // namespace
}  // namespace brennvale::app
