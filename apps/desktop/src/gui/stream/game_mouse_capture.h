#pragma once

// Game mouse on a stream window: while the pointer is captured, its
// relative motion, scaled by the mouse sensitivity, goes to the host as
// relative moves; sub-unit motion is carried to the next tick instead of
// sending zero moves. The release shortcut or a lost capture ends it.
// Main thread only.

#include <cstdint>
#include <functional>
#include <optional>

#include "gui/stream/relative_mouse_capture.h"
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

// The scaled pointer: while the sensitivity is not 100 %, a virtual
// pointer inside the video moves by the scaled motion; pushing it 8 units
// past an edge releases the capture and puts the local pointer just
// outside that edge.
enum PointerCaptureState : int32_t {
  kPointerIdle = 0,
  kPointerCaptured = 1,
  kPointerReleased = 3,
  kPointerLeft = 4,
  kPointerReleasedAtEdge = 5,
};
enum PointerEdge : int32_t { kEdgeLeft = 0, kEdgeTop = 1, kEdgeRight = 2, kEdgeBottom = 3 };

struct VideoRect {
  float left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const VideoRect&) const = default;
};

struct ScaledPointerState {
  int32_t pointer_capture_state = kPointerIdle;
  std::optional<int32_t> exit_edge;
  bool exit_placed = false;
  bool has_virtual = false;
  VideoRect virtual_rect;
  double x = 0, y = 0;
  double overshoot_x = 0, overshoot_y = 0;
};

// Moves the local pointer in window coordinates: inside keeps it in the
// view, outside may leave it.
struct PointerWarps {
  std::function<bool(float x, float y)> inside;
  std::function<bool(float x, float y)> outside;
};

struct ScaledPointerContext {
  const GameMouseContext* game = nullptr;
  bool pointer_grab = false;  // another element holds the pointer
  float scale_factor = 1;     // the window's backing scale
  PointerWarps warps;
  std::function<void(float x, float y)> send_absolute;  // video coordinates
};

int UpdateScaledPointer(ui::StreamWindow& window, ScaledPointerState& state, RelativeMouseCapture& capture,
                        const ScaledPointerContext& context);
void ReleaseScaledPointer(ui::StreamWindow& window, ScaledPointerState& state, RelativeMouseCapture& capture,
                          const ScaledPointerContext& context, float x, float y, bool place,
                          std::optional<int32_t> edge);

// 1 while capture continues, 0 after releasing.
int UpdateGameMouseCapture(ui::StreamWindow& window, GameMouseState& state, RelativeMouseCapture& capture,
                           const GameMouseContext& context);
void ReleaseGameMouse(ui::StreamWindow& window, RelativeMouseCapture& capture, const GameMouseContext& context);

}  // namespace brennvale
