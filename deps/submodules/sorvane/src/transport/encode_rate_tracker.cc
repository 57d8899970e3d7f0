/*
 * Keeps a running count of the bits the target rate has granted and stamps that count on frames
 * and drop windows, so the budget between two moments is a plain subtraction. Recording calls
 * first bring the count up to date through Leak and then trim old entries through Cull.
 * UtilizationFactor compares encoded bits with granted bits, leaving out the share that fell into
 * drop windows. A separate estimator turns frame arrival times into a rate in whole frames per
 * second.
 */
#include "transport/encode_rate_tracker.h"

#include <algorithm>

namespace sorvane {
namespace {
constexpr size_t kMaxEntries = 720;
constexpr int64_t kWindowMs = 3000;
}  // namespace

void EncodeRateTracker::Reset() {
  encoded_frames_.clear();
  drop_windows_.clear();
  budget_bits_ = 0;
  budget_at_last_input_ = 0;
  last_update_ms_ = -1;
  last_input_ms_ = -1;
}

void EncodeRateTracker::Leak(int64_t now_ms) {
  // A clock that steps back would grant a negative budget, so the history restarts; target_bps_
  // survives Reset.
  if (last_update_ms_ >= 0 && now_ms < last_update_ms_) Reset();
  if (last_update_ms_ >= 0) {
    // 1,000,000 bps for 40 ms grants 40,000 bits.
    budget_bits_ += static_cast<double>(now_ms - last_update_ms_) * static_cast<double>(target_bps_) / 1000.0;
  }
  last_update_ms_ = now_ms;
}

void EncodeRateTracker::Cull(int64_t now_ms) {
  while (!encoded_frames_.empty() &&
         (encoded_frames_.size() > kMaxEntries || now_ms - encoded_frames_.front().time_ms > kWindowMs)) {
    encoded_frames_.pop_front();
  }
  while (!drop_windows_.empty() &&
         (drop_windows_.size() > kMaxEntries || now_ms - drop_windows_.front().time_ms > kWindowMs)) {
    drop_windows_.pop_front();
  }
}

void EncodeRateTracker::RecordInput(int64_t now_ms, bool dropped) {
  Leak(now_ms);
  if (dropped && last_input_ms_ >= 0 && now_ms >= last_input_ms_ && now_ms - last_input_ms_ <= 1000) {
    drop_windows_.push_back({now_ms, budget_at_last_input_, budget_bits_});
  }
  last_input_ms_ = now_ms;
  budget_at_last_input_ = budget_bits_;
  Cull(now_ms);
}

void EncodeRateTracker::AddEncodedFrame(uint64_t size_bytes, bool key_frame, int64_t now_ms) {
  Leak(now_ms);
  encoded_frames_.push_back({now_ms, size_bytes, budget_bits_, key_frame});
  Cull(now_ms);
}

void EncodeRateTracker::SetTargetBps(int32_t target_bps, int64_t now_ms) {
  Leak(now_ms);
  target_bps_ = std::max(target_bps, 0);
}

double EncodeRateTracker::DropBudgetAfter(double reference) const {
  double sum = 0;
  for (const DropWindow& window : drop_windows_) {
    // Counts the part of a window past the reference: a window from 40,000 to 80,000 with
    // reference 50,000 gives 30,000.
    sum += std::max(window.budget_end - std::max(window.budget_start, reference), 0.0);
  }
  return sum;
}

double EncodeRateTracker::UtilizationFactor(int64_t now_ms) {
  Leak(now_ms);
  Cull(now_ms);
  if (encoded_frames_.size() < 3 || now_ms - encoded_frames_.front().time_ms < 500) return 1.0;
  double total_bits = 0;
  for (const EncodedEntry& entry : encoded_frames_) total_bits += 8.0 * static_cast<double>(entry.size_bytes);
  double last_bits = 0;
  const int64_t newest_time = encoded_frames_.back().time_ms;
  for (auto it = encoded_frames_.rbegin(); it != encoded_frames_.rend() && it->time_ms == newest_time; ++it) {
    last_bits += 8.0 * static_cast<double>(it->size_bytes);
  }
  const double oldest = encoded_frames_.front().budget_bits;
  const double window_budget = std::max(budget_bits_ - oldest - DropBudgetAfter(oldest), 0.0);
  const double newest = encoded_frames_.back().budget_bits;
  const double tail_budget = std::max(budget_bits_ - newest - DropBudgetAfter(newest), 0.0);
  // The newest frames' bits not yet covered by budget are added, or a frame just encoded would
  // look like overshoot: 51 frames of 40,000 bits over 2,000 ms at 1 Mbps give 2,040,000 /
  // (2,000,000 + 40,000) = 1.0.
  const double denominator = window_budget + std::max(last_bits - tail_budget, 0.0);
  if (denominator <= 0) return 1.0;
  return std::clamp(total_bits / denominator, 1.0, 2.0);
}

std::optional<uint8_t> EncoderFrameRateEstimator::Update(int64_t now_ms, int32_t configured_rate) {
  const uint8_t cap = static_cast<uint8_t>(std::clamp(configured_rate, 1, 240));
  if (!stamps_.empty() && now_ms >= stamps_.back() && now_ms - stamps_.back() <= 2000 && cap == cap_) {
    stamps_.push_back(now_ms);
    while (stamps_.size() > 2) {
      if (stamps_.size() <= 241 && now_ms - stamps_.front() < 1001) break;
      stamps_.pop_front();
    }
    if (now_ms - last_report_ms_ < 1000 || stamps_.size() <= 1) return std::nullopt;
    last_report_ms_ = now_ms;
    const int64_t span = now_ms - stamps_.front();
    if (span <= 0) return std::nullopt;
    const int64_t n = static_cast<int64_t>(stamps_.size());
    // Adding half the span rounds to nearest: 31 stamps over 990 ms give (30,000 + 495) / 990 =
    // 30.
    const int64_t numerator = (n - 1) * 1000 + span / 2;
    const int64_t value = numerator < span ? 1 : numerator / span;
    return static_cast<uint8_t>(std::min<int64_t>(value, cap));
  }
  // A first stamp, a long gap, a backward clock or a new cap starts over and reports the cap
  // itself.
  stamps_.clear();
  cap_ = cap;
  stamps_.push_back(now_ms);
  last_report_ms_ = now_ms;
  return cap;
}

}  // namespace sorvane
