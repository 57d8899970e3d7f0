// What creating a main window instance costs once the markup is compiled
// (the host compiles each root once per process), and what writing a value
// the property already holds, reading one back and asking for the window's
// state cost, against one property write on an existing instance measured
// in the same run as the anchor.
#include <benchmark/benchmark.h>
#include <node_api.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "gui/ui/main_window.h"
#include "gui/ui_runtime/node_runtime_bindings.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

double g_anchor_ns = 0;
double g_main_ns = 0;

void BM_MainWindowPropertyWrite(benchmark::State& state) {
  auto window = MainWindow::create();
  if (!window) {
    state.SkipWithError("the window could not be created");
    return;
  }
  int i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) window->set_update_server_host(std::to_string(++i));
  if (i) g_anchor_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / i;
}
BENCHMARK(BM_MainWindowPropertyWrite);

// A write of the value the property already holds: the periodic sync
// writes many of those, and each costs a read instead of a write.
void BM_MainWindowRepeatedWrite(benchmark::State& state) {
  auto window = MainWindow::create();
  if (!window) return state.SkipWithError("the window could not be created");
  window->set_update_server_host("updates.example");
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    window->set_update_server_host("updates.example");
    ++n;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
  if (g_anchor_ns > 0) state.counters["x_anchor"] = ns / g_anchor_ns;
}
BENCHMARK(BM_MainWindowRepeatedWrite);

// What the application's periodic sync pays per property it reads back and
// per window state it asks for.
void BM_MainWindowPropertyRead(benchmark::State& state) {
  auto window = MainWindow::create();
  if (!window) return state.SkipWithError("the window could not be created");
  window->set_update_server_host("updates.example");
  for (auto _ : state) benchmark::DoNotOptimize(window->get_update_server_host());
}
BENCHMARK(BM_MainWindowPropertyRead);

void BM_MainWindowVisibleFlag(benchmark::State& state) {
  auto window = MainWindow::create();
  if (!window) return state.SkipWithError("the window could not be created");
  for (auto _ : state) benchmark::DoNotOptimize(window->window().is_visible());
}
BENCHMARK(BM_MainWindowVisibleFlag);

void BM_CreateMainWindow(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    auto window = MainWindow::create();
    if (!window) {
      state.SkipWithError("the window could not be created");
      break;
    }
    window.reset();
    ++n;
  }
  if (n) g_main_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
  if (g_anchor_ns > 0) state.counters["x_anchor"] = g_main_ns / g_anchor_ns;
}
BENCHMARK(BM_CreateMainWindow)->Unit(benchmark::kMillisecond)->Iterations(20);

int RunBenchmarks(int argc, char** argv) {
  if (!StartUi()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_anchor_ns > 0 && g_main_ns > 0) {
    std::printf("main window creation: %.2f ms, %.0fx one property write (%.2f us)\n", g_main_ns / 1e6,
                g_main_ns / g_anchor_ns, g_anchor_ns / 1e3);
  }
  return 0;
}

napi_value Init(napi_env env, napi_value exports) { return MakeHostExports(env, exports, RunBenchmarks); }

}  // namespace
}  // namespace brennvale::ui

NAPI_MODULE(NODE_GYP_MODULE_NAME, brennvale::ui::Init)
