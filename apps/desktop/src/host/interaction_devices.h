#pragma once

// What the session device manager drives of input on each tick: the host's
// mouse injector with its touch session, and this side's native keyboard
// capture with the keyboard controller it feeds. The wiring backs it with
// the input subsystem, which also takes each new display list from it and
// cancels an open touch session then; tests use the recording stand-in in
// testing/. No display record appears here: the input subsystem has one
// of its own.

#include <atomic>

namespace brennvale {

class InteractionDevices {
 public:
  virtual ~InteractionDevices() = default;

  // The host's mouse injector. Stopping without waiting answers non-zero
  // while the remote input queue is still busy.
  virtual int StartMouseController() = 0;
  virtual int StopMouseController(bool wait) = 0;
  struct TouchAndPen {
    bool touch = false;
    bool pen = false;
  };
  // Asks the injector (both false without one); an open touch session is
  // cancelled when touch is gone.
  virtual TouchAndPen ProbeTouchAndPen() = 0;
  // False when an open touch session could not be cancelled.
  virtual bool CancelTouchSession() = 0;
  virtual bool ReleaseMouseButtons() = 0;

  // This side's keyboard capture for the focused stream window.
  virtual bool HasKeyboardCapturer() = 0;
  virtual bool KeyboardHookAvailable() = 0;
  virtual bool KeyboardHooked() = 0;
  virtual void StartKeyboardCapturer() = 0;
  virtual void StopKeyboardCapturer() = 0;
  virtual void DrainCapturedKeyboardInput() = 0;
  virtual std::atomic<bool>& native_keyboard_capture() = 0;
  virtual std::atomic<bool>& slint_keyboard_fallback() = 0;

  // The keyboard controller: this side's keys and heartbeats, and the host
  // side's watchdog over silent controllers.
  virtual bool HasPressedLocalKeys() = 0;
  virtual void ReleaseAllLocalKeys() = 0;
  virtual void SendKeyboardHeartbeat() = 0;
  virtual void CheckHeartbeatTimeout() = 0;
};

}  // namespace brennvale
