/*
 * Checks relay selection, the expiry margin, the relay cap and STUN list formatting against one
 * small configuration, then the parsing of candidate lines. Time is passed in as a constant, so
 * expiry cases sit exactly on the boundary without a real clock.
 */
#include "ice/turn_relays.h"

#include <gtest/gtest.h>

#include "ice/remote_candidate.h"

namespace sorvane {
namespace {

constexpr int64_t kNow = 1'700'000'000;

// One STUN entry, one UDP relay and one TCP relay, in that order; tests index servers by these
// positions. An own expiry of 0 leaves only the configuration's expiry in force.
IceServerConfiguration Config() {
  IceServerConfiguration config;
  config.expires = kNow + 600;
  config.servers = {
      {"stun.example", 3478, false, false, "", "", 0},
      {"turn-udp", 3478, true, false, "u", "p", 0},
      {"turn-tcp", 3478, true, true, "u", "p", 0},
  };
  return config;
}

std::vector<std::string> Hosts(const std::vector<TurnRelay>& relays) {
  std::vector<std::string> hosts;
  for (const TurnRelay& relay : relays) hosts.push_back(relay.host);
  return hosts;
}

TEST(TurnRelaysTest, TurnModesSelectRelays) {
  struct Row {
    uint8_t mode;
    std::vector<std::string> hosts;
  };
  const Row rows[] = {
      {0, {}}, {1, {"turn-udp", "turn-tcp"}}, {2, {"turn-udp"}}, {3, {"turn-tcp"}}, {4, {"turn-udp", "turn-tcp"}}, {5, {}},
  };
  for (const Row& row : rows) {
    // The cast makes the trace print a number, since a uint8_t would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(row.mode));
    EXPECT_EQ(Hosts(BuildTurnRelays(Config(), row.mode, kNow)), row.hosts);
  }
}

TEST(TurnRelaysTest, ExpiryWithinMarginEmptiesTheList) {
  IceServerConfiguration config = Config();
  // Five seconds ahead is still inside the margin; six is the first value that passes.
  config.expires = kNow + 5;
  EXPECT_TRUE(BuildTurnRelays(config, 1, kNow).empty());
  config.expires = kNow + 6;
  EXPECT_EQ(BuildTurnRelays(config, 1, kNow).size(), 2u);
  // The configuration itself stays at kNow + 6, so the TCP relay's own expiry alone empties the
  // list.
  config.servers[2].expires = kNow + 5;
  EXPECT_TRUE(BuildTurnRelays(config, 1, kNow).empty());
  // A STUN entry's own expiry does not count.
  config = Config();
  config.servers[0].expires = kNow;
  EXPECT_FALSE(IceServerConfigurationExpiresSoon(config, kNow));
}

TEST(TurnRelaysTest, AtMostEightRelays) {
  IceServerConfiguration config = Config();
  // With the two relays from Config() this makes twelve, four above the cap.
  for (int i = 0; i < 10; ++i) config.servers.push_back({"t" + std::to_string(i), 1, true, false, "", "", 0});
  EXPECT_EQ(BuildTurnRelays(config, 1, kNow).size(), kMaxTurnRelays);
}

TEST(TurnRelaysTest, StunServerList) {
  EXPECT_EQ(FormatStunServerList(Config()), "stun.example:3478");
  IceServerConfiguration config = Config();
  config.servers.push_back({"::1", 19302, false, false, "", "", 0});
  EXPECT_EQ(FormatStunServerList(config), "stun.example:3478,[::1]:19302");
}

TEST(RemoteCandidateTest, AddressAndPort) {
  EXPECT_EQ(CandidateAddress("a=candidate:1 1 UDP 1 10.0.0.2 5 typ host"), "10.0.0.2");
  EXPECT_EQ(CandidateAddress("candidate:1 1"), "");
  EXPECT_EQ(CandidatePort("candidate:1 1 UDP 1 10.0.0.2 65535 typ host"), 65535);
  EXPECT_EQ(CandidatePort("candidate:1 1 UDP 1 10.0.0.2 65536 typ host"), std::nullopt);
  EXPECT_EQ(CandidatePort("candidate:1 1 UDP 1 10.0.0.2 -1 typ host"), std::nullopt);
  // A readable port is not enough: the line ends before the typ part, so no port is returned.
  EXPECT_EQ(CandidatePort("candidate:1 1 UDP 1 10.0.0.2"), std::nullopt);
}

}  // namespace
}  // namespace sorvane
