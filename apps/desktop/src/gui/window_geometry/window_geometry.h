#pragma once

// The geometry record of one main window (0 the main window, 1 the
// gallery) and the two operations on it: following the window while it is
// idle, and confirming a restore once the window system holds the size.
// Sizes and positions are physical pixels unless noted. Main thread only.

#include <cstdint>
#include <optional>
#include <utility>

namespace brennvale {

using PixelPair = std::pair<int32_t, int32_t>;

struct WindowGeometryRecord {
  // 0 follows the window, 1 a placement is asked for, 2 placed and being
  // confirmed.
  enum State : int32_t { kIdle = 0, kPending = 1, kDone = 2 };
  // Gallery only: the wanted full-screen and zoom states.
  bool fullscreen = false;
  bool maximized = false;
  std::optional<PixelPair> size;      // logical; the gallery's content size
  std::optional<PixelPair> position;  // physical
  int32_t state = kIdle;
  std::optional<PixelPair> requested;  // the size the placement asked for
  std::optional<PixelPair> last_size;  // seen at the previous confirmation
  int32_t stable_count = 0;
  // Passes of the placement that found the asked size applied.
  int32_t confirmations = 0;
  // The scale the saved position was computed at; 0 once rescaled.
  float recorded_scale = 0;
  // Synchronisations since the restore was asked for.
  int32_t restore_ticks = 0;
};

// Asks for a new placement from the recorded geometry.
void StartWindowRestore(WindowGeometryRecord& record);

// The window is smaller than its content needs (the gallery), or not the
// size of its content (the main window); `scale` is raised to 1.
bool WindowSizeMismatch(int index, PixelPair size, float content_width, float content_height, float scale);
// The size a restore asks for: the content size, for the gallery at least
// the recorded one, times the scale.
PixelPair WindowRestoreSize(const WindowGeometryRecord& record, int index, float content_width, float content_height,
                            float scale);

// Keeps the record in step with an idle window; nothing while a restore runs
// or while the gallery is being resized below its content.
void RecordWindowGeometry(WindowGeometryRecord& record, int index, PixelPair position, PixelPair size,
                          bool native_fullscreen, bool native_maximized, float scale, float content_height,
                          float content_width);
// In state 2: true (and back to 0) on the second confirmation in a row
// that finds the size unchanged; a drifted size asks for a new placement.
bool VerifyWindowRestore(WindowGeometryRecord& record, int index, PixelPair size, bool native_fullscreen,
                         bool native_maximized);

}  // namespace brennvale
