#include "qos/clock.h"

namespace sorvane::webrtc {

uint64_t MonotonicToNtp(int64_t monotonic_us, int64_t offset_us) {
  const int64_t unix_us = monotonic_us + offset_us;
  int64_t seconds = unix_us / 1000000;
  if (unix_us % 1000000 < 0) --seconds;
  const uint64_t remainder_us = static_cast<uint64_t>(unix_us - seconds * 1000000);
  const uint64_t high = static_cast<uint64_t>(seconds + static_cast<int64_t>(kNtpUnixEpochOffsetSeconds)) & 0xFFFFFFFFu;
  const uint64_t low = (remainder_us << 32) / 1000000;
  return (high << 32) | low;
}

Timestamp WebrtcClock::Now() { return Timestamp::Micros(clock_ ? clock_->CurrentTimeUs() : 0); }

uint64_t WebrtcClock::ToNtpTime(Timestamp t) { return MonotonicToNtp(t.us(), clock_ ? clock_->offset_us() : 0); }

}  // namespace sorvane::webrtc

namespace sorvane {
std::shared_ptr<webrtc::WebrtcClock> MakeWebrtcClock(std::shared_ptr<SystemClock> clock) {
  return std::make_shared<webrtc::WebrtcClock>(std::move(clock));
}
}  // namespace sorvane
