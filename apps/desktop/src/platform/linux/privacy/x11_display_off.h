#pragma once

// "Displays off" on X11: the physical displays are the RandR CRTCs that
// drive a mode; switching them off leaves the root window (the desktop) in
// place, and a RandR monitor without outputs, named after this feature,
// stands for the virtual display that the capture then records.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brennvale {

struct X11DisplayConfig {
  RRCrtc crtc = 0;
  RRMode mode = 0;
  int x = 0;
  int y = 0;
  Rotation rotation = RR_Rotate_0;
  std::vector<RROutput> outputs;

  friend bool operator==(const X11DisplayConfig&, const X11DisplayConfig&) = default;
};

inline constexpr char kPrivacyMonitorName[] = "BRENNVALE-PRIVACY";

// True when the server speaks RandR 1.5 (logical monitors).
bool HasRandrMonitors(Display* display);

// The CRTCs that drive a mode, in the server's order. False when the
// resources cannot be read.
bool ListActiveDisplays(Display* display, std::vector<X11DisplayConfig>& out);

// Switches the listed CRTCs off (enabled false) or back to their recorded
// configuration; 0 or the first failing RandR status.
int SetDisplaysEnabled(Display* display, const std::vector<X11DisplayConfig>& displays, bool enabled);

// Puts the listed displays back, one by one when the whole set fails, and
// logs each one that still cannot be restored.
void RestoreDisplays(Display* display, const std::vector<X11DisplayConfig>& displays);

// The privacy monitor over the desktop's bounding box; its name atom is the
// virtual display's identifier. 0 on failure.
uint32_t CreatePrivacyVirtualMonitor(Display* display, const std::vector<X11DisplayConfig>& displays);
void DeletePrivacyVirtualMonitor(Display* display, uint32_t display_id);
bool IsMonitorListed(Display* display, uint32_t display_id);

// The virtual monitor is listed and no physical display drives a mode.
bool IsVirtualDisplayIsolated(Display* display, uint32_t display_id);

}  // namespace brennvale
