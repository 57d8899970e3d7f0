#include "gui/stream/game_mouse_capture.h"

#include <algorithm>
#include <cmath>

namespace brennvale {

namespace {
constexpr float kMaxMotion = 10000;
}

void ReleaseGameMouse(ui::StreamWindow& window, RelativeMouseCapture& capture, const GameMouseContext& context) {
  if (!window.get_game_mouse_mode()) return;
  window.set_game_mouse_mode(false);
  if (window.get_game_mouse_captured()) {
    if (context.keyboard_target && !context.gallery_expanded && context.release_held_inputs)
      context.release_held_inputs(1);
    window.set_game_mouse_captured(false);
    capture.SetRelativeMouseCapture(false);
  }
  window.invoke_release_all_buttons();
}

int UpdateGameMouseCapture(ui::StreamWindow& window, GameMouseState& state, RelativeMouseCapture& capture,
                           const GameMouseContext& context) {
  if (context.escape_requested && *context.escape_requested) {
    *context.escape_requested = false;
    ReleaseGameMouse(window, capture, context);
    return 0;
  }
  if (!window.get_game_mouse_captured()) return 1;
  const std::optional<std::pair<double, double>> motion = capture.TakeRelativeMouseMotion();
  if (!motion) {
    ReleaseGameMouse(window, capture, context);
    return 0;
  }
  if (motion->first == 0 && motion->second == 0) return 1;
  const float scale = context.sensitivity_percent / 100.0f;
  const double moved[2] = {motion->first * double(scale), motion->second * double(scale)};
  int32_t whole[2];
  for (int i = 0; i < 2; ++i) {
    const float total = std::clamp(state.pointer_residual[i] + float(moved[i]), -kMaxMotion, kMaxMotion);
    const float truncated = std::trunc(total);
    whole[i] = int32_t(truncated);
    state.pointer_residual[i] = total - truncated;
  }
  if ((whole[0] != 0 || whole[1] != 0) && context.send_relative) context.send_relative(whole[0], whole[1]);
  return 1;
}

}  // namespace brennvale

namespace brennvale {

namespace {

constexpr double kEdgeExit = 8;
constexpr float kOutside = 4;

float Below(float edge) { return std::nextafter(edge, -INFINITY); }

std::optional<VideoRect> PresentedRect(ui::StreamWindow& window) {
  if (!window.get_video_active()) return std::nullopt;
  const ui::StreamRect r = window.get_video_content_rect();
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return VideoRect{r.x, r.y, r.x + r.width, r.y + r.height};
}

// One axis of the virtual pointer: clamped into [lo, hi), the push past an
// edge accumulated until the motion turns back.
void Advance(double& pos, double& over, double motion, float lo, float hi) {
  if ((over > 0 && motion < 0) || (over < 0 && motion > 0)) over = 0;
  const double next = pos + motion;
  if (next < lo) {
    over += next - lo;
    pos = lo;
  } else if (next >= hi) {
    over += next - Below(hi);
    pos = Below(hi);
  } else {
    pos = next;
  }
}

}  // namespace

void ReleaseScaledPointer(ui::StreamWindow& window, ScaledPointerState& s, RelativeMouseCapture& capture,
                          const ScaledPointerContext& c, float x, float y, bool place, std::optional<int32_t> edge) {
  if (s.pointer_capture_state != kPointerCaptured) return;
  s.pointer_capture_state = kPointerReleased;
  if (c.game && !c.game->gallery_expanded && c.game->keyboard_target && c.game->release_held_inputs)
    c.game->release_held_inputs(0);
  window.invoke_release_all_buttons();
  std::optional<int32_t> recorded;
  bool placed = false;
  if (place) {
    const float top = window.get_video_top_offset();
    bool done = false;
    if (edge && s.has_virtual) {
      const VideoRect& r = s.virtual_rect;
      float ox = float(s.x), oy = float(s.y);
      float ix = x, iy = y;
      const float inset = 1.0f / std::max(c.scale_factor, 1.0f);
      switch (*edge) {
        case kEdgeLeft: ox = r.left - kOutside; ix = r.left + inset; break;
        case kEdgeTop: oy = r.top - kOutside; iy = r.top + inset; break;
        case kEdgeRight: ox = r.right + kOutside; ix = r.right - inset; break;
        default: oy = r.bottom + kOutside; iy = r.bottom - inset; break;
      }
      ix = std::clamp(ix, r.left, Below(r.right));
      iy = std::clamp(iy, r.top, Below(r.bottom));
      done = (c.warps.outside && c.warps.outside(ox, oy + top)) || (c.warps.outside && c.warps.outside(ix, iy + top));
      capture.SetRelativeMouseCapture(false);
      if (done) {
        recorded = edge;
        placed = true;
      }
    }
    if (!done) {
      const bool ok = c.warps.inside && c.warps.inside(x, y + top);
      capture.SetRelativeMouseCapture(false);
      if (ok) {
        recorded = edge;
        placed = edge.has_value();
      }
    }
  } else {
    capture.SetRelativeMouseCapture(false);
  }
  s.exit_edge = recorded;
  s.exit_placed = placed;
  window.set_pointer_locked(false);
  s.has_virtual = false;
  s.overshoot_x = s.overshoot_y = 0;
  if (place) {
    if (edge) {
      s.pointer_capture_state = kPointerReleasedAtEdge;
    } else if (window.invoke_is_over_controls(x, y)) {
      s.pointer_capture_state = kPointerIdle;
    }
  }
}

int UpdateScaledPointer(ui::StreamWindow& window, ScaledPointerState& s, RelativeMouseCapture& capture,
                        const ScaledPointerContext& c) {
  const std::optional<VideoRect> rect = PresentedRect(window);
  const float percent = c.game ? c.game->sensitivity_percent : 100;
  std::optional<std::pair<double, double>> motion;
  if (rect && percent != 100) motion = capture.TakeRelativeMouseMotion();
  if (!motion) {
    ReleaseScaledPointer(window, s, capture, c, 0, 0, false, std::nullopt);
    return 0;
  }
  const VideoRect& r = *rect;
  if (c.game && c.game->escape_requested && *c.game->escape_requested) {
    *c.game->escape_requested = false;
    ReleaseScaledPointer(window, s, capture, c, std::clamp(float(s.x), r.left, Below(r.right)),
                         std::clamp(float(s.y), r.top, Below(r.bottom)), true, std::nullopt);
    return 0;
  }
  if (!s.has_virtual || !(s.virtual_rect == r)) {
    s.virtual_rect = r;
    s.x = std::clamp(s.has_virtual ? s.x : (r.left + r.right) / 2.0, double(r.left), double(Below(r.right)));
    s.y = std::clamp(s.has_virtual ? s.y : (r.top + r.bottom) / 2.0, double(r.top), double(Below(r.bottom)));
    s.overshoot_x = s.overshoot_y = 0;
    s.has_virtual = true;
  }
  const double px = s.x, py = s.y;
  const double scale = double(percent) / 100.0;
  Advance(s.x, s.overshoot_x, motion->first * scale, r.left, r.right);
  Advance(s.y, s.overshoot_y, motion->second * scale, r.top, r.bottom);

  if (!c.pointer_grab) {
    const float area_w = window.get_video_area_width(), area_h = window.get_video_area_height();
    const float ox = std::clamp(float(s.x + s.overshoot_x), 0.0f, Below(std::max(area_w, 0.0f)));
    const float oy = std::clamp(float(s.y + s.overshoot_y), 0.0f, Below(std::max(area_h, 0.0f)));
    if (window.invoke_is_over_controls(ox, oy)) {
      ReleaseScaledPointer(window, s, capture, c, ox, oy, true, std::nullopt);
      return 0;
    }
  }
  if (s.x != px || s.y != py) {
    window.global<ui::RemoteCursor>().set_pointer_y(float(s.y));
    window.global<ui::RemoteCursor>().set_pointer_x(float(s.x));
    if (c.send_absolute) c.send_absolute(float(s.x - r.left), float(s.y - r.top));
  }
  const double over = std::max(std::abs(s.overshoot_x), std::abs(s.overshoot_y));
  if (over < kEdgeExit || c.pointer_grab || window.get_fullscreen()) return 1;
  int32_t edge;
  if (std::abs(s.overshoot_x) >= std::abs(s.overshoot_y)) {
    edge = s.overshoot_x < 0 ? kEdgeLeft : kEdgeRight;
  } else {
    edge = s.overshoot_y < 0 ? kEdgeTop : kEdgeBottom;
  }
  const float inset = 1.0f / std::max(c.scale_factor, 0.01f);
  const float rx = std::min(float(s.x), std::max(r.right - inset, r.left));
  const float ry = std::min(float(s.y), std::max(r.bottom - inset, r.top));
  ReleaseScaledPointer(window, s, capture, c, rx, ry, true, edge);
  return 0;
}

}  // namespace brennvale
