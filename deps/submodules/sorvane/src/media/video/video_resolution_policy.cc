/*
 * Picks encode sizes for a video stream and resamples frames to them. A pixel budget comes from
 * the preset ceiling, the source size and, unless resolution is to be maintained, a bitrate model;
 * ScaleToPixelBudget then turns that budget into even sides with the source's exact aspect.
 * StepDown and StepUp reuse the same routine with the current size as one bound. Choosing a size
 * changes no state, while ScaleFrame works in scratch buffers held by the object, so its calls on
 * one policy must not overlap.
 */
#include "media/video/video_resolution_policy.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace sorvane {
namespace {

constexpr int64_t kPixelFloor = 57600;

int64_t RoundHalfAway(double value) { return static_cast<int64_t>(std::llround(value)); }

uint64_t Pack(int64_t width, int64_t height) {
  return PackResolution(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

}  // namespace

// The outputs are written only on success; a false return leaves the caller's values alone.
bool ScaleToPixelBudget(int32_t width, int32_t height, int64_t target, int64_t min_pixels, int64_t max_pixels,
                        int32_t* out_width, int32_t* out_height) {
  if (max_pixels < min_pixels || min_pixels <= 0 || max_pixels <= 0 || width <= 0 || height <= 0 ||
      out_width == nullptr || out_height == nullptr) {
    return false;
  }
  const int64_t g = std::gcd(width, height);
  const int64_t a = width / g;
  const int64_t b = height / g;
  // At multiple k the frame holds unit*k*k pixels, so each pixel bound becomes a bound on k
  // through a square root. For 1920x1080, a is 16, b is 9 and unit is 144; a target of 921600
  // pixels gives k = 80, which is 1280x720.
  const double unit = static_cast<double>(a * b);
  target = std::clamp(target, min_pixels, max_pixels);
  int64_t kmin = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(min_pixels) / unit)));
  int64_t kmax = static_cast<int64_t>(std::floor(std::sqrt(static_cast<double>(max_pixels) / unit)));
  // An odd reduced side needs an even k to give an even length, so both bounds move inward to even
  // values. 2560x1600 (8:5) under 2073600 pixels has kmax lowered from 227 to 226, giving
  // 1808x1130.
  const bool need_even = (a % 2 != 0) || (b % 2 != 0);
  if (need_even) {
    kmax -= kmax % 2;
    kmin += kmin % 2;
    if (kmin == 0) kmin = 1;
  } else {
    kmin = std::max<int64_t>(kmin, 1);
  }
  // An empty range must stop here, since std::clamp requires a lower bound no greater than the
  // upper one.
  if (kmax < kmin) return false;
  int64_t k = std::clamp(RoundHalfAway(std::sqrt(static_cast<double>(target) / unit)), kmin, kmax);
  // With even bounds, both neighbours of an odd k are in range; the one nearer in pixels wins and
  // a tie goes down. Stepping 1280x720 up within 1920x1080 aims at 1190083 pixels, so k = 91: 92
  // misses by 28733 and 90 by 23683, giving 1440x810.
  if (need_even && k % 2 != 0) {
    const int64_t up = std::min(k + 1, kmax);
    const int64_t down = std::max(k - 1, kmin);
    const double up_distance = std::fabs(static_cast<double>(up * up) * unit - static_cast<double>(target));
    const double down_distance = std::fabs(static_cast<double>(down * down) * unit - static_cast<double>(target));
    k = up_distance < down_distance ? up : down;
  }
  const int64_t w = a * k;
  const int64_t h = b * k;
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return false;
  *out_width = static_cast<int32_t>(w);
  *out_height = static_cast<int32_t>(h);
  return true;
}

// The frame rate is held to 15..160, which also keeps the divisors in AffordablePixels above zero.
// An unknown quality is stored as it is and gets the default wherever it is read.
VideoResolutionPolicy::VideoResolutionPolicy(int32_t quality, int32_t frame_rate, bool screen_content,
                                             uint8_t degradation_preference, bool is_h265)
    : is_h265_(is_h265),
      quality_(quality),
      frame_rate_(frame_rate < 16 ? 15 : std::min(frame_rate, 160)),
      screen_content_(screen_content),
      degradation_preference_(degradation_preference) {}

int64_t VideoResolutionPolicy::MaxPixels() const {
  switch (quality_) {
    case 1: return 2073600;
    case 2: return 8294400;
    default: return 921600;
  }
}

bool VideoResolutionPolicy::IsH265BalancedScreenMode() const {
  return is_h265_ && quality_ == 2 && screen_content_ && degradation_preference_ == kDegradationBalanced;
}

std::vector<int64_t> VideoResolutionPolicy::BuildLadder() const {
  static constexpr int64_t kRows[] = {320 * 180, 480 * 270, 640 * 360, 960 * 540,
                                      1280 * 720, 1920 * 1080, 2560 * 1440, 3840 * 2160};
  // The last row bounds StepUp as MaxPixels bounds bitrate-driven sizes, so the two must agree for
  // each quality: 5 rows end at 921600, 6 at 2073600 and 8 at 8294400.
  const size_t rows = quality_ == 1 ? 6 : (quality_ == 2 ? 8 : 5);
  return {std::begin(kRows), std::begin(kRows) + rows};
}

double VideoResolutionPolicy::AffordablePixels(int64_t bitrate_bps) const {
  float multiplier = 10.025f;
  float inverse_exponent = 1.216545f;
  // Tested before the general screen branch, which would also match. At 60 fps the rate counts as
  // 30, so the divisor is 0.75 and 1500000 bit/s affords 2000000 pixels.
  if (IsH265BalancedScreenMode()) {
    multiplier = static_cast<float>(std::min(frame_rate_, 30)) * 0.025f;
    inverse_exponent = 1.0f;
  } else if (screen_content_) {
    const float factor = degradation_preference_ == kDegradationMaintainFrameRate ? 1.25f
                         : degradation_preference_ == kDegradationBalanced       ? 1.12f
                                                                                 : 1.0f;
    multiplier = std::sqrt(static_cast<float>(frame_rate_) / 30.0f) * 2.7f * factor;
    inverse_exponent = 1.0f;
  }
  return std::pow(static_cast<float>(bitrate_bps) / multiplier, inverse_exponent);
}

// Returns 0, not kNoStep, when a side is below 2. Both sides shrink by one factor and are then cut
// to even separately, so the aspect can shift slightly; 1920x1080 has factor 1/6 and gives
// 320x180.
uint64_t VideoResolutionPolicy::MinimumResolution(int32_t width, int32_t height) {
  if (width < 2 || height < 2) return 0;
  double scale = std::min({1.0, 28800.0 / width, 28800.0 / height});
  const double pixels = static_cast<double>(width) * height;
  if (pixels > kPixelFloor) scale = std::min(scale, std::sqrt(kPixelFloor / pixels));
  auto side = [scale](int32_t value) {
    int64_t scaled = static_cast<int64_t>(scale * value) & ~int64_t{1};
    return scaled <= 2 ? int64_t{2} : scaled;
  };
  return Pack(side(width), side(height));
}

int VideoResolutionPolicy::ResolutionForBitrate(int64_t bitrate_bps, int32_t width, int32_t height, int32_t* out_width,
                                                int32_t* out_height) const {
  if (bitrate_bps <= 0 || width < 2 || height < 2 || out_width == nullptr || out_height == nullptr) return -1;
  const int64_t cap = std::min<int64_t>(static_cast<int64_t>(width) * height, MaxPixels());
  const int64_t floor = std::min(kPixelFloor, cap);
  const double affordable =
      degradation_preference_ == kDegradationMaintainResolution ? static_cast<double>(cap) : AffordablePixels(bitrate_bps);
  const int64_t target = RoundHalfAway(std::max(std::min(affordable, static_cast<double>(cap)), static_cast<double>(floor)));
  // At the floor the exact-aspect search is skipped. A source of at most 57600 pixels ends here at
  // any positive bitrate, because its floor and cap are equal.
  if (target == floor) {
    const uint64_t minimum = MinimumResolution(width, height);
    *out_width = static_cast<int32_t>(std::max<uint32_t>(PackedWidth(minimum), 2));
    *out_height = static_cast<int32_t>(std::max<uint32_t>(PackedHeight(minimum), 2));
    return 0;
  }
  if (!ScaleToPixelBudget(width, height, target, floor, cap, out_width, out_height)) {
    *out_width = -1;
    *out_height = -1;
    return -1;
  }
  return 0;
}

uint64_t VideoResolutionPolicy::StepDown(int32_t cw, int32_t ch, int32_t sw, int32_t sh) const {
  if (cw <= 0 || ch <= 0 || sw <= 0 || sh <= 0) return kNoStep;
  const int64_t current = static_cast<int64_t>(cw) * ch;
  const int64_t source = static_cast<int64_t>(sw) * sh;
  if (current > source) return Pack(sw, sh);
  const int64_t floor = std::min(kPixelFloor, source);
  if (current <= floor) return kNoStep;
  int32_t w = 0;
  int32_t h = 0;
  // Each side aims at 88% of its present length, hence the factor twice. From 1920x1080 the target
  // is 1605796 pixels and k = 106, giving 1696x954.
  if (!ScaleToPixelBudget(sw, sh, RoundHalfAway(static_cast<double>(current) * 0.88 * 0.88), floor, current, &w, &h)) {
    return kNoStep;
  }
  // The new size has the source's aspect, which the current size may not share, so both sides must
  // shrink for it to count as a step.
  return (w < cw && h < ch) ? Pack(w, h) : kNoStep;
}

uint64_t VideoResolutionPolicy::StepUp(int32_t cw, int32_t ch, int32_t sw, int32_t sh) const {
  if (cw <= 0 || ch <= 0 || sw <= 0 || sh <= 0) return kNoStep;
  const int64_t current = static_cast<int64_t>(cw) * ch;
  const int64_t ceiling = std::min(BuildLadder().back(), static_cast<int64_t>(sw) * sh);
  if (current >= ceiling) return kNoStep;
  int32_t w = 0;
  int32_t h = 0;
  const double target = static_cast<double>(current) * 1.1363636 * 1.1363636;
  if (!ScaleToPixelBudget(sw, sh, RoundHalfAway(target), current, ceiling, &w, &h)) return kNoStep;
  return (w > cw && h > ch) ? Pack(w, h) : kNoStep;
}

int VideoResolutionPolicy::ClampToPixelCap(int32_t width, int32_t height, int32_t* out_width, int32_t* out_height) {
  if (width < 2 || height < 2 || out_width == nullptr || out_height == nullptr) return -1;
  const int64_t cap = std::min<int64_t>(static_cast<int64_t>(width) * height, 921600);
  if (ScaleToPixelBudget(width, height, cap, std::min(cap, kPixelFloor), cap, out_width, out_height)) return 0;
  // Reached when no even multiple of the reduced aspect fits. 1001x999 cannot be reduced, so its
  // sides are scaled and cut to even separately, giving 960x958.
  const double scale = std::sqrt(static_cast<double>(cap) / (static_cast<double>(width) * height));
  const int64_t w = static_cast<int64_t>(scale * width) & ~int64_t{1};
  const int64_t h = static_cast<int64_t>(scale * height) & ~int64_t{1};
  if (w < 2 || h < 2) return -1;
  *out_width = static_cast<int32_t>(w);
  *out_height = static_cast<int32_t>(h);
  return 0;
}

int VideoResolutionPolicy::ScaleFrame(const RawFrame& source, int32_t tw, int32_t th, RawFrame& destination) {
  if (tw <= 0 || th <= 0) return -1;
  const int32_t sw = static_cast<int32_t>(source.width);
  const int32_t sh = static_cast<int32_t>(source.height);
  if (sw <= 0 || sh <= 0 || (sw & 1) || (sh & 1) || (tw & 1) || (th & 1) || source.buffer.data() == nullptr) return -1;
  const uint64_t source_pixels = static_cast<uint64_t>(sw) * sh;
  const uint64_t target_pixels = static_cast<uint64_t>(tw) * th;
  // The frame is read as NV12 with rows packed to the width and chroma directly after luma, 1.5
  // bytes per pixel.
  if (source.buffer.size() < source_pixels * 3 / 2) return -1;
  const uint64_t target_bytes = target_pixels * 3 / 2;
  if (nv12_scratch_.size() < target_bytes) nv12_scratch_.resize(target_bytes);
  // Four planes share this buffer: source U and V, then target U and V, each a quarter of its
  // frame's pixels. nv12_scratch_ only grows, so its size may exceed target_bytes.
  planar_scratch_.resize(source_pixels / 2 + target_pixels / 2);
  const uint8_t* src = source.buffer.data();
  uint8_t* su = planar_scratch_.data();
  uint8_t* sv = su + source_pixels / 4;
  uint8_t* du = sv + source_pixels / 4;
  uint8_t* dv = du + target_pixels / 4;
  // I420Scale takes U and V as separate planes, so the interleaved chroma is split first and
  // merged again afterwards.
  libyuv::SplitUVPlane(src + source_pixels, sw, su, sw / 2, sv, sw / 2, sw / 2, sh / 2);
  uint8_t* dy = nv12_scratch_.data();
  const int result = libyuv::I420Scale(src, sw, su, sw / 2, sv, sw / 2, sw, sh, dy, tw, du, tw / 2, dv, tw / 2, tw, th,
                                       screen_content_ ? libyuv::kFilterBox : libyuv::kFilterLinear);
  if (result != 0) return result;
  libyuv::MergeUVPlane(du, tw / 2, dv, tw / 2, dy + target_pixels, tw, tw / 2, th / 2);
  destination.buffer.SetData(nv12_scratch_.data(), target_bytes);
  destination.size = target_bytes;
  destination.width = static_cast<uint32_t>(tw);
  destination.height = static_cast<uint32_t>(th);
  return 0;
}

}  // namespace sorvane
