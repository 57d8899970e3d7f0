// Which window owns the keyboard, with windows kept in memory and a
// recording stand-in for the application and the platform.
#include "gui/stream/keyboard_focus_target.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "gui/stream/testing/recording_keyboard_focus_host.h"
#include "gui/ui_runtime/memory_backend.h"

namespace brennvale {
namespace {

// Two connected sessions, each with a shown stream window, on native views 10 and 30; the first
// also has display 1 on view 11. Tests move the key state by setting host_.key_window to one of
// these numbers and then calling the update for a window.
class KeyboardFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.remote_id = "123456789";
    session_.connected = true;
    other_.remote_id = "987654321";
    other_.connected = true;
    host_.sessions = {{session_.remote_id, &session_}, {other_.remote_id, &other_}};
    view_ = MakeView(session_, 10);
    other_view_ = MakeView(other_, 30);
    FocusWindow display;
    display.window = ui::StreamWindow::create(factory_);
    display.window->show();
    display.native_view = 11;
    // Display 1 is built with a StreamWindow, so it runs through the `window` branches of the
    // update. The DisplayWindow branches are reached by the test that adds display 2.
    view_.display_windows[1] = display;
  }
  FocusView MakeView(FocusSession& s, NativeView native) {
    FocusView v;
    v.session = &s;
    v.stream.window = ui::StreamWindow::create(factory_);
    v.stream.window->show();
    v.stream.native_view = native;
    return v;
  }
  // Compares whole entries, so "release input" does not match "release input, reset".
  bool Called(const std::string& what) {
    return std::find(host_.calls.begin(), host_.calls.end(), what) != host_.calls.end();
  }

  ui::MemoryBackendFactory factory_;
  FocusSession session_, other_;
  FocusView view_, other_view_;
  KeyboardTargetState state_;
  testing::RecordingKeyboardFocusHost host_;
  // Holds references to state_ and host_, so it is declared after them and destroyed before them.
  KeyboardFocusTarget target_{state_, host_};
};

TEST_F(KeyboardFocusTest, TheKeyStreamWindowTakesTheKeyboard) {
  host_.key_window = 10;
  target_.UpdateKeyboardFocusTarget(view_, true, -1);
  EXPECT_EQ(state_.keyboard_target_id, "123456789");
  EXPECT_EQ(state_.keyboard_target_display, -1);
  EXPECT_TRUE(state_.stream_window_focused);
  EXPECT_TRUE(view_.stream.window->get_window_focused());
  EXPECT_TRUE(session_.focused);
  EXPECT_FALSE(other_.focused);
  EXPECT_TRUE(session_.keyboard_capture);
  EXPECT_TRUE(Called("clipboard"));
  ASSERT_TRUE(host_.predicate);
  EXPECT_TRUE(host_.predicate());
  // The predicate asks the host each time it is called, so its answer changes here without another
  // update.
  host_.pointer_inside = false;
  EXPECT_FALSE(host_.predicate());
  // The window's own query answers the same.
  EXPECT_FALSE(view_.stream.window->backend().Invoke("", "key_capture_active", {}).boolean);

  // Nothing changes on a repeat.
  const size_t calls = host_.calls.size();
  // The window is already the focused target, so the update returns before it releases, selects or
  // grabs again.
  target_.UpdateKeyboardFocusTarget(view_, true, -1);
  EXPECT_EQ(host_.calls.size(), calls);
}

TEST_F(KeyboardFocusTest, ADisplayWindowTakesItOverAfterSelectingItsDisplay) {
  host_.key_window = 10;
  target_.UpdateKeyboardFocusTarget(view_, true, -1);
  host_.key_window = 11;
  // Display 1 is not the current target, so the update releases the stream window before it tries
  // the selection. The failed send then returns with no target set, and the old one is not brought
  // back.
  host_.selection_sends = false;
  target_.UpdateKeyboardFocusTarget(view_, true, 1);
  // The selection could not be sent: the target was released and does not move.
  EXPECT_EQ(host_.selections, std::vector<int32_t>{1});
  EXPECT_EQ(state_.keyboard_target_id, "");
  host_.selection_sends = true;
  target_.UpdateKeyboardFocusTarget(view_, true, 1);
  EXPECT_EQ(state_.keyboard_target_display, 1);
  EXPECT_EQ(session_.input_display_selection, 1);
  EXPECT_TRUE(view_.display_windows[1].window->get_window_focused());
}

// A detached display's own window kind: its active flag and its pointer
// query follow the target as the stream window's do.
TEST_F(KeyboardFocusTest, ADisplaysOwnWindowTakesItWithItsActiveFlagAndPointerQuery) {
  // A host that routes input per display needs no selection, so the update skips
  // SelectInputDisplay.
  session_.supports_display_input = true;
  FocusWindow display;
  display.display = ui::DisplayWindow::create(factory_);
  display.display->show();
  // Starts from false so that the later true can only come from the update.
  display.display->set_window_active(false);
  display.native_view = 12;
  view_.display_windows[2] = display;
  host_.key_window = 12;
  target_.UpdateKeyboardFocusTarget(view_, true, 2);
  EXPECT_EQ(state_.keyboard_target_id, "123456789");
  EXPECT_EQ(state_.keyboard_target_display, 2);
  EXPECT_TRUE(display.display->get_window_active());
  EXPECT_TRUE(display.display->backend().Invoke("", "pointer_inside", {}).boolean);
  host_.pointer_inside = false;
  EXPECT_FALSE(display.display->backend().Invoke("", "pointer_inside", {}).boolean);
  // The key window is now the stream window, but the update is for display 2: it clears that
  // window's flag and releases the target. The stream window does not take the keyboard, as no
  // update ran for it.
  host_.key_window = 10;
  target_.UpdateKeyboardFocusTarget(view_, true, 2);
  EXPECT_EQ(state_.keyboard_target_id, "");
  EXPECT_FALSE(display.display->get_window_active());
}

TEST_F(KeyboardFocusTest, AWindowThatDoesNotShowTheKeyStateKeepsItsFocusedFlag) {
  view_.stream.shows_key_state = false;
  view_.stream.window->set_window_focused(true);
  // Another view is key, so a window that follows the key state would have its flag set to false
  // here.
  host_.key_window = 30;
  target_.UpdateKeyboardFocusTarget(view_, true, -1);
  EXPECT_EQ(state_.keyboard_target_id, "");
  EXPECT_TRUE(view_.stream.window->get_window_focused());
  // Turning off the flag's updates does not keep the window from becoming the target.
  host_.key_window = 10;
  target_.UpdateKeyboardFocusTarget(view_, true, -1);
  EXPECT_EQ(state_.keyboard_target_id, "123456789");
}

// View only is checked for display windows alone; the stream window's eligibility does not look at
// it.
TEST_F(KeyboardFocusTest, ViewOnlyDisplayWindowNeverTakesIt) {
  session_.view_only = true;
  host_.key_window = 11;
  target_.UpdateKeyboardFocusTarget(view_, true, 1);
  EXPECT_EQ(state_.keyboard_target_id, "");
  EXPECT_TRUE(view_.display_windows[1].window->get_window_focused());  // key, but not the target
}

TEST_F(KeyboardFocusTest, DeactivationReleasesOnTheNextFocusCallback) {
  host_.key_window = 10;
  target_.UpdateKeyboardFocusTarget(view_, true, -1);
  const uint64_t generation = session_.release_generation;
  // The key window is still 10, but an inactive application makes the key state false. The release
  // happens inside the following update, not when this value changes.
  host_.active = false;
  target_.UpdateKeyboardFocusTarget(view_, true, -1);
  EXPECT_EQ(state_.keyboard_target_id, "");
  EXPECT_FALSE(state_.stream_window_focused);
  EXPECT_TRUE(Called("stop capturer"));
  EXPECT_TRUE(Called("release input"));
  EXPECT_FALSE(session_.keyboard_capture);
  EXPECT_EQ(session_.release_generation, generation + 1);
}

TEST_F(KeyboardFocusTest, AnotherSessionTakesItAndAReleaseInAReleaseDoesNothing) {
  host_.key_window = 10;
  target_.UpdateKeyboardFocusTarget(view_, true, -1);
  host_.key_window = 30;
  // The ids differ, so this window is not the target, and the update first releases the session
  // that is. That release clears the first session's keyboard_capture before the second one is
  // focused.
  target_.UpdateKeyboardFocusTarget(other_view_, true, -1);
  EXPECT_EQ(state_.keyboard_target_id, "987654321");
  EXPECT_TRUE(other_.focused);
  EXPECT_FALSE(session_.focused);
  EXPECT_FALSE(session_.keyboard_capture);

  // Set by hand to stand for a release in progress; the call below must return before it clears
  // the target.
  state_.releasing_keyboard_target = true;
  target_.ReleaseKeyboardFocusTarget(true);
  EXPECT_EQ(state_.keyboard_target_id, "987654321");
  state_.releasing_keyboard_target = false;
}

// The gallery holding a device's input: the key stream window takes the
// keyboard all the same, which ends that hold once, and the held session's
// control and input go back to what they were before the gallery took it.
TEST_F(KeyboardFocusTest, TakingTheKeyboardEndsTheGallerysHold) {
  struct Case {
    const char* name;
    const char* held;
    bool had_control;
    bool window_held_it;  // the stream window had the keyboard before the gallery
    // Expected values after the takeover. The first also decides whether keys are captured and the
    // clipboard is offered, as both follow the session's control.
    bool control, other_control;
  };
  // In the second case the window becomes the target, but the session gets its lack of control
  // back, so nothing is captured or offered. In the last, the window already is the recorded
  // target, yet the gallery's hold keeps the update from returning early.
  for (const Case& c : {Case{"this session, which had control", "123456789", true, false, true, true},
                        Case{"this session, which was view only", "123456789", false, false, false, true},
                        Case{"another session", "987654321", false, false, true, false},
                        Case{"this session, whose window held it", "123456789", true, true, true, true}}) {
    SCOPED_TRACE(c.name);
    host_.key_window = 10;
    if (c.window_held_it) target_.UpdateKeyboardFocusTarget(view_, true, -1);
    // Drops the calls of the earlier takeover, so that the count of 1 below covers the gallery's
    // release alone.
    host_.calls.clear();
    // Read from the session the gallery holds, because that is the one whose generation the
    // release raises.
    const uint64_t generation = (c.held == session_.remote_id ? session_ : other_).release_generation;
    state_.gallery_focus = c.held;
    state_.gallery_focus_had_control = c.had_control;

    target_.UpdateKeyboardFocusTarget(view_, true, -1);
    EXPECT_EQ(std::count(host_.calls.begin(), host_.calls.end(), "gallery cleared"), 1);
    EXPECT_EQ(state_.gallery_focus, "");
    EXPECT_EQ(state_.keyboard_target_id, "123456789");
    EXPECT_TRUE(state_.stream_window_focused);
    EXPECT_EQ(session_.control, c.control);
    EXPECT_EQ(session_.input, c.control);
    EXPECT_EQ(other_.control, c.other_control);
    EXPECT_EQ(other_.input, c.other_control);
    EXPECT_EQ(session_.keyboard_capture.load(), c.control);
    EXPECT_EQ(Called("clipboard"), c.control);
    EXPECT_EQ((c.held == session_.remote_id ? session_ : other_).release_generation, generation + 1);

    // The cases share the fixture, so each must begin with no target. This release leaves control
    // as it is, since the gallery's hold is already gone; the next line sets it back.
    target_.ReleaseKeyboardFocusTarget(false);
    session_.control = session_.input = other_.control = other_.input = true;
  }
}

// Losing the keyboard to an overlay of the window resets what the window
// holds; losing it to another window does not.
TEST_F(KeyboardFocusTest, AnOverlayOfTheWindowReleasesWithAReset) {
  for (const bool overlay : {false, true}) {
    SCOPED_TRACE(overlay ? "overlay" : "another window");
    host_.key_window = 10;
    target_.UpdateKeyboardFocusTarget(view_, true, -1);
    ASSERT_EQ(state_.keyboard_target_id, "123456789");
    host_.calls.clear();
    if (overlay) {
      // The window stays key while blocked, so it is the overlay alone that ends its hold and asks
      // for the reset.
      view_.stream.window->backend().SetProperty("", "input_blocked", ui::Value::Bool(true));
    } else {
      host_.key_window = 30;
    }
    target_.UpdateKeyboardFocusTarget(view_, true, -1);
    EXPECT_EQ(state_.keyboard_target_id, "");
    EXPECT_TRUE(Called(overlay ? "release input, reset" : "release input"));
    EXPECT_FALSE(Called(overlay ? "release input" : "release input, reset"));
    // Unblocked again, as a blocked window could not take the keyboard in another pass.
    view_.stream.window->backend().SetProperty("", "input_blocked", ui::Value::Bool(false));
  }
}

TEST_F(KeyboardFocusTest, FullscreenShortcutCountsOnlyOutsideTheNativeCapture) {
  host_.key_window = 10;
  // No update is needed beforehand: the check runs one itself, and the window takes the keyboard
  // in it.
  EXPECT_TRUE(target_.FullscreenShortcutAllowed(view_, true));
  EXPECT_EQ(state_.fullscreen_shortcut_requests, 1);
  EXPECT_FALSE(target_.FullscreenShortcutAllowed(view_, false));
  state_.native_keyboard_capture = true;
  EXPECT_FALSE(target_.FullscreenShortcutAllowed(view_, true));
  // With the fallback on, native capture no longer refuses the shortcut.
  state_.slint_keyboard_fallback = true;
  EXPECT_TRUE(target_.FullscreenShortcutAllowed(view_, true));
  // Only the two allowed calls are counted; the two refused ones leave the number alone.
  EXPECT_EQ(state_.fullscreen_shortcut_requests, 2);
}

}  // namespace
}  // namespace brennvale
