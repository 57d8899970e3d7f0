// Our libnice build gathers on wired interfaces first and gives their
// candidates a priority bonus, with the interface types read from a sysfs
// tree the test lays out for the namespace's two links. Its own address
// list, used when an agent is given no address, leaves out virtual, tunnel
// and VPN links.

#include <agent.h>
#include <gtest/gtest.h>
#include <interfaces.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ice/testing/network_namespace.h"
#include "ice/testing/raw_nice_agent.h"

namespace sorvane {
namespace {

using testing::NetworkNamespace;
using testing::RawNiceAgent;

constexpr char kWired[] = "10.41.0.1";
constexpr char kRadio[] = "10.42.0.1";
constexpr uint32_t kWiredBonus = 0x20000;

// An interface directory as sysfs shows it: Ethernet framing, with the
// entries named in `extra` (device, wireless).
void AddInterface(const std::filesystem::path& root, const std::string& name, std::initializer_list<const char*> extra) {
  std::filesystem::create_directories(root / name);
  std::ofstream(root / name / "type") << "1\n";
  for (const char* entry : extra) std::filesystem::create_directories(root / name / entry);
}

class NiceWiredPriorityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::KernelHasNetworkNamespaces()) return;
    ns_ = std::make_unique<NetworkNamespace>("svwired");
    peer_ = std::make_unique<NetworkNamespace>("svwirep");
    ASSERT_TRUE(ns_->ok() && peer_->ok() &&
                testing::LinkNamespaces(*ns_, "wired0", std::string(kWired) + "/24", *peer_, "p0", "10.41.0.2/24") &&
                testing::LinkNamespaces(*ns_, "radio0", std::string(kRadio) + "/24", *peer_, "p1", "10.42.0.2/24"))
        << testing::NamespaceSupportProblem();
  }
  static void TearDownTestSuite() {
    peer_.reset();
    ns_.reset();
  }
  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    gchar* dir = g_dir_make_tmp("bv-sysfs-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    g_free(dir);
  }
  void TearDown() override {
    nice_interfaces_set_sysfs_net_root(nullptr);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  static std::unique_ptr<NetworkNamespace> ns_;
  static std::unique_ptr<NetworkNamespace> peer_;
  std::filesystem::path root_;
};

std::unique_ptr<NetworkNamespace> NiceWiredPriorityTest::ns_;
std::unique_ptr<NetworkNamespace> NiceWiredPriorityTest::peer_;

TEST_F(NiceWiredPriorityTest, WiredHostCandidatesComeFirstWithTheBonus) {
  struct Case {
    const char* name;
    bool wired_has_device;  // without one the link counts as virtual
    const char* direct_peer;
    bool bonus;
  };
  const Case cases[] = {
      {"wired and wireless", true, nullptr, true},
      {"no wired interface", false, nullptr, false},
      {"direct peer fixed", true, "10.41.0.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    if (c.wired_has_device) {
      AddInterface(root_, "wired0", {"device"});
    } else {
      AddInterface(root_, "wired0", {});
    }
    AddInterface(root_, "radio0", {"device", "wireless"});
    nice_interfaces_set_sysfs_net_root(root_.c_str());

    std::vector<std::string> order;
    std::vector<uint32_t> priorities;
    ns_->Run([&] {
      RawNiceAgent agent;
      if (c.direct_peer) g_object_set(agent.get(), "direct-peer-address", c.direct_peer, nullptr);
      // Given wireless first: any other order is the library's doing.
      ASSERT_TRUE(agent.AddLocalAddress(kRadio) && agent.AddLocalAddress(kWired));
      ASSERT_NE(agent.AddStream(), 0u);
      ASSERT_TRUE(agent.Gather());
      std::vector<NiceCandidate*> candidates = agent.LocalCandidates();
      for (NiceCandidate* candidate : candidates) {
        if (candidate->type != NICE_CANDIDATE_TYPE_HOST) continue;
        order.push_back(testing::NiceAddressText(candidate->addr));
        priorities.push_back(candidate->priority);
      }
      RawNiceAgent::Free(candidates);
    });
    ASSERT_EQ(order.size(), 2u);
    const bool reordered = c.bonus;
    EXPECT_EQ(order[0], reordered ? kWired : kRadio);
    for (size_t i = 0; i < order.size(); ++i) {
      const bool wired = order[i] == kWired;
      EXPECT_EQ((priorities[i] & kWiredBonus) != 0, wired && c.bonus) << order[i] << " " << priorities[i];
    }
  }
}

std::vector<std::string> LibraryLocalIps() {
  std::vector<std::string> out;
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  for (GList* item = ips; item; item = item->next) out.emplace_back(static_cast<const char*>(item->data));
  g_list_free_full(ips, g_free);
  return out;
}

TEST(NiceInterfaceFilterTest, TheLibrarysOwnListSkipsVirtualTunnelAndVpnLinks) {
  if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
  NetworkNamespace mixed("svifmix");
  NetworkNamespace virtual_only("svifvir");
  NetworkNamespace peer("svifpeer");
  ASSERT_TRUE(mixed.ok() && virtual_only.ok() && peer.ok() &&
              testing::LinkNamespaces(mixed, "lan0", "10.43.0.1/24", peer, "p0", "10.43.0.2/24") &&
              testing::LinkNamespaces(mixed, "wg0", "10.44.0.1/24", peer, "p1", "10.44.0.2/24") &&
              testing::LinkNamespaces(mixed, "tailscale0", "10.45.0.1/24", peer, "p2", "10.45.0.2/24") &&
              testing::LinkNamespaces(virtual_only, "tun0", "10.46.0.1/24", peer, "p3", "10.46.0.2/24") &&
              testing::LinkNamespaces(virtual_only, "ZeroTier1", "10.47.0.1/24", peer, "p4", "10.47.0.2/24"))
      << testing::NamespaceSupportProblem();

  std::vector<std::string> mixed_ips;
  std::vector<std::string> host_candidates;
  mixed.Run([&] {
    mixed_ips = LibraryLocalIps();
    // No address given: the agent gathers on the library's list.
    RawNiceAgent agent;
    ASSERT_NE(agent.AddStream(), 0u);
    ASSERT_TRUE(agent.Gather());
    std::vector<NiceCandidate*> candidates = agent.LocalCandidates();
    for (NiceCandidate* candidate : candidates) {
      if (candidate->type == NICE_CANDIDATE_TYPE_HOST && candidate->addr.s.addr.sa_family == AF_INET) {
        host_candidates.push_back(testing::NiceAddressText(candidate->addr));
      }
    }
    RawNiceAgent::Free(candidates);
  });
  EXPECT_NE(std::find(mixed_ips.begin(), mixed_ips.end(), "10.43.0.1"), mixed_ips.end());
  for (const char* dropped : {"10.44.0.1", "10.45.0.1"}) {
    EXPECT_EQ(std::find(mixed_ips.begin(), mixed_ips.end(), dropped), mixed_ips.end()) << dropped;
  }
  EXPECT_EQ(host_candidates, std::vector<std::string>{"10.43.0.1"});

  std::vector<std::string> virtual_ips;
  virtual_only.Run([&] { virtual_ips = LibraryLocalIps(); });
  for (const char* dropped : {"10.46.0.1", "10.47.0.1"}) {
    EXPECT_EQ(std::find(virtual_ips.begin(), virtual_ips.end(), dropped), virtual_ips.end()) << dropped;
  }
}

}  // namespace
}  // namespace sorvane
