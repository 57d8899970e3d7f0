// The runtime's share of cursor sharing: the connected controllers, the
// local cursor reading and the controllers' input times, handed to the
// sharing state once per tick.

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "runtime/cursor_images.h"
#include "runtime/gui_runtime.h"

namespace brennvale {

void GuiRuntime::ShareLocalCursorState() {
  if (!local_cursor_) return;
  std::vector<LocalCursorSharing::Controller> controllers;
  {
    std::shared_lock lock(controllers_mutex_);
    const bool lan_only = IpDirectOnly();
    for (const auto& [key, state] : controllers_) {
      const auto serial = controller_serials_.find(key);
      if (state.status != 1 || serial == controller_serials_.end()) continue;
      if (lan_only && key.rfind("lan/", 0) != 0) continue;
      controllers.push_back({key, serial->second, cursor_image_controllers_.count(key) != 0, 0});
    }
  }
  if (!hosting_active_.load() || controllers.empty()) {
    cursor_sharing_.Forget();
    return;
  }
  bool wants_images = false;
  for (const auto& c : controllers) wants_images = wants_images || c.wants_images;
  CursorStatePayload reading;
  std::shared_ptr<const CursorImage> image;
  const bool read = local_cursor_->QueryLocalCursor(devices_->GetHostDisplayList(), current_display_index.load(), reading,
                                                    wants_images ? &image : nullptr);
  {
    std::lock_guard lock(remote_pointer_lock_);
    for (auto& c : controllers) {
      const auto it = remote_pointer_activity_.find(c.user_id);
      if (it != remote_pointer_activity_.end()) c.last_input_ns = it->second;
    }
  }
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
  cursor_sharing_.Share(controllers, read ? &reading : nullptr, read ? image : nullptr, now_ns,
                        [this](const std::string& user, const std::string& text, const char* label) {
                          return SendControllerData(user, text.data(), text.size(), label);
                        });
}

}  // namespace brennvale
