/*
 * Checks and serialises the two ufrags, and hashes a byte string down to a short tag. Both peers
 * must pass the offerer first, since swapping different fragments changes the bytes.
 */
#include "ice/ufrag_pair.h"

#include <openssl/sha.h>

#include <algorithm>

namespace sorvane::punch {
namespace {

bool UsableFragment(std::string_view ufrag) {
  if (ufrag.empty() || ufrag.size() > 256) return false;
  return std::none_of(ufrag.begin(), ufrag.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0';
  });
}

// The length prefix keeps the boundary visible: "ab" + "c" and "a" + "bc" encode differently. A
// size of 256 is written as 01 00.
void AppendFragment(std::vector<uint8_t>& out, std::string_view ufrag) {
  out.push_back(static_cast<uint8_t>(ufrag.size() >> 8));
  out.push_back(static_cast<uint8_t>(ufrag.size() & 0xFF));
  out.insert(out.end(), ufrag.begin(), ufrag.end());
}

}  // namespace

std::vector<uint8_t> EncodeUfragPair(std::string_view offerer_ufrag, std::string_view answerer_ufrag) {
  std::vector<uint8_t> out;
  // Both fragments are checked before anything is written, so the result is never half a pair.
  if (!UsableFragment(offerer_ufrag) || !UsableFragment(answerer_ufrag)) return out;
  AppendFragment(out, offerer_ufrag);
  AppendFragment(out, answerer_ufrag);
  return out;
}

std::array<uint8_t, 16> SessionTagOf(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 16> tag{};
  if (bytes.empty()) return tag;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::copy_n(digest, tag.size(), tag.begin());
  return tag;
}

}  // namespace sorvane::punch
