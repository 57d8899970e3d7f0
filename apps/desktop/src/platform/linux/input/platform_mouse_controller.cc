#include "platform/linux/input/platform_mouse_controller.h"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "logging/app_logger.h"

namespace brennvale {
namespace {

constexpr auto kMultiClickInterval = std::chrono::milliseconds(500);
constexpr int kMultiClickDistance = 8;
constexpr float kMaxRelative = 10000.0f;

int ButtonIndexOf(int flag) { return (flag - 1) / 2; }  // 1/2 left, 3/4 right, 5/6 middle
unsigned XButtonOf(int index) { return index == 0 ? 1 : index == 1 ? 3 : 2; }

}  // namespace

PlatformMouseController::~PlatformMouseController() {
  // No button stays down after the host quits.
  if (held_mask_ != 0) ReleaseButtons(kAllButtons);
}

bool PlatformMouseController::EnsureDisplay() {
  if (display_) return true;
  display_ = x11::OpenDisplay();
  if (!display_) {
    BV_LOG_ERROR("XOpenDisplay failed for the mouse controller");
    return false;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_.get(), &event_base, &error_base, &major, &minor)) {
    BV_LOG_ERROR("XTest extension unavailable");
    display_.reset();
    return false;
  }
  return true;
}

int PlatformMouseController::Init(const std::vector<DisplayInfo>& displays) {
  displays_ = displays;
  return EnsureDisplay() ? 0 : -1;
}

int PlatformMouseController::Destroy() { return ReleaseButtons(kAllButtons) == kAllButtons ? 0 : -1; }

void PlatformMouseController::UpdateDisplays(const std::vector<DisplayInfo>& displays) {
  if (!displays.empty()) displays_ = displays;
}

bool PlatformMouseController::CursorPosition(int& x, int& y) {
  if (!EnsureDisplay()) return false;
  Window root = 0, child = 0;
  int win_x = 0, win_y = 0;
  unsigned mask = 0;
  return XQueryPointer(display_.get(), DefaultRootWindow(display_.get()), &root, &child, &x, &y, &win_x, &win_y,
                       &mask) != 0;
}

bool PlatformMouseController::TargetPosition(const RemoteAction& action, int display_index, int& x, int& y,
                                             bool& move_needed) {
  move_needed = false;
  if (action.relative) {
    if (!CursorPosition(x, y)) return false;
    if (action.flag == RemoteAction::kMove) {
      if (!std::isfinite(action.dx) || !std::isfinite(action.dy)) return false;
      x += int(std::lround(std::clamp(action.dx, -kMaxRelative, kMaxRelative)));
      y += int(std::lround(std::clamp(action.dy, -kMaxRelative, kMaxRelative)));
    }
    return true;
  }
  if (display_index < 0 || size_t(display_index) >= displays_.size()) {
    BV_LOG_WARN("Mouse command skipped, invalid display_index={}, displays={}", display_index, displays_.size());
    return false;
  }
  const DisplayInfo& d = displays_[size_t(display_index)];
  const int bound_width = d.right - d.left;
  const int bound_height = d.bottom - d.top;
  if (d.width <= 0 || d.height <= 0 || bound_width <= 0 || bound_height <= 0) return false;
  // NaN fails the comparisons and lands on the near edge.
  const float fx = action.x > 0 ? std::min(action.x, 1.0f) : 0.0f;
  const float fy = action.y > 0 ? std::min(action.y, 1.0f) : 0.0f;
  x = int(std::lround(d.left + double(fx) * bound_width));
  y = int(std::lround(d.top + double(fy) * bound_height));
  x = std::clamp(x, d.left, std::max(d.left, d.right - 1));
  y = std::clamp(y, d.top, std::max(d.top, d.bottom - 1));
  move_needed = true;
  return true;
}

int PlatformMouseController::SendMouseCommand(const RemoteAction& action, int display_index,
                                              uint32_t modifier_flags) {
  // Modifiers reach the X server as injected key presses of the same peer;
  // XTest pointer events take the server's keyboard state.
  (void)modifier_flags;
  if (action.type != RemoteAction::kMouse) return 0;
  if (action.flag < RemoteAction::kMove || action.flag > RemoteAction::kHorizontalWheel) return 0;
  if (!EnsureDisplay()) return -1;
  Display* dpy = display_.get();
  const bool wheel = action.flag == RemoteAction::kVerticalWheel || action.flag == RemoteAction::kHorizontalWheel;
  int x = 0, y = 0;
  bool move_needed = false;
  if (wheel) {
    // A wheel without a display scrolls where the cursor is.
    if (!action.relative && action.display >= 0) {
      if (!TargetPosition(action, display_index, x, y, move_needed)) return -1;
    }
  } else if (!TargetPosition(action, display_index, x, y, move_needed)) {
    return -1;
  }

  bool ok = true;
  if (action.flag == RemoteAction::kMove && action.relative) {
    ok = XTestFakeRelativeMotionEvent(dpy, int(std::lround(std::clamp(action.dx, -kMaxRelative, kMaxRelative))),
                                      int(std::lround(std::clamp(action.dy, -kMaxRelative, kMaxRelative))),
                                      CurrentTime) != 0;
  } else if (move_needed) {
    ok = XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime) != 0;
  }

  if (ok && wheel) {
    const int steps = std::min(std::abs(action.s), kMaxWheelSteps);
    unsigned button = 0;
    if (action.flag == RemoteAction::kVerticalWheel) {
      button = action.s > 0 ? 4 : 5;
    } else {
      button = action.s > 0 ? 6 : 7;
    }
    for (int i = 0; i < steps && ok; ++i) {
      ok = XTestFakeButtonEvent(dpy, button, True, CurrentTime) != 0 &&
           XTestFakeButtonEvent(dpy, button, False, CurrentTime) != 0;
    }
  } else if (ok && action.flag >= RemoteAction::kLeftDown && action.flag <= RemoteAction::kMiddleUp) {
    const int index = ButtonIndexOf(action.flag);
    ClickChain& chain = chains_[index];
    const bool press = (action.flag % 2) == 1;
    if (!action.relative && !move_needed) CursorPosition(x, y);
    if (press) {
      const auto now = Clock::now();
      int count = 1;
      if (chain.valid && now - chain.time <= kMultiClickInterval && std::abs(x - chain.x) <= kMultiClickDistance &&
          std::abs(y - chain.y) <= kMultiClickDistance) {
        count = std::min(chain.chain_count + 1, 3);
      }
      chain = ClickChain{true, now, x, y, count, count};
    } else if (std::abs(x - chain.x) > kMultiClickDistance || std::abs(y - chain.y) > kMultiClickDistance) {
      // The next press starts a new chain.
      chain.chain_count = 0;
      chain.click_count = 1;
    }
    ok = XTestFakeButtonEvent(dpy, XButtonOf(index), press ? True : False, CurrentTime) != 0;
    if (ok) {
      const uint32_t bit = 1u << index;
      held_mask_ = press ? (held_mask_ | bit) : (held_mask_ & ~bit);
    }
  }
  XSync(dpy, False);
  return ok ? 0 : -1;
}

uint32_t PlatformMouseController::ReleaseButtons(uint32_t mask) {
  const uint32_t requested = mask & kAllButtons;
  const uint32_t release = requested & held_mask_;
  if (release == 0) return requested;
  if (!EnsureDisplay()) return requested & ~held_mask_;
  for (int index = 0; index < 3; ++index) {
    const uint32_t bit = 1u << index;
    if ((release & bit) == 0) continue;
    if (XTestFakeButtonEvent(display_.get(), XButtonOf(index), False, CurrentTime) == 0) continue;
    held_mask_ &= ~bit;
    chains_[index] = ClickChain{};
  }
  XSync(display_.get(), False);
  return requested & ~held_mask_;
}

}  // namespace brennvale
