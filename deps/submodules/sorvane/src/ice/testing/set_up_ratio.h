#pragma once

// The set-up time with eight STUN servers, some of them silent, against the
// same set-up with one answering server, as a benchmark's manual time and
// its "ratio" counter. Each measure answers seconds, negative when the
// agents did not connect.

#include <benchmark/benchmark.h>

#include <functional>

namespace sorvane::testing {

inline void MeasureEightServerRatio(benchmark::State& state, const std::function<double()>& with_one,
                                    const std::function<double()>& with_eight) {
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    const double one = with_one();
    const double eight = with_eight();
    if (one < 0 || eight < 0) {
      state.SkipWithError("agents did not connect");
      return;
    }
    anchor += one;
    ours += eight;
    state.SetIterationTime(eight);
  }
  state.counters["anchor_ms"] = anchor * 1000 / double(state.iterations());
  state.counters["ratio"] = anchor > 0 ? ours / anchor : 0;
}

}  // namespace sorvane::testing
