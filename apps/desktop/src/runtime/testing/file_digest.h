#pragma once

// SHA-256 digests of files, for checking what crossed a session.

#include <cstdint>
#include <filesystem>
#include <string>

namespace brennvale::testing {

// The SHA-256 of a file as lower-case hex; empty when it cannot be read.
std::string FileSha256(const std::filesystem::path& path);

// Writes a file of `size` random bytes (creating its folder); its SHA-256,
// empty on failure.
std::string WriteRandomFile(const std::filesystem::path& path, uint64_t size);

}  // namespace brennvale::testing
