/*
 * Holds the filling group and the one before it, compared by ComputeDeltas when a packet opens the
 * next group. That packet goes into the new group and not into the reported deltas, which are
 * valid when the call returns true.
 */
#pragma once

// Groups acknowledged packets into send bursts and gives the send, arrival
// and size deltas between consecutive groups.

#include <cstddef>
#include <cstdint>

#include "qos/units.h"

namespace sorvane::webrtc {

class InterArrivalDelta {
 public:
  static constexpr int kReorderedResetThreshold = 3;
  static constexpr TimeDelta kArrivalTimeOffsetThreshold = TimeDelta::Seconds(3);

  explicit InterArrivalDelta(TimeDelta send_time_group_length) : group_length_(send_time_group_length) {}
  bool ComputeDeltas(Timestamp send_time, Timestamp arrival_time, Timestamp system_time, size_t packet_size,
                     TimeDelta* send_time_delta, TimeDelta* arrival_time_delta, int* packet_size_delta);

 private:
  struct SendTimeGroup {
    // The infinite default marks an unused group; the first accepted packet replaces it with its
    // arrival time.
    bool IsFirstPacket() const { return complete_time.IsInfinite(); }
    int64_t size = 0;
    Timestamp first_send_time = Timestamp::MinusInfinity();
    Timestamp send_time = Timestamp::MinusInfinity();
    Timestamp first_arrival = Timestamp::MinusInfinity();
    Timestamp complete_time = Timestamp::MinusInfinity();
    // Local clock reading for the last packet, compared with complete_time to notice jumps in the
    // arrival clock.
    Timestamp last_system_time = Timestamp::MinusInfinity();
  };
  bool NewTimestampGroup(Timestamp arrival_time, Timestamp send_time) const;
  bool BelongsToBurst(Timestamp arrival_time, Timestamp send_time) const;
  void Reset();

  // Longest send-time span for a group; a packet exactly at the limit still joins, and bursts may
  // exceed it.
  const TimeDelta group_length_;
  SendTimeGroup current_;
  SendTimeGroup prev_;
  int num_consecutive_reordered_packets_ = 0;
};

}  // namespace sorvane::webrtc
