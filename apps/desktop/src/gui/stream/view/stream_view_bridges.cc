/*
 * Carries input and requests from the stream window and the detached display windows to the host
 * interface. An input event first updates the keyboard focus, then is forwarded only if the focus
 * state names this session and this window, and the session is not view-only. The main window adds
 * steps for a captured or scaled pointer and a full-screen shortcut, which display windows do
 * without. The window callbacks hold plain pointers to the view and the host, whereas the bridges
 * for cursor images and full-screen transitions hold weak references and look things up again when
 * they run.
 */
#include "gui/stream/view/stream_view_bridges.h"

#include <utility>

#include "gui/stream/view/stream_window_actions.h"

namespace brennvale::app {
namespace {

// Decides whether a cancel may release held inputs. Unlike StreamInputFocused it ignores view-only
// and a focus release in progress, so keys and buttons already down can still be let go in those
// states. Display -1 stands for the main window.
bool FocusedHere(StreamView& view, const StreamFocusState& focus, int32_t display = -1) {
  return focus.keyboard_focus_display == display && focus.hub_focus_key.empty() &&
         focus.keyboard_focus_device == view.session().remote_id;
}

}  // namespace

bool StreamInputFocused(StreamView& view, StreamViewHost& host, int32_t display) {
  const StreamFocusState& f = host.FocusState();
  const StreamView::Session& s = view.session();
  return !f.focus_release_active && f.keyboard_focus_active && f.keyboard_focus_display == display &&
         !s.view_only.load() && f.keyboard_focus_device == s.remote_id;
}

void OnStreamPointerEvent(StreamView& view, StreamViewHost& host, int32_t button, int32_t kind, float x, float y) {
  ui::StreamWindow& w = *view.window();
  // A cancel returns before the focus update, so it never takes the focus, and it releases nothing
  // when another session or window has it.
  if (kind == StreamInput::kCancel) {
    if (FocusedHere(view, host.FocusState())) host.ReleaseHeldInputs(w.get_game_mouse_captured());
    return;
  }
  const bool captured = w.get_game_mouse_captured();
  // The last argument is false for a bare move and true for presses, releases and the other kinds,
  // so the host can tell hovering from a deliberate action.
  host.UpdateKeyboardFocus(view, true, -1, kind != StreamInput::kMove);
  const bool focused = StreamInputFocused(view, host);
  if (focused) {
    bool forward = false;
    if (captured) {
      // Moves are not sent as button events while captured. The test of the kind comes first, so a
      // move does not even reach UpdateGameMouseCapture.
      forward = kind != StreamInput::kMove && host.UpdateGameMouseCapture(view);
    } else if (view.mouse_capture.phase == 1) {
      forward = kind != StreamInput::kMove && host.TakeRelativeMotion(view);
    } else {
      // A release is forwarded without asking BeginScaledPointer; otherwise a refusal there could
      // leave the button held on the remote side.
      forward = kind == StreamInput::kUp || host.BeginScaledPointer(view, kind == StreamInput::kDown, x, y);
    }
    if (forward) host.Input().SendPointerButton(button, kind, w.get_pointer_shift_pressed(), captured, x, y);
  }
  // The window keeps its own pressed flags; one the host never saw pressed
  // must not wait for a release.
  if (kind == StreamInput::kDown && button >= 1 && button <= 3 && (!focused || !host.Input().IsHeld(button))) {
    w.invoke_set_button_pressed(button, false);
  }
}

void OnStreamScrollEvent(StreamView& view, StreamViewHost& host, float dx, float dy, float x, float y) {
  ui::StreamWindow& w = *view.window();
  const bool captured = w.get_game_mouse_captured();
  host.UpdateKeyboardFocus(view, true, -1, true);
  if (!StreamInputFocused(view, host)) return;
  if (captured) {
    if (!host.UpdateGameMouseCapture(view)) return;
  } else {
    const uint8_t phase = view.mouse_capture.phase;
    // Wheel steps are dropped in phases 3 to 5, the release of a capture having set 3. In phase 1
    // they go out only if TakeRelativeMotion agrees, and in the remaining phases they go straight
    // on.
    if (phase >= 3 && phase <= 5) return;
    if (phase == 1 && !host.TakeRelativeMotion(view)) return;
  }
  host.Input().SendPointerWheel(w.get_pointer_shift_pressed(), false, captured, dx, dy, x, y);
}

void OnStreamKeyEvent(StreamView& view, StreamViewHost& host, const std::string& text, bool pressed, bool flag_one,
                      bool alt, bool shift, bool flag_two) {
  // Super+F (the meta flag alone) toggles the window's full screen. Its F
  // is held until released, whatever was let go before it; the presses
  // that arrive meanwhile are its autorepeat and toggle nothing.
  const bool f_key = text == "f" || text == "F";
  // The exchange clears the flag as it swallows the release, so only one release is lost per
  // shortcut. For Super down, F down, Super up, F up, the last event stops here although Super is
  // no longer held; an F pressed without the shortcut has its release passed on.
  if (f_key && !pressed && std::exchange(view.fullscreen_key_down, false)) return;
  if (f_key && pressed && view.fullscreen_key_down) return;
  // HandleFullscreenShortcut comes last in the condition, so it runs only for the exact
  // combination. If it returns false, the flag stays clear and the press goes on as ordinary
  // input.
  if (f_key && pressed && flag_two && !flag_one && !alt && !shift && host.HandleFullscreenShortcut(view)) {
    view.fullscreen_key_down = true;
    return;
  }
  host.UpdateKeyboardFocus(view, true, -1, true);
  if (!StreamInputFocused(view, host) || !host.HasKeyboardFocus(view)) return;
  host.Input().SendKeyEvent(text, pressed, flag_one, shift, flag_two);
}

void OnStreamViewOnlyToggled(StreamView& view, StreamViewHost& host) {
  StreamView::Session& s = view.session();
  // A session that has never connected cannot be toggled, but one that connected once and then
  // dropped can.
  if (!s.connected.load() && !s.ever_connected.load()) return;
  const bool was_control = !s.view_only.load();
  // Under group control another session's keyboard reaches this one as well.
  const StreamFocusState& focus = host.FocusState();
  if (focus.keyboard_focus_device == s.remote_id ||
      (!focus.keyboard_focus_device.empty() && !focus.group_control_device.empty())) {
    host.ReleaseKeyboardFocus();
  }
  if (was_control) {
    host.StopMicrophoneFor(s);
    // Files the host offered through the clipboard are not for a viewer.
    host.DropPeerFiles(s.remote_id);
  }
  // The old control state is the new view-only state: with view_only false, was_control is true,
  // so view_only becomes true and remote control is shown as disabled.
  s.view_only.store(was_control);
  view.window()->set_remote_control_enabled(!was_control);
  // Asked for after the flag has changed, because StreamInputFocused reads view_only: back in
  // control, input can flow again without a further click.
  host.UpdateKeyboardFocus(view, true, -1, true);
}

void OnStreamWindowCloseRequest(StreamView& view, StreamViewHost& host) {
  StreamView::Session& s = view.session();
  // In this mode the window is merely marked unwanted and the function returns, so the session is
  // not disconnected here.
  if (s.larvion_mode.load()) {
    const StreamFocusState& f = host.FocusState();
    if (f.hub_focus_key.empty() && f.keyboard_focus_device == s.remote_id) host.ReleaseKeyboardFocus();
    host.StopMicrophoneFor(s);
    s.window_wanted.store(false);
    // After the window is unwanted, so that the frames the decoder hands on
    // no longer refill what the reset released.
    host.ResetSessionStatistics(view.core.session);
    return;
  }
  OnDisconnectSession(view, host);
}

void OnDisconnectSession(StreamView& view, StreamViewHost& host) {
  view.session().video_latency->Reset();
  // A copy, so the ID stays valid through OnStreamWindowClosed even if the view goes away during
  // the call.
  const std::string id = view.session().remote_id;
  // The registered session must be this very object. If a newer session has taken the same remote
  // ID, a late request from the old window does not close it.
  if (host.FindRemoteSession(id) == view.core.session) host.OnStreamWindowClosed(id);
}

// The lambdas keep raw pointers, so the view must stay at its address and both it and the host
// must outlive the window's callbacks.
void BindStreamCallbacks(StreamView& view, StreamViewHost& host) {
  StreamView* v = &view;
  StreamViewHost* h = &host;
  ui::StreamWindow& w = *view.window();
  w.on_pointer_event([v, h](int button, int kind, float x, float y) { OnStreamPointerEvent(*v, *h, button, kind, x, y); });
  w.on_scroll_event([v, h](float dx, float dy, float x, float y) { OnStreamScrollEvent(*v, *h, dx, dy, x, y); });
  w.on_key_event([v, h](const ui::SharedString& text, bool pressed, bool a, bool b, bool shift, bool c) {
    OnStreamKeyEvent(*v, *h, text, pressed, a, b, shift, c);
  });
  w.on_keyboard_focus_changed([v, h](bool focused) { h->UpdateKeyboardFocus(*v, focused, -1, true); });
  w.on_input_allowed([v, h] { return h->HasKeyboardFocus(*v); });
  w.on_close_requested([v, h] { OnDisconnectSession(*v, *h); });
  w.on_disconnect_requested([v, h] { OnStreamWindowCloseRequest(*v, *h); });
  w.on_toggle_view_only([v, h] { OnStreamViewOnlyToggled(*v, *h); });
  // The flag is the session's; the window shows it at once and each sync writes it again.
  w.on_toggle_stats([v] {
    const bool shown = !v->session().stats_visible.load();
    v->session().stats_visible.store(shown);
    v->window()->set_stats_visible(shown);
  });
  BindStreamWindowActions(view, host);
}

// The view is used only to build the callback, which keeps a weak window and a copy of the ID. The
// work is posted to the UI, and by then the view may be gone or replaced.
std::function<void()> CursorImageBridge(StreamViewHost& host, const StreamView& view) {
  std::weak_ptr<ui::StreamWindow> weak = view.window();
  return [&host, weak = std::move(weak), id = view.session().remote_id] {
    host.PostToUi([&host, weak, id] {
      const std::shared_ptr<ui::StreamWindow> window = weak.lock();
      if (!window) return;
      StreamView* current = host.FindStreamView(id);
      // A view reopened under the same ID has another window, so an update meant for the old one
      // is dropped.
      if (!current || current->window() != window) return;
      host.SyncRemoteCursor(*current);
    });
  };
}

// The returned function reports whether native video is attached, and false once the window is
// gone. It holds window and session weakly, so a transition keeps neither alive.
std::function<bool(bool)> FullscreenTransitionBridge(StreamViewHost& host, StreamView& view) {
  std::weak_ptr<ui::StreamWindow> weak = view.window();
  std::weak_ptr<gui_detail::RemoteSession> session = view.core.session;
  return [&host, weak = std::move(weak), session = std::move(session)](bool running) {
    const std::shared_ptr<ui::StreamWindow> window = weak.lock();
    if (!window) return false;
    window->set_window_transitioning(running);
    // Only the end of a transition refreshes the window state and requests a new view, the latter
    // not for a session that is closing.
    if (!running) {
      host.RefreshStreamWindowState(*window);
      if (const std::shared_ptr<gui_detail::RemoteSession> s = session.lock()) {
        if (!s->closing.load()) s->view_refresh.store(true);
      }
    }
    return window->get_native_video_attached();
  };
}

void OnDisplayPointerEvent(StreamView& view, StreamViewHost& host, int32_t display, int32_t button, int32_t kind,
                           float x, float y, bool shift) {
  if (kind == StreamInput::kCancel) {
    if (FocusedHere(view, host.FocusState(), display)) host.ReleaseHeldInputs(false);
    return;
  }
  host.UpdateKeyboardFocus(view, true, display, kind != StreamInput::kMove);
  // The captured flag is a constant false, since display windows take no part in game mouse
  // capture, and the coordinates are passed on unchanged.
  if (StreamInputFocused(view, host, display)) host.Input().SendPointerButton(button, kind, shift, false, x, y);
}

void OnDisplayScrollEvent(StreamView& view, StreamViewHost& host, int32_t display, float dx, float dy, float x,
                          float y, bool shift) {
  host.UpdateKeyboardFocus(view, true, display, true);
  if (StreamInputFocused(view, host, display)) host.Input().SendPointerWheel(shift, false, false, dx, dy, x, y);
}

// There is no shortcut test here, so Super+F typed in a display window goes to the remote side
// like other keys.
void OnDisplayKeyEvent(StreamView& view, StreamViewHost& host, int32_t display, const std::string& text, bool pressed,
                       bool flag_one, bool, bool shift, bool flag_two) {
  host.UpdateKeyboardFocus(view, true, display, true);
  if (!StreamInputFocused(view, host, display) || !host.HasKeyboardFocus(view)) return;
  host.Input().SendKeyEvent(text, pressed, flag_one, shift, flag_two);
}

// Needs the display's entry and window to exist already, and otherwise binds nothing. The lambdas
// keep the display number rather than the entry.
void BindDisplayWindowCallbacks(StreamView& view, StreamViewHost& host, uint32_t display) {
  const auto it = view.display_windows.find(display);
  if (it == view.display_windows.end() || !it->second.window) return;
  ui::DisplayWindow& w = *it->second.window;
  StreamView* v = &view;
  StreamViewHost* h = &host;
  // Signed, because the focus functions use -1 for the main window.
  const int32_t d = int32_t(display);
  w.on_focus_changed([v, h, d](bool focused) { h->UpdateKeyboardFocus(*v, focused, d, true); });
  w.on_pointer_event([v, h, d](int button, int kind, float x, float y, bool shift) {
    OnDisplayPointerEvent(*v, *h, d, button, kind, x, y, shift);
  });
  w.on_scroll_event([v, h, d](float dx, float dy, float x, float y, bool shift) {
    OnDisplayScrollEvent(*v, *h, d, dx, dy, x, y, shift);
  });
  w.on_key_event([v, h, d](const ui::SharedString& text, bool pressed, bool one, bool ignored, bool shift, bool two) {
    OnDisplayKeyEvent(*v, *h, d, std::string(text), pressed, one, ignored, shift, two);
  });
  // The pointer over the picture is hidden or replaced as soon as the window
  // asks, not a tick later.
  w.on_cursor_presentation_changed([v, h, d] { h->UpdateDisplayNativeCursor(*v, d); });
}

}  // namespace brennvale::app
