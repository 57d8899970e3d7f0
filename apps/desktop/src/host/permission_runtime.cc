#include "host/permission_runtime.h"

#include "logging/app_logger.h"

namespace brennvale {

PermissionRuntime::PermissionRuntime(Probes probes) : probes_(std::move(probes)) {}

void PermissionRuntime::RefreshMacPermissionStatus(bool force) {
  const uint32_t now = probes_.ticks_ms ? probes_.ticks_ms() : 0;
  if (!force && permission_status_refreshed && static_cast<uint32_t>(now - last_permission_refresh_ms) < 500) return;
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

}  // namespace brennvale
