#pragma once

// Per-packet send and feedback facts that the FEC protection policy reads;
// fed by the transport feedback adapter.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "common/ring_buffer.h"

namespace sorvane::webrtc {

class ProtectionLossHistory {
 public:
  enum class PacketClass : int32_t { kVideo = 0, kFec = 1, kRetransmission = 2, kOther = 3 };
  struct Entry {
    uint32_t ssrc = 0;
    PacketClass packet_class = PacketClass::kOther;
    uint64_t size_bytes = 0;
    uint64_t payload_size_bytes = 0;
    int64_t creation_time_ms = 0;
    bool sent = false;
    int64_t first_feedback_time_ms = -1;
    bool received = false;
    uint64_t change_counter = 0;
  };
  static constexpr size_t kMaxEntries = 16384;
  static constexpr int64_t kMaxAgeMs = 5000;

  void AddPacket(int64_t transport_seq, uint32_t ssrc, PacketClass packet_class, uint64_t size_bytes,
                 uint64_t payload_size_bytes, int64_t creation_time_ms);
  void MarkSent(int64_t transport_seq);
  void RecordFeedback(int64_t transport_seq, bool received, int64_t feedback_time_ms);
  void Forget(int64_t transport_seq);
  void Reset();

  const Entry* Find(int64_t transport_seq) const;
  size_t size() const { return used_; }
  uint64_t generation() const { return generation_; }

 private:
  // One slot per transport-wide number from begin_ on, consecutive as the
  // pacer hands them out; nothing is allocated per packet.
  struct Slot {
    bool used = false;
    Entry entry;
  };
  Entry* FindMutable(int64_t transport_seq);
  void TrimFront();

  RingBuffer<Slot> entries_;
  int64_t begin_ = 0;
  size_t used_ = 0;
  uint64_t counter_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace sorvane::webrtc
