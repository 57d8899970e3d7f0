/*
 * Gathers packet results into observations and offers a bandwidth estimate that reacts to loss,
 * alongside a delay-based estimate supplied by the caller. Rates and limits are set first, then
 * UpdateBandwidthEstimate takes each batch of feedback, and GetLossBasedResult is read afterwards.
 * Until IsReady holds, the result is the delay-based estimate with the matching state. Unset rates
 * and times are held as infinities, so callers must be ready for a non-finite value.
 */
#pragma once

// Loss-limited bandwidth from the pattern of lost and received bytes: a
// likelihood fit of inherent loss plus the excess of rate over bandwidth.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "qos/network_types.h"

namespace sorvane::webrtc {

enum class LossBasedState : int32_t {
  kIncreasing = 0,
  kIncreaseUsingPadding = 1,
  kDecreasing = 2,
  kDelayBasedEstimate = 3,
};

struct LossBasedBweResult {
  DataRate bandwidth_estimate = DataRate::Zero();
  LossBasedState state = LossBasedState::kDelayBasedEstimate;
};

class LossBasedBweV2 {
 public:
  static constexpr int kObservationWindowSize = 15;

  // Factors below 1 are raised to 1, and an infinite or NaN factor becomes 1.3, so the stored
  // value can differ from the argument.
  explicit LossBasedBweV2(double max_increase_factor);

  // An infinite rate is ignored. A finite one can lift the instant lower bound: with a minimum of
  // 10 kbps, an acknowledged 300 kbps moves the bound to 300 kbps.
  void SetAcknowledgedBitrate(DataRate rate);
  void SetMinMaxBitrate(DataRate min_bitrate, DataRate max_bitrate);
  // A batch need not complete an observation. Three batches of five packets, each spread over 100
  // ms, yield one observation, and only on the third call.
  void UpdateBandwidthEstimate(const std::vector<PacketFeedbackResult>& results, DataRate delay_based_estimate,
                               bool in_alr);
  bool IsReady() const;
  bool ReadyToUseInStartPhase() const { return IsReady(); }
  LossBasedBweResult GetLossBasedResult() const;

  // Exposed for tests.
  double max_increase_factor() const { return max_increase_factor_; }
  double average_reported_loss_ratio() const { return average_reported_loss_ratio_; }
  // Without a cached bound this is max_bitrate_, which itself starts at plus infinity, so test for
  // infinity before doing arithmetic on it.
  DataRate instant_upper_bound() const { return cached_instant_upper_bound_.value_or(max_bitrate_); }
  DataRate instant_lower_bound() const { return cached_instant_lower_bound_.value_or(DataRate::Zero()); }
  TimeDelta hold_duration() const { return hold_duration_; }
  double best_inherent_loss() const { return current_best_.inherent_loss; }
  int num_observations() const { return num_observations_; }

  struct Candidate {
    double inherent_loss = 0;
    DataRate loss_limited_bandwidth = DataRate::MinusInfinity();
  };
  static double InherentLossUpperBound(DataRate bandwidth);
  // At or below the limited bandwidth only inherent loss remains; above it the excess share is
  // added. With 0.1 inherent loss, a 1000 bps limit and 2000 bps sent, that is 0.1 + 900 / 2000 =
  // 0.55. The result is kept within 1e-6 and 1 - 1e-6, so logarithms of it and of its complement
  // stay finite.
  static double LossProbability(double inherent_loss, DataRate loss_limited_bandwidth, DataRate sending_rate);

 private:
  struct Observation {
    int32_t num_packets = 0;
    int32_t num_lost_packets = 0;
    int32_t num_received_packets = 0;
    DataRate sending_rate = DataRate::MinusInfinity();
    DataSize size = DataSize::Zero();
    DataSize lost_size = DataSize::Zero();
    int32_t id = -1;
  };
  struct Derivatives {
    double first = 0;
    double second = 0;
  };

  bool PushBackObservation(const std::vector<PacketFeedbackResult>& results);
  void CalculateAverageReportedLossRatio();
  DataRate MedianSendingRate() const;
  std::vector<Candidate> GetCandidates(bool in_alr) const;
  Derivatives GetDerivatives(const Candidate& c) const;
  double GetObjective(const Candidate& c) const;
  double HighBandwidthBias(DataRate bandwidth) const;
  void NewtonsMethodUpdate(Candidate& c) const;
  double TemporalWeight(const Observation& o) const;
  DataRate InstantLowerBound() const { return instant_lower_bound(); }
  DataRate InstantUpperBound() const { return instant_upper_bound(); }
  bool IsEstimateIncreasingWhenLossLimited(DataRate old_estimate, DataRate new_estimate) const;

  std::optional<DataRate> acknowledged_bitrate_;
  double max_increase_factor_;
  Candidate current_best_{0.01, DataRate::MinusInfinity()};
  int32_t num_observations_ = 0;
  std::array<Observation, kObservationWindowSize> observations_{};
  int32_t partial_num_packets_ = 0;
  struct LostPacket {
    DataSize size;
    Timestamp send_time;
  };
  // Losses sent close to an observation's end wait here, keyed so that a late arrival can take one
  // back. Those never received count as lost in the next observation.
  std::map<int64_t, LostPacket> partial_lost_;
  DataSize partial_size_ = DataSize::Zero();
  Timestamp last_send_time_most_recent_observation_ = Timestamp::PlusInfinity();
  Timestamp last_time_estimate_reduced_ = Timestamp::MinusInfinity();
  std::optional<DataRate> cached_instant_upper_bound_;
  std::optional<DataRate> cached_instant_lower_bound_;
  std::array<double, kObservationWindowSize> temporal_weights_{};
  std::array<double, kObservationWindowSize> instant_upper_bound_weights_{};
  Timestamp recovering_after_loss_timestamp_ = Timestamp::MinusInfinity();
  DataRate bandwidth_limit_in_current_window_ = DataRate::PlusInfinity();
  DataRate min_bitrate_ = DataRate::BitsPerSec(1000);
  DataRate max_bitrate_ = DataRate::PlusInfinity();
  DataRate delay_based_estimate_ = DataRate::PlusInfinity();
  LossBasedBweResult result_;
  Timestamp hold_time_ = Timestamp::MinusInfinity();
  // Starts at 300 ms, grows to 600 ms after a loss-driven decrease, and returns to 300 ms once the
  // delay-based estimate takes over again.
  TimeDelta hold_duration_ = TimeDelta::Millis(300);
  DataRate hold_rate_ = DataRate::PlusInfinity();
  DataRate padding_rate_ = DataRate::MinusInfinity();
  Timestamp padding_time_ = Timestamp::MinusInfinity();
  double average_reported_loss_ratio_ = 0;
};

}  // namespace sorvane::webrtc
