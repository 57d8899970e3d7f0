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

}  // namespace brennvale::PrivateFileStore
