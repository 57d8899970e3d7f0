#include "testing/delayed_forwarding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/network_namespace.h"

namespace brennvale::testing {
namespace {

using namespace std::chrono_literals;
constexpr uint16_t kPort = 40100;

class DelayedForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = NamespaceSupportProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    left_ = std::make_unique<NetworkNamespace>("bvdlyl");
    router_ = std::make_unique<NetworkNamespace>("bvdlyr");
    right_ = std::make_unique<NetworkNamespace>("bvdlyb");
    ASSERT_TRUE(left_->ok() && router_->ok() && right_->ok());
    ASSERT_TRUE(LinkNamespaces(*router_, "wan0", "10.79.1.1/24", *left_, "lan0", "10.79.1.2/24"));
    ASSERT_TRUE(LinkNamespaces(*router_, "wan1", "10.79.2.1/24", *right_, "lan0", "10.79.2.2/24"));
    ASSERT_TRUE(router_->Sysctl("net.ipv4.ip_forward", "1"));
    ASSERT_TRUE(left_->Ip({"route", "add", "default", "via", "10.79.1.1"}));
    ASSERT_TRUE(right_->Ip({"route", "add", "default", "via", "10.79.2.1"}));
  }

  std::unique_ptr<NetworkNamespace> left_;
  std::unique_ptr<NetworkNamespace> router_;
  std::unique_ptr<NetworkNamespace> right_;
};

// Every routed datagram arrives whole, in order and no sooner than the
// delay, both ways; one for the router itself overtakes them.
TEST_F(DelayedForwardingTest, RoutedPacketsArriveWholeInOrderAfterTheDelayAndLocalOnesAreNotHeld) {
  constexpr auto kDelay = 40ms;
  DelayedForwarding delay(*router_, {"wan0", "wan1"}, kDelay);
  ASSERT_TRUE(delay.ok());
  const UdpSocket left(*left_, "10.79.1.2", kPort);
  const UdpSocket right(*right_, "10.79.2.2", kPort);
  const UdpSocket router(*router_, "10.79.1.1", kPort);
  ASSERT_TRUE(left.ok() && right.ok() && router.ok());

  struct Way {
    const char* name;
    const UdpSocket& from;
    const UdpSocket& to;
    const char* to_address;
  };
  for (const Way& way : {Way{"left to right", left, right, "10.79.2.2"}, Way{"right to left", right, left, "10.79.1.2"}}) {
    std::vector<std::string> sent;
    const auto start = std::chrono::system_clock::now();
    for (size_t size : {1u, 100u, 1400u, 37u}) {
      sent.push_back(std::string(size, static_cast<char>('a' + sent.size())));
      ASSERT_TRUE(way.from.SendTo(way.to_address, kPort, sent.back())) << way.name;
    }
    for (const std::string& expected : sent) {
      const UdpSocket::Datagram got = way.to.Receive();
      EXPECT_EQ(got.payload, expected) << way.name;
      EXPECT_GE(got.arrived - start, kDelay) << way.name;
    }
  }

  // Sent after a routed one, a datagram for the router arrives first.
  ASSERT_TRUE(left.SendTo("10.79.2.2", kPort, "routed"));
  ASSERT_TRUE(left.SendTo("10.79.1.1", kPort, "local"));
  const UdpSocket::Datagram local = router.Receive();
  const UdpSocket::Datagram routed = right.Receive();
  EXPECT_EQ(local.payload, "local");
  EXPECT_EQ(routed.payload, "routed");
  EXPECT_LT(local.arrived, routed.arrived);
  EXPECT_EQ(delay.dropped(), 0u);
}

}  // namespace
}  // namespace brennvale::testing
