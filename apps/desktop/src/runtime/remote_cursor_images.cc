// Cursor images a host sends to its controller: decoded once per image ID
// (a failed decode is remembered too, so repeats are ignored), the last 64
// kept for the cursor states that name them.

#include <algorithm>
#include <functional>
#include <mutex>

#include "logging/app_logger.h"
#include "runtime/remote_session.h"

namespace brennvale {
namespace gui_detail {

void RemoteSession::AddCursorImage(const RemoteAction& action) {
  std::function<void()> notify;
  {
    std::lock_guard lock(cursor_lock);
    const auto known = std::find_if(cursor_images.begin(), cursor_images.end(),
                                    [&](const CursorImageEntry& entry) { return entry.image_id == action.image_id; });
    if (known != cursor_images.end()) return;
    CursorImageFields fields;
    fields.width = action.width;
    fields.height = action.height;
    fields.hotspot_x = action.hotspot_x;
    fields.hotspot_y = action.hotspot_y;
    fields.scale_factor = action.scale_factor;
    fields.data = action.data;
    std::shared_ptr<const CapturedCursorImage> image = DecodeCursorImage(fields);
    if (!image) BV_LOG_WARN("Failed to decode cursor image: id={}", action.image_id);
    if (image && cursor_state.image_id == action.image_id) notify = on_cursor_image;
    cursor_images.push_front({action.image_id, std::move(image)});
    if (cursor_images.size() > kMaxCursorImages) cursor_images.pop_back();
  }
  if (notify) notify();
}

std::shared_ptr<const CapturedCursorImage> RemoteSession::FindCursorImage(uint64_t image_id) {
  std::lock_guard lock(cursor_lock);
  for (const CursorImageEntry& entry : cursor_images) {
    if (entry.image_id == image_id) return entry.image;
  }
  return nullptr;
}

}  // namespace gui_detail
}  // namespace brennvale
