#pragma once

// Recently sent packets keyed by transport sequence number, marked by the
// congestion-control feedback, and turned into per-SSRC loss statistics.

#include <cstddef>
#include <cstdint>
#include <map>

#include "common/ring_buffer.h"

namespace sorvane {

enum class FecPacketKind : int32_t { kVideo = 0, kFec = 1, kRetransmission = 2, kOther = 3 };

struct FecLossStats {
  uint64_t reported = 0;
  uint64_t lost = 0;
  uint64_t longest_loss_run = 0;
  int64_t latest_feedback_ms = -1;
  int64_t latest_feedback_ordinal = 0;
  int64_t sent_bits[4] = {0, 0, 0, 0};
  double payload_ratio = 0.94;
};

class FecLossTracker {
 public:
  static constexpr size_t kMaxRecords = 16384;
  static constexpr int64_t kHistoryMs = 5000;

  void AddPacket(int64_t transport_sequence, uint32_t ssrc, FecPacketKind kind, int64_t size_bytes,
                 int64_t payload_bytes, int64_t send_time_ms);
  void MarkSent(int64_t transport_sequence);
  void Remove(int64_t transport_sequence);
  void OnFeedback(int64_t transport_sequence, bool received, int64_t feedback_ms);
  std::map<uint32_t, FecLossStats> ComputeStats(int64_t now_ms, int64_t rtt_ms);
  void Clear();

  size_t size() const { return used_; }
  int64_t update_count() const { return update_count_; }
  bool Contains(int64_t transport_sequence) const { return Find(transport_sequence) != nullptr; }

  // Feedback grace for a round-trip time.
  static int64_t GraceMs(int64_t rtt_ms);

 private:
  struct Record {
    uint32_t ssrc = 0;
    FecPacketKind kind = FecPacketKind::kOther;
    int64_t size_bytes = 0;
    int64_t payload_bytes = 0;
    int64_t send_time_ms = 0;
    int64_t feedback_ms = -1;
    int64_t feedback_ordinal = 0;
    uint8_t sent = 0;
    uint8_t received = 0;
  };
  // Drops the oldest records while too many are held or the oldest lies
  // outside the history window ending at reference_ms.
  void Trim(int64_t reference_ms);
  // One slot per transport sequence number from begin_ on, consecutive as
  // the pacer hands them out; nothing is allocated per packet.
  struct Slot {
    bool used = false;
    Record record;
  };
  const Record* Find(int64_t transport_sequence) const;
  Record* Find(int64_t transport_sequence);
  void Erase(int64_t transport_sequence);

  RingBuffer<Slot> records_;
  int64_t begin_ = 0;
  size_t used_ = 0;
  int64_t update_count_ = 0;
};

}  // namespace sorvane
