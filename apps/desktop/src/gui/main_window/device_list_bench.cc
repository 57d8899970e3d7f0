// The home page's device list over 500 recent devices, in memory-held
// windows: a pass that finds nothing changed against the anchor, a pass
// after one device's alias changed (the rows are rebuilt and one row is
// sent). Both run alternately in one loop and see the same load; "ratio"
// is the unchanged pass over the anchor, and "rebuilds" counts the row
// builds per unchanged pass (0: none).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/main_window/device_list.h"
#include "gui/ui_runtime/memory_backend.h"

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;

class BenchSource : public DeviceListSource {
 public:
  explicit BenchSource(int count) {
    for (int i = 0; i < count; ++i) {
      runtime::RecentRecord r;
      r.remote_id = std::to_string(100000000 + i);
      r.host_name = "host-" + std::to_string(i);
      r.platform = 3;
      r.connected_at = 1780000000 + i;
      records.push_back(r);
      aliases[r.remote_id] = "Device " + std::to_string(i);
      if (i % 7 == 0) members.emplace_back(r.remote_id, i % 2 ? "Office" : "Home");
    }
  }
  std::string LocalDeviceId() override { return "123456789"; }
  std::string LocalPassword() override { return "Ab12cd"; }
  std::string LanPassword() override { return {}; }
  bool PasswordChangePending() override { return false; }
  Signalling SignalState() override { return {true, true, true, 1}; }
  int32_t VersionCheckState() override { return 2; }
  bool HasActiveSessions() override { return false; }
  std::optional<std::string> TakeNotice() override { return std::nullopt; }
  const std::vector<runtime::RecentRecord>& Records() override { return records; }
  uint64_t RecordsRevision() override { return 1; }
  bool Online(const std::string& id) override { return id.back() == '3'; }
  bool InSession(const std::string&) override { return false; }
  std::string Alias(const runtime::RecentRecord& r) override { return aliases[r.remote_id]; }
  bool SavePreviews() override { return false; }
  bool LoadPreview(const runtime::RecentRecord&, int32_t, int32_t, runtime::PreviewPixels*) override { return false; }
  std::vector<std::string> GroupNames() override { return {"Office", "Home"}; }
  std::vector<std::pair<std::string, std::string>> Memberships() override { return members; }
  int32_t Language() override { return 1; }
  std::string AppVersion() override { return "1.0.0"; }

  std::vector<runtime::RecentRecord> records;
  std::map<std::string, std::string> aliases;
  std::vector<std::pair<std::string, std::string>> members;
};

void BM_DeviceList500(benchmark::State& state) {
  BenchSource source(500);
  ui::MemoryBackendFactory factory;
  auto main_window = ui::MainWindow::create(factory);
  auto hub_window = ui::MainWindow::create(factory);
  main_window->set_device_preview_width(124);
  main_window->set_device_preview_height(88);
  auto model = std::make_shared<ui::VectorModel<ui::RecentConnection>>();
  DeviceListSync list(source, *main_window, *hub_window, model);
  auto now = Clock::now();
  list.Sync(now);
  Clock::duration unchanged{}, changed{};
  uint64_t unchanged_rebuilds = 0;
  int flip = 0;
  for (auto _ : state) {
    // The anchor: one alias differs from the last pass.
    source.aliases["100000250"] = (flip ^= 1) ? "Renamed" : "Device 250";
    auto start = Clock::now();
    list.Sync(now += std::chrono::milliseconds(16));
    auto middle = Clock::now();
    const uint64_t before = list.rebuilds();
    list.Sync(now += std::chrono::milliseconds(16));
    auto end = Clock::now();
    unchanged_rebuilds += list.rebuilds() - before;
    changed += middle - start;
    unchanged += end - middle;
  }
  const double n = static_cast<double>(state.iterations());
  const double unchanged_us = std::chrono::duration<double, std::micro>(unchanged).count() / n;
  const double changed_us = std::chrono::duration<double, std::micro>(changed).count() / n;
  state.counters["unchanged_us"] = unchanged_us;
  state.counters["after_change_us"] = changed_us;
  state.counters["ratio"] = changed_us > 0 ? unchanged_us / changed_us : 0;
  state.counters["rebuilds"] = static_cast<double>(unchanged_rebuilds) / n;
  state.counters["rows"] = static_cast<double>(model->RowCount());
}
BENCHMARK(BM_DeviceList500)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brennvale
