/*
 * Fits a line through the sender's recent reports, RTP ticks against its wall clock, and shifts
 * the result by a clock offset to get the local capture time. Both kinds of sample arrive
 * separately and are kept in bounded queues under one mutex. Estimate() needs at least three
 * reports and one recent offset, and returns nothing rather than an implausible time.
 */
#include "transport/channel/capture_time_estimator.h"

#include <cmath>
#include <cstdlib>

namespace sorvane {

namespace {

// 90 kHz ticks in microseconds.
constexpr double kUsPerTick = 1'000'000.0 / 90'000.0;
constexpr double kMaxMismatchUs = 100'000.0;

}  // namespace

void CaptureTimeEstimator::AddSenderReportSample(uint32_t rtp_ts, int64_t sender_unix_us, int64_t local_us) {
  MutexLock lock(&mutex_);
  if (!reports_.empty()) {
    const SenderReportSample& newest = reports_.back();
    if (newest.rtp_ts == rtp_ts || newest.sender_unix_us == sender_unix_us) return;
    // The signed 32-bit difference survives the RTP wrap: from 0xFFFFFFFF to 89 is 90 ticks.
    const auto x = static_cast<int32_t>(rtp_ts - newest.rtp_ts);
    const int64_t z = sender_unix_us - newest.sender_unix_us;
    // 90000 ticks should take 1,000,000 us, so a z of 1,100,001 is a mismatch.
    const bool mismatch = std::fabs(static_cast<double>(z) - kUsPerTick * x) > kMaxMismatchUs;
    if (x < 1 || z < 1 || z > kWindowUs || mismatch) {
      reports_.clear();
      // Offsets were measured against the sender's wall clock, so they go only when that clock
      // seems to have jumped; a small RTP step back or a long pause keeps them.
      if (z <= 0 || mismatch) offsets_.clear();
    }
  }
  reports_.push_back({rtp_ts, sender_unix_us, local_us});
  while (reports_.size() > kMaxSenderReports) reports_.pop_front();
}

void CaptureTimeEstimator::AddClockOffsetSample(int64_t offset_us, int64_t uncertainty_us, int64_t local_us) {
  MutexLock lock(&mutex_);
  if (uncertainty_us > kMaxUncertaintyUs) return;
  if (!offsets_.empty() && local_us < offsets_.back().local_us) offsets_.clear();
  offsets_.push_back({offset_us, uncertainty_us, local_us});
  while (offsets_.size() > kMaxClockOffsets || (!offsets_.empty() && local_us - offsets_.front().local_us > kWindowUs)) {
    offsets_.pop_front();
  }
}

void CaptureTimeEstimator::ResetClockOffsets() {
  MutexLock lock(&mutex_);
  offsets_.clear();
}

void CaptureTimeEstimator::Reset() {
  MutexLock lock(&mutex_);
  reports_.clear();
  offsets_.clear();
}

size_t CaptureTimeEstimator::sender_report_count() {
  MutexLock lock(&mutex_);
  return reports_.size();
}

size_t CaptureTimeEstimator::clock_offset_count() {
  MutexLock lock(&mutex_);
  return offsets_.size();
}

std::optional<int64_t> CaptureTimeEstimator::Estimate(uint32_t rtp_ts, int64_t now_us) {
  MutexLock lock(&mutex_);
  if (reports_.size() < 3) return std::nullopt;
  const SenderReportSample& n = reports_.back();
  if (now_us < n.local_us || now_us - n.local_us > kWindowUs) return std::nullopt;
  const ClockOffsetSample* best = nullptr;
  for (const ClockOffsetSample& s : offsets_) {
    if (now_us < s.local_us || now_us - s.local_us > kWindowUs) continue;
    // On equal uncertainty the later sample wins.
    if (!best || s.uncertainty_us <= best->uncertainty_us) best = &s;
  }
  if (!best) return std::nullopt;
  // Taken relative to the newest report, the values stay small and keep their precision as
  // doubles.
  double mean_x = 0;
  double mean_y = 0;
  for (const SenderReportSample& s : reports_) {
    mean_x += static_cast<int32_t>(s.rtp_ts - n.rtp_ts);
    mean_y += static_cast<double>(s.sender_unix_us - n.sender_unix_us);
  }
  mean_x /= static_cast<double>(reports_.size());
  mean_y /= static_cast<double>(reports_.size());
  double num = 0;
  double den = 0;
  for (const SenderReportSample& s : reports_) {
    const double dx = static_cast<int32_t>(s.rtp_ts - n.rtp_ts) - mean_x;
    const double dy = static_cast<double>(s.sender_unix_us - n.sender_unix_us) - mean_y;
    num += dx * dy;
    den += dx * dx;
  }
  if (den == 0) return std::nullopt;
  const double slope = num / den;
  // 90 kHz is 11.11 us per tick; the range allows about 1% either way.
  if (slope < 11.0 || slope > 11.23) return std::nullopt;
  const double x = static_cast<int32_t>(rtp_ts - n.rtp_ts);
  const int64_t estimate = n.sender_unix_us + best->offset_us + std::llround(slope * (x - mean_x) + mean_y);
  // An estimate later than now or over 5 s old is refused.
  if (estimate < 1 || now_us < estimate || now_us - estimate > kWindowUs) return std::nullopt;
  return estimate;
}

}  // namespace sorvane
