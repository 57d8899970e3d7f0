#pragma once

// The scaled pointer of a stream window: while the pointer sensitivity is
// not 100 %, the pointer over the picture is held (grabbed, hidden, its raw
// motion read) and a virtual pointer inside the picture moves by the motion
// times the sensitivity. The host gets its absolute positions and the
// window draws it. Pushing it 8 units past an edge lets go and puts the
// local pointer just outside that edge; Escape lets go where it is. Main
// thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "gui/stream/view/stream_view.h"
#include "gui/stream/view/stream_view_host.h"

namespace brennvale::app {

// StreamView::MouseCapture::phase.
enum ScaledPointerPhase : uint8_t {
  kScaledPointerIdle = 0,
  kScaledPointerCaptured = 1,
  kScaledPointerReleased = 3,
  kScaledPointerLeft = 4,  // released, then the pointer left the picture
  kScaledPointerReleasedAtEdge = 5,
};
// StreamView::MouseCapture::exit_edge.
enum ScaledPointerEdge : int32_t { kExitLeft = 0, kExitTop = 1, kExitRight = 2, kExitBottom = 3 };

// What the scaled pointer needs of its window, of the window system and of
// the session. Points are in video-area coordinates (below the title bar)
// unless they say otherwise.
class ScaledPointerPort {
 public:
  virtual ~ScaledPointerPort() = default;
  // The picture's rectangle; empty while none is shown.
  virtual std::optional<ui::StreamRect> VideoRect() = 0;
  virtual float AreaWidth() = 0;
  virtual float AreaHeight() = 0;
  // Where the video area starts in the window.
  virtual float TopOffset() = 0;
  virtual bool OverOverlay(float x, float y) = 0;
  virtual bool NativeFullscreen() = 0;
  virtual float ScaleFactor() = 0;
  virtual bool SetCapture(bool on) = 0;
  // The held pointer's motion since the last call; empty when it cannot be had.
  virtual std::optional<std::pair<double, double>> TakeMotion() = 0;
  // Its buttons and wheel steps since the last call.
  virtual std::vector<CapturedPointerButton> TakeButtons() = 0;
  // Moves the local pointer to a window point; inside keeps it in the
  // window, outside may leave it.
  virtual bool WarpPointer(float x, float y, bool outside) = 0;
  // The window hides its own pointer and draws the virtual one, or not.
  virtual void SetScaledPointerActive(bool active) = 0;
  // The drawn virtual pointer in window coordinates; x below 0 for none.
  virtual void SetVirtualPointer(float x, float y) = 0;
  virtual void ClearPointerState() = 0;
  // To the host, at the virtual pointer.
  virtual void SendMove() = 0;
  virtual void SendButton(const CapturedPointerButton& button) = 0;
  // The keys and buttons still held on the host, when this stream holds them.
  virtual void ReleaseHeldInputs() = 0;
};

struct ScaledPointerTick {
  int32_t sensitivity_percent = 100;
  bool escape_requested = false;
  bool pointer_grab = false;  // another element holds the pointer
};

// The pointer at (x, y) over the window's picture, pressed or moving: takes
// it when the phase allows (idle, or left after a release, or back well
// inside the edge it was put out through; a press also right after a
// release). True when it was taken.
bool StartScaledPointer(StreamView::MouseCapture& capture, PointerAccumulator& pointer, ScaledPointerPort& port,
                        bool down, float x, float y);
// One tick while captured: 1 while capture continues, 0 after releasing.
int UpdateScaledPointer(StreamView::MouseCapture& capture, PointerAccumulator& pointer, ScaledPointerPort& port,
                        const ScaledPointerTick& tick);
// Only acts while captured. place: the local pointer goes to (x, y), or
// with an edge just outside that edge of the picture.
void ReleaseScaledPointer(StreamView::MouseCapture& capture, PointerAccumulator& pointer, ScaledPointerPort& port,
                          float x, float y, bool place, std::optional<int32_t> edge);

// Why a pointer the stream window holds (game mouse or scaled pointer) must
// go back, of what both need: the window on screen, its session live and in
// control, this application active and, with `keyboard`, the window holding
// the keyboard (Escape must reach it). Null while none holds.
const char* HeldPointerLost(StreamView& view, const StreamFocusState& focus, bool keyboard);

// The same for a stream view, over its window and platform and the
// host's input. The pointer enters or is pressed on the picture at (x, y):
// taken when the sensitivity is not 100, the game mouse is off and the
// window may take input; true when it was taken (the event then stops).
bool BeginViewScaledPointer(StreamView& view, StreamViewHost& host, int32_t sensitivity_percent, bool down, float x,
                            float y);
// The tick while captured: lets go when the window, the keyboard or the
// session's control went away, else runs the update. take_escape reads and
// clears the release key's flag. False once it let go. Not captured, it
// notes the pointer leaving the window after a release.
bool SyncViewScaledPointer(StreamView& view, StreamViewHost& host, int32_t sensitivity_percent,
                           const std::function<bool()>& take_escape);

}  // namespace brennvale::app
