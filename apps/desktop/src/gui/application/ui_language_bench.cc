// A full language switch: every settings-page and banner text rewritten on
// the main window and every settings-page text on the gallery window, in
// memory-held windows. The anchor replays the same property writes with the
// texts already at hand, so "ratio" is the switch's cost over the bare
// writes; both run alternately in one loop and see the same load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "gui/application/gui_application.h"
#include "gui/ui_runtime/memory_backend.h"

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps the writes of one switch for the anchor to replay.
class CapturingBackend : public ui::MemoryBackend {
 public:
  CapturingBackend() : MemoryBackend("MainWindow") {}
  void SetProperty(std::string_view global, std::string_view name, const ui::Value& value) override {
    writes.emplace_back(std::string(global), std::string(name), value);
    MemoryBackend::SetProperty(global, name, value);
  }
  std::vector<std::tuple<std::string, std::string, ui::Value>> writes;
};

void Switch(ui::ComponentBackend& main_window, ui::ComponentBackend& gallery_window, int32_t language) {
  GuiApplication::SyncSettingsPage(main_window, language);
  GuiApplication::SyncControlledBanner(main_window, language);
  GuiApplication::SyncSettingsPage(gallery_window, language);
}

void BM_LanguageSwitch(benchmark::State& state) {
  const int32_t languages[2] = {kLanguageGerman, kLanguageJapanese};
  std::vector<std::tuple<std::string, std::string, ui::Value>> replay[2];
  for (int i = 0; i < 2; ++i) {
    CapturingBackend main_capture, gallery_capture;
    Switch(main_capture, gallery_capture, languages[i]);
    replay[i] = main_capture.writes;
    replay[i].insert(replay[i].end(), gallery_capture.writes.begin(), gallery_capture.writes.end());
  }
  ui::MemoryBackend main_window("MainWindow"), gallery_window("MainWindow"), anchor_window("MainWindow");
  Clock::duration switch_time{}, anchor_time{};
  int next = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Switch(main_window, gallery_window, languages[next]);
    const auto middle = Clock::now();
    for (const auto& [global, name, value] : replay[next]) anchor_window.SetProperty(global, name, value);
    const auto end = Clock::now();
    switch_time += middle - start;
    anchor_time += end - middle;
    next ^= 1;
  }
  const double n = static_cast<double>(state.iterations());
  const double switch_us = std::chrono::duration<double, std::micro>(switch_time).count() / n;
  const double anchor_us = std::chrono::duration<double, std::micro>(anchor_time).count() / n;
  state.counters["switch_us"] = switch_us;
  state.counters["writes_us"] = anchor_us;
  state.counters["writes"] = static_cast<double>(replay[0].size());
  state.counters["ratio"] = anchor_us > 0 ? switch_us / anchor_us : 0;
}
BENCHMARK(BM_LanguageSwitch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brennvale
