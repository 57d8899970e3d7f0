/*
 * Declares a prober that owns no timer or clock: times come in as arguments, and the caller asks
 * when to act, sends, and reports back. Infinite timestamps stand for "at once" and "nothing
 * scheduled". The outcome of a cluster goes out through two callbacks, which run inside the call
 * that ended it.
 */
#pragma once

// Turns probe requests into a schedule of probe bursts for the pacer and
// reports every cluster's end: completed, or aborted with a reason.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "qos/network_types.h"
#include "qos/units.h"

namespace sorvane::webrtc {

class BitrateProber {
 public:
  // kInactive may still hold queued clusters waiting for a packet; kDisabled keeps the queue but
  // blocks activation.
  enum class ProbingState { kDisabled = 0, kInactive = 1, kActive = 2 };
  using AbortedCallback = std::function<void(int32_t cluster_id, const std::string& reason)>;
  using CompletedCallback = std::function<void(int32_t cluster_id, int32_t sent_packets, Timestamp at)>;

  BitrateProber() = default;

  void SetEnabled(bool enabled);
  void SetAllowProbeWithoutMediaPacket(bool allow);
  void OnIncomingPacket(DataSize packet_size);
  void CreateProbeCluster(const ProbeClusterConfig& config);
  Timestamp NextProbeTime() const;
  Timestamp NextExpiryTime() const;
  std::optional<PacedPacketInfo> CurrentCluster(Timestamp now);
  DataSize RecommendedMinProbeSize() const;
  void ProbeSent(Timestamp now, DataSize size, int32_t packets);
  bool RemoveExpiredClusters(Timestamp now);
  void AbortAllClusters(const std::string& reason);
  // Setting a callback replaces the earlier one, and an empty one is skipped. What it captures
  // must outlive its use here.
  void SetProbeAbortedCallback(AbortedCallback cb) { aborted_ = std::move(cb); }
  void SetProbeCompletedCallback(CompletedCallback cb) { completed_ = std::move(cb); }

  bool is_probing() const { return state_ == ProbingState::kActive; }
  ProbingState state() const { return state_; }
  size_t pending_clusters() const { return clusters_.size(); }

 private:
  // The min_ fields are targets fixed at creation, the sent_ fields progress made by ProbeSent.
  struct ProbeCluster {
    DataRate send_bitrate;
    int32_t id = 0;
    int32_t min_probes = 0;
    int32_t min_bytes = 0;
    int32_t sent_probes = 0;
    int32_t sent_packets = 0;
    int32_t sent_bytes = 0;
    TimeDelta min_probe_delta;
    Timestamp requested_at;
    Timestamp started_at = Timestamp::MinusInfinity();
  };

  void MaybeActivate(DataSize packet_size);
  void ReportAborted(int32_t id, const std::string& reason);

  ProbingState state_ = ProbingState::kInactive;
  std::deque<ProbeCluster> clusters_;
  // Plus infinity when nothing is scheduled, minus infinity when a burst is due at once; ProbeSent
  // sets it to a time computed from the last burst.
  Timestamp next_probe_time_ = Timestamp::PlusInfinity();
  bool allow_without_media_ = false;
  AbortedCallback aborted_;
  CompletedCallback completed_;
};

}  // namespace sorvane::webrtc
