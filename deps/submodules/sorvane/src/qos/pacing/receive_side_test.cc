#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "qos/pacing/receive_side_congestion_controller.h"
#include "qos/pacing/remote_bitrate_estimator_abs_send_time.h"
#include "qos/testing/simulated_clock.h"

namespace sorvane::webrtc {
namespace {

class RecordingObserver : public RemoteBitrateObserver {
 public:
  void OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate_bps) override {
    calls.emplace_back(ssrcs, bitrate_bps);
  }
  std::vector<std::pair<std::vector<uint32_t>, uint32_t>> calls;
};

// 24-bit abs-send-time (6.18 fixed point seconds) for a send time in µs.
uint32_t AbsSendTime(int64_t send_us) { return static_cast<uint32_t>(((send_us << 18) / 1000000) & 0xFFFFFF); }

RtpPacketReceived Packet(uint32_t ssrc, int64_t send_us, Timestamp arrival, uint64_t payload = 1200) {
  RtpPacketReceived p;
  p.ssrc = ssrc;
  p.arrival_time = arrival.us();
  p.payload_size = payload;
  p.abs_send_time_id = 3;
  const uint32_t v = AbsSendTime(send_us);
  p.extensions.push_back({3, 3, 0, {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}});
  return p;
}

class AbsSendTimeTest : public ::testing::Test {
 protected:
  void Receive(uint32_t ssrc, int64_t send_us, uint64_t payload = 1200) {
    estimator_.IncomingPacket(Packet(ssrc, send_us, clock_->Now(), payload));
  }
  std::shared_ptr<testing::SimulatedClock> clock_ = std::make_shared<testing::SimulatedClock>(Timestamp::Seconds(10));
  RecordingObserver observer_;
  RemoteBitrateEstimatorAbsSendTime estimator_{clock_, &observer_};
};

TEST_F(AbsSendTimeTest, StartUpProbeClusterSetsEstimate) {
  // Five 1200-byte packets 2 ms apart both ways: 1200 × 8 / 2 ms = 4.8 Mbps.
  for (int i = 0; i < 5; ++i) {
    Receive(1, 1000000 + i * 2000);
    clock_->Advance(TimeDelta::Millis(2));
  }
  ASSERT_FALSE(observer_.calls.empty());
  // The rate control may add its first small increase on top of the probe.
  EXPECT_NEAR(observer_.calls.back().second, 4800000.0, 4800.0);
  EXPECT_EQ(observer_.calls.back().first, (std::vector<uint32_t>{1}));
  EXPECT_NEAR(estimator_.LatestEstimate().bps(), 4800000, 4800);
  estimator_.RemoveStream(1);
  EXPECT_EQ(estimator_.LatestEstimate(), DataRate::Zero());
}

TEST_F(AbsSendTimeTest, SpreadArrivalsDoNotSetEstimate) {
  // Received 4.5 ms apart against 2 ms sent: receive mean 2.5 ms above the send mean.
  for (int i = 0; i < 5; ++i) {
    Receive(1, 1000000 + i * 2000);
    clock_->Advance(TimeDelta::Micros(4500));
  }
  for (const auto& call : observer_.calls) EXPECT_LT(call.second, 4000000u);
}

TEST_F(AbsSendTimeTest, SmallPacketsAreNoProbesAndUnclusteredProbesAreCapped) {
  for (int i = 0; i < 5; ++i) {
    Receive(1, 1000000 + i * 2000, 200);
    clock_->Advance(TimeDelta::Millis(2));
  }
  EXPECT_EQ(estimator_.probe_count(), 0u);
  // Irregular spacing never forms a cluster of four.
  const int64_t gaps_us[] = {1000, 9000, 1000, 9000};
  int64_t send = 2000000;
  for (int i = 0; i < 20; ++i) {
    send += gaps_us[i % 4];
    Receive(1, send);
    clock_->Advance(TimeDelta::Micros(gaps_us[i % 4]));
  }
  EXPECT_LE(estimator_.probe_count(), 15u);
}

TEST_F(AbsSendTimeTest, MissingExtensionIsLoggedAndIgnored) {
  LogCapture logs;
  RtpPacketReceived p;
  p.ssrc = 1;
  p.arrival_time = clock_->Now().us();
  estimator_.IncomingPacket(p);
  EXPECT_FALSE(estimator_.has_inter_arrival());
  logs.Sync();
  EXPECT_EQ(logs.Count("Incoming packet is missing absolute send time extension!"), 1);
  Receive(1, 0);
  EXPECT_TRUE(estimator_.has_inter_arrival());
}

TEST_F(AbsSendTimeTest, SendTimeWrapKeepsGroupingContinuous) {
  // 64 s is the 24-bit wrap of the 6.18 fixed-point send time.
  const int64_t wrap_us = 64000000;
  for (int i = 0; i < 200; ++i) {
    Receive(1, wrap_us - 500000 + i * 5000, 1000);
    clock_->Advance(TimeDelta::Millis(5));
  }
  // A steady flow across the wrap never looks like over-use.
  ASSERT_FALSE(observer_.calls.empty());
  EXPECT_GT(observer_.calls.back().second, 0u);
}

TEST(RembThrottlerTest, ThrottlesIncreasesAndSendsDropsAtOnce) {
  auto clock = std::make_shared<testing::SimulatedClock>(Timestamp::Seconds(1));
  std::vector<int64_t> sent;
  RembThrottler throttler([&](int64_t bps, std::vector<uint32_t>) { sent.push_back(bps); }, clock);
  struct Row {
    int64_t advance_ms;
    uint32_t bitrate;
    bool sent;
  } rows[] = {{0, 1000000, true}, {10, 980000, false}, {10, 970000, true}, {10, 1100000, false},
              {199, 1100000, true}};
  for (const Row& row : rows) {
    clock->Advance(TimeDelta::Millis(row.advance_ms));
    const size_t before = sent.size();
    throttler.OnReceiveBitrateChanged({7}, row.bitrate);
    EXPECT_EQ(sent.size() - before, row.sent ? 1u : 0u) << row.bitrate << " after " << row.advance_ms << " ms";
  }
}

TEST(ReceiveSideCongestionControllerTest, FeedbackIsSentOutsideTheLockOneBatchAtATime) {
  auto clock = std::make_shared<WebrtcClock>(std::make_shared<SystemClock>());
  std::atomic<int> in_send{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> batches{0};
  std::unique_ptr<ReceiveSideCongestionController> controller;
  controller = std::make_unique<ReceiveSideCongestionController>(
      clock,
      [&](std::vector<std::unique_ptr<RtcpPacket>> packets) {
        if (in_send.fetch_add(1) != 0) overlapped = true;
        // Re-entering the controller here would deadlock if the lock were held.
        (void)controller->MaybeProcess();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        batches += static_cast<int>(packets.size());
        in_send.fetch_sub(1);
      },
      [](int64_t, std::vector<uint32_t>) {});
  std::thread receiver([&] {
    for (int i = 0; i < 2000; ++i) {
      ReceivedPacketInfo info;
      info.ssrc = 5;
      info.sequence_number = static_cast<uint16_t>(i);
      info.marker = i % 10 == 9;
      info.arrival_time = clock->Now();
      controller->OnReceivedPacket(info);
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread processor([&] {
    for (int i = 0; i < 200; ++i) {
      EXPECT_GE(controller->MaybeProcess(), TimeDelta::Zero());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  receiver.join();
  processor.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_GT(batches.load(), 0);
}

}  // namespace
}  // namespace sorvane::webrtc
