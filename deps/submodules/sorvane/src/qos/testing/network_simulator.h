#pragma once

// Discrete-event simulation of one congestion-controlled media flow: a sender
// that encodes at the controller's target and paces what it sends, a
// bottleneck link (capacity, drop-tail buffer, propagation delay, random and
// bursty loss, jitter), the real feedback generator at the receiver, feedback
// returned after the delay, and the controller driven every 25 ms.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "qos/clock.h"
#include "qos/network_types.h"
#include "qos/units.h"

namespace sorvane::webrtc::testing {

struct LinkStep {
  TimeDelta at;  // since the start of the run
  std::optional<DataRate> capacity;
  std::optional<TimeDelta> one_way_delay;
  // What the screen content needs; the encoder never produces more than this.
  std::optional<DataRate> content_rate;
};

// A pacer under test that takes the place of the simulation's built-in one.
// It runs on the simulation's clock and event loop and hands every packet
// it releases back through `send`.
class SimulatedPacer {
 public:
  struct Hooks {
    std::shared_ptr<Clock> clock;
    std::function<void(Timestamp at, std::function<void()> task)> post_at;
    std::function<void(int64_t size_bytes, bool is_video, const PacedPacketInfo& pacing)> send;
    std::function<void(int32_t cluster_id, int32_t packets, Timestamp at)> probe_completed;
    std::function<void(int32_t cluster_id)> probe_aborted;
  };
  virtual ~SimulatedPacer() = default;
  virtual void EnqueueVideo(int64_t size_bytes, bool marker) = 0;
  virtual void SetPacingRates(DataRate pacing, DataRate padding) = 0;
  virtual void CreateProbeClusters(std::vector<ProbeClusterConfig> configs) = 0;
};

struct ScenarioConfig {
  std::string name;
  DataRate capacity = DataRate::KilobitsPerSec(2000);
  TimeDelta one_way_delay = TimeDelta::Millis(10);
  // Drop-tail buffer in bytes; 0 = half a second at the starting capacity.
  int64_t queue_limit_bytes = 0;
  double random_loss = 0.0;
  // Gilbert-Elliott loss: chance to enter and leave the bad state per packet,
  // and the loss probability while bad.
  double burst_enter = 0.0;
  double burst_leave = 0.3;
  double burst_loss = 0.0;
  TimeDelta max_jitter = TimeDelta::Zero();
  // Jitter reorders: a packet may arrive before one sent ahead of it.
  bool jitter_reorders = false;
  DataRate content_rate = DataRate::PlusInfinity();
  bool host_direct = false;
  bool relay = false;
  int32_t start_bitrate_bps = 500000;
  TimeDelta duration = TimeDelta::Seconds(60);
  TimeDelta warm_up = TimeDelta::Seconds(10);
  std::vector<LinkStep> steps;
  uint64_t seed = 1;
  // Empty: the simulation paces with its own simple budget.
  std::function<std::unique_ptr<SimulatedPacer>(SimulatedPacer::Hooks)> make_pacer;
};

// Names the scenario in test output instead of dumping its bytes.
inline void PrintTo(const ScenarioConfig& config, std::ostream* os) { *os << config.name; }

struct Sample {
  TimeDelta at;
  DataRate target;
  DataRate capacity;
  DataRate pacing;
  bool low_latency = false;
  int loss_state = 3;
  DataRate delay_based = DataRate::Zero();
  DataRate acked = DataRate::Zero();
  DataRate loss_upper_bound = DataRate::PlusInfinity();
  double average_loss = 0;
};

struct ScenarioResult {
  std::vector<Sample> samples;            // every 100 ms
  std::vector<double> queue_delay_ms;     // per delivered packet after warm-up
  std::vector<TimeDelta> queue_delay_at;  // when each of those packets arrived
  int64_t packets_sent = 0;
  int64_t packets_lost = 0;        // dropped by the link after warm-up
  int64_t packets_after_warm_up = 0;
  int64_t media_bytes_delivered = 0;  // after warm-up
  int64_t all_bytes_delivered = 0;    // after warm-up, with padding and probes
  double capacity_bytes = 0;          // what the link could carry after warm-up
  int64_t probe_clusters = 0;
  int64_t feedback_reports = 0;
  struct Switch {
    TimeDelta at;
    bool enabled;
    std::string reason;
  };
  std::vector<Switch> low_latency_switches;
  std::vector<TimeDelta> probe_times;

  double MediaUtilisation() const { return capacity_bytes > 0 ? media_bytes_delivered / capacity_bytes : 0; }
  double Utilisation() const { return capacity_bytes > 0 ? all_bytes_delivered / capacity_bytes : 0; }
  double LossRatio() const {
    return packets_after_warm_up > 0 ? static_cast<double>(packets_lost) / packets_after_warm_up : 0;
  }
  // Fraction of samples in [from, to) whose target lies within [lo, hi] × capacity.
  double FractionWithin(double lo, double hi, TimeDelta from, TimeDelta to) const;
  double QueueDelayPercentileMs(double p, TimeDelta from = TimeDelta::Zero(),
                                TimeDelta to = TimeDelta::PlusInfinity()) const;
  // First time at or after `from` that the target is at or below `rate`.
  std::optional<TimeDelta> FirstTargetAtOrBelow(DataRate rate, TimeDelta from) const;
  std::optional<TimeDelta> FirstTargetAtOrAbove(DataRate rate, TimeDelta from) const;
  DataRate MeanTarget(TimeDelta from, TimeDelta to) const;
};

ScenarioResult RunScenario(const ScenarioConfig& config);

}  // namespace sorvane::webrtc::testing
