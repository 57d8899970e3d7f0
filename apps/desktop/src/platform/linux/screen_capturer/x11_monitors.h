#pragma once

// The X server's displays as RandR 1.5 monitors, with names from the EDID
// of their first output, else the output's or the monitor's own name.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brennvale {

struct X11Monitor {
  std::string monitor_name;  // the monitor's atom name
  std::string output_name;   // first output, empty when it has none
  std::string edid_name;     // display product name of that output's EDID
  uint32_t display_id = 0;   // stable across server restarts
  bool primary = false;
  int32_t x = 0, y = 0, width = 0, height = 0;

  friend bool operator==(const X11Monitor&, const X11Monitor&) = default;
};

// The monitor name descriptor (tag 0xFC) of a base EDID block, trimmed.
std::optional<std::string> ParseEdidMonitorName(std::span<const uint8_t> edid);

// The EDID of a RandR output, empty when it has none.
std::vector<uint8_t> ReadOutputEdid(Display* display, XID output);

// A 32-bit identity of a display from what stays the same across server
// restarts: the EDID's vendor, product and serial with the output name, or
// the monitor name for monitors without outputs. Never 0.
uint32_t StableDisplayId(std::span<const uint8_t> edid, const std::string& output_name,
                         const std::string& monitor_name);

// Monitors in the server's order with unique identifiers; without RandR 1.5
// the whole root window as one monitor. Nothing when the query fails.
std::optional<std::vector<X11Monitor>> EnumerateX11Monitors(Display* display);

// The display's name as the capture lists it; empty when it has none. Our
// virtual display lists under its one name whichever of its names it took,
// and its identifier follows that name.
std::string X11MonitorName(const X11Monitor& monitor);

}  // namespace brennvale
