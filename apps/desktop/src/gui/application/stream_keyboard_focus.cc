#include "gui/application/stream_keyboard_focus.h"

#include <vector>

#include "gui/application/stream_view.h"
#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"

namespace brennvale::app {
namespace {
constexpr int32_t kLeftShift = 160;
constexpr int32_t kRightShift = 161;
}  // namespace

void StreamKeyboardFocus::Update(StreamView& view, bool want, int32_t display) {
  const std::string& id = view.session().remote_id;
  if (!want || !view.VisibleAndRestored()) {
    ReleaseFor(id);
    return;
  }
  if (focus_.keyboard_focus_active && focus_.keyboard_focus_device == id) return;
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

}  // namespace brennvale::app
