#include "transport/channel/rtp_video_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "rtcp/common_header.h"
#include "rtcp/congestion_control_feedback.h"
#include "rtcp/nack.h"
#include "testing/process_stats.h"
#include "transport/channel/testing/received_frames.h"

namespace sorvane {
namespace {

using testing::RtpBytes;
using testing::RtpOf;

constexpr uint32_t kMedia = 0x1111;
constexpr uint32_t kRepair = 0x2222;

struct Receiver {
  explicit Receiver(int type, uint32_t repair = kRepair, RtpVideoReceiver::Limits limits = {})
      : engine(std::make_shared<SystemClock>(), nullptr, limits) {
    engine.set_media_ssrc(kMedia);
    engine.set_repair_ssrc(repair);
    engine.set_media_payload_type(type);
    engine.set_frame_callback(sink.callback());
    engine.SetRtcpSendFunction(rtcp.send());
    engine.Start();
  }
  ~Receiver() {
    engine.StopRtcpThread();
    engine.Stop();
  }
  void Feed(const std::vector<uint8_t>& bytes) { engine.OnRtpPacket(RtpOf(bytes)); }

  testing::FrameSink sink;
  testing::RtcpRecorder rtcp;
  RtpVideoReceiver engine;
};

// Polls a condition the receiver's threads make true, with a bound.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> head, size_t filler = 0, uint8_t seed = 7) {
  std::vector<uint8_t> v(head);
  for (size_t i = 0; i < filler; ++i) v.push_back(static_cast<uint8_t>(seed + i * 13));
  return v;
}

std::vector<uint8_t> Concat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RtpVideoReceiverTest, WrapAroundOrder) {
  struct Row {
    uint32_t a, b;
    bool newer;
  };
  for (const Row& r : {Row{1, 0, true}, Row{0, 1, false}, Row{0, 0xFFFFFFFF, true}, Row{0x80000000, 0, true},
                       Row{0, 0x80000000, false}, Row{5, 5, false}}) {
    EXPECT_EQ(IsNewerTimestamp(r.a, r.b), r.newer) << r.a << " " << r.b;
  }
  EXPECT_TRUE(IsNewerSequence(0, 65535));
  EXPECT_FALSE(IsNewerSequence(65535, 0));
  EXPECT_TRUE(IsNewerSequence(0x8000, 0));
  EXPECT_FALSE(IsNewerSequence(0, 0x8000));
}

TEST(RtpVideoReceiverTest, AnnexBKeyFrameScan) {
  struct Row {
    std::vector<uint8_t> bytes;
    bool key;
  };
  const Row rows[] = {
      {{0x21, 0, 0, 0, 1, 0x65, 1}, true},
      {{0x21, 0, 0, 0, 1, 0x41, 1}, false},
      {{0, 0, 1, 0x67, 0, 0, 1, 0x65, 9}, true},  // SPS, then IDR
      {{0, 0, 1}, false},
      {{0, 0, 0, 1}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(RtpVideoReceiver::IsAnnexBKeyFrame(r.bytes.data(), r.bytes.size()), r.key);
}

TEST(RtpVideoReceiverTest, H264SinglePacketsAndFragmentsInAnyOrder) {
  Receiver r(96);
  const auto key = Bytes({0x21, 0, 0, 0, 1, 0x65}, 40);
  r.Feed(RtpBytes(96, 100, 3000, kMedia, true, key));
  ASSERT_TRUE(r.sink.WaitForFrames(1));
  EXPECT_EQ(r.sink.frames()[0], key) << "a single packet's payload as received";
  // Fragments arriving last, first, middle.
  const auto a = Bytes({0, 0, 0, 1, 0x41}, 30, 1);
  const auto b = Bytes({}, 30, 2);
  const auto c = Bytes({}, 30, 3);
  r.Feed(RtpBytes(96, 103, 6000, kMedia, true, Concat({{0x1C, 0x5C}, c})));
  r.Feed(RtpBytes(96, 101, 6000, kMedia, false, Concat({{0x1C, 0x9C}, a})));
  EXPECT_FALSE(r.sink.WaitForFrames(2, std::chrono::milliseconds(30)));
  r.Feed(RtpBytes(96, 102, 6000, kMedia, false, Concat({{0x1C, 0x1C}, b})));
  ASSERT_TRUE(r.sink.WaitForFrames(2));
  EXPECT_EQ(r.sink.frames()[1], Concat({{0x1C}, a, b, c}));
  // NAL type 24 makes nothing.
  r.Feed(RtpBytes(96, 104, 9000, kMedia, true, Bytes({0x18, 1, 2, 3})));
  EXPECT_EQ(r.engine.pending_frames(), 0u);
}

TEST(RtpVideoReceiverTest, H264FrameAcrossTheSequenceWrap) {
  Receiver r(96);
  const auto key = Bytes({0x21, 0, 0, 0, 1, 0x65}, 10);
  r.Feed(RtpBytes(96, 65533, 100, kMedia, true, key));
  ASSERT_TRUE(r.sink.WaitForFrames(1));
  std::vector<std::vector<uint8_t>> parts;
  const uint16_t seqs[] = {65534, 65535, 0, 1};
  for (int i = 0; i < 4; ++i) parts.push_back(Bytes({}, 20, static_cast<uint8_t>(i)));
  for (int i = 0; i < 4; ++i) {
    const uint8_t fu = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i == 3 ? 0x40 : 0) | 0x1C);
    r.Feed(RtpBytes(96, seqs[i], 200, kMedia, i == 3, Concat({{0x1C, fu}, parts[i]})));
  }
  ASSERT_TRUE(r.sink.WaitForFrames(2));
  EXPECT_EQ(r.sink.frames()[1], Concat({{0x1C}, parts[0], parts[1], parts[2], parts[3]}));
}

TEST(RtpVideoReceiverTest, Av1FrameFromFirstMiddleLast) {
  Receiver r(99);
  const auto p1 = Bytes({}, 25, 1);
  const auto p2 = Bytes({}, 25, 2);
  const auto p3 = Bytes({}, 25, 3);
  // Z Y W N: first (0,1,1,key), middle (1,1,1), last (1,0,1).
  r.Feed(RtpBytes(99, 10, 90, kMedia, false, Concat({{0x40 | 0x10 | 0x08}, p1})));
  r.Feed(RtpBytes(99, 12, 90, kMedia, true, Concat({{0x80 | 0x10}, p3})));
  r.Feed(RtpBytes(99, 11, 90, kMedia, false, Concat({{0xC0 | 0x10}, p2})));
  ASSERT_TRUE(r.sink.WaitForFrames(1));
  EXPECT_EQ(r.sink.frames()[0], Concat({p1, p2, p3}));
}

TEST(RtpVideoReceiverTest, H265AccessUnitWithFragmentsAndRefusals) {
  Receiver r(101);
  // Two-byte NAL headers: type << 1, TID 1.
  const auto aud = Bytes({35 << 1, 1, 0x50});
  const auto vps = Bytes({32 << 1, 1}, 10, 1);
  const auto sps = Bytes({33 << 1, 1}, 10, 2);
  const auto idr_a = Bytes({}, 20, 3);
  const auto idr_b = Bytes({}, 20, 4);
  const auto idr_c = Bytes({}, 20, 5);
  const uint8_t fu0 = 49 << 1;
  r.Feed(RtpBytes(101, 2, 500, kMedia, false, vps));
  r.Feed(RtpBytes(101, 3, 500, kMedia, false, sps));
  r.Feed(RtpBytes(101, 4, 500, kMedia, false, Concat({{fu0, 1, 0x80 | 19}, idr_a})));
  r.Feed(RtpBytes(101, 5, 500, kMedia, false, Concat({{fu0, 1, 19}, idr_b})));
  r.Feed(RtpBytes(101, 6, 500, kMedia, true, Concat({{fu0, 1, 0x40 | 19}, idr_c})));
  EXPECT_FALSE(r.sink.WaitForFrames(1, std::chrono::milliseconds(30))) << "the AUD is still missing";
  r.Feed(RtpBytes(101, 1, 500, kMedia, false, aud));
  ASSERT_TRUE(r.sink.WaitForFrames(1));
  const std::vector<uint8_t> sc = {0, 0, 0, 1};
  EXPECT_EQ(r.sink.frames()[0], Concat({sc, aud, sc, vps, sc, sps, sc, {19 << 1, 1}, idr_a, idr_b, idr_c}));
  // TID 0 is ignored; a continuation with another header never completes.
  r.Feed(RtpBytes(101, 7, 900, kMedia, true, Bytes({35 << 1, 0, 0x50})));
  EXPECT_EQ(r.engine.pending_frames(), 0u);
  r.Feed(RtpBytes(101, 8, 900, kMedia, false, aud));
  r.Feed(RtpBytes(101, 9, 900, kMedia, false, Concat({{fu0, 1, 0x80 | 1}, idr_a})));
  r.Feed(RtpBytes(101, 10, 900, kMedia, true, Concat({{fu0, 2, 0x40 | 1}, idr_b})));
  EXPECT_FALSE(r.sink.WaitForFrames(2, std::chrono::milliseconds(50)));
}

TEST(RtpVideoReceiverTest, RtxRestoresAndUnnegotiatedRtxIsDropped) {
  LogCapture log;
  {
    Receiver r(96);
    const auto key = Bytes({0x21, 0, 0, 0, 1, 0x65}, 30);
    // RTX: original sequence number first, then the media payload.
    r.Feed(RtpBytes(127, 900, 3000, kRepair, true, Concat({{0, 50}, key})));
    ASSERT_TRUE(r.sink.WaitForFrames(1));
    EXPECT_EQ(r.sink.frames()[0], key);
    EXPECT_EQ(r.engine.counters().accepted_rtx_packets, 1u);
    r.Feed(RtpBytes(127, 901, 6000, kRepair, true, {0x00}));
    EXPECT_TRUE(log.WaitFor("Failed to restore media packet from RTX SSRC 8738"));
  }
  Receiver plain(96, 0);
  plain.Feed(RtpBytes(127, 1, 3000, kRepair, true, {0, 1, 0x21, 0}));
  EXPECT_TRUE(log.WaitFor("Dropping unnegotiated RTX packet from SSRC 8738"));
  Receiver h265(101);
  h265.Feed(RtpBytes(127, 1, 3000, kRepair, true, {0, 1, 35 << 1, 1, 0x50}));
  EXPECT_TRUE(log.WaitFor("Dropping unnegotiated RTX packet from SSRC 8738")) << "127 is no RTX type for H.265";
}

TEST(RtpVideoReceiverTest, ReceiverReportCountsLoss) {
  Receiver r(96);
  // A periodic report would take a statistics step of its own mid-feed and
  // leave this one a fraction of the later packets only.
  r.engine.StopRtcpThread();
  // 100 expected, 10 missing.
  uint32_t ts = 1000;
  for (uint16_t s = 1; s <= 100; ++s) {
    if (s % 10 == 5) continue;
    r.Feed(RtpBytes(95, s, ts += 3000, kMedia, false, {0, 0, 1}));
  }
  const ReportBlock block = r.engine.BuildReportBlock();
  EXPECT_EQ(block.fraction_lost, 25) << "255 * 10 / 100";
  EXPECT_EQ(block.cumulative_lost, 10);
  EXPECT_EQ(block.extended_highest_sequence_number, 100u);
  EXPECT_EQ(block.source_ssrc, kMedia);
  EXPECT_EQ(r.engine.pending_frames(), 0u) << "padding never makes frames";
}

TEST(RtpVideoReceiverTest, DeadlinesFollowTheRoundTrip) {
  struct Row {
    uint32_t repair;
    int64_t rtt;
    RtpVideoReceiver::Deadlines expected;
  };
  const Row rows[] = {
      {0, 0, {80, 0, 200}},
      {kRepair, 0, {200, 100, 600}},
      {kRepair, 20, {100, 75, 350}},
      {kRepair, 100, {230, 100, 580}},
      {kRepair, 300, {500, 150, 1000}},
  };
  for (const Row& row : rows) {
    Receiver r(96, row.repair);
    if (row.rtt > 0) r.engine.OnRttUpdate(row.rtt);
    const auto d = r.engine.ComputeDeadlines();
    EXPECT_EQ(d.soft_ms, row.expected.soft_ms) << row.rtt;
    EXPECT_EQ(d.soft_fir_delay_ms, row.expected.soft_fir_delay_ms) << row.rtt;
    EXPECT_EQ(d.hard_ms, row.expected.hard_ms) << row.rtt;
  }
}

TEST(RtpVideoReceiverTest, UnrecoverableFrameIsDroppedAndAKeyFrameRequested) {
  Receiver r(96, 0);  // no repair: 80 / 0 / 200 ms
  const auto key = Bytes({0x21, 0, 0, 0, 1, 0x65}, 10);
  r.Feed(RtpBytes(96, 1, 1000, kMedia, true, key));
  ASSERT_TRUE(r.sink.WaitForFrames(1));
  // A fragmented delta frame whose middle never comes.
  r.Feed(RtpBytes(96, 2, 4000, kMedia, false, Concat({{0x1C, 0x81}, Bytes({}, 10)})));
  r.Feed(RtpBytes(96, 4, 4000, kMedia, true, Concat({{0x1C, 0x41}, Bytes({}, 10)})));
  ASSERT_TRUE(r.rtcp.WaitFor(206, 4, 1)) << "a soft FIR once the frame stalls";
  ASSERT_TRUE(WaitUntil([&] { return r.engine.counters().hard_timeouts >= 1; })) << "dropped at the hard deadline";
  const auto c = r.engine.counters();
  EXPECT_EQ(c.soft_stalls, 1u);
  EXPECT_EQ(c.soft_fir_sent, 1u);
  EXPECT_TRUE(r.engine.key_frame_required());
  EXPECT_EQ(r.engine.pending_frames(), 0u);
  // Delta frames are dropped until a key frame arrives.
  r.Feed(RtpBytes(96, 5, 7000, kMedia, true, Bytes({0x21, 0, 0, 0, 1, 0x41}, 10)));
  r.Feed(RtpBytes(96, 6, 10000, kMedia, true, key));
  ASSERT_TRUE(r.sink.WaitForFrames(2));
  EXPECT_EQ(r.sink.frames()[1], key);
  EXPECT_FALSE(r.engine.key_frame_required());
}

// A delta frame lost whole leaves nothing to wait for when no repair is
// negotiated: the next delta frame cannot be decoded, so it is not handed on;
// a key frame is requested and delivery resumes there. Padding packets in
// the gap are no loss.
TEST(RtpVideoReceiverTest, DeltaFrameAfterAFrameLostWholeWaitsForAKeyFrame) {
  const auto key = Bytes({0x21, 0, 0, 0, 1, 0x65}, 10);
  const auto delta = Bytes({0x21, 0, 0, 0, 1, 0x41}, 10);
  struct Case {
    const char* name;
    bool padding_in_gap;  // seq 3 arrives as padding instead of being lost
    size_t delivered_before_key;
  };
  for (const Case& c : {Case{"frame lost", false, 1}, Case{"padding between", true, 2}}) {
    Receiver r(96, 0);
    r.Feed(RtpBytes(96, 1, 1000, kMedia, true, key));
    r.Feed(RtpBytes(96, 2, 4000, kMedia, true, delta));
    ASSERT_TRUE(r.sink.WaitForFrames(2)) << c.name;
    if (c.padding_in_gap) r.Feed(RtpBytes(95, 3, 4000, kMedia, false, Bytes({0}, 10)));
    // seq 3 (the frame at 7000) never comes when it is not padding.
    r.Feed(RtpBytes(96, 4, 10000, kMedia, true, delta));
    if (!c.padding_in_gap) {
      ASSERT_TRUE(r.rtcp.WaitFor(206, 4, 1)) << c.name << ": a key frame is requested";
      EXPECT_TRUE(r.engine.key_frame_required()) << c.name;
    }
    r.Feed(RtpBytes(96, 5, 13000, kMedia, true, key));
    ASSERT_TRUE(r.sink.WaitForFrames(c.delivered_before_key + 2)) << c.name;
    const auto frames = r.sink.frames();
    ASSERT_EQ(frames.size(), c.delivered_before_key + 2) << c.name;
    EXPECT_EQ(frames.back(), key) << c.name;
    EXPECT_FALSE(r.engine.key_frame_required()) << c.name;
  }
}

// A stream whose first key frame was lost starts with a delta frame that no
// decoder can use: it is not handed on, a key frame is requested, and
// delivery starts at the key frame.
TEST(RtpVideoReceiverTest, FirstFrameDeliveredIsAKeyFrame) {
  const auto key = Bytes({0x21, 0, 0, 0, 1, 0x65}, 10);
  const auto delta = Bytes({0x21, 0, 0, 0, 1, 0x41}, 10);
  for (const uint32_t repair : {uint32_t{0}, kRepair}) {
    Receiver r(96, repair);
    // seq 1, the key frame, never comes.
    r.Feed(RtpBytes(96, 2, 4000, kMedia, true, delta));
    ASSERT_TRUE(r.rtcp.WaitFor(206, 4, 1)) << repair << ": a key frame is requested";
    EXPECT_TRUE(r.engine.key_frame_required()) << repair;
    EXPECT_EQ(r.sink.count(), 0u) << repair;
    r.Feed(RtpBytes(96, 3, 7000, kMedia, true, key));
    ASSERT_TRUE(r.sink.WaitForFrames(1)) << repair;
    EXPECT_EQ(r.sink.frames()[0], key) << repair;
    EXPECT_FALSE(r.engine.key_frame_required()) << repair;
  }
}

// A retransmission that fills the gap before a complete frame joins its own
// frame before the gap counts as closed: the frames on both sides of it are
// delivered and no key frame is asked for. (Repeated, since the receiver
// thread races the packet's arrival.)
TEST(RtpVideoReceiverTest, RetransmissionFillingAGapDeliversTheFramesAfterIt) {
  const auto key = Bytes({0x21, 0, 0, 0, 1, 0x65}, 10);
  const auto lost = Bytes({0x21, 0, 0, 0, 1, 0x41}, 10, 1);
  const auto after = Bytes({0x21, 0, 0, 0, 1, 0x41}, 10, 2);
  for (int round = 0; round < 30; ++round) {
    Receiver r(96);
    r.Feed(RtpBytes(96, 1, 1000, kMedia, true, key));
    ASSERT_TRUE(r.sink.WaitForFrames(1));
    r.Feed(RtpBytes(96, 3, 7000, kMedia, true, after));  // seq 2 is missing
    ASSERT_TRUE(r.rtcp.WaitFor(205, 1, 1)) << round << ": the gap is NACKed";
    r.Feed(RtpBytes(127, 50, 4000, kRepair, true, Concat({{0, 2}, lost})));
    ASSERT_TRUE(r.sink.WaitForFrames(3)) << round;
    EXPECT_EQ(r.sink.frames()[1], lost) << round;
    EXPECT_EQ(r.sink.frames()[2], after) << round;
    EXPECT_EQ(r.engine.counters().fir_sent, 0u) << round;
    EXPECT_EQ(r.engine.counters().hard_timeouts, 0u) << round;
  }
}

// A repair (RTX here, FEC on a real link) that completes a frame before any
// packet after the gap in front of it arrived: the gap is not NACKed yet,
// but it is missing all the same, so the frame waits for it instead of
// being given up as undecodable with a key-frame request.
TEST(RtpVideoReceiverTest, FrameRepairedBeforeTheGapInFrontOfItIsListedWaitsForTheGap) {
  const auto key = Bytes({0x21, 0, 0, 0, 1, 0x65}, 10);
  const auto lost = Bytes({0x21, 0, 0, 0, 1, 0x41}, 10, 1);
  const auto repaired = Bytes({0x21, 0, 0, 0, 1, 0x41}, 10, 2);
  const auto after = Bytes({0x21, 0, 0, 0, 1, 0x41}, 10, 3);
  Receiver r(96);
  r.Feed(RtpBytes(96, 1, 1000, kMedia, true, key));
  ASSERT_TRUE(r.sink.WaitForFrames(1));
  // seq 2 is lost; seq 3 comes first as a retransmission.
  r.Feed(RtpBytes(127, 50, 7000, kRepair, true, Concat({{0, 3}, repaired})));
  EXPECT_FALSE(WaitUntil([&] { return r.engine.counters().hard_timeouts > 0; }, std::chrono::milliseconds(60)))
      << "the repaired frame is given up";
  EXPECT_EQ(r.engine.pending_frames(), 1u);
  // The next packet shows the gap, which is NACKed and repaired.
  r.Feed(RtpBytes(96, 4, 10000, kMedia, true, after));
  ASSERT_TRUE(r.rtcp.WaitFor(205, 1, 1)) << "the gap is NACKed";
  r.Feed(RtpBytes(127, 51, 4000, kRepair, true, Concat({{0, 2}, lost})));
  ASSERT_TRUE(r.sink.WaitForFrames(4));
  const auto frames = r.sink.frames();
  EXPECT_EQ(frames[1], lost);
  EXPECT_EQ(frames[2], repaired);
  EXPECT_EQ(frames[3], after);
  EXPECT_EQ(r.engine.counters().hard_timeouts, 0u);
  EXPECT_EQ(r.engine.counters().fir_sent, 0u);
  EXPECT_FALSE(r.engine.key_frame_required());
}

TEST(RtpVideoReceiverTest, TablesAreBoundedDroppingTheOldestIncompleteFrames) {
  RtpVideoReceiver::Limits limits;
  limits.max_frames = 16;
  limits.max_packets = 64;
  limits.max_bytes = 64 * 1024;
  LogCapture log;
  Receiver r(96, 0, limits);
  const auto key = Bytes({0x21, 0, 0, 0, 1, 0x65}, 10);
  r.Feed(RtpBytes(96, 1, 1000, kMedia, true, key));
  ASSERT_TRUE(r.sink.WaitForFrames(1));
  // A peer sending first fragments of ever new frames, never the rest.
  uint16_t seq = 2;
  for (uint32_t i = 0; i < 400; ++i) {
    r.Feed(RtpBytes(96, seq, 2000 + i * 10, kMedia, false, Concat({{0x1C, 0x81}, Bytes({}, 900)})));
    seq = static_cast<uint16_t>(seq + 2);
    EXPECT_LE(r.engine.pending_frames(), limits.max_frames);
    EXPECT_LE(r.engine.stored_packets(), limits.max_packets);
  }
  const auto c = r.engine.counters();
  EXPECT_GE(c.memory_bound_drops, 400u - limits.max_frames);
  EXPECT_TRUE(r.engine.key_frame_required());
  EXPECT_GE(r.rtcp.Count(206, 4), 1u) << "a key frame was asked for";
  EXPECT_TRUE(log.WaitFor("Receive tables full"));
  // A key frame still gets through afterwards.
  r.Feed(RtpBytes(96, seq, 900000, kMedia, true, key));
  ASSERT_TRUE(r.sink.WaitForFrames(2));
}

}  // namespace
}  // namespace sorvane

namespace sorvane {
namespace {

TEST(RtpVideoReceiverNackTest, ThreeHundredMissingGoOutAsTwoNacks) {
  Receiver r(96);
  r.Feed(RtpBytes(95, 1, 100, kMedia, false, {0, 0, 1}));
  r.Feed(RtpBytes(95, 302, 200, kMedia, false, {0, 0, 1}));  // 2..301 missing
  ASSERT_TRUE(r.rtcp.WaitFor(205, 1, 2));
  size_t ids = 0;
  size_t nacks = 0;
  for (const auto& d : r.rtcp.datagrams()) {
    size_t offset = 0;
    CommonHeader header;
    while (offset < d.size() && CommonHeader::Parse(&header, d.data() + offset, d.size() - offset)) {
      if (header.packet_type == 205 && header.count_or_format == 1) {
        webrtc::rtcp::Nack nack;
        ASSERT_TRUE(nack.Parse(header));
        EXPECT_EQ(nack.media_ssrc(), kMedia);
        if (nacks == 0) { EXPECT_EQ(nack.packet_ids().size(), 256u); }
        if (nacks == 1) { EXPECT_EQ(nack.packet_ids().size(), 44u); }
        ids += nacks < 2 ? nack.packet_ids().size() : 0;
        ++nacks;
      }
      offset += header.packet_size();
    }
  }
  EXPECT_EQ(ids, 300u);
}

// Congestion feedback reports the media packets as ECT(0).
// Before any media, and with no report awaited, the receiver's threads
// sleep; the first packet wakes the RTCP thread for its feedback.
TEST(RtpVideoReceiverTest, WithoutPacketsItsThreadsSleepAndAPacketGetsItsFeedback) {
  const std::set<pid_t> before = brennvale::testing::OwnThreads();
  Receiver r(96);
  const std::vector<pid_t> threads = brennvale::testing::ThreadsSince(before);
  ASSERT_FALSE(threads.empty());
  const auto wakeups = [&] { return brennvale::testing::WakeupsOf(threads); };
  // The feedback timer woke it 40 times a second.
  const long long start = brennvale::testing::WakeupsOnceStill(threads);
  EXPECT_FALSE(WaitUntil([&] { return wakeups() > start + 3; }, std::chrono::milliseconds(1000)))
      << wakeups() - start << " wake-ups";
  r.Feed(RtpBytes(96, 1, 3000, kMedia, false, {0x41, 0x9a, 1, 2}));
  EXPECT_TRUE(r.rtcp.WaitFor(205, webrtc::rtcp::CongestionControlFeedback::kFeedbackMessageType, 1));
}

TEST(RtpVideoReceiverTest, CongestionFeedbackMarksMediaPacketsEct0) {
  Receiver r(96);
  uint32_t ts = 1000;
  for (uint16_t s = 1; s <= 20; ++s) r.Feed(RtpBytes(96, s, ts += 3000, kMedia, true, {0x41, 0x9a, 1, 2}));
  ASSERT_TRUE(r.rtcp.WaitFor(205, webrtc::rtcp::CongestionControlFeedback::kFeedbackMessageType, 1));
  size_t reports = 0;
  for (const auto& d : r.rtcp.datagrams()) {
    size_t offset = 0;
    CommonHeader header;
    while (offset < d.size() && CommonHeader::Parse(&header, d.data() + offset, d.size() - offset)) {
      if (header.packet_type == 205 &&
          header.count_or_format == webrtc::rtcp::CongestionControlFeedback::kFeedbackMessageType) {
        webrtc::rtcp::CongestionControlFeedback feedback;
        ASSERT_TRUE(feedback.Parse(header));
        for (const auto& report : feedback.packets()) {
          if (report.ssrc != kMedia ||
              report.arrival_time_offset_us == webrtc::rtcp::CongestionControlFeedback::kNotReceived)
            continue;
          EXPECT_EQ(report.ecn, 2) << "sequence " << report.sequence_number;
          ++reports;
        }
      }
      offset += header.packet_size();
    }
  }
  EXPECT_GT(reports, 0u);
}

TEST(RtpVideoReceiverNackTest, NoRepairSsrcNoNackAndSenderReportsOfOthersChangeNothing) {
  Receiver r(96, 0);
  r.Feed(RtpBytes(95, 1, 100, kMedia, false, {0, 0, 1}));
  r.Feed(RtpBytes(95, 50, 200, kMedia, false, {0, 0, 1}));
  r.engine.OnRttUpdate(40);
  EXPECT_EQ(r.engine.ComputeDeadlines().hard_ms, 200) << "RTT ignored without a repair SSRC";
  SenderReport other;
  other.SetSenderSsrc(kMedia + 1);
  other.sender_info().ntp_seconds = 5;
  r.engine.OnSenderReport(other);
  EXPECT_EQ(r.engine.capture_time_estimator().sender_report_count(), 0u);
  EXPECT_EQ(r.engine.BuildReportBlock().last_sr, 0u);
  EXPECT_EQ(r.rtcp.Count(205, 1), 0u);
}

}  // namespace
}  // namespace sorvane
