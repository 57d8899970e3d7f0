#include "gui/window_geometry/window_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace brennvale {

namespace {

bool Within(PixelPair a, PixelPair b) { return std::abs(a.first - b.first) <= 1 && std::abs(a.second - b.second) <= 1; }

// Confirmation starts over from the size seen now.
void Unsettle(WindowGeometryRecord& record, PixelPair size) {
  record.stable_count = 0;
  record.last_size = size;
}

bool SmallerThanContent(PixelPair size, float content_width, float content_height, float s) {
  return static_cast<float>(size.first) + 1 < content_width * s ||
         static_cast<float>(size.second) + 1 < content_height * s;
}

}  // namespace

void StartWindowRestore(WindowGeometryRecord& record) {
  record.state = WindowGeometryRecord::kPending;
  record.requested.reset();
  record.last_size.reset();
  record.stable_count = 0;
  record.confirmations = 0;
  record.restore_ticks = 0;
}

bool WindowSizeMismatch(int index, PixelPair size, float content_width, float content_height, float scale) {
  const float s = std::max(scale, 1.f);
  if (index == 1) return SmallerThanContent(size, content_width, content_height, s);
  return std::abs(size.first - std::lround(content_width * s)) > 1 ||
         std::abs(size.second - std::lround(content_height * s)) > 1;
}

PixelPair WindowRestoreSize(const WindowGeometryRecord& record, int index, float content_width, float content_height,
                            float scale) {
  const float s = std::max(scale, 1.f);
  float w = content_width, h = content_height;
  if (index == 1 && record.size) {
    w = std::max(w, static_cast<float>(record.size->first));
    h = std::max(h, static_cast<float>(record.size->second));
  }
  return {static_cast<int32_t>(std::lround(w * s)), static_cast<int32_t>(std::lround(h * s))};
}

void RecordWindowGeometry(WindowGeometryRecord& record, int index, PixelPair position, PixelPair size,
                          bool native_fullscreen, bool native_maximized, float scale, float content_height,
                          float content_width) {
  if (record.state != WindowGeometryRecord::kIdle) return;
  if (index != 1) {
    record.position = position;
    return;
  }
  if (native_fullscreen || native_maximized) {
    record.fullscreen = native_fullscreen;
    record.maximized = native_maximized && !native_fullscreen;
    return;
  }
  const float s = std::max(scale, 1.f);
  // Smaller than its content: the window is being resized.
  if (SmallerThanContent(size, content_width, content_height, s)) return;
  record.fullscreen = record.maximized = false;
  record.size = PixelPair(static_cast<int32_t>(std::lround(size.first / s)),
                          static_cast<int32_t>(std::lround(size.second / s)));
  record.position = position;
}

bool VerifyWindowRestore(WindowGeometryRecord& record, int index, PixelPair size, bool native_fullscreen,
                         bool native_maximized) {
  if (record.state != WindowGeometryRecord::kDone) return false;
  const bool want_fullscreen = index == 1 && record.fullscreen;
  const bool want_maximized = index == 1 && record.maximized;
  if (want_fullscreen) {
    if (!native_fullscreen) {
      Unsettle(record, size);
      return false;
    }
  } else {
    const bool plain = !native_fullscreen && !native_maximized && !want_maximized;
    if (plain && record.requested && !Within(size, *record.requested)) {
      record.state = WindowGeometryRecord::kPending;
      record.requested.reset();
      record.last_size.reset();
      record.stable_count = 0;
      record.confirmations = 0;
      return false;
    }
    const bool at_target = plain && (!record.requested || Within(size, *record.requested));
    const bool zoomed = want_maximized && native_maximized;
    if (native_fullscreen || !(at_target || zoomed)) {
      Unsettle(record, size);
      return false;
    }
  }
  if (!record.last_size || !Within(size, *record.last_size)) {
    Unsettle(record, size);
    return false;
  }
  const bool was_stable = record.stable_count > 0;
  ++record.stable_count;
  record.last_size = size;
  if (!was_stable) return false;
  record.state = WindowGeometryRecord::kIdle;
  return true;
}

}  // namespace brennvale
