#pragma once

// Decides at which size a video stream is encoded: a preset's pixel ceiling,
// a bitrate model, exact-aspect even sizes, step-downs and step-ups, and the
// NV12 scaler that produces the chosen size.

#include <cstdint>
#include <vector>

#include "media/media_codec.h"

namespace sorvane {

// The size k*(w/g) x k*(h/g) (g = gcd) whose pixel count is nearest `target`
// within [min_pixels, max_pixels], both sides even.
bool ScaleToPixelBudget(int32_t width, int32_t height, int64_t target_pixels, int64_t min_pixels, int64_t max_pixels,
                        int32_t* out_width, int32_t* out_height);

class VideoResolutionPolicy {
 public:
  static constexpr uint64_t kNoStep = 0xFFFFFFFFFFFFFFFFull;

  VideoResolutionPolicy(int32_t quality, int32_t frame_rate, bool screen_content, uint8_t degradation_preference,
                        bool is_h265);

  int64_t MaxPixels() const;
  bool IsH265BalancedScreenMode() const;
  int ResolutionForBitrate(int64_t bitrate_bps, int32_t source_width, int32_t source_height, int32_t* out_width,
                           int32_t* out_height) const;
  // Packed pair (width low, height high), or kNoStep.
  uint64_t StepDown(int32_t width, int32_t height, int32_t source_width, int32_t source_height) const;
  uint64_t StepUp(int32_t width, int32_t height, int32_t source_width, int32_t source_height) const;
  static int ClampToPixelCap(int32_t source_width, int32_t source_height, int32_t* out_width, int32_t* out_height);
  static uint64_t MinimumResolution(int32_t width, int32_t height);
  int ScaleFrame(const RawFrame& source, int32_t target_width, int32_t target_height, RawFrame& destination);

  int32_t frame_rate() const { return frame_rate_; }
  // Pixels per second of bitrate model for `bitrate_bps`.
  double AffordablePixels(int64_t bitrate_bps) const;

 private:
  std::vector<int64_t> BuildLadder() const;

  std::vector<uint8_t> nv12_scratch_;
  std::vector<uint8_t> planar_scratch_;
  bool is_h265_;
  int32_t quality_;
  int32_t frame_rate_;
  bool screen_content_;
  uint8_t degradation_preference_;
};

}  // namespace sorvane
