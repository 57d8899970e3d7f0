/*
 * Defines the value types that carry sent-packet data, feedback, limits and control decisions,
 * with almost no logic of their own. A PacketFeedbackResult wraps the SentPacketInfo of one
 * packet, and a TransportFeedbackReport groups such results; in the other direction, a
 * NetworkControlUpdate bundles pacing, probing and target-rate decisions. Defaults matter:
 * infinity, -1 or an empty optional stands for a value not yet set, which keeps it apart from a
 * real zero.
 */
#pragma once

// Plain records that travel between the feedback adapter, the estimators,
// the congestion controller and the pacer.

#include <cstdint>
#include <optional>
#include <vector>

#include "qos/units.h"

namespace sorvane::webrtc {

struct PacedPacketInfo {
  DataRate send_bitrate = DataRate::Zero();
  // Zero could be a real id or count, so -1 marks these as unset. ProbeClusterConfig::id starts at
  // 0 instead, so the two defaults do not match.
  int32_t probe_cluster_id = -1;
  int32_t probe_cluster_min_probes = -1;
  int32_t probe_cluster_min_bytes = -1;
  int32_t probe_cluster_bytes_sent = 0;
};

struct SentPacketNotice {
  int64_t packet_id = -1;
  int64_t send_time_ms = -1;
  bool included_in_feedback = false;
  bool included_in_allocation = false;
  int32_t packet_kind = 0;
  uint64_t packet_size_bytes = 0;
};

struct SentPacketInfo {
  int64_t route_generation = 0;
  Timestamp send_time = Timestamp::PlusInfinity();
  DataSize size = DataSize::Zero();
  DataSize prior_unacked_data = DataSize::Zero();
  PacedPacketInfo pacing_info;
  bool audio = false;
  int64_t sequence_number = 0;
  DataSize data_in_flight = DataSize::Zero();
};

struct PacketFeedbackResult {
  SentPacketInfo sent_packet;
  // Plus infinity is the only mark of a packet not received, and IsReceived tests nothing else.
  // Code that builds a result for a lost packet must leave this field alone.
  Timestamp receive_time = Timestamp::PlusInfinity();
  TimeDelta arrival_time_offset = TimeDelta::PlusInfinity();
  bool previously_reported_lost = false;
  int32_t ecn = 0;

  bool IsReceived() const { return !receive_time.IsPlusInfinity(); }
};

struct TransportFeedbackReport {
  int64_t route_generation = 0;
  Timestamp feedback_time = Timestamp::PlusInfinity();
  DataSize data_in_flight = DataSize::Zero();
  bool ecn_supported = false;
  std::vector<PacketFeedbackResult> packet_feedbacks;

  std::vector<PacketFeedbackResult> ReceivedPackets() const;
  std::vector<PacketFeedbackResult> SortedByReceiveTime() const;
};

struct RateConstraints {
  Timestamp at_time = Timestamp::PlusInfinity();
  // An empty limit differs from a limit of zero, so check for a value before reading one.
  std::optional<DataRate> min_data_rate;
  std::optional<DataRate> max_data_rate;
  std::optional<DataRate> starting_rate;
};

struct PacerConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataSize data_window = DataSize::Zero();
  TimeDelta time_window = TimeDelta::Zero();
  DataSize pad_window = DataSize::Zero();
  std::optional<DataSize> max_burst_size;
  std::optional<TimeDelta> max_hold_back_window;

  // Set time_window before calling either rate method, because it is the divisor and starts at
  // zero. For example, 5000 bytes over 40 ms give 1 Mbps.
  DataRate data_rate() const { return data_window / time_window; }
  DataRate pad_rate() const { return pad_window / time_window; }
};

struct ProbeClusterConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataRate target_data_rate = DataRate::Zero();
  TimeDelta target_duration = TimeDelta::Zero();
  TimeDelta min_probe_delta = TimeDelta::Zero();
  int32_t target_probe_count = 0;
  int32_t id = 0;
};

struct NetworkEstimate {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataRate bandwidth = DataRate::PlusInfinity();
  TimeDelta round_trip_time = TimeDelta::PlusInfinity();
  TimeDelta bwe_period = TimeDelta::PlusInfinity();
  float loss_rate_ratio = 0;
  bool application_limited = false;
};

struct TargetTransferRate {
  Timestamp at_time = Timestamp::PlusInfinity();
  NetworkEstimate network_estimate;
  DataRate target_rate = DataRate::Zero();
  DataRate stable_target_rate = DataRate::Zero();
  double cwnd_reduce_ratio = 0;
};

// Each optional part can be absent on its own, and an empty probe list means no probes are
// requested. A consumer has to check every part separately.
struct NetworkControlUpdate {
  std::optional<DataSize> congestion_window;
  std::optional<PacerConfig> pacer_config;
  std::vector<ProbeClusterConfig> probe_cluster_configs;
  std::optional<TargetTransferRate> target_rate;
};

// Delay hypothesis of the delay detectors.
enum class BandwidthUsage : int32_t { kNormal = 0, kUnderusing = 1, kOverusing = 2 };

}  // namespace sorvane::webrtc
