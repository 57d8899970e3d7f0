#include "gui/gallery/gallery_previews.h"

#include <algorithm>
#include <mutex>

#include "i18n/translation.h"
#include "runtime/remote_session.h"

namespace brennvale {

void GalleryPreviews::BeginPass() {
  wanted_.clear();
  shown_.clear();
}

void GalleryPreviews::ShowOn(ui::GalleryTile& tile, const std::string& key,
                             const std::shared_ptr<gui_detail::RemoteSession>& session, std::pair<int32_t, int32_t> size,
                             Clock::time_point now, int32_t language) {
  if (!session) return;
  wanted_.insert(key);
  session->preview_size = std::max({size.first, size.second, kSmallestSize});
  Clock::time_point made;
  {
    std::lock_guard lock(session->preview_mutex);
    const std::shared_ptr<const std::vector<uint8_t>>& pixels = session->preview_image;
    const uint32_t width = session->preview_width, height = session->preview_height;
    if (!pixels || width < 1 || height < 1 || pixels->size() < size_t(width) * height * 4) return;
    Entry& entry = cache_[key];
    const uint64_t serial = session->preview_count;
    if (entry.serial != serial || entry.session.lock() != session || entry.image.rgba.empty()) {
      // Already tile-sized: the image takes the pixels as they are.
      ui::Image image;
      image.width = width;
      image.height = height;
      image.rgba.assign(pixels->begin(), pixels->begin() + std::ptrdiff_t(size_t(width) * height * 4));
      image.serial = serial;
      ++conversions_;
      entry = {session, serial, std::move(image)};
      shown_.push_back(session->preview_timing);
    }
    // The tile, its model row and the UI host share the cached pixels.
    tile.video_frame = entry.image;
    made = session->preview_time;
  }
  tile.use_preview = true;
  tile.stale_preview = now - made > Clock::duration(kStaleAfter);
  tile.no_preview_text = LookupTranslation(tile.stale_preview ? "画面已停留" : "只读预览", language);
}

void GalleryPreviews::EndPass(Clock::time_point now) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  for (const VideoFrameTiming& timing : shown_) {
    if (timing.stats) timing.stats->RecordFrame(timing, now_ns, FramePresentKind::Rendered);
  }
  shown_.clear();
  std::erase_if(cache_, [&](const auto& entry) { return !wanted_.count(entry.first); });
}

}  // namespace brennvale
