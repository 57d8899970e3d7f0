// Local addresses of a network namespace the test fills with links named
// like Ethernet, a bridge, a tunnel, duplicates and addresses of every kind.

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "lan/local_addresses.h"
#include "testing/network_namespace.h"

namespace brennvale::lan {
namespace {

using brennvale::testing::NetworkNamespace;

std::vector<LocalAddress> ListIn(const NetworkNamespace& ns, LocalAddressFilter filter, uint32_t* index_of_en0 = nullptr,
                                 uint32_t* index_of_eth1 = nullptr) {
  std::vector<LocalAddress> out;
  ns.Run([&] {
    out = ListLocalAddresses(filter);
    if (index_of_en0 != nullptr) *index_of_en0 = if_nametoindex("en0");
    if (index_of_eth1 != nullptr) *index_of_eth1 = if_nametoindex("eth1");
  });
  return out;
}

std::vector<std::string> NonLinkLocal(const std::vector<LocalAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) {
    if (a.address.rfind("fe80:", 0) != 0) out.push_back(a.address);
  }
  return out;
}

class LanLocalAddressesNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brennvale::testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "no network namespaces on this kernel";
    ASSERT_EQ(brennvale::testing::NamespaceSupportProblem(), "");
    ns_ = std::make_unique<NetworkNamespace>("lanaddr");
    ASSERT_TRUE(ns_->ok());
    ASSERT_TRUE(ns_->Sysctl("net.ipv6.conf.default.accept_dad", "0"));
    ASSERT_TRUE(ns_->Sysctl("net.ipv6.conf.all.accept_dad", "0"));
    const std::vector<std::vector<std::string>> commands = {
        {"link", "add", "en0", "type", "veth", "peer", "name", "enp9s0"},
        {"link", "add", "eth1", "type", "veth", "peer", "name", "en5"},
        {"link", "add", "bridge100", "type", "bridge"},
        {"link", "add", "enbr0", "type", "bridge"},
        {"link", "add", "en7", "type", "veth", "peer", "name", "en8"},
        {"tuntap", "add", "dev", "tun0", "mode", "tun"},
        {"addr", "add", "192.168.1.20/24", "dev", "en0"},
        {"addr", "add", "169.254.10.1/16", "dev", "en0"},
        {"addr", "add", "198.18.0.5/15", "dev", "en0"},
        {"addr", "add", "2001:db8:1::20/64", "dev", "en0"},
        {"addr", "add", "10.211.55.2/24", "dev", "enp9s0"},
        {"addr", "add", "10.0.0.7/24", "dev", "eth1"},
        {"addr", "add", "10.0.0.7/24", "dev", "en5"},
        {"addr", "add", "172.20.0.1/16", "dev", "bridge100"},
        {"addr", "add", "172.21.0.1/16", "dev", "enbr0"},
        {"addr", "add", "10.8.0.2", "peer", "10.8.0.1", "dev", "tun0"},
        {"addr", "add", "10.9.0.1/24", "dev", "en7"},  // stays down
        {"link", "set", "en0", "up"},
        {"link", "set", "enp9s0", "up"},
        {"link", "set", "eth1", "up"},
        {"link", "set", "en5", "up"},
        {"link", "set", "bridge100", "up"},
        {"link", "set", "enbr0", "up"},
        {"link", "set", "tun0", "up"},
    };
    for (const auto& command : commands) ASSERT_TRUE(ns_->Ip(command)) << command[0] << " " << command[1];
  }
  std::unique_ptr<NetworkNamespace> ns_;
};

TEST_F(LanLocalAddressesNetns, OrderFiltersAndDuplicates) {
  uint32_t en0 = 0;
  uint32_t eth1 = 0;
  const auto any = ListIn(*ns_, LocalAddressFilter::AnyInterface, &en0, &eth1);
  const auto ethernet = ListIn(*ns_, LocalAddressFilter::EthernetOnly);
  const auto multicast = ListIn(*ns_, LocalAddressFilter::MulticastCapable);

  // Group 0, then the private ranges with preferred names first, other IPv4,
  // global IPv6, link-local last. Link-local IPv4, 198.18/15 and the down
  // link never appear; the loopback of the namespace neither.
  EXPECT_EQ(NonLinkLocal(any),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "10.211.55.2", "10.8.0.2", "172.20.0.1",
                                      "172.21.0.1", "2001:db8:1::20"}));
  EXPECT_EQ(NonLinkLocal(ethernet),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "10.211.55.2", "2001:db8:1::20"}));
  EXPECT_EQ(NonLinkLocal(multicast),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "10.211.55.2", "172.20.0.1", "172.21.0.1",
                                      "2001:db8:1::20"}));

  // The duplicate 10.0.0.7 keeps the preferred eth1 record.
  for (const auto& a : any) {
    if (a.address == "10.0.0.7") {
      EXPECT_EQ(a.interface_index, eth1);
      EXPECT_TRUE(a.preferred);
    }
    if (a.address == "192.168.1.20") {
      EXPECT_TRUE(a.preferred);
      EXPECT_EQ(a.interface_index, en0);
    }
    if (a.address == "10.8.0.2") { EXPECT_FALSE(a.preferred); }
    EXPECT_EQ(a.prefix_length, 0u) << a.address;
  }
  for (const auto& a : ethernet) EXPECT_EQ(a.prefix_length, 0u);

  // Link-local addresses come last, scoped by their interface's index.
  bool saw_en0_link_local = false;
  bool in_tail = false;
  for (const auto& a : any) {
    const bool link_local = a.address.rfind("fe80:", 0) == 0;
    EXPECT_TRUE(!in_tail || link_local) << a.address;
    in_tail = in_tail || link_local;
    if (link_local) {
      const std::string scope = "%" + std::to_string(a.interface_index);
      EXPECT_EQ(a.address.substr(a.address.size() - scope.size()), scope) << a.address;
      saw_en0_link_local = saw_en0_link_local || a.interface_index == en0;
    }
  }
  EXPECT_TRUE(saw_en0_link_local);

  for (const auto& a : multicast) {
    if (a.address == "192.168.1.20") { EXPECT_EQ(a.prefix_length, 24u); }
    if (a.address == "2001:db8:1::20") { EXPECT_EQ(a.prefix_length, 64u); }
    if (a.address == "172.20.0.1") { EXPECT_EQ(a.prefix_length, 16u); }
    if (a.address.rfind("fe80:", 0) == 0) { EXPECT_EQ(a.prefix_length, 64u); }
  }
}

TEST(LanLocalAddresses, OrderingTable) {
  std::vector<LocalAddress> list = {
      {"fe80::1%3", 3, 0, true}, {"2001:db8::1", 2, 0, false}, {"8.8.4.4", 2, 0, false},
      {"172.15.0.1", 2, 0, false}, {"172.16.0.1", 2, 0, false}, {"10.0.0.2", 4, 0, false},
      {"10.0.0.2", 5, 0, true},    {"192.168.0.9", 6, 0, false}, {"192.168.0.10", 7, 0, true}};
  OrderLocalAddresses(list);
  std::vector<std::string> order;
  for (const auto& a : list) order.push_back(a.address + (a.preferred ? "*" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"192.168.0.10*", "192.168.0.9", "10.0.0.2*", "172.16.0.1",
                                             "172.15.0.1", "8.8.4.4", "2001:db8::1", "fe80::1%3*"}));
  const std::vector<std::pair<std::string, int>> groups = {
      {"192.168.1.1", 0}, {"10.1.1.1", 1}, {"172.16.0.1", 1}, {"172.31.0.1", 1}, {"172.32.0.1", 2},
      {"172.1.0.1", 2},   {"11.0.0.1", 2}, {"fd00::1", 3},    {"fe80::1%2", 4}};
  for (const auto& [address, group] : groups) EXPECT_EQ(AddressOrderGroup(address), group) << address;
  EXPECT_TRUE(IsEthernetLikeName("en0"));
  EXPECT_TRUE(IsEthernetLikeName("eth0"));
  EXPECT_FALSE(IsEthernetLikeName("wlan0"));
  EXPECT_FALSE(IsEthernetLikeName("bridge100"));
}

}  // namespace
}  // namespace brennvale::lan
