#pragma once

// The host's name, the lock state of its session and an immediate lock:
// through logind where a system bus carries it, otherwise a lock kept in
// memory for the life of the process.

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
  // Ends the in-memory lock (the unlock exchange calls it).
  void UnlockInMemory() { locked_in_memory_.store(false); }

 private:
  std::string address_;
  std::atomic<bool> uses_logind_{false};
  std::atomic<bool> locked_in_memory_{false};
};

// The process-wide lock the automation's "system" requests use.
int IsScreenLocked();
bool LockScreen();

}  // namespace brennvale
