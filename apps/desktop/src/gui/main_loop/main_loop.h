#pragma once

// The UI event loop as the application drives it: the UI runtime's loop in
// the GUI process, a headless loop where no UI runs.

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
  // SIGINT and SIGTERM call on_signal on the main thread. Loops that do not
  // own the process's signals (test loops) ignore this.
  virtual void HandleTerminationSignals(std::function<void(int)> on_signal) { (void)on_signal; }
  // Whether the UI toolkit's window events are taken at the pace remote
  // input needs (a stream window is open) or at the pace of a frame; loops
  // without a toolkit of their own ignore this.
  virtual void SetFastUiEvents(bool fast) { (void)fast; }
};

}  // namespace brennvale
