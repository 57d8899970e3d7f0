/*
 * Decides in two steps whether two addresses share a link. It first finds the one running,
 * non-loopback interface that holds the local address, then asks the routing source how the remote
 * is reached from there. A failed lookup, an ambiguous interface or an unclear route gives false.
 */
#include "ice/direct_link_check.h"

#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

namespace sorvane {
namespace {

// Anything but AF_INET is read as IPv6, so callers check the family first.
const uint8_t* AddressBytes(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
  }
  return reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
}

uint32_t ScopeOf(const NiceAddress& address) {
  return address.s.addr.sa_family == AF_INET6 ? address.s.ip6.sin6_scope_id : 0;
}

// A clean socket address: port cleared, everything past the address zeroed.
sockaddr_storage Clean(const NiceAddress& address, unsigned interface_index) {
  sockaddr_storage out{};
  if (address.s.addr.sa_family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_addr = address.s.ip4.sin_addr;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = address.s.ip6.sin6_addr;
    const uint8_t* b = v6.sin6_addr.s6_addr;
    // fe80::/10 covers FE80 to FEBF. Such addresses mean something only together with an
    // interface, so they alone get a scope.
    if (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF) v6.sin6_scope_id = interface_index;
  }
  return out;
}

}  // namespace

bool IsDirectLinkPeer(const NiceAddress& local, const NiceAddress& remote) {
  // Both temporary sources live until the full expression ends, which covers the whole call.
  return IsDirectLinkPeer(local, remote, *MakeSystemInterfaceSource(), *MakeSystemRouteSource());
}

bool IsDirectLinkPeer(const NiceAddress& local, const NiceAddress& remote, const NetworkInterfaceSource& interfaces,
                      const RouteSource& routes) {
  const int family = local.s.addr.sa_family;
  if (family != remote.s.addr.sa_family || (family != AF_INET && family != AF_INET6)) return false;
  const auto entries = interfaces.Addresses();
  if (!entries || entries->empty()) return false;

  const size_t size = family == AF_INET ? 4 : 16;
  // The interface is not known yet; index 0 will do because only the address bytes are compared.
  const sockaddr_storage local_clean = Clean(local, 0);
  std::optional<unsigned> found;
  for (const InterfaceAddress& entry : *entries) {
    if (!entry.has_address || entry.address.ss_family != family) continue;
    if ((entry.flags & IFF_UP) == 0 || (entry.flags & IFF_LOOPBACK) != 0) continue;
    if (std::memcmp(AddressBytes(entry.address), AddressBytes(local_clean), size) != 0) continue;
    const unsigned index = interfaces.IndexOf(entry.name);
    if (ScopeOf(local) != 0 && index != ScopeOf(local)) continue;
    if (ScopeOf(remote) != 0 && index != ScopeOf(remote)) continue;
    // The same address on two interfaces leaves the link undecided. A repeated entry for one
    // interface is fine.
    if (found && *found != index) return false;
    found = index;
  }
  if (!found) return false;

  const auto flags = routes.Query(Clean(local, *found), Clean(remote, *found));
  if (!flags) return false;
  if (!flags->reachable || flags->connection_required) return false;
  // A route through another interface than the local address's is not this link.
  if (flags->is_direct && flags->output_interface != 0 && flags->output_interface != *found) return false;
  // An address of this host counts as direct whatever its output interface, since the check above
  // applies to direct routes only.
  return flags->is_local_address || flags->is_direct;
}

}  // namespace sorvane
