/*
 * Checks the endpoint parsers against tables of input and expected result, with exact error texts,
 * since callers rely on those. Dial targets go through Outcome, which folds a result or an
 * exception into one string so that good and bad rows share a table. Ports are handled likewise
 * with -1 for a refusal, and the yes-or-no checks are tested mostly on either side of their
 * limits.
 */
#include "lan/endpoints.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brennvale::lan {
namespace {

// Gives kind, host and port in one line, or the message of the error. Only std::runtime_error is
// caught; another exception type fails the test.
std::string Outcome(const std::string& target, int64_t default_port) {
  try {
    const DialEndpoint e = ParseDialEndpoint(target, default_port);
    return std::string(e.kind == DialEndpoint::Kind::Address ? "address " : "name ") + e.host + " " +
           std::to_string(e.port);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

TEST(LanEndpoints, DialTargets) {
  struct Row {
    std::string target;
    int64_t default_port;
    std::string expected;
  };
  // The rows also pin which error wins. "host:" and "bad.host:0" report the port, because it is
  // parsed before the host is looked at, while ":52888" has a good port and fails on its empty
  // host. Loopback targets are refused as endpoints although they count as private further down.
  const std::vector<Row> rows = {
      {"  192.168.1.20:52888 ", 52888, "address 192.168.1.20 52888"},
      {"[fe80::1%4]:9000", 52888, "address fe80::1%4 9000"},
      {"fe80::1%4", 52888, "address fe80::1%4 52888"},
      {"[192.168.1.20]:80", 52888, "Invalid LAN endpoint"},
      {"Studio-Mac.local.", 52888, "name studio-mac.local 52888"},
      {"studio-mac", 52888, "Invalid LAN endpoint"},
      {"host:", 52888, "Invalid LAN port"},
      {":52888", 52888, "Invalid LAN endpoint"},
      {std::string(261, 'a'), 52888, "Invalid LAN endpoint"},
      {"127.0.0.1", 52888, "Invalid LAN endpoint"},
      {"[::1]", 52888, "Invalid LAN endpoint"},
      {"bad.host:0", 52888, "Invalid LAN port"},
      {"10.0.0.2", 0, "Invalid LAN port"},
      {"10.0.0.2", 70000, "Invalid LAN port"},
      {"[fd00::5]:", 52888, "Invalid LAN port"},
      {"[fd00::5]x", 52888, "Invalid LAN endpoint"},
      {"[fd00::5", 52888, "Invalid LAN endpoint"},
      {"host-1.lan:052888", 1, "name host-1.lan 52888"},
      {"10.example", 52888, "name 10.example 52888"},
      {"0x7f.1", 52888, "Invalid LAN endpoint"},
      {"\t\r\n", 52888, "Invalid LAN endpoint"},
      {"a..b", 52888, "Invalid LAN endpoint"},
      {"-a.b", 52888, "Invalid LAN endpoint"},
      {"a_b.lan", 52888, "Invalid LAN endpoint"},
  };
  for (const Row& row : rows) EXPECT_EQ(Outcome(row.target, row.default_port), row.expected) << row.target;
}

TEST(LanEndpoints, Ports) {
  const std::vector<std::pair<std::string, int32_t>> rows = {
      {"", -1}, {"0", -1}, {"00", -1}, {"65536", -1}, {"80x", -1}, {"+80", -1}, {" 80", -1},
      {"4294967296", -1}, {"052888", 52888}, {"1", 1}, {"65535", 65535}};
  for (const auto& [text, expected] : rows) {
    // -1 can stand for a refusal because ParsePort returns nothing below 1.
    int32_t got = -1;
    try {
      got = ParsePort(text);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Invalid LAN port");
    }
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(LanEndpoints, FormatAndPredicates) {
  EXPECT_EQ(FormatEndpoint("fe80::1%4", 52888), "[fe80::1%4]:52888");
  EXPECT_EQ(FormatEndpoint("10.0.0.2", 52888), "10.0.0.2:52888");
  EXPECT_THROW(NormalizeEndpoint("server.lan"), std::runtime_error);
  EXPECT_EQ(NormalizeEndpoint("10.0.0.2"), "10.0.0.2");

  const std::vector<std::pair<std::string, bool>> private_rows = {
      {"[fd00::5]", true},       {"::ffff:192.168.0.3", true}, {"fe80::1%en0", true}, {"10.1.2.3", true},
      {"172.16.0.1", true},      {"172.31.255.1", true},       {"127.0.0.1", true},   {"::1", true},
      {"172.32.0.1", false},     {"169.254.3.4", false},       {"8.8.8.8", false},    {"example.lan", false},
      {"100.64.0.1", false},     {"2001:db8::1", false},       {"", false},           {"[", false}};
  for (const auto& [text, expected] : private_rows) EXPECT_EQ(IsPrivateNetworkAddress(text), expected) << text;

  EXPECT_TRUE(IsValidFingerprint(std::string(64, 'a')));
  EXPECT_FALSE(IsValidFingerprint(std::string(63, 'a')));
  EXPECT_FALSE(IsValidFingerprint(std::string(65, 'a')));
  // Upper-case hex is refused, so a fingerprint has one spelling and can be compared as text.
  EXPECT_FALSE(IsValidFingerprint(std::string(63, 'a') + "A"));
  EXPECT_FALSE(IsValidFingerprint(std::string(63, 'a') + "g"));

  EXPECT_FALSE(IsValidHostName(std::string(254, 'a')));
  // A label may have 63 characters: 64 fail and the next row's 63 pass.
  EXPECT_FALSE(IsValidHostName(std::string(64, 'a') + ".lan"));
  EXPECT_TRUE(IsValidHostName(std::string(63, 'a') + ".lan"));
  EXPECT_FALSE(IsValidHostName("192.168.1.10"));
  // Null is refused before a string_view is built from the pointer.
  EXPECT_FALSE(IsValidHostName(nullptr, 0));
}

}  // namespace
}  // namespace brennvale::lan
