/*
 * Derives monotonic microseconds and NTP timestamps from two nanosecond sources. Construction
 * samples both once and keeps their difference; converting to NTP adds that offset and converting
 * back subtracts it. The realtime source is read again only to choose the NTP era.
 */
#include "common/system_clock.h"

#include <time.h>

namespace sorvane {
namespace {

int64_t Read(const SystemClock::NanosSource& source) { return source ? source() : 0; }

// Floor division for the seconds of a possibly negative Unix time.
int64_t FloorDiv(int64_t a, int64_t b) {
  // Division truncates toward zero: -1 / 1000000 gives 0 with remainder -1, and the step below
  // turns that into -1. Exact quotients stay as they are.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

int64_t SystemClock::MonotonicNanos() {
  // Linux stand-in for the host tick counter and its timebase: the raw
  // monotonic clock never goes back and already counts nanoseconds.
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t SystemClock::RealtimeNanos() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

SystemClock::SystemClock() : SystemClock(&SystemClock::MonotonicNanos, &SystemClock::RealtimeNanos) {}

// The offset reads the members, not the moved-from parameters, so it must stay declared after both
// sources.
SystemClock::SystemClock(NanosSource monotonic, NanosSource realtime)
    : monotonic_(std::move(monotonic)),
      realtime_(std::move(realtime)),
      offset_us_(Read(realtime_) / 1000 - Read(monotonic_) / 1000) {}

int64_t SystemClock::CurrentTimeUs() const { return Read(monotonic_) / 1000; }

int64_t SystemClock::CurrentTimeMs() const { return Read(monotonic_) / 1000000; }

uint64_t SystemClock::CurrentNtpTime() const { return ConvertTimestampToNtpTime(CurrentTimeUs()); }

uint64_t SystemClock::ConvertTimestampToNtpTime(int64_t timestamp_us) const {
  const int64_t unix_us = timestamp_us + offset_us_;
  const int64_t seconds = FloorDiv(unix_us, 1000000);
  // Floored seconds keep this within 0 to 999999 even before 1970, so the cast is lossless and the
  // shift by 32 fits in 64 bits.
  const uint64_t remainder_us = static_cast<uint64_t>(unix_us - seconds * 1000000);
  const uint64_t fraction = (remainder_us << 32) / 1000000;
  const uint64_t ntp_seconds = static_cast<uint64_t>(seconds + static_cast<int64_t>(kNtpUnixEpochOffsetSeconds)) &
                               0xFFFFFFFFULL;
  return (ntp_seconds << 32) | fraction;
}

int64_t SystemClock::ConvertNtpTimeToUnixUs(uint64_t ntp) const {
  int64_t reference = static_cast<int64_t>(kNtpUnixEpochOffsetSeconds);
  if (realtime_) reference += realtime_() / 1000000000LL;
  // NTP carries only the low 32 bits of the seconds. The era comes from the current time, then
  // shifts by one if the result lies more than 2^31 seconds away.
  int64_t candidate = (reference & ~int64_t{0xFFFFFFFF}) | static_cast<int64_t>(ntp >> 32);
  if (candidate - reference > (int64_t{1} << 31)) {
    candidate -= int64_t{1} << 32;
  } else if (reference - candidate > (int64_t{1} << 31)) {
    candidate += int64_t{1} << 32;
  }
  const uint64_t fraction = ntp & 0xFFFFFFFFULL;
  // Adding 2^31 rounds to nearest, undoing the truncation on encoding: 1 us is stored as 4294, and
  // without rounding would decode to 0.
  const int64_t fraction_us = static_cast<int64_t>((fraction * 1000000 + (uint64_t{1} << 31)) >> 32);
  return candidate * 1000000 + fraction_us - static_cast<int64_t>(kNtpUnixEpochOffsetSeconds) * 1000000;
}

int64_t SystemClock::ConvertNtpTimeToTimestamp(uint64_t ntp) const { return ConvertNtpTimeToUnixUs(ntp) - offset_us_; }

uint32_t CompactNtp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

int64_t CompactNtpRttToMs(uint32_t compact_interval) {
  // The unit is 1/65536 s, and 32768 rounds to the nearest millisecond. Widening first keeps large
  // intervals from overflowing.
  return (static_cast<int64_t>(compact_interval) * 1000 + 32768) >> 16;
}

uint32_t NtpToAbsSendTime(uint64_t ntp) { return static_cast<uint32_t>((ntp >> 14) & 0xFFFFFF); }

}  // namespace sorvane
