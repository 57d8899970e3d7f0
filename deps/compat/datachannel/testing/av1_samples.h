// Real AV1 temporal units for the tests: the sorvane fuzz seeds (a key
// frame and the two frames after it), each without its first byte, which
// steers the fuzzer.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "datachannel/message.h"

namespace rtc_testing {

inline rtc::binary ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rtc::binary out;
  for (char c : bytes) out.push_back(static_cast<rtc::byte>(c));
  return out;
}

// Empty when a seed is missing or empty.
inline std::vector<rtc::binary> Av1SampleUnits(const std::string& dir) {
  std::vector<rtc::binary> units;
  for (int i = 0; i < 3; ++i) {
    rtc::binary seed = ReadFile(dir + "/unit" + std::to_string(i) + ".obu");
    if (seed.size() < 2) return {};
    units.emplace_back(seed.begin() + 1, seed.end());
  }
  return units;
}

}  // namespace rtc_testing
