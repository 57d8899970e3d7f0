#include "qos/pacing/paced_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "qos/pacing/testing/packets.h"
#include "qos/pacing/testing/simulated_pacer_queue.h"
#include "qos/testing/simulated_clock.h"

namespace sorvane {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::Timestamp;
using webrtc::TimeDelta;
using Kind = webrtc::RtpPacketToSend::Kind;
using sorvane::testing::MakePacket;
using sorvane::testing::PacketSpec;

constexpr uint32_t kVideoSsrc = 1000;
constexpr uint32_t kRtxSsrc = 1001;

struct SentRecord {
  uint32_t ssrc;
  Kind kind;
  uint16_t seq;
  int64_t transport_seq;
};

class PacedSenderTest : public ::testing::Test {
 protected:
  PacedSenderTest()
      : clock_(std::make_shared<webrtc::testing::SimulatedClock>(Timestamp::Seconds(10))),
        queue_(std::make_shared<testing::SimulatedPacerQueue>(clock_.get())),
        pacer_(std::make_unique<PacedSender>(nullptr, clock_, queue_, false, false)) {
    pacer_->SetOnSentPacketFunc([this](std::unique_ptr<webrtc::RtpPacketToSend> p, const webrtc::PacedPacketInfo&) {
      sent_.push_back({p->ssrc, *p->kind, p->sequence_number, p->transport_sequence_number.value_or(-1)});
    });
    pacer_->SetOnRtpPacketDroppedFunc([this](const webrtc::RtpPacketToSend& p) { dropped_.push_back(p.sequence_number); });
    pacer_->SetProbeAbortedCallback(
        [this](int32_t id, Timestamp, const std::string& reason) { aborted_.emplace_back(id, reason); });
    pacer_->SetPacingRates(DataRate::KilobitsPerSec(10000), DataRate::Zero());
    pacer_->RegisterVideoSsrc(kVideoSsrc, kRtxSsrc, [this] { ++flushes_; });
    queue_->RunPending();
  }
  ~PacedSenderTest() override {
    pacer_->Shutdown();
    queue_->Stop();
  }

  void Start() {
    pacer_->SetTransportReady(true);
    pacer_->EnsureStarted();
    queue_->RunPending();
  }
  // Runs the pacer for `d` of simulated time.
  void Run(TimeDelta d) { queue_->AdvanceTime(d); }

  std::unique_ptr<webrtc::RtpPacketToSend> Rtx(uint16_t seq, TimeDelta age = TimeDelta::Zero(), bool key = false,
                                               uint64_t bytes = 1000) {
    PacketSpec spec;
    spec.ssrc = kRtxSsrc;
    spec.kind = Kind::kRetransmission;
    spec.sequence_number = seq;
    spec.key_frame = key;
    spec.payload_bytes = bytes;
    spec.capture_time_us = (clock_->Now() - age).us();
    auto p = MakePacket(spec);
    p->original_ssrc = kVideoSsrc;
    return p;
  }
  std::unique_ptr<webrtc::RtpPacketToSend> Media(uint32_t ssrc, Kind kind, uint16_t seq,
                                                 TimeDelta age = TimeDelta::Zero()) {
    PacketSpec spec;
    spec.ssrc = ssrc;
    spec.kind = kind;
    spec.sequence_number = seq;
    spec.capture_time_us = (clock_->Now() - age).us();
    return MakePacket(spec);
  }
  int SentOf(Kind k) const {
    int n = 0;
    for (const auto& s : sent_) n += s.kind == k;
    return n;
  }
  int64_t DropsFor(PacedSender::DropReason r) const { return pacer_->RetransmissionDropStats()[r + 1]; }

  std::shared_ptr<webrtc::testing::SimulatedClock> clock_;
  std::shared_ptr<testing::SimulatedPacerQueue> queue_;
  std::unique_ptr<PacedSender> pacer_;
  std::vector<SentRecord> sent_;
  std::vector<uint16_t> dropped_;
  std::vector<std::pair<int32_t, std::string>> aborted_;
  int flushes_ = 0;
};

TEST_F(PacedSenderTest, NothingIsSentBeforeStartAndTransportReady) {
  pacer_->EnqueuePacket(Media(kVideoSsrc, Kind::kVideo, 7));
  Run(TimeDelta::Millis(100));
  EXPECT_TRUE(sent_.empty());
  pacer_->SetTransportReady(true);
  Run(TimeDelta::Millis(100));
  EXPECT_TRUE(sent_.empty());
  pacer_->EnsureStarted();
  queue_->RunPending();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].transport_seq, 0);
}

TEST_F(PacedSenderTest, RtxBudgetCapacities) {
  struct Row {
    int64_t rate;
    uint64_t version;
    double budget_capacity;
    int64_t hold_capacity;
  } rows[] = {{80000, 1, 1500, 2400},
              {1000000, 2, 12500, 25000},
              {4000000, 3, 32768, 32768},
              {80000, 2, 32768, 32768}};  // an older version is ignored
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.rate << " v" << row.version);
    pacer_->SetRtxBudget(row.rate, row.version);
    queue_->RunPending();
    EXPECT_EQ(pacer_->rtx_budget_capacity_bytes(), row.budget_capacity);
    EXPECT_EQ(pacer_->hold_capacity_bytes(), row.hold_capacity);
  }
}

TEST_F(PacedSenderTest, RetransmissionDiscardReasons) {
  Start();
  struct Row {
    const char* name;
    int64_t budget;
    TimeDelta age;
    PacedSender::DropReason reason;
  } rows[] = {
      {"no budget", 0, TimeDelta::Zero(), PacedSender::kNoBudget},
      {"too old", 1000000, TimeDelta::Millis(1200), PacedSender::kTooOld},
  };
  uint64_t version = 1;
  uint16_t seq = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pacer_->SetRtxBudget(row.budget, version++);
    dropped_.clear();
    const int64_t before = DropsFor(row.reason);
    pacer_->EnqueuePacket(Rtx(seq, row.age));
    queue_->RunPending();
    EXPECT_EQ(DropsFor(row.reason), before + 1);
    EXPECT_EQ(dropped_, (std::vector<uint16_t>{seq}));
    ++seq;
  }
  EXPECT_EQ(SentOf(Kind::kRetransmission), 0);
  EXPECT_EQ(pacer_->RetransmissionDropStats()[0], 2);
}

TEST_F(PacedSenderTest, HeldRetransmissionsKeepKeyFramesFirstAndExpire) {
  Start();
  pacer_->SetRtxBudget(1000000, 1);  // level starts empty: everything is held
  pacer_->EnqueuePacket(Rtx(1));
  pacer_->EnqueuePacket(Rtx(2));
  pacer_->EnqueuePacket(Rtx(3, TimeDelta::Zero(), true));
  pacer_->EnqueuePacket(Rtx(4, TimeDelta::Zero(), true));
  queue_->RunPending();
  EXPECT_EQ(pacer_->HeldSequenceNumbers(), (std::vector<uint16_t>{3, 4, 1, 2}));
  // 12.5 kB/s of budget releases them once the bucket has refilled.
  Run(TimeDelta::Millis(150));
  EXPECT_TRUE(pacer_->HeldSequenceNumbers().empty());
  ASSERT_EQ(SentOf(Kind::kRetransmission), 4);
  EXPECT_EQ(sent_[0].seq, 1);  // renumbered on the wire in send order
}

TEST_F(PacedSenderTest, HeldRetransmissionTooLongIsDiscarded) {
  Start();
  pacer_->SetRtxBudget(100000, 1);  // 2400-byte hold, budget refills 12.5 bytes/ms
  pacer_->EnqueuePacket(Rtx(1, TimeDelta::Zero(), false, 1300));
  pacer_->EnqueuePacket(Rtx(2, TimeDelta::Zero(), false, 1300));  // does not fit the hold capacity
  queue_->RunPending();
  EXPECT_EQ(DropsFor(PacedSender::kHoldQueueFull), 1);
  pacer_->SetRtxBudget(1, 2);  // refills far too slowly to release
  Run(TimeDelta::Millis(250));
  EXPECT_EQ(DropsFor(PacedSender::kTooOld), 1);
  EXPECT_TRUE(pacer_->HeldSequenceNumbers().empty());
}

TEST_F(PacedSenderTest, FecFreshnessAndBudgets) {
  Start();
  struct Row {
    const char* name;
    TimeDelta age;
    bool configure_budgets;
    bool stream_budget;
    bool sent;
  } rows[] = {
      {"149 ms old", TimeDelta::Millis(149), false, false, true},
      {"150 ms old", TimeDelta::Millis(150), false, false, false},
      {"budget without stream entry", TimeDelta::Zero(), true, false, false},
      {"stream and total budget", TimeDelta::Zero(), true, true, true},
  };
  uint64_t version = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.configure_budgets) {
      std::map<uint32_t, int64_t> streams;
      if (row.stream_budget) streams[5] = 1000000;
      pacer_->SetFecBudgets(streams, 1000000, version++);
      Run(TimeDelta::Millis(100));  // let the budgets fill
    }
    const int before = SentOf(Kind::kFec);
    const int64_t drops_before = pacer_->fec_drop_count();
    // The age is measured when the pacer sends, which is at once here.
    pacer_->EnqueuePacket(Media(5, Kind::kFec, 1, row.age));
    queue_->RunPending();
    EXPECT_EQ(SentOf(Kind::kFec) - before, row.sent ? 1 : 0);
    EXPECT_EQ(pacer_->fec_drop_count() - drops_before, row.sent ? 0 : 1);
  }
}

TEST_F(PacedSenderTest, VideoPauseDropsQueuedAndEarlierCaptures) {
  Start();
  pacer_->SetPacingRates(DataRate::KilobitsPerSec(100), DataRate::Zero());  // keeps packets queued
  queue_->RunPending();
  for (uint16_t i = 0; i < 20; ++i) {
    pacer_->EnqueuePacket(Media(1, Kind::kVideo, i));
    pacer_->EnqueuePacket(Media(2, Kind::kVideo, i));
  }
  pacer_->CreateProbeClusters({webrtc::ProbeClusterConfig{clock_->Now(), DataRate::KilobitsPerSec(900),
                                                          TimeDelta::Millis(15), TimeDelta::Millis(2), 5, 3}});
  queue_->RunPending();
  const size_t sent_before = sent_.size();
  const Timestamp pause_at = clock_->Now();
  pacer_->SetVideoSendPaused(true, {1, 2}, pause_at);
  queue_->RunPending();
  EXPECT_EQ(pacer_->QueuedDataSize(), DataSize::Zero());
  ASSERT_FALSE(aborted_.empty());
  EXPECT_EQ(aborted_.back().second, "video_paused");
  Run(TimeDelta::Millis(10));
  pacer_->SetVideoSendPaused(false, {}, clock_->Now());
  pacer_->EnqueuePacket(Media(1, Kind::kVideo, 100, clock_->Now() - pause_at));  // captured at the pause
  pacer_->EnqueuePacket(Media(1, Kind::kVideo, 101));
  Run(TimeDelta::Millis(200));
  int video_after = 0;
  for (size_t i = sent_before; i < sent_.size(); ++i) video_after += sent_[i].kind == Kind::kVideo;
  EXPECT_EQ(video_after, 1);
}

TEST_F(PacedSenderTest, ProbeGating) {
  Start();
  auto probe = [&](int32_t id, Timestamp at, int64_t bps) {
    return webrtc::ProbeClusterConfig{at, DataRate::BitsPerSec(bps), TimeDelta::Millis(15), TimeDelta::Millis(2), 5,
                                      id};
  };
  const Timestamp hold_until = clock_->Now() + TimeDelta::Millis(100);
  pacer_->PauseProbingUntil(hold_until);
  pacer_->CreateProbeClusters({probe(1, clock_->Now(), 1000000), probe(2, clock_->Now(), 1000000)});
  queue_->RunPending();
  Run(TimeDelta::Millis(150));
  pacer_->SetProbeBitrateLimit(2000000);
  pacer_->CreateProbeClusters({probe(3, hold_until - TimeDelta::Millis(1), 1000000), probe(4, clock_->Now(), 5000000)});
  queue_->RunPending();
  std::vector<std::pair<int32_t, std::string>> expected = {
      {1, "probe_hold"}, {2, "probe_hold"}, {3, "stale_before_probe_hold"}};
  EXPECT_EQ(aborted_, expected);
}

TEST_F(PacedSenderTest, ProbeLimitCapsTargetRate) {
  Start();
  pacer_->SetProbeBitrateLimit(2000000);
  pacer_->SetAllowProbeWithoutMediaPacket(true);
  pacer_->CreateProbeClusters({webrtc::ProbeClusterConfig{clock_->Now(), DataRate::BitsPerSec(5000000),
                                                          TimeDelta::Millis(15), TimeDelta::Millis(2), 5, 9}});
  queue_->RunPending();
  // Only the controller sees the capped cluster: 2 Mbps × 15 ms = 3750 bytes.
  auto& prober = const_cast<webrtc::PacingController&>(pacer_->controller()).prober();
  auto info = prober.CurrentCluster(clock_->Now());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->send_bitrate, DataRate::BitsPerSec(2000000));
  EXPECT_EQ(info->probe_cluster_min_bytes, 3750);
}

TEST_F(PacedSenderTest, RenumbersEverySsrcFromOne) {
  Start();
  const std::vector<std::pair<uint32_t, uint16_t>> input = {{1, 500}, {2, 40000}, {1, 9}, {1, 501}, {2, 3}};
  for (const auto& [ssrc, seq] : input) pacer_->EnqueuePacket(Media(ssrc, Kind::kVideo, seq));
  queue_->RunPending();
  ASSERT_EQ(sent_.size(), input.size());
  std::map<uint32_t, std::vector<uint16_t>> per_ssrc;
  for (const auto& s : sent_) per_ssrc[s.ssrc].push_back(s.seq);
  EXPECT_EQ(per_ssrc[1], (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(per_ssrc[2], (std::vector<uint16_t>{1, 2}));
}

TEST_F(PacedSenderTest, KeyFrameFlushDropsHeldRetransmissionsAndCallsChannel) {
  Start();
  pacer_->SetRtxBudget(1000000, 1);
  pacer_->EnqueuePacket(Rtx(1));
  queue_->RunPending();
  ASSERT_EQ(pacer_->HeldSequenceNumbers().size(), 1u);
  PacketSpec key;
  key.ssrc = kVideoSsrc;
  key.key_frame = key.first_packet_of_frame = true;
  key.capture_time_us = clock_->Now().us();
  pacer_->EnqueuePacket(MakePacket(key));
  queue_->RunPending();
  EXPECT_TRUE(pacer_->HeldSequenceNumbers().empty());
  EXPECT_EQ(DropsFor(PacedSender::kKeyFrameFlushed), 1);
  EXPECT_EQ(flushes_, 1);
  // A packet captured before the key frame is discarded from now on.
  pacer_->EnqueuePacket(Media(kVideoSsrc, Kind::kVideo, 2, TimeDelta::Millis(5)));
  queue_->RunPending();
  EXPECT_EQ(SentOf(Kind::kVideo), 1);
}

TEST_F(PacedSenderTest, ShutdownRefusesWork) {
  Start();
  pacer_->Shutdown();
  EXPECT_EQ(pacer_->EnqueuePacket(Media(1, Kind::kVideo, 1)), -1);
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets;
  EXPECT_EQ(pacer_->EnqueuePackets(std::move(packets), clock_->Now(), "primary_display"), -1);
  packets.push_back(Media(1, Kind::kVideo, 1));
  EXPECT_EQ(pacer_->EnqueuePackets(std::move(packets), clock_->Now(), "primary_display"), -1);
  queue_->RunPending();
  EXPECT_TRUE(sent_.empty());
}

TEST_F(PacedSenderTest, EnqueuePacketsSetsKindFromPayloadType) {
  Start();
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets;
  for (uint8_t pt : {96, 97, 98, 111}) {
    auto p = Media(static_cast<uint32_t>(pt), Kind::kPadding, 1);
    p->payload_type = pt;
    packets.push_back(std::move(p));
  }
  EXPECT_EQ(pacer_->EnqueuePackets(std::move(packets), clock_->Now(), "primary_display"), 0);
  queue_->RunPending();
  std::map<uint32_t, Kind> kinds;
  for (const auto& s : sent_) kinds[s.ssrc] = s.kind;
  EXPECT_EQ(kinds[96], Kind::kVideo);
  EXPECT_EQ(kinds[97], Kind::kFec);
  EXPECT_EQ(kinds[98], Kind::kFec);
  EXPECT_EQ(kinds[111], Kind::kAudio);
}

TEST_F(PacedSenderTest, WakeLatenessIsLoggedOnceAfter128Samples) {
  LogCapture logs;
  Start();
  // Without a burst allowance every packet waits its own 8 ms slot.
  pacer_->SetPacingRates(DataRate::KilobitsPerSec(1000), DataRate::Zero());
  pacer_->SetSendBurstInterval(TimeDelta::Zero());
  for (int i = 0; i < 400; ++i) {
    pacer_->EnqueuePacket(Media(1, Kind::kVideo, static_cast<uint16_t>(i)));
    pacer_->EnqueuePacket(Media(1, Kind::kVideo, static_cast<uint16_t>(i)));
    Run(TimeDelta::Millis(8));
  }
  EXPECT_GT(SentOf(Kind::kVideo), 300);
  logs.Sync();
  EXPECT_EQ(logs.Count("Pacer wake lateness (deadlines <= 20 ms): samples=128 mean_us=0 max_us=0"), 1);
}

// Many producers enqueue while the pacer drains on its own thread.
TEST(PacedSenderStressTest, ConcurrentEnqueueWhileDraining) {
  auto clock = std::make_shared<webrtc::WebrtcClock>(std::make_shared<SystemClock>());
  auto task_queue = std::make_shared<TaskQueue>("pacer");
  auto queue = std::make_shared<TaskQueuePacerQueue>(task_queue);
  auto pacer = std::make_unique<PacedSender>(nullptr, clock, queue, false, false);
  std::atomic<int> sent{0};
  pacer->SetOnSentPacketFunc([&](std::unique_ptr<webrtc::RtpPacketToSend>, const webrtc::PacedPacketInfo&) { ++sent; });
  pacer->SetPacingRates(DataRate::KilobitsPerSec(2000000), DataRate::Zero());
  pacer->SetTransportReady(true);
  pacer->EnsureStarted();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        PacketSpec spec;
        spec.ssrc = static_cast<uint32_t>(t + 1);
        spec.kind = i % 10 == 0 ? Kind::kAudio : Kind::kVideo;
        spec.payload_bytes = 1150;
        pacer->EnqueuePacket(MakePacket(spec));
        (void)pacer->QueuedDataSize();
        (void)pacer->OldestPacketAge();
      }
    });
  }
  for (auto& p : producers) p.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sent.load() < kThreads * kPerThread && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sent.load(), kThreads * kPerThread);
  pacer->Shutdown();
  task_queue->Stop();
  pacer.reset();
}

}  // namespace
}  // namespace sorvane
