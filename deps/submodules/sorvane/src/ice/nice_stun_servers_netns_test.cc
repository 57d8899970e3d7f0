// Our libnice build gathers against a list of STUN servers (real coturn
// behind an nftables NAT router that maps every destination to its own
// port) and reports each mapping; with a direct peer it refuses every other
// remote candidate and inbound datagram inside the library.

#include <agent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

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

constexpr char kClient[] = "10.52.0.1";
constexpr char kPublic[] = "198.51.100.1";  // the router's outside address
constexpr char kStunA[] = "198.51.100.2";
constexpr char kStunB[] = "198.51.100.3";
constexpr uint16_t kStunPort = 3478;

std::string ServerAddress(int n) { return "198.51.100." + std::to_string(n); }

class NiceStunServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::KernelHasNetworkNamespaces()) return;
    client_ = std::make_unique<NetworkNamespace>("svstc");
    router_ = std::make_unique<NetworkNamespace>("svstr");
    server_ = std::make_unique<NetworkNamespace>("svsts");
    bool built = client_->ok() && router_->ok() && server_->ok() &&
                 testing::LinkNamespaces(*client_, "lan0", std::string(kClient) + "/24", *router_, "lan1",
                                         "10.52.0.254/24") &&
                 testing::LinkNamespaces(*router_, "wan0", std::string(kPublic) + "/24", *server_, "wan1",
                                         ServerAddress(2) + "/24") &&
                 client_->Ip({"route", "add", "default", "via", "10.52.0.254"}) &&
                 router_->Sysctl("net.ipv4.ip_forward", "1") &&
                 // A new port per destination: two servers see two mappings of one IP.
                 router_->Nft("table ip nat {\n chain postrouting {\n  type nat hook postrouting priority 100;\n"
                              "  oifname \"wan0\" masquerade fully-random\n }\n}\n");
    for (int n = 3; built && n <= 11; ++n) built = server_->Ip({"addr", "add", ServerAddress(n) + "/24", "dev", "wan1"});
    ASSERT_TRUE(built) << "could not build the namespaces: " << testing::NamespaceSupportProblem();
    stun_a_ = std::make_unique<testing::CoturnServer>(*server_, kStunA, kStunPort, "bv", "secret", true);
    stun_b_ = std::make_unique<testing::CoturnServer>(*server_, kStunB, kStunPort, "bv", "secret", true);
    ASSERT_TRUE(stun_a_->WaitReady() && stun_b_->WaitReady()) << "coturn did not start";
  }
  static void TearDownTestSuite() {
    stun_b_.reset();
    stun_a_.reset();
    server_.reset();
    router_.reset();
    client_.reset();
  }
  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
  }

  // Gathers once from the client with the given STUN settings.
  struct Result {
    std::vector<testing::StunMappingReport> mappings;
    std::vector<uint16_t> srflx_ports;
    size_t relayed = 0;
  };
  // With `hosts`, the lookups of this gathering see it as /etc/hosts: the
  // thread (and the resolver threads it starts) get a mount namespace of
  // their own with the file bound over it.
  // With `udp_relay`, server A is also the component's TURN server over UDP.
  static Result Gather(const char* stun_servers, const char* stun_server, const std::string& hosts = {},
                       bool udp_relay = false) {
    Result result;
    std::filesystem::path hosts_path;
    if (!hosts.empty()) {
      hosts_path = std::filesystem::temp_directory_path() / ("bv_hosts_" + std::to_string(getpid()));
      std::ofstream(hosts_path) << hosts;
    }
    client_->Run([&] {
      if (!hosts_path.empty()) {
        ASSERT_EQ(unshare(CLONE_FS | CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount(hosts_path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
      }
      RawNiceAgent agent;
      if (stun_servers) g_object_set(agent.get(), "stun-servers", stun_servers, nullptr);
      if (stun_server) g_object_set(agent.get(), "stun-server", stun_server, nullptr);
      // Unanswered requests give up quickly.
      g_object_set(agent.get(), "stun-initial-timeout", 200u, "stun-max-retransmissions", 2u, nullptr);
      ASSERT_TRUE(agent.AddLocalAddress(kClient));
      ASSERT_NE(agent.AddStream(), 0u);
      if (udp_relay) {
        ASSERT_TRUE(nice_agent_set_relay_info(agent.get(), agent.stream(), 1, kStunA, kStunPort, "bv", "secret",
                                              NICE_RELAY_TYPE_TURN_UDP));
      }
      ASSERT_TRUE(agent.Gather(std::chrono::seconds(15)));
      result.mappings = agent.mappings();
      std::vector<NiceCandidate*> candidates = agent.LocalCandidates();
      for (NiceCandidate* candidate : candidates) {
        if (candidate->type == NICE_CANDIDATE_TYPE_RELAYED) ++result.relayed;
        if (candidate->type != NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE) continue;
        EXPECT_EQ(testing::NiceAddressText(candidate->addr), kPublic);
        result.srflx_ports.push_back(static_cast<uint16_t>(nice_address_get_port(&candidate->addr)));
      }
      RawNiceAgent::Free(candidates);
    });
    if (!hosts_path.empty()) std::filesystem::remove(hosts_path);
    return result;
  }

  static std::unique_ptr<NetworkNamespace> client_;
  static std::unique_ptr<NetworkNamespace> router_;
  static std::unique_ptr<NetworkNamespace> server_;
  static std::unique_ptr<testing::CoturnServer> stun_a_;
  static std::unique_ptr<testing::CoturnServer> stun_b_;
};

std::unique_ptr<NetworkNamespace> NiceStunServersTest::client_;
std::unique_ptr<NetworkNamespace> NiceStunServersTest::router_;
std::unique_ptr<NetworkNamespace> NiceStunServersTest::server_;
std::unique_ptr<testing::CoturnServer> NiceStunServersTest::stun_a_;
std::unique_ptr<testing::CoturnServer> NiceStunServersTest::stun_b_;

TEST_F(NiceStunServersTest, EveryMappingIsReportedAndAListKeepsThemAll) {
  struct Case {
    const char* name;
    const char* stun_servers;
    const char* stun_server;
    size_t reports;
    size_t candidates;
  };
  const std::string both = std::string(" ") + kStunA + " ;" + kStunB + ":3478 ";
  const std::string comma = std::string(kStunA) + "," + kStunB;
  const Case cases[] = {
      {"list", both.c_str(), nullptr, 2, 2},
      // Two entries in the old property: both asked, the second mapping is
      // redundant there.
      {"stun-server", nullptr, comma.c_str(), 2, 1},
      {"empty list wins", "", kStunA, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = Gather(c.stun_servers, c.stun_server);
    ASSERT_EQ(result.mappings.size(), c.reports);
    EXPECT_EQ(result.srflx_ports.size(), c.candidates);
    std::vector<std::string> servers;
    for (size_t i = 0; i < result.mappings.size(); ++i) {
      const testing::StunMappingReport& m = result.mappings[i];
      EXPECT_EQ(m.type, NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE);
      EXPECT_EQ(m.transport, NICE_CANDIDATE_TRANSPORT_UDP);
      EXPECT_EQ(m.mapped, kPublic);
      EXPECT_EQ(m.base, kClient);
      EXPECT_EQ(m.server_port, kStunPort);
      servers.push_back(m.server);
    }
    if (result.mappings.size() == 2) {
      EXPECT_NE(result.mappings[0].mapped_port, result.mappings[1].mapped_port);
      std::sort(servers.begin(), servers.end());
      EXPECT_EQ(servers, (std::vector<std::string>{kStunA, kStunB}));
      // Every new agent numbers from 1; the two requests got 1 and 2, in
      // whichever order their answers came back.
      std::vector<unsigned> seqs = {result.mappings[0].binding_seq, result.mappings[1].binding_seq};
      std::sort(seqs.begin(), seqs.end());
      EXPECT_EQ(seqs, (std::vector<unsigned>{1, 2}));
    }
  }
}

TEST_F(NiceStunServersTest, NamesResolveThroughTheHostsFile) {
  const std::string hosts = std::string("127.0.0.1 localhost\n") + kStunA + " stun-a.bv.test\n" + kStunB +
                            " stun-b.bv.test\n";
  const Result result = Gather("stun-a.bv.test:3478; stun-b.bv.test", nullptr, hosts);
  ASSERT_EQ(result.mappings.size(), 2u);
  std::vector<std::string> servers = {result.mappings[0].server, result.mappings[1].server};
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::string>{kStunA, kStunB}));
  EXPECT_EQ(result.srflx_ports.size(), 2u);
}

// A UDP relay shares the host socket with the server-reflexive requests;
// their cookie-less answers still reach their own discoveries, from the
// relay's server and from the other one.
TEST_F(NiceStunServersTest, AUdpRelayOnTheHostSocketKeepsEveryMapping) {
  const std::string both = std::string(kStunA) + ";" + kStunB;
  const auto start = std::chrono::steady_clock::now();
  const Result result = Gather(both.c_str(), nullptr, {}, true);
  EXPECT_EQ(result.relayed, 1u);
  ASSERT_EQ(result.mappings.size(), 2u);
  std::vector<std::string> servers = {result.mappings[0].server, result.mappings[1].server};
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::string>{kStunA, kStunB}));
  EXPECT_EQ(result.srflx_ports.size(), 2u);
  // Answered, not given up on: the retransmissions alone take 600 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

TEST_F(NiceStunServersTest, OnlyTheFirstEightEntriesAreAsked) {
  // Entries 3 to 10 point at plain listeners: only 3 to 8 may hear a request.
  std::vector<std::unique_ptr<brennvale::testing::UdpSocket>> listeners;
  std::string list = std::string(kStunA) + ", " + kStunB;
  for (int n = 4; n <= 11; ++n) {
    listeners.push_back(std::make_unique<brennvale::testing::UdpSocket>(*server_, ServerAddress(n), kStunPort));
    ASSERT_TRUE(listeners.back()->ok());
    list += (n % 2 ? ";" : ",") + ServerAddress(n);
  }
  const Result result = Gather(list.c_str(), nullptr);
  EXPECT_EQ(result.mappings.size(), 2u);
  // Gathering is done, so every request the agent makes has been sent.
  for (size_t i = 0; i < listeners.size(); ++i) {
    const bool asked = i < 6;
    SCOPED_TRACE(ServerAddress(static_cast<int>(i) + 4));
    const auto datagram = listeners[i]->Receive(asked ? std::chrono::seconds(2) : std::chrono::milliseconds(300));
    EXPECT_EQ(!datagram.payload.empty(), asked);
  }
}

// Every server is asked at once, and the first answer of the socket ends the
// gathering: seven silent servers neither delay the requests to the others
// nor hold the gathering until they time out.
TEST_F(NiceStunServersTest, AllServersAreAskedAtOnceAndTheFirstAnswerDecides) {
  std::vector<std::unique_ptr<brennvale::testing::UdpSocket>> silent;
  std::string list;
  for (int n = 4; n <= 10; ++n) {
    silent.push_back(std::make_unique<brennvale::testing::UdpSocket>(*server_, ServerAddress(n), kStunPort));
    ASSERT_TRUE(silent.back()->ok());
    list += ServerAddress(n) + ",";
  }
  list += kStunA;  // the only one that answers, listed last
  const auto start = std::chrono::steady_clock::now();
  const Result result = Gather(list.c_str(), nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(result.mappings.size(), 1u);
  EXPECT_EQ(result.mappings[0].server, kStunA);
  EXPECT_EQ(result.srflx_ports.size(), 1u);
  // Before the silent servers' first retransmission (200 ms).
  EXPECT_LT(took, std::chrono::milliseconds(200));
  for (size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(ServerAddress(static_cast<int>(i) + 4));
    EXPECT_FALSE(silent[i]->Receive(std::chrono::seconds(2)).payload.empty());
  }
}

// Two agents on one link, and an intruder at another address of the peer's
// namespace that knows the agent's credentials and candidates.
class NiceDirectPeerTest : public ::testing::Test {
 protected:
  static constexpr const char* kAgent = "10.61.0.1";
  static constexpr const char* kPeer = "10.61.0.2";
  static constexpr const char* kIntruder = "10.61.0.3";

  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    a_ = std::make_unique<NetworkNamespace>("svdpa");
    b_ = std::make_unique<NetworkNamespace>("svdpb");
    ASSERT_TRUE(a_->ok() && b_->ok() &&
                testing::LinkNamespaces(*a_, "dp0", std::string(kAgent) + "/24", *b_, "dp1",
                                        std::string(kPeer) + "/24") &&
                b_->Ip({"addr", "add", std::string(kIntruder) + "/24", "dev", "dp1"}) &&
                // What the agent's namespace sends to each of them, and what
                // reaches it from the intruder.
                a_->Nft("table inet cap {\n counter to_peer {}\n counter to_intruder {}\n"
                        " counter from_intruder {}\n"
                        " chain out {\n  type filter hook output priority 0;\n"
                        "  ip daddr " + std::string(kPeer) + " counter name \"to_peer\"\n"
                        "  ip daddr " + std::string(kIntruder) + " counter name \"to_intruder\"\n }\n"
                        " chain in {\n  type filter hook input priority 0;\n"
                        "  ip saddr " + std::string(kIntruder) + " counter name \"from_intruder\"\n }\n}\n"))
        << testing::NamespaceSupportProblem();
  }

  uint64_t Packets(const std::string& counter) const {
    const long packets = a_->NftCounterPackets("cap", counter);
    return packets < 0 ? ~uint64_t{0} : static_cast<uint64_t>(packets);
  }

  std::unique_ptr<NetworkNamespace> a_;
  std::unique_ptr<NetworkNamespace> b_;
};

TEST_F(NiceDirectPeerTest, OnlyTheDirectPeerIsCheckedAnsweredOrLearnt) {
  std::unique_ptr<RawNiceAgent> agent, peer, intruder;
  a_->Run([&] {
    agent = std::make_unique<RawNiceAgent>();
    g_object_set(agent->get(), "controlling-mode", TRUE, "direct-peer-address", kPeer, nullptr);
    ASSERT_TRUE(agent->AddLocalAddress(kAgent));
    ASSERT_NE(agent->AddStream(), 0u);
    ASSERT_TRUE(agent->Gather());
  });
  b_->Run([&] {
    peer = std::make_unique<RawNiceAgent>();
    intruder = std::make_unique<RawNiceAgent>();
    g_object_set(peer->get(), "controlling-mode", FALSE, nullptr);
    g_object_set(intruder->get(), "controlling-mode", FALSE, nullptr);
    ASSERT_TRUE(peer->AddLocalAddress(kPeer) && intruder->AddLocalAddress(kIntruder));
    ASSERT_NE(peer->AddStream(), 0u);
    ASSERT_NE(intruder->AddStream(), 0u);
    ASSERT_TRUE(peer->Gather() && intruder->Gather());
  });
  ASSERT_TRUE(agent && peer && intruder);

  // The library refuses the intruder's candidate; the peer's goes in.
  EXPECT_EQ(intruder->IntroduceTo(*agent), -1);
  EXPECT_EQ(peer->IntroduceTo(*agent), 1);
  EXPECT_EQ(agent->IntroduceTo(*peer), 1);
  EXPECT_EQ(agent->IntroduceTo(*intruder), 1);

  const auto pump_all = [&] {
    agent->Pump();
    peer->Pump();
    intruder->Pump();
  };
  // Positive controls: the peer connects, and several of the intruder's
  // checks reach the agent's namespace (each would be answered at once).
  ASSERT_TRUE(brennvale::testing::WaitUntil(std::chrono::seconds(30), [&] {
    pump_all();
    return agent->state() == NICE_COMPONENT_STATE_READY && peer->state() == NICE_COMPONENT_STATE_READY &&
           Packets("from_intruder") >= 3;
  })) << "agent " << agent->state() << " peer " << peer->state() << " intruder checks " << Packets("from_intruder");
  pump_all();
  EXPECT_GT(Packets("to_peer"), 0u);
  EXPECT_GT(Packets("from_intruder"), 0u);
  // Failing closed: not one answer or check went to the intruder, and it
  // never became a peer-reflexive remote candidate.
  EXPECT_EQ(Packets("to_intruder"), 0u);
  for (const std::string& learnt : agent->learnt_remotes()) EXPECT_NE(learnt, kIntruder);
  GSList* remotes = nice_agent_get_remote_candidates(agent->get(), agent->stream(), 1);
  for (GSList* item = remotes; item; item = item->next) {
    EXPECT_EQ(testing::NiceAddressText(static_cast<NiceCandidate*>(item->data)->addr), kPeer);
  }
  g_slist_free_full(remotes, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
}

TEST(NiceDirectPeerCandidatesTest, OnlyHostUdpCandidatesOfComponentOneAtThePeersIpAreTaken) {
  struct Case {
    const char* name;
    const char* direct_peer;
    std::vector<const char*> lines;  // remote candidates, in order
    guint component;
    int expected;
  };
  const Case cases[] = {
      {"host at the peer, any port", "192.0.2.7", {"a=candidate:1 1 UDP 2130706431 192.0.2.7 41000 typ host"}, 1, 1},
      {"server-reflexive", "192.0.2.7",
       {"a=candidate:2 1 UDP 1694498815 192.0.2.7 41000 typ srflx raddr 10.0.0.1 rport 5000"}, 1, -1},
      {"other IP", "192.0.2.7", {"a=candidate:1 1 UDP 2130706431 192.0.2.8 41000 typ host"}, 1, -1},
      {"component 2", "192.0.2.7", {"a=candidate:1 2 UDP 2130706431 192.0.2.7 41000 typ host"}, 2, -1},
      {"matching then not", "192.0.2.7",
       {"a=candidate:1 1 UDP 2130706431 192.0.2.7 41000 typ host",
        "a=candidate:3 1 UDP 2130706431 192.0.2.9 41000 typ host"},
       1, -1},
      {"unusable peer text", "fe80::1", {"a=candidate:1 1 UDP 2130706431 fe80::1 41000 typ host"}, 1, -1},
      {"link-local peer with zone", "fe80::1%1", {"a=candidate:1 1 UDP 2130706431 fe80::1 41000 typ host"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawNiceAgent agent;
    g_object_set(agent.get(), "direct-peer-address", c.direct_peer, nullptr);
    const guint stream = nice_agent_add_stream(agent.get(), 2);
    ASSERT_NE(stream, 0u);
    GSList* list = nullptr;
    for (const char* line : c.lines) {
      NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(agent.get(), stream, line);
      ASSERT_NE(candidate, nullptr) << line;
      list = g_slist_append(list, candidate);
    }
    EXPECT_EQ(nice_agent_set_remote_candidates(agent.get(), stream, c.component, list), c.expected);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    GSList* remotes = nice_agent_get_remote_candidates(agent.get(), stream, c.component);
    const guint kept = g_slist_length(remotes);
    // A refused list keeps what came before the refusal.
    EXPECT_EQ(kept, c.expected > 0 ? 1u : (c.lines.size() == 2 ? 1u : 0u));
    for (GSList* item = remotes; item; item = item->next) {
      const auto* remote = static_cast<NiceCandidate*>(item->data);
      if (remote->addr.s.addr.sa_family == AF_INET6) { EXPECT_EQ(remote->addr.s.ip6.sin6_scope_id, 1u); }
    }
    g_slist_free_full(remotes, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
}

}  // namespace
}  // namespace sorvane
