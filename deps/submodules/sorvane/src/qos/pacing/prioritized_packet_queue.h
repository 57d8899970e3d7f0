/*
 * Takes ownership of packets through Push and hands it back through Pop, RemovePacketsForSsrc or,
 * for expired packets, not at all. Each stream object is owned by streams_, while
 * streams_by_priority_ holds bare pointers to the same objects, so a stream must leave those fifos
 * before it is destroyed. The counts, the payload size and the enqueue times are kept beside the
 * queues and have to change together with them. The class holds no lock, so calls from several
 * threads need serialising outside.
 */
#pragma once

// Packet store of the pacer: five priority levels by packet kind, round robin
// between streams inside a level, FIFO inside one stream and level, with
// optional per-level time-to-live and queue-time accounting.

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "qos/units.h"
#include "rtp/rtp_packet_to_send.h"

namespace sorvane::webrtc {

class PrioritizedPacketQueue {
 public:
  static constexpr int kNumPriorityLevels = 5;
  static constexpr int kNumMediaTypes = 5;

  // A limit left at its default of infinity never expires a packet.
  struct TimeToLive {
    TimeDelta retransmission = TimeDelta::PlusInfinity();
    TimeDelta video_retransmission = TimeDelta::PlusInfinity();
    TimeDelta video = TimeDelta::PlusInfinity();
  };

  explicit PrioritizedPacketQueue(Timestamp creation_time);
  PrioritizedPacketQueue(Timestamp creation_time, bool split_retransmissions, TimeToLive ttl);
  ~PrioritizedPacketQueue();
  PrioritizedPacketQueue(const PrioritizedPacketQueue&) = delete;
  PrioritizedPacketQueue& operator=(const PrioritizedPacketQueue&) = delete;

  // The packet must carry a kind.
  void Push(Timestamp enqueue_time, std::unique_ptr<RtpPacketToSend> packet);
  std::unique_ptr<RtpPacketToSend> Pop();

  int SizeInPackets() const { return size_packets_; }
  DataSize SizeInPayloadBytes() const { return size_payload_; }
  bool Empty() const { return size_packets_ == 0; }
  // Counts indexed by the kind code.
  const std::array<int, kNumMediaTypes>& SizeInPacketsPerRtpPacketMediaType() const { return size_per_type_; }

  // Minus infinity when no packet of this kind is queued, even if other kinds are.
  Timestamp LeadingPacketEnqueueTime(RtpPacketToSend::Kind kind) const;
  Timestamp OldestEnqueueTime() const;
  // Takes no time argument, so it can only reflect the time last passed in; call
  // UpdateAverageQueueTime first for a current value.
  TimeDelta AverageQueueTime() const;
  void UpdateAverageQueueTime(Timestamp now);
  void SetPauseState(bool paused, Timestamp now);
  // The caller gets ownership of the removed packets, higher priority levels first; an unknown
  // ssrc gives an empty vector.
  std::vector<std::unique_ptr<RtpPacketToSend>> RemovePacketsForSsrc(uint32_t ssrc);
  bool HasKeyFramePackets(uint32_t ssrc) const;

 private:
  struct QueuedPacket {
    std::unique_ptr<RtpPacketToSend> packet;
    Timestamp enqueue_time;  // push time minus the pause sum at push
    // List iterators stay valid while other entries are erased, so a packet leaving from any level
    // can drop its own timestamp without a search.
    std::list<Timestamp>::iterator enqueue_time_entry;
  };
  struct StreamQueue {
    explicit StreamQueue(Timestamp created) : creation_time(created) {}
    bool HasPacketsAt(int level) const { return !packets[level].empty(); }
    bool IsEmpty() const;
    std::array<std::deque<QueuedPacket>, kNumPriorityLevels> packets;
    Timestamp creation_time;
    int32_t key_frame_packets = 0;
  };

  int LevelOf(const RtpPacketToSend& packet) const;
  static int LevelOfKind(RtpPacketToSend::Kind kind);
  QueuedPacket DequeuePacket(StreamQueue& stream, int level);
  void DequeuePacketInternal(QueuedPacket& queued);
  void MaybeUpdateTopPriorityLevel();
  void PurgeOldPacketsAtPriorityLevel(int level, Timestamp now);
  static void EraseStream(std::deque<StreamQueue*>& fifo, StreamQueue* stream);

  const bool split_retransmissions_;
  std::array<TimeDelta, kNumPriorityLevels> time_to_live_;
  TimeDelta queue_time_sum_ = TimeDelta::Zero();
  TimeDelta pause_time_sum_ = TimeDelta::Zero();
  int size_packets_ = 0;
  std::array<int, kNumMediaTypes> size_per_type_{};
  DataSize size_payload_ = DataSize::Zero();
  Timestamp last_update_time_;
  bool paused_ = false;
  Timestamp last_culling_time_;
  std::unordered_map<uint32_t, std::unique_ptr<StreamQueue>> streams_;
  std::array<std::deque<StreamQueue*>, kNumPriorityLevels> streams_by_priority_;
  int top_active_level_ = -1;
  std::list<Timestamp> enqueue_times_;
};

}  // namespace sorvane::webrtc
