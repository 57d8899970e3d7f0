#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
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
  // Five 1200-byte packets sent 2 ms apart; a receive mean 1.9 ms above the
  // send mean still makes a probe (at the receive rate), 2.5 ms above does not.
  struct Row {
    int64_t receive_gap_us;
    std::optional<int64_t> estimate_bps;
  } rows[] = {{3900, int64_t{1200} * 8000000 / 3900}, {4500, std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.receive_gap_us);
    auto clock = std::make_shared<testing::SimulatedClock>(Timestamp::Seconds(10));
    RecordingObserver observer;
    RemoteBitrateEstimatorAbsSendTime estimator(clock, &observer);
    for (int i = 0; i < 5; ++i) {
      estimator.IncomingPacket(Packet(1, 1000000 + i * 2000, clock->Now()));
      clock->Advance(TimeDelta::Micros(row.receive_gap_us));
    }
    EXPECT_EQ(estimator.probe_count(), 5u);
    if (row.estimate_bps) {
      ASSERT_FALSE(observer.calls.empty());
      EXPECT_NEAR(observer.calls.back().second, *row.estimate_bps, *row.estimate_bps / 1000);
    } else {
      EXPECT_TRUE(observer.calls.empty());
      EXPECT_EQ(estimator.LatestEstimate(), DataRate::Zero());
    }
  }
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
  // 1000-byte packets every 5 ms (1.6 Mbps) for 3 s, sent from `first_send_us`.
  auto run = [](int64_t first_send_us) {
    auto clock = std::make_shared<testing::SimulatedClock>(Timestamp::Seconds(10));
    RecordingObserver observer;
    RemoteBitrateEstimatorAbsSendTime estimator(clock, &observer);
    std::vector<uint32_t> estimates;
    for (int i = 0; i < 600; ++i) {
      estimator.IncomingPacket(Packet(1, first_send_us + i * 5000, clock->Now(), 1000));
      clock->Advance(TimeDelta::Millis(5));
    }
    for (const auto& call : observer.calls) estimates.push_back(call.second);
    return estimates;
  };
  // 64 s is the 24-bit wrap of the 6.18 fixed-point send time; both starts
  // are whole multiples of a tick so the flows see the same tick deltas.
  const std::vector<uint32_t> across_wrap = run(64000000 - 500000);
  const std::vector<uint32_t> no_wrap = run(10000000);
  ASSERT_FALSE(across_wrap.empty());
  EXPECT_EQ(across_wrap, no_wrap);
  // The start-up probe measures the flow; a steady flow never looks like
  // over-use, so the estimate only grows, to at most 1.5 × the incoming rate
  // (which a 1 s window may see a packet above 1.6 Mbps) + 10 kbps.
  EXPECT_NEAR(across_wrap.front(), 1600000.0, 1600.0);
  EXPECT_TRUE(std::is_sorted(across_wrap.begin(), across_wrap.end()));
  EXPECT_GT(across_wrap.back(), across_wrap.front());
  EXPECT_LE(across_wrap.back(), 1.5 * 1608000 + 10000);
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
  constexpr size_t kPackets = 2000;
  // Written only inside the send function, which never runs twice at once.
  std::vector<uint16_t> reported;
  int not_received = 0;
  std::unique_ptr<ReceiveSideCongestionController> controller;
  controller = std::make_unique<ReceiveSideCongestionController>(
      clock,
      [&](std::vector<std::unique_ptr<RtcpPacket>> packets) {
        if (in_send.fetch_add(1) != 0) overlapped = true;
        for (const auto& packet : packets) {
          const auto* feedback = dynamic_cast<const rtcp::CongestionControlFeedback*>(packet.get());
          ASSERT_NE(feedback, nullptr);
          for (const auto& report : feedback->packets()) {
            reported.push_back(report.sequence_number);
            not_received += report.arrival_time_offset_us == rtcp::CongestionControlFeedback::kNotReceived;
          }
        }
        // Re-entering the controller here would deadlock if the lock were held.
        (void)controller->MaybeProcess();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        batches += static_cast<int>(packets.size());
        in_send.fetch_sub(1);
      },
      [](int64_t, std::vector<uint32_t>) {});
  std::thread receiver([&] {
    for (size_t i = 0; i < kPackets; ++i) {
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
  // The last packets go out with the next due feedback.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (reported.size() < kPackets && std::chrono::steady_clock::now() < deadline) {
    (void)controller->MaybeProcess();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(overlapped.load());
  EXPECT_GT(batches.load(), 0);
  // Every packet is reported exactly once, and reports leave in the order
  // the generator made them, which is sequence order.
  std::vector<uint16_t> expected(kPackets);
  std::iota(expected.begin(), expected.end(), uint16_t{0});
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(not_received, 0);
}

// Steps back 14 ms on every read once armed, so the generator's own reads
// of the clock land before the time it was asked about.
class SteppingBackClock : public Clock {
 public:
  Timestamp Now() override {
    const Timestamp t = now_;
    if (armed_) now_ = now_ - TimeDelta::Millis(14);
    return t;
  }
  uint64_t ToNtpTime(Timestamp t) override { return MonotonicToNtp(t.us(), 0); }
  void Arm(Timestamp at) {
    now_ = at;
    armed_ = true;
  }

 private:
  Timestamp now_ = Timestamp::Seconds(100);
  bool armed_ = false;
};

// A clock read behind the time asked about (the generator read it for the
// time after an empty report) no longer makes the time until the next call
// negative: with nothing awaited none is due, and with a packet awaited the
// due time comes from its arrival alone. The controller answers the same.
TEST(ReceiveSideCongestionControllerTest, TimeUntilProcessIsNeverNegative) {
  const Timestamp at = Timestamp::Seconds(100);
  auto clock = std::make_shared<SteppingBackClock>();
  CongestionControlFeedbackGenerator generator(clock, [](std::vector<std::unique_ptr<RtcpPacket>>) {});
  clock->Arm(at);
  EXPECT_TRUE(generator.Process(clock->Now()).IsPlusInfinity());
  ReceivedPacketInfo packet;
  packet.ssrc = 1;
  packet.sequence_number = 1;
  packet.arrival_time = at;
  generator.OnReceivedPacket(packet);
  EXPECT_GT(generator.Process(at), TimeDelta::Zero());
  auto controller_clock = std::make_shared<SteppingBackClock>();
  ReceiveSideCongestionController controller(
      controller_clock, [](std::vector<std::unique_ptr<RtcpPacket>>) {}, [](int64_t, std::vector<uint32_t>) {});
  controller_clock->Arm(at);
  EXPECT_TRUE(controller.MaybeProcess().IsPlusInfinity());
  EXPECT_TRUE(controller.OnReceivedPacket(packet));
  ++packet.sequence_number;
  EXPECT_FALSE(controller.OnReceivedPacket(packet));  // a report is awaited already
  EXPECT_GE(controller.MaybeProcess(), TimeDelta::Zero());
}

}  // namespace
}  // namespace sorvane::webrtc
