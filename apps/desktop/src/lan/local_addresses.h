#pragma once

// The local IPv4 and IPv6 addresses on which this installation can be
// reached on the local network, in a fixed order: home and office networks
// first, link-local IPv6 last.

#include <cstdint>
#include <string>
#include <vector>

namespace brennvale::lan {

struct LocalAddress {
  std::string address;  // normalised; link-local IPv6 carries "%" and the scope
  uint32_t interface_index = 0;
  uint32_t prefix_length = 0;  // only under MulticastCapable
  bool preferred = false;
};

enum class LocalAddressFilter : int32_t { AnyInterface = 0, EthernetOnly = 1, MulticastCapable = 2 };

// Empty when the interfaces cannot be enumerated; never throws.
std::vector<LocalAddress> ListLocalAddresses(LocalAddressFilter filter);
std::vector<LocalAddress> ListMulticastAddresses();

// Linux reading of "Ethernet-like": a name beginning with "en" or "eth", an
// Ethernet link-layer entry with a 6-byte hardware address, and a wired
// device (not a wireless one, not a bridge).
bool IsEthernetLikeName(const std::string& name);

// Order group of an address text: 0 192.168/16, 1 other RFC 1918, 2 other
// IPv4, 3 IPv6, 4 link-local IPv6.
int AddressOrderGroup(const std::string& address);
// Sorts by group, preferred first, then address; keeps the first record of
// each address.
void OrderLocalAddresses(std::vector<LocalAddress>& addresses);

}  // namespace brennvale::lan
