#pragma once

// Game mouse on a stream window: while the pointer is captured, its
// relative motion, scaled by the mouse sensitivity, goes to the host as
// relative moves; sub-unit motion is carried to the next tick instead of
// sending zero moves. The release shortcut or a lost capture ends it.
// Main thread only.

#include <cstdint>
#include <functional>
#include <optional>

#include "gui/stream/window_system/relative_mouse_capture.h"
#include "gui/ui/stream_window.h"

namespace brennvale {

struct GameMouseState {
  float pointer_residual[2] = {0, 0};
};

// What the capture needs of the application.
struct GameMouseContext {
  bool* escape_requested = nullptr;  // the keyboard controller's release shortcut
  float sensitivity_percent = 100;
  bool keyboard_target = false;  // this stream holds the keyboard
  bool gallery_expanded = false;
  std::function<void(int32_t dx, int32_t dy)> send_relative;
  std::function<void(int flag)> release_held_inputs;
};

// 1 while capture continues, 0 after releasing.
int UpdateGameMouseCapture(ui::StreamWindow& window, GameMouseState& state, RelativeMouseCapture& capture,
                           const GameMouseContext& context);
void ReleaseGameMouse(ui::StreamWindow& window, RelativeMouseCapture& capture, const GameMouseContext& context);

}  // namespace brennvale
