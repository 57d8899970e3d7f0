#pragma once

// A stored (uncompressed) ZIP archive built in memory: classic 32-bit
// records, a fixed 1980-01-01 time stamp, nothing that varies between runs.

#include <cstdint>
#include <string>
#include <vector>

namespace brennvale::feedback {

struct ArchiveEntry {
  std::string name;
  std::string data;
  uint32_t crc32 = 0;               // filled in by BuildZipArchive
  uint32_t local_header_offset = 0;  // filled in by BuildZipArchive
};

uint32_t Crc32(const std::string& data);
// The whole archive; fills in every entry's crc32 and local_header_offset.
std::string BuildZipArchive(std::vector<ArchiveEntry>& entries);

}  // namespace brennvale::feedback
