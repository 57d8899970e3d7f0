/*
 * Turns the level a browser names in its AV1 or H.265 format parameters into numeric limits, and
 * fits encoder settings into them. The parsers pick a table row and return it with a valid flag; a
 * bad value gives an invalid result. ApplyLevelLimits changes a whole configuration, while
 * LevelFrameRateCap and LevelSizeCap answer one question for given dimensions. They share
 * CapFrameRate and FitIntoLevel, which trade picture size against frame rate through the level's
 * luma sample rate.
 */
#include "transport/video_level_limits.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string_view>

namespace sorvane {
namespace {

constexpr int64_t kLargestEncodeSize = 8294400;  // 3840 x 2160

// A value made only of decimal digits, below `bound`.
std::optional<int64_t> SmallDecimal(std::string_view text, int64_t bound) {
  // Nine digits at most keep the value under 10^9, so the loop cannot overflow. An empty value is
  // refused, which makes "level-idx=" invalid, and a sign fails the digit test below.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // The bound is exclusive: with a bound of 32, the text "31" passes and "32" does not.
  if (value >= bound) return std::nullopt;
  return value;
}

struct LevelRow {
  // The field order matters to the positional initialisers below. The largest rate, 1,069,547,520,
  // still fits in 32 bits.
  int32_t picture_size, sample_rate, bitrate, width, height, code;
};

// AV1 main tier: MaxPicSize, MaxDisplayRate, MainMbps, MaxHSize, MaxVSize.
constexpr LevelRow kAv20{147456, 4423680, 1500000, 2048, 1152, 20};
constexpr LevelRow kAv21{278784, 8363520, 3000000, 2816, 1584, 21};
constexpr LevelRow kAv30{665856, 19975680, 6000000, 4352, 2448, 30};
constexpr LevelRow kAv31{1065024, 31950720, 10000000, 5504, 3096, 31};
constexpr LevelRow kAv40{2359296, 70778880, 12000000, 6144, 3456, 40};
constexpr LevelRow kAv41{2359296, 141557760, 20000000, 6144, 3456, 41};
constexpr LevelRow kAv50{8912896, 267386880, 30000000, 8192, 4352, 50};
constexpr LevelRow kAv51{8912896, 534773760, 40000000, 8192, 4352, 51};
constexpr LevelRow kAv52{8912896, 1069547520, 60000000, 8192, 4352, 52};

const LevelRow* Av1Level(int64_t idx) {
  // The tests run in ascending order and rely on idx not being negative, which SmallDecimal
  // ensures. Several indexes share a row: 1 to 3 use level 2.1, and 14 to 23 and 31 use level 5.2.
  if (idx == 0) return &kAv20;
  if (idx <= 3) return &kAv21;
  if (idx == 4) return &kAv30;
  if (idx <= 7) return &kAv31;
  if (idx == 8) return &kAv40;
  if (idx <= 11) return &kAv41;
  if (idx == 12) return &kAv50;
  if (idx == 13) return &kAv51;
  if (idx <= 23 || idx == 31) return &kAv52;
  return nullptr;  // 24 to 30 are reserved
}

// H.265 general level: level-id, MaxLumaPs, MaxLumaSr, Main-tier MaxBR.
struct H265Row {
  // level_id is thirty times the level number, so 93 stands for level 3.1.
  int32_t level_id, picture_size, sample_rate, bitrate;
};
constexpr H265Row kH265Levels[] = {
    {30, 36864, 552960, 128000},          {60, 122880, 3686400, 1500000},
    {63, 245760, 7372800, 3000000},       {90, 552960, 16588800, 6000000},
    {93, 983040, 33177600, 10000000},     {120, 2228224, 66846720, 12000000},
    {123, 2228224, 133693440, 20000000},  {150, 8912896, 267386880, 25000000},
    {153, 8912896, 534773760, 40000000},
};

int32_t EvenAtLeastTwo(double value) {
  // Drops the fraction and then the lowest bit: 547.3 becomes 546, and 1.9 becomes 0 and is raised
  // to 2.
  const auto truncated = static_cast<int64_t>(value);
  return static_cast<int32_t>(std::max<int64_t>(2, truncated - (truncated & 1)));
}

// Scales (width, height) down, never up, so that it fits the pixel budget and
// the maximum sides; nullopt when nothing fits.
std::optional<std::pair<int32_t, int32_t>> FitIntoLevel(int32_t width, int32_t height, int64_t max_pixels,
                                                        int64_t max_width, int64_t max_height) {
  if (width < 2 || height < 2 || max_width < 2 || max_height < 2 || max_pixels < 4) return std::nullopt;
  // Neither side may exceed half the pixel budget, because the other is never less than 2. With a
  // budget of 4, a 10000 x 2 picture becomes 2 x 2; without this bound, raising the short side to
  // 2 could overshoot the budget.
  const int64_t half = max_pixels / 2;
  double scale = 1.0;
  scale = std::min(scale, static_cast<double>(std::min(half, max_width)) / width);
  scale = std::min(scale, static_cast<double>(std::min(half, max_height)) / height);
  const int64_t pixels = static_cast<int64_t>(width) * height;
  // The area shrinks with the square of the scale, hence the root. 1920 x 1080 into 1,065,024
  // samples gives about 0.7167, that is 1376 x 774.
  if (pixels > max_pixels) scale = std::min(scale, std::sqrt(static_cast<double>(max_pixels) / pixels));
  return std::make_pair(EvenAtLeastTwo(scale * width), EvenAtLeastTwo(scale * height));
}

int32_t CapFrameRate(const VideoLevelLimits& limits, int32_t fps, int64_t pixels) {
  // A picture larger than the level allows has to be shrunk anyway, so it costs no more than
  // max_picture_size. The inner max keeps the clamp's upper bound from falling below its lower
  // one.
  pixels = std::clamp<int64_t>(pixels, 1, std::max(limits.max_picture_size, 1));
  const int64_t cap = limits.max_sample_rate / pixels;
  // Less than one picture per second still yields 1, which also avoids handing on a rate of 0 from
  // the cap.
  if (cap < 1) return 1;
  return static_cast<int32_t>(std::min<int64_t>(fps, cap));
}

}  // namespace

FmtpParameters ParseFmtpParameters(const std::vector<std::string>& lines) {
  FmtpParameters out;
  for (const std::string& line : lines) {
    size_t start = 0;
    // With <= an empty line is scanned once and yields nothing; after the last piece start becomes
    // size + 1 and ends the loop.
    while (start <= line.size()) {
      const size_t end = std::min(line.find(';', start), line.size());
      std::string piece;
      for (size_t i = start; i < end; ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') continue;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF.
        piece.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
      // Splits at the first equals sign, so "y=a=b" gives the key "y" and the value "a=b".
      const size_t equals = piece.find('=');
      if (equals != std::string::npos) out.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
      start = end + 1;
    }
  }
  return out;
}

ParsedLevelLimits ParseAv1Fmtp(const std::vector<std::string>& lines) {
  // Level index 5, level 3.1, applies when the parameter is absent.
  int64_t idx = 5;
  for (const auto& [key, value] : ParseFmtpParameters(lines)) {
    int64_t bound = 0;
    if (key == "profile") {
      bound = 3;
    } else if (key == "tier") {
      bound = 2;
    } else if (key == "level-idx") {
      bound = 32;
    } else {
      continue;
    }
    const auto number = SmallDecimal(value, bound);
    // One bad profile, tier or level rejects the whole parameter set. Profile and tier are
    // range-checked but do not influence the row.
    if (!number) return {};
    if (key == "level-idx") idx = *number;
  }
  const LevelRow* row = Av1Level(idx);
  if (!row) return {};
  ParsedLevelLimits parsed;
  parsed.limits = {row->picture_size, row->sample_rate, row->bitrate, row->width, row->height, row->code};
  parsed.valid = true;
  return parsed;
}

ParsedLevelLimits ParseH265Fmtp(const std::vector<std::string>& lines) {
  // Level 3.1 is the default; 0 means that no receive level was given, so the maximum below falls
  // back to level_id.
  int64_t level_id = 93, max_recv_level_id = 0;
  for (const auto& [key, value] : ParseFmtpParameters(lines)) {
    // Keys and values arrive in lower case, so "SRST" in the answer matches "srst" here.
    if ((key == "profile-id" && value != "1") || (key == "profile-space" && value != "0") ||
        (key == "tier-flag" && value != "0") || (key == "tx-mode" && value != "srst")) {
      return {};
    }
    if (key == "level-id" || key == "max-recv-level-id") {
      const auto number = SmallDecimal(value, 256);
      if (!number || *number < 1) return {};
      (key == "level-id" ? level_id : max_recv_level_id) = *number;
    }
  }
  const int64_t level = std::max(level_id, max_recv_level_id);
  const H265Row* row = nullptr;
  for (const H265Row& candidate : kH265Levels) {
    // An exact match is required: level 100 lies between two rows and is rejected, not rounded
    // down.
    if (candidate.level_id == level) row = &candidate;
  }
  // Levels from 153 upwards use the last row, so 153 has to stay at the end of the table.
  if (level >= 153) row = &kH265Levels[std::size(kH265Levels) - 1];
  if (!row) return {};
  ParsedLevelLimits parsed;
  // The longest side is the root of eight times the picture size: 983,040 gives 2804.
  const auto side = static_cast<int32_t>(std::sqrt(8.0 * row->picture_size));
  parsed.limits = {row->picture_size, row->sample_rate, row->bitrate, side, side, 0};
  parsed.valid = true;
  return parsed;
}

void ApplyLevelLimits(const VideoLevelLimits& limits, EncoderConfig& settings) {
  // A code of 0 leaves the level and sample rate settings as they were.
  if (limits.level_code != 0) {
    settings.level = limits.level_code;
    settings.max_luma_sample_rate = limits.max_sample_rate;
  }
  if (settings.degradation_preference == kDegradationMaintainResolution &&
      limits.max_picture_size != kUnlimitedLevel) {
    const int64_t pixels = static_cast<int64_t>(std::max(settings.width, 1)) * std::max(settings.height, 1);
    // The rate has to be capped before the size budget is derived from it. At level 3.1, 60 fps
    // would leave 532,512 samples per picture, while the capped 30 fps leaves 1,065,024.
    settings.frame_rate = CapFrameRate(limits, settings.frame_rate, pixels);
  }
  // A frame rate below 1 leaves no sample budget, as in LevelSizeCap.
  int64_t budget = settings.frame_rate < 1 ? 0 : limits.max_sample_rate / settings.frame_rate;
  budget = std::min<int64_t>({budget, limits.max_picture_size, kLargestEncodeSize});
  const auto size = FitIntoLevel(settings.width, settings.height, budget, limits.max_width, limits.max_height);
  // Zero sides report that no size fits.
  settings.width = size ? size->first : 0;
  settings.height = size ? size->second : 0;
  settings.target_bitrate = std::min(settings.target_bitrate, limits.max_bitrate);
  settings.start_bitrate = std::min(settings.start_bitrate, limits.max_bitrate);
  settings.max_bitrate = std::min(settings.max_bitrate, limits.max_bitrate);
}

int32_t LevelFrameRateCap(const VideoLevelLimits& limits, int32_t fps, int32_t width, int32_t height, bool enabled) {
  // An unlimited picture size marks limits without a level, so the requested rate passes through.
  if (!enabled || limits.max_picture_size == kUnlimitedLevel) return fps;
  return CapFrameRate(limits, fps, static_cast<int64_t>(width) * height);
}

uint64_t LevelSizeCap(const VideoLevelLimits& limits, int32_t width, int32_t height, int32_t fps,
                      uint64_t encoder_max_resolution, int64_t pixel_cap) {
  // A missing frame rate gives a budget of 0, which FitIntoLevel turns into no size, and avoids
  // dividing by zero.
  const int64_t max_pixels =
      fps <= 0 ? 0 : std::min<int64_t>({limits.max_sample_rate / fps, limits.max_picture_size, pixel_cap});
  const int64_t max_width = std::min<int64_t>(limits.max_width, encoder_max_resolution & 0xFFFFFFFFu);
  const int64_t max_height = std::min<int64_t>(limits.max_height, encoder_max_resolution >> 32);
  const auto size = FitIntoLevel(width, height, max_pixels, max_width, max_height);
  if (!size) return 0;
  return static_cast<uint64_t>(static_cast<uint32_t>(size->first)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(size->second)) << 32);
}

}  // namespace sorvane
