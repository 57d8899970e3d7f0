/*
 * Keeps sent packets in a ring of slots indexed by transport sequence number minus begin_, and
 * folds them into loss figures per SSRC. A packet enters through AddPacket, counts in the
 * statistics once MarkSent has run, and gets its fate from OnFeedback. ComputeStats then walks the
 * slots in sequence order, which is what gives loss runs their meaning. Removal of a single packet
 * goes through Erase, which keeps used_ in step and leaves a non-empty ring with a used slot at
 * the front.
 */
#include "fec/fec_loss_tracker.h"

#include <algorithm>

namespace sorvane {

namespace {
// A jump of the numbers larger than this starts afresh instead of holding
// empty slots for the gap.
constexpr int64_t kMaxGap = 65536;
}  // namespace

const FecLossTracker::Record* FecLossTracker::Find(int64_t transport_sequence) const {
  const int64_t offset = transport_sequence - begin_;
  if (offset < 0 || offset >= static_cast<int64_t>(records_.size())) return nullptr;
  const Slot& slot = records_[static_cast<size_t>(offset)];
  return slot.used ? &slot.record : nullptr;
}

FecLossTracker::Record* FecLossTracker::Find(int64_t transport_sequence) {
  return const_cast<Record*>(static_cast<const FecLossTracker*>(this)->Find(transport_sequence));
}

void FecLossTracker::Erase(int64_t transport_sequence) {
  const int64_t offset = transport_sequence - begin_;
  if (offset < 0 || offset >= static_cast<int64_t>(records_.size())) return;
  Slot& slot = records_[static_cast<size_t>(offset)];
  if (slot.used) {
    slot.used = false;
    --used_;
  }
  // Unused slots in the middle stay as holes until they reach the front. Trim relies on this,
  // since it reads the front record without checking used.
  while (!records_.empty() && !records_.front().used) {
    records_.pop_front();
    ++begin_;
  }
}

void FecLossTracker::Trim(int64_t reference_ms) {
  while (!records_.empty()) {
    const int64_t send_ms = records_.front().record.send_time_ms;
    const bool outside = send_ms > reference_ms || reference_ms - send_ms > kHistoryMs;
    // An age of exactly kHistoryMs is kept. A front packet stamped later than the reference is
    // dropped too, so a clock that steps back empties such entries.
    if (used_ <= kMaxRecords && !outside) break;
    Erase(begin_);
  }
}

void FecLossTracker::AddPacket(int64_t transport_sequence, uint32_t ssrc, FecPacketKind kind,
                               int64_t size_bytes, int64_t payload_bytes, int64_t send_time_ms) {
  Record record;
  record.ssrc = ssrc;
  record.kind = kind;
  record.size_bytes = size_bytes;
  record.payload_bytes = std::min(size_bytes, payload_bytes);
  record.send_time_ms = send_time_ms;
  if (records_.empty()) begin_ = transport_sequence;
  int64_t offset = transport_sequence - begin_;
  if (offset < 0) return;  // older than everything kept
  // Measured from the end of the ring: with 10 slots, offset 65546 is still filled with holes,
  // while 65547 discards everything and restarts at this number.
  if (offset - static_cast<int64_t>(records_.size()) > kMaxGap) {
    records_.clear();
    used_ = 0;
    begin_ = transport_sequence;
    offset = 0;
  }
  while (static_cast<int64_t>(records_.size()) <= offset) records_.emplace_back();
  Slot& slot = records_[static_cast<size_t>(offset)];
  if (!slot.used) ++used_;
  slot.used = true;
  slot.record = record;
  Trim(send_time_ms);
}

void FecLossTracker::MarkSent(int64_t transport_sequence) {
  if (Record* record = Find(transport_sequence)) record->sent = 1;
}

void FecLossTracker::Remove(int64_t transport_sequence) { Erase(transport_sequence); }

void FecLossTracker::OnFeedback(int64_t transport_sequence, bool received, int64_t feedback_ms) {
  Record* found = Find(transport_sequence);
  if (!found) return;
  Record& record = *found;
  // The first report fixes feedback_ms. A later one matters only if it turns lost into received,
  // and it keeps the first time, so the packet does not move to a newer window.
  if (record.feedback_ms < 0) {
    record.feedback_ms = feedback_ms;
    record.received |= received ? 1 : 0;
  } else if (received && !record.received) {
    record.received = 1;
  } else {
    return;
  }
  record.feedback_ordinal = ++update_count_;
}

// Both branches meet at 20 for an RTT of 80, and the cap of 100 holds from 400 on.
int64_t FecLossTracker::GraceMs(int64_t rtt_ms) {
  return rtt_ms < 80 ? 20 : std::min<int64_t>(rtt_ms / 4, 100);
}

std::map<uint32_t, FecLossStats> FecLossTracker::ComputeStats(int64_t now_ms, int64_t rtt_ms) {
  Trim(now_ms);
  const int64_t grace_ms = GraceMs(rtt_ms);
  // With now 10000 and RTT 200 the window is 8950 to 9950, both ends included.
  const int64_t window_end = now_ms - grace_ms;
  const int64_t window_start = window_end - 1000;
  struct Sums {
    int64_t payload = 0;
    int64_t size = 0;
    uint64_t run = 0;
  };
  std::map<uint32_t, FecLossStats> stats;
  std::map<uint32_t, Sums> sums;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (!records_[i].used) continue;
    const Record& record = records_[i].record;
    if (!record.sent) continue;
    FecLossStats& s = stats[record.ssrc];
    Sums& sum = sums[record.ssrc];
    const int64_t age_ms = now_ms - record.send_time_ms;
    const bool video = record.kind == FecPacketKind::kVideo;
    if (age_ms >= 0 && age_ms < 1000) {
      s.sent_bits[static_cast<int>(record.kind)] += 8 * record.size_bytes;
      if (video) {
        sum.payload += record.payload_bytes;
        sum.size += record.size_bytes;
      }
    }
    // Other kinds and unsent packets are passed over without breaking a run of lost video packets.
    if (!video) continue;
    s.latest_feedback_ms = std::max(s.latest_feedback_ms, record.feedback_ms);
    s.latest_feedback_ordinal = std::max(s.latest_feedback_ordinal, record.feedback_ordinal);
    // Video without feedback in the window ends the run, so losses on either side of it are not
    // joined.
    if (record.feedback_ms < 0 || record.feedback_ms < window_start ||
        record.feedback_ms > window_end) {
      sum.run = 0;
      continue;
    }
    ++s.reported;
    if (record.received) {
      sum.run = 0;
    } else {
      ++s.lost;
      ++sum.run;
      s.longest_loss_run = std::max(s.longest_loss_run, sum.run);
    }
  }
  for (auto& [ssrc, sum] : sums) {
    if (sum.size > 0) {
      stats[ssrc].payload_ratio = static_cast<double>(sum.payload) / static_cast<double>(sum.size);
    }
  }
  return stats;
}

void FecLossTracker::Clear() {
  records_.clear();
  used_ = 0;
  // The counter goes on rising, so ordinals given out later do not repeat earlier ones.
  ++update_count_;
}

}  // namespace sorvane
