// With "force-relay" only relayed candidates are paired, so a component that
// gathered none fails as its gathering ends instead of staying "gathering".

#include <agent.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <vector>

#include "ice/testing/raw_nice_agent.h"

namespace sorvane {
namespace {

using testing::RawNiceAgent;

constexpr char kLoopback[] = "127.0.0.1";

// A loopback UDP port that takes relay requests and never answers them.
class SilentRelay {
 public:
  SilentRelay() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentRelay() {
    if (fd_ >= 0) close(fd_);
  }
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

struct ForceRelayRow {
  const char* name;
  bool force_relay;
  bool relay_server;  // a relay that never answers, so no relayed candidate
  std::vector<NiceComponentState> after_gathering;
  NiceComponentState after_remote_hosts;
};

void PrintTo(const ForceRelayRow& row, std::ostream* out) { *out << row.name; }

class NiceForceRelayTest : public ::testing::TestWithParam<ForceRelayRow> {};

TEST_P(NiceForceRelayTest, ComponentWithoutARelayedCandidateFailsAsGatheringEnds) {
  const ForceRelayRow& row = GetParam();
  SilentRelay relay;
  ASSERT_NE(relay.port(), 0);
  RawNiceAgent agent;
  // One request and one retransmission: the silent relay is given up on
  // within about half a second.
  g_object_set(agent.get(), "force-relay", row.force_relay, "stun-initial-timeout", 100u,
               "stun-max-retransmissions", 1u, nullptr);
  ASSERT_TRUE(agent.AddLocalAddress(kLoopback));
  ASSERT_NE(agent.AddStream(), 0u);
  if (row.relay_server) {
    ASSERT_TRUE(nice_agent_set_relay_info(agent.get(), agent.stream(), 1, kLoopback, relay.port(), "bv", "secret",
                                          NICE_RELAY_TYPE_TURN_UDP));
  }
  ASSERT_TRUE(agent.Gather());
  // The state change is queued after "candidate-gathering-done" in the same
  // emission, so it has arrived once the gathering's end has.
  EXPECT_EQ(agent.StatesAfterGathering(), row.after_gathering);
  std::vector<NiceCandidate*> candidates = agent.LocalCandidates();
  for (const NiceCandidate* candidate : candidates) EXPECT_NE(candidate->type, NICE_CANDIDATE_TYPE_RELAYED);
  RawNiceAgent::Free(candidates);

  // Remote host candidates pair only with local host candidates, which a
  // forced relay never uses: the failed component stays failed. The library
  // pairs them inside the call and signals before it returns.
  RawNiceAgent peer;
  ASSERT_TRUE(peer.AddLocalAddress(kLoopback));
  ASSERT_NE(peer.AddStream(), 0u);
  ASSERT_TRUE(peer.Gather());
  EXPECT_GT(peer.IntroduceTo(agent), 0);
  agent.Pump();
  EXPECT_EQ(agent.state(), row.after_remote_hosts);
}

INSTANTIATE_TEST_SUITE_P(Rows, NiceForceRelayTest,
                         ::testing::Values(ForceRelayRow{"ForcedWithoutRelayServer", true, false,
                                                         {NICE_COMPONENT_STATE_FAILED}, NICE_COMPONENT_STATE_FAILED},
                                           ForceRelayRow{"ForcedWithSilentRelay", true, true,
                                                         {NICE_COMPONENT_STATE_FAILED}, NICE_COMPONENT_STATE_FAILED},
                                           ForceRelayRow{"UnforcedWithSilentRelay", false, true, {},
                                                         NICE_COMPONENT_STATE_CONNECTING}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane
