// The routes a session's selected pair can take, as the traffic report and
// the controller see them: host-direct on one link, direct through a router,
// relayed through coturn, and the change from the relay to the direct path
// once the router lets it through. The relay sits behind a link that our
// forwarding thread delays, so the round trip follows the route taken.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ice/testing/network_namespace.h"
#include "testing/delayed_forwarding.h"
#include "testing/wait_until.h"
#include "transport/ice_transport.h"
#include "transport/testing/signal_worker.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;

constexpr char kRelayAddress[] = "10.117.3.2";
constexpr uint16_t kRelayPort = 3478;
constexpr char kTurnUser[] = "bv";
constexpr char kTurnPassword[] = "relay-secret";
// Held on packets coming out of the relay's namespace only, so a relayed
// round trip crosses it twice and a direct one never.
constexpr auto kRelayDelay = 30ms;
// Everything the router forwards between the two peers' links.
constexpr char kBlockDirect[] =
    "table inet routeblock {\n chain forward {\n  type filter hook forward priority 0;\n"
    "  iifname \"wan0\" oifname \"wan1\" drop\n  iifname \"wan1\" oifname \"wan0\" drop\n }\n}\n";

// Each traffic record the offerer's session reports, in order.
class TrafficLog {
 public:
  struct Entry {
    SorvaneTraversalMode route;
    double rtt_ms;
    uint32_t outbound_packets;
    std::string relay_transport;
    std::string local_endpoint;
    std::string remote_endpoint;
    std::chrono::steady_clock::time_point at;
  };

  void Add(SorvaneTraversalMode route, const SorvaneNetTrafficStats& stats) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back({route, stats.rtt_ms, stats.total.outbound_packets, stats.relay_transport,
                          stats.local_endpoint, stats.remote_endpoint, std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // The `nth` entry at or after `from` that `match` accepts.
  template <typename Match>
  std::optional<Entry> WaitFor(size_t from, std::chrono::milliseconds timeout, Match match, int nth = 1) {
    std::unique_lock lock(mutex_);
    std::optional<Entry> found;
    cv_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (size_t i = from; i < entries_.size() && !found; ++i) {
        if (match(entries_[i]) && ++seen == nth) found = entries_[i];
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

bool HasRtt(const TrafficLog::Entry& entry) { return entry.rtt_ms > 0; }

enum class Topology { kOneLink, kRouted };

// Two peers A and B. On one link they share 10.117.0.0/24. Routed, the
// router forwards between A (10.117.1.2, its wan0) and B (10.117.2.2, wan1)
// and reaches the relay's namespace on wan2, where coturn listens.
class RouteTopology {
 public:
  explicit RouteTopology(Topology topology) {
    a_ = std::make_unique<NetworkNamespace>("svrka");
    b_ = std::make_unique<NetworkNamespace>("svrkb");
    if (!a_->ok() || !b_->ok()) return;
    if (topology == Topology::kOneLink) {
      ok_ = testing::LinkNamespaces(*a_, "lan0", "10.117.0.2/24", *b_, "lan0", "10.117.0.3/24");
      return;
    }
    router_ = std::make_unique<NetworkNamespace>("svrkr");
    relay_ = std::make_unique<NetworkNamespace>("svrkt");
    ok_ = router_->ok() && relay_->ok() && brennvale::testing::RouteThrough(*router_, *a_, *b_, 117) &&
          testing::LinkNamespaces(*router_, "wan2", "10.117.3.1/24", *relay_, "lan0", std::string(kRelayAddress) + "/24") &&
          relay_->Ip({"route", "add", "default", "via", "10.117.3.1"});
    if (!ok_) return;
    delay_ = std::make_unique<brennvale::testing::DelayedForwarding>(
        *router_, std::vector<std::string>{"wan2"}, std::chrono::duration_cast<std::chrono::microseconds>(kRelayDelay));
    turn_ = std::make_unique<testing::CoturnServer>(*relay_, kRelayAddress, kRelayPort, kTurnUser, kTurnPassword);
    ok_ = delay_->ok() && turn_->WaitReady();
  }

  bool ok() const { return ok_; }
  const NetworkNamespace& a() const { return *a_; }
  const NetworkNamespace& b() const { return *b_; }
  const NetworkNamespace* router() const { return router_.get(); }
  bool routed() const { return router_ != nullptr; }

 private:
  std::unique_ptr<NetworkNamespace> a_;
  std::unique_ptr<NetworkNamespace> b_;
  std::unique_ptr<NetworkNamespace> router_;
  std::unique_ptr<NetworkNamespace> relay_;
  std::unique_ptr<brennvale::testing::DelayedForwarding> delay_;
  std::unique_ptr<testing::CoturnServer> turn_;
  bool ok_ = false;
};

// An offerer in A and an answerer in B with the relay in their servers,
// signalling through a worker the way the connection does; the offerer's
// traffic records and route changes are logged.
class RouteSessions {
 public:
  RouteSessions(const RouteTopology& topology, uint8_t turn_mode, bool relay_over_tcp = false)
      : topology_(topology), turn_mode_(turn_mode), relay_over_tcp_(relay_over_tcp) {
    IceTransportEnvironment environment;
    environment.agent.allow_upnp = false;
    auto make = [&](bool offerer, testing::StateLog* states, std::weak_ptr<IceTransport>* peer,
                    const NetworkNamespace* peer_ns) {
      auto sender = std::make_shared<CallbackSignalSender>([this, peer, peer_ns](const std::string& text) {
        worker_.Post([peer, peer_ns, text] { peer_ns->Run([&] { testing::DeliverSignal(peer->lock(), text, true); }); });
        return 0;
      });
      return std::make_shared<IceTransport>(
          std::make_shared<SystemClock>(), offerer, "tx-route", offerer ? "alice" : "bob", offerer ? "bob" : "alice",
          sender, [states](const std::string& state, const std::string&) { states->Add(state); }, nullptr,
          environment);
    };
    offerer_ = make(true, &offerer_states_, &answerer_weak_, &topology.b());
    answerer_ = make(false, &answerer_states_, &offerer_weak_, &topology.a());
    offerer_weak_ = offerer_;
    answerer_weak_ = answerer_;
    offerer_->SetTrafficStatsCallback([this](const char*, size_t, SorvaneTraversalMode route,
                                             const SorvaneNetTrafficStats* stats, const char*, size_t, void*) {
      if (stats) traffic.Add(route, *stats);
    });
    offerer_->SetRouteChangeCallback([this](bool) {
      std::lock_guard lock(changes_mutex_);
      changes_at_.push_back(traffic.size());
    });
  }
  ~RouteSessions() {
    answerer_->DestroyIceTransmission();
    offerer_->DestroyIceTransmission();
  }

  void Connect() {
    IceServer relay{kRelayAddress, kRelayPort, true, relay_over_tcp_, kTurnUser, kTurnPassword,
                    static_cast<int64_t>(std::time(nullptr)) + 3600};
    IceServerConfiguration config;
    config.id = "route";
    config.expires = relay.expires;
    if (topology_.routed()) config.servers = {relay};
    IceTransportSettings settings;
    settings.turn_mode = turn_mode_;
    for (auto [transport, ns] : {std::pair{offerer_.get(), &topology_.a()}, std::pair{answerer_.get(), &topology_.b()}}) {
      ASSERT_EQ(transport->SetParameters(settings), 0);
      transport->AddLocalVideoStream("screen");
      int32_t init = -1;
      ns->Run([&] { init = transport->InitIceTransmission(config); });
      ASSERT_EQ(init, 0);
    }
    int32_t offered = -1;
    topology_.a().Run([&] { offered = offerer_->SendOffer(); });
    ASSERT_EQ(offered, 0);
    ASSERT_TRUE(offerer_states_.WaitFor("secure_ready", 30s)) << ::testing::PrintToString(offerer_states_.states());
    ASSERT_TRUE(answerer_states_.WaitFor("secure_ready", 30s)) << ::testing::PrintToString(answerer_states_.states());
  }

  IceTransport& offerer() { return *offerer_; }
  IceTransport& answerer() { return *answerer_; }
  // Where the traffic log stood at each route change.
  std::vector<size_t> changes_at() {
    std::lock_guard lock(changes_mutex_);
    return changes_at_;
  }

  TrafficLog traffic;

 private:
  const RouteTopology& topology_;
  const uint8_t turn_mode_;
  const bool relay_over_tcp_;
  testing::SignalWorker worker_;
  testing::StateLog offerer_states_;
  testing::StateLog answerer_states_;
  std::weak_ptr<IceTransport> offerer_weak_;
  std::weak_ptr<IceTransport> answerer_weak_;
  std::shared_ptr<IceTransport> offerer_;
  std::shared_ptr<IceTransport> answerer_;
  std::mutex changes_mutex_;
  std::vector<size_t> changes_at_;
};

struct RouteCase {
  const char* name;
  Topology topology;
  uint8_t turn_mode;    // 0 none, 1 relay and direct paths, 2 relay only over UDP, 4 relay only
  bool relay_over_tcp;  // the relay entry is TURN over TCP
  bool block_direct;    // the router drops what it forwards between the peers
  SorvaneTraversalMode route;
  int32_t host_direct;
  // The offerer's own relay's transport; null where ICE may pick a pair
  // whose relayed candidate is the answerer's (then it is empty).
  const char* relay_transport;
};

void PrintTo(const RouteCase& row, std::ostream* out) { *out << row.name; }

const RouteCase kRouteCases[] = {
    {"HostDirect", Topology::kOneLink, 0, false, false, 0, 1, ""},
    {"DirectThroughRouter", Topology::kRouted, 1, false, false, 0, 0, ""},
    {"RelayWhenTheDirectPathIsBlocked", Topology::kRouted, 1, false, true, 1, 0, nullptr},
    {"RelayOnly", Topology::kRouted, 2, false, false, 1, 0, "UDP"},
    // A mode that takes UDP and TCP relays reports the one the candidate uses.
    {"RelayOnlyOverTcp", Topology::kRouted, 4, true, false, 1, 0, "TCP"},
};

class IceTransportRouteTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override {
    const std::string problem = testing::NamespaceSupportProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    const std::string coturn = testing::CoturnProblem();
    if (!coturn.empty()) FAIL() << coturn;
  }
};

TEST_P(IceTransportRouteTest, TrafficReportNamesTheRouteTaken) {
  const RouteCase& row = GetParam();
  RouteTopology topology(row.topology);
  ASSERT_TRUE(topology.ok());
  if (row.block_direct) {
    ASSERT_TRUE(topology.router()->Nft(kBlockDirect));
  }
  RouteSessions sessions(topology, row.turn_mode, row.relay_over_tcp);
  ASSERT_NO_FATAL_FAILURE(sessions.Connect());

  EXPECT_EQ(sessions.offerer().route(), row.route);
  EXPECT_EQ(sessions.answerer().route(), row.route);
  const auto controller = sessions.offerer().controller();
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->relay_path_state(), row.route);
  EXPECT_EQ(controller->host_direct_state(), row.host_direct);

  // A periodic record, once a round trip has been measured.
  const auto entry = sessions.traffic.WaitFor(0, 10s, HasRtt);
  ASSERT_TRUE(entry) << "no traffic record with a round trip";
  EXPECT_EQ(entry->route, row.route);
  if (row.relay_transport) {
    EXPECT_EQ(entry->relay_transport, row.relay_transport);
  } else {
    EXPECT_TRUE(entry->relay_transport.empty() || entry->relay_transport == "UDP") << entry->relay_transport;
  }
  // Endpoint texts only for a path without relay.
  const std::string prefix = row.topology == Topology::kOneLink ? "10.117.0." : "10.117.";
  if (row.route == 0) {
    EXPECT_TRUE(entry->local_endpoint.starts_with(prefix)) << entry->local_endpoint;
    EXPECT_TRUE(entry->remote_endpoint.starts_with(prefix)) << entry->remote_endpoint;
  } else {
    EXPECT_EQ(entry->local_endpoint, "");
    EXPECT_EQ(entry->remote_endpoint, "");
  }
  const double relay_round_trip = 2.0 * std::chrono::duration<double, std::milli>(kRelayDelay).count();
  std::printf("%s: route %d, rtt %.1f ms\n", row.name, entry->route, entry->rtt_ms);
  if (row.route == 1) {
    // Twice the relay's one-way delay, plus what the machine adds.
    EXPECT_GE(entry->rtt_ms, 0.9 * relay_round_trip);
    EXPECT_LE(entry->rtt_ms, relay_round_trip + 40.0);
  } else {
    EXPECT_LT(entry->rtt_ms, relay_round_trip / 2);
  }
  // Reported once a second.
  const auto third = sessions.traffic.WaitFor(0, 5s, HasRtt, 3);
  ASSERT_TRUE(third);
  const double seconds = std::chrono::duration<double>(third->at - entry->at).count();
  EXPECT_GT(seconds, 1.5);
  EXPECT_LT(seconds, 2.6);
}

INSTANTIATE_TEST_SUITE_P(Routes, IceTransportRouteTest, ::testing::ValuesIn(kRouteCases),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// Relayed while the router drops the direct datagrams; once it lets them
// through, the session moves to the direct path without restarting and
// reports the change at once. With `both_sides` the answerer must follow and
// the round trip then be measured on the direct path.
void RunRelayUpgrade(bool both_sides) {
  RouteTopology topology(Topology::kRouted);
  ASSERT_TRUE(topology.ok());
  ASSERT_TRUE(topology.router()->Nft(kBlockDirect));
  RouteSessions sessions(topology, 1);
  ASSERT_NO_FATAL_FAILURE(sessions.Connect());
  ASSERT_EQ(sessions.offerer().route(), 1);
  const auto relayed = sessions.traffic.WaitFor(0, 10s, HasRtt);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->route, 1);
  const size_t changes_before = sessions.changes_at().size();

  ASSERT_TRUE(topology.router()->Nft("delete table inet routeblock\n"));
  // The agent retries the failed direct pairs every few seconds.
  ASSERT_TRUE(brennvale::testing::WaitUntil(25s, [&] { return sessions.offerer().route() == 0; }, 20ms));
  const std::vector<size_t> changes = sessions.changes_at();
  ASSERT_GT(changes.size(), changes_before);
  // The record that follows the change is the change's own, sent before
  // any periodic one: no counters and no round trip yet.
  const auto change = sessions.traffic.WaitFor(changes.back(), 2s, [](const TrafficLog::Entry&) { return true; });
  ASSERT_TRUE(change);
  EXPECT_EQ(change->route, 0);
  EXPECT_EQ(change->relay_transport, "");
  EXPECT_TRUE(change->local_endpoint.starts_with("10.117.1.2:")) << change->local_endpoint;
  EXPECT_TRUE(change->remote_endpoint.starts_with("10.117.2.2:")) << change->remote_endpoint;
  EXPECT_LT(change->rtt_ms, 0);
  EXPECT_EQ(change->outbound_packets, 0u);
  EXPECT_EQ(sessions.offerer().controller()->relay_path_state(), 0);
  EXPECT_EQ(sessions.offerer().controller()->host_direct_state(), 0);
  if (!both_sides) return;

  EXPECT_TRUE(brennvale::testing::WaitUntil(10s, [&] { return sessions.answerer().route() == 0; }, 20ms));
  // The first periodic record may still average samples of the second
  // before the change; the one after it has only the direct path's.
  const double relay_round_trip = 2.0 * std::chrono::duration<double, std::milli>(kRelayDelay).count();
  const auto direct = sessions.traffic.WaitFor(changes.back() + 1, 10s, HasRtt, 2);
  ASSERT_TRUE(direct) << "no round trip measured after the change";
  EXPECT_EQ(direct->route, 0);
  EXPECT_LT(direct->rtt_ms, relay_round_trip / 2) << "the round trip still crosses the relay";
}

TEST_F(IceTransportRouteTest, RelayGivesWayToTheDirectPathWithAReportOnTheChange) { RunRelayUpgrade(false); }

// The direct TCP connections that were blocked complete once the router
// lets them through, and the controlling side may nominate such a pair: the
// controlled side must still hold its failed pair for it (the library keeps
// failed direct pairs through the window) or it stays on the relay and each
// side drops the other's RTCP as not from the selected pair.
TEST_F(IceTransportRouteTest, BothSidesLeaveTheRelayAndTheRoundTripFollows) { RunRelayUpgrade(true); }

}  // namespace
}  // namespace sorvane
