// The ICE library is our own build of libnice: nice_candidate_relay_type
// exists only with our patch, and it reports how each relay candidate
// gathered from a real coturn reaches its server.

#include <agent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "ice/testing/network_namespace.h"

namespace sorvane {
namespace {

using testing::NetworkNamespace;

constexpr char kUser[] = "bv";
constexpr char kPassword[] = "relay-secret";
constexpr char kClient[] = "10.31.0.1";
constexpr char kServer[] = "10.31.0.2";
constexpr uint16_t kPort = 3478;

struct Gathered {
  bool done = false;
  std::optional<NiceRelayType> relay_type;
  bool host_seen = false;
  // Starts at a value the test does not expect, so a field that was never written cannot pass for
  // UDP.
  NiceRelayType host_relay_type = NICE_RELAY_TYPE_TURN_TLS;
};

// Runs inside an iteration of the agent's context; data is the Gathered local to Gather, which
// must outlive the agent.
void OnGatheringDone(NiceAgent*, guint, gpointer data) { static_cast<Gathered*>(data)->done = true; }
void OnReceive(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

// Gathers once through the TURN server with `type` on a fresh agent (bounded).
Gathered Gather(NiceRelayType type) {
  Gathered result;
  GMainContext* context = g_main_context_new();
  NiceAgent* agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
  g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
  NiceAddress local;
  nice_address_init(&local);
  nice_address_set_from_string(&local, kClient);
  nice_agent_add_local_address(agent, &local);
  const guint stream = nice_agent_add_stream(agent, 1);
  nice_agent_set_relay_info(agent, stream, 1, kServer, kPort, kUser, kPassword, type);
  // Connected before gathering starts, so the signal cannot be missed.
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(OnGatheringDone), &result);
  // Without a receiver on our context the agent never reads the server's answers.
  nice_agent_attach_recv(agent, stream, 1, context, OnReceive, nullptr);
  // If gathering cannot start, the wait is skipped and done stays false, which the test reports as
  // unfinished gathering.
  if (nice_agent_gather_candidates(agent, stream)) {
    // The loop polls without blocking: a blocking iteration with no events could sleep past the 10
    // s deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result.done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context, FALSE);
  }
  GSList* candidates = nice_agent_get_local_candidates(agent, stream, 1);
  // With several candidates of one type the last one wins. When there is no relayed candidate,
  // relay_type stays empty, which the test tells apart from a wrong type.
  for (GSList* item = candidates; item; item = item->next) {
    const auto* candidate = static_cast<NiceCandidate*>(item->data);
    if (candidate->type == NICE_CANDIDATE_TYPE_RELAYED) {
      result.relay_type = nice_candidate_relay_type(candidate);
    } else if (candidate->type == NICE_CANDIDATE_TYPE_HOST) {
      result.host_seen = true;
      result.host_relay_type = nice_candidate_relay_type(candidate);
    }
  }
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  nice_agent_remove_stream(agent, stream);
  g_object_unref(agent);
  // Runs what the teardown left ready on the context before the last reference to it goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
  return result;
}

class NiceRelayTypeTest : public ::testing::TestWithParam<NiceRelayType> {
 protected:
  static void SetUpTestSuite() {
    // A non-empty text means namespaces cannot be used here; it is kept so that SetUp can skip
    // each test with the reason.
    problem_ = testing::NamespaceSupportProblem();
    if (!problem_.empty()) return;
    ns_ = std::make_unique<NetworkNamespace>("svrelc");
    server_ns_ = std::make_unique<NetworkNamespace>("svrels");
    // A failed assertion only returns from this function; turn_ is then still null, and SetUp
    // checks for that.
    ASSERT_TRUE(ns_->ok() && server_ns_->ok() &&
                testing::LinkNamespaces(*ns_, "lan0", std::string(kClient) + "/24", *server_ns_, "wan1",
                                        std::string(kServer) + "/24"))
        << "could not build the namespaces";
    turn_ = std::make_unique<testing::CoturnServer>(*server_ns_, kServer, kPort, kUser, kPassword);
    ASSERT_TRUE(turn_->WaitReady()) << "coturn did not start (is turnserver installed?)";
  }
  // Reverse order of creation: coturn was started on server_ns_, so it goes before the namespace
  // does. Resetting a pointer that was never filled does nothing, so this also works after a
  // skipped or failed setup.
  static void TearDownTestSuite() {
    turn_.reset();
    server_ns_.reset();
    ns_.reset();
  }
  void SetUp() override {
    if (!problem_.empty()) GTEST_SKIP() << problem_;
    ASSERT_TRUE(turn_) << "coturn is not running";
  }

  // Static, so both transports run against the same namespaces and the same coturn.
  static std::string problem_;
  static std::unique_ptr<NetworkNamespace> ns_;
  static std::unique_ptr<NetworkNamespace> server_ns_;
  static std::unique_ptr<testing::CoturnServer> turn_;
};

std::string NiceRelayTypeTest::problem_;
std::unique_ptr<NetworkNamespace> NiceRelayTypeTest::ns_;
std::unique_ptr<NetworkNamespace> NiceRelayTypeTest::server_ns_;
std::unique_ptr<testing::CoturnServer> NiceRelayTypeTest::turn_;

TEST_P(NiceRelayTypeTest, RelayCandidateReportsHowItReachesTheServer) {
  Gathered gathered;
  // The client address exists only in this namespace, so the agent has to be created and run
  // inside it. The result comes out through the captured reference.
  ns_->Run([&] { gathered = Gather(GetParam()); });
  ASSERT_TRUE(gathered.done) << "gathering did not finish";
  // Must stay a fatal assertion, because the next line dereferences the optional.
  ASSERT_TRUE(gathered.relay_type.has_value()) << "no relay candidate from coturn";
  EXPECT_EQ(*gathered.relay_type, GetParam());
  // Candidates that are not relayed have no relay type; the call says UDP.
  ASSERT_TRUE(gathered.host_seen);
  EXPECT_EQ(gathered.host_relay_type, NICE_RELAY_TYPE_TURN_UDP);
}

// Each value is both the transport requested from the agent and the type expected back: the TCP
// run fails if the call reports UDP for every candidate, and the UDP run fails if it reports TCP.
INSTANTIATE_TEST_SUITE_P(Transports, NiceRelayTypeTest,
                         ::testing::Values(NICE_RELAY_TYPE_TURN_UDP, NICE_RELAY_TYPE_TURN_TCP));

}  // namespace
}  // namespace sorvane
