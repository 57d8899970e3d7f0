#include "ice/local_interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/logger.h"

namespace sorvane {
namespace {

constexpr std::array<const char*, 14> kVirtualPrefixes = {
    "docker", "veth", "virbr", "vnet", "utun", "tun", "tap", "wg", "Wintun", "WireGuard",
    "Tailscale", "tailscale", "ZeroTier", "zerotier"};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool IsPrivate(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
           (a >> 16) == ((169u << 8) | 254u) || (a >> 24) == 127;
  }
  const uint8_t* b = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC || std::memcmp(b, kLoopback, 16) == 0;
}

// Addresses kept while walking an interface list, in the order they are handed out.
class AddressCollector {
 public:
  explicit AddressCollector(bool include_loopback) : include_loopback_(include_loopback) {}

  // An up-and-running interface's address in its numeric text.
  void Offer(const std::string& name, unsigned flags, const sockaddr_storage& address, const std::string& text) {
    SV_LOG_DEBUG("Interface:  {}", name);
    SV_LOG_DEBUG("IP Address: {}", text);
    if (flags & IFF_LOOPBACK) {
      if (include_loopback_) {
        AppendUnique(loopbacks_, text);
      } else {
        SV_LOG_DEBUG("Ignoring loopback interface");
      }
      return;
    }
    if (const std::string prefix = VirtualInterfacePrefix(name); !prefix.empty()) {
      SV_LOG_DEBUG("Ignoring interface {} as it matches prefix {}", name, prefix);
      return;
    }
    if (std::find(addresses_.begin(), addresses_.end(), text) != addresses_.end()) return;
    if (IsPrivate(address)) {
      addresses_.push_back(text);
    } else {
      addresses_.insert(addresses_.begin(), text);
    }
  }

  std::vector<std::string> Take() {
    for (const std::string& text : loopbacks_) AppendUnique(addresses_, text);
    return std::move(addresses_);
  }

 private:
  static void AppendUnique(std::vector<std::string>& list, const std::string& text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
  }

  bool include_loopback_;
  std::vector<std::string> addresses_;
  std::vector<std::string> loopbacks_;
};

bool UpAndRunning(unsigned flags) { return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0; }

std::string NumericHost(const sockaddr_storage& address) {
  char host[NI_MAXHOST] = {};
  const socklen_t size = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) !=
      0) {
    return {};
  }
  return host;
}

// The numeric text of an interface's address; empty, and logged, when it has none.
std::string AddressText(const std::string& name, const sockaddr_storage& address) {
  std::string text = NumericHost(address);
  if (text.empty()) SV_LOG_DEBUG("Failed to convert address to string for interface ‘{}’.", name);
  return text;
}

// getifaddrs could not be read: the IPv4 socket's interface configuration,
// without the name, media and tunnel filters of the main walk.
std::vector<std::string> ConfiguredAddresses(const NetworkInterfaceSource& source, bool include_loopback) {
  const auto entries = source.ConfiguredInterfaces();
  if (!entries) return {};
  AddressCollector collector(include_loopback);
  for (const ConfiguredInterface& entry : *entries) {
    if (entry.address.ss_family != AF_INET) continue;
    if (!entry.flags) {
      SV_LOG_DEBUG("Error : Unable to get IP flags information for interface {}. Skipping...", entry.name);
      continue;
    }
    if (!UpAndRunning(*entry.flags)) continue;
    const std::string text = AddressText(entry.name, entry.address);
    if (text.empty()) continue;
    collector.Offer(entry.name, *entry.flags, entry.address, text);
  }
  return collector.Take();
}

// Address bytes of a numeric text (zone ignored); family 0 when unparsable.
struct Parsed {
  int family = 0;
  uint8_t bytes[16] = {};
};

Parsed ParseNumeric(const std::string& text) {
  Parsed parsed;
  const std::string bare = text.substr(0, text.find('%'));
  if (inet_pton(AF_INET, bare.c_str(), parsed.bytes) == 1) {
    parsed.family = AF_INET;
  } else if (inet_pton(AF_INET6, bare.c_str(), parsed.bytes) == 1) {
    parsed.family = AF_INET6;
  }
  return parsed;
}

bool SameAddress(const sockaddr_storage& address, const Parsed& parsed) {
  if (address.ss_family != parsed.family) return false;
  if (parsed.family == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in&>(address).sin_addr, parsed.bytes, 4) == 0;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, parsed.bytes, 16) == 0;
}

}  // namespace

std::string VirtualInterfacePrefix(const std::string& name) {
  for (const char* prefix : kVirtualPrefixes) {
    if (StartsWith(name, prefix)) return prefix;
  }
  return {};
}

std::vector<std::string> LocalIpAddresses(bool include_loopback) {
  return LocalIpAddresses(*MakeSystemInterfaceSource(), include_loopback);
}

std::vector<std::string> LocalIpAddresses(const NetworkInterfaceSource& source, bool include_loopback) {
  const auto entries = source.Addresses();
  if (!entries) {
    SV_LOG_DEBUG("Failed to retrieve list of network interfaces with \"getifaddrs\": {}.Trying to use fallback ...",
                 std::strerror(errno));
    return ConfiguredAddresses(source, include_loopback);
  }
  AddressCollector collector(include_loopback);
  for (const InterfaceAddress& entry : *entries) {
    if (!UpAndRunning(entry.flags) || !entry.has_address) continue;
    if (StartsWith(entry.name, "awdl") || StartsWith(entry.name, "llw")) continue;
    if (const auto active = source.LinkActive(entry.name); active.has_value() && !*active) continue;
    const std::string text = AddressText(entry.name, entry.address);
    if (text.empty()) continue;
    if (StartsWith(entry.name, "utun") && StartsWith(text, "fe80::")) continue;
    collector.Offer(entry.name, entry.flags, entry.address, text);
  }
  return collector.Take();
}

std::set<unsigned> WiredInterfaceIndices(const NetworkInterfaceSource& source) {
  std::set<unsigned> indices;
  for (const std::string& name : source.InterfaceNames()) {
    if (name.size() > 15 || !source.IsWired(name)) continue;
    if (const unsigned index = source.IndexOf(name); index != 0) indices.insert(index);
  }
  return indices;
}

unsigned InterfaceIndexOfAddress(const NetworkInterfaceSource& source, const std::string& address) {
  const Parsed parsed = ParseNumeric(address);
  if (parsed.family == 0) return 0;
  const auto entries = source.Addresses();
  if (!entries) return 0;
  for (const InterfaceAddress& entry : *entries) {
    if (!UpAndRunning(entry.flags) || !entry.has_address) continue;
    if (SameAddress(entry.address, parsed)) return source.IndexOf(entry.name);
  }
  return 0;
}

std::vector<std::string> PreferWiredAddresses(const NetworkInterfaceSource& source, std::vector<std::string> addresses) {
  const std::set<unsigned> wired = WiredInterfaceIndices(source);
  if (wired.empty()) return addresses;
  std::vector<std::pair<std::string, bool>> tagged;
  for (std::string& address : addresses) {
    const bool w = wired.count(InterfaceIndexOfAddress(source, address)) > 0;
    tagged.emplace_back(std::move(address), w);
  }
  std::stable_sort(tagged.begin(), tagged.end(), [](const auto& a, const auto& b) { return a.second && !b.second; });
  std::vector<std::string> out;
  for (auto& entry : tagged) out.push_back(std::move(entry.first));
  return out;
}

}  // namespace sorvane
