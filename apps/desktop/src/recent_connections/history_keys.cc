// The names of remembered connections: device IDs, LAN endpoint keys and
// incoming-controller keys, all but the first derived through SHA-256.

#include <openssl/evp.h>

#include <stdexcept>

#include "lan/endpoints.h"
#include "recent_connections/thumbnail.h"

namespace brennvale {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

bool AllOf(std::string_view text, bool (*test)(char)) {
  for (char c : text) {
    if (!test(c)) return false;
  }
  return true;
}

bool HasHexTail(std::string_view text, std::string_view prefix, size_t length) {
  return text.size() == length && text.starts_with(prefix) && AllOf(text.substr(prefix.size()), IsLowerHex);
}

}  // namespace

std::string Thumbnail::HashHistoryKey(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("Cannot hash history key");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string Thumbnail::LanEndpointKey(std::string_view address, int32_t port) {
  std::string text = "lan_endpoint/";
  text.append(address);
  text.append("/").append(std::to_string(port));
  return "lan-" + HashHistoryKey(text);
}

std::string Thumbnail::PeerHistoryKey(std::string_view user_id) {
  const std::string_view cut = user_id.substr(0, user_id.find('@'));
  if (cut.empty()) return {};
  if (cut.starts_with("C-") && IsDeviceId(cut.substr(2))) return std::string(cut.substr(2));
  if (IsDirectUserId(cut)) return std::string(cut);
  return "peer-" + HashHistoryKey(cut).substr(0, 12);
}

std::string Thumbnail::ControllerHistoryKey(std::string_view controller_id, bool is_lan) {
  std::string prefix;
  if (is_lan) {
    if (!lan::IsValidAddress(controller_id)) return {};
    try {
      if (lan::NormalizeEndpoint(controller_id) != controller_id) return {};
    } catch (const std::runtime_error&) {
      return {};
    }
    prefix = "lan_controller/";
  } else {
    if (!HasHexTail(controller_id, "peer-", 17) && !IsDirectUserId(controller_id)) return {};
    prefix = "cloud_controller/";
  }
  prefix.append(controller_id);
  return "incoming-" + HashHistoryKey(prefix);
}

bool Thumbnail::IsDeviceId(std::string_view text) { return text.size() == 9 && AllOf(text, IsDigit); }

bool Thumbnail::IsDirectUserId(std::string_view text) {
  if (IsDeviceId(text)) return true;
  return text.size() == 13 && (text.starts_with("cli-") || text.starts_with("web-")) && IsDeviceId(text.substr(4));
}

bool Thumbnail::IsLanRecordKey(std::string_view text) { return HasHexTail(text, "lan-", 68); }

bool Thumbnail::IsIncomingRecordKey(std::string_view text) { return HasHexTail(text, "incoming-", 73); }

bool Thumbnail::IsLegacyName(std::string_view name) {
  return name.size() >= 10 && AllOf(name.substr(0, 9), IsDigit) && (name[9] == 'Y' || name[9] == 'N');
}

}  // namespace brennvale
