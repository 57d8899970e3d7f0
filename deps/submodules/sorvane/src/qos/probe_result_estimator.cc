/*
 * Turns the packets sent and acknowledged for each probe cluster into a rate estimate and a
 * delivered ratio. OnProbePacketSent and OnProbeClusterSent build the send side, while
 * HandleProbeFeedback adds the receive side and computes the estimate once enough of the cluster
 * has arrived. The estimate of the newest cluster waits as the pending one until
 * FetchAndResetEstimate takes it, unless that cluster fails, is aborted or expires first.
 */
#include "qos/probe_result_estimator.h"

#include <algorithm>

namespace sorvane::webrtc {
namespace {
constexpr TimeDelta kClusterLifetime = TimeDelta::Seconds(1);
constexpr TimeDelta kMaxProbeInterval = TimeDelta::Seconds(1);
constexpr double kMinReceivedFraction = 0.8;
constexpr double kMaxReceiveSendRatio = 2.0;
// Single-precision constants, widened.
constexpr double kTargetUtilization = static_cast<double>(0.9f);
constexpr double kReceiveBackoff = static_cast<double>(0.95f);
}  // namespace

// 0.0 stands for "not known" as well as for nothing delivered: it is returned while sending is
// incomplete and when more bytes were received than recorded as sent. 10000 bytes sent and 9500
// received give 0.95.
double ProbeResultEstimator::DeliveredRatio(const Cluster& c) {
  if (c.completed && c.sent_bytes >= DataSize::Bytes(1) && c.sent_bytes >= c.received_size) {
    return c.received_size / c.sent_bytes;
  }
  return 0.0;
}

// pending_cluster_id_ is left as it is, so an older cluster still cannot put its estimate in the
// freed place.
void ProbeResultEstimator::DropPendingIf(int32_t id) {
  if (pending_estimate_ && pending_cluster_id_ == id) pending_estimate_.reset();
}

void ProbeResultEstimator::EraseOldClusters(Timestamp now) {
  for (auto it = clusters_.begin(); it != clusters_.end();) {
    const Timestamp last = it->second.last_activity;
    // A cluster idle for exactly one second is kept; it goes only after more than that.
    if (last.IsPlusInfinity() || last + kClusterLifetime >= now) {
      ++it;
      continue;
    }
    highest_expired_id_ = std::max(highest_expired_id_.value_or(it->first), it->first);
    DropPendingIf(it->first);
    it = clusters_.erase(it);
  }
}

const ProbeResultEstimator::Cluster* ProbeResultEstimator::Find(int32_t id) const {
  auto it = clusters_.find(id);
  return it == clusters_.end() ? nullptr : &it->second;
}

// The lookup comes first, so a live cluster is found even if a higher id has expired. With 3
// expired, an unknown id 2 gives nullptr and 4 is created, which keeps late packets from reviving
// an erased cluster with partial totals.
ProbeResultEstimator::Cluster* ProbeResultEstimator::FindOrCreate(int32_t id) {
  auto it = clusters_.find(id);
  if (it != clusters_.end()) return &it->second;
  if (highest_expired_id_ && id <= *highest_expired_id_) return nullptr;
  return &clusters_[id];
}

void ProbeResultEstimator::OnProbePacketSent(int32_t id, DataSize size, Timestamp send_time) {
  if (size <= DataSize::Zero()) return;
  Cluster* c = FindOrCreate(id);
  if (!c || c->aborted) return;
  c->sent_bytes += size;
  ++c->sent_packets;
  c->last_activity = std::max(c->last_activity, send_time);
  // Another packet reopens the cluster, so its ratio reads 0.0 until OnProbeClusterSent confirms
  // the new count.
  c->completed = false;
}

std::optional<double> ProbeResultEstimator::OnProbeClusterSent(int32_t id, int32_t packet_count, Timestamp at) {
  auto it = clusters_.find(id);
  if (it == clusters_.end() || it->second.sent_bytes <= DataSize::Zero() || it->second.aborted) return std::nullopt;
  Cluster& c = it->second;
  // A count that differs from the recorded packets would make the ratio meaningless, so the whole
  // cluster is aborted.
  if (packet_count != c.sent_packets) {
    AbortProbeCluster(id);
    return std::nullopt;
  }
  c.completed = true;
  c.last_activity = std::max(c.last_activity, at);
  // estimated stays true after a later failure, hence the second check. If feedback has not
  // produced an estimate yet, the ratio is left for FetchAndResetEstimate to report.
  if (c.estimated && !c.failure_reason) return DeliveredRatio(c);
  return std::nullopt;
}

void ProbeResultEstimator::AbortProbeCluster(int32_t id) {
  // Creates the entry if needed, so that feedback arriving later finds the aborted mark and is
  // ignored.
  Cluster* c = FindOrCreate(id);
  if (!c) return;
  c->completed = false;
  c->aborted = true;
  c->failure_reason = "send_aborted";
  highest_failed_id_ = std::max(highest_failed_id_, id);
  DropPendingIf(id);
}

std::optional<DataRate> ProbeResultEstimator::HandleProbeFeedback(const PacketFeedbackResult& result,
                                                                  Timestamp feedback_time) {
  const int32_t id = result.sent_packet.pacing_info.probe_cluster_id;
  const Timestamp t = feedback_time.IsInfinite() ? result.sent_packet.send_time : feedback_time;
  // Must run before the lookup, or late feedback would refresh a cluster that should have expired.
  EraseOldClusters(t);
  Cluster* c = FindOrCreate(id);
  if (!c || c->aborted) return std::nullopt;

  c->last_activity = std::max(c->last_activity, t);
  c->min_probes = result.sent_packet.pacing_info.probe_cluster_min_probes;
  c->min_bytes = result.sent_packet.pacing_info.probe_cluster_min_bytes;
  const Timestamp send = result.sent_packet.send_time;
  const DataSize size = result.sent_packet.size;
  if (send < c->first_send) c->first_send = send;
  if (send > c->last_send) {
    c->last_send = send;
    c->last_send_size = size;
  }
  if (result.receive_time < c->first_receive) {
    c->first_receive = result.receive_time;
    c->first_receive_size = size;
  }
  c->last_receive = std::max(c->last_receive, result.receive_time);
  c->received_size += size;
  ++c->received_probe_count;

  // The cast rounds down: 5 required probes need 4 received, and 7 need 5.
  const int32_t min_probes = static_cast<int32_t>(c->min_probes * kMinReceivedFraction);
  const DataSize min_size = DataSize::Bytes(c->min_bytes) * kMinReceivedFraction;
  if (c->received_probe_count < min_probes || c->received_size < min_size) {
    // Not a final failure: the pending estimate and highest_failed_id_ stay untouched, and further
    // feedback can still complete the cluster.
    c->failure_reason = "insufficient_feedback";
    return std::nullopt;
  }

  auto fail = [&](const char* reason) -> std::optional<DataRate> {
    c->failure_reason = reason;
    highest_failed_id_ = std::max(highest_failed_id_, id);
    DropPendingIf(id);
    return std::nullopt;
  };
  const TimeDelta send_interval = c->last_send - c->first_send;
  const TimeDelta receive_interval = c->last_receive - c->first_receive;
  // Zero intervals have to be refused here because both are divisors below.
  if (send_interval.IsInfinite() || send_interval <= TimeDelta::Zero() || send_interval > kMaxProbeInterval ||
      receive_interval.IsInfinite() || receive_interval <= TimeDelta::Zero() || receive_interval > kMaxProbeInterval) {
    return fail("invalid_interval");
  }
  // N packets span N − 1 gaps, so the last packet sent and the first received are left out. Five
  // 1000-byte packets sent over 8 ms give 4000 bytes / 8 ms = 4 Mbps; received over 10 ms, they
  // give 3.2 Mbps.
  const DataRate send_rate = (c->received_size - c->last_send_size) / send_interval;
  const DataRate receive_rate = (c->received_size - c->first_receive_size) / receive_interval;
  if (receive_rate / send_rate > kMaxReceiveSendRatio) return fail("receive_send_ratio");

  c->estimated = true;
  c->failure_reason.reset();
  DataRate estimate = std::min(send_rate, receive_rate);
  // Receiving clearly slower than sending means the link was saturated, so the result goes
  // slightly below the measured rate: 3.2 is under 0.9 × 4 = 3.6 Mbps, giving 3.04 Mbps.
  if (receive_rate < send_rate * kTargetUtilization) estimate = receive_rate * kReceiveBackoff;
  // Equality lets a cluster refine its own estimate as more feedback arrives. An older cluster's
  // estimate is returned but never becomes pending.
  if (id >= pending_cluster_id_) {
    pending_estimate_ = estimate;
    pending_cluster_id_ = id;
  }
  if (id >= highest_failed_id_) highest_failed_id_ = -1;
  return estimate;
}

std::optional<DataRate> ProbeResultEstimator::FetchAndResetEstimate(int32_t* cluster_id, double* delivered_ratio,
                                                                    int32_t* highest_failed_id) {
  // The id and ratio must be read before the reset below. Each pointer may be null, but the
  // highest failed id is cleared even when the caller does not ask for it.
  if (cluster_id) *cluster_id = pending_estimate_ ? pending_cluster_id_ : -1;
  if (delivered_ratio) {
    const Cluster* c = pending_estimate_ ? Find(pending_cluster_id_) : nullptr;
    *delivered_ratio = c ? DeliveredRatio(*c) : 0.0;
  }
  if (highest_failed_id) *highest_failed_id = highest_failed_id_;
  highest_failed_id_ = -1;
  std::optional<DataRate> out = pending_estimate_;
  pending_estimate_.reset();
  return out;
}

}  // namespace sorvane::webrtc
