#pragma once

// What the ICE agent needs to know about the host's interfaces and routes,
// behind small interfaces so tests can describe any host. The system
// implementations read getifaddrs, sysfs and netlink.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

struct InterfaceAddress {
  std::string name;
  unsigned flags = 0;    // IFF_*
  bool has_address = false;
  sockaddr_storage address{};
};

// One entry of an IPv4 socket's interface configuration list.
struct ConfiguredInterface {
  std::string name;
  sockaddr_storage address{};
  std::optional<unsigned> flags;  // IFF_*; nothing when they could not be read
};

struct RouteFlags {
  bool reachable = false;
  bool connection_required = false;
  bool is_local_address = false;  // the remote address is one of this host's
  bool is_direct = false;         // on-link, no gateway
  unsigned output_interface = 0;  // 0 when the answer names none
};

class NetworkInterfaceSource {
 public:
  virtual ~NetworkInterfaceSource() = default;
  // Interface addresses in the system's order; nothing when the list cannot
  // be read, and errno then says why.
  virtual std::optional<std::vector<InterfaceAddress>> Addresses() const = 0;
  // The older interface configuration list, for when Addresses() fails;
  // nothing when it cannot be read either.
  virtual std::optional<std::vector<ConfiguredInterface>> ConfiguredInterfaces() const = 0;
  // Link state: nothing when the interface does not report one.
  virtual std::optional<bool> LinkActive(const std::string& name) const = 0;
  virtual bool IsWired(const std::string& name) const = 0;
  virtual unsigned IndexOf(const std::string& name) const = 0;  // 0 when unknown
  virtual std::vector<std::string> InterfaceNames() const = 0;
};

class RouteSource {
 public:
  virtual ~RouteSource() = default;
  // How `remote` is reached from `local` (both with the port cleared);
  // nothing when the system gives no answer.
  virtual std::optional<RouteFlags> Query(const sockaddr_storage& local, const sockaddr_storage& remote) const = 0;
};

// getifaddrs (and SIOCGIFCONF when it fails), with link state and wired type from `sysfs_net_root`
// (normally "/sys/class/net").
std::unique_ptr<NetworkInterfaceSource> MakeSystemInterfaceSource(std::string sysfs_net_root = "/sys/class/net");
// Route lookups through rtnetlink.
std::unique_ptr<RouteSource> MakeSystemRouteSource();

}  // namespace sorvane
