/*
 * Keeps the rate state for one sending direction and hands changes back as NetworkControlUpdate
 * values, in which whatever did not change stays unset. A typical start sets the route, reports
 * the network as available and then calls OnProcessInterval, which yields the first target and
 * probes. After that, sent packets and feedback go in as they occur. OnSentPacket returns nothing,
 * so the bytes in flight it reports take effect in the result of a later call.
 */
#pragma once

// Send-side network controller of one native connection: turns sent-packet
// notices, feedback reports, the 25 ms tick and route changes into target,
// pacing and probe updates.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qos/alr_detector.h"
#include "qos/delay_based_bwe.h"
#include "qos/network_types.h"
#include "qos/probe_controller.h"
#include "qos/probe_result_estimator.h"
#include "qos/relay_qos_parameters.h"
#include "qos/robust_throughput_estimator.h"
#include "qos/send_side_bandwidth_estimation.h"
#include "qos/settled_loss_tracker.h"

namespace sorvane {

class CongestionControl {
 public:
  using Timestamp = webrtc::Timestamp;
  using TimeDelta = webrtc::TimeDelta;
  using DataRate = webrtc::DataRate;
  using DataSize = webrtc::DataSize;
  using NetworkControlUpdate = webrtc::NetworkControlUpdate;

  // A relay route starts from relay_start_bps, a direct one from direct_start_bps. A start rate
  // below the minimum is raised: with the default relay parameters 100000 becomes 300000.
  CongestionControl(int32_t direct_start_bps, int32_t relay_start_bps, bool wait_for_media,
                    const RelayQosParameters& relay_params);

  // Without force, naming the current route again returns an empty update. A forced change to a
  // relay restarts the target at the relay start rate; from 800 kbps that gives one 1.6 Mbps probe
  // of 100 ms.
  NetworkControlUpdate SetRelayPath(bool relay, Timestamp now, bool force, bool host_direct);
  NetworkControlUpdate OnProcessInterval(Timestamp now);
  void OnSentPacket(DataSize size, Timestamp send_time, int32_t probe_cluster_id, bool is_video,
                    DataSize data_in_flight);
  // A report without packets returns an empty update.
  NetworkControlUpdate OnTransportPacketsFeedback(const webrtc::TransportFeedbackReport& report);
  NetworkControlUpdate OnNetworkAvailability(Timestamp now, bool available);
  // On a relay route this lets a held start-up probe result count, since the number of packets
  // sent makes its delivered ratio known.
  void OnProbeClusterCompleted(int32_t cluster_id, int32_t probe_packets_sent, Timestamp at);
  void OnProbeClusterAborted(int32_t cluster_id);
  // A pause drops a relay probe result that is still held, and resuming does not bring it back.
  void OnVideoSendPaused(bool paused);
  void SetMaxAllocatedBitrate(int32_t bitrate_bps);

  // Pacing rate for a loss-based target: 2.5 × the target, or 100 Mbps while
  // low-latency pacing is on and 2.5 × the target does not exceed it.
  static DataRate PacingRateFor(DataRate loss_based_target, bool low_latency_pacing);

  // Corrects inconsistent limits and returns the minimum rate: at least
  // 5000 bps, with the maximum and the starting rate raised to it.
  static DataRate ClampRateLimits(DataRate min_target_rate, DataRate& max_rate,
                                  std::optional<DataRate>& starting_rate);

  bool low_latency_pacing_active() const { return low_latency_active_; }
  const std::string& low_latency_reason() const { return low_latency_reason_; }
  // Feedback round trip less the time the receiver held the packet: 5 ms with 1 ms held gives 4
  // ms. Infinite before the first measurement.
  TimeDelta wire_rtt() const { return wire_rtt_; }
  DataRate last_target() const { return last_loss_based_target_; }
  // The references returned here and below point into objects the controller owns, so they must
  // not outlive it.
  const webrtc::SendSideBandwidthEstimation& send_side() const { return *bandwidth_estimation_; }
  const webrtc::DelayBasedBwe& delay_based() const { return *delay_based_bwe_; }
  const webrtc::ProbeController& probe_controller() const { return *probe_controller_; }
  std::optional<DataRate> acknowledged_bitrate() const { return acknowledged_bitrate_->Bitrate(); }
  double pushback_ratio() const { return pushback_ratio_; }
  std::optional<DataSize> data_window() const { return data_window_; }

 private:
  std::vector<webrtc::ProbeClusterConfig> ResetConstraints(const webrtc::RateConstraints& constraints);
  void ClampConstraints();
  void MaybeTriggerOnNetworkChanged(NetworkControlUpdate& update, Timestamp now);
  webrtc::PacerConfig GetPacingRates(Timestamp now) const;
  void LossBookkeeping(Timestamp now);
  TimeDelta WireRttAt(Timestamp now) const;

  const RelayQosParameters relay_params_;
  std::unique_ptr<webrtc::ProbeController> probe_controller_;
  std::unique_ptr<webrtc::SendSideBandwidthEstimation> bandwidth_estimation_;
  std::unique_ptr<webrtc::AlrDetector> alr_detector_;
  std::unique_ptr<webrtc::ProbeResultEstimator> probe_result_estimator_;
  std::unique_ptr<webrtc::DelayBasedBwe> delay_based_bwe_;
  std::unique_ptr<webrtc::AcknowledgedBitrateEstimatorInterface> acknowledged_bitrate_;
  std::unique_ptr<webrtc::SettledLossTracker> settled_loss_;

  std::optional<webrtc::RateConstraints> initial_constraints_;
  const int32_t direct_start_bps_;
  const int32_t relay_start_bps_;
  DataRate min_target_rate_ = DataRate::Zero();
  DataRate min_rate_ = DataRate::Zero();
  DataRate max_rate_ = DataRate::PlusInfinity();
  std::optional<DataRate> starting_rate_;
  Timestamp next_loss_update_ = Timestamp::MinusInfinity();
  int32_t expected_packets_ = 0;
  int32_t lost_packets_ = 0;
  struct PendingProbe {
    int32_t id = -1;
    DataRate rate;
  };
  std::optional<PendingProbe> pending_relay_probe_;
  // Holds the largest round trip of a report in milliseconds. The data window uses the smallest
  // entry, so after 49 and 99 it still counts with 49.
  std::deque<int64_t> feedback_max_rtts_ms_;
  DataRate last_loss_based_target_ = DataRate::Zero();
  Timestamp last_estimate_log_ = Timestamp::MinusInfinity();
  DataRate last_pushback_target_ = DataRate::Zero();
  DataRate last_stable_target_ = DataRate::Zero();
  webrtc::LossBasedState last_loss_based_state_ = webrtc::LossBasedState::kDelayBasedEstimate;
  uint8_t last_fraction_loss_ = 0;
  TimeDelta last_rtt_ = TimeDelta::PlusInfinity();
  bool last_application_limited_ = false;
  std::optional<webrtc::BandwidthLimitedCause> last_cause_;
  TimeDelta wire_rtt_ = TimeDelta::PlusInfinity();
  // A wire RTT more than 1 s old no longer counts, which also ends low-latency pacing.
  Timestamp wire_rtt_time_ = Timestamp::MinusInfinity();
  bool previously_in_alr_ = false;
  bool relay_ = false;
  bool host_direct_ = false;
  bool low_latency_active_ = false;
  Timestamp low_latency_hold_off_ = Timestamp::MinusInfinity();
  std::string low_latency_reason_;
  bool feedback_seen_ = false;
  DataSize outstanding_ = DataSize::Zero();
  // Empty until feedback gives a round trip, then at least 3000 bytes.
  std::optional<DataSize> data_window_;
  // Shrinks while more is in flight than the window holds: a fill of 1.6 multiplies it by 0.9 and
  // 1.2 by 0.95. A fill of 0.5 multiplies it by 1.05 up to 1.0, and a nearly empty window resets
  // it to 1.0.
  double pushback_ratio_ = 1.0;
};

}  // namespace sorvane
