#include "qos/congestion_control.h"

#include <algorithm>
#include <numeric>

#include "common/logger.h"

namespace sorvane {

using webrtc::BandwidthLimitedCause;
using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;
using webrtc::BandwidthUsage;
using webrtc::LossBasedState;
using webrtc::PacketFeedbackResult;
using webrtc::PacerConfig;
using webrtc::ProbeClusterConfig;
using webrtc::RateConstraints;
using webrtc::TransportFeedbackReport;

namespace {
constexpr DataRate kMinBitrateFloor = DataRate::BitsPerSec(5000);
constexpr DataRate kInitialMinRate = DataRate::BitsPerSec(300000);
constexpr DataRate kInitialMaxRate = DataRate::BitsPerSec(20000000);
constexpr DataRate kLowLatencyPacingRate = DataRate::BitsPerSec(100000000);
constexpr double kPacingFactor = 2.5;
constexpr size_t kMaxRttWindow = 32;
constexpr TimeDelta kLossUpdateInterval = TimeDelta::Seconds(1);
constexpr TimeDelta kWireRttMaxAge = TimeDelta::Seconds(1);
constexpr TimeDelta kWireRttTolerance = TimeDelta::Millis(2);
constexpr TimeDelta kLowLatencyEnableRtt = TimeDelta::Millis(10);
constexpr TimeDelta kEstimateLogPeriod = TimeDelta::Seconds(5);
constexpr TimeDelta kLowLatencyKeepRtt = TimeDelta::Millis(15);
constexpr TimeDelta kLowLatencyHoldOff = TimeDelta::Seconds(2);
constexpr DataSize kMinDataWindow = DataSize::Bytes(3000);
constexpr TimeDelta kDataWindowExtra = TimeDelta::Millis(350);

int64_t MsOrMinusOne(TimeDelta d) { return d.IsInfinite() ? -1 : d.ms(); }
int64_t BpsOrMinusOne(DataRate r) { return r.IsFinite() ? r.bps() : -1; }

const char* CauseName(BandwidthLimitedCause cause) {
  switch (cause) {
    case BandwidthLimitedCause::kLossLimitedBweIncreasing:
      return "loss_based_increasing";
    case BandwidthLimitedCause::kLossLimitedBwe:
      return "loss_based";
    case BandwidthLimitedCause::kDelayBasedLimited:
      return "delay_based";
    case BandwidthLimitedCause::kDelayBasedLimitedDelayIncreased:
      return "delay_increased";
    case BandwidthLimitedCause::kRttBasedBackOffHighRtt:
      return "high_rtt";
  }
  return "unknown";
}
}  // namespace

CongestionControl::CongestionControl(int32_t direct_start_bps, int32_t relay_start_bps, bool wait_for_media,
                                     const RelayQosParameters& relay_params)
    : relay_params_(relay_params),
      probe_controller_(std::make_unique<webrtc::ProbeController>(wait_for_media, relay_params)),
      bandwidth_estimation_(std::make_unique<webrtc::SendSideBandwidthEstimation>()),
      alr_detector_(std::make_unique<webrtc::AlrDetector>()),
      probe_result_estimator_(std::make_unique<webrtc::ProbeResultEstimator>()),
      delay_based_bwe_(std::make_unique<webrtc::DelayBasedBwe>()),
      acknowledged_bitrate_(webrtc::CreateAcknowledgedBitrateEstimator()),
      settled_loss_(std::make_unique<webrtc::SettledLossTracker>()),
      direct_start_bps_(direct_start_bps),
      relay_start_bps_(relay_start_bps) {
  RateConstraints initial;
  initial.at_time = Timestamp::PlusInfinity();
  initial.min_data_rate = kInitialMinRate;
  initial.max_data_rate = kInitialMaxRate;
  initial.starting_rate = DataRate::BitsPerSec(direct_start_bps);
  initial_constraints_ = initial;
  probe_controller_->EnablePeriodicAlrProbing(true);
}

DataRate CongestionControl::ClampRateLimits(DataRate min_target_rate, DataRate& max_rate,
                                           std::optional<DataRate>& starting_rate) {
  const DataRate min_rate = std::max(min_target_rate, kMinBitrateFloor);
  if (max_rate < min_rate) {
    SV_LOG_WARN("max bitrate smaller than min bitrate");
    max_rate = min_rate;
  }
  if (starting_rate && *starting_rate < min_rate) {
    SV_LOG_WARN("start bitrate smaller than min bitrate");
    starting_rate = min_rate;
  }
  return min_rate;
}

void CongestionControl::ClampConstraints() { min_rate_ = ClampRateLimits(min_target_rate_, max_rate_, starting_rate_); }

std::vector<ProbeClusterConfig> CongestionControl::ResetConstraints(const RateConstraints& constraints) {
  min_target_rate_ = constraints.min_data_rate.value_or(DataRate::Zero());
  max_rate_ = constraints.max_data_rate.value_or(DataRate::PlusInfinity());
  starting_rate_ = constraints.starting_rate;
  ClampConstraints();
  bandwidth_estimation_->SetBitrateLimits(starting_rate_, min_rate_, max_rate_, constraints.at_time);
  if (starting_rate_) delay_based_bwe_->SetStartBitrate(*starting_rate_);
  delay_based_bwe_->SetMinBitrate(min_rate_);
  return probe_controller_->SetBitrates(min_rate_, starting_rate_.value_or(DataRate::Zero()), max_rate_,
                                        constraints.at_time);
}

void CongestionControl::LossBookkeeping(Timestamp now) {
  const auto [settled, lost] = settled_loss_->Settle(now, bandwidth_estimation_->round_trip_time());
  expected_packets_ += settled;
  lost_packets_ += lost;
  probe_controller_->SetSettledCounts(settled_loss_->window_settled(), settled_loss_->window_lost());
  if (now >= next_loss_update_ && expected_packets_ > 0) {
    next_loss_update_ = now + kLossUpdateInterval;
    bandwidth_estimation_->OnPacketsLost(lost_packets_, expected_packets_, now);
    expected_packets_ = 0;
    lost_packets_ = 0;
  }
}

TimeDelta CongestionControl::WireRttAt(Timestamp now) const {
  if (wire_rtt_time_.IsFinite() && !now.IsPlusInfinity() && now >= wire_rtt_time_ &&
      now - wire_rtt_time_ <= kWireRttMaxAge) {
    return wire_rtt_;
  }
  return TimeDelta::PlusInfinity();
}

void CongestionControl::MaybeTriggerOnNetworkChanged(NetworkControlUpdate& update, Timestamp now) {
  LossBookkeeping(now);
  const uint8_t fraction_loss = bandwidth_estimation_->fraction_loss();
  const TimeDelta rtt = bandwidth_estimation_->round_trip_time();
  const DataRate target = bandwidth_estimation_->TargetBitrate();
  const LossBasedState loss_state = bandwidth_estimation_->GetLossBasedState();
  const DataRate link_capacity = bandwidth_estimation_->LinkCapacity();
  const bool rtt_above_limit = bandwidth_estimation_->IsRttAboveLimit();

  if (data_window_ && !data_window_->IsZero()) {
    const double fill = outstanding_ / *data_window_;
    if (fill > 1.5) {
      pushback_ratio_ *= 0.9;
    } else if (fill > 1.0) {
      pushback_ratio_ *= 0.95;
    } else if (fill < 0.1) {
      pushback_ratio_ = 1.0;
    } else {
      pushback_ratio_ = std::min(pushback_ratio_ * 1.05, 1.0);
    }
  }
  const DataRate pushback_target = std::min(std::max(target * pushback_ratio_, min_rate_), target);
  const DataRate stable_target = std::min(pushback_target, link_capacity);

  const BandwidthUsage delay_state = delay_based_bwe_->last_state();
  BandwidthLimitedCause cause;
  if (delay_state == BandwidthUsage::kOverusing || delay_state == BandwidthUsage::kUnderusing) {
    cause = BandwidthLimitedCause::kDelayBasedLimitedDelayIncreased;
  } else if (rtt_above_limit) {
    cause = BandwidthLimitedCause::kRttBasedBackOffHighRtt;
  } else if (loss_state == LossBasedState::kDelayBasedEstimate) {
    cause = BandwidthLimitedCause::kDelayBasedLimited;
  } else if (loss_state == LossBasedState::kIncreasing) {
    cause = BandwidthLimitedCause::kLossLimitedBweIncreasing;
  } else {
    cause = BandwidthLimitedCause::kLossLimitedBwe;
  }

  const TimeDelta wire_rtt = WireRttAt(now);
  const int32_t settled_lost = settled_loss_->window_lost();
  const bool healthy = pushback_ratio_ >= 0.99 && settled_lost == 0 && loss_state != LossBasedState::kDecreasing &&
                       fraction_loss == 0 && delay_state != BandwidthUsage::kOverusing && wire_rtt.IsFinite() &&
                       feedback_seen_ && !rtt_above_limit && host_direct_ && !relay_;
  bool switched = false;
  const char* reason = nullptr;
  if (low_latency_active_) {
    if (!(healthy && wire_rtt <= kLowLatencyKeepRtt)) {
      low_latency_active_ = false;
      switched = true;
      if (host_direct_ && !relay_) {
        if (now.IsFinite()) low_latency_hold_off_ = now + kLowLatencyHoldOff;
        if (delay_state == BandwidthUsage::kOverusing) {
          reason = "delay_overuse";
        } else if (fraction_loss != 0 || settled_lost != 0) {
          reason = "packet_loss";
        } else if (loss_state == LossBasedState::kDecreasing) {
          reason = "loss_based_decrease";
        } else if (pushback_ratio_ < 0.99) {
          reason = "cwnd_pushback";
        } else if (wire_rtt.IsInfinite()) {
          reason = "wire_rtt_unavailable";
        } else {
          reason = "rtt_exceeded";
        }
      } else {
        reason = "route_not_host_direct";
      }
    }
  } else if (healthy && wire_rtt <= kLowLatencyEnableRtt &&
             (low_latency_hold_off_.IsMinusInfinity() || (now.IsFinite() && now >= low_latency_hold_off_))) {
    low_latency_active_ = true;
    switched = true;
    reason = "healthy_host_direct_lan";
  }
  if (switched) {
    low_latency_reason_ = reason;
    SV_LOG_INFO(
        "LAN low-latency pacing {}: reason={} wire_rtt_ms={} bwe_rtt_ms={} target_bps={} fraction_loss={} "
        "settled_lost={}",
        low_latency_active_ ? "enabled" : "disabled", reason, MsOrMinusOne(wire_rtt), MsOrMinusOne(rtt),
        target.bps(), fraction_loss, settled_lost);
  }

  const bool application_limited = alr_detector_->GetApplicationLimitedRegionStartTime().has_value();
  const bool unchanged = last_cause_ && target == last_loss_based_target_ && cause == *last_cause_ &&
                         application_limited == last_application_limited_ && loss_state == last_loss_based_state_ &&
                         fraction_loss == last_fraction_loss_ && rtt == last_rtt_ &&
                         pushback_target == last_pushback_target_ && stable_target == last_stable_target_;
  if (unchanged) {
    if (switched) update.pacer_config = GetPacingRates(now);
    return;
  }
  last_loss_based_target_ = target;
  last_cause_ = cause;
  last_application_limited_ = application_limited;
  last_loss_based_state_ = loss_state;
  last_fraction_loss_ = fraction_loss;
  last_rtt_ = rtt;
  last_pushback_target_ = pushback_target;
  last_stable_target_ = stable_target;
  // Which estimate holds the target, every few seconds while it moves: the
  // delay-based limit, the loss-based estimate and the receiver's side by side.
  if (now.IsFinite() && (last_estimate_log_.IsMinusInfinity() || now - last_estimate_log_ >= kEstimateLogPeriod)) {
    last_estimate_log_ = now;
    const webrtc::LossBasedBweV2& loss_based = bandwidth_estimation_->loss_based();
    SV_LOG_INFO(
        "Rate estimate: target_bps={} pushback_bps={} delay_based_bps={} loss_based_bps={} receiver_limit_bps={} "
        "cause={} fraction_loss={} rtt_ms={}",
        target.bps(), pushback_target.bps(), BpsOrMinusOne(bandwidth_estimation_->delay_based_limit()),
        loss_based.IsReady() ? BpsOrMinusOne(loss_based.GetLossBasedResult().bandwidth_estimate) : -1,
        BpsOrMinusOne(bandwidth_estimation_->receiver_limit()), CauseName(cause), fraction_loss, MsOrMinusOne(rtt));
  }

  alr_detector_->SetEstimatedBitrate(static_cast<int32_t>(std::min<int64_t>(target.bps(), INT32_MAX)));

  webrtc::TargetTransferRate target_rate;
  target_rate.at_time = now;
  target_rate.network_estimate.at_time = now;
  target_rate.network_estimate.bandwidth = target;
  target_rate.network_estimate.round_trip_time = rtt;
  target_rate.network_estimate.bwe_period = delay_based_bwe_->ExpectedBandwidthPeriod();
  target_rate.network_estimate.loss_rate_ratio = fraction_loss / 255.0f;
  target_rate.network_estimate.application_limited = application_limited;
  target_rate.target_rate = target;
  target_rate.stable_target_rate = stable_target;
  target_rate.cwnd_reduce_ratio = target.IsZero() ? 0.0 : 1.0 - pushback_target / target;
  update.target_rate = target_rate;

  auto probes = probe_controller_->SetEstimatedBitrate(target, cause, now);
  update.probe_cluster_configs.insert(update.probe_cluster_configs.end(), probes.begin(), probes.end());
  update.pacer_config = GetPacingRates(now);
}

DataRate CongestionControl::PacingRateFor(DataRate loss_based_target, bool low_latency_pacing) {
  const DataRate pacing = loss_based_target * kPacingFactor;
  if (low_latency_pacing && loss_based_target > DataRate::Zero() && pacing <= kLowLatencyPacingRate) {
    return kLowLatencyPacingRate;
  }
  return pacing;
}

PacerConfig CongestionControl::GetPacingRates(Timestamp now) const {
  const DataRate pacing = PacingRateFor(last_loss_based_target_, low_latency_active_);
  const DataRate padding =
      last_loss_based_state_ == LossBasedState::kIncreaseUsingPadding ? last_pushback_target_ : DataRate::Zero();
  PacerConfig config;
  config.at_time = now;
  config.time_window = TimeDelta::Seconds(1);
  config.data_window = pacing * config.time_window;
  config.pad_window = padding * config.time_window;
  config.max_burst_size = DataSize::Bytes(low_latency_active_ ? 256000 : 63000);
  config.max_hold_back_window = TimeDelta::Millis(low_latency_active_ ? 1 : 5);
  return config;
}

CongestionControl::NetworkControlUpdate CongestionControl::OnProcessInterval(Timestamp now) {
  NetworkControlUpdate update;
  probe_result_estimator_->EraseOldClusters(now);
  if (initial_constraints_) {
    initial_constraints_->at_time = now;
    update.probe_cluster_configs = ResetConstraints(*initial_constraints_);
    initial_constraints_.reset();
  }
  bandwidth_estimation_->UpdateEstimate(now);
  const auto alr_start = alr_detector_->GetApplicationLimitedRegionStartTime();
  probe_controller_->SetAlrStartTime(alr_start ? std::optional<int64_t>(*alr_start * 1000) : std::nullopt);
  MaybeTriggerOnNetworkChanged(update, now);
  auto probes = probe_controller_->Process(now);
  update.probe_cluster_configs.insert(update.probe_cluster_configs.end(), probes.begin(), probes.end());
  return update;
}

void CongestionControl::OnSentPacket(DataSize size, Timestamp send_time, int32_t probe_cluster_id, bool is_video,
                                     DataSize data_in_flight) {
  outstanding_ = data_in_flight;
  webrtc::SentPacketInfo info;
  info.send_time = send_time;
  info.size = size;
  info.data_in_flight = data_in_flight;
  bandwidth_estimation_->OnPacketSent(info);
  if (probe_cluster_id != -1 && probe_controller_->IsValidClusterId(probe_cluster_id)) {
    probe_controller_->OnProbePacketSent(probe_cluster_id, send_time);
    probe_result_estimator_->OnProbePacketSent(probe_cluster_id, size, send_time);
  }
  if (is_video) probe_controller_->OnMediaPacketSent();
  alr_detector_->OnBytesSent(size.bytes(), send_time.ms());
}

CongestionControl::NetworkControlUpdate CongestionControl::OnTransportPacketsFeedback(
    const TransportFeedbackReport& report) {
  NetworkControlUpdate update;
  if (report.packet_feedbacks.empty()) return update;
  feedback_seen_ = true;
  outstanding_ = report.data_in_flight;
  settled_loss_->AddFeedback(report, true);

  const Timestamp feedback_time = report.feedback_time;
  const std::vector<PacketFeedbackResult> received = report.ReceivedPackets();
  Timestamp max_recv = Timestamp::MinusInfinity();
  for (const auto& p : received) max_recv = std::max(max_recv, p.receive_time);
  TimeDelta max_feedback_rtt = TimeDelta::MinusInfinity();
  TimeDelta min_propagation_rtt = TimeDelta::PlusInfinity();
  TimeDelta min_wire = TimeDelta::PlusInfinity();
  for (const auto& p : received) {
    const TimeDelta feedback_rtt = feedback_time - p.sent_packet.send_time;
    const TimeDelta propagation_rtt = feedback_rtt - (max_recv - p.receive_time);
    max_feedback_rtt = std::max(max_feedback_rtt, feedback_rtt);
    min_propagation_rtt = std::min(min_propagation_rtt, propagation_rtt);
    const TimeDelta offset = p.arrival_time_offset;
    if (feedback_rtt.IsFinite() && offset.IsFinite() && feedback_rtt >= TimeDelta::Zero() &&
        offset >= TimeDelta::Zero() && offset - feedback_rtt <= kWireRttTolerance) {
      min_wire = std::min(min_wire, std::max(feedback_rtt - offset, TimeDelta::Zero()));
    }
  }
  wire_rtt_ = min_wire;
  wire_rtt_time_ = feedback_time;

  if (max_feedback_rtt.IsFinite()) {
    feedback_max_rtts_ms_.push_back(max_feedback_rtt.ms());
    while (feedback_max_rtts_ms_.size() > kMaxRttWindow) feedback_max_rtts_ms_.pop_front();
    bandwidth_estimation_->OnPropagationRtt(feedback_time, min_propagation_rtt);
  }
  if (!feedback_max_rtts_ms_.empty()) {
    const int64_t sum = std::accumulate(feedback_max_rtts_ms_.begin(), feedback_max_rtts_ms_.end(), int64_t{0});
    delay_based_bwe_->SetAverageRtt(
        TimeDelta::Millis(sum / static_cast<int64_t>(feedback_max_rtts_ms_.size())));
  }
  if (min_propagation_rtt.IsFinite()) bandwidth_estimation_->OnRoundTripTime(min_propagation_rtt, feedback_time);
  probe_controller_->SetFeedbackTiming(feedback_time, bandwidth_estimation_->round_trip_time());

  const auto alr_start = alr_detector_->GetApplicationLimitedRegionStartTime();
  if (previously_in_alr_ && !alr_start) probe_controller_->SetAlrEndedTime(feedback_time);
  previously_in_alr_ = alr_start.has_value();

  const std::vector<PacketFeedbackResult> sorted = report.SortedByReceiveTime();
  acknowledged_bitrate_->IncomingPacketFeedbackVector(sorted);
  const std::optional<DataRate> acked = acknowledged_bitrate_->Bitrate();
  bandwidth_estimation_->OnAcknowledgedRate(acked);

  for (const auto& p : sorted) {
    const int32_t id = p.sent_packet.pacing_info.probe_cluster_id;
    if (id != -1 && probe_controller_->IsValidClusterId(id)) {
      probe_controller_->OnProbePacketSent(id, p.sent_packet.send_time);
      probe_result_estimator_->HandleProbeFeedback(p, feedback_time);
    }
  }

  int32_t estimate_id = -1;
  double delivered_ratio = 0;
  int32_t failed_id = -1;
  std::optional<DataRate> probe_rate =
      probe_result_estimator_->FetchAndResetEstimate(&estimate_id, &delivered_ratio, &failed_id);
  int32_t applied_id = -1;  // -1: no probe result applied
  if (failed_id >= 0) {
    probe_controller_->OnProbeResultDiscarded(failed_id);
    if (pending_relay_probe_ && pending_relay_probe_->id == failed_id) pending_relay_probe_.reset();
  }
  if (probe_rate && probe_controller_->IsValidClusterId(estimate_id)) {
    probe_controller_->OnProbeCompleted(estimate_id, delivered_ratio);
    applied_id = estimate_id;
  } else {
    probe_rate.reset();
  }
  if (relay_ && relay_params_.probe_settle_ms > 0 && probe_rate) {
    if (!pending_relay_probe_ || estimate_id >= pending_relay_probe_->id) {
      pending_relay_probe_ = PendingProbe{estimate_id, *probe_rate};
    }
    probe_rate.reset();
    applied_id = -1;
  }

  LossBookkeeping(feedback_time);

  if (pending_relay_probe_ && probe_controller_->IsProbeResultSettled(pending_relay_probe_->id, feedback_time)) {
    probe_rate = pending_relay_probe_->rate;
    applied_id = pending_relay_probe_->id;
  }
  if (probe_rate && acked) {
    probe_rate = std::max(*probe_rate, std::min(*acked * 0.85, delay_based_bwe_->last_estimate()));
  }

  const bool in_alr = alr_start.has_value();
  const webrtc::DelayBasedBweResult result =
      delay_based_bwe_->IncomingPacketFeedbackVector(report, acked, probe_rate, in_alr);
  if (result.updated) {
    if (result.probe) {
      if (applied_id != -1) probe_controller_->OnProbeResultApplied(applied_id, feedback_time, result.target_bitrate);
      pending_relay_probe_.reset();
      bandwidth_estimation_->SetStartBitrate(result.target_bitrate, feedback_time);
    }
    bandwidth_estimation_->OnDelayBasedEstimate(feedback_time, result.target_bitrate);
  }
  bandwidth_estimation_->OnLossFeedback(report, in_alr);

  const Timestamp observation_start = probe_controller_->ObservationStartTime();
  Timestamp latest_send = Timestamp::MinusInfinity();
  DataSize post_probe_bytes = DataSize::Zero();
  for (const auto& p : received) {
    latest_send = std::max(latest_send, p.sent_packet.send_time);
    if (p.sent_packet.pacing_info.probe_cluster_id == -1 && p.sent_packet.send_time > observation_start) {
      post_probe_bytes += p.sent_packet.size;
    }
  }
  probe_controller_->OnFeedbackObservation(feedback_time, latest_send, bandwidth_estimation_->TargetBitrate(),
                                           result.delay_detector_state == BandwidthUsage::kOverusing, in_alr,
                                           post_probe_bytes);

  if (!feedback_max_rtts_ms_.empty()) {
    const int64_t min_rtt_ms = *std::min_element(feedback_max_rtts_ms_.begin(), feedback_max_rtts_ms_.end());
    const DataSize w = bandwidth_estimation_->TargetBitrate() * (TimeDelta::Millis(min_rtt_ms) + kDataWindowExtra);
    data_window_ = data_window_ ? std::max((w + *data_window_) / 2, kMinDataWindow) : std::max(w, kMinDataWindow);
  }

  MaybeTriggerOnNetworkChanged(update, feedback_time);

  if (result.recovered_from_overuse) {
    const auto alr = alr_detector_->GetApplicationLimitedRegionStartTime();
    probe_controller_->SetAlrStartTime(alr ? std::optional<int64_t>(*alr * 1000) : std::nullopt);
    auto probes = probe_controller_->RequestProbe(feedback_time);
    update.probe_cluster_configs.insert(update.probe_cluster_configs.end(), probes.begin(), probes.end());
  }
  return update;
}

CongestionControl::NetworkControlUpdate CongestionControl::SetRelayPath(bool relay, Timestamp now, bool force,
                                                                       bool host_direct) {
  NetworkControlUpdate update;
  host_direct = host_direct && !relay;
  if (relay == relay_ && host_direct == host_direct_ && !force) return update;
  relay_ = relay;
  host_direct_ = host_direct;
  wire_rtt_ = TimeDelta::PlusInfinity();
  wire_rtt_time_ = Timestamp::MinusInfinity();
  low_latency_active_ = false;
  low_latency_hold_off_ = Timestamp::MinusInfinity();

  probe_controller_->SetRelayPath(relay);
  bandwidth_estimation_->ResetForRoute(relay ? relay_params_.loss_recovery_max_increase : 1.3);
  const int32_t start = relay ? relay_start_bps_ : direct_start_bps_;
  if (relay) {
    SV_LOG_INFO(
        "Relay QoS: probe_duration_ms={} probe_delta_ms={} loss_recovery_max_increase={} probe_settle_ms={} "
        "further_probe_scale={} startup_retries={} startup_window_ms={} continuation_observation_ms={} "
        "failed_probe_backoff_ms={}",
        relay_params_.probe_duration_ms, relay_params_.probe_delta_ms, relay_params_.loss_recovery_max_increase,
        relay_params_.probe_settle_ms, relay_params_.further_probe_scale, relay_params_.startup_retries,
        relay_params_.startup_window_ms, relay_params_.continuation_observation_ms,
        relay_params_.failed_probe_backoff_ms);
  }
  if (initial_constraints_) {
    initial_constraints_->starting_rate = DataRate::BitsPerSec(start);
    return update;
  }
  acknowledged_bitrate_ = webrtc::CreateAcknowledgedBitrateEstimator();
  delay_based_bwe_ = std::make_unique<webrtc::DelayBasedBwe>();
  probe_result_estimator_ = std::make_unique<webrtc::ProbeResultEstimator>();
  alr_detector_ = std::make_unique<webrtc::AlrDetector>();
  probe_controller_->Reset(now);
  settled_loss_->Reset(now);
  pending_relay_probe_.reset();
  feedback_max_rtts_ms_.clear();
  next_loss_update_ = Timestamp::MinusInfinity();
  expected_packets_ = 0;
  lost_packets_ = 0;
  previously_in_alr_ = false;
  feedback_seen_ = false;
  outstanding_ = DataSize::Zero();
  data_window_.reset();
  pushback_ratio_ = 1.0;

  RateConstraints constraints;
  constraints.at_time = now;
  constraints.min_data_rate = min_rate_;
  constraints.max_data_rate = max_rate_;
  constraints.starting_rate = DataRate::BitsPerSec(start);
  update.probe_cluster_configs = ResetConstraints(constraints);
  MaybeTriggerOnNetworkChanged(update, now);
  update.pacer_config = GetPacingRates(now);
  SV_LOG_INFO("Congestion-control route reset: path={} host_direct={} starting_bitrate_bps={}",
              relay ? "relay" : "direct", host_direct, start);
  return update;
}

CongestionControl::NetworkControlUpdate CongestionControl::OnNetworkAvailability(Timestamp now, bool available) {
  NetworkControlUpdate update;
  if (!available) pending_relay_probe_.reset();
  update.probe_cluster_configs = probe_controller_->OnNetworkAvailability(now, available);
  return update;
}

void CongestionControl::OnProbeClusterCompleted(int32_t cluster_id, int32_t probe_packets_sent, Timestamp at) {
  if (!probe_controller_->IsValidClusterId(cluster_id)) return;
  if (auto ratio = probe_result_estimator_->OnProbeClusterSent(cluster_id, probe_packets_sent, at)) {
    probe_controller_->OnProbeCompleted(cluster_id, *ratio);
  }
}

void CongestionControl::OnProbeClusterAborted(int32_t cluster_id) {
  probe_controller_->OnProbeAborted(cluster_id);
  probe_result_estimator_->AbortProbeCluster(cluster_id);
  if (pending_relay_probe_ && pending_relay_probe_->id == cluster_id) pending_relay_probe_.reset();
}

void CongestionControl::OnVideoSendPaused(bool paused) {
  probe_controller_->SetSendingPaused(paused);
  if (paused) pending_relay_probe_.reset();
}

void CongestionControl::SetMaxAllocatedBitrate(int32_t bitrate_bps) {
  probe_controller_->SetMaxAllocatedBitrate(DataRate::BitsPerSec(bitrate_bps));
}

}  // namespace sorvane
