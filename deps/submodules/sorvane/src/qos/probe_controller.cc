#include "qos/probe_controller.h"

#include <algorithm>

#include "qos/settled_loss_tracker.h"

namespace sorvane::webrtc {
namespace {
constexpr DataRate kDefaultMaxProbingBitrate = DataRate::BitsPerSec(20000000);
constexpr double kLargeDropThreshold = 0.66;
constexpr double kDropRecoveryFraction = 0.85;
constexpr double kDropRecoveryUncertainty = 0.95;
constexpr TimeDelta kDropTimeout = TimeDelta::Seconds(5);
constexpr TimeDelta kMinTimeBetweenDropProbes = TimeDelta::Seconds(5);
constexpr TimeDelta kAlrEndedWindow = TimeDelta::Seconds(3);
constexpr double kFailureCapFraction = 0.85;
constexpr double kObservationRateSuccess = 0.8;
constexpr double kObservationBytesSuccess = 0.5;
constexpr TimeDelta kObservationGrace = TimeDelta::Millis(500);
constexpr TimeDelta kFeedbackFreshness = TimeDelta::Seconds(1);
constexpr int32_t kSettledLossMinPackets = 20;
constexpr TimeDelta kDefaultResultTimeout = TimeDelta::Seconds(1);
constexpr double kDeliveredRatioNeeded = 0.95;
constexpr TimeDelta kMaxRtt = TimeDelta::Seconds(1);
}  // namespace

ProbeController::ProbeController(bool wait_for_media, const RelayQosParameters& relay)
    : relay_params_(relay), wait_for_media_(wait_for_media) {
  SetRelayPath(false);
}

void ProbeController::Reset(Timestamp now) {
  media_sent_ = false;
  cause_ = BandwidthLimitedCause::kDelayBasedLimited;
  state_ = State::kInit;
  min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
  time_last_probing_ = Timestamp::Zero();
  estimate_ = DataRate::Zero();
  start_bitrate_ = DataRate::Zero();
  max_bitrate_ = kDefaultMaxProbingBitrate;
  allocation_probe_cap_ = DataRate::Zero();
  allocation_probe_pending_ = false;
  last_drop_probe_time_ = Timestamp::MinusInfinity();
  alr_start_time_.reset();
  alr_end_time_.reset();
  time_last_large_drop_ = now;
  rate_before_last_large_drop_ = DataRate::Zero();
  drop_near_alr_ = false;
  first_valid_id_ = next_id_;
  first_id_current_round_ = next_id_;
  last_completed_id_ = -1;
  last_completed_ratio_ = 0;
  startup_window_end_ = Timestamp::MinusInfinity();
  startup_retry_rate_ = DataRate::Zero();
  startup_retries_used_ = 0;
  last_feedback_time_ = Timestamp::MinusInfinity();
  rtt_ = TimeDelta::Millis(100);
  settled_total_ = 0;
  lost_total_ = 0;
  last_probe_target_ = DataRate::Zero();
  last_settled_result_id_ = -1;
  last_failure_id_ = -1;
  last_timeout_id_ = -1;
  probe_cap_ = DataRate::PlusInfinity();
  backoff_until_ = Timestamp::MinusInfinity();
  no_probe_before_ = Timestamp::MinusInfinity();
  backoff_level_ = 0;
  highest_failed_target_ = DataRate::Zero();
  observing_ = false;
}

void ProbeController::SetRelayPath(bool relay) {
  relay_ = relay;
  config_ = Config();
  if (relay) {
    config_.first_exponential_probe_scale = relay_params_.first_probe_scale;
    config_.second_exponential_probe_scale = relay_params_.second_probe_scale;
    config_.further_probe_scale = relay_params_.further_probe_scale;
    config_.alr_probe_scale = relay_params_.alr_probe_scale;
    config_.probe_cluster_duration = TimeDelta::Millis(relay_params_.probe_duration_ms);
    config_.min_probe_delta = TimeDelta::Millis(relay_params_.probe_delta_ms);
  }
}

void ProbeController::SetAlrStartTime(std::optional<int64_t> alr_start_us) {
  if (alr_start_us) {
    alr_start_time_ = Timestamp::Micros(*alr_start_us);
  } else {
    alr_start_time_.reset();
  }
}

void ProbeController::SetFeedbackTiming(Timestamp t, TimeDelta rtt) {
  last_feedback_time_ = t;
  if (rtt > TimeDelta::Zero() && rtt.IsFinite()) rtt_ = std::min(rtt, kMaxRtt);
}

bool ProbeController::MediaGatesPass() const {
  return network_available_ && !(wait_for_media_ && !media_sent_) && !sending_paused_;
}

bool ProbeController::FreshFeedback(Timestamp now) const {
  return last_feedback_time_.IsFinite() && now - last_feedback_time_ <= kFeedbackFreshness;
}

bool ProbeController::SettledLossHigh(Timestamp now) const {
  return relay_ && relay_params_.probe_settle_ms > 0 && !now.IsPlusInfinity() && FreshFeedback(now) &&
         settled_total_ >= kSettledLossMinPackets && int64_t{lost_total_} * 10 >= settled_total_;
}

bool ProbeController::FailureMode() const {
  return relay_ && relay_params_.failure_observation_ms > 0 && relay_params_.failed_probe_backoff_ms > 0;
}

TimeDelta ProbeController::SettleWindow() const {
  return std::max({TimeDelta::Millis(relay_params_.probe_settle_ms),
                   TimeDelta::Millis(relay_params_.continuation_observation_ms),
                   SettledLossTracker::SettleDelay(rtt_) + rtt_});
}

TimeDelta ProbeController::ResultTimeout() const {
  if (!relay_ || relay_params_.probe_settle_ms <= 0) return kDefaultResultTimeout;
  const TimeDelta t = SettleWindow();
  return t <= TimeDelta::Millis(900) ? kDefaultResultTimeout : t + TimeDelta::Millis(100);
}

std::vector<ProbeClusterConfig> ProbeController::SetBitrates(DataRate min_bitrate, DataRate start_bitrate,
                                                             DataRate max_bitrate, Timestamp now) {
  if (start_bitrate > DataRate::Zero()) {
    start_bitrate_ = start_bitrate;
    estimate_ = start_bitrate;
  } else if (start_bitrate_.IsZero()) {
    start_bitrate_ = min_bitrate;
  }
  const DataRate old_max = max_bitrate_;
  max_bitrate_ = max_bitrate.IsInfinite() ? kDefaultMaxProbingBitrate : max_bitrate;
  switch (state_) {
    case State::kProbingComplete:
      if (estimate_ > DataRate::Zero() && old_max < max_bitrate_ && estimate_ < max_bitrate_) {
        return InitiateProbing(now, {max_bitrate_}, false);
      }
      break;
    case State::kInit:
      if (network_available_) return InitiateExponentialProbing(now);
      break;
    default:
      break;
  }
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::OnNetworkAvailability(Timestamp now, bool available) {
  network_available_ = available;
  if (!available) {
    startup_window_end_ = Timestamp::MinusInfinity();
    StopObservation();
    first_valid_id_ = next_id_;
    last_completed_id_ = -1;
    last_completed_ratio_ = 0;
    if (state_ == State::kWaitingForProbingResult) {
      state_ = State::kProbingComplete;
      min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
    }
    return {};
  }
  if (state_ == State::kInit && start_bitrate_ > DataRate::Zero()) return InitiateExponentialProbing(now);
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::InitiateExponentialProbing(Timestamp now) {
  std::vector<DataRate> rates = {start_bitrate_ * config_.first_exponential_probe_scale};
  if (config_.second_exponential_probe_scale > 0) {
    rates.push_back(start_bitrate_ * config_.second_exponential_probe_scale);
  }
  auto probes = InitiateProbing(now, rates, true);
  if (relay_ && relay_params_.startup_retries > 0 && !probes.empty()) {
    startup_window_end_ = now + TimeDelta::Millis(relay_params_.startup_window_ms);
    startup_retry_rate_ = probes.back().target_data_rate;
    startup_retries_used_ = 0;
  }
  return probes;
}

std::vector<ProbeClusterConfig> ProbeController::SetEstimatedBitrate(DataRate rate, BandwidthLimitedCause cause,
                                                                     Timestamp now) {
  cause_ = cause;
  if (rate < estimate_ * kLargeDropThreshold) {
    if (relay_ && relay_params_.probe_settle_ms > 0 && SettledLossHigh(now) &&
        now - time_last_probing_ <= ResultTimeout() && relay_params_.failed_probe_backoff_ms > 0 &&
        last_probe_target_ > DataRate::Zero()) {
      MaybeRegisterProbeFailure(now);
    }
    drop_near_alr_ = alr_start_time_.has_value() ||
                     (alr_end_time_ && alr_end_time_->IsFinite() && now - *alr_end_time_ < kAlrEndedWindow);
    time_last_large_drop_ = now;
    rate_before_last_large_drop_ = estimate_;
  }
  estimate_ = rate;
  return MaybeProbeFurther(now);
}

std::vector<ProbeClusterConfig> ProbeController::MaybeProbeFurther(Timestamp now) {
  if (state_ != State::kWaitingForProbingResult) return {};
  if (FailureMode() && highest_failed_target_ > DataRate::Zero()) return {};
  if (ProbeBlockReason(now, true)) return {};
  const bool cause_ok = cause_ != BandwidthLimitedCause::kLossLimitedBwe &&
                        cause_ != BandwidthLimitedCause::kDelayBasedLimitedDelayIncreased;
  const bool relay_ok = !relay_ || ((relay_params_.continuation_observation_ms <= 0 || !alr_start_time_) && cause_ok);
  if (relay_ok && min_bitrate_to_probe_further_ < estimate_) {
    return InitiateProbing(now, {estimate_ * config_.further_probe_scale}, true);
  }
  return {};
}

std::optional<std::string> ProbeController::ProbeBlockReason(Timestamp now, bool settle) const {
  const Timestamp t = time_last_probing_;
  if (now - t > ResultTimeout()) return "result_expired";
  if (next_id_ != last_completed_id_ + 1) return "waiting_valid_probe";
  if (!relay_ || relay_params_.probe_settle_ms <= 0) return std::nullopt;
  if (cause_ == BandwidthLimitedCause::kRttBasedBackOffHighRtt) return "bandwidth_limited";
  if (last_completed_ratio_ < kDeliveredRatioNeeded) return "incomplete_feedback";
  if (settle && now < t + SettleWindow()) return "settling";
  const TimeDelta wait = settle ? SettleWindow() : TimeDelta::Zero();
  if (!now.IsPlusInfinity() && FreshFeedback(now) && last_feedback_time_ >= t + wait) {
    if (SettledLossHigh(now)) return "settled_loss";
    return std::nullopt;
  }
  return "fresh_feedback_needed";
}

std::vector<ProbeClusterConfig> ProbeController::InitiateProbing(Timestamp now, std::vector<DataRate> rates,
                                                                 bool probe_further) {
  if (!MediaGatesPass()) return {};
  bool capped = false;
  DataRate cap = probe_cap_;
  if (relay_ && relay_params_.probe_settle_ms > 0 && !now.IsPlusInfinity() && FreshFeedback(now) &&
      SettledLossHigh(now)) {
    return {};
  }
  if (FailureMode()) {
    if (now < backoff_until_ || now < no_probe_before_) return {};
    if (highest_failed_target_ > DataRate::Zero()) {
      if (!FreshFeedback(now)) return {};
      capped = true;
      cap = std::max(probe_cap_, estimate_ * relay_params_.recovery_probe_scale);
    }
  }
  DataRate max_probe = max_bitrate_;
  if (max_allocated_ > DataRate::Zero()) max_probe = std::min(max_probe, max_allocated_);
  if (relay_ && (now < backoff_until_ || capped)) max_probe = std::min(max_probe, std::max(cap, estimate_));
  if (capped) {
    max_probe = std::min(max_probe, estimate_ * relay_params_.recovery_probe_scale);
    probe_further = false;
  }
  switch (cause_) {
    case BandwidthLimitedCause::kDelayBasedLimitedDelayIncreased:
    case BandwidthLimitedCause::kRttBasedBackOffHighRtt:
    case BandwidthLimitedCause::kLossLimitedBwe:
      return {};
    case BandwidthLimitedCause::kLossLimitedBweIncreasing:
      max_probe = std::min(max_probe, estimate_ * config_.loss_limited_probe_scale);
      break;
    case BandwidthLimitedCause::kDelayBasedLimited:
      break;
  }
  if (FailureMode() && !(observing_ && !observation_done_ && state_ == State::kWaitingForProbingResult &&
                         now - time_last_probing_ <= ResultTimeout())) {
    observing_ = true;
    observation_done_ = false;
    obs_last_id_ = -1;
    obs_round_target_ = DataRate::Zero();
    obs_max_ = DataRate::Zero();
    obs_start_ = Timestamp::MinusInfinity();
    obs_last_feedback_ = Timestamp::MinusInfinity();
    obs_overuse_since_ = Timestamp::MinusInfinity();
    obs_bytes_ = DataSize::Zero();
    obs_first_id_ = next_id_;
  }
  first_id_current_round_ = next_id_;
  last_completed_ratio_ = 0;

  std::vector<ProbeClusterConfig> out;
  DataRate last_target = DataRate::Zero();
  for (DataRate rate : rates) {
    const DataRate target = std::min(rate, max_probe);
    ProbeClusterConfig config;
    config.at_time = now;
    config.target_data_rate = target;
    config.target_duration = config_.probe_cluster_duration;
    config.min_probe_delta = config_.min_probe_delta;
    config.target_probe_count = config_.min_probe_packets;
    config.id = next_id_++;
    out.push_back(config);
    last_target = target;
    probe_further = probe_further && rate < max_probe;
    if (capped) break;
  }
  time_last_probing_ = now;
  last_probe_target_ = last_target;
  if (capped) probe_cap_ = cap;
  if (observing_) {
    obs_last_id_ = out.back().id;
    obs_round_target_ = std::max(obs_round_target_, last_target);
  }
  if (capped) no_probe_before_ = now + TimeDelta::Millis(relay_params_.capped_probe_interval_ms);
  if (probe_further) {
    state_ = State::kWaitingForProbingResult;
    min_bitrate_to_probe_further_ = last_target * config_.further_probe_threshold;
  } else {
    state_ = State::kProbingComplete;
    min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
  }
  return out;
}

void ProbeController::SetMaxAllocatedBitrate(DataRate rate) {
  const DataRate n = std::max(rate, DataRate::Zero());
  if (n == max_allocated_) return;
  if (max_allocated_ <= DataRate::Zero() || (DataRate::Zero() < rate && rate <= max_allocated_)) {
    allocation_probe_cap_ = estimate_;
    allocation_probe_pending_ = false;
  } else {
    allocation_probe_pending_ = true;
  }
  max_allocated_ = n;
}

void ProbeController::SetSendingPaused(bool paused) {
  if (paused == sending_paused_) return;
  sending_paused_ = paused;
  StopObservation();
  media_sent_ = false;
  first_valid_id_ = next_id_;
  startup_window_end_ = Timestamp::MinusInfinity();
  start_bitrate_ = estimate_;
  state_ = State::kInit;
}

void ProbeController::OnProbePacketSent(int32_t id, Timestamp send_time) {
  if (IsValidClusterId(id) && id >= first_id_current_round_) {
    time_last_probing_ = std::max(time_last_probing_, send_time);
  }
}

void ProbeController::OnProbeCompleted(int32_t id, double delivered_ratio) {
  if (!IsValidClusterId(id) || id < first_id_current_round_ || id < last_completed_id_) return;
  const double previous = id == last_completed_id_ ? last_completed_ratio_ : 0.0;
  last_completed_ratio_ = std::max(previous, delivered_ratio);
  last_completed_id_ = id;
  if (!relay_ || relay_params_.probe_settle_ms <= 0) startup_window_end_ = Timestamp::MinusInfinity();
}

void ProbeController::OnProbeAborted(int32_t id) {
  if (!IsValidClusterId(id) || id < first_id_current_round_) return;
  first_valid_id_ = id + 1;
  StopObservation();
  startup_window_end_ = Timestamp::MinusInfinity();
  if (id == next_id_ - 1) {
    state_ = State::kProbingComplete;
    min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
  }
}

void ProbeController::OnProbeResultDiscarded(int32_t id) {
  if (id == last_completed_id_ && id == next_id_ - 1) {
    last_completed_id_ = -1;
    last_completed_ratio_ = 0;
  }
}

bool ProbeController::IsProbeResultSettled(int32_t id, Timestamp now) const {
  return MediaGatesPass() && IsValidClusterId(id) && id == last_completed_id_ && !ProbeBlockReason(now, false);
}

std::optional<std::string> ProbeController::OnProbeResultApplied(int32_t id, Timestamp now, DataRate rate) {
  if (!MediaGatesPass() || !IsValidClusterId(id) || id != last_completed_id_) return "not_applicable";
  if (auto reason = ProbeBlockReason(now, false)) return reason;
  const int32_t previous_settled = last_settled_result_id_;
  last_settled_result_id_ = id;
  if (observing_ && !observation_done_ && id >= obs_first_id_ && id <= obs_last_id_) {
    if (id != previous_settled) {
      obs_start_ = now;
      obs_last_feedback_ = now;
      obs_overuse_since_ = Timestamp::MinusInfinity();
      obs_bytes_ = DataSize::Zero();
    }
    obs_max_ = std::max(obs_max_, rate > DataRate::Zero() ? rate : estimate_);
  }
  startup_window_end_ = Timestamp::MinusInfinity();
  return std::nullopt;
}

Timestamp ProbeController::ObservationStartTime() const {
  if (observing_ && !observation_done_ && obs_start_.IsFinite()) return obs_start_;
  return Timestamp::PlusInfinity();
}

void ProbeController::RegisterProbeFailure(Timestamp now) {
  DataRate failed;
  if (observing_) {
    if (observation_done_ || obs_round_target_ <= DataRate::Zero()) return;
    observation_done_ = true;
    failed = obs_round_target_;
  } else {
    if (last_probe_target_ <= DataRate::Zero()) return;
    failed = last_probe_target_;
  }
  last_failure_id_ = next_id_ - 1;
  const DataRate capped = failed * kFailureCapFraction;
  const int32_t f = relay_params_.failed_probe_backoff_ms;
  if (FailureMode()) {
    probe_cap_ = std::min(probe_cap_, capped);
  } else {
    probe_cap_ = now < backoff_until_ ? std::min(probe_cap_, capped) : capped;
    if (!relay_ || relay_params_.failure_observation_ms <= 0) {
      backoff_until_ = no_probe_before_ = now + TimeDelta::Millis(f);
      return;
    }
  }
  TimeDelta duration = TimeDelta::Zero();
  if (f > 0) {
    highest_failed_target_ = std::max(highest_failed_target_, failed);
    const int64_t multiplier = backoff_level_ == 0 ? 1 : backoff_level_ == 1 ? 2 : 4;
    duration = std::min(TimeDelta::Millis(int64_t{f} * multiplier),
                        TimeDelta::Millis(std::max(f, relay_params_.max_failed_probe_backoff_ms)));
    backoff_level_ = std::min(backoff_level_ + 1, 3);
  }
  backoff_until_ = no_probe_before_ = now + duration;
}

void ProbeController::MaybeRegisterProbeFailure(Timestamp now) {
  if (relay_ && relay_params_.failed_probe_backoff_ms > 0 && last_probe_target_ > DataRate::Zero() &&
      next_id_ > first_valid_id_ && next_id_ != last_settled_result_id_ + 1 && next_id_ != last_failure_id_ + 1) {
    RegisterProbeFailure(now);
  }
}

void ProbeController::OnFeedbackObservation(Timestamp now, Timestamp latest_send, DataRate target,
                                            bool delay_overusing, bool in_alr, DataSize post_probe_bytes) {
  if (!FailureMode() || !observing_ || observation_done_ || !network_available_ || sending_paused_ ||
      !obs_start_.IsFinite() || now.IsPlusInfinity() || now <= obs_last_feedback_ || latest_send <= obs_start_ ||
      now - latest_send > kFeedbackFreshness) {
    return;
  }
  const TimeDelta observation = TimeDelta::Millis(relay_params_.failure_observation_ms);
  if (now <= obs_start_ + observation + kObservationGrace) {
    if (obs_last_feedback_.IsFinite() && now - obs_last_feedback_ > TimeDelta::Seconds(1)) {
      obs_overuse_since_ = Timestamp::MinusInfinity();
    }
    obs_last_feedback_ = now;
    obs_bytes_ += post_probe_bytes;
    bool persistent = false;
    if (delay_overusing) {
      if (obs_overuse_since_.IsMinusInfinity()) obs_overuse_since_ = now;
      persistent = now - obs_overuse_since_ >= TimeDelta::Millis(relay_params_.overuse_persistence_ms);
    } else {
      obs_overuse_since_ = Timestamp::MinusInfinity();
    }
    const bool loss_high = SettledLossHigh(now);
    if (target < obs_max_ * relay_params_.failure_throughput_ratio && ((persistent && !in_alr) || loss_high)) {
      RegisterProbeFailure(now);
      return;
    }
    if (now < obs_start_ + observation) return;
    if (!in_alr && !delay_overusing && !loss_high && target >= obs_max_ * kObservationRateSuccess &&
        obs_bytes_ >= (obs_max_ * observation) * kObservationBytesSuccess) {
      if (highest_failed_target_ > DataRate::Zero()) {
        backoff_level_ = std::max(0, backoff_level_ - 1);
        if (std::min(obs_max_, target) < highest_failed_target_ ||
            obs_bytes_.bytes_double() < 0.5 * (highest_failed_target_ * observation).bytes_double()) {
          probe_cap_ = std::max(probe_cap_, target * relay_params_.recovery_probe_scale);
        } else {
          highest_failed_target_ = DataRate::Zero();
          backoff_level_ = 0;
          probe_cap_ = DataRate::PlusInfinity();
          backoff_until_ = Timestamp::MinusInfinity();
        }
      }
    }
  }
  observing_ = false;
}

std::vector<ProbeClusterConfig> ProbeController::MaybeRetryAfterBackoff(Timestamp now) {
  if (FailureMode() && highest_failed_target_ > DataRate::Zero() && now >= backoff_until_ &&
      now >= no_probe_before_ && !now.IsPlusInfinity() && FreshFeedback(now)) {
    return InitiateProbing(now, {estimate_ * relay_params_.recovery_probe_scale}, false);
  }
  return {};
}

bool ProbeController::TimeForAlrProbe(Timestamp now) const {
  if (!periodic_alr_probing_ || !alr_start_time_) return false;
  return now >= std::max(*alr_start_time_, time_last_probing_) + config_.alr_probing_interval;
}

std::vector<ProbeClusterConfig> ProbeController::RequestProbe(Timestamp now) {
  const bool cause_ok = cause_ == BandwidthLimitedCause::kLossLimitedBweIncreasing ||
                        cause_ == BandwidthLimitedCause::kDelayBasedLimited;
  const bool alr_ended_recently = alr_end_time_ && now - *alr_end_time_ < kAlrEndedWindow;
  const bool in_alr = alr_start_time_.has_value() || alr_ended_recently || drop_near_alr_;
  if (!cause_ok || !in_alr || state_ != State::kProbingComplete) return {};
  const DataRate suggested = rate_before_last_large_drop_ * kDropRecoveryFraction;
  const bool drop_recent = now - time_last_large_drop_ < kDropTimeout;
  const bool probe_due = last_drop_probe_time_.IsMinusInfinity() || now - last_drop_probe_time_ > kMinTimeBetweenDropProbes;
  if (drop_recent && estimate_ < suggested * kDropRecoveryUncertainty && probe_due &&
      time_last_large_drop_ > last_drop_probe_time_) {
    auto probes = InitiateProbing(now, {suggested}, relay_ && relay_params_.probe_settle_ms > 0);
    if (!probes.empty()) last_drop_probe_time_ = now;
    return probes;
  }
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::Process(Timestamp now) {
  if (!MediaGatesPass()) return {};
  if (state_ == State::kInit && start_bitrate_ > DataRate::Zero()) return InitiateExponentialProbing(now);
  if (auto further = MaybeProbeFurther(now); !further.empty()) return further;
  const TimeDelta timeout = ResultTimeout();
  if (now - time_last_probing_ > timeout) {
    if (next_id_ != last_timeout_id_ + 1) {
      last_timeout_id_ = next_id_ - 1;
      if (SettledLossHigh(now)) MaybeRegisterProbeFailure(now);
    }
    if (state_ == State::kWaitingForProbingResult) {
      state_ = State::kProbingComplete;
      min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
    }
  }
  if (estimate_ <= DataRate::Zero() || state_ != State::kProbingComplete) return {};

  if (allocation_probe_pending_ && !now.IsPlusInfinity() && FreshFeedback(now) &&
      (time_last_probing_.IsZero() || now - time_last_probing_ >= timeout)) {
    allocation_probe_pending_ = false;
    const DataRate rate = std::min(start_bitrate_ * config_.first_exponential_probe_scale, allocation_probe_cap_);
    const bool blocked_cause = cause_ == BandwidthLimitedCause::kLossLimitedBwe ||
                               cause_ == BandwidthLimitedCause::kDelayBasedLimitedDelayIncreased ||
                               cause_ == BandwidthLimitedCause::kRttBasedBackOffHighRtt;
    if (estimate_ < rate && !(FailureMode() && highest_failed_target_ > DataRate::Zero()) && !blocked_cause) {
      if (auto probes = InitiateProbing(now, {rate}, true); !probes.empty()) return probes;
    }
  }
  if (now < startup_window_end_ && startup_retries_used_ < relay_params_.startup_retries &&
      now - time_last_probing_ > timeout && FreshFeedback(now)) {
    auto probes = InitiateProbing(
        now, {std::min(estimate_ * config_.first_exponential_probe_scale, startup_retry_rate_)}, true);
    if (!probes.empty()) {
      ++startup_retries_used_;
      return probes;
    }
  }
  if (auto retry = MaybeRetryAfterBackoff(now); !retry.empty()) return retry;
  if (TimeForAlrProbe(now)) return InitiateProbing(now, {estimate_ * config_.alr_probe_scale}, true);
  return RequestProbe(now);
}

}  // namespace sorvane::webrtc
