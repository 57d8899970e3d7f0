#include "shell/single_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brennvale {
namespace {

const char* RoleName(InstanceRole role) {
  switch (role) {
    case InstanceRole::kLauncher:
      return "launcher";
    case InstanceRole::kClient:
      return "client";
    case InstanceRole::kServiceCli:
      return "service-cli";
  }
  return "client";
}

}  // namespace

bool IsValidInstanceName(const std::string& name) {
  if (name.empty() || name.size() > 100) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

SingleInstanceLock::SingleInstanceLock(std::string name, std::string lock_directory)
    : name_(std::move(name)), lock_directory_(std::move(lock_directory)) {}

std::string SingleInstanceLock::LockPath(InstanceRole role) const {
  return lock_directory_ + "/" + name_ + "-" + std::to_string(geteuid()) + "-" + RoleName(role) + ".lock";
}

int SingleInstanceLock::TryAcquire(InstanceRole role, std::string& error) {
  error.clear();
  if (fd_.Valid()) return 0;
  if (!IsValidInstanceName(name_)) {
    error = "Invalid single-instance application name";
    return 2;
  }
  const std::string path = LockPath(role);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    error = std::string("Cannot open single-instance lock: ") + std::strerror(errno);
    return 2;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    error = "Single-instance lock is not a regular file owned by this user";
    return 2;
  }
  int rc;
  do {
    rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    fd_ = std::move(fd);
    return 0;
  }
  if (errno == EWOULDBLOCK) return 1;
  error = std::string("Cannot acquire single-instance lock: ") + std::strerror(errno);
  return 2;
}

}  // namespace brennvale
