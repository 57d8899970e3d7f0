/*
 * Decides, each time a window's focus may have changed, whether that window takes, keeps or gives
 * up the keyboard, with the result held in KeyboardTargetState. Taking it first releases the
 * earlier holder, then selects the display, and only then records the target and starts the key
 * grab. The releasing flag turns away calls that arrive while a release is under way. The
 * fullscreen check runs the same update first, so it judges current state.
 */
#include "gui/stream/keyboard_focus_target.h"

namespace brennvale {

void KeyboardFocusTarget::UpdateKeyboardFocusTarget(FocusView& view, bool active, int32_t display) {
  if (state_.releasing_keyboard_target || !view.session) return;
  FocusSession& s = *view.session;
  FocusWindow* w = &view.stream;
  if (display >= 0) {
    auto it = view.display_windows.find(display);
    if (it == view.display_windows.end()) return;
    w = &it->second;
  }
  if (!w->window && !w->display) return;
  const ui::WindowHandle handle = w->window ? w->window->window() : w->display->window();
  const bool shown = handle.is_visible() && !handle.is_minimized();
  const bool overlay = display < 0 && w->window && w->window->get_input_blocked();
  const bool eligible = active && shown && s.windowed && !overlay && !s.closing;
  const bool allowed = eligible && s.connected && (display < 0 || (w->accepts_input && s.control && !s.view_only));
  // Kept apart from allowed: a view-only display window can show itself as focused without
  // becoming the target.
  const bool key = shown && host_.ApplicationActive() && host_.IsKeyWindow(w->native_view);
  if (w->shows_key_state && w->window) {
    w->window->set_window_focused(key);
  } else if (w->shows_key_state) {
    w->display->set_window_active(key);
  }
  const bool is_target = state_.gallery_focus.empty() && state_.keyboard_target_id == s.remote_id &&
                         state_.keyboard_target_display == display;

  if (key && allowed) {
    if (is_target && state_.stream_window_focused) return;
    // The gallery's hold sets no target here; it ends as a window's would.
    if (!state_.keyboard_target_id.empty() || !state_.gallery_focus.empty()) ReleaseKeyboardFocusTarget(false);
    // Display 1 selects 1. The stream window selects its shown display only if a selection was
    // made before. On failure nobody holds the keyboard, since the release above has already run.
    if (!s.supports_display_input && s.has_peer) {
      const bool select = display >= 0 || s.input_display_selection >= 0;
      if (select && !host_.SelectInputDisplay(s, display >= 0 ? display : s.shown_display)) return;
    }
    state_.keyboard_target_id = s.remote_id;
    state_.keyboard_target_display = display;
    state_.stream_window_focused = true;
    // The predicates outlive this call, so they copy the view number and not a pointer into the
    // FocusView.
    const NativeView native = w->native_view;
    host_.SetKeyboardCaptureTarget([this, native] { return host_.PointerInKeyWindow(native); });
    if (w->window) {
      w->window->on_key_capture_active([this, native] { return host_.PointerInKeyWindow(native); });
    } else {
      w->display->on_pointer_inside([this, native] { return host_.PointerInKeyWindow(native); });
    }
    host_.UpdateKeyGrab();
    host_.SetFocusedSession(s.remote_id);
    // Read after the release, which may have just put back the control the session had before the
    // gallery took it.
    s.keyboard_capture = s.control;
    if (s.control) host_.OfferLocalClipboard();
  } else if (is_target && state_.stream_window_focused) {
    state_.stream_window_focused = false;
    // An overlay on the still open window asks for a keyboard reset; other losses do not.
    ReleaseKeyboardFocusTarget(overlay);
  }
}

void KeyboardFocusTarget::ReleaseKeyboardFocusTarget(bool reset_keyboard) {
  if (state_.releasing_keyboard_target) return;
  state_.releasing_keyboard_target = true;
  state_.stream_window_focused = false;
  // Copied because the state's own string is cleared before the session lookup and the comparison
  // below need it.
  const std::string gallery_focus = state_.gallery_focus;
  host_.StopKeyboardCapturer();
  host_.ReleaseStreamInput(reset_keyboard);
  host_.ClearCommittedText();
  host_.ClearGalleryFocus();
  state_.gallery_focus.clear();
  // Without a window holding the keyboard, the gallery's session is the one let go.
  const std::string& released = state_.keyboard_target_id.empty() ? gallery_focus : state_.keyboard_target_id;
  if (FocusSession* s = host_.FindRemoteSession(released)) {
    ++s->release_generation;
    ++s->queued_selection_clears;
    s->keyboard_capture = false;
    // Control and input are put back only when the session let go is the one the gallery held.
    if (!gallery_focus.empty() && s->remote_id == gallery_focus) {
      s->control = state_.gallery_focus_had_control;
      s->input = state_.gallery_focus_had_control;
    }
  }
  state_.keyboard_target_id.clear();
  state_.keyboard_target_display = -1;
  state_.keyboard_target_active = false;
  state_.releasing_keyboard_target = false;
}

bool KeyboardFocusTarget::FullscreenShortcutAllowed(FocusView& view, bool keyboard_grab_enabled) {
  UpdateKeyboardFocusTarget(view, true, -1);
  if (state_.releasing_keyboard_target || !state_.stream_window_focused || state_.keyboard_target_display >= 0 ||
      !state_.gallery_focus.empty() || !view.session || state_.keyboard_target_id != view.session->remote_id ||
      !view.stream.window || view.stream.window->get_input_blocked() || !keyboard_grab_enabled ||
      (state_.native_keyboard_capture && !state_.slint_keyboard_fallback))
    return false;
  ++state_.fullscreen_shortcut_requests;
  return true;
}

}  // namespace brennvale
