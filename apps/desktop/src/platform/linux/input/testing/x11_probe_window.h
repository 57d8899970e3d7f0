#pragma once

// A small X client of the tests' own: a window that records the XInput2
// pointer and key events it receives, with the text each key press makes.

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brennvale::testing {

struct ProbeEvent {
  int type = 0;  // XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion
  int detail = 0;
  double root_x = 0;
  double root_y = 0;
  unsigned modifiers = 0;  // effective core modifier mask
  unsigned buttons = 0;    // bit n set while button n is held
  unsigned long keysym = 0;
  std::string text;
  std::chrono::steady_clock::time_point received;
};

class X11ProbeWindow {
 public:
  X11ProbeWindow() = default;
  ~X11ProbeWindow();
  X11ProbeWindow(const X11ProbeWindow&) = delete;
  X11ProbeWindow& operator=(const X11ProbeWindow&) = delete;

  // Maps a window at the given root position and gives it the keyboard focus.
  // With a background pixel the X server fills what another window uncovers
  // with it; without one the uncovered part keeps that window's pixels.
  bool Start(int x, int y, int width, int height, std::optional<unsigned long> background = std::nullopt);
  void Focus();
  std::vector<ProbeEvent> Events();
  void Clear();
  // Text of all key presses so far (Return as a line feed).
  std::string Text();
  bool WaitFor(const std::function<bool(const std::vector<ProbeEvent>&)>& predicate,
               std::chrono::milliseconds timeout);
  unsigned long window() const { return window_; }

 private:
  void Loop();

  Display* display_ = nullptr;
  unsigned long window_ = 0;
  int xi_opcode_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ProbeEvent> events_;
};

}  // namespace brennvale::testing
