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

#include "gui/stream/view/stream_view.h"
#include "gui/stream/view/stream_view_input.h"
#include "remote_action/remote_action.h"

namespace brennvale {
class ConfigCenter;
}

namespace brennvale::app {

// The application's keyboard focus as the input handlers read it.
struct StreamFocusState {
  bool focus_release_active = false;
  bool keyboard_focus_active = false;
  int32_t keyboard_focus_display = -1;  // -1: the stream window itself
  std::string keyboard_focus_device;
  std::string hub_focus_key;  // the wall member holding the focus in the gallery
  std::string group_control_device;  // empty while the gallery has no group control
};

class StreamViewHost {
 public:
  using Session = gui_detail::RemoteSession;
  virtual ~StreamViewHost() = default;

  virtual const StreamFocusState& FocusState() = 0;
  // take_key: the user pressed, scrolled or typed in the window, which then
  // becomes the key window where nothing else makes it so; a pointer passing
  // over it takes nothing.
  virtual void UpdateKeyboardFocus(StreamView& view, bool want, int32_t display, bool take_key) = 0;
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
  // A window closed while its session goes on: what the statistics measured
  // for it starts afresh; the gallery tile keeps its picture.
  virtual void ResetSessionStatistics(const std::shared_ptr<Session>& session) = 0;

  // The UI state's view of a device; null without a UI state or view.
  virtual StreamView* FindStreamView(const std::string& remote_id) = 0;
  virtual bool UiStateExists() = 0;
  virtual void SyncRemoteCursor(StreamView& view) = 0;
  virtual bool HandleFullscreenShortcut(StreamView& view) = 0;
  // The window's fullscreen and maximised state, read from the native window.
  virtual void RefreshStreamWindowState(ui::StreamWindow& window) = 0;
  // Full screen on or off; false when a transition still runs and nothing
  // was asked.
  virtual bool SetStreamFullscreen(StreamView& view, bool on);
  // A full-screen window leaves full screen first and returns to it when
  // restored.
  virtual void MinimizeStreamWindow(StreamView& view);
  // Sets the session's redraw flag and wakes the presentation pass.
  virtual void RequestStreamRedraw(Session& session) = 0;
  // Runs the task on the UI thread; callable from any thread, never blocks.
  virtual void PostToUi(std::function<void()> task) = 0;

  // What the window's controls need (stream_window_actions.h).
  virtual ConfigCenter* Config() = 0;  // null without one
  virtual int32_t Language() = 0;
  virtual std::vector<StreamView*> AllStreamViews() = 0;
  // A reliable frame on the session's "control_data" stream; 0 when handed over.
  virtual int SendControlData(Session& session, const std::string& text) = 0;
  // A display switch for a host without display input: sent in sequence,
  // the input after it held until the host took it. False when not sent.
  virtual bool SelectInputDisplay(StreamView& view, int32_t display) = 0;
  virtual void MuteRemoteSession(const std::shared_ptr<Session>& session) = 0;
  virtual void UnmuteRemoteSession(const std::shared_ptr<Session>& session) = 0;
  // Brings the windows' audio controls and the playback in step with the sessions.
  virtual void SyncAudioPlayback() = 0;
  virtual void ToggleSessionMicrophone(const std::shared_ptr<Session>& session) = 0;
  virtual void OpenFileManager(const std::string& remote_id, bool local) = 0;
  // The clipboard controller's switch for every session of the device.
  virtual void SetDeviceClipboard(const std::string& device_key, bool enabled) = 0;
  // Ends the clipboard file exchange with the session's peer: the files it
  // offered and a transfer in progress.
  virtual void DropPeerFiles(const std::string& remote_id) = 0;
  virtual bool SaveRemoteDisplaySize(const std::string& device_key, const RemoteDisplayResolution& entry) = 0;
  // The unlock exchange: the typed password, or giving it up.
  virtual void SendUnlockSubmit(Session& session, std::shared_ptr<std::string>& password, bool remember) = 0;
  virtual void CancelUnlock(Session& session) = 0;
  // The stored Control/Command swap to the keyboard and every window.
  virtual void SyncSwapCtrlCmd() = 0;
  // Forgets the remembered local pointer positions.
  virtual void ResetPointerState() = 0;
  virtual void UpdateNativeStreamCursor(StreamView& view) = 0;
  // The same for the view's detached window of that display, on its own
  // request rather than at the next tick.
  virtual void UpdateDisplayNativeCursor(StreamView& view, int32_t display) = 0;
  // The native window's video inset for a content size.
  virtual float VideoInset(StreamView& view, float width, float height) = 0;
  // Makes, binds, shows and raises the display's own window and asks the
  // host for it; false when none could be made.
  virtual bool OpenDisplayWindow(StreamView& view, uint32_t display) = 0;
  // Hands files dropped at a point of the host's desktop to the file
  // transfer; false when they cannot go. `failure` may run later on any
  // thread, when the host takes none there or the copy fails.
  virtual bool SendFilesToPoint(const std::string& remote_id, std::vector<std::string> paths, int32_t x, int32_t y,
                                std::function<void()> failure);
};

}  // namespace brennvale::app
