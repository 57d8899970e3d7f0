#include "gui/application/gui_application.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "announcements/announcement_store.h"
#include "audio/microphone_runtime_services.h"
#include "audio/speaker_capture_controller.h"
#include "audio/testing/fake_speaker_capturer.h"
#include "audio/testing/log_capture.h"
#include "audio/testing/recording_microphone_services.h"
#include "audio/virtual_microphone.h"
#include "gui/application/testing/headless_home.h"
#include "gui/application/testing/recording_ui.h"
#include "gui/application/ui_state.h"
#include "gui/main_loop/headless_main_loop.h"
#include "gui/main_loop/testing/fake_main_loop.h"
#include "gui/main_window/controller/main_window_controller.h"
#include "gui/notices/testing/notice_windows_open.h"
#include "gui/stream/view/testing/stream_view_host.h"
#include "platform/linux/muted_audio_tap.h"
#include "platform/linux/virtual_microphone_driver.h"
#include "platform/linux/window/file_dialogs.h"
#include "remote_action/remote_action.h"
#include "runtime/peer_event_handler.h"
#include "runtime/testing/held_callback.h"
#include "runtime/testing/recording_services.h"
#include "runtime_wiring/runtime_wiring.h"

#include "runtime/gui_runtime.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/wait_until.h"
#include "updates/update_controller.h"
#include "updates/update_envelope.h"
#include "version_checker/version_checker.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GuiApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.Path();
    // No test here draws on a screen.
    ASSERT_NO_FATAL_FAILURE(testing::UseHeadlessHome(home_));
    name_ = "BvGuiTest" + std::to_string(getpid());
  }

  // An application on a fake loop whose host devices record their
  // reconciliations.
  struct RecordedApplication {
    testing::FakeMainLoop* loop = nullptr;
    testing::RecordingSessionDeviceManager* devices = nullptr;
    std::unique_ptr<GuiApplication> app;
  };
  RecordedApplication MakeRecordedApplication() {
    RecordedApplication made;
    auto loop = std::make_unique<testing::FakeMainLoop>();
    made.loop = loop.get();
    auto devices = std::make_unique<testing::RecordingSessionDeviceManager>();
    made.devices = devices.get();
    RuntimeServices services;
    services.devices = std::move(devices);
    made.app = std::make_unique<GuiApplication>(nullptr, name_, ConfigCenter::Services{}, std::move(loop),
                                                std::move(services));
    return made;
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
  // An update handed over before and never finished: the update controller
  // made on the cache directory tells it.
  const fs::path cache = home_ / ".cache" / "Tolvaren";
  fs::create_directories(cache);
  std::ofstream(cache / "last-update") << (home_ / "update-work").string();
  std::vector<std::chrono::milliseconds> intervals;
  std::string update_message;
  fake->before_step = [&](int step) {
    if (!fake->timers.empty()) intervals.push_back(fake->timers.begin()->second.interval);
    if (step == 0 && app.update_controller()) update_message = app.update_controller()->message();
    if (step == 5) app.RequestQuit();
  };
  EXPECT_EQ(app.Run(true), 0);
  EXPECT_NE(update_message.find("The previous update was interrupted."), std::string::npos) << update_message;
  EXPECT_EQ(app.update_controller(), nullptr) << "destroyed at shutdown";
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
  // One version: what is checked for updates is what the updater installs
  // over and what peers are told.
  EXPECT_EQ(app.version_checker()->current_version(), updater::CurrentVersion());
  EXPECT_EQ(app.version_checker()->current_version(), kAnnouncedAppVersion);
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
  RecordedApplication recorded_app = MakeRecordedApplication();
  GuiApplication& app = *recorded_app.app;
  testing::FakeMainLoop* fake = recorded_app.loop;
  testing::RecordingSessionDeviceManager* recorded = recorded_app.devices;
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

// A notice the runtime posts from another thread is shown once, by the next
// tick, in the main window's notice dialog; the notice strip is left to the
// startup repairs.
TEST_F(GuiApplicationTest, ARuntimeNoticeReachesTheNoticeDialogOnTheNextTickOnce) {
  RecordedApplication recorded_app = MakeRecordedApplication();
  GuiApplication& app = *recorded_app.app;
  constexpr char kNotice[] = "Could not save connection mode preference";
  std::vector<std::string> shown;
  std::string strip;
  recorded_app.loop->before_step = [&](int step) {
    ui::MainWindow& window = *app.ui_state()->main_window;
    shown.push_back(std::string(window.get_notice_text()));
    strip += std::string(window.get_runtime_notice_text());
    // Confirmed by the person at once, so a second showing would be seen.
    window.set_notice_text("");
    if (step == 0) std::thread([&app, kNotice] { app.PostNotice(kNotice); }).join();
    if (step == 3) app.RequestQuit();
  };
  EXPECT_EQ(app.Run(false), 0);
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown[0], "") << "nothing before it is posted";
  EXPECT_EQ(shown[1], kNotice) << "the tick after the post shows it";
  EXPECT_EQ(shown[2], "") << "taken, not shown again";
  EXPECT_EQ(strip, "");
}

// A peer whose close never ends keeps neither the quitting ticks nor the
// shutdown waiting past the drain deadline; the drain says what it waited
// for as it gives up.
TEST_F(GuiApplicationTest, QuittingEndsAtTheDrainDeadlineWhenAPeerNeverCloses) {
  testing::LogCapture log;
  // No server peer: the stuck close is the only one the drain waits for.
  std::ofstream(home_ / ".cache" / "Tolvaren" / "config.ini", std::ios::app) << "signaling_proxy = socks9://nowhere\n";
  auto loop = std::make_unique<HeadlessMainLoop>();
  HeadlessMainLoop* headless = loop.get();
  GuiApplication app(nullptr, name_, {}, std::move(loop), RuntimeServices{});
  auto handler = std::make_shared<PeerEventHandler>(&app, nullptr);
  testing::HeldCallback callback(handler->gate);
  std::chrono::steady_clock::time_point quit_at;
  headless->Post([&] {
    while (!callback.inside()) std::this_thread::yield();
    app.QueueIdPeerClose(nullptr, handler, "123456789");
    quit_at = std::chrono::steady_clock::now();
    app.RequestQuit();
  });
  EXPECT_EQ(app.Run(false), 0);
  const auto took = std::chrono::steady_clock::now() - quit_at;
  EXPECT_GE(took, GuiRuntime::kShutdownDrainDeadline);
  EXPECT_LT(took, GuiRuntime::kShutdownDrainDeadline + 5s);
  EXPECT_EQ(log.Count("Shutdown waiting: LAN ["), 1);
  EXPECT_EQ(log.Count("], cloud peer=true, viewers=0, controllers=0"), 1);
}

// Controller `peer` connects through the server peer and asks for the
// virtual microphone with request `id`, as its messages would arrive.
void RequestVirtualMicrophone(GuiApplication& app, const std::string& peer, uint32_t id) {
  const std::shared_ptr<PeerEventHandler> handler = app.FindPeerHandler(peer);
  ASSERT_TRUE(handler) << "the server peer hosts the controller";
  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(1), peer.data(), peer.size(), handler.get());
  const std::string start = R"({"microphone":{"request_id":)" + std::to_string(id) + R"(,"state":1},"type":)" +
                            std::to_string(kMicrophoneRequestType) + "}";
  const std::string label = "control_data";
  OnReceiveDataBuffer(start.data(), start.size(), peer.data(), peer.size(), label.data(), label.size(),
                      handler.get());
}

void PushSdlEvent(SDL_EventType type, SDL_AudioDeviceID device = 0) {
  SDL_Event event{};
  event.type = type;
  if (type == SDL_EVENT_AUDIO_DEVICE_REMOVED) event.adevice.which = device;
  ASSERT_TRUE(SDL_PushEvent(&event)) << SDL_GetError();
}

// The tick that takes an SDL quit still runs its normal steps; the quit
// path starts on the one after it.
TEST_F(GuiApplicationTest, AnSdlQuitEventStartsTheQuitOnTheNextTick) {
  RecordedApplication recorded_app = MakeRecordedApplication();
  GuiApplication& app = *recorded_app.app;
  testing::FakeMainLoop* fake = recorded_app.loop;
  testing::RecordingSessionDeviceManager* recorded = recorded_app.devices;
  std::vector<bool> quitting;
  std::vector<int> updates;
  fake->before_step = [&](int step) {
    quitting.push_back(app.QuitRequested());
    updates.push_back(recorded->interaction_updates.load());
    if (step == 2) {
      // A clipboard update beside it is dropped; the clipboard backend
      // watches the selection itself.
      PushSdlEvent(SDL_EVENT_CLIPBOARD_UPDATE);
      PushSdlEvent(SDL_EVENT_QUIT);
    }
  };
  EXPECT_EQ(app.Run(false), 0);
  ASSERT_GE(quitting.size(), 5u);
  EXPECT_FALSE(quitting[2]);
  EXPECT_TRUE(quitting[3]) << "the tick after the push took the quit";
  EXPECT_EQ(updates[3], 3) << "that tick ran its normal steps";
  EXPECT_EQ(updates[4], 3) << "the next one runs only the quit path";
}

// A removed audio device reaches the runtime with its ID: only the device
// the virtual microphone plays into frees it.
TEST_F(GuiApplicationTest, AnSdlAudioDeviceRemovalReachesTheVirtualMicrophone) {
  auto loop = std::make_unique<testing::FakeMainLoop>();
  testing::FakeMainLoop* fake = loop.get();
  testing::ScriptedVirtualMicrophone* virtual_mic = nullptr;
  RuntimeServices services;
  services.trust = std::make_unique<testing::RecordingControllerTrust>();
  services.virtual_microphone = [&] {
    auto made = std::make_unique<testing::ScriptedVirtualMicrophone>();
    virtual_mic = made.get();
    return made;
  };
  GuiApplication app(nullptr, name_, {}, std::move(loop), std::move(services));
  struct Row {
    const char* what;
    int device_offset;  // from the virtual microphone's device
    bool still_held;
  } rows[] = {
      {"another device", 1, true},
      {"the virtual microphone's device", 0, false},
  };
  const std::string peer = "C-1";
  const int last = static_cast<int>(std::size(rows));
  int checked = 0;
  // Step 0 lends the microphone; each later step checks the previous row
  // and pushes the next.
  fake->before_step = [&](int step) {
    if (step == 0) {
      RequestVirtualMicrophone(app, peer, 4);
      ASSERT_EQ(app.VirtualMicrophoneHolder(), peer);
      ASSERT_NE(virtual_mic, nullptr);
    }
    if (!virtual_mic) {
      app.RequestQuit();
      return;
    }
    if (step >= 2 && step <= last + 1) {
      const Row& r = rows[step - 2];
      EXPECT_EQ(app.VirtualMicrophoneHolder(), r.still_held ? peer : "") << r.what;
      EXPECT_EQ(virtual_mic->is_open, r.still_held) << r.what;
      ++checked;
    }
    if (step >= 1 && step <= last)
      PushSdlEvent(SDL_EVENT_AUDIO_DEVICE_REMOVED, virtual_mic->device_id + rows[step - 1].device_offset);
    if (step == last + 1) app.RequestQuit();
  };
  EXPECT_EQ(app.Run(false), 0);
  EXPECT_EQ(checked, last);
}

// A sound server of the test's own whose default sink is a null sink, as
// this process's server.
void StartPulseWithSpeakers(testing::PulseAudioServer& pulse) {
  testing::PulseAudioServer::Options options;
  options.null_sinks = {{"bv_speakers", "Brennvale test speakers"}};
  std::string error;
  ASSERT_TRUE(pulse.Start(options, &error)) << error;
  pulse.Export(false);
  ASSERT_EQ(pulse.Pactl({"set-default-sink", "bv_speakers"}), 0);
}

// On a real PulseAudio: unloading the sink the virtual microphone plays
// into makes SDL report the device removed, and the tick frees the virtual
// microphone; with the sink back, the controller's next request opens it
// again.
TEST_F(GuiApplicationTest, UnloadingTheVirtualMicrophoneSinkFreesItUntilItIsBack) {
  testing::PulseAudioServer pulse;
  ASSERT_NO_FATAL_FAILURE(StartPulseWithSpeakers(pulse));
  const auto load_sink = [&] {
    std::string module;
    EXPECT_EQ(pulse.Pactl({"load-module", "module-null-sink", VirtualMicrophoneSinkArguments()}, &module), 0);
    return module.substr(0, module.find_last_not_of(" \n") + 1);
  };
  std::string module = load_sink();
  ASSERT_FALSE(module.empty());
  SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, "pulseaudio", SDL_HINT_OVERRIDE);

  auto loop = std::make_unique<HeadlessMainLoop>();
  HeadlessMainLoop* headless = loop.get();
  RuntimeServices services;
  services.trust = std::make_unique<testing::RecordingControllerTrust>();
  std::atomic<VirtualMicrophone*> virtual_mic{nullptr};
  services.virtual_microphone = [&] {
    auto made = std::make_unique<VirtualMicrophone>();
    virtual_mic = made.get();
    return made;
  };
  GuiApplication app(nullptr, name_, {}, std::move(loop), std::move(services));
  const std::string peer = "C-1";
  const auto held = [&] { return app.VirtualMicrophoneHolder() == peer; };
  // Asked on the loop, as the tick runs there too.
  const auto request = [&](uint32_t id) {
    headless->Post([&app, &peer, id] { RequestVirtualMicrophone(app, peer, id); });
  };
  bool opened = false, removed = false, freed = false, reopened = false;
  std::thread controller([&] {
    request(1);
    opened = testing::WaitUntil(10s, held, 10ms);
    VirtualMicrophone* mic = virtual_mic.load();
    const SDL_AudioDeviceID device = mic ? mic->DeviceId() : 0;
    if (opened && mic) {
      removed = pulse.Pactl({"unload-module", module}) == 0;
      freed = removed && testing::WaitUntil(10s, [&] { return !held(); }, 10ms);
      EXPECT_FALSE(mic->IsOpen());
    }
    if (freed) {
      // Until SDL lists the device again the virtual microphone cannot open.
      module = load_sink();
      uint32_t id = 2;
      reopened = testing::WaitUntil(
          10s,
          [&] {
            if (held()) return true;
            request(id++);
            return false;
          },
          50ms);
      EXPECT_NE(mic->DeviceId(), device) << "a new device, not the removed one";
    }
    app.RequestQuit();
  });
  EXPECT_EQ(app.Run(false), 0);
  controller.join();
  EXPECT_TRUE(opened) << "the virtual microphone opened on the loaded sink";
  EXPECT_TRUE(removed);
  EXPECT_TRUE(freed) << "the removal reached the runtime through the tick";
  EXPECT_TRUE(reopened);
  SDL_ResetHint(SDL_HINT_AUDIO_DRIVER);
  unsetenv("PULSE_SERVER");
}

// Host devices whose system sound is the real capture controller over
// capturers that never start: each enabling gives up after one attempt.
class GivingUpSpeakerDevices final : public runtime::SessionDeviceManager {
 public:
  explicit GivingUpSpeakerDevices(bool muted)
      : factory_(std::make_shared<testing::FakeCapturerFactory>()),
        capture_([factory = factory_] { return factory->Create(); }, nullptr, {1, 5, 5}) {
    factory_->SetStartResult(-1);
    capture_.SetMuteLocalAudio(muted);
  }
  void StartSpeakerCapture() override { capture_.SetEnabled(true); }
  void StopSpeakerCapture() override { capture_.SetEnabled(false); }
  bool TakeMuteFailureNotice() override {
    ++takes;
    return capture_.TakeMuteFailureNotice();
  }
  int takes = 0;

 private:
  std::shared_ptr<testing::FakeCapturerFactory> factory_;
  SpeakerCaptureController capture_;
};

// A capture that gave up while local sound was to be muted is told on the
// main window in the configured language by the tick after it, once per
// give-up; one that was not muting is never told.
TEST_F(GuiApplicationTest, AMutedCaptureThatGaveUpIsToldOnTheMainWindowOncePerGiveUp) {
  {
    ConfigCenter config(home_ / ".cache" / "Tolvaren" / "config.ini");
    ASSERT_EQ(config.SetLanguage(kLanguageGerman), 0);
  }
  const std::string told =
      "Der lokale Ton konnte nicht stummgeschaltet werden. Prüfen Sie das Ausgabegerät und die Berechtigung zur "
      "Aufnahme von Systemaudio.";
  constexpr char kGaveUp[] = "System audio capture disabled after 1 attempts";
  for (const bool muted : {true, false}) {
    SCOPED_TRACE(muted ? "muted" : "not muted");
    testing::LogCapture log;
    auto loop = std::make_unique<testing::FakeMainLoop>();
    testing::FakeMainLoop* fake = loop.get();
    auto devices = std::make_unique<GivingUpSpeakerDevices>(muted);
    GivingUpSpeakerDevices* speaker = devices.get();
    RuntimeServices services;
    services.devices = std::move(devices);
    GuiApplication app(nullptr, name_, {}, std::move(loop), std::move(services));
    // The steps before which the main window showed the notice; each showing
    // is taken away again, as the person closing it would.
    std::vector<int> shown_before;
    fake->before_step = [&](int step) {
      ui::MainWindow& window = *app.ui_state()->main_window;
      if (std::string(window.get_notice_text()) == told) {
        shown_before.push_back(step);
        window.set_notice_text("");
      }
      // Give-ups before the ticks of steps 0 and 5; both are collected by
      // the first tick after them.
      if (step == 0 || step == 5) {
        if (step == 5) speaker->StopSpeakerCapture();
        speaker->StartSpeakerCapture();
        ASSERT_TRUE(log.WaitFor(kGaveUp, step == 0 ? 1 : 2));
      }
      if (step == 10) app.RequestQuit();
    };
    EXPECT_EQ(app.Run(false), 0);
    EXPECT_EQ(shown_before, (muted ? std::vector<int>{1, 6} : std::vector<int>{}));
    EXPECT_GE(speaker->takes, 10) << "every tick asks";
  }
}

// Controller `peer` connects through the server peer and asks for the
// host's system sound, as its messages would arrive.
void RequestSystemSound(GuiApplication& app, const std::string& peer) {
  const std::shared_ptr<PeerEventHandler> handler = app.FindPeerHandler(peer);
  ASSERT_TRUE(handler) << "the server peer hosts the controller";
  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(1), peer.data(), peer.size(), handler.get());
  RemoteAction action;
  action.SetType(RemoteActionType::AudioCapture);
  action.audio_capture.capture = true;
  const std::string text = SerializeRemoteAction(action);
  const std::string label = "control_data";
  OnReceiveDataBuffer(text.data(), text.size(), peer.data(), peer.size(), label.data(), label.size(),
                      handler.get());
}

// On a real PulseAudio, with the production host devices: a controller asks
// for the sound while local sound is to be muted, so the capture moves it
// into its own tap; then the sound server goes away, every restart fails,
// and the main window tells the person.
TEST_F(GuiApplicationTest, AMutedCaptureLosingItsSoundServerIsToldOnTheMainWindow) {
  testing::PulseAudioServer pulse;
  ASSERT_NO_FATAL_FAILURE(StartPulseWithSpeakers(pulse));
  {
    ConfigCenter config(home_ / ".cache" / "Tolvaren" / "config.ini");
    ASSERT_EQ(config.SetMuteLocalAudio(true), 0);
    ASSERT_EQ(config.SetLanguage(kLanguageEnglish), 0);
  }
  SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, "pulseaudio", SDL_HINT_OVERRIDE);

  auto loop = std::make_unique<HeadlessMainLoop>();
  HeadlessMainLoop* headless = loop.get();
  RuntimeServices services;
  services.trust = std::make_unique<testing::RecordingControllerTrust>();
  RuntimeServices production = MakeRuntimeServices(RuntimeWiringOptions{});
  services.devices = std::move(production.devices);
  services.keyboard = std::move(production.keyboard);
  GuiApplication app(nullptr, name_, {}, std::move(loop), std::move(services));
  const std::string told =
      "Could not mute local audio. Check the output device and system audio recording permission.";
  // The main window's notice, read on the loop.
  const auto notice = [&] {
    auto read = std::make_shared<std::promise<std::string>>();
    std::future<std::string> text = read->get_future();
    headless->Post([&app, read] {
      read->set_value(app.ui_state() ? std::string(app.ui_state()->main_window->get_notice_text()) : "");
    });
    return text.wait_for(5s) == std::future_status::ready ? text.get() : std::string();
  };
  const auto tapped = [&] {
    std::string sinks;
    return pulse.Pactl({"list", "short", "sinks"}, &sinks) == 0 &&
           sinks.find(MutedAudioTap::kSinkName) != std::string::npos;
  };
  bool muting = false, told_before = true, told_after = false;
  std::thread controller([&] {
    headless->Post([&app] { RequestSystemSound(app, "C-1"); });
    muting = testing::WaitUntil(20s, tapped, 50ms);
    told_before = notice() == told;
    if (muting) {
      pulse.Stop();
      told_after = testing::WaitUntil(30s, [&] { return notice() == told; }, 50ms);
    }
    app.RequestQuit();
  });
  EXPECT_EQ(app.Run(false), 0);
  controller.join();
  EXPECT_TRUE(muting) << "the muted capture took the sound into its tap";
  EXPECT_FALSE(told_before) << "nothing to tell while it captures";
  EXPECT_TRUE(told_after) << "the give-up reached the main window";
  SDL_ResetHint(SDL_HINT_AUDIO_DRIVER);
  unsetenv("PULSE_SERVER");
}

// On a real PulseAudio: a run killed while it muted this machine's sound
// left another application's stream on its private sink. The next start
// gives the sound back at once, with no session asking for it.
TEST_F(GuiApplicationTest, SoundAKilledRunLeftMutedComesBackAtStart) {
  testing::PulseAudioServer pulse;
  ASSERT_NO_FATAL_FAILURE(StartPulseWithSpeakers(pulse));
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  ASSERT_EQ(pulse.Pactl({"load-module", "module-null-sink",
                         std::string("sink_name=") + MutedAudioTap::kSinkName +
                             " sink_properties='device.description=\"Brennvale remote audio\" " +
                             MutedAudioTap::kRestoreProperty + "=\"bv_speakers\" " + MutedAudioTap::kOwnerProperty +
                             "=" + std::to_string(dead) + "'"}),
            0);
  testing::ChildProcess player;
  ASSERT_TRUE(player.Start({"paplay", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                            std::string("--device=") + MutedAudioTap::kSinkName, "/dev/zero"}));
  // The sink a stream plays on, by name; empty while none plays.
  const auto played_on = [&] {
    std::string sinks, inputs;
    if (pulse.Pactl({"list", "short", "sinks"}, &sinks) != 0 ||
        pulse.Pactl({"list", "short", "sink-inputs"}, &inputs) != 0 || inputs.empty()) {
      return std::string();
    }
    std::istringstream input_line(inputs);
    std::string input_index, sink_index;
    input_line >> input_index >> sink_index;
    std::istringstream rows(sinks);
    for (std::string row; std::getline(rows, row);) {
      std::istringstream fields(row);
      std::string index, name;
      fields >> index >> name;
      if (index == sink_index) return name;
    }
    return std::string();
  };
  ASSERT_TRUE(testing::WaitUntil(10s, [&] { return played_on() == MutedAudioTap::kSinkName; }, 50ms));

  RuntimeServices services;
  services.trust = std::make_unique<testing::RecordingControllerTrust>();
  RuntimeServices production = MakeRuntimeServices(RuntimeWiringOptions{});
  services.devices = std::move(production.devices);
  services.keyboard = std::move(production.keyboard);
  GuiApplication app(nullptr, name_, {}, std::make_unique<HeadlessMainLoop>(), std::move(services));
  EXPECT_EQ(played_on(), "bv_speakers") << "the stream is back on the speakers";
  std::string sinks;
  ASSERT_EQ(pulse.Pactl({"list", "short", "sinks"}, &sinks), 0);
  EXPECT_EQ(sinks.find(MutedAudioTap::kSinkName), std::string::npos) << "the private sink is gone";
  unsetenv("PULSE_SERVER");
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
    testing::OpenNoticeWindows(app.ui_state()->transfer_window, app.ui_state()->clipboard_notice_window, windows_);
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

// The notes asked for after an upgrade wait while the main window is
// minimised, while its home page is busy and while a controller connects;
// the tick after that ends shows them once and records this version.
TEST_F(GuiApplicationTest, TheReleaseNotesWaitUntilNothingElseNeedsThePerson) {
  constexpr char kController[] = "C-222222222";
  std::shared_ptr<PeerEventHandler> controller;
  const struct {
    const char* what;
    std::function<void(GuiApplication&, bool)> hold;  // true: holds them back, false: lets go
  } rows[] = {
      {"the main window is minimised",
       [](GuiApplication& app, bool on) { app.ui_state()->main_window->window().set_minimized(on); }},
      {"the home page is busy",
       [](GuiApplication& app, bool on) {
         app.ui_state()->main_window->backend().SetProperty("", "release_notes_may_show", ui::Value::Bool(!on));
       }},
      {"a controller is connecting",
       [&controller, &kController](GuiApplication& app, bool on) {
         if (on) controller = std::make_shared<PeerEventHandler>(&app, nullptr);
         OnConnectionStatus(static_cast<SorvaneConnectionStatus>(on ? 0 : 2), kController, sizeof(kController) - 1,
                            controller.get());
         ASSERT_EQ(app.HasActiveSessions(), on);
       }},
  };
  const fs::path path = home_ / ".cache" / "Tolvaren" / "config.ini";
  fs::create_directories(path.parent_path());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto config = std::make_unique<ConfigCenter>(path);
    config->Load();
    ASSERT_EQ(config->SetLastPresentedRelease("0.0.1"), 0);
    RuntimeServices services;
    services.devices = std::make_unique<testing::RecordingSessionDeviceManager>();
    GuiApplication app(std::move(config), name_, ConfigCenter::Services{}, std::make_unique<testing::FakeMainLoop>(),
                       std::move(services));
    app.SetUiHandlers(std::make_unique<testing::RecordingUiHandlers>(std::make_shared<testing::RecordingLog>()));
    app.SetStreamViewPlatform(std::make_unique<app::testing::RecordingStreamViewPlatform>());
    ASSERT_TRUE(app.InitializeUi());
    ui::MainWindow& main = *app.ui_state()->main_window;
    ASSERT_TRUE(main.get_release_notes_requested()) << "another version's notes were shown last";
    main.backend().SetProperty("", "release_notes_may_show", ui::Value::Bool(true));
    main.show();
    row.hold(app, true);
    app.Tick();
    EXPECT_FALSE(main.get_release_notes_visible());
    EXPECT_TRUE(main.get_release_notes_requested()) << "still asked for";
    EXPECT_EQ(app.Config()->GetLastPresentedRelease(), "0.0.1");
    row.hold(app, false);
    app.Tick();
    EXPECT_TRUE(main.get_release_notes_visible());
    EXPECT_FALSE(main.get_release_notes_requested());
    EXPECT_EQ(app.Config()->GetLastPresentedRelease(), BV_PRODUCT_VERSION);
    controller.reset();
  }
}

// The start begins the permission migration once, without forcing it; the
// permissions panel's retry is the forced one.
TEST_F(GuiApplicationTest, TheStartBeginsThePermissionMigrationOnceUnforced) {
  std::atomic<int> unforced{0}, forced{0};
  RecordedApplication recorded_app = MakeRecordedApplication();
  GuiApplication& app = *recorded_app.app;
  PermissionRuntime::Probes probes = X11PermissionProbes(nullptr);
  probes.migrate = [&](bool force) {
    ++(force ? forced : unforced);
    return MacPermissionMigrationResult{};
  };
  app.permissions() = PermissionRuntime(std::move(probes));
  recorded_app.loop->before_step = [&](int step) {
    if (step == 2) app.RequestQuit();
  };
  EXPECT_EQ(app.Run(false), 0);
  EXPECT_TRUE(testing::WaitUntil(10s, [&] { return unforced.load() > 0; }));
  EXPECT_EQ(unforced.load(), 1);
  EXPECT_EQ(forced.load(), 0);
}

// The desktop's chooser, whose panels log their showing and their closing.
class LoggedChooser final : public FileDialogRunner {
 public:
  explicit LoggedChooser(std::shared_ptr<testing::RecordingLog> log) : log_(std::move(log)) {}
  std::unique_ptr<FileDialogPanel> CreatePanel() override { return std::make_unique<Panel>(log_); }

 private:
  class Panel final : public FileDialogPanel {
   public:
    explicit Panel(std::shared_ptr<testing::RecordingLog> log) : log_(std::move(log)) {}
    void Begin(const Options& options, std::function<void(bool, std::string)>) override {
      log_->Add("chooser shown: " + options.title);
    }
    void Cancel() override { log_->Add("chooser closed"); }

   private:
    std::shared_ptr<testing::RecordingLog> log_;
  };
  std::shared_ptr<testing::RecordingLog> log_;
};

// A chooser left open when quitting is closed by the shutdown's own step,
// before the host's devices are released, and answered once, as cancelled.
TEST_F(GuiApplicationTest, QuittingClosesAnOpenChooserBeforeTheDevicesAreReleased) {
  auto log = std::make_shared<testing::RecordingLog>();
  auto loop = std::make_unique<testing::FakeMainLoop>();
  testing::FakeMainLoop* fake = loop.get();
  GuiApplication app(nullptr, name_, ConfigCenter::Services{}, std::move(loop), TeardownServices(log));
  std::vector<std::string> answers;
  fake->before_step = [&](int step) {
    if (step == 0) {
      app.main_controller()->SetFileDialogRunner(std::make_unique<LoggedChooser>(log));
      app.main_controller()->OpenFileDialog("Select File to Send",
                                            [&](const std::string& path) { answers.push_back(path); });
    }
    if (step == 2) app.RequestQuit();
  };
  ASSERT_EQ(app.Run(false), 0);
  const Entries all = log->Entries();
  const auto at = [&](const std::string& entry) { return std::find(all.begin(), all.end(), entry) - all.begin(); };
  ASSERT_LT(at("chooser shown: Select File to Send"), at("devices Detach"));
  EXPECT_EQ(std::count(all.begin(), all.end(), "chooser closed"), 1);
  EXPECT_LT(at("devices Detach"), at("chooser closed"));
  EXPECT_LT(at("chooser closed"), at("devices ReleaseAll"));
  EXPECT_LT(at("devices ReleaseAll"), static_cast<std::ptrdiff_t>(all.size()));
  EXPECT_EQ(answers, std::vector<std::string>{""}) << "answered once, with the empty path";
}

// While the sessions drain on the way out, neither a second start's
// activation nor the end of the start-up's tray wait shows the main window.
TEST_F(GuiApplicationTest, NothingShowsTheMainWindowWhileTheQuitDrains) {
  const struct {
    const char* what;
    bool tray_hides;
    std::function<void(GuiApplication&)> during_drain;
  } rows[] = {
      {"a second start's activation", true,
       [this](GuiApplication&) {
         std::string error;
         EXPECT_TRUE(NotifyRunningInstance(error, name_)) << error;
       }},
      {"the tray wait's deadline", false,
       [](GuiApplication& app) {
         GuiApplication::UiState& ui = *app.ui_state();
         ASSERT_TRUE(ui.hide_retry_pending);
         ui.hide_retry_deadline = ui.hide_retry_next = std::chrono::steady_clock::now();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::LogCapture log;
    auto loop = std::make_unique<testing::FakeMainLoop>();
    testing::FakeMainLoop* fake = loop.get();
    GuiApplication app(nullptr, name_, ConfigCenter::Services{}, std::move(loop), RuntimeServices{});
    auto handlers = std::make_unique<testing::RecordingUiHandlers>(std::make_shared<testing::RecordingLog>());
    handlers->GiveStatusItem({}, row.tray_hides);
    app.SetUiHandlers(std::move(handlers));
    // A peer close that lasts until it is let go keeps the drain going.
    auto handler = std::make_shared<PeerEventHandler>(&app, nullptr);
    testing::HeldCallback callback(handler->gate);
    bool shown = true;
    fake->before_step = [&](int step) {
      if (step == 0) {
        ASSERT_TRUE(testing::WaitUntil(5s, [&] { return callback.inside(); }));
        app.QueueIdPeerClose(nullptr, handler, "123456789");
        app.RequestQuit();
      }
      if (step == 2) row.during_drain(app);
      if (step == 4) {
        shown = app.MainWindowVisible();
        callback.Release();
      }
    };
    EXPECT_EQ(app.Run(true), 0);
    EXPECT_FALSE(shown);
    EXPECT_EQ(log.Count("Main window shown"), 0);
  }
}

// A controller's "on, locked" turns local unlocking off: the next tick shows
// it on both settings pages, so that their save keeps it off.
TEST_F(GuiApplicationTest, AControllersLockReachesTheSettingsPagesAndSurvivesTheirSave) {
  const fs::path path = home_ / ".cache" / "Tolvaren" / "config.ini";
  auto config = std::make_unique<ConfigCenter>(path);
  config->Load();
  ASSERT_EQ(config->SetPrivacyLocalUnlockAllowed(true), 0);
  RuntimeServices services;
  services.devices = std::make_unique<testing::RecordingSessionDeviceManager>();
  services.trust = std::make_unique<testing::RecordingControllerTrust>();
  GuiApplication app(std::move(config), name_, ConfigCenter::Services{}, std::make_unique<testing::FakeMainLoop>(),
                     std::move(services));
  app.SetUiHandlers(std::make_unique<testing::RecordingUiHandlers>(std::make_shared<testing::RecordingLog>()));
  app.SetStreamViewPlatform(std::make_unique<app::testing::RecordingStreamViewPlatform>());
  ASSERT_TRUE(app.InitializeUi());
  MainWindowController& windows = *app.main_window_controller();
  windows.SyncSettingsUi(0);
  windows.SyncSettingsUi(1);
  GuiApplication::UiState& ui = *app.ui_state();
  for (const auto& window : {ui.main_window, ui.hub_window}) ASSERT_TRUE(window->get_privacy_local_unlock_allowed());

  // A connected controller with the privacy screen asks for it locked.
  auto controller = std::make_shared<PeerEventHandler>(&app, nullptr);
  const std::string peer = "C-1", label = "control_data";
  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(1), peer.data(), peer.size(), controller.get());
  RemoteAction locked;
  locked.SetType(RemoteActionType::PrivacyCommand);
  locked.privacy_command.flag = 3;
  for (const RemoteAction& action : {MakeHostInfoAction("controller", {}, true, "1.7.9", 3), locked}) {
    const std::string text = SerializeRemoteAction(action);
    OnReceiveDataBuffer(text.data(), text.size(), peer.data(), peer.size(), label.data(), label.size(),
                        controller.get());
  }
  app.Tick();
  EXPECT_FALSE(app.Config()->IsPrivacyLocalUnlockAllowed());
  for (const auto& window : {ui.main_window, ui.hub_window}) EXPECT_FALSE(window->get_privacy_local_unlock_allowed());
  EXPECT_TRUE(windows.settings_page().PersistSettingsFromUi(0))
      << std::string(ui.main_window->get_settings_status_text());
  EXPECT_FALSE(app.Config()->IsPrivacyLocalUnlockAllowed()) << "the save keeps the controller's lock";
  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(3), peer.data(), peer.size(), controller.get());
}

TEST_F(GuiApplicationTest, TickIntervalFollowsQuitFlag) {
  GuiApplication app(nullptr, name_, {}, std::make_unique<testing::FakeMainLoop>(), RuntimeServices{});
  EXPECT_EQ(app.TickInterval(), 100ms);
  app.RequestQuit();
  EXPECT_EQ(app.TickInterval(), 16ms);
}

}  // namespace
}  // namespace brennvale
