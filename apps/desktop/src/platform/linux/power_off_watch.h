#pragma once

// Stand-in for the workspace's will-power-off notification. On Linux the
// system announces a shutdown by sending SIGTERM to every process, so the
// watch listens for that signal; Announce() injects the same event.

#include <atomic>

namespace brennvale::platform {

class PowerOffWatch {
 public:
  // Registers the observer (the SIGTERM handler). One watch per process.
  PowerOffWatch();
  ~PowerOffWatch();
  PowerOffWatch(const PowerOffWatch&) = delete;
  PowerOffWatch& operator=(const PowerOffWatch&) = delete;

  // True while no power-off was announced and the observer is registered.
  bool ShouldContinue() const;

  // Delivers a power-off announcement, as the system would.
  static void Announce();

 private:
  bool registered_ = false;
};

}  // namespace brennvale::platform
