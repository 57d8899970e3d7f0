/*
 * Estimates the incoming bitrate by comparing the send times carried in packets with their arrival
 * times. IncomingPacket drives it all: large packets early on act as probes that can set the
 * estimate directly, while time deltas feed an over-use detector whose state steers remote_rate_,
 * and the observer gets the resulting target. TimeoutStreams has to run before the delta step,
 * since it creates inter_arrival_ and estimator_. No lock is taken here, so callers must serialise
 * their calls.
 */
#include "qos/pacing/remote_bitrate_estimator_abs_send_time.h"

#include <algorithm>

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {

// Moves the 24-bit send time to the top of a 32-bit word, so its wrap coincides with the natural
// wrap of uint32_t arithmetic.
constexpr int kAbsSendTimeUpShift = 8;
constexpr TimeDelta kStreamTimeOut = TimeDelta::Seconds(2);
constexpr TimeDelta kInitialProbingInterval = TimeDelta::Seconds(2);
constexpr DataSize kMinProbePacketSize = DataSize::Bytes(200);
constexpr TimeDelta kMinClusterDelta = TimeDelta::Millis(1);
constexpr TimeDelta kClusterBound = TimeDelta::Micros(2500);
constexpr int kMinClusterSize = 4;
constexpr size_t kMaxProbePackets = 15;
constexpr size_t kExpectedNumberOfProbes = 3;

}  // namespace

RemoteBitrateEstimatorAbsSendTime::RemoteBitrateEstimatorAbsSendTime(std::shared_ptr<Clock> clock,
                                                                     RemoteBitrateObserver* observer)
    : clock_(std::move(clock)), observer_(observer) {}

RemoteBitrateEstimatorAbsSendTime::~RemoteBitrateEstimatorAbsSendTime() = default;

void RemoteBitrateEstimatorAbsSendTime::OnRttUpdate(int64_t avg_rtt_ms, int64_t /*max_rtt_ms*/) {
  remote_rate_.SetRtt(TimeDelta::Millis(avg_rtt_ms));
}

DataRate RemoteBitrateEstimatorAbsSendTime::LatestEstimate() const {
  // The rate control can still hold a valid estimate after the last stream is gone, so an empty
  // stream map is checked too and reads as zero.
  if (!remote_rate_.ValidEstimate() || ssrcs_.empty()) return DataRate::Zero();
  return remote_rate_.LatestEstimate();
}

void RemoteBitrateEstimatorAbsSendTime::TimeoutStreams(Timestamp now) {
  for (auto it = ssrcs_.begin(); it != ssrcs_.end();) {
    it = now - it->second > kStreamTimeOut ? ssrcs_.erase(it) : std::next(it);
  }
  // Also true for the very first packet, which is how both objects come into being. After a
  // silence of all streams it discards the old grouping and filter state, so the gap is not
  // measured as delay.
  if (ssrcs_.empty()) {
    inter_arrival_ = std::make_unique<InterArrival>(kGroupLengthTicks, kTimestampToMs);
    estimator_ = std::make_unique<OveruseEstimator>();
  }
}

// Groups consecutive probes whose send gaps are alike. A cluster counts gaps, not packets: five
// packets sent 2 ms apart give one cluster with a count of 4, just enough to be kept.
std::vector<RemoteBitrateEstimatorAbsSendTime::Cluster> RemoteBitrateEstimatorAbsSendTime::ComputeClusters() const {
  std::vector<Cluster> clusters;
  Cluster current;
  TimeDelta send_sum = TimeDelta::Zero();
  TimeDelta recv_sum = TimeDelta::Zero();
  DataSize size_sum = DataSize::Zero();
  auto finish = [&] {
    if (current.count >= kMinClusterSize && send_sum > TimeDelta::Zero() && recv_sum > TimeDelta::Zero()) {
      current.send_mean = send_sum / current.count;
      current.recv_mean = recv_sum / current.count;
      current.mean_size = size_sum / current.count;
      clusters.push_back(current);
    }
    // Reset even when the cluster was too small to keep, so its gaps don't leak into the next one.
    current = Cluster();
    send_sum = recv_sum = TimeDelta::Zero();
    size_sum = DataSize::Zero();
  };
  for (size_t i = 1; i < probes_.size(); ++i) {
    const TimeDelta send_delta = probes_[i].send_time - probes_[i - 1].send_time;
    const TimeDelta recv_delta = probes_[i].recv_time - probes_[i - 1].recv_time;
    if (send_delta >= kMinClusterDelta && recv_delta >= kMinClusterDelta) current.num_above_min_delta += 1;
    // The above-minimum count this delta raised stays with the cluster it closes.
    if (current.count > 0 && (send_delta - send_sum / current.count).Abs() >= kClusterBound) finish();
    // A gap that has just closed a cluster becomes the first of the next one. With gaps of 1 ms
    // and then 9 ms, the difference of 8 ms exceeds the 2.5 ms bound, so the 9 ms gap starts
    // afresh.
    send_sum += send_delta;
    recv_sum += recv_delta;
    // Each gap is paired with the size of the packet that ends it, so the first probe's size is
    // never counted.
    size_sum += probes_[i].size;
    current.count += 1;
  }
  // The last cluster has no later gap to close it.
  finish();
  return clusters;
}

// The result points into the caller's vector and is valid only as long as that is; null means no
// cluster qualified.
const RemoteBitrateEstimatorAbsSendTime::Cluster* RemoteBitrateEstimatorAbsSendTime::FindBestProbe(
    const std::vector<Cluster>& clusters) const {
  const Cluster* best = nullptr;
  DataRate best_rate = DataRate::Zero();
  for (const Cluster& c : clusters) {
    if (c.send_mean.IsZero() || c.recv_mean.IsZero()) continue;
    // A failing cluster ends the search, so later ones are not looked at and the best so far
    // stands. With a send mean of 2 ms, a receive mean of 3.9 ms passes and 4.5 ms fails. A count
    // of 4 needs at least three gaps above the minimum.
    if (c.num_above_min_delta <= c.count / 2 || c.recv_mean - c.send_mean > TimeDelta::Millis(2) ||
        c.send_mean - c.recv_mean > TimeDelta::Millis(5)) {
      break;
    }
    // The slower side counts: 1200 bytes sent every 2 ms but received every 3.9 ms give about 2.46
    // Mbps, not 4.8.
    const DataRate rate = std::min(c.SendRate(), c.RecvRate());
    if (!best || rate > best_rate) {
      best = &c;
      best_rate = rate;
    }
  }
  return best;
}

// Returns true only if a probe set the estimate. Once an estimate is valid, probes can raise it
// but never lower it.
bool RemoteBitrateEstimatorAbsSendTime::ProcessClusters(Timestamp now) {
  const std::vector<Cluster> clusters = ComputeClusters();
  if (clusters.empty()) {
    // Keeps the probe list bounded when the spacing is too irregular to form clusters, by dropping
    // the oldest.
    if (probes_.size() >= kMaxProbePackets) probes_.pop_front();
    return false;
  }
  if (const Cluster* best = FindBestProbe(clusters)) {
    const DataRate rate = std::min(best->SendRate(), best->RecvRate());
    if ((!remote_rate_.ValidEstimate() && rate > DataRate::Zero()) ||
        (remote_rate_.ValidEstimate() && remote_rate_.LatestEstimate() < rate)) {
      remote_rate_.SetEstimate(rate, now);
      return true;
    }
  }
  // Enough clusters without a higher rate: start collecting anew. With fewer, the probes stay and
  // are grouped again together with the next one.
  if (clusters.size() >= kExpectedNumberOfProbes) probes_.clear();
  return false;
}

void RemoteBitrateEstimatorAbsSendTime::IncomingPacket(const RtpPacketReceived& packet) {
  uint32_t abs_send_time = 0;
  if (!packet.GetAbsSendTime(&abs_send_time)) {
    SV_LOG_WARN("RemoteBitrateEstimatorAbsSendTimeImpl: Incoming packet is missing absolute send time extension!");
    return;
  }
  const Timestamp arrival = Timestamp::Micros(packet.arrival_time);
  const DataSize size = DataSize::Bytes(static_cast<int64_t>(packet.payload_size + packet.padding_size));
  const uint32_t ticks = abs_send_time << kAbsSendTimeUpShift;
  // The shifted value has 26 fractional bits: one second is 262144 on the wire, 67108864 after the
  // shift, and 1000000 µs here. The product needs 64 bits.
  const Timestamp send_time = Timestamp::Micros(static_cast<int64_t>(static_cast<uint64_t>(ticks) * 1000000 >> 26));
  const Timestamp now = clock_->Now();

  if (incoming_bitrate_->Rate(arrival)) {
    incoming_bitrate_initialized_ = true;
  } else if (incoming_bitrate_initialized_) {
    // The tracker had a rate before and has none now, so it is replaced and stale samples can't
    // mix with the new ones.
    incoming_bitrate_ = std::make_unique<BitrateTracker>(TimeDelta::Seconds(1));
    incoming_bitrate_initialized_ = false;
  }
  incoming_bitrate_->Update(size.bytes(), arrival);
  if (first_packet_time_.IsMinusInfinity()) first_packet_time_ = now;

  // Must precede the insertion below; otherwise the map would never be empty and the reset could
  // not happen.
  TimeoutStreams(now);
  ssrcs_[packet.ssrc] = now;

  bool update_estimate = false;
  // Probing has no time limit until an estimate exists; after that it ends 2 s after the first
  // packet.
  if (size > kMinProbePacketSize &&
      (!remote_rate_.ValidEstimate() || now - first_packet_time_ < kInitialProbingInterval)) {
    probes_.push_back({send_time, arrival, size});
    update_estimate = ProcessClusters(now);
  }

  uint32_t ts_delta = 0;
  int64_t t_delta = 0;
  int size_delta = 0;
  // The three deltas are used only when this returns true; until then they are just the zeros set
  // above.
  if (inter_arrival_->ComputeDeltas(ticks, arrival.ms(), now.ms(), static_cast<size_t>(size.bytes()), &ts_delta,
                                    &t_delta, &size_delta)) {
    const double ts_delta_ms = ts_delta * kTimestampToMs;
    estimator_->Update(t_delta, ts_delta_ms, size_delta, detector_.State(), arrival.ms());
    // Detect reads the offset that Update has just refreshed, so the order matters. Update itself
    // still saw the detector's previous state.
    detector_.Detect(estimator_->offset(), ts_delta_ms, estimator_->num_of_deltas(), arrival.ms());
  }

  // Read again after the tracker update, so this packet is included.
  const std::optional<DataRate> incoming = incoming_bitrate_->Rate(arrival);
  if (!update_estimate) {
    // Without a new probe result, the target is refreshed once per feedback interval, or sooner
    // during over-use if the rate control allows a further cut.
    if (last_update_.IsMinusInfinity() || now.ms() - last_update_.ms() > remote_rate_.GetFeedbackInterval().ms()) {
      update_estimate = true;
    } else if (detector_.State() == BandwidthUsage::kOverusing && incoming &&
               remote_rate_.TimeToReduceFurther(now, *incoming)) {
      update_estimate = true;
    }
  }
  if (!update_estimate) return;

  RateControlInput input;
  input.bw_state = detector_.State();
  input.estimated_throughput = incoming;
  const DataRate target = remote_rate_.Update(input, now);
  // Leaves last_update_ untouched, so while it is still unset the next packet tries again at once.
  if (!remote_rate_.ValidEstimate()) return;
  last_update_ = now;
  if (observer_) {
    std::vector<uint32_t> ssrcs;
    for (const auto& [ssrc, seen] : ssrcs_) ssrcs.push_back(ssrc);
    // The observer takes 32 bits; clamping makes a larger target saturate at 4294967295 rather
    // than wrap to a small one.
    observer_->OnReceiveBitrateChanged(ssrcs, static_cast<uint32_t>(std::clamp<int64_t>(target.bps(), 0, UINT32_MAX)));
  }
}

}  // namespace sorvane::webrtc
