/*
 * Runs a whole sender, link and receiver on one simulated clock, with work queued as timed events.
 * Periodic ticks drive the controller, the encoder, the pacer, the receiver and the sampling, and
 * each tick queues its own successor. Packets from either pacer meet in Send, which decides loss
 * and arrival time. Arrivals feed the generator, whose feedback returns after the one-way delay
 * and reaches the controller, and Apply turns the controller's answer into new rates and probes.
 * The query functions at the end only read the samples and delays collected on the way.
 */
#include "qos/testing/network_simulator.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <queue>
#include <random>

#include "qos/congestion_control.h"
#include "qos/congestion_control_feedback_generator.h"
#include "qos/testing/sent_packet_registration.h"
#include "qos/testing/simulated_clock.h"
#include "qos/transport_feedback_adapter.h"
#include "rtcp/common_header.h"

namespace sorvane::webrtc::testing {
namespace {

constexpr uint32_t kMediaSsrc = 0x1234;
constexpr int64_t kMaxPacketBytes = 1200;
constexpr TimeDelta kFrameInterval = TimeDelta::Micros(33333);
constexpr TimeDelta kPacerTick = TimeDelta::Millis(1);
constexpr TimeDelta kBurstWindow = TimeDelta::Millis(5);
constexpr TimeDelta kControllerInterval = TimeDelta::Millis(25);
constexpr TimeDelta kSampleInterval = TimeDelta::Millis(100);

// Equal times run in the order they were queued, so a given sequence of calls always replays the
// same way. Periodic tasks requeue themselves and the queue need not drain: Run stops at `end` and
// leaves later events unrun.
class EventLoop {
 public:
  void At(Timestamp t, std::function<void()> fn) { events_.push({t, next_++, std::move(fn)}); }
  // Runs events in time order until `end`; the clock follows each event.
  void Run(SimulatedClock& clock, Timestamp end) {
    while (!events_.empty() && events_.top().at <= end) {
      // Copied out and popped before the call, because the function usually queues more events and
      // a reference to the top would not survive that.
      Event e = events_.top();
      events_.pop();
      clock.SetNow(e.at);
      e.fn();
    }
    // The last event may fall short of `end`. Moving the clock there lets the closing capacity
    // count cover the full duration.
    clock.SetNow(end);
  }

 private:
  struct Event {
    Timestamp at;
    uint64_t order;
    std::function<void()> fn;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  uint64_t next_ = 0;
};

struct SimPacket {
  int64_t size_bytes = 0;
  bool is_video = false;
  bool marker = false;
  uint16_t rtp_seq = 0;
  int64_t transport_seq = 0;
  PacedPacketInfo pacing;
  Timestamp send_time;
};

// A probe cluster being sent by the built-in pacer. It is finished only when both its byte and its
// packet minimum are met.
struct ActiveProbe {
  ProbeClusterConfig config;
  int64_t min_bytes = 0;
  int64_t bytes_sent = 0;
  int32_t packets_sent = 0;
  double budget_bytes = 0;
};

class Simulation {
 public:
  // Initialisation follows declaration order: clock_ must stay declared ahead of start_ and
  // generator_, which both use it here.
  explicit Simulation(const ScenarioConfig& config)
      : config_(config),
        clock_(std::make_shared<SimulatedClock>(Timestamp::Seconds(1000))),
        start_(clock_->Now()),
        rng_(config.seed),
        capacity_(config.capacity),
        one_way_delay_(config.one_way_delay),
        content_rate_(config.content_rate),
        controller_(config.start_bitrate_bps, config.start_bitrate_bps, /*wait_for_media=*/false,
                    RelayQosParameters::Default()),
        generator_(clock_, [this](std::vector<std::unique_ptr<RtcpPacket>> packets) { OnFeedbackSent(packets); }) {
    // Fixed once from the starting capacity, so later link steps do not resize the buffer. At 2000
    // kbps half a second is 125000 bytes; the 30000 floor takes over below 480 kbps.
    queue_limit_bytes_ = config.queue_limit_bytes > 0
                             ? config.queue_limit_bytes
                             : std::max<int64_t>(30000, (config.capacity * TimeDelta::Millis(500)).bytes());
  }

  // Good for one call per object, since the result is moved out at the end. The pacer is created
  // before the first Apply so that rates or probes in that first update can reach it.
  ScenarioResult Run() {
    const Timestamp now = clock_->Now();
    if (config_.make_pacer) {
      SimulatedPacer::Hooks hooks;
      hooks.clock = clock_;
      hooks.post_at = [this](Timestamp at, std::function<void()> task) { loop_.At(at, std::move(task)); };
      hooks.send = [this](int64_t size_bytes, bool is_video, const PacedPacketInfo& pacing) {
        SimPacket p;
        p.size_bytes = size_bytes;
        p.is_video = is_video;
        p.pacing = pacing;
        Send(p);
      };
      hooks.probe_completed = [this](int32_t id, int32_t packets, Timestamp at) {
        controller_.OnProbeClusterCompleted(id, packets, at);
      };
      hooks.probe_aborted = [this](int32_t id) { controller_.OnProbeClusterAborted(id); };
      pacer_ = config_.make_pacer(std::move(hooks));
      pacer_->SetPacingRates(pacing_rate_, padding_rate_);
    }
    NetworkRoute route;
    route.connected = true;
    route.local.uses_turn = config_.relay;
    adapter_.SetNetworkRoute(route);
    controller_.SetRelayPath(config_.relay, now, false, config_.host_direct);
    Apply(controller_.OnNetworkAvailability(now, true));
    for (const LinkStep& step : config_.steps) {
      // Steps are queued before the ticks, so a step sharing an instant with a tick takes effect
      // first, including a step at offset zero.
      loop_.At(start_ + step.at, [this, step] {
        if (step.capacity) {
          // Must precede the assignment: the time up to now has to be counted at the old capacity.
          CountCapacityUntil(clock_->Now());
          capacity_ = *step.capacity;
        }
        if (step.one_way_delay) one_way_delay_ = *step.one_way_delay;
        if (step.content_rate) content_rate_ = *step.content_rate;
      });
    }
    // The controller goes first so that a target it sets at the start is in place for the first
    // frame.
    loop_.At(now, [this] { ControllerTick(); });
    loop_.At(now, [this] { EncoderTick(); });
    // With a supplied pacer this tick never runs, and media_queue_ and probes_ stay empty.
    if (!pacer_) loop_.At(now, [this] { PacerTick(); });
    loop_.At(now, [this] { ReceiverProcess(); });
    loop_.At(now, [this] { SampleTick(); });
    loop_.Run(*clock_, start_ + config_.duration);
    CountCapacityUntil(clock_->Now());
    return std::move(result_);
  }

 private:
  TimeDelta Elapsed() const { return clock_->Now() - start_; }
  bool AfterWarmUp() const { return Elapsed() >= config_.warm_up; }
  double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  // Every controller answer passes through here. A field missing from the update leaves the
  // previous value in force.
  void Apply(const NetworkControlUpdate& update) {
    if (update.target_rate) target_ = std::max(update.target_rate->target_rate, DataRate::Zero());
    if (update.pacer_config) {
      pacing_rate_ = update.pacer_config->data_rate();
      padding_rate_ = update.pacer_config->pad_rate();
      if (pacer_) pacer_->SetPacingRates(pacing_rate_, padding_rate_);
    }
    // A supplied pacer runs the clusters itself and reports their end through the hooks. New rates
    // were handed over just above, before the clusters.
    if (pacer_ && !update.probe_cluster_configs.empty()) {
      result_.probe_clusters += static_cast<int64_t>(update.probe_cluster_configs.size());
      for (size_t i = 0; i < update.probe_cluster_configs.size(); ++i) result_.probe_times.push_back(Elapsed());
      pacer_->CreateProbeClusters(update.probe_cluster_configs);
      return;
    }
    for (const ProbeClusterConfig& probe : update.probe_cluster_configs) {
      ActiveProbe p;
      p.config = probe;
      // For example, 1 Mbps for 15 ms gives 1875 bytes.
      p.min_bytes = std::max<int64_t>((probe.target_data_rate * probe.target_duration).bytes(), 1);
      probes_.push_back(p);
      ++result_.probe_clusters;
      result_.probe_times.push_back(Elapsed());
    }
  }

  void ControllerTick() {
    Apply(controller_.OnProcessInterval(clock_->Now()));
    loop_.At(clock_->Now() + kControllerInterval, [this] { ControllerTick(); });
  }

  // What the link could have carried between the end of warm-up and `until`,
  // at the capacity in force since the last count.
  void CountCapacityUntil(Timestamp until) {
    // Time before the end of warm-up adds nothing. With 10 s of warm-up, 2 Mbps until 30 s and 1
    // Mbps until 60 s, the two calls add 5000000 and 3750000 bytes.
    const Timestamp from = std::max(capacity_counted_until_, start_ + config_.warm_up);
    if (until > from) result_.capacity_bytes += capacity_.bps_double() * (until - from).seconds_double() / 8;
    capacity_counted_until_ = std::max(capacity_counted_until_, until);
  }

  void SampleTick() {
    Sample sample{Elapsed(), target_, capacity_, pacing_rate_, controller_.low_latency_pacing_active()};
    const LossBasedBweV2& loss_based = controller_.send_side().loss_based();
    sample.loss_state = static_cast<int>(controller_.send_side().GetLossBasedState());
    sample.delay_based = controller_.delay_based().last_estimate();
    sample.acked = controller_.acknowledged_bitrate().value_or(DataRate::Zero());
    sample.loss_upper_bound = loss_based.instant_upper_bound();
    sample.average_loss = loss_based.average_reported_loss_ratio();
    result_.samples.push_back(sample);
    // Only a change since the previous sample is recorded, so switch times have 100 ms resolution
    // and a flip that reverts between two samples goes unseen.
    if (controller_.low_latency_pacing_active() != last_low_latency_) {
      last_low_latency_ = controller_.low_latency_pacing_active();
      result_.low_latency_switches.push_back({Elapsed(), last_low_latency_, controller_.low_latency_reason()});
    }
    loop_.At(clock_->Now() + kSampleInterval, [this] { SampleTick(); });
  }

  void EncoderTick() {
    // At 2 Mbps a frame is 8333 bytes: six packets of 1200 and a last one of 1133 that carries the
    // marker. A zero target yields no packets at all.
    int64_t frame_bytes = (std::min(target_, content_rate_) * kFrameInterval).bytes();
    while (frame_bytes > 0) {
      SimPacket p;
      p.size_bytes = std::min(frame_bytes, kMaxPacketBytes);
      p.is_video = true;
      frame_bytes -= p.size_bytes;
      p.marker = frame_bytes == 0;
      if (pacer_) {
        pacer_->EnqueueVideo(p.size_bytes, p.marker);
      } else {
        media_queue_.push_back(p);
      }
    }
    loop_.At(clock_->Now() + kFrameInterval, [this] { EncoderTick(); });
  }

  // A waiting probe has the tick to itself: ordinary media and padding budgets do not grow until
  // the probe is done, though queued media still goes out inside it.
  void PacerTick() {
    const Timestamp now = clock_->Now();
    if (!probes_.empty()) {
      ActiveProbe& probe = probes_.front();
      probe.budget_bytes += (probe.config.target_data_rate * kPacerTick).bytes_double();
      // A send needs only a positive budget, so one packet may overdraw it and later ticks repay
      // the debt. At 2 Mbps a tick adds 250 bytes: the first 1200-byte packet leaves -950, and the
      // next goes out four ticks later at 50. The long-run rate still matches the target.
      while (probe.budget_bytes > 0 &&
             (probe.bytes_sent < probe.min_bytes || probe.packets_sent < probe.config.target_probe_count)) {
        SimPacket p = NextPacketOrPadding();
        p.pacing.probe_cluster_id = probe.config.id;
        p.pacing.probe_cluster_min_probes = probe.config.target_probe_count;
        p.pacing.probe_cluster_min_bytes = static_cast<int32_t>(probe.min_bytes);
        p.pacing.send_bitrate = probe.config.target_data_rate;
        probe.budget_bytes -= p.size_bytes;
        probe.bytes_sent += p.size_bytes;
        ++probe.packets_sent;
        Send(p);
      }
      if (probe.bytes_sent >= probe.min_bytes && probe.packets_sent >= probe.config.target_probe_count) {
        // Reported before the pop, because `probe` refers to the front element.
        controller_.OnProbeClusterCompleted(probe.config.id, probe.packets_sent, now);
        probes_.pop_front();
      }
    } else {
      // Padding only tops the flow up to the padding rate: media counts
      // against the padding budget as well.
      media_budget_bytes_ = std::min(media_budget_bytes_ + (pacing_rate_ * kPacerTick).bytes_double(),
                                     (pacing_rate_ * kBurstWindow).bytes_double());
      padding_budget_bytes_ = std::min(padding_budget_bytes_ + (padding_rate_ * kPacerTick).bytes_double(),
                                       (padding_rate_ * kBurstWindow).bytes_double());
      while (!media_queue_.empty() && media_budget_bytes_ > 0) {
        SimPacket p = media_queue_.front();
        media_queue_.pop_front();
        p.pacing.send_bitrate = pacing_rate_;
        media_budget_bytes_ -= p.size_bytes;
        padding_budget_bytes_ -= p.size_bytes;
        Send(p);
      }
      // Padding waits until no media is queued, and it spends the media budget too, so both
      // together stay within the pacing rate.
      while (media_queue_.empty() && padding_rate_ > DataRate::Zero() && padding_budget_bytes_ > 0 &&
             media_budget_bytes_ > 0) {
        SimPacket p = NextPacketOrPadding();
        padding_budget_bytes_ -= p.size_bytes;
        media_budget_bytes_ -= p.size_bytes;
        Send(p);
      }
    }
    loop_.At(now + kPacerTick, [this] { PacerTick(); });
  }

  // Media goes first so that a probe carries useful data when there is some; otherwise a full-size
  // padding packet fills in.
  SimPacket NextPacketOrPadding() {
    if (!media_queue_.empty()) {
      SimPacket p = media_queue_.front();
      media_queue_.pop_front();
      return p;
    }
    SimPacket padding;
    padding.size_bytes = kMaxPacketBytes;
    return padding;
  }

  // Sequence numbers are given here, so they follow send order whichever pacer is in use. The
  // packet is registered before its loss is decided: the sender must know of lost packets too.
  void Send(SimPacket p) {
    const Timestamp now = clock_->Now();
    p.rtp_seq = next_rtp_seq_++;
    p.transport_seq = next_transport_seq_++;
    p.send_time = now;
    RtpPacketSendInfo info;
    info.ssrc = kMediaSsrc;
    info.rtp_sequence_number = p.rtp_seq;
    info.transport_sequence_number = p.transport_seq;
    info.media_type = p.is_video ? RtpPacketMediaType::kVideo : RtpPacketMediaType::kPadding;
    info.size_bytes = static_cast<uint64_t>(p.size_bytes);
    RegisterSentPacket(adapter_, controller_, info, p.pacing, now);
    ++result_.packets_sent;
    const bool counted = AfterWarmUp();
    if (counted) ++result_.packets_after_warm_up;

    // Draws come from one seeded generator, so adding, removing or reordering a draw changes the
    // outcome of every scenario that follows the same seed.
    bool lost = Uniform() < config_.random_loss;
    // The state moves first, then loss is drawn in the new state, so the packet that enters a
    // burst can already be lost. A leave chance of 0.3 gives bursts of about 3.3 packets on
    // average.
    if (config_.burst_loss > 0) {
      if (in_burst_) {
        if (Uniform() < config_.burst_leave) in_burst_ = false;
      } else if (Uniform() < config_.burst_enter) {
        in_burst_ = true;
      }
      if (in_burst_ && Uniform() < config_.burst_loss) lost = true;
    }
    const Timestamp link_start = std::max(now, link_free_at_);
    // The backlog is derived from how long the link stays busy: 40 ms at 2 Mbps is 10000 bytes. A
    // dropped packet returns before link_free_at_ moves, so it uses no link time.
    const int64_t queued_bytes = ((link_start - now) * capacity_).bytes();
    if (!lost && queued_bytes + p.size_bytes > queue_limit_bytes_) lost = true;
    if (lost) {
      if (counted) ++result_.packets_lost;
      return;
    }
    // Serialisation time in microseconds: 1200 bytes at 2 Mbps take 4800. The lower bound of 1 bps
    // avoids dividing by zero.
    link_free_at_ = link_start + TimeDelta::Micros(p.size_bytes * 8000000 / std::max<int64_t>(capacity_.bps(), 1));
    const TimeDelta jitter =
        config_.max_jitter.IsZero() ? TimeDelta::Zero() : TimeDelta::Micros(static_cast<int64_t>(
                                                               Uniform() * config_.max_jitter.us()));
    Timestamp arrival = link_free_at_ + one_way_delay_ + jitter;
    // Without reordering, no packet may overtake an earlier one, even after the delay steps down.
    // Packets clamped to the same instant keep send order through the event loop's tie rule.
    if (!config_.jitter_reorders) arrival = std::max(arrival, last_arrival_);
    last_arrival_ = std::max(arrival, last_arrival_);
    // Includes the packet's own serialisation but not propagation or jitter, so an idle 2 Mbps
    // link still shows 4.8 ms for a full packet.
    const double queue_delay_ms = (link_free_at_ - now).ms_double();
    loop_.At(arrival, [this, p, queue_delay_ms] { OnArrival(p, queue_delay_ms); });
  }

  // Warm-up is judged at arrival here but at sending in Send, so packets in flight when it ends
  // count as delivered but not as sent after warm-up.
  void OnArrival(const SimPacket& p, double queue_delay_ms) {
    if (AfterWarmUp()) {
      result_.queue_delay_ms.push_back(queue_delay_ms);
      result_.queue_delay_at.push_back(Elapsed());
      result_.all_bytes_delivered += p.size_bytes;
      if (p.is_video) result_.media_bytes_delivered += p.size_bytes;
    }
    ReceivedPacketInfo info;
    info.ssrc = kMediaSsrc;
    info.sequence_number = p.rtp_seq;
    info.marker = p.marker;
    info.arrival_time = clock_->Now();
    generator_.OnReceivedPacket(info);
  }

  void ReceiverProcess() {
    const TimeDelta next = generator_.Process(clock_->Now());
    // The 1 ms floor guarantees that time advances; a zero wait would requeue this task at the
    // same instant forever.
    loop_.At(clock_->Now() + std::max(next, TimeDelta::Millis(1)), [this] { ReceiverProcess(); });
  }

  // Feedback crosses the wire as RTCP datagrams of at most 1200 bytes, so
  // arrival offsets keep only their 1/1024 s steps.
  void OnFeedbackSent(const std::vector<std::unique_ptr<RtcpPacket>>& packets) {
    std::vector<std::vector<uint8_t>> datagrams;
    uint8_t buffer[1200];
    size_t index = 0;
    const RtcpPacket::PacketReadyCallback collect = [&](const uint8_t* data, size_t length) {
      datagrams.emplace_back(data, data + length);
    };
    for (const auto& packet : packets) packet->WriteTo(buffer, &index, sizeof(buffer), collect);
    // Hands over whatever is still in the buffer once all packets are written.
    if (index > 0) collect(buffer, index);
    for (const auto& datagram : datagrams) {
      size_t offset = 0;
      CommonHeader header;
      while (offset < datagram.size() && CommonHeader::Parse(&header, datagram.data() + offset, datagram.size() - offset)) {
        // Shared ownership keeps the message alive until its delayed event runs, and std::function
        // needs a capture that can be copied.
        auto feedback = std::make_shared<rtcp::CongestionControlFeedback>();
        if (header.packet_type == kRtcpTransportFeedback &&
            header.count_or_format == rtcp::CongestionControlFeedback::kFeedbackMessageType && feedback->Parse(header) && !feedback->packets().empty()) {
          // The return path has delay only: feedback is not lost, queued or jittered. The delay is
          // the one in force when the feedback is sent.
          loop_.At(clock_->Now() + one_way_delay_, [this, feedback] { OnFeedbackReceived(*feedback); });
        }
        offset += header.packet_size();
      }
    }
  }

  void OnFeedbackReceived(const rtcp::CongestionControlFeedback& message) {
    ++result_.feedback_reports;
    auto report = adapter_.ProcessCongestionControlFeedback(message, clock_->Now());
    // A report from an earlier route generation is dropped, though it was still counted above.
    if (report && report->route_generation == adapter_.route_generation()) {
      Apply(controller_.OnTransportPacketsFeedback(*report));
    }
  }

  const ScenarioConfig config_;
  std::shared_ptr<SimulatedClock> clock_;
  std::unique_ptr<SimulatedPacer> pacer_;
  const Timestamp start_;
  std::mt19937_64 rng_;
  EventLoop loop_;
  DataRate capacity_;
  TimeDelta one_way_delay_;
  DataRate content_rate_;
  int64_t queue_limit_bytes_ = 0;
  Timestamp capacity_counted_until_ = Timestamp::MinusInfinity();
  // When the last accepted packet finishes leaving the link. Minus infinity means idle, so the
  // first packet starts at once.
  Timestamp link_free_at_ = Timestamp::MinusInfinity();
  Timestamp last_arrival_ = Timestamp::MinusInfinity();
  bool in_burst_ = false;

  CongestionControl controller_;
  TransportFeedbackAdapter adapter_;
  CongestionControlFeedbackGenerator generator_;

  DataRate target_ = DataRate::Zero();
  // Used until the controller's first pacer configuration arrives.
  DataRate pacing_rate_ = DataRate::BitsPerSec(300000);
  DataRate padding_rate_ = DataRate::Zero();
  // Both budgets may be negative after a packet larger than what was left.
  double media_budget_bytes_ = 0;
  double padding_budget_bytes_ = 0;
  std::deque<SimPacket> media_queue_;
  std::deque<ActiveProbe> probes_;
  uint16_t next_rtp_seq_ = 65000;  // wraps early in every run
  // Not limited to 16 bits: after 536 packets rtp_seq restarts at 0 while this one goes on to
  // 65536.
  int64_t next_transport_seq_ = 65000;
  bool last_low_latency_ = false;
  ScenarioResult result_;
};

}  // namespace

// Returns 0 for a range without samples as well, so check that the range lies inside the run when
// a low value matters.
double ScenarioResult::FractionWithin(double lo, double hi, TimeDelta from, TimeDelta to) const {
  int total = 0, within = 0;
  for (const Sample& s : samples) {
    if (s.at < from || s.at >= to) continue;
    ++total;
    const double ratio = s.target / s.capacity;
    if (ratio >= lo && ratio <= hi) ++within;
  }
  return total > 0 ? static_cast<double>(within) / total : 0.0;
}

// `p` is a fraction from 0 to 1, not a percentage. A range with no arrivals gives 0.
double ScenarioResult::QueueDelayPercentileMs(double p, TimeDelta from, TimeDelta to) const {
  std::vector<double> values;
  for (size_t i = 0; i < queue_delay_ms.size(); ++i) {
    if (queue_delay_at[i] >= from && queue_delay_at[i] < to) values.push_back(queue_delay_ms[i]);
  }
  if (values.empty()) return 0.0;
  // Rounds to the nearest rank without interpolating: p = 0.5 over four values gives 1.5 + 0.5 =
  // 2, the third smallest. Only that element has to be in place, so a full sort is not needed.
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

// Samples are in time order, so the first match is the earliest, to within the 100 ms sampling
// step. A brief dip between samples is missed.
std::optional<TimeDelta> ScenarioResult::FirstTargetAtOrBelow(DataRate rate, TimeDelta from) const {
  for (const Sample& s : samples) {
    if (s.at >= from && s.target <= rate) return s.at;
  }
  return std::nullopt;
}

std::optional<TimeDelta> ScenarioResult::FirstTargetAtOrAbove(DataRate rate, TimeDelta from) const {
  for (const Sample& s : samples) {
    if (s.at >= from && s.target >= rate) return s.at;
  }
  return std::nullopt;
}

// Covers [from, to), so adjoining ranges share no sample. An empty range gives zero.
DataRate ScenarioResult::MeanTarget(TimeDelta from, TimeDelta to) const {
  double sum = 0;
  int n = 0;
  for (const Sample& s : samples) {
    if (s.at < from || s.at >= to) continue;
    sum += s.target.bps_double();
    ++n;
  }
  return n > 0 ? DataRate::BitsPerSec(static_cast<int64_t>(sum / n)) : DataRate::Zero();
}

// Each call builds a fresh simulation, so no state carries over from one scenario to the next.
ScenarioResult RunScenario(const ScenarioConfig& config) { return Simulation(config).Run(); }

}  // namespace sorvane::webrtc::testing
