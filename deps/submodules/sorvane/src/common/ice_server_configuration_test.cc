#include "common/ice_server_configuration.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

using nlohmann::json;

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kLater = kNow + 3600;

struct UrlRow {
  const char* url;
  bool ok;
  const char* host;
  uint16_t port;
  bool relay;
  bool tcp;
};

TEST(ValidateIceServerUrlTest, Table) {
  const UrlRow rows[] = {
      {"stun:stun.example.org", true, "stun.example.org", 3478, false, false},
      {"stun:Stun.Example.ORG:19302", true, "stun.example.org", 19302, false, false},
      {"turn:10.0.0.1:3479?transport=udp", true, "10.0.0.1", 3479, true, false},
      {"turn:[2001:DB8::1]:5349?transport=tcp", true, "2001:db8::1", 5349, true, true},
      {"turn:[FE80::1%Eth0]:3478", true, "fe80::1%Eth0", 3478, true, false},
      {"turn:relay.example.org", true, "relay.example.org", 3478, true, false},
      {"stun:host?transport=udp", false, "", 0, false, false},
      {"turn:[example]:3478", false, "", 0, false, false},
      {"turn:host:0", false, "", 0, false, false},
      {"turn:host:70000", false, "", 0, false, false},
      {"turn:host:123456", false, "", 0, false, false},
      {"turns:host", false, "", 0, false, false},
      {"turn:host?transport=sctp", false, "", 0, false, false},
      {"turn:ho st", false, "", 0, false, false},
      {"turn:", false, "", 0, false, false},
      {"TURN:host", false, "", 0, false, false},
      {"stun:[::1]", true, "::1", 3478, false, false},
      {"turn:[]", false, "", 0, false, false},
      {"turn:[::1", false, "", 0, false, false},
      {"turn:host:", false, "", 0, false, false},
      {"turn:host:3478x", false, "", 0, false, false},
      {"turn:host?transport=", false, "", 0, false, false},
      {"turn:host?transport=tcp&x", false, "", 0, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    IceServer server;
    ASSERT_EQ(ValidateIceServerUrl(row.url, server), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(server.host, row.host);
    EXPECT_EQ(server.port, row.port);
    EXPECT_EQ(server.relay, row.relay);
    EXPECT_EQ(server.tcp, row.tcp);
    EXPECT_TRUE(server.username.empty());
    EXPECT_EQ(server.expires, 0);
  }
}

TEST(ValidateIceServerUrlTest, LengthLimits) {
  IceServer server;
  EXPECT_FALSE(ValidateIceServerUrl("stun:" + std::string(508, 'a'), server));  // 513 bytes
  // Host plus port plus one must stay below 256 characters.
  EXPECT_TRUE(ValidateIceServerUrl("stun:" + std::string(250, 'a'), server));  // 250+4+1
  EXPECT_FALSE(ValidateIceServerUrl("stun:" + std::string(251, 'a'), server));
}

IceServer Endpoint(std::string host, uint16_t port) {
  IceServer server;
  server.host = std::move(host);
  server.port = port;
  return server;
}

TEST(FormatHostEndpointTest, BracketsIpv6) {
  EXPECT_EQ(FormatHostEndpoint(Endpoint("2001:db8::1", 5349)), "[2001:db8::1]:5349");
  EXPECT_EQ(FormatHostEndpoint(Endpoint("relay", 3478)), "relay:3478");
}

json Turn(const json& urls, int64_t expires = kLater, const char* credential = "secret") {
  return {{"urls", urls}, {"username", "user"}, {"credential", credential}, {"expires_at", expires}};
}

json Ice(json servers, json id = "0a1B-c2", json version = 1, json expires = kLater) {
  return {{"version", version}, {"id", id}, {"expires_at", expires}, {"servers", servers}};
}

struct IceRow {
  const char* name;
  json ice;
  bool ok;
  size_t servers;
};

TEST(ParseIceConfigurationTest, Table) {
  json nine_stun = json::array();
  json eight_stun = json::array();
  for (int i = 0; i < 9; ++i) {
    nine_stun.push_back({{"urls", "stun:s" + std::to_string(i)}});
    if (i < 8) eight_stun.push_back({{"urls", "stun:s" + std::to_string(i)}});
  }
  json seventeen = json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back({{"urls", "stun:s"}});
  json thirty_three = json::array();
  for (int i = 0; i < 33; ++i) thirty_three.push_back("stun:s");
  const std::string long_id(65, 'a');
  const IceRow rows[] = {
      {"stun and turn", Ice({{{"urls", "stun:s"}}, Turn("turn:t")}), true, 2},
      {"urls array", Ice({Turn({"turn:t?transport=udp", "turn:t?transport=tcp"})}), true, 2},
      {"version 2", Ice({{{"urls", "stun:s"}}}, "ab", 2), false, 0},
      {"version as float", Ice({{{"urls", "stun:s"}}}, "ab", 1.0), false, 0},
      {"version as string", Ice({{{"urls", "stun:s"}}}, "ab", "1"), false, 0},
      {"id of 65", Ice({{{"urls", "stun:s"}}}, long_id), false, 0},
      {"id of 64", Ice({{{"urls", "stun:s"}}}, std::string(64, 'F')), true, 1},
      {"id beyond f", Ice({{{"urls", "stun:s"}}}, "abg"), false, 0},
      {"empty id", Ice({{{"urls", "stun:s"}}}, ""), false, 0},
      {"numeric id", Ice({{{"urls", "stun:s"}}}, 12), false, 0},
      {"empty urls", Ice({{{"urls", json::array()}}}), false, 0},
      {"urls number", Ice({{{"urls", 3}}}), false, 0},
      {"url not string", Ice({{{"urls", {"stun:s", 4}}}}), false, 0},
      {"entry without urls", Ice({{{"url", "stun:s"}}}), false, 0},
      {"entry not object", Ice({"stun:s"}), false, 0},
      {"servers not array", Ice({{"urls", "stun:s"}}), false, 0},
      {"17 entries", Ice(seventeen), false, 0},
      {"33 urls", Ice({{{"urls", thirty_three}}}), false, 0},
      {"9 stun", Ice(nine_stun), false, 0},
      {"8 stun", Ice(eight_stun), true, 8},
      {"turn without username", Ice({{{"urls", "turn:t"}, {"credential", "c"}, {"expires_at", kLater}}}),
       false, 0},
      {"turn without expiry", Ice({{{"urls", "turn:t"}, {"username", "u"}, {"credential", "c"}}}), false,
       0},
      {"turn empty credential", Ice({Turn("turn:t", kLater, "")}), false, 0},
      {"turn credential of 513", Ice({Turn("turn:t", kLater, std::string(513, 'c').c_str())}), false,
       0},
      {"turn expiring in 5 s", Ice({Turn("turn:t", kNow + 5)}), false, 0},
      {"turn expiring in 6 s", Ice({Turn("turn:t", kNow + 6)}), true, 1},
      {"configuration expired", Ice({{{"urls", "stun:s"}}}, "ab", 1, kNow), false, 0},
      {"expiry not positive", Ice({{{"urls", "stun:s"}}}, "ab", 1, 0), false, 0},
      {"expiry as float", Ice({{{"urls", "stun:s"}}}, "ab", 1, 1.9e9), false, 0},
      {"expiry beyond int64", Ice({{{"urls", "stun:s"}}}, "ab", 1, json(uint64_t{1} << 63)), false, 0},
      {"same turn twice", Ice({Turn("turn:t"), Turn("turn:t")}), true, 1},
      {"same turn other credential", Ice({Turn("turn:t"), Turn("turn:t", kLater, "other")}), false, 0},
      {"same turn other expiry", Ice({Turn("turn:t"), Turn("turn:t", kLater + 1)}), false, 0},
      {"same turn other transport", Ice({Turn("turn:t"), Turn("turn:t?transport=tcp")}), true, 2},
      {"bad url", Ice({{{"urls", "http://x"}}}), false, 0},
      {"not an object", json::array(), false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IceServerConfiguration config;
    ASSERT_EQ(ParseIceConfiguration(row.ice, config, kNow), row.ok);
    if (row.ok) { EXPECT_EQ(config.servers.size(), row.servers); }
  }
}

TEST(ParseIceConfigurationTest, FillsServersInOrder) {
  IceServerConfiguration config;
  ASSERT_TRUE(ParseIceConfiguration(
      Ice({{{"urls", "stun:S.example"}}, Turn("turn:[2001:db8::1]:5349?transport=tcp")}), config,
      kNow));
  EXPECT_EQ(config.id, "0a1B-c2");
  EXPECT_EQ(config.expires, kLater);
  ASSERT_EQ(config.servers.size(), 2u);
  EXPECT_EQ(config.servers[0], (IceServer{"s.example", 3478, false, false, "", "", 0}));
  EXPECT_EQ(config.servers[1],
            (IceServer{"2001:db8::1", 5349, true, true, "user", "secret", kLater}));
}

json Legacy(json host, json port = 3478, json expires = kLater, json username = "u",
            json password = "p") {
  return {{"turn",
           {{"host", host}, {"port", port}, {"username", username}, {"password", password},
            {"expires_at", expires}}}};
}

TEST(ParseLegacyTurnCredentialsTest, Table) {
  struct Row {
    const char* name;
    json message;
    bool ok;
  } rows[] = {
      {"name", Legacy("Relay.Example"), true},
      {"ipv6", Legacy("2001:db8::7", 3479), true},
      {"port 0", Legacy("r", 0), false},
      {"port 65536", Legacy("r", 65536), false},
      {"port string", Legacy("r", "3478"), false},
      {"expired", Legacy("r", 3478, kNow + 5), false},
      {"empty username", Legacy("r", 3478, kLater, ""), false},
      {"password with NUL", Legacy("r", 3478, kLater, "u", std::string("a\0b", 3)), false},
      {"host with space", Legacy("r s"), false},
      {"host number", Legacy(5), false},
      {"no turn", json{{"type", "login"}}, false},
      {"turn not object", json{{"turn", "x"}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IceServerConfiguration config;
    EXPECT_EQ(ParseLegacyTurnCredentials(row.message, config, kNow), row.ok);
  }
}

TEST(ParseLegacyTurnCredentialsTest, Ipv6GivesUdpTcpThenStun) {
  IceServerConfiguration config;
  ASSERT_TRUE(ParseLegacyTurnCredentials(Legacy("2001:DB8::7", 3479), config, kNow));
  EXPECT_EQ(config.id, "legacy");
  EXPECT_EQ(config.expires, kLater);
  ASSERT_EQ(config.servers.size(), 3u);
  EXPECT_EQ(config.servers[0], (IceServer{"2001:db8::7", 3479, true, false, "u", "p", kLater}));
  EXPECT_EQ(config.servers[1], (IceServer{"2001:db8::7", 3479, true, true, "u", "p", kLater}));
  EXPECT_EQ(config.servers[2], (IceServer{"2001:db8::7", 3479, false, false, "", "", 0}));
  EXPECT_EQ(FormatHostEndpoint(config.servers[0]), "[2001:db8::7]:3479");
}

TEST(ReadExpiresAtTest, Table) {
  struct Row {
    json object;
    bool ok;
  } rows[] = {
      {{{"expires_at", 1}}, true},         {{{"expires_at", 0}}, false},
      {{{"expires_at", -4}}, false},       {{{"expires_at", 1.5}}, false},
      {{{"expires_at", "12"}}, false},     {json::object(), false},
      {json::array({1}), false},           {{{"expires_at", INT64_MAX}}, true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    int64_t value = 0;
    EXPECT_EQ(ReadExpiresAt(rows[i].object, value), rows[i].ok) << "row " << i;
  }
}

}  // namespace
}  // namespace sorvane
