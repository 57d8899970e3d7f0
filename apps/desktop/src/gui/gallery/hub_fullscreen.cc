#include "gui/gallery/hub_fullscreen.h"

#include <algorithm>

#include "logging/app_logger.h"

namespace brennvale {

bool RequestFullscreenTransition(FullscreenTransitionRecord& t, const WindowGeometryRecord& wall,
                                 bool native_fullscreen, int64_t now_ns) {
  if (t.state != FullscreenTransitionRecord::kIdle) return false;
  const bool current = wall.state != WindowGeometryRecord::kIdle ? wall.fullscreen : native_fullscreen;
  t = FullscreenTransitionRecord{};
  t.state = FullscreenTransitionRecord::kRequested;
  t.target = !current;
  t.started_ns = now_ns;
  return true;
}

bool StepFullscreenTransition(FullscreenTransitionRecord& t, WindowGeometryRecord& wall, HubTransitionWindow& window,
                              int64_t now) {
  bool rebuild = false;
  const bool native = window.NativeFullscreen();
  const PixelPair size = window.NativeSize();
  const float scale = window.Scale();
  const bool restoring = wall.state != WindowGeometryRecord::kIdle;
  bool small = false;
  if (t.state != FullscreenTransitionRecord::kIdle && !native && !window.NativeMaximized()) {
    const float s = std::max(scale, 1.f);
    small = static_cast<float>(size.first) + 1 < window.ContentWidth() * s ||
            static_cast<float>(size.second) + 1 < window.ContentHeight() * s;
  }
  const bool ok = size.first != 0 && size.second != 0 && !small;
  const auto note_size = [&] {
    t.width = size.first;
    t.height = size.second;
    t.scale = scale;
  };

  bool may_time_out = false;
  if (t.state == FullscreenTransitionRecord::kRequested) {
    if (restoring) {
      may_time_out = true;
    } else {
      t.state = FullscreenTransitionRecord::kSwitching;
      t.started_ns = t.stable_since_ns = now;
      note_size();
      window.ShowFullscreen(t.target);
      if (window.Switch(t.target)) {
        wall.fullscreen = t.target;
      } else {
        window.ShowFullscreen(native);
        t.state = FullscreenTransitionRecord::kIdle;
        t.failed = true;
      }
      rebuild = true;
    }
  } else if (t.state == FullscreenTransitionRecord::kSwitching) {
    const bool changed = size.first != t.width || size.second != t.height || scale != t.scale;
    if (ok && changed) t.settled = true;
    if (!ok || changed || restoring || native != t.target) {
      note_size();
      t.stable_since_ns = now;
    }
    const bool finished = ok && !restoring && native == t.target &&
                          (t.settled || now - t.started_ns >= kTransitionMinimumNs) &&
                          now - t.stable_since_ns >= kTransitionSettleNs;
    if (finished) {
      t.state = FullscreenTransitionRecord::kIdle;
      t.failed = false;
    } else {
      may_time_out = true;
    }
  }

  if (may_time_out && now - t.started_ns >= kTransitionTimeoutNs) {
    t.state = FullscreenTransitionRecord::kIdle;
    BV_LOG_WARN("Larvion fullscreen transition timed out: target={} fullscreen={} client={}x{} scale={}", t.target,
                native, size.first, size.second, scale);
    if (small && !t.target && !restoring) {
      wall.fullscreen = wall.maximized = false;
      StartWindowRestore(wall);
    } else {
      t.failed = true;
    }
  }
  window.ShowTransition(t.state != FullscreenTransitionRecord::kIdle);
  return rebuild;
}

}  // namespace brennvale
