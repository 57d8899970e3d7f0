/*
 * Checks the exported address and join-failure helpers through the C interface alone, as an
 * application would call them. The two normalizers run through tables of input, result and output
 * text, and separate tests pin the exact buffer size and the null arguments. Output buffers and
 * records are often filled with junk first, so that a missing NUL or a field left unset shows up.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rtc/sorvane.h"

namespace {

// The output is compared only when result is 0; in refused rows it is a placeholder.
struct ProxyRow {
  std::string input;
  int32_t result;
  std::string output;
};

TEST(SorvaneNormalizeSignalingProxyTest, Table) {
  const ProxyRow rows[] = {
      {"  HTTP://Proxy:3128/ \t", 0, "http://proxy:3128"},
      {"http://proxy", 0, "http://proxy:80"},
      {"proxy:3128", 0, "http://proxy:3128"},
      {"http://proxy:3128", 0, "http://proxy:3128"},
      {"proxy", -1, ""},
      {"https://proxy:3128", -1, ""},
      {"https", -1, ""},
      {"", 0, ""},
      {" \t  ", 0, ""},
      {"http://", -1, ""},
      {"http:/", -1, ""},
      {"http://proxy//", -1, ""},
      {"http://proxy/path", -1, ""},
      {"http://user@proxy:3128", -1, ""},
      {"proxy:3128?x", -1, ""},
      {"proxy:3128#x", -1, ""},
      {"pro xy:3128", -1, ""},
      {"proxy:0", -1, ""},
      {"proxy:65536", -1, ""},
      {"http://[::1]:8080", 0, "http://[::1]:8080"},
      {"http://[2001:DB8:0:0::1]", 0, "http://[2001:db8::1]:80"},
      {"[::1]:3128", 0, "http://[::1]:3128"},
      {"http://[1::2::3]:80", -1, ""},
      {"wss://proxy:3128", -1, ""},
  };
  for (const ProxyRow& row : rows) {
    // The brackets make leading and trailing blanks visible in a failure message.
    SCOPED_TRACE("input: [" + row.input + "]");
    char out[272];
    // With the buffer full of 'x', an output written without its NUL would read on into the filler
    // and fail the comparison.
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(SorvaneNormalizeSignalingProxy(row.input.data(), row.input.size(), out,
                                             sizeof(out)),
              row.result);
    if (row.result == 0) {
      EXPECT_EQ(std::string(out), row.output);
    }
  }
}

TEST(SorvaneNormalizeSignalingProxyTest, CapacityMustHoldTheNul) {
  const std::string input = "proxy:3128";
  const std::string expected = "http://proxy:3128";
  char out[64];
  // The expected text has 17 characters, so 17 bytes must fail and 18 must do.
  EXPECT_EQ(SorvaneNormalizeSignalingProxy(input.data(), input.size(), out, expected.size()),
            -1);
  EXPECT_EQ(
      SorvaneNormalizeSignalingProxy(input.data(), input.size(), out, expected.size() + 1), 0);
  EXPECT_EQ(std::string(out), expected);
}

TEST(SorvaneNormalizeSignalingProxyTest, NullArgumentsFail) {
  char out[8];
  EXPECT_EQ(SorvaneNormalizeSignalingProxy(nullptr, 0, out, sizeof(out)), -1);
  EXPECT_EQ(SorvaneNormalizeSignalingProxy("", 0, nullptr, 8), -1);
  // Even the empty "no proxy" answer needs one byte for its NUL.
  EXPECT_EQ(SorvaneNormalizeSignalingProxy("", 0, out, 0), -1);
}

TEST(SorvaneParseSignalServerAddressTest, CopiesPartsAndClearsOutput) {
  SorvaneSignalServerAddress address;
  // The junk fill gives the checks on byte 255 their meaning: those bytes are zero only if the
  // call cleared the whole record.
  std::memset(&address, 'x', sizeof(address));
  const std::string text = "wss://host:9099/ws";
  ASSERT_EQ(SorvaneParseSignalServerAddress(text.data(), text.size(), &address), 0);
  EXPECT_STREQ(address.host, "host");
  EXPECT_STREQ(address.path, "/ws");
  EXPECT_EQ(address.port, 9099);
  EXPECT_EQ(address.host[255], '\0');
  EXPECT_EQ(address.path[255], '\0');

  // Reuses the filled record, so "/ws" and 9099 must give way to an empty path and port 0. The
  // host keeps its capitals here, unlike in the proxy form.
  const std::string bare = "HTTPS://Host";
  ASSERT_EQ(SorvaneParseSignalServerAddress(bare.data(), bare.size(), &address), 0);
  EXPECT_STREQ(address.host, "Host");
  EXPECT_STREQ(address.path, "");
  EXPECT_EQ(address.port, 0);
}

// Host and path are limited together: 253 + 3 is refused although each would fit its own 256-byte
// field, and 253 + 2 = 255 passes.
TEST(SorvaneParseSignalServerAddressTest, LongestHostAndPathFit) {
  const std::string host(253, 'h');
  const std::string path = "/pp";  // 253 + 3 = 256: too long
  SorvaneSignalServerAddress address;
  std::string text = host + path;
  EXPECT_EQ(SorvaneParseSignalServerAddress(text.data(), text.size(), &address), -1);
  text = host + "/p";
  ASSERT_EQ(SorvaneParseSignalServerAddress(text.data(), text.size(), &address), 0);
  EXPECT_EQ(std::string(address.host), host);
  EXPECT_STREQ(address.path, "/p");
}

TEST(SorvaneParseSignalServerAddressTest, RefusalsAndNulls) {
  SorvaneSignalServerAddress address;
  const std::string text = "ws://host";
  EXPECT_EQ(SorvaneParseSignalServerAddress(text.data(), text.size(), &address), -1);
  EXPECT_EQ(SorvaneParseSignalServerAddress(nullptr, 0, &address), -1);
  EXPECT_EQ(SorvaneParseSignalServerAddress("host", 4, nullptr), -1);
}

struct DirectRow {
  std::string input;
  int32_t result;
  std::string output;
};

// Hex digits are lowered and zeros shortened, but the zone after "%" stays. The link-local
// "fe80::1" is refused without a zone and "2001:db8::1" is refused with one, so the zone must
// match the kind of address.
TEST(SorvaneNormalizeDirectAddressTest, Table) {
  const DirectRow rows[] = {
      {"192.168.1.10", 0, "192.168.1.10"},
      {"192.168.001.010", -1, ""},
      {"FE80::0001%4", 0, "fe80::1%4"},
      {"fe80::1", -1, ""},
      {"2001:db8::1", 0, "2001:db8::1"},
      {"2001:db8::1%4", -1, ""},
      {"::ffff:1.2.3.4", -1, ""},
  };
  for (const DirectRow& row : rows) {
    SCOPED_TRACE("input: " + row.input);
    char out[64] = {};
    EXPECT_EQ(SorvaneNormalizeDirectAddress(row.input.data(), row.input.size(), out,
                                            sizeof(out)),
              row.result);
    if (row.result == 0) {
      EXPECT_EQ(std::string(out), row.output);
    }
  }
}

TEST(SorvaneNormalizeDirectAddressTest, CapacityAndNulls) {
  char out[16];
  const std::string text = "fe80::1%4";  // 9 characters
  EXPECT_EQ(SorvaneNormalizeDirectAddress(text.data(), text.size(), out, 9), -1);
  EXPECT_EQ(SorvaneNormalizeDirectAddress(text.data(), text.size(), out, 10), 0);
  // Capacity 0 must fail without a write, here by the size comparison rather than by an argument
  // check.
  EXPECT_EQ(SorvaneNormalizeDirectAddress(text.data(), text.size(), out, 0), -1);
  EXPECT_EQ(SorvaneNormalizeDirectAddress(nullptr, 0, out, sizeof(out)), -1);
  EXPECT_EQ(SorvaneNormalizeDirectAddress(text.data(), text.size(), nullptr, 16), -1);
}

TEST(SorvaneIsDirectAddressPairTest, PairsAndNulls) {
  EXPECT_EQ(SorvaneIsDirectAddressPair("192.168.1.2", 11, "192.168.1.3", 11), 1);
  // Both are link-local addresses with a zone, but the zones 4 and 5 differ, and the expected
  // answer is no pair.
  EXPECT_EQ(SorvaneIsDirectAddressPair("fe80::1%4", 9, "fe80::2%5", 9), 0);
  EXPECT_EQ(SorvaneIsDirectAddressPair(nullptr, 0, "192.168.1.3", 11), 0);
  EXPECT_EQ(SorvaneIsDirectAddressPair("192.168.1.2", 11, nullptr, 0), 0);
}

TEST(SorvaneParseJoinFailureTest, ReturnsRecordByValue) {
  const std::string message = R"({"error_code":"AUTHENTICATION_THROTTLED","retry_after":30})";
  const SorvaneJoinFailure throttled = SorvaneParseJoinFailure(message.data(), message.size());
  EXPECT_EQ(throttled.code, SORVANE_JOIN_FAILURE_AUTHENTICATION_THROTTLED);
  // The status is the general failure; only the code and the delay tell the caller that this is
  // throttling.
  EXPECT_EQ(throttled.status, SORVANE_CONNECTION_FAILED);
  EXPECT_EQ(throttled.retry_after, 30);

  // This message has no error_code, so the reason text alone must lead to the code and its own
  // status.
  const std::string reason = R"({"reason":"No such transmission id"})";
  const SorvaneJoinFailure missing = SorvaneParseJoinFailure(reason.data(), reason.size());
  EXPECT_EQ(missing.code, SORVANE_JOIN_FAILURE_NO_SUCH_TRANSMISSION);
  EXPECT_EQ(missing.status, SORVANE_CONNECTION_NO_SUCH_TRANSMISSION_ID);

  // A null pointer with a length of 3 must not be read; it gives the unknown code and no delay.
  const SorvaneJoinFailure null_text = SorvaneParseJoinFailure(nullptr, 3);
  EXPECT_EQ(null_text.code, SORVANE_JOIN_FAILURE_UNKNOWN);
  EXPECT_EQ(null_text.status, SORVANE_CONNECTION_FAILED);
  EXPECT_EQ(null_text.retry_after, 0);
}

}  // namespace
