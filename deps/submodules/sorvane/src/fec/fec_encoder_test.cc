/*
 * Tests FecEncoder from packet input to the bytes of the repairs. The fixture builds RTP packets
 * with chosen fields and fills the byte budget up front, so that a test sees the effect of the
 * rule it targets and not a shortage of budget. The cases cover what closes a group, the repair
 * header and symbol, the time and size limits, input validation, settings updates, and the two
 * limits on repair bytes.
 */
#include "fec/fec_encoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fec/reed_solomon.h"
#include "fec/rtp_header_size.h"
#include "fec/testing/fill_fec_budget.h"
#include "fec/testing/rtp_test_packet.h"

namespace sorvane {
namespace {

using testing::RtpTestPacket;

constexpr uint32_t kRepairSsrc = 0x22222222;

// A bitrate of -1 leaves the token bucket's rate unset, so tests that use this default are limited
// by rate and byte budget.
FecProtectionSettings Settings(double rate, int64_t version = 1) {
  FecProtectionSettings s;
  s.version = version;
  s.protection_rate = rate;
  s.fec_bitrate_bps = -1;
  s.max_delay_ms = 150;
  return s;
}

class FecEncoderTest : public ::testing::Test {
 protected:
  std::vector<uint8_t> Packet(uint16_t seq, uint32_t ts, bool marker = false, size_t payload = 100) {
    RtpTestPacket p;
    p.sequence = seq;
    p.timestamp = ts;
    p.marker = marker;
    p.payload_size = payload;
    // The fill byte follows the sequence number, so neighbouring packets differ in content.
    p.fill = static_cast<uint8_t>(seq);
    return p.Build();
  }
  FecEncoder::Packets Add(const std::vector<uint8_t>& p, int64_t now, bool key = false) {
    return encoder_.AddMediaPacket(p.data(), p.size(), kRepairSsrc, now, key);
  }
  // Applies version 1, so a test that changes settings afterwards must pass a version of at least
  // 1 or the update is ignored. It works again after Reset(), because an equal version is
  // accepted.
  void FillBudget(double rate, bool adaptive = false, int64_t fec_bitrate_bps = -1) {
    auto s = Settings(rate);
    s.adaptive = adaptive ? 1 : 0;
    s.fec_bitrate_bps = fec_bitrate_bps;
    encoder_.UpdateSettings(s, 0);
    testing::FillFecBudget(encoder_, kRepairSsrc);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(encoder_.byte_budget(), 4800);
  }
  FecEncoder encoder_;
};

TEST_F(FecEncoderTest, TenPacketFrameGetsOneRepairOnMarker) {
  FillBudget(0.1);
  std::vector<std::vector<uint8_t>> media;
  FecEncoder::Packets out;
  for (int i = 0; i < 10; ++i) {
    media.push_back(Packet(static_cast<uint16_t>(100 + i), 9000, i == 9, 50 + i));
    out = Add(media.back(), 1);
    if (i < 9) {
      ASSERT_TRUE(out.empty()) << i;
    }
  }
  ASSERT_EQ(out.size(), 1u);
  const auto& repair = out[0];
  const size_t h = 12;
  // The last packet is the largest, with a 12-byte header and 59 bytes of payload. Two bytes of
  // length prefix make 73.
  const size_t symbol_length = (12 + 59) + 2;
  ASSERT_EQ(repair.size(), h + 16 + symbol_length);
  // RTP header from the last media packet, with the changes of a repair.
  EXPECT_EQ(repair[0], 0x80);
  EXPECT_EQ(repair[1], 122);  // marker 0
  EXPECT_EQ(ReadU16(&repair[2]), 0);
  EXPECT_EQ(ReadU32(&repair[4]), 9000u);
  EXPECT_EQ(ReadU32(&repair[8]), kRepairSsrc);
  // Read in order: k = 10, one repair, index 10 (the first after sources 0 to 9), the symbol
  // length in two bytes, the media SSRC, first sequence number 100 and two zero bytes.
  const uint8_t expected_header[] = {'M', 'F', 1, 10, 1, 10, 0, static_cast<uint8_t>(symbol_length),
                                     0x11, 0x11, 0x11, 0x11, 0, 100, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(repair.begin() + h, repair.begin() + h + 16),
            std::vector<uint8_t>(std::begin(expected_header), std::end(expected_header)));
  // The repair symbol is the code's repair over the length-prefixed sources.
  std::vector<std::vector<uint8_t>> sources;
  for (const auto& m : media) {
    // Starts as zeros, so packets shorter than the largest are padded just as in the encoder.
    std::vector<uint8_t> s(symbol_length, 0);
    WriteBe16(s.data(), static_cast<uint16_t>(m.size()));
    std::copy(m.begin(), m.end(), s.begin() + 2);
    sources.push_back(s);
  }
  std::vector<std::vector<uint8_t>> repairs;
  ASSERT_TRUE(EncodeRepairSymbols(sources, 1, repairs));
  EXPECT_EQ(std::vector<uint8_t>(repair.begin() + h + 16, repair.end()), repairs[0]);
  EXPECT_EQ(encoder_.counters().repair_packets, 1u);
  EXPECT_FALSE(encoder_.has_pending_group());
}

TEST_F(FecEncoderTest, SixteenthPacketClosesGroupAndSeventeenthStartsNew) {
  FillBudget(0.25);
  FecEncoder::Packets out;
  // No packet has a marker, so the count of 16 alone closes the group. At a rate of 0.25 that
  // gives 4 repairs.
  for (int i = 0; i < 16; ++i) out = Add(Packet(static_cast<uint16_t>(200 + i), 7), 1);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0][12 + 3], 16);
  // Index of the last repair: k + 3 = 19.
  EXPECT_EQ(out[3][12 + 5], 19);
  // The marker closes a group of one: ceil(0.25 * 1) is 1 repair.
  out = Add(Packet(216, 7, true), 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][12 + 3], 1);                 // k
  EXPECT_EQ(ReadU16(&out[0][12 + 12]), 216);  // own first sequence number
}

// The open group holds 300 and 301 from time 1, so 302 with the same timestamp and SSRC would
// continue it. Each row breaks one condition; at time 21 the group is exactly 20 ms old, which is
// already too old.
TEST_F(FecEncoderTest, NonContinuingPacketClosesGroup) {
  struct Row {
    const char* name;
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    int64_t now;
  } rows[] = {
      {"sequence gap", 303, 5, 0x11111111, 1},
      {"new timestamp", 302, 6, 0x11111111, 1},
      {"other ssrc", 302, 5, 0x33333333, 1},
      {"group older than 20 ms", 302, 5, 0x11111111, 21},
  };
  for (const auto& row : rows) {
    // Clears the group and budget left by the previous row.
    encoder_.Reset();
    FillBudget(0.25);
    Add(Packet(300, 5), 1);
    Add(Packet(301, 5), 1);
    RtpTestPacket next;
    next.sequence = row.seq;
    next.timestamp = row.ts;
    next.ssrc = row.ssrc;
    auto bytes = next.Build();
    auto out = encoder_.AddMediaPacket(bytes.data(), bytes.size(), kRepairSsrc, row.now, false);
    ASSERT_EQ(out.size(), 1u) << row.name;
    // k is 2: the packet that broke the group is not part of it and waits in a new one.
    EXPECT_EQ(out[0][12 + 3], 2) << row.name;
    EXPECT_TRUE(encoder_.has_pending_group()) << row.name;
  }
}

TEST_F(FecEncoderTest, LateGroupProducesNothing) {
  FillBudget(0.25);
  Add(Packet(400, 3), 100);
  // The group began at 100 and may wait 150 ms, so 250 is the first moment that counts as late.
  auto out = encoder_.BuildRepairPackets(kRepairSsrc, 250);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(encoder_.counters().late_groups, 1u);
}

TEST_F(FecEncoderTest, FlushIfDueWaitsTwentyMilliseconds) {
  FillBudget(0.25);
  Add(Packet(500, 3), 100);
  // At 119 the group is 19 ms old and stays open; at 120 it reaches the 20 ms limit.
  EXPECT_TRUE(encoder_.FlushIfDue(kRepairSsrc, 119).empty());
  EXPECT_EQ(encoder_.repair_deadline_ms(), -1);
  auto out = encoder_.FlushIfDue(kRepairSsrc, 120);
  EXPECT_EQ(out.size(), 1u);
  // Group start 100 plus the maximum delay of 150, not the time of the flush.
  EXPECT_EQ(encoder_.repair_deadline_ms(), 250);
}

TEST_F(FecEncoderTest, RepairPacketSizeLimit) {
  struct Row {
    const char* name;
    uint16_t extension_words;
    size_t expected_repairs;
  } rows[] = {
      {"12-byte header, P = 1178", 0, 1},
      {"40-byte header, P = 1206", 6, 0},
  };
  for (const auto& row : rows) {
    encoder_.Reset();
    FillBudget(0.25);
    RtpTestPacket p;
    p.sequence = 1;
    p.timestamp = 77;
    p.marker = true;
    p.extension_words = row.extension_words;
    // Keeps each packet at the 1148-byte maximum whatever its header. Six extension words add 4 +
    // 24 bytes, so the header is 40 and the payload 1108. The repair repeats that header: 40 + 16
    // + 1150 = 1206 is over the limit of 1184, while 12 + 16 + 1150 = 1178 fits.
    p.payload_size = 1148 - 12 - (row.extension_words ? 4 + 4 * row.extension_words : 0);
    auto bytes = p.Build();
    ASSERT_EQ(bytes.size(), 1148u);
    auto out = encoder_.AddMediaPacket(bytes.data(), bytes.size(), kRepairSsrc, 1, false);
    ASSERT_EQ(out.size(), row.expected_repairs) << row.name;
    if (!out.empty()) {
      EXPECT_EQ(out[0].size(), 1178u);
    }
    if (out.empty()) {
      // Counters are not cleared by Reset(), so this checks for at least one.
      EXPECT_GE(encoder_.counters().unprotected_groups, 1u);
    }
  }
}

TEST_F(FecEncoderTest, KeyFrameAdaptiveRateStaysCapped) {
  FillBudget(0.25, true);
  // The key frame flag is taken from the packet that opens the group. The adaptive bonus would
  // make the rate 0.30, which is cut back to 0.25.
  Add(Packet(1, 2, false), 1, true);
  Add(Packet(2, 2, false), 1, true);
  auto out = Add(Packet(3, 2, true), 1, true);
  EXPECT_EQ(out.size(), 1u);  // ceil(0.25 * 3)
}

TEST_F(FecEncoderTest, RejectsInvalidPackets) {
  FillBudget(0.25);
  Add(Packet(10, 4), 1);
  ASSERT_TRUE(encoder_.has_pending_group());
  RtpTestPacket own;
  // Media with the repair SSRC is invalid, and it takes the open group with it.
  own.ssrc = kRepairSsrc;
  auto bytes = own.Build();
  EXPECT_TRUE(encoder_.AddMediaPacket(bytes.data(), bytes.size(), kRepairSsrc, 1, false).empty());
  EXPECT_FALSE(encoder_.has_pending_group());

  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t repair_ssrc;
  };
  auto padded = Packet(11, 4);
  padded[0] |= 0x20;
  auto short_csrc = Packet(11, 4, false, 0);
  // Announces two CSRCs, which need 8 more bytes in a packet that ends after its 12-byte header.
  short_csrc[0] |= 0x02;
  std::vector<Row> rows = {
      {"too short", std::vector<uint8_t>(11, 0x80), kRepairSsrc},
      {"padding", padded, kRepairSsrc},
      {"csrcs beyond end", short_csrc, kRepairSsrc},
      {"header only", Packet(11, 4, false, 0), kRepairSsrc},
      {"too long", Packet(11, 4, false, 1137), kRepairSsrc},
      {"repair ssrc zero", Packet(11, 4), 0},
  };
  uint64_t invalid = encoder_.counters().invalid_packets;
  for (const auto& row : rows) {
    EXPECT_TRUE(encoder_.AddMediaPacket(row.bytes.data(), row.bytes.size(), row.repair_ssrc, 1, false)
                    .empty())
        << row.name;
    // The counter must rise by exactly one per row.
    EXPECT_EQ(encoder_.counters().invalid_packets, ++invalid) << row.name;
  }
}

TEST_F(FecEncoderTest, SettingsUpdates) {
  encoder_.UpdateSettings(Settings(0.2, 5), 0);
  encoder_.UpdateSettings(Settings(0.1, 4), 0);  // older: ignored
  EXPECT_DOUBLE_EQ(encoder_.settings().protection_rate, 0.2);
  // Out-of-range values are clamped, not refused: rate 7.0 becomes 0.25 and a delay of 5 becomes
  // 20. Below, NaN becomes 0 and 1000 becomes 150.
  auto s = Settings(7.0, 6);
  s.max_delay_ms = 5;
  encoder_.UpdateSettings(s, 0);
  EXPECT_DOUBLE_EQ(encoder_.settings().protection_rate, 0.25);
  EXPECT_EQ(encoder_.settings().max_delay_ms, 20);
  s = Settings(std::nan(""), 7);
  s.max_delay_ms = 1000;
  encoder_.UpdateSettings(s, 0);
  EXPECT_DOUBLE_EQ(encoder_.settings().protection_rate, 0);
  EXPECT_EQ(encoder_.settings().max_delay_ms, 150);
}

TEST_F(FecEncoderTest, SwitchingOffDropsGroupAndBudget) {
  FillBudget(0.25);
  Add(Packet(10, 4), 1);
  auto s = Settings(0.25, 2);
  // The rate stays at 0.25, so the zero bitrate alone has to switch protection off.
  s.fec_bitrate_bps = 0;
  encoder_.UpdateSettings(s, 1);
  EXPECT_FALSE(encoder_.has_pending_group());
  EXPECT_EQ(encoder_.byte_budget(), 0);
  // A marker would normally close a group and yield a repair; with protection off the packet is
  // not even stored.
  EXPECT_TRUE(Add(Packet(11, 4, true), 2).empty());
}

TEST_F(FecEncoderTest, LowerRateScalesBudget) {
  FillBudget(0.2);
  const double before = encoder_.byte_budget();
  ASSERT_GT(before, 0);
  // The budget is scaled by new rate over old, 0.1 / 0.2.
  encoder_.UpdateSettings(Settings(0.1, 2), 0);
  EXPECT_DOUBLE_EQ(encoder_.byte_budget(), before / 2);
}

TEST_F(FecEncoderTest, TokenBucketLimitsRepairs) {
  FillBudget(0.25, false, 8000);  // 1 byte per ms
  // After 300 ms the bucket holds 300 bytes: one 12+16+114+64 = 206-byte charge.
  FecEncoder::Packets out;
  // The rate asks for 4 repairs and all 16 packets share one time, so the bucket gains nothing
  // between them. After the first charge 94 bytes remain, too few for a second.
  for (int i = 0; i < 16; ++i) out = Add(Packet(static_cast<uint16_t>(i), 2), 300);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(FecEncoderTest, TimeJumpClearsBudget) {
  FillBudget(0.25);
  // The jump clears the budget, and the packet then earns 112 * 0.25 = 28 bytes. A repair would
  // cost 12 + 16 + 114 + 64 = 206, so the marker closes the group without one.
  Add(Packet(1, 2, true), 2000);
  EXPECT_NEAR(encoder_.byte_budget(), 0, 200);
  EXPECT_EQ(encoder_.counters().repair_packets, 0u);
}

}  // namespace
}  // namespace sorvane
