/*
 * Decides for each input frame whether to skip it. The tests show the order of calls: Leak drains
 * the bucket and updates the drop ratio, DropFrame turns that ratio into a run of drops and keeps,
 * and Fill adds the size of a frame that was encoded. Very large frames bypass the bucket in Fill
 * and are paid off in chunks by later Leak calls. SetRates sets the drain rate and the bucket
 * limit that the others use.
 */
#include "qos/pacing/frame_dropper.h"

#include <algorithm>
#include <cmath>

namespace sorvane {
namespace {
constexpr float kMaxDropDurationSecs = 4;
constexpr float kAccumulatorCapSecs = 3;
}  // namespace

FrameDropper::FrameDropper() { Reset(); }

void FrameDropper::Reset() {
  key_frame_ratio_.Reset(0.99f);
  key_frame_ratio_.Apply(1.0f, 1.0f / 300.0f);
  // The average is left undefined, so the first delta frame cannot count as unusually large.
  delta_frame_size_avg_kbits_.Reset(0.9f);
  drop_ratio_.Reset(0.9f);
  drop_ratio_.Apply(0.0f, 0.0f);
  large_frame_accumulation_spread_ = 15;
  large_frame_accumulation_count_ = 0;
  large_frame_accumulation_chunk_size_ = 0;
  accumulator_ = 0;
  accumulator_max_ = 150;
  target_bitrate_ = 300;
  drop_next_ = false;
  drop_count_ = 0;
  incoming_frame_rate_ = 30;
  was_below_max_ = true;
}

void FrameDropper::Fill(uint64_t frame_size_bytes, bool delta_frame) {
  if (!enabled_) return;
  float size_kbits = static_cast<float>(frame_size_bytes) * 8.0f / 1000.0f;
  if (delta_frame) {
    const float avg = delta_frame_size_avg_kbits_.filtered();
    // Starts a spread only when none is running, since there is one chunk size and one count. With
    // an average of 10 kbit, a 40 kbit frame becomes 15 chunks of 2.67 kbit and stays out of the
    // average.
    if (avg != ExponentialFilter::kValueUndefined && size_kbits > 3 * avg && large_frame_accumulation_count_ == 0) {
      // Spread an unusually large delta frame instead of filling at once.
      large_frame_accumulation_count_ = static_cast<int32_t>(std::lround(large_frame_accumulation_spread_));
      large_frame_accumulation_chunk_size_ = size_kbits / static_cast<float>(large_frame_accumulation_count_);
      size_kbits = 0;
    } else {
      delta_frame_size_avg_kbits_.Apply(1.0f, size_kbits);
    }
    key_frame_ratio_.Apply(1.0f, 0.0f);
  } else {
    key_frame_ratio_.Apply(1.0f, 1.0f);
    if (large_frame_accumulation_count_ == 0) {
      const float ratio = key_frame_ratio_.filtered();
      // 1 / ratio is the mean distance between key frames, so a key frame is paid off before the
      // next one is expected, and within the usual spread at the latest.
      const float frames = ratio > 1e-5f ? std::min(1.0f / ratio, large_frame_accumulation_spread_)
                                         : large_frame_accumulation_spread_;
      large_frame_accumulation_count_ = static_cast<int32_t>(std::lround(frames));
      large_frame_accumulation_chunk_size_ = size_kbits / static_cast<float>(large_frame_accumulation_count_);
      size_kbits = 0;
    }
  }
  // Caps the debt at three seconds of the target, 900 kbit at 300 kbps, so that one burst cannot
  // cause endless dropping.
  accumulator_ = std::min(accumulator_ + size_kbits, kAccumulatorCapSecs * target_bitrate_);
}

void FrameDropper::Leak(uint32_t input_frame_rate) {
  if (!enabled_ || input_frame_rate == 0 || target_bitrate_ < 0) return;
  const float fps = static_cast<float>(input_frame_rate);
  // Half a second of frames, but at least 5: 30 fps gives 15, 6 fps gives 5.
  large_frame_accumulation_spread_ = std::max(0.5f * fps, 5.0f);
  float expected = target_bitrate_ / fps;
  if (large_frame_accumulation_count_ > 0) {
    // The pending chunk reduces the drain. At 300 kbps and 30 fps a frame drains 10 kbit; a 6.67
    // kbit chunk leaves 3.33, and a chunk above 10 makes the bucket rise.
    expected -= large_frame_accumulation_chunk_size_;
    --large_frame_accumulation_count_;
  }
  accumulator_ = std::max(accumulator_ - expected, 0.0f);
  UpdateRatio();
}

void FrameDropper::UpdateRatio() {
  if (accumulator_ > 1.3f * accumulator_max_) {
    drop_ratio_.SetAlpha(0.8f);
  } else {
    drop_ratio_.SetAlpha(0.9f);
  }
  if (accumulator_ > accumulator_max_) {
    // Set only when the bucket crosses its limit from below, so DropFrame restarts its pattern
    // once and not on every frame of an overflow.
    if (was_below_max_) drop_next_ = true;
    drop_ratio_.Apply(1.0f, 1.0f);
    drop_ratio_.SetAlpha(0.9f);
  } else {
    drop_ratio_.Apply(1.0f, 0.0f);
  }
  was_below_max_ = accumulator_ < accumulator_max_;
}

bool FrameDropper::DropFrame() {
  if (!enabled_) return false;
  if (drop_next_) {
    drop_next_ = false;
    drop_count_ = 0;
  }
  const float r = drop_ratio_.filtered();
  if (r >= 0.5f) {
    // From a ratio of one half up, this is the number of drops per kept frame: 0.75 gives 1 / 0.25
    // - 1 = 3. The floor of 1e-5 avoids a division by zero at a ratio of 1.
    float limit = std::round(1.0f / std::max(1.0f - r, 1e-5f) - 1.0f);
    // Bounds a run of drops to four seconds, 120 frames at 30 fps.
    const int32_t max_run = static_cast<int32_t>(incoming_frame_rate_ * kMaxDropDurationSecs);
    const int32_t limit_frames = std::min(static_cast<int32_t>(limit), max_run);
    // Positive counts belong to this branch and negative ones to the low-ratio branch, so a count
    // left by the other is cleared.
    if (drop_count_ < 0) drop_count_ = 0;
    if (drop_count_ < limit_frames) {
      ++drop_count_;
      return true;
    }
    drop_count_ = 0;
    return false;
  }
  if (r > 0.0f) {
    // Below one half the roles swap and this is the number of kept frames per drop: 0.25 gives 3,
    // so one drop is followed by three keeps, the last of which resets the count.
    const int32_t limit = static_cast<int32_t>(std::round(1.0f / std::max(r, 1e-5f) - 1.0f));
    if (drop_count_ > 0) drop_count_ = 0;
    if (-drop_count_ < limit) {
      const bool drop = drop_count_ == 0;
      --drop_count_;
      return drop;
    }
    drop_count_ = 0;
    return false;
  }
  drop_count_ = 0;
  return false;
}

void FrameDropper::SetRates(float bitrate_kbps, float incoming_frame_rate) {
  // The bucket limit is half a second of the target rate.
  accumulator_max_ = bitrate_kbps * 0.5f;
  // When the target falls and the bucket is over its new limit, the debt is scaled to keep the
  // same duration: 200 kbit at 300 kbps becomes 100 kbit at 150 kbps.
  if (target_bitrate_ > 0 && bitrate_kbps < target_bitrate_ && accumulator_ > accumulator_max_) {
    accumulator_ = bitrate_kbps / target_bitrate_ * accumulator_;
  }
  target_bitrate_ = bitrate_kbps;
  accumulator_ = std::min(accumulator_, kAccumulatorCapSecs * target_bitrate_);
  incoming_frame_rate_ = incoming_frame_rate;
}

}  // namespace sorvane
