#pragma once

// Reads a ZIP archive with Python's zipfile, an implementation independent
// of ours: the member names in order and their contents, after Python's own
// integrity test. Empty names on any failure (the reason in `error`).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"

namespace brennvale::feedback::testing {

struct ZipMembers {
  std::vector<std::string> names;
  std::vector<std::string> contents;
  std::string error;
};

inline ZipMembers ReadZipWithPython(const std::filesystem::path& zip) {
  static const char kScript[] =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "bad = z.testzip()\n"
      "assert bad is None, bad\n"
      "for n, i in enumerate(z.infolist()):\n"
      "  assert i.date_time == (1980, 1, 1, 0, 0, 0), i.date_time\n"
      "  assert i.compress_type == zipfile.ZIP_STORED\n"
      "  open('%s/%d' % (sys.argv[2], n), 'wb').write(z.read(i))\n"
      "print('\\n'.join(z.namelist()))\n";
  ZipMembers members;
  brennvale::testing::TempDir out("bv-zip");
  std::string listing;
  // The system's interpreter, not a shim in front of it; generous, since a
  // loaded machine starts Python slowly.
  const int status = brennvale::testing::RunCommand(
      {"/usr/bin/python3", "-c", kScript, zip.string(), out.Path().string()}, &listing, std::chrono::seconds(60));
  if (status != 0) {
    members.error = "python3 exited with " + std::to_string(status) + ": " + listing;
    return members;
  }
  size_t start = 0;
  while (start < listing.size()) {
    const size_t end = listing.find('\n', start);
    members.names.push_back(listing.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (size_t i = 0; i < members.names.size(); ++i) {
    std::ifstream in(out.Path() / std::to_string(i), std::ios::binary);
    members.contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return members;
}

}  // namespace brennvale::feedback::testing
