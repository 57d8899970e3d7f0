#pragma once

// Seeds of fuzz targets that start from real traffic: a target makes the
// traffic at start-up (a handshake, an encoder's packets, a signed file) and,
// run with BV_FUZZ_CAPTURE=DIR, writes it there as its seed files and exits.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brennvale::testing {

// True when BV_FUZZ_CAPTURE is set and `inputs` were written there as
// <name>-<n>; the caller then exits.
inline bool WriteCaptureSeeds(const std::string& name, const std::vector<std::string>& inputs) {
  const char* folder = std::getenv("BV_FUZZ_CAPTURE");
  if (folder == nullptr || *folder == '\0') return false;
  std::filesystem::create_directories(folder);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::ofstream out(std::filesystem::path(folder) / (name + "-" + std::to_string(i)), std::ios::binary);
    out.write(inputs[i].data(), static_cast<std::streamsize>(inputs[i].size()));
  }
  std::fprintf(stderr, "wrote %zu seeds to %s\n", inputs.size(), folder);
  return true;
}

// Records of `records` each behind a two-byte big-endian length, after
// `prefix`: the input form of targets that take several datagrams.
template <typename Record>
std::string JoinWithLengths(const std::string& prefix, const std::vector<Record>& records) {
  std::string out = prefix;
  for (const Record& r : records) {
    out.push_back(static_cast<char>((r.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(r.size() & 0xff));
    out.append(r.begin(), r.end());
  }
  return out;
}

}  // namespace brennvale::testing
