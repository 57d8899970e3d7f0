/*
 * Checks the pacer's timing, rates, priorities and probing with a simulated clock that the tests
 * move by hand. The fixture builds the controller, the tests enqueue small packets, and a
 * recording sender keeps what came out for comparison. Longer tests play the owner's part: they
 * ask for the next send time, move the clock there and process. Log lines are checked as behaviour
 * too, with a Sync before the counts are read.
 */
#include "qos/pacing/pacing_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/testing/log_capture.h"
#include "qos/pacing/testing/packets.h"
#include "qos/testing/simulated_clock.h"

namespace sorvane::webrtc {

// Friend of the controller. It sets the debt directly, so a test can place it on an exact byte
// boundary without sending packets to build it up.
class PacingControllerTestPeer {
 public:
  static void SetMediaDebt(PacingController& c, DataSize debt) { c.media_debt_ = debt; }
  static TimeDelta UpdateTimeAndGetElapsed(PacingController& c, Timestamp t) { return c.UpdateTimeAndGetElapsed(t); }
};

namespace {

using Kind = RtpPacketToSend::Kind;
using sorvane::testing::MakePacket;
using sorvane::testing::PacketSpec;
using Peer = PacingControllerTestPeer;

// Copies the fields the tests compare, because the packet itself is destroyed when SendPacket
// returns.
class RecordingSender : public PacingController::PacketSender {
 public:
  struct Sent {
    uint32_t ssrc;
    Kind kind;
    uint16_t seq;
    int32_t cluster;
  };
  void SendPacket(std::unique_ptr<RtpPacketToSend> p, const PacedPacketInfo& info) override {
    sent.push_back({p->ssrc, *p->kind, p->sequence_number, info.probe_cluster_id});
  }
  std::vector<std::unique_ptr<RtpPacketToSend>> TakeFecPackets() override { return {}; }
  std::vector<std::unique_ptr<RtpPacketToSend>> GeneratePadding(DataSize size) override {
    // Recorded before the availability check, so requests that yield nothing are visible as well.
    padding_requests.push_back(size);
    std::vector<std::unique_ptr<RtpPacketToSend>> out;
    if (!padding_available) return out;
    PacketSpec spec;
    spec.ssrc = 99;
    spec.kind = Kind::kPadding;
    spec.payload_bytes = 0;
    auto p = MakePacket(spec);
    p->padding_size = static_cast<uint64_t>(std::min<int64_t>(size.bytes(), 224));
    out.push_back(std::move(p));
    return out;
  }
  // Only SSRC 1 has a retransmission stream here, which lets the flush test tell related streams
  // from unrelated ones.
  std::optional<uint32_t> RtxSsrcOf(uint32_t media_ssrc) const override {
    if (media_ssrc == 1) return 11;
    return std::nullopt;
  }
  void OnRtpPacketDropped(const RtpPacketToSend& p) override { dropped.push_back(p.sequence_number); }
  void OnKeyFrameFlushed(uint32_t ssrc, Timestamp capture) override { flushed.emplace_back(ssrc, capture); }

  int CountKind(Kind k) const {
    int n = 0;
    for (const auto& s : sent) n += s.kind == k;
    return n;
  }

  bool padding_available = true;
  std::vector<Sent> sent;
  std::vector<DataSize> padding_requests;
  std::vector<uint16_t> dropped;
  std::vector<std::pair<uint32_t, Timestamp>> flushed;
};

std::unique_ptr<RtpPacketToSend> Video(uint32_t ssrc, uint16_t seq, uint64_t bytes = 1000) {
  PacketSpec spec;
  spec.ssrc = ssrc;
  spec.sequence_number = seq;
  spec.payload_bytes = bytes;
  return MakePacket(spec);
}

class PacingControllerTest : public ::testing::Test {
 protected:
  explicit PacingControllerTest(PacingControllerConfig config = {}) : config_(config) {}
  PacingController& Controller() {
    // Built on first use and rebuilt after controller_ is reset, which gives a table-driven test a
    // fresh controller for each row.
    if (!controller_) controller_ = std::make_unique<PacingController>(&clock_, &sender_, config_);
    return *controller_;
  }
  // At the default rate a cluster asks for 15 ms of data, which is 1875 bytes, and for five
  // probes.
  ProbeClusterConfig Probe(int32_t id, int64_t bps = 1000000) {
    ProbeClusterConfig c;
    c.at_time = clock_.Now();
    c.target_data_rate = DataRate::BitsPerSec(bps);
    c.target_duration = TimeDelta::Millis(15);
    c.min_probe_delta = TimeDelta::Millis(2);
    c.target_probe_count = 5;
    c.id = id;
    return c;
  }

  // The clock and sender are declared before controller_ and so are destroyed after it; the
  // controller holds raw pointers to both.
  testing::SimulatedClock clock_{Timestamp::Seconds(100)};
  RecordingSender sender_;
  PacingControllerConfig config_;
  std::unique_ptr<PacingController> controller_;
};

TEST_F(PacingControllerTest, NextSendTimeWaitsOnlyForDebtBeyondBurst) {
  struct Row {
    int64_t rate_bps;
    int64_t debt_bytes;
    int64_t wait_us;
  } rows[] = {
      {1000000, 4000, 0},       // 32 ms of drain is within the 40 ms burst interval
      {1000000, 6000, 48000},   // 48 ms is beyond it
      {100000000, 63000, 5040}, // the burst size limit: 5.04 ms
      {100000000, 62999, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.rate_bps << " bps, debt " << row.debt_bytes);
    // Starting afresh keeps the debt, the queue and the last process time of one row out of the
    // next.
    controller_.reset();
    PacingController& c = Controller();
    c.SetPacingRates(DataRate::BitsPerSec(row.rate_bps), DataRate::Zero());
    // With media queued and no padding rate, the media debt decides the wait.
    c.EnqueuePacket(Video(1, 1));
    Peer::SetMediaDebt(c, DataSize::Bytes(row.debt_bytes));
    EXPECT_EQ(c.ComputeNextSendTime() - c.last_process_time(), TimeDelta::Micros(row.wait_us));
  }
}

TEST_F(PacingControllerTest, PacingRateWarningsAndCaps) {
  LogCapture logs;
  PacingController& c = Controller();
  c.SetPacingRates(DataRate::KilobitsPerSec(1000), DataRate::KilobitsPerSec(2000));
  EXPECT_EQ(c.padding_rate(), DataRate::KilobitsPerSec(1000));
  c.SetPacingRates(DataRate::KilobitsPerSec(150000), DataRate::Zero());
  // Repeats the rate on purpose: the first call raised the threshold by a tenth, from 150000 to
  // 165000 kbps, so this one must stay silent.
  c.SetPacingRates(DataRate::KilobitsPerSec(150000), DataRate::Zero());
  logs.Sync();
  EXPECT_EQ(logs.Count("Padding rate 2000kbps is higher than the pacing rate 1000kbps, capping."), 1);
  EXPECT_EQ(logs.Count("Very high pacing rates ( > 100000 kbps) configured: pacing = 150000 kbps"), 1);
  // The threshold is now 165 000 kbps.
  c.SetPacingRates(DataRate::KilobitsPerSec(165000), DataRate::Zero());
  // A rate equal to the threshold does not warn, so of the last two calls only this one, 1 kbps
  // above it, adds a log line.
  c.SetPacingRates(DataRate::KilobitsPerSec(165001), DataRate::Zero());
  logs.Sync();
  EXPECT_EQ(logs.Count("Very high pacing rates ( > 165000 kbps)"), 1);
}

TEST_F(PacingControllerTest, ClockAnomaliesAreClamped) {
  LogCapture logs;
  PacingController& c = Controller();
  const Timestamp start = clock_.Now();
  clock_.SetNow(start - TimeDelta::Millis(5));
  EXPECT_EQ(c.CurrentTime(), start);
  // The 3 s step is cut to 2 s, but the full target is remembered. The next step, from 3 s to 5 s,
  // is therefore exactly 2 s and logs no second warning.
  EXPECT_EQ(Peer::UpdateTimeAndGetElapsed(c, start + TimeDelta::Seconds(3)), TimeDelta::Seconds(2));
  EXPECT_EQ(Peer::UpdateTimeAndGetElapsed(c, start + TimeDelta::Seconds(5)), TimeDelta::Seconds(2));
  // Earlier than the previous target of 5 s, so the elapsed time is zero and not minus one second.
  EXPECT_EQ(Peer::UpdateTimeAndGetElapsed(c, start + TimeDelta::Seconds(4)), TimeDelta::Zero());
  logs.Sync();
  EXPECT_EQ(logs.Count("Non-monotonic clock behavior observed. Previous timestamp: 100000, new timestamp: 99995"), 1);
  EXPECT_EQ(logs.Count("Elapsed time (3) longer than expected, limiting to 2"), 1);
}

// The queue holds 500 packets of 1000 bytes, or 4000000 bits. After 1500 ms, 500 ms of the 2 s
// limit remain, which needs 8 Mbps. After 2500 ms the limit has passed, and the expected 4 Gbps
// corresponds to draining within 1 ms. Without draining, the rate stays at the configured 2 Mbps.
TEST(PacingControllerQueueDrainTest, AdjustedRateMeetsQueueTimeLimit) {
  struct Row {
    bool drain;
    int64_t after_ms;
    int64_t expected_bps;
  } rows[] = {{true, 1500, 8000000}, {true, 2500, 4000000000}, {false, 1500, 2000000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.drain << " " << row.after_ms);
    testing::SimulatedClock clock(Timestamp::Seconds(1));
    RecordingSender sender;
    PacingControllerConfig config;
    config.drain_large_queues = row.drain;
    PacingController c(&clock, &sender, config);
    for (uint16_t i = 0; i < 500; ++i) c.EnqueuePacket(Video(1, i));
    clock.Advance(TimeDelta::Millis(row.after_ms));
    c.SetPacingRates(DataRate::BitsPerSec(2000000), DataRate::Zero());
    EXPECT_EQ(c.adjusted_media_rate(), DataRate::BitsPerSec(row.expected_bps));
  }
}

// SSRC 11 is the retransmission stream of SSRC 1, so the key frame drops sequence numbers 1 and 2,
// while number 3 on SSRC 2 stays.
TEST_F(PacingControllerTest, KeyFrameFlushesOlderPacketsOfStreamAndRtx) {
  PacingController& c = Controller();
  c.EnqueuePacket(Video(1, 1));
  c.EnqueuePacket(Video(11, 2));
  c.EnqueuePacket(Video(2, 3));
  PacketSpec key;
  key.ssrc = 1;
  key.sequence_number = 4;
  key.key_frame = key.first_packet_of_frame = true;
  key.capture_time_us = 12345;
  c.EnqueuePacket(MakePacket(key));
  EXPECT_EQ(sender_.dropped, (std::vector<uint16_t>{1, 2}));
  ASSERT_EQ(sender_.flushed.size(), 1u);
  EXPECT_EQ(sender_.flushed[0], std::make_pair(1u, Timestamp::Micros(12345)));
  // A further packet of the same key frame finds the first one queued.
  key.sequence_number = 5;
  // This packet still carries the first-packet flag, so it is the key frame already in the queue
  // that prevents a second flush.
  c.EnqueuePacket(MakePacket(key));
  EXPECT_EQ(sender_.dropped.size(), 2u);
  EXPECT_EQ(sender_.flushed.size(), 1u);
  // Sequence numbers 3, 4 and 5 are left.
  EXPECT_EQ(c.packet_queue().SizeInPackets(), 3);
}

TEST_F(PacingControllerTest, ReleasesAtPacingRate) {
  PacingController& c = Controller();
  c.SetPacingRates(DataRate::BitsPerSec(800000), DataRate::Zero());  // 100 bytes per ms
  for (uint16_t i = 0; i < 100; ++i) c.EnqueuePacket(Video(1, i));
  const Timestamp start = clock_.Now();
  const Timestamp end = start + TimeDelta::Millis(500);
  while (clock_.Now() < end) {
    const Timestamp next = c.ComputeNextSendTime();
    // Jumps straight to the due time. The min stops the last jump at the end of the window, since
    // a later send would distort the count.
    if (next > clock_.Now()) clock_.SetNow(std::min(next, end));
    c.ProcessPackets();
  }
  // 500 ms at 800 kbps = 50 000 bytes, plus at most one 40 ms burst ahead.
  const int video = sender_.CountKind(Kind::kVideo);
  // The window is worth 50 packets and the burst 4 more, so the limits of 49 and 55 leave one
  // packet of slack on either side.
  EXPECT_GE(video, 49);
  EXPECT_LE(video, 55);
  EXPECT_GT(c.media_debt(), DataSize::Zero());
}

TEST_F(PacingControllerTest, KeepAlivePaddingOnlyAfterFirstPacket) {
  PacingController& c = Controller();
  c.SetPacingRates(DataRate::BitsPerSec(300000), DataRate::BitsPerSec(300000));
  clock_.Advance(TimeDelta::Millis(600));
  c.ProcessPackets();
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_TRUE(sender_.padding_requests.empty());
  // The send time moves on although nothing was sent, which restarts the wait for the next
  // keep-alive.
  EXPECT_EQ(c.last_send_time(), clock_.Now());

  c.EnqueuePacket(Video(1, 1));
  c.ProcessPackets();
  ASSERT_EQ(sender_.CountKind(Kind::kVideo), 1);
  clock_.Advance(TimeDelta::Millis(500));
  // Forgets requests made in the round that sent the video, so that front() below is the
  // keep-alive request.
  sender_.padding_requests.clear();
  c.ProcessPackets();
  ASSERT_FALSE(sender_.padding_requests.empty());
  // A keep-alive asks for a single byte, just enough to get one packet out.
  EXPECT_EQ(sender_.padding_requests.front(), DataSize::Bytes(1));
  EXPECT_GE(sender_.CountKind(Kind::kPadding), 1);
}

TEST_F(PacingControllerTest, PaddingFillsUpToPaddingRate) {
  PacingController& c = Controller();
  c.SetPacingRates(DataRate::BitsPerSec(1000000), DataRate::BitsPerSec(400000));
  c.EnqueuePacket(Video(1, 1));
  const Timestamp end = clock_.Now() + TimeDelta::Seconds(1);
  while (clock_.Now() < end) {
    const Timestamp next = c.ComputeNextSendTime();
    if (next > clock_.Now()) clock_.SetNow(std::min(next, end));
    c.ProcessPackets();
  }
  int64_t padding_bytes = 0;
  // Applies the sender's own cap of 224 bytes per packet, so the sum reflects the padding produced
  // and not the larger sizes that may have been asked for.
  for (const auto& r : sender_.padding_requests) padding_bytes += std::min<int64_t>(r.bytes(), 224);
  // 400 kbps for a second is 50 000 bytes, of which the one media packet used 1000.
  EXPECT_GT(padding_bytes, 40000);
  EXPECT_LT(padding_bytes, 56000);
}

// Congestion first holds back video alone, then a probe as well. Audio goes out in both cases, so
// its single packet has already left before the probe starts.
TEST_F(PacingControllerTest, CongestionHoldsVideoButReleasesAudioAndBlocksProbes) {
  LogCapture logs;
  PacingController& c = Controller();
  c.SetPacingRates(DataRate::BitsPerSec(1000000), DataRate::Zero());
  c.SetCongested(true);
  c.EnqueuePacket(Video(1, 1));
  PacketSpec audio;
  audio.ssrc = 5;
  audio.kind = Kind::kAudio;
  audio.sequence_number = 2;
  audio.payload_bytes = 100;
  c.EnqueuePacket(MakePacket(audio));
  c.ProcessPackets();
  EXPECT_EQ(sender_.CountKind(Kind::kAudio), 1);
  EXPECT_EQ(sender_.CountKind(Kind::kVideo), 0);

  c.CreateProbeClusters({Probe(1)});
  c.EnqueuePacket(Video(1, 3));  // media activates the prober
  ASSERT_TRUE(c.IsProbing());
  // Three blocked rounds must give one log line, because the failure flag is already set from the
  // second round on.
  for (int i = 0; i < 3; ++i) {
    c.ProcessPackets();
    clock_.Advance(TimeDelta::Millis(1));
  }
  EXPECT_TRUE(c.probing_send_failure());
  EXPECT_EQ(sender_.CountKind(Kind::kVideo), 0);
  EXPECT_EQ(sender_.CountKind(Kind::kPadding), 0);
  logs.Sync();
  EXPECT_EQ(logs.Count("Probe cluster send blocked: id=1 reason=congested"), 1);
  c.SetCongested(false);
  // Lifting congestion clears the flag at once, without another processing round.
  EXPECT_FALSE(c.probing_send_failure());
  logs.Sync();
  EXPECT_EQ(logs.Count("Probe send unblocked: trigger=congestion_cleared"), 1);
}

TEST_F(PacingControllerTest, ProbeWithoutPaddingReportsUnavailableOnce) {
  LogCapture logs;
  sender_.padding_available = false;
  PacingController& c = Controller();
  c.SetPacingRates(DataRate::BitsPerSec(1000000), DataRate::Zero());
  // Lets the cluster start with an empty queue; in the congestion test a video packet was needed
  // for that.
  c.SetAllowProbeWithoutMediaPacket(true);
  c.CreateProbeClusters({Probe(4)});
  for (int i = 0; i < 3; ++i) {
    c.ProcessPackets();
    clock_.Advance(TimeDelta::Millis(1));
  }
  logs.Sync();
  EXPECT_EQ(logs.Count("Probe cluster send blocked: id=4 reason=padding_unavailable"), 1);
  // The failure flag keeps the pacer from waking for the probe.
  EXPECT_GT(c.ComputeNextSendTime(), clock_.Now());
}

TEST_F(PacingControllerTest, ProbeClusterSendsPaddingAndCompletes) {
  PacingController& c = Controller();
  std::vector<int32_t> completed;
  c.SetProbeCompletedCallback([&](int32_t id, int32_t, Timestamp) { completed.push_back(id); });
  c.SetPacingRates(DataRate::BitsPerSec(300000), DataRate::Zero());
  c.SetAllowProbeWithoutMediaPacket(true);
  c.CreateProbeClusters({Probe(8)});
  // The bound of 200 rounds makes a cluster that does not complete fail the test instead of
  // hanging it.
  for (int i = 0; i < 200 && completed.empty(); ++i) {
    const Timestamp next = c.ComputeNextSendTime();
    if (next > clock_.Now()) clock_.SetNow(next);
    c.ProcessPackets();
  }
  EXPECT_EQ(completed, (std::vector<int32_t>{8}));
  EXPECT_FALSE(c.IsProbing());
  int probe_packets = 0;
  for (const auto& s : sender_.sent) probe_packets += s.cluster == 8;
  // Five is the probe count the cluster asked for; reaching the byte target may take more packets.
  EXPECT_GE(probe_packets, 5);
}

TEST_F(PacingControllerTest, PauseSendsOnlyKeepAlive) {
  PacingController& c = Controller();
  c.SetPacingRates(DataRate::BitsPerSec(1000000), DataRate::Zero());
  c.EnqueuePacket(Video(1, 1));
  c.Pause();
  // While paused, the queued video does not count: the next wake-up is one keep-alive interval
  // after the last send.
  EXPECT_EQ(c.ComputeNextSendTime(), c.last_send_time() + TimeDelta::Millis(500));
  clock_.Advance(TimeDelta::Millis(500));
  c.ProcessPackets();
  EXPECT_EQ(sender_.CountKind(Kind::kVideo), 0);
  EXPECT_EQ(sender_.CountKind(Kind::kPadding), 1);
  c.Resume();
  EXPECT_EQ(c.last_process_time(), clock_.Now());
  c.ProcessPackets();
  // The video stayed in the queue during the pause and leaves in the first round after Resume.
  EXPECT_EQ(sender_.CountKind(Kind::kVideo), 1);
}

}  // namespace
}  // namespace sorvane::webrtc
