/*
 * Callers hold the estimator through an abstract interface, feed it batches of packet feedback and
 * ask for a rate, which is empty until enough packets are in the window.
 */
#pragma once

// Acknowledged bitrate: the smaller of receive and send rate over a window of
// acknowledged packets, with the largest receive gap taken out.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "qos/network_types.h"

namespace sorvane::webrtc {

class AcknowledgedBitrateEstimatorInterface {
 public:
  virtual ~AcknowledgedBitrateEstimatorInterface() = default;
  virtual void IncomingPacketFeedbackVector(const std::vector<PacketFeedbackResult>& results) = 0;
  virtual std::optional<DataRate> Bitrate() const = 0;
  // Bitrate changes no state, so peeking is the same call.
  virtual std::optional<DataRate> PeekBitrate() const = 0;
  virtual void SetInAlr(bool in_alr) = 0;
  virtual void SetAlrEndTime(Timestamp alr_end_time) = 0;
};

// window_packets and min_window_duration must both be exceeded before old packets go; each max_
// limit works alone. required_packets applies to the window as a whole and again to the packets
// usable for the send rate.
struct RobustThroughputEstimatorSettings {
  bool enabled = true;
  uint32_t window_packets = 20;
  uint32_t max_window_packets = 500;
  TimeDelta min_window_duration = TimeDelta::Seconds(1);
  TimeDelta max_window_duration = TimeDelta::Seconds(5);
  uint32_t required_packets = 10;
  // Factor on the unacknowledged bytes credited to each packet; 0 counts the packet sizes alone.
  double unacked_weight = 1.0;
};

class RobustThroughputEstimator : public AcknowledgedBitrateEstimatorInterface {
 public:
  explicit RobustThroughputEstimator(const RobustThroughputEstimatorSettings& settings) : settings_(settings) {}
  void IncomingPacketFeedbackVector(const std::vector<PacketFeedbackResult>& results) override;
  std::optional<DataRate> Bitrate() const override;
  std::optional<DataRate> PeekBitrate() const override { return Bitrate(); }
  void SetInAlr(bool) override {}
  void SetAlrEndTime(Timestamp) override {}

 private:
  const RobustThroughputEstimatorSettings settings_;
  std::deque<PacketFeedbackResult> window_;
  // Minus infinity shuts no packet out of the send rate.
  Timestamp latest_discarded_send_time_ = Timestamp::MinusInfinity();
};

std::unique_ptr<AcknowledgedBitrateEstimatorInterface> CreateAcknowledgedBitrateEstimator();

}  // namespace sorvane::webrtc
