#pragma once

// Peer addresses of direct (LAN) sessions: a unicast IPv4 address in dotted
// form, a global IPv6 address, or a link-local IPv6 address with its zone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane {

enum class DirectAddressKind : int32_t { kIpv4 = 0, kIpv6 = 1 };

struct DirectAddress {
  DirectAddressKind kind = DirectAddressKind::kIpv4;
  std::array<uint8_t, 16> bytes{};  // first 4 used for IPv4
  uint32_t zone = 0;                // interface index; 0 for none
  bool valid = false;

  bool IsLinkLocal() const;
};

// With zone_required, a link-local IPv6 address must carry a zone.
DirectAddress ParseDirectAddress(const char* text, size_t length, bool zone_required);
DirectAddress ParseDirectAddress(std::string_view text, bool zone_required);

// Canonical text ("192.168.1.10", "fe80::1%4"). Throws std::bad_cast for an
// address whose kind is neither IPv4 nor IPv6.
std::string FormatDirectAddress(const DirectAddress& address);

// True when both parse (zone required) and can talk directly: both IPv4, or
// both IPv6 with the same link-local-ness and the same zone.
bool IsDirectAddressPair(const char* first, size_t first_length, const char* second,
                         size_t second_length);

}  // namespace sorvane
