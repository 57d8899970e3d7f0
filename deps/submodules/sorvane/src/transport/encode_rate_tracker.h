#pragma once

// Per video send stream: the bits the target bitrate allowed over time, the
// recent encoded frames and the stretches in which captured frames were
// dropped. Gives the factor by which the encoder overshot its budget.
// No lock of its own: the controller calls it under its send-stream lock.

#include <cstdint>
#include <deque>
#include <optional>

namespace sorvane {

class EncodeRateTracker {
 public:
  struct EncodedEntry {
    int64_t time_ms = 0;
    uint64_t size_bytes = 0;
    double budget_bits = 0;
    bool key_frame = false;
  };
  struct DropWindow {
    int64_t time_ms = 0;
    double budget_start = 0;
    double budget_end = 0;
  };

  void Reset();
  void Leak(int64_t now_ms);
  void Cull(int64_t now_ms);
  void RecordInput(int64_t now_ms, bool dropped);
  void AddEncodedFrame(uint64_t size_bytes, bool key_frame, int64_t now_ms);
  // In [1.0, 2.0].
  double UtilizationFactor(int64_t now_ms);

  // Changes the rate after accounting the budget granted so far.
  void SetTargetBps(int32_t target_bps, int64_t now_ms);
  int32_t target_bps() const { return target_bps_; }
  const std::deque<EncodedEntry>& encoded_frames() const { return encoded_frames_; }
  const std::deque<DropWindow>& drop_windows() const { return drop_windows_; }
  double budget_bits() const { return budget_bits_; }

 private:
  double DropBudgetAfter(double reference) const;

  std::deque<EncodedEntry> encoded_frames_;
  std::deque<DropWindow> drop_windows_;
  double budget_bits_ = 0;
  double budget_at_last_input_ = 0;
  int32_t target_bps_ = 0;
  int64_t last_update_ms_ = -1;
  int64_t last_input_ms_ = -1;
};

// Measures the rate at which a stream's frames reach the encoder, so the
// encoder can be told the real frame rate.
class EncoderFrameRateEstimator {
 public:
  std::optional<uint8_t> Update(int64_t now_ms, int32_t configured_rate);
  void Reset() {
    stamps_.clear();
    last_report_ms_ = -1;
    cap_ = 0;
  }

 private:
  std::deque<int64_t> stamps_;
  int64_t last_report_ms_ = -1;
  uint8_t cap_ = 0;
};

}  // namespace sorvane
