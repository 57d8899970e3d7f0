/*
 * Checks the packetizers by sending frames through them and rebuilding the input from the RTP
 * packets. Builders make random NAL units or OBUs, Packetize runs one frame and parses the output,
 * ExpectOneFrame checks the RTP headers, and a depacketizer returns the units for comparison. One
 * H.264 test uses aiortc as the receiver instead. The random generators have fixed seeds, so a
 * failure repeats with the same bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "datachannel/packetizer_av1.h"
#include "datachannel/packetizer_h26x.h"
#include "datachannel/rtp_packetizer.h"
#include "datachannel/testing/peer_judges.h"
#include "datachannel/testing/rtp_depacketizer.h"

namespace rtc {
namespace {

using rtc_testing::RtpHeader;

binary Bytes(std::initializer_list<int> values) {
  binary out;
  for (int v : values) out.push_back(static_cast<byte>(v));
  return out;
}

// The last byte is nonzero as well, which matters because the Annex B splitter strips trailing
// zeros and the rebuilt unit would come back shorter.
binary RandomBody(std::mt19937& rng, size_t size) {
  binary out(size);
  // Avoid zero bytes so no start code appears inside a unit by chance.
  for (auto& b : out) b = static_cast<byte>(1 + rng() % 255);
  return out;
}

// The SSRC here must match the one ExpectOneFrame looks for.
std::shared_ptr<RtpPacketizationConfig> Config(uint8_t pt, uint32_t clock) {
  return std::make_shared<RtpPacketizationConfig>(0x11223344, "cname", pt, clock);
}

// Sends one frame through `packetizer` and returns the RTP packets it made.
std::vector<RtpHeader> Packetize(MediaHandler& packetizer, const binary& frame, FrameInfo info) {
  // The message takes over its data, so the frame is copied and the caller can compare against it
  // or send it again.
  auto message = make_message(binary(frame));
  message->frameInfo = std::make_shared<FrameInfo>(info);
  message_vector batch{message};
  packetizer.outgoing(batch, nullptr);
  std::vector<RtpHeader> packets;
  for (const auto& m : batch) {
    EXPECT_EQ(m->type, Message::Binary);
    auto parsed = rtc_testing::ParseRtp(*m);
    EXPECT_TRUE(parsed.has_value());
    // A packet that fails to parse is recorded as a failure and left out, so the remaining ones
    // are still examined.
    if (parsed) packets.push_back(*parsed);
  }
  return packets;
}

// Consecutive sequence numbers, one timestamp, marker on the last packet only.
void ExpectOneFrame(const std::vector<RtpHeader>& packets, size_t max_payload, bool marker_on_last = true) {
  ASSERT_FALSE(packets.empty());
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    // The cast makes the expected number wrap from 65535 to 0, as the 16-bit RTP field does.
    EXPECT_EQ(packets[i].sequence, static_cast<uint16_t>(packets[0].sequence + i));
    EXPECT_EQ(packets[i].timestamp, packets[0].timestamp);
    EXPECT_EQ(packets[i].ssrc, 0x11223344u);
    // Passing false for marker_on_last demands that no packet carries the marker, as the Opus test
    // does.
    EXPECT_EQ(packets[i].marker, marker_on_last && i + 1 == packets.size());
    EXPECT_LE(packets[i].payload.size(), max_payload);
  }
}

binary AnnexB(const std::vector<binary>& units, bool long_codes) {
  binary out;
  for (const auto& unit : units) {
    // The extra zero turns 00 00 01 into 00 00 00 01.
    if (long_codes) out.push_back(byte{0});
    for (int v : {0, 0, 1}) out.push_back(static_cast<byte>(v));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

struct NalCase {
  const char* name;
  std::vector<size_t> sizes;
  size_t max_fragment;
  bool long_codes;
};

// The sizes sit around the point where fragmentation starts. For H.264 at limit 1150, a 1150-byte
// unit goes out whole, while 1151 bytes lose the one-byte unit header and split into bodies of
// 1148 and 2 behind two-byte fragment headers. The 40-byte unit at limit 10 becomes five
// fragments, four of 8 body bytes and one of 7.
const NalCase kNalCases[] = {
    {"single small units", {20, 4, 100}, 1150, false},
    {"one unit exactly at the limit", {1150}, 1150, true},
    {"one unit a byte over the limit", {1151}, 1150, true},
    {"key frame of many fragments", {12, 6, 50000}, 1150, true},
    {"tiny fragments", {40}, 10, false},
};

// Packetizes each case's access unit and reads it back as a receiver would.
template <typename Packetizer>
void ExpectRoundTrips(uint32_t seed, uint8_t payload_type,
                      const std::function<binary(std::mt19937&, size_t index, size_t size)>& make_unit,
                      rtc_testing::Depacketized (*depacketize)(const std::vector<RtpHeader>&)) {
  // One generator serves all cases, so adding or reordering cases changes the bytes of those that
  // follow.
  std::mt19937 rng(seed);
  for (const auto& c : kNalCases) {
    SCOPED_TRACE(c.name);
    std::vector<binary> units;
    for (size_t i = 0; i < c.sizes.size(); ++i) units.push_back(make_unit(rng, i, c.sizes[i]));
    // StartSequence accepts both code lengths, so the same packetizer setup serves cases with and
    // without long codes.
    Packetizer packetizer(NalUnit::Separator::StartSequence, Config(payload_type, 90000), c.max_fragment);
    auto packets = Packetize(packetizer, AnnexB(units, c.long_codes), FrameInfo(1234u));
    ExpectOneFrame(packets, c.max_fragment);
    auto result = depacketize(packets);
    EXPECT_EQ(result.error, "");
    // Comparing whole units also proves that the unit header, which fragments carry in pieces, is
    // put back together correctly.
    EXPECT_EQ(result.units, units);
  }
}

TEST(H264RtpPacketizerTest, AccessUnitsSurviveTheRoundTrip) {
  ExpectRoundTrips<H264RtpPacketizer>(
      7, 96,
      [](std::mt19937& rng, size_t i, size_t size) {
        const int types[] = {7, 8, 5, 1};  // SPS, PPS, IDR, non-IDR
        binary unit = RandomBody(rng, size);
        // Type 7 gives 0x67. The byte stays nonzero, so it cannot form a start code with its
        // neighbours.
        unit[0] = static_cast<byte>(0x60 | types[i % 4]);  // NRI 3
        return unit;
      },
      rtc_testing::DepacketizeH264);
}

// Uses an independent receiver, so a mistake shared by the packetizer and the test depacketizer
// would still show.
TEST(H264RtpPacketizerTest, AiortcRebuildsTheAccessUnit) {
  ASSERT_TRUE(rtc_testing::AiortcAvailable()) << "python3-aiortc is not installed";
  std::mt19937 rng(11);
  std::vector<binary> units;
  for (auto [type, size] : {std::pair{7, 14}, {8, 5}, {5, 5000}, {5, 700}}) {
    binary unit = RandomBody(rng, size);
    unit[0] = static_cast<byte>(0x60 | type);
    units.push_back(unit);
  }
  H264RtpPacketizer packetizer(NalUnit::Separator::StartSequence, Config(96, 90000), 1150);
  auto frame = make_message(AnnexB(units, false));
  message_vector batch{frame};
  packetizer.outgoing(batch, nullptr);
  // The 5000-byte unit alone needs five fragments and the other three units one packet each, eight
  // in all; the check makes sure fragmentation really took place.
  ASSERT_GT(batch.size(), 5u);
  std::string packets;
  for (const auto& m : batch) {
    // Each packet gets a 4-byte big-endian length in front, so the peer can find the packet
    // boundaries in one file.
    for (int shift : {24, 16, 8, 0}) packets += static_cast<char>(m->size() >> shift);
    packets.append(reinterpret_cast<const char*>(m->data()), m->size());
  }
  rtc_testing::TempFile file("h264.rtp", packets);
  auto result = rtc_testing::RunAiortcPeer("depayload-h264", file.path());
  ASSERT_EQ(result.exit_code, 0) << result.output;
  std::string expected;
  // The input used short start codes, but the peer's output is expected with long ones, written as
  // lowercase hex.
  for (auto b : AnnexB(units, true)) {
    static const char* digits = "0123456789abcdef";
    expected += digits[static_cast<uint8_t>(b) >> 4];
    expected += digits[static_cast<uint8_t>(b) & 15];
  }
  EXPECT_EQ(result.output, expected);
}

TEST(H265RtpPacketizerTest, AccessUnitsSurviveTheRoundTrip) {
  ExpectRoundTrips<H265RtpPacketizer>(
      8, 101,
      [](std::mt19937& rng, size_t i, size_t size) {
        const int types[] = {32, 33, 34, 19, 1};  // VPS, SPS, PPS, IDR_W_RADL, TRAIL_R
        // Three bytes are the least that leave a body byte after the two-byte H.265 unit header.
        binary unit = RandomBody(rng, std::max<size_t>(size, 3));
        // The type sits above the lowest bit of the first byte: 32 becomes 0x40, 1 becomes 0x02.
        unit[0] = static_cast<byte>(types[i % 5] << 1);
        unit[1] = byte{0x01};  // layer 0, TID 1
        return unit;
      },
      rtc_testing::DepacketizeH265);
}

// Calls the splitter directly, without RTP. The three start code separators share one path, so
// each of them accepts either code length. In the trailing zeros case the second 00 00 01 begins
// at index 8, and the zeros at 6 and 7 are trimmed from the first unit, leaving 65 09.
TEST(NalUnitSplitTest, SeparatorsAndTrailingZeros) {
  struct Case {
    const char* name;
    binary frame;
    NalUnit::Separator separator;
    std::vector<binary> expected;
  };
  const Case cases[] = {
      {"short and long codes mixed", Bytes({0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}), NalUnit::Separator::StartSequence,
       {Bytes({0x67, 1}), Bytes({0x68, 2})}},
      {"trailing zero bytes belong to no unit", Bytes({0, 0, 0, 1, 0x65, 9, 0, 0, 0, 0, 1, 0x41, 3, 0}),
       NalUnit::Separator::LongStartSequence, {Bytes({0x65, 9}), Bytes({0x41, 3})}},
      {"empty units are skipped", Bytes({0, 0, 1, 0, 0, 1, 0x41}), NalUnit::Separator::ShortStartSequence,
       {Bytes({0x41})}},
      {"length prefixes", Bytes({0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68}), NalUnit::Separator::Length,
       {Bytes({0x67, 1}), Bytes({0x68})}},
      {"truncated length prefix stops", Bytes({0, 0, 0, 1, 0x41, 0, 0, 0, 9, 1}), NalUnit::Separator::Length,
       {Bytes({0x41})}},
      {"no start code at all", Bytes({0x41, 1, 2}), NalUnit::Separator::StartSequence, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<binary> got;
    // The splitter returns views into the case's frame; copying them into vectors allows
    // comparison with the expected units.
    for (auto unit : impl::SplitNalUnits(c.frame, c.separator)) got.emplace_back(unit.begin(), unit.end());
    EXPECT_EQ(got, c.expected);
  }
}

// An OBU in the low-overhead format: header, optional extension, LEB128 size, payload.
binary Obu(uint8_t type, const binary& payload, bool extension = false) {
  // Type 6 gives 0x32, or 0x36 with the extension bit.
  binary out{static_cast<byte>(type << 3 | (extension ? 0x04 : 0) | 0x02)};
  if (extension) out.push_back(byte{0x28});  // temporal 1, spatial 1
  // The size covers the payload and leaves out the header and extension bytes.
  impl::AppendLeb128(payload.size(), out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The same OBU as an RTP element: no size field.
binary Element(uint8_t type, const binary& payload, bool extension = false) {
  binary out{static_cast<byte>(type << 3 | (extension ? 0x04 : 0))};
  if (extension) out.push_back(byte{0x28});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The four small OBUs share one packet, and since W can count to three at most, each of them needs
// its own length. The 300-byte payload at limit 200 makes a 301-byte element, sent as pieces of
// 197 and 104 bytes, so a two-byte length has to be budgeted.
TEST(AV1RtpPacketizerTest, TemporalUnitsSurviveTheRoundTrip) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, size_t>> obus;  // type, payload size
    size_t max_fragment;
    bool extension;
  };
  const Case cases[] = {
      {"key frame with sequence header", {{2, 0}, {1, 12}, {6, 3000}}, 1150, false},
      {"delta frame fits one packet", {{2, 0}, {6, 400}}, 1150, false},
      {"four small OBUs need W = 0", {{2, 0}, {1, 10}, {3, 20}, {4, 30}, {4, 40}}, 1150, false},
      {"extension headers and padding", {{2, 0}, {6, 2500}, {15, 7}}, 1150, true},
      {"OBU longer than 127 bytes in a small packet", {{6, 300}}, 200, false},
  };
  std::mt19937 rng(9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    binary tu;
    std::vector<binary> expected;
    bool has_sequence_header = false;
    for (auto [type, size] : c.obus) {
      binary payload = RandomBody(rng, size);
      binary obu = Obu(type, payload, c.extension);
      tu.insert(tu.end(), obu.begin(), obu.end());
      // Temporal delimiters (2) and padding (15) are dropped by the packetizer, so they must be
      // missing from the rebuilt units.
      if (type != 2 && type != 15) expected.push_back(Element(type, payload, c.extension));
      has_sequence_header |= type == 1;
    }
    AV1RtpPacketizer packetizer(AV1RtpPacketizer::Packetization::TemporalUnit, Config(99, 90000), c.max_fragment);
    auto packets = Packetize(packetizer, tu, FrameInfo(std::chrono::duration<double>(2.0)));
    ExpectOneFrame(packets, c.max_fragment);
    // Bit 0x08 is N, which marks the start of a new coded video sequence. It belongs on the first
    // packet alone, and just when the unit holds a sequence header.
    EXPECT_EQ((static_cast<uint8_t>(packets[0].payload[0]) & 0x08) != 0, has_sequence_header);
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(packets[i].payload[0]) & 0x08, 0);
    auto result = rtc_testing::DepacketizeAv1(packets);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.units, expected);
  }
}

// The intact OBU before the broken one must still arrive, and nothing of the broken one may follow
// it.
TEST(AV1RtpPacketizerTest, MalformedTemporalUnitStopsAtTheBrokenObu) {
  binary tu = Obu(6, Bytes({1, 2, 3}));
  binary broken = Bytes({0x32, 0x7F, 1});  // says 127 bytes, has 1
  tu.insert(tu.end(), broken.begin(), broken.end());
  AV1RtpPacketizer packetizer(AV1RtpPacketizer::Packetization::TemporalUnit, Config(99, 90000), 1150);
  auto packets = Packetize(packetizer, tu, FrameInfo(1u));
  auto result = rtc_testing::DepacketizeAv1(packets);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.units, std::vector<binary>{Element(6, Bytes({1, 2, 3}))});
}

TEST(OpusRtpPacketizerTest, OnePacketPerFrameStampedFromSampleTime) {
  auto config = Config(111, 48000);
  OpusRtpPacketizer packetizer(config);
  std::mt19937 rng(3);
  // Read before the first frame, because the packetizer shares this config and numbering moves on
  // with each packet.
  uint16_t first_sequence = config->sequenceNumber;
  for (int frame = 0; frame < 5; ++frame) {
    binary opus = RandomBody(rng, 60 + frame);
    // What the audio send path passes: payload type 0, RTP time 0, samples / 48000 seconds.
    auto packets = Packetize(packetizer, opus, FrameInfo(std::chrono::duration<double>(frame * 480 / 48000.0)));
    ASSERT_EQ(packets.size(), 1u);
    // Opus packets are not fragmented, so 2000 is just a generous bound, and no marker is
    // expected.
    ExpectOneFrame(packets, 2000, false);
    EXPECT_EQ(packets[0].payload, opus);
    EXPECT_EQ(packets[0].payload_type, 111);
    // Each step of 480 samples is 10 ms at 48 kHz, so frame 3, at 0.03 seconds, lands 1440 above
    // the start timestamp.
    EXPECT_EQ(packets[0].timestamp, config->startTimestamp + 480u * frame);
    EXPECT_EQ(packets[0].sequence, static_cast<uint16_t>(first_sequence + frame));
  }
}

// The four calls share one packetizer and their order matters, since the last one expects the
// timestamp left by the third.
TEST(RtpPacketizerTest, FrameInfoChoosesTimestampAndPayloadType) {
  auto config = Config(96, 90000);
  H264RtpPacketizer packetizer(NalUnit::Separator::StartSequence, config, 1150);
  binary frame = AnnexB({Bytes({0x65, 1, 2})}, false);

  // 1.5 seconds at 90000 ticks per second is 135000, added to the start timestamp.
  auto by_seconds = Packetize(packetizer, frame, FrameInfo(std::chrono::duration<double>(1.5)));
  EXPECT_EQ(by_seconds[0].timestamp, config->startTimestamp + 135000u);
  // Capture clocks of days wrap RTP time instead of saturating.
  auto wrapped = Packetize(packetizer, frame, FrameInfo(std::chrono::duration<double>(50000.0)));
  // 50000 seconds make 4500000000 ticks, which wrap to 205032704 in 32 bits.
  EXPECT_EQ(wrapped[0].timestamp, config->startTimestamp + static_cast<uint32_t>(4500000000ull % 4294967296ull));
  // A timestamp given in RTP units is used as it stands, without the start offset, and a nonzero
  // payload type overrides the configured 96.
  auto by_rtp = Packetize(packetizer, frame, FrameInfo(uint8_t{100}, 777u));
  EXPECT_EQ(by_rtp[0].timestamp, 777u);
  EXPECT_EQ(by_rtp[0].payload_type, 100);
  // With nothing set, the previous timestamp stays and payload type 0 falls back to 96.
  auto defaults = Packetize(packetizer, frame, FrameInfo());
  EXPECT_EQ(defaults[0].timestamp, 777u);
  EXPECT_EQ(defaults[0].payload_type, 96);
}

TEST(RtpPacketizerTest, ControlMessagesPassThroughUntouched) {
  OpusRtpPacketizer packetizer(Config(111, 48000));
  auto control = make_message(8, Message::Control);
  auto frame = make_message(Bytes({1, 2, 3}));
  message_vector batch{control, frame};
  packetizer.outgoing(batch, nullptr);
  ASSERT_EQ(batch.size(), 2u);
  // Compares pointers, so the very same control message must come through, still ahead of the
  // frame.
  EXPECT_EQ(batch[0], control);
  // The header plus the three payload bytes shows that the frame beside it was packetized.
  EXPECT_EQ(batch[1]->size(), kRtpHeaderSize + 3);
}

}  // namespace
}  // namespace rtc
