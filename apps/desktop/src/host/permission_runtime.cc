#include "host/permission_runtime.h"

#include <chrono>
#include <exception>

#include "logging/app_logger.h"

namespace brennvale {

namespace {

constexpr char kSettingsLink[] = "x-apple.systempreferences:com.apple.preference.security?";

}  // namespace

PermissionRuntime::PermissionRuntime(Probes probes) : probes_(std::move(probes)) {}

void PermissionRuntime::StartMacPermissionMigration(bool force) {
  if (permission_migration) return;
  permission_migration_failed = false;
  try {
    auto migrate = probes_.migrate;
    if (!migrate) migrate = [](bool) { return MacPermissionMigrationResult{}; };
    permission_migration = std::async(std::launch::async, [migrate = std::move(migrate), force] { return migrate(force); });
  } catch (const std::exception& e) {
    permission_migration.reset();
    permission_migration_failed = true;
    BV_LOG_ERROR("Could not start macOS permission migration: {}", e.what());
  }
}

void PermissionRuntime::CollectMigration() {
  std::future<MacPermissionMigrationResult> finished = std::move(*permission_migration);
  permission_migration.reset();
  MacPermissionMigrationResult result;
  try {
    result = finished.get();
  } catch (...) {
    permission_migration_failed = true;
    BV_LOG_ERROR("macOS permission migration failed: {}", ExceptionText(std::current_exception()));
    return;
  }
  permission_migration_failed = result.failed;
  if (result.failed) BV_LOG_WARN("macOS permission migration: {}", result.message);
}

void PermissionRuntime::RefreshMacPermissionStatus(bool force) {
  const uint32_t now = probes_.ticks_ms ? probes_.ticks_ms() : 0;
  if (permission_migration && permission_migration->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    // A finished migration is taken up at once, whatever the throttle says.
    CollectMigration();
  } else if (!force && permission_status_refreshed &&
             static_cast<uint32_t>(now - last_permission_refresh_ms) < 500) {
    return;
  }
  if (!permission_status_refreshed || permissions_attention_needed || permission_attention_forced) {
    virtual_microphone_installer_available = LocateMicrophoneInstaller().has_value();
    virtual_microphone_state = probes_.virtual_microphone_state ? probes_.virtual_microphone_state() : 0;
  }
  const bool old_screen = screen_recording_granted;
  const bool old_accessibility = accessibility_granted;
  screen_recording_granted = probes_.screen_recording && probes_.screen_recording();
  accessibility_granted = probes_.accessibility && probes_.accessibility();
  last_permission_refresh_ms = now;
  const bool first = !permission_status_refreshed;
  permission_status_refreshed = true;
  if (first || old_screen != screen_recording_granted || old_accessibility != accessibility_granted) {
    BV_LOG_INFO("X11 permission status: screen_recording={}, accessibility={}", screen_recording_granted,
                accessibility_granted);
  }
}

bool PermissionRuntime::CheckScreenRecordingPermission() {
  RefreshMacPermissionStatus(false);
  if (!screen_recording_granted) permissions_attention_needed = !permission_attention_dismissed;
  return screen_recording_granted;
}

bool PermissionRuntime::CheckAccessibilityPermission() {
  RefreshMacPermissionStatus(false);
  if (!accessibility_granted) permissions_attention_needed = !permission_attention_dismissed;
  return accessibility_granted;
}

void PermissionRuntime::OpenScreenCaptureSettings() {
  if (permission_migration) return;
  if (screen_recording_settings_requested) {
    OpenPrivacySettingsPane(kScreenCapturePane);
  } else if (probes_.request_screen_recording) {
    probes_.request_screen_recording();
  }
}

void PermissionRuntime::OpenAccessibilitySettings() {
  if (permission_migration) return;
  if (accessibility_settings_requested) {
    OpenPrivacySettingsPane(kAccessibilityPane);
  } else if (probes_.request_accessibility) {
    probes_.request_accessibility();
  }
}

void PermissionRuntime::OpenPrivacySettingsPane(const std::string& anchor) {
  if (anchor.empty() || !probes_.open_settings_link) return;
  // Handed over as one argument, never through a shell.
  probes_.open_settings_link(kSettingsLink + anchor);
}

std::optional<std::filesystem::path> PermissionRuntime::LocateMicrophoneInstaller() {
  return probes_.locate_microphone_installer ? probes_.locate_microphone_installer() : std::nullopt;
}

void PermissionRuntime::OpenMacMicrophoneInstaller() {
  const std::optional<std::filesystem::path> installer = LocateMicrophoneInstaller();
  if (!installer) return;
  if (!probes_.open_microphone_installer || !probes_.open_microphone_installer(*installer)) {
    BV_LOG_WARN("Cannot open the bundled Brennvale Microphone installer");
  }
}

}  // namespace brennvale
