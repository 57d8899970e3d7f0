#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "host/permission_runtime.h"
#include "host/remote_service_status.h"

namespace brennvale {
namespace {

TEST(RemoteServiceStatusTest, RecordsClassifiesAndResets) {
  const struct {
    bool available;
    const char* stage;
    int expected;
    bool input_allowed;
  } rows[] = {
      {true, "lock-screen", 2, false},    {true, "credential-ui", 3, false}, {true, "secure-desktop", 4, false},
      {true, "Lock-Screen", 0, true},     {true, "", 0, true},              {true, "desktop", 0, true},
      {false, "secure-desktop", 1, false}, {false, "", 1, true},
  };
  for (const auto& row : rows) {
    RemoteServiceStatus status;
    EXPECT_EQ(ServiceStage(status), 0);
    RecordServiceStatus(status, row.available, row.stage);
    EXPECT_EQ(ServiceStage(status), row.expected) << row.stage;
    std::lock_guard lock(status.unlock_lock);
    EXPECT_EQ(status.interactive_input_allowed, row.input_allowed) << row.stage;
  }
  // A reconnect clears a stale stage before the host reports again.
  RemoteServiceStatus status;
  RecordServiceStatus(status, true, "secure-desktop");
  {
    std::lock_guard lock(status.unlock_lock);
    status.unlock_state = 4;
    status.unlock_text = "typed";
  }
  ResetServiceStatus(status);
  EXPECT_EQ(ServiceStage(status), 0);
  EXPECT_FALSE(status.received);
  EXPECT_TRUE(status.stage.empty());
  std::lock_guard lock(status.unlock_lock);
  EXPECT_TRUE(status.interactive_input_allowed);
  EXPECT_EQ(status.unlock_state, 0);
  EXPECT_TRUE(status.unlock_text.empty());
}

TEST(PermissionRuntimeTest, RefreshIsThrottledUnlessForced) {
  uint32_t ticks = 1000;
  int probes = 0;
  bool shm = true;
  PermissionRuntime::Probes given;
  given.screen_recording = [&] {
    ++probes;
    return shm;
  };
  given.accessibility = [] { return false; };
  given.ticks_ms = [&] { return ticks; };
  PermissionRuntime runtime(std::move(given));
  runtime.RefreshMacPermissionStatus(false);
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(runtime.screen_recording_granted);
  EXPECT_FALSE(runtime.accessibility_granted);
  shm = false;
  ticks += 100;
  runtime.RefreshMacPermissionStatus(false);
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(runtime.screen_recording_granted);
  runtime.RefreshMacPermissionStatus(true);
  EXPECT_EQ(probes, 2);
  EXPECT_FALSE(runtime.screen_recording_granted);
  // The tick counter wraps around without stalling the refresh.
  ticks = 0xFFFFFF00u;
  runtime.RefreshMacPermissionStatus(false);
  ticks += 0x200;
  runtime.RefreshMacPermissionStatus(false);
  EXPECT_EQ(probes, 4);

  // A missing permission asks for attention unless the notice was dismissed.
  EXPECT_FALSE(runtime.CheckScreenRecordingPermission());
  EXPECT_TRUE(runtime.permissions_attention_needed);
  runtime.permissions_attention_needed = false;
  runtime.permission_attention_dismissed = true;
  EXPECT_FALSE(runtime.CheckAccessibilityPermission());
  EXPECT_FALSE(runtime.permissions_attention_needed);
}

// A runtime whose probes are counted and whose migration waits for the test.
struct PermissionRig {
  PermissionRig() {
    PermissionRuntime::Probes probes;
    probes.screen_recording = [] { return true; };
    probes.accessibility = [] { return true; };
    probes.ticks_ms = [this] { return ticks; };
    probes.migrate = [this](bool force) {
      ++migrations;
      forced = force;
      release.wait();
      if (!throw_text.empty()) throw std::runtime_error(throw_text);
      return outcome;
    };
    probes.virtual_microphone_state = [this] {
      ++microphone_reads;
      return microphone_state;
    };
    probes.locate_microphone_installer = [this] { return installer; };
    probes.open_microphone_installer = [this](const std::filesystem::path& path) {
      opened.push_back(path);
      return open_result;
    };
    probes.request_screen_recording = [this] { actions.push_back("request screen"); };
    probes.request_accessibility = [this] { actions.push_back("request accessibility"); };
    probes.open_settings_link = [this](const std::string& link) { actions.push_back(link); };
    runtime = std::make_unique<PermissionRuntime>(std::move(probes));
  }
  ~PermissionRig() {
    if (!released) gate.set_value();
    runtime.reset();
  }
  void Finish() {
    gate.set_value();
    released = true;
    runtime->permission_migration->wait();
  }

  uint32_t ticks = 5000;
  std::promise<void> gate;
  std::shared_future<void> release = gate.get_future().share();
  bool released = false;
  std::atomic<int> migrations{0};
  std::atomic<bool> forced{false};
  MacPermissionMigrationResult outcome;
  std::string throw_text;
  uint8_t microphone_state = 0;
  int microphone_reads = 0;
  std::optional<std::filesystem::path> installer;
  bool open_result = true;
  std::vector<std::filesystem::path> opened;
  std::vector<std::string> actions;
  std::unique_ptr<PermissionRuntime> runtime;
};

TEST(PermissionRuntimeTest, AFinishedMigrationIsCollectedAtOnce) {
  const struct {
    const char* name;
    MacPermissionMigrationResult outcome;
    std::string throw_text;
    bool failed;
  } rows[] = {
      {"clean", {false, ""}, "", false},
      {"a service left for a manual retry", {true, "Accessibility needs a manual retry. "}, "", true},
      {"thrown", {}, "Invalid permission migration marker contents", true},
  };
  for (const auto& row : rows) {
    PermissionRig rig;
    rig.outcome = row.outcome;
    rig.throw_text = row.throw_text;
    rig.runtime->RefreshMacPermissionStatus(false);
    rig.runtime->StartMacPermissionMigration(true);
    rig.runtime->StartMacPermissionMigration(false);  // one at a time
    ASSERT_TRUE(rig.runtime->permission_migration.has_value()) << row.name;
    rig.ticks += 100;
    rig.runtime->RefreshMacPermissionStatus(false);  // throttled, and still running
    EXPECT_TRUE(rig.runtime->permission_migration.has_value()) << row.name;
    rig.Finish();
    EXPECT_EQ(rig.migrations.load(), 1) << row.name;
    EXPECT_TRUE(rig.forced.load()) << row.name;
    const uint32_t before = rig.runtime->last_permission_refresh_ms;
    rig.ticks += 100;
    rig.runtime->RefreshMacPermissionStatus(false);  // not throttled now
    EXPECT_FALSE(rig.runtime->permission_migration.has_value()) << row.name;
    EXPECT_EQ(rig.runtime->permission_migration_failed, row.failed) << row.name;
    EXPECT_NE(rig.runtime->last_permission_refresh_ms, before) << row.name;
    // A new migration may start once the last one was collected.
    rig.runtime->StartMacPermissionMigration(false);
    EXPECT_FALSE(rig.runtime->permission_migration_failed) << row.name;
    EXPECT_TRUE(rig.runtime->permission_migration.has_value()) << row.name;
  }
}

TEST(PermissionRuntimeTest, SettingsButtonsAskFirstThenOpenThePaneAndRestDuringAMigration) {
  PermissionRig rig;
  rig.runtime->OpenAccessibilitySettings();
  rig.runtime->accessibility_settings_requested = true;
  rig.runtime->OpenAccessibilitySettings();
  rig.runtime->OpenScreenCaptureSettings();
  rig.runtime->screen_recording_settings_requested = true;
  rig.runtime->OpenScreenCaptureSettings();
  rig.runtime->OpenPrivacySettingsPane("");
  EXPECT_EQ(rig.actions, (std::vector<std::string>{
                             "request accessibility",
                             "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
                             "request screen",
                             "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
                         }));
  rig.actions.clear();
  rig.runtime->StartMacPermissionMigration(false);
  rig.runtime->OpenAccessibilitySettings();
  rig.runtime->OpenScreenCaptureSettings();
  EXPECT_TRUE(rig.actions.empty());
}

TEST(PermissionRuntimeTest, TheMicrophoneIsReadWhileThePanelIsOfInterest) {
  PermissionRig rig;
  rig.microphone_state = 1;
  rig.installer = "/cfg/pulse/brennvale-microphone.pa";
  const struct {
    const char* name;
    bool attention_needed, attention_forced;
    uint8_t state;
    bool read;
  } steps[] = {
      {"first refresh reads", false, false, 1, true},
      {"panel of no interest: skipped", false, false, 2, false},
      {"attention needed: read", true, false, 2, true},
      {"panel opened explicitly: read", false, true, 0, true},
  };
  for (const auto& step : steps) {
    rig.runtime->permissions_attention_needed = step.attention_needed;
    rig.runtime->permission_attention_forced = step.attention_forced;
    const uint8_t before = rig.runtime->virtual_microphone_state;
    rig.microphone_reads = 0;
    rig.microphone_state = step.state;
    rig.runtime->RefreshMacPermissionStatus(true);
    EXPECT_EQ(rig.microphone_reads, step.read ? 1 : 0) << step.name;
    EXPECT_EQ(rig.runtime->virtual_microphone_state, step.read ? step.state : before) << step.name;
    EXPECT_TRUE(rig.runtime->virtual_microphone_installer_available) << step.name;
  }

  rig.runtime->OpenMacMicrophoneInstaller();
  rig.open_result = false;
  rig.runtime->OpenMacMicrophoneInstaller();
  ASSERT_EQ(rig.opened.size(), 2u);
  EXPECT_EQ(rig.opened[0], *rig.installer);
  rig.installer.reset();
  rig.runtime->OpenMacMicrophoneInstaller();
  EXPECT_EQ(rig.opened.size(), 2u) << "no installer: nothing opened";
  rig.runtime->permission_attention_forced = true;
  rig.runtime->RefreshMacPermissionStatus(true);
  EXPECT_FALSE(rig.runtime->virtual_microphone_installer_available);
}

}  // namespace
}  // namespace brennvale
