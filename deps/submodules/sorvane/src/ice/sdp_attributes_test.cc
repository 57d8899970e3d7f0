/*
 * Table-driven checks of the description readers, followed by byte-level checks of the ufrag pair
 * encoding and the session tag. Each table loop names its row with SCOPED_TRACE and uses EXPECT
 * macros, so a failing row is identified and the remaining rows still run.
 */
#include "ice/sdp_attributes.h"

#include <gtest/gtest.h>

#include <string>

#include "ice/ufrag_pair.h"

namespace sorvane {
namespace {

// Builds a well-formed value of 32 equal pairs, 95 characters long. The rows below derive their
// malformed values from it by changing one thing at a time.
std::string Fingerprint(char fill) {
  std::string value;
  for (int i = 0; i < 32; ++i) {
    if (i) value += ':';
    value += fill;
    value += fill;
  }
  return value;
}

TEST(SdpAttributesTest, ParseIceUfrag) {
  struct Row {
    const char* name;
    std::string sdp;
    std::string expected;
  };
  // Blanks around the value are trimmed, but a blank before "a=" makes it a different line. A
  // missing attribute and an empty result look the same to the caller.
  const Row rows[] = {
      {"plain", "m=video 0 ICE/SDP\na=ice-ufrag:abcd\na=ice-pwd:x\n", "abcd"},
      {"crlf and blanks", "a=ice-ufrag: ab12 \r\n", "ab12"},
      {"first wins", "a=ice-ufrag:one\na=ice-ufrag:two\n", "one"},
      {"missing", "a=ice-pwd:x\n", ""},
      {"prefix must start the line", " a=ice-ufrag:x\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseIceUfragFromSdp(row.sdp), row.expected);
  }
}

TEST(SdpAttributesTest, FingerprintLines) {
  const std::string lower = Fingerprint('a');
  const std::string upper = Fingerprint('A');
  struct Row {
    const char* name;
    std::string sdp;
    bool ok;
    std::string dtls;
    std::string punch;
    std::string rest;
  };
  // The rest column is the description left after the fingerprint lines are taken out, with CR LF
  // turned into LF. "one short" has 94 characters and "one long" 96, so those fail on length;
  // "dash for colon" and "non hex" keep all 95 and so reach the per-character checks. Several rows
  // end without LF, which covers a last line that is not terminated.
  const Row rows[] = {
      {"dtls only", "x\na=fingerprint:sha-256 " + upper + "\r\n", true, upper, "", "x\n"},
      {"lower case accepted", "a=fingerprint:sha-256 " + lower + "\n", true, upper, "", ""},
      {"punch only", "a=x-sorvane-udp-punch-fingerprint:sha-256 " + upper + "\n", true, "", upper, ""},
      {"both equal", "a=fingerprint:sha-256 " + lower + "\na=x-sorvane-udp-punch-fingerprint:sha-256 " + upper, true,
       upper, upper, ""},
      {"both differ", "a=fingerprint:sha-256 " + upper + "\na=x-sorvane-udp-punch-fingerprint:sha-256 " +
                          Fingerprint('B'),
       false, "", "", ""},
      {"repeated equal", "a=fingerprint:sha-256 " + upper + "\na=fingerprint:sha-256 " + lower, true, upper, "", ""},
      {"repeated differ", "a=fingerprint:sha-256 " + upper + "\na=fingerprint:sha-256 " + Fingerprint('C'), false, "",
       "", ""},
      {"upper-case algorithm", "a=fingerprint:SHA-256 " + upper, false, "", "", ""},
      {"other algorithm", "a=fingerprint:sha-1 " + upper, false, "", "", ""},
      {"one short", "a=fingerprint:sha-256 " + upper.substr(1), false, "", "", ""},
      {"one long", "a=fingerprint:sha-256 " + upper + "A", false, "", "", ""},
      {"dash for colon", "a=fingerprint:sha-256 " + upper.substr(0, 2) + "-" + upper.substr(3), false, "", "", ""},
      {"non hex", "a=fingerprint:sha-256 G" + upper.substr(1), false, "", "", ""},
      {"none", "a=ice-ufrag:x\r\nb\n", true, "", "", "a=ice-ufrag:x\nb\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RemoteSdpFingerprints parsed = ParseDtlsFingerprintFromSdp(row.sdp);
    EXPECT_EQ(parsed.ok, row.ok);
    EXPECT_EQ(parsed.dtls, row.dtls);
    EXPECT_EQ(parsed.punch, row.punch);
    EXPECT_EQ(parsed.sdp, row.rest);
  }
}

TEST(SdpAttributesTest, CapabilityLines) {
  struct Row {
    const char* name;
    std::string sdp;
    bool relay_upgrade, p2p, punch, retry, stable;
  };
  // A repeated punch line switches the capability off even when both copies are equal. The last
  // two rows pin the dependency: retry alone yields nothing, and stable pair without retry leaves
  // just punch set.
  const Row rows[] = {
      {"none", "a=x\n", false, false, false, false, false},
      {"relay upgrade with CR", "a=x-sorvane-relay-upgrade:1\r\n", true, false, false, false, false},
      {"relay upgrade with blank", "a=x-sorvane-relay-upgrade:1 \r\n", false, false, false, false, false},
      {"enhancement", "a=x-sorvane-p2p-enhancement:1\n", false, true, false, false, false},
      {"punch family",
       "a=x-sorvane-udp-punch:1\r\na=x-sorvane-udp-punch-retry:1\r\na=x-sorvane-udp-punch-stable-pair:1\r\n", false,
       false, true, true, true},
      {"punch twice", "a=x-sorvane-udp-punch:1\na=x-sorvane-udp-punch:1\n", false, false, false, false, false},
      {"punch with other value", "a=x-sorvane-udp-punch:1\na=x-sorvane-udp-punch:2\n", false, false, false, false,
       false},
      {"retry without punch", "a=x-sorvane-udp-punch-retry:1\n", false, false, false, false, false},
      {"stable without retry", "a=x-sorvane-udp-punch:1\na=x-sorvane-udp-punch-stable-pair:1\n", false, false, true,
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SdpHasRelayUpgrade(row.sdp), row.relay_upgrade);
    EXPECT_EQ(SdpHasP2pEnhancement(row.sdp), row.p2p);
    EXPECT_EQ(SdpHasUdpPunch(row.sdp), row.punch);
    EXPECT_EQ(SdpHasUdpPunchRetry(row.sdp), row.retry);
    EXPECT_EQ(SdpHasUdpPunchStablePair(row.sdp), row.stable);
  }
  EXPECT_TRUE(SdpHasLine("a\r\nb\r\n", "b"));
  EXPECT_FALSE(SdpHasLine("a\r\r\n", "a"));  // only one CR is dropped
}

TEST(SdpAttributesTest, UfragPairEncodingAndTag) {
  // Each ufrag is preceded by its length in two bytes, high byte first: "ab" becomes 0, 2, 'a',
  // 'b'.
  EXPECT_EQ(punch::EncodeUfragPair("ab", "c"), (std::vector<uint8_t>{0, 2, 'a', 'b', 0, 1, 'c'}));
  EXPECT_TRUE(punch::EncodeUfragPair("", "c").empty());
  EXPECT_TRUE(punch::EncodeUfragPair("a b", "c").empty());
  // 256 characters is the longest ufrag accepted; one more gives an empty result, as do an empty
  // ufrag and one with a blank. The accepted case comes to 2 + 256 + 2 + 1 = 261 bytes.
  EXPECT_TRUE(punch::EncodeUfragPair(std::string(257, 'a'), "c").empty());
  EXPECT_EQ(punch::EncodeUfragPair(std::string(256, 'a'), "c").size(), 2u + 256 + 2 + 1);
  const std::array<uint8_t, 16> zero{};
  // Empty input gives the all-zero tag instead of a digest of nothing.
  EXPECT_EQ(punch::SessionTagOf({}), zero);
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  const std::array<uint8_t, 16> expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                            0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23};
  // The tag is the first 16 of the digest's 32 bytes.
  EXPECT_EQ(punch::SessionTagOf(abc), expected);
}

}  // namespace
}  // namespace sorvane
