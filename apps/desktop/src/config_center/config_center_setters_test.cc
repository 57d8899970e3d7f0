/*
 * Calls the setters of ConfigCenter on a real config.ini and compares three things: the return
 * code, what the getter gives afterwards, and the text stored in the file. Most tests open the
 * store with fake login item and daemon controls, whose results they can change and whose recorded
 * calls they can read. BreakFolder makes later writes fail and RestoreFolder makes them work
 * again; with these the tests show that a failed write returns -1 and keeps the old value, and
 * which calls succeed without writing. Within a test the order of calls matters, because later
 * checks build on the values that earlier calls stored.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config_center/config_center.h"
#include "config_center/testing/config_file_fixture.h"
#include "config_center/testing/fake_daemon_control.h"
#include "config_center/testing/fake_login_item_control.h"

namespace brennvale {
namespace {

// Shares its two fakes with the store it opens, so a test can change a result or inspect the calls
// while the store is in use.
class ConfigSetterTest : public ConfigFileFixture {
 protected:
  // The store reads path_ while it is constructed, so a test that needs stored values has to write
  // the file before calling this.
  std::unique_ptr<ConfigCenter> Open() {
    return std::make_unique<ConfigCenter>(path_, ConfigCenter::Services{login_item_, daemon_});
  }

  // One fake serves all stores opened in a test, and its list of calls grows until the test clears
  // it.
  std::shared_ptr<FakeLoginItemControl> login_item_ = std::make_shared<FakeLoginItemControl>();
  std::shared_ptr<FakeDaemonControl> daemon_ = std::make_shared<FakeDaemonControl>();
};

// One boolean setting: its key in the file and the member functions that write and read it.
// std::function lets the loop call the member pointers with the store as first argument.
struct BoolSetterRow {
  std::string key;
  std::function<int(ConfigCenter&, bool)> set;
  std::function<bool(const ConfigCenter&)> get;
  // True when setting the value already held returns 0 although the file cannot be written.
  bool skips_unchanged;
};

// The first call flips whatever value the store starts with, so the table needs no column for
// defaults: a setting that starts as true is set to false, and the file must then hold "false".
TEST_F(ConfigSetterTest, BooleanSetters) {
  const BoolSetterRow rows[] = {
      {"desktop_realtime_rate_control", &ConfigCenter::SetDesktopRealtimeRateControl,
       &ConfigCenter::IsDesktopRealtimeRateControl, true},
      {"enable_privacy_screen", &ConfigCenter::SetPrivacyScreen,
       &ConfigCenter::IsPrivacyScreenEnabled, true},
      {"privacy_local_unlock_allowed", &ConfigCenter::SetPrivacyLocalUnlockAllowed,
       &ConfigCenter::IsPrivacyLocalUnlockAllowed, true},
      {"auto_virtual_display", &ConfigCenter::SetAutoVirtualDisplay,
       &ConfigCenter::IsAutoVirtualDisplay, true},
      {"macos_immersive_fullscreen", &ConfigCenter::SetMacosImmersiveFullscreen,
       &ConfigCenter::IsMacosImmersiveFullscreen, true},
      {"trusted_devices_only", &ConfigCenter::SetTrustedDevicesOnly,
       &ConfigCenter::IsTrustedDevicesOnly, false},
      {"mute_local_audio", &ConfigCenter::SetMuteLocalAudio, &ConfigCenter::IsMuteLocalAudio,
       true},
      {"lock_on_disconnect", &ConfigCenter::SetLockOnDisconnect,
       &ConfigCenter::IsLockOnDisconnect, false},
      {"save_remote_previews", &ConfigCenter::SetSaveRemotePreviews,
       &ConfigCenter::IsSaveRemotePreviews, false},
      {"pause_video_when_minimized", &ConfigCenter::SetPauseVideoWhenMinimized,
       &ConfigCenter::IsPauseVideoWhenMinimized, false},
      {"use_remote_cursor", &ConfigCenter::SetUseRemoteCursor, &ConfigCenter::IsUseRemoteCursor,
       true},
      {"clipboard_sync_enabled", &ConfigCenter::SetClipboardSyncEnabled,
       &ConfigCenter::IsClipboardSyncEnabled, true},
      {"swap_macos_ctrl_cmd", &ConfigCenter::SetSwapMacosCtrlCmd,
       &ConfigCenter::IsSwapMacosCtrlCmd, true},
  };
  for (const BoolSetterRow& row : rows) {
    SCOPED_TRACE(row.key);
    // The row before ended with the folder broken, so it has to be back before the next store
    // opens.
    RestoreFolder();
    auto config = Open();
    const bool initial = row.get(*config);
    ASSERT_EQ(row.set(*config, !initial), 0);
    EXPECT_EQ(row.get(*config), !initial);
    EXPECT_EQ(FileValue(row.key), !initial ? "true" : "false");
    // A second store on the same path shows that the value comes from the file and not from the
    // memory of the first store.
    ConfigCenter reopened(path_);
    EXPECT_EQ(row.get(reopened), !initial);

    // With the folder gone every write fails: a setter that skips unchanged
    // values still succeeds, the others report the failed write.
    BreakFolder();
    EXPECT_EQ(row.set(*config, !initial), row.skips_unchanged ? 0 : -1);
    // The opposite value needs a real write, so this fails for both kinds of setter, and the
    // getter must go on giving the last value that was saved.
    EXPECT_EQ(row.set(*config, initial), -1);
    EXPECT_EQ(row.get(*config), !initial);
  }
}

// The start-at-login help shows the login item as it is, whatever the
// setting says; without login items the desktop cannot start the program.
TEST_F(ConfigSetterTest, AutostartStateFollowsTheLoginItem) {
  std::unique_ptr<ConfigCenter> config = Open();
  // The states seen in this test are 2 while no entry is installed, 1 once it is, and 3 when the
  // store was given no login item control.
  EXPECT_EQ(config->AutostartState(), 2);
  ASSERT_EQ(config->SetAutostart(true), 0);
  EXPECT_EQ(config->AutostartState(), 1);
  login_item_->installed = false;  // the user deleted the entry meanwhile
  EXPECT_EQ(config->AutostartState(), 2);
  // The preference and the state are separate answers: deleting the entry changes the state from 1
  // to 2 but leaves the stored setting true.
  EXPECT_TRUE(config->IsAutostartEnabled());
  ConfigCenter without(path_, ConfigCenter::Services{nullptr, daemon_});
  EXPECT_EQ(without.AutostartState(), 3);
}

TEST_F(ConfigSetterTest, PrivacyScreenLogsItsOutcome) {
  auto config = Open();
  ASSERT_EQ(config->SetPrivacyScreen(true), 0);
  EXPECT_TRUE(Logged("info", "Privacy screen on incoming connection: true"));
  BreakFolder();
  EXPECT_EQ(config->SetPrivacyScreen(false), -1);
  EXPECT_TRUE(Logged("error", "Failed to save automatic privacy screen preference"));
  EXPECT_TRUE(config->IsPrivacyScreenEnabled());
  RestoreFolder();
  // Saving another setting writes out the whole document, so it would also carry a leftover of the
  // failed change. The privacy key must still read "true" afterwards.
  ASSERT_EQ(config->SetMuteLocalAudio(true), 0);
  EXPECT_EQ(FileValue("enable_privacy_screen"), "true");
}

// SetTurnMode touches two keys, turn_mode and enable_turn, so undoing a failed save has to put
// both back, not just the one the getter reads.
TEST_F(ConfigSetterTest, FailedWriteRestoresTheDocument) {
  WriteConfig("[Settings]\nlanguage = 1\n");
  auto config = Open();
  BreakFolder();
  EXPECT_EQ(config->SetLastPresentedRelease("9.9"), -1);
  EXPECT_EQ(config->SetTurnMode(0), -1);
  EXPECT_EQ(config->GetTurnMode(), 1);
  EXPECT_EQ(config->GetLastPresentedRelease(), "");
  RestoreFolder();
  // The getters alone cannot show what the document in memory holds; a save that succeeds brings
  // it to the file, where the keys can be checked one by one.
  ASSERT_EQ(config->SetLanguage(2), 0);
  EXPECT_EQ(FileValue("last_presented_release"), "<absent>");
  // Loading added turn_mode = 1 because the file lacked it, but it did not add enable_turn. The
  // undo therefore returns one key to its old text and removes the other.
  EXPECT_EQ(FileValue("turn_mode"), "1");
  EXPECT_EQ(FileValue("enable_turn"), "<absent>");
  EXPECT_EQ(FileValue("language"), "2");
}

TEST_F(ConfigSetterTest, SlintBackendAndLanguage) {
  auto config = Open();
  // Backends are passed as an index and stored as a name, so an index without a name, such as 3 or
  // -1, is refused.
  EXPECT_EQ(config->SetSlintBackend(3), -1);
  EXPECT_EQ(config->SetSlintBackend(-1), -1);
  ASSERT_EQ(config->SetSlintBackend(1), 0);
  EXPECT_EQ(FileValue("slint_backend"), "winit-skia");
  EXPECT_EQ(config->GetSlintBackend(), 1);

  // Pairs of index and stored code. They agree for 0 and 9 but not at the end of the list: index
  // 12 is stored as 10, 10 as 11 and 11 as 12. The getter has to reverse this mapping, or a saved
  // language would come back as a different one.
  const std::pair<int32_t, std::string> languages[] = {
      {12, "10"}, {10, "11"}, {11, "12"}, {0, "0"}, {9, "9"}};
  for (const auto& [index, code] : languages) {
    SCOPED_TRACE(index);
    ASSERT_EQ(config->SetLanguage(index), 0);
    EXPECT_EQ(FileValue("language"), code);
    EXPECT_EQ(config->GetLanguage(), index);
  }
  // 12 is the last index, so 13 is refused, as is a negative one.
  EXPECT_EQ(config->SetLanguage(13), -1);
  EXPECT_EQ(config->SetLanguage(-1), -1);
}

TEST_F(ConfigSetterTest, ConnectionModeAndIpDirect) {
  auto config = Open();
  // Mode 1 needs IP direct, which is off at the start, so it is refused here and accepted once
  // SetIpDirect has turned it on. Mode 2 is outside the range.
  EXPECT_EQ(config->SetConnectionMode(1), -1);
  EXPECT_EQ(config->SetConnectionMode(2), -1);
  EXPECT_EQ(config->SetConnectionMode(0), 0);

  ASSERT_EQ(config->SetIpDirect(true, false), 0);
  EXPECT_TRUE(config->IsIpDirectEnabled());
  ASSERT_EQ(config->SetConnectionMode(1), 0);
  EXPECT_EQ(FileValue("connection_mode"), "ip");
  EXPECT_EQ(config->GetEffectiveConnectionMode(), 1);

  // The arguments are the enabled flag and the direct-only flag. Turning the first off resets the
  // stored mode from "ip" to "id", yet the effective mode stays 1, because direct-only overrides
  // the stored mode.
  ASSERT_EQ(config->SetIpDirect(false, true), 0);
  EXPECT_EQ(FileValue("connection_mode"), "id");
  EXPECT_EQ(FileValue("ip_direct_only"), "true");
  EXPECT_EQ(config->GetConnectionMode(), 0);
  EXPECT_EQ(config->GetEffectiveConnectionMode(), 1);
  // While direct-only is set the choice is the reverse of the one at the start of the test: mode 1
  // is accepted and mode 0 refused.
  EXPECT_EQ(config->SetConnectionMode(1), 0);
  EXPECT_EQ(config->SetConnectionMode(0), -1);

  // Clearing direct-only as well lets the stored mode count again, so the effective mode drops
  // from 1 to 0.
  ASSERT_EQ(config->SetIpDirect(false, false), 0);
  EXPECT_EQ(FileValue("enable_ip_direct"), "false");
  EXPECT_EQ(FileValue("ip_direct_only"), "false");
  EXPECT_EQ(FileValue("connection_mode"), "id");
  EXPECT_FALSE(config->IsIpDirectEnabled());
  EXPECT_EQ(config->GetEffectiveConnectionMode(), 0);
  BreakFolder();
  // Both flags are already false, so there is nothing to write and the call succeeds without the
  // folder.
  EXPECT_EQ(config->SetIpDirect(false, false), 0);
}

TEST_F(ConfigSetterTest, VideoFormatAndTurn) {
  auto config = Open();
  // The file stores the format number while the index runs the other way, as 3 minus the format: 1
  // gives 2, 2 gives 1 and 3 gives 0.
  const std::pair<int32_t, int32_t> formats[] = {{1, 2}, {2, 1}, {3, 0}};
  for (const auto& [format, index] : formats) {
    ASSERT_EQ(config->SetVideoEncodeFormat(format), 0);
    EXPECT_EQ(FileValue("video_encode_format"), std::to_string(format));
    EXPECT_EQ(config->GetVideoEncodeFormatIndex(), index);
  }
  // Formats run from 1 to 3; 0 and 4 are the nearest values on either side.
  EXPECT_EQ(config->SetVideoEncodeFormat(0), -1);
  EXPECT_EQ(config->SetVideoEncodeFormat(4), -1);

  // Storing a mode also keeps enable_turn in step: mode 0 writes "false", and the rows below,
  // which end in modes 1 to 3, find "true".
  ASSERT_EQ(config->SetTurnMode(0), 0);
  EXPECT_EQ(FileValue("turn_mode"), "0");
  EXPECT_EQ(FileValue("enable_turn"), "false");
  EXPECT_EQ(config->SetTurnMode(4), -1);

  // The mode set first, the switch value passed to SetTurnEnabled, and the mode that should
  // result.
  struct TurnRow {
    int32_t before;
    bool on;
    int32_t after;
  };
  // Switching on keeps mode 3 but moves 0 and 1 to 2. Switching off moves 2 to 1, and 0 goes to 1
  // too, so off does not mean mode 0 and enable_turn reads "true" after each row.
  const TurnRow rows[] = {{3, true, 3}, {0, true, 2}, {1, true, 2}, {2, false, 1}, {0, false, 1}};
  for (const TurnRow& row : rows) {
    SCOPED_TRACE(std::to_string(row.before) + (row.on ? " on" : " off"));
    ASSERT_EQ(config->SetTurnMode(row.before), 0);
    config->SetTurnEnabled(row.on);
    EXPECT_EQ(config->GetTurnMode(), row.after);
    EXPECT_EQ(FileValue("turn_mode"), std::to_string(row.after));
    EXPECT_EQ(FileValue("enable_turn"), "true");
  }
}

TEST_F(ConfigSetterTest, SignalingProxy) {
  auto config = Open();
  // Normalizing trims the spaces, puts the host in lower case and adds the http scheme. Text
  // without a port gives no value.
  EXPECT_EQ(ConfigCenter::NormalizeSignalingProxy(" Proxy:3128 "), "http://proxy:3128");
  EXPECT_FALSE(ConfigCenter::NormalizeSignalingProxy("proxy").has_value());
  EXPECT_EQ(config->SetSignalingProxy("https://proxy:1"), -1);
  // The setter stores the normalized form, so the capitals and the trailing slash do not reach the
  // file.
  ASSERT_EQ(config->SetSignalingProxy("HTTP://Proxy:3128/"), 0);
  EXPECT_EQ(FileValue("signaling_proxy"), "http://proxy:3128");
  EXPECT_EQ(config->GetSignalingProxy(), "http://proxy:3128");
  BreakFolder();
  // The comparison uses the normalized form: "proxy:3128" becomes the address already stored, so
  // no write is needed. Clearing the proxy is a real change, and its write fails.
  EXPECT_EQ(config->SetSignalingProxy("proxy:3128"), 0);
  EXPECT_EQ(config->SetSignalingProxy(""), -1);
  EXPECT_EQ(config->GetSignalingProxy(), "http://proxy:3128");
}

TEST_F(ConfigSetterTest, InvalidStoredProxyBecomesValidWhenReplaced) {
  WriteConfig("[Settings]\nsignaling_proxy = nonsense\n");
  auto config = Open();
  ASSERT_FALSE(config->IsSignalingProxyValid());
  // An empty setting counts as valid, so the flag left by the bad stored value has to be worked
  // out again when the value is replaced.
  ASSERT_EQ(config->SetSignalingProxy(""), 0);
  EXPECT_TRUE(config->IsSignalingProxyValid());
  EXPECT_EQ(FileValue("signaling_proxy"), "");
}

TEST_F(ConfigSetterTest, SignalServerAndSelfHosting) {
  auto config = Open();
  // Self-hosting needs a stored server host. There is none yet, so the call is refused; the same
  // call succeeds further down, after SetSignalServer.
  EXPECT_EQ(config->SetEnableSelfHosted(true), -1);
  EXPECT_EQ(FileValue("enable_self_hosted"), "false");
  // The ws scheme is refused although wss is accepted below, and the ports 0 and 70000 lie outside
  // 1 to 65535.
  EXPECT_EQ(config->SetSignalServer("ws://host", 9099), -1);
  EXPECT_EQ(config->SetSignalServer("host", 0), -1);
  EXPECT_EQ(config->SetSignalServer("host", 70000), -1);
  // The address is split up: the scheme is dropped, the port 8443 inside it takes precedence over
  // the argument 9099, and the path stays with the host as "sig.example/ws".
  ASSERT_EQ(config->SetSignalServer("wss://sig.example:8443/ws", 9099), 0);
  EXPECT_EQ(FileValue("signal_server_host"), "sig.example/ws");
  EXPECT_EQ(FileValue("signal_server_port"), "8443");
  // The colons inside the brackets belong to the IPv6 address and must not be taken for a port
  // separator, so the argument 9099 applies.
  ASSERT_EQ(config->SetSignalServer("[::1]", 9099), 0);
  EXPECT_EQ(config->GetSignalServerHost(), "[::1]");
  EXPECT_EQ(config->GetSignalServerPort(), 9099);
  ASSERT_EQ(config->SetEnableSelfHosted(true), 0);
  EXPECT_TRUE(config->IsSelfHostedEnabled());
  EXPECT_EQ(FileValue("enable_self_hosted"), "true");
  ASSERT_EQ(config->SetEnableSelfHosted(false), 0);
  EXPECT_FALSE(config->IsSelfHostedEnabled());
}

TEST_F(ConfigSetterTest, AutostartDrivesTheLoginItem) {
  auto config = Open();
  ASSERT_EQ(config->SetAutostart(true), 0);
  EXPECT_TRUE(login_item_->installed);
  EXPECT_EQ(login_item_->calls, std::vector<std::string>{"install"});
  // Turning autostart on stores the preference together with the migrated mark, which
  // MigrateLegacyAutostart consults when it picks its call.
  EXPECT_EQ(FileValue("enable_autostart"), "true");
  EXPECT_EQ(FileValue("autostart_tray_migrated"), "true");
  EXPECT_TRUE(config->IsAutostartEnabled());

  // Already installed: only migrated.
  login_item_->calls.clear();
  ASSERT_EQ(config->SetAutostart(true), 0);
  EXPECT_EQ(login_item_->calls, std::vector<std::string>{"migrate"});

  // The entry is still installed, so the next call takes the migration path, and a failure there
  // makes the setter fail.
  login_item_->migrate_result = false;
  EXPECT_EQ(config->SetAutostart(true), -1);
  EXPECT_TRUE(Logged("error", "Failed to migrate the existing autostart entry"));

  login_item_->calls.clear();
  ASSERT_EQ(config->SetAutostart(false), 0);
  EXPECT_FALSE(login_item_->installed);
  EXPECT_EQ(login_item_->calls, std::vector<std::string>{"remove"});
  EXPECT_FALSE(config->IsAutostartEnabled());

  // The entry was removed just above, so turning autostart on has to install it again. When that
  // fails, the preference stays false in memory and in the file.
  login_item_->install_result = false;
  EXPECT_EQ(config->SetAutostart(true), -1);
  EXPECT_TRUE(Logged("error", "Cannot configure autostart"));
  EXPECT_FALSE(config->IsAutostartEnabled());
  EXPECT_EQ(FileValue("enable_autostart"), "false");
}

// The login item is changed before the file is written, so a failed write has to take that change
// back: "install" is followed by "remove". Without the undo the program would start at login while
// the setting says it should not.
TEST_F(ConfigSetterTest, AutostartUndoesTheLoginItemWhenTheWriteFails) {
  auto config = Open();
  BreakFolder();
  login_item_->calls.clear();
  EXPECT_EQ(config->SetAutostart(true), -1);
  EXPECT_EQ(login_item_->calls, (std::vector<std::string>{"install", "remove"}));
  EXPECT_FALSE(login_item_->installed);
  EXPECT_FALSE(config->IsAutostartEnabled());

  // With the removal failing as well, the entry cannot be put back; the result is still -1, and
  // the log records the failed undo.
  login_item_->remove_result = false;
  EXPECT_EQ(config->SetAutostart(true), -1);
  EXPECT_TRUE(Logged("error", "Cannot restore autostart"));
}

TEST_F(ConfigSetterTest, DaemonSettingFollowsTheClient) {
  auto config = Open();
  ASSERT_EQ(config->SetDaemon(true), 0);
  // One Start call is recorded, and it carries the new value of the setting.
  EXPECT_EQ(daemon_->starts, std::vector<bool>{true});
  EXPECT_TRUE(config->IsDaemonEnabled());
  EXPECT_EQ(FileValue("enable_daemon"), "true");

  // The setting is saved before the daemon control is called, so a refused start takes a second
  // write to bring back the earlier value, true.
  daemon_->result = false;
  EXPECT_EQ(config->SetDaemon(false), -1);
  EXPECT_TRUE(Logged("error", "Cannot apply daemon setting: spawn failed"));
  EXPECT_TRUE(config->IsDaemonEnabled());
  EXPECT_EQ(FileValue("enable_daemon"), "true");
}

TEST_F(ConfigSetterTest, DaemonRestoreFailureKeepsTheNewValue) {
  // The restoring write fails when the folder vanishes during the start.
  class VanishingDaemon : public DaemonControl {
   public:
    explicit VanishingDaemon(std::filesystem::path dir) : dir_(std::move(dir)) {}
    bool Start(bool, std::string* error) override {
      // This runs after the new value has been saved and before the old one is written back, so
      // the first write succeeds and the second finds no folder.
      std::filesystem::remove_all(dir_);
      *error = "gone";
      return false;
    }
    std::filesystem::path dir_;
  };
  ConfigCenter config(path_,
                      ConfigCenter::Services{nullptr, std::make_shared<VanishingDaemon>(dir_)});
  EXPECT_EQ(config.SetDaemon(true), -1);
  EXPECT_TRUE(Logged("error", "Cannot restore daemon preference after startup failure"));
  // The save went through and the restore did not, so the getter keeps the value that was last
  // written.
  EXPECT_TRUE(config.IsDaemonEnabled());
}

// A store without services treats the daemon setting as plain storage, but autostart needs a login
// item control and fails without one.
TEST_F(ConfigSetterTest, UnconfiguredDaemonOnlyStoresTheSetting) {
  ConfigCenter config(path_);
  ASSERT_EQ(config.SetDaemon(true), 0);
  EXPECT_TRUE(config.IsDaemonEnabled());
  EXPECT_EQ(config.SetAutostart(true), -1);
}

// One mode is spread over two keys: 2 gives black screen false and display off true, and 1 gives
// the reverse. Both have to be written, or a later load would read a different mode.
TEST_F(ConfigSetterTest, PrivacyScreenMode) {
  auto config = Open();
  EXPECT_EQ(config->SetPrivacyScreenMode(3), -1);
  ASSERT_EQ(config->SetPrivacyScreenMode(2), 0);
  EXPECT_EQ(FileValue("privacy_black_screen"), "false");
  EXPECT_EQ(FileValue("privacy_display_off"), "true");
  ASSERT_EQ(config->SetPrivacyScreenMode(1), 0);
  EXPECT_EQ(FileValue("privacy_black_screen"), "true");
  EXPECT_EQ(FileValue("privacy_display_off"), "false");
  // Reads the mode back from the two keys on disk through a separate store.
  EXPECT_EQ(ConfigCenter(path_).GetPrivacyScreenMode(), 1);
  BreakFolder();
  EXPECT_EQ(config->SetPrivacyScreenMode(1), 0);
}

TEST_F(ConfigSetterTest, ClipboardDisabledDevices) {
  auto config = Open();
  EXPECT_EQ(config->SetClipboardDisabledDevices("", false), -1);
  // The list holds the devices that are turned off, so false adds an id and true removes it.
  ASSERT_EQ(config->SetClipboardDisabledDevices("b-device", false), 0);
  ASSERT_EQ(config->SetClipboardDisabledDevices("a-device", false), 0);
  // Ids are written in sorted order and not in the order of the calls, so the same set gives the
  // same text.
  EXPECT_EQ(FileValue("clipboard_disabled_devices"), R"(["a-device","b-device"])");
  EXPECT_FALSE(config->IsClipboardEnabledForDevice("a-device"));
  ASSERT_EQ(config->SetClipboardDisabledDevices("b-device", true), 0);
  EXPECT_EQ(FileValue("clipboard_disabled_devices"), R"(["a-device"])");
  EXPECT_TRUE(config->IsClipboardEnabledForDevice("b-device"));

  BreakFolder();
  // This device is already in the list, so nothing needs saving. The next one would need a write,
  // and after its failure it must still count as enabled.
  EXPECT_EQ(config->SetClipboardDisabledDevices("a-device", false), 0);
  EXPECT_EQ(config->SetClipboardDisabledDevices("c-device", false), -1);
  EXPECT_TRUE(config->IsClipboardEnabledForDevice("c-device"));
}

TEST_F(ConfigSetterTest, PointerSensitivity) {
  auto config = Open();
  EXPECT_EQ(config->SetPointerSensitivity("", 100, 100), -1);
  // 9 is refused as a mouse value and 501 as a wheel value, each one step outside 10 to 500.
  EXPECT_EQ(config->SetPointerSensitivity("dev", 9, 100), -1);
  EXPECT_EQ(config->SetPointerSensitivity("dev", 100, 501), -1);

  ASSERT_EQ(config->SetPointerSensitivity("dev", 150, 100), 0);
  EXPECT_EQ(FileValue("mouse_sensitivity_percent"), "150");
  // A device without an entry already gets 100, so asking for 100 adds none; the mouse value is
  // saved all the same.
  EXPECT_EQ(FileValue("device_wheel_sensitivity"), "<absent>");

  ASSERT_EQ(config->SetPointerSensitivity("zed", 150, 300), 0);
  ASSERT_EQ(config->SetPointerSensitivity("abc", 160, 200), 0);
  // Members are sorted by id, so "abc" comes before "zed" although it was added later. The mouse
  // value is not kept by device: 160 replaces the 150 set together with "zed".
  EXPECT_EQ(FileValue("device_wheel_sensitivity"), R"({"abc":200,"zed":300})");
  EXPECT_EQ(FileValue("mouse_sensitivity_percent"), "160");
  EXPECT_EQ(config->GetDeviceWheelSensitivity("zed"), 300);
  EXPECT_EQ(config->GetMouseSensitivity(), 160);

  // Nothing changed: nothing written, even with the folder gone.
  BreakFolder();
  EXPECT_EQ(config->SetPointerSensitivity("abc", 160, 200), 0);
  // A change to either value alone is enough to need a write, and when that fails both keep what
  // was saved before.
  EXPECT_EQ(config->SetPointerSensitivity("abc", 170, 200), -1);
  EXPECT_EQ(config->SetPointerSensitivity("abc", 160, 210), -1);
  EXPECT_EQ(config->GetMouseSensitivity(), 160);
  EXPECT_EQ(config->GetDeviceWheelSensitivity("abc"), 200);
}

TEST_F(ConfigSetterTest, DeviceStreamWindowSize) {
  auto config = Open();
  EXPECT_EQ(config->SetDeviceStreamWindowSize("", 1280, 720), -1);
  // 639 is one below the smallest width, as 640 by 360 is accepted further down, and 32769 is
  // refused as a height.
  EXPECT_EQ(config->SetDeviceStreamWindowSize("dev", 639, 720), -1);
  EXPECT_EQ(config->SetDeviceStreamWindowSize("dev", 1280, 32769), -1);
  ASSERT_EQ(config->SetDeviceStreamWindowSize("z", 1280, 720), 0);
  ASSERT_EQ(config->SetDeviceStreamWindowSize("a", 640, 360), 0);
  EXPECT_EQ(FileValue("device_stream_window_sizes"), R"({"a":[640,360],"z":[1280,720]})");
  EXPECT_EQ(config->GetDeviceStreamWindowSize("z"), std::make_pair(1280, 720));
  BreakFolder();
  // The stored size is the same, so no write is needed; the new size below needs one, and its
  // failure leaves 1280 by 720 in place.
  EXPECT_EQ(config->SetDeviceStreamWindowSize("z", 1280, 720), 0);
  EXPECT_EQ(config->SetDeviceStreamWindowSize("z", 1920, 1080), -1);
  EXPECT_EQ(config->GetDeviceStreamWindowSize("z"), std::make_pair(1280, 720));
}

// The entry for "d" begins with the requested size but has three elements, so it must not pass as
// unchanged. It is replaced by a proper pair, while the member "k", which is no size at all, is
// carried over as it was.
TEST_F(ConfigSetterTest, InvalidStoredWindowSizeIsReplaced) {
  WriteConfig("[Settings]\ndevice_stream_window_sizes = {\"d\":[1280,720,1],\"k\":\"x\"}\n");
  auto config = Open();
  ASSERT_EQ(config->SetDeviceStreamWindowSize("d", 1280, 720), 0);
  EXPECT_EQ(FileValue("device_stream_window_sizes"), R"({"d":[1280,720],"k":"x"})");
}

TEST_F(ConfigSetterTest, LastPresentedReleaseAndSavePath) {
  auto config = Open();
  EXPECT_EQ(config->SetLastPresentedRelease(""), -1);
  ASSERT_EQ(config->SetLastPresentedRelease("4.2.0"), 0);
  EXPECT_EQ(FileValue("last_presented_release"), "4.2.0");

  struct PathRow {
    std::string path;
    int result;
  };
  // A path of 511 characters is accepted and one of 512 refused. Control characters such as the
  // tab and 0x7F are refused, while the UTF-8 bytes of an accented letter pass.
  const PathRow rows[] = {
      {std::string(511, 'p'), 0},       {std::string(512, 'p'), -1},
      {"/home/u/in\tbox", -1},          {"/home/u/\x7F", -1},
      {"/home/u/\xC3\xA9t\xC3\xA9", 0}, {"", 0},
  };
  for (const PathRow& row : rows) {
    SCOPED_TRACE(row.path.size());
    // A refused path must leave the earlier one in place: after the first row stores 511
    // characters, the 512 of the second must not replace them.
    const std::string before = config->GetFileTransferSavePath();
    EXPECT_EQ(config->SetFileTransferSavePath(row.path), row.result);
    EXPECT_EQ(config->GetFileTransferSavePath(), row.result == 0 ? row.path : before);
    if (row.result == 0) {
      EXPECT_EQ(FileValue("file_transfer_save_path"), row.path);
    }
  }
}

TEST_F(ConfigSetterTest, SavePathIsReadSafelyFromAnotherThread) {
  auto config = Open();
  std::thread reader([&config] {
    for (int i = 0; i < 200; ++i) {
      const std::string path = config->GetFileTransferSavePath();
      // The reader may see the path from before the first write or one of the written ones, but
      // not a mixture of two.
      EXPECT_TRUE(path.empty() || path.rfind("/dest-", 0) == 0);
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(config->SetFileTransferSavePath("/dest-" + std::to_string(i)), 0);
  }
  // The thread uses config by reference, so it has to end before the store is destroyed at the end
  // of the test.
  reader.join();
}

// The text placed below [Settings], the one call the login item should record, the result that
// call gives, the result expected from the store, and the migrated mark afterwards, with
// "<absent>" for none.
struct MigrationRow {
  std::string name;
  std::string body;
  std::string expected_call;
  bool migrate_result;
  bool expected;
  std::string migrated_after;
};

// The login item is called in each row, even with autostart off. The ensure variant is chosen
// while autostart is on and the mark is missing, and the mark is saved if that call succeeds.
// After a failure the mark stays absent, so the next attempt picks the same variant again.
TEST_F(ConfigSetterTest, MigrateLegacyAutostart) {
  const MigrationRow rows[] = {
      {"on, not migrated", "enable_autostart = true\n", "migrate_entry(ensure)", true, true,
       "true"},
      {"on, migrated", "enable_autostart = true\nautostart_tray_migrated = true\n",
       "migrate_entry", true, true, "true"},
      {"off", "enable_autostart = false\n", "migrate_entry", true, true, "<absent>"},
      {"on, migration fails", "enable_autostart = true\n", "migrate_entry(ensure)", false, false,
       "<absent>"},
  };
  for (const MigrationRow& row : rows) {
    SCOPED_TRACE(row.name);
    WriteConfig("[Settings]\n" + row.body);
    // The fake lives through all rows, so the call of the row before has to go before the lists
    // are compared.
    login_item_->calls.clear();
    login_item_->migrate_entry_result = row.migrate_result;
    auto config = Open();
    EXPECT_EQ(config->MigrateLegacyAutostart(), row.expected);
    EXPECT_EQ(login_item_->calls, std::vector<std::string>{row.expected_call});
    EXPECT_EQ(FileValue("autostart_tray_migrated"), row.migrated_after);
  }
}

}  // namespace
}  // namespace brennvale
