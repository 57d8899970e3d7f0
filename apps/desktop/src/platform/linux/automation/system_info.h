#pragma once

// The host's name, the lock state of its session and an immediate lock,
// through logind. Without a logind session the state is unknown and the
// lock is refused: nothing else here can lock the screen.

#include <atomic>
#include <string>

namespace brennvale {

std::string GetHostName();

class ScreenLock {
 public:
  // `system_bus_address` empty: the machine's system bus.
  explicit ScreenLock(std::string system_bus_address = {});
  // 2 locked, 1 unlocked, 0 unknown.
  int IsScreenLocked();
  bool LockScreen();
  // Whether logind answered on the last call.
  bool UsesLogind() const { return uses_logind_.load(); }

 private:
  std::string address_;
  std::atomic<bool> uses_logind_{false};
};

// The process-wide lock the automation's "system" requests use.
int IsScreenLocked();
bool LockScreen();

}  // namespace brennvale
