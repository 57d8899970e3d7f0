#pragma once

// The time source of the congestion-control code.

#include <cstdint>
#include <memory>

#include "common/system_clock.h"
#include "qos/units.h"

namespace sorvane::webrtc {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp Now() = 0;
  virtual uint64_t ToNtpTime(Timestamp t) = 0;
};

// The library clock seen through the Clock interface; keeps it alive.
class WebrtcClock : public Clock {
 public:
  explicit WebrtcClock(std::shared_ptr<SystemClock> clock) : clock_(std::move(clock)) {}
  Timestamp Now() override;
  uint64_t ToNtpTime(Timestamp t) override;

 private:
  std::shared_ptr<SystemClock> clock_;
};

// NTP time of a monotonic time given the wall-clock offset in microseconds.
uint64_t MonotonicToNtp(int64_t monotonic_us, int64_t offset_us);

}  // namespace sorvane::webrtc

namespace sorvane {
std::shared_ptr<webrtc::WebrtcClock> MakeWebrtcClock(std::shared_ptr<SystemClock> clock);
}  // namespace sorvane
