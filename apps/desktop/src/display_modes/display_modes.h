#pragma once

// The host's display modes as controllers see them: the catalogue of logical
// sizes each display offers (one concrete mode per size), switching a display
// to a requested size, and capturing a display's current mode as a restore
// function. The system's mode interface is behind DisplayModeSystem; callers
// hold DisplayModeMutex() around every call here.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote_action/remote_action.h"

namespace brennvale {
namespace runtime {

// One mode of a display. Logical size in points, pixel size of the backing
// store; the flags and mode ID are the system's own.
struct DisplayMode {
  int32_t width = 0;
  int32_t height = 0;
  int32_t pixel_width = 0;
  int32_t pixel_height = 0;
  double refresh_rate = 0.0;
  uint32_t io_flags = 0;
  int32_t io_display_mode_id = 0;
  bool usable_for_desktop = true;
  // What the system needs to switch to this mode again.
  uint64_t handle = 0;
  bool operator==(const DisplayMode&) const = default;
};

// The display-mode calls the catalogue makes of the system, by system
// display ID (the capture display list's records).
class DisplayModeSystem {
 public:
  virtual ~DisplayModeSystem() = default;
  virtual bool IsOnline(uint32_t display_id) = 0;
  virtual bool IsActive(uint32_t display_id) = 0;
  // The display's UUID string; nothing when it has none.
  virtual std::optional<std::string> DisplayUuid(uint32_t display_id) = 0;
  virtual std::optional<DisplayMode> CurrentMode(uint32_t display_id) = 0;
  // Every mode, low-resolution duplicates of scaled modes included, in the
  // system's order; nothing when the system returns no list.
  virtual std::optional<std::vector<DisplayMode>> AllModes(uint32_t display_id) = 0;
  // False on an error result of the system.
  virtual bool SetMode(uint32_t display_id, const DisplayMode& mode) = 0;
};

}  // namespace runtime

inline constexpr int32_t kMaxDisplaySide = 32768;
inline constexpr size_t kMaxCatalogueDisplays = 32;
inline constexpr size_t kMaxCatalogueModes = 256;
// Interlaced (0x40) and stretched (0x800) modes are never offered.
inline constexpr uint32_t kExcludedModeFlags = 0x840;

bool IsValidDisplaySize(DisplaySize size);
// A mode wider or taller than the limit counts as 0 x 0.
DisplaySize LogicalSize(const runtime::DisplayMode& mode);
DisplaySize PixelSize(const runtime::DisplayMode& mode);

struct ResolvedDisplay {
  uint32_t display_id = 0;
  std::string display_key;  // "<id>|<uuid>"
};
std::optional<ResolvedDisplay> ResolveDisplayKey(runtime::DisplayModeSystem& system, uint32_t display);

// One mode per logical size, largest first, at most 256, the current size
// always among them when the current mode qualifies.
std::vector<runtime::DisplayMode> SelectDisplayModes(const std::optional<runtime::DisplayMode>& current,
                                                     const std::optional<std::vector<runtime::DisplayMode>>& all,
                                                     const std::optional<DisplaySize>& required_pixel);

std::vector<DisplayResolutionEntry> BuildDisplayResolutionEntries(runtime::DisplayModeSystem& system,
                                                                  const std::vector<uint32_t>& displays);

bool ApplyDisplayResolution(runtime::DisplayModeSystem& system, const std::vector<uint32_t>& displays,
                            const DisplayResolutionChange& change, const std::optional<DisplaySize>& required_pixel);

// True when the display shows the saved mode again; empty when nothing was captured.
using DisplayRestoreFunction = std::function<bool()>;
DisplayRestoreFunction CaptureDisplayResolution(runtime::DisplayModeSystem& system,
                                                const std::vector<uint32_t>& displays,
                                                const DisplayResolutionChange& change);

bool DisplayModesEqual(const std::optional<runtime::DisplayMode>& a, const std::optional<runtime::DisplayMode>& b);

// Held around every call above and every restore function run, process-wide.
std::mutex& DisplayModeMutex();

}  // namespace brennvale
