/*
 * Checks the ZIP writer at two levels: byte by byte at fixed offsets in the returned string, and
 * through standard tools that open the archive from disk. The byte checks follow the offsets that
 * BuildZipArchive stores in the entries, then walk the central directory to the end record. The
 * tool test uses a large binary member and an empty one, and compares every member after reading
 * it back.
 */
#include "diagnostics/zip_archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "shell/testing/temp_dir.h"
#include "diagnostics/testing/python_zip_reader.h"
#include "testing/desktop_services.h"

namespace brennvale::feedback {
namespace {

// Each char goes through uint8_t first, because a signed char of 0x80 or more would otherwise
// spread ones into the higher bytes. The top byte is widened to uint32_t so that the shift by 24
// cannot overflow an int.
uint32_t Read32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint32_t Read16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8;
}

TEST(ZipArchiveTest, CrcKnownAnswers) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(ZipArchiveTest, EmptyListIsOnlyTheEndRecord) {
  std::vector<ArchiveEntry> none;
  const std::string archive = BuildZipArchive(none);
  ASSERT_EQ(archive.size(), 22u);
  EXPECT_EQ(Read32(archive, 0), 0x06054B50u);
  // The two entry counts are at 8 and 10, the directory size at 12 and its offset at 16.
  EXPECT_EQ(Read16(archive, 8), 0u);
  EXPECT_EQ(Read16(archive, 10), 0u);
  EXPECT_EQ(Read32(archive, 12), 0u);
  EXPECT_EQ(Read32(archive, 16), 0u);
}

TEST(ZipArchiveTest, LayoutOffsetsAndCentralDirectory) {
  std::vector<ArchiveEntry> entries = {{"a.txt", "hello"}, {"empty", ""}, {"b.log", "123456789"}};
  const std::string archive = BuildZipArchive(entries);
  EXPECT_EQ(entries[0].local_header_offset, 0u);
  // A local header takes 30 bytes, followed by a 5-byte name and 5 bytes of data, so the second
  // entry starts at 40. With no data of its own, it puts the third at 75.
  EXPECT_EQ(entries[1].local_header_offset, 30u + 5 + 5);
  EXPECT_EQ(entries[2].local_header_offset, 40u + 30 + 5 + 0);
  EXPECT_EQ(entries[1].crc32, 0u);
  EXPECT_EQ(entries[2].crc32, 0xCBF43926u);
  EXPECT_EQ(entries[0].name, "a.txt");  // names and data stay as they were
  EXPECT_EQ(entries[0].data, "hello");
  for (const ArchiveEntry& entry : entries) {
    const size_t at = entry.local_header_offset;
    EXPECT_EQ(Read32(archive, at), 0x04034B50u);
    EXPECT_EQ(Read16(archive, at + 4), 20u);
    EXPECT_EQ(Read16(archive, at + 10), 0u);
    EXPECT_EQ(Read16(archive, at + 12), 0x21u);
    EXPECT_EQ(Read32(archive, at + 14), entry.crc32);
    EXPECT_EQ(Read32(archive, at + 18), entry.data.size());
    EXPECT_EQ(archive.substr(at + 30, entry.name.size()), entry.name);
    EXPECT_EQ(archive.substr(at + 30 + entry.name.size(), entry.data.size()), entry.data);
  }
  // Three headers, three 5-byte names and 5, 0 and 9 bytes of data: the directory starts at 119.
  // Its three records of 51 bytes end at 272, where the end record begins.
  const size_t directory = 30u * 3 + 5 + 5 + 5 + 0 + 5 + 9;
  const size_t end = archive.size() - 22;
  EXPECT_EQ(Read32(archive, end + 16), directory);
  EXPECT_EQ(Read32(archive, end + 12), end - directory);
  EXPECT_EQ(Read16(archive, end + 10), 3u);
  size_t at = directory;
  for (const ArchiveEntry& entry : entries) {
    EXPECT_EQ(Read32(archive, at), 0x02014B50u);
    EXPECT_EQ(Read32(archive, at + 42), entry.local_header_offset);
    EXPECT_EQ(archive.substr(at + 46, entry.name.size()), entry.name);
    at += 46 + entry.name.size();
  }
  // Landing exactly on the end record shows there are no stray bytes between directory records.
  EXPECT_EQ(at, end);
  // Fresh entries, so the result cannot depend on checksums or offsets filled in by the first
  // build.
  std::vector<ArchiveEntry> again = {{"a.txt", "hello"}, {"empty", ""}, {"b.log", "123456789"}};
  EXPECT_EQ(BuildZipArchive(again), archive);
}

// unzip, zipinfo and Python's zipfile read what we write, member for member.
TEST(ZipArchiveTest, StandardToolsOpenIt) {
  brennvale::testing::TempDir temp;
  // A fixed seed gives the same bytes on every run. The size is above 65535, so the upper half of
  // the 32-bit size fields is exercised too.
  std::mt19937 random(7);
  std::string binary(300000, '\0');
  for (char& c : binary) c = static_cast<char>(random());
  std::vector<ArchiveEntry> entries = {
      {"environment.txt", "Brennvale diagnostics\n"}, {"brennvale.log", binary}, {"sorvane.log", ""}};
  const std::string archive = BuildZipArchive(entries);
  const std::filesystem::path zip = temp.Path() / "d.zip";
  std::ofstream(zip, std::ios::binary) << archive;

  std::string out;
  ASSERT_EQ(brennvale::testing::RunCommand({"unzip", "-t", zip.string()}, &out, std::chrono::seconds(60)), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  ASSERT_EQ(brennvale::testing::RunCommand({"zipinfo", zip.string()}, &out, std::chrono::seconds(60)), 0) << out;
  EXPECT_NE(out.find("3 files"), std::string::npos) << out;
  EXPECT_NE(out.find("80-Jan-01 00:00"), std::string::npos) << out;
  const testing::ZipMembers members = testing::ReadZipWithPython(zip);
  // An assertion that stops the test, since the loop below indexes the contents by entry and a
  // failed read returns none.
  ASSERT_EQ(members.names, (std::vector<std::string>{"environment.txt", "brennvale.log", "sorvane.log"}))
      << members.error;
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(members.contents[i], entries[i].data) << entries[i].name;
}

}  // namespace
}  // namespace brennvale::feedback
