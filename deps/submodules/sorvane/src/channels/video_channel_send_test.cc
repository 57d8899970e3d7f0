/*
 * Checks the send side of a video stream from outside: frames go in through SendVideo, and the
 * packets that leave are read back from a PacedLink, parsed and compared. The sender report test
 * instead feeds sent packets in by hand on a manual clock. Work crosses the history queue and the
 * pacer's queue, so empty tasks are run on them as barriers before a check that something did not
 * happen. A test that attaches a channel to a link stops the link before it destroys the channel.
 */
#include "channels/video_channel_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "channels/testing/paced_link.h"
#include "common/ssrc_allocator.h"
#include "common/testing/log_capture.h"
#include "fec/fec_encoder.h"
#include "rtp/rtp_packet.h"

namespace sorvane {
namespace {

using Kind = webrtc::RtpPacketToSend::Kind;

// A monotonic clock the test moves by hand.
struct ManualTime {
  std::atomic<int64_t> us{1'000'000'000};
  // The first function yields nanoseconds, the second a constant. The clock captures this, so the
  // ManualTime must outlive it.
  std::shared_ptr<SystemClock> clock() {
    return std::make_shared<SystemClock>([this] { return us.load() * 1000; },
                                         [] { return int64_t{1'700'000'000} * 1'000'000'000; });
  }
};

// Keeps a copy of each datagram sent through path(). The path's callbacks hold this object, so it
// is declared before the channel that uses it; the mutex allows sends from another thread.
struct RecordedRtcp {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> datagrams;
  IcePath path() {
    IcePath p;
    p.send = [this](const uint8_t* d, size_t n) {
      std::lock_guard<std::mutex> lock(mutex);
      datagrams.emplace_back(d, d + n);
      return static_cast<int>(n);
    };
    p.component_state = [] { return 5; };
    return p;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return datagrams.size();
  }
};

EncodedFrame Frame(size_t size, bool key, int64_t capture_us, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  // Annex B start code and a slice NAL, then a pattern.
  const uint8_t head[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  // The pattern steps by 31 modulo 256, so two zero bytes never meet and no second start code
  // appears inside the frame.
  for (size_t i = 0; i < size; ++i) bytes[i] = i < sizeof head ? head[i] : static_cast<uint8_t>(seed + i * 31);
  EncodedFrame frame;
  frame.SetPayload(bytes.data(), bytes.size());
  frame.frame_type = key ? kKeyFrameType : kDeltaFrameType;
  frame.capture_time_us = capture_us;
  return frame;
}

// A frame the codec's packetizer accepts: Annex B for H.264 and H.265, one
// sized OBU for AV1.
EncodedFrame CodecFrame(rtp::PAYLOAD_TYPE type, size_t size, int64_t capture_us) {
  if (type == rtp::H264) return Frame(size, true, capture_us);
  std::vector<uint8_t> bytes;
  if (type == rtp::H265) {
    // NAL type 19, an IDR picture, sits above the lowest bit of the first header byte; the second
    // byte gives layer 0 and temporal id 0.
    bytes = {0, 0, 0, 1, 19 << 1, 1};
  } else {
    // The OBU header takes one byte and its size field two, in LEB128 with the low seven bits
    // first. A size of 5000 leaves a body of 4997, written as 0x85 and 0x27; two bytes reach up to
    // 16383.
    const size_t body = size - 3;
    bytes = {0x32, static_cast<uint8_t>(0x80 | (body & 0x7F)), static_cast<uint8_t>(body >> 7)};
  }
  while (bytes.size() < size) bytes.push_back(static_cast<uint8_t>(bytes.size() * 7 + 1));
  EncodedFrame frame;
  frame.SetPayload(bytes.data(), bytes.size());
  frame.frame_type = kKeyFrameType;
  frame.capture_time_us = capture_us;
  return frame;
}

// ASSERT cannot be used in a function that returns a value, so a failed parse marks the test as
// failed and the caller still gets p.
RtpPacket Parse(const std::vector<uint8_t>& bytes) {
  RtpPacket p;
  EXPECT_TRUE(p.Build(bytes.data(), bytes.size()));
  return p;
}

TEST(RtpTimestampGeneratorTest, NinetyKilohertzFromTheFirstCapture) {
  // The start lies 65536 ticks below the 32-bit wrap, so one second of 90000 ticks ends at 24464.
  RtpTimestampGenerator gen(0xFFFF0000u);
  // TimestampAt must not fix the base: if it did, the capture at 10 s would come out five seconds
  // past the start value.
  EXPECT_EQ(gen.TimestampAt(5'000'000), 0xFFFF0000u) << "no base yet";
  EXPECT_EQ(gen.TimestampForCapture(10'000'000), 0xFFFF0000u);
  struct Row {
    int64_t capture_us;
    uint32_t expected;
  };
  // Ticks are cut, not rounded: 33333 us is 2999.97 ticks and gives 2999, 11 us is 0.99 and gives
  // 0, 12 us is 1.08 and gives 1. A capture before the base gives the start value instead of
  // running backwards.
  const Row rows[] = {
      {11'000'000, 0xFFFF0000u + 90000},       // one second, wrapping past 2^32
      {10'033'333, 0xFFFF0000u + 2999},        // one frame at 30 fps
      {9'000'000, 0xFFFF0000u},                // before the first frame
      {10'000'000, 0xFFFF0000u},
      {10'000'011, 0xFFFF0000u},               // under one tick
      {10'000'012, 0xFFFF0000u + 1},
  };
  for (const Row& row : rows) EXPECT_EQ(gen.TimestampForCapture(row.capture_us), row.expected) << row.capture_us;
}

// The SSRCs are there from construction on, but before Initialize sending returns an error and
// padding an empty list.
TEST(VideoChannelSendTest, NothingBeforeInitialize) {
  auto clock = std::make_shared<SystemClock>();
  VideoChannelSend channel("screen", clock, IcePath{}, nullptr);
  EXPECT_EQ(channel.SendVideo(Frame(100, true, 1), nullptr), -1);
  EXPECT_FALSE(channel.CanGeneratePadding());
  EXPECT_TRUE(channel.GeneratePadding(1000, 1).empty());
  EXPECT_NE(channel.GetSsrc(), channel.GetRtxSsrc());
  EXPECT_NE(channel.GetSsrc(), 0u);
}

TEST(VideoChannelSendTest, SsrcsAreUniqueAndReturnedOnDestruction) {
  uint32_t ssrc = 0;
  uint32_t rtx = 0;
  {
    VideoChannelSend a("a", std::make_shared<SystemClock>(), IcePath{}, nullptr);
    VideoChannelSend b("b", std::make_shared<SystemClock>(), IcePath{}, nullptr);
    const std::set<uint32_t> all = {a.GetSsrc(), a.GetRtxSsrc(), b.GetSsrc(), b.GetRtxSsrc()};
    EXPECT_EQ(all.size(), 4u);
    ssrc = a.GetSsrc();
    rtx = a.GetRtxSsrc();
    EXPECT_TRUE(SsrcAllocator::Instance().IsReserved(ssrc));
  }
  EXPECT_FALSE(SsrcAllocator::Instance().IsReserved(ssrc));
  EXPECT_FALSE(SsrcAllocator::Instance().IsReserved(rtx));
}

TEST(VideoChannelSendTest, PacketSizeAndPaddingSsrcFollowFecAndRtx) {
  struct Row {
    bool fec;
    bool rtx;
    uint32_t max_payload;
    bool padding_on_rtx;
  };
  // The smaller payload applies only with both switches on, because repairs travel on the RTX
  // SSRC; FEC without RTX keeps 1150. Padding uses the RTX SSRC whenever RTX is on, whatever the
  // FEC switch says.
  const Row rows[] = {
      {true, true, 1100, true},
      {true, false, 1150, false},
      {false, true, 1150, true},
      {false, false, 1150, false},
  };
  auto clock = std::make_shared<SystemClock>();
  testing::PacedLink link(clock);
  for (const Row& row : rows) {
    VideoChannelSend channel("screen", clock, IcePath{}, nullptr);
    // The setter only stores a flag, so it comes before Initialize for the sizes checked below to
    // reflect it.
    channel.SetFecEnabled(row.fec);
    channel.Initialize(rtp::H264, link.pacer(), row.rtx);
    EXPECT_EQ(channel.media_max_payload_size(), row.max_payload) << row.fec << row.rtx;
    EXPECT_EQ(channel.padding_ssrc(), row.padding_on_rtx ? channel.GetRtxSsrc() : channel.GetSsrc());
    EXPECT_TRUE(channel.CanGeneratePadding());
    auto padding = channel.GeneratePadding(500, clock->CurrentTimeUs());
    ASSERT_FALSE(padding.empty()) << "H.264 pads";
    EXPECT_EQ(padding[0]->ssrc, channel.padding_ssrc());
    channel.Destroy();
  }
}

TEST(VideoChannelSendTest, FramePacketsCarryKeyAndFirstFlagsAndTheStreamTimestamp) {
  auto clock = std::make_shared<SystemClock>();
  testing::PacedLink link(clock);
  VideoChannelSend channel("screen", clock, IcePath{}, nullptr);
  std::vector<std::pair<bool, bool>> flags;
  std::mutex m;
  channel.Initialize(rtp::H264, link.pacer(), true);
  link.set_channel(&channel);
  uint32_t ts = 0;
  ASSERT_EQ(channel.SendVideo(Frame(3000, true, 5'000'000), &ts), 0);
  EXPECT_EQ(ts, channel.initial_timestamp());
  ASSERT_TRUE(link.WaitFor([](const auto& sent) { return sent.size() >= 3; }));
  auto sent = link.sent();
  ASSERT_EQ(sent.size(), 3u) << "3000 bytes in 1150-byte payloads";
  for (const auto& p : sent) {
    RtpPacket rtp = Parse(p.bytes);
    EXPECT_EQ(rtp.ssrc, channel.GetSsrc());
    EXPECT_EQ(rtp.timestamp, ts);
    EXPECT_EQ(rtp.payload_type, rtp::H264);
  }
  EXPECT_TRUE(Parse(sent.back().bytes).marker);
  // Key and first-packet flags reach the history with each packet.
  ASSERT_TRUE(channel.RunOnHistoryQueue([&](RtpPacketHistory& history) {
    // This runs on the history queue, the one place where history_ may be used. The probe has
    // finished once RunOnHistoryQueue returns true, so flags needs no lock.
    for (const auto& p : sent) {
      const auto* stored = history.Find(Parse(p.bytes).sequence_number);
      ASSERT_NE(stored, nullptr);
      flags.emplace_back(stored->packet->key_frame, stored->packet->first_packet_of_frame);
    }
  }));
  // The ASSERT_NE in the probe leaves only the lambda, so this count has to be checked before
  // flags is indexed.
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_EQ(flags[0], std::make_pair(true, true));
  EXPECT_EQ(flags[1], std::make_pair(true, false));
  EXPECT_EQ(flags[2], std::make_pair(true, false));
  ASSERT_EQ(channel.SendVideo(Frame(100, false, 6'000'000), &ts), 0);
  EXPECT_EQ(ts, channel.initial_timestamp() + 90000);
  // The link holds a pointer to the channel and, being declared first, outlives it, so it has to
  // stop using the channel before that is destroyed.
  link.Stop();
  channel.Destroy();
}

TEST(VideoChannelSendTest, SenderReportAtMostOncePerSecondCountingOnlyMedia) {
  ManualTime time;
  auto clock = time.clock();
  RecordedRtcp rtcp;
  VideoChannelSend channel("screen", clock, rtcp.path(), nullptr);
  auto media = [&](uint16_t seq, Kind kind = Kind::kVideo) {
    auto p = std::make_unique<webrtc::RtpPacketToSend>();
    std::vector<uint8_t> bytes = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1};
    AppendU32(bytes, kind == Kind::kVideo ? channel.GetSsrc() : channel.GetRtxSsrc());
    bytes.insert(bytes.end(), 100, 0xAB);
    EXPECT_TRUE(p->Build(bytes.data(), bytes.size()));
    p->kind = kind;
    return p;
  };
  channel.OnSentRtpPacket(media(1));
  ASSERT_EQ(rtcp.count(), 1u) << "the first media packet reports at once";
  // One microsecond short of a second, so nothing is due yet; the later step of 1 completes the
  // second and packet 5 brings the next report.
  time.us += 999'999;
  channel.OnSentRtpPacket(media(2));
  auto rtx = media(3, Kind::kRetransmission);
  rtx->retransmitted_sequence_number = 1;
  channel.OnSentRtpPacket(std::move(rtx));
  channel.OnSentRtpPacket(media(4, Kind::kFec));
  EXPECT_EQ(rtcp.count(), 1u);
  time.us += 1;
  channel.OnSentRtpPacket(media(5));
  ASSERT_EQ(rtcp.count(), 2u);
  // A sender report without report blocks is 28 bytes, with the SSRC at 4, the packet count at 20
  // and the octet count at 24. The counts run from the start of the stream, not from the last
  // report, and octets cover payload only: 3 * 100, without the 12-byte headers.
  const auto& sr = rtcp.datagrams[1];
  ASSERT_EQ(sr.size(), 28u);
  EXPECT_EQ(sr[1], 200);
  EXPECT_EQ(ReadU32(&sr[4]), channel.GetSsrc());
  EXPECT_EQ(ReadU32(&sr[20]), 3u) << "packets 1, 2 and 5";
  EXPECT_EQ(ReadU32(&sr[24]), 300u);
}

TEST(VideoChannelSendTest, NacksAreAnsweredWithRtxOncePerRoundTrip) {
  struct Row {
    rtp::PAYLOAD_TYPE type;
    uint8_t rtx_type;
  };
  for (const Row row : {Row{rtp::H264, 127}, Row{rtp::AV1, 127}, Row{rtp::H265, 126}}) {
    auto clock = std::make_shared<SystemClock>();
    testing::PacedLink link(clock);
    VideoChannelSend channel("screen", clock, IcePath{}, nullptr);
    channel.Initialize(row.type, link.pacer(), true);
    link.set_channel(&channel);
    ASSERT_EQ(channel.SendVideo(CodecFrame(row.type, 5000, clock->CurrentTimeUs()), nullptr), 0) << row.type;
    ASSERT_TRUE(link.WaitFor([](const auto& sent) {
      return !sent.empty() && Parse(sent.back().bytes).marker;
    }));
    const auto media = link.sent();
    // Stored once the history task has run.
    ASSERT_TRUE(channel.RunOnHistoryQueue([](RtpPacketHistory&) {}));
    const RtpPacket lost = Parse(media[1].bytes);
    channel.OnRttUpdate(2000);  // a long round trip keeps the second NACK away
    // The empty probe waits behind work already queued, so the new round trip time is in place
    // before the NACK comes.
    ASSERT_TRUE(channel.RunOnHistoryQueue([](RtpPacketHistory&) {}));
    channel.OnReceiveNack({lost.sequence_number});
    ASSERT_TRUE(link.WaitFor([](const auto& sent) {
      for (const auto& p : sent) {
        if (p.kind == Kind::kRetransmission) return true;
      }
      return false;
    }));
    RtpPacket rtx;
    for (const auto& p : link.sent()) {
      if (p.kind == Kind::kRetransmission) rtx = Parse(p.bytes);
    }
    EXPECT_EQ(rtx.ssrc, channel.GetRtxSsrc());
    EXPECT_EQ(rtx.payload_type, row.rtx_type);
    // An RTX payload is the lost packet's sequence number in two bytes, then its payload
    // unchanged, so at least two bytes must be there before the reads below.
    ASSERT_GE(rtx.payload_size, 2u);
    EXPECT_EQ(ReadU16(rtx.payload()), lost.sequence_number) << "original sequence number first";
    const auto original = lost.payload_view();
    EXPECT_TRUE(std::equal(original.begin(), original.end(), rtx.payload() + 2));
    // Within one round trip a repeated NACK finds the packet just resent.
    channel.OnReceiveNack({lost.sequence_number});
    ASSERT_TRUE(channel.RunOnHistoryQueue([](RtpPacketHistory&) {}));
    // A resend passes from the history queue to the pacer, so the two are drained in that order
    // before counting.
    link.RunOnPacer([] {});
    EXPECT_EQ(link.CountOf(Kind::kRetransmission), 1u);
    // A NACK for a number never sent is ignored.
    channel.OnReceiveNack({static_cast<uint16_t>(lost.sequence_number + 500)});
    ASSERT_TRUE(channel.RunOnHistoryQueue([](RtpPacketHistory&) {}));
    link.RunOnPacer([] {});
    EXPECT_EQ(link.CountOf(Kind::kRetransmission), 1u);
    link.Stop();
    channel.Destroy();
  }
}

TEST(VideoChannelSendTest, WithoutRtxNacksAreIgnoredAndAfterResetNothingIsFound) {
  auto clock = std::make_shared<SystemClock>();
  testing::PacedLink link(clock);
  VideoChannelSend plain("screen", clock, IcePath{}, nullptr);
  plain.Initialize(rtp::H264, link.pacer(), false);
  link.set_channel(&plain);
  ASSERT_EQ(plain.SendVideo(Frame(2000, true, clock->CurrentTimeUs()), nullptr), 0);
  ASSERT_TRUE(link.WaitFor([](const auto& sent) { return sent.size() >= 2; }));
  ASSERT_TRUE(plain.RunOnHistoryQueue([](RtpPacketHistory& h) { EXPECT_EQ(h.slot_count(), 2u) << "still stored"; }));
  plain.OnReceiveNack({Parse(link.sent()[0].bytes).sequence_number});
  EXPECT_EQ(plain.ReSendPacket(Parse(link.sent()[0].bytes).sequence_number), -1);
  link.RunOnPacer([] {});
  EXPECT_EQ(link.CountOf(Kind::kRetransmission), 0u);
  plain.ResetSendState();
  ASSERT_TRUE(plain.RunOnHistoryQueue([](RtpPacketHistory& h) { EXPECT_EQ(h.slot_count(), 0u); }));
  link.Stop();
  plain.Destroy();
}

TEST(VideoChannelSendTest, FecRepairsTravelOnTheRtxSsrcOnlyWithRtx) {
  // The repair byte bucket starts empty and fills with time, so frames go out
  // one at a time until a repair follows; without RTX twice as many frames
  // must bring none.
  int frames_for_a_repair = 0;
  // The pass with RTX goes first, since its frame count sets the limit for the other one: a repair
  // after 10 frames makes that 2 * 10 + 5 = 25.
  for (bool rtx : {true, false}) {
    auto clock = std::make_shared<SystemClock>();
    testing::PacedLink link(clock);
    VideoChannelSend channel("screen", clock, IcePath{}, nullptr);
    channel.SetFecEnabled(true);
    channel.Initialize(rtp::H264, link.pacer(), rtx);
    link.set_channel(&channel);
    FecProtectionSettings settings;
    settings.version = 1;
    settings.protection_rate = 0.5;  // applied as 0.25
    settings.fec_bitrate_bps = 10'000'000;
    settings.max_delay_ms = 150;
    // The FEC state is used only on the pacer's queue, so the settings are applied there and also
    // read back there.
    link.RunOnPacer([&] { channel.SetFecProtection(settings); });
    const auto has_repair = [](const std::vector<testing::SentPacket>& sent) {
      for (const auto& p : sent) {
        if (p.kind == Kind::kFec) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const int limit = rtx ? 1000 : 2 * frames_for_a_repair + 5;
    int sent_frames = 0;
    while (sent_frames < limit && !has_repair(link.sent()) && std::chrono::steady_clock::now() < deadline) {
      // 4000 bytes make four packets at a payload of 1100 as well as at 1150, so the wait below
      // fits both passes. The seed varies the content from frame to frame.
      ASSERT_EQ(channel.SendVideo(Frame(4000, sent_frames == 0, clock->CurrentTimeUs(),
                                          static_cast<uint8_t>(sent_frames)), nullptr), 0);
      ++sent_frames;
      // Each frame is four packets; the last carries the marker.
      ASSERT_TRUE(link.WaitFor([&](const auto& sent) {
        size_t media = 0;
        for (const auto& p : sent) media += p.kind == Kind::kVideo;
        return media >= static_cast<size_t>(sent_frames) * 4;
      }));
      link.RunOnPacer([] {});
    }
    if (rtx) {
      ASSERT_TRUE(link.WaitFor(has_repair)) << "no repair after " << sent_frames << " frames";
      frames_for_a_repair = sent_frames;
      link.RunOnPacer([&] { EXPECT_DOUBLE_EQ(channel.fec_state()->encoder.settings().protection_rate, 0.25); });
      for (const auto& p : link.sent()) {
        if (p.kind != Kind::kFec) continue;
        RtpPacket repair = Parse(p.bytes);
        EXPECT_EQ(repair.ssrc, channel.GetRtxSsrc());
        EXPECT_EQ(repair.payload_type, kFecPayloadType);
      }
    } else {
      // Shows that the loop ended at the limit and not at the deadline; a shorter run would say
      // little about missing repairs.
      EXPECT_EQ(sent_frames, limit);
      link.RunOnPacer([] {});
      EXPECT_EQ(link.CountOf(Kind::kFec), 0u) << "no repair without an RTX SSRC";
    }
    link.Stop();
    channel.Destroy();
  }
}

TEST(VideoChannelSendTest, AfterDestroySentPacketsAreDroppedAndFlushesDoNothing) {
  auto clock = std::make_shared<SystemClock>();
  testing::PacedLink link(clock);
  VideoChannelSend channel("screen", clock, IcePath{}, nullptr);
  channel.SetFecEnabled(true);
  channel.Initialize(rtp::H264, link.pacer(), true);
  // Holding the shared state keeps it readable after Destroy, just as a queued flush would hold
  // it; such a flush then finds enabled false.
  auto state = channel.fec_state();
  channel.Destroy();
  EXPECT_FALSE(state->enabled.load());
  auto p = std::make_unique<webrtc::RtpPacketToSend>();
  p->kind = Kind::kVideo;
  channel.OnSentRtpPacket(std::move(p));  // destroyed, no crash, no history
  channel.OnReceiveNack({1, 2, 3});
  EXPECT_FALSE(channel.RunOnHistoryQueue([](RtpPacketHistory&) {})) << "the queue is stopped";
  link.Stop();
}

}  // namespace
}  // namespace sorvane
