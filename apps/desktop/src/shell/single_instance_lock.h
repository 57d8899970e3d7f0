#pragma once

// A per-user flock lock file in /tmp: one GUI instance per user and role.

#include <string>

#include "base/unique_fd.h"

namespace brennvale {

enum class InstanceRole { kLauncher = 0, kClient = 1, kServiceCli = 2 };

// 1 to 100 characters from [A-Za-z0-9_-].
bool IsValidInstanceName(const std::string& name);

class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(std::string name, std::string lock_directory = "/tmp");

  // 0 held by this object (also when already held), 1 held by another
  // process (error stays empty), 2 failure described in error.
  int TryAcquire(InstanceRole role, std::string& error);

  bool Held() const { return fd_.Valid(); }
  std::string LockPath(InstanceRole role) const;

 private:
  std::string name_;
  std::string lock_directory_;
  UniqueFd fd_;
};

}  // namespace brennvale
