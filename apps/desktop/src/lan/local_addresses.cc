#include "lan/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "base/unique_fd.h"
#include "rtc/sorvane.h"

namespace brennvale::lan {
namespace {

// The wireless extensions' "get name" request; its header clashes with
// <net/if.h>.
constexpr unsigned long kWirelessGetName = 0x8B01;

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

uint32_t LeadingOnes(const uint8_t* bytes, size_t length) {
  uint32_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((bytes[i] >> bit & 1) == 0) return count;
      ++count;
    }
  }
  return count;
}

// Wired: not answering the wireless extensions and not a bridge. Asked over a
// socket, so the answer belongs to the caller's network namespace (sysfs
// shows the namespace that mounted it).
bool IsWiredDevice(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return false;
  const int raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return false;
  const UniqueFd fd(raw);
  ifreq wireless{};
  std::memcpy(wireless.ifr_name, name.c_str(), name.size());
  if (ioctl(fd.Get(), kWirelessGetName, &wireless) == 0) return false;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq request{};
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (ioctl(fd.Get(), SIOCETHTOOL, &request) == 0) {
    const std::string driver(info.driver, strnlen(info.driver, sizeof info.driver));
    if (driver == "bridge" || driver == "tun" || driver == "bonding") return false;
  }
  return true;
}

std::string AddressText(const ifaddrs& entry, uint32_t interface_index) {
  char text[INET6_ADDRSTRLEN] = {};
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&v4->sin_addr);
    if (b[0] == 169 && b[1] == 254) return {};
    if (b[0] == 198 && (b[1] & 0xfe) == 18) return {};
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return {};
    return text;
  }
  sockaddr_in6 v6 = *reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
  uint8_t* b = v6.sin6_addr.s6_addr;
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  if (!link_local) {
    if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return {};
    return text;
  }
  const uint32_t scope = v6.sin6_scope_id != 0 ? v6.sin6_scope_id : interface_index;
  b[2] = 0;
  b[3] = 0;
  if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return {};
  return std::string(text) + "%" + std::to_string(scope);
}

}  // namespace

bool IsEthernetLikeName(const std::string& name) { return StartsWith(name, "en") || StartsWith(name, "eth"); }

int AddressOrderGroup(const std::string& address) {
  if (StartsWith(address, "192.168.")) return 0;
  if (StartsWith(address, "10.")) return 1;
  if (StartsWith(address, "172.")) {
    const size_t dot = address.find('.', 4);
    if (dot != std::string::npos && dot > 4 && dot - 4 <= 3) {
      const int second = std::atoi(address.substr(4, dot - 4).c_str());
      if (second >= 16 && second <= 31) return 1;
    }
  }
  if (address.find(':') == std::string::npos) return 2;
  return StartsWith(address, "fe80:") ? 4 : 3;
}

void OrderLocalAddresses(std::vector<LocalAddress>& addresses) {
  std::stable_sort(addresses.begin(), addresses.end(), [](const LocalAddress& a, const LocalAddress& b) {
    const int ga = AddressOrderGroup(a.address);
    const int gb = AddressOrderGroup(b.address);
    if (ga != gb) return ga < gb;
    if (a.preferred != b.preferred) return a.preferred;
    return a.address < b.address;
  });
  // Every repeat of an address goes, not only a repeat next to it: records
  // of one address with different preferred flags are not neighbours.
  std::set<std::string> seen;
  addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                 [&](const LocalAddress& a) { return !seen.insert(a.address).second; }),
                  addresses.end());
}

std::vector<LocalAddress> ListLocalAddresses(LocalAddressFilter filter) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {};
  const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  // Interfaces with an Ethernet link-layer entry and a 6-byte address.
  std::map<std::string, bool> ethernet_link;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || entry->ifa_name == nullptr) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_hatype == ARPHRD_ETHER && link->sll_halen == 6) ethernet_link[entry->ifa_name] = true;
  }
  std::map<std::string, bool> ethernet_like;
  const auto is_ethernet_like = [&](const std::string& name) {
    auto found = ethernet_like.find(name);
    if (found != ethernet_like.end()) return found->second;
    const bool value = IsEthernetLikeName(name) && ethernet_link.count(name) != 0 && IsWiredDevice(name);
    ethernet_like.emplace(name, value);
    return value;
  };

  std::vector<LocalAddress> out;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const unsigned flags = entry->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    if (filter != LocalAddressFilter::AnyInterface && (flags & IFF_POINTOPOINT) != 0) continue;
    if (filter == LocalAddressFilter::MulticastCapable && (flags & IFF_MULTICAST) == 0) continue;
    const std::string name = entry->ifa_name;
    if (filter == LocalAddressFilter::EthernetOnly && !is_ethernet_like(name)) continue;

    LocalAddress record;
    if (filter == LocalAddressFilter::MulticastCapable && entry->ifa_netmask != nullptr) {
      if (family == AF_INET) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        record.prefix_length = LeadingOnes(reinterpret_cast<const uint8_t*>(&mask->sin_addr), 4);
      } else {
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
        record.prefix_length = LeadingOnes(mask->sin6_addr.s6_addr, 16);
      }
    }
    record.preferred = name == "en0" || StartsWith(name, "eth") || StartsWith(name, "enp");
    record.interface_index = if_nametoindex(name.c_str());
    const std::string text = AddressText(*entry, record.interface_index);
    if (text.empty()) continue;
    char normalized[129] = {};
    if (SorvaneNormalizeDirectAddress(text.data(), text.size(), normalized, sizeof normalized) < 0) continue;
    record.address = normalized;
    out.push_back(std::move(record));
  }
  OrderLocalAddresses(out);
  return out;
}

std::vector<LocalAddress> ListMulticastAddresses() { return ListLocalAddresses(LocalAddressFilter::MulticastCapable); }

}  // namespace brennvale::lan
