#pragma once

// The send window of a reliable stream, sized to the route's bandwidth-delay
// product: 1.25 times the delivery rate of the last few round trips times
// the round trip, between the stream's standard 256 segments and a bound
// that keeps the segments held for resending small. The round trip is the
// smallest sample of the last ten seconds plus the smoothed round trip's
// excess over it, at most 2 ms or an eighth of the smallest (threads waking
// late on a busy machine stretch every round trip without queueing
// anything, while a window that followed the smoothed round trip alone
// would keep growing a queue of its own), plus a millisecond, since KCP
// counts whole milliseconds. The factor lets a window that covers the route
// find a faster one within a few round trips; a window far beyond the route
// only queues segments, which then overflow a buffer on the way.
//
// The window bounds the segments in flight; the span of sequence numbers
// that may be outstanding is twice that (up to the bound), so a lost
// segment does not stop the ones behind it until it is resent.

#include <cstdint>
#include <deque>

namespace sorvane {

class ReliableWindow {
 public:
  static constexpr uint32_t kMinSegments = 256;
  static constexpr uint32_t kMaxSegments = 8192;

  // After acknowledgements: the stream's count of acknowledged segments
  // (wrapping) and its latest round-trip sample (negative: none yet), at
  // `now_ms` on KCP's clock.
  void Update(uint32_t now_ms, uint32_t acked_total, int32_t rtt_ms);

  // Segments in flight.
  uint32_t segments() const { return segments_; }
  // Sequence numbers from the oldest unacknowledged segment on.
  uint32_t span() const;
  // Segments per millisecond over the last rate span; 0 before one.
  double delivery_rate() const { return rate_; }
  // The smallest round trip of the last ten seconds; -1 without one.
  int32_t min_rtt_ms() const;
  // The round trip the window is sized for, in milliseconds; 0 before one.
  double round_trip_ms() const { return round_trip_ms_; }

 private:
  struct Point {
    uint32_t at_ms;
    uint32_t acked;
  };
  struct Sample {
    uint32_t at_ms;
    int32_t rtt_ms;
  };

  std::deque<Point> points_;  // a point per millisecond, spanning the rate span
  std::deque<Sample> rtts_;   // increasing: a sliding minimum over ten seconds
  double smoothed_rtt_ms_ = -1;
  double round_trip_ms_ = 0;
  double rate_ = 0;
  uint32_t segments_ = kMinSegments;
};

}  // namespace sorvane
