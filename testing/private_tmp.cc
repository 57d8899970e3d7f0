/*
 * Moves the caller into a mount namespace of its own, covers /tmp with an empty tmpfs and binds
 * back just the build folders, read-only, and the shared ones, writable. The order matters: mounts
 * turn private before anything is mounted, and the old /tmp is opened before it is covered.
 * Threads started earlier keep the old view.
 */
#include "testing/private_tmp.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

namespace brennvale::testing {
namespace {

// The real path when it is under /tmp, else empty.
std::string UnderTmp(const std::string& path) {
  std::error_code ec;
  // Resolving links first means a link into /tmp counts and one leading out of it does not.
  const std::string real = std::filesystem::weakly_canonical(path, ec).string();
  if (ec || real.rfind("/tmp/", 0) != 0 || real.size() <= 5) return {};
  return real;
}

}  // namespace

std::vector<std::string> BuildPaths() {
  std::vector<std::string> paths;
  for (const char* path : {BV_SOURCE_DIR, BV_BINARY_DIR, BV_DEPS_CACHE_DIR}) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
    if (!ec && !real.empty()) paths.push_back(real.string());
  }
  return paths;
}

bool EnterPrivateTmp(const std::vector<std::string>& shared, std::string* error) {
  const auto failed = [error](const std::string& what) {
    *error = what + ": " + std::strerror(errno);
    return false;
  };
  // Path -> writable; a folder both shared and built from stays writable.
  std::map<std::string, bool> binds;
  for (const std::string& path : BuildPaths()) {
    if (const std::string real = UnderTmp(path); !real.empty() && std::filesystem::exists(real)) binds.emplace(real, false);
  }
  for (const std::string& path : shared) {
    if (const std::string real = UnderTmp(path); !real.empty()) binds[real] = true;
  }

  if (unshare(CLONE_NEWNS) != 0) return failed("mount namespace");
  // Where mounts are shared with the parent namespace, the new /tmp would otherwise appear there
  // too.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
  // The old /tmp stays reachable through this descriptor once covered.
  const int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_tmp < 0) return failed("opening /tmp");
  // Closing may change errno, so the caller's value is put back.
  const auto done = [old_tmp](bool ok) {
    const int saved = errno;
    close(old_tmp);
    errno = saved;
    return ok;
  };
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return done(failed("private /tmp"));
  // std::map orders a folder before the folders inside it.
  for (const auto& [path, writable] : binds) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // substr(4) drops "/tmp": with descriptor 7, /tmp/build/x becomes /proc/self/fd/7/build/x.
    const std::string old = "/proc/self/fd/" + std::to_string(old_tmp) + path.substr(4);
    if (mount(old.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return done(failed("binding " + path));
    }
    // A bind ignores the read-only flag when it is made, so a second remounting call sets it.
    if (!writable && mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return done(failed("making " + path + " read-only"));
    }
  }
  return done(true);
}

}  // namespace brennvale::testing
