#pragma once

// The application, runtime and window system as the stream views see
// them, recording each call in order: sent input as readable lines
// ("mouse flag=1 x=0.25 y=0.5 display=-1", "key 65 down", "text a"), the
// rest by name.

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/stream/view/stream_view.h"
#include "gui/stream/view/stream_view_host.h"
#include "gui/stream/view/stream_view_input.h"
#include "gui/stream/view/stream_view_upkeep.h"

namespace brennvale::app::testing {

class RecordingStreamViewPlatform : public StreamViewPlatform {
 public:
  std::shared_ptr<VideoRenderer> CreateVideoRenderer() override {
    calls.push_back("create renderer");
    return nullptr;
  }
  NativeView NativeViewOf(ui::StreamWindow&) override { return native_view; }
  NativeView NativeViewOf(ui::DisplayWindow&) override { return display_native_view; }
  NativeStreamCursors* NativeCursors() override { return native_cursors; }
  bool SetRelativeMouseCapture(ui::StreamWindow&, bool on) override {
    calls.push_back(on ? "relative capture on" : "relative capture off");
    if (on && relative_capture_result) captured = true;
    if (!on) captured = false;
    return !on || relative_capture_result;
  }
  std::optional<std::pair<double, double>> TakeRelativeMotion(ui::StreamWindow&) override {
    if (!captured || !reports_motion) return std::nullopt;
    return std::exchange(pending_motion, {0, 0});
  }
  std::vector<CapturedPointerButton> TakeCapturedButtons(ui::StreamWindow&) override {
    if (!captured) return {};
    return std::exchange(pending_buttons, {});
  }
  bool RelativeMotionAvailable(ui::StreamWindow&) override { return motion_available; }
  void DetachNativeStreamCursor(NativeView view) override { calls.push_back("detach cursor " + std::to_string(view)); }
  void PrepareWindowForClose(ui::StreamWindow& window) override {
    calls.push_back("prepare close");
    if (on_prepare_close) on_prepare_close(window);
  }
  bool ApplicationActive() override { return active; }
  bool IsKeyWindow(NativeView view) override { return view == key_window; }
  std::optional<ScreenPoint> PointerLocation() override { return pointer; }
  std::optional<ScreenRect> WindowFrame(NativeView view) override {
    auto it = frames.find(view);
    if (it == frames.end()) return std::nullopt;
    return it->second;
  }
  bool IsTopmostAt(NativeView view, ScreenPoint p) override {
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      if (frames.count(*it) && frames[*it].Contains(p)) return *it == view;
    }
    return false;
  }

  bool WarpPointer(NativeView view, float x, float y, float scale) override {
    calls.push_back("warp " + std::to_string(view) + " " + std::to_string(int(x)) + " " + std::to_string(int(y)));
    warp_scale = scale;
    return warp_result;
  }

  void ActivateWindow(NativeView view) override { calls.push_back("activate " + std::to_string(view)); }

  std::vector<std::string> calls;
  std::function<void(ui::StreamWindow&)> on_prepare_close;
  bool warp_result = true;
  float warp_scale = 0;  // of the last warp
  bool relative_capture_result = true;
  bool captured = false;  // a capture on holds the pointer
  bool motion_available = true;  // what RelativeMotionAvailable answers
  bool reports_motion = true;  // false: a capture that reports nothing
  std::pair<double, double> pending_motion{0, 0};
  std::vector<CapturedPointerButton> pending_buttons;  // taken by the capture
  bool active = true;
  NativeView key_window = 0;
  NativeView native_view = 0;  // of every stream window
  NativeView display_native_view = 0;  // of every display window
  NativeStreamCursors* native_cursors = nullptr;
  std::optional<ScreenPoint> pointer;
  std::map<NativeView, ScreenRect> frames;
  std::vector<NativeView> stacking;  // back to front
};

class RecordingStreamViewHost : public StreamViewHost, public StreamInputHost, public StreamViewUpkeepHost {
 public:
  RecordingStreamViewHost() : input(*this) {}

  // StreamViewHost
  const StreamFocusState& FocusState() override { return focus; }
  void UpdateKeyboardFocus(StreamView& view, bool want, int32_t display, bool take_key) override {
    calls.push_back(std::string("update focus ") + (want ? "want" : "leave") + " " + std::to_string(display) +
                    (take_key ? "" : " passing"));
    if (focus_follows) {
      focus.keyboard_focus_active = want;
      focus.keyboard_focus_display = display;
      if (want) focus.keyboard_focus_device = view.session().remote_id;
    }
  }
  void ReleaseKeyboardFocus() override {
    calls.push_back("release focus");
    input.ReleaseHeldButtons(false);
    for (const int32_t key : std::vector<int32_t>(keys_down.begin(), keys_down.end())) SendKey(key, false, false);
    focus.keyboard_focus_active = false;
    focus.keyboard_focus_device.clear();
  }
  bool HasKeyboardFocus(StreamView&) override { return has_keyboard_focus; }
  void ReleaseHeldInputs(bool relative) override {
    calls.push_back(relative ? "release held, relative" : "release held");
    input.ReleaseHeldButtons(relative);
  }
  StreamInput& Input() override { return input; }
  bool UpdateGameMouseCapture(StreamView&) override {
    calls.push_back("game mouse");
    return game_mouse_forwards;
  }
  bool TakeRelativeMotion(StreamView&) override {
    calls.push_back("relative motion");
    return relative_motion_forwards;
  }
  bool BeginScaledPointer(StreamView&, bool, float, float) override { return scaled_pointer_forwards; }
  std::shared_ptr<Session> FindRemoteSession(const std::string& id) override {
    for (auto& s : sessions) {
      if (s->remote_id == id) return s;
    }
    return nullptr;
  }
  void OnStreamWindowClosed(const std::string& id) override {
    calls.push_back("end session " + id);
    if (auto s = FindRemoteSession(id)) s->closing.store(true);
  }
  void StopMicrophoneFor(Session& s) override { calls.push_back("stop microphone " + s.remote_id); }
  void ResetSessionStatistics(const std::shared_ptr<Session>& s) override {
    calls.push_back("reset statistics " + s->remote_id);
  }
  StreamView* FindStreamView(const std::string& id) override {
    if (!views) return nullptr;
    auto it = views->find(id);
    return it == views->end() ? nullptr : &it->second;
  }
  bool UiStateExists() override { return views != nullptr; }
  void SyncRemoteCursor(StreamView& view) override { calls.push_back("sync cursor " + view.session().remote_id); }
  bool HandleFullscreenShortcut(StreamView&) override {
    calls.push_back("fullscreen shortcut");
    return true;
  }
  void RefreshStreamWindowState(ui::StreamWindow&) override { calls.push_back("refresh window state"); }
  void RequestStreamRedraw(Session& s) override {
    calls.push_back("redraw " + s.remote_id);
    s.view_refresh.store(true);
  }
  void PostToUi(std::function<void()> task) override { posted.push_back(std::move(task)); }
  struct PointSend {
    std::string remote_id;
    std::vector<std::string> paths;
    int32_t x = 0, y = 0;
    std::function<void()> failure;
  };
  bool SendFilesToPoint(const std::string& id, std::vector<std::string> paths, int32_t x, int32_t y,
                        std::function<void()> failure) override {
    point_sends.push_back({id, std::move(paths), x, y, std::move(failure)});
    return point_send_result;
  }
  std::vector<PointSend> point_sends;
  bool point_send_result = true;
  void RunPosted() {
    while (!posted.empty()) {
      auto task = std::move(posted.front());
      posted.pop_front();
      task();
    }
  }

  // The window's controls.
  ConfigCenter* Config() override { return config; }
  int32_t Language() override { return language; }
  std::vector<StreamView*> AllStreamViews() override { return views ? ViewList(*views) : std::vector<StreamView*>{}; }
  int SendControlData(Session& s, const std::string& text) override {
    control_sent.push_back(s.remote_id + " " + text);
    return control_send_result;
  }
  bool SelectInputDisplay(StreamView& view, int32_t display) override {
    calls.push_back("select input display " + std::to_string(display) + " of " + view.session().remote_id);
    return control_send_result == 0;
  }
  void MuteRemoteSession(const std::shared_ptr<Session>& s) override {
    calls.push_back("mute " + s->remote_id);
    s->audio_wanted.store(false);
  }
  void UnmuteRemoteSession(const std::shared_ptr<Session>& s) override {
    calls.push_back("unmute " + s->remote_id);
    s->audio_wanted.store(true);
  }
  void SyncAudioPlayback() override { calls.push_back("sync audio"); }
  void ToggleSessionMicrophone(const std::shared_ptr<Session>& s) override {
    calls.push_back("toggle microphone " + s->remote_id);
  }
  void OpenFileManager(const std::string& id, bool local) override {
    calls.push_back("open file manager " + id + (local ? " local" : ""));
  }
  void SetDeviceClipboard(const std::string& key, bool enabled) override {
    calls.push_back("device clipboard " + key + (enabled ? " on" : " off"));
    for (auto& s : sessions) {
      if (s->device_key == key) s->clipboard_allowed.store(enabled);
    }
  }
  void DropPeerFiles(const std::string& id) override { calls.push_back("drop peer files " + id); }
  bool SaveRemoteDisplaySize(const std::string& key, const RemoteDisplayResolution& e) override {
    calls.push_back("save display size " + key + " " + e.display_key + " " + std::to_string(e.width) + "x" +
                    std::to_string(e.height));
    return save_display_size_result;
  }
  void SendUnlockSubmit(Session& s, std::shared_ptr<std::string>& password, bool remember) override {
    calls.push_back("unlock submit " + s.remote_id + (remember ? " remember" : ""));
    unlock_passwords.push_back(*password);
    last_unlock_secret = password;
  }
  void CancelUnlock(Session& s) override { calls.push_back("cancel unlock " + s.remote_id); }
  void SyncSwapCtrlCmd() override { calls.push_back("sync swap"); }
  void ResetPointerState() override { calls.push_back("reset pointer state"); }
  void UpdateNativeStreamCursor(StreamView& view) override {
    calls.push_back("native cursor " + view.session().remote_id);
  }
  void UpdateDisplayNativeCursor(StreamView& view, int32_t display) override {
    calls.push_back("native cursor " + view.session().remote_id + " display " + std::to_string(display));
  }
  float VideoInset(StreamView&, float, float) override { return video_inset; }
  bool OpenDisplayWindow(StreamView& view, uint32_t display) override {
    calls.push_back("open display window " + std::to_string(display));
    view.display_windows.try_emplace(display);
    return true;
  }

  // StreamInputHost
  std::shared_ptr<Session> ControlledSession() override { return FindRemoteSession(focus.keyboard_focus_device); }
  bool AcceptsInput(const Session&) override { return accepts_input; }
  int32_t SelectedDisplayWindow() override { return selected_display_window; }
  bool StreamWindowHoldsKeyboard() override { return focus.keyboard_focus_active; }
  int32_t PointerSensitivityPercent() override { return sensitivity; }
  bool KeyboardHookCapturing() override { return hook_capturing; }
  void DrainCapturedKeyboardInput() override { sent.push_back("drain keys"); }
  void SyncShiftState(bool shift) override {
    if (shift) sent.push_back("shift held");
  }
  bool RemoteKeyDown(int32_t key) override { return keys_down.count(key) != 0; }
  void SendKey(int32_t key, bool pressed, bool shift) override {
    if (pressed) {
      keys_down.insert(key);
    } else {
      keys_down.erase(key);
    }
    sent.push_back("key " + std::to_string(key) + (pressed ? " down" : " up") + (shift ? ", shift held" : ""));
  }
  void SendRemoteInput(RemoteAction& a, bool precise, float wheel) override {
    char line[160];
    if (a.Is(RemoteActionType::TextInput)) {
      sent.push_back("text " + a.text);
      return;
    }
    if (a.mouse.flag == 7 || a.mouse.flag == 8) {
      std::snprintf(line, sizeof line, "wheel flag=%u amount=%g precise=%d", a.mouse.flag, wheel, precise ? 1 : 0);
    } else {
      std::snprintf(line, sizeof line, "mouse flag=%u x=%g y=%g display=%d%s", a.mouse.flag, a.mouse.x, a.mouse.y,
                    a.display, a.mouse.relative ? " relative" : "");
    }
    sent.push_back(line);
  }

  // StreamViewUpkeepHost
  std::vector<std::shared_ptr<Session>> RemoteSessions() override { return sessions; }
  void InitializeStreamWindow(StreamView& view) override {
    calls.push_back("initialize " + view.session().remote_id);
    BindStreamCallbacksHook(view);
  }
  void SyncStreamWindow(StreamView& view) override { calls.push_back("sync " + view.session().remote_id); }
  void SyncDisplayWindows(StreamView& view) override { calls.push_back("sync displays " + view.session().remote_id); }
  void SaveSize(StreamView& view) override { calls.push_back("save size " + view.session().remote_id); }

  std::function<void(StreamView&)> BindStreamCallbacksHook = [](StreamView&) {};
  ConfigCenter* config = nullptr;
  int32_t language = 0;
  int control_send_result = 0;
  bool save_display_size_result = true;
  float video_inset = 0;
  std::vector<std::string> control_sent;  // "<remote id> <json>"
  std::vector<std::string> unlock_passwords;
  std::weak_ptr<std::string> last_unlock_secret;
  StreamInput input;
  StreamFocusState focus;
  bool focus_follows = true;
  bool has_keyboard_focus = true;
  bool game_mouse_forwards = true;
  bool relative_motion_forwards = true;
  bool scaled_pointer_forwards = true;
  bool accepts_input = true;
  bool hook_capturing = false;
  int32_t selected_display_window = -1;
  int32_t sensitivity = 100;
  std::set<int32_t> keys_down;
  std::vector<std::shared_ptr<Session>> sessions;
  StreamViews* views = nullptr;
  std::deque<std::function<void()>> posted;
  std::vector<std::string> calls;
  std::vector<std::string> sent;
};

}  // namespace brennvale::app::testing
