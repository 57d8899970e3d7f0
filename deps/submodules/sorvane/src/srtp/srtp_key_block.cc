/*
 * Key bytes land at 0 to 15 and salt at 16 to 27 of one buffer, which the destructor clears
 * through WipeBytes; empty spans are skipped.
 */
#include "srtp/srtp_key_block.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace sorvane {

void WipeBytes(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SrtpKeyBlock::SrtpKeyBlock(std::span<const uint8_t, kKeyBytes> key, std::span<const uint8_t, kSaltBytes> salt) {
  std::copy(key.begin(), key.end(), bytes_.begin());
  std::copy(salt.begin(), salt.end(), bytes_.begin() + kKeyBytes);
}

SrtpKeyBlock::~SrtpKeyBlock() { WipeBytes(bytes_); }

}  // namespace sorvane
