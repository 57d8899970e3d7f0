// The saved window geometry: reading the file, the placement plan against a
// table of displays, the two-pass confirmation and the save, on in-memory
// windows driven by the application's own start-up and ticks.
#include "gui/application/window_placement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "audio/testing/log_capture.h"
#include "gui/application/gui_application.h"
#include "gui/application/ui_state.h"
#include "gui/main_loop/testing/fake_main_loop.h"
#include "gui/stream/view/testing/stream_view_host.h"
#include "gui/ui_runtime/memory_backend.h"
#include "logging/app_logger.h"
#include "shell/testing/instance_locks.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using Pair = std::pair<int32_t, int32_t>;
using Placement = GuiApplication::UiState::WindowPlacement;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- The file ----

TEST(WindowGeometryFileTest, ReadsClampsAndDefaults) {
  struct Row {
    const char* what;
    const char* text;
    int32_t width, height;
    bool fullscreen, maximized;
    std::optional<float> tile_width, focus_rail_height;
  };
  const Row rows[] = {
      {"empty object gives the defaults", "{}", 960, 720, false, false, 216.f, 70.875f},
      {"too narrow and too high", R"({"width":100,"height":10000})", 640, 4320, false, false, 216.f, 70.875f},
      {"too wide and too low", R"({"width":100000,"height":100})", 7680, 486, false, false, 216.f, 70.875f},
      {"fractional size is cut", R"({"width":1000.9,"height":600.2})", 1000, 600, false, false, 216.f, 70.875f},
      {"maximized needs version 2", R"({"maximized":true,"version":1})", 960, 720, false, false, 216.f, 70.875f},
      {"maximized without a version", R"({"maximized":true})", 960, 720, false, false, 216.f, 70.875f},
      {"maximized at version 2", R"({"maximized":true,"version":2})", 960, 720, false, true, 216.f, 70.875f},
      {"full screen at any version", R"({"fullscreen":true,"version":1})", 960, 720, true, false, 216.f, 70.875f},
      {"narrow tiles are raised", R"({"tile_width":100})", 960, 720, false, false, 184.f, 70.875f},
      {"wide tiles are kept", R"({"tile_width":300.5})", 960, 720, false, false, 300.5f, 70.875f},
      {"low focus rail is raised", R"({"focus_rail_height":20})", 960, 720, false, false, 216.f, 54.f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<SavedWindowGeometry> g = ParseWindowGeometry(row.text);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->width, row.width);
    EXPECT_EQ(g->height, row.height);
    EXPECT_EQ(g->fullscreen, row.fullscreen);
    EXPECT_EQ(g->maximized, row.maximized);
    EXPECT_EQ(g->tile_width, row.tile_width);
    EXPECT_EQ(g->focus_rail_height, row.focus_rail_height);
    EXPECT_FALSE(g->connection_position.has_value());
    EXPECT_FALSE(g->wall_position.has_value());
  }
}

TEST(WindowGeometryFileTest, PositionsAreReadOnlyWithTheirXKey) {
  const auto g = ParseWindowGeometry(R"({"connection_x":10.5,"connection_y":-20,"wall_x":1300,"wall_y":40})");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->connection_position, std::make_pair(10.5, -20.0));
  EXPECT_EQ(g->wall_position, std::make_pair(1300.0, 40.0));
  const auto only_y = ParseWindowGeometry(R"({"connection_y":5,"wall_y":7})");
  ASSERT_TRUE(only_y.has_value());
  EXPECT_FALSE(only_y->connection_position.has_value());
  EXPECT_FALSE(only_y->wall_position.has_value());
}

// The parser refuses numbers beyond a double's range, so a non-finite tile
// width or focus rail reaches nothing: the whole file is malformed.
TEST(WindowGeometryFileTest, MalformedTextsAreRefused) {
  for (const char* text : {"", "{", "[1,2]", "7", R"({"tile_width":1e999})", R"({"focus_rail_height":-1e999})",
                           R"({"tile_width":NaN})", R"({"width":"wide"})", R"({"maximized":1})",
                           R"({"connection_x":5})", R"({"wall_x":5,"wall_y":null})", R"({"tile_width":"big"})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseWindowGeometry(text).has_value());
  }
}

TEST(WindowGeometryFileTest, WritesCompactSortedVersion2AndReadsBack) {
  SavedWindowGeometry g;
  g.width = 1200;
  g.height = 700;
  g.maximized = true;
  g.tile_width = 250.f;
  g.connection_position = std::make_pair(120.0, 80.0);
  g.wall_position = std::make_pair(-300.5, 10.0);
  const std::string text = SerializeWindowGeometry(g);
  EXPECT_EQ(text,
            R"({"connection_x":120.0,"connection_y":80.0,"focus_rail_height":70.875,"fullscreen":false,)"
            R"("height":700,"maximized":true,"tile_width":250.0,"version":2,"wall_x":-300.5,"wall_y":10.0,"width":1200})");
  const auto back = ParseWindowGeometry(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 1200);
  EXPECT_EQ(back->height, 700);
  EXPECT_TRUE(back->maximized);
  EXPECT_EQ(back->tile_width, 250.f);
  EXPECT_EQ(back->connection_position, g.connection_position);
  EXPECT_EQ(back->wall_position, g.wall_position);
}

// ---- The plan ----

TEST(PlanPlacementTest, KeepsVisiblePositionsAndFitsTheOthersOntoTheFirstDisplay) {
  const std::vector<DisplayArea> one{{0, 0, 1280, 800}};
  const std::vector<DisplayArea> two{{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
  struct Row {
    const char* what;
    std::vector<DisplayArea> displays;
    bool gallery;
    float scale;
    std::optional<Pair> saved_size;
    std::optional<Pair> position;
    int32_t width, height;
    std::optional<Pair> placed;
  };
  // The main window asks for 900 x 580, the gallery for 900 x 448.
  const Row rows[] = {
      {"no position: only the size", one, false, 1, std::nullopt, std::nullopt, 900, 580, std::nullopt},
      {"on the first display", one, false, 1, std::nullopt, Pair{100, 100}, 900, 580, Pair{100, 100}},
      {"on the second display", two, false, 1, std::nullopt, Pair{1500, 200}, 900, 580, Pair{1500, 200}},
      {"second display detached: onto the first", one, false, 1, std::nullopt, Pair{1500, 200}, 900, 580,
       Pair{380, 200}},
      {"61 px left on the display", one, false, 1, std::nullopt, Pair{1219, 0}, 900, 580, Pair{1219, 0}},
      {"only 60 px left on the display", one, false, 1, std::nullopt, Pair{1220, 0}, 900, 580, Pair{380, 0}},
      {"61 px of the window on the display", one, false, 1, std::nullopt, Pair{-839, 10}, 900, 580, Pair{-839, 10}},
      {"60 px of the window on the display", one, false, 1, std::nullopt, Pair{-840, 10}, 900, 580, Pair{0, 10}},
      {"top 60 px above the bottom", one, false, 1, std::nullopt, Pair{10, 740}, 900, 580, Pair{10, 740}},
      {"top nearer the bottom", one, false, 1, std::nullopt, Pair{10, 741}, 900, 580, Pair{10, 220}},
      {"above the display", one, false, 1, std::nullopt, Pair{10, -1}, 900, 580, Pair{10, 0}},
      {"no displays known: kept", {}, false, 1, std::nullopt, Pair{5000, 5000}, 900, 580, Pair{5000, 5000}},
      {"display without an area: kept", {{0, 0, 0, 0}}, false, 1, std::nullopt, Pair{5000, 5000}, 900, 580,
       Pair{5000, 5000}},
      {"gallery grows to its saved size", one, true, 1, Pair{1000, 700}, Pair{50, 50}, 1000, 700, Pair{50, 50}},
      {"gallery never below its preferred size", one, true, 1, Pair{640, 486}, Pair{50, 50}, 900, 486, Pair{50, 50}},
      {"gallery fitted into the usable area", one, true, 1, Pair{1600, 1200}, Pair{5000, 5000}, 1280, 768,
       Pair{0, 32}},
      {"at scale 2 sizes and areas double", one, false, 2, std::nullopt, Pair{2000, 1000}, 1800, 1160,
       Pair{2000, 1000}},
      {"at scale 2 a far position is fitted", one, false, 2, std::nullopt, Pair{2600, 100}, 1800, 1160,
       Pair{760, 100}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PlacementRequest request;
    request.gallery = row.gallery;
    request.scale = row.scale;
    request.preferred_width = 900;
    request.preferred_height = row.gallery ? 448 : 580;
    request.saved_size = row.saved_size;
    request.position = row.position;
    const PlacementPlan plan = PlanPlacement(request, row.displays);
    EXPECT_EQ(plan.width, row.width);
    EXPECT_EQ(plan.height, row.height);
    EXPECT_EQ(plan.position, row.placed);
  }
}

// ---- The application ----

class TableDisplays : public DisplayList {
 public:
  explicit TableDisplays(std::vector<DisplayArea> areas) : areas_(std::move(areas)) {}
  std::vector<DisplayArea> UsableAreas() override { return areas_; }

 private:
  std::vector<DisplayArea> areas_;
};

// A window that takes a size only after `lag` further size requests, or
// never with a negative lag, as a window system may.
class SlowWindow : public ui::MemoryBackend {
 public:
  SlowWindow(std::string component, float scale, int lag) : MemoryBackend(std::move(component)), lag_(lag) {
    set_scale_factor(scale);
  }
  void SetSize(float w, float h) override {
    if (lag_ < 0) return;
    pending_.push_back({w, h});
    if (static_cast<int>(pending_.size()) > lag_) {
      MemoryBackend::SetSize(pending_.front().first, pending_.front().second);
      pending_.erase(pending_.begin());
    }
  }

 private:
  int lag_;
  std::vector<std::pair<float, float>> pending_;
};

class SlowWindows : public ui::BackendFactory {
 public:
  float scale = 1;
  int lag = 0;
  std::unique_ptr<ui::ComponentBackend> Create(std::string_view component) override {
    return std::make_unique<SlowWindow>(std::string(component), scale, lag);
  }
};

// The markup's preferred sizes, which in-memory windows lack.
class PreferredSizes : public GuiApplication::UiHandlers {
 public:
  void SyncSettingsUi(GuiApplication& app, int window) override {
    auto& ui = *app.ui_state();
    auto& w = window == 0 ? *ui.main_window : *ui.hub_window;
    w.set_window_width(900);
    w.set_window_height(window == 0 ? 580 : 448);
  }
};

class WindowPlacementAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", temp_.Path().c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    // SDL starts on its display-less driver; the displays come from the test.
    setenv("SDL_VIDEO_DRIVER", "dummy", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    fs::create_directories(cache_);
    ConfigCenter config(cache_ / "config.ini");
    ASSERT_EQ(config.SetSignalServer("wss://127.0.0.1:9", ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(config.SetEnableSelfHosted(true), 0);
    ui::SetBackendFactory(windows_);
  }
  void TearDown() override {
    app_.reset();
    ui::SetBackendFactory(nullptr);
    // The application's single-instance locks, under a name of this run's own.
    testing::RemoveInstanceLocks("BvPlace" + std::to_string(getpid()));
  }

  void MakeApplication(std::vector<DisplayArea> displays = {{0, 0, 1280, 800}}) {
    auto loop = std::make_unique<testing::FakeMainLoop>();
    loop_ = loop.get();
    app_ = std::make_unique<GuiApplication>(nullptr, "BvPlace" + std::to_string(getpid()), ConfigCenter::Services{},
                                            std::move(loop), RuntimeServices{});
    app_->SetUiHandlers(std::make_unique<PreferredSizes>());
    app_->SetStreamViewPlatform(std::make_unique<app::testing::RecordingStreamViewPlatform>());
    app_->SetDisplayList(std::make_unique<TableDisplays>(std::move(displays)));
  }

  // Runs until quit after `ticks` ticks; `during` runs before every step.
  void RunFor(int ticks, std::function<void(int)> during = {}) {
    loop_->before_step = [this, ticks, during](int step) {
      if (during) during(step);
      if (step == ticks) app_->RequestQuit();
    };
    ASSERT_EQ(app_->Run(false), 0);
  }

  void WriteGeometry(const std::string& text) { std::ofstream(cache_ / kWindowGeometryFileName) << text; }
  GuiApplication::UiState& Ui() { return *app_->ui_state(); }

  testing::LogCapture log_;
  testing::TempDir temp_{"bv-place"};
  fs::path cache_ = temp_.Path() / ".cache" / "Tolvaren";
  std::shared_ptr<SlowWindows> windows_ = std::make_shared<SlowWindows>();
  testing::FakeMainLoop* loop_ = nullptr;
  std::unique_ptr<GuiApplication> app_;
};

TEST_F(WindowPlacementAppTest, StartUpRestoresTheSavedGeometryAndConfirmsTheMainWindow) {
  WriteGeometry(R"({"connection_x":120,"connection_y":80,"width":100,"height":10000,"maximized":true,)"
                R"("version":1,"tile_width":100,"focus_rail_height":60.5})");
  MakeApplication();
  std::optional<ui::WindowGeometry> main_at_first_tick;
  RunFor(6, [&](int step) {
    if (step == 0) {
      main_at_first_tick = Ui().main_window->window().geometry();
      EXPECT_EQ(Ui().window_geometry.windows[0].state, Placement::kPending) << "placed first before the ticks";
    }
    if (step == 5) {
      const auto& g = Ui().window_geometry;
      EXPECT_EQ(g.windows[0].state, Placement::kDone) << "two ticks saw the size applied";
      EXPECT_EQ(g.windows[1].size, Pair(640, 4320));
      EXPECT_FALSE(g.windows[1].maximized) << "a version 1 file does not zoom";
      EXPECT_FLOAT_EQ(Ui().hub_window->get_tile_width(), 184.f);
      EXPECT_FLOAT_EQ(Ui().hub_window->get_focus_rail_height(), 60.5f);
      const ui::WindowGeometry main = Ui().main_window->window().geometry();
      EXPECT_EQ(main.x, 120);
      EXPECT_EQ(main.y, 80);
      EXPECT_EQ(main.width, 900);
      EXPECT_EQ(main.height, 580);
    }
  });
  ASSERT_TRUE(main_at_first_tick.has_value());
  EXPECT_EQ(main_at_first_tick->x, 120) << "the logical position is set before the window shows";
  EXPECT_EQ(main_at_first_tick->y, 80 + kTitleBarHeight);
  EXPECT_EQ(log_.Count("Could not restore Larvion window state"), 0);
}

TEST_F(WindowPlacementAppTest, AMalformedFileIsReportedAndLeavesTheDefaults) {
  WriteGeometry(R"({"connection_x":120,"connection_y":80,"width":"wide"})");
  MakeApplication();
  RunFor(3, [&](int step) {
    if (step != 2) return;
    const auto& g = Ui().window_geometry;
    EXPECT_EQ(g.windows[0].state, Placement::kIdle) << "nothing to place";
    EXPECT_NE(g.windows[0].position, Pair(120, 80)) << "it follows the window, not the file";
    EXPECT_EQ(g.windows[1].size, Pair(960, 720));
    EXPECT_FALSE(g.windows[1].fullscreen);
    EXPECT_FALSE(g.windows[1].maximized);
  });
  EXPECT_TRUE(log_.WaitFor("Could not restore Larvion window state"));
}

TEST_F(WindowPlacementAppTest, WithoutAFileNothingIsPlacedAndTheShutdownWritesOne) {
  MakeApplication();
  RunFor(3, [&](int step) {
    if (step == 1) Ui().main_window->window().set_position(33, 44);
  });
  EXPECT_EQ(log_.Count("Could not restore"), 0);
  const auto saved = ParseWindowGeometry(ReadFile(cache_ / kWindowGeometryFileName));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->connection_position, std::make_pair(33.0, 44.0));
  EXPECT_EQ(saved->width, 960);
  EXPECT_EQ(saved->height, 720);
  EXPECT_FALSE(fs::exists(cache_ / (std::string(kWindowGeometryFileName) + ".tmp")));
}

TEST_F(WindowPlacementAppTest, AMovedMainWindowComesBackThereAfterARestart) {
  WriteGeometry(R"({"connection_x":10,"connection_y":20})");
  MakeApplication();
  RunFor(8, [&](int step) {
    if (step == 6) {
      ASSERT_EQ(Ui().window_geometry.windows[0].state, Placement::kIdle) << "placed and confirmed";
      Ui().main_window->window().set_position(300, 150);
    }
  });
  const std::string text = ReadFile(cache_ / kWindowGeometryFileName);
  EXPECT_NE(text.find(R"("version":2)"), std::string::npos) << text;
  app_.reset();
  MakeApplication();
  RunFor(6, [&](int step) {
    if (step != 5) return;
    const ui::WindowGeometry main = Ui().main_window->window().geometry();
    EXPECT_EQ(main.x, 300);
    EXPECT_EQ(main.y, 150);
  });
}

TEST_F(WindowPlacementAppTest, PositionsFollowTheScaleFactor) {
  windows_->scale = 2;
  WriteGeometry(R"({"connection_x":100,"connection_y":50.7})");
  MakeApplication({{0, 0, 1280, 800}});
  RunFor(6, [&](int step) {
    if (step != 5) return;
    const auto& record = Ui().window_geometry.windows[0];
    EXPECT_EQ(record.position, Pair(200, 101)) << "physical, cut to whole pixels";
    EXPECT_EQ(record.state, Placement::kDone);
    const ui::WindowGeometry physical = Ui().main_window->window().physical_geometry();
    EXPECT_EQ(physical.x, 200);
    EXPECT_EQ(physical.y, 101);
    EXPECT_EQ(physical.width, 1800);
    EXPECT_EQ(physical.height, 1160);
  });
  const auto saved = ParseWindowGeometry(ReadFile(cache_ / kWindowGeometryFileName));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->connection_position, std::make_pair(100.0, 50.5)) << "logical again";
}

// A first run has no file, yet the gallery's physical position is saved in
// logical points all the same, and the next start puts it back there.
TEST_F(WindowPlacementAppTest, AtScale2TheGalleryComesBackWhereItWasAfterAFirstRun) {
  windows_->scale = 2;
  MakeApplication({{0, 0, 1280, 800}});
  bool moved = false;
  loop_->before_step = [&](int step) {
    const Placement& record = Ui().window_geometry.windows[1];
    if (step == 1) app_->ShowLarvionWindow();
    if (step > 1 && !moved && record.state == Placement::kIdle) {
      Ui().hub_window->window().set_physical_position(400, 200);
      moved = true;
    }
    if (moved && record.position == Pair(400, 200)) app_->RequestQuit();
  };
  ASSERT_EQ(app_->Run(false), 0);
  ASSERT_TRUE(moved) << "the gallery's placement settled";
  const auto saved = ParseWindowGeometry(ReadFile(cache_ / kWindowGeometryFileName));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->wall_position, std::make_pair(200.0, 100.0)) << "logical";

  app_.reset();
  MakeApplication({{0, 0, 1280, 800}});
  std::optional<ui::WindowGeometry> placed;
  loop_->before_step = [&](int step) {
    if (step == 1) app_->ShowLarvionWindow();
    if (step > 1 && !placed && Ui().window_geometry.windows[1].state == Placement::kIdle) {
      placed = Ui().hub_window->window().physical_geometry();
      app_->RequestQuit();
    }
  };
  ASSERT_EQ(app_->Run(false), 0);
  ASSERT_TRUE(placed.has_value()) << "the gallery's placement settled after the restart";
  EXPECT_EQ(placed->x, 400);
  EXPECT_EQ(placed->y, 200);
}

TEST_F(WindowPlacementAppTest, APositionOnADetachedDisplayMovesOntoTheFirst) {
  WriteGeometry(R"({"connection_x":2500,"connection_y":300})");
  MakeApplication({{0, 0, 1280, 800}});
  RunFor(6, [&](int step) {
    if (step != 5) return;
    const ui::WindowGeometry main = Ui().main_window->window().geometry();
    EXPECT_EQ(main.x, 1280 - 900);
    EXPECT_EQ(main.y, 800 - 580) << "and up so that it ends on the display";
  });
}

// The placement is done on the second pass in a row that finds the asked
// size applied; a window that never takes it stays pending. The gallery
// zooms or goes full screen only then.
TEST_F(WindowPlacementAppTest, PlacementIsDoneAfterTwoConfirmingPassesThenTheGalleryZooms) {
  struct Row {
    const char* what;
    int lag;
    bool fullscreen, maximized;
    int done_at_pass;  // 0: never within ten
  };
  const Row rows[] = {
      {"size applied at once", 0, false, true, 3},
      {"size applied one request late", 1, false, false, 4},
      {"size applied two requests late", 2, true, false, 5},
      {"full screen wins over zoom", 0, true, true, 3},
      {"size never applied", -1, false, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    windows_->lag = row.lag;
    MakeApplication();
    ASSERT_TRUE(app_->InitializeUi());
    auto& g = Ui().window_geometry;
    g.windows[1] = Placement{};
    g.windows[1].state = Placement::kPending;
    g.windows[1].size = Pair(1000, 600);
    g.windows[1].fullscreen = row.fullscreen;
    g.windows[1].maximized = row.maximized;
    const ui::WindowHandle hub = Ui().hub_window->window();
    int done_at = 0;
    for (int pass = 1; pass <= 10 && done_at == 0; ++pass) {
      app_->PlaceMainWindow(false, 1);
      if (g.windows[1].state == Placement::kDone) done_at = pass;
      if (done_at == 0) { EXPECT_FALSE(hub.is_maximized() || hub.is_fullscreen()) << "pass " << pass; }
    }
    EXPECT_EQ(done_at, row.done_at_pass);
    EXPECT_EQ(hub.is_fullscreen(), done_at != 0 && row.fullscreen);
    EXPECT_EQ(hub.is_maximized(), done_at != 0 && row.maximized && !row.fullscreen);
    if (done_at != 0) {
      EXPECT_EQ(hub.geometry().width, 1000);
      EXPECT_EQ(hub.geometry().height, 600);
    }
    app_->PlaceMainWindow(false, 1);
    EXPECT_EQ(g.windows[1].state, done_at ? Placement::kDone : Placement::kPending) << "done stays done";
    app_.reset();
  }
}

TEST_F(WindowPlacementAppTest, TheGalleryButtonSwitchesFullScreenThroughASettlingTransition) {
  MakeApplication();
  loop_->max_steps = 100'000'000;  // bounded by the time below
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  bool requested = false, entered = false, recorded = false;
  loop_->before_step = [&](int step) {
    ui::MainWindow& hub = *Ui().hub_window;
    if (step == 1) app_->ShowLarvionWindow();
    if (step == 3) {
      hub.invoke_toggle_larvion_fullscreen();
      requested = hub.get_larvion_fullscreen_transition() && hub.get_larvion_window_transition_active();
      EXPECT_EQ(Ui().larvion_fullscreen_transition.state, FullscreenTransitionRecord::kRequested);
      hub.invoke_toggle_larvion_fullscreen();
      EXPECT_TRUE(Ui().larvion_fullscreen_transition.target) << "a second press waits for the first";
    }
    if (step > 3 && hub.window().is_fullscreen() && hub.get_larvion_fullscreen() &&
        !hub.get_larvion_fullscreen_transition() && !hub.get_larvion_window_transition_active()) {
      entered = true;
      took = std::chrono::steady_clock::now() - started;
      recorded = Ui().window_geometry.windows[1].fullscreen;
    }
    if (entered || std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) app_->RequestQuit();
  };
  ASSERT_EQ(app_->Run(false), 0);
  EXPECT_TRUE(requested) << "the input shield shows at once";
  EXPECT_TRUE(entered);
  EXPECT_GE(took, std::chrono::milliseconds(300)) << "not before it settled";
  EXPECT_TRUE(recorded);
  EXPECT_EQ(log_.Count("transition timed out"), 0);
}

}  // namespace
}  // namespace brennvale
