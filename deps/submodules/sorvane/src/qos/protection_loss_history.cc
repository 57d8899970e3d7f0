#include "qos/protection_loss_history.h"

namespace sorvane::webrtc {

void ProtectionLossHistory::AddPacket(int64_t transport_seq, uint32_t ssrc, PacketClass packet_class,
                                      uint64_t size_bytes, uint64_t payload_size_bytes, int64_t creation_time_ms) {
  while (!entries_.empty() && (entries_.size() >= kMaxEntries ||
                               creation_time_ms - entries_.begin()->second.creation_time_ms > kMaxAgeMs)) {
    entries_.erase(entries_.begin());
  }
  Entry e;
  e.ssrc = ssrc;
  e.packet_class = packet_class;
  e.size_bytes = size_bytes;
  e.payload_size_bytes = payload_size_bytes;
  e.creation_time_ms = creation_time_ms;
  e.change_counter = ++counter_;
  entries_[transport_seq] = e;
}

void ProtectionLossHistory::MarkSent(int64_t transport_seq) {
  auto it = entries_.find(transport_seq);
  if (it == entries_.end() || it->second.sent) return;
  it->second.sent = true;
  it->second.change_counter = ++counter_;
}

void ProtectionLossHistory::RecordFeedback(int64_t transport_seq, bool received, int64_t feedback_time_ms) {
  auto it = entries_.find(transport_seq);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  bool changed = false;
  if (e.first_feedback_time_ms == -1) {
    e.first_feedback_time_ms = feedback_time_ms;
    changed = true;
  }
  if (received && !e.received) {
    e.received = true;
    changed = true;
  }
  if (changed) e.change_counter = ++counter_;
}

void ProtectionLossHistory::Forget(int64_t transport_seq) { entries_.erase(transport_seq); }

void ProtectionLossHistory::Reset() {
  entries_.clear();
  ++generation_;
}

const ProtectionLossHistory::Entry* ProtectionLossHistory::Find(int64_t transport_seq) const {
  auto it = entries_.find(transport_seq);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace sorvane::webrtc
