#pragma once

// Sent video packets by sequence number, kept long enough to answer NACKs
// with retransmissions, and never repeated within one round-trip time.
// Not thread-safe: the owner calls it from one task queue.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "common/system_clock.h"
#include "rtp/rtp_packet_to_send.h"

namespace sorvane {

class RtpPacketHistory {
 public:
  struct StoredPacket {
    std::unique_ptr<webrtc::RtpPacketToSend> packet;
    bool pending = false;
    int64_t send_time = 0;
    uint64_t times_retransmitted = 0;
  };
  using RetransmissionCallback =
      std::function<std::unique_ptr<webrtc::RtpPacketToSend>(const webrtc::RtpPacketToSend&)>;

  static constexpr size_t kMaxCapacity = 10002;
  static constexpr uint64_t kNumberToStore = 10001;
  static constexpr int64_t kMinPacketDurationUs = 1000000;
  static constexpr int64_t kPacketCullingDelayFactor = 3;
  static constexpr int64_t kDefaultRttUs = 100000;
  // How much earlier than one round trip a repeat request may come and
  // still be served.
  static constexpr int64_t kRepeatJitterUs = 10000;

  explicit RtpPacketHistory(std::shared_ptr<SystemClock> clock);
  ~RtpPacketHistory() = default;
  RtpPacketHistory(const RtpPacketHistory&) = delete;
  RtpPacketHistory& operator=(const RtpPacketHistory&) = delete;

  void PutRtpPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet, int64_t send_time_us);
  std::unique_ptr<webrtc::RtpPacketToSend> PrepareRetransmission(uint16_t sequence_number,
                                                                 const RetransmissionCallback& callback);
  void MarkRetransmitted(uint16_t sequence_number);
  void ClearPending(uint16_t sequence_number);
  void SetRtt(int64_t rtt_us);
  // Empties the history; the round-trip time stays.
  void Clear();

  size_t slot_count() const { return slots_.size(); }
  // The stored slot of a sequence number, or null.
  const StoredPacket* Find(uint16_t sequence_number) const;

 private:
  int64_t IndexOf(uint16_t sequence_number) const;
  StoredPacket* FindSlot(uint16_t sequence_number);
  int64_t KeepTimeUs() const;
  int64_t RepeatSpacingUs() const;
  void Cull();
  void RemoveFirst();
  void DropEmptyFront();

  std::shared_ptr<SystemClock> clock_;
  std::deque<StoredPacket> slots_;
  int64_t rtt_us_ = kDefaultRttUs;
  uint64_t number_to_store_ = kNumberToStore;
};

}  // namespace sorvane
