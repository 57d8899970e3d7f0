#pragma once

// At most one window of the controller owns the local keyboard: a stream
// window or one of its detached display windows. While it does, the
// keyboard capturer grabs keys for that session, the session is the
// focused one for clipboard and input, and a host that cannot route input
// per display is told which display receives it. Main thread only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "gui/stream/window_system/native_stream_cursor.h"
#include "gui/ui/display_window.h"
#include "gui/ui/stream_window.h"

namespace brennvale {

// A session as the keyboard target sees it.
struct FocusSession {
  std::string remote_id;
  bool windowed = true;
  bool closing = false;
  bool connected = false;
  bool control = true;
  bool input = true;
  bool view_only = false;
  bool supports_display_input = false;
  bool has_peer = true;
  int32_t input_display_selection = -1;
  int32_t shown_display = 0;
  std::atomic<bool> focused{false};
  std::atomic<bool> keyboard_capture{false};
  std::atomic<uint64_t> release_generation{0};
  int queued_selection_clears = 0;
};

// A window that can hold the keyboard: the stream window (display -1) or
// a display window (`display`, with `window` empty).
struct FocusWindow {
  std::shared_ptr<ui::StreamWindow> window;
  std::shared_ptr<ui::DisplayWindow> display;
  NativeView native_view = 0;
  bool accepts_input = true;  // display windows
  // The window's focused flag follows the key state. Off where that state
  // arrives later than the click that changed it: the flag gates the
  // window's pointer, and the click would be lost.
  bool shows_key_state = true;
};

struct FocusView {
  FocusSession* session = nullptr;
  FocusWindow stream;
  std::map<int32_t, FocusWindow> display_windows;
};

// What the target needs of the application and the platform.
class KeyboardFocusHost {
 public:
  virtual ~KeyboardFocusHost() = default;
  virtual bool ApplicationActive() = 0;
  virtual bool IsKeyWindow(NativeView view) = 0;
  // Key window, pointer inside it and on top: the capturer's predicate.
  virtual bool PointerInKeyWindow(NativeView view) = 0;
  virtual void SetKeyboardCaptureTarget(std::function<bool()> predicate) = 0;
  virtual void StopKeyboardCapturer() = 0;
  virtual void ReleaseStreamInput(bool reset_keyboard) = 0;
  virtual void ClearCommittedText() = 0;
  virtual void UpdateKeyGrab() = 0;
  // Under the sessions lock: every session's focused flag.
  virtual void SetFocusedSession(const std::string& remote_id) = 0;
  virtual void OfferLocalClipboard() = 0;
  // False when the selection message could not be sent.
  virtual bool SelectInputDisplay(FocusSession& session, int32_t display) = 0;
  // The gallery lets go of the device it holds, if any.
  virtual void ClearGalleryFocus() = 0;
  virtual FocusSession* FindRemoteSession(const std::string& remote_id) = 0;
};

struct KeyboardTargetState {
  std::string keyboard_target_id;
  int32_t keyboard_target_display = -1;
  bool stream_window_focused = false;
  bool keyboard_target_active = false;
  bool native_keyboard_capture = false;
  bool slint_keyboard_fallback = false;
  bool releasing_keyboard_target = false;
  // The session whose input the gallery holds (empty when none), and
  // whether it had control before the gallery took it.
  std::string gallery_focus;
  bool gallery_focus_had_control = false;
  std::atomic<int32_t> fullscreen_shortcut_requests{0};
};

class KeyboardFocusTarget {
 public:
  KeyboardFocusTarget(KeyboardTargetState& state, KeyboardFocusHost& host) : state_(state), host_(host) {}

  void UpdateKeyboardFocusTarget(FocusView& view, bool active, int32_t display);
  void ReleaseKeyboardFocusTarget(bool reset_keyboard);
  // keyboard_grab_enabled: the window lets the keyboard be grabbed.
  bool FullscreenShortcutAllowed(FocusView& view, bool keyboard_grab_enabled);

 private:
  KeyboardTargetState& state_;
  KeyboardFocusHost& host_;
};

}  // namespace brennvale
