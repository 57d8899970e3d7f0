// The main windows' password, clipboard and settings handlers over the
// application on in-memory windows, with a LAN service and a clipboard the
// test holds: the LAN access password in IP mode, a retry of its set-up,
// copies the clipboard refuses, the LAN listener while its service starts,
// a virtual display switch that cannot be stored, the add-device card's
// lines on an empty import and what opens the permissions dialog by itself.
#include "gui/main_window/controller/main_window_controller.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/testing/log_capture.h"
#include "gui/application/gui_application.h"
#include "gui/application/testing/headless_home.h"
#include "gui/application/testing/recording_ui.h"
#include "gui/application/ui_state.h"
#include "gui/main_loop/testing/fake_main_loop.h"
#include "gui/stream/view/testing/stream_view_host.h"
#include "host/permission_runtime.h"
#include "i18n/translation.h"
#include "runtime/lan_service.h"
#include "runtime/runtime_services.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;

// What the LAN service was given, and how it answers.
struct LanState {
  std::vector<std::string> passwords;
  bool derives = true;  // a set password starts a derivation
  bool deriving = false;
  std::string refusal;  // what SetPassword throws
  int retries = 0;
};

class StandInLanService : public runtime::LanService {
 public:
  explicit StandInLanService(LanState& state) : state_(state) {}
  void Poll() override {}
  void BeginShutdown() override {}
  bool HasPendingWork() const override { return false; }
  void SetHostName(std::string name) override {}
  std::string TakeDisplayPassword() override { return {}; }
  std::string DescribeState() const override { return "stand-in"; }
  std::shared_ptr<lan::Session> Dial(const std::string& target, int64_t default_port, std::string password,
                                     const std::string& expected_fingerprint, bool fingerprint_required) override {
    throw std::runtime_error("no dials here");
  }
  std::shared_ptr<lan::Session> DialWithAcceptedHostKey(const std::string& target, int64_t default_port,
                                                        std::string password,
                                                        const std::string& accepted_fingerprint) override {
    throw std::runtime_error("no dials here");
  }
  uint32_t DialRetryAfter(const std::string& target, int64_t default_port) const override { return 0; }
  void SetPassword(std::string password) override {
    if (!state_.refusal.empty()) throw std::runtime_error(state_.refusal);
    state_.passwords.push_back(std::move(password));
    state_.deriving = state_.derives;
  }
  bool PasswordDerivationRunning() const override { return state_.deriving; }
  void RetryPassword() override { ++state_.retries; }

 private:
  LanState& state_;
};

// Refuses every text, as SDL does when it has no X clipboard.
class RefusingClipboard : public ClipboardController {
 public:
  bool SetLocalText(const std::string& text, bool share, bool secret) override {
    SDL_SetError("No X clipboard");
    return false;
  }
};

// Keeps what the headless display was switched to.
class VirtualDisplayDevices : public SessionDeviceManager {
 public:
  void SetAutoVirtualDisplay(bool enabled) override { applied.push_back(enabled); }
  std::vector<bool> applied;
};

// A trusted-device store that holds nothing and lets every controller in.
class EmptyTrustStore : public runtime::ControllerTrust {
 public:
  bool BeginControllerTrust(const std::string&, const PeerEventHandler*) override { return true; }
  void ForgetControllerTrust(const std::string&, const PeerEventHandler*) override {}
  void ForgetHandler(const PeerEventHandler*) override {}
  bool PassesTrustedDevicesOnly(const std::string&) override { return true; }
  bool HandleTrustMessage(const std::string&, const PeerEventHandler*, const char*, size_t) override { return false; }
  bool HasTrustStore() const override { return true; }
};

class MainWindowControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing::UseHeadlessHome(temp_.Path())); }
  void TearDown() override { app_.reset(); }

  // A LAN service over lan_.
  RuntimeServices LanServices() {
    RuntimeServices services;
    services.lan_service = [this](const fs::path& directory, lan::SessionManager::Callbacks callbacks)
        -> std::unique_ptr<runtime::LanService> { return std::make_unique<StandInLanService>(lan_); };
    return services;
  }

  // The application with both windows bound; with IP direct on and its LAN
  // service made when `lan_ready`, else the service is not up.
  void Start(RuntimeServices services, bool lan_ready, std::unique_ptr<ConfigCenter> config = nullptr) {
    app_.reset();
    if (!config) {
      config = std::make_unique<ConfigCenter>(temp_.Path() / "config.ini");
      config->Load();
    }
    ASSERT_EQ(config->SetIpDirect(lan_ready, false), 0);
    app_ = std::make_unique<GuiApplication>(std::move(config), "BvMainWindowController" + std::to_string(getpid()),
                                            ConfigCenter::Services{}, std::make_unique<testing::FakeMainLoop>(),
                                            std::move(services));
    app_->SetUiHandlers(std::make_unique<testing::RecordingUiHandlers>(log_));
    app_->SetStreamViewPlatform(std::make_unique<app::testing::RecordingStreamViewPlatform>());
    ASSERT_TRUE(app_->InitializeUi());
    app_->main_window_controller()->BindMainWindowCallbacks(0);
    app_->main_window_controller()->BindMainWindowCallbacks(1);
    app_->SetConfigDirectory(temp_.Path() / "config");
    if (lan_ready) {
      app_->InitializeLan();
      ASSERT_TRUE(app_->IsLanReady());
    }
  }
  ui::MainWindow& Main() { return *app_->ui_state()->main_window; }
  ui::MainWindow& Hub() { return *app_->ui_state()->hub_window; }

  testing::TempDir temp_{"bv-main-window-controller"};
  std::shared_ptr<testing::RecordingLog> log_ = std::make_shared<testing::RecordingLog>();
  testing::ScopedRecordingWindows windows_{log_};
  LanState lan_;
  std::unique_ptr<GuiApplication> app_;
};

// In IP mode only a malformed access password keeps the dialog open. A
// service still starting changes nothing, a refusal is the LAN error, and
// the page waits only while a derivation runs: the current password again
// starts none, and the tick lets go once it ended.
TEST_F(MainWindowControllerTest, TheLanAccessPasswordWaitsOnlyWhileItsDerivationRuns) {
  const struct {
    const char* what;
    bool ready, derives;
    std::string refusal, text;
    bool answer, blocked;
    size_t passwords;
  } rows[] = {
      {"five symbols", true, true, "", "Ab12c", false, false, 0},
      {"the service still starting", false, true, "", "Ab12cd", true, false, 0},
      {"the current password again", true, false, "", "Ab12cd", true, false, 1},
      {"a new password", true, true, "", "Ab12cd", true, true, 1},
      {"refused by the service", true, true, "LAN connection limit reached", "Ab12cd", true, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    lan_ = LanState{};
    lan_.derives = row.derives;
    lan_.refusal = row.refusal;
    ASSERT_NO_FATAL_FAILURE(Start(LanServices(), row.ready));
    ui::MainWindow& w = Main();
    w.set_ip_connection_mode(true);
    EXPECT_EQ(w.invoke_change_password(row.text), row.answer);
    EXPECT_EQ(w.get_lan_apply_blocked(), row.blocked);
    EXPECT_EQ(w.get_change_password_error_text(), "");
    EXPECT_EQ(app_->LanStatusText(), row.refusal);
    EXPECT_EQ(lan_.passwords.size(), row.passwords);
    lan_.deriving = false;
    app_->TickLan();
    app_->main_window_controller()->SyncDeviceList();
    EXPECT_FALSE(w.get_lan_apply_blocked()) << "after the derivation";
    app_.reset();
  }
}

// Either window's retry forgets the last LAN error and asks the service to
// derive again; one that is not up is not asked.
TEST_F(MainWindowControllerTest, ARetryOfTheLanPasswordReachesTheReadyService) {
  ASSERT_NO_FATAL_FAILURE(Start(LanServices(), false));
  Main().invoke_retry_lan_password();
  EXPECT_EQ(lan_.retries, 0);

  ASSERT_NO_FATAL_FAILURE(Start(LanServices(), true));
  for (ui::MainWindow* w : {&Main(), &Hub()}) {
    app_->SetLanStatusText("LAN password is not ready");
    w->invoke_retry_lan_password();
    EXPECT_EQ(app_->LanStatusText(), "");
  }
  EXPECT_EQ(lan_.retries, 2);
}

// A copy of the device ID that fails is said in the log; a copy of another
// text that fails is the LAN error, which the page shows.
TEST_F(MainWindowControllerTest, ACopyTheClipboardRefusesIsLoggedOrBecomesTheLanError) {
  RuntimeServices services;
  services.clipboard = std::make_unique<RefusingClipboard>();
  ASSERT_NO_FATAL_FAILURE(Start(std::move(services), false));
  testing::LogCapture log;
  EXPECT_FALSE(Main().invoke_copy_local_id());
  EXPECT_EQ(log.Count("Copy local id failed: no device ID yet"), 1);
  EXPECT_EQ(app_->LanStatusText(), "");
  EXPECT_FALSE(Main().invoke_copy_text("0a1b2c3d"));
  EXPECT_EQ(app_->LanStatusText(), "Cannot copy text");
}

// While the LAN service starts, both listener handlers answer with its last
// error, or "Busy", whatever the port says.
TEST_F(MainWindowControllerTest, TheListenerWhileItsServiceStartsAnswersBeforeThePortIsRead) {
  ASSERT_NO_FATAL_FAILURE(Start({}, false));
  ui::MainWindow& w = Main();
  const struct {
    const char* what;
    std::string lan_error, port, shown;
  } rows[] = {
      {"an invalid port", "", "abc", "Busy"},
      {"a valid port", "", "52890", "Busy"},
      {"the last LAN error", "LAN password is not ready", "abc", "LAN password is not ready"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    app_->SetLanStatusText(row.lan_error);
    w.set_lan_settings_error_text("");
    EXPECT_FALSE(w.invoke_apply_lan_listen_settings("10.0.0.2", row.port));
    EXPECT_EQ(w.get_lan_settings_error_text(), row.shown);
    w.set_lan_settings_error_text("");
    EXPECT_FALSE(w.invoke_lan_listen_address_selected("10.0.0.2"));
    EXPECT_EQ(w.get_lan_settings_error_text(), row.shown);
  }
}

// A switch the configuration cannot store still holds for this run on both
// windows and the headless display, and both windows say it was not saved.
TEST_F(MainWindowControllerTest, AVirtualDisplaySwitchThatCannotBeStoredHoldsForTheRunAndSaysSo) {
  RuntimeServices services;
  auto devices = std::make_unique<VirtualDisplayDevices>();
  VirtualDisplayDevices& display = *devices;
  services.devices = std::move(devices);
  ASSERT_NO_FATAL_FAILURE(Start(std::move(services), false));
  // From now on a folder stands where the file would be written.
  const fs::path ini = temp_.Path() / "config.ini";
  fs::remove(ini);
  fs::create_directories(ini);
  testing::LogCapture log;
  Hub().invoke_auto_virtual_display_toggled(true);
  EXPECT_EQ(log.Count("Could not save auto virtual display preference"), 1);
  const int32_t language = ResolveLanguage(app_->Config()->GetLanguage());
  const std::string not_saved = LookupTranslation("保存失败，请重试", language);
  for (ui::MainWindow* w : {&Main(), &Hub()}) {
    EXPECT_TRUE(w->get_auto_virtual_display());
    EXPECT_EQ(w->get_notice_text(), not_saved);
  }
  EXPECT_EQ(display.applied, std::vector<bool>{true});
  EXPECT_FALSE(app_->Config()->IsAutoVirtualDisplay()) << "nothing was stored";
}

// Return in an empty pairing field leaves the add-device card's lines as
// they stand; an edit or a real import replaces them.
TEST_F(MainWindowControllerTest, AnEmptyImportLeavesTheCardsMessages) {
  RuntimeServices services;
  services.trust = std::make_unique<EmptyTrustStore>();
  ASSERT_NO_FATAL_FAILURE(Start(std::move(services), false));
  const int32_t language = ResolveLanguage(app_->Config()->GetLanguage());
  const std::string invalid = LookupTranslation("配对信息无效，请从控制端重新复制。", language);
  const struct {
    const char* action;
    std::string input, notice, error;
  } rows[] = {
      {"import", "", "standing notice", "standing error"},
      {"edit", "", "", ""},
      {"import", "not pairing info", "", invalid},
  };
  for (ui::MainWindow* w : {&Main(), &Hub()}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.action) + " of \"" + row.input + "\"");
      w->set_trusted_devices_notice("standing notice");
      w->set_trusted_devices_error("standing error");
      w->set_pairing_info_input(row.input);
      w->invoke_trusted_devices_action(row.action, "", "");
      EXPECT_EQ(w->get_trusted_devices_notice(), row.notice);
      EXPECT_EQ(w->get_trusted_devices_error(), row.error);
      EXPECT_EQ(w->get_pairing_info_input(), row.input);
    }
  }
}

// The dialog comes up by itself for a missing X extension or on request,
// never for the optional virtual microphone alone: a desktop without one
// would see it at every start.
TEST_F(MainWindowControllerTest, OnlyAMissingExtensionOrARequestOpensThePermissionsDialog) {
  ASSERT_NO_FATAL_FAILURE(Start(RuntimeServices{}, false));
  const struct {
    const char* what;
    bool shm, xtest;
    uint8_t microphone;
    bool forced;
    bool opens;
  } rows[] = {
      {"both extensions, no microphone driver", true, true, 0, false, false},
      {"both extensions, the microphone's device missing", true, true, 1, false, false},
      {"no XTEST", true, false, 2, false, true},
      {"no MIT-SHM", false, true, 2, false, true},
      {"both extensions, no microphone, asked for", true, true, 0, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    PermissionRuntime::Probes probes;
    probes.screen_recording = [shm = row.shm] { return shm; };
    probes.accessibility = [xtest = row.xtest] { return xtest; };
    probes.virtual_microphone_state = [microphone = row.microphone] { return microphone; };
    app_->permissions() = PermissionRuntime(std::move(probes));
    app_->permissions().permission_attention_forced = row.forced;
    app_->main_window_controller()->SyncPermissionStatus();
    EXPECT_EQ(app_->permissions().permissions_attention_needed, row.opens);
    EXPECT_EQ(Main().get_permissions_attention_needed(), row.opens);
    // The microphone's row still tells what is missing.
    EXPECT_EQ(Main().get_virtual_microphone_driver_installed(), row.microphone != 0);
    EXPECT_EQ(Main().get_virtual_microphone_not_loaded(), row.microphone == 1);
  }
}

}  // namespace
}  // namespace brennvale
