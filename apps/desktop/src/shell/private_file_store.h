#pragma once

// Small owner-only files: atomic 0600 writes, reads that refuse anything
// others could have touched, and 0700 folders. Every failure throws
// std::runtime_error.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace brennvale::PrivateFileStore {

inline constexpr size_t kMaxPrivateFileBytes = 65536;

void Write(const std::filesystem::path& path, std::span<const uint8_t> bytes);
std::vector<uint8_t> Read(const std::filesystem::path& path);
void EnsureDirectory(const std::filesystem::path& path);
// Creates the folder and each missing parent with mode 0700; folders that
// exist keep their mode.
void CreateDirectories(const std::filesystem::path& path);
// EnsureDirectory, then every folder below it made 0700 and every regular
// file in them stripped of group and other bits (0644 becomes 0600), for
// folders an older version or a umask left readable. Links are not
// followed and entries of other users are left alone. Returns the paths it
// could not tighten.
std::vector<std::filesystem::path> TightenTree(const std::filesystem::path& path);

}  // namespace brennvale::PrivateFileStore
