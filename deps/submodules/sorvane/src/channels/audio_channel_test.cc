/*
 * Runs the audio channels against a hand-moved clock and a sink that records what is sent. Packets
 * leave on the sender's thread, so the send tests wait for a number of send attempts, reports
 * included, before they look at the results. The ring test leaves the thread unstarted, and the
 * receive test needs no waiting for deliveries because the callback runs inside
 * OnReceiveRtpPacket.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "channels/audio_channel_receive.h"
#include "channels/audio_channel_send.h"
#include "channels/testing/packet_sink.h"
#include "common/testing/log_capture.h"
#include "rtp/rtp_packet.h"
#include "transport/channel/testing/received_frames.h"

namespace sorvane {
namespace {

// A clock moved by hand; us is atomic because the sender thread reads it while the test advances
// it. The returned clock points back to this object and must not outlive it. The start is not 0,
// since the sender reads a last report time of 0 as no report yet.
struct ManualTime {
  std::atomic<int64_t> us{5'000'000'000};
  std::shared_ptr<SystemClock> clock() {
    return std::make_shared<SystemClock>([this] { return us.load() * 1000; },
                                         [] { return int64_t{1'700'000'000} * 1'000'000'000; });
  }
};

// RTCP packet types 200 to 204 fill the whole second byte. Opus RTP has 111 there, or 239 with the
// marker bit, so the two cannot be confused.
bool IsRtcp(const std::vector<uint8_t>& d) { return d.size() >= 2 && d[1] >= 200 && d[1] <= 204; }

std::vector<RtpPacket> RtpOnly(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<RtpPacket> out;
  for (const auto& d : datagrams) {
    if (!IsRtcp(d)) out.push_back(testing::RtpOf(d));
  }
  return out;
}

size_t ReportCount(const std::vector<std::vector<uint8_t>>& datagrams) {
  size_t n = 0;
  for (const auto& d : datagrams) n += IsRtcp(d);
  return n;
}

TEST(AudioChannelSendTest, FramesCountSamplesAndCarryMarkers) {
  ManualTime time;
  PacketSink sink;
  AudioChannelSend channel("mic", time.clock(), nullptr, nullptr);
  channel.send_func_ = [&](const uint8_t* d, size_t n) { return sink.Send(d, n); };
  channel.Initialize(rtp::OPUS, nullptr);
  const std::vector<uint8_t> opus(120, 0x55);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(channel.SendAudio(opus.data(), opus.size(), 960, 777 + i * 5), 0) << "own capture times are ignored";
  }
  ASSERT_TRUE(sink.WaitForAttempts(4));  // three packets and the first report
  const auto rtp = RtpOnly(sink.packets());
  ASSERT_EQ(rtp.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Each frame holds 960 samples, so the timestamps rise by 960 from the random start, whatever
    // capture times were passed in.
    EXPECT_EQ(rtp[i].timestamp, channel.initial_timestamp() + 960u * i);
    EXPECT_TRUE(rtp[i].marker);
    EXPECT_EQ(rtp[i].payload_type, rtp::OPUS);
    EXPECT_EQ(rtp[i].ssrc, channel.GetSsrc());
  }
  EXPECT_EQ(rtp[0].sequence_number, 1);
  EXPECT_EQ(ReportCount(sink.packets()), 1u) << "the first packet reports at once";
  channel.Destroy();
}

TEST(AudioChannelSendTest, SenderReportsAtMostOncePerSecond) {
  ManualTime time;
  PacketSink sink;
  AudioChannelSend channel("mic", time.clock(), nullptr, nullptr);
  channel.send_func_ = [&](const uint8_t* d, size_t n) { return sink.Send(d, n); };
  channel.Initialize(rtp::OPUS, nullptr);
  const std::vector<uint8_t> opus(50, 1);
  struct Step {
    int64_t advance_us;
    size_t reports;  // after this packet
  };
  size_t packets_sent = 0;
  // At 999,999 us after the first report none is due; one more microsecond makes a full second and
  // brings the second. The last step is measured from that second report.
  for (const Step step : {Step{0, 1}, Step{999'999, 1}, Step{1, 2}, Step{1'000'000, 3}}) {
    time.us += step.advance_us;
    channel.SendAudio(opus.data(), opus.size(), 960, 0);
    ++packets_sent;
    // Waiting inside the loop makes sure the packet has left at this step's time before the clock
    // moves on.
    ASSERT_TRUE(sink.WaitForAttempts(packets_sent + step.reports));
    EXPECT_EQ(ReportCount(sink.packets()), step.reports) << step.advance_us;
  }
  const auto packets = sink.packets();
  const auto& sr = packets.back();
  // A report without report blocks is 28 bytes: 8 of header and SSRC, then 20 of sender
  // information. The packet count is at offset 20 and the octet count at 24, here 4 payloads of 50
  // bytes.
  ASSERT_EQ(sr.size(), 28u);
  EXPECT_EQ(ReadU32(&sr[20]), 4u) << "packet count includes the packet just sent";
  EXPECT_EQ(ReadU32(&sr[24]), 200u);
  channel.Destroy();
}

TEST(AudioChannelSendTest, AbsSendTimeIsStampedOnlyWithAnId) {
  for (std::optional<uint8_t> id : {std::optional<uint8_t>(), std::optional<uint8_t>(3)}) {
    ManualTime time;
    PacketSink sink;
    AudioChannelSend channel("mic", time.clock(), nullptr, nullptr);
    channel.send_func_ = [&](const uint8_t* d, size_t n) { return sink.Send(d, n); };
    // The id is set before Initialize, so this also covers the channel passing on an id it stored
    // earlier.
    channel.SetAbsSendTimeExtensionId(id);
    channel.Initialize(rtp::OPUS, nullptr);
    const std::vector<uint8_t> opus(40, 2);
    channel.SendAudio(opus.data(), opus.size(), 960, 0);
    ASSERT_TRUE(sink.WaitForAttempts(2));
    const auto rtp = RtpOnly(sink.packets());
    ASSERT_EQ(rtp.size(), 1u);
    uint32_t value = 0;
    RtpPacket stamped = rtp[0];
    // The id is set on the copy in both runs, so the lookup fails in the first run because the
    // packet carries no such extension.
    stamped.abs_send_time_id = 3;
    EXPECT_EQ(stamped.GetAbsSendTime(&value), id.has_value());
    if (id) {
      const auto clock = time.clock();
      // The clock has not moved since the send, so the stamp can be compared exactly.
      EXPECT_EQ(value, NtpToAbsSendTime(clock->ConvertTimestampToNtpTime(time.us.load())));
    }
    channel.Destroy();
  }
}

TEST(AudioChannelSendTest, TransportGoneEmptiesTheQueueAndPauseDiscards) {
  ManualTime time;
  std::atomic<int> result{-2};
  PacketSink sink([&](size_t) { return result.load(); });
  AudioChannelSend channel("mic", time.clock(), nullptr, nullptr);
  channel.send_func_ = [&](const uint8_t* d, size_t n) { return sink.Send(d, n); };
  channel.Initialize(rtp::OPUS, nullptr);
  // A frame of 3000 bytes is three packets; the first send reports the transport gone.
  const std::vector<uint8_t> big(3000, 3);
  // The first packet gets -2, which drops the other two from the ring, so this frame accounts for
  // a single attempt.
  channel.SendAudio(big.data(), big.size(), 960, 0);
  ASSERT_TRUE(sink.WaitForAttempts(1));
  channel.SendAudio(big.data(), 10, 960, 0);  // queued after the drop, tried again
  ASSERT_TRUE(sink.WaitForAttempts(2));
  EXPECT_EQ(channel.sender()->queued(), 0u);
  result.store(0);
  channel.SetPaused(true);
  channel.SendAudio(big.data(), 10, 960, 0);
  EXPECT_EQ(channel.sender()->queued(), 0u) << "discarded while paused";
  channel.SetPaused(false);
  channel.SendAudio(big.data(), 10, 960, 0);
  // The third attempt belongs to this frame, since the paused one never reached the sink.
  ASSERT_TRUE(sink.WaitForAttempts(3));
  const auto rtp = RtpOnly(sink.packets());
  ASSERT_FALSE(rtp.empty());
  // Four frames were given to SendAudio, so the last starts after three frames of samples, the
  // paused one among them.
  EXPECT_EQ(rtp.back().timestamp, channel.initial_timestamp() + 3 * 960u) << "paused samples still count";
  channel.Destroy();
}

TEST(AudioChannelSendTest, RingHoldsAtMost1279Packets) {
  RtpAudioSender sender(std::make_shared<SystemClock>(), nullptr);  // not started: nothing leaves
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> packets;
  for (int i = 0; i < 1280; ++i) packets.push_back(std::make_unique<webrtc::RtpPacketToSend>());
  sender.EnqueuePackets(std::move(packets), 0);
  // The 1280th packet finds only the slot that must stay free and is discarded.
  EXPECT_EQ(sender.queued(), 1279u);
}

TEST(AudioChannelReceiveTest, AcceptsOnlyItsOwnOpusPackets) {
  LogCapture log;
  struct Delivery {
    size_t size;
    uint16_t seq;
    uint32_t ts;
  };
  std::vector<Delivery> delivered;
  AudioChannelReceive channel("mic", 0xABC, std::make_shared<SystemClock>(), nullptr, nullptr,
                              [&](const uint8_t*, size_t size, uint16_t seq, uint32_t ts) {
                                delivered.push_back({size, seq, ts});
                              });
  const auto opus = testing::RtpBytes(111, 7, 960, 0xABC, true, {1, 2, 3});
  EXPECT_EQ(channel.OnReceiveRtpPacket(opus.data(), opus.size()), 0);
  EXPECT_TRUE(delivered.empty()) << "before Initialize";
  channel.Initialize(rtp::OPUS);
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
    // SIZE_MAX marks a packet that must not be delivered; 0 is a real delivery with an empty
    // payload.
    size_t delivered_size;
  };
  // The same Opus packet appears twice and is delivered twice, since the channel does not look for
  // repeated sequence numbers.
  const Row rows[] = {
      {"header only", testing::RtpBytes(111, 8, 1920, 0xABC, true, {}), 0, 0},
      {"another SSRC", testing::RtpBytes(111, 9, 1920, 0xABD, true, {1}), -1, SIZE_MAX},
      {"data type", testing::RtpBytes(120, 9, 1920, 0xABC, true, {1}), -1, SIZE_MAX},
      {"eleven bytes", std::vector<uint8_t>(11, 0x80), -1, SIZE_MAX},
      {"opus", opus, 0, 3},
      {"opus again", opus, 0, 3},
  };
  for (const Row& row : rows) {
    const size_t before = delivered.size();
    EXPECT_EQ(channel.OnReceiveRtpPacket(row.bytes.data(), row.bytes.size()), row.result) << row.name;
    if (row.delivered_size == SIZE_MAX) {
      EXPECT_EQ(delivered.size(), before) << row.name;
    } else {
      ASSERT_EQ(delivered.size(), before + 1) << row.name;
      EXPECT_EQ(delivered.back().size, row.delivered_size) << row.name;
    }
  }
  // Eleven bytes is one short of the fixed 12-byte RTP header.
  EXPECT_TRUE(log.WaitFor("Received RTP packet is too small, size=11"));
  EXPECT_EQ(channel.GetSsrc(), 0u);
}

}  // namespace
}  // namespace sorvane
