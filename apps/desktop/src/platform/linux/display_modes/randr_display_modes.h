#pragma once

// The host's display modes through RandR: a display of the capture list is
// its RandR monitor, its modes are those of the monitor's output. A virtual
// screen (one output with a single mode, as Xvfb makes) offers screen sizes
// instead: choosing one switches the output off and resizes the screen, and
// choosing the output's own size again switches it back on.
//
// What a display is found to be is kept until the server reports a change
// of its screens (RandR's notices, the root's ConfigureNotify that a
// monitor's change sends) or this object changes a mode: the catalogue asks
// for each display several times every few seconds, a dozen round trips a
// time otherwise.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display_modes/display_modes.h"

namespace brennvale {

class X11Connection;

class RandrDisplayModes : public runtime::DisplayModeSystem {
 public:
  // Null when the server cannot be reached or lacks RandR 1.2.
  static std::unique_ptr<RandrDisplayModes> Open(const std::string& display_name = {});
  ~RandrDisplayModes() override;

  // The displays' IDs as the capture lists them.
  std::vector<uint32_t> Displays();

  bool IsOnline(uint32_t display_id) override;
  bool IsActive(uint32_t display_id) override;
  std::optional<std::string> DisplayUuid(uint32_t display_id) override;
  std::optional<runtime::DisplayMode> CurrentMode(uint32_t display_id) override;
  std::optional<std::vector<runtime::DisplayMode>> AllModes(uint32_t display_id) override;
  bool SetMode(uint32_t display_id, const runtime::DisplayMode& mode) override;

 private:
  struct Located;
  explicit RandrDisplayModes(std::unique_ptr<X11Connection> connection);
  std::optional<Located> Locate(uint32_t display_id);
  std::optional<Located> LocateNow(uint32_t display_id);
  // Drops what was found when the connection brought a notice since.
  void ForgetOnChange();

  std::unique_ptr<X11Connection> connection_;
  std::vector<std::pair<uint32_t, Located>> located_;
};

// The screen sizes a virtual screen offers between its limits, the output's
// own size among them.
std::vector<DisplaySize> VirtualScreenSizes(DisplaySize minimum, DisplaySize maximum, DisplaySize native);

// A UUID-shaped name of a display ID, the same in every process.
std::string DisplayUuidOf(uint32_t display_id);

}  // namespace brennvale
