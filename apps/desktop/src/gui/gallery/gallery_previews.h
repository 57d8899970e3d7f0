#pragma once

// The gallery tiles' live pictures: each connected session's latest frame
// as an RGBA image, converted only when a new frame arrived, and the frames
// shown in a pass given their latency sample afterwards. Main thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gui/ui/main_window.h"
#include "video_frames/video_latency.h"

namespace brennvale {

namespace gui_detail {
struct RemoteSession;
}  // namespace gui_detail

// RGBA pixels of an NV12 picture (the luma plane, then interleaved chroma
// with the width as stride). False when the bytes do not hold the picture.
bool ConvertPreviewFrame(const uint8_t* nv12, size_t size, uint32_t width, uint32_t height, ui::Image* out);

class GalleryPreviews {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kStaleAfter{5};
  static constexpr int32_t kSmallestSize = 320;

  // A new pass: forgets the keys wanted and the frames shown by the last.
  void BeginPass();
  // Fills the tile's picture from the session's latest frame and asks the
  // session for pictures of `size` (physical pixels of the tile). Leaves
  // the tile's texts as they are when the session holds no frame.
  void ShowOn(ui::GalleryTile& tile, const std::string& key, const std::shared_ptr<gui_detail::RemoteSession>& session,
              std::pair<int32_t, int32_t> size, Clock::time_point now, int32_t language);
  // Ends the pass: the frames shown get their latency sample, and the
  // images of keys no tile showed are dropped.
  void EndPass(Clock::time_point now);

  const std::set<std::string>& wanted() const { return wanted_; }
  size_t conversions() const { return conversions_; }
  size_t cached() const { return cache_.size(); }

 private:
  struct Entry {
    std::weak_ptr<gui_detail::RemoteSession> session;
    uint64_t serial = 0;
    ui::Image image;
  };
  std::unordered_map<std::string, Entry> cache_;
  std::set<std::string> wanted_;
  std::vector<VideoFrameTiming> shown_;
  size_t conversions_ = 0;
};

}  // namespace brennvale
