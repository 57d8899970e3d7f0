/*
 * Guards a small versioned JSON document with a lock file and rewrites it only when its content
 * changes. Reads and updates first ensure the directory, then take the lock, then load; the lock
 * lasts until the descriptor is destroyed on return. Document text held in local buffers is wiped
 * on the way out.
 */
#include "trust/device_identity_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "shell/private_file_store.h"
#include "trust/secret_wipe.h"

namespace brennvale {
namespace {

constexpr char kUnavailable[] = "Device identity store unavailable";
constexpr char kInvalid[] = "Device identity store unavailable or invalid";

bool ExistsNoFollow(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link counts as present and goes on to
  // the reader instead of passing for a missing file.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

UniqueFd OpenDeviceIdentityLock(const std::filesystem::path& lock_path) {
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) throw std::runtime_error(kUnavailable);
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file examined is the one locked. Mode 0600
  // passes; 0640 leaves 040 under the mask and is refused.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    throw std::runtime_error(kUnavailable);
  // flock belongs to the open file description, so a second open in this
  // process is refused just like another process.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error(kUnavailable);
  return fd;
}

void CheckDeviceIdentityVersion(const nlohmann::json& document) {
  if (!document.is_object()) throw std::runtime_error(kInvalid);
  const nlohmann::json& version = document.at("version");
  // The integer test is needed because a JSON 1.0 would compare equal to 1.
  if (!version.is_number_integer() || version != 1) throw std::runtime_error(kInvalid);
}

std::optional<nlohmann::json> LoadDeviceIdentityFile(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / kDeviceIdentityFile;
  if (!ExistsNoFollow(path)) return std::nullopt;
  std::vector<uint8_t> bytes = PrivateFileStore::Read(path);
  trust::WipeOnExit wipe_bytes(bytes);
  nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (document.is_discarded()) throw std::runtime_error(kInvalid);
  try {
    CheckDeviceIdentityVersion(document);
  } catch (...) {
    // No wipe guard covers the parsed document here, so it is cleared by hand before the error
    // goes on.
    trust::Wipe(document);
    throw;
  }
  return document;
}

std::optional<nlohmann::json> ReadDeviceIdentity(const std::filesystem::path& directory) {
  PrivateFileStore::EnsureDirectory(directory);
  const UniqueFd lock = OpenDeviceIdentityLock(directory / kDeviceIdentityLockFile);
  return LoadDeviceIdentityFile(directory);
}

void UpdateDeviceIdentity(const std::filesystem::path& directory, const DeviceIdentityMutator& mutator) {
  PrivateFileStore::EnsureDirectory(directory);
  const UniqueFd lock = OpenDeviceIdentityLock(directory / kDeviceIdentityLockFile);
  std::optional<nlohmann::json> loaded = LoadDeviceIdentityFile(directory);
  const bool existed = loaded.has_value();
  nlohmann::json document = existed ? std::move(*loaded) : nlohmann::json{{"version", 1}};
  trust::WipeOnExit wipe_document(document);
  // Object keys are dumped in sorted order, so the texts differ only if the content does.
  std::string before = document.dump();
  trust::WipeOnExit wipe_before(before);
  mutator(document, existed);
  // The mutator may have altered or removed the version, so it is checked again before anything is
  // written.
  CheckDeviceIdentityVersion(document);
  std::string after = document.dump();
  trust::WipeOnExit wipe_after(after);
  if (after.size() > kMaxDeviceIdentityBytes) throw std::runtime_error(kInvalid);
  // A new document is written even if the mutator left it alone, so the file exists after a
  // successful first update.
  if (existed && after == before) return;
  PrivateFileStore::Write(directory / kDeviceIdentityFile,
                          std::span(reinterpret_cast<const uint8_t*>(after.data()), after.size()));
}

}  // namespace brennvale
