/*
 * Parses textual IPv4 and IPv6 addresses, decides whether they are usable, and writes them back as
 * text. ParseDirectAddress checks length and characters, cuts the zone off at the first percent
 * sign and hands the rest to the parser of the matching family. A result has its kind as soon as
 * the text parses, but valid is set last, after the range and zone checks. IsDirectAddressPair
 * builds on this to tell whether two addresses match in family and scope.
 */
#include "common/direct_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

namespace sorvane {
namespace {

constexpr std::string_view kAllowedChars =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:._-%";
constexpr size_t kMaxLength = 128;

bool AllZero(const uint8_t* bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

bool IsRefusedIpv6(const std::array<uint8_t, 16>& b) {
  if (AllZero(b.data(), 12)) return true;  // unspecified, loopback, IPv4-compatible
  if (b[0] == 0xFF) return true;           // multicast
  if (AllZero(b.data(), 10) && b[10] == 0xFF && b[11] == 0xFF) return true;  // IPv4-mapped
  return false;
}

// 0 when the zone is unusable.
uint32_t ResolveZone(std::string_view zone) {
  if (zone.empty()) return 0;
  // A zone that starts with a digit must be a number throughout, so 2a is refused, not looked up
  // as a name. The check after each digit keeps index below 2^32, so the next step cannot overflow
  // 64 bits.
  if (zone.front() >= '0' && zone.front() <= '9') {
    uint64_t index = 0;
    for (char c : zone) {
      if (c < '0' || c > '9') return 0;
      index = index * 10 + static_cast<uint64_t>(c - '0');
      if (index > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(index);
  }
  const std::string name(zone);
  return if_nametoindex(name.c_str());
}

DirectAddress ParseIpv6(std::string_view address, std::string_view zone, bool has_zone,
                        bool zone_required) {
  DirectAddress result;
  in6_addr parsed{};
  const std::string text(address);
  if (inet_pton(AF_INET6, text.c_str(), &parsed) != 1) return result;
  std::memcpy(result.bytes.data(), &parsed, 16);
  result.kind = DirectAddressKind::kIpv6;
  if (IsRefusedIpv6(result.bytes)) return result;
  const bool link_local = result.IsLinkLocal();
  if (has_zone) {
    if (!link_local) return result;
    if (zone.find('%') != std::string_view::npos) return result;
    result.zone = ResolveZone(zone);
    if (result.zone == 0) return result;
  } else if (link_local && zone_required) {
    return result;
  }
  result.valid = true;
  return result;
}

DirectAddress ParseIpv4(std::string_view address, bool has_zone) {
  DirectAddress result;
  if (has_zone) return result;
  in_addr parsed{};
  const std::string text(address);
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return result;
  std::memcpy(result.bytes.data(), &parsed, 4);
  result.kind = DirectAddressKind::kIpv4;
  if (FormatDirectAddress(result) != address) return result;
  const uint8_t first = result.bytes[0];
  // Leaves out 0.x.x.x, loopback, and 224 and up, which is multicast, reserved and broadcast.
  if (first == 0 || first == 127 || first >= 224) return result;
  result.valid = true;
  return result;
}

}  // namespace

bool DirectAddress::IsLinkLocal() const {
  // This is fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match
  // and fec0 does not.
  return kind == DirectAddressKind::kIpv6 && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

DirectAddress ParseDirectAddress(std::string_view text, bool zone_required) {
  if (text.empty() || text.size() > kMaxLength) return {};
  // The set has no NUL, so the C strings made from the text cannot end early.
  if (text.find_first_not_of(kAllowedChars) != std::string_view::npos) return {};
  const size_t percent = text.find('%');
  const bool has_zone = percent != std::string_view::npos;
  // Without a percent sign substr takes the whole text; a trailing one leaves an empty zone, which
  // is refused later.
  const std::string_view address = text.substr(0, percent);
  const std::string_view zone = has_zone ? text.substr(percent + 1) : std::string_view();

  in6_addr probe{};
  const std::string address_text(address);
  if (inet_pton(AF_INET6, address_text.c_str(), &probe) == 1) {
    return ParseIpv6(address, zone, has_zone, zone_required);
  }
  return ParseIpv4(address, has_zone);
}

DirectAddress ParseDirectAddress(const char* text, size_t length, bool zone_required) {
  if (text == nullptr) return {};
  return ParseDirectAddress(std::string_view(text, length), zone_required);
}

std::string FormatDirectAddress(const DirectAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  switch (address.kind) {
    case DirectAddressKind::kIpv4: {
      in_addr raw{};
      std::memcpy(&raw, address.bytes.data(), 4);
      inet_ntop(AF_INET, &raw, buffer, sizeof(buffer));
      return buffer;
    }
    case DirectAddressKind::kIpv6: {
      in6_addr raw{};
      std::memcpy(&raw, address.bytes.data(), 16);
      inet_ntop(AF_INET6, &raw, buffer, sizeof(buffer));
      std::string text = buffer;
      // The zone is written as its index, so an interface name given to the parser does not come
      // back.
      if (address.zone != 0) text.append("%").append(std::to_string(address.zone));
      return text;
    }
  }
  throw std::bad_cast();
}

bool IsDirectAddressPair(const char* first, size_t first_length, const char* second,
                         size_t second_length) {
  const DirectAddress a = ParseDirectAddress(first, first_length, true);
  const DirectAddress b = ParseDirectAddress(second, second_length, true);
  if (!a.valid || !b.valid) return false;
  if (a.kind == DirectAddressKind::kIpv4 || b.kind == DirectAddressKind::kIpv4) {
    return a.kind == b.kind;
  }
  // Valid addresses outside link-local have zone 0, so comparing zones matters only for link-local
  // pairs, which must share an interface.
  return a.IsLinkLocal() == b.IsLinkLocal() && a.zone == b.zone;
}

}  // namespace sorvane
