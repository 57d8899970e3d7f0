#pragma once

// Codec level limits a browser signals in its answer, and how they bound the
// encoder's size, frame rate and bitrate on the browser path.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "media/media_codec.h"

namespace sorvane {

inline constexpr int32_t kUnlimitedLevel = 2147483647;

struct VideoLevelLimits {
  int32_t max_picture_size = kUnlimitedLevel;  // luma samples
  int32_t max_sample_rate = kUnlimitedLevel;   // luma samples per second
  int32_t max_bitrate = kUnlimitedLevel;       // bits per second
  int32_t max_width = kUnlimitedLevel;
  int32_t max_height = kUnlimitedLevel;
  int32_t level_code = 0;  // AV1: ten times the level; 0 otherwise
};

struct ParsedLevelLimits {
  VideoLevelLimits limits;
  bool valid = false;
};

using FmtpParameters = std::vector<std::pair<std::string, std::string>>;

// Splits format-parameter lines into lower-case key/value pairs; blanks and
// tabs are dropped and pieces without "=" are skipped.
FmtpParameters ParseFmtpParameters(const std::vector<std::string>& lines);
ParsedLevelLimits ParseAv1Fmtp(const std::vector<std::string>& lines);
ParsedLevelLimits ParseH265Fmtp(const std::vector<std::string>& lines);

void ApplyLevelLimits(const VideoLevelLimits& limits, EncoderConfig& settings);
// `enabled` is true when the stream keeps its resolution at the cost of rate.
int32_t LevelFrameRateCap(const VideoLevelLimits& limits, int32_t fps, int32_t width, int32_t height, bool enabled);
// The largest even size within the level, the encoder's maximum (width in the
// low 32 bits, height in the high ones) and `pixel_cap`, packed the same way;
// 0 when nothing fits.
uint64_t LevelSizeCap(const VideoLevelLimits& limits, int32_t width, int32_t height, int32_t fps,
                      uint64_t encoder_max_resolution, int64_t pixel_cap);

}  // namespace sorvane
