/*
 * Lists the resolutions each display offers, switches a display to one of them and puts an earlier
 * mode back. SelectDisplayModes is the shared core: the catalogue shows the sizes it picks, and
 * ApplyDisplayResolution looks for its target in the same selection. A change names a display by
 * its position in the caller's list plus a key, and both are checked again before a switch or a
 * capture. A switch counts as done only once the mode read back from the system matches.
 */
#include "display_modes/display_modes.h"

#include <cmath>
#include <map>
#include <utility>

namespace brennvale {

using runtime::DisplayMode;
using runtime::DisplayModeSystem;

namespace {

bool SameSize(DisplaySize a, DisplaySize b) { return a.width == b.width && a.height == b.height; }

// Width first, then height.
bool Larger(DisplaySize a, DisplaySize b) {
  return a.width != b.width ? a.width > b.width : a.height > b.height;
}

// With no required size every mode passes. Otherwise the pixel size must be in range and equal on
// both sides.
bool PixelSizeMatches(const DisplayMode& mode, const std::optional<DisplaySize>& required) {
  if (!required) return true;
  const DisplaySize pixel = PixelSize(mode);
  return IsValidDisplaySize(pixel) && SameSize(pixel, *required);
}

// Pixels per logical unit of width: 2880 pixels shown as 1440 give 2.0. A width that is not
// positive gives 0.0 and avoids the division.
double BackingScale(const DisplayMode& mode) {
  const DisplaySize logical = LogicalSize(mode);
  return logical.width > 0 ? static_cast<double>(mode.pixel_width) / logical.width : 0.0;
}

// The display a change names, resolved and with the change's key; nothing otherwise.
std::optional<uint32_t> NamedDisplay(DisplayModeSystem& system, const std::vector<uint32_t>& displays,
                                     const DisplayResolutionChange& change) {
  // The sign is tested first, because a negative position would turn into a huge index in the
  // cast.
  if (change.display_id < 0 || static_cast<size_t>(change.display_id) >= displays.size()) return std::nullopt;
  const std::optional<ResolvedDisplay> resolved = ResolveDisplayKey(system, displays[change.display_id]);
  // The list may have changed since the key was handed out. A different display now at that
  // position has another key and is refused.
  if (!resolved || resolved->display_key != change.display_key) return std::nullopt;
  return resolved->display_id;
}

// Sorts by width, then height, so the map holds one mode per logical size. Larger must keep to the
// same order, as the trimming in SelectDisplayModes relies on it.
struct SizeOrder {
  bool operator()(DisplaySize a, DisplaySize b) const {
    return a.width != b.width ? a.width < b.width : a.height < b.height;
  }
};

}  // namespace

bool IsValidDisplaySize(DisplaySize size) {
  return size.width >= 1 && size.width <= kMaxDisplaySide && size.height >= 1 && size.height <= kMaxDisplaySide;
}

DisplaySize LogicalSize(const DisplayMode& mode) {
  // An oversized mode yields a default size, not a clipped one.
  if (mode.width > kMaxDisplaySide || mode.height > kMaxDisplaySide) return {};
  return {mode.width, mode.height};
}

DisplaySize PixelSize(const DisplayMode& mode) { return {mode.pixel_width, mode.pixel_height}; }

std::optional<ResolvedDisplay> ResolveDisplayKey(DisplayModeSystem& system, uint32_t display) {
  if (display == 0 || !system.IsOnline(display) || !system.IsActive(display)) return std::nullopt;
  const std::optional<std::string> uuid = system.DisplayUuid(display);
  if (!uuid || uuid->empty()) return std::nullopt;
  // Number and UUID together, as in "5|ABC", so a match needs the same display behind the same
  // number.
  return ResolvedDisplay{display, std::to_string(display) + "|" + *uuid};
}

// Picks one mode per logical size, largest first, preferring the mode closest to the current one
// in scale and then in refresh rate. Without a current mode or a mode list the result is empty.
std::vector<DisplayMode> SelectDisplayModes(const std::optional<DisplayMode>& current,
                                            const std::optional<std::vector<DisplayMode>>& all,
                                            const std::optional<DisplaySize>& required_pixel) {
  if (!current || !all) return {};
  const DisplaySize current_size = LogicalSize(*current);
  if (!IsValidDisplaySize(current_size)) return {};
  const double reference_scale = BackingScale(*current);
  const double reference_refresh = current->refresh_rate;
  const int32_t reference_id = current->io_display_mode_id;

  std::map<DisplaySize, DisplayMode, SizeOrder> by_size;
  bool seeded = false;
  // The current mode enters without the flag and usability checks below, so the size in use stays
  // on offer. If it fails the pixel requirement it is left out, but still serves as the reference
  // for scale and refresh rate.
  if (!required_pixel || PixelSizeMatches(*current, required_pixel)) {
    by_size.emplace(current_size, *current);
    seeded = true;
  }
  for (const DisplayMode& mode : *all) {
    if (!PixelSizeMatches(mode, required_pixel)) continue;
    const DisplaySize size = LogicalSize(mode);
    if (!IsValidDisplaySize(size) || (mode.io_flags & kExcludedModeFlags) != 0 || !mode.usable_for_desktop) continue;
    // emplace changes nothing when the size is already present; the iterator then points to the
    // mode held so far.
    auto [it, inserted] = by_size.emplace(size, mode);
    if (inserted) continue;
    if (seeded && SameSize(size, current_size)) continue;  // the current mode keeps its own size
    const DisplayMode& held = it->second;
    const double candidate_scale = std::fabs(BackingScale(mode) - reference_scale);
    const double held_scale = std::fabs(BackingScale(held) - reference_scale);
    bool replace = false;
    // The scale decides first. With a current scale of 2.0, a candidate at 2.0 replaces a held
    // mode at 1.0, whatever their refresh rates.
    if (candidate_scale != held_scale) {
      replace = candidate_scale < held_scale;
    } else {
      const double candidate_refresh = std::fabs(mode.refresh_rate - reference_refresh);
      const double held_refresh = std::fabs(held.refresh_rate - reference_refresh);
      // At equal scale distance the nearer refresh rate wins: against a current 60, a candidate at
      // 59 replaces a held 50. On a full tie the first mode stays, unless only the candidate has
      // the current mode's id.
      if (candidate_refresh != held_refresh) {
        replace = candidate_refresh < held_refresh;
      } else {
        replace = mode.io_display_mode_id == reference_id && held.io_display_mode_id != reference_id;
      }
    }
    if (replace) it->second = mode;
  }

  std::vector<DisplayMode> selected;
  for (auto it = by_size.rbegin(); it != by_size.rend() && selected.size() < kMaxCatalogueModes; ++it) {
    selected.push_back(it->second);
  }
  // The cap cuts off the smallest sizes. If the last one kept is still larger than the current
  // size, the current mode was cut, so it takes that last slot; the descending order holds.
  if (selected.size() == kMaxCatalogueModes && seeded && Larger(LogicalSize(selected.back()), current_size)) {
    selected.back() = *current;
  }
  return selected;
}

std::vector<DisplayResolutionEntry> BuildDisplayResolutionEntries(DisplayModeSystem& system,
                                                                  const std::vector<uint32_t>& displays) {
  std::vector<DisplayResolutionEntry> entries;
  for (size_t position = 0; position < displays.size() && position < kMaxCatalogueDisplays; ++position) {
    const std::optional<ResolvedDisplay> resolved = ResolveDisplayKey(system, displays[position]);
    if (!resolved) continue;
    const std::optional<DisplayMode> current = system.CurrentMode(resolved->display_id);
    if (!current || !IsValidDisplaySize(LogicalSize(*current))) continue;
    const std::optional<std::vector<DisplayMode>> all = system.AllModes(resolved->display_id);
    DisplayResolutionEntry entry;
    // The position in the caller's list, not the system's number. Skipped displays leave gaps, so
    // NamedDisplay can use the value as an index into the same list.
    entry.display_id = static_cast<int32_t>(position);
    entry.display_key = resolved->display_key;
    entry.width = current->width;
    entry.height = current->height;
    // If the mode list could not be read, this adds nothing, and the display is still listed with
    // its current size.
    for (const DisplayMode& mode : SelectDisplayModes(current, all, std::nullopt)) {
      entry.modes.push_back(LogicalSize(mode));
    }
    if (IsValidDisplaySize(PixelSize(*current))) {
      entry.pixel_width = current->pixel_width;
      entry.pixel_height = current->pixel_height;
      entry.has_pixel_size = true;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool ApplyDisplayResolution(DisplayModeSystem& system, const std::vector<uint32_t>& displays,
                            const DisplayResolutionChange& change, const std::optional<DisplaySize>& required_pixel) {
  const DisplaySize requested{change.width, change.height};
  if (!IsValidDisplaySize(requested)) return false;
  const std::optional<uint32_t> display = NamedDisplay(system, displays, change);
  if (!display) return false;
  const std::optional<DisplayMode> previous = system.CurrentMode(*display);
  const std::optional<std::vector<DisplayMode>> all = system.AllModes(*display);
  // Already showing what was asked, so no switch is made, even when the mode list is unavailable.
  if (previous && SameSize(LogicalSize(*previous), requested) && PixelSizeMatches(*previous, required_pixel)) {
    return true;
  }
  const DisplayMode* target = nullptr;
  // Kept in a local because target points into it until SetMode has been called.
  const std::vector<DisplayMode> selected = SelectDisplayModes(previous, all, required_pixel);
  for (const DisplayMode& mode : selected) {
    if (SameSize(LogicalSize(mode), requested)) {
      target = &mode;
      break;
    }
  }
  if (!target || !system.SetMode(*display, *target)) return false;
  // A successful SetMode is not taken as proof; the mode is read back and compared with the
  // request.
  const std::optional<DisplayMode> now = system.CurrentMode(*display);
  if (now && SameSize(LogicalSize(*now), requested) && PixelSizeMatches(*now, required_pixel)) return true;
  // The system took the switch but shows something else: put the old mode back.
  if (previous) system.SetMode(*display, *previous);
  // The change has failed even if the old mode came back.
  return false;
}

// Remembers the named display's mode and returns a function that restores it, reporting whether it
// did. The returned function is empty if the display or its mode cannot be read, so test it before
// calling. It keeps a pointer to the system object, which must outlive it.
DisplayRestoreFunction CaptureDisplayResolution(DisplayModeSystem& system, const std::vector<uint32_t>& displays,
                                                const DisplayResolutionChange& change) {
  const std::optional<uint32_t> display = NamedDisplay(system, displays, change);
  if (!display) return {};
  const std::optional<DisplayMode> saved = system.CurrentMode(*display);
  if (!saved) return {};
  const uint32_t saved_display = *display;
  return [system = &system, saved_display, key = change.display_key, mode = *saved]() {
    // Resolved again at restore time, since the display may by then be gone or have another key.
    const std::optional<ResolvedDisplay> resolved = ResolveDisplayKey(*system, saved_display);
    if (!resolved || resolved->display_key != key) return false;
    // Nothing to undo, so a needless switch is avoided.
    if (DisplayModesEqual(system->CurrentMode(saved_display), mode)) return true;
    if (!system->SetMode(saved_display, mode)) return false;
    return DisplayModesEqual(system->CurrentMode(saved_display), mode);
  };
}

// A missing mode equals nothing, not even another missing one, so a failed read never passes for a
// successful restore. Mode ids are not compared.
bool DisplayModesEqual(const std::optional<DisplayMode>& a, const std::optional<DisplayMode>& b) {
  if (!a || !b) return false;
  return SameSize(LogicalSize(*a), LogicalSize(*b)) && a->pixel_width == b->pixel_width &&
         a->pixel_height == b->pixel_height && a->refresh_rate == b->refresh_rate;
}

// Created on first use, which C++ makes thread-safe. None of the functions above lock it, nor does
// the restore function, so serialising mode changes is left to callers.
std::mutex& DisplayModeMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace brennvale
