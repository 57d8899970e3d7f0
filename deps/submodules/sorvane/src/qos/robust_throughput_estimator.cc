/*
 * Estimates throughput from acknowledged packets held in a window sorted by receive time.
 * IncomingPacketFeedbackVector inserts new results in order and trims the old end; Bitrate then
 * computes a receive rate and a send rate from what is left. The two share
 * latest_discarded_send_time_, which keeps packets sent before an already trimmed one out of the
 * send rate.
 */
#include "qos/robust_throughput_estimator.h"

#include <algorithm>

#include "common/logger.h"

namespace sorvane::webrtc {

std::unique_ptr<AcknowledgedBitrateEstimatorInterface> CreateAcknowledgedBitrateEstimator() {
  return std::make_unique<RobustThroughputEstimator>(RobustThroughputEstimatorSettings{});
}

void RobustThroughputEstimator::IncomingPacketFeedbackVector(const std::vector<PacketFeedbackResult>& results) {
  for (const PacketFeedbackResult& result : results) {
    if (result.receive_time.IsInfinite() || result.sent_packet.send_time.IsInfinite()) continue;
    window_.push_back(result);
    window_.back().sent_packet.prior_unacked_data = window_.back().sent_packet.prior_unacked_data * settings_.unacked_weight;
    // The window is already sorted, so the new packet moves back only until its neighbour is no
    // later.
    for (size_t i = window_.size() - 1; i > 0 && window_[i].receive_time < window_[i - 1].receive_time; --i) {
      std::swap(window_[i], window_[i - 1]);
    }
    // The back now holds the latest receive time, so this is how far the new packet lags behind
    // it; over one second the whole window is dropped.
    const TimeDelta reorder = window_.back().receive_time - result.receive_time;
    if (reorder > TimeDelta::Seconds(1)) {
      SV_LOG_WARN("Severe packet re-ordering or timestamps offset changed: {}", ToString(reorder));
      window_.clear();
      latest_discarded_send_time_ = Timestamp::MinusInfinity();
    }
  }
  auto span = [this] { return window_.back().receive_time - window_.front().receive_time; };
  // Either maximum alone forces trimming, but the smaller limits must both be exceeded: with the
  // defaults, 30 packets over 0.8 s all stay.
  while (!window_.empty() &&
         (window_.size() > settings_.max_window_packets || span() > settings_.max_window_duration ||
          (window_.size() > settings_.window_packets && span() > settings_.min_window_duration))) {
    latest_discarded_send_time_ = std::max(latest_discarded_send_time_, window_.front().sent_packet.send_time);
    window_.pop_front();
  }
}

std::optional<DataRate> RobustThroughputEstimator::Bitrate() const {
  if (window_.empty() || window_.size() < settings_.required_packets) return std::nullopt;

  TimeDelta largest_gap = TimeDelta::Zero();
  TimeDelta second_gap = TimeDelta::Zero();
  for (size_t i = 1; i < window_.size(); ++i) {
    const TimeDelta gap = window_[i].receive_time - window_[i - 1].receive_time;
    if (gap > largest_gap) {
      second_gap = largest_gap;
      largest_gap = gap;
    } else if (gap > second_gap) {
      second_gap = gap;
    }
  }

  Timestamp first_recv = Timestamp::PlusInfinity();
  Timestamp last_recv = Timestamp::MinusInfinity();
  Timestamp first_send = Timestamp::PlusInfinity();
  Timestamp last_send = Timestamp::MinusInfinity();
  DataSize first_recv_size, last_send_size, recv_size, send_size;
  uint32_t send_count = 0;
  for (const PacketFeedbackResult& p : window_) {
    const DataSize sz = p.sent_packet.size + p.sent_packet.prior_unacked_data;
    if (p.receive_time < first_recv) {
      first_recv = p.receive_time;
      first_recv_size = sz;
    }
    last_recv = std::max(last_recv, p.receive_time);
    recv_size += sz;
    if (p.sent_packet.send_time < latest_discarded_send_time_) continue;
    ++send_count;
    first_send = std::min(first_send, p.sent_packet.send_time);
    if (p.sent_packet.send_time > last_send) {
      last_send = p.sent_packet.send_time;
      last_send_size = sz;
    }
    send_size += sz;
  }

  // The largest gap is replaced by the second largest, so one pause doesn't depress the rate. Gaps
  // of 10, 200 and 30 ms span 240 ms and count as 240 - 200 + 30 = 70 ms.
  const TimeDelta recv_duration =
      std::max((last_recv - first_recv) - largest_gap + second_gap, TimeDelta::Millis(1));
  // The first packet's bytes arrived before the measured span began, so they don't count.
  const DataRate recv_rate = (recv_size - first_recv_size) / recv_duration;
  // Too few packets remain for a send rate.
  if (send_count < settings_.required_packets) return recv_rate;
  const TimeDelta send_duration = std::max(last_send - first_send, TimeDelta::Millis(1));
  // The last packet's bytes leave after the span ends, so they are taken off.
  const DataRate send_rate = (send_size - last_send_size) / send_duration;
  return std::min(send_rate, recv_rate);
}

}  // namespace sorvane::webrtc
