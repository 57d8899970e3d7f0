/*
 * Sorts packets into groups by send tick and reports how the last two finished groups differ.
 * ComputeDeltas drives it: the first packet opens a group, one older than the group's start is
 * dropped, one that fits extends the group, and one that opens a new group first compares current_
 * with prev_ and then shifts them. Results therefore lag by one group. Reset empties both groups,
 * so two more must finish before deltas appear again.
 */
#include "qos/inter_arrival.h"

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {
constexpr int64_t kBurstDeltaThresholdMs = 5;
constexpr int64_t kMaxBurstDurationMs = 100;
// The signed difference survives wraparound: 5 minus 0xFFFFFFFB is 10, so 5 counts as newer.
bool IsNewerTimestamp(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
}  // namespace

InterArrival::InterArrival(uint32_t group_length_ticks, double coeff)
    : group_length_ticks_(group_length_ticks), timestamp_to_ms_coeff_(coeff) {}

void InterArrival::Reset() {
  num_consecutive_reordered_packets_ = 0;
  current_ = TimestampGroup();
  prev_ = TimestampGroup();
}

bool InterArrival::PacketInOrder(uint32_t timestamp) const {
  if (current_.IsFirstPacket()) return true;
  // Measured from the group's first tick rather than its latest, so reordering inside a group is
  // accepted.
  return static_cast<int32_t>(timestamp - current_.first_timestamp) >= 0;
}

bool InterArrival::BelongsToBurst(int64_t arrival_time_ms, uint32_t timestamp) const {
  const uint32_t ts_delta = timestamp - current_.timestamp;
  const int64_t ts_delta_ms = static_cast<int64_t>(timestamp_to_ms_coeff_ * ts_delta + 0.5);
  if (ts_delta_ms == 0) return true;
  const int64_t arrival_delta = arrival_time_ms - current_.complete_time_ms;
  const int64_t propagation_delta = arrival_delta - ts_delta_ms;
  // A negative propagation delta means the packet caught up with the group, as when a queue drains
  // at once. Sent 10 ms later but arriving 2 ms later gives -8, so it joins. The duration test
  // stops a long run of such packets from growing one group without end.
  return propagation_delta < 0 && arrival_delta <= kBurstDeltaThresholdMs &&
         arrival_time_ms - current_.first_arrival_ms < kMaxBurstDurationMs;
}

bool InterArrival::NewTimestampGroup(int64_t arrival_time_ms, uint32_t timestamp) const {
  if (current_.IsFirstPacket()) return false;
  if (BelongsToBurst(arrival_time_ms, timestamp)) return false;
  return timestamp - current_.first_timestamp > group_length_ticks_;
}

bool InterArrival::ComputeDeltas(uint32_t timestamp, int64_t arrival_time_ms, int64_t system_time_ms,
                                 size_t packet_size, uint32_t* timestamp_delta, int64_t* arrival_time_delta_ms,
                                 int* packet_size_delta) {
  bool computed = false;
  if (current_.IsFirstPacket()) {
    current_.timestamp = timestamp;
    current_.first_timestamp = timestamp;
    current_.first_arrival_ms = arrival_time_ms;
  } else if (!PacketInOrder(timestamp)) {
    return false;
  } else if (NewTimestampGroup(arrival_time_ms, timestamp)) {
    // The outputs are written before the checks below, so they can change even when the call
    // returns false.
    if (!prev_.IsFirstPacket()) {
      *timestamp_delta = current_.timestamp - prev_.timestamp;
      *arrival_time_delta_ms = current_.complete_time_ms - prev_.complete_time_ms;
      const int64_t system_delta = current_.last_system_time_ms - prev_.last_system_time_ms;
      // Both clocks should advance alike between groups. An arrival step of 3100 ms against a
      // system step of 10 ms differs by 3090 and drops both groups.
      if (*arrival_time_delta_ms - system_delta >= kArrivalTimeOffsetThresholdMs) {
        SV_LOG_WARN("The arrival time clock offset has changed (diff = {} ms), resetting",
                    *arrival_time_delta_ms - system_delta);
        Reset();
        return false;
      }
      // current_ finished before prev_ did. Returning here discards the packet and keeps both
      // groups, so later packets meet the same pair until the third failure resets.
      if (*arrival_time_delta_ms < 0) {
        ++num_consecutive_reordered_packets_;
        if (num_consecutive_reordered_packets_ >= kReorderedResetThreshold) {
          SV_LOG_WARN(
              "Packets are being reordered on the path from the socket to the bandwidth estimator. Ignoring this "
              "packet for bandwidth estimation, resetting");
          Reset();
        }
        return false;
      }
      num_consecutive_reordered_packets_ = 0;
      *packet_size_delta = static_cast<int>(current_.size) - static_cast<int>(prev_.size);
      computed = true;
    }
    prev_ = current_;
    current_.first_timestamp = timestamp;
    current_.timestamp = timestamp;
    current_.first_arrival_ms = arrival_time_ms;
    // This packet's own size is added after the branch, as for a packet that joins.
    current_.size = 0;
  } else {
    if (IsNewerTimestamp(timestamp, current_.timestamp)) current_.timestamp = timestamp;
  }
  current_.size += packet_size;
  current_.complete_time_ms = arrival_time_ms;
  current_.last_system_time_ms = system_time_ms;
  return computed;
}

}  // namespace sorvane::webrtc
