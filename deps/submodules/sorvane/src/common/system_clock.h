#pragma once

// The media library's one time base: monotonic microseconds, wall-clock NTP
// time and the conversions RTCP and abs-send-time need.

#include <cstdint>
#include <functional>

namespace sorvane {

class SystemClock {
 public:
  using NanosSource = std::function<int64_t()>;

  // The library's own sources: a monotonic tick counter and CLOCK_REALTIME.
  SystemClock();
  // Either source may be empty; an empty source reads as 0.
  SystemClock(NanosSource monotonic, NanosSource realtime);

  int64_t CurrentTimeUs() const;
  // Same reading as CurrentTimeUs, for the codec adapters and video send channel.
  int64_t TimeInMicroseconds() const { return CurrentTimeUs(); }
  int64_t CurrentTimeMs() const;
  uint64_t CurrentNtpTime() const;

  uint64_t ConvertTimestampToNtpTime(int64_t timestamp_us) const;
  int64_t ConvertNtpTimeToUnixUs(uint64_t ntp) const;
  int64_t ConvertNtpTimeToTimestamp(uint64_t ntp) const;

  // Real time minus monotonic time, fixed at construction.
  int64_t offset_us() const { return offset_us_; }

  static int64_t MonotonicNanos();
  static int64_t RealtimeNanos();

 private:
  NanosSource monotonic_;
  NanosSource realtime_;
  int64_t offset_us_;
};

constexpr uint64_t kNtpUnixEpochOffsetSeconds = 2208988800ULL;

uint32_t CompactNtp(uint64_t ntp);
int64_t CompactNtpRttToMs(uint32_t compact_interval);
uint32_t NtpToAbsSendTime(uint64_t ntp);

}  // namespace sorvane
