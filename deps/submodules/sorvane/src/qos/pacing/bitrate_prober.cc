/*
 * Works through a queue of probe clusters, front first. CreateProbeCluster appends one and
 * MaybeActivate moves the prober from inactive to active; the sender then asks NextProbeTime when
 * to act, takes the burst's tag from CurrentCluster and reports the burst to ProbeSent, which sets
 * the next time and retires the front once its targets are met. Clusters also leave through the
 * queue limit, a missed schedule, expiry or AbortAllClusters. These paths pop the cluster before
 * running the callback. state_, clusters_ and next_probe_time_ change together and no lock guards
 * them, so calls must not overlap.
 */
#include "qos/pacing/bitrate_prober.h"

#include <algorithm>

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {

constexpr TimeDelta kProbeClusterTimeout = TimeDelta::Seconds(5);
constexpr TimeDelta kMaxProbeDelay = TimeDelta::Millis(10);
constexpr DataSize kMinPacketSize = DataSize::Bytes(200);
constexpr size_t kMaxPendingClusters = 5;

// (bps × µs + 4 000 000) ÷ 8 000 000 bytes.
int64_t RoundedBytes(DataRate rate, TimeDelta span) {
  // The product is taken in 128 bits so that a high rate times a long span cannot overflow, and
  // half the divisor is added to round to nearest. For example, 1 Mbps for 15 000 µs is 15 000 000
  // 000 / 8 000 000 = 1875 bytes.
  const __int128 bits = static_cast<__int128>(rate.bps()) * span.us();
  return static_cast<int64_t>((bits + 4000000) / 8000000);
}

}  // namespace

void BitrateProber::SetEnabled(bool enabled) {
  // Disabling leaves queued clusters in place, where they can still expire or be aborted. Enabling
  // again leads to kInactive, so probing resumes with a later MaybeActivate, not here.
  if (!enabled) {
    state_ = ProbingState::kDisabled;
  } else if (state_ == ProbingState::kDisabled) {
    state_ = ProbingState::kInactive;
  }
}

void BitrateProber::SetAllowProbeWithoutMediaPacket(bool allow) {
  allow_without_media_ = allow;
  // A zero size passes the check when probing without media is allowed, so a cluster that is
  // already waiting starts at once.
  MaybeActivate(DataSize::Zero());
}

void BitrateProber::OnIncomingPacket(DataSize packet_size) { MaybeActivate(packet_size); }

void BitrateProber::MaybeActivate(DataSize packet_size) {
  if (clusters_.empty() || state_ != ProbingState::kInactive) return;
  // The smaller bound wins: at 2 Mbps and 2 ms the recommended size is 500 bytes, so 200 is
  // enough, while at 100 kbps and 2 ms a packet of 25 bytes will do.
  if (!allow_without_media_ && packet_size < std::min(kMinPacketSize, RecommendedMinProbeSize())) return;
  // Minus infinity means the first burst is due now. Being non-finite, it also keeps the lateness
  // check in CurrentCluster off until ProbeSent has set a real time.
  next_probe_time_ = Timestamp::MinusInfinity();
  state_ = ProbingState::kActive;
}

void BitrateProber::ReportAborted(int32_t id, const std::string& reason) {
  if (aborted_) aborted_(id, reason);
}

void BitrateProber::CreateProbeCluster(const ProbeClusterConfig& config) {
  // Stale clusters go first, so that they are reported as timed out and do not count towards the
  // pending limit.
  RemoveExpiredClusters(config.at_time);
  while (clusters_.size() >= kMaxPendingClusters) {
    const ProbeCluster& old = clusters_.front();
    SV_LOG_WARN(
        "Probe cluster discarded: id={} reason=pending_queue_limit actual_bytes={} actual_packets={} target_bytes={} "
        "target_probe_batches={}",
        old.id, old.sent_bytes, old.sent_packets, old.min_bytes, old.min_probes);
    // The id is copied because `old` refers into the deque and dangles after pop_front.
    const int32_t id = old.id;
    clusters_.pop_front();
    ReportAborted(id, "pending_queue_limit");
  }
  ProbeCluster cluster;
  cluster.send_bitrate = config.target_data_rate;
  cluster.id = config.id;
  cluster.min_probes = config.target_probe_count;
  cluster.min_bytes = static_cast<int32_t>(RoundedBytes(config.target_data_rate, config.target_duration));
  cluster.min_probe_delta = config.min_probe_delta;
  cluster.requested_at = config.at_time;
  clusters_.push_back(cluster);
  MaybeActivate(DataSize::Zero());
}

Timestamp BitrateProber::NextProbeTime() const {
  if (state_ != ProbingState::kActive || clusters_.empty()) return Timestamp::PlusInfinity();
  return next_probe_time_;
}

Timestamp BitrateProber::NextExpiryTime() const {
  // Looking at the front alone is enough as long as clusters are queued in order of their request
  // times.
  if (clusters_.empty()) return Timestamp::PlusInfinity();
  return clusters_.front().requested_at + kProbeClusterTimeout;
}

std::optional<PacedPacketInfo> BitrateProber::CurrentCluster(Timestamp now) {
  if (clusters_.empty() || state_ != ProbingState::kActive) return std::nullopt;
  const ProbeCluster& front = clusters_.front();
  // The allowed lateness is the larger of twice the burst spacing and 10 ms: a 2 ms spacing
  // tolerates 10 ms, an 8 ms spacing 16 ms. Being late by exactly the limit still passes.
  if (next_probe_time_.IsFinite() && now - next_probe_time_ > std::max(front.min_probe_delta * 2.0, kMaxProbeDelay)) {
    SV_LOG_WARN(
        "Probe cluster aborted: id={} reason=schedule_delay delay_ms={} actual_bytes={} actual_packets={} "
        "actual_probe_batches={} target_bytes={} target_probe_batches={}",
        front.id, (now - next_probe_time_).ms(), front.sent_bytes, front.sent_packets, front.sent_probes,
        front.min_bytes, front.min_probes);
    const int32_t id = front.id;
    clusters_.pop_front();
    ReportAborted(id, "schedule_delay");
    // If another cluster is queued, the call goes on and hands out that one instead of returning
    // nothing.
    if (clusters_.empty()) {
      state_ = ProbingState::kInactive;
      return std::nullopt;
    }
  }
  const ProbeCluster& c = clusters_.front();
  PacedPacketInfo info;
  info.send_bitrate = c.send_bitrate;
  info.probe_cluster_id = c.id;
  info.probe_cluster_min_probes = c.min_probes;
  info.probe_cluster_min_bytes = c.min_bytes;
  info.probe_cluster_bytes_sent = c.sent_bytes;
  return info;
}

DataSize BitrateProber::RecommendedMinProbeSize() const {
  if (clusters_.empty()) return DataSize::Zero();
  const ProbeCluster& c = clusters_.front();
  return DataSize::Bytes(RoundedBytes(c.send_bitrate, c.min_probe_delta));
}

void BitrateProber::ProbeSent(Timestamp now, DataSize size, int32_t packets) {
  if (clusters_.empty()) return;
  ProbeCluster& c = clusters_.front();
  // The first burst fixes the origin from which the rate spacing below is measured.
  if (c.sent_probes == 0) c.started_at = now;
  c.sent_bytes += static_cast<int32_t>(size.bytes());
  c.sent_packets += packets;
  c.sent_probes += 1;
  TimeDelta rate_spacing = TimeDelta::Zero();
  if (c.send_bitrate.bps() > 0) {
    rate_spacing = TimeDelta::Micros(static_cast<int64_t>(c.sent_bytes) * 8000000 / c.send_bitrate.bps());
  }
  // The next burst waits for both the minimum gap and the target rate. Rate spacing uses all bytes
  // since the start, so a late burst does not shift the whole schedule: with 500 bytes sent at 0
  // ms and 500 more at 5 ms, 1 Mbps gives 8 ms, later than 5 + 2 = 7 ms.
  next_probe_time_ = std::max(now + c.min_probe_delta, c.started_at + rate_spacing);
  // Both targets must be met; enough bytes in too few bursts keeps the cluster at the front.
  if (c.sent_bytes >= c.min_bytes && c.sent_probes >= c.min_probes) {
    const int32_t id = c.id;
    const int32_t sent_packets = c.sent_packets;
    clusters_.pop_front();
    if (completed_) completed_(id, sent_packets, now);
  }
  // Checked after the callback, so a cluster queued from inside it keeps the prober active.
  if (clusters_.empty()) state_ = ProbingState::kInactive;
}

bool BitrateProber::RemoveExpiredClusters(Timestamp now) {
  auto expired = [&](const ProbeCluster& c) {
    // A cluster aged exactly 5 s has expired. An infinite `now` expires whatever is queued, as
    // does a request time of minus infinity.
    return now.IsPlusInfinity() || c.requested_at.IsMinusInfinity() || now - c.requested_at >= kProbeClusterTimeout;
  };
  if (clusters_.empty() || !expired(clusters_.front())) return false;
  while (!clusters_.empty() && expired(clusters_.front())) {
    const ProbeCluster c = clusters_.front();
    // The state tells whether the prober was already sending or still waiting for a packet to
    // start it.
    const char* reason = state_ == ProbingState::kActive ? "send_timeout" : "pending_timeout";
    SV_LOG_WARN(
        "Probe cluster aborted: id={} reason={} actual_bytes={} actual_packets={} actual_probe_batches={} "
        "target_bytes={} target_probe_batches={} age_ms={}",
        c.id, reason, c.sent_bytes, c.sent_packets, c.sent_probes, c.min_bytes, c.min_probes,
        (now - c.requested_at).ms());
    clusters_.pop_front();
    ReportAborted(c.id, reason);
  }
  if (!clusters_.empty()) {
    // The next cluster inherits no schedule from the expired one and may send at once.
    if (state_ == ProbingState::kActive) next_probe_time_ = Timestamp::MinusInfinity();
    return true;
  }
  next_probe_time_ = Timestamp::PlusInfinity();
  if (state_ != ProbingState::kDisabled) state_ = ProbingState::kInactive;
  return true;
}

void BitrateProber::AbortAllClusters(const std::string& reason) {
  while (!clusters_.empty()) {
    const int32_t id = clusters_.front().id;
    clusters_.pop_front();
    ReportAborted(id, reason);
  }
  next_probe_time_ = Timestamp::PlusInfinity();
  // A disabled prober must stay disabled, or an abort would let the next packet start probing
  // again.
  if (state_ != ProbingState::kDisabled) state_ = ProbingState::kInactive;
}

}  // namespace sorvane::webrtc
