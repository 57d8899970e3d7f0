#pragma once

// Send-side history of every packet with a transport-wide sequence number;
// matches RFC 8888 feedback to it and keeps data in flight per route.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "qos/network_types.h"
#include "qos/protection_loss_history.h"
#include "qos/rtp_packet_info.h"
#include "qos/sequence_number_unwrapper.h"
#include "rtcp/congestion_control_feedback.h"

namespace sorvane::webrtc {

struct NetworkEndpoint {
  int32_t adapter_type = 0;
  uint16_t adapter_id = 0;
  uint16_t network_id = 0;
  bool uses_turn = false;
};

struct NetworkRoute {
  bool connected = false;
  NetworkEndpoint local;
  NetworkEndpoint remote;
  int32_t last_sent_packet_id = -1;
  int32_t packet_overhead = 0;
};

struct NetworkRouteLess {
  bool operator()(const NetworkRoute& a, const NetworkRoute& b) const {
    return std::tie(a.local.network_id, a.remote.network_id, a.local.adapter_id, a.remote.adapter_id,
                    a.local.uses_turn, a.remote.uses_turn, a.connected) <
           std::tie(b.local.network_id, b.remote.network_id, b.local.adapter_id, b.remote.adapter_id,
                    b.local.uses_turn, b.remote.uses_turn, b.connected);
  }
};

struct PacketFeedback {
  Timestamp creation_time = Timestamp::MinusInfinity();
  SentPacketInfo sent;
  NetworkRoute network_route;
  bool reported_lost = false;
  uint32_t ssrc = 0;
  uint16_t rtp_sequence_number = 0;
};

class TransportFeedbackAdapter {
 public:
  static constexpr TimeDelta kSendTimeHistoryWindow = TimeDelta::Seconds(60);

  int64_t AddPacket(const RtpPacketSendInfo& packet, const PacedPacketInfo& pacing_info, uint64_t overhead_bytes,
                    Timestamp creation_time);
  std::optional<SentPacketInfo> ProcessSentPacket(const SentPacketNotice& notice);
  std::optional<TransportFeedbackReport> ProcessCongestionControlFeedback(const rtcp::CongestionControlFeedback& feedback,
                                                                          Timestamp feedback_receive_time);
  int64_t SetNetworkRoute(const NetworkRoute& route);
  DataSize GetOutstandingData() const;
  bool RemovePacket(const RtpPacketSendInfo& packet);

  int64_t route_generation() const { return route_generation_; }
  size_t history_size() const { return history_.size(); }
  const ProtectionLossHistory& protection_loss_history() const { return loss_history_; }

 private:
  using Key = std::pair<uint32_t, uint16_t>;

  std::optional<PacketFeedback> RetrievePacketFeedback(int64_t seq, bool received);
  void PurgeAcknowledgedKeys(Timestamp now);
  void MarkAcknowledged(const Key& key, Timestamp at);
  void AddInFlightPacketBytes(const PacketFeedback& packet);
  void RemoveInFlightPacketBytes(const PacketFeedback& packet);
  static bool Expired(Timestamp entry_time, Timestamp now);

  DataSize pending_untracked_size_ = DataSize::Zero();
  Timestamp last_send_time_ = Timestamp::MinusInfinity();
  Timestamp last_untracked_send_time_ = Timestamp::MinusInfinity();
  SequenceNumberUnwrapper unwrapper_;
  int64_t last_ack_seq_num_ = -1;
  std::map<NetworkRoute, DataSize, NetworkRouteLess> in_flight_;
  NetworkRoute network_route_;
  int64_t route_generation_ = 0;
  Timestamp current_offset_ = Timestamp::MinusInfinity();
  std::optional<uint32_t> last_timestamp_;
  std::map<Key, int64_t> rtp_to_transport_;
  std::map<int64_t, PacketFeedback> history_;
  std::map<Key, int64_t> acknowledged_keys_;
  struct AckedKey {
    Key key;
    Timestamp at;
    int64_t number;
  };
  std::deque<AckedKey> acknowledged_queue_;
  int64_t ack_counter_ = 0;
  ProtectionLossHistory loss_history_;
};

}  // namespace sorvane::webrtc
