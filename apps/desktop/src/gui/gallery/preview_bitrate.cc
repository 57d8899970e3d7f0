/*
 * Turns a picture's size and rate into the bit rate it needs, then divides one budget over many
 * such needs. The split hands out a small even floor first and the rest in weighted rounds, and
 * what one demand cannot use goes to the others in the next round. The cache keeps its own copy of
 * the inputs and returns a reference whose contents the next changed call overwrites.
 */
#include "gui/gallery/preview_bitrate.h"

#include <algorithm>

namespace brennvale {
namespace {

constexpr int64_t kMinDemand = 150'000;
constexpr int64_t kMaxDemand = 20'000'000;
constexpr int64_t kDemandUnit = 50'000;
constexpr int64_t kFairFloor = 100'000;

}  // namespace

int32_t PreviewDemandBps(int32_t width, int32_t height, int32_t frame_rate, int32_t fps) {
  const int64_t pixels = width < 1 || height < 1 ? int64_t{3840} * 2160 : int64_t{width} * height;
  // 60 stands for the full rate, so the stream's own frame rate counts there.
  const int64_t rate = fps == 60 ? std::clamp<int64_t>(frame_rate, 1, 160) : fps;
  // 0.15 bit per pixel, rounded up to whole units: 640 x 360 at 15 needs 518,400 bit/s, so 11
  // units or 550,000.
  const int64_t units = (pixels * rate * 15 / 100 + kDemandUnit - 1) / kDemandUnit;
  if (units <= 3) return static_cast<int32_t>(kMinDemand);
  return static_cast<int32_t>(std::min(units * kDemandUnit, kMaxDemand));
}

std::vector<int32_t> SplitPreviewBitrate(const std::vector<PreviewDemand>& demands, int32_t budget) {
  std::vector<int32_t> given(demands.size(), 0);
  int64_t count = 0;
  int64_t total = 0;
  for (const PreviewDemand& d : demands) {
    if (d.demand <= 0) continue;
    ++count;
    total += d.demand;
  }
  if (budget <= 0 || count == 0) return given;
  if (budget >= total) {
    for (size_t i = 0; i < demands.size(); ++i) given[i] = std::max(demands[i].demand, 0);
    return given;
  }
  const int64_t fair = budget / count;
  int64_t remaining = budget;
  for (size_t i = 0; i < demands.size(); ++i) {
    if (demands[i].demand <= 0) continue;
    given[i] = static_cast<int32_t>(std::min({fair, int64_t{demands[i].demand}, kFairFloor}));
    remaining -= given[i];
  }
  while (remaining > 0) {
    int64_t weights = 0;
    for (size_t i = 0; i < demands.size(); ++i) {
      if (given[i] < demands[i].demand) weights += demands[i].focused ? 4 : 1;
    }
    if (weights == 0) break;
    // Shares of a round are all worked out from `remaining`; `left` keeps their sum within it.
    int64_t left = remaining;
    for (size_t i = 0; i < demands.size() && left > 0; ++i) {
      if (given[i] >= demands[i].demand) continue;
      const int64_t missing = int64_t{demands[i].demand} - given[i];
      // At least 1 bit/s, since shares all rounded down to 0 would keep the loop from ending.
      const int64_t share =
          std::min({std::max<int64_t>(remaining * (demands[i].focused ? 4 : 1) / weights, 1), missing, left});
      given[i] += static_cast<int32_t>(share);
      left -= share;
    }
    remaining = left;
  }
  return given;
}

const std::vector<int32_t>& PreviewBitrateCache::Allocate(const std::vector<PreviewDemand>& demands, int32_t budget) {
  if (valid_ && budget == budget_ && demands == demands_) return allocations_;
  valid_ = true;
  budget_ = budget;
  demands_ = demands;
  allocations_ = SplitPreviewBitrate(demands, budget);
  ++splits_;
  return allocations_;
}

}  // namespace brennvale
