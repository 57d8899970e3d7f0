#pragma once

// Local pointer, wheel and key input of a stream window on its way to the
// host: points mapped into the remote picture (0..1), held buttons kept so
// a release always follows its press, Shift kept in step, keys turned into
// Windows virtual-key codes or sent as text. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "gui/stream/view/stream_view.h"
#include "remote_action/remote_action.h"

namespace brennvale::app {

// What the forwarding needs of the application, the keyboard controller
// and the runtime.
class StreamInputHost {
 public:
  virtual ~StreamInputHost() = default;
  // The session local input goes to; null without one.
  virtual std::shared_ptr<gui_detail::RemoteSession> ControlledSession() = 0;
  // False for a session whose input is switched off (a wall member not
  // taken into control).
  virtual bool AcceptsInput(const gui_detail::RemoteSession& session) = 0;
  virtual StreamView* FindStreamView(const std::string& remote_id) = 0;
  // The detached display window input goes to, -1 for none.
  virtual int32_t SelectedDisplayWindow() = 0;
  virtual bool StreamWindowHoldsKeyboard() = 0;
  virtual int32_t PointerSensitivityPercent() = 0;
  // Keyboard controller.
  virtual bool KeyboardHookCapturing() = 0;
  virtual void DrainCapturedKeyboardInput() = 0;
  virtual void SyncShiftState(bool shift_held) = 0;
  virtual bool RemoteKeyDown(int32_t virtual_key) = 0;
  // With Shift held locally, a key that needs the remote Shift gets it.
  virtual void SendKey(int32_t virtual_key, bool pressed, bool shift_held) = 0;
  virtual void SendRemoteInput(RemoteAction& action, bool precise_scroll, float wheel_delta) = 0;
};

struct NormalizedPoint {
  float x = 0, y = 0;
};

// (x, y) inside [x0, x1) x [y0, y1) as fractions; empty outside or for an
// empty or non-finite rectangle.
std::optional<NormalizedPoint> NormalizeInRect(const ui::StreamRect& rect, double x, double y);

// The Windows virtual-key code of a key text's first code point, -1 when
// unmapped; `code_point` receives the code point (0 when empty or invalid).
int32_t VirtualKeyOfText(std::string_view text, uint32_t* code_point = nullptr);

// The scaled pointer's accumulator.
void ResetPointerAccumulator(PointerAccumulator& acc, const ui::StreamRect& rect, float x, float y);
NormalizedPoint MovePointerAccumulator(PointerAccumulator& acc, const ui::StreamRect& rect, float x, float y,
                                       int32_t sensitivity);
void AccelerateRelativeMove(PointerAccumulator& acc, const ui::StreamRect& rect, double dx, double dy,
                            int32_t sensitivity);

class StreamInput {
 public:
  enum Kind : int32_t { kCancel = 0, kDown = 1, kUp = 2, kMove = 3 };

  explicit StreamInput(StreamInputHost& host) : host_(host) {}

  void SendPointerButton(int32_t button, int32_t kind, bool shift_held, bool relative, float x, float y);
  void SendPointerWheel(bool shift_held, bool precise, bool relative, float dx, float dy, float x, float y);
  void SendKeyEvent(std::string_view text, bool pressed, bool flag_one, bool shift_held, bool flag_two);
  // Sends a release for each held button and forgets them.
  void ReleaseHeldButtons(bool relative);
  std::optional<NormalizedPoint> MapPointerToRemote(gui_detail::RemoteSession& session, bool update, float x,
                                                    float y);

  bool IsHeld(int32_t button) const { return held_.count(button) != 0; }
  const std::set<int32_t>& held_buttons() const { return held_; }

 private:
  int32_t DisplayOf(gui_detail::RemoteSession& session, bool relative) const;
  void Send(gui_detail::RemoteSession& session, uint32_t flag, bool relative, NormalizedPoint at, bool precise,
            float wheel);
  std::shared_ptr<gui_detail::RemoteSession> Target();
  // Before a press or a wheel turn while this window holds the keyboard:
  // the hook's captured keys, else the local Shift.
  void SyncKeyboardBeforePointer(bool shift_held);

  StreamInputHost& host_;
  std::set<int32_t> held_;
  int32_t last_display_ = -1;
  NormalizedPoint last_;
};

}  // namespace brennvale::app
