#pragma once

// Tells when a person uses a keyboard or a pointing device on the display:
// XInput 2 raw events on the root window of a connection of its own, which
// the server sends whatever window has the focus or a grab. A thread of its
// own sleeps until one comes. A warp moves no device and is not told.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace brennvale {

class X11Connection;

class X11InputActivity {
 public:
  using Clock = std::chrono::steady_clock;
  // Input closer together than this is one stretch of use.
  static constexpr std::chrono::milliseconds kStretch{100};

  // on_input runs on the watch's thread when input begins after at least
  // `stretch` without any. An empty name means $DISPLAY.
  X11InputActivity(std::string display_name, std::function<void()> on_input,
                   std::chrono::milliseconds stretch = kStretch);
  ~X11InputActivity();
  X11InputActivity(const X11InputActivity&) = delete;
  X11InputActivity& operator=(const X11InputActivity&) = delete;

  // False when the server cannot be reached or lacks XInput 2.
  bool Start();
  // When the last input came; the clock's epoch before any.
  Clock::time_point last_input() const { return Clock::time_point(Clock::duration(last_input_.load())); }

 private:
  void Run();

  std::string display_name_;
  std::function<void()> on_input_;
  std::chrono::milliseconds stretch_;
  std::unique_ptr<X11Connection> connection_;
  int xi_opcode_ = -1;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::atomic<Clock::rep> last_input_{0};
  std::thread thread_;
};

}  // namespace brennvale
