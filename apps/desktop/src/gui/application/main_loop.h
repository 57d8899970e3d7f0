#pragma once

// The UI event loop as the application drives it. Today a headless loop;
// the UI runtime's loop is a second implementation of the same interface.

#include <chrono>
#include <cstdint>
#include <functional>

namespace brennvale {

class MainLoop {
 public:
  using TimerId = uint64_t;

  virtual ~MainLoop() = default;

  // Runs on the calling (main) thread until Quit.
  virtual void Run() = 0;
  // Makes Run return once the current callback is done. Main thread only.
  virtual void Quit() = 0;
  // A repeating timer on the main thread; Stop and Restart change it.
  virtual TimerId StartTimer(std::chrono::milliseconds interval, std::function<void()> callback) = 0;
  virtual void RestartTimer(TimerId id, std::chrono::milliseconds interval) = 0;
  virtual void StopTimer(TimerId id) = 0;
  // Queues a closure for the main thread. Safe from any thread.
  virtual void Post(std::function<void()> closure) = 0;
};

}  // namespace brennvale
