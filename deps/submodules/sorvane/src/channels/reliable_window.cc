/*
 * Sizes the send window from the measured acknowledgement rate and round trip. Each Update feeds a
 * ten-second minimum and a smoothed round trip, adds the running acknowledgement total to a
 * history, and recomputes the window once that history is long enough; until then the previous
 * size stays.
 */
#include "channels/reliable_window.h"

#include <algorithm>
#include <cmath>

namespace sorvane {
namespace {

constexpr int32_t kRttWindowMs = 10000;
// Acknowledgements come in bursts (one datagram acknowledges many
// segments), so the rate is taken over four round trips, at least 40 ms.
constexpr double kRateRoundTrips = 4;
constexpr double kMinRateSpanMs = 40;
constexpr double kMaxRateSpanMs = 1000;
constexpr double kGain = 1.25;
constexpr double kMinExcessMs = 2;
constexpr double kExcessShareOfMin = 0.125;

// The signed difference stays right when the 32-bit clock wraps: now 5 and at 0xFFFFFFFB give 10.
int32_t Age(uint32_t now_ms, uint32_t at_ms) { return static_cast<int32_t>(now_ms - at_ms); }

}  // namespace

int32_t ReliableWindow::min_rtt_ms() const { return rtts_.empty() ? -1 : rtts_.front().rtt_ms; }

uint32_t ReliableWindow::span() const { return std::min(2 * segments_, kMaxSegments); }

void ReliableWindow::Update(uint32_t now_ms, uint32_t acked_total, int32_t rtt_ms) {
  if (rtt_ms >= 0) {
    while (!rtts_.empty() && rtts_.back().rtt_ms >= rtt_ms) rtts_.pop_back();
    // Larger or equal samples were dropped from the back, so values rise from front to back and
    // the front is the minimum.
    rtts_.push_back({now_ms, rtt_ms});
    smoothed_rtt_ms_ = smoothed_rtt_ms_ < 0 ? rtt_ms : smoothed_rtt_ms_ + (rtt_ms - smoothed_rtt_ms_) / 8;
  }
  while (!rtts_.empty() && Age(now_ms, rtts_.front().at_ms) > kRttWindowMs) rtts_.pop_front();
  if (points_.empty() || points_.back().at_ms != now_ms) {
    points_.push_back({now_ms, acked_total});
  } else {
    points_.back().acked = acked_total;
  }
  if (rtts_.empty()) return;

  const double min_rtt = rtts_.front().rtt_ms;
  const double excess =
      std::clamp(smoothed_rtt_ms_ - min_rtt, 0.0, std::max(kMinExcessMs, kExcessShareOfMin * min_rtt));
  round_trip_ms_ = min_rtt + excess + 1;
  const auto span = static_cast<int32_t>(std::clamp(kRateRoundTrips * round_trip_ms_, kMinRateSpanMs, kMaxRateSpanMs));
  while (points_.size() > 2 && Age(now_ms, points_[1].at_ms) >= span) points_.pop_front();
  const int32_t elapsed = Age(now_ms, points_.front().at_ms);
  if (elapsed < span) return;
  rate_ = static_cast<double>(acked_total - points_.front().acked) / elapsed;
  // The gain above 1 leaves room to grow: 256 segments per 30 ms and a round_trip_ms_ of 31 give
  // 1.25 * 8.53 * 31, rounded up to 331.
  const double wanted = std::ceil(kGain * rate_ * round_trip_ms_);
  segments_ = static_cast<uint32_t>(std::clamp(wanted, double{kMinSegments}, double{kMaxSegments}));
}

}  // namespace sorvane
