/*
 * Answers with the path stored through SetExecutablePath when that is not empty, otherwise with
 * the target of /proc/self/exe.
 */
#include "platform/linux/executable_path.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace brennvale::platform {

namespace {
std::string& PathOverride() {
  static std::string path;
  return path;
}
}  // namespace

void SetExecutablePath(std::string path) { PathOverride() = std::move(path); }

int GetExecutablePath(char* buffer, uint32_t* size) {
  if (const std::string& path = PathOverride(); !path.empty()) {
    // Counts the terminating zero: a 10-character path needs 11 bytes.
    const uint32_t needed = static_cast<uint32_t>(path.size()) + 1;
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return -1;
    }
    std::memcpy(buffer, path.c_str(), needed);
    return 0;
  }
  std::vector<char> link(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", link.data(), link.size());
    if (n < 0) {
      *size = 0;
      return -1;
    }
    // readlink cuts a long target without an error and adds no terminating zero, so a completely
    // filled buffer may hold a partial path: 4096 bytes returned means another try with 8192.
    if (static_cast<size_t>(n) < link.size()) {
      const uint32_t needed = static_cast<uint32_t>(n) + 1;
      if (buffer == nullptr || *size < needed) {
        *size = needed;
        return -1;
      }
      std::memcpy(buffer, link.data(), static_cast<size_t>(n));
      buffer[n] = '\0';
      return 0;
    }
    link.resize(link.size() * 2);
  }
}

}  // namespace brennvale::platform
