/*
 * Holds the per-packet state between feedback and verdict. The caller feeds reports through
 * AddFeedback and must keep calling Settle, since only that call settles packets, expires the
 * window totals and frees entries.
 */
#pragma once

// Counts a packet lost only when it is still unacknowledged a settle delay
// after it first appeared in feedback; keeps one-second totals.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "qos/network_types.h"

namespace sorvane::webrtc {

class SettledLossTracker {
 public:
  // When this many packets are tracked, new ones are ignored until Settle retires some.
  static constexpr size_t kMaxPackets = 32768;

  SettledLossTracker();
  void Reset(Timestamp start_time);
  void AddFeedback(const TransportFeedbackReport& report, bool include_probes);
  // Returns the packets settled by this call and how many of them were lost, not the window
  // totals.
  std::pair<int32_t, int32_t> Settle(Timestamp now, TimeDelta rtt);
  int32_t window_settled() const { return window_settled_; }
  int32_t window_lost() const { return window_lost_; }
  size_t tracked() const { return packets_.size(); }

  static TimeDelta SettleDelay(TimeDelta rtt);

 private:
  struct Entry {
    int64_t seq = 0;
    Timestamp first_report = Timestamp::MinusInfinity();
    bool received = false;
    bool settled = false;
  };
  struct WindowEntry {
    Timestamp at;
    int32_t settled;
    int32_t lost;
  };

  Timestamp start_time_ = Timestamp::MinusInfinity();
  // Starts at -1 so that sequence number 0 is accepted.
  int64_t highest_retired_ = -1;
  std::unordered_map<int64_t, Entry> packets_;
  std::deque<int64_t> settle_queue_;
  std::deque<int64_t> retire_queue_;
  std::deque<WindowEntry> window_;
  int32_t window_settled_ = 0;
  int32_t window_lost_ = 0;
};

}  // namespace sorvane::webrtc
