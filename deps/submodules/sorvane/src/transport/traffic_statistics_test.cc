/*
 * Pins down the byte layout and the arithmetic behind the native round-trip measurement. Built
 * packets are compared with literal bytes and then parsed back, so the builders and the parser
 * check each other. The history tests feed hand-made DLRR blocks to RrtrHistory with explicit
 * microsecond times, so no clock is involved. The record tests hold the application's struct to
 * fixed offsets and to the counters it starts with.
 */
#include "transport/traffic_statistics.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace sorvane {
namespace {

TEST(TrafficStatisticsTest, RecordLayout) {
  // The text fields sit back to back after rtt_ms: 96 + 128 = 224, 224 + 128 = 352, 352 + 64 =
  // 416. Resizing one of them shifts the offsets that follow and breaks these asserts at compile
  // time.
  static_assert(sizeof(SorvaneNetTrafficStats) == 616);
  static_assert(offsetof(SorvaneNetTrafficStats, srtp_ready) == 80);
  static_assert(offsetof(SorvaneNetTrafficStats, rtt_ms) == 88);
  static_assert(offsetof(SorvaneNetTrafficStats, video_encoder_names) == 96);
  static_assert(offsetof(SorvaneNetTrafficStats, video_decoder_names) == 224);
  static_assert(offsetof(SorvaneNetTrafficStats, local_endpoint) == 352);
  static_assert(offsetof(SorvaneNetTrafficStats, remote_endpoint) == 416);
  static_assert(offsetof(SorvaneNetTrafficStats, capable_video_stream) == 480);
  static_assert(offsetof(SorvaneNetTrafficStats, relay_transport) == 608);
  static_assert(offsetof(SorvaneNetTrafficStats, audio) == 20);
  static_assert(offsetof(SorvaneTrafficCounters, inbound_loss_rate) == 8);

  IOStatistics::NetTrafficStats traffic{};
  traffic.video_inbound = {1000, 7, 0.25f};
  traffic.video_outbound = {2000, 9};
  traffic.audio_outbound = {0xFFFFFFFFu, 3};
  traffic.total_inbound = {1000, 7, 0.5f};
  const SorvaneNetTrafficStats record = MakeTrafficRecord(traffic, true, std::nullopt);
  EXPECT_EQ(record.video.inbound_bitrate_bps, 1000u);
  EXPECT_EQ(record.video.inbound_packets, 7u);
  EXPECT_FLOAT_EQ(record.video.inbound_loss_rate, 0.25f);
  EXPECT_EQ(record.video.outbound_bitrate_bps, 2000u);
  EXPECT_EQ(record.video.outbound_packets, 9u);
  EXPECT_EQ(record.audio.outbound_bitrate_bps, 0xFFFFFFFFu);
  EXPECT_FLOAT_EQ(record.total.inbound_loss_rate, 0.5f);
  EXPECT_EQ(record.srtp_ready, 1);
  // A missing round trip is stored as -1, which keeps it distinct from a measured 0 ms.
  EXPECT_EQ(record.rtt_ms, -1.0);
  // The record has to begin with the same bytes as NetTrafficStats, so the member order and
  // padding of both must agree.
  EXPECT_EQ(std::memcmp(&record, &traffic, sizeof(traffic)), 0);
  for (uint8_t b : record.reserved0) EXPECT_EQ(b, 0);
  EXPECT_EQ(record.local_endpoint[0], '\0');
  EXPECT_EQ(MakeTrafficRecord(traffic, false, 12.5).rtt_ms, 12.5);
}

TEST(TrafficStatisticsTest, BoundedTexts) {
  char field[8];
  // The filler proves that the terminator is written by the call and was not already there.
  std::memset(field, 'x', sizeof(field));
  WriteRecordText(field, sizeof(field), "TCP");
  EXPECT_STREQ(field, "TCP");
  // Ten characters into eight bytes keep seven, and the last byte holds the terminator.
  WriteRecordText(field, sizeof(field), "0123456789");
  EXPECT_STREQ(field, "0123456");
  EXPECT_EQ(field[7], '\0');
}

TEST(TrafficStatisticsTest, RrtrPacketBytes) {
  const auto packet = BuildRrtrPacket(0x01020304, 0x1122334455667788ull);
  // The length word counts 32-bit words minus one: 20 / 4 - 1 = 4. Block type 4 carries two words,
  // the 64-bit NTP time.
  const uint8_t expected[20] = {0x80, 207, 0, 4, 1, 2, 3, 4, 4, 0, 0, 2,
                                0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(std::memcmp(packet.data(), expected, 20), 0);
  // The parser takes the payload after the four-byte common header, hence 16 of the 20 bytes.
  const auto parsed = ParseExtendedReport(packet.data() + 4, 16);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sender_ssrc, 0x01020304u);
  EXPECT_EQ(parsed->rrtr_ntp, 0x1122334455667788ull);
  EXPECT_TRUE(parsed->dlrr.empty());
}

TEST(TrafficStatisticsTest, DlrrReplyBytes) {
  // 1 s of delay is 65536 units.
  const auto reply = BuildDlrrReport(7, 9, 0x1122334455667788ull, 1000000, 0xAABBCCDD00000000ull);
  ASSERT_EQ(reply.size(), 36u);
  // The reply echoes the middle 32 bits of the received NTP time: 0x1122334455667788 gives
  // 0x33445566. The length word is 36 / 4 - 1 = 8.
  const uint8_t head[24] = {0x80, 207, 0, 8, 0, 0, 0, 7, 5, 0, 0, 3, 0, 0, 0, 9, 0x33, 0x44, 0x55, 0x66, 0, 1, 0, 0};
  EXPECT_EQ(std::memcmp(reply.data(), head, 24), 0);
  EXPECT_EQ(reply[24], 4);
  EXPECT_EQ(reply[28], 0xAA);
  const auto parsed = ParseExtendedReport(reply.data() + 4, reply.size() - 4);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->dlrr.size(), 1u);
  EXPECT_EQ(parsed->dlrr[0].ssrc, 9u);
  EXPECT_EQ(parsed->dlrr[0].last_rr, 0x33445566u);
  EXPECT_EQ(parsed->dlrr[0].delay, 65536u);
  EXPECT_EQ(parsed->rrtr_ntp, 0xAABBCCDD00000000ull);
  // A current NTP of 0 leaves out the RRTR block, so the length word is 24 / 4 - 1 = 5. The delay
  // of -5 us ends in a zero byte.
  const auto bare = BuildDlrrReport(7, 9, 1, -5, 0);
  ASSERT_EQ(bare.size(), 24u);
  EXPECT_EQ(bare[3], 5);
  EXPECT_EQ(bare[23], 0);
}

TEST(TrafficStatisticsTest, MalformedExtendedReports) {
  struct Case {
    std::vector<uint8_t> payload;
    bool ok;
  };
  // The first four bytes are the sender SSRC; a block's length field counts the 32-bit words after
  // its own four-byte header.
  const Case cases[] = {
      {{0, 0, 0}, false},
      {{0, 0, 0, 1}, true},
      {{0, 0, 0, 1, 5, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, false},                             // DLRR not 3n words
      {{0, 0, 0, 1, 4, 0, 0, 1, 0, 0, 0, 0}, false},                                         // RRTR of 8 bytes
      {{0, 0, 0, 1, 9, 0, 0, 1, 0, 0, 0, 0}, true},                                          // unknown block skipped
      {{0, 0, 0, 1, 9, 0, 0, 2, 0, 0, 0, 0}, false},                                         // block runs past the end
      {{0, 0, 0, 1, 9, 0}, false},                                                           // partial header
      {{0, 0, 0, 1, 4, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 4, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}, false},  // two RRTRs
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseExtendedReport(c.payload.data(), c.payload.size()).has_value(), c.ok) << c.payload.size();
  }
  EXPECT_FALSE(ParseExtendedReport(nullptr, 8));
}

TEST(TrafficStatisticsTest, HistoryKeepsTheLastEight) {
  RrtrHistory history;
  // Shifting by 16 puts i into the middle 32 bits, so the compact NTP of entry i is simply i.
  for (uint64_t i = 1; i <= 9; ++i) history.Record(i << 16, static_cast<int64_t>(i) * 1000000);
  EXPECT_EQ(history.size(), 8u);
  EXPECT_FALSE(history.ComputeRoundTrip({5, 1, 0}, 5, 1100000));  // the first one is gone
  // Entry 2 went out at 2,000,000 us, so an answer at 2,050,000 us gives 50,000 us.
  EXPECT_EQ(history.ComputeRoundTrip({5, 2, 0}, 5, 2050000), 50000);
}

TEST(TrafficStatisticsTest, RoundTripRules) {
  struct Case {
    DlrrSubBlock block;
    int64_t receipt_us;
    std::optional<int64_t> rtt_us;
  };
  // RRTR sent at t = 10 s with compact NTP 0x1234.
  const Case cases[] = {
      {{5, 0x1234, 0}, 10080000, 80000},
      {{5, 0x1234, 655}, 10080000, 70006},          // 655 units of peer delay are 9994 us
      {{6, 0x1234, 0}, 10080000, std::nullopt},      // another SSRC
      {{5, 0, 0}, 10080000, std::nullopt},           // no LRR
      {{5, 0x9999, 0}, 10080000, std::nullopt},      // unknown RRTR
      {{5, 0x1234, 0}, 16000000, std::nullopt},      // answered after 6 s
      {{5, 0x1234, 65536}, 10500000, std::nullopt},  // more delay than elapsed
      {{5, 0x1234, 0}, 12500000, std::nullopt},      // 2.5 s round trip
      {{5, 0x1234, 0}, 9000000, std::nullopt},       // before it was sent
  };
  for (const Case& c : cases) {
    // A match uses up its entry, so the cases would affect each other if they shared one history.
    RrtrHistory history;
    history.Record(uint64_t{0x1234} << 16, 10000000);
    const auto rtt = history.ComputeRoundTrip(c.block, 5, c.receipt_us);
    EXPECT_EQ(rtt, c.rtt_us) << c.receipt_us;
  }
}

TEST(TrafficStatisticsTest, AnswerIsUsedOnce) {
  RrtrHistory history;
  history.Record(uint64_t{0x42} << 16, 0);
  EXPECT_TRUE(history.ComputeRoundTrip({1, 0x42, 0}, 1, 30000));
  // The same answer arriving again finds no entry, although its time would still be plausible.
  EXPECT_FALSE(history.ComputeRoundTrip({1, 0x42, 0}, 1, 31000));
  history.Record(uint64_t{0x43} << 16, 0);
  history.Clear();
  EXPECT_EQ(history.size(), 0u);
}

}  // namespace
}  // namespace sorvane
