// The gallery's live side in a Release build, each against its anchor in
// the same loop (both alternate and see the same load; "ratio" is the
// measured work over the anchor):
// - a wall rebuild with 100 devices of which the 6 on the shown page are
//   connected with live pictures (frames unchanged, as between two host
//   frames) against a rebuild of an empty wall;
// - a tile picture taken on the UI thread for a new 640 x 360 or 1920 x 1080
//   frame (the decode thread already made its preview) against a memcpy of
//   that frame's bytes;
// - the decode thread's preview of such a frame for a 400-pixel tile
//   (scaled and converted to RGBA) against the same memcpy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/gallery/gallery_previews.h"
#include "gui/gallery/gallery_sync.h"
#include "gui/gallery/testing/gallery_sessions_stand_in.h"
#include "gui/ui_runtime/memory_backend.h"
#include "recent_connections/larvion_groups.h"
#include "runtime/remote_session.h"

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;
using Session = gui_detail::RemoteSession;

class MemoryFactory : public ui::BackendFactory {
 public:
  std::unique_ptr<ui::ComponentBackend> Create(std::string_view component) override {
    return std::make_unique<ui::MemoryBackend>(std::string(component));
  }
};

// A new frame of one shade through the decode thread's preview step, for
// a tile of `longest` pixels.
void PutFrame(Session& session, uint32_t width, uint32_t height, uint8_t shade, int32_t longest = 400) {
  const std::vector<uint8_t> bytes(size_t(width) * height * 3 / 2, shade);
  SorvaneVideoFrame frame{};
  frame.data = bytes.data();
  frame.size = bytes.size();
  frame.width = width;
  frame.height = height;
  session.BuildPreview(frame, nullptr, width, height, {}, longest, Clock::now(), 0);
}

std::shared_ptr<Session> LiveSession(const std::string& id) {
  auto session = std::make_shared<Session>();
  session->remote_id = id;
  session->status = 1;
  session->connected = true;
  return session;
}

// One hub window with its wall, the previews hooked in as the application does.
struct Wall {
  explicit Wall(int devices, int live) {
    hub = ui::MainWindow::create(factory);
    hub->set_larvion_mode(true);
    hub->set_gallery_tiles(tiles);
    hub->set_wall_columns(3);
    hub->set_wall_rows(2);
    for (int i = 0; i < devices; ++i) AddToWall(workspace, std::to_string(100000000 + i), "");
    for (int i = 0; i < live; ++i) {
      const std::string key = std::to_string(100000000 + i);
      sessions.live.push_back({key, true, "", ""});
      live_sessions[key] = LiveSession(key);
      PutFrame(*live_sessions[key], 400, 224, 100);
    }
    sync = std::make_unique<GallerySync>(*hub, workspace, sessions, tiles);
    sync->before_rebuild = [this](Clock::time_point) { previews.BeginPass(); };
    sync->show_preview = [this](const std::string& key, bool, ui::GalleryTile& tile, Clock::time_point now) {
      const auto found = live_sessions.find(key);
      previews.ShowOn(tile, key, found == live_sessions.end() ? nullptr : found->second, {400, 224}, now,
                      sessions.language);
    };
    sync->after_rebuild = [this](Clock::time_point now, bool) { previews.EndPass(now); };
  }
  void Rebuild() {
    sync->Invalidate();
    sync->Sync(Clock::now(), true);
  }

  MemoryFactory factory;
  std::shared_ptr<ui::MainWindow> hub;
  std::shared_ptr<ui::VectorModel<ui::GalleryTile>> tiles = std::make_shared<ui::VectorModel<ui::GalleryTile>>();
  LarvionWorkspace workspace;
  testing::GallerySessionsStandIn sessions;
  std::map<std::string, std::shared_ptr<Session>> live_sessions;
  GalleryPreviews previews;
  std::unique_ptr<GallerySync> sync;
};

void BM_SyncGallery100Devices6Live(benchmark::State& state) {
  Wall full(100, 6);
  Wall empty(0, 0);
  full.Rebuild();
  empty.Rebuild();
  Clock::duration busy{}, anchor{};
  for (auto _ : state) {
    const auto start = Clock::now();
    full.Rebuild();
    const auto middle = Clock::now();
    empty.Rebuild();
    const auto end = Clock::now();
    busy += middle - start;
    anchor += end - middle;
  }
  const double n = static_cast<double>(state.iterations());
  const double busy_us = std::chrono::duration<double, std::micro>(busy).count() / n;
  const double anchor_us = std::chrono::duration<double, std::micro>(anchor).count() / n;
  state.counters["rebuild_us"] = busy_us;
  state.counters["empty_wall_us"] = anchor_us;
  state.counters["ratio"] = anchor_us > 0 ? busy_us / anchor_us : 0;
  state.counters["conversions"] = static_cast<double>(full.previews.conversions());
}
BENCHMARK(BM_SyncGallery100Devices6Live);

void BM_PreviewConversionPerNewFrame(benchmark::State& state) {
  const uint32_t kWidth = uint32_t(state.range(0)), kHeight = uint32_t(state.range(1));
  auto session = LiveSession("123456789");
  GalleryPreviews previews;
  const std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 3 / 2, 7);
  std::vector<uint8_t> copy(frame.size());
  Clock::duration convert{}, anchor{};
  uint8_t shade = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PutFrame(*session, kWidth, kHeight, ++shade);
    state.ResumeTiming();
    ui::GalleryTile tile;
    const auto start = Clock::now();
    previews.BeginPass();
    previews.ShowOn(tile, "123456789", session, {400, 224}, start, 0);
    benchmark::DoNotOptimize(std::as_const(tile.video_frame.rgba).data());
    const auto middle = Clock::now();
    std::memcpy(copy.data(), frame.data(), copy.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto end = Clock::now();
    convert += middle - start;
    anchor += end - middle;
  }
  const double n = static_cast<double>(state.iterations());
  const double convert_us = std::chrono::duration<double, std::micro>(convert).count() / n;
  const double anchor_us = std::chrono::duration<double, std::micro>(anchor).count() / n;
  state.counters["conversion_us"] = convert_us;
  state.counters["memcpy_us"] = anchor_us;
  state.counters["ratio"] = anchor_us > 0 ? convert_us / anchor_us : 0;
  state.counters["conversions"] = static_cast<double>(previews.conversions()) / n;
}
BENCHMARK(BM_PreviewConversionPerNewFrame)->Args({640, 360})->Args({1920, 1080});

void BM_PreviewBuildOnTheDecodeThread(benchmark::State& state) {
  const uint32_t kWidth = uint32_t(state.range(0)), kHeight = uint32_t(state.range(1));
  auto session = LiveSession("123456789");
  std::vector<uint8_t> bytes(size_t(kWidth) * kHeight * 3 / 2, 90);
  std::vector<uint8_t> copy(bytes.size());
  SorvaneVideoFrame frame{};
  frame.data = bytes.data();
  frame.size = bytes.size();
  frame.width = kWidth;
  frame.height = kHeight;
  Clock::duration build{}, anchor{};
  for (auto _ : state) {
    const auto start = Clock::now();
    session->BuildPreview(frame, nullptr, kWidth, kHeight, {}, 400, start, 0);
    const auto middle = Clock::now();
    std::memcpy(copy.data(), bytes.data(), copy.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto end = Clock::now();
    build += middle - start;
    anchor += end - middle;
  }
  const double n = static_cast<double>(state.iterations());
  const double build_us = std::chrono::duration<double, std::micro>(build).count() / n;
  const double anchor_us = std::chrono::duration<double, std::micro>(anchor).count() / n;
  state.counters["build_us"] = build_us;
  state.counters["memcpy_us"] = anchor_us;
  state.counters["ratio"] = anchor_us > 0 ? build_us / anchor_us : 0;
}
BENCHMARK(BM_PreviewBuildOnTheDecodeThread)->Args({640, 360})->Args({1920, 1080});

}  // namespace
}  // namespace brennvale
