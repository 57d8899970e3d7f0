/*
 * Turns a list of named byte strings into one uncompressed ZIP archive held in a string. The first
 * pass writes each local header with its name and data, and records the checksum and offset in the
 * entry. The second pass reads those two fields back to write the central directory, so the passes
 * cannot be swapped. The end record comes last because it needs the directory's offset and size.
 */
#include "diagnostics/zip_archive.h"

#include <array>

namespace brennvale::feedback {
namespace {

constexpr uint16_t kVersion = 20;
constexpr uint16_t kDosDate = 0x0021;  // 1980-01-01

// Evaluated at compile time. Each slot holds the effect of one input byte after eight shifts with
// the reflected CRC-32 polynomial.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Low byte first, as ZIP requires: 0x0021 becomes the bytes 21 00.
void Put16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

// The fields from "version needed" to "extra length", shared by the local
// and the central headers.
void PutCommon(std::string& out, const ArchiveEntry& entry) {
  Put16(out, kVersion);
  Put16(out, 0);  // flags
  Put16(out, 0);  // stored
  Put16(out, 0);  // time 00:00:00
  Put16(out, kDosDate);
  Put32(out, entry.crc32);
  // Compressed and uncompressed size, equal because the data is stored as it is.
  Put32(out, static_cast<uint32_t>(entry.data.size()));
  Put32(out, static_cast<uint32_t>(entry.data.size()));
  Put16(out, static_cast<uint32_t>(entry.name.size()));
  Put16(out, 0);  // extra field
}

}  // namespace

// The register starts as all ones and is inverted at the end, so empty data gives 0.
uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : data) crc = kCrcTable[(crc ^ static_cast<uint8_t>(c)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::string BuildZipArchive(std::vector<ArchiveEntry>& entries) {
  // 22 bytes for the end record, then 30 and 46 per entry for its two headers, with the name
  // written in both. One entry with a 5-byte name and 5 bytes of data takes 113.
  size_t total = 22;
  for (const ArchiveEntry& entry : entries) total += 30 + 46 + 2 * entry.name.size() + entry.data.size();
  std::string out;
  out.reserve(total);
  for (ArchiveEntry& entry : entries) {
    // Must be taken before the header is appended, since it marks where this entry begins.
    entry.local_header_offset = static_cast<uint32_t>(out.size());
    entry.crc32 = Crc32(entry.data);
    Put32(out, 0x04034B50);
    PutCommon(out, entry);
    out += entry.name;
    out += entry.data;
  }
  const size_t directory_offset = out.size();
  for (const ArchiveEntry& entry : entries) {
    Put32(out, 0x02014B50);
    Put16(out, kVersion);  // made by: 2.0, MS-DOS attributes
    PutCommon(out, entry);
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    Put32(out, entry.local_header_offset);
    out += entry.name;
  }
  const size_t directory_size = out.size() - directory_offset;
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(directory_size));
  Put32(out, static_cast<uint32_t>(directory_offset));
  Put16(out, 0);
  return out;
}

}  // namespace brennvale::feedback
