#include "channels/video_channel_receive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/testing/log_capture.h"
#include "transport/channel/testing/received_frames.h"

namespace sorvane {
namespace {

constexpr uint32_t kMedia = 0x1111;
constexpr uint32_t kRtx = 0x2222;

TEST(VideoChannelReceiveTest, DatagramsAreCheckedBeforeTheEngine) {
  LogCapture log;
  testing::FrameSink sink;
  VideoChannelReceive channel("screen", kMedia, kRtx, std::make_shared<SystemClock>(), IcePath{}, nullptr,
                              sink.callback());
  const auto key = testing::RtpBytes(96, 1, 3000, kMedia, true, {0x21, 0, 0, 0, 1, 0x65, 9});
  EXPECT_EQ(channel.OnReceiveRtpPacket(key.data(), key.size()), 0) << "ignored before Initialize";
  channel.Initialize(rtp::H264);
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
  };
  const Row rows[] = {
      {"eleven bytes", std::vector<uint8_t>(11, 0x80), -1},
      {"not RTP", std::vector<uint8_t>(20, 0x00), -1},
      {"header only", testing::RtpBytes(96, 2, 6000, kMedia, false, {}), 0},
      {"a key frame", key, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(channel.OnReceiveRtpPacket(row.bytes.data(), row.bytes.size()), row.result) << row.name;
  EXPECT_TRUE(log.WaitFor("Received RTP packet is too small, size=11"));
  ASSERT_TRUE(sink.WaitForFrames(1));
  EXPECT_EQ(sink.frames()[0], std::vector<uint8_t>({0x21, 0, 0, 0, 1, 0x65, 9}));
  channel.Destroy();
}

TEST(VideoChannelReceiveTest, FecOnlyWithAnRtxSsrc) {
  for (const bool has_rtx : {true, false}) {
    testing::FrameSink sink;
    VideoChannelReceive channel("screen", kMedia, has_rtx ? kRtx : kMedia, std::make_shared<SystemClock>(),
                                IcePath{}, nullptr, sink.callback());
    channel.SetFecEnabled(true);
    channel.Initialize(rtp::H264);
    EXPECT_EQ(channel.receiver()->has_fec_decoder(), has_rtx);
    EXPECT_EQ(channel.receiver()->repair_ssrc(), has_rtx ? kRtx : 0u);
    channel.Destroy();
  }
}

TEST(VideoChannelReceiveTest, RtcpGoesOverTheAgentUntilItIsGone) {
  LogCapture log;
  std::atomic<int> state{5};
  std::atomic<int> sent{0};
  IcePath path;
  path.send = [&](const uint8_t*, size_t n) {
    sent.fetch_add(1);
    return static_cast<int>(n);
  };
  path.component_state = [&] { return state.load(); };
  testing::FrameSink sink;
  VideoChannelReceive channel("screen", kMedia, kRtx, std::make_shared<SystemClock>(), path, nullptr,
                              sink.callback());
  channel.Initialize(rtp::H264);
  channel.RequestKeyFrame();
  ASSERT_EQ(sent.load(), 1) << "the FIR went out";
  EXPECT_EQ(channel.receiver()->counters().fir_sent, 1u);
  state.store(kIceStateAgentDestroyed);
  // The key frame is still required, so the FIR is retried after its backoff.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (channel.receiver()->counters().fir_failed == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(channel.receiver()->counters().fir_failed, 1u);
  EXPECT_TRUE(log.WaitFor("Ice is not connected, state = [7]"));
  EXPECT_EQ(sent.load(), 1) << "nothing reaches a destroyed agent";
  channel.Destroy();
}

TEST(VideoChannelReceiveTest, ClockOffsetsReachTheEstimator) {
  testing::FrameSink sink;
  VideoChannelReceive channel("screen", kMedia, kRtx, std::make_shared<SystemClock>(), IcePath{}, nullptr,
                              sink.callback());
  channel.UpdateRemoteClockOffset(1, 1);  // no engine yet: nothing
  channel.Initialize(rtp::H264);
  for (int i = 0; i < 9; ++i) channel.UpdateRemoteClockOffset(1000 + i, 20'000);
  channel.UpdateRemoteClockOffset(5, 2'500'000);
  EXPECT_EQ(channel.receiver()->capture_time_estimator().clock_offset_count(), 8u);
  channel.ResetRemoteClockOffset();
  EXPECT_EQ(channel.receiver()->capture_time_estimator().clock_offset_count(), 0u);
  channel.Destroy();
}

}  // namespace
}  // namespace sorvane
