#include "gui/application/gui_application.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "announcements/announcement_store.h"
#include "audio/virtual_microphone.h"
#include "gui/application/headless_main_loop.h"
#include "gui/application/testing/fake_main_loop.h"
#include "gui/application/testing/recording_ui.h"
#include "gui/application/ui_state.h"
#include "runtime/peer_event_handler.h"
#include "runtime/testing/recording_services.h"

#include "shell/testing/temp_dir.h"
#include "version_checker/version_checker.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GuiApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.Path();
    // SDL starts on its display-less driver: no test here draws on a screen.
    setenv("SDL_VIDEO_DRIVER", "dummy", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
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

// An autostart that hid into the status item leaves nothing on screen.
std::unique_ptr<testing::RecordingUiHandlers> HidingTray() {
  auto handlers = std::make_unique<testing::RecordingUiHandlers>(std::make_shared<testing::RecordingLog>());
  handlers->GiveStatusItem({}, true);
  return handlers;
}

TEST_F(GuiApplicationTest, ChildRunOpensItsOwnConfigAndIdlesAtHundredMs) {
  auto loop = std::make_unique<testing::FakeMainLoop>();
  testing::FakeMainLoop* fake = loop.get();
  GuiApplication app(nullptr, name_, {}, std::move(loop), RuntimeServices{});
  app.SetUiHandlers(HidingTray());
  std::vector<std::chrono::milliseconds> intervals;
  fake->before_step = [&](int step) {
    if (!fake->timers.empty()) intervals.push_back(fake->timers.begin()->second.interval);
    if (step == 5) app.RequestQuit();
  };
  EXPECT_EQ(app.Run(true), 0);
  ASSERT_NE(app.Config(), nullptr);
  EXPECT_TRUE(fs::exists(home_ / ".cache" / "Tolvaren" / "config.ini"));
  ASSERT_GE(intervals.size(), 6u);
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(intervals[i], GuiApplication::kIdleTick) << i;
  // The quit drains the server peer, on the fast tick at most.
  EXPECT_LE(fake->restarts, 1);
  EXPECT_TRUE(fake->timers.empty()) << "tick timer stopped at shutdown";
  EXPECT_TRUE(app.QuitRequested());
  ASSERT_NE(app.version_checker(), nullptr);
  EXPECT_EQ(app.version_checker()->current_version(), BV_PRODUCT_VERSION);
  // The announcements' read state is kept in the cache directory.
  ASSERT_NE(app.announcements(), nullptr);
  app.announcements()->UpdateScope("wss://127.0.0.1:9", 443, "123456789");
  EXPECT_EQ(app.announcements()->file_path().parent_path(), home_ / ".cache" / "Tolvaren" / "announcement_reads");
}

// The run stops before any window exists when the recent history cannot be
// upgraded or SDL has no video; SDL without sound is no reason to stop.
TEST_F(GuiApplicationTest, ARunFailsWithoutItsHistoryOrVideoButNotWithoutSound) {
  struct Row {
    const char* what;
    bool history;
    const char* video;
    const char* audio;
    int result;
  } rows[] = {
      {"history upgrade fails", false, "dummy", "dummy", -1},
      {"no video driver", true, "no-such-driver", "dummy", -1},
      {"no audio driver", true, "dummy", "no-such-driver", 0},
      {"all start", true, "dummy", "dummy", 0},
  };
  for (const Row& r : rows) {
    // SDL reads the environment once; hints set here override it.
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, r.video, SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, r.audio, SDL_HINT_OVERRIDE);
    auto loop = std::make_unique<testing::FakeMainLoop>();
    testing::FakeMainLoop* fake = loop.get();
    RuntimeServices services;
    auto settings = std::make_unique<testing::StaticSettingsManager>("");
    settings->initialize_result = r.history;
    testing::StaticSettingsManager* recorded = settings.get();
    services.settings = std::move(settings);
    GuiApplication app(nullptr, name_, {}, std::move(loop), std::move(services));
    app.SetUiHandlers(HidingTray());
    bool ui_built = false;
    fake->before_step = [&](int) {
      ui_built = app.ui_state() != nullptr;
      app.RequestQuit();
    };
    EXPECT_EQ(app.Run(false), r.result) << r.what;
    EXPECT_EQ(ui_built, r.result == 0) << r.what;
    EXPECT_EQ(recorded->log.Count("initialize"), 1u) << r.what;
  }
  SDL_ResetHint(SDL_HINT_VIDEO_DRIVER);
  SDL_ResetHint(SDL_HINT_AUDIO_DRIVER);
}

TEST_F(GuiApplicationTest, ActivationShowsMainWindowAndAutostartStartsHidden) {
  auto loop = std::make_unique<testing::FakeMainLoop>();
  testing::FakeMainLoop* fake = loop.get();
  GuiApplication app(nullptr, name_, {}, std::move(loop), RuntimeServices{});
  app.SetUiHandlers(HidingTray());
  bool visible_before = true;
  fake->before_step = [&](int step) {
    if (step == 1) {
      visible_before = app.MainWindowVisible();
      std::string error;
      EXPECT_TRUE(NotifyRunningInstance(error, name_)) << error;
    }
    if (step == 3) app.RequestQuit();
  };
  bool visible_after = false;
  fake->before_step = [&, inner = fake->before_step](int step) {
    inner(step);
    if (step == 3) visible_after = app.MainWindowVisible();
  };
  EXPECT_EQ(app.Run(true), 0);
  EXPECT_FALSE(visible_before);
  EXPECT_TRUE(visible_after);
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

// A peer whose close never ends keeps neither the quitting ticks nor the
// shutdown waiting past the drain deadline.
TEST_F(GuiApplicationTest, QuittingEndsAtTheDrainDeadlineWhenAPeerNeverCloses) {
  // No server peer: the stuck close is the only one the drain waits for.
  std::ofstream(home_ / ".cache" / "Tolvaren" / "config.ini", std::ios::app) << "signaling_proxy = socks9://nowhere\n";
  auto loop = std::make_unique<HeadlessMainLoop>();
  HeadlessMainLoop* headless = loop.get();
  GuiApplication app(nullptr, name_, {}, std::move(loop), RuntimeServices{});
  auto handler = std::make_shared<PeerEventHandler>(&app, nullptr);
  std::promise<void> release;
  std::atomic<bool> inside{false};
  std::thread callback([&] {
    CallbackGate::Guard guard = handler->gate.Enter();
    inside = true;
    release.get_future().wait();
  });
  std::chrono::steady_clock::time_point quit_at;
  headless->Post([&] {
    while (!inside.load()) std::this_thread::yield();
    app.QueueIdPeerClose(nullptr, handler, "123456789");
    quit_at = std::chrono::steady_clock::now();
    app.RequestQuit();
  });
  EXPECT_EQ(app.Run(false), 0);
  const auto took = std::chrono::steady_clock::now() - quit_at;
  EXPECT_GE(took, GuiRuntime::kShutdownDrainDeadline);
  EXPECT_LT(took, GuiRuntime::kShutdownDrainDeadline + 5s);
  release.set_value();
  callback.join();
}

// The seams the shutdown reaches, each call of its a line of one log; they
// refuse or ignore everything else.
class TeardownNotes {
 public:
  explicit TeardownNotes(std::shared_ptr<testing::RecordingLog> log) : log_(std::move(log)) {}

 protected:
  void Note(const std::string& what) const { log_->Add(what); }

 private:
  std::shared_ptr<testing::RecordingLog> log_;
};

class TeardownDevices : public SessionDeviceManager, TeardownNotes {
 public:
  using TeardownNotes::TeardownNotes;
  void Detach() override { Note("devices Detach"); }
  void ReleaseAll() override { Note("devices ReleaseAll"); }
  void DestroyFactories() override { Note("devices DestroyFactories"); }
  void CloseAudio() override { Note("devices CloseAudio"); }
};

class TeardownKeyboard : public KeyboardController, TeardownNotes {
 public:
  using TeardownNotes::TeardownNotes;
  void ReleaseAllRemotePressedKeys(const std::string& reason) override { Note("keys released: " + reason); }
};

class TeardownInputQueue : public RemoteInputQueue, TeardownNotes {
 public:
  using TeardownNotes::TeardownNotes;
  using RemoteInputQueue::Enqueue;
  int Enqueue(const std::string&, const RemoteAction&) override { return 2; }
  void ActivatePeer(const std::string&) override {}
  void DropPeer(const std::string&) override {}
  void Stop() override { Note("input queue Stop"); }
};

class TeardownClipboard : public ClipboardController, TeardownNotes {
 public:
  using TeardownNotes::TeardownNotes;
  void Shutdown() override { Note("clipboard Shutdown"); }
};

class TeardownPrivacy : public runtime::PrivacyController, TeardownNotes {
 public:
  using TeardownNotes::TeardownNotes;
  void Restore() override { Note("privacy Restore"); }
  void Shutdown() override { Note("privacy Shutdown"); }
};

class TeardownVirtualMicrophone : public VirtualMicrophone, TeardownNotes {
 public:
  using TeardownNotes::TeardownNotes;
  bool Open() override { return false; }
  bool Push(const uint8_t*, size_t) override { return false; }
  void Close() override { Note("virtual microphone Close"); }
  bool HandleDeviceRemoved(SDL_AudioDeviceID) override { return false; }
};

RuntimeServices TeardownServices(const std::shared_ptr<testing::RecordingLog>& log) {
  RuntimeServices services;
  services.devices = std::make_unique<TeardownDevices>(log);
  services.keyboard = std::make_unique<TeardownKeyboard>(log);
  services.input_queue = [log](RemoteInputCallbacks) { return std::make_unique<TeardownInputQueue>(log); };
  services.clipboard = std::make_unique<TeardownClipboard>(log);
  services.privacy = std::make_unique<TeardownPrivacy>(log);
  services.virtual_microphone = [log] { return std::make_unique<TeardownVirtualMicrophone>(log); };
  return services;
}

// Opens both notification windows as the file dialogs are dropped, the
// shutdown's last step before it releases them: no tick closes them first.
class NoticesOpenAtShutdown : public testing::RecordingUiHandlers {
 public:
  NoticesOpenAtShutdown(std::shared_ptr<testing::RecordingLog> log, testing::RecordingWindowFactory& windows)
      : RecordingUiHandlers(std::move(log)), windows_(windows) {}
  void DropPendingFileDialogs(GuiApplication& app) override {
    RecordingUiHandlers::DropPendingFileDialogs(app);
    app.ui_state()->transfer_window.window = windows_.Create("TransferWindow");
    app.ui_state()->clipboard_notice_window.window = windows_.Create("ClipboardNoticeWindow");
  }

 private:
  testing::RecordingWindowFactory& windows_;
};

using Entries = std::vector<std::string>;

// The log from the first `from` on.
Entries From(const testing::RecordingLog& log, const std::string& from) {
  const Entries all = log.Entries();
  return Entries(std::find(all.begin(), all.end(), from), all.end());
}

// Quitting from the gallery in full screen: the drain stops the devices'
// callbacks, then the shutdown releases what the session runtime and the
// windows hold in its order. The destructor after it repeats only calls
// that may run again.
TEST_F(GuiApplicationTest, ShutdownTakesItsStepsInOrderAndTheDestructorAfterItRepeatsNoneThatHarms) {
  auto log = std::make_shared<testing::RecordingLog>();
  testing::ScopedRecordingWindows windows(log);
  auto loop = std::make_unique<testing::FakeMainLoop>();
  testing::FakeMainLoop* fake = loop.get();
  auto app = std::make_unique<GuiApplication>(nullptr, name_, ConfigCenter::Services{}, std::move(loop),
                                              TeardownServices(log));
  auto handlers = std::make_unique<NoticesOpenAtShutdown>(log, windows.factory());
  handlers->GiveStatusItem({}, true);
  app->SetUiHandlers(std::move(handlers));
  fake->before_step = [&](int step) {
    if (step != 2) return;
    app->ui_state()->hub_window->window().set_fullscreen(true);
    app->RequestQuit();
  };
  ASSERT_EQ(app->Run(false), 0);
  EXPECT_EQ(From(*log, "devices Detach"), (Entries{
                                              "devices Detach",
                                              "virtual microphone Close",
                                              "input queue Stop",
                                              "DropPendingFileDialogs",
                                              "create window 2",
                                              "create window 3",
                                              "SaveWindowGeometry",
                                              "window 1 leaves full screen",
                                              "hide window 1",
                                              "hide window 2",
                                              "release window 2",
                                              "hide window 3",
                                              "release window 3",
                                              "privacy Restore",
                                              "clipboard Shutdown",
                                              "keys released: application_exit",
                                              "devices ReleaseAll",
                                              "privacy Shutdown",
                                              "devices DestroyFactories",
                                              "devices CloseAudio",
                                              "RemoveStatusItem",
                                              "tray released",
                                              "release window 1",
                                              "release window 0",
                                          }));
  EXPECT_TRUE(fake->timers.empty()) << "tick timer stopped";
  log->Clear();
  app.reset();
  EXPECT_EQ(log->Entries(), (Entries{"input queue Stop", "devices Detach", "clipboard Shutdown"}));
}

// Windows that cannot be created end the run after the server peer and SDL
// started: the shutdown then stops only what the runtime holds, and the
// destructor after it is harmless.
TEST_F(GuiApplicationTest, AShutdownWithoutWindowsStopsTheRuntimeAndSkipsEveryWindowStep) {
  auto log = std::make_shared<testing::RecordingLog>();
  testing::ScopedRecordingWindows windows(log);
  windows.factory().FailCreation();
  auto app = std::make_unique<GuiApplication>(nullptr, name_, ConfigCenter::Services{},
                                              std::make_unique<testing::FakeMainLoop>(), TeardownServices(log));
  app->SetUiHandlers(std::make_unique<testing::RecordingUiHandlers>(log));
  const SDL_InitFlags sdl_before = SDL_WasInit(SDL_INIT_VIDEO);
  EXPECT_EQ(app->Run(false), -1);
  EXPECT_EQ(app->ui_state(), nullptr);
  EXPECT_EQ(log->Entries(), (Entries{"devices Detach", "virtual microphone Close", "input queue Stop"}));
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), sdl_before) << "SDL quit";
  log->Clear();
  app.reset();
  EXPECT_EQ(log->Entries(), (Entries{"input queue Stop", "devices Detach", "clipboard Shutdown"}));
}

TEST_F(GuiApplicationTest, TickIntervalFollowsQuitFlag) {
  GuiApplication app(nullptr, name_, {}, std::make_unique<testing::FakeMainLoop>(), RuntimeServices{});
  EXPECT_EQ(app.TickInterval(), 100ms);
  app.RequestQuit();
  EXPECT_EQ(app.TickInterval(), 16ms);
}

}  // namespace
}  // namespace brennvale
