#pragma once

// Which stream view holds the keyboard, and the keys it holds down on the
// remote side: taking the focus names the input target, letting it go sends
// the up of every held button and key first. Main thread.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "gui/application/stream_view_host.h"
#include "gui/application/stream_view_input.h"

namespace brennvale {

class GuiRuntime;

namespace app {

class StreamKeyboardFocus {
 public:
  StreamKeyboardFocus(GuiRuntime& runtime, StreamInput& input) : runtime_(runtime), input_(input) {}

  const StreamFocusState& state() const { return focus_; }
  void Update(StreamView& view, bool want, int32_t display);
  void Release();
  bool Holds(const StreamView& view) const;
  // Lets go when the device's window held the keyboard.
  void ReleaseFor(const std::string& remote_id);
  bool KeyDown(int32_t key) const { return keys_down_.count(key) != 0; }
  void SendKey(int32_t key, bool pressed);
  // Keeps the remote Shift in step with the local one.
  void SyncShift(bool shift_held);
  // An Escape press went out since the last call: the game mouse's release.
  bool TakeEscapeRequested() { return std::exchange(escape_requested_, false); }

 private:
  GuiRuntime& runtime_;
  StreamInput& input_;
  StreamFocusState focus_;
  std::set<int32_t> keys_down_;
  bool escape_requested_ = false;
};

// The part of a stream-view host that forwards to the session runtime: the
// keyboard focus and held keys, session lookup and ending, and input sent
// straight to the session holding the keyboard (no wall, no keyboard hook,
// sensitivity 100).
class RuntimeStreamHost : public StreamViewHost, public StreamInputHost {
 public:
  explicit RuntimeStreamHost(GuiRuntime& runtime) : runtime_(runtime), input_(*this), keyboard_(runtime, input_) {}

  // StreamViewHost
  const StreamFocusState& FocusState() override { return keyboard_.state(); }
  void UpdateKeyboardFocus(StreamView& view, bool want, int32_t display) override {
    keyboard_.Update(view, want, display);
  }
  void ReleaseKeyboardFocus() override { keyboard_.Release(); }
  bool HasKeyboardFocus(StreamView& view) override { return keyboard_.Holds(view); }
  void ReleaseHeldInputs(bool relative) override { input_.ReleaseHeldButtons(relative); }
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
  void DropPeerFiles(const std::string& remote_id) override;
  bool SaveRemoteDisplaySize(const std::string& device_key, const RemoteDisplayResolution& entry) override;
  void SendUnlockSubmit(Session& session, std::shared_ptr<std::string>& password, bool remember) override;
  void CancelUnlock(Session& session) override;
  // Every window shows the stored swap; keys are sent unswapped here.
  void SyncSwapCtrlCmd() override;
  void ResetPointerState() override;
  // Lends the local microphone to the session's host, or takes it back.
  void ToggleSessionMicrophone(const std::shared_ptr<Session>& session) override;
  // Not in this application yet: the remote file browser, the native
  // cursor and inset.
  void OpenFileManager(const std::string& remote_id, bool local) override;
  void UpdateNativeStreamCursor(StreamView&) override {}
  float VideoInset(StreamView&, float, float) override { return 0; }
  // Without windows of its own for displays: the application's views make them.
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
  int32_t PointerSensitivityPercent() override { return 100; }
  bool KeyboardHookCapturing() override { return false; }
  void DrainCapturedKeyboardInput() override {}
  void SyncShiftState(bool shift_held) override { keyboard_.SyncShift(shift_held); }
  bool RemoteKeyDown(int32_t key) override { return keyboard_.KeyDown(key); }
  void SendKey(int32_t key, bool pressed) override { keyboard_.SendKey(key, pressed); }
  void SendRemoteInput(RemoteAction& action, bool precise, float wheel) override;

 protected:
  GuiRuntime& runtime_;
  StreamInput input_;
  StreamKeyboardFocus keyboard_;
};

}  // namespace app
}  // namespace brennvale
