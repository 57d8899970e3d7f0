#pragma once

// The application's side of the privacy guard: a process of its own (the
// application's executable in the guard mode) on a socket pair at
// descriptor 3 that runs with every privacy screen. The application's
// privacy worker sends it a heartbeat; when the heartbeat stops for 5 s (the
// application hangs or was stopped), the guard ends the application's
// privacy X client, so the server drops its input grabs, covers and hidden
// cursor, and puts the displays back. In the displays-off mode the guard
// also switches the displays off and holds the virtual display; it sends
// the virtual display's identifier once the desktop is isolated.
//
// The socket, parent to guard: the start record (mode and the X resource
// that names the application's client, 4 bytes each in native order), then
// one heartbeat byte at a time. Guard to parent: 4 bytes once ready, the
// virtual display's identifier (0 when the displays stay on). A closed
// socket on either side ends the guard, which restores what it changed.

#include <X11/Xlib.h>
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
// The window name and property of the X resource the guard may end.
inline constexpr char kPrivacyGuardMarkerName[] = "Brennvale privacy guard marker";
// Silence after which the guard ends the application's privacy client.
inline constexpr int kGuardHeartbeatTimeoutMs = 5000;

class DisplayGuardProcess {
 public:
  enum class Mode : uint32_t { kWatch = 1, kDisplaysOff = 2 };

  // An empty executable means this process's own.
  explicit DisplayGuardProcess(std::string executable = {});
  ~DisplayGuardProcess();  // Stop()
  DisplayGuardProcess(const DisplayGuardProcess&) = delete;
  DisplayGuardProcess& operator=(const DisplayGuardProcess&) = delete;

  // `client` is a window of the application's privacy connection, with
  // this process's id in _NET_WM_PID: the guard checks both before it ends
  // that client.
  bool Start(Mode mode, Window client, std::string& error);
  void Stop();
  // Displays-off mode: the guard holds the desktop on its virtual display.
  bool IsIsolated();
  // The guard runs and has neither closed nor written since it was ready.
  bool IsWatching();
  // From the privacy worker, as often as it likes: tells the guard the
  // application is alive (at most every 250 ms).
  void Heartbeat();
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
  int64_t last_heartbeat_ms_ = 0;
  std::vector<X11DisplayConfig> displays_to_restore_;
  std::unique_ptr<X11Connection> connection_;
};

// The guard process's main on descriptor 3: 1 when it cannot set itself up,
// 0 otherwise.
int RunX11DisplayGuard();

}  // namespace brennvale
