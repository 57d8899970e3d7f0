#pragma once

// The controller's real keyboard capturer for the live stream window: keys
// of the X server in $DISPLAY, grabbed while it runs, queued from its
// reader thread until the window's pass takes them. A header of its own:
// the capturer's input records clash with the session's.

#include <memory>
#include <vector>

namespace brennvale::testing {

struct CapturedKeyEvent {
  int key_code = 0;  // virtual-key code
  bool down = false;
  int scan_code = 0;
  bool extended = false;
};

class LiveKeyboardCapture {
 public:
  LiveKeyboardCapture();
  ~LiveKeyboardCapture();
  LiveKeyboardCapture(const LiveKeyboardCapture&) = delete;
  LiveKeyboardCapture& operator=(const LiveKeyboardCapture&) = delete;

  bool Start();
  void Stop();
  bool running() const;
  std::vector<CapturedKeyEvent> Take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennvale::testing
