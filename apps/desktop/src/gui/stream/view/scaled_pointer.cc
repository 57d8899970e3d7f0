/*
 * Holds the local pointer and steers a virtual one as a small state machine over
 * MouseCapture::phase. StartScaledPointer takes the pointer, UpdateScaledPointer turns a tick's
 * motion into a position and presses for the host, and ReleaseScaledPointer undoes the hold and
 * picks the phase that decides how the pointer may be taken again. These three work on the
 * capture, the accumulator and a ScaledPointerPort, so they run against a fake window too.
 * ViewPort binds that port to a real stream view, and BeginViewScaledPointer and
 * SyncViewScaledPointer add the checks on window, session and keyboard before they call in. The
 * capture and the accumulator belong to the view and carry the state from call to call.
 */
#include "gui/stream/view/scaled_pointer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "gui/stream/view/stream_view_input.h"
#include "logging/app_logger.h"

namespace brennvale::app {
namespace {

// Used in both directions: the push past an edge that lets go, and the depth inside the exit edge
// that takes the pointer back. With one limit for both, a pointer resting just inside the edge is
// not grabbed again at once.
constexpr double kEdgeExit = 8;
// How far beyond the edge the local pointer is put: a right edge at 900 gives 904.
constexpr float kOutside = 4;

// The largest float under the edge. Inside excludes the right and bottom edges, so a point clamped
// to 900 itself would count as outside; 899.99994 does not.
float Below(float edge) { return std::nextafter(edge, -INFINITY); }

// Half-open: with x = 100 and width 800, 100 is inside and 900 is not.
bool Inside(const ui::StreamRect& r, float x, float y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// How far a point of the picture lies inside one of its edges.
float InsideEdge(const ui::StreamRect& r, int32_t edge, float x, float y) {
  // The result is negative for a point beyond the edge. The default branch serves kExitBottom.
  switch (edge) {
    case kExitLeft:
      return x - r.x;
    case kExitTop:
      return y - r.y;
    case kExitRight:
      return r.x + r.width - x;
    default:
      return r.y + r.height - y;
  }
}

}  // namespace

bool StartScaledPointer(StreamView::MouseCapture& c, PointerAccumulator& p, ScaledPointerPort& port, bool down, float x,
                        float y) {
  if (c.phase == kScaledPointerCaptured) return false;
  // Without a picture the phase stays as it is, so a hidden picture does not count as the pointer
  // having left.
  const std::optional<ui::StreamRect> rect = port.VideoRect();
  if (!rect) return false;
  if (!Inside(*rect, x, y)) {
    // Only the two released phases move on to kScaledPointerLeft; an idle pointer beside the
    // picture stays idle.
    if (c.phase == kScaledPointerReleased || c.phase == kScaledPointerReleasedAtEdge) c.phase = kScaledPointerLeft;
    return false;
  }
  // After a release the pointer stays the user's until it has left the
  // picture, or a press asks for it again. Put outside an edge, it comes
  // back through that edge: taken once it is well inside.
  const bool back =
      c.phase == kScaledPointerReleasedAtEdge && c.exit_edge >= 0 && InsideEdge(*rect, c.exit_edge, x, y) > kEdgeExit;
  // With the right edge at 900 as exit edge, x = 893 is 7 inside and stays free, x = 891 is 9
  // inside and is taken. A press arms in every phase that gets this far.
  const bool armed = c.phase == kScaledPointerIdle || c.phase == kScaledPointerLeft || back || down;
  // Tested for presses as well, so the controls drawn over the picture stay clickable. The phase
  // is kept, and the next event may try again.
  if (!armed || port.OverOverlay(x, y)) return false;
  if (!port.SetCapture(true)) return false;
  // Motion from before the capture is not the virtual pointer's.
  if (!port.TakeMotion()) {
    // Neither the capture state nor the accumulator has been touched yet, so undoing the platform
    // capture is the whole rollback.
    port.SetCapture(false);
    return false;
  }
  ResetPointerAccumulator(p, *rect, x, y);
  c.phase = kScaledPointerCaptured;
  c.relative_active = true;
  // The edge belongs to the last release; a later release records its own.
  c.exit_edge = -1;
  ++c.captures;
  port.SetScaledPointerActive(true);
  // The accumulator holds video-area points while the drawn pointer wants window points, hence the
  // offset. SendMove takes no position, so the virtual pointer is set before it.
  port.SetVirtualPointer(float(p.px), float(p.py) + port.TopOffset());
  port.SendMove();
  return true;
}

void ReleaseScaledPointer(StreamView::MouseCapture& c, PointerAccumulator& p, ScaledPointerPort& port, float x, float y,
                          bool place, std::optional<int32_t> edge) {
  // Makes a second release harmless: held inputs are let go once and the local pointer is not
  // moved again.
  if (c.phase != kScaledPointerCaptured) return;
  // Set before the port is called, so a release nested in one of those calls returns at the check
  // above. The end of the function may still refine this phase.
  c.phase = kScaledPointerReleased;
  port.ReleaseHeldInputs();
  port.ClearPointerState();
  // The pointer is put in place while still held: let go first, it would
  // show up in the window where it was held.
  std::optional<int32_t> recorded;
  if (place) {
    const float top = port.TopOffset();
    bool done = false;
    // The edges come from the bounds kept in the accumulator, which mean something only while it
    // is active.
    if (edge && p.active) {
      const float left = p.x0, rtop = p.y0, right = p.x1, bottom = p.y1;
      float ox = float(p.px), oy = float(p.py), ix = x, iy = y;
      // One physical pixel in window units: 0.5 at scale 2, and at most 1 because scales below 1
      // count as 1.
      const float inset = 1.0f / std::max(port.ScaleFactor(), 1.0f);
      // Only the coordinate across the edge is replaced; the one along it keeps the pointer's
      // height or column. For a left edge at 100 and scale 1, ox is 96 and ix is 101.
      switch (*edge) {
        case kExitLeft:
          ox = left - kOutside;
          ix = left + inset;
          break;
        case kExitTop:
          oy = rtop - kOutside;
          iy = rtop + inset;
          break;
        case kExitRight:
          ox = right + kOutside;
          ix = right - inset;
          break;
        default:
          oy = bottom + kOutside;
          iy = bottom - inset;
          break;
      }
      // Matters for a picture narrower than the inset: from 100 to 100.5, right - inset is 99.5
      // and is brought back to 100.
      ix = std::clamp(ix, left, Below(right));
      iy = std::clamp(iy, rtop, Below(bottom));
      // The second warp, just inside the edge, is tried only when the first one is refused.
      done = port.WarpPointer(ox, oy + top, true) || port.WarpPointer(ix, iy + top, true);
      if (done) recorded = edge;
    }
    // Last resort at the caller's point, kept within the window. If this fails too, exit_edge
    // becomes -1 and the way back through the edge is closed: the pointer must first leave the
    // picture or press.
    if (!done && port.WarpPointer(x, y + top, false)) recorded = edge;
  }
  port.SetCapture(false);
  c.relative_active = false;
  c.exit_edge = recorded.value_or(-1);
  c.last_x = x;
  c.last_y = y;
  port.SetScaledPointerActive(false);
  port.SetVirtualPointer(-1, 0);
  // Cleared only here, because the warps above still read its position and bounds.
  p = PointerAccumulator{};
  // The local pointer was not moved, so the phase stays kScaledPointerReleased and plain motion
  // over the picture does not take it again.
  if (!place) return;
  if (edge) {
    c.phase = kScaledPointerReleasedAtEdge;
  } else if (port.OverOverlay(x, y)) {
    // Let go over the controls, the pointer is taken again as soon as it moves from them onto the
    // picture, with no need to leave first.
    c.phase = kScaledPointerIdle;
  }
}

int UpdateScaledPointer(StreamView::MouseCapture& c, PointerAccumulator& p, ScaledPointerPort& port,
                        const ScaledPointerTick& tick) {
  std::optional<ui::StreamRect> rect = port.VideoRect();
  // Written as a negated comparison so that a NaN size is dropped as well.
  if (rect && (!(rect->width > 0) || !(rect->height > 0))) rect.reset();
  std::optional<std::pair<double, double>> motion;
  if (rect && tick.sensitivity_percent != 100) motion = port.TakeMotion();
  // Three cases end here without a warp: no usable picture, a sensitivity of 100, and motion that
  // cannot be read.
  if (!motion) {
    ReleaseScaledPointer(c, p, port, 0, 0, false, std::nullopt);
    return 0;
  }
  const ui::StreamRect& r = *rect;
  const float right = r.x + r.width, bottom = r.y + r.height;
  if (tick.escape_requested) {
    // The clamp below keeps a pointer resting on the right or bottom edge inside the picture. This
    // tick's motion has been read but is not applied.
    const float x = p.active ? float(p.px) : r.x, y = p.active ? float(p.py) : r.y;
    ReleaseScaledPointer(c, p, port, std::clamp(x, r.x, Below(right)), std::clamp(y, r.y, Below(bottom)), true,
                         std::nullopt);
    return 0;
  }
  if (!p.active) ResetPointerAccumulator(p, r, (r.x + right) / 2, (r.y + bottom) / 2);
  // Kept to tell whether the step moved the pointer. Pushing against an edge may change only rx
  // and ry.
  const double px = p.px, py = p.py;
  AccelerateRelativeMove(p, r, motion->first, motion->second, tick.sensitivity_percent);

  if (!tick.pointer_grab) {
    const float aw = std::max(port.AreaWidth(), 0.0f), ah = std::max(port.AreaHeight(), 0.0f);
    // Adds the push past the edge to the position, so controls lying beside the picture can be
    // reached too.
    const float ox = std::clamp(float(p.px + p.rx), 0.0f, Below(aw));
    const float oy = std::clamp(float(p.py + p.ry), 0.0f, Below(ah));
    // Comes before anything is sent: the host gets neither the step onto the controls nor the
    // buttons still waiting in the port.
    if (port.OverOverlay(ox, oy)) {
      ReleaseScaledPointer(c, p, port, ox, oy, true, std::nullopt);
      return 0;
    }
  }
  if (p.px != px || p.py != py) {
    port.SetVirtualPointer(float(p.px), float(p.py) + port.TopOffset());
    port.SendMove();
  }
  // The held pointer's presses land where the virtual pointer is.
  for (const CapturedPointerButton& b : port.TakeButtons()) port.SendButton(b);

  const double over = std::max(std::abs(p.rx), std::abs(p.ry));
  // Exactly 8 lets go. In native full screen an edge push never does, while escape and the
  // controls still work.
  if (over < kEdgeExit || tick.pointer_grab || port.NativeFullscreen()) return 1;
  int32_t edge;
  // On a diagonal push the larger part names the edge and a tie goes to the side: rx = -9 with ry
  // = 9 leaves through the left.
  if (std::abs(p.rx) >= std::abs(p.ry)) {
    edge = p.rx < 0 ? kExitLeft : kExitRight;
  } else {
    edge = p.ry < 0 ? kExitTop : kExitBottom;
  }
  const float inset = 1.0f / std::max(port.ScaleFactor(), 0.01f);
  // The point for the last-resort warp, one pixel inside the right and bottom edges: 899 for an
  // edge at 900 and scale 1. The inner max keeps it from falling left of a very narrow picture.
  const float x = std::min(float(p.px), std::max(right - inset, r.x));
  const float y = std::min(float(p.py), std::max(bottom - inset, r.y));
  ReleaseScaledPointer(c, p, port, x, y, true, edge);
  return 0;
}

namespace {

// Keeps references only and is built on the stack for one call, so it must not outlive the view,
// its window or the host.
class ViewPort final : public ScaledPointerPort {
 public:
  ViewPort(StreamView& view, StreamViewHost& host) : view_(view), w_(*view.window()), host_(host) {}

  std::optional<ui::StreamRect> VideoRect() override {
    if (!w_.get_video_active()) return std::nullopt;
    const ui::StreamRect r = w_.get_video_content_rect();
    if (!(r.width > 0) || !(r.height > 0)) return std::nullopt;
    return r;
  }
  float AreaWidth() override { return w_.get_video_area_width(); }
  float AreaHeight() override { return w_.get_video_area_height(); }
  float TopOffset() override { return w_.get_video_top_offset(); }
  bool OverOverlay(float x, float y) override { return w_.invoke_is_over_controls(x, y); }
  bool NativeFullscreen() override { return w_.get_fullscreen(); }
  float ScaleFactor() override { return w_.window().scale_factor(); }
  bool SetCapture(bool on) override { return view_.platform.SetRelativeMouseCapture(w_, on); }
  std::optional<std::pair<double, double>> TakeMotion() override { return view_.platform.TakeRelativeMotion(w_); }
  std::vector<CapturedPointerButton> TakeButtons() override { return view_.platform.TakeCapturedButtons(w_); }
  bool WarpPointer(float x, float y, bool outside) override {
    StreamViewPlatform& platform = view_.platform;
    const NativeView native = platform.NativeViewOf(w_);
    const float scale = ScaleFactor();
    // Points stay in window units; the scale goes along for the platform to use.
    return outside ? platform.WarpPointerOutside(native, x, y, scale) : platform.WarpPointer(native, x, y, scale);
  }
  void SetScaledPointerActive(bool active) override { w_.set_pointer_locked(active); }
  void SetVirtualPointer(float x, float y) override {
    const ui::RemoteCursor cursor = w_.global<ui::RemoteCursor>();
    if (x < 0) {
      // Also ends the plain arrow a hand-over to the local pointer left.
      cursor.invoke_reset_pointer();
      return;
    }
    // y first: the drawn pointer follows x.
    cursor.set_pointer_y(y);
    cursor.set_pointer_x(x);
    const std::optional<ui::StreamRect> rect = VideoRect();
    // Inside works in video-area coordinates, so the title bar offset comes off again: a window y
    // of 307 under a 32 high bar is 275.
    cursor.set_use_default_cursor(!rect || !Inside(*rect, x, y - TopOffset()));
  }
  void ClearPointerState() override { w_.invoke_release_all_buttons(); }
  void SendMove() override { host_.Input().SendPointerButton(0, StreamInput::kMove, false, false, 0, 0); }
  void SendButton(const CapturedPointerButton& b) override {
    // Button 0 marks a wheel step, whose amounts are in wheel_dx and wheel_dy.
    if (b.button == 0) {
      host_.Input().SendPointerWheel(b.shift, false, false, b.wheel_dx, b.wheel_dy, 0, 0);
    } else {
      host_.Input().SendPointerButton(b.button, b.pressed ? StreamInput::kDown : StreamInput::kUp, b.shift, false, 0,
                                      0);
    }
  }
  void ReleaseHeldInputs() override {
    const StreamFocusState& f = host_.FocusState();
    // Acts only while the keyboard focus names this session, so inputs held for another stream are
    // left alone.
    if (f.hub_focus_key.empty() && f.keyboard_focus_device == view_.session().remote_id) host_.ReleaseHeldInputs(false);
  }

 private:
  StreamView& view_;
  ui::StreamWindow& w_;
  StreamViewHost& host_;
};

// The local pointer is off the window: gone from the picture without the
// window seeing it leave.
bool PointerOutside(StreamView& view) {
  StreamViewPlatform& platform = view.platform;
  const std::optional<ScreenPoint> at = platform.PointerLocation();
  const std::optional<ScreenRect> frame = platform.WindowFrame(platform.NativeViewOf(*view.window()));
  // An unknown pointer position or window frame counts as not outside, so missing data neither
  // blocks a capture nor changes a phase.
  return at && frame && !frame->Contains(*at);
}

// Why the held pointer must go back, or null.
const char* ScaledPointerLost(StreamView& view, StreamViewHost& host) {
  ui::StreamWindow& w = *view.window();
  // The first reason that matches is returned and ends up in the log, so the order decides which
  // one is reported.
  if (const char* lost = HeldPointerLost(view, host.FocusState(), true)) return lost;
  if (w.get_dialog_open()) return "a dialog covers the picture";
  if (w.get_window_transitioning()) return "the window changes to or from full screen";
  if (w.get_game_mouse_mode()) return "the game mouse is on";
  return nullptr;
}

}  // namespace

const char* HeldPointerLost(StreamView& view, const StreamFocusState& f, bool keyboard) {
  const StreamView::Session& s = view.session();
  if (!view.VisibleAndRestored()) return "the window is not shown";
  if (s.status.load() != 1 || !s.connected.load() || s.view_only.load()) return "the session is not in control";
  if (!view.platform.ApplicationActive()) return "another application has the focus";
  // Callers that pass false need only the window, session and application checks above.
  if (!keyboard) return nullptr;
  if (!f.keyboard_focus_active || f.keyboard_focus_display >= 0 || f.keyboard_focus_device != s.remote_id ||
      !f.hub_focus_key.empty()) {
    return "the keyboard went to another window";
  }
  // Escape would not reach it.
  if (!view.platform.IsKeyWindow(view.platform.NativeViewOf(*view.window()))) return "the window lost the keyboard";
  return nullptr;
}

bool BeginViewScaledPointer(StreamView& view, StreamViewHost& host, int32_t sensitivity_percent, bool down, float x,
                            float y) {
  ui::StreamWindow& w = *view.window();
  if (sensitivity_percent == 100 || view.mouse_capture.phase == kScaledPointerCaptured || w.get_game_mouse_mode() ||
      w.get_dialog_open() || w.get_window_transitioning()) {
    return false;
  }
  // Only where the way out is there: Escape reaches the window and the
  // motion can be read.
  StreamViewPlatform& platform = view.platform;
  if (!platform.RelativeMotionAvailable(w) || !platform.IsKeyWindow(platform.NativeViewOf(w))) return false;
  // An event the window takes late (the pointer back from another grab)
  // must not pull a pointer that has gone elsewhere back into the window.
  if (PointerOutside(view)) return false;
  ViewPort port(view, host);
  if (!StartScaledPointer(view.mouse_capture, view.pointer, port, down, x, y)) return false;
  BV_LOG_INFO("Scaled pointer of {} captured at {}%", view.session().remote_id, sensitivity_percent);
  return true;
}

bool SyncViewScaledPointer(StreamView& view, StreamViewHost& host, int32_t sensitivity_percent,
                           const std::function<bool()>& take_escape) {
  StreamView::MouseCapture& c = view.mouse_capture;
  ui::StreamWindow& w = *view.window();
  if (c.phase != kScaledPointerCaptured) {
    // Let go elsewhere (the full-screen switch): the window's pointer back.
    if (w.get_pointer_locked()) {
      w.set_pointer_locked(false);
      w.global<ui::RemoteCursor>().invoke_reset_pointer();
      view.pointer = PointerAccumulator{};
    }
    // The game mouse letting go over the picture leaves the pointer to the
    // user, as a release of the scaled pointer does.
    if (sensitivity_percent != 100 && w.get_game_mouse_captured()) c.phase = kScaledPointerReleased;
    // Catches a pointer that left without an event reaching StartScaledPointer; without this it
    // would stay locked out until the next press.
    if ((c.phase == kScaledPointerReleased || c.phase == kScaledPointerReleasedAtEdge) && PointerOutside(view)) {
      c.phase = kScaledPointerLeft;
    }
    return false;
  }
  ViewPort port(view, host);
  const std::string& id = view.session().remote_id;
  // Checked ahead of the update, so no motion or press is sent once control is gone. take_escape
  // is not called on this path, which leaves its flag unread.
  if (const char* lost = ScaledPointerLost(view, host)) {
    BV_LOG_INFO("Scaled pointer of {} released: {}", id, lost);
    ReleaseScaledPointer(c, view.pointer, port, 0, 0, false, std::nullopt);
    return false;
  }
  ScaledPointerTick tick;
  tick.sensitivity_percent = sensitivity_percent;
  // An empty function is allowed and means no escape.
  tick.escape_requested = take_escape && take_escape();
  if (UpdateScaledPointer(c, view.pointer, port, tick) == 1) return true;
  // Logged after the release, so the phase and edge shown are its outcome.
  BV_LOG_INFO("Scaled pointer of {} released (state {}, edge {})", id, int(c.phase), c.exit_edge);
  return false;
}

}  // namespace brennvale::app
