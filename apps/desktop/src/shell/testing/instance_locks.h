#pragma once

// The single-instance lock files a program run named `name` leaves in /tmp
// once it has ended; each test run names the program after itself, so they
// would otherwise pile up.

#include <filesystem>
#include <string>
#include <system_error>

#include "shell/single_instance_lock.h"

namespace brennvale::testing {

inline void RemoveInstanceLocks(const std::string& name) {
  const SingleInstanceLock lock(name);
  for (InstanceRole role : {InstanceRole::kClient, InstanceRole::kLauncher}) {
    std::error_code ignored;
    std::filesystem::remove(lock.LockPath(role), ignored);
  }
}

}  // namespace brennvale::testing
