#pragma once

// Seam for the steady clock used by the task queues and worker threads, so
// tests can order deadlines without sleeping.

#include <chrono>
#include <functional>

namespace sorvane {

using SteadyTimePoint = std::chrono::steady_clock::time_point;
// An empty source means std::chrono::steady_clock.
using SteadyTimeSource = std::function<SteadyTimePoint()>;

inline SteadyTimePoint ReadSteady(const SteadyTimeSource& source) {
  return source ? source() : std::chrono::steady_clock::now();
}

// Whole milliseconds of a duration, truncated toward zero.
inline int64_t WholeMs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace sorvane
