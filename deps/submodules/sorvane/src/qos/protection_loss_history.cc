/*
 * Keeps the facts of recent packets in a window of slots indexed by transport_seq minus begin_, so
 * a lookup is plain arithmetic. AddPacket opens a slot; MarkSent and RecordFeedback then fill it
 * in and ignore numbers without a used slot. Each real change stamps the entry from the shared
 * counter_, so a reader can tell what changed since it last looked.
 */
#include "qos/protection_loss_history.h"

namespace sorvane::webrtc {
namespace {
// A jump of the numbers larger than this starts afresh instead of holding
// empty slots for the gap.
constexpr int64_t kMaxGap = 65536;
}  // namespace

// Keeps the front slot used whenever the window isn't empty, which the eviction loop in AddPacket
// relies on. begin_ moves with each popped slot so that offsets stay right.
void ProtectionLossHistory::TrimFront() {
  while (!entries_.empty() && !entries_.front().used) {
    entries_.pop_front();
    ++begin_;
  }
}

void ProtectionLossHistory::AddPacket(int64_t transport_seq, uint32_t ssrc, PacketClass packet_class,
                                      uint64_t size_bytes, uint64_t payload_size_bytes, int64_t creation_time_ms) {
  while (!entries_.empty() && (used_ >= kMaxEntries ||
                               creation_time_ms - entries_.front().entry.creation_time_ms > kMaxAgeMs)) {
    entries_.front().used = false;
    --used_;
    TrimFront();
  }
  if (entries_.empty()) begin_ = transport_seq;
  // With begin_ 100 and 3 slots, number 110 gets offset 10; slots 3 to 10 are added and only the
  // last is marked used.
  int64_t offset = transport_seq - begin_;
  if (offset < 0) return;  // older than everything kept
  if (offset - static_cast<int64_t>(entries_.size()) > kMaxGap) {
    entries_.clear();
    used_ = 0;
    begin_ = transport_seq;
    offset = 0;
  }
  while (static_cast<int64_t>(entries_.size()) <= offset) entries_.emplace_back();
  Slot& slot = entries_[static_cast<size_t>(offset)];
  // A number added twice overwrites its slot but counts once.
  if (!slot.used) ++used_;
  slot.used = true;
  Entry& e = slot.entry;
  e = Entry();
  e.ssrc = ssrc;
  e.packet_class = packet_class;
  e.size_bytes = size_bytes;
  e.payload_size_bytes = payload_size_bytes;
  e.creation_time_ms = creation_time_ms;
  e.change_counter = ++counter_;
}

ProtectionLossHistory::Entry* ProtectionLossHistory::FindMutable(int64_t transport_seq) {
  const int64_t offset = transport_seq - begin_;
  if (offset < 0 || offset >= static_cast<int64_t>(entries_.size())) return nullptr;
  Slot& slot = entries_[static_cast<size_t>(offset)];
  return slot.used ? &slot.entry : nullptr;
}

void ProtectionLossHistory::MarkSent(int64_t transport_seq) {
  Entry* e = FindMutable(transport_seq);
  if (!e || e->sent) return;
  e->sent = true;
  e->change_counter = ++counter_;
}

void ProtectionLossHistory::RecordFeedback(int64_t transport_seq, bool received, int64_t feedback_time_ms) {
  Entry* found = FindMutable(transport_seq);
  if (!found) return;
  Entry& e = *found;
  bool changed = false;
  if (e.first_feedback_time_ms == -1) {
    e.first_feedback_time_ms = feedback_time_ms;
    changed = true;
  }
  // A packet first reported lost can still turn received, never the reverse; the time of the first
  // report stays.
  if (received && !e.received) {
    e.received = true;
    changed = true;
  }
  if (changed) e.change_counter = ++counter_;
}

void ProtectionLossHistory::Forget(int64_t transport_seq) {
  const int64_t offset = transport_seq - begin_;
  if (offset < 0 || offset >= static_cast<int64_t>(entries_.size())) return;
  Slot& slot = entries_[static_cast<size_t>(offset)];
  if (!slot.used) return;
  // A slot in the middle stays as a hole, so later offsets still hold.
  slot.used = false;
  --used_;
  TrimFront();
}

void ProtectionLossHistory::Reset() {
  entries_.clear();
  used_ = 0;
  // counter_ runs on, so change numbers don't repeat after a reset.
  ++generation_;
}

const ProtectionLossHistory::Entry* ProtectionLossHistory::Find(int64_t transport_seq) const {
  return const_cast<ProtectionLossHistory*>(this)->FindMutable(transport_seq);
}

}  // namespace sorvane::webrtc
