#pragma once

// Which window of the controller holds the keyboard: the keyboard focus
// target (gui/stream/keyboard_focus_target.h) over the session runtime and
// the window system. While a stream window or one of its display windows
// holds it, the session is the runtime's input target, the native capture
// takes the keys for it (desktop shortcuts included) and, once it lets go,
// every key and button still held on the host goes up first. Main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "gui/application/stream_view_host.h"
#include "gui/application/stream_view_input.h"
#include "gui/stream/keyboard_focus_target.h"

namespace brennvale {

class GuiRuntime;

namespace app {

class ApplicationKeyboardFocus final : private KeyboardFocusHost {
 public:
  struct Hooks {
    // Lets go of the target stream's held input, its game mouse and scaled
    // pointer; `reset_keyboard` also resets the window's input state.
    std::function<void(bool reset_keyboard)> release_stream_input;
  };

  ApplicationKeyboardFocus(GuiRuntime& runtime, Hooks hooks);
  ~ApplicationKeyboardFocus() override;

  // The focus as the input handlers read it.
  const StreamFocusState& state() const { return focus_; }
  const KeyboardTargetState& target() const { return state_; }
  // `want`: the event that asks means the window may take the keyboard.
  void Update(StreamView& view, bool want, int32_t display);
  void Release(bool reset_keyboard = false);
  bool Holds(const StreamView& view) const;
  // Lets go when the device's window holds the keyboard.
  void ReleaseFor(const std::string& remote_id);
  // The window's full-screen shortcut from the toolkit's keys: true when
  // taken (the toggle waits for the next tick).
  bool FullscreenShortcutAllowed(StreamView& view);
  // The shortcut's requests since the last take, from both paths.
  int32_t TakeFullscreenShortcutRequests();

 private:
  // KeyboardFocusHost
  bool ApplicationActive() override;
  bool IsKeyWindow(NativeView view) override;
  bool PointerInKeyWindow(NativeView view) override;
  void SetKeyboardCaptureTarget(std::function<bool()> predicate) override;
  void StopKeyboardCapturer() override;
  void ReleaseStreamInput(bool reset_keyboard) override;
  void ClearCommittedText() override {}
  void UpdateKeyGrab() override;
  void SetFocusedSession(const std::string& remote_id) override;
  void OfferLocalClipboard() override;
  bool SelectInputDisplay(FocusSession& session, int32_t display) override;
  void ClearGalleryFocus() override {}
  FocusSession* FindRemoteSession(const std::string& remote_id) override;

  FocusView MakeFocusView(StreamView& view);
  // The runtime's and the input handlers' copies of the target's state.
  void Publish();

  GuiRuntime& runtime_;
  Hooks hooks_;
  KeyboardTargetState state_;
  KeyboardFocusTarget target_;
  // Read by the capture predicate on the key reader's thread; set once.
  std::atomic<StreamViewPlatform*> platform_{nullptr};
  std::map<std::string, FocusSession> sessions_;
  StreamView* updating_ = nullptr;
  StreamFocusState focus_;
};

// The part of a stream-view host that forwards to the session runtime: the
// keyboard focus, keys through this side's keyboard controller (the native
// capture's or the toolkit's), session lookup and ending, and input sent to
// the session holding the keyboard.
class RuntimeStreamHost : public StreamViewHost, public StreamInputHost {
 public:
  explicit RuntimeStreamHost(GuiRuntime& runtime);

  // StreamViewHost
  const StreamFocusState& FocusState() override { return keyboard_.state(); }
  void UpdateKeyboardFocus(StreamView& view, bool want, int32_t display) override {
    keyboard_.Update(view, want, display);
  }
  void ReleaseKeyboardFocus() override { keyboard_.Release(); }
  bool HasKeyboardFocus(StreamView& view) override { return keyboard_.Holds(view); }
  void ReleaseHeldInputs(bool relative) override { input_.ReleaseHeldButtons(relative); }
  void ForgetEscapeRequest() override;
  StreamInput& Input() override { return input_; }
  std::shared_ptr<gui_detail::RemoteSession> FindRemoteSession(const std::string& remote_id) override;
  // Lets go of the keyboard first: a key-up sent just before the close
  // would otherwise be lost with the session.
  void OnStreamWindowClosed(const std::string& remote_id) override;
  ConfigCenter* Config() override;
  int SendControlData(Session& session, const std::string& text) override;
  void MuteRemoteSession(const std::shared_ptr<Session>& session) override;
  void UnmuteRemoteSession(const std::shared_ptr<Session>& session) override;
  // Each window's audio control follows its session.
  void SyncAudioPlayback() override;
  void SetDeviceClipboard(const std::string& device_key, bool enabled) override;
  void DropPeerFiles(Session& session) override;
  bool SaveRemoteDisplaySize(const std::string& device_key, const RemoteDisplayResolution& entry) override;
  void SendUnlockSubmit(Session& session, std::shared_ptr<std::string>& password, bool remember) override;
  void CancelUnlock(Session& session) override;
  // Every window shows the stored swap; the runtime swaps the keys it sends.
  void SyncSwapCtrlCmd() override;
  void ResetPointerState() override;
  // Lends the local microphone to the session's host, or takes it back.
  void ToggleSessionMicrophone(const std::shared_ptr<Session>& session) override;
  // Without the application's windows: logged once, and nothing opens.
  void OpenFileManager(const std::string& remote_id, bool local) override;
  void UpdateNativeStreamCursor(StreamView&) override {}
  float VideoInset(StreamView&, float, float) override { return 0; }
  bool OpenDisplayWindow(StreamView& view, uint32_t display) override;

  // StreamInputHost
  std::shared_ptr<gui_detail::RemoteSession> ControlledSession() override {
    return FindRemoteSession(keyboard_.state().keyboard_focus_device);
  }
  bool AcceptsInput(const gui_detail::RemoteSession&) override { return true; }
  // The display window holding the keyboard, -1 for the stream window.
  int32_t SelectedDisplayWindow() override {
    return keyboard_.state().keyboard_focus_active ? keyboard_.state().keyboard_focus_display : -1;
  }
  bool StreamWindowHoldsKeyboard() override { return keyboard_.state().keyboard_focus_active; }
  // Positions map unscaled; the scaled pointer moves its own.
  int32_t PointerSensitivityPercent() override { return 100; }
  bool KeyboardHookCapturing() override;
  void DrainCapturedKeyboardInput() override;
  void SyncShiftState(bool shift_held) override;
  bool RemoteKeyDown(int32_t key) override;
  void SendKey(int32_t key, bool pressed) override;
  void SendRemoteInput(RemoteAction& action, bool precise, float wheel) override;

 protected:
  // Lets go of the keyboard target's held input (ApplicationKeyboardFocus);
  // the views' host adds the game mouse and the scaled pointer.
  virtual void ReleaseStreamInput(bool reset_keyboard);

  GuiRuntime& runtime_;
  StreamInput input_;
  ApplicationKeyboardFocus keyboard_;
};

}  // namespace app
}  // namespace brennvale
