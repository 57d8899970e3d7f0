// Costs of driving real windows from C++: property writes, callback round
// trips, list row changes, a preview image hand-over, and the latency from
// an X input event to the C++ callback. Runs inside the GUI host.
#include <benchmark/benchmark.h>
#include <node_api.h>

#include <chrono>
#include <string>
#include <vector>

#include "gui/ui/runtime_test_window.h"
#include "gui/ui_runtime/node_runtime_bindings.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

void BM_PropertyWrite(benchmark::State& state) {
  auto window = RuntimeTestWindow::create();
  int i = 0;
  for (auto _ : state) window->set_counter(++i);
}
BENCHMARK(BM_PropertyWrite);

void BM_CallbackRoundTrip(benchmark::State& state) {
  auto window = RuntimeTestWindow::create();
  window->on_clicked([](int counter) { return SharedString(counter % 2 ? "odd" : "even"); });
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(window->invoke_clicked(++i));
}
BENCHMARK(BM_CallbackRoundTrip);

void BM_MarkupFunctionCall(benchmark::State& state) {
  auto window = RuntimeTestWindow::create();
  auto gallery = window->global<GalleryStrings>();
  gallery.set_language(2);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(gallery.invoke_device_count_text(++i));
}
BENCHMARK(BM_MarkupFunctionCall);

// A 100-row shared model where one row changes per iteration: only that
// row goes to the window.
void BM_ModelRowChange(benchmark::State& state) {
  auto window = RuntimeTestWindow::create();
  auto rows = std::make_shared<VectorModel<SharedString>>(std::vector<SharedString>(100, "row"));
  window->set_rows(rows);
  size_t i = 0;
  for (auto _ : state) {
    rows->set_row_data(i % 100, "changed " + std::to_string(i));
    ++i;
  }
  if (window->get_rows().size() != 100) state.SkipWithError("the window lost rows");
}
BENCHMARK(BM_ModelRowChange);

void BM_PreviewImageHandOver(benchmark::State& state) {
  auto window = RuntimeTestWindow::create();
  Image image{320, 180, std::vector<uint8_t>(320 * 180 * 4, 0x80)};
  for (auto _ : state) {
    image.rgba[0]++;
    window->set_preview(image);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.rgba.size()));
}
BENCHMARK(BM_PreviewImageHandOver);

// From the moment the X server holds the click to the C++ callback.
void BM_ClickToCallbackLatency(benchmark::State& state) {
  auto window = RuntimeTestWindow::create();
  if (!testing::ShowAtOrigin(*window, {300, 170, 0xF8FAFC, "window background"})) {
    state.SkipWithError("the window never showed");
    return;
  }
  int clicks = 0;
  window->on_clicked([&](int) {
    ++clicks;
    return SharedString();
  });
  for (auto _ : state) {
    const int before = clicks;
    if (!testing::RunXdotool({"mousemove", "50", "25", "click", "1"})) {
      state.SkipWithError("xdotool failed");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!testing::PumpUntil([&] { return clicks > before; })) {
      state.SkipWithError("click did not arrive");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_ClickToCallbackLatency)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

int RunBenchmarks(int argc, char** argv) {
  if (!StartUi()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

napi_value Init(napi_env env, napi_value exports) { return MakeHostExports(env, exports, RunBenchmarks); }

}  // namespace
}  // namespace brennvale::ui

NAPI_MODULE(NODE_GYP_MODULE_NAME, brennvale::ui::Init)
