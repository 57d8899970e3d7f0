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

#include "common/ring_buffer.h"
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
  size_t history_size() const { return history_used_; }
  const ProtectionLossHistory& protection_loss_history() const { return loss_history_; }

 private:
  using Key = std::pair<uint32_t, uint16_t>;

  // Packets by transport-wide sequence number: one slot per number from
  // history_begin_ on, which moves back for a packet added after higher
  // numbers; the slot of a number never added, or of a removed packet, is
  // empty. Adding, finding
  // and removing a packet touch one slot and allocate nothing per packet.
  struct HistorySlot {
    bool used = false;
    PacketFeedback feedback;
  };
  // Per SSRC, for RTP sequence numbers from `begin` on (consecutive, as the
  // pacer numbers them): the transport-wide number of the packet sent with
  // it (-1: none) and the number of its acknowledgement (0: none).
  struct KeySlot {
    int64_t transport = -1;
    int64_t acknowledged = 0;
  };
  struct SsrcKeys {
    uint32_t ssrc = 0;
    uint16_t begin = 0;
    RingBuffer<KeySlot> slots;
  };

  PacketFeedback* FindHistory(int64_t seq);
  bool InsertHistory(int64_t seq, const PacketFeedback& entry);
  void EraseHistory(int64_t seq);
  void TrimHistory();
  KeySlot* FindKey(const Key& key);
  KeySlot* AddKey(const Key& key);
  void TrimKeys(const Key& key);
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
  RingBuffer<HistorySlot> history_;
  int64_t history_begin_ = 0;
  size_t history_used_ = 0;
  std::vector<SsrcKeys> keys_;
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
