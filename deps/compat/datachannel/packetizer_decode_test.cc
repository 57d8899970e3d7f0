// Real AV1 temporal units through the packetizer and a receiver, then into
// dav1d: the rebuilt stream must decode to the same pictures as the original.
#include <dav1d/dav1d.h>
#include <gtest/gtest.h>

#include <cstring>

#include "datachannel/packetizer_av1.h"
#include "datachannel/testing/av1_samples.h"
#include "datachannel/testing/rtp_depacketizer.h"

namespace rtc {
namespace {

// Luma planes of every picture dav1d makes of the temporal units.
std::vector<std::string> DecodeLuma(const std::vector<binary>& units) {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  // One thread and a frame delay of one keep dav1d from holding pictures back for frame threading.
  settings.n_threads = 1;
  settings.max_frame_delay = 1;
  Dav1dContext* context = nullptr;
  EXPECT_EQ(dav1d_open(&context, &settings), 0);
  std::vector<std::string> planes;
  auto take_pictures = [&] {
    for (;;) {
      Dav1dPicture picture{};
      // A nonzero result, including EAGAIN when more data is needed, ends the drain.
      if (dav1d_get_picture(context, &picture) != 0) return;
      std::string luma;
      // Rows are copied one by one because the stride can exceed the width; padding bytes would
      // otherwise enter the comparison.
      for (int y = 0; y < picture.p.h; ++y)
        luma.append(static_cast<const char*>(picture.data[0]) + y * picture.stride[0], static_cast<size_t>(picture.p.w));
      planes.push_back(std::move(luma));
      dav1d_picture_unref(&picture);
    }
  };
  for (const auto& unit : units) {
    Dav1dData data{};
    std::memcpy(dav1d_data_create(&data, unit.size()), unit.data(), unit.size());
    // dav1d shrinks data.sz as it consumes input. On EAGAIN the data stays with the caller, and
    // pictures must be taken out before the next try.
    while (data.sz > 0) {
      int result = dav1d_send_data(context, &data);
      if (result != 0 && result != DAV1D_ERR(EAGAIN)) {
        ADD_FAILURE() << "dav1d refused the unit: " << result;
        dav1d_data_unref(&data);
        break;
      }
      take_pictures();
    }
  }
  take_pictures();
  dav1d_close(&context);
  return planes;
}

// What a receiver hands its decoder: a temporal delimiter, then each element
// with its size field back (AV1 5.3.1).
binary LowOverheadUnit(const std::vector<binary>& elements) {
  // 0x12 is type 2 shifted left by three plus the size flag; the zero is its empty payload's size.
  binary unit{byte{0x12}, byte{0x00}};
  for (const auto& element : elements) {
    size_t header = (static_cast<uint8_t>(element[0]) & 0x04) ? 2 : 1;
    unit.push_back(static_cast<byte>(static_cast<uint8_t>(element[0]) | 0x02));
    // Copies the extension byte when there is one; with a one-byte header the range is empty.
    unit.insert(unit.end(), element.begin() + 1, element.begin() + static_cast<std::ptrdiff_t>(header));
    // The size counts the payload alone, without header or extension byte.
    impl::AppendLeb128(element.size() - header, unit);
    unit.insert(unit.end(), element.begin() + static_cast<std::ptrdiff_t>(header), element.end());
  }
  return unit;
}

// Compares decoded luma rather than bytes, since the rebuilt units may differ from the originals
// in OBUs the packetizer drops.
TEST(AV1RtpPacketizerDecodeTest, EncodedUnitsDecodeAlikeAfterTheRoundTrip) {
  const std::vector<binary> originals = rtc_testing::Av1SampleUnits(BV_AV1_SAMPLE_DIR);
  ASSERT_EQ(originals.size(), 3u);
  // The limit of 9 leaves 7 element bytes per cut, after the aggregation header and a reserved
  // length byte, so elements are split across many packets.
  for (size_t max_fragment : {1150u, 40u, 9u}) {
    SCOPED_TRACE(max_fragment);
    auto config = std::make_shared<RtpPacketizationConfig>(1, "c", 99, 90000);
    AV1RtpPacketizer packetizer(AV1RtpPacketizer::Packetization::TemporalUnit, config, max_fragment);
    std::vector<binary> rebuilt;
    for (const auto& unit : originals) {
      auto message = make_message(binary(unit));
      message_vector batch{message};
      packetizer.outgoing(batch, nullptr);
      std::vector<rtc_testing::RtpHeader> packets;
      for (const auto& m : batch) {
        auto parsed = rtc_testing::ParseRtp(*m);
        ASSERT_TRUE(parsed);
        EXPECT_LE(parsed->payload.size(), max_fragment);
        packets.push_back(*parsed);
      }
      EXPECT_TRUE(packets.back().marker);
      auto result = rtc_testing::DepacketizeAv1(packets);
      ASSERT_EQ(result.error, "");
      rebuilt.push_back(LowOverheadUnit(result.units));
    }
    auto expected = DecodeLuma(originals);
    // Without this count, two decodes that both gave nothing would compare equal.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(DecodeLuma(rebuilt), expected);
  }
}

}  // namespace
}  // namespace rtc
