#pragma once

// The glass-to-glass meter of the benchmarks: every new frame the
// controller's screen shows while the host's stamp probe paints, read off
// that screen about a millisecond apart (stamp_reader.h).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

// Brings Xlib, whose macros (Bool, None) clash with the program's own names:
// include this header last.
#include "tests/program/testing/stamp_reader.h"

namespace brennvale::bench {

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(std::floor(p * double(v.size() - 1) + 0.5)));
  return v[i];
}

struct FrameFigures {
  double g2g_median = NAN, g2g_p95 = NAN;
  double fps = NAN, torn = NAN;
  // Stretches of more than kFreeze without a new frame (from the watch's
  // start, between frames, and to its end), and the longest stretch.
  int freezes = 0;
  double longest_still_ms = NAN;
  static constexpr double kFreeze = 500;
};

// What the controller shows over `duration`: glass-to-glass from each new
// stamp's paint time to the first read that shows it, new frames a second,
// the share caught torn (top and bottom rows from different frames), and
// its freezes.
inline void WatchFrames(testing::StampReader& controller, std::chrono::steady_clock::duration duration,
                        FrameFigures* f) {
  using Clock = std::chrono::steady_clock;
  std::set<uint32_t> seen;
  std::vector<double> ages;
  int torn = 0;
  const auto start = Clock::now(), end = start + duration;
  auto last_new = start;
  double longest = 0;
  const auto still_until = [&](Clock::time_point t) {
    const double ms = std::chrono::duration<double, std::milli>(t - last_new).count();
    longest = std::max(longest, ms);
    if (ms > FrameFigures::kFreeze) ++f->freezes;
  };
  f->freezes = 0;
  while (Clock::now() < end) {
    const auto top = controller.Read(false);
    const uint32_t now = testing::MonotonicMs();
    if (!top || seen.count(top->frame)) continue;
    still_until(Clock::now());
    last_new = Clock::now();
    seen.insert(top->frame);
    ages.push_back(double(testing::StampAge(*top, now)));
    const auto bottom = controller.Read(true);
    const auto again = controller.Read(false);
    if (bottom && again && *again == *top && !(*bottom == *top)) ++torn;
  }
  still_until(Clock::now());
  f->g2g_median = Percentile(ages, 0.5);
  f->g2g_p95 = Percentile(ages, 0.95);
  f->fps = double(seen.size()) / std::chrono::duration<double>(duration).count();
  f->torn = seen.empty() ? NAN : 100.0 * torn / double(seen.size());
  f->longest_still_ms = longest;
}

}  // namespace brennvale::bench
