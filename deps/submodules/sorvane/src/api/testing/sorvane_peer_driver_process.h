#pragma once

// Runs the peer driver as a child process inside a network namespace and
// collects its output lines. The driver stops when its stdin closes; the
// destructor closes it, waits (bounded) and kills what is left.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

namespace sorvane::testing {

class PeerDriverProcess {
 public:
  PeerDriverProcess() = default;
  ~PeerDriverProcess();
  PeerDriverProcess(const PeerDriverProcess&) = delete;
  PeerDriverProcess& operator=(const PeerDriverProcess&) = delete;

  // `ip netns exec <ns> <driver> <args...>`; false when it cannot start.
  bool Start(const std::string& ns, const std::vector<std::string>& args);
  // `ip netns exec <ns> <program...>` (the program alone for an empty `ns`):
  // another program that speaks lines the same way, such as the browser
  // test client.
  bool StartProgram(const std::string& ns, const std::vector<std::string>& program);
  // One line to the process's stdin; false once it is closed.
  bool Send(const std::string& line);
  // Closes stdin and waits up to `timeout`; the exit status, or -1 when
  // it had to be killed or was not running.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until some line satisfies `match`, up to `timeout`.
  bool WaitForLine(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for the lines so far, up to `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds timeout) const;
  std::vector<std::string> Lines() const;
  // The process (`ip netns exec` runs the driver in its own place).
  pid_t pid() const { return pid_; }
  // The last lines, for failure messages.
  std::string Tail(size_t count = 60) const;

  static std::string ExecutablePath();

 private:
  void Read(int fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
  bool eof_ GUARDED_BY(mutex_) = false;
};

}  // namespace sorvane::testing
