// Our libnice build lends punch sockets to a hole-punch owner while a
// component is READY on a relay inside its relay-upgrade window: two agents
// on two links of a router that runs coturn, with every datagram the router
// forwards between them dropped unless a test lets one punch socket's port
// through. The punch runtime's agent port goes through the same calls.

#include <agent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ice/ice_library.h"
#include "ice/network_interfaces.h"
#include "ice/nice_punch_agent_port.h"
#include "ice/testing/network_namespace.h"
#include "ice/testing/raw_nice_agent.h"
#include "ice/testing/routed_coturn_test.h"

namespace sorvane {
namespace {

using testing::NetworkNamespace;
using testing::RawNiceAgent;

constexpr char kAgentA[] = "10.86.1.2";
constexpr char kAgentB[] = "10.86.2.2";
constexpr char kServer[] = "10.86.1.1";  // the router, where coturn listens
constexpr uint16_t kServerPort = 3478;
constexpr char kUser[] = "bv";
constexpr char kPassword[] = "punch-secret";
constexpr uint64_t kOwnerA = 7;
constexpr uint64_t kOwnerB = 9;

struct PunchSocketsNetwork {
  static constexpr const char* names[] = {"svpua", "svpur", "svpub"};
  static constexpr int subnet = 86;
  static constexpr uint16_t port = kServerPort;
  static constexpr const char* user = kUser;
  static constexpr const char* password = kPassword;
};

// Lets through what the router forwards to or from `port` only.
std::string AllowPortRule(uint16_t port) {
  const std::string p = std::to_string(port);
  return "table inet block {\n chain forward {\n  type filter hook forward priority 0;\n  udp sport " + p +
         " accept\n  udp dport " + p + " accept\n  drop\n }\n}\n";
}

// A probe (kind 0x20) or acknowledgement (0x21) as the punch protocol frames
// them: magic, version 1, kind, body length 20, then 72 bytes.
std::vector<uint8_t> Probe(uint8_t kind = 0x20, size_t length = 80) {
  std::vector<uint8_t> frame(length, 0x5a);
  const uint8_t header[] = {0xF3, 0x53, 0x50, 0x31, 0x01, kind, 0x00, 0x14};
  std::memcpy(frame.data(), header, std::min(sizeof header, length));
  return frame;
}

NiceAddress Address(const std::string& ip, uint16_t port) {
  NiceAddress address;
  nice_address_init(&address);
  nice_address_set_from_string(&address, ip.c_str());
  nice_address_set_port(&address, port);
  return address;
}

uint16_t PortOf(const NiceAddress& address) { return static_cast<uint16_t>(nice_address_get_port(&address)); }

struct PunchPacket {
  uint64_t owner = 0;
  uint64_t id = 0;
  std::string from;
  uint16_t from_port = 0;
  uint16_t base_port = 0;
  std::vector<uint8_t> bytes;
};

// Records "punch-packet" of one agent, connected through the library seam;
// emitted while the test pumps the agent.
class PunchPackets {
 public:
  explicit PunchPackets(NiceAgent* agent) : library_(MakeNiceLibrary()), agent_(agent) {
    handler_ = library_->ConnectPunchPackets(agent, &PunchPackets::On, this);
  }
  ~PunchPackets() { library_->DisconnectPunchPackets(agent_, handler_); }
  bool connected() const { return handler_ != 0; }
  PunchPackets(const PunchPackets&) = delete;
  PunchPackets& operator=(const PunchPackets&) = delete;

  const std::vector<PunchPacket>& packets() const { return packets_; }

 private:
  static void On(NiceAgent*, guint, guint component, guint64 owner, guint64 id, NiceCandidate* from,
                 GBytes* datagram, gpointer self) {
    PunchPacket packet;
    packet.owner = owner;
    packet.id = id;
    packet.from = testing::NiceAddressText(from->addr);
    packet.from_port = PortOf(from->addr);
    packet.base_port = PortOf(from->base_addr);
    gsize size = 0;
    const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(datagram, &size));
    packet.bytes.assign(data, data + size);
    if (component == 1) static_cast<PunchPackets*>(self)->packets_.push_back(packet);
  }

  const std::shared_ptr<IceLibrary> library_;
  NiceAgent* agent_;
  gulong handler_ = 0;
  std::vector<PunchPacket> packets_;
};

// Criticals of the "libnice" log domain while it lives.
class LibniceCriticals {
 public:
  LibniceCriticals()
      : handler_(g_log_set_handler("libnice", G_LOG_LEVEL_CRITICAL, &LibniceCriticals::On, this)) {}
  ~LibniceCriticals() { g_log_remove_handler("libnice", handler_); }
  LibniceCriticals(const LibniceCriticals&) = delete;
  LibniceCriticals& operator=(const LibniceCriticals&) = delete;
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static void On(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<LibniceCriticals*>(self)->messages_.emplace_back(message ? message : "");
  }
  guint handler_;
  std::vector<std::string> messages_;
};

class NicePunchSocketsTest : public testing::RoutedCoturnTest<PunchSocketsNetwork> {
 protected:
  void TearDown() override {
    a_packets_.reset();
    b_packets_.reset();
    a_agent_.reset();
    b_agent_.reset();
    OpenDirectPath();
  }

  // A controlling agent in A and a controlled one in B, made as the
  // session's agents are, with the given relay-upgrade window; both gather,
  // then learn each other's candidates.
  void Start(unsigned window_ms) {
    a_->Run([&] {
      a_agent_ = testing::GatheredSessionAgent(kAgentA, true, kServer, kServerPort, kUser, kPassword, window_ms);
    });
    b_->Run([&] {
      b_agent_ = testing::GatheredSessionAgent(kAgentB, false, kServer, kServerPort, kUser, kPassword, window_ms);
    });
    ASSERT_TRUE(a_agent_ && b_agent_);
    a_packets_ = std::make_unique<PunchPackets>(a_agent_->get());
    b_packets_ = std::make_unique<PunchPackets>(b_agent_->get());
    ASSERT_TRUE(a_packets_->connected() && b_packets_->connected());
    a_host_ = HostAddress(*a_agent_, kAgentA);
    b_host_ = HostAddress(*b_agent_, kAgentB);
    ASSERT_NE(PortOf(a_host_), 0);
    ASSERT_NE(PortOf(b_host_), 0);
  }
  void Introduce() {
    ASSERT_GT(a_agent_->IntroduceTo(*b_agent_), 0);
    ASSERT_GT(b_agent_->IntroduceTo(*a_agent_), 0);
  }
  void StartOnTheRelay(unsigned window_ms) {
    Start(window_ms);
    Introduce();
    ASSERT_TRUE(WaitBoth(std::chrono::seconds(20), [this] {
      return a_agent_->state() == NICE_COMPONENT_STATE_READY && b_agent_->state() == NICE_COMPONENT_STATE_READY &&
             a_agent_->SelectedPairRelayed() == true && b_agent_->SelectedPairRelayed() == true;
    })) << "A " << a_agent_->state() << " B " << b_agent_->state();
  }

  static NiceAddress LocalAddress(const RawNiceAgent& agent, const std::function<bool(const NiceCandidate&)>& match) {
    std::vector<NiceCandidate*> locals = agent.LocalCandidates();
    NiceAddress found;
    nice_address_init(&found);
    for (NiceCandidate* c : locals) {
      if (match(*c)) found = c->addr;
    }
    RawNiceAgent::Free(locals);
    return found;
  }
  static NiceAddress HostAddress(const RawNiceAgent& agent, const char* ip) {
    return LocalAddress(agent, [ip](const NiceCandidate& c) {
      return c.type == NICE_CANDIDATE_TYPE_HOST && c.transport == NICE_CANDIDATE_TRANSPORT_UDP &&
             testing::NiceAddressText(c.addr) == ip;
    });
  }
  static NiceAddress RelayedAddress(const RawNiceAgent& agent) {
    return LocalAddress(agent, [](const NiceCandidate& c) { return c.type == NICE_CANDIDATE_TYPE_RELAYED; });
  }

  bool WaitBoth(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    return brennvale::testing::WaitUntil(timeout, [&] {
      a_agent_->Pump();
      b_agent_->Pump();
      return done();
    });
  }

  // Runs `fn` in `ns` on a thread that owns the agent's context, as the
  // punch calls require; pool sockets belong to the namespace they are made in.
  static void AsOwner(const NetworkNamespace& ns, const RawNiceAgent& agent, const std::function<void()>& fn) {
    bool owned = false;
    ns.Run([&] {
      owned = g_main_context_acquire(agent.context());
      if (!owned) return;
      fn();
      g_main_context_release(agent.context());
    });
    ASSERT_TRUE(owned);
  }

  uint64_t OpenA(uint64_t owner, const NiceAddress& local, bool pool, NiceAddress* bound = nullptr) {
    NiceAddress out;
    nice_address_init(&out);
    uint64_t id = 0;
    AsOwner(*a_, *a_agent_, [&] {
      id = nice_agent_punch_open_v1(a_agent_->get(), a_agent_->stream(), 1, owner, &local, pool, &out);
    });
    if (bound) *bound = out;
    return id;
  }
  int SendFrom(const NetworkNamespace& ns, const RawNiceAgent& agent, uint64_t owner, uint64_t id,
               const NiceAddress& to, const std::vector<uint8_t>& bytes) {
    int sent = -2;
    AsOwner(ns, agent, [&] {
      sent = nice_agent_punch_send(agent.get(), agent.stream(), 1, owner, id, &to, bytes.data(), bytes.size());
    });
    return sent;
  }
  bool PromoteA(uint64_t id, const NiceAddress& remote) {
    bool promoted = false;
    AsOwner(*a_, *a_agent_, [&] {
      promoted = nice_agent_punch_promote(a_agent_->get(), a_agent_->stream(), 1, kOwnerA, id, &remote);
    });
    return promoted;
  }
  void StopA(uint64_t owner, bool force) {
    AsOwner(*a_, *a_agent_, [&] { nice_agent_punch_stop(a_agent_->get(), a_agent_->stream(), 1, owner, force); });
  }
  // A socket of A's still holds the port when another cannot bind it.
  bool PortOpenInA(uint16_t port) { return !brennvale::testing::UdpSocket(*a_, kAgentA, port).ok(); }

  size_t LocalCandidatesWithFoundation(const RawNiceAgent& agent, const std::string& foundation) const {
    std::vector<NiceCandidate*> locals = agent.LocalCandidates();
    const size_t count = static_cast<size_t>(std::count_if(
        locals.begin(), locals.end(), [&](const NiceCandidate* c) { return foundation == c->foundation; }));
    RawNiceAgent::Free(locals);
    return count;
  }
  std::string SelectedLocalFoundation(const RawNiceAgent& agent) const {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(agent.get(), agent.stream(), 1, &local, &remote)) return {};
    return local->foundation;
  }
  static bool ReadyThroughout(const RawNiceAgent& agent) {
    const auto& states = agent.states();
    const auto ready = std::find(states.begin(), states.end(), NICE_COMPONENT_STATE_READY);
    return ready != states.end() &&
           std::all_of(ready, states.end(), [](NiceComponentState s) { return s == NICE_COMPONENT_STATE_READY; });
  }

  std::unique_ptr<RawNiceAgent> a_agent_, b_agent_;
  std::unique_ptr<PunchPackets> a_packets_, b_packets_;
  NiceAddress a_host_{}, b_host_{};
};

TEST(NicePunchAbiTest, TheLinkedLibraryOffersVersionTwo) { EXPECT_EQ(nice_agent_punch_get_v1_abi(), 2u); }

// A remote candidate has no base address; reading it must neither print it
// nor make libnice complain.
TEST(NicePunchCandidateTest, ACandidateWithoutABaseKeepsItsAddressAndAnEmptyBase) {
  size_t complaints = 0;
  const guint handler = g_log_set_handler(
      "libnice", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) { ++*static_cast<size_t*>(count); }, &complaints);
  NiceCandidate* remote = nice_candidate_new(NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE);
  ASSERT_TRUE(nice_address_set_from_string(&remote->addr, "198.51.100.7"));
  nice_address_set_port(&remote->addr, 41000);
  const PunchCandidate candidate = PunchCandidateOf(*remote);
  nice_candidate_free(remote);
  g_log_remove_handler("libnice", handler);
  EXPECT_EQ(complaints, 0u);
  EXPECT_EQ(candidate.address.ip, "198.51.100.7");
  EXPECT_EQ(candidate.address.port, 41000);
  EXPECT_EQ(candidate.base.ip, "");
  EXPECT_FALSE(candidate.host);
}

TEST_F(NicePunchSocketsTest, SocketsOpenOnlyInsideTheWindowAndCloseWhenItEnds) {
  constexpr unsigned kWindowMs = 6000;
  Start(kWindowMs);
  // Not READY on a relay yet.
  EXPECT_EQ(OpenA(kOwnerA, a_host_, true), 0u);
  EXPECT_EQ(nice_agent_punch_get_deadline(a_agent_->get(), a_agent_->stream(), 1), 0);
  Introduce();
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(20), [this] {
    return a_agent_->state() == NICE_COMPONENT_STATE_READY && a_agent_->SelectedPairRelayed() == true;
  }));

  const int64_t deadline = nice_agent_punch_get_deadline(a_agent_->get(), a_agent_->stream(), 1);
  const int64_t now = g_get_monotonic_time();
  EXPECT_GT(deadline, now);
  EXPECT_LE(deadline, now + int64_t{kWindowMs} * 1000);
  NiceAddress bound;
  const uint64_t id = OpenA(kOwnerA, a_host_, true, &bound);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(testing::NiceAddressText(bound), kAgentA);
  EXPECT_NE(PortOf(bound), PortOf(a_host_));
  EXPECT_TRUE(PortOpenInA(PortOf(bound)));

  // Past the deadline nothing opens or sends, and the check timer has
  // closed the pool socket.
  ASSERT_TRUE(WaitBoth(std::chrono::milliseconds(kWindowMs + 5000), [&] {
    return g_get_monotonic_time() > deadline && !PortOpenInA(PortOf(bound));
  }));
  EXPECT_EQ(nice_agent_punch_get_deadline(a_agent_->get(), a_agent_->stream(), 1), 0);
  EXPECT_EQ(OpenA(kOwnerA, a_host_, true), 0u);
  EXPECT_EQ(OpenA(kOwnerA, a_host_, false), 0u);
  EXPECT_EQ(SendFrom(*a_, *a_agent_, kOwnerA, id, b_host_, Probe()), -1);
  EXPECT_EQ(a_agent_->SelectedPairRelayed(), true);
  EXPECT_TRUE(ReadyThroughout(*a_agent_));
}

TEST_F(NicePunchSocketsTest, BadRequestsAreRefusedWithoutTouchingTheSockets) {
  StartOnTheRelay(30000);
  const guint stream = a_agent_->stream();
  const uint16_t port = PortOf(a_host_);
  struct OpenCase {
    const char* name;
    guint stream;
    guint component;
    uint64_t owner;
    NiceAddress local;
  };
  const OpenCase refused_opens[] = {
      {"owner 0", stream, 1, 0, a_host_},
      {"IPv6 address", stream, 1, kOwnerA, Address("::1", port)},
      {"another port than the host candidate's", stream, 1, kOwnerA, Address(kAgentA, port + 1)},
      {"no host candidate there", stream, 1, kOwnerA, Address("10.86.1.9", port)},
      {"unknown stream", stream + 5, 1, kOwnerA, a_host_},
      {"unknown component", stream, 2, kOwnerA, a_host_},
  };
  for (const OpenCase& c : refused_opens) {
    for (const bool pool : {false, true}) {
      NiceAddress bound;
      uint64_t id = 1;
      AsOwner(*a_, *a_agent_, [&] {
        id = nice_agent_punch_open_v1(a_agent_->get(), c.stream, c.component, c.owner, &c.local, pool, &bound);
      });
      EXPECT_EQ(id, 0u) << c.name << (pool ? " (pool)" : " (host)");
    }
  }

  // The host socket once; then only the same owner, mode and address.
  NiceAddress bound;
  const uint64_t host_id = OpenA(kOwnerA, a_host_, false, &bound);
  ASSERT_NE(host_id, 0u);
  EXPECT_TRUE(nice_address_equal(&bound, &a_host_));
  EXPECT_EQ(OpenA(kOwnerA, a_host_, false), 0u) << "a second host-socket record";
  EXPECT_EQ(OpenA(kOwnerA, a_host_, true), 0u) << "pool mode beside a host-socket record";
  EXPECT_EQ(OpenA(kOwnerB, a_host_, false), 0u) << "another owner";

  struct SendCase {
    const char* name;
    uint64_t owner;
    uint64_t id;
    NiceAddress to;
    std::vector<uint8_t> bytes;
    int expected;
  };
  const NiceAddress to = b_host_;
  const SendCase sends[] = {
      {"79 bytes", kOwnerA, host_id, to, Probe(0x20, 79), -1},
      {"81 bytes", kOwnerA, host_id, to, Probe(0x20, 81), -1},
      {"kind 0x22", kOwnerA, host_id, to, Probe(0x22), -1},
      {"port 0", kOwnerA, host_id, Address(kAgentB, 0), Probe(), -1},
      {"IPv6 destination", kOwnerA, host_id, Address("::1", 4000), Probe(), -1},
      {"another owner", kOwnerB, host_id, to, Probe(), -1},
      {"unknown id", kOwnerA, host_id + 1, to, Probe(), -1},
      {"probe", kOwnerA, host_id, to, Probe(0x20), 80},
      {"acknowledgement", kOwnerA, host_id, to, Probe(0x21), 80},
  };
  for (const SendCase& c : sends) {
    EXPECT_EQ(SendFrom(*a_, *a_agent_, c.owner, c.id, c.to, c.bytes), c.expected) << c.name;
  }
  // A host-socket record is no candidate of its own.
  EXPECT_FALSE(PromoteA(host_id, b_host_));

  // From a thread that does not own the context: a critical naming the call.
  LibniceCriticals criticals;
  NiceAddress out;
  const std::vector<uint8_t> probe = Probe();
  EXPECT_EQ(nice_agent_punch_open_v1(a_agent_->get(), stream, 1, kOwnerA, &a_host_, false, &out), 0u);
  EXPECT_EQ(nice_agent_punch_send(a_agent_->get(), stream, 1, kOwnerA, host_id, &to, probe.data(), probe.size()),
            -1);
  EXPECT_FALSE(nice_agent_punch_promote(a_agent_->get(), stream, 1, kOwnerA, host_id, &to));
  nice_agent_punch_stop(a_agent_->get(), stream, 1, kOwnerA, TRUE);
  const char* const calls[] = {"nice_agent_punch_open_v1", "nice_agent_punch_send", "nice_agent_punch_promote",
                               "nice_agent_punch_stop"};
  ASSERT_EQ(criticals.messages().size(), std::size(calls));
  for (size_t i = 0; i < std::size(calls); ++i) {
    EXPECT_NE(criticals.messages()[i].find(calls[i]), std::string::npos) << criticals.messages()[i];
    EXPECT_NE(criticals.messages()[i].find("g_main_context_is_owner (a->main_context)"), std::string::npos);
  }
  // The stop from the wrong thread did nothing: the record still sends.
  EXPECT_EQ(SendFrom(*a_, *a_agent_, kOwnerA, host_id, to, probe), 80);
  StopA(kOwnerA, true);
  EXPECT_EQ(SendFrom(*a_, *a_agent_, kOwnerA, host_id, to, probe), -1);
  EXPECT_NE(OpenA(kOwnerB, a_host_, false), 0u) << "the host socket is free for another owner";
  EXPECT_TRUE(ReadyThroughout(*a_agent_));
}

TEST_F(NicePunchSocketsTest, AComponentHoldsAtMost128PoolSocketsAndPromotesEight) {
  StartOnTheRelay(30000);
  std::vector<uint64_t> ids;
  std::vector<uint16_t> ports;
  uint64_t refused = 1, other_owner = 1;
  AsOwner(*a_, *a_agent_, [&] {
    NiceAddress bound;
    for (int i = 0; i < 128; ++i) {
      const uint64_t id = nice_agent_punch_open_v1(a_agent_->get(), a_agent_->stream(), 1, kOwnerA, &a_host_, TRUE,
                                                   &bound);
      if (id == 0) break;
      ids.push_back(id);
      ports.push_back(PortOf(bound));
      if (i == 0) {
        other_owner =
            nice_agent_punch_open_v1(a_agent_->get(), a_agent_->stream(), 1, kOwnerB, &a_host_, TRUE, &bound);
      }
    }
    refused = nice_agent_punch_open_v1(a_agent_->get(), a_agent_->stream(), 1, kOwnerA, &a_host_, TRUE, &bound);
  });
  ASSERT_EQ(ids.size(), 128u);
  EXPECT_EQ(other_owner, 0u) << "another owner beside the pool";
  EXPECT_EQ(refused, 0u) << "a 129th pool socket";
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);

  // Promotion needs one of the peer's direct UDP candidates.
  EXPECT_FALSE(PromoteA(ids[0], Address(kAgentB, PortOf(b_host_) + 1)));
  const NiceAddress b_relayed = RelayedAddress(*b_agent_);
  ASSERT_TRUE(nice_address_is_valid(&b_relayed));
  EXPECT_FALSE(PromoteA(ids[0], b_relayed)) << "the peer's relayed candidate";
  for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(PromoteA(ids[i], b_host_)) << i;
  EXPECT_TRUE(PromoteA(ids[0], b_host_)) << "promoting again";
  EXPECT_FALSE(PromoteA(ids[8], b_host_)) << "a ninth promotion";
  EXPECT_EQ(LocalCandidatesWithFoundation(*a_agent_, "punch-" + std::to_string(ids[0])), 1u);
  EXPECT_EQ(LocalCandidatesWithFoundation(*a_agent_, "punch-" + std::to_string(ids[8])), 0u);

  // Checks run on the blocked promoted pairs for a while; the relay stays READY.
  WaitBoth(std::chrono::seconds(2), [] { return false; });
  StopA(kOwnerA, false);
  EXPECT_TRUE(PortOpenInA(ports[0])) << "promoted sockets stay without force";
  EXPECT_TRUE(PortOpenInA(ports[7]));
  EXPECT_FALSE(PortOpenInA(ports[8]));
  EXPECT_FALSE(PortOpenInA(ports[127]));
  EXPECT_EQ(SendFrom(*a_, *a_agent_, kOwnerA, ids[0], b_host_, Probe()), -1) << "a stopped record sends nothing";
  StopA(kOwnerA, true);
  EXPECT_FALSE(PortOpenInA(ports[0]));
  EXPECT_EQ(LocalCandidatesWithFoundation(*a_agent_, "punch-" + std::to_string(ids[0])), 0u);
  // Every record is gone: the component takes a full pool again.
  EXPECT_NE(OpenA(kOwnerB, a_host_, true), 0u);
  WaitBoth(std::chrono::milliseconds(500), [] { return false; });
  EXPECT_EQ(a_agent_->SelectedPairRelayed(), true);
  EXPECT_TRUE(ReadyThroughout(*a_agent_));
}

// Two full pools fill the process; a third relayed component then gets no
// pool socket until one of them is released.
TEST_F(NicePunchSocketsTest, TheProcessHoldsAtMost256PoolSocketsAcrossAgents) {
  StartOnTheRelay(30000);
  std::unique_ptr<RawNiceAgent> c, d;
  a_->Run([&] { c = testing::GatheredSessionAgent(kAgentA, true, kServer, kServerPort, kUser, kPassword, 30000); });
  b_->Run([&] { d = testing::GatheredSessionAgent(kAgentB, false, kServer, kServerPort, kUser, kPassword, 30000); });
  ASSERT_TRUE(c && d);
  ASSERT_GT(c->IntroduceTo(*d), 0);
  ASSERT_GT(d->IntroduceTo(*c), 0);
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(20), [&] {
    c->Pump();
    d->Pump();
    return c->state() == NICE_COMPONENT_STATE_READY && d->state() == NICE_COMPONENT_STATE_READY &&
           c->SelectedPairRelayed() == true && d->SelectedPairRelayed() == true;
  })) << "C " << c->state() << " D " << d->state();
  const NiceAddress c_host = HostAddress(*c, kAgentA);
  auto open_pool = [](const NetworkNamespace& ns, const RawNiceAgent& agent, const NiceAddress& local, int count) {
    int opened = 0;
    AsOwner(ns, agent, [&] {
      NiceAddress bound;
      while (opened < count &&
             nice_agent_punch_open_v1(agent.get(), agent.stream(), 1, kOwnerA, &local, TRUE, &bound) != 0) {
        ++opened;
      }
    });
    return opened;
  };

  ASSERT_EQ(open_pool(*a_, *a_agent_, a_host_, 128), 128);
  ASSERT_EQ(open_pool(*b_, *b_agent_, b_host_, 128), 128);
  EXPECT_EQ(open_pool(*a_, *c, c_host, 1), 0) << "a 257th pool socket on a third agent";
  // A's pool is released and 127 are taken again: one is left, for C.
  StopA(kOwnerA, false);
  ASSERT_EQ(open_pool(*a_, *a_agent_, a_host_, 127), 127);
  EXPECT_EQ(open_pool(*a_, *c, c_host, 2), 1) << "the 256th, and no 257th";
  EXPECT_EQ(open_pool(*a_, *a_agent_, a_host_, 1), 0) << "A under its own cap, the process full";
  AsOwner(*a_, *c, [&] { nice_agent_punch_stop(c->get(), c->stream(), 1, kOwnerA, true); });
  AsOwner(*b_, *b_agent_, [&] { nice_agent_punch_stop(b_agent_->get(), b_agent_->stream(), 1, kOwnerA, true); });
}

TEST_F(NicePunchSocketsTest, ProbesCrossBetweenPunchSocketsAndAPromotedOneTakesOverFromTheRelay) {
  StartOnTheRelay(30000);
  const size_t changes_a = a_agent_->selected_pair_changes();
  std::vector<uint64_t> pool;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    NiceAddress bound;
    pool.push_back(OpenA(kOwnerA, a_host_, true, &bound));
    ports.push_back(PortOf(bound));
    ASSERT_NE(pool.back(), 0u);
  }
  uint64_t b_id = 0;
  AsOwner(*b_, *b_agent_, [&] {
    NiceAddress bound;
    b_id = nice_agent_punch_open_v1(b_agent_->get(), b_agent_->stream(), 1, kOwnerB, &b_host_, FALSE, &bound);
  });
  ASSERT_NE(b_id, 0u);
  ASSERT_TRUE(router_->Nft("delete table inet block\n" + AllowPortRule(ports[0])));

  // B's host socket to A's first pool socket, and back.
  const NiceAddress a_pool0 = Address(kAgentA, ports[0]);
  const std::vector<uint8_t> probe = Probe(0x20);
  const size_t b_received = b_agent_->received();
  ASSERT_EQ(SendFrom(*b_, *b_agent_, kOwnerB, b_id, a_pool0, probe), 80);
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(3), [this] { return !a_packets_->packets().empty(); }));
  const PunchPacket at_a = a_packets_->packets().front();
  EXPECT_EQ(at_a.owner, kOwnerA);
  EXPECT_EQ(at_a.id, pool[0]);
  EXPECT_EQ(at_a.from, kAgentB);
  EXPECT_EQ(at_a.from_port, PortOf(b_host_));
  EXPECT_EQ(at_a.base_port, ports[0]);
  EXPECT_EQ(at_a.bytes, probe);

  const std::vector<uint8_t> ack = Probe(0x21);
  ASSERT_EQ(SendFrom(*a_, *a_agent_, kOwnerA, pool[0], b_host_, ack), 80);
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(3), [this] { return !b_packets_->packets().empty(); }));
  const PunchPacket at_b = b_packets_->packets().front();
  EXPECT_EQ(at_b.owner, kOwnerB);
  EXPECT_EQ(at_b.id, b_id);
  EXPECT_EQ(at_b.from, kAgentA);
  EXPECT_EQ(at_b.from_port, ports[0]);
  EXPECT_EQ(at_b.base_port, PortOf(b_host_));
  EXPECT_EQ(at_b.bytes, ack);
  EXPECT_EQ(b_agent_->received(), b_received) << "a probe is not media";

  // The first two pool sockets become candidates; stopping without force
  // keeps them and closes the third.
  ASSERT_TRUE(PromoteA(pool[0], b_host_));
  ASSERT_TRUE(PromoteA(pool[1], b_host_));
  EXPECT_EQ(LocalCandidatesWithFoundation(*a_agent_, "punch-" + std::to_string(pool[0])), 1u);
  StopA(kOwnerA, false);
  EXPECT_TRUE(PortOpenInA(ports[0]));
  EXPECT_TRUE(PortOpenInA(ports[1]));
  EXPECT_FALSE(PortOpenInA(ports[2]));

  // Only the first one's path is open: its pair succeeds, the controlling
  // agent nominates it, and both agents leave the relay for it.
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(20), [&] {
    return SelectedLocalFoundation(*a_agent_) == "punch-" + std::to_string(pool[0]) &&
           b_agent_->SelectedPairRelayed() == false;
  })) << "A selected " << SelectedLocalFoundation(*a_agent_);
  EXPECT_GT(a_agent_->selected_pair_changes(), changes_a);
  EXPECT_EQ(a_agent_->SelectedPairRelayed(), false);

  // The window is over with the relay gone: the check timer stops every
  // record, force included, which keeps only the selected pair's socket.
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(3), [&] { return !PortOpenInA(ports[1]); }));
  EXPECT_TRUE(PortOpenInA(ports[0]));
  EXPECT_EQ(OpenA(kOwnerA, a_host_, true), 0u);
  const size_t before = b_agent_->received();
  const char payload[] = "media";
  ASSERT_GE(nice_agent_send(a_agent_->get(), a_agent_->stream(), 1, sizeof payload, payload), 0);
  EXPECT_TRUE(WaitBoth(std::chrono::seconds(3), [&] { return b_agent_->received() > before; }));
  EXPECT_TRUE(ReadyThroughout(*a_agent_));
  EXPECT_TRUE(ReadyThroughout(*b_agent_));
}

bool HasCandidate(const std::vector<PunchCandidate>& candidates, const PunchCandidate& wanted) {
  return std::any_of(candidates.begin(), candidates.end(), [&](const PunchCandidate& c) {
    return c.address == wanted.address && c.relayed == wanted.relayed && c.udp && c.host == wanted.host &&
           !c.foundation.empty();
  });
}

bool HasRelayed(const std::vector<PunchCandidate>& candidates) {
  return std::any_of(candidates.begin(), candidates.end(), [](const PunchCandidate& c) { return c.relayed; });
}

TEST_F(NicePunchSocketsTest, TheAgentPortDrivesComponentOneThroughTheLibrary) {
  StartOnTheRelay(30000);
  const std::unique_ptr<NetworkInterfaceSource> interfaces = MakeSystemInterfaceSource();
  NicePunchAgentPort port(MakeNiceLibrary(), a_agent_->get(), a_agent_->stream(), *interfaces);
  // A library without the punch calls refuses them all, even here.
  NicePunchAgentPort stock(MakeStockNiceLibrary(), a_agent_->get(), a_agent_->stream(), *interfaces);
  const PunchAddress host{kAgentA, PortOf(a_host_)};
  const PunchAddress peer_host{kAgentB, PortOf(b_host_)};
  std::vector<PunchCandidate> locals, remotes;
  std::optional<PunchAgentPort::Opened> opened;
  bool probe_sent = false, short_sent = true, promoted = false;
  uint32_t index = 0, elsewhere = 1;
  AsOwner(*a_, *a_agent_, [&] {
    EXPECT_FALSE(stock.PunchOpen(kOwnerA, host, true).has_value());
    EXPECT_FALSE(stock.PunchOpen(kOwnerA, host, false).has_value());
    EXPECT_FALSE(port.ComponentConnected());
    EXPECT_EQ(port.SelectedPairRelayed(), true);
    index = port.InterfaceIndex(host);
    elsewhere = port.InterfaceIndex({"10.86.9.9", 1});
    locals = port.LocalCandidates();
    remotes = port.RemoteCandidates();
    opened = port.PunchOpen(kOwnerA, host, true);
    if (!opened) return;
    probe_sent = port.PunchSend(kOwnerA, opened->id, peer_host, Probe());
    short_sent = port.PunchSend(kOwnerA, opened->id, peer_host, Probe(0x20, 79));
    EXPECT_FALSE(stock.PunchSend(kOwnerA, opened->id, peer_host, Probe()));
    EXPECT_FALSE(stock.PunchPromote(kOwnerA, opened->id, peer_host));
    stock.PunchStop(kOwnerA, true);
    promoted = port.PunchPromote(kOwnerA, opened->id, peer_host);
  });
  EXPECT_NE(index, 0u);
  EXPECT_EQ(elsewhere, 0u);
  EXPECT_TRUE(HasCandidate(locals, {host, host, false, true, true, ""}));
  EXPECT_TRUE(HasRelayed(locals));
  EXPECT_TRUE(HasCandidate(remotes, {peer_host, peer_host, false, true, true, ""}));
  EXPECT_TRUE(HasRelayed(remotes));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->bound.ip, kAgentA);
  EXPECT_NE(opened->bound.port, host.port);
  EXPECT_TRUE(probe_sent);
  EXPECT_FALSE(short_sent);
  EXPECT_TRUE(promoted);
  const std::string foundation = "punch-" + std::to_string(opened->id);
  EXPECT_EQ(LocalCandidatesWithFoundation(*a_agent_, foundation), 1u);

  AsOwner(*a_, *a_agent_, [&] { port.PunchStop(kOwnerA, true); });
  EXPECT_FALSE(PortOpenInA(opened->bound.port));
  EXPECT_EQ(LocalCandidatesWithFoundation(*a_agent_, foundation), 0u);

  // Control frames take the selected pair, the relay.
  const size_t before = b_agent_->received();
  const std::vector<uint8_t> control = {0xF3, 0x53, 0x50, 0x31, 0x01, 0x01, 0x00, 0x00};
  port.SendControl(control);
  EXPECT_TRUE(WaitBoth(std::chrono::seconds(3), [&] { return b_agent_->received() > before; }));
  EXPECT_GT(port.MonotonicUs(), 0);
}

}  // namespace
}  // namespace sorvane
