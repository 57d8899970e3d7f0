/*
 * Groups packets by send time using typed time values, so plain comparisons decide their order.
 * ComputeDeltas routes a packet to open, extend or close a group, or drops it; closing compares
 * current_ with prev_, then shifts them. A clock jump or three reordered group pairs in a row
 * clears both groups, after which two groups must finish before deltas return.
 */
#include "qos/inter_arrival_delta.h"

#include <algorithm>

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {
constexpr TimeDelta kBurstDeltaThreshold = TimeDelta::Millis(5);
constexpr TimeDelta kMaxBurstDuration = TimeDelta::Millis(100);
}  // namespace

void InterArrivalDelta::Reset() {
  num_consecutive_reordered_packets_ = 0;
  current_ = SendTimeGroup();
  prev_ = SendTimeGroup();
}

bool InterArrivalDelta::BelongsToBurst(Timestamp arrival_time, Timestamp send_time) const {
  const TimeDelta send_delta = send_time - current_.send_time;
  // Packets with the same send time stay together however far apart they arrive.
  if (send_delta.IsZero()) return true;
  const TimeDelta arrival_delta = arrival_time - current_.complete_time;
  const TimeDelta propagation_delta = arrival_delta - send_delta;
  return propagation_delta < TimeDelta::Zero() && arrival_delta <= kBurstDeltaThreshold &&
         arrival_time - current_.first_arrival < kMaxBurstDuration;
}

bool InterArrivalDelta::NewTimestampGroup(Timestamp arrival_time, Timestamp send_time) const {
  if (current_.IsFirstPacket()) return false;
  if (BelongsToBurst(arrival_time, send_time)) return false;
  return send_time - current_.first_send_time > group_length_;
}

bool InterArrivalDelta::ComputeDeltas(Timestamp send_time, Timestamp arrival_time, Timestamp system_time,
                                      size_t packet_size, TimeDelta* send_time_delta, TimeDelta* arrival_time_delta,
                                      int* packet_size_delta) {
  bool computed = false;
  if (current_.IsFirstPacket()) {
    current_.send_time = send_time;
    current_.first_send_time = send_time;
    current_.first_arrival = arrival_time;
  } else if (current_.first_send_time > send_time) {
    // Leaves all state alone, so the dropped packet's size and arrival don't count.
    return false;
  } else if (NewTimestampGroup(arrival_time, send_time)) {
    if (!prev_.IsFirstPacket()) {
      *send_time_delta = current_.send_time - prev_.send_time;
      *arrival_time_delta = current_.complete_time - prev_.complete_time;
      const TimeDelta system_delta = current_.last_system_time - prev_.last_system_time;
      // The infinity tests run before the subtraction. With finite values, a difference of exactly
      // 3 s already resets.
      if (arrival_time_delta->IsPlusInfinity() || system_delta.IsMinusInfinity() ||
          *arrival_time_delta - system_delta >= kArrivalTimeOffsetThreshold) {
        SV_LOG_WARN("The arrival time clock offset has changed (diff = {} ms), resetting.",
                    arrival_time_delta->ms() - system_delta.ms());
        Reset();
        return false;
      }
      if (*arrival_time_delta < TimeDelta::Zero()) {
        ++num_consecutive_reordered_packets_;
        // The earlier failures return without shifting the groups, so this can be the same pair
        // failing for the third time. An in-order pair sets the count back to zero.
        if (num_consecutive_reordered_packets_ >= kReorderedResetThreshold) {
          SV_LOG_WARN(
              "Packets between send burst arrived out of order, resetting: arrival_time_delta_ms={}, "
              "send_time_delta_ms={}",
              arrival_time_delta->ms(), send_time_delta->ms());
          Reset();
        }
        return false;
      }
      num_consecutive_reordered_packets_ = 0;
      *packet_size_delta = static_cast<int>(current_.size) - static_cast<int>(prev_.size);
      computed = true;
    }
    // Must be copied before the fields below are overwritten for the new group.
    prev_ = current_;
    current_.first_send_time = send_time;
    current_.send_time = send_time;
    current_.first_arrival = arrival_time;
    current_.size = 0;
  } else {
    // Keeps a packet that was reordered inside the group from pulling its send time back.
    current_.send_time = std::max(current_.send_time, send_time);
  }
  current_.size += static_cast<int64_t>(packet_size);
  // Takes the latest packet's arrival even if it is earlier than the one before, which is how a
  // group can seem to finish before its predecessor.
  current_.complete_time = arrival_time;
  current_.last_system_time = system_time;
  return computed;
}

}  // namespace sorvane::webrtc
