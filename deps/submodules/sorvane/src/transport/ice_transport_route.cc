/*
 * Decides whether two address texts lie within one private site, and turns libnice addresses and
 * enum values into the texts that describe a route. The private test strips brackets and zone,
 * tries both sides as IPv4 and then as IPv6, and needs both to fall in the same kind of range, so
 * a mixed pair is not private. The functions share no state, and text that does not parse counts
 * as not private instead of raising an error.
 */
#include "transport/ice_transport_route.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace sorvane {
namespace {

// Brackets must go before the zone: cutting "[fe80::1%eth0]" at '%' first would take the closing
// bracket along and leave "[fe80::1". The result is a view into the caller's text.
std::string_view Bare(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const size_t percent = text.find('%');
  if (percent != std::string_view::npos) text = text.substr(0, percent);
  return text;
}

std::optional<uint32_t> ParseDottedQuad(std::string_view text) {
  uint32_t value = 0;
  int parts = 0;
  size_t pos = 0;
  while (parts < 4) {
    size_t digits = 0;
    uint32_t octet = 0;
    // Reading up to four digits lets the check below see that an octet is too long, and keeps
    // octet at 9999 or less, so it cannot overflow. Leading zeros stay decimal: "010" is 10.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      octet = octet * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || octet > 255) return std::nullopt;
    value = value << 8 | octet;
    ++parts;
    if (parts < 4) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  if (pos != text.size()) return std::nullopt;
  return value;
}

bool PrivateIpv4(uint32_t a) {
  // 0xAC1 is 172 followed by a high nibble of 1, which covers 172.16 to 172.31; 172.32 shifts to
  // 0xAC2 and fails.
  return (a >> 24) == 10 || (a >> 24) == 127 || (a >> 16) == 0xA9FE || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

std::optional<std::array<uint8_t, 16>> ParseIpv6(std::string_view text) {
  // inet_pton needs a terminated string and a view has no terminator, so the text is copied; 64
  // characters plus the terminator fill the buffer exactly.
  if (text.size() > 64) return std::nullopt;
  char buffer[65];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<uint8_t, 16> out{};
  if (inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
  return out;
}

bool Ipv4Mapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

uint32_t MappedIpv4(const std::array<uint8_t, 16>& a) {
  // Without the cast the first byte would be promoted to int, and 192 << 24 does not fit a signed
  // 32-bit value.
  return static_cast<uint32_t>(a[12]) << 24 | a[13] << 16 | a[14] << 8 | a[15];
}

bool Loopback6(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 15; ++i) {
    if (a[i] != 0) return false;
  }
  return a[15] == 1;
}

}  // namespace

bool IsPrivateAddressPair(std::string_view first, std::string_view second) {
  first = Bare(first);
  second = Bare(second);
  const auto v4a = ParseDottedQuad(first);
  const auto v4b = ParseDottedQuad(second);
  if (v4a && v4b) return PrivateIpv4(*v4a) && PrivateIpv4(*v4b);
  const auto a = ParseIpv6(first);
  const auto b = ParseIpv6(second);
  // A dotted quad is not valid IPv6 text, so IPv4 paired with IPv6 ends here.
  if (!a || !b) return false;
  if (Ipv4Mapped(*a) && Ipv4Mapped(*b)) return PrivateIpv4(MappedIpv4(*a)) && PrivateIpv4(MappedIpv4(*b));
  if (Loopback6(*a) && Loopback6(*b)) return true;
  if (((*a)[0] & 0xFE) == 0xFC && ((*b)[0] & 0xFE) == 0xFC) return true;
  if ((*a)[0] == 0xFE && ((*a)[1] & 0xC0) == 0x80 && (*b)[0] == 0xFE && ((*b)[1] & 0xC0) == 0x80) return true;
  // Global addresses (2000::/3) have no private range, so sharing the first 8 bytes, the /64
  // prefix, stands in for being on one site.
  if (((*a)[0] & 0xE0) == 0x20 && ((*b)[0] & 0xE0) == 0x20) return std::memcmp(a->data(), b->data(), 8) == 0;
  return false;
}

std::string FormatCandidateAddress(const NiceAddress& address) {
  if (!nice_address_is_valid(&address)) return {};
  char text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&address, text);
  return text;
}

std::string FormatCandidateEndpoint(const NiceAddress& address) {
  const std::string host = FormatCandidateAddress(address);
  if (host.empty()) return {};
  const std::string port = std::to_string(nice_address_get_port(&address));
  if (nice_address_ip_version(&address) == 6) return "[" + host + "]:" + port;
  return host + ":" + port;
}

const char* CandidateTypeName(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
    default:
      return "unknown";
  }
}

const char* CandidateTransportName(NiceCandidateTransport transport) {
  switch (transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP:
      return "udp";
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
      return "tcp-active";
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
      return "tcp-passive";
    case NICE_CANDIDATE_TRANSPORT_TCP_SO:
      return "tcp-so";
    default:
      return "unknown";
  }
}

const char* RelayTransportName(NiceRelayType type) {
  switch (type) {
    case NICE_RELAY_TYPE_TURN_UDP:
      return "UDP";
    case NICE_RELAY_TYPE_TURN_TCP:
      return "TCP";
    case NICE_RELAY_TYPE_TURN_TLS:
      return "TLS";
    default:
      return "";
  }
}

std::string LocalRelayTransport(const NiceCandidate& local) {
  if (local.type != NICE_CANDIDATE_TYPE_RELAYED) return {};
  // A mode with UDP and TCP relays may select either, so ask the candidate.
  return RelayTransportName(nice_candidate_relay_type(&local));
}

}  // namespace sorvane
