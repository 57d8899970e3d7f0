#pragma once

// Keeps the encoder near its target by skipping input frames: a leaky
// bucket in kilobits filled by encoded frames and drained per input frame,
// whose overflow drives a smoothed drop ratio spread as an even pattern.

#include <cstdint>

#include "qos/exponential_filter.h"

namespace sorvane {

class FrameDropper {
 public:
  FrameDropper();

  void Reset();
  void Fill(uint64_t frame_size_bytes, bool delta_frame);
  void Leak(uint32_t input_frame_rate);
  bool DropFrame();
  void SetRates(float bitrate_kbps, float incoming_frame_rate);

  float accumulator_kbits() const { return accumulator_; }
  float accumulator_max_kbits() const { return accumulator_max_; }
  float drop_ratio() const { return drop_ratio_.filtered(); }
  int32_t large_frame_count() const { return large_frame_accumulation_count_; }
  float large_frame_chunk_kbits() const { return large_frame_accumulation_chunk_size_; }

 private:
  friend class FrameDropperTestPeer;
  void UpdateRatio();

  ExponentialFilter key_frame_ratio_{0.99f};
  ExponentialFilter delta_frame_size_avg_kbits_{0.9f};
  ExponentialFilter drop_ratio_{0.9f, 0.96f};
  float large_frame_accumulation_spread_ = 15;
  int32_t large_frame_accumulation_count_ = 0;
  float large_frame_accumulation_chunk_size_ = 0;
  float accumulator_ = 0;
  float accumulator_max_ = 150;
  float target_bitrate_ = 300;
  bool drop_next_ = false;
  int32_t drop_count_ = 0;
  float incoming_frame_rate_ = 30;
  bool was_below_max_ = true;
  bool enabled_ = true;
};

}  // namespace sorvane
