#include "gui/application/gui_application.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "gui/application/testing/fake_main_loop.h"
#include "runtime/testing/recording_services.h"

#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GuiApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.Path();
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(home_ / ".cache" / "Tolvaren");
    // The application's server peer signs in to a closed loopback port.
    ConfigCenter config(home_ / ".cache" / "Tolvaren" / "config.ini");
    ASSERT_EQ(config.SetSignalServer("wss://127.0.0.1:9", ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(config.SetEnableSelfHosted(true), 0);
    name_ = "BvGuiTest" + std::to_string(getpid());
  }

  testing::TempDir temp_{"bv-gui"};
  fs::path home_;
  std::string name_;
};

TEST_F(GuiApplicationTest, ChildRunOpensItsOwnConfigAndIdlesAtHundredMs) {
  auto loop = std::make_unique<testing::FakeMainLoop>();
  testing::FakeMainLoop* fake = loop.get();
  GuiApplication app(nullptr, name_, {}, std::move(loop), RuntimeServices{});
  std::vector<std::chrono::milliseconds> intervals;
  fake->before_step = [&](int step) {
    if (!fake->timers.empty()) intervals.push_back(fake->timers.begin()->second.interval);
    if (step == 5) app.RequestQuit();
  };
  EXPECT_EQ(app.Run(false), 0);
  ASSERT_NE(app.Config(), nullptr);
  EXPECT_TRUE(fs::exists(home_ / ".cache" / "Tolvaren" / "config.ini"));
  ASSERT_GE(intervals.size(), 6u);
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(intervals[i], GuiApplication::kIdleTick) << i;
  // The quit drains the server peer, on the fast tick at most.
  EXPECT_LE(fake->restarts, 1);
  EXPECT_TRUE(fake->timers.empty()) << "tick timer stopped at shutdown";
  EXPECT_TRUE(app.QuitRequested());
}

TEST_F(GuiApplicationTest, ActivationShowsMainWindowAndAutostartStartsHidden) {
  auto loop = std::make_unique<testing::FakeMainLoop>();
  testing::FakeMainLoop* fake = loop.get();
  GuiApplication app(nullptr, name_, {}, std::move(loop), RuntimeServices{});
  bool visible_before = true;
  fake->before_step = [&](int step) {
    if (step == 1) {
      visible_before = app.MainWindowVisible();
      std::string error;
      EXPECT_TRUE(NotifyRunningInstance(error, name_)) << error;
    }
    if (step == 3) app.RequestQuit();
  };
  EXPECT_EQ(app.Run(true), 0);
  EXPECT_FALSE(visible_before);
  EXPECT_TRUE(app.MainWindowVisible());
  std::string error;
  EXPECT_FALSE(fs::exists(ActivationSocketPath(name_, error))) << "endpoint removed at shutdown";
}

// Every tick runs the session runtime's share, which reconciles the host's
// devices; the quit drain stops it.
TEST_F(GuiApplicationTest, EveryTickRunsTheSessionRuntime) {
  auto loop = std::make_unique<testing::FakeMainLoop>();
  testing::FakeMainLoop* fake = loop.get();
  auto devices = std::make_unique<testing::RecordingSessionDeviceManager>();
  testing::RecordingSessionDeviceManager* recorded = devices.get();
  RuntimeServices services;
  services.devices = std::move(devices);
  GuiApplication app(nullptr, name_, {}, std::move(loop), std::move(services));
  std::vector<int> updates;
  fake->before_step = [&](int step) {
    updates.push_back(recorded->interaction_updates.load());
    if (step == 4) app.RequestQuit();
  };
  EXPECT_EQ(app.Run(false), 0);
  ASSERT_GE(updates.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(updates[i], i) << "step " << i;
  EXPECT_EQ(recorded->interaction_updates.load(), 4) << "no reconciliation once quitting";
}

TEST_F(GuiApplicationTest, TickIntervalFollowsQuitFlag) {
  GuiApplication app(nullptr, name_, {}, std::make_unique<testing::FakeMainLoop>(), RuntimeServices{});
  EXPECT_EQ(app.TickInterval(), 100ms);
  app.RequestQuit();
  EXPECT_EQ(app.TickInterval(), 16ms);
}

}  // namespace
}  // namespace brennvale
