// The notices' share of a tick. The anchor is the same pass with nothing
// to tell (no clipboard notice, no transfer). Measured: a clipboard receive
// in progress and 40 running transfers whose progress moves every pass,
// each pass a full transfer rebuild. Both run alternately in one loop and
// see the same load; "ratio" is the busy pass over the empty one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "gui/notices/notice_windows.h"
#include "gui/notices/testing/listed_notice_environment.h"
#include "gui/ui_runtime/memory_backend.h"

namespace brennvale {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An alias a device may have, and cancels the manager refuses.
class BenchEnvironment : public testing::ListedNoticeEnvironment {
 public:
  BenchEnvironment() {
    alias = "Office";
    cancel_accepted = false;
  }
};

struct Notices {
  explicit Notices(BenchEnvironment& env, SteadyClock::time_point* now)
      : windows({transfers, transfer_window, clipboard_window}, env, &factory, [now] { return *now; }) {}
  ui::MemoryBackendFactory factory;
  std::map<uint32_t, TransferNotice> transfers;
  TransferNoticeWindow transfer_window;
  ClipboardNoticeWindow clipboard_window;
  NoticeWindows windows;
};

void BM_NoticeSync(benchmark::State& state) {
  SteadyClock::time_point now = SteadyClock::now();
  BenchEnvironment empty_env, busy_env;
  clipboard::ClipboardNotice receive;
  receive.id = 1;
  receive.state = 0;
  receive.file_name = "clip.bin";
  receive.file_count = 4;
  receive.total_bytes = 1 << 30;
  receive.created = receive.updated = now - 1s;
  busy_env.notice = receive;
  for (uint32_t i = 1; i <= 40; ++i) {
    TransferStatus s;
    s.transfer_id = i;
    s.name = "file-" + std::to_string(i) + ".bin";
    s.peer_id = "123456789";
    s.state = TransferStatus::kSending;
    s.bytes_total = 1 << 30;
    s.rate_bps = 80'000'000;
    busy_env.transfers.push_back(s);
  }
  Notices empty(empty_env, &now), busy(busy_env, &now);
  SteadyClock::duration empty_time{}, busy_time{};
  for (auto _ : state) {
    // Past the rebuild interval: every pass is a full one.
    now += 151ms;
    for (TransferStatus& s : busy_env.transfers) s.bytes_done += 1 << 20;
    busy_env.notice->bytes_done += 1 << 20;
    const auto start = SteadyClock::now();
    empty.windows.Sync();
    const auto middle = SteadyClock::now();
    busy.windows.Sync();
    const auto end = SteadyClock::now();
    empty_time += middle - start;
    busy_time += end - middle;
  }
  const double n = static_cast<double>(state.iterations());
  const double empty_us = std::chrono::duration<double, std::micro>(empty_time).count() / n;
  const double busy_us = std::chrono::duration<double, std::micro>(busy_time).count() / n;
  state.counters["empty_tick_us"] = empty_us;
  state.counters["notice_tick_us"] = busy_us;
  state.counters["ratio"] = empty_us > 0 ? busy_us / empty_us : 0;
}
BENCHMARK(BM_NoticeSync)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brennvale
