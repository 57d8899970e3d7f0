#pragma once

// The runtime part of the GUI application: process-wide paths, the
// configuration store and the state the shell reads. The session machinery
// (peers, sessions, LAN) joins it later.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "config_center/config_center.h"
#include "shell/task_queue_lock_free.h"

namespace brennvale {

class GuiRuntime {
 public:
  GuiRuntime();
  ~GuiRuntime();
  GuiRuntime(const GuiRuntime&) = delete;
  GuiRuntime& operator=(const GuiRuntime&) = delete;

  // Asks the main loop to wind down (tray exit, SDL quit, a signal).
  void RequestQuit() { quit_.store(true); }
  bool QuitRequested() const { return quit_.load(); }

  bool HasActiveSessions() const;
  // Once per process: starts draining sessions.
  void BeginShutdown();
  // True once sessions and peers are gone or the drain deadline passed.
  bool ShutdownDrained() const;

  ConfigCenter* Config() const { return config_.get(); }

 protected:
  std::atomic<bool> quit_{false};
  std::atomic<bool> shutdown_begun_{false};
  std::string application_name_;
  std::filesystem::path log_directory_;
  std::filesystem::path cache_directory_;
  std::unique_ptr<ConfigCenter> config_;
  std::string signal_host_;  // at most 255 characters
  std::string signal_port_;  // decimal, empty when unset
  // Slow peer teardown runs here so the main thread never blocks on it.
  std::unique_ptr<TaskQueueLockFree> task_queue_;
};

}  // namespace brennvale
