#include "gui/application/stream_keyboard_focus.h"

#include <vector>

#include "gui/application/stream_view.h"
#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"

namespace brennvale::app {
namespace {
constexpr int32_t kLeftShift = 160;
constexpr int32_t kRightShift = 161;
constexpr int32_t kEscape = 27;
}  // namespace

namespace {

// The window asking for the keyboard is on screen: the stream window, or
// the display's own window.
bool FocusWindowShown(StreamView& view, int32_t display) {
  if (display < 0) return view.VisibleAndRestored();
  const auto it = view.display_windows.find(uint32_t(display));
  if (it == view.display_windows.end() || !it->second.window) return false;
  const ui::WindowHandle w = it->second.window->window();
  return w.is_visible() && !w.is_minimized();
}

}  // namespace

void StreamKeyboardFocus::Update(StreamView& view, bool want, int32_t display) {
  const std::string& id = view.session().remote_id;
  const bool here = focus_.keyboard_focus_device == id && focus_.keyboard_focus_display == display;
  if (!want || !FocusWindowShown(view, display)) {
    // Another window of the same session keeps what it holds.
    if (here) Release();
    return;
  }
  if (focus_.keyboard_focus_active && here) return;
  Release();
  focus_.keyboard_focus_active = true;
  focus_.keyboard_focus_device = id;
  focus_.keyboard_focus_display = display;
  runtime_.SetInputTarget(id, true);
}

void StreamKeyboardFocus::Release() {
  if (!focus_.keyboard_focus_active) return;
  input_.ReleaseHeldButtons(false);
  for (const int32_t key : std::vector<int32_t>(keys_down_.begin(), keys_down_.end())) SendKey(key, false);
  runtime_.SetInputTarget(focus_.keyboard_focus_device, false);
  focus_ = {};
}

bool StreamKeyboardFocus::Holds(const StreamView& view) const {
  return focus_.keyboard_focus_active && focus_.keyboard_focus_device == view.session().remote_id;
}

void StreamKeyboardFocus::ReleaseFor(const std::string& remote_id) {
  if (focus_.keyboard_focus_device == remote_id) Release();
}

void StreamKeyboardFocus::SendKey(int32_t key, bool pressed) {
  if (pressed) {
    keys_down_.insert(key);
  } else {
    keys_down_.erase(key);
  }
  RemoteAction action;
  action.SetType(RemoteActionType::Keyboard);
  action.keyboard.key_value = uint64_t(key);
  action.keyboard.flag = pressed ? 0 : 1;
  runtime_.SendRemoteInput(action, false, 0);
  if (key == kEscape && pressed) escape_requested_ = true;
}

void StreamKeyboardFocus::SyncShift(bool shift_held) {
  const bool down = KeyDown(kLeftShift) || KeyDown(kRightShift);
  if (!shift_held && down) {
    if (KeyDown(kLeftShift)) SendKey(kLeftShift, false);
    if (KeyDown(kRightShift)) SendKey(kRightShift, false);
  } else if (shift_held && !down) {
    SendKey(kLeftShift, true);
  }
}

std::shared_ptr<gui_detail::RemoteSession> RuntimeStreamHost::FindRemoteSession(const std::string& remote_id) {
  if (remote_id.empty()) return nullptr;
  return runtime_.FindRemoteSession(remote_id);
}

void RuntimeStreamHost::OnStreamWindowClosed(const std::string& remote_id) {
  keyboard_.ReleaseFor(remote_id);
  if (std::shared_ptr<gui_detail::RemoteSession> session = FindRemoteSession(remote_id)) {
    BV_LOG_INFO("Stream window of {} closed; ending the session", remote_id);
    runtime_.CloseRemoteSession(session);
  }
}

void RuntimeStreamHost::SendRemoteInput(RemoteAction& action, bool precise, float wheel) {
  runtime_.SendRemoteInput(action, precise, wheel);
}

ConfigCenter* RuntimeStreamHost::Config() { return runtime_.Config(); }

int RuntimeStreamHost::SendControlData(Session& session, const std::string& text) {
  return runtime_.SendSessionData(session.remote_id, text.data(), text.size(), session.control_label.c_str());
}

void RuntimeStreamHost::MuteRemoteSession(const std::shared_ptr<Session>& session) {
  runtime_.MuteRemoteSession(session);
}

void RuntimeStreamHost::UnmuteRemoteSession(const std::shared_ptr<Session>& session) {
  runtime_.UnmuteRemoteSession(session);
}

void RuntimeStreamHost::SyncAudioPlayback() {
  for (StreamView* view : AllStreamViews()) view->window()->set_audio_enabled(view->session().audio_wanted.load());
}

void RuntimeStreamHost::SetDeviceClipboard(const std::string& device_key, bool enabled) {
  runtime_.SetDeviceClipboard(device_key, enabled);
}

void RuntimeStreamHost::DropPeerFiles(const std::string& remote_id) { runtime_.DropPeerClipboardFiles(remote_id); }

bool RuntimeStreamHost::SaveRemoteDisplaySize(const std::string& device_key, const RemoteDisplayResolution& entry) {
  return runtime_.SaveRemoteDisplaySize(device_key, entry);
}

void RuntimeStreamHost::SendUnlockSubmit(Session& session, std::shared_ptr<std::string>& password, bool remember) {
  runtime_.SubmitUnlock(session.remote_id, password, remember);
}

void RuntimeStreamHost::CancelUnlock(Session& session) { runtime_.CancelUnlock(session.remote_id); }

void RuntimeStreamHost::SyncSwapCtrlCmd() {
  const ConfigCenter* config = runtime_.Config();
  const bool swap = config && config->IsSwapMacosCtrlCmd();
  for (StreamView* view : AllStreamViews()) view->window()->set_swap_ctrl_cmd(swap);
}

void RuntimeStreamHost::ResetPointerState() {
  for (StreamView* view : AllStreamViews()) view->pointer = PointerAccumulator{};
}

void RuntimeStreamHost::ToggleSessionMicrophone(const std::shared_ptr<Session>& session) {
  runtime_.ToggleSessionMicrophone(session);
}

void RuntimeStreamHost::OpenFileManager(const std::string& remote_id, bool) {
  BV_LOG_INFO("The remote file browser is not available for {}", remote_id);
}


bool RuntimeStreamHost::OpenDisplayWindow(StreamView& view, uint32_t display) {
  BV_LOG_INFO("Display {} of {} cannot open in a window of its own here", display, view.session().remote_id);
  return false;
}

}  // namespace brennvale::app
