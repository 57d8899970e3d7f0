#pragma once

// The device identity document (identity.json) beside its lock file
// (identity.json.lock). Every read and read-modify-write runs under an
// exclusive lock taken without waiting, so a second user fails at once
// instead of interleaving. Failures throw std::runtime_error.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/unique_fd.h"

namespace brennvale {

inline constexpr size_t kMaxDeviceIdentityBytes = 65536;
inline constexpr char kDeviceIdentityFile[] = "identity.json";
inline constexpr char kDeviceIdentityLockFile[] = "identity.json.lock";

// Edits the document in place; existed says whether the file was present
// before the transaction. A throw ends the transaction without writing.
using DeviceIdentityMutator = std::function<void(nlohmann::json& document, bool existed)>;

// Opens (or creates, 0600) the lock file and locks it exclusively; the lock
// goes with the descriptor.
UniqueFd OpenDeviceIdentityLock(const std::filesystem::path& lock_path);

// Reads the directory's identity.json without locking; nothing when absent.
std::optional<nlohmann::json> LoadDeviceIdentityFile(const std::filesystem::path& directory);

void CheckDeviceIdentityVersion(const nlohmann::json& document);

// Locked read, for the old location.
std::optional<nlohmann::json> ReadDeviceIdentity(const std::filesystem::path& directory);

// One locked read-modify-write transaction.
void UpdateDeviceIdentity(const std::filesystem::path& directory, const DeviceIdentityMutator& mutator);

}  // namespace brennvale
