/*
 * Feeds addresses to ParseSignalServerUrl and compares each part of the accepted ones; for refused
 * ones only the valid flag counts. Two further tests cover the overload that takes a pointer and a
 * length.
 */
#include "common/signal_server_url.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvane {
namespace {

struct UrlRow {
  std::string input;
  bool valid;
  std::string host;
  std::string path;
  int32_t port;
  bool has_port;
};

TEST(SignalServerUrlTest, Table) {
  // 253 is the longest host accepted and 254 the first refused. The paths of 55 and 56 characters
  // join the host of 200 to give totals of 255 and 256, on either side of the combined limit.
  const std::string host253(253, 'a');
  const std::string host254(254, 'a');
  const std::string host200(200, 'h');
  const std::string path55 = "/" + std::string(54, 'p');
  const std::string path56 = "/" + std::string(55, 'p');
  const UrlRow rows[] = {
      {"wss://host:9099/ws", true, "host", "/ws", 9099, true},
      {"HTTPS://Host", true, "Host", "", 0, false},
      {"WsS://host", true, "host", "", 0, false},
      {"ws://host", false, "", "", 0, false},
      {"://host", false, "", "", 0, false},
      {"http://host", false, "", "", 0, false},
      {"host", true, "host", "", 0, false},
      {"  \t host:80 \r\n", true, "host", "", 80, true},
      {"host:", false, "", "", 0, false},
      {"host:0", false, "", "", 0, false},
      {"host:65536", false, "", "", 0, false},
      {"host:+80", false, "", "", 0, false},
      {"host:80:90", false, "", "", 0, false},
      {"host:065535", true, "host", "", 65535, true},
      {"host:00000000000000000001", true, "host", "", 1, true},
      {"host:99999999999999999999", false, "", "", 0, false},
      {"[::1]:9099", true, "[::1]", "", 9099, true},
      {"[fe80::1]", true, "[fe80::1]", "", 0, false},
      {"[]", false, "", "", 0, false},
      {"[::1", false, "", "", 0, false},
      {"[1.2.3.4]", false, "", "", 0, false},
      {"[::1]x", false, "", "", 0, false},
      {"[::1]:", false, "", "", 0, false},
      {"[::g]", false, "", "", 0, false},
      {"user@host", false, "", "", 0, false},
      {"wss://user@host/ws", false, "", "", 0, false},
      {"host#x", false, "", "", 0, false},
      {"host\\x", false, "", "", 0, false},
      {"ho st", false, "", "", 0, false},
      {std::string("ho\x7Fst"), false, "", "", 0, false},
      {std::string("ho\x01st"), false, "", "", 0, false},
      {"host?x=1", true, "host", "/?x=1", 0, false},
      {"host/", true, "host", "", 0, false},
      {"host//", true, "host", "//", 0, false},
      {"host/a://b", true, "host", "/a://b", 0, false},
      {"wss://host/\xC3\xA9", true, "host", "/\xC3\xA9", 0, false},
      {"h\xC3\xA9st", false, "", "", 0, false},
      {"", false, "", "", 0, false},
      {" \t\r\n", false, "", "", 0, false},
      {"wss://", false, "", "", 0, false},
      {"wss:///ws", false, "", "", 0, false},
      {"host_1.example-2.org", true, "host_1.example-2.org", "", 0, false},
      {host253, true, host253, "", 0, false},
      {host254, false, "", "", 0, false},
      {host200 + path55, true, host200, path55, 0, false},
      {host200 + path56, false, "", "", 0, false},
  };
  for (const UrlRow& row : rows) {
    SCOPED_TRACE("input: " + row.input);
    const SignalServerUrl url = ParseSignalServerUrl(row.input);
    EXPECT_EQ(url.valid, row.valid);
    // Refused rows leave their remaining columns unchecked, so the empty strings and zeros in them
    // are only fillers.
    if (!row.valid) continue;
    EXPECT_EQ(url.host, row.host);
    EXPECT_EQ(url.path, row.path);
    EXPECT_EQ(url.has_port, row.has_port);
    EXPECT_EQ(url.port, row.port);
  }
}

TEST(SignalServerUrlTest, NullTextIsInvalid) {
  // The length is not zero, so the refusal must come from the null pointer itself, before any byte
  // is read.
  EXPECT_FALSE(ParseSignalServerUrl(nullptr, 4).valid);
}

TEST(SignalServerUrlTest, LengthBoundsTheText) {
  const char text[] = "wss://host:9099/ws#ignored";
  // 18 characters end right after "/ws". Reading further would meet the "#", which makes the whole
  // address invalid.
  const SignalServerUrl url = ParseSignalServerUrl(text, 18);
  ASSERT_TRUE(url.valid);
  EXPECT_EQ(url.path, "/ws");
}

}  // namespace
}  // namespace sorvane
