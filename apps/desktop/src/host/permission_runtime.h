#pragma once

// What hosting needs of the platform's permissions, on X11: "screen
// recording" is an X connection whose server offers MIT-SHM, and
// "accessibility" (input injection) one whose server offers XTEST. The
// refresh is throttled to one every 500 ms unless forced.

#include <cstdint>
#include <functional>

namespace brennvale {

class PermissionRuntime {
 public:
  struct Probes {
    std::function<bool()> screen_recording;
    std::function<bool()> accessibility;
    std::function<uint32_t()> ticks_ms;  // SDL-style millisecond ticks
  };
  explicit PermissionRuntime(Probes probes);

  void RefreshMacPermissionStatus(bool force);
  bool CheckScreenRecordingPermission();
  bool CheckAccessibilityPermission();

  bool screen_recording_granted = false;
  bool accessibility_granted = false;
  bool permission_status_refreshed = false;
  uint32_t last_permission_refresh_ms = 0;
  bool permissions_attention_needed = false;
  bool permission_attention_dismissed = false;
  bool permission_attention_forced = false;

 private:
  Probes probes_;
};

// The X11 probes against $DISPLAY (or the given display), and SDL's ticks.
PermissionRuntime::Probes X11PermissionProbes(std::function<uint32_t()> ticks_ms);

}  // namespace brennvale
