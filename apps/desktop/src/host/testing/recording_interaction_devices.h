/*
 * Lets a test see which device actions the manager took and in what order. Actions append a name
 * to one list, while the plain questions (capturer present, hook available, hooked, local keys
 * pressed) answer from public fields and leave no entry. The two keyboard flags live here and are
 * handed out by reference, so the test and the manager share the same state, which starting and
 * stopping the capturer also change.
 */
#pragma once

// Input devices for the device manager's tests: every call is logged by
// name in order, the answers are set by the test.

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "host/interaction_devices.h"

namespace brennvale::testing {

class RecordingInteractionDevices : public InteractionDevices {
 public:
  // Answers.
  int start_mouse_result = 0;
  int stop_mouse_result = 0;  // without waiting
  TouchAndPen touch_and_pen;
  bool cancel_touch_result = true;
  bool has_keyboard_capturer = true;
  bool hook_available = true;
  bool hooked = true;
  bool pressed_local_keys = false;
  // What StartKeyboardCapturer does to the fallback flag: true as when the
  // hook cannot be set, false as when it is.
  bool start_falls_back = false;

  std::vector<std::string> calls;
  size_t Count(const std::string& name) const { return static_cast<size_t>(std::count(calls.begin(), calls.end(), name)); }
  // Empties the log while returning it, so the next Take or Count sees only the calls made since.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }

  int StartMouseController() override {
    calls.push_back("start_mouse");
    return start_mouse_result;
  }
  int StopMouseController(bool wait) override {
    calls.push_back(wait ? "stop_mouse_wait" : "stop_mouse");
    // A waiting stop answers 0 whatever the test set: with stop_mouse_result = 5, only
    // StopMouseController(false) returns 5.
    return wait ? 0 : stop_mouse_result;
  }
  TouchAndPen ProbeTouchAndPen() override {
    calls.push_back("probe_touch");
    return touch_and_pen;
  }
  bool CancelTouchSession() override {
    calls.push_back("cancel_touch");
    return cancel_touch_result;
  }
  bool ReleaseMouseButtons() override {
    calls.push_back("release_buttons");
    return true;
  }
  bool HasKeyboardCapturer() override { return has_keyboard_capturer; }
  bool KeyboardHookAvailable() override { return hook_available; }
  bool KeyboardHooked() override { return hooked; }
  void StartKeyboardCapturer() override {
    calls.push_back("start_keyboard");
    // Only the fallback flag changes here; the native flag keeps its value until it is stored
    // through the reference or a stop clears both.
    fallback_.store(start_falls_back);
  }
  void StopKeyboardCapturer() override {
    calls.push_back("stop_keyboard");
    native_.store(false);
    fallback_.store(false);
  }
  void DrainCapturedKeyboardInput() override { calls.push_back("drain"); }
  std::atomic<bool>& native_keyboard_capture() override { return native_; }
  std::atomic<bool>& slint_keyboard_fallback() override { return fallback_; }
  bool HasPressedLocalKeys() override { return pressed_local_keys; }
  void ReleaseAllLocalKeys() override { calls.push_back("release_local_keys"); }
  void SendKeyboardHeartbeat() override { calls.push_back("heartbeat"); }
  void CheckHeartbeatTimeout() override { calls.push_back("heartbeat_timeout"); }

 private:
  std::atomic<bool> native_{false};
  std::atomic<bool> fallback_{false};
};

}  // namespace brennvale::testing
