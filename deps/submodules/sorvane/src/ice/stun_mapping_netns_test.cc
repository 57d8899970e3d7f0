// NAT analysis of the ICE agent against real STUN answers: an agent behind an
// nftables NAT router gathers from three coturn servers and classifies its
// mapping; a public peer guesses the ports of that NAT from its
// server-reflexive candidates.

#include <agent.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "ice/ice_agent.h"
#include "ice/remote_candidate.h"
#include "ice/sdp_attributes.h"
#include "ice/testing/ice_test_peer.h"
#include "ice/testing/network_namespace.h"
#include "ice/testing/raw_nice_agent.h"
#include "testing/text_pattern.h"

namespace sorvane {
namespace {

using testing::IceTestPeer;
using testing::IceTestPeerOptions;
using testing::NetworkNamespace;
using brennvale::testing::TextPattern;

constexpr int kReady = 4;
constexpr char kClient[] = "10.54.0.2";
constexpr char kPublic[] = "203.0.113.1";  // the router's outside address
constexpr char kPeer[] = "203.0.113.10";
constexpr uint16_t kStunPort = 3478;
const char* const kStunServers[] = {"203.0.113.2", "203.0.113.3", "203.0.113.4"};

class StunMappingNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::KernelHasNetworkNamespaces()) return;
    problem_ = testing::CoturnNamespaceProblem();
    if (!problem_.empty()) return;
    client_ = std::make_unique<NetworkNamespace>("svsmc");
    router_ = std::make_unique<NetworkNamespace>("svsmr");
    server_ = std::make_unique<NetworkNamespace>("svsms");
    bool built = client_->ok() && router_->ok() && server_->ok() &&
                 testing::LinkNamespaces(*client_, "lan0", std::string(kClient) + "/24", *router_, "lan1",
                                         "10.54.0.1/24") &&
                 testing::LinkNamespaces(*router_, "wan0", std::string(kPublic) + "/24", *server_, "wan1",
                                         std::string(kStunServers[0]) + "/24") &&
                 client_->Ip({"route", "add", "default", "via", "10.54.0.1"}) &&
                 router_->Sysctl("net.ipv4.ip_forward", "1");
    for (const char* address : {kStunServers[1], kStunServers[2], kPeer}) {
      built = built && server_->Ip({"addr", "add", std::string(address) + "/24", "dev", "wan1"});
    }
    if (!built) {
      problem_ = "could not build the NAT namespaces";
      return;
    }
    for (const char* address : kStunServers) {
      stun_.push_back(std::make_unique<testing::CoturnServer>(*server_, address, kStunPort, "bv", "secret", true));
      if (!stun_.back()->WaitReady()) problem_ = "coturn did not start";
    }
  }
  static void TearDownTestSuite() {
    stun_.clear();
    server_.reset();
    router_.reset();
    client_.reset();
  }
  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    ASSERT_TRUE(problem_.empty()) << problem_;
  }

  // Plain masquerade keeps a socket's port for every destination; a fully
  // random one gives each destination a port of its own.
  static bool UseNat(bool fully_random) {
    return router_->Nft(std::string("flush ruleset\ntable ip nat {\n chain postrouting {\n"
                                    "  type nat hook postrouting priority 100;\n  oifname \"wan0\" masquerade") +
                        (fully_random ? " fully-random" : "") + "\n }\n}\n");
  }

  static IceTestPeerOptions ClientOptions(size_t stun_servers) {
    IceTestPeerOptions options;
    options.controlling = true;
    options.local_addresses = {kClient};
    std::vector<IceServer> servers;
    for (size_t i = 0; i < stun_servers; ++i) servers.push_back({kStunServers[i], kStunPort, false, false, "", "", 0});
    options.config = testing::FreshConfiguration(servers);
    return options;
  }

  static std::string problem_;
  static std::unique_ptr<NetworkNamespace> client_;
  static std::unique_ptr<NetworkNamespace> router_;
  static std::unique_ptr<NetworkNamespace> server_;
  static std::vector<std::unique_ptr<testing::CoturnServer>> stun_;
};

std::string StunMappingNetnsTest::problem_;
std::unique_ptr<NetworkNamespace> StunMappingNetnsTest::client_;
std::unique_ptr<NetworkNamespace> StunMappingNetnsTest::router_;
std::unique_ptr<NetworkNamespace> StunMappingNetnsTest::server_;
std::vector<std::unique_ptr<testing::CoturnServer>> StunMappingNetnsTest::stun_;

int CountMatching(LogCapture& log, const TextPattern& pattern) {
  int count = 0;
  for (const LogCapture::Line& line : log.Lines()) count += pattern.Found(line.text) ? 1 : 0;
  return count;
}

TEST_F(StunMappingNetnsTest, SamplesOfRealBindingAnswersClassifyTheNat) {
  struct Case {
    const char* name;
    bool fully_random;
    const char* verdict;  // of the third sample
  };
  const Case cases[] = {
      {"port-preserving masquerade", false, "mapping=endpoint-independent port_pattern=stable step=0"},
      {"port per destination", true, "mapping=destination-dependent port_pattern=irregular-observed step=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(UseNat(c.fully_random));
    LogCapture log;
    IceTestPeer client(ClientOptions(3));
    bool gathered = false;
    client_->Run([&] { gathered = client.Create() == 0 && client.GatherAndWait(std::chrono::seconds(15)); });
    ASSERT_TRUE(gathered);
    ASSERT_TRUE(log.WaitFor("samples=3 "));
    log.Sync();
    EXPECT_EQ(CountMatching(log, TextPattern("ICE STUN sample: sequence=[1-3] samples=[1-3] ")), 3);
    EXPECT_EQ(CountMatching(log, TextPattern("ICE STUN sample: sequence=[1-3] samples=1 "
                                            "mapping=insufficient-samples port_pattern=unknown step=0$")),
              1);
    EXPECT_EQ(CountMatching(log, TextPattern(std::string("ICE STUN sample: sequence=[1-3] samples=3 ") + c.verdict +
                                            "$")),
              1);
    client.agent().Stop();
  }
}

TEST_F(StunMappingNetnsTest, WithoutAStunServerListNoSamplesAreTaken) {
  ASSERT_TRUE(UseNat(true));
  LogCapture log;
  IceTestPeerOptions options = ClientOptions(2);
  options.environment.library = MakeStockNiceLibrary();
  IceTestPeer client(options);
  bool gathered = false;
  client_->Run([&] { gathered = client.Create() == 0 && client.GatherAndWait(std::chrono::seconds(15)); });
  ASSERT_TRUE(gathered);
  // The single server answered: its mapping is a candidate, yet no sample.
  EXPECT_NE(client.Description().find(std::string(kPublic) + " "), std::string::npos);
  log.Sync();
  EXPECT_EQ(log.Count("libnice lacks multi-STUN support"), 1);
  EXPECT_EQ(log.Count("ICE STUN sample"), 0);
}

// Server-reflexive UDP candidate lines of the description, each once.
std::vector<std::string> SrflxLines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  ForEachSdpLine(sdp, [&](std::string_view line) {
    if (line.starts_with("a=candidate:") && line.find(" UDP ") != std::string_view::npos &&
        line.find(" typ srflx ") != std::string_view::npos &&
        seen.insert(std::string(line)).second) {
      lines.emplace_back(line);
    }
  });
  return lines;
}

std::string WithoutLines(const std::string& sdp, const std::vector<std::string>& drop) {
  std::string out;
  ForEachSdpLine(sdp, [&](std::string_view line) {
    for (const std::string& d : drop) {
      if (line == d) return;
    }
    out.append(line);
    out.push_back('\n');
  });
  return out;
}

struct Remote {
  std::string foundation;
  std::string address;
  uint16_t port;
  guint32 priority;
};

std::vector<Remote> PredictedRemotes(IceAgent& agent) {
  std::vector<Remote> out;
  GSList* list = nice_agent_get_remote_candidates(agent.nice_agent(), agent.stream_id(), 1);
  for (GSList* item = list; item; item = item->next) {
    const auto* c = static_cast<const NiceCandidate*>(item->data);
    if (std::string_view(c->foundation).starts_with("px-")) {
      out.push_back({c->foundation, testing::NiceAddressText(c->addr),
                     static_cast<uint16_t>(nice_address_get_port(&c->addr)), c->priority});
    }
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return out;
}

// The field after "UDP" in a candidate line.
guint32 LinePriority(const std::string& line) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos <= line.size() && fields.size() < 4) {
    const size_t end = line.find(' ', pos);
    fields.push_back(line.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return fields.size() == 4 ? static_cast<guint32>(std::stoul(fields[3])) : 0;
}

TEST_F(StunMappingNetnsTest, PeerGuessesTheNatsNextPortsOnlyWhileNotDirect) {
  struct Case {
    const char* name;
    bool offer_enhancement;
    bool connect_first;
    bool predicts;
  };
  const Case cases[] = {
      {"negotiated, no pair yet", true, false, true},
      {"not negotiated", false, false, false},
      {"direct pair selected", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(UseNat(true));
    LogCapture log;
    IceTestPeer client(ClientOptions(2));
    IceTestPeerOptions peer_options;
    peer_options.local_addresses = {kPeer};
    IceTestPeer peer(peer_options);
    bool started = false;
    client_->Run([&] { started = client.Create() == 0 && client.GatherAndWait(std::chrono::seconds(15)); });
    ASSERT_TRUE(started);
    server_->Run([&] { started = peer.Create() == 0 && peer.GatherAndWait(); });
    ASSERT_TRUE(started);

    const std::string offer = client.Description();
    // One socket, two servers, two ports of the NAT.
    const std::vector<std::string> srflx = SrflxLines(offer);
    ASSERT_EQ(srflx.size(), 2u) << offer;
    std::vector<std::string> drop = srflx;
    if (!c.offer_enhancement) drop.emplace_back(kP2pEnhancementLine);
    ASSERT_EQ(peer.agent().SetRemoteSdp(WithoutLines(offer, drop)), 0);
    EXPECT_EQ(peer.agent().direct_path_enhancement_negotiated(), c.offer_enhancement);
    if (c.connect_first) {
      ASSERT_EQ(client.agent().SetRemoteSdp(peer.Description()), 0);
      ASSERT_EQ(client.agent().SetRemoteCandidateGatheringDone(), 0);
      ASSERT_TRUE(peer.WaitForState(kReady, std::chrono::seconds(20)));
    }
    for (const std::string& line : srflx) ASSERT_EQ(peer.agent().AddRemoteCandidate(line), 0) << line;
    log.Sync();
    const std::vector<Remote> predicted = PredictedRemotes(peer.agent());
    if (!c.predicts) {
      EXPECT_TRUE(predicted.empty());
      EXPECT_EQ(log.Count("predicted remote candidates"), 0);
      continue;
    }
    // Two observations have no step: one to four ports either side of the
    // latest, never the earlier one.
    const uint16_t first = CandidatePort(srflx[0]).value_or(0);
    const uint16_t latest = CandidatePort(srflx[1]).value_or(0);
    std::set<uint16_t> expected;
    for (int offset : {1, -1, 2, -2, 3, -3, 4, -4}) {
      const int port = latest + offset;
      if (port >= 1024 && port <= 65535 && port != first) expected.insert(static_cast<uint16_t>(port));
    }
    std::set<uint16_t> ports;
    for (const Remote& r : predicted) {
      EXPECT_EQ(r.address, kPublic);
      EXPECT_EQ(r.foundation, "px-" + std::to_string(r.port));
      EXPECT_EQ(r.priority, LinePriority(srflx[1]) - 256);
      ports.insert(r.port);
    }
    EXPECT_EQ(ports, expected);
    EXPECT_EQ(log.Count("ICE added " + std::to_string(expected.size()) +
                        " predicted remote candidates for authenticated checks"),
              1);
  }
}

}  // namespace
}  // namespace sorvane
