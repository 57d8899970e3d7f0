#pragma once

// The host clock as the audio server sees it: a monotonic tick count and
// its ratio to nanoseconds (one tick is one nanosecond here).

#include <time.h>

#include <cstdint>

struct mach_timebase_info_data_t {
  uint32_t numer;
  uint32_t denom;
};

inline uint64_t mach_absolute_time() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

inline int mach_timebase_info(mach_timebase_info_data_t* info) {
  if (!info) return 1;
  info->numer = 1;
  info->denom = 1;
  return 0;
}
