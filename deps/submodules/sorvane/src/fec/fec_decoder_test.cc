/*
 * Tests FecDecoder against repairs made by the real FecEncoder. EncodeFrame builds a frame and its
 * repairs, and each test feeds a chosen subset to a decoder, then checks the returned packets and
 * the counters. The cases cover loss patterns up to and beyond the repair count, arrival order,
 * malformed and foreign packets, group eviction and expiry.
 */
#include "fec/fec_decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "fec/fec_encoder.h"
#include "fec/rtp_header_size.h"
#include "fec/testing/fill_fec_budget.h"
#include "fec/testing/rtp_test_packet.h"

namespace sorvane {
namespace {

using testing::RtpTestPacket;

constexpr uint32_t kMediaSsrc = 0x11111111;
constexpr uint32_t kRepairSsrc = 0x22222222;
constexpr int kPayloadType = 96;

struct Frame {
  std::vector<std::vector<uint8_t>> media;
  std::vector<std::vector<uint8_t>> repairs;
};

// Encodes one frame of n packets with r repairs through the real encoder.
Frame EncodeFrame(size_t n, size_t r, uint16_t first_seq = 1000, uint32_t ts = 3000,
                  uint32_t seed = 1) {
  FecEncoder encoder;
  FecProtectionSettings s;
  s.version = 1;
  s.protection_rate = 0.25;
  encoder.UpdateSettings(s, 0);
  testing::FillFecBudget(encoder, kRepairSsrc);
  // A fixed seed gives the same sizes and contents on each run. The sizes differ, so the length
  // prefix and the padding are exercised too.
  std::mt19937 rng(seed);
  Frame f;
  for (size_t i = 0; i < n; ++i) {
    RtpTestPacket p;
    p.sequence = static_cast<uint16_t>(first_seq + i);
    p.timestamp = ts;
    p.ssrc = kMediaSsrc;
    p.payload_type = kPayloadType;
    // The marker on the last packet closes the group, so the encoder has emitted the repairs by
    // the end of the loop below.
    p.marker = i + 1 == n;
    p.payload_size = 20 + rng() % 300;
    p.fill = static_cast<uint8_t>(rng());
    f.media.push_back(p.Build());
  }
  // Ask for exactly r repairs: the rate decides the count.
  s.version = 2;
  // The count becomes ceil(rate * n): n = 10 and r = 2 give a rate of 0.2 and two repairs. Short
  // frames hit the 0.25 cap and get fewer than r, as with n = 2 and r = 4, where ceil(0.5) is 1.
  // Tests should therefore look at repairs.size().
  s.protection_rate = std::min(0.25, static_cast<double>(r) / static_cast<double>(n));
  encoder.UpdateSettings(s, 0);
  for (const auto& m : f.media) {
    auto out = encoder.AddMediaPacket(m.data(), m.size(), kRepairSsrc, 1, false);
    for (auto& o : out) f.repairs.push_back(o);
  }
  return f;
}

class FecDecoderTest : public ::testing::Test {
 protected:
  FecDecoder::Packets Feed(const std::vector<uint8_t>& p, int64_t now = 10) {
    return decoder_.OnFecPacket(p.data(), p.size(), now);
  }
  FecDecoder decoder_{kMediaSsrc, kRepairSsrc, kPayloadType};
};

TEST_F(FecDecoderTest, RecoversOneLostOfTen) {
  Frame f = EncodeFrame(10, 1);
  ASSERT_EQ(f.repairs.size(), 1u);
  // Without a repair no group exists, so the nine media packets return nothing. The repair then
  // opens the group and completes it at once: 9 + 1 = 10 symbols.
  for (size_t i = 0; i < 10; ++i) {
    if (i != 4) {
      EXPECT_TRUE(Feed(f.media[i]).empty());
    }
  }
  auto out = Feed(f.repairs[0]);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], f.media[4]);
  EXPECT_EQ(decoder_.counters().recovered_packets, 1u);
}

TEST_F(FecDecoderTest, RepairBeforeMedia) {
  Frame f = EncodeFrame(10, 1);
  EXPECT_TRUE(Feed(f.repairs[0]).empty());
  for (size_t i = 0; i < 9; ++i) {
    auto out = Feed(f.media[i]);
    // The group is already open with one repair, so the ninth media packet brings it to ten
    // symbols and triggers the recovery of the tenth.
    if (i < 8) {
      EXPECT_TRUE(out.empty()) << i;
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], f.media[9]);
    }
  }
}

// Every loss pattern within the repair budget, for frames of 1 .. 16 packets
// and 1 .. 4 repairs, comes back byte-exact.
TEST_F(FecDecoderTest, RecoversEveryPatternWithinBudget) {
  uint32_t seed = 1;
  for (size_t n = 1; n <= 16; ++n) {
    for (size_t r = 1; r <= 4; ++r) {
      // Starting at 65530 puts the sequence wrap inside the group from n = 7 on, where the seventh
      // packet has number 0.
      Frame f = EncodeFrame(n, r, static_cast<uint16_t>(65530), 1234, seed++);
      const size_t got = f.repairs.size();
      ASSERT_GE(got, 1u) << n << "/" << r;
      ASSERT_LE(got, r) << n << "/" << r;
      // Every media loss pattern the repairs can cover; the repairs that are
      // not needed are lost too.
      for (uint32_t mask = 1; mask < (1u << n); ++mask) {
        // A set bit i in mask means media packet i is lost. Patterns with more losses than repairs
        // are skipped, as they cannot be rebuilt.
        const size_t lost = __builtin_popcount(mask);
        if (lost > got) continue;
        // A new decoder for each pattern, because a finished group and cached packets would
        // otherwise carry over to the next one.
        FecDecoder d(kMediaSsrc, kRepairSsrc, kPayloadType);
        FecDecoder::Packets recovered;
        // Lose repairs we do not need: keep the last `lost` ones.
        for (size_t j = got - lost; j < got; ++j) {
          auto out = d.OnFecPacket(f.repairs[j].data(), f.repairs[j].size(), 5);
          recovered.insert(recovered.end(), out.begin(), out.end());
        }
        // Repairs went in first, so recovery normally happens on the last surviving media packet.
        // For n = 1 nothing survives, and the single repair is enough by itself.
        for (size_t i = 0; i < n; ++i) {
          if (mask & (1u << i)) continue;
          auto out = d.OnFecPacket(f.media[i].data(), f.media[i].size(), 5);
          recovered.insert(recovered.end(), out.begin(), out.end());
        }
        ASSERT_EQ(recovered.size(), lost) << "n=" << n << " r=" << r << " mask=" << mask;
        size_t idx = 0;
        for (size_t i = 0; i < n; ++i) {
          if (mask & (1u << i)) {
            // Recovered packets come out in source order, so one running index walks through the
            // lost ones.
            ASSERT_EQ(recovered[idx++], f.media[i]) << "n=" << n << " mask=" << mask << " i=" << i;
          }
        }
      }
    }
  }
}

TEST_F(FecDecoderTest, TooManyLossesRecoverNothing) {
  Frame f = EncodeFrame(10, 2);
  ASSERT_EQ(f.repairs.size(), 2u);
  // Three of ten are lost: 7 media packets and 2 repairs make 9 symbols, one short of k.
  for (size_t i = 3; i < 10; ++i) Feed(f.media[i]);
  EXPECT_TRUE(Feed(f.repairs[0]).empty());
  EXPECT_TRUE(Feed(f.repairs[1]).empty());
}

TEST_F(FecDecoderTest, DuplicateRepairIgnoredWithoutRejection) {
  Frame f = EncodeFrame(10, 2);
  Feed(f.repairs[0]);
  Feed(f.repairs[0]);
  EXPECT_EQ(decoder_.counters().repair_packets, 1u);
  EXPECT_EQ(decoder_.counters().rejected_packets, 0u);
}

TEST_F(FecDecoderTest, MalformedRepairPacketsRejected) {
  Frame f = EncodeFrame(10, 2);
  const auto& good = f.repairs[0];
  // Length of the RTP header here; the FEC header starts right after it.
  const size_t h = 12;
  struct Row {
    const char* name;
    size_t offset;
    uint8_t value;
  } rows[] = {
      {"magic", h + 0, 'X'},
      {"version 2", h + 2, 2},
      {"k 0", h + 3, 0},
      {"k 17", h + 3, 17},
      {"r 0", h + 4, 0},
      {"r 5", h + 4, 5},
      {"index below k", h + 5, 9},
      {"index past k + r", h + 5, 12},
      {"reserved byte", h + 15, 1},
      {"protected ssrc", h + 8, 0x12},
  };
  for (const auto& row : rows) {
    auto bad = good;
    bad[row.offset] = row.value;
    // The decoder is shared by all rows, so each one is measured against the count just before it.
    const uint64_t before = decoder_.counters().rejected_packets;
    EXPECT_TRUE(Feed(bad).empty()) << row.name;
    EXPECT_EQ(decoder_.counters().rejected_packets, before + 1) << row.name;
  }
  auto length_field = [&](uint16_t l) {
    auto bad = good;
    WriteBe16(&bad[h + 6], l);
    return bad;
  };
  const uint16_t real_length = ReadU16(&good[h + 6]);
  std::vector<std::pair<const char*, std::vector<uint8_t>>> more = {
      {"length 1151", length_field(1151)},
      {"length 13", length_field(13)},
      {"length one more than bytes", length_field(real_length + 1)},
      {"truncated symbol", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"no fec header", std::vector<uint8_t>(good.begin(), good.begin() + h + 15)},
  };
  for (const auto& [name, bad] : more) {
    const uint64_t before = decoder_.counters().rejected_packets;
    EXPECT_TRUE(Feed(bad).empty()) << name;
    EXPECT_EQ(decoder_.counters().rejected_packets, before + 1) << name;
  }
  EXPECT_EQ(decoder_.counters().repair_packets, 0u);
}

TEST_F(FecDecoderTest, RepairWithDifferentKForSameGroupRejected) {
  Frame a = EncodeFrame(10, 1);
  Frame b = EncodeFrame(8, 1);  // same first sequence and timestamp
  // Opens the group with k = 10; the second repair has the same key but says k = 8.
  Feed(a.repairs[0]);
  const uint64_t before = decoder_.counters().rejected_packets;
  Feed(b.repairs[0]);
  EXPECT_EQ(decoder_.counters().rejected_packets, before + 1);
}

TEST_F(FecDecoderTest, PaddedMediaPacketRejected) {
  Frame f = EncodeFrame(4, 1);
  auto padded = f.media[0];
  // Sets the RTP padding bit. The packet is refused before it reaches the cache.
  padded[0] |= 0x20;
  Feed(padded);
  EXPECT_EQ(decoder_.counters().rejected_packets, 1u);
  EXPECT_EQ(decoder_.cached_packets(), 0u);
}

TEST_F(FecDecoderTest, SixtyFifthGroupEvictsOldest) {
  // One repair for three sources never completes a group, so all stay open. The times run from 10
  // to 74, within the 150 ms lifetime, so the one drop comes from the limit of 64 groups.
  for (uint32_t g = 0; g < 65; ++g) {
    Frame f = EncodeFrame(3, 1, static_cast<uint16_t>(g * 10), 100 + g);
    Feed(f.repairs[0], 10 + g);
  }
  EXPECT_EQ(decoder_.open_groups(), 64u);
  EXPECT_EQ(decoder_.counters().dropped_groups, 1u);
}

TEST_F(FecDecoderTest, OldPacketsArePurged) {
  Frame f = EncodeFrame(4, 1);
  Feed(f.media[0], 100);
  EXPECT_EQ(decoder_.cached_packets(), 1u);
  Feed(f.media[1], 249);
  EXPECT_EQ(decoder_.cached_packets(), 2u);
  Feed(f.media[2], 250);  // media[0] is 150 ms old now
  // Still two, because media[2] came in as media[0] expired.
  EXPECT_EQ(decoder_.cached_packets(), 2u);
  // The group created late cannot use the purged packet.
  EXPECT_TRUE(Feed(f.repairs[0], 250).empty());
}

TEST_F(FecDecoderTest, ForeignPacketsRejected) {
  RtpTestPacket other;
  other.ssrc = 0x99999999;
  other.payload_type = kPayloadType;
  Feed(other.Build());
  other.ssrc = kMediaSsrc;
  // Neither the media payload type 96 nor the repair type 122, so the packet is refused although
  // its SSRC matches.
  other.payload_type = 97;
  Feed(other.Build());
  EXPECT_EQ(decoder_.counters().rejected_packets, 2u);
}

}  // namespace
}  // namespace sorvane
