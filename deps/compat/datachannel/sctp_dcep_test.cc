/*
 * Checks the DCEP open message in both directions: reliability settings become a channel type and
 * parameter, then bytes, and parsing must give the same settings back. A fixed byte sequence pins
 * the wire layout separately, since a round trip alone would miss an error that writer and parser
 * share.
 */
#include "datachannel/sctp_dcep.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtc::impl {
namespace {

using std::chrono::milliseconds;

TEST(DcepTest, OpenRoundTripsEveryChannelType) {
  struct Row {
    const char* name;
    Reliability reliability;
    uint8_t channel_type;
    uint32_t parameter;
  };
  // The high bit 0x80 marks unordered and the low bits pick the policy. A retransmit limit of 0 is
  // still a limit, so it gives 0x81 and not 0x80, though both carry parameter 0.
  const Row rows[] = {
      {"reliable", {}, 0x00, 0},
      {"reliable unordered", {true, {}, {}}, 0x80, 0},
      {"rexmit", {false, {}, 3u}, 0x01, 3},
      {"rexmit unordered", {true, {}, 0u}, 0x81, 0},
      {"timed", {false, milliseconds(500), {}}, 0x02, 500},
      {"timed unordered", {true, milliseconds(150), {}}, 0x82, 150},
  };
  for (const Row& row : rows) {
    const DcepOpen open = DcepOpenFor(row.reliability, "ping-pong", "brennvale-control-v1");
    EXPECT_EQ(open.channel_type, row.channel_type) << row.name;
    EXPECT_EQ(open.reliability_parameter, row.parameter) << row.name;
    const auto bytes = SerializeDcepOpen(open);
    // A 12-byte fixed header, then 9 label bytes and 20 protocol bytes, with no terminators.
    ASSERT_EQ(bytes.size(), 12u + 9 + 20) << row.name;
    const auto parsed = ParseDcepOpen(bytes);
    ASSERT_TRUE(parsed) << row.name;
    EXPECT_EQ(parsed->label, "ping-pong") << row.name;
    EXPECT_EQ(parsed->protocol, "brennvale-control-v1") << row.name;
    const Reliability back = ReliabilityOf(*parsed);
    EXPECT_EQ(back.unordered, row.reliability.unordered) << row.name;
    EXPECT_EQ(back.maxRetransmits, row.reliability.maxRetransmits) << row.name;
    EXPECT_EQ(back.maxPacketLifeTime, row.reliability.maxPacketLifeTime) << row.name;
  }
}

TEST(DcepTest, WireLayoutOfAnOpen) {
  DcepOpen open = DcepOpenFor({true, {}, 0x01020304u}, "ab", "c");
  // Big-endian 256 is 01 00, so swapped bytes would show.
  open.priority = 256;
  const std::vector<uint8_t> expected = {0x03, 0x81, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04,
                                         0x00, 0x02, 0x00, 0x01, 'a', 'b', 'c'};
  EXPECT_EQ(SerializeDcepOpen(open), expected);
}

TEST(DcepTest, MalformedMessagesAreRefused) {
  const std::vector<uint8_t> good = SerializeDcepOpen(DcepOpenFor({}, "label", "proto"));
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Row> rows = {
      {"empty", {}},
      {"header cut short", {good.begin(), good.begin() + 11}},
      {"label cut short", {good.begin(), good.end() - 1}},
      {"trailing byte", good},
      {"ack type", good},
      {"unknown channel type", good},
  };
  // Rows 3 to 5 start as copies of the good message and are spoiled here by index, so the order of
  // the table matters.
  rows[3].bytes.push_back(0);
  rows[4].bytes[0] = kDcepAck;
  rows[5].bytes[1] = 0x03;
  for (const Row& row : rows) EXPECT_FALSE(ParseDcepOpen(row.bytes)) << row.name;
  // The unspoiled message must parse, or the refusals above would prove nothing.
  EXPECT_TRUE(ParseDcepOpen(good));
  EXPECT_TRUE(IsDcepAck(std::vector<uint8_t>{kDcepAck}));
  EXPECT_FALSE(IsDcepAck(std::vector<uint8_t>{kDcepAck, 0}));
  EXPECT_FALSE(IsDcepAck(std::vector<uint8_t>{kDcepOpen}));
}

}  // namespace
}  // namespace rtc::impl
