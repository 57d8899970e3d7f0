/*
 * Covers packing, parsing, splitting and flushing for the NACK and FIR packets. Packets are
 * written through WriteAll, which gathers the emitted datagrams, and read back through HeaderOf;
 * size checks that a real length field cannot express use a CommonHeader filled in by hand. NACK
 * lists may spread over several datagrams, whereas a FIR must fit in one.
 */
#include <gtest/gtest.h>

#include "rtcp/fir.h"
#include "rtcp/nack.h"
#include "rtcp/testing/rtcp_capture.h"
#include "rtp/testing/hex_bytes.h"

namespace sorvane::webrtc::rtcp {
namespace {

using sorvane::testing::HeaderOf;
using sorvane::testing::Hex;
using sorvane::testing::ToHex;
using sorvane::testing::WriteAll;

// Bit n of the mask stands for first id + n + 1. So 17 is the last id that fits behind 1 (bit 15,
// 0x8000), and 18 opens a new item. The second row wraps past 65535 within one item, and the
// repeated 7 takes an item of its own.
TEST(NackTest, PackingTable) {
  struct Row {
    std::vector<uint16_t> ids;
    std::vector<std::pair<uint16_t, uint16_t>> items;
  };
  const Row rows[] = {
      {{100, 101, 102, 117, 118}, {{100, 0x0003}, {117, 0x0001}}},
      {{65534, 65535, 0, 1}, {{65534, 0x0007}}},
      {{5}, {{5, 0}}},
      {{1, 17}, {{1, 0x8000}}},
      {{1, 18}, {{1, 0}, {18, 0}}},
      {{7, 7}, {{7, 0}, {7, 0}}},
      {{}, {}},
  };
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(r);
    Nack nack;
    nack.SetPacketIds(rows[r].ids);
    ASSERT_EQ(nack.packed().size(), rows[r].items.size());
    for (size_t i = 0; i < rows[r].items.size(); ++i) {
      EXPECT_EQ(nack.packed()[i].first_pid, rows[r].items[i].first);
      EXPECT_EQ(nack.packed()[i].bitmask, rows[r].items[i].second);
    }
    // Writing and parsing restores the list.
    nack.SetSenderSsrc(1);
    nack.SetMediaSsrc(2);
    auto out = WriteAll(nack, 1200);
    // An empty list produces no datagram, so there is nothing to parse back.
    if (rows[r].ids.empty()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), nack.EncodedSize());
    Nack parsed;
    ASSERT_TRUE(parsed.Parse(HeaderOf(out[0])));
    EXPECT_EQ(parsed.packet_ids(), rows[r].ids);
    EXPECT_EQ(parsed.sender_ssrc(), 1u);
    EXPECT_EQ(parsed.media_ssrc(), 2u);
  }
}

TEST(NackTest, ExactBytes) {
  Nack nack;
  nack.SetSenderSsrc(0x11223344);
  nack.SetMediaSsrc(0x55667788);
  nack.SetPacketIds({100, 101, 102, 117, 118});
  auto out = WriteAll(nack, 1200);
  ASSERT_EQ(out.size(), 1u);
  // 0x81 is version 2 with format 1, and 0xcd is type 205. Length 4 is two SSRC words plus two
  // items: 0x64 (100) with mask 3 and 0x75 (117) with mask 1.
  EXPECT_EQ(ToHex(out[0]), "81 cd 00 04 11 22 33 44 55 66 77 88 00 64 00 03 00 75 00 01");
}

TEST(NackTest, ParseSizes) {
  struct Row {
    std::string hex;
    bool ok;
    std::vector<uint16_t> ids;
  };
  // The two SSRCs that start the payload. Alone they make 8 bytes, which is refused because at
  // least one item is required.
  const std::string h = "00 00 00 01 00 00 00 02 ";
  const Row rows[] = {
      {"81 cd 00 03 " + h + "00 0a 00 00", true, {10}},
      {"81 cd 00 02 " + h, false, {}},
      // A 14-byte payload cannot be expressed by the length field; a padded
      // 16-byte packet with two trailing bytes stands in for it.
      {"a1 cd 00 04 " + h + "00 0a 00 01 ee ee 00 02", true, {10, 11}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hex);
    const auto bytes = Hex(row.hex);
    CommonHeader header;
    // In the padded row the 0x20 bit of the first byte is set and the final 02 counts the padding,
    // which leaves 14 of the 16 payload bytes for the NACK.
    ASSERT_TRUE(CommonHeader::Parse(&header, bytes.data(), bytes.size()));
    Nack nack;
    EXPECT_EQ(nack.Parse(header), row.ok);
    if (row.ok) {
      EXPECT_EQ(nack.packet_ids(), row.ids);
    }
  }
  // 11-byte payload given directly.
  const auto bytes = Hex(h + "00 0a 00");
  // Bypassing CommonHeader::Parse lets payload sizes that are not a multiple of four reach
  // Nack::Parse.
  CommonHeader header;
  header.packet_type = 205;
  header.count_or_format = 1;
  header.payload = bytes.data();
  header.payload_size = 11;
  Nack nack;
  EXPECT_FALSE(nack.Parse(header));
  header.payload_size = 12;
  const auto twelve = Hex(h + "00 0a 00 00 ee ee");
  header.payload = twelve.data();
  header.payload_size = 14;  // one item, last two bytes ignored
  ASSERT_TRUE(nack.Parse(header));
  EXPECT_EQ(nack.packet_ids(), std::vector<uint16_t>{10});
}

TEST(NackTest, SplitsAt1200Bytes) {
  std::vector<uint16_t> ids;
  // Ids 20 apart lie beyond the 16-bit mask, so none can share an item.
  for (int i = 0; i < 400; ++i) ids.push_back(static_cast<uint16_t>(i * 20));  // one item each
  Nack nack;
  nack.SetSenderSsrc(9);
  nack.SetMediaSsrc(10);
  nack.SetPacketIds(ids);
  ASSERT_EQ(nack.packed().size(), 400u);
  auto out = WriteAll(nack, 1200);
  ASSERT_EQ(out.size(), 2u);
  // The first datagram is filled exactly: 12 + 4 * 297 = 1200. The remaining 103 items go into the
  // second.
  EXPECT_EQ(out[0].size(), 12u + 4 * 297);
  EXPECT_EQ(out[1].size(), 12u + 4 * 103);
  std::vector<uint16_t> joined;
  for (const auto& datagram : out) {
    EXPECT_LE(datagram.size(), 1200u);
    Nack parsed;
    ASSERT_TRUE(parsed.Parse(HeaderOf(datagram)));
    EXPECT_EQ(parsed.sender_ssrc(), 9u);
    EXPECT_EQ(parsed.media_ssrc(), 10u);
    joined.insert(joined.end(), parsed.packet_ids().begin(), parsed.packet_ids().end());
  }
  EXPECT_EQ(joined, ids);
}

TEST(NackTest, NoRoomAtAll) {
  Nack nack;
  nack.SetPacketIds({1});
  bool ok = true;
  // The smallest NACK is 16 bytes, a 12-byte start and one item, so 15 can never work.
  auto out = WriteAll(nack, 15, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(out.empty());
}

TEST(FirTest, ExactBytesAndRoundTrip) {
  Fir fir;
  fir.SetSenderSsrc(0x55667788);
  fir.AddRequestTo(0x11223344, 7);
  auto out = WriteAll(fir, 1200);
  ASSERT_EQ(out.size(), 1u);
  // The zero word after the sender SSRC is the media SSRC, and the three zero bytes after sequence
  // number 07 are reserved.
  EXPECT_EQ(ToHex(out[0]), "84 ce 00 04 55 66 77 88 00 00 00 00 11 22 33 44 07 00 00 00");
  Fir parsed;
  ASSERT_TRUE(parsed.Parse(HeaderOf(out[0])));
  ASSERT_EQ(parsed.requests().size(), 1u);
  EXPECT_EQ(parsed.requests()[0].ssrc, 0x11223344u);
  EXPECT_EQ(parsed.requests()[0].seq_nr, 7);
  EXPECT_EQ(parsed.sender_ssrc(), 0x55667788u);
}

TEST(FirTest, ParseSizes) {
  struct Row {
    uint32_t payload_size;
    bool ok;
  };
  // The 28 bytes exceed the largest size tried, so each row just changes how much Parse may see.
  // Size 8 has no entry, 15 is one byte short and 20 is not a multiple of 8.
  const auto bytes = Hex("00 00 00 01 00 00 00 00 11 22 33 44 07 00 00 00 aa bb cc dd 11 22 33 44 08 00 00 00");
  for (const Row row : {Row{16, true}, Row{20, false}, Row{8, false}, Row{15, false}, Row{24, true}}) {
    SCOPED_TRACE(row.payload_size);
    CommonHeader header;
    header.packet_type = 206;
    header.count_or_format = 4;
    header.payload = bytes.data();
    header.payload_size = row.payload_size;
    Fir fir;
    EXPECT_EQ(fir.Parse(header), row.ok);
    if (row.ok) {
      EXPECT_EQ(fir.requests().size(), (row.payload_size - 8) / 8);
    }
  }
}

TEST(FirTest, NeverSplitAndFlushesPending) {
  Fir fir;
  fir.AddRequestTo(1, 1);
  fir.AddRequestTo(2, 2);  // 28 bytes
  bool ok = true;
  EXPECT_TRUE(WriteAll(fir, 27, &ok).empty());
  EXPECT_FALSE(ok);

  // Pending bytes go out first when the FIR does not fit behind them.
  std::vector<uint8_t> buffer(64);
  // 20 pending bytes plus 28 exceed the limit of 40, so the pending part is flushed and the FIR
  // starts at 0. Only the 20 appears in the callback because the FIR itself is left in the buffer.
  size_t index = 20;
  std::vector<size_t> flushed;
  ASSERT_TRUE(fir.WriteTo(buffer.data(), &index, 40, [&](const uint8_t*, size_t len) { flushed.push_back(len); }));
  EXPECT_EQ(flushed, std::vector<size_t>{20});
  EXPECT_EQ(index, 28u);
}

}  // namespace
}  // namespace sorvane::webrtc::rtcp
