#pragma once

// What the stream views need of the application and its UI state: the
// keyboard focus, the capture routines of the stream-window pass, session
// lookup and ending, and the UI loop. The application implements it; the
// tests record through it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/application/stream_view.h"
#include "gui/application/stream_view_input.h"

namespace brennvale::app {

// The application's keyboard focus as the input handlers read it.
struct StreamFocusState {
  bool focus_release_active = false;
  bool keyboard_focus_active = false;
  int32_t keyboard_focus_display = -1;  // -1: the stream window itself
  std::string keyboard_focus_device;
  std::string hub_focus_key;  // the wall member holding the focus in the gallery
};

class StreamViewHost {
 public:
  using Session = gui_detail::RemoteSession;
  virtual ~StreamViewHost() = default;

  virtual const StreamFocusState& FocusState() = 0;
  virtual void UpdateKeyboardFocus(StreamView& view, bool want, int32_t display) = 0;
  // Also releases the keys and buttons the host still holds down.
  virtual void ReleaseKeyboardFocus() = 0;
  virtual bool HasKeyboardFocus(StreamView& view) = 0;
  virtual void ReleaseHeldInputs(bool relative) = 0;
  virtual StreamInput& Input() = 0;

  // Capture routines of the stream-window pass; true: the event may go on.
  virtual bool UpdateGameMouseCapture(StreamView& view) = 0;
  virtual bool TakeRelativeMotion(StreamView& view) = 0;
  virtual bool BeginScaledPointer(StreamView& view, bool down, float x, float y) = 0;

  virtual std::shared_ptr<Session> FindRemoteSession(const std::string& remote_id) = 0;
  // Ends the session whose stream window closed.
  virtual void OnStreamWindowClosed(const std::string& remote_id) = 0;
  virtual void StopMicrophoneFor(Session& session) = 0;

  // The UI state's view of a device; null without a UI state or view.
  virtual StreamView* FindStreamView(const std::string& remote_id) = 0;
  virtual bool UiStateExists() = 0;
  virtual void SyncRemoteCursor(StreamView& view) = 0;
  virtual bool HandleFullscreenShortcut(StreamView& view) = 0;
  // The window's fullscreen and maximised state, read from the native window.
  virtual void RefreshStreamWindowState(ui::StreamWindow& window) = 0;
  // Sets the session's redraw flag and wakes the presentation pass.
  virtual void RequestStreamRedraw(Session& session) = 0;
  // Runs the task on the UI thread; callable from any thread, never blocks.
  virtual void PostToUi(std::function<void()> task) = 0;
};

}  // namespace brennvale::app
