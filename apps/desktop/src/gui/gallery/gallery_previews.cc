#include "gui/gallery/gallery_previews.h"

#include <algorithm>
#include <mutex>

#include <libyuv/convert_argb.h>

#include "i18n/translation.h"
#include "runtime/remote_session.h"

namespace brennvale {

bool ConvertPreviewFrame(const uint8_t* nv12, size_t size, uint32_t width, uint32_t height, ui::Image* out) {
  if (!nv12 || width < 2 || height < 2 || width > 16384 || height > 16384) return false;
  const size_t luma = size_t(width) * height;
  if (size < luma + size_t(width) * (height / 2)) return false;
  out->width = width;
  out->height = height;
  out->rgba.resize(luma * 4);
  // libyuv's ABGR is R, G, B, A in memory order.
  return libyuv::NV12ToABGR(nv12, int(width), nv12 + luma, int(width), out->rgba.data(), int(width) * 4, int(width),
                            int(height)) == 0;
}

void GalleryPreviews::BeginPass() {
  wanted_.clear();
  shown_.clear();
}

void GalleryPreviews::ShowOn(ui::GalleryTile& tile, const std::string& key,
                             const std::shared_ptr<gui_detail::RemoteSession>& session, std::pair<int32_t, int32_t> size,
                             Clock::time_point now, int32_t language) {
  if (!session) return;
  wanted_.insert(key);
  session->requested_preview_size = std::max({size.first, size.second, kSmallestSize});
  Clock::time_point arrival;
  {
    std::lock_guard lock(session->video_mutex);
    if (!session->latest_frame || session->latest_frame->empty()) return;
    Entry& entry = cache_[key];
    const uint64_t serial = session->frames_received;
    if (entry.serial != serial || entry.session.lock() != session || entry.image.rgba.empty()) {
      ui::Image image;
      if (!ConvertPreviewFrame(session->latest_frame->data(), session->latest_frame->size(),
                               session->latest_frame_size[0], session->latest_frame_size[1], &image)) {
        cache_.erase(key);
        return;
      }
      ++conversions_;
      image.serial = serial;
      entry = {session, serial, std::move(image)};
      // The stream window's own frames are counted by the stream window.
      if (session->latest_frame_timing.stats == session->preview_latency_stats) shown_.push_back(session->latest_frame_timing);
    }
    // The tile, its model row and the UI host share the cached pixels.
    tile.video_frame = entry.image;
    arrival = session->latest_frame_arrival;
  }
  tile.use_preview = true;
  tile.stale_preview = now - arrival > Clock::duration(kStaleAfter);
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
