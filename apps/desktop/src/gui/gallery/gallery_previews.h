#pragma once

// The gallery tiles' live pictures: each connected session's preview, which
// the decode thread already scaled to the tile and converted to RGBA, made
// into an image only when a new one arrived, and the previews shown in a
// pass given their latency sample afterwards. Main thread only.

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

class GalleryPreviews {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kStaleAfter{5};
  static constexpr int32_t kSmallestSize = 320;

  // A new pass: forgets the keys wanted and the frames shown by the last.
  void BeginPass();
  // Fills the tile's picture from the session's preview and asks the
  // session for previews of `size` (physical pixels of the tile). Leaves
  // the tile's texts as they are when the session holds no preview.
  void ShowOn(ui::GalleryTile& tile, const std::string& key, const std::shared_ptr<gui_detail::RemoteSession>& session,
              std::pair<int32_t, int32_t> size, Clock::time_point now, int32_t language);
  // Ends the pass: the previews shown get their latency sample, and the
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
