/*
 * Decides which texts count as LAN ports, addresses, host names and dial targets, and turns them
 * into one canonical form. Address syntax is left to Sorvane through Normalize, while ports and
 * host names are checked here byte by byte, without regard to locale. ParseDialEndpoint ties these
 * together: it trims, splits host from port, tries the host as an address and only then as a name.
 * The private-network test stands apart and works on the binary address, so it also judges
 * addresses that can't be dialled, such as loopback.
 */
#include "lan/endpoints.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "rtc/sorvane.h"

namespace brennvale::lan {
namespace {

constexpr size_t kNormalizedCapacity = 129;
// Counted after trimming. A 253-character name with a closing dot, a colon and a five-digit port
// comes to exactly 260.
constexpr size_t kMaxTargetLength = 260;

// A negative result means the text is not an address that Sorvane accepts, which callers take as
// "try something else" or as an error.
std::optional<std::string> Normalize(std::string_view text) {
  char out[kNormalizedCapacity] = {};
  if (SorvaneNormalizeDirectAddress(text.data(), text.size(), out, sizeof out) < 0) return std::nullopt;
  return std::string(out);
}

[[noreturn]] void ThrowEndpoint() { throw std::runtime_error("Invalid LAN endpoint"); }
[[noreturn]] void ThrowPort() { throw std::runtime_error("Invalid LAN port"); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for a label that an IPv4 parser could read as a number, decimal or hexadecimal: "10" and
// "0x7f", but not "0x" alone. An empty label would pass as all digits; IsValidHostName refuses
// those before asking.
bool IsNumericLabel(std::string_view label) {
  bool all_digits = true;
  for (char c : label) all_digits = all_digits && IsDigit(c);
  if (all_digits) return true;
  if (label.size() >= 3 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2)) {
      if (!IsHexDigit(c)) return false;
    }
    return true;
  }
  return false;
}

// Takes four bytes in network order. The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 &
// 0xf0 is 32.
bool IsPrivateV4(const uint8_t* b) {
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

int32_t ParsePort(std::string_view text) {
  if (text.empty()) ThrowPort();
  uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) ThrowPort();
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value * 10 + 9 can't wrap 64 bits however long the text is.
    // Leading zeros are fine: "052888" gives 52888.
    if (value > UINT32_MAX) ThrowPort();
  }
  if (value < 1 || value > 65535) ThrowPort();
  return static_cast<int32_t>(value);
}

bool IsValidAddress(std::string_view text) { return Normalize(text).has_value(); }

std::string NormalizeEndpoint(std::string_view address) {
  auto normalized = Normalize(address);
  if (!normalized) ThrowEndpoint();
  return *normalized;
}

std::string FormatEndpoint(std::string_view host, uint32_t port) {
  std::string out;
  // A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the
  // port's. The host must come without brackets.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

bool IsValidHostName(const char* text, size_t length) {
  if (text == nullptr || length < 1 || length > 253) return false;
  const std::string_view name(text, length);
  // At least one dot is required, so a bare "studio-mac" is not a valid name here. A closing dot
  // is refused too; ParseDialEndpoint takes it off first.
  if (name.find('.') == std::string_view::npos || name.back() == '.') return false;
  bool all_numeric = true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && !IsDigit(c) && c != '-') return false;
    }
    all_numeric = all_numeric && IsNumericLabel(label);
    start = end + 1;
  }
  // A name made only of numeric labels could be read as an IPv4 address: "0x7f.1" is refused,
  // "10.example" is kept.
  return !all_numeric;
}

DialEndpoint ParseDialEndpoint(std::string_view target, int64_t default_port) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!target.empty() && is_space(target.front())) target.remove_prefix(1);
  while (!target.empty() && is_space(target.back())) target.remove_suffix(1);
  if (target.empty() || target.size() > kMaxTargetLength) ThrowEndpoint();

  std::string host;
  int64_t port = default_port;
  if (target.front() == '[') {
    const size_t close = target.find(']');
    if (close == std::string_view::npos) ThrowEndpoint();
    host = std::string(target.substr(1, close - 1));
    if (host.find(':') == std::string::npos) ThrowEndpoint();
    const std::string_view rest = target.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') ThrowEndpoint();
      port = ParsePort(rest.substr(1));
    }
  } else {
    const size_t first = target.find(':');
    // Exactly one colon separates host and port. With two or more, the text is taken as a bare
    // IPv6 address and the default port applies, as for "fe80::1%4".
    if (first != std::string_view::npos && target.find(':', first + 1) == std::string_view::npos) {
      host = std::string(target.substr(0, first));
      port = ParsePort(target.substr(first + 1));
    } else {
      host = std::string(target);
    }
  }
  // Covers the caller's default port as well, and comes before the narrowing to 32 bits.
  if (port < 1 || port > 65535) ThrowPort();

  if (auto normalized = Normalize(host)) {
    return DialEndpoint{DialEndpoint::Kind::Address, std::move(*normalized), static_cast<int32_t>(port)};
  }
  // Takes off one closing dot, so "Studio-Mac.local." and "studio-mac.local" give the same host.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!IsValidHostName(host)) ThrowEndpoint();
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return DialEndpoint{DialEndpoint::Kind::Name, std::move(host), static_cast<int32_t>(port)};
}

std::pair<std::string, int32_t> ParseEndpoint(std::string_view target, int64_t default_port) {
  DialEndpoint endpoint = ParseDialEndpoint(target, default_port);
  return {std::move(endpoint.host), endpoint.port};
}

bool IsPrivateNetworkAddress(std::string_view address) {
  std::string text(address);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton knows no zone suffix, so "fe80::1%en0" is judged as "fe80::1".
  if (const size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return IsPrivateV4(reinterpret_cast<const uint8_t*>(&v4));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0) return IsPrivateV4(b + 12);
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoopback, sizeof kLoopback) == 0) return true;
  // The first test is fc00::/7, where 0xfd & 0xfe gives 0xfc; the second is fe80::/10.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool IsValidFingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!IsDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace brennvale::lan
