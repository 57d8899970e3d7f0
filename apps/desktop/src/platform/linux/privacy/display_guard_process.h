#pragma once

// The application's side of the privacy display guard: starts the guard
// process (the application's own executable in the guard mode) on a socket
// pair at descriptor 3, receives the virtual display's identifier, checks
// the isolation while the privacy screen is up and stops the guard again.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/privacy/x11_display_off.h"

namespace brennvale {

class X11Connection;

inline constexpr char kDisplayGuardOption[] = "--mac-privacy-display-guard";

class DisplayGuardProcess {
 public:
  // An empty executable means this process's own.
  explicit DisplayGuardProcess(std::string executable = {});
  ~DisplayGuardProcess();  // Stop()
  DisplayGuardProcess(const DisplayGuardProcess&) = delete;
  DisplayGuardProcess& operator=(const DisplayGuardProcess&) = delete;

  bool Start(std::string& error);
  void Stop();
  bool IsIsolated();
  bool running() const { return isolated_display_ != 0 || pid_ > 0; }
  uint32_t isolated_display() const { return isolated_display_; }
  pid_t pid() const { return pid_; }

  // From another thread while the owner hangs: ends the guard's wait, so it
  // puts the displays back by itself. The owner's Stop still follows.
  void ReleaseFromWatchdog();

 private:
  std::string executable_;
  // Atomic for the watchdog's ReleaseFromWatchdog.
  std::atomic<int> socket_{-1};
  pid_t pid_ = -1;
  int pidfd_ = -1;
  uint32_t isolated_display_ = 0;
  std::vector<X11DisplayConfig> displays_to_restore_;
  std::unique_ptr<X11Connection> connection_;
};

// The guard process's main on descriptor 3: 1 when it cannot set itself up,
// 0 otherwise.
int RunX11DisplayGuard();

}  // namespace brennvale
