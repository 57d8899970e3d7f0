#pragma once

// What hosting needs of the platform's permissions, on X11: "screen
// recording" is an X connection whose server offers MIT-SHM, and
// "accessibility" (input injection) one whose server offers XTEST. The
// refresh is throttled to one every 500 ms unless forced; it also collects
// a finished permission migration and, while the permission panel is of
// interest, reads the state of the virtual microphone. Main thread only,
// except the migration body, which runs on a thread of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "permissions/permission_migration.h"

namespace brennvale {

// The settings pane anchors of the two permissions.
inline constexpr char kScreenCapturePane[] = "Privacy_ScreenCapture";
inline constexpr char kAccessibilityPane[] = "Privacy_Accessibility";

class PermissionRuntime {
 public:
  struct Probes {
    std::function<bool()> screen_recording;
    std::function<bool()> accessibility;
    std::function<uint32_t()> ticks_ms;  // SDL-style millisecond ticks
    // The migration body; throws on the failures it reports that way.
    std::function<MacPermissionMigrationResult(bool force)> migrate;
    // 0 driver not installed, 1 installed but its device absent, 2 present.
    std::function<uint8_t()> virtual_microphone_state;
    // The microphone's installer, when this build has one.
    std::function<std::optional<std::filesystem::path>()> locate_microphone_installer;
    // Runs the installer; false when it could not be started.
    std::function<bool(const std::filesystem::path&)> open_microphone_installer;
    // The system's own request of each permission, and its settings pane.
    std::function<void()> request_screen_recording;
    std::function<void()> request_accessibility;
    std::function<void(const std::string& link)> open_settings_link;
  };
  explicit PermissionRuntime(Probes probes);

  void StartMacPermissionMigration(bool force);
  void RefreshMacPermissionStatus(bool force);
  bool CheckScreenRecordingPermission();
  bool CheckAccessibilityPermission();
  void OpenScreenCaptureSettings();
  void OpenAccessibilitySettings();
  void OpenPrivacySettingsPane(const std::string& anchor);
  void OpenMacMicrophoneInstaller();
  std::optional<std::filesystem::path> LocateMicrophoneInstaller();

  bool screen_recording_granted = false;
  bool accessibility_granted = false;
  bool screen_recording_settings_requested = false;
  bool accessibility_settings_requested = false;
  bool permission_status_refreshed = false;
  uint32_t last_permission_refresh_ms = 0;
  bool permissions_attention_needed = false;
  bool permission_attention_dismissed = false;
  bool permission_attention_forced = false;
  std::optional<std::future<MacPermissionMigrationResult>> permission_migration;
  bool permission_migration_failed = false;
  uint8_t virtual_microphone_state = 0;
  bool virtual_microphone_installer_available = false;

 private:
  void CollectMigration();

  Probes probes_;
};

// The X11 probes against $DISPLAY, the given ticks (none: the steady
// clock's milliseconds), this machine's migration
// platform, and the virtual microphone on the PulseAudio server of the
// session: its "installer" writes the server configuration of the user and
// loads the two modules at once.
PermissionRuntime::Probes X11PermissionProbes(std::function<uint32_t()> ticks_ms);

}  // namespace brennvale
