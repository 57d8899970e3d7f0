/*
 * Carries out what a user does in a stream window: unlocking, the game mouse, clipboard,
 * sensitivity, displays, privacy, video, resolution, audio and window state.
 * BindStreamWindowActions connects the window's callbacks to the On... handlers, which check the
 * session's atomics, then act through the host, the platform or the config. Commands to the remote
 * side are built as a RemoteAction and go out through SendAction, where 0 means sent. Settings are
 * saved before any window or session takes them over, so a failed save leaves the old value in
 * force. Session fields that are not atomic are touched under their own lock, and privacy and
 * resolution requests are marked pending before they are sent and unmarked if sending fails.
 */
#include "gui/stream/view/stream_window_actions.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "config_center/config_center.h"
#include "gui/stream/game_mouse_capture.h"
#include "gui/stream/stream_display_tabs.h"
#include "gui/stream/stream_window_sync.h"
#include "i18n/translation.h"
#include "logging/app_logger.h"
#include "trust/secret_wipe.h"

namespace brennvale::app {
namespace {

using Session = StreamView::Session;

// Both texts are lookup keys: Tr passes them through LookupTranslation with the host's language
// before they are shown.
constexpr char kSaveFailed[] = "保存失败，请重试";
constexpr char kGameMouseFailed[] = "无法捕获游戏鼠标";

// The window's relative capture through the view's platform.
class ViewMouseCapture final : public RelativeMouseCapture {
 public:
  // Holds the view by reference. The two functions that create one keep it on their stack for a
  // single call, so the view outlives it.
  explicit ViewMouseCapture(StreamView& view) : view_(view) {}
  bool SetRelativeMouseCapture(bool on) override {
    return view_.platform.SetRelativeMouseCapture(*view_.window(), on);
  }
  std::optional<std::pair<double, double>> TakeRelativeMouseMotion() override {
    return view_.platform.TakeRelativeMotion(*view_.window());
  }

 private:
  StreamView& view_;
};

const std::string& Tr(StreamViewHost& host, const char* text) { return LookupTranslation(text, host.Language()); }

// A peer alone is not enough: the status must be 1 as well. The two atomics are read one after the
// other, not as one snapshot.
bool Connected(const Session& s) { return s.peer.load() != nullptr && s.status.load() == 1; }

// The keyboard focus is this view's own window and the session takes input.
bool GameMouseAllowed(StreamView& view, StreamViewHost& host) {
  // Display -1 stands for the view's main window, as opposed to one of its display windows.
  // Callers that want the focus here must call UpdateKeyboardFocus first, since this only reads
  // the result.
  const StreamFocusState& f = host.FocusState();
  const Session& s = view.session();
  return !f.focus_release_active && f.keyboard_focus_active && f.keyboard_focus_display == -1 &&
         s.window_wanted.load() && !s.view_only.load() && f.keyboard_focus_device == s.remote_id;
}

// Matches by device key, so two windows on the same device both get the call, the one the user
// acted in included when the host lists it.
template <typename Fn>
void ForEachViewOfDevice(StreamViewHost& host, const std::string& device_key, Fn&& fn) {
  for (StreamView* other : host.AllStreamViews()) {
    if (other->session().device_key == device_key) fn(*other->window());
  }
}

// An action that serializes to nothing is reported as -1, so callers treat it like a failed send
// and undo their pending marks.
int SendAction(StreamViewHost& host, Session& s, const RemoteAction& action) {
  const std::string text = SerializeRemoteAction(action);
  return text.empty() ? -1 : host.SendControlData(s, text);
}

// The default refuses, so returning an empty choice sends nothing.
struct PrivacyChoice {
  bool allowed = false;
  int32_t flag = 0;
};

// Picks the command flag from the host's last status: 3 to relock, 2 when that status shows
// privacy active, 1 otherwise. The caller holds privacy_lock, so the status and the pending mark
// are judged together.
PrivacyChoice ChoosePrivacyCommand(const Session& s, bool relock, uint64_t now) REQUIRES(s.privacy_lock) {
  const PrivacyStatusPayload& st = s.privacy_status;
  const bool pending = s.privacy_command_pending;
  const bool stale = pending && now - s.privacy_command_sent_at > kPrivacyCommandStaleMs;
  // Fresh takes three things: a valid status, no older than kPrivacyStatusFreshMs, from a host
  // that reports support.
  const bool fresh = s.privacy_status_valid && now - s.privacy_status_time <= kPrivacyStatusFreshMs && st.supported;
  if (relock) {
    // A relock may follow a command that has gone unanswered for kPrivacyCommandStaleMs, while the
    // ordinary toggle below is refused as long as any command is pending.
    const bool waited = !pending || now - s.privacy_command_sent_at >= kPrivacyCommandStaleMs;
    return {s.privacy_status_valid && fresh && waited, 3};
  }
  // A valid status must be fresh and not in state 5. An invalid one passes here, and the last
  // known fields then decide: flag 2 can still go out, flag 1 cannot.
  if (stale || (s.privacy_status_valid && (!fresh || st.state == 5))) return {};
  const bool host_active = st.overlay_active || st.remote_paused || (st.state >= 2 && st.state <= 5);
  if (host_active) return {!pending, 2};
  return {!pending && s.privacy_status_valid, 1};
}

// The choice and the pending mark are made under one lock, so a second toggle arriving during the
// send finds the first one pending. The lock is released before SendAction and taken again only to
// undo a failure.
void SendPrivacyCommand(StreamViewHost& host, Session& s, bool relock) {
  RemoteAction action;
  action.SetType(RemoteActionType::PrivacyCommand);
  action.privacy_command.block_local_input = true;
  {
    std::lock_guard lock(s.privacy_lock);
    const uint64_t now = gui_detail::TickMilliseconds();
    const PrivacyChoice choice = ChoosePrivacyCommand(s, relock, now);
    if (!s.host_supports_privacy || !choice.allowed) return;
    action.privacy_command.flag = choice.flag;
    s.privacy_command_pending = true;
    s.privacy_command_sent_at = now;
    // Records which status revision the command was based on.
    s.privacy_command_revision = s.privacy_status.revision;
  }
  if (SendAction(host, s, action) == 0) return;
  {
    std::lock_guard lock(s.privacy_lock);
    s.privacy_command_pending = false;
    // After a failed toggle the status no longer counts as valid, so flag 1 is refused until a new
    // status arrives. A failed relock leaves the status as it was.
    if (!relock) s.privacy_status_valid = false;
  }
  BV_LOG_WARN("Privacy command send failed");
}

// The wanted size of the view's display at the listed index, when the
// host lists it; none while a change is pending.
struct ResolutionPlan {
  // Its request id stays 0 until OnResolutionSelected assigns one, which happens only when the
  // change is really to be sent.
  DisplayResolutionChange change;
  std::optional<RemoteDisplayResolution> remember;  // already current: only remembered
};

// The index must already be within the entry's resolutions; OnResolutionSelected checks that. The
// size comes from the view's copy of the display, the permission from the session's current list,
// so a size the host no longer lists gives no plan.
std::optional<ResolutionPlan> PlanResolution(Session& s, const StreamView& view, size_t index)
    REQUIRES(s.display_lock) {
  const auto [width, height] = view.display_entry.resolutions[index];
  const int32_t display = s.selected_display.load();
  if (s.resolution_pending) return std::nullopt;
  const DisplaySize wanted{int32_t(width), int32_t(height)};
  for (const DisplayResolutionEntry& e : s.display_resolutions) {
    // Id and key must both match: an id that now belongs to a display with another key is passed
    // over.
    if (e.display_id != display || e.display_key != view.display_entry.key) continue;
    if (std::find(e.modes.begin(), e.modes.end(), wanted) == e.modes.end()) continue;
    ResolutionPlan plan;
    plan.change = {display, e.display_key, wanted.width, wanted.height, 0, false};
    // The display already has this size, so there is nothing to request. The entry's pixel size is
    // carried along for saving.
    if (e.width == wanted.width && e.height == wanted.height) {
      plan.remember = RemoteDisplayResolution{e.display_key,  e.width,        e.height,
                                              e.pixel_width, e.pixel_height, e.has_pixel_size};
    }
    return plan;
  }
  return std::nullopt;
}

// Never returns 0, also on wrap-around: 0 gives 1, 7 gives 8, and UINT32_MAX gives 1 again.
uint32_t NextResolutionRequestId(uint32_t last) { return last == 0 || last == UINT32_MAX ? 1 : last + 1; }

// The clipboard permission, mouse sensitivity and key swap are shared by all devices, while the
// clipboard switch comes from the session and the wheel sensitivity is stored per device. The
// change handlers update windows along the same split.
void SetStoredSettings(ui::StreamWindow& w, const ConfigCenter& config, const Session& s) {
  w.set_clipboard_sync_allowed(config.IsClipboardSyncEnabled());
  w.set_clipboard_sync_enabled(s.clipboard_allowed.load());
  w.set_mouse_sensitivity_percent(float(config.GetMouseSensitivity()));
  w.set_wheel_sensitivity_percent(float(config.GetDeviceWheelSensitivity(s.device_key)));
  w.set_swap_ctrl_cmd(config.IsSwapMacosCtrlCmd());
}

}  // namespace

// The custom deleter wipes the copy when the last shared owner lets go, so the text is cleared
// however long the sending side keeps it. Pass the pointer on rather than copying the string out
// of it.
std::shared_ptr<std::string> MakeUnlockSecret(const std::string& text) {
  return std::shared_ptr<std::string>(new std::string(text), [](std::string* secret) {
    trust::Wipe(*secret);
    delete secret;
  });
}

// The limit counts bytes, not characters, so a password in a multi-byte script reaches it sooner.
// One that is too long is dropped without a message.
void OnUnlockSubmitted(StreamView& view, StreamViewHost& host, const std::string& password, bool remember) {
  if (password.size() > kMaxUnlockPasswordBytes) return;
  std::shared_ptr<std::string> secret = MakeUnlockSecret(password);
  host.SendUnlockSubmit(view.session(), secret, remember);
}

// Gathers the focus state for the shared routine of the same name. That call needs its
// ::brennvale:: prefix, because the plain name would find this overload's namespace first.
void ReleaseGameMouse(StreamView& view, StreamViewHost& host) {
  const StreamFocusState& f = host.FocusState();
  GameMouseContext context;
  context.keyboard_target = f.keyboard_focus_device == view.session().remote_id;
  context.gallery_expanded = !f.hub_focus_key.empty();
  context.release_held_inputs = [&host](int) { host.ReleaseHeldInputs(true); };
  ViewMouseCapture capture(view);
  ::brennvale::ReleaseGameMouse(*view.window(), capture, context);
}

// One step of the game mouse: false when the shared update returns anything but 1, true otherwise.
// Buttons and wheel are forwarded only when the capture is still held after that update.
bool RunGameMouse(StreamView& view, StreamViewHost& host, GameMouseState& state, bool escape_requested,
                  float sensitivity_percent, const std::function<void(int32_t dx, int32_t dy)>& send_relative) {
  const StreamFocusState& f = host.FocusState();
  GameMouseContext context;
  // Points at this function's own copy of the flag, so a change made through the pointer does not
  // reach the caller.
  context.escape_requested = &escape_requested;
  context.sensitivity_percent = sensitivity_percent;
  context.keyboard_target = f.keyboard_focus_device == view.session().remote_id;
  context.gallery_expanded = !f.hub_focus_key.empty();
  context.send_relative = send_relative;
  context.release_held_inputs = [&host](int) { host.ReleaseHeldInputs(true); };
  ViewMouseCapture capture(view);
  ui::StreamWindow& w = *view.window();
  if (::brennvale::UpdateGameMouseCapture(w, state, capture, context) != 1) return false;
  if (!w.get_game_mouse_captured()) return true;
  // The held pointer's buttons and wheel never reach the window: they go
  // to the host from here, as relative input like the motion.
  for (const CapturedPointerButton& b : view.platform.TakeCapturedButtons(w)) {
    // Button 0 marks a wheel entry, which carries its movement in wheel_dx and wheel_dy. Any other
    // number is a button going down or up.
    if (b.button == 0) {
      host.Input().SendPointerWheel(b.shift, false, true, b.wheel_dx, b.wheel_dy, 0, 0);
    } else {
      host.Input().SendPointerButton(b.button, b.pressed ? StreamInput::kDown : StreamInput::kUp, b.shift, true, 0, 0);
    }
  }
  return true;
}

// Switching off works whatever the session supports; switching on needs relative mouse support and
// the keyboard focus. This only enters the mode: the pointer itself is taken later, in
// OnCapturePointer.
void OnToggleGameMouse(StreamView& view, StreamViewHost& host) {
  ui::StreamWindow& w = *view.window();
  if (w.get_game_mouse_mode()) {
    ReleaseGameMouse(view, host);
    return;
  }
  if (!view.session().supports_relative_mouse.load()) return;
  host.UpdateKeyboardFocus(view, true, -1, true);
  if (!GameMouseAllowed(view, host)) return;
  // Keys and buttons still held are let go before the mode changes, so that none stays pressed on
  // the host once input takes the relative path.
  host.ReleaseHeldInputs(false);
  w.invoke_release_all_buttons();
  host.ResetPointerState();
  w.set_game_mouse_mode(true);
}

// Takes the pointer for a window already in game mouse mode. The coordinates only decide whether
// the point maps to the remote side; if it does not, the request is ignored without an error.
void OnCapturePointer(StreamView& view, StreamViewHost& host, float x, float y) {
  ui::StreamWindow& w = *view.window();
  host.UpdateKeyboardFocus(view, true, -1, true);
  if (!GameMouseAllowed(view, host) || !w.get_game_mouse_mode() || !view.session().supports_relative_mouse.load())
    return;
  if (!host.Input().MapPointerToRemote(view.session(), false, x, y)) return;
  StreamViewPlatform& platform = view.platform;
  // The pointer is taken only where the way out is there: the window holds
  // the keyboard (for the release key) and the motion can be read.
  const bool key_window = platform.IsKeyWindow(platform.NativeViewOf(w));
  if (key_window && platform.RelativeMotionAvailable(w) && platform.SetRelativeMouseCapture(w, true)) {
    // A trial read: its motion is discarded, and only the fact that it could be read counts.
    // Without it the pointer would be held while no movement reached the host.
    if (platform.TakeRelativeMotion(w)) {
      view.mouse_capture.marker = false;
      w.set_game_mouse_captured(true);
      return;
    }
    // The platform capture succeeded but is of no use, so it is given back before the failure is
    // reported.
    platform.SetRelativeMouseCapture(w, false);
  }
  BV_LOG_WARN("Game mouse of {} not captured ({})", view.session().remote_id,
              key_window ? "no relative motion" : "the window does not hold the keyboard");
  ReleaseGameMouse(view, host);
  w.invoke_show_toast(Tr(host, kGameMouseFailed));
}

// Resets the capture only in phases 2 and 4; in the others the request changes nothing. An
// exit_edge of -1 means no edge.
void OnPointerLockReset(StreamView& view) {
  StreamView::MouseCapture& c = view.mouse_capture;
  if (c.phase != 2 && c.phase != 4) return;
  c.phase = 0;
  c.last_x = c.last_y = 0;
  c.exit_edge = -1;
}

// Saves first, then tells the host, then updates each window of the device and clears its error.
// If saving fails, only this window shows the error and the sync stays as it was.
void OnToggleDeviceClipboard(StreamView& view, StreamViewHost& host) {
  Session& s = view.session();
  ui::StreamWindow& w = *view.window();
  if (s.view_only.load() || !w.get_clipboard_sync_allowed()) return;
  const bool enabled = !s.clipboard_allowed.load();
  ConfigCenter* config = host.Config();
  if (!config || config->SetClipboardDisabledDevices(s.device_key, enabled) != 0) {
    w.set_clipboard_error_text(Tr(host, kSaveFailed));
    return;
  }
  host.SetDeviceClipboard(s.device_key, enabled);
  ForEachViewOfDevice(host, s.device_key, [enabled](ui::StreamWindow& other) {
    other.set_clipboard_sync_enabled(enabled);
    other.set_clipboard_error_text("");
  });
}

// Mouse sensitivity is shared by all views, wheel sensitivity by those of one device. With 100 and
// 100 stored, 150 and 100 sets the mouse value in every stream window and resets the pointer
// state, while 100 and 80 touches only this device's windows.
void OnSensitivityChanged(StreamView& view, StreamViewHost& host, int32_t mouse, int32_t wheel) {
  const Session& s = view.session();
  ui::StreamWindow& w = *view.window();
  ConfigCenter* config = host.Config();
  // Without a config both values count as 100, so asking for 100 and 100 does nothing and anything
  // else ends in the save error.
  const int32_t stored_mouse = config ? config->GetMouseSensitivity() : 100;
  const int32_t stored_wheel = config ? config->GetDeviceWheelSensitivity(s.device_key) : 100;
  if (mouse == stored_mouse && wheel == stored_wheel) return;
  if (!config || config->SetPointerSensitivity(s.device_key, mouse, wheel) != 0) {
    // The controls go back to the stored values, so the window does not show a setting that was
    // never saved.
    w.set_mouse_sensitivity_percent(float(stored_mouse));
    w.set_wheel_sensitivity_percent(float(stored_wheel));
    w.set_sensitivity_error_text(Tr(host, kSaveFailed));
    return;
  }
  const bool mouse_changed = mouse != stored_mouse;
  if (mouse_changed) {
    for (StreamView* other : host.AllStreamViews()) other->window()->set_mouse_sensitivity_percent(float(mouse));
  }
  ForEachViewOfDevice(host, s.device_key, [wheel](ui::StreamWindow& other) {
    other.set_wheel_sensitivity_percent(float(wheel));
    other.set_sensitivity_error_text("");
  });
  if (mouse_changed) host.ResetPointerState();
}

// No config reads as not swapped: turning the swap off is then a no-op, and turning it on fails
// and puts the switch back.
void OnSwapCtrlCmdChanged(StreamView& view, StreamViewHost& host, bool swap) {
  ui::StreamWindow& w = *view.window();
  ConfigCenter* config = host.Config();
  const bool stored = config && config->IsSwapMacosCtrlCmd();
  if (swap == stored) return;
  if (!config || config->SetSwapMacosCtrlCmd(swap) != 0) {
    w.set_swap_ctrl_cmd(stored);
    w.set_sensitivity_error_text(Tr(host, kSaveFailed));
    return;
  }
  w.set_sensitivity_error_text("");
  host.SyncSwapCtrlCmd();
}

void OnRemoteUpdateDismissed(StreamView& view) {
  Session& s = view.session();
  std::lock_guard lock(s.host_info_lock);
  s.remote_update_dismissed = true;
}

// Lends the view's size to the shared routine and copies back what it leaves there. The centring
// count goes in but is not read back.
void RememberWindowSize(StreamView& view) {
  ui::StreamWindow& w = *view.window();
  StreamWindowFrameState state;
  state.centering_ticks_left = view.centre_attempts;
  state.window_size[0] = uint32_t(view.window_width);
  state.window_size[1] = uint32_t(view.window_height);
  ::brennvale::RememberWindowSize(w, state, w.get_window_transitioning());
  view.window_width = int32_t(state.window_size[0]);
  view.window_height = int32_t(state.window_size[1]);
}

// This implementation always reports success; OnFullscreenToggled skips its redraw request when
// the answer is false.
bool StreamViewHost::SetStreamFullscreen(StreamView& view, bool on) {
  view.window()->window().set_fullscreen(on);
  return true;
}

void StreamViewHost::MinimizeStreamWindow(StreamView& view) {
  const ui::WindowHandle window = view.window()->window();
  // Fullscreen is left before minimizing, so the window is not fullscreen when it is restored.
  if (window.is_fullscreen()) window.set_fullscreen(false);
  window.set_minimized(true);
}

void OnMinimizeRequested(StreamView& view, StreamViewHost& host) {
  RememberWindowSize(view);
  host.MinimizeStreamWindow(view);
}

// Ignored while a transition is running. The relative capture is dropped and the size remembered
// before the switch, because afterwards the window has its new size.
void OnFullscreenToggled(StreamView& view, StreamViewHost& host) {
  ui::StreamWindow& w = *view.window();
  if (w.get_window_transitioning()) return;
  view.platform.SetRelativeMouseCapture(w, false);
  view.mouse_capture.relative_active = false;
  view.mouse_capture.phase = 0;
  RememberWindowSize(view);
  host.RefreshStreamWindowState(w);
  if (!host.SetStreamFullscreen(view, !w.get_fullscreen())) return;
  host.RequestStreamRedraw(view.session());
}

// Returns true only when the shared routine accepts the switch, and selected_display changes only
// then. The host info lock covers just the count, so it is not held while the switch is sent.
bool SwitchStreamDisplay(StreamView& view, StreamViewHost& host, uint32_t display) {
  Session& s = view.session();
  const StreamFocusState& f = host.FocusState();
  DisplaySwitchContext context;
  context.has_peer = s.peer.load() != nullptr;
  context.peer_closing = s.closing.load();
  context.connected = s.status.load() == 1;
  {
    std::lock_guard lock(s.host_info_lock);
    context.display_count = s.remote_displays.size();
  }
  context.detached = view.display_windows.count(display) != 0;
  context.keyboard_target = f.keyboard_focus_active && f.keyboard_focus_device == s.remote_id;
  context.release_stream_input = [&host] { host.ReleaseHeldInputs(false); };
  context.send_switch = [&host, &s, &view](int32_t index) {
    // A host that takes input only on the display it streams gets the
    // switch in sequence with that input.
    if (!s.supports_display_input.load()) return host.SelectInputDisplay(view, index);
    RemoteAction action;
    action.SetType(RemoteActionType::SwitchDisplay);
    action.display_id = index;
    return SendAction(host, s, action) == 0;
  };
  // Works on a local copy, so a refused switch cannot alter the session's selection.
  int32_t shown = s.selected_display.load();
  if (!::brennvale::SwitchStreamDisplay(int32_t(display), shown, context)) return false;
  s.selected_display.store(shown);
  return true;
}

// The tab is a position in the tab list, not a display index: with indices 0 and 2 listed, tab 1
// selects display 2.
void OnSelectDisplay(StreamView& view, StreamViewHost& host, int32_t tab) {
  if (tab < 0 || size_t(tab) >= view.tab_display_indices.size()) return;
  SwitchStreamDisplay(view, host, view.tab_display_indices[size_t(tab)]);
}

// Needs at least two tabs, since the stream window must keep one display. With displays 0, 2 and
// 3, detaching tab 2 while 3 is shown moves the window to 2, and detaching tab 0 while 0 is shown
// also moves it to 2.
void OnOpenDisplayWindow(StreamView& view, StreamViewHost& host, int32_t tab) {
  const std::vector<uint32_t>& tabs = view.tab_display_indices;
  if (tab < 0 || size_t(tab) >= tabs.size() || tabs.size() < 2) return;
  const Session& s = view.session();
  if (!s.supports_display_windows.load() || s.closing.load() || s.status.load() != 1) return;
  const uint32_t display = tabs[size_t(tab)];
  if (display >= 32 || view.display_windows.count(display) != 0) return;
  if (int32_t(display) == s.selected_display.load()) {
    // The window keeps showing a display: the tab before, or the second.
    const uint32_t other = tab == 0 ? tabs[1] : tabs[size_t(tab) - 1];
    // If the stream window cannot move to another display, no separate window is opened.
    if (!SwitchStreamDisplay(view, host, other)) return;
  }
  host.OpenDisplayWindow(view, display);
}

void OnPrivacyCommand(StreamView& view, StreamViewHost& host, bool relock) {
  Session& s = view.session();
  // Control is the opposite of view-only here, so relock passes the same gate.
  if (!Connected(s) || s.view_only.load()) return;
  SendPrivacyCommand(host, s, relock);
}

void OnPrivacyNoticeDismissed(StreamView& view) {
  Session& s = view.session();
  std::lock_guard lock(s.privacy_lock);
  s.local_unlock_notice = false;
  // The host repeats its status; the unlock already shown stays closed.
  s.local_unlock_seen_revision = s.privacy_status.local_unlock_revision;
}

// The lock is held across the send, so two changes cannot take the same request id. A failed send
// stores nothing, and the next attempt uses that id again.
void OnVideoSettingsChanged(StreamView& view, StreamViewHost& host, int32_t quality, int32_t frame_rate_index,
                            int32_t preference) {
  Session& s = view.session();
  if (!Connected(s)) return;
  // The unsigned casts catch negative values too: -1 becomes 4294967295. This must stay ahead of
  // the table lookup below.
  if (uint32_t(frame_rate_index) > 4 || uint32_t(quality) > 2 || uint32_t(preference) > 2) return;
  const int32_t frame_rate = kVideoFrameRates[frame_rate_index];
  if (frame_rate > 60 && !s.supports_high_frame_rate.load()) return;
  std::lock_guard lock(s.video_settings_lock);
  if (!s.supports_video_settings) return;
  RemoteAction action;
  action.SetType(RemoteActionType::VideoSettingsRequest);
  action.video_settings = {quality, frame_rate, preference, s.requested_video_settings.request_id + 1, false};
  if (SendAction(host, s, action) != 0) return;
  const VideoSettingsPayload& sent = action.video_settings;
  s.requested_video_settings = {sent.quality, sent.frame_rate, sent.preference, sent.request_id, false};
  s.video_settings_pending = true;
  s.video_settings_rejected = false;
  s.video_settings_sent_at = gui_detail::TickMilliseconds();
}

// Either requests a new size from the host or, if the display already has it, just saves it as the
// device's remembered size.
void OnResolutionSelected(StreamView& view, StreamViewHost& host, int32_t index) {
  Session& s = view.session();
  if (!Connected(s) || s.closing.load() || index < 0 || s.view_only.load()) return;
  // PlanResolution combines the view's size list with the session's selected display, so both must
  // mean the same display.
  if (int32_t(view.display_index) != s.selected_display.load()) return;
  if (size_t(index) >= view.display_entry.resolutions.size()) return;
  RemoteAction action;
  action.SetType(RemoteActionType::DisplayResolutionRequest);
  std::optional<RemoteDisplayResolution> remember;
  {
    std::lock_guard lock(s.display_lock);
    std::optional<ResolutionPlan> plan = PlanResolution(s, view, size_t(index));
    if (!plan) return;
    remember = std::move(plan->remember);
    if (!remember) {
      plan->change.request_id = NextResolutionRequestId(s.last_resolution_request_id);
      s.last_resolution_request_id = plan->change.request_id;
      s.pending_resolution_change = plan->change;
      s.resolution_pending = true;
      s.resolution_failed = false;
      s.resolution_sent_at = gui_detail::TickMilliseconds();
      action.display_resolution = plan->change;
    }
  }
  if (remember) {
    if (!host.SaveRemoteDisplaySize(s.device_key, *remember)) BV_LOG_WARN("Could not save remote display resolution");
    return;
  }
  if (SendAction(host, s, action) == 0) return;
  std::lock_guard lock(s.display_lock);
  // The lock was released during the send. If another request has taken this one's place, its
  // pending state is left alone.
  if (s.pending_resolution_change.request_id != action.display_resolution.request_id) return;
  s.resolution_pending = false;
  s.resolution_failed = true;
}

// Also works while disconnected, provided the session was connected once. The wanted state, not
// what is playing, decides between muting and unmuting.
void OnAudioToggled(StreamView& view, StreamViewHost& host) {
  const Session& s = view.session();
  if (!s.connected.load() && !s.ever_connected.load()) return;
  if (s.audio_wanted.load()) {
    host.MuteRemoteSession(view.core.session);
  } else {
    host.UnmuteRemoteSession(view.core.session);
  }
  host.SyncAudioPlayback();
}

// The callbacks keep plain pointers to the view and the host, so both must live as long as the
// window can call them.
void BindStreamWindowActions(StreamView& view, StreamViewHost& host) {
  StreamView* v = &view;
  StreamViewHost* h = &host;
  ui::StreamWindow& w = *view.window();
  // Done before the handlers below are set, so filling in the stored values cannot come back
  // through them as user changes.
  if (const ConfigCenter* config = host.Config()) SetStoredSettings(w, *config, view.session());
  w.on_unlock_submitted([v, h](const ui::SharedString& password, bool remember) {
    OnUnlockSubmitted(*v, *h, password, remember);
  });
  w.on_unlock_dismissed([v, h] { h->CancelUnlock(v->session()); });
  w.on_video_top_inset([v, h](float width, float height) { return h->VideoInset(*v, width, height); });
  w.on_toggle_game_mouse([v, h] { OnToggleGameMouse(*v, *h); });
  w.on_capture_pointer([v, h](float x, float y) { OnCapturePointer(*v, *h, x, y); });
  w.on_pointer_lock_reset([v] { OnPointerLockReset(*v); });
  w.on_native_cursor_refresh([v, h] { h->UpdateNativeStreamCursor(*v); });
  // Looks up the native window on each call rather than keeping it, and passes the scale factor
  // because x and y are in toolkit units, not pixels.
  w.on_warp_pointer([v](float x, float y) {
    StreamViewPlatform& platform = v->platform;
    return platform.WarpPointer(platform.NativeViewOf(*v->window()), x, y, v->window()->window().scale_factor());
  });
  w.on_toggle_clipboard_sync([v, h] { OnToggleDeviceClipboard(*v, *h); });
  w.on_sensitivity_changed([v, h](int mouse, int wheel) { OnSensitivityChanged(*v, *h, mouse, wheel); });
  w.on_swap_ctrl_cmd_changed([v, h](bool swap) { OnSwapCtrlCmdChanged(*v, *h, swap); });
  w.on_remote_update_dismissed([v] { OnRemoteUpdateDismissed(*v); });
  w.on_minimize_requested([v, h] { OnMinimizeRequested(*v, *h); });
  w.on_open_display_window([v, h](int tab) { OnOpenDisplayWindow(*v, *h, tab); });
  w.on_select_display([v, h](int tab) { OnSelectDisplay(*v, *h, tab); });
  w.on_toggle_privacy([v, h] { OnPrivacyCommand(*v, *h, false); });
  w.on_privacy_relock_requested([v, h] { OnPrivacyCommand(*v, *h, true); });
  w.on_privacy_notice_dismissed([v] { OnPrivacyNoticeDismissed(*v); });
  w.on_video_settings_changed([v, h](int quality, int rate, int preference) {
    OnVideoSettingsChanged(*v, *h, quality, rate, preference);
  });
  w.on_resolution_selected([v, h](int index) { OnResolutionSelected(*v, *h, index); });
  w.on_toggle_audio([v, h] { OnAudioToggled(*v, *h); });
  w.on_toggle_microphone([v, h] { h->ToggleSessionMicrophone(v->core.session); });
  w.on_open_file_browser([v, h] { h->OpenFileManager(v->session().remote_id, false); });
  w.on_toggle_fullscreen([v, h] { OnFullscreenToggled(*v, *h); });
}

}  // namespace brennvale::app
