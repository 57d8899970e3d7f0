/*
 * Maps an executable's path to the name of a status FIFO and tells from opening that FIFO whether
 * an installation is running. A missing file or a FIFO without a reader means no; whatever else
 * goes wrong throws, so that doubt is not taken for idle.
 */
#include "updates/maintenance_status.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "base/unique_fd.h"
#include "platform/linux/executable_path.h"

namespace brennvale::updater {

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::filesystem::path CurrentExecutablePath() {
  uint32_t size = 0;
  // Called without a buffer, this only reports the size needed.
  platform::GetExecutablePath(nullptr, &size);
  if (size == 0) throw std::runtime_error("Cannot locate executable");
  std::string raw(size, '\0');
  if (platform::GetExecutablePath(raw.data(), &size) != 0) throw std::runtime_error("Cannot locate executable");
  // The size counts the terminating NUL, which must not become part of the path.
  raw.resize(size - 1);
  return std::filesystem::canonical(raw);
}

std::string MaintenanceStatusPath(const std::filesystem::path& executable) {
  // Canonicalizing first gives different spellings of one path the same name.
  return "/var/run/brennvale-update-" + Sha256Hex(std::filesystem::weakly_canonical(executable).string());
}

bool IsMaintenanceStatusActive(const std::string& status_file) {
  // Opening a FIFO for writing without blocking succeeds only while a reader
  // holds it open.
  UniqueFd fd(::open(status_file.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    // ENXIO is a FIFO without a reader. A symbolic link fails with ELOOP and throws.
    if (errno == ENOENT || errno == ENXIO) return false;
    throw std::runtime_error("Cannot inspect update maintenance status");
  }
  struct stat st {};
  // A regular file opens for writing without any reader, so the open alone proves nothing.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != 0)
    throw std::runtime_error("Invalid update maintenance status");
  return true;
}

bool IsMaintenanceActive(const std::filesystem::path& executable) {
  return IsMaintenanceStatusActive(MaintenanceStatusPath(executable) + ".active");
}

}  // namespace brennvale::updater
