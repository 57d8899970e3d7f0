#include "testing/link_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/desktop_services.h"
#include "testing/network_namespace.h"

namespace brennvale::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
constexpr uint16_t kPort = 40200;
constexpr char kLeft[] = "10.121.1.2", kRight[] = "10.121.2.2", kRouterLeft[] = "10.121.1.1";

class LinkProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = NamespaceSupportProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    left_ = std::make_unique<NetworkNamespace>("bvlpl");
    router_ = std::make_unique<NetworkNamespace>("bvlpr");
    right_ = std::make_unique<NetworkNamespace>("bvlpb");
    ASSERT_TRUE(left_->ok() && router_->ok() && right_->ok());
    ASSERT_TRUE(RouteThrough(*router_, *left_, *right_, 121));
  }

  std::unique_ptr<AppliedLinkProfile> Apply(const LinkProfile& profile) {
    std::unique_ptr<AppliedLinkProfile> applied = ApplyLinkProfile(*router_, {"wan0", "wan1"}, profile);
    EXPECT_EQ(applied->error(), "");
    return applied;
  }

  std::unique_ptr<NetworkNamespace> left_;
  std::unique_ptr<NetworkNamespace> router_;
  std::unique_ptr<NetworkNamespace> right_;
};

// Each named profile goes into force whole and leaves nothing behind: no
// rules, no token bucket, no delay device.
TEST_F(LinkProfileTest, EachNamedProfileAppliesAndIsTakenOffWhole) {
  const auto state = [&] {
    std::string rules, queues, links;
    RunCommand({"ip", "netns", "exec", router_->name(), "nft", "list", "ruleset"}, &rules);
    RunCommand({"ip", "netns", "exec", router_->name(), "tc", "qdisc", "show"}, &queues);
    RunCommand({"ip", "-n", router_->name(), "link", "show"}, &links);
    return rules + queues + links;
  };
  const std::string before = state();
  std::vector<std::string> names;
  for (const LinkProfile& profile : NamedLinkProfiles()) {
    SCOPED_TRACE(profile.Describe());
    names.push_back(profile.name);
    {
      const std::unique_ptr<AppliedLinkProfile> applied = Apply(profile);
      const std::string in_force = state();
      EXPECT_EQ(in_force.find("tbf") != std::string::npos, profile.rate_kbit > 0);
      EXPECT_EQ(in_force.find("bvlink") != std::string::npos, profile.TotalLoss() > 0);
      EXPECT_EQ(in_force.find(kDelayedForwardingDevice) != std::string::npos, profile.delay.count() > 0);
    }
    EXPECT_EQ(state(), before);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"clean", "wifi", "mobile", "bad"}));
  EXPECT_DOUBLE_EQ(FindLinkProfile("bad")->TotalLoss(), 0.10);
  EXPECT_FALSE(FindLinkProfile("lan").has_value());
}

struct Losses {
  int lost = 0;
  int runs = 0;  // runs of consecutive losses
};

// `count` numbered datagrams from `from` to `to`, read as they come so
// that no socket buffer overflows; which numbers never arrived.
Losses SendNumbered(const UdpSocket& from, const UdpSocket& to, const std::string& to_address, int count) {
  std::vector<bool> arrived(count, false);
  constexpr int kBatch = 50;
  for (int first = 0; first < count; first += kBatch) {
    for (int i = first; i < std::min(count, first + kBatch); ++i) from.SendTo(to_address, kPort, std::to_string(i));
    for (UdpSocket::Datagram got; !(got = to.Receive(20ms)).payload.empty();) arrived[std::stoi(got.payload)] = true;
  }
  for (UdpSocket::Datagram got; !(got = to.Receive(100ms)).payload.empty();) arrived[std::stoi(got.payload)] = true;
  Losses losses;
  for (int i = 0; i < count; ++i) {
    if (arrived[i]) continue;
    ++losses.lost;
    if (i == 0 || arrived[i - 1]) ++losses.runs;
  }
  return losses;
}

struct LossCase {
  const char* name;
  double loss, burst_loss, burst_length;
  double min_mean_run, max_mean_run;
};

// Each way loses its share of packets, within three standard deviations
// of the chain's count, alone or in runs as long as the profile's bursts;
// the rules' counters count every one.
TEST_F(LinkProfileTest, EachWayLosesItsShareAloneOrInBursts) {
  constexpr int kCount = 4000;
  const LossCase cases[] = {{"random", 0.05, 0, 0, 1.0, 1.3}, {"bursts", 0, 0.10, 4, 2.8, 5.5}};
  for (const LossCase& row : cases) {
    SCOPED_TRACE(row.name);
    LinkProfile profile;
    profile.loss = row.loss;
    profile.burst_loss = row.burst_loss;
    profile.burst_length = row.burst_length;
    const std::unique_ptr<AppliedLinkProfile> applied = Apply(profile);
    const UdpSocket left(*left_, kLeft, kPort);
    const UdpSocket right(*right_, kRight, kPort);
    ASSERT_TRUE(left.ok() && right.ok());
    int lost = 0;
    for (const auto& [from, to, address] : {std::tuple{&left, &right, kRight}, std::tuple{&right, &left, kLeft}}) {
      const Losses losses = SendNumbered(*from, *to, address, kCount);
      const double share = double(losses.lost) / kCount;
      const double mean_run = losses.runs ? double(losses.lost) / losses.runs : 0;
      std::printf("%s to %s: %.2f %% lost in %d runs, %.2f a run\n", row.name, address, share * 100, losses.runs,
                  mean_run);
      // Runs of mean length L make the count's variance about L times a
      // coin's.
      const double p = profile.TotalLoss();
      const double sigma = std::sqrt(kCount * p * (1 - p) * std::max(1.0, row.burst_length)) / kCount;
      EXPECT_NEAR(share, p, 3 * sigma) << address;
      EXPECT_GE(mean_run, row.min_mean_run) << address;
      EXPECT_LE(mean_run, row.max_mean_run) << address;
      lost += losses.lost;
    }
    EXPECT_EQ(applied->RandomDrops() + applied->BurstDrops(), lost);
  }
}

// An echo between the namespaces measures the profile's delay: every
// round trip lies within twice the one-way spread, their median near
// twice the delay, and the jitter reorders packets sent 2 ms apart.
TEST_F(LinkProfileTest, AnEchoMeasuresTheDelayAndItsJitterWhichReorders) {
  LinkProfile profile;
  profile.delay = 30ms;
  profile.jitter = 10ms;
  const std::unique_ptr<AppliedLinkProfile> applied = Apply(profile);
  const UdpSocket left(*left_, kLeft, kPort);
  const UdpSocket right(*right_, kRight, kPort);
  ASSERT_TRUE(left.ok() && right.ok());
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      const UdpSocket::Datagram got = right.Receive(100ms);
      if (!got.payload.empty()) right.SendTo(kLeft, kPort, got.payload);
    }
  });
  // Read as they come back: a full socket buffer would drop some.
  constexpr int kCount = 300;
  std::vector<std::atomic<Clock::rep>> sent(kCount);
  std::vector<double> rtt_ms;
  int out_of_order = 0, highest = -1;
  std::atomic<int> sending{kCount};
  std::thread reader([&] {
    for (UdpSocket::Datagram got; !(got = left.Receive(500ms)).payload.empty() || sending > 0;) {
      if (got.payload.empty()) continue;
      const int i = std::stoi(got.payload);
      const Clock::time_point at{Clock::duration(sent[i].load())};
      rtt_ms.push_back(std::chrono::duration<double, std::milli>(got.arrived - at).count());
      out_of_order += i < highest;
      highest = std::max(highest, i);
    }
  });
  for (int i = 0; i < kCount; ++i) {
    sent[i] = Clock::now().time_since_epoch().count();
    left.SendTo(kRight, kPort, std::to_string(i));
    --sending;
    std::this_thread::sleep_for(2ms);  // paced like a media stream, so reordering shows
  }
  reader.join();
  stop = true;
  echo.join();
  ASSERT_EQ(rtt_ms.size(), size_t(kCount));
  std::sort(rtt_ms.begin(), rtt_ms.end());
  const double median = rtt_ms[kCount / 2];
  std::printf("round trip: min %.1f, median %.1f, max %.1f ms; %d of %d out of order\n", rtt_ms.front(), median,
              rtt_ms.back(), out_of_order, kCount);
  EXPECT_GE(rtt_ms.front(), 2 * 20.0);
  EXPECT_LE(rtt_ms.back(), 2 * 40.0 + 15);
  EXPECT_NEAR(median, 2 * 30.0, 6);
  EXPECT_GT(out_of_order, kCount / 10);
}

// Sent at twice the profile's rate, datagrams arrive at its rate.
TEST_F(LinkProfileTest, TheTokenBucketHoldsTheRate) {
  LinkProfile profile;
  profile.rate_kbit = 4000;
  const std::unique_ptr<AppliedLinkProfile> applied = Apply(profile);
  const UdpSocket left(*left_, kLeft, kPort);
  const UdpSocket right(*right_, kRight, kPort);
  ASSERT_TRUE(left.ok() && right.ok());
  std::atomic<bool> stop{false};
  size_t bytes = 0, datagrams = 0;
  Clock::time_point first{}, last{};
  std::thread receiver([&] {
    while (!stop) {
      const UdpSocket::Datagram got = right.Receive(100ms);
      if (got.payload.empty()) continue;
      // The first one came out of the full bucket; the rate counts after it.
      if (datagrams++ == 0) {
        first = got.arrived;
      } else {
        bytes += got.payload.size() + 28;  // with the IP and UDP headers
      }
      last = got.arrived;
    }
  });
  const std::string payload(1172, 'r');
  constexpr auto kEach = 1200us;  // 1200 bytes every 1.2 ms: 8 Mbit/s
  constexpr int kCount = 2500;    // 3 s
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    left.SendTo(kRight, kPort, payload);
    std::this_thread::sleep_until(start + (i + 1) * kEach);  // the sending rate, not a wait for an effect
  }
  std::this_thread::sleep_for(400ms);  // the bucket's queue drains
  stop = true;
  receiver.join();
  ASSERT_GT(datagrams, 100u);
  const double seconds = std::chrono::duration<double>(last - first).count();
  const double kbit = bytes * 8 / seconds / 1000;
  std::printf("%zu of %d datagrams in %.2f s: %.0f kbit/s\n", datagrams, kCount, seconds, kbit);
  EXPECT_NEAR(kbit, 4000, 400);
  EXPECT_LT(datagrams, size_t(kCount) * 6 / 10);
  // The bucket's own count of what it dropped, nearly all that did not come.
  const long missing = kCount - static_cast<long>(datagrams);
  EXPECT_LE(applied->RateDrops(), missing);
  EXPECT_GE(applied->RateDrops(), missing * 9 / 10);
  EXPECT_EQ(applied->HoldDrops(), 0u);
}

// A cut drops what the router forwards both ways; what the router itself
// sends and receives passes only when the cut keeps the signalling. After
// the cut everything passes again.
TEST_F(LinkProfileTest, ACutDropsTheLinkAndSparesTheRoutersOwnTrafficOnlyWhenAsked) {
  const UdpSocket left(*left_, kLeft, kPort);
  const UdpSocket right(*right_, kRight, kPort);
  const UdpSocket router(*router_, kRouterLeft, kPort);
  ASSERT_TRUE(left.ok() && right.ok() && router.ok());
  const auto passes = [&](const UdpSocket& from, const UdpSocket& to, const char* address, const std::string& what) {
    from.SendTo(address, kPort, what);
    return to.Receive(300ms).payload == what;
  };
  for (const bool keep_signalling : {true, false}) {
    SCOPED_TRACE(keep_signalling ? "keeping the signalling" : "cutting everything");
    {
      const LinkCut cut(*router_, {"wan0", "wan1"}, keep_signalling);
      ASSERT_TRUE(cut.ok());
      EXPECT_FALSE(passes(left, right, kRight, "across"));
      EXPECT_FALSE(passes(right, left, kLeft, "back"));
      EXPECT_EQ(passes(left, router, kRouterLeft, "to the router"), keep_signalling);
      EXPECT_EQ(passes(router, left, kLeft, "from the router"), keep_signalling);
    }
    EXPECT_TRUE(passes(left, right, kRight, "across again"));
    EXPECT_TRUE(passes(right, left, kLeft, "back again"));
    EXPECT_TRUE(passes(left, router, kRouterLeft, "to the router again"));
  }
}

// A side that changes its address is reached at the new one through the
// router, and no longer at the old one.
TEST_F(LinkProfileTest, ASideThatChangesItsAddressIsReachedAtTheNewOne) {
  const UdpSocket left(*left_, kLeft, kPort);
  ASSERT_TRUE(left.ok());
  ASSERT_TRUE(ChangeAddress(*right_, "lan0", std::string(kRight) + "/24", "10.121.2.3/24", "10.121.2.1"));
  const UdpSocket moved(*right_, "10.121.2.3", kPort);
  ASSERT_TRUE(moved.ok());
  ASSERT_TRUE(moved.SendTo(kLeft, kPort, "from the new address"));
  EXPECT_EQ(left.Receive(1s).payload, "from the new address");
  ASSERT_TRUE(left.SendTo("10.121.2.3", kPort, "to the new address"));
  EXPECT_EQ(moved.Receive(1s).payload, "to the new address");
  EXPECT_FALSE(UdpSocket(*right_, kRight, kPort).ok()) << "the old address stayed";
}

}  // namespace
}  // namespace brennvale::testing
