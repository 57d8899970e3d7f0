/*
 * Delays the verdict on each packet so that a late arrival still counts as received. AddFeedback
 * puts a new packet into the map and into both queues; Settle later fixes its state, adds it to
 * the window totals and finally retires it. The queues hold only keys into the map, so an entry
 * may be erased only after the settle queue has let go of it.
 */
#include "qos/settled_loss_tracker.h"

#include <algorithm>

namespace sorvane::webrtc {
namespace {
constexpr TimeDelta kWindow = TimeDelta::Seconds(1);
// Longer than the largest settle delay of 500 ms, so repeated reports of a settled packet still
// find its entry and are not counted twice.
constexpr TimeDelta kRetireAge = TimeDelta::Seconds(3);
}  // namespace

SettledLossTracker::SettledLossTracker() { packets_.max_load_factor(1.0f); }

TimeDelta SettledLossTracker::SettleDelay(TimeDelta rtt) {
  // Handled before the doubling; a finite RTT of 100 ms gives 200 ms.
  if (rtt.IsInfinite()) return TimeDelta::Millis(200);
  return std::clamp(rtt * 2.0, TimeDelta::Millis(150), TimeDelta::Millis(500));
}

void SettledLossTracker::Reset(Timestamp start_time) {
  packets_.clear();
  settle_queue_.clear();
  retire_queue_.clear();
  window_.clear();
  window_settled_ = 0;
  window_lost_ = 0;
  highest_retired_ = -1;
  start_time_ = start_time;
}

void SettledLossTracker::AddFeedback(const TransportFeedbackReport& report, bool include_probes) {
  for (const PacketFeedbackResult& r : report.packet_feedbacks) {
    const Timestamp send = r.sent_packet.send_time;
    if (send.IsInfinite() || send < start_time_) continue;
    if (!include_probes && r.sent_packet.pacing_info.probe_cluster_id != -1) continue;
    const int64_t seq = r.sent_packet.sequence_number;
    auto it = packets_.find(seq);
    if (it != packets_.end()) {
      // first_report stays as it was, so repeated reports don't postpone settling. A settled
      // packet is already in the totals and no longer changes.
      if (!it->second.settled && r.IsReceived()) it->second.received = true;
      continue;
    }
    // Also drops a number first seen after a higher one has retired.
    if (seq <= highest_retired_ || packets_.size() >= kMaxPackets) continue;
    packets_.emplace(seq, Entry{seq, report.feedback_time, r.IsReceived(), false});
    settle_queue_.push_back(seq);
    retire_queue_.push_back(seq);
  }
}

std::pair<int32_t, int32_t> SettledLossTracker::Settle(Timestamp now, TimeDelta rtt) {
  int32_t settled = 0, lost = 0;
  if (!settle_queue_.empty()) {
    const TimeDelta delay = SettleDelay(rtt);
    while (!settle_queue_.empty()) {
      Entry& e = packets_.at(settle_queue_.front());
      // The infinite cases are decided first, so the subtraction sees only finite times.
      const bool due = now.IsPlusInfinity() || e.first_report.IsMinusInfinity() ||
                       (!now.IsMinusInfinity() && !e.first_report.IsPlusInfinity() && now - e.first_report >= delay);
      if (!due) break;
      e.settled = true;
      ++settled;
      if (!e.received) ++lost;
      settle_queue_.pop_front();
    }
  }
  if (settled > 0) {
    window_.push_back({now, settled, lost});
    window_settled_ += settled;
    window_lost_ += lost;
  }
  while (!window_.empty()) {
    const Timestamp t = window_.front().at;
    const bool expired = now.IsPlusInfinity() || t.IsMinusInfinity() ||
                         (!now.IsMinusInfinity() && !t.IsPlusInfinity() && now - t >= kWindow);
    if (!expired) break;
    window_settled_ -= window_.front().settled;
    window_lost_ -= window_.front().lost;
    window_.pop_front();
  }
  while (!retire_queue_.empty()) {
    auto it = packets_.find(retire_queue_.front());
    const Entry& e = it->second;
    // Keeps the key that the settle queue still has to look up.
    if (!e.settled) break;
    if (!now.IsPlusInfinity() && !e.first_report.IsMinusInfinity() &&
        (now.IsMinusInfinity() || e.first_report.IsPlusInfinity() || now - e.first_report < kRetireAge)) {
      break;
    }
    // Must precede the erase, which ends the life of e.
    highest_retired_ = std::max(highest_retired_, e.seq);
    packets_.erase(it);
    retire_queue_.pop_front();
  }
  return {settled, lost};
}

}  // namespace sorvane::webrtc
