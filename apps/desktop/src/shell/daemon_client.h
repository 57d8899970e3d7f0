#pragma once

// The GUI side of the watchdog daemon: spawns the same executable with
// "--macos-daemon" on a socket pair (descriptor 3 in the child), handshakes
// 'R' / 'A' / 'A', and on a normal end sends 'S'. A run that failed only
// closes the socket, so the daemon relaunches the application.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

inline constexpr const char* kDaemonOption = "--macos-daemon";
inline constexpr char kDaemonRunning = 'R';
inline constexpr char kDaemonAck = 'A';
inline constexpr char kDaemonStop = 'S';

// Both ends moved to close-on-exec descriptors numbered 4 or higher. False
// with the system's message on failure.
bool PrepareDaemonSocket(int fds[2], std::string& error);
// Waits up to the timeout for one byte equal to expected.
bool ExpectDaemonByte(int fd, char expected, std::chrono::milliseconds timeout);
bool SendDaemonByte(int fd, char byte);

class DaemonClient {
 public:
  static DaemonClient& Instance();

  // Stops any daemon and records the daemon's command line from this
  // process's arguments.
  void Configure(int argc, char** argv);
  // enabled: make sure a daemon runs; otherwise stop it. A client that was
  // never configured succeeds without doing anything.
  bool Start(bool enabled, std::string& error);
  // run_failed: leave the daemon to relaunch us; otherwise stop it.
  void Finish(bool run_failed);

  // For tests: the recorded daemon command line and process.
  std::vector<std::string> Arguments() const;
  pid_t DaemonPid() const;

  DaemonClient() = default;
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

 private:
  void Stop() REQUIRES(mutex_);
  bool Spawn(std::string& error) REQUIRES(mutex_);

  mutable std::mutex mutex_;
  bool configured_ GUARDED_BY(mutex_) = false;
  std::vector<std::string> arguments_ GUARDED_BY(mutex_);
  int socket_fd_ GUARDED_BY(mutex_) = -1;
  pid_t pid_ GUARDED_BY(mutex_) = -1;
};

}  // namespace brennvale
