/*
 * Sends UDP datagrams between two network namespaces through a third that routes them, with a
 * DelayedForwarding on the router, and checks what reaches the far side. The fixture builds fresh
 * namespaces and routes for each test; one test then uses a fixed delay, the other a link with
 * jitter, reordering and duplication. Verdicts come from payloads, arrival times and the counters
 * of the link object. That object and the sockets live on the test body's stack, so they are gone
 * before the fixture destroys the namespaces.
 */
#include "testing/delayed_forwarding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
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
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies may
    // dereference all three pointers unchecked.
    if (!problem.empty()) GTEST_SKIP() << problem;
    left_ = std::make_unique<NetworkNamespace>("bvdlyl");
    router_ = std::make_unique<NetworkNamespace>("bvdlyr");
    right_ = std::make_unique<NetworkNamespace>("bvdlyb");
    ASSERT_TRUE(left_->ok() && router_->ok() && right_->ok());
    ASSERT_TRUE(RouteThrough(*router_, *left_, *right_, 79));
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
    // Taken before the first send, so each measured time covers at least that datagram's own way.
    const auto start = std::chrono::system_clock::now();
    for (size_t size : {1u, 100u, 1400u, 37u}) {
      // Each payload repeats its own letter: 1 a, 100 b, 1400 c, 37 d. A cut, merged or swapped
      // datagram therefore fails the comparison.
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

// With jitter, held-back packets and duplicates every datagram still
// arrives whole, the duplicated ones twice, and the held-back ones after
// datagrams sent later; the observer sees each routed one once.
TEST_F(DelayedForwardingTest, ImpairedLinkReordersAndDuplicatesWithoutLosing) {
  constexpr int kCount = 200;
  // Atomic, so the count holds whichever thread calls the observer.
  std::atomic<int> observed{0};
  LinkImpairment impairment;
  impairment.delay = 5ms;
  impairment.jitter = 2ms;
  impairment.reorder = 0.1;
  impairment.reorder_hold = 30ms;
  impairment.duplicate = 0.1;
  impairment.seed = 7;
  // Only our datagrams: IPv4 UDP to the test port.
  impairment.observer = [&](const uint8_t* packet, size_t size) {
    // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes of header.
    const size_t header = (packet[0] & 0x0f) * 4u;
    // The size check keeps the port bytes within the packet. The destination port is big-endian:
    // 0x9c, 0xa4 is 156 * 256 + 164 = 40100.
    if (size >= header + 8 && packet[9] == 17 && (packet[header + 2] << 8 | packet[header + 3]) == kPort) {
      ++observed;
    }
  };
  DelayedForwarding link(*router_, {"wan0", "wan1"}, impairment);
  ASSERT_TRUE(link.ok());
  const UdpSocket left(*left_, "10.79.1.2", kPort);
  const UdpSocket right(*right_, "10.79.2.2", kPort);
  ASSERT_TRUE(left.ok() && right.ok());
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(left.SendTo("10.79.2.2", kPort, std::to_string(i) + std::string(100, 'x')));
    std::this_thread::sleep_for(1ms);  // paced like a media stream, so reordering shows
  }
  std::map<int, int> copies;
  int out_of_order = 0;
  int highest = -1;
  // The bound is read again on every pass, so duplicates counted meanwhile extend it: 20 of them
  // make it 220.
  for (int received = 0; received < kCount + static_cast<int>(link.duplicated()); ++received) {
    const UdpSocket::Datagram got = right.Receive(2s);
    ASSERT_FALSE(got.payload.empty()) << received << " received";
    // stoi stops at the first x, so the padding does not disturb the number.
    const int number = std::stoi(got.payload);
    EXPECT_EQ(got.payload, std::to_string(number) + std::string(100, 'x'));
    // Only first copies count, so a late duplicate is no reordering. Arrivals 0, 1, 3, 2 count
    // once: 2 comes when highest is already 3.
    if (++copies[number] == 1 && number < highest) ++out_of_order;
    highest = std::max(highest, number);
  }
  EXPECT_EQ(copies.size(), static_cast<size_t>(kCount));
  int twice = 0;
  for (const auto& [number, count] : copies) twice += count == 2;
  EXPECT_EQ(twice, static_cast<int>(link.duplicated()));
  EXPECT_GT(link.duplicated(), 5u);
  EXPECT_GT(link.reordered(), 5u);
  // A held-back datagram counts only if a later one overtakes it, which the last ones sent may
  // lack; hence half.
  EXPECT_GE(out_of_order, static_cast<int>(link.reordered()) / 2);
  EXPECT_EQ(observed.load(), kCount);
  EXPECT_EQ(link.dropped(), 0u);
}

}  // namespace
}  // namespace brennvale::testing
