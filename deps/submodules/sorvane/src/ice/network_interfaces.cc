#include "ice/network_interfaces.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include "common/logger.h"
#include "common/unique_fd.h"

namespace sorvane {
namespace {

// ARPHRD_ETHER in /sys/class/net/<name>/type.
constexpr int kEthernetType = 1;
constexpr int kNetlinkTimeoutMs = 1000;
constexpr char kSystemSysfsRoot[] = "/sys/class/net";
// Bounds the configuration list buffer against a kernel that keeps filling it.
constexpr size_t kMaxConfiguredInterfaces = 4096;

std::optional<std::string> ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class SystemInterfaceSource final : public NetworkInterfaceSource {
 public:
  explicit SystemInterfaceSource(std::string root) : root_(std::move(root)) {}

  std::optional<std::vector<InterfaceAddress>> Addresses() const override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      InterfaceAddress item;
      item.name = entry->ifa_name ? entry->ifa_name : "";
      item.flags = entry->ifa_flags;
      if (entry->ifa_addr && (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6)) {
        item.has_address = true;
        const size_t size = entry->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::memcpy(&item.address, entry->ifa_addr, size);
      }
      out.push_back(std::move(item));
    }
    freeifaddrs(list);
    return out;
  }

  std::optional<std::vector<ConfiguredInterface>> ConfiguredInterfaces() const override {
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      SV_LOG_DEBUG("Error : Cannot open socket to retrieve interface list");
      return std::nullopt;
    }
    // A full buffer may have cut the list short: grow it until there is room left.
    std::vector<ifreq> requests;
    ifconf conf{};
    for (size_t count = 16;; count *= 2) {
      requests.assign(count, ifreq{});
      conf.ifc_len = static_cast<int>(count * sizeof(ifreq));
      conf.ifc_req = requests.data();
      if (::ioctl(fd.get(), SIOCGIFCONF, &conf) < 0) {
        SV_LOG_ERROR("ioctl SIOCFIFCONF: {}", std::strerror(errno));
        return std::nullopt;
      }
      if (static_cast<size_t>(conf.ifc_len) < count * sizeof(ifreq) || count >= kMaxConfiguredInterfaces) break;
    }
    std::vector<ConfiguredInterface> out;
    const size_t filled = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
    for (size_t i = 0; i < filled; ++i) {
      const ifreq& request = requests[i];
      ConfiguredInterface item;
      item.name.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
      std::memcpy(&item.address, &request.ifr_addr, sizeof(request.ifr_addr));
      ifreq flags{};
      std::memcpy(flags.ifr_name, request.ifr_name, IFNAMSIZ);
      if (::ioctl(fd.get(), SIOCGIFFLAGS, &flags) == 0) item.flags = static_cast<unsigned short>(flags.ifr_flags);
      out.push_back(std::move(item));
    }
    return out;
  }

  std::optional<bool> LinkActive(const std::string& name) const override {
    if (!SysfsDescribes(name)) return std::nullopt;
    const auto state = ReadLine(root_ + "/" + name + "/operstate");
    if (!state) return std::nullopt;
    if (*state == "up") return true;
    if (*state == "down" || *state == "lowerlayerdown" || *state == "dormant" || *state == "notpresent") return false;
    return std::nullopt;  // "unknown": the driver keeps no link state
  }

  bool IsWired(const std::string& name) const override {
    if (!SysfsDescribes(name)) return false;
    const std::string dir = root_ + "/" + name;
    const auto type = ReadLine(dir + "/type");
    if (!type || *type != std::to_string(kEthernetType)) return false;
    // Wi-Fi reports Ethernet framing too; virtual links have no device.
    if (Exists(dir + "/wireless") || Exists(dir + "/phy80211")) return false;
    return Exists(dir + "/device");
  }

  unsigned IndexOf(const std::string& name) const override {
    if (root_ == kSystemSysfsRoot) return if_nametoindex(name.c_str());
    if (const auto index = ReadLine(root_ + "/" + name + "/ifindex")) {
      try {
        return static_cast<unsigned>(std::stoul(*index));
      } catch (...) {
        return 0;
      }
    }
    return if_nametoindex(name.c_str());
  }

  std::vector<std::string> InterfaceNames() const override {
    std::vector<std::string> names;
    std::set<std::string> seen;
    if (auto addresses = Addresses()) {
      for (const InterfaceAddress& a : *addresses) {
        if (seen.insert(a.name).second) names.push_back(a.name);
      }
    }
    return names;
  }

 private:
  // sysfs shows the devices of the namespace it was mounted in; a thread in
  // another network namespace must not read a namesake's state there.
  bool SysfsDescribes(const std::string& name) const {
    const auto index = ReadLine(root_ + "/" + name + "/ifindex");
    if (!index) return false;
    if (root_ != kSystemSysfsRoot) return true;
    return *index == std::to_string(if_nametoindex(name.c_str()));
  }

  std::string root_;
};

class NetlinkRouteSource final : public RouteSource {
 public:
  std::optional<RouteFlags> Query(const sockaddr_storage& local, const sockaddr_storage& remote) const override {
    const int family = remote.ss_family;
    const size_t address_size = family == AF_INET ? 4 : 16;
    const void* remote_bytes = family == AF_INET
                                   ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(remote).sin_addr)
                                   : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(remote).sin6_addr);
    const void* local_bytes = family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(local).sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(local).sin6_addr);
    const UniqueFd owner(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    const int fd = owner.get();
    if (fd < 0) return std::nullopt;

    struct {
      nlmsghdr header;
      rtmsg route;
      char attributes[128];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(family);
    request.route.rtm_dst_len = static_cast<unsigned char>(address_size * 8);
    auto add_attribute = [&](unsigned short type, const void* data, size_t size) {
      auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
      attribute->rta_type = type;
      attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
      std::memcpy(RTA_DATA(attribute), data, size);
      request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    };
    add_attribute(RTA_DST, remote_bytes, address_size);
    add_attribute(RTA_SRC, local_bytes, address_size);
    if (family == AF_INET6) {
      const uint32_t scope = reinterpret_cast<const sockaddr_in6&>(remote).sin6_scope_id;
      if (scope != 0) add_attribute(RTA_OIF, &scope, sizeof(scope));
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
      return std::nullopt;
    }
    pollfd waiter{fd, POLLIN, 0};
    if (::poll(&waiter, 1, kNetlinkTimeoutMs) <= 0) return std::nullopt;
    char buffer[8192];
    const ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
    if (received <= 0) return std::nullopt;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    auto length = static_cast<unsigned>(received);
    for (; NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_ERROR) {
        // An unreachable destination is an answer too.
        return RouteFlags{};
      }
      if (header->nlmsg_type != RTM_NEWROUTE) continue;
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
      RouteFlags flags;
      flags.reachable = route->rtm_type == RTN_UNICAST || route->rtm_type == RTN_LOCAL;
      flags.is_local_address = route->rtm_type == RTN_LOCAL;
      bool gateway = false;
      int attribute_length = static_cast<int>(RTM_PAYLOAD(header));
      for (rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, attribute_length);
           attribute = RTA_NEXT(attribute, attribute_length)) {
        if (attribute->rta_type == RTA_GATEWAY || attribute->rta_type == RTA_VIA) gateway = true;
        if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
          uint32_t oif = 0;
          std::memcpy(&oif, RTA_DATA(attribute), sizeof(oif));
          flags.output_interface = oif;
        }
      }
      flags.is_direct = flags.reachable && !gateway && route->rtm_type == RTN_UNICAST;
      return flags;
    }
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<NetworkInterfaceSource> MakeSystemInterfaceSource(std::string sysfs_net_root) {
  return std::make_unique<SystemInterfaceSource>(std::move(sysfs_net_root));
}

std::unique_ptr<RouteSource> MakeSystemRouteSource() { return std::make_unique<NetlinkRouteSource>(); }

}  // namespace sorvane
