#pragma once

// Addresses, ports, host names, dial targets and fingerprints of the LAN
// direct connection. Stateless; the parsers throw std::runtime_error with
// "Invalid LAN port" or "Invalid LAN endpoint", texts callers use as codes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brennvale::lan {

inline constexpr uint32_t kDefaultLanPort = 52888;

struct DialEndpoint {
  enum class Kind : int32_t { Address = 0, Name = 1 };
  Kind kind = Kind::Address;
  std::string host;  // canonical address text, or a lower-case host name
  int32_t port = 0;
};

int32_t ParsePort(std::string_view text);
bool IsValidAddress(std::string_view text);
std::string NormalizeEndpoint(std::string_view address);
std::string FormatEndpoint(std::string_view host, uint32_t port);
bool IsValidHostName(const char* text, size_t length);
inline bool IsValidHostName(std::string_view text) { return IsValidHostName(text.data(), text.size()); }
DialEndpoint ParseDialEndpoint(std::string_view target, int64_t default_port);
std::pair<std::string, int32_t> ParseEndpoint(std::string_view target, int64_t default_port);
bool IsPrivateNetworkAddress(std::string_view address);
bool IsValidFingerprint(std::string_view text);

}  // namespace brennvale::lan
