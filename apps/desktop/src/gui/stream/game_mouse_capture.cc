/*
 * Handles one tick of relative pointer capture: a pending release request is served first, then
 * motion is taken, scaled, added to the remainder kept in GameMouseState, and sent as whole steps.
 * A release request and a failed motion read both end in ReleaseGameMouse, which returns at once
 * when the window's mode flag is already off.
 */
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
    // At 150 %, a motion of 0.5 gives 0.75: nothing is sent and 0.75 is kept; the next 0.5 makes
    // 1.5, sends 1 and keeps 0.5. Anything past the limit is dropped, not carried.
    const float total = std::clamp(state.pointer_residual[i] + float(moved[i]), -kMaxMotion, kMaxMotion);
    const float truncated = std::trunc(total);
    whole[i] = int32_t(truncated);
    state.pointer_residual[i] = total - truncated;
  }
  if ((whole[0] != 0 || whole[1] != 0) && context.send_relative) context.send_relative(whole[0], whole[1]);
  return 1;
}

}  // namespace brennvale
