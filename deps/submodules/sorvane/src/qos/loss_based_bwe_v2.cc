/*
 * Estimates how much bandwidth a lossy path can carry, using packet feedback.
 * UpdateBandwidthEstimate gathers feedback into observations of at least 250 ms; when one
 * completes, it builds candidate bandwidths, fits an inherent loss to each with a Newton step, and
 * picks the best-scoring one. Recovery, ramp-up and instant limits then constrain the winner. It
 * is kept in current_best_ to seed the next round, and a state machine turns it into result_,
 * holding the rate after a decrease. The setters supply limits that the next update reads.
 */
#include "qos/loss_based_bwe_v2.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {

constexpr double kRampUpFactor = 1.5;
constexpr double kRampUpFactorHeld = 1.2;
constexpr double kRampUpHoldThreshold = 1.3;
constexpr std::array<double, 3> kCandidateFactors = {1.02, 1.0, 0.95};
constexpr double kHigherBandwidthBias = 0.0002;
constexpr double kHigherLogBandwidthBias = 0.02;
constexpr double kInherentLossLowerBound = 0.001;
constexpr double kLossThresholdHighBandwidthPreference = 0.2;
constexpr double kBandwidthPreferenceSmoothing = 0.002;
constexpr DataRate kInherentLossUpperBoundBandwidthBalance = DataRate::BitsPerSec(100000);
constexpr double kInherentLossUpperBoundOffset = 0.05;
constexpr double kNewtonStepSize = 0.75;
constexpr TimeDelta kObservationDurationLowerBound = TimeDelta::Millis(250);
// A packet reported lost this soon before an observation's last send may
// only be late (the path reorders): it is counted in the next observation,
// where its arrival takes the loss back.
constexpr TimeDelta kReorderGrace = TimeDelta::Millis(100);
constexpr double kTemporalWeightFactor = 0.9;
constexpr double kInstantUpperBoundTemporalWeightFactor = 0.9;
constexpr DataRate kInstantUpperBoundBandwidthBalance = DataRate::BitsPerSec(100000);
constexpr double kInstantUpperBoundLossOffset = 0.05;
constexpr double kBandwidthBackoffLowerBoundFactor = 1.0;
constexpr TimeDelta kDelayedIncreaseWindow = TimeDelta::Millis(300);
constexpr int kMinNumObservations = 3;
constexpr double kLowerBoundByAckedRateFactor = 1.0;
constexpr double kHoldDurationFactor = 2.0;
constexpr TimeDelta kPaddingDuration = TimeDelta::Seconds(2);
constexpr double kMedianSendingRateFactor = 2.0;
constexpr TimeDelta kMaxHoldDuration = TimeDelta::Seconds(60);

bool IsValid(DataRate r) { return r.IsFinite(); }

}  // namespace

// A non-finite factor falls back to 1.3 and anything up to 1 becomes 1, so the window limit
// computed from it can't fall below the current best.
LossBasedBweV2::LossBasedBweV2(double max_increase_factor) {
  if (!std::isfinite(max_increase_factor)) {
    max_increase_factor_ = 1.3;
  } else if (max_increase_factor <= 1.0) {
    max_increase_factor_ = 1.0;
  } else {
    max_increase_factor_ = max_increase_factor;
  }
  for (int i = 0; i < kObservationWindowSize; ++i) {
    // The index is an observation's age, newest first, so the weights run 1, 0.9, 0.81 and so on.
    temporal_weights_[i] = std::pow(kTemporalWeightFactor, i);
    instant_upper_bound_weights_[i] = std::pow(kInstantUpperBoundTemporalWeightFactor, i);
  }
}

void LossBasedBweV2::SetAcknowledgedBitrate(DataRate rate) {
  if (!IsValid(rate)) {
    SV_LOG_WARN("The acknowledged bitrate must be finite: {}", ToString(rate));
    return;
  }
  acknowledged_bitrate_ = rate;
  const DataRate scaled = rate * kLowerBoundByAckedRateFactor;
  // Takes the larger of the minimum and the acknowledged rate. SetMinMaxBitrate computes the same
  // bound, so the two setters may be called in either order.
  cached_instant_lower_bound_ = IsValid(min_bitrate_) ? std::max(min_bitrate_, scaled) : scaled;
}

void LossBasedBweV2::SetMinMaxBitrate(DataRate min_bitrate, DataRate max_bitrate) {
  if (IsValid(min_bitrate)) {
    min_bitrate_ = min_bitrate;
    const DataRate acked = acknowledged_bitrate_ && IsValid(*acknowledged_bitrate_)
                               ? *acknowledged_bitrate_ * kLowerBoundByAckedRateFactor
                               : DataRate::Zero();
    cached_instant_lower_bound_ = std::max(min_bitrate, acked);
  } else {
    SV_LOG_WARN("The min bitrate must be finite: {}", ToString(min_bitrate));
  }
  if (IsValid(max_bitrate)) {
    max_bitrate_ = max_bitrate;
  } else {
    SV_LOG_WARN("The max bitrate must be finite: {}", ToString(max_bitrate));
  }
}

bool LossBasedBweV2::IsReady() const {
  // Needs both a seeded estimate and three completed observations; feedback reports that don't
  // complete one don't count.
  return IsValid(current_best_.loss_limited_bandwidth) && num_observations_ >= kMinNumObservations;
}

LossBasedBweResult LossBasedBweV2::GetLossBasedResult() const {
  if (!IsReady()) {
    // Until ready, the delay-based estimate is passed through, or plus infinity if it isn't
    // finite, which amounts to no limit.
    return {IsValid(delay_based_estimate_) ? delay_based_estimate_ : DataRate::PlusInfinity(),
            LossBasedState::kDelayBasedEstimate};
  }
  return result_;
}

double LossBasedBweV2::InherentLossUpperBound(DataRate bandwidth) {
  // Avoids dividing by zero below. At 1 Mbps the bound is 0.05 + 0.1 = 0.15, and at 100 kbps it
  // reaches 1.
  if (bandwidth.IsZero()) return 1.0;
  const double ratio = kInherentLossUpperBoundBandwidthBalance / bandwidth;
  return std::min(1.0, kInherentLossUpperBoundOffset + ratio);
}

double LossBasedBweV2::LossProbability(double inherent_loss, DataRate loss_limited_bandwidth, DataRate sending_rate) {
  if (inherent_loss < 0.0 || inherent_loss > 1.0) {
    SV_LOG_WARN("The inherent loss must be in [0,1]: {}", inherent_loss);
    inherent_loss = std::clamp(inherent_loss, 0.0, 1.0);
  }
  const bool rate_invalid = !IsValid(sending_rate);
  const bool bandwidth_invalid = !IsValid(loss_limited_bandwidth);
  if (rate_invalid) SV_LOG_WARN("The sending rate must be finite: {}", ToString(sending_rate));
  if (bandwidth_invalid) {
    SV_LOG_WARN("The loss limited bandwidth must be finite: {}", ToString(loss_limited_bandwidth));
  }
  double p = inherent_loss;
  // Sending above the bandwidth adds the excess share to the part not already lost. With inherent
  // loss 0.1 and 2 Mbps sent into 1 Mbps, p is 0.1 + 0.5 * 0.9 = 0.55.
  if (!rate_invalid && !bandwidth_invalid && loss_limited_bandwidth < sending_rate) {
    p += ((sending_rate - loss_limited_bandwidth) * (1 - inherent_loss)) / sending_rate;
  }
  // Keeps p off 0 and 1, where the callers' logarithms and divisions would become infinite.
  return std::clamp(p, 1.0e-6, 1.0 - 1.0e-6);
}

double LossBasedBweV2::TemporalWeight(const Observation& o) const {
  // The newest observation has id num_observations_ - 1 and gets index 0. Callers must skip unused
  // slots first, since their id of -1 would give an index past the newest one's age range.
  return temporal_weights_[(num_observations_ - 1) - o.id];
}

// Sums the slope and curvature, with respect to p, of the weighted log-likelihood that
// GetObjective scores. Losses push the loss estimate up and received data pushes it down.
LossBasedBweV2::Derivatives LossBasedBweV2::GetDerivatives(const Candidate& c) const {
  Derivatives d;
  for (const Observation& o : observations_) {
    if (o.id == -1) continue;
    const double p = LossProbability(c.inherent_loss, c.loss_limited_bandwidth, o.sending_rate);
    const double w = TemporalWeight(o);
    const double lost_kb = o.lost_size.bytes_double() / 1000.0;
    const double received_kb = (o.size - o.lost_size).bytes_double() / 1000.0;
    d.first += w * (lost_kb / p - received_kb / (1.0 - p));
    d.second -= w * (lost_kb / (p * p) + received_kb / ((1.0 - p) * (1.0 - p)));
  }
  // The sum stays 0 when the observations carry no bytes. NewtonsMethodUpdate divides by it, so a
  // tiny negative value is substituted.
  if (d.second >= 0.0) {
    SV_LOG_ERROR("The second derivative is mathematically guaranteed to be negative but is {}.", d.second);
    d.second = -1.0e-6;
  }
  return d;
}

double LossBasedBweV2::HighBandwidthBias(DataRate bandwidth) const {
  if (!IsValid(bandwidth)) return 0.0;
  // The ratio t / s acts as a softened sign. With no reported loss it is 0.2 / 0.202, about 0.99,
  // favouring higher bandwidth; above 20% loss it turns negative and favours lower.
  const double t = kLossThresholdHighBandwidthPreference - average_reported_loss_ratio_;
  const double s = kBandwidthPreferenceSmoothing + std::abs(t);
  const double k = static_cast<double>(bandwidth.kbps());
  return kHigherBandwidthBias * t / s * k + kHigherLogBandwidthBias * t / s * std::log(1.0 + k);
}

double LossBasedBweV2::GetObjective(const Candidate& c) const {
  double objective = 0.0;
  const double bias = HighBandwidthBias(c.loss_limited_bandwidth);
  for (const Observation& o : observations_) {
    if (o.id == -1) continue;
    const double p = LossProbability(c.inherent_loss, c.loss_limited_bandwidth, o.sending_rate);
    const double w = TemporalWeight(o);
    const double lost_kb = o.lost_size.bytes_double() / 1000.0;
    const double received_kb = (o.size - o.lost_size).bytes_double() / 1000.0;
    objective += w * (lost_kb * std::log(p) + received_kb * std::log(1.0 - p));
    // Scaled by size and weight like the likelihood terms, so the preference keeps its relative
    // strength as traffic grows.
    objective += w * bias * o.size.bytes_double() / 1000.0;
  }
  return objective;
}

void LossBasedBweV2::NewtonsMethodUpdate(Candidate& c) const {
  if (num_observations_ <= 0) return;
  const Derivatives d = GetDerivatives(c);
  // Takes three quarters of a full Newton step. The second derivative is negative, so a positive
  // slope raises the inherent loss.
  c.inherent_loss -= kNewtonStepSize * d.first / d.second;
  // The inner max keeps the upper limit from falling below the lower one, as std::clamp requires.
  c.inherent_loss = std::clamp(c.inherent_loss, kInherentLossLowerBound,
                               std::max(kInherentLossLowerBound, InherentLossUpperBound(c.loss_limited_bandwidth)));
}

std::vector<LossBasedBweV2::Candidate> LossBasedBweV2::GetCandidates(bool in_alr) const {
  std::vector<DataRate> bandwidths;
  // A current best of 1000 kbps gives candidates at 1020, 1000 and 950 kbps.
  for (double f : kCandidateFactors) bandwidths.push_back(current_best_.loss_limited_bandwidth * f);
  if (acknowledged_bitrate_ && IsValid(*acknowledged_bitrate_)) {
    const Timestamp padding_end = padding_time_ + kPaddingDuration;
    // With in_alr set, the acknowledged rate is considered only if the latest observation falls
    // within 2 s of the recorded padding time.
    if (!in_alr || padding_end >= last_send_time_most_recent_observation_) {
      bandwidths.push_back(*acknowledged_bitrate_ * kBandwidthBackoffLowerBoundFactor);
    }
  }
  if (IsValid(delay_based_estimate_) && delay_based_estimate_ > current_best_.loss_limited_bandwidth) {
    bandwidths.push_back(delay_based_estimate_);
  }
  DataRate upper = max_bitrate_;
  // Outside the delay-based state, the recovery window's limit replaces max_bitrate_ as the
  // ceiling.
  if (result_.state != LossBasedState::kDelayBasedEstimate && IsValid(bandwidth_limit_in_current_window_)) {
    upper = bandwidth_limit_in_current_window_;
  }
  // Stops the ceiling from forcing down candidates that merely match the current best, so a
  // decrease has to win on its score.
  upper = std::max(upper, current_best_.loss_limited_bandwidth);

  std::vector<Candidate> candidates;
  for (DataRate bw : bandwidths) {
    Candidate c;
    c.loss_limited_bandwidth = std::min(bw, upper);
    // Starts from the loss fitted last round, moved into the range allowed for this bandwidth, so
    // a single Newton step can refine it.
    c.inherent_loss = std::min(InherentLossUpperBound(c.loss_limited_bandwidth),
                               std::max(current_best_.inherent_loss, kInherentLossLowerBound));
    candidates.push_back(c);
  }
  return candidates;
}

DataRate LossBasedBweV2::MedianSendingRate() const {
  std::vector<DataRate> rates;
  for (const Observation& o : observations_) {
    // Zero and infinite rates would distort the median, so they are left out.
    if (o.id == -1 || o.sending_rate.IsZero() || o.sending_rate.IsInfinite()) continue;
    rates.push_back(o.sending_rate);
  }
  if (rates.empty()) return DataRate::Zero();
  std::sort(rates.begin(), rates.end());
  const size_t n = rates.size();
  if (n % 2 == 1) return rates[n / 2];
  return DataRate::BitsPerSec((rates[n / 2 - 1].bps() + rates[n / 2].bps()) / 2);
}

// Computes an age-weighted loss ratio, dropping the observations with the highest and lowest loss
// once there are more than three. Ignoring weights, equal-sized observations with 0, 2, 2 and 20%
// loss average 2% rather than 6%.
void LossBasedBweV2::CalculateAverageReportedLossRatio() {
  if (num_observations_ <= 0) {
    average_reported_loss_ratio_ = 0;
    return;
  }
  DataSize total, lost;
  double max_loss_rate = 0, min_loss_rate = 1;
  DataSize max_size, max_lost, min_size, min_lost;
  DataRate max_loss_sending_rate = DataRate::MinusInfinity();
  for (const Observation& o : observations_) {
    if (o.id == -1) continue;
    const double v = instant_upper_bound_weights_[(num_observations_ - 1) - o.id];
    const DataSize ws = o.size * v;
    const DataSize wl = o.lost_size * v;
    total += ws;
    lost += wl;
    if (num_observations_ > 3) {
      const double rate = o.size.IsZero() ? 0.0 : o.lost_size / o.size;
      if (rate > max_loss_rate) {
        max_loss_rate = rate;
        max_size = ws;
        max_lost = wl;
        max_loss_sending_rate = o.sending_rate;
      }
      if (rate < min_loss_rate) {
        min_loss_rate = rate;
        min_size = ws;
        min_lost = wl;
      }
    }
  }
  // The worst observation is kept if it was sent at twice the median rate or more, so loss met
  // while sending that fast still counts. The size test avoids trimming when nothing would be
  // left.
  if (num_observations_ > 3 && max_loss_sending_rate < MedianSendingRate() * kMedianSendingRateFactor &&
      total != max_size + min_size) {
    const DataSize rest = total - max_size - min_size;
    average_reported_loss_ratio_ = rest.IsZero() ? 0.0 : (lost - max_lost - min_lost) / rest;
    return;
  }
  average_reported_loss_ratio_ = total.IsZero() ? 0.0 : lost / total;
}

// Adds feedback to the partial_ totals and returns true when they complete an observation. Totals
// that span too little time stay in place and grow with the next call.
bool LossBasedBweV2::PushBackObservation(const std::vector<PacketFeedbackResult>& results) {
  if (results.empty()) return false;
  Timestamp first_send = Timestamp::PlusInfinity();
  Timestamp last_send = Timestamp::MinusInfinity();
  for (const PacketFeedbackResult& r : results) {
    const int64_t seq = r.sent_packet.sequence_number;
    if (r.receive_time.IsPlusInfinity()) {
      // emplace leaves an existing entry alone, so a repeated loss report for one packet counts
      // once.
      partial_lost_.emplace(seq, LostPacket{r.sent_packet.size, r.sent_packet.send_time});
    } else {
      partial_lost_.erase(seq);
    }
    // Placed after the map update, so a late arrival still withdraws its pending loss without its
    // size being counted twice.
    if (r.previously_reported_lost) continue;
    ++partial_num_packets_;
    partial_size_ += r.sent_packet.size;
    first_send = std::min(first_send, r.sent_packet.send_time);
    last_send = std::max(last_send, r.sent_packet.send_time);
  }
  if (last_send_time_most_recent_observation_.IsInfinite()) last_send_time_most_recent_observation_ = first_send;
  const TimeDelta duration = last_send - last_send_time_most_recent_observation_;
  // Also guarantees a positive duration for the sending rate division below.
  if (duration <= TimeDelta::Zero() || duration < kObservationDurationLowerBound) return false;

  last_send_time_most_recent_observation_ = last_send;
  std::map<int64_t, LostPacket> carried;
  DataSize carried_size = DataSize::Zero();
  for (auto it = partial_lost_.begin(); it != partial_lost_.end();) {
    // With last_send at 1000 ms, a loss sent at 940 moves to the next observation, while one sent
    // at 900 stays in this one.
    if (it->second.send_time.IsFinite() && last_send - it->second.send_time < kReorderGrace) {
      carried_size += it->second.size;
      carried.insert(*it);
      it = partial_lost_.erase(it);
    } else {
      ++it;
    }
  }
  Observation o;
  // Carried packets leave both the count and the size, so total and lost data describe the same
  // packets.
  o.num_packets = partial_num_packets_ - static_cast<int32_t>(carried.size());
  o.num_lost_packets = static_cast<int32_t>(partial_lost_.size());
  o.num_received_packets = o.num_packets - o.num_lost_packets;
  o.size = partial_size_ - carried_size;
  o.sending_rate = o.size / duration;
  for (const auto& [seq, lost] : partial_lost_) o.lost_size += lost.size;
  o.id = num_observations_++;
  // Ids keep rising while the slot wraps, so a new observation overwrites the oldest once the
  // window is full.
  observations_[o.id % kObservationWindowSize] = o;

  // Read before the map is moved. Count, losses and size carry over together, and if such a packet
  // then arrives, its loss is erased while its size remains.
  partial_num_packets_ = static_cast<int32_t>(carried.size());
  partial_lost_ = std::move(carried);
  partial_size_ = carried_size;

  CalculateAverageReportedLossRatio();
  // A 15% loss ratio caps the rate at 100 kbps / 0.10 = 1 Mbps, and 10% at 2 Mbps. At 5% or less,
  // max_bitrate_ applies instead.
  if (average_reported_loss_ratio_ > kInstantUpperBoundLossOffset) {
    cached_instant_upper_bound_ = DataRate::BitsPerSec(static_cast<int64_t>(
        std::round(kInstantUpperBoundBandwidthBalance.bps_double() /
                   (average_reported_loss_ratio_ - kInstantUpperBoundLossOffset))));
  } else {
    cached_instant_upper_bound_ = max_bitrate_;
  }
  return true;
}

bool LossBasedBweV2::IsEstimateIncreasingWhenLossLimited(DataRate old_estimate, DataRate new_estimate) const {
  // An unchanged estimate counts as increasing if the state already was, so the ramp-up limit
  // keeps applying.
  return (old_estimate < new_estimate || (old_estimate == new_estimate &&
                                          (result_.state == LossBasedState::kIncreasing ||
                                           result_.state == LossBasedState::kIncreaseUsingPadding)));
}

void LossBasedBweV2::UpdateBandwidthEstimate(const std::vector<PacketFeedbackResult>& results,
                                             DataRate delay_based_estimate, bool in_alr) {
  // Stored ahead of the early returns, because GetLossBasedResult hands it out before the
  // estimator is ready.
  delay_based_estimate_ = delay_based_estimate;
  if (results.empty()) return;
  if (!PushBackObservation(results)) return;

  if (!IsValid(current_best_.loss_limited_bandwidth)) {
    if (!IsValid(delay_based_estimate)) {
      SV_LOG_WARN("The delay based estimate must be finite: {}", ToString(delay_based_estimate));
      return;
    }
    // The first completed observation with a finite delay-based estimate seeds the search, since
    // the candidates are multiples of this value.
    current_best_.loss_limited_bandwidth = delay_based_estimate;
    result_ = {delay_based_estimate, LossBasedState::kDelayBasedEstimate};
  }

  const DataRate b0 = current_best_.loss_limited_bandwidth;
  Candidate best = current_best_;
  double best_objective = std::numeric_limits<double>::lowest();
  for (Candidate c : GetCandidates(in_alr)) {
    NewtonsMethodUpdate(c);
    const double objective = GetObjective(c);
    // Equal scores go to the higher bandwidth.
    if (objective > best_objective ||
        (objective == best_objective && c.loss_limited_bandwidth > best.loss_limited_bandwidth)) {
      best_objective = objective;
      best = c;
    }
  }
  if (best.loss_limited_bandwidth < b0) last_time_estimate_reduced_ = last_send_time_most_recent_observation_;

  // Reported loss above the fitted inherent loss suggests that sending itself causes some of it,
  // so the estimate may not grow this round.
  if (best.inherent_loss < average_reported_loss_ratio_ && best.loss_limited_bandwidth > b0) {
    best.loss_limited_bandwidth = b0;
  }

  if (result_.state != LossBasedState::kDelayBasedEstimate) {
    // For 300 ms after a window opens, the estimate stays under the limit fixed at its start.
    if (recovering_after_loss_timestamp_.IsFinite() &&
        recovering_after_loss_timestamp_ + kDelayedIncreaseWindow > last_send_time_most_recent_observation_) {
      best.loss_limited_bandwidth = std::min(best.loss_limited_bandwidth, bandwidth_limit_in_current_window_);
    }
    if (IsEstimateIncreasingWhenLossLimited(b0, best.loss_limited_bandwidth) && acknowledged_bitrate_ &&
        IsValid(*acknowledged_bitrate_)) {
      double factor = kRampUpFactor;
      // Growth slows near the rate where the last decrease held. With hold_rate_ 1000 kbps, an
      // acknowledged 1200 is under 1300, so the cap is 1200 * 1.2 = 1440 kbps.
      if (IsValid(hold_rate_) && *acknowledged_bitrate_ < hold_rate_ * kRampUpHoldThreshold) {
        factor = kRampUpFactorHeld;
      }
      best.loss_limited_bandwidth =
          std::max(b0, std::min(best.loss_limited_bandwidth, *acknowledged_bitrate_ * factor));
      // The extra bit per second lets the comparison with the last result below see a rise, so the
      // state can leave kDecreasing.
      if (result_.state == LossBasedState::kDecreasing && best.loss_limited_bandwidth == b0) {
        best.loss_limited_bandwidth = best.loss_limited_bandwidth + DataRate::BitsPerSec(1);
      }
    }
  }

  DataRate bounded = std::min(best.loss_limited_bandwidth, InstantUpperBound());
  if (IsValid(delay_based_estimate_)) bounded = std::min(bounded, delay_based_estimate_);
  // Applied last, so the lower bound wins over both the instant upper bound and the delay-based
  // estimate.
  bounded = std::max(InstantLowerBound(), bounded);

  if (bounded < best.loss_limited_bandwidth) {
    // The fitted loss belonged to a bandwidth that was cut, so it is cleared; the next candidates
    // start again from the 0.001 floor.
    current_best_ = {0.0, bounded};
  } else {
    current_best_ = best;
    current_best_.loss_limited_bandwidth = std::max(current_best_.loss_limited_bandwidth, InstantLowerBound());
  }

  const Timestamp last_send = last_send_time_most_recent_observation_;
  // During a hold the published rate may fall but not exceed hold_rate_. current_best_ has already
  // been updated, so the search continues underneath.
  if (result_.state == LossBasedState::kDecreasing && hold_time_ > last_send && bounded < delay_based_estimate_) {
    hold_rate_ = std::max(InstantLowerBound(), hold_rate_);
    result_.bandwidth_estimate = std::min(bounded, hold_rate_);
    return;
  }

  const bool increasing_from_result =
      (result_.bandwidth_estimate < bounded && result_.state != LossBasedState::kDelayBasedEstimate) ||
      (result_.bandwidth_estimate == bounded && (result_.state == LossBasedState::kIncreasing ||
                                                 result_.state == LossBasedState::kIncreaseUsingPadding));
  // Padding may go on within 2 s of padding_time_ or when the estimate passes padding_rate_.
  // Otherwise a stalled increase falls through to kDecreasing.
  const bool may_continue = result_.state != LossBasedState::kIncreaseUsingPadding ||
                            padding_time_ + kPaddingDuration >= last_send || padding_rate_ < bounded;
  if (increasing_from_result && may_continue && bounded < delay_based_estimate_ && bounded < max_bitrate_) {
    // A new high restarts the 2 s padding period.
    if (bounded > padding_rate_) {
      padding_rate_ = bounded;
      padding_time_ = last_send;
    }
    result_.state = LossBasedState::kIncreaseUsingPadding;
  } else if (bounded < delay_based_estimate_ && bounded < max_bitrate_) {
    // Set on entry to kDecreasing alone, so staying there doesn't extend the hold. Starting from
    // 300 ms, successive entries hold for 300, 600 and 1200 ms, up to 60 s.
    if (result_.state != LossBasedState::kDecreasing) {
      hold_time_ = last_send + hold_duration_;
      hold_duration_ = std::min(kMaxHoldDuration, hold_duration_ * kHoldDurationFactor);
      hold_rate_ = bounded;
      padding_rate_ = DataRate::MinusInfinity();
      padding_time_ = Timestamp::MinusInfinity();
    }
    result_.state = LossBasedState::kDecreasing;
  } else {
    // The estimate has reached the delay-based estimate or max_bitrate_, so loss no longer limits
    // it. The hold and padding history is cleared, and the next hold starts at 300 ms again.
    hold_time_ = Timestamp::MinusInfinity();
    hold_duration_ = TimeDelta::Millis(300);
    hold_rate_ = DataRate::PlusInfinity();
    padding_rate_ = DataRate::MinusInfinity();
    padding_time_ = Timestamp::MinusInfinity();
    result_.state = LossBasedState::kDelayBasedEstimate;
    result_.bandwidth_estimate = bounded;
    return;
  }

  result_.bandwidth_estimate = bounded;
  // Opens a new window once more than 300 ms have passed. With a factor of 1.3, a best of 1000
  // kbps limits it to 1300, and the 5 kbps floor leaves very low estimates room to recover.
  if (recovering_after_loss_timestamp_.IsInfinite() ||
      recovering_after_loss_timestamp_ + kDelayedIncreaseWindow < last_send) {
    recovering_after_loss_timestamp_ = last_send;
    bandwidth_limit_in_current_window_ =
        std::max(DataRate::BitsPerSec(5000), current_best_.loss_limited_bandwidth * max_increase_factor_);
  }
}

}  // namespace sorvane::webrtc
