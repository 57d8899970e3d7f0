// What the server hands out passes the media library's own checks.

#include <gtest/gtest.h>

#include "common/ice_server_configuration.h"
#include "signal_server/ice_config_builder.h"

namespace brennvale::signal_server {
namespace {

// Two STUN and two TURN URLs, three of them with bracketed IPv6 hosts and one with port 3479, so
// the tests below can check that brackets are dropped and the port is read.
ServerConfig WithServers() {
  ServerConfig config;
  config.stun_urls = {"stun:127.0.0.1:3478", "stun:[::1]:3479"};
  config.turn_urls = {"turn:[::1]:3478?transport=udp", "turn:[::1]:3478?transport=tcp"};
  config.turn_secret = "k";
  return config;
}

TEST(ClientCompatTest, PerConnectionConfigurationIsAccepted) {
  const int64_t now = sorvane::CurrentUnixSeconds();
  sorvane::IceServerConfiguration parsed;
  // The same `now` is used to build and to parse, so expiry is judged against one instant and the
  // result does not depend on how long the test runs.
  ASSERT_TRUE(sorvane::ParseIceConfiguration(BuildIceConfiguration(WithServers(), "C-1", now),
                                             parsed, now));
  // Servers keep the order of the config: indices 0 and 1 are the STUN URLs, 2 and 3 the TURN
  // ones.
  ASSERT_EQ(parsed.servers.size(), 4u);
  EXPECT_EQ(parsed.servers[0].host, "127.0.0.1");
  EXPECT_FALSE(parsed.servers[0].relay);
  EXPECT_EQ(parsed.servers[1].host, "::1");
  EXPECT_EQ(parsed.servers[1].port, 3479);
  EXPECT_TRUE(parsed.servers[2].relay);
  EXPECT_FALSE(parsed.servers[2].tcp);
  EXPECT_TRUE(parsed.servers[3].tcp);
  EXPECT_EQ(parsed.servers[3].username, std::to_string(parsed.expires) + ":C-1");

  ServerConfig none;
  // `parsed` still holds the four servers from above, so an empty list also shows that parsing
  // replaces earlier contents.
  ASSERT_TRUE(sorvane::ParseIceConfiguration(BuildIceConfiguration(none, "C-1", now), parsed, now));
  EXPECT_TRUE(parsed.servers.empty());
}

TEST(ClientCompatTest, LegacyCredentialsAreAccepted) {
  const int64_t now = sorvane::CurrentUnixSeconds();
  auto turn = BuildLegacyTurn(WithServers(), "123456789", now);
  ASSERT_TRUE(turn);
  sorvane::IceServerConfiguration parsed;
  ASSERT_TRUE(sorvane::ParseLegacyTurnCredentials({{"turn", *turn}}, parsed, now));
  ASSERT_EQ(parsed.servers.size(), 3u);
  EXPECT_EQ(parsed.servers[0].host, "::1");
  EXPECT_EQ(parsed.servers[0].credential, (*turn)["password"]);
}

}  // namespace
}  // namespace brennvale::signal_server
