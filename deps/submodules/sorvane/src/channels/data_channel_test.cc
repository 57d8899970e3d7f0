/*
 * Tests both channel ends on plain streams without a network: a PacketSink stands behind the
 * sender's send function, and the receiver gets packets built by hand. Packets leave on the task
 * queue, so tests wait for the sink before looking at it, or block the queue to fill the sender.
 * Of the reliable path, just its refusal on a plain stream is tested here.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "common/testing/gate.h"
#include "common/testing/log_capture.h"
#include "rtp/rtp_packet.h"
#include "channels/data_channel_receive.h"
#include "channels/data_channel_send.h"
#include "channels/testing/packet_sink.h"

namespace sorvane {
namespace {

// Bytes run 3, 10, 17 and repeat after 256. Since 1150 is no multiple of 256, a payload copied
// from one packet too early or too late doesn't match.
std::vector<uint8_t> Message(size_t size) {
  std::vector<uint8_t> m(size);
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
  return m;
}

class PlainDataChannelTest : public ::testing::Test {
 protected:
  // The send function is set before Initialize, which hands it to the sender. There is no ICE
  // agent, statistics or pacer.
  void SetUp() override {
    channel_ = std::make_shared<DataChannelSend>(&queue_, "control_data", nullptr, nullptr, false);
    channel_->send_func_ = [this](const uint8_t* d, size_t n) { return sink_.Send(d, n); };
    channel_->Initialize(rtp::DATA, nullptr);
  }
  // Stops the sender while the sink and the queue, which it uses, still exist.
  void TearDown() override { channel_->Destroy(); }

  TaskQueue queue_{"data channels"};
  PacketSink sink_;
  std::shared_ptr<DataChannelSend> channel_;
};

TEST_F(PlainDataChannelTest, SplitsAt1150Bytes) {
  // Each row gives a message size and the payload sizes it must split into, around the limit: 1150
  // fits one packet, 1151 needs a second for its last byte.
  struct Row {
    size_t size;
    std::vector<size_t> payloads;
  } rows[] = {{1, {1}}, {1150, {1150}}, {1151, {1150, 1}}, {3000, {1150, 1150, 700}}};
  // The sink keeps the packets of all rows, so totals accumulate: 1, 2, 4, then 7.
  size_t expected_total = 0;
  uint16_t expected_seq = 0;
  for (const auto& row : rows) {
    const auto message = Message(row.size);
    ASSERT_EQ(channel_->SendData(message.data(), message.size()), 0) << row.size;
    expected_total += row.payloads.size();
    ASSERT_TRUE(sink_.WaitForAttempts(expected_total));
    auto packets = sink_.packets();
    size_t offset = 0;
    for (size_t i = 0; i < row.payloads.size(); ++i) {
      // Picks this row's packets from the end: for 1151 bytes the total is 4 and the row has 2, so
      // indexes 2 and 3.
      const auto& bytes = packets[expected_total - row.payloads.size() + i];
      RtpPacket p;
      ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
      EXPECT_EQ(p.payload_type, 120) << row.size;
      EXPECT_EQ(p.ssrc, channel_->GetSsrc());
      EXPECT_EQ(p.timestamp, 0u);
      EXPECT_FALSE(p.has_extension);
      // Numbering starts at 1 and runs on across messages.
      EXPECT_EQ(p.sequence_number, ++expected_seq) << row.size;
      // The marker ends a message, so it belongs on the last packet alone.
      EXPECT_EQ(p.marker, i + 1 == row.payloads.size()) << row.size << " packet " << i;
      ASSERT_EQ(p.payload_size, row.payloads[i]) << row.size << " packet " << i;
      EXPECT_EQ(0, memcmp(p.payload(), message.data() + offset, p.payload_size));
      offset += p.payload_size;
    }
  }
}

TEST_F(PlainDataChannelTest, EmptyMessageMakesNoPacket) {
  EXPECT_EQ(channel_->SendData(nullptr, 0), 0);
  const auto one = Message(1);
  // The one-byte message serves as a fence: once it has arrived, a packet made for the empty
  // message would have been counted as well.
  ASSERT_EQ(channel_->SendData(one.data(), 1), 0);
  ASSERT_TRUE(sink_.WaitForAttempts(1));
  EXPECT_EQ(sink_.attempts(), 1u);
}

TEST_F(PlainDataChannelTest, ReliableSendOnPlainStreamRefusedSilently) {
  LogCapture capture;
  const auto m = Message(10);
  EXPECT_EQ(channel_->SendReliableData(m.data(), m.size()), -1);
  EXPECT_EQ(channel_->OnReceiveRtpPacket(m.data(), m.size()), -1);
  // Both calls must return before KCP is created or used, hence no line mentioning it.
  capture.Sync();
  EXPECT_EQ(capture.Count("ikcp"), 0);
  EXPECT_EQ(capture.Count("KCP"), 0);
}

// Both states look alike to SendData: the packetizer is not there yet, or Destroy has reset it.
// Hence the same result and the same log line, twice.
TEST(DataChannelSendTest, RefusedBeforeInitializeAndAfterDestroy) {
  LogCapture capture;
  TaskQueue queue("data channels");
  auto channel = std::make_shared<DataChannelSend>(&queue, "control_data", nullptr, nullptr, false);
  const auto m = Message(10);
  EXPECT_EQ(channel->SendData(m.data(), m.size()), -1);
  channel->Initialize(rtp::DATA, nullptr);
  channel->Destroy();
  EXPECT_EQ(channel->SendData(m.data(), m.size()), -1);
  EXPECT_TRUE(capture.WaitFor("DataChannelSend not initialized"));
  capture.Sync();
  EXPECT_EQ(capture.Count("DataChannelSend not initialized"), 2);
}

// Shows that a message is queued whole or not at all, by filling the sender to its limit of 1280
// packets.
TEST(DataChannelSendTest, FullQueueRefusesWholeMessage) {
  TaskQueue queue("data channels");
  Gate started, release;
  // Occupies the queue so that nothing drains. The wait is bounded, so a failed test can't block
  // it forever.
  queue.PostTask([&] {
    started.Open();
    release.Wait(std::chrono::seconds(10));
  });
  // Without this, packets could be sent before the blocking task runs.
  ASSERT_TRUE(started.Wait());
  PacketSink sink;
  auto channel = std::make_shared<DataChannelSend>(&queue, "file", nullptr, nullptr, false);
  channel->send_func_ = [&](const uint8_t* d, size_t n) { return sink.Send(d, n); };
  channel->Initialize(rtp::DATA, nullptr);
  // Fills 1279 packets and leaves room for one.
  const auto big = Message(1150 * 1279);
  ASSERT_EQ(channel->SendData(big.data(), big.size()), 0);
  const auto two = Message(1151);
  // Needs two packets where one fits. The full-sized packet accepted next proves that no part of
  // this message took the last place.
  EXPECT_EQ(channel->SendData(two.data(), two.size()), -1);
  const auto one = Message(1150);
  EXPECT_EQ(channel->SendData(one.data(), one.size()), 0);
  // Now even a single byte is refused.
  EXPECT_EQ(channel->SendData(one.data(), 1), -1);
  release.Open();
  ASSERT_TRUE(sink.WaitForAttempts(1280));
  channel->Destroy();
}

// Collects messages under its own mutex, copying the bytes because the callback's pointer doesn't
// outlive the call.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> messages;
  void Add(const uint8_t* d, size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    messages.emplace_back(d, d + n);
    changed.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return messages.size() >= n; });
  }
  // Returns a copy and leaves the messages in place, so it can be called repeatedly.
  std::vector<std::vector<uint8_t>> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }
};

TEST(DataChannelReceiveTest, PlainPacketsDeliveredOnePayloadEach) {
  TaskQueue queue("data channels");
  Received received;
  IOStatistics::NetTrafficStats report{};
  auto stats = std::make_shared<IOStatistics>([&](const IOStatistics::NetTrafficStats& s) { report = s; });
  // On the stack, which a plain stream allows: just the reliable path asks for a weak pointer to
  // itself.
  DataChannelReceive receiver(&queue, "control_data", 1234, nullptr, stats,
                              [&](const uint8_t* d, size_t n) { received.Add(d, n); }, false);
  auto packetizer = RtpPacketizer::Create(rtp::DATA, 1234);
  const auto message = Message(3000);
  auto packets = packetizer->Packetize(message.data(), 3000, 0, true);
  ASSERT_EQ(packets.size(), 3u);
  // Before Initialize nothing happens.
  EXPECT_EQ(receiver.OnReceiveRtpPacket(packets[0]->bytes().data(), packets[0]->size()), 0);
  EXPECT_TRUE(received.Take().empty());
  receiver.Initialize(rtp::DATA);
  stats->Start();
  for (const auto& p : packets) EXPECT_EQ(receiver.OnReceiveRtpPacket(p->bytes().data(), p->size()), 0);
  // The top two bits of 0x40 give RTP version 1 instead of 2. At 14 bytes it is long enough for a
  // fixed header, so length isn't what rules it out.
  const uint8_t garbage[] = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(receiver.OnReceiveRtpPacket(garbage, sizeof(garbage)), 0);
  // Stopped before the report is read below.
  stats->Stop();
  auto got = received.Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 1150u);
  EXPECT_EQ(got[1].size(), 1150u);
  EXPECT_EQ(got[2].size(), 700u);
  std::vector<uint8_t> joined;
  for (const auto& g : got) joined.insert(joined.end(), g.begin(), g.end());
  EXPECT_EQ(joined, message);
  EXPECT_EQ(report.data_inbound.packets, 3u);  // the garbage packet is not counted
  receiver.Destroy();
}

// The exception must end inside the channel: the call still returns 0, and the exception's text
// reaches the log.
TEST(DataChannelReceiveTest, ThrowingCallbackIsContained) {
  TaskQueue queue("data channels");
  LogCapture capture;
  DataChannelReceive receiver(&queue, "control_data", 1234, nullptr, nullptr,
                              [](const uint8_t*, size_t) { throw std::runtime_error("app bug"); },
                              false);
  receiver.Initialize(rtp::DATA);
  auto packetizer = RtpPacketizer::Create(rtp::DATA, 1234);
  const uint8_t byte = 1;
  auto packets = packetizer->Packetize(&byte, 1, 0, true);
  EXPECT_EQ(receiver.OnReceiveRtpPacket(packets[0]->bytes().data(), packets[0]->size()), 0);
  EXPECT_TRUE(capture.WaitFor("app bug"));
}

}  // namespace
}  // namespace sorvane
