/*
 * Callers push in bitrates, network state, ALR times, feedback timing and probe outcomes, and the
 * calls that return a vector of ProbeClusterConfig hand back the clusters to send. Plain setters
 * such as OnMediaPacketSent return nothing, so what they change shows up in a later call such as
 * Process. Time comes in as an argument, and cluster ids tie the configs handed out to the later
 * OnProbe calls.
 */
#pragma once

// Decides when the pacer sends probe clusters and at which rates: start-up,
// further, allocation, ALR and drop-recovery probes, with the relay route's
// settling, retry and failure back-off rules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qos/network_types.h"
#include "qos/relay_qos_parameters.h"

namespace sorvane::webrtc {

// The cause decides how far an estimate may be probed: kDelayBasedLimited allows the usual 2 × the
// estimate, kLossLimitedBweIncreasing lowers that to 1.5 ×, and causes 1, 3 and 4 give no probes.
enum class BandwidthLimitedCause : int32_t {
  kLossLimitedBweIncreasing = 0,
  kLossLimitedBwe = 1,
  kDelayBasedLimited = 2,
  kDelayBasedLimitedDelayIncreased = 3,
  kRttBasedBackOffHighRtt = 4,
};

class ProbeController {
 public:
  enum class State { kInit = 0, kWaitingForProbingResult = 1, kProbingComplete = 2 };

  ProbeController(bool wait_for_media, const RelayQosParameters& relay);

  void Reset(Timestamp now);
  void SetRelayPath(bool relay);
  std::vector<ProbeClusterConfig> SetBitrates(DataRate min_bitrate, DataRate start_bitrate, DataRate max_bitrate,
                                              Timestamp now);
  std::vector<ProbeClusterConfig> OnNetworkAvailability(Timestamp now, bool available);
  std::vector<ProbeClusterConfig> SetEstimatedBitrate(DataRate rate, BandwidthLimitedCause cause, Timestamp now);
  std::vector<ProbeClusterConfig> Process(Timestamp now);
  std::vector<ProbeClusterConfig> RequestProbe(Timestamp now);
  void SetMaxAllocatedBitrate(DataRate rate);

  void EnablePeriodicAlrProbing(bool enable) { periodic_alr_probing_ = enable; }
  // Takes raw microseconds, unlike SetAlrEndedTime, which takes a Timestamp; convert with us()
  // first.
  void SetAlrStartTime(std::optional<int64_t> alr_start_us);
  void SetAlrEndedTime(Timestamp t) { alr_end_time_ = t; }
  // Only opens the media gate. A controller built with wait_for_media returns its startup clusters
  // from the next Process call, not from here.
  void OnMediaPacketSent() { media_sent_ = true; }
  void SetSendingPaused(bool paused);
  void SetFeedbackTiming(Timestamp t, TimeDelta rtt);
  // Both values are running totals that replace the stored ones, so passing increments would
  // shrink them. Totals of 40 settled and 4 lost are enough to block a relay result as
  // settled_loss.
  void SetSettledCounts(int32_t settled, int32_t lost) {
    settled_total_ = settled;
    lost_total_ = lost;
  }

  void OnProbePacketSent(int32_t id, Timestamp send_time);
  void OnProbeCompleted(int32_t id, double delivered_ratio);
  void OnProbeAborted(int32_t id);
  void OnProbeResultDiscarded(int32_t id);
  std::optional<std::string> OnProbeResultApplied(int32_t id, Timestamp now, DataRate rate);
  bool IsProbeResultSettled(int32_t id, Timestamp now) const;
  // The range is half-open: next_id_ is the id not handed out yet. Both bounds start at 1, so no
  // id is valid before the first probe; after startup clusters 1 and 2, next_id_ is 3.
  bool IsValidClusterId(int32_t id) const { return first_valid_id_ <= id && id < next_id_; }

  Timestamp ObservationStartTime() const;
  void OnFeedbackObservation(Timestamp now, Timestamp latest_send, DataRate target, bool delay_overusing,
                             bool in_alr, DataSize post_probe_bytes);

  // An empty result means nothing blocks; otherwise the string names the first obstacle found, for
  // instance "settling" while the settle window is still open.
  std::optional<std::string> ProbeBlockReason(Timestamp now, bool settle) const;
  State state() const { return state_; }
  DataRate estimate() const { return estimate_; }
  DataRate probe_cap() const { return probe_cap_; }
  Timestamp backoff_until() const { return backoff_until_; }
  TimeDelta ResultTimeout() const;

 private:
  // Defaults for the direct route. A 1 Mbps start gives startup probes at 3 and 6 Mbps, and an
  // estimate above 0.7 × 6 = 4.2 Mbps leads to a further probe at 2 × that estimate. A relay route
  // with default parameters gets one 2 Mbps cluster of 100 ms instead.
  struct Config {
    double first_exponential_probe_scale = 3.0;
    double second_exponential_probe_scale = 6.0;
    double further_probe_scale = 2.0;
    double further_probe_threshold = 0.7;
    TimeDelta alr_probing_interval = TimeDelta::Seconds(5);
    double alr_probe_scale = 2.0;
    int32_t min_probe_packets = 5;
    TimeDelta probe_cluster_duration = TimeDelta::Millis(15);
    TimeDelta min_probe_delta = TimeDelta::Millis(2);
    double loss_limited_probe_scale = 1.5;
  };

  std::vector<ProbeClusterConfig> InitiateExponentialProbing(Timestamp now);
  std::vector<ProbeClusterConfig> InitiateProbing(Timestamp now, std::vector<DataRate> rates, bool probe_further);
  std::vector<ProbeClusterConfig> MaybeProbeFurther(Timestamp now);
  std::vector<ProbeClusterConfig> MaybeRetryAfterBackoff(Timestamp now);
  void RegisterProbeFailure(Timestamp now);
  void MaybeRegisterProbeFailure(Timestamp now);
  bool TimeForAlrProbe(Timestamp now) const;
  bool MediaGatesPass() const;
  bool FreshFeedback(Timestamp now) const;
  bool SettledLossHigh(Timestamp now) const;
  bool FailureMode() const;
  TimeDelta SettleWindow() const;
  // Clears just the flag. The obs_ fields keep the values of the last observation, so read them
  // only with observing_ in mind.
  void StopObservation() { observing_ = false; }

  RelayQosParameters relay_params_;
  Config config_;
  bool network_available_ = false;
  // Being const, it keeps its constructed value through Reset and also rules out assigning one
  // controller to another.
  const bool wait_for_media_;
  bool media_sent_ = false;
  bool sending_paused_ = false;
  BandwidthLimitedCause cause_ = BandwidthLimitedCause::kDelayBasedLimited;
  State state_ = State::kInit;
  DataRate min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
  Timestamp time_last_probing_ = Timestamp::Zero();
  DataRate estimate_ = DataRate::Zero();
  DataRate start_bitrate_ = DataRate::Zero();
  DataRate max_bitrate_ = DataRate::BitsPerSec(20000000);
  DataRate max_allocated_ = DataRate::Zero();
  DataRate allocation_probe_cap_ = DataRate::Zero();
  bool allocation_probe_pending_ = false;
  Timestamp last_drop_probe_time_ = Timestamp::MinusInfinity();
  std::optional<Timestamp> alr_start_time_;
  std::optional<Timestamp> alr_end_time_;
  bool periodic_alr_probing_ = false;
  Timestamp time_last_large_drop_ = Timestamp::Zero();
  DataRate rate_before_last_large_drop_ = DataRate::Zero();
  bool drop_near_alr_ = false;
  bool relay_ = false;
  int32_t next_id_ = 1;
  int32_t first_valid_id_ = 1;
  int32_t first_id_current_round_ = 1;
  int32_t last_completed_id_ = -1;
  double last_completed_ratio_ = 0;
  Timestamp startup_window_end_ = Timestamp::MinusInfinity();
  DataRate startup_retry_rate_ = DataRate::Zero();
  int32_t startup_retries_used_ = 0;
  Timestamp last_feedback_time_ = Timestamp::MinusInfinity();
  // Until feedback supplies a real round trip, 100 ms is assumed.
  TimeDelta rtt_ = TimeDelta::Millis(100);
  int32_t settled_total_ = 0;
  int32_t lost_total_ = 0;
  DataRate last_probe_target_ = DataRate::Zero();
  int32_t last_settled_result_id_ = -1;
  int32_t last_failure_id_ = -1;
  int32_t last_timeout_id_ = -1;
  DataRate probe_cap_ = DataRate::PlusInfinity();
  // MinusInfinity means no back-off is in force. After a failure it lies 15 s ahead, then 30 s and
  // 60 s for repeated failures, and stays at 60 s from there.
  Timestamp backoff_until_ = Timestamp::MinusInfinity();
  Timestamp no_probe_before_ = Timestamp::MinusInfinity();
  int32_t backoff_level_ = 0;
  DataRate highest_failed_target_ = DataRate::Zero();
  bool observing_ = false;
  bool observation_done_ = false;
  int32_t obs_first_id_ = -1;
  int32_t obs_last_id_ = -1;
  DataRate obs_round_target_ = DataRate::Zero();
  DataRate obs_max_ = DataRate::Zero();
  Timestamp obs_start_ = Timestamp::MinusInfinity();
  Timestamp obs_last_feedback_ = Timestamp::MinusInfinity();
  Timestamp obs_overuse_since_ = Timestamp::MinusInfinity();
  DataSize obs_bytes_ = DataSize::Zero();
};

}  // namespace sorvane::webrtc
