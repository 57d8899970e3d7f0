#pragma once

// The gallery's bandwidth shared among its preview streams: what a picture
// of a size and rate needs, the split of the budget, and the split kept
// while nothing changed.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brennvale {

struct PreviewDemand {
  int32_t demand = 0;  // bit/s; 0: none
  bool focused = false;
  bool operator==(const PreviewDemand&) const = default;
};
// The bit rate a preview of this size and rate needs: 150 kbit/s at least,
// 20 Mbit/s at most. Counted in 64 bits: 3840 x 2160 at 60 fps alone passes
// 32 bits.
int32_t PreviewDemandBps(int32_t width, int32_t height, int32_t frame_rate, int32_t fps);
// One allocation per demand: everything when the budget allows, else a
// fair floor of at most 100 kbit/s each and the rest by weight, 4 for a
// focused demand and 1 for the others.
std::vector<int32_t> SplitPreviewBitrate(const std::vector<PreviewDemand>& demands, int32_t budget);

// The last split, given again while its budget and demands are unchanged.
class PreviewBitrateCache {
 public:
  const std::vector<int32_t>& Allocate(const std::vector<PreviewDemand>& demands, int32_t budget);
  size_t splits() const { return splits_; }

 private:
  bool valid_ = false;
  int32_t budget_ = 0;
  std::vector<PreviewDemand> demands_;
  std::vector<int32_t> allocations_;
  size_t splits_ = 0;
};

}  // namespace brennvale
