// The settings page against a real config.ini and a recording runtime:
// the page filled from the file, saved back row by row, the first failure
// named with the save answered false (a directory in place of config.ini
// fails every write from the moment it appears), the hub's stream settings
// put back when a later row fails, and the rules that keep a save apart.
#include "gui/main_window/settings_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gui/main_window/testing/main_window_sync_stand_ins.h"
#include "i18n/translation.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;

class RecordingPageRuntime : public SettingsPageRuntime {
 public:
  int32_t Language() override { return kLanguageEnglish; }
  bool TrustStoreAvailable() override { return trust_store; }
  bool HasActiveSessions() override { return active_sessions; }
  bool PasswordChangeInFlight() override { return false; }
  bool MuteLocalAudioSupported() override { return true; }
  bool LanListenAll() override { return listen_all; }
  void ApplyLanListenAll(bool listen_all_now, bool) override {
    Hook("lan");
    listen_all = listen_all_now;
  }
  void SetAutoVirtualDisplay(bool enabled) override { calls.push_back(std::string("virtual display ") + (enabled ? "on" : "off")); }
  void ApplyImmersiveFullscreen(bool) override {}
  bool SetClipboardSyncEnabled(bool) override { return true; }
  void RefreshKeySwapDisplay() override {}
  void TickControllerTrust() override { calls.push_back("trust"); }
  void UpdatePrivacyScreenText() override { Hook("privacy text"); }
  void CloseHostingPeer() override { calls.push_back("close hosting peer"); }
  void ForgetIdConnectState() override { calls.push_back("forget id connects"); }
  void ForgetPasswordPrompt() override { calls.push_back("forget password prompt"); }
  std::vector<std::string> IdSessions() override { return id_sessions; }
  void CloseStreamWindow(const std::string& remote_id) override { calls.push_back("close window " + remote_id); }
  void RetryFailedIdPeerCloses() override { calls.push_back("retry id closes"); }
  void MarkPreviewPreferencePending() override { Hook("previews"); }
  LarvionStreamSettings LiveStreamSettings() override { return live; }
  bool ReadCachedWorkspace(LarvionWorkspace* workspace) override {
    *workspace = cached;
    return true;
  }
  bool SaveCachedWorkspace(const LarvionWorkspace& workspace) override {
    if (!save_cached) return false;
    cached = workspace;
    return true;
  }
  void CommitStreamSettings(const LarvionStreamSettings& settings) override { live = settings; }
  bool InitializeHistory() override { return history_changed; }
  void ApplyPreviewPreference() override {}
  void ResetHistory() override { calls.push_back("history"); }
  void ResetHostingPeer() override { calls.push_back("reset peer"); }
  void ReconcileLan() override {
    calls.push_back("lan reconcile");
    lan_running = lan_starts && config && config->IsIpDirectEnabled();
  }
  std::string LanServiceProblem() override { return lan_running ? std::string() : lan_problem; }
  bool HasServerPeer() override { return true; }
  int UpdateConnectionParams(uint8_t codec, uint8_t, bool) override {
    calls.push_back("params " + std::to_string(codec));
    return 0;
  }
  void ForgetAppliedLanguage() override {}

  // Runs `on_hook` when the step named `at` is reached.
  void Hook(const std::string& step) {
    calls.push_back(step);
    if (step == at && on_hook) on_hook();
  }

  bool trust_store = true, active_sessions = false, listen_all = true, history_changed = false;
  // The cache folder's larvion.json can be written.
  bool save_cached = true;
  // The LAN service: started by a reconcile while IP direct is on, unless
  // it cannot start (then `lan_problem` says why).
  const ConfigCenter* config = nullptr;
  bool lan_starts = true, lan_running = false;
  std::string lan_problem = "LAN identity unreadable";
  LarvionStreamSettings live;
  LarvionWorkspace cached;
  // The sessions that are not LAN sessions.
  std::vector<std::string> id_sessions;
  std::vector<std::string> calls;
  std::string at;
  std::function<void()> on_hook;
};

class SettingsPageTest : public ::testing::Test {
 protected:
  SettingsPageTest() {
    config_->Load();
    runtime_.config = config_.get();
    page_.SyncSettingsUi(0, runtime_.live);
    page_.SyncSettingsUi(1, runtime_.live);
  }
  // Every write of config.ini fails from now on; the file's values stay.
  void BreakConfigFile() {
    fs::remove(path_);
    fs::create_directories(path_);
  }
  std::string Text(const char* source) { return LookupTranslation(source, kLanguageEnglish); }

  testing::TempDir temp_{"bv-settings-page"};
  fs::path path_ = temp_.Path() / "config.ini";
  std::unique_ptr<ConfigCenter> config_ = std::make_unique<ConfigCenter>(path_);
  testing::CountingBackendFactory factory_;
  std::shared_ptr<ui::MainWindow> main_ = ui::MainWindow::create(factory_);
  std::shared_ptr<ui::MainWindow> hub_ = ui::MainWindow::create(factory_);
  RecordingPageRuntime runtime_;
  SettingsPage page_{*config_, runtime_, *main_, *hub_};
};

TEST_F(SettingsPageTest, ThePageShowsTheFileAndASaveWritesItBack) {
  ASSERT_EQ(config_->SetLanguage(kLanguageGerman), 0);
  ASSERT_EQ(config_->SetPrivacyScreenMode(2), 0);
  runtime_.live = {3, 25, 20};
  page_.SyncSettingsUi(0, runtime_.live);
  EXPECT_EQ(main_->get_language_index(), kLanguageGerman);
  EXPECT_EQ(main_->get_privacy_screen_mode_index(), 2);
  EXPECT_EQ(main_->get_larvion_frame_rate_index(), 7) << "25 fps is no choice";
  EXPECT_EQ(main_->get_larvion_bandwidth_index(), 3);
  EXPECT_TRUE(main_->get_lan_listen_all());
  EXPECT_TRUE(main_->get_auto_virtual_display_supported());

  main_->set_language_index(kLanguageFrench);
  main_->set_lock_on_disconnect(true);
  main_->set_enable_privacy_screen(true);
  main_->set_auto_virtual_display(true);
  main_->set_larvion_frame_rate_index(3);
  main_->set_file_transfer_save_path("/srv/incoming");
  ASSERT_TRUE(page_.PersistSettingsFromUi(0)) << main_->get_settings_status_text();
  EXPECT_EQ(main_->get_settings_status_text(), "");
  ConfigCenter reread(path_);
  reread.Load();
  EXPECT_EQ(reread.GetLanguage(), kLanguageFrench);
  EXPECT_TRUE(reread.IsLockOnDisconnect());
  EXPECT_TRUE(reread.IsPrivacyScreenEnabled());
  EXPECT_TRUE(reread.IsAutoVirtualDisplay());
  EXPECT_EQ(reread.GetFileTransferSavePath(), "/srv/incoming");
  EXPECT_EQ(runtime_.cached.stream_settings.frame_rate, 60);
  EXPECT_EQ(runtime_.live.frame_rate, 60);
  EXPECT_TRUE(hub_->get_auto_virtual_display()) << "the other window follows";
  EXPECT_NE(std::find(runtime_.calls.begin(), runtime_.calls.end(), "virtual display on"), runtime_.calls.end());
}

TEST_F(SettingsPageTest, AFailedWriteFailsTheSaveWithItsMessageAndPutsTheStreamSettingsBack) {
  // Each row: the step after which config.ini cannot be written any more,
  // the message the save names, and the privacy switch shown afterwards.
  struct Row {
    const char* name;
    std::string at;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"from the start (the self-hosted switch)", "", ""},
      {"the language (after the listener)", "lan", "保存失败，请重试"},
      {"the codec (after the language)", "privacy text", "保存失败，请重试"},
      {"the privacy screen (after the previews)", "previews", "保存失败，请重试"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir temp{"bv-settings-row"};
    const fs::path path = temp.Path() / "config.ini";
    ConfigCenter config(path);
    config.Load();
    RecordingPageRuntime runtime;
    runtime.cached.stream_settings = {0, 0, 20};
    SettingsPage page(config, runtime, *main_, *hub_);
    page.SyncSettingsUi(0, runtime.live);
    main_->set_larvion_bandwidth_index(5);
    main_->set_enable_privacy_screen(true);
    main_->set_mute_local_audio_supported(false);
    runtime.at = row.at;
    runtime.on_hook = [&] {
      fs::remove(path);
      fs::create_directories(path);
    };
    if (row.at.empty()) runtime.on_hook();
    EXPECT_FALSE(page.PersistSettingsFromUi(0));
    if (row.message.empty()) {
      // The server settings' own line, with their dialog opened.
      EXPECT_EQ(main_->get_signal_server_error_text(), LocalizeText("self_hosted_save_failed", kLanguageEnglish));
      EXPECT_TRUE(main_->get_self_hosted_server_dialog_open());
      main_->set_self_hosted_server_dialog_open(false);
    } else {
      EXPECT_EQ(main_->get_settings_status_text(), Text(row.message.c_str()));
    }
    EXPECT_EQ(runtime.cached.stream_settings.bandwidth, 20) << "the stream settings are put back";
    EXPECT_EQ(runtime.live.bandwidth, 20);
    if (row.at == "previews") {
      EXPECT_FALSE(main_->get_enable_privacy_screen()) << "the switch shows what is stored";
    }
  }
}

// Hub stream choices that cannot be stored turn the dialog to the hub's
// page, where their error shows, even from the settings list; any other
// failure turns it back to the list.
TEST_F(SettingsPageTest, AHubStreamFailureShowsTheHubPageAndOthersTheList) {
  struct Row {
    const char* name;
    std::function<void(RecordingPageRuntime&, ui::MainWindow&)> arrange;
    int32_t page;
  };
  const std::vector<Row> rows = {
      {"a frame rate the hub has no choice for",
       [](RecordingPageRuntime&, ui::MainWindow& w) { w.set_larvion_frame_rate_index(7); }, 1},
      {"an invalid proxy", [](RecordingPageRuntime&, ui::MainWindow& w) { w.set_signaling_proxy("not a proxy"); }, 0},
      {"the hub's workspace cannot be written",
       [](RecordingPageRuntime& r, ui::MainWindow& w) {
         r.save_cached = false;
         w.set_larvion_bandwidth_index(5);
       },
       1},
      {"config.ini cannot be written", [this](RecordingPageRuntime&, ui::MainWindow&) { BreakConfigFile(); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingPageRuntime runtime;
    SettingsPage page(*config_, runtime, *main_, *hub_);
    page.SyncSettingsUi(0, runtime.live);
    // Whichever page the dialog showed before.
    main_->set_settings_page(1 - row.page);
    row.arrange(runtime, *main_);
    EXPECT_FALSE(page.PersistSettingsFromUi(0));
    EXPECT_EQ(main_->get_settings_page(), row.page);
    EXPECT_EQ(main_->get_settings_status_level(), row.page);
    if (row.page == 1) {
      EXPECT_EQ(main_->get_larvion_settings_error_text(), Text("保存失败，请重试"));
    } else {
      EXPECT_NE(main_->get_settings_status_text() + main_->get_signal_server_error_text(), "");
    }
    main_->set_self_hosted_server_dialog_open(false);
  }
}

// A window filled before the other one stored new hub stream choices saves
// without putting the old ones back: only its own picks are stored.
TEST_F(SettingsPageTest, ASaveStoresOnlyTheHubStreamChoicesPickedOnItsWindow) {
  hub_->set_larvion_frame_rate_index(4);
  hub_->set_larvion_bandwidth_index(5);
  ASSERT_TRUE(page_.PersistSettingsFromUi(1)) << hub_->get_settings_status_text();
  ASSERT_EQ(runtime_.live, (LarvionStreamSettings{0, 120, 100}));
  // The main window was not filled again.
  ASSERT_TRUE(page_.PersistSettingsFromUi(0)) << main_->get_settings_status_text();
  EXPECT_EQ(runtime_.live, (LarvionStreamSettings{0, 120, 100}));
  EXPECT_EQ(runtime_.cached.stream_settings, (LarvionStreamSettings{0, 120, 100}));
  // A pick there replaces that choice only.
  main_->set_larvion_resolution_index(2);
  ASSERT_TRUE(page_.PersistSettingsFromUi(0)) << main_->get_settings_status_text();
  EXPECT_EQ(runtime_.live, (LarvionStreamSettings{2, 120, 100}));
  EXPECT_EQ(runtime_.cached.stream_settings, (LarvionStreamSettings{2, 120, 100}));
}

TEST_F(SettingsPageTest, RulesThatKeepASaveApartStopItBeforeAnythingIsWritten) {
  struct Row {
    const char* name;
    std::function<void(RecordingPageRuntime&, ui::MainWindow&)> arrange;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"an invalid proxy", [](RecordingPageRuntime&, ui::MainWindow& w) { w.set_signaling_proxy("http://"); },
       LocalizeText("signaling_proxy_invalid", kLanguageEnglish)},
      {"a proxy change during a session",
       [](RecordingPageRuntime& r, ui::MainWindow& w) {
         r.active_sessions = true;
         w.set_signaling_proxy("proxy.example.com:8080");
       },
       LocalizeText("console_settings_busy", kLanguageEnglish)},
      {"IP direct only with a proxy",
       [](RecordingPageRuntime&, ui::MainWindow& w) {
         w.set_ip_direct_mode_selected_index(1);
         w.set_signaling_proxy("proxy.example.com:8080");
       },
       LocalizeText("ip_only_save_separately", kLanguageEnglish)},
      {"trusted devices only without a store",
       [](RecordingPageRuntime& r, ui::MainWindow& w) {
         r.trust_store = false;
         w.set_trusted_devices_only(true);
       },
       LookupTranslation("无法读取设备身份或可信列表，请修复后再启用。", kLanguageEnglish)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingPageRuntime runtime;
    SettingsPage page(*config_, runtime, *main_, *hub_);
    page.SyncSettingsUi(0, runtime.live);
    row.arrange(runtime, *main_);
    main_->set_lock_on_disconnect(true);
    EXPECT_FALSE(page.PersistSettingsFromUi(0));
    EXPECT_EQ(main_->get_settings_status_text(), row.message);
    ConfigCenter reread(path_);
    reread.Load();
    EXPECT_FALSE(reread.IsLockOnDisconnect()) << "nothing was written";
  }
  // IP direct only alone saves, and leaves ID connections.
  RecordingPageRuntime runtime;
  SettingsPage page(*config_, runtime, *main_, *hub_);
  page.SyncSettingsUi(0, runtime.live);
  main_->set_ip_direct_mode_selected_index(1);
  ASSERT_TRUE(page.PersistSettingsFromUi(0)) << main_->get_settings_status_text();
  EXPECT_TRUE(config_->IsIpDirectOnly());
  EXPECT_EQ(std::count(runtime.calls.begin(), runtime.calls.end(), "close hosting peer"), 1);
  EXPECT_EQ(std::count(runtime.calls.begin(), runtime.calls.end(), "retry id closes"), 1);
  // Saved again with IP direct only kept on: a teardown that failed is tried again.
  runtime.calls.clear();
  ASSERT_TRUE(page.PersistSettingsFromUi(0)) << main_->get_settings_status_text();
  EXPECT_EQ(std::count(runtime.calls.begin(), runtime.calls.end(), "retry id closes"), 1);
  EXPECT_EQ(std::count(runtime.calls.begin(), runtime.calls.end(), "close hosting peer"), 0);
}

// Switching IP direct only on ends what uses ID connections, in this
// order: the hosting peer, what waits to connect by ID, the password
// prompt, the queued peer closes, then each ID session as its stream
// window's close ends it. Kept on, a save only tries the teardowns again.
TEST_F(SettingsPageTest, SwitchingIpDirectOnlyOnEndsTheIdConnectionsInOrder) {
  const std::vector<std::string> leaving = {"close hosting peer",     "forget id connects",
                                            "forget password prompt", "retry id closes",
                                            "close window 123456789", "close window 987654321"};
  struct Row {
    const char* name;
    int32_t pick;
    std::vector<std::string> steps;
  };
  const std::vector<Row> rows = {
      {"switched on from ID only", 1, leaving},
      {"kept on", 1, {"retry id closes"}},
      {"IP direct beside ID connections", 2, {}},
      {"switched on from IP direct", 1, leaving},
  };
  runtime_.id_sessions = {"123456789", "987654321"};
  const auto is_step = [](const std::string& call) {
    return call == "close hosting peer" || call.rfind("forget ", 0) == 0 || call == "retry id closes" ||
           call.rfind("close window ", 0) == 0;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runtime_.calls.clear();
    main_->set_ip_direct_mode_selected_index(row.pick);
    ASSERT_TRUE(page_.PersistSettingsFromUi(0)) << main_->get_settings_status_text();
    std::vector<std::string> steps;
    std::copy_if(runtime_.calls.begin(), runtime_.calls.end(), std::back_inserter(steps), is_step);
    EXPECT_EQ(steps, row.steps);
  }
}

TEST_F(SettingsPageTest, ApplyingResetsThePeerOnlyWhenNothingIsActiveElseUpdatesItInPlace) {
  struct Row {
    const char* name;
    bool changed, active, history;
    std::vector<std::string> calls;
  };
  const std::string params = "params " + std::to_string(config_->GetVideoEncodeFormat());
  const std::vector<Row> rows = {
      {"connection changed, idle", true, false, false, {"privacy text", "lan reconcile", "reset peer"}},
      {"connection changed, in a session", true, true, false, {"privacy text", "lan reconcile", params}},
      {"codec only", false, true, false, {"privacy text", "lan reconcile", params}},
      {"another history", true, false, true, {"history", "privacy text", "lan reconcile"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingPageRuntime runtime;
    runtime.active_sessions = row.active;
    runtime.history_changed = row.history;
    SettingsPage page(*config_, runtime, *main_, *hub_);
    page.ApplySettingsFromConfig(row.changed);
    EXPECT_EQ(runtime.calls, row.calls);
  }
}

TEST_F(SettingsPageTest, TheConnectionModeRowIsStoredOnSaveAndStartsOrStopsTheLanService) {
  // Each pick of the row, saved: what config.ini then holds, whether ID
  // connections were left, and whether the LAN service runs.
  struct Row {
    int32_t pick;
    bool enabled, only, lan;
  };
  for (const Row& row : {Row{2, true, false, true}, Row{1, true, true, true}, Row{0, false, false, false}}) {
    SCOPED_TRACE(row.pick);
    runtime_.calls.clear();
    main_->set_ip_direct_mode_selected_index(row.pick);
    ASSERT_TRUE(page_.Save(0)) << main_->get_settings_status_text();
    EXPECT_EQ(config_->IsIpDirectEnabled(), row.enabled);
    EXPECT_EQ(config_->IsIpDirectOnly(), row.only);
    EXPECT_EQ(runtime_.lan_running, row.lan);
    EXPECT_EQ(std::count(runtime_.calls.begin(), runtime_.calls.end(), "close hosting peer"), row.pick == 1 ? 1 : 0);
    EXPECT_EQ(main_->get_settings_status_text(), "");
    EXPECT_TRUE(hub_->get_ip_direct_enabled() == row.enabled) << "both windows follow";
  }
}

TEST_F(SettingsPageTest, ALanServiceThatDoesNotStartFailsTheSaveWithItsReasonAndASecondSaveTriesAgain) {
  // The markup's LAN error text, recorded.
  main_->backend().SetHandler("LanStrings", "connection_error_text", [](std::span<const ui::Value> args) {
    return ui::Value::String("LAN: " + ui::As<std::string>(args[0]));
  });
  runtime_.lan_starts = false;
  main_->set_ip_direct_mode_selected_index(2);
  main_->set_lock_on_disconnect(true);
  EXPECT_FALSE(page_.Save(0));
  EXPECT_EQ(main_->get_settings_status_text(), "LAN: LAN identity unreadable");
  EXPECT_EQ(main_->get_settings_status_level(), 0);
  // The rows were stored; the pick stays on the page.
  EXPECT_TRUE(config_->IsIpDirectEnabled());
  EXPECT_TRUE(config_->IsLockOnDisconnect());
  EXPECT_EQ(main_->get_ip_direct_mode_selected_index(), 2);

  runtime_.lan_starts = true;
  EXPECT_TRUE(page_.Save(0)) << main_->get_settings_status_text();
  EXPECT_TRUE(runtime_.lan_running);
  EXPECT_EQ(main_->get_settings_status_text(), "");
  // With IP direct off a missing LAN service is no failure.
  runtime_.lan_starts = false;
  main_->set_ip_direct_mode_selected_index(0);
  EXPECT_TRUE(page_.Save(0)) << main_->get_settings_status_text();
}

}  // namespace
}  // namespace brennvale
