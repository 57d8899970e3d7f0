/*
 * Opens a pidfd for a process and polls it, so that a caller can wait with a time limit for the
 * exit; if the open fails, each wait returns kError.
 */
#include "platform/linux/process_exit_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#ifndef PIDFD_NONBLOCK
#define PIDFD_NONBLOCK 04000
#endif

namespace brennvale::platform {

ProcessExitWatch::ProcessExitWatch(pid_t pid) {
  // pidfds are close-on-exec by default.
  fd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

ProcessExitWatch::Wait ProcessExitWatch::WaitFor(std::chrono::milliseconds timeout) {
  if (!fd_.Valid()) return Wait::kError;
  pollfd p{fd_.Get(), POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A signal cut the poll short; the caller decides whether to wait again and with how much time.
  if (rc < 0) return errno == EINTR ? Wait::kInterrupted : Wait::kError;
  if (rc == 0) return Wait::kTimeout;
  if (p.revents & (POLLERR | POLLNVAL)) return Wait::kError;
  return Wait::kExited;
}

}  // namespace brennvale::platform
