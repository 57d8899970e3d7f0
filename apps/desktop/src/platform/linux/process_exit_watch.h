#pragma once

// Stand-in for a kqueue process-exit registration: a pidfd that becomes
// readable when the process exits.

#include <sys/types.h>

#include <chrono>

#include "base/unique_fd.h"

namespace brennvale::platform {

class ProcessExitWatch {
 public:
  enum class Wait { kExited, kTimeout, kInterrupted, kError };

  // Valid() is false (errno set) when the process cannot be watched.
  explicit ProcessExitWatch(pid_t pid);
  bool Valid() const { return fd_.Valid(); }

  Wait WaitFor(std::chrono::milliseconds timeout);

 private:
  UniqueFd fd_;
};

}  // namespace brennvale::platform
