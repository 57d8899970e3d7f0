#pragma once

// The 28-byte key handed to libsrtp (master key followed by master salt),
// wiped when it goes out of scope so no copy of the key outlives its use.

#include <array>
#include <cstdint>
#include <span>

namespace sorvane {

class SrtpKeyBlock {
 public:
  static constexpr size_t kKeyBytes = 16;
  static constexpr size_t kSaltBytes = 12;
  static constexpr size_t kSize = kKeyBytes + kSaltBytes;

  SrtpKeyBlock(std::span<const uint8_t, kKeyBytes> key, std::span<const uint8_t, kSaltBytes> salt);
  ~SrtpKeyBlock();

  SrtpKeyBlock(const SrtpKeyBlock&) = delete;
  SrtpKeyBlock& operator=(const SrtpKeyBlock&) = delete;

  uint8_t* data() { return bytes_.data(); }
  std::span<const uint8_t, kSize> bytes() const { return bytes_; }

 private:
  std::array<uint8_t, kSize> bytes_;
};

// Overwrites the bytes with zeros in a way the optimiser cannot drop.
void WipeBytes(std::span<uint8_t> bytes);

}  // namespace sorvane
