#pragma once

// Clock of the network simulation: time moves only when the simulation says.

#include "qos/clock.h"

namespace sorvane::webrtc::testing {

class SimulatedClock : public Clock {
 public:
  explicit SimulatedClock(Timestamp start, int64_t wall_offset_us = 1700000000LL * 1000000)
      : now_(start), wall_offset_us_(wall_offset_us) {}
  Timestamp Now() override { return now_; }
  uint64_t ToNtpTime(Timestamp t) override { return MonotonicToNtp(t.us(), wall_offset_us_); }
  void SetNow(Timestamp t) { now_ = t; }
  void Advance(TimeDelta d) { now_ += d; }

 private:
  Timestamp now_;
  int64_t wall_offset_us_;
};

}  // namespace sorvane::webrtc::testing
