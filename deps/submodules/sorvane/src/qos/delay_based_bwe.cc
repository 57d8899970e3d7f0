/*
 * Turns one feedback report into a target bitrate. Packets, taken in receive order, run one by one
 * through the delta grouping into the detector, and the detector's final state then picks,
 * together with the probe or acknowledged rate, how rate_control_ moves. A long gap in feedback
 * replaces the grouping and the detector as a pair, while the rate controller keeps its estimate.
 */
#include "qos/delay_based_bwe.h"

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {
constexpr TimeDelta kStreamTimeOut = TimeDelta::Seconds(2);
constexpr TimeDelta kSendTimeGroupLength = TimeDelta::Millis(5);
}  // namespace

DelayBasedBwe::DelayBasedBwe()
    : inter_arrival_(std::make_unique<InterArrivalDelta>(kSendTimeGroupLength)),
      detector_(std::make_unique<TrendlineEstimator>()) {}

void DelayBasedBwe::SetStartBitrate(DataRate rate) {
  SV_LOG_INFO("BWE Setting start bitrate to: {}", ToString(rate));
  rate_control_.SetStartBitrate(rate);
}

DelayBasedBweResult DelayBasedBwe::IncomingPacketFeedbackVector(const TransportFeedbackReport& report,
                                                                std::optional<DataRate> acked_bitrate,
                                                                std::optional<DataRate> probe_bitrate, bool in_alr) {
  const auto packets = report.SortedByReceiveTime();
  // Returning here leaves the detector, the rate controller and the stored previous values
  // untouched, so the zero target in the default result is not an estimate.
  if (packets.empty()) {
    SV_LOG_WARN("Very late feedback received");
    return DelayBasedBweResult();
  }
  BandwidthUsage prev_detector_state = detector_->State();
  bool recovered = false;
  for (const PacketFeedbackResult& packet : packets) {
    ProcessPacket(packet, report.feedback_time);
    // The flag latches: one step from under-use to normal anywhere in the report counts, even if
    // later packets change the state again.
    if (prev_detector_state == BandwidthUsage::kUnderusing && detector_->State() == BandwidthUsage::kNormal) {
      recovered = true;
    }
    prev_detector_state = detector_->State();
  }
  rate_control_.SetInApplicationLimitedRegion(in_alr);
  return UpdateEstimate(acked_bitrate, probe_bitrate, recovered, report.feedback_time);
}

void DelayBasedBwe::ProcessPacket(const PacketFeedbackResult& packet, Timestamp feedback_time) {
  // The stored time is the report's feedback time, so with a finite time just the first packet of
  // a report can trigger the reset. A gap of exactly 2 s keeps the history.
  if (last_seen_packet_.IsInfinite() || feedback_time.IsPlusInfinity() ||
      feedback_time - last_seen_packet_ > kStreamTimeOut) {
    inter_arrival_ = std::make_unique<InterArrivalDelta>(kSendTimeGroupLength);
    detector_ = std::make_unique<TrendlineEstimator>();
  }
  last_seen_packet_ = feedback_time;

  TimeDelta send_delta = TimeDelta::Zero();
  TimeDelta recv_delta = TimeDelta::Zero();
  int size_delta = 0;
  const bool calculated =
      inter_arrival_->ComputeDeltas(packet.sent_packet.send_time, packet.receive_time, feedback_time,
                                    static_cast<size_t>(packet.sent_packet.size.bytes()), &send_delta, &recv_delta,
                                    &size_delta);
  // The detector is called even when no deltas were computed; the last argument tells it not to
  // use them.
  detector_->Update(recv_delta.ms_double(), send_delta.ms_double(), packet.sent_packet.send_time.ms(),
                    packet.receive_time.ms(), static_cast<size_t>(packet.sent_packet.size.bytes()), calculated);
}

DelayBasedBweResult DelayBasedBwe::UpdateEstimate(std::optional<DataRate> acked_bitrate,
                                                  std::optional<DataRate> probe_bitrate, bool recovered,
                                                  Timestamp at) {
  DelayBasedBweResult result;
  const BandwidthUsage state = detector_->State();
  if (state != BandwidthUsage::kOverusing) {
    // A probe result replaces the estimate outright and wins over the acknowledged rate, but
    // during over-use it is ignored.
    if (probe_bitrate) {
      rate_control_.SetEstimate(*probe_bitrate, at);
      result.updated = true;
      result.probe = true;
      result.target_bitrate = rate_control_.LatestEstimate();
    } else {
      result.target_bitrate = rate_control_.Update({state, acked_bitrate}, at);
      result.updated = rate_control_.ValidEstimate();
      result.recovered_from_overuse = recovered;
    }
  } else if (acked_bitrate) {
    // When it is too early for another cut, the result reports over-use with updated false and a
    // zero target.
    if (rate_control_.TimeToReduceFurther(at, *acked_bitrate)) {
      result.target_bitrate = rate_control_.Update({BandwidthUsage::kOverusing, acked_bitrate}, at);
      result.updated = rate_control_.ValidEstimate();
    }
  } else if (rate_control_.ValidEstimate() && rate_control_.InitialTimeToReduceFurther(at)) {
    // With no acknowledged rate to back off from, the estimate itself is halved, for example
    // 1000000 to 500000 bps.
    rate_control_.SetEstimate(rate_control_.LatestEstimate() / 2, at);
    result.updated = true;
    result.probe = false;
    result.target_bitrate = rate_control_.LatestEstimate();
  }
  if ((result.updated && result.target_bitrate != prev_bitrate_) || state != prev_state_) {
    if (result.updated) prev_bitrate_ = result.target_bitrate;
    prev_state_ = state;
  }
  result.delay_detector_state = state;
  return result;
}

}  // namespace sorvane::webrtc
