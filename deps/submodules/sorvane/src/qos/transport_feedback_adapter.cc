/*
 * Keeps a record of each sent packet and turns the peer's reports, which name packets by SSRC and
 * RTP number, into results ordered by transport number. AddPacket creates the record,
 * ProcessSentPacket stamps its send time and counts its bytes in flight, and feedback then finds
 * it through keys_ and history_; that is the order calls must come in. The two indexes have to be
 * updated together. Whether a packet's bytes still count is decided by last_ack_seq_num_ and
 * route_generation_, which the code checks before it adds or subtracts.
 */
#include "qos/transport_feedback_adapter.h"

#include <algorithm>

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {

ProtectionLossHistory::PacketClass ClassOf(const RtpPacketSendInfo& packet) {
  if (!packet.media_type) return ProtectionLossHistory::PacketClass::kOther;
  switch (*packet.media_type) {
    case RtpPacketMediaType::kVideo:
      return ProtectionLossHistory::PacketClass::kVideo;
    case RtpPacketMediaType::kFec:
      return ProtectionLossHistory::PacketClass::kFec;
    case RtpPacketMediaType::kRetransmission:
      return ProtectionLossHistory::PacketClass::kRetransmission;
    default:
      return ProtectionLossHistory::PacketClass::kOther;
  }
}

// Infinite times have no millisecond value, so they map to the ends of the range and still compare
// in the right order.
int64_t ToMs(Timestamp t) { return t.IsFinite() ? t.ms() : (t.IsPlusInfinity() ? INT64_MAX : INT64_MIN); }

// A jump of the transport-wide numbers larger than this starts the history
// afresh instead of holding empty slots for the gap.
constexpr int64_t kMaxHistoryGap = 65536;
// RTP sequence numbers of one SSRC are tracked over half their range, so a
// number is never taken for one 65536 numbers older.
constexpr size_t kMaxKeySlots = 32768;

}  // namespace

// Returns null for a number outside the span or an empty slot. With history_begin_ 100 and five
// slots, 104 is offset 4 and 105 is outside. The pointer refers into history_, so use it before
// the next insert or erase.
PacketFeedback* TransportFeedbackAdapter::FindHistory(int64_t seq) {
  const int64_t offset = seq - history_begin_;
  if (offset < 0 || offset >= static_cast<int64_t>(history_.size())) return nullptr;
  HistorySlot& slot = history_[static_cast<size_t>(offset)];
  return slot.used ? &slot.feedback : nullptr;
}

// Returns false, leaving the stored records as they were, when the number is already held or lies
// too far behind the start.
bool TransportFeedbackAdapter::InsertHistory(int64_t seq, const PacketFeedback& entry) {
  if (history_.empty()) history_begin_ = seq;
  int64_t offset = seq - history_begin_;
  if (offset < 0) {
    // Numbered before the oldest packet held but handed over after it (or
    // after the numbers in between were acknowledged): the history grows at
    // the front, within the bound a jump ahead has.
    if (-offset + static_cast<int64_t>(history_.size()) > kMaxHistoryGap) return false;
    // Ends with offset 0, the slot of seq itself: with 5 held, adding 3 puts two slots in front
    // and moves the start to 3.
    for (; offset < 0; ++offset) history_.emplace_front();
    history_begin_ = seq;
  }
  if (offset - static_cast<int64_t>(history_.size()) > kMaxHistoryGap) {
    // Each dropped record gives back its bytes in flight and its key; otherwise the bytes would
    // stay counted and the key would name a record that is gone.
    while (!history_.empty()) {
      // A copy, because EraseHistory pops the slot while its fields are still needed.
      const PacketFeedback old = history_.front().feedback;
      if (old.sent.sequence_number > last_ack_seq_num_ && old.sent.route_generation == route_generation_) {
        RemoveInFlightPacketBytes(old);
      }
      const Key old_key{old.ssrc, old.rtp_sequence_number};
      // A newer packet may have taken over the RTP number, so the key is cleared only if it still
      // names this record.
      if (KeySlot* slot = FindKey(old_key); slot && slot->transport == old.sent.sequence_number) slot->transport = -1;
      EraseHistory(history_begin_);
      TrimKeys(old_key);
    }
    history_begin_ = seq;
    offset = 0;
  }
  while (static_cast<int64_t>(history_.size()) <= offset) history_.emplace_back();
  HistorySlot& slot = history_[static_cast<size_t>(offset)];
  if (slot.used) return false;
  slot.used = true;
  slot.feedback = entry;
  ++history_used_;
  return true;
}

void TransportFeedbackAdapter::EraseHistory(int64_t seq) {
  const int64_t offset = seq - history_begin_;
  if (offset >= 0 && offset < static_cast<int64_t>(history_.size())) {
    HistorySlot& slot = history_[static_cast<size_t>(offset)];
    if (slot.used) {
      slot.used = false;
      --history_used_;
    }
  }
  // Erasing in the middle leaves an empty slot; erasing at the front moves the start to the next
  // used one. A history that is not empty therefore always begins with a used slot, which the
  // loops reading front() rely on.
  TrimHistory();
}

void TransportFeedbackAdapter::TrimHistory() {
  while (!history_.empty() && !history_.front().used) {
    history_.pop_front();
    ++history_begin_;
  }
}

TransportFeedbackAdapter::KeySlot* TransportFeedbackAdapter::FindKey(const Key& key) {
  for (SsrcKeys& keys : keys_) {
    if (keys.ssrc != key.first) continue;
    // The 16-bit subtraction carries the lookup across the wrap: with begin 65534, number 1 is at
    // offset 3.
    const uint16_t offset = static_cast<uint16_t>(key.second - keys.begin);
    return offset < keys.slots.size() ? &keys.slots[offset] : nullptr;
  }
  return nullptr;
}

// Finds or makes the slot for an RTP number. The number may lie inside the span, behind it or
// ahead of it, and null means it is too far behind to track. Adding or trimming can drop slots, so
// don't keep a KeySlot pointer across such calls.
TransportFeedbackAdapter::KeySlot* TransportFeedbackAdapter::AddKey(const Key& key) {
  SsrcKeys* found = nullptr;
  for (SsrcKeys& keys : keys_) {
    if (keys.ssrc == key.first) found = &keys;
  }
  if (!found) {
    keys_.push_back({key.first, key.second, {}});
    found = &keys_.back();
  }
  if (found->slots.empty()) found->begin = key.second;
  size_t offset = static_cast<uint16_t>(key.second - found->begin);
  if (offset < found->slots.size()) return &found->slots[offset];
  // Seen from begin, a number behind it wraps to a large offset: with only 500 held, 498 gives
  // 65534, which is 65533 past the end and so counts as behind by 2.
  if (offset - found->slots.size() >= kMaxKeySlots) {
    // Behind the oldest number held: a packet sent after one with a higher
    // number of its stream (an RTX number taken before a later padding
    // packet's). The span grows at the front while it stays below half the
    // range; anything older is not tracked.
    const size_t behind = static_cast<uint16_t>(found->begin - key.second);
    if (behind + found->slots.size() >= kMaxKeySlots) return nullptr;
    for (size_t i = 0; i < behind; ++i) found->slots.emplace_front();
    found->begin = key.second;
    return &found->slots.front();
  }
  // Ahead: the oldest numbers give way so the span stays below half the range.
  while (offset >= kMaxKeySlots) {
    // Here offset is less than size + 32768, so the loop never pops more slots than there are.
    // With begin 0 and 10 slots, number 32770 pops three and begin becomes 3.
    found->slots.pop_front();
    ++found->begin;
    --offset;
  }
  while (found->slots.size() <= offset) found->slots.emplace_back();
  return &found->slots[offset];
}

void TransportFeedbackAdapter::TrimKeys(const Key& key) {
  for (SsrcKeys& keys : keys_) {
    if (keys.ssrc != key.first) continue;
    // A slot may go only when it names no packet and remembers no acknowledgement. Slots behind
    // the first one still needed stay, even if they are empty.
    while (!keys.slots.empty() && keys.slots.front().transport < 0 && keys.slots.front().acknowledged == 0) {
      keys.slots.pop_front();
      ++keys.begin;
    }
  }
}

bool TransportFeedbackAdapter::Expired(Timestamp entry_time, Timestamp now) {
  // Infinities are settled before the subtraction. For finite times the limit is exclusive: an
  // entry of exactly 60 s is kept.
  if (entry_time.IsMinusInfinity() || now.IsPlusInfinity()) return true;
  if (now.IsMinusInfinity() || entry_time.IsPlusInfinity()) return false;
  return now - entry_time > kSendTimeHistoryWindow;
}

// Returns the unwrapped transport number, or -1 if the packet has none. Old records are expired
// before the new one goes in, measured against creation_time.
int64_t TransportFeedbackAdapter::AddPacket(const RtpPacketSendInfo& packet, const PacedPacketInfo& pacing_info,
                                            uint64_t overhead_bytes, Timestamp creation_time) {
  if (!packet.transport_sequence_number) {
    SV_LOG_WARN(
        "AddPacket called without transport_sequence_number (ssrc={}, rtp_seq={}). Packet will not be tracked for "
        "feedback.",
        packet.ssrc, packet.rtp_sequence_number);
    return -1;
  }
  PurgeAcknowledgedKeys(creation_time);

  PacketFeedback entry;
  entry.creation_time = creation_time;
  entry.sent.route_generation = route_generation_;
  // Marks the packet as added but not sent; RemoveInFlightPacketBytes and RetrievePacketFeedback
  // both test for it.
  entry.sent.send_time = Timestamp::PlusInfinity();
  entry.sent.size = DataSize::Bytes(static_cast<int64_t>(packet.size_bytes + overhead_bytes));
  entry.sent.pacing_info = pacing_info;
  entry.sent.audio = packet.media_type && *packet.media_type == RtpPacketMediaType::kAudio;
  // Only the low 16 bits go in, and ProcessSentPacket uses the same unwrapper, so both arrive at
  // the same history number.
  entry.sent.sequence_number = unwrapper_.Unwrap(static_cast<uint16_t>(*packet.transport_sequence_number & 0xFFFF));
  entry.network_route = network_route_;
  entry.ssrc = packet.ssrc;
  entry.rtp_sequence_number = packet.rtp_sequence_number;

  // Stops at the first record young enough, so an older one behind it waits until it reaches the
  // front.
  while (!history_.empty() && Expired(history_.front().feedback.creation_time, creation_time)) {
    const PacketFeedback old = history_.front().feedback;
    if (old.sent.sequence_number > last_ack_seq_num_ && old.sent.route_generation == route_generation_) {
      RemoveInFlightPacketBytes(old);
    }
    const Key old_key{old.ssrc, old.rtp_sequence_number};
    if (KeySlot* slot = FindKey(old_key); slot && slot->transport == old.sent.sequence_number) slot->transport = -1;
    EraseHistory(old.sent.sequence_number);
    TrimKeys(old_key);
  }

  const Key key{packet.ssrc, packet.rtp_sequence_number};
  const int64_t seq = entry.sent.sequence_number;
  if (InsertHistory(seq, entry)) {
    // The newest packet with the RTP number is the one feedback speaks of.
    if (KeySlot* slot = AddKey(key)) *slot = KeySlot{seq, 0};
  }
  loss_history_.AddPacket(seq, packet.ssrc, ClassOf(packet), entry.sent.size.bytes(), packet.payload_size_bytes,
                          ToMs(creation_time));
  return seq;
}

// Returns the packet's data only for the first notice of a packet in the history. Repeated,
// unknown and untracked packets give nullopt.
std::optional<SentPacketInfo> TransportFeedbackAdapter::ProcessSentPacket(const SentPacketNotice& notice) {
  const Timestamp send_time = Timestamp::Millis(notice.send_time_ms);
  if (notice.included_in_feedback || notice.packet_id != -1) {
    const int64_t seq = unwrapper_.Unwrap(static_cast<uint16_t>(notice.packet_id & 0xFFFF));
    PacketFeedback* found = FindHistory(seq);
    if (!found) return std::nullopt;
    PacketFeedback& entry = *found;
    // Read before send_time is overwritten. A repeated notice still updates the time, but its
    // bytes are not added again.
    const bool already_sent = entry.sent.send_time.IsFinite();
    entry.sent.send_time = send_time;
    last_send_time_ = std::max(last_send_time_, send_time);
    if (!pending_untracked_size_.IsZero()) {
      if (send_time < last_untracked_send_time_) {
        SV_LOG_WARN("appending acknowledged data for out of order packet. (Diff: {} ms.)",
                    ToString(last_untracked_send_time_ - send_time));
      }
      // Untracked bytes are charged to the next tracked packet and then zeroed, so they are
      // counted once.
      entry.sent.prior_unacked_data += pending_untracked_size_;
      pending_untracked_size_ = DataSize::Zero();
    }
    if (already_sent) return std::nullopt;
    // Feedback has already passed numbers up to last_ack_seq_num_ and does not subtract them
    // again, so bytes added for one would stay in flight until the route changes.
    if (entry.sent.sequence_number > last_ack_seq_num_) AddInFlightPacketBytes(entry);
    entry.sent.data_in_flight = GetOutstandingData();
    return entry.sent;
  }
  if (notice.included_in_allocation) {
    if (send_time < last_send_time_) SV_LOG_WARN("ignoring untracked data for out of order packet.");
    pending_untracked_size_ += DataSize::Bytes(static_cast<int64_t>(notice.packet_size_bytes));
    last_untracked_send_time_ = std::max(last_untracked_send_time_, send_time);
  }
  return std::nullopt;
}

// Returns nullopt if no entry yields a result. Received packets leave the history here, while lost
// ones stay so that a late arrival can still be matched.
std::optional<TransportFeedbackReport> TransportFeedbackAdapter::ProcessCongestionControlFeedback(
    const rtcp::CongestionControlFeedback& feedback, Timestamp feedback_time) {
  PurgeAcknowledgedKeys(feedback_time);
  if (feedback.packets().empty()) return std::nullopt;

  // The first report ties the peer's clock to local time. Later ones move the base by the
  // difference of their time stamps, so the travel time of a report does not disturb receive
  // times.
  if (current_offset_.IsInfinite()) current_offset_ = feedback_time;
  const uint32_t report_timestamp = feedback.report_timestamp_compact_ntp();
  const TimeDelta delta =
      last_timestamp_ ? CompactNtpToTimeDelta(report_timestamp - *last_timestamp_) : TimeDelta::Zero();
  const Timestamp base = current_offset_ + delta;
  // A report with an older time stamp uses its own earlier base but does not move the stored one
  // back.
  if (delta >= TimeDelta::Zero()) {
    current_offset_ = base;
    last_timestamp_ = report_timestamp;
  }

  std::vector<PacketFeedbackResult> results;
  bool ecn_supported = true;
  int failed_lookups = 0;
  const int64_t feedback_ms = ToMs(feedback_time);
  for (const rtcp::CongestionControlFeedback::PacketReport& report : feedback.packets()) {
    // Both extreme offsets (not received, too large to express) count as lost.
    const TimeDelta arrival_offset = TimeDelta::Micros(report.arrival_time_offset_us);
    const bool lost = arrival_offset.IsInfinite();
    const Key key{report.ssrc, report.sequence_number};
    std::optional<PacketFeedback> entry;
    const KeySlot* slot = FindKey(key);
    if (slot && slot->transport >= 0) entry = RetrievePacketFeedback(slot->transport, !lost);
    if (!entry) {
      slot = FindKey(key);
      // The peer may report an arrival again; that is skipped without counting as a failed lookup.
      // A loss report for an acknowledged number does count as one.
      if (!lost && slot && slot->acknowledged != 0) continue;
      ++failed_lookups;
      continue;
    }
    if (lost) {
      if (entry->sent.route_generation != route_generation_ || entry->reported_lost) continue;
    } else {
      // Comes before TrimKeys, since the acknowledgement is what keeps the slot now that it names
      // no packet. It also comes before the route check, so repeats for packets of an old route
      // are recognised too.
      MarkAcknowledged(key, feedback_time);
      TrimKeys(key);
      if (entry->sent.route_generation != route_generation_) continue;
    }
    loss_history_.RecordFeedback(entry->sent.sequence_number, !lost, feedback_ms);
    PacketFeedbackResult result;
    result.sent_packet = entry->sent;
    if (!lost) {
      // With a base of 1100 ms and an offset of 30 ms the packet arrived at 1070 ms.
      result.receive_time = base - arrival_offset;
      result.arrival_time_offset = arrival_offset;
      // One received packet without a mark clears the flag for the whole report; lost packets have
      // no say.
      if (report.ecn == 0) ecn_supported = false;
    }
    result.previously_reported_lost = entry->reported_lost;
    result.ecn = report.ecn;
    results.push_back(result);
  }
  if (failed_lookups > 0) {
    SV_LOG_WARN("Failed to lookup send time for {} packet{}. Packets reordered or send time history too small?",
                failed_lookups, failed_lookups > 1 ? "s" : "");
  }
  // Entries come in the report's order, by RTP number; consumers get them in transport order
  // across streams.
  std::sort(results.begin(), results.end(), [](const PacketFeedbackResult& a, const PacketFeedbackResult& b) {
    return a.sent_packet.sequence_number < b.sent_packet.sequence_number;
  });
  if (results.empty()) return std::nullopt;
  TransportFeedbackReport out;
  out.route_generation = route_generation_;
  out.feedback_time = feedback_time;
  out.data_in_flight = GetOutstandingData();
  out.ecn_supported = ecn_supported;
  out.packet_feedbacks = std::move(results);
  return out;
}

// Feedback on a number, even a loss, takes everything up to it out of flight. After 4, feedback on
// 7 subtracts 5, 6 and 7 once; a later report on 5 finds its record but subtracts nothing.
std::optional<PacketFeedback> TransportFeedbackAdapter::RetrievePacketFeedback(int64_t seq, bool received) {
  if (seq > last_ack_seq_num_) {
    const int64_t end = history_begin_ + static_cast<int64_t>(history_.size());
    for (int64_t n = std::max(last_ack_seq_num_ + 1, history_begin_); n <= seq && n < end; ++n) {
      const HistorySlot& slot = history_[static_cast<size_t>(n - history_begin_)];
      // The in-flight totals of earlier routes were cleared on the route change, so their packets
      // must not be subtracted.
      if (slot.used && slot.feedback.sent.route_generation == route_generation_) {
        RemoveInFlightPacketBytes(slot.feedback);
      }
    }
    last_ack_seq_num_ = seq;
  }
  PacketFeedback* found = FindHistory(seq);
  if (!found) {
    SV_LOG_WARN("Failed to lookup send time for packet with transport_seq_num {}. Send time history too small?", seq);
    return std::nullopt;
  }
  if (found->sent.send_time.IsInfinite()) {
    SV_LOG_ERROR("Received feedback before packet was indicated as sent");
    return std::nullopt;
  }
  // Copied before reported_lost is set, so the caller sees whether an earlier report had already
  // called the packet lost.
  PacketFeedback copy = *found;
  if (received) {
    // The caller marks the number acknowledged, then trims the keys.
    const Key key{copy.ssrc, copy.rtp_sequence_number};
    if (KeySlot* slot = FindKey(key); slot && slot->transport == seq) slot->transport = -1;
    EraseHistory(seq);
  } else {
    found->reported_lost = true;
  }
  return copy;
}

void TransportFeedbackAdapter::PurgeAcknowledgedKeys(Timestamp now) {
  while (!acknowledged_queue_.empty() && Expired(acknowledged_queue_.front().at, now)) {
    const AckedKey front = acknowledged_queue_.front();
    acknowledged_queue_.pop_front();
    KeySlot* slot = FindKey(front.key);
    // The number tells whether this queue entry is still the latest acknowledgement; if the RTP
    // number was reused or acknowledged again since, the slot is left alone.
    if (slot && slot->acknowledged == front.number) {
      slot->acknowledged = 0;
      TrimKeys(front.key);
    }
  }
}

void TransportFeedbackAdapter::MarkAcknowledged(const Key& key, Timestamp at) {
  // Counted up before use, so numbers start at 1 and 0 can mean none.
  ++ack_counter_;
  KeySlot* slot = FindKey(key);
  if (!slot) slot = AddKey(key);
  if (!slot) return;
  slot->acknowledged = ack_counter_;
  acknowledged_queue_.push_back({key, at, ack_counter_});
}

// Needs only the SSRC and RTP number. Returns false if the key names no packet, as after an
// acknowledgement or an earlier removal.
bool TransportFeedbackAdapter::RemovePacket(const RtpPacketSendInfo& packet) {
  const Key key{packet.ssrc, packet.rtp_sequence_number};
  KeySlot* slot = FindKey(key);
  if (!slot || slot->transport < 0) return false;
  const int64_t seq = slot->transport;
  slot->transport = -1;
  if (const PacketFeedback* e = FindHistory(seq)) {
    // Subtracts only what is still counted: sent, beyond the last feedback and on the current
    // route.
    if (e->sent.send_time.IsFinite() && e->sent.sequence_number > last_ack_seq_num_ &&
        e->sent.route_generation == route_generation_) {
      RemoveInFlightPacketBytes(*e);
    }
    EraseHistory(seq);
  }
  TrimKeys(key);
  return true;
}

// Records of the old route stay until acknowledged, removed or expired, but their generation no
// longer matches, which keeps them out of results and in-flight sums.
int64_t TransportFeedbackAdapter::SetNetworkRoute(const NetworkRoute& route) {
  network_route_ = route;
  ++route_generation_;
  loss_history_.Reset();
  in_flight_.clear();
  pending_untracked_size_ = DataSize::Zero();
  return route_generation_;
}

DataSize TransportFeedbackAdapter::GetOutstandingData() const {
  // Routes are compared by NetworkRouteLess, so two that differ only in packet_overhead or
  // last_sent_packet_id share one total.
  auto it = in_flight_.find(network_route_);
  return it == in_flight_.end() ? DataSize::Zero() : it->second;
}

void TransportFeedbackAdapter::AddInFlightPacketBytes(const PacketFeedback& packet) {
  auto [it, inserted] = in_flight_.try_emplace(packet.network_route, packet.sent.size);
  if (!inserted) it->second += packet.sent.size;
}

void TransportFeedbackAdapter::RemoveInFlightPacketBytes(const PacketFeedback& packet) {
  // A packet not yet sent was never added to the total.
  if (packet.sent.send_time.IsInfinite()) return;
  auto it = in_flight_.find(packet.network_route);
  if (it == in_flight_.end()) return;
  it->second -= packet.sent.size;
  if (it->second.IsZero()) in_flight_.erase(it);
}

}  // namespace sorvane::webrtc
