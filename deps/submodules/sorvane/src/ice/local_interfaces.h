#pragma once

// The host addresses ICE gathers on: virtual, tunnel and VPN interfaces,
// peer-to-peer Wi-Fi and links that are down are left out; public addresses
// come first, then private ones, then loopbacks. Wired interfaces can be
// moved to the front.

#include <set>
#include <string>
#include <vector>

#include "ice/network_interfaces.h"

namespace sorvane {

// Numeric address texts (IPv6 link-local with their "%" zone), no duplicates.
std::vector<std::string> LocalIpAddresses(bool include_loopback);
std::vector<std::string> LocalIpAddresses(const NetworkInterfaceSource& source, bool include_loopback);

// Interface indices of wired (Ethernet) interfaces.
std::set<unsigned> WiredInterfaceIndices(const NetworkInterfaceSource& source);

// Index of the up-and-running interface holding `address`, 0 when none.
unsigned InterfaceIndexOfAddress(const NetworkInterfaceSource& source, const std::string& address);

// The same addresses, wired ones first, each group in its original order.
std::vector<std::string> PreferWiredAddresses(const NetworkInterfaceSource& source, std::vector<std::string> addresses);

// The prefix of a virtual interface name that excludes it, or empty.
std::string VirtualInterfacePrefix(const std::string& name);

}  // namespace sorvane
