/*
 * Checks sender reports field by field against a clock the tests move by hand. Rig chains a
 * packetizer to the reporter on one config, and keeps reports given to the send callback apart
 * from the packets left in the batch. Some tests also call the reporter directly with batches of
 * their own.
 */
#include "datachannel/rtp_sr_reporter.h"

#include <gtest/gtest.h>

#include "datachannel/rtp_packetizer.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

uint32_t Get32(const Message& m, size_t at) {
  return uint32_t{static_cast<uint8_t>(m[at])} << 24 | uint32_t{static_cast<uint8_t>(m[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(m[at + 2])} << 8 | static_cast<uint8_t>(m[at + 3]);
}

struct Rig {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1700000000s);
  // Declared before the packetizer and the reporter, whose initializers use it.
  std::shared_ptr<RtpPacketizationConfig> config =
      std::make_shared<RtpPacketizationConfig>(0xCAFEBABE, "audio-stream", 111, 48000);
  std::shared_ptr<OpusRtpPacketizer> packetizer = std::make_shared<OpusRtpPacketizer>(config);
  // The clock reads the field through `this`, so tests advance time by changing `now`, and a Rig
  // must not be copied or moved.
  std::shared_ptr<RtcpSrReporter> reporter = std::make_shared<RtcpSrReporter>(config, [this] { return now; });
  std::vector<message_ptr> sent;  // what went straight to the transport
  message_vector network;         // what the chain left in the batch

  // The reporter comes after the packetizer because it counts RTP packets, not frames.
  Rig() { packetizer->addToChain(reporter); }

  void SendFrame(size_t bytes, double seconds) {
    auto frame = make_message(bytes);
    frame->frameInfo = std::make_shared<FrameInfo>(std::chrono::duration<double>(seconds));
    message_vector batch{frame};
    packetizer->outgoingChain(batch, [this](message_ptr m) { sent.push_back(std::move(m)); });
    network.insert(network.end(), batch.begin(), batch.end());
  }
};

TEST(RtcpSrReporterTest, ReportsAfterTheFirstPacketThenOncePerInterval) {
  Rig rig;
  rig.SendFrame(100, 0.0);
  ASSERT_EQ(rig.sent.size(), 1u);
  // Only half of the 1000 ms interval has passed, so the second frame brings no report.
  rig.now += 500ms;
  rig.SendFrame(80, 0.01);
  EXPECT_EQ(rig.sent.size(), 1u);
  // Exactly 1000 ms after the first report; the interval check is inclusive, so this one is due.
  rig.now += 500ms;
  rig.SendFrame(90, 0.02);
  ASSERT_EQ(rig.sent.size(), 2u);
  // RTP packets still reach the network through the batch.
  EXPECT_EQ(rig.network.size(), 3u);

  const Message& sr = *rig.sent[1];
  EXPECT_EQ(sr.type, Message::Control);
  EXPECT_EQ(static_cast<uint8_t>(sr[0]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(sr[1]), 200);
  EXPECT_EQ(Get32(sr, 4), 0xCAFEBABEu);
  EXPECT_EQ(Get32(sr, 8), 1700000001u + 2208988800u);  // NTP seconds
  EXPECT_EQ(Get32(sr, 12), 0u);
  // The third frame's 0.02 s is 960 ticks at 48 kHz. Packet and report share one clock reading, so
  // nothing is extrapolated.
  EXPECT_EQ(Get32(sr, 16), rig.config->startTimestamp + 960u);  // the last packet's time, now
  EXPECT_EQ(Get32(sr, 20), 3u);
  // Payload bytes without RTP headers: 100 + 80 + 90.
  EXPECT_EQ(Get32(sr, 24), 270u);
  EXPECT_EQ(rig.reporter->lastReportedTimestamp(), rig.config->startTimestamp + 960u);
}

TEST(RtcpSrReporterTest, CompoundReportCarriesTheCname) {
  Rig rig;
  rig.SendFrame(10, 0.0);
  ASSERT_EQ(rig.sent.size(), 1u);
  const Message& m = *rig.sent[0];
  // The length field holds words less one: 6 * 4 + 4 = 28.
  size_t sr_length = (size_t{static_cast<uint8_t>(m[2])} << 8 | static_cast<uint8_t>(m[3])) * 4 + 4;
  ASSERT_EQ(sr_length, 28u);
  ASSERT_GT(m.size(), sr_length + 10);
  EXPECT_EQ(static_cast<uint8_t>(m[sr_length]), 0x81);
  EXPECT_EQ(static_cast<uint8_t>(m[sr_length + 1]), 202);
  // The chunk is 4 + 2 + 12 = 18 bytes, padded to 20; with its header the SDES packet takes 24,
  // and the whole report 52.
  size_t sdes_length = (size_t{static_cast<uint8_t>(m[sr_length + 2])} << 8 | static_cast<uint8_t>(m[sr_length + 3])) * 4 + 4;
  EXPECT_EQ(sr_length + sdes_length, m.size());
  EXPECT_EQ(Get32(m, sr_length + 4), 0xCAFEBABEu);
  EXPECT_EQ(static_cast<uint8_t>(m[sr_length + 8]), 1);
  size_t n = static_cast<uint8_t>(m[sr_length + 9]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + sr_length + 10, n), "audio-stream");
  EXPECT_EQ(static_cast<uint8_t>(m[sr_length + 10 + n]), 0);  // end of items
}

TEST(RtcpSrReporterTest, ExtrapolatesRtpTimeAndHonoursARequestedReport) {
  Rig rig;
  // Sets the stream 48000 ticks past its start and uses up the initial report.
  rig.SendFrame(10, 1.0);
  rig.now += 250ms;
  rig.reporter->setNeedsToReport();
  // An empty batch is enough: a packet was seen earlier and a report was requested, though only
  // 250 ms have passed.
  message_vector no_packets;
  rig.reporter->outgoing(no_packets, [&](message_ptr m) { rig.sent.push_back(m); });
  ASSERT_EQ(rig.sent.size(), 2u);
  // A quarter second after the last packet: 12000 ticks of 48 kHz on.
  EXPECT_EQ(Get32(*rig.sent[1], 16), rig.config->startTimestamp + 48000u + 12000u);
  EXPECT_EQ(Get32(*rig.sent[1], 12), 1073741824u);  // 0.25 s as an NTP fraction
}

TEST(RtcpSrReporterTest, IgnoresOtherStreamsAndControlMessages) {
  Rig rig;
  auto other = std::make_shared<RtpPacketizationConfig>(0x01020304, "x", 96, 90000);
  OpusRtpPacketizer foreign(other);
  auto frame = make_message(20);
  message_vector batch{frame, make_message(30, Message::Control)};
  // Leaves an RTP packet with another SSRC and the untouched Control message in the batch.
  foreign.outgoing(batch, nullptr);
  rig.reporter->outgoing(batch, [&](message_ptr m) { rig.sent.push_back(m); });
  // Neither message counts as a packet of this stream, so even the report wanted from the start is
  // held back.
  EXPECT_TRUE(rig.sent.empty());
}

TEST(NtpTimeTest, UnixEpochAndFraction) {
  auto t = std::chrono::system_clock::time_point(0s) + 500ms;
  EXPECT_EQ(impl::ToNtpTime(t), (uint64_t{2208988800u} << 32) | 0x80000000u);
}

}  // namespace
}  // namespace rtc
