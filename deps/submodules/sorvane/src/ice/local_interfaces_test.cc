#include "ice/local_interfaces.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/testing/log_capture.h"
#include "ice/direct_link_check.h"
#include "ice/testing/fake_network_interfaces.h"

namespace sorvane {
namespace {

using testing::FakeNetworkInterfaces;
using testing::FakeRoutes;

TEST(LocalInterfacesTest, FiltersVirtualTunnelAndDownInterfaces) {
  FakeNetworkInterfaces host;
  host.Add("lo", "127.0.0.1", FakeNetworkInterfaces::kUpRunning | IFF_LOOPBACK);
  host.Add("eth0", "192.168.1.5");
  host.Add("utun4", "fe80::1", FakeNetworkInterfaces::kUpRunning, 7);
  host.Add("utun5", "fd00::5");
  host.Add("tailscale0", "100.64.0.1");
  host.Add("Tailscale", "100.64.0.2");
  host.Add("TAILSCALE0", "100.64.0.3");
  host.Add("awdl0", "10.9.9.9");
  host.Add("llw0", "10.9.9.8");
  host.Add("docker0", "172.17.0.1");
  host.Add("veth12", "10.1.1.1");
  host.Add("wg0", "10.2.2.2");
  host.Add("en1", "10.3.3.3");
  host.SetLink("en1", false);  // Ethernet without link
  host.Add("en2", "10.4.4.4", IFF_UP);  // not running
  host.Add("lan0", "10.0.0.2");
  host.Add("wan0", "203.0.113.7");
  host.Add("wan1", "198.51.100.9");
  host.Add("eth0", "192.168.1.5");  // duplicate address
  host.Add("noaddr", "");

  EXPECT_EQ(LocalIpAddresses(host, false),
            (std::vector<std::string>{"198.51.100.9", "203.0.113.7", "100.64.0.3", "192.168.1.5", "10.0.0.2"}));
  const auto with_loopback = LocalIpAddresses(host, true);
  ASSERT_FALSE(with_loopback.empty());
  // Loopbacks close the list.
  const auto first_loopback = std::find(with_loopback.begin(), with_loopback.end(), "127.0.0.1");
  for (auto it = first_loopback; it != with_loopback.end(); ++it) EXPECT_EQ(it->rfind("127.", 0), 0u) << *it;
}

TEST(LocalInterfacesTest, VirtualPrefixesAreCaseSensitive) {
  struct Row {
    const char* name;
    const char* prefix;
  };
  const Row rows[] = {{"docker0", "docker"}, {"veth1", "veth"}, {"virbr0", "virbr"},       {"vnet3", "vnet"},
                      {"utun4", "utun"},     {"tun0", "tun"},   {"tap1", "tap"},           {"wg0", "wg"},
                      {"Wintun", "Wintun"},  {"WireGuard1", "WireGuard"}, {"tailscale0", "tailscale"},
                      {"ZeroTier1", "ZeroTier"}, {"zerotier1", "zerotier"}, {"TAILSCALE0", ""}, {"lan0", ""},
                      {"wan0", ""}, {"eth0", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VirtualInterfacePrefix(row.name), row.prefix);
  }
}

TEST(LocalInterfacesTest, ListingFailureGivesNothing) {
  FakeNetworkInterfaces host;
  host.Add("eth0", "192.168.1.5");
  host.FailListing();
  EXPECT_TRUE(LocalIpAddresses(host, true).empty());
}

// Lets the interface walk's debug lines through while a test runs.
class DebugLogging {
 public:
  DebugLogging() : previous_(GetLogger()->level()) { GetLogger()->set_level(spdlog::level::debug); }
  ~DebugLogging() { GetLogger()->set_level(previous_); }

 private:
  spdlog::level::level_enum previous_;
};

TEST(LocalInterfacesTest, FallbackListIsUsedWhenGetifaddrsFails) {
  FakeNetworkInterfaces host;
  host.Add("eth9", "192.168.9.9");  // only in the failed list
  host.FailListing(EMFILE);
  const unsigned up = FakeNetworkInterfaces::kUpRunning;
  host.AddConfigured("eth0", "192.168.1.5");
  host.AddConfigured("six0", "fd00::6");              // not IPv4
  host.AddConfigured("noflags0", "10.7.7.7", std::nullopt);
  host.AddConfigured("down0", "10.8.8.8", IFF_UP);    // not running
  host.AddConfigured("idle0", "10.8.8.9", IFF_RUNNING);  // not up
  host.AddConfigured("lo", "127.0.0.1", up | IFF_LOOPBACK);
  host.AddConfigured("docker0", "172.17.0.1");
  host.AddConfigured("wan0", "203.0.113.7");
  host.AddConfigured("wan1", "198.51.100.9");
  host.AddConfigured("awdl0", "10.9.9.9");  // name, media and tunnel filters are the main walk's only
  host.SetLink("en1", false);
  host.AddConfigured("en1", "10.3.3.3");
  host.AddConfigured("eth0", "192.168.1.5");  // duplicate address

  const std::string failed = std::string("Failed to retrieve list of network interfaces with \"getifaddrs\": ") +
                             std::strerror(EMFILE) + ".Trying to use fallback ...";
  struct Row {
    bool include_loopback;
    std::vector<std::string> expected;
    int loopback_ignored;
  };
  const Row rows[] = {
      {true, {"198.51.100.9", "203.0.113.7", "192.168.1.5", "10.9.9.9", "10.3.3.3", "127.0.0.1"}, 0},
      {false, {"198.51.100.9", "203.0.113.7", "192.168.1.5", "10.9.9.9", "10.3.3.3"}, 1},
  };
  DebugLogging debug;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.include_loopback);
    LogCapture log;
    EXPECT_EQ(LocalIpAddresses(host, row.include_loopback), row.expected);
    log.Sync();
    EXPECT_EQ(log.Count(failed), 1);
    EXPECT_EQ(log.Count("Error : Unable to get IP flags information for interface noflags0. Skipping..."), 1);
    EXPECT_EQ(log.Count("noflags0"), 1);
    for (const char* skipped : {"six0", "fd00::6", "down0", "idle0", "eth9"}) EXPECT_EQ(log.Count(skipped), 0) << skipped;
    EXPECT_EQ(log.Count("Interface:  eth0"), 2);
    EXPECT_EQ(log.Count("IP Address: 192.168.1.5"), 2);
    EXPECT_EQ(log.Count("Interface:  lo"), 1);
    EXPECT_EQ(log.Count("Ignoring loopback interface"), row.loopback_ignored);
    EXPECT_EQ(log.Count("Ignoring interface docker0 as it matches prefix docker"), 1);
  }
}

TEST(LocalInterfacesTest, FallbackListFailureGivesNothing) {
  FakeNetworkInterfaces host;
  host.FailListing();
  host.AddConfigured("eth0", "192.168.1.5");
  host.FailConfigured();
  EXPECT_TRUE(LocalIpAddresses(host, true).empty());
}

// The system's lists, with getifaddrs made to fail.
class GetifaddrsFails final : public NetworkInterfaceSource {
 public:
  std::optional<std::vector<InterfaceAddress>> Addresses() const override {
    errno = EIO;
    return std::nullopt;
  }
  std::optional<std::vector<ConfiguredInterface>> ConfiguredInterfaces() const override {
    return system_->ConfiguredInterfaces();
  }
  std::optional<bool> LinkActive(const std::string& name) const override { return system_->LinkActive(name); }
  bool IsWired(const std::string& name) const override { return system_->IsWired(name); }
  unsigned IndexOf(const std::string& name) const override { return system_->IndexOf(name); }
  std::vector<std::string> InterfaceNames() const override { return system_->InterfaceNames(); }

 private:
  std::unique_ptr<NetworkInterfaceSource> system_ = MakeSystemInterfaceSource();
};

TEST(LocalInterfacesTest, SystemConfigurationListHoldsLoopback) {
  const auto entries = MakeSystemInterfaceSource()->ConfiguredInterfaces();
  ASSERT_TRUE(entries.has_value());
  const auto loopback = std::find_if(entries->begin(), entries->end(), [](const ConfiguredInterface& entry) {
    return entry.address.ss_family == AF_INET &&
           ntohl(reinterpret_cast<const sockaddr_in&>(entry.address).sin_addr.s_addr) == INADDR_LOOPBACK;
  });
  ASSERT_NE(loopback, entries->end());
  EXPECT_EQ(loopback->name, "lo");
  ASSERT_TRUE(loopback->flags.has_value());
  EXPECT_EQ(*loopback->flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK), unsigned{IFF_UP | IFF_RUNNING | IFF_LOOPBACK});

  const GetifaddrsFails host;
  const auto with_loopback = LocalIpAddresses(host, true);
  EXPECT_EQ(std::count(with_loopback.begin(), with_loopback.end(), "127.0.0.1"), 1);
  // Loopbacks close the list.
  const auto first_loopback = std::find(with_loopback.begin(), with_loopback.end(), "127.0.0.1");
  for (auto it = first_loopback; it != with_loopback.end(); ++it) EXPECT_EQ(it->rfind("127.", 0), 0u) << *it;
  const auto without = LocalIpAddresses(host, false);
  EXPECT_EQ(std::find(without.begin(), without.end(), "127.0.0.1"), without.end());
  for (const std::string& address : with_loopback) EXPECT_EQ(address.find(':'), std::string::npos) << address;
}

TEST(LocalInterfacesTest, WiredAddressesComeFirstKeepingTheirOrder) {
  FakeNetworkInterfaces host;
  host.Add("wlan0", "192.168.1.20");
  host.Add("eth0", "192.168.2.10");
  host.Add("eth0", "2001:db8::10");
  host.Add("wlan0", "192.168.1.21");
  host.Add("eth1", "192.168.3.10");
  host.SetWired("eth0");
  host.SetWired("eth1");
  const std::vector<std::string> list = {"192.168.1.20", "192.168.2.10", "192.168.1.21", "2001:db8::10",
                                         "192.168.3.10", "10.99.0.1"};
  EXPECT_EQ(PreferWiredAddresses(host, list),
            (std::vector<std::string>{"192.168.2.10", "2001:db8::10", "192.168.3.10", "192.168.1.20", "192.168.1.21",
                                      "10.99.0.1"}));
  FakeNetworkInterfaces no_wired;
  no_wired.Add("wlan0", "192.168.1.20");
  EXPECT_EQ(PreferWiredAddresses(no_wired, list), list);
  EXPECT_EQ(InterfaceIndexOfAddress(host, "192.168.3.10"), host.IndexOf("eth1"));
  EXPECT_EQ(InterfaceIndexOfAddress(host, "10.99.0.1"), 0u);
}

// A sysfs tree written by the test stands for the kernel's.
class SysfsTree {
 public:
  SysfsTree() {
    char pattern[] = "/tmp/sv_sysfs_XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~SysfsTree() { std::filesystem::remove_all(root_); }
  void Interface(const std::string& name, const std::string& type, const std::string& operstate, bool device,
                 bool wireless, unsigned index) {
    const std::filesystem::path dir = root_ / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "type") << type << "\n";
    std::ofstream(dir / "operstate") << operstate << "\n";
    std::ofstream(dir / "ifindex") << index << "\n";
    if (device) std::filesystem::create_directories(dir / "device");
    if (wireless) std::filesystem::create_directories(dir / "wireless");
  }
  std::string root() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

TEST(LocalInterfacesTest, SysfsGivesLinkStateAndWiredType) {
  SysfsTree tree;
  tree.Interface("eth0", "1", "up", true, false, 2);
  tree.Interface("wlan0", "1", "up", true, true, 3);
  tree.Interface("veth0", "1", "up", false, false, 4);
  tree.Interface("eth1", "1", "down", true, false, 5);
  tree.Interface("tun0", "65534", "unknown", false, false, 6);
  const auto source = MakeSystemInterfaceSource(tree.root());
  struct Row {
    const char* name;
    bool wired;
    std::optional<bool> link;
    unsigned index;
  };
  const Row rows[] = {{"eth0", true, true, 2},   {"wlan0", false, true, 3},         {"veth0", false, true, 4},
                      {"eth1", true, false, 5},  {"tun0", false, std::nullopt, 6}, {"absent", false, std::nullopt, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(source->IsWired(row.name), row.wired);
    EXPECT_EQ(source->LinkActive(row.name), row.link);
    if (row.index) { EXPECT_EQ(source->IndexOf(row.name), row.index); }
  }
}

TEST(LocalInterfacesTest, SystemListIsUsable) {
  // Whatever the host has, the list holds no loopback unless asked for and
  // no duplicates.
  const auto list = LocalIpAddresses(false);
  for (const std::string& address : list) {
    EXPECT_NE(address, "127.0.0.1");
    EXPECT_EQ(std::count(list.begin(), list.end(), address), 1);
  }
  const auto with_loopback = LocalIpAddresses(true);
  EXPECT_NE(std::find(with_loopback.begin(), with_loopback.end(), "127.0.0.1"), with_loopback.end());
}

NiceAddress Nice(const std::string& text, unsigned port = 5000, uint32_t scope = 0) {
  NiceAddress address;
  nice_address_init(&address);
  const sockaddr_storage storage = testing::MakeAddress(text, scope);
  nice_address_set_from_sockaddr(&address, reinterpret_cast<const sockaddr*>(&storage));
  nice_address_set_port(&address, port);
  return address;
}

TEST(DirectLinkCheckTest, DecisionTable) {
  FakeNetworkInterfaces host;
  host.Add("lo", "127.0.0.1", FakeNetworkInterfaces::kUpRunning | IFF_LOOPBACK);
  host.Add("eth0", "192.168.1.5");
  host.Add("eth0", "fe80::5", FakeNetworkInterfaces::kUpRunning, 2);
  host.Add("eth1", "10.0.0.5");
  host.Add("br0", "10.0.0.5");  // same address on a second interface

  const RouteFlags direct{true, false, false, true, 0};
  const RouteFlags routed{true, false, false, false, 0};
  const RouteFlags local{true, false, true, false, 0};
  const RouteFlags needs_connection{true, true, false, true, 0};
  const RouteFlags unreachable{};
  const RouteFlags other_interface{true, false, false, true, 99};
  struct Row {
    const char* name;
    std::string local;
    std::string remote;
    std::optional<RouteFlags> answer;
    bool expected;
  };
  const Row rows[] = {
      {"on link", "192.168.1.5", "192.168.1.9", direct, true},
      {"behind a router", "192.168.1.5", "8.8.8.8", routed, false},
      {"local address", "192.168.1.5", "192.168.1.5", local, true},
      {"connection required", "192.168.1.5", "192.168.1.9", needs_connection, false},
      {"unreachable", "192.168.1.5", "192.168.1.9", unreachable, false},
      {"no answer", "192.168.1.5", "192.168.1.9", std::nullopt, false},
      {"route leaves by another interface", "192.168.1.5", "192.168.1.9", other_interface, false},
      {"mixed families", "192.168.1.5", "fe80::9", direct, false},
      {"loopback", "127.0.0.1", "127.0.0.2", direct, false},
      {"address on two interfaces", "10.0.0.5", "10.0.0.9", direct, false},
      {"not a local address", "192.168.7.7", "192.168.7.9", direct, false},
      {"ipv6 link-local", "fe80::5", "fe80::9", direct, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRoutes routes(row.answer);
    EXPECT_EQ(IsDirectLinkPeer(Nice(row.local), Nice(row.remote), host, routes), row.expected);
  }
}

TEST(DirectLinkCheckTest, LinkLocalRemoteGetsTheLocalInterfaceAsScope) {
  FakeNetworkInterfaces host;
  host.Add("eth0", "fe80::5", FakeNetworkInterfaces::kUpRunning, 1);
  FakeRoutes routes(RouteFlags{true, false, false, true, 0});
  ASSERT_TRUE(IsDirectLinkPeer(Nice("fe80::5", 5000, 1), Nice("fe80::9", 6000), host, routes));
  const auto& remote = reinterpret_cast<const sockaddr_in6&>(routes.last_remote());
  EXPECT_EQ(remote.sin6_scope_id, host.IndexOf("eth0"));
  EXPECT_EQ(remote.sin6_port, 0);
  // A scope that names another interface finds nothing.
  FakeRoutes unused(RouteFlags{true, false, false, true, 0});
  EXPECT_FALSE(IsDirectLinkPeer(Nice("fe80::5", 5000, 9), Nice("fe80::9"), host, unused));
  EXPECT_EQ(unused.queries(), 0);
}

TEST(DirectLinkCheckTest, SystemLoopbackIsNotADirectLink) {
  EXPECT_FALSE(IsDirectLinkPeer(Nice("127.0.0.1"), Nice("127.0.0.2")));
}

}  // namespace
}  // namespace sorvane
