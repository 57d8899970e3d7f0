/*
 * Keeps one record per cluster id, filled by the send calls and by HandleProbeFeedback, which also
 * expires idle records. FetchAndResetEstimate hands over the pending estimate once and clears it.
 */
#pragma once

// What rate each probe cluster actually delivered, from what was sent and
// what feedback acknowledged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "qos/network_types.h"

namespace sorvane::webrtc {

class ProbeResultEstimator {
 public:
  struct Cluster {
    int32_t received_probe_count = 0;
    // The opposite infinities let the first finite time replace both the minimum and the maximum
    // without a special case.
    Timestamp first_send = Timestamp::PlusInfinity();
    Timestamp last_send = Timestamp::MinusInfinity();
    Timestamp first_receive = Timestamp::PlusInfinity();
    Timestamp last_receive = Timestamp::MinusInfinity();
    DataSize last_send_size;
    DataSize first_receive_size;
    DataSize received_size;
    int32_t min_probes = 0;
    int32_t min_bytes = 0;
    DataSize sent_bytes;
    int32_t sent_packets = 0;
    Timestamp last_activity = Timestamp::MinusInfinity();
    bool completed = false;
    bool aborted = false;
    bool estimated = false;
    std::optional<std::string> failure_reason;
  };

  void OnProbePacketSent(int32_t id, DataSize size, Timestamp send_time);
  std::optional<double> OnProbeClusterSent(int32_t id, int32_t packet_count, Timestamp at);
  void AbortProbeCluster(int32_t id);
  std::optional<DataRate> HandleProbeFeedback(const PacketFeedbackResult& result, Timestamp feedback_time);
  void EraseOldClusters(Timestamp now);
  std::optional<DataRate> FetchAndResetEstimate(int32_t* cluster_id, double* delivered_ratio,
                                                int32_t* highest_failed_id);

  // Returns null for an unknown id. The pointer lasts only as long as the record, so do not hold
  // it across HandleProbeFeedback or EraseOldClusters.
  const Cluster* Find(int32_t id) const;

 private:
  Cluster* FindOrCreate(int32_t id);
  static double DeliveredRatio(const Cluster& c);
  void DropPendingIf(int32_t id);

  std::map<int32_t, Cluster> clusters_;
  // Empty until a cluster expires; from then on, unknown ids up to this one are refused.
  std::optional<int32_t> highest_expired_id_;
  std::optional<DataRate> pending_estimate_;
  int32_t pending_cluster_id_ = -1;
  int32_t highest_failed_id_ = -1;
};

}  // namespace sorvane::webrtc
