#pragma once

// The stream-view host over the session runtime, which also decides which
// window holds the keyboard (KeyboardFocusTarget): while a stream window
// does, the native keyboard capture takes the keys for its session and
// sends them to the host, desktop shortcuts included; without it the
// toolkit's key events go through the same keyboard controller. Main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "gui/stream/keyboard_focus_target.h"
#include "gui/stream/view/stream_view_host.h"
#include "gui/stream/view/stream_view_input.h"

namespace brennvale {

class GuiRuntime;

namespace app {

// The part of a stream-view host that forwards to the session runtime: the
// keyboard target and held keys, session lookup and ending, and input sent
// straight to the session holding the keyboard (no wall, sensitivity 100).
class RuntimeStreamHost : public StreamViewHost, public StreamInputHost {
 public:
  explicit RuntimeStreamHost(GuiRuntime& runtime);
  ~RuntimeStreamHost() override;

  // The gallery's hold of a device's input: its key, empty while it holds
  // none, and its end, which puts the session's own control switch back. A
  // window taking the keyboard ends the hold. Without them the gallery
  // holds nothing.
  void SetGalleryFocus(std::function<std::string()> held, std::function<void()> end) {
    gallery_held_ = std::move(held);
    gallery_end_ = std::move(end);
  }

  // StreamViewHost
  // The gallery's hold is read afresh: it changes outside the target.
  const StreamFocusState& FocusState() override;
  void UpdateKeyboardFocus(StreamView& view, bool want, int32_t display, bool take_key) override;
  void ReleaseKeyboardFocus() override;
  bool HasKeyboardFocus(StreamView& view) override;
  void ReleaseHeldInputs(bool relative) override { input_.ReleaseHeldButtons(relative); }
  StreamInput& Input() override { return input_; }
  // Super+F in the stream window holding the keyboard: counted for the
  // tick, which toggles the window's full screen (TakeFullscreenRequests).
  // While the native capture has the keys it counts the shortcut itself.
  bool HandleFullscreenShortcut(StreamView& view) override;
  std::shared_ptr<gui_detail::RemoteSession> FindRemoteSession(const std::string& remote_id) override;
  // Lets go of the keyboard first: a key-up sent just before the close
  // would otherwise be lost with the session.
  void OnStreamWindowClosed(const std::string& remote_id) override;
  void ResetSessionStatistics(const std::shared_ptr<Session>& session) override;
  ConfigCenter* Config() override;
  int SendControlData(Session& session, const std::string& text) override;
  bool SelectInputDisplay(StreamView& view, int32_t display) override;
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
  void UpdateDisplayNativeCursor(StreamView&, int32_t) override {}
  float VideoInset(StreamView&, float, float) override { return 0; }
  // Without windows of its own for displays: the application's views make them.
  bool OpenDisplayWindow(StreamView& view, uint32_t display) override;

  // StreamInputHost
  std::shared_ptr<gui_detail::RemoteSession> ControlledSession() override {
    return FindRemoteSession(focus_.keyboard_focus_device);
  }
  bool AcceptsInput(const gui_detail::RemoteSession&) override { return true; }
  // The display window holding the keyboard, -1 for the stream window.
  int32_t SelectedDisplayWindow() override { return focus_.keyboard_focus_active ? focus_.keyboard_focus_display : -1; }
  bool StreamWindowHoldsKeyboard() override { return focus_.keyboard_focus_active; }
  int32_t PointerSensitivityPercent() override { return 100; }
  // The native capture has the keys: the toolkit's key events are not sent.
  bool KeyboardHookCapturing() override;
  void DrainCapturedKeyboardInput() override;
  // The toolkit's keys go through the runtime's keyboard controller, the
  // one the native capture feeds: its heartbeat lists what they hold.
  void SyncShiftState(bool shift_held) override;
  bool RemoteKeyDown(int32_t key) override;
  void SendKey(int32_t key, bool pressed, bool shift_held) override;
  void SendRemoteInput(RemoteAction& action, bool precise, float wheel) override;

  // An Escape press went to the host since the last call, from the
  // toolkit's keys or the native capture: the game mouse's way out.
  bool TakeKeyboardEscapeRequested();
  // The full-screen shortcuts taken since the last call, both ways.
  int32_t TakeFullscreenRequests();
  const KeyboardTargetState& KeyboardTarget() const { return target_state_; }

 protected:
  GuiRuntime& runtime_;
  StreamInput input_;

 private:
  // What the keyboard target asks, over the session runtime and the views'
  // platform.
  class TargetHost final : public KeyboardFocusHost {
   public:
    explicit TargetHost(RuntimeStreamHost& host) : h_(host) {}
    bool ApplicationActive() override;
    bool IsKeyWindow(NativeView view) override;
    bool PointerInKeyWindow(NativeView view) override;
    void SetKeyboardCaptureTarget(std::function<bool()> predicate) override;
    void StopKeyboardCapturer() override;
    void ReleaseStreamInput(bool reset_keyboard) override;
    // The toolkit's keys commit no text here.
    void ClearCommittedText() override {}
    void UpdateKeyGrab() override;
    void SetFocusedSession(const std::string& remote_id) override;
    void OfferLocalClipboard() override;
    bool SelectInputDisplay(FocusSession& session, int32_t display) override;
    void ClearGalleryFocus() override;
    FocusSession* FindRemoteSession(const std::string& remote_id) override;

   private:
    RuntimeStreamHost& h_;
  };

  // The target's picture of a view: its session's flags and the window
  // asked about (display -1: the stream window).
  FocusView FocusViewOf(StreamView& view, int32_t display);
  std::string GalleryHeldKey() const { return gallery_held_ ? gallery_held_() : std::string(); }
  // The target's copy of the gallery's hold, before each change.
  void ReadGalleryFocus();
  // The runtime's keyboard flags and the input handlers' focus follow the
  // target after each change.
  void Publish();

  // The views' platform, set by the first view asking; the capture's thread
  // reads it through the predicate.
  std::atomic<StreamViewPlatform*> platform_{nullptr};
  std::function<std::string()> gallery_held_;
  std::function<void()> gallery_end_;
  KeyboardTargetState target_state_;
  TargetHost target_host_{*this};
  KeyboardFocusTarget target_{target_state_, target_host_};
  std::map<std::string, std::unique_ptr<FocusSession>> focus_sessions_;
  StreamFocusState focus_;
  // The view whose focus change is being applied, for the target's questions.
  StreamView* asking_view_ = nullptr;
};

}  // namespace app
}  // namespace brennvale
