#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "clipboard/clipboard_controller.h"

namespace brennvale::testing {

// The session lists of a clipboard controller's peers, set by the test; the
// sending half is the test's own. The lists may be read from the transfer
// threads, so they are guarded.
class ListedClipboardPeers : public clipboard::ClipboardPeers {
 public:
  static inline const void* const kHandler = reinterpret_cast<const void*>(0x1);

  std::vector<Viewer> Viewers() override {
    std::lock_guard lock(mutex);
    return viewers;
  }
  std::vector<std::string> SetDeviceClipboard(const std::string& device_id, bool enabled) override {
    std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    for (Viewer& v : viewers) {
      if (v.device_id != device_id) continue;
      v.clipboard_enabled = enabled;
      ids.push_back(v.remote_id);
    }
    return ids;
  }
  std::vector<std::string> ActiveControllers() override {
    std::lock_guard lock(mutex);
    return controllers;
  }
  bool IsActiveController(const std::string& id) override {
    std::lock_guard lock(mutex);
    return std::find(controllers.begin(), controllers.end(), id) != controllers.end();
  }
  bool IsCurrentControllerHandler(const std::string&, const void* handler) override { return handler == kHandler; }
  bool HasHandler(const std::string&, bool) override { return true; }

  std::mutex mutex;
  std::vector<Viewer> viewers;
  std::vector<std::string> controllers;
};

}  // namespace brennvale::testing
