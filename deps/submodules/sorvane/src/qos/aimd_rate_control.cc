/*
 * Adapts a bitrate to bandwidth-usage signals: it grows while the link is normal, drops on overuse
 * and holds on underuse. Update handles start-up, then ChangeBitrate moves the state and computes
 * the new rate. LinkCapacityEstimator remembers the throughput seen at overuse; while it has an
 * estimate, growth is additive, otherwise multiplicative. Timestamps of the last change set the
 * size of the next step, so each path has to keep them current.
 */
#include "qos/aimd_rate_control.h"

#include <algorithm>
#include <cmath>

namespace sorvane::webrtc {
namespace {
constexpr TimeDelta kInitializationTime = TimeDelta::Seconds(5);
// Keeps the single-precision value, which is slightly above 0.4 as a double.
constexpr double kMinDeviation = static_cast<double>(0.4f);
}  // namespace

// Three deviations above the estimate, where one deviation is sqrt(deviation * estimate). For 1000
// kbps and 0.4 that is 20 kbps, giving 1060 here and 940 in LowerBound. Without an estimate the
// bounds are infinity and zero, so neither triggers a reset.
DataRate LinkCapacityEstimator::UpperBound() const {
  if (!estimate_kbps_) return DataRate::PlusInfinity();
  const double e = *estimate_kbps_;
  return DataRate::BitsPerSec(static_cast<int64_t>((e + 3 * std::sqrt(deviation_kbps_ * e)) * 1000));
}

DataRate LinkCapacityEstimator::LowerBound() const {
  if (!estimate_kbps_) return DataRate::Zero();
  const double e = *estimate_kbps_;
  return DataRate::BitsPerSec(static_cast<int64_t>(std::max(0.0, e - 3 * std::sqrt(deviation_kbps_ * e)) * 1000));
}

void LinkCapacityEstimator::OnOveruseDetected(DataRate throughput) {
  const double sample = static_cast<double>(throughput.kbps());
  const double alpha = 0.05;
  // The first sample becomes the estimate; later ones move it by 5%. From 1000 kbps, a sample of
  // 800 gives 990.
  estimate_kbps_ = estimate_kbps_ ? (1 - alpha) * *estimate_kbps_ + alpha * sample : sample;
  const double e = *estimate_kbps_;
  const double norm = std::max(e, 1.0);
  const double error = e - sample;
  // The squared error is divided by the estimate, which is why the bounds multiply by it again.
  // `norm` is at least 1, so a zero estimate does not divide by zero.
  deviation_kbps_ = (1 - alpha) * deviation_kbps_ + alpha * error * error / norm;
  deviation_kbps_ = std::clamp(deviation_kbps_, kMinDeviation, 2.5);
}

void AimdRateControl::SetStartBitrate(DataRate rate) {
  current_bitrate_ = rate;
  latest_throughput_ = rate;
  initialized_ = true;
}

// Raises the current rate at once if it is below the new minimum, but leaves the timestamps alone.
void AimdRateControl::SetMinBitrate(DataRate rate) {
  min_bitrate_ = rate;
  current_bitrate_ = std::max(current_bitrate_, rate);
}

void AimdRateControl::SetEstimate(DataRate rate, Timestamp at) {
  initialized_ = true;
  const DataRate prev = current_bitrate_;
  current_bitrate_ = std::max(min_bitrate_, rate);
  time_last_bitrate_change_ = at;
  if (current_bitrate_ < prev) time_last_bitrate_decrease_ = at;
}

bool AimdRateControl::TimeToReduceFurther(Timestamp at, DataRate throughput) const {
  // One round trip, kept within 10 to 200 ms, must pass between reductions. Before that, only a
  // throughput under half the current rate justifies another.
  const TimeDelta interval = std::clamp(rtt_, TimeDelta::Millis(10), TimeDelta::Millis(200));
  if (at.IsPlusInfinity() || time_last_bitrate_change_.IsMinusInfinity() ||
      at - time_last_bitrate_change_ >= interval) {
    return true;
  }
  if (ValidEstimate()) return throughput < current_bitrate_ * 0.5;
  return false;
}

TimeDelta AimdRateControl::GetFeedbackInterval() const {
  const DataRate rtcp_rate = current_bitrate_ * 0.05;
  // Time to send 640 bits at 5% of the bitrate. At 30 kbps that is 640 bits at 1500 bps, about 427
  // ms. A zero rate skips the division and ends at the 200 ms minimum.
  TimeDelta interval = rtcp_rate.IsZero() ? TimeDelta::Zero() : TimeDelta::Micros(640000000 / rtcp_rate.bps());
  return std::clamp(interval, TimeDelta::Millis(200), TimeDelta::Millis(1000));
}

// Allows one average packet per response time. At 300 kbps a 33 ms frame is about 1250 bytes, so
// two packets of about 625 bytes. With a 100 ms rtt the response time is 400 ms, giving roughly
// 12500 bps per second.
double AimdRateControl::NearMaxIncreaseRateBpsPerSecond() const {
  const DataSize frame_size = current_bitrate_ * TimeDelta::Micros(33333);
  const int64_t packets_per_frame = std::max<int64_t>(1, (frame_size.bytes() + 1199) / 1200);
  const DataSize avg_packet_size = DataSize::Bytes(static_cast<int64_t>(
      std::round(frame_size.bytes_double() / static_cast<double>(packets_per_frame))));
  const TimeDelta response_time = (rtt_ + TimeDelta::Millis(100)) * 2.0;
  const DataRate increase = avg_packet_size / response_time;
  return std::max(4000.0, increase.bps_double());
}

TimeDelta AimdRateControl::GetExpectedBandwidthPeriod() const {
  if (!last_decrease_) return TimeDelta::Seconds(3);
  // Seconds needed to regain the last decrease: 100 kbps at 12500 bps per second takes 8 s.
  const double seconds = last_decrease_->bps_double() / std::max(NearMaxIncreaseRateBpsPerSecond(), 4000.0);
  const TimeDelta period = TimeDelta::Micros(static_cast<int64_t>(seconds * 1e6));
  return std::clamp(period, TimeDelta::Seconds(2), TimeDelta::Seconds(50));
}

DataRate AimdRateControl::Update(const RateControlInput& input, Timestamp at) {
  if (!initialized_) {
    // The first throughput only starts the clock. A sample more than five seconds later becomes
    // the starting bitrate.
    if (time_first_throughput_.IsInfinite()) {
      if (input.estimated_throughput) time_first_throughput_ = at;
    } else if (input.estimated_throughput &&
               (at.IsPlusInfinity() || at - time_first_throughput_ > kInitializationTime)) {
      current_bitrate_ = *input.estimated_throughput;
      initialized_ = true;
    }
  }
  ChangeBitrate(input, at);
  return current_bitrate_;
}

// Returns the amount to add, not the new rate. Growth is 8% per second, counting at most one
// second: after 0.5 s at 1 Mbps it is about 39 kbps. Without a finite last change the full 8%
// applies.
DataRate AimdRateControl::MultiplicativeIncrease(Timestamp at, Timestamp last, DataRate current) const {
  double factor = 1.08;
  if (last.IsFinite()) {
    const double elapsed = std::min((at - last).seconds_double(), 1.0);
    factor = std::pow(1.08, elapsed);
  }
  return std::max(DataRate::BitsPerSec(1000), current * (factor - 1.0));
}

DataRate AimdRateControl::AdditiveIncrease(Timestamp at, Timestamp last) const {
  const double elapsed = (at - last).seconds_double();
  return DataRate::BitsPerSec(static_cast<int64_t>(elapsed * NearMaxIncreaseRateBpsPerSecond()));
}

void AimdRateControl::ChangeBitrate(const RateControlInput& input, Timestamp at) {
  std::optional<DataRate> new_bitrate;
  const DataRate throughput = input.estimated_throughput.value_or(latest_throughput_);
  if (input.estimated_throughput) latest_throughput_ = *input.estimated_throughput;

  // Before initialisation only overuse may change the rate, but the throughput above is already
  // remembered.
  if (!initialized_ && input.bw_state != BandwidthUsage::kOverusing) return;

  switch (input.bw_state) {
    case BandwidthUsage::kNormal:
      if (state_ == State::kHold) {
        // Restarts the clock, so time spent holding does not count towards the first increase.
        time_last_bitrate_change_ = at;
        state_ = State::kIncrease;
      }
      break;
    case BandwidthUsage::kOverusing:
      state_ = State::kDecrease;
      break;
    case BandwidthUsage::kUnderusing:
      state_ = State::kHold;
      break;
  }

  switch (state_) {
    case State::kHold:
      break;
    case State::kIncrease: {
      // Throughput above the known capacity makes the estimate outdated. Resetting it before the
      // check below switches growth back to multiplicative.
      if (throughput > link_capacity_.UpperBound()) link_capacity_.Reset();
      // Growth stops at 1.5 times the throughput plus 10 kbps, so 1 Mbps allows 1.51 Mbps.
      DataRate limit = throughput * 1.5 + DataRate::BitsPerSec(10000);
      if (send_side_ && in_alr_ && no_bitrate_increase_in_alr_) limit = current_bitrate_;
      if (current_bitrate_ < limit) {
        DataRate increased;
        if (link_capacity_.has_estimate()) {
          increased = current_bitrate_ + AdditiveIncrease(at, time_last_bitrate_change_);
        } else {
          increased = current_bitrate_ + MultiplicativeIncrease(at, time_last_bitrate_change_, current_bitrate_);
        }
        new_bitrate = std::min(limit, increased);
      }
      // Updated even when the rate did not grow, so blocked time is not made up in one large step
      // later.
      time_last_bitrate_change_ = at;
      break;
    }
    case State::kDecrease: {
      DataRate candidate = throughput * beta_;
      if (candidate > DataRate::BitsPerSec(5000)) candidate -= DataRate::BitsPerSec(5000);
      // Overuse must not raise the rate. If throughput gives a higher target, the capacity
      // estimate is tried instead, and the check below ignores it if it is still too high.
      if (candidate > current_bitrate_ && link_capacity_.has_estimate()) {
        candidate = link_capacity_.estimate() * beta_;
      }
      if (candidate < current_bitrate_) {
        new_bitrate = candidate;
        if (initialized_ && throughput < current_bitrate_) last_decrease_ = current_bitrate_ - candidate;
      } else if (initialized_ && throughput < current_bitrate_) {
        last_decrease_ = DataRate::Zero();
      }
      // Done before the new sample is added, so that a throughput far below the old range starts a
      // fresh estimate.
      if (throughput < link_capacity_.LowerBound()) link_capacity_.Reset();
      // Set after the checks above, so a first overuse that itself initialises the controller
      // records no last decrease.
      initialized_ = true;
      link_capacity_.OnOveruseDetected(throughput);
      // Decrease lasts for one update; a later normal signal is needed to start increasing again.
      state_ = State::kHold;
      time_last_bitrate_change_ = at;
      time_last_bitrate_decrease_ = at;
      break;
    }
  }
  // The minimum bitrate applies to both directions. Without a new value the current rate stays as
  // it is.
  if (new_bitrate) current_bitrate_ = std::max(min_bitrate_, *new_bitrate);
}

}  // namespace sorvane::webrtc
