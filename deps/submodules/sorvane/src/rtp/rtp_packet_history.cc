/*
 * Stores packets in a deque where the position is the distance from the front packet's sequence
 * number, with empty slots for gaps. Lookups rely on the front slot holding a packet whenever the
 * deque is not empty, so removals at the front also drop the gaps behind it. Culling runs around
 * each put and on a new round-trip time. A retransmission goes from PrepareRetransmission, which
 * marks the slot pending, to MarkRetransmitted or ClearPending, which release it.
 */
#include "rtp/rtp_packet_history.h"

#include <algorithm>

#include "common/logger.h"

namespace sorvane {
namespace {

// 16-bit serial order; exactly half-way counts as newer when numerically larger.
bool IsNewerSequenceNumber(uint16_t s, uint16_t f) {
  const uint16_t diff = static_cast<uint16_t>(s - f);
  if (diff == 0x8000) return s > f;
  return diff != 0 && diff < 0x8000;
}

}  // namespace

RtpPacketHistory::RtpPacketHistory(std::shared_ptr<SystemClock> clock) : clock_(std::move(clock)) {}

int64_t RtpPacketHistory::IndexOf(uint16_t s) const {
  if (slots_.empty()) return 0;
  const uint16_t f = slots_.front().packet->sequence_number;
  if (s == f) return 0;
  int64_t n = static_cast<int64_t>(s) - static_cast<int64_t>(f);
  const bool newer = IsNewerSequenceNumber(s, f);
  // Corrects the plain difference when the numbers wrap: with s at 2 and f at 65535, -65533 +
  // 65536 gives index 3.
  if (newer && s < f) n += 65536;
  if (!newer && s > f) n -= 65536;
  return n;
}

RtpPacketHistory::StoredPacket* RtpPacketHistory::FindSlot(uint16_t sequence_number) {
  const int64_t n = IndexOf(sequence_number);
  if (n < 0 || n >= static_cast<int64_t>(slots_.size())) return nullptr;
  StoredPacket& slot = slots_[static_cast<size_t>(n)];
  return slot.packet ? &slot : nullptr;
}

const RtpPacketHistory::StoredPacket* RtpPacketHistory::Find(uint16_t sequence_number) const {
  return const_cast<RtpPacketHistory*>(this)->FindSlot(sequence_number);
}

int64_t RtpPacketHistory::KeepTimeUs() const {
  // At a 100 ms round trip the one-second minimum wins; at 500 ms the result is 1.5 s.
  return std::max(kMinPacketDurationUs, kPacketCullingDelayFactor * rtt_us_);
}

void RtpPacketHistory::DropEmptyFront() {
  while (!slots_.empty() && !slots_.front().packet) slots_.pop_front();
}

void RtpPacketHistory::RemoveFirst() {
  slots_.pop_front();
  DropEmptyFront();
}

void RtpPacketHistory::Cull() {
  const int64_t now = clock_->CurrentTimeUs();
  const int64_t keep = KeepTimeUs();
  while (!slots_.empty()) {
    // Capacity comes before the pending check, so even a pending front goes once 10002 slots are
    // reached.
    if (slots_.size() >= kMaxCapacity) {
      RemoveFirst();
      continue;
    }
    const StoredPacket& first = slots_.front();
    if (first.pending) return;
    if (first.send_time + keep > now) return;
    // A shorter history waits three keeping times, 3 s at the default round trip.
    if (slots_.size() < number_to_store_ && first.send_time + kPacketCullingDelayFactor * keep > now) return;
    RemoveFirst();
  }
}

void RtpPacketHistory::PutRtpPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet, int64_t send_time_us) {
  if (!packet) return;
  Cull();
  const uint16_t seq = packet->sequence_number;
  int64_t n = IndexOf(seq);
  if (n >= 0 && n < static_cast<int64_t>(slots_.size()) && slots_[static_cast<size_t>(n)].packet) {
    SV_LOG_WARN("Duplicate packet inserted: {}", seq);
    slots_[static_cast<size_t>(n)] = StoredPacket{};
    if (n == 0) DropEmptyFront();
    // Dropping the front changes what indexes are counted from. If 100 is replaced and 103 comes
    // next, the index is now -3 and three slots are added in front.
    n = IndexOf(seq);
  }
  for (; n < 0; ++n) slots_.emplace_front();
  while (static_cast<int64_t>(slots_.size()) <= n) slots_.emplace_back();
  StoredPacket& slot = slots_[static_cast<size_t>(n)];
  slot.packet = std::move(packet);
  slot.pending = false;
  slot.send_time = send_time_us;
  slot.times_retransmitted = 0;
  Cull();
}

std::unique_ptr<webrtc::RtpPacketToSend> RtpPacketHistory::PrepareRetransmission(
    uint16_t sequence_number, const RetransmissionCallback& callback) {
  StoredPacket* slot = FindSlot(sequence_number);
  if (slot == nullptr || slot->pending || !callback) return nullptr;
  if (slot->times_retransmitted > 0 && clock_->CurrentTimeUs() - slot->send_time < RepeatSpacingUs()) return nullptr;
  auto packet = callback(*slot->packet);
  // Null from the callback leaves the slot free for another request.
  if (packet) slot->pending = true;
  return packet;
}

void RtpPacketHistory::MarkRetransmitted(uint16_t sequence_number) {
  if (StoredPacket* slot = FindSlot(sequence_number)) {
    slot->pending = false;
    // Both the repeat spacing and the keeping time now count from this retransmission.
    slot->send_time = clock_->CurrentTimeUs();
    ++slot->times_retransmitted;
  }
}

void RtpPacketHistory::ClearPending(uint16_t sequence_number) {
  if (StoredPacket* slot = FindSlot(sequence_number)) slot->pending = false;
}

void RtpPacketHistory::Clear() { slots_.clear(); }

// The receiver asks again one of its round trips after its last request, but
// our retransmission left after that request arrived (queueing, pacing), so
// on a jittery link an exact one-round-trip rule refused about a third of the
// second rounds. A repeat much earlier than that is still a duplicate.
int64_t RtpPacketHistory::RepeatSpacingUs() const {
  // A 20 ms round trip gives 15 ms, and 100 ms gives 90 ms.
  return rtt_us_ - std::min(rtt_us_ / 4, kRepeatJitterUs);
}

void RtpPacketHistory::SetRtt(int64_t rtt_us) {
  rtt_us_ = rtt_us;
  Cull();
}

}  // namespace sorvane
