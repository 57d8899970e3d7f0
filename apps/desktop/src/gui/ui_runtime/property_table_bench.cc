// A tick's pass over a window's kept properties: 120 of them, found by name
// in the same order each pass (a few only on every other pass), with the
// caches stirred between passes as 16 ms of other work stirs them. The
// table against the anchor, a hash map keyed by the two names as the
// window's backend kept them before; both run alternately in one loop and
// see the same load. "ratio" is the table's pass over the anchor's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gui/ui_runtime/property_table.h"

namespace brennvale::ui {
namespace {

using Clock = std::chrono::steady_clock;

struct PairHash {
  using is_transparent = void;
  template <typename K>
  size_t operator()(const K& k) const {
    const size_t a = std::hash<std::string_view>()(k.first), b = std::hash<std::string_view>()(k.second);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};
struct PairEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::string_view(a.second) == std::string_view(b.second) &&
           std::string_view(a.first) == std::string_view(b.first);
  }
};
using Anchor = std::unordered_map<std::pair<std::string, std::string>, int64_t, PairHash, PairEqual>;
using View = std::pair<std::string_view, std::string_view>;

std::vector<std::pair<std::string, std::string>> Names() {
  static const char* const kStems[] = {"control_bar", "display_tab", "remote_cursor", "privacy", "microphone",
                                       "resolution", "session", "toolbar"};
  std::vector<std::pair<std::string, std::string>> names;
  for (int i = 0; i < 120; ++i) {
    names.emplace_back(i % 10 == 0 ? "Theme" : "", std::string(kStems[i % 8]) + "_property_" + std::to_string(i));
  }
  return names;
}

// Walks 16 MB so that what the pass touches is no longer in the caches.
void Stir(std::vector<uint64_t>& buffer) {
  for (size_t i = 0; i < buffer.size(); i += 8) buffer[i] += i;
  benchmark::DoNotOptimize(buffer.data());
}

void BM_PropertyPassAfterOtherWork(benchmark::State& state) {
  const std::vector<std::pair<std::string, std::string>> names = Names();
  PropertyTable<int64_t> table;
  Anchor anchor;
  for (size_t i = 0; i < names.size(); ++i) {
    table.Put(names[i].first, names[i].second, static_cast<int64_t>(i));
    anchor.emplace(names[i], static_cast<int64_t>(i));
  }
  std::vector<uint64_t> buffer(16 << 17);
  Clock::duration table_time{}, anchor_time{};
  int64_t sum = 0;
  uint64_t pass = 0;
  for (auto _ : state) {
    ++pass;
    Stir(buffer);
    auto start = Clock::now();
    for (size_t i = 0; i < names.size(); ++i) {
      if (i % 16 == 5 && pass % 2) continue;
      if (const int64_t* held = table.Find(names[i].first, names[i].second)) sum += *held;
    }
    table_time += Clock::now() - start;
    Stir(buffer);
    start = Clock::now();
    for (size_t i = 0; i < names.size(); ++i) {
      if (i % 16 == 5 && pass % 2) continue;
      if (const auto it = anchor.find(View{names[i].first, names[i].second}); it != anchor.end()) sum += it->second;
    }
    anchor_time += Clock::now() - start;
  }
  benchmark::DoNotOptimize(sum);
  const double n = static_cast<double>(state.iterations());
  const double table_us = std::chrono::duration<double, std::micro>(table_time).count() / n;
  const double anchor_us = std::chrono::duration<double, std::micro>(anchor_time).count() / n;
  state.counters["table_us"] = table_us;
  state.counters["anchor_us"] = anchor_us;
  state.counters["ratio"] = anchor_us > 0 ? table_us / anchor_us : 0;
}
BENCHMARK(BM_PropertyPassAfterOtherWork)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brennvale::ui
