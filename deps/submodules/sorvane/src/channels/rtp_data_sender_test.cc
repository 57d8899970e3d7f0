/*
 * Drives RtpDataSender over a real TaskQueue, with a PacketSink standing in for the transport.
 * Most tests hold the queue's worker in a BlockedQueue while they enqueue, which makes the split
 * into batches predictable, then release it and wait on the sink. The sink wakes the test from
 * inside a send, before the batch has finished its bookkeeping, so checks of the sender's own
 * state first let a later task run on the same queue.
 */
#include "channels/rtp_data_sender.h"

#include <gtest/gtest.h>

#include "common/ssrc_allocator.h"
#include "common/testing/gate.h"
#include "rtp/rtp_packetizer.h"
#include "channels/testing/packet_sink.h"

namespace sorvane {
namespace {

// Each packet carries a single payload byte, its index plus `first_marker`, so a test can read
// order and origin from the last byte of a datagram. The byte wraps at 256, so longer lists repeat
// their markers.
RtpDataSender::PacketList MakePackets(size_t count, uint16_t first_marker = 0) {
  auto packetizer = RtpPacketizer::Create(rtp::DATA, 42);
  RtpDataSender::PacketList list;
  for (size_t i = 0; i < count; ++i) {
    uint8_t byte = static_cast<uint8_t>(i + first_marker);
    auto packets = packetizer->Packetize(&byte, 1, 0, true);
    list.emplace_back(static_cast<webrtc::RtpPacketToSend*>(packets.at(0).release()));
  }
  return list;
}

// Holds the queue's worker until released, so packets stay queued.
class BlockedQueue {
 public:
  // Returns only once the worker sits inside the blocking task; without that wait an early enqueue
  // could be sent before the test has queued everything. The worker's own wait is bounded, so a
  // test that fails early does not hang.
  BlockedQueue() {
    queue.PostTask([this] {
      started.Open();
      release.Wait(std::chrono::seconds(10));
    });
    started.Wait();
  }
  ~BlockedQueue() { release.Open(); }
  TaskQueue queue{"data channels"};
  Gate started;
  Gate release;
};

// With 1279 packets waiting there is room for one: a list of two is refused without queueing its
// first packet, a list of one fits, and the next is refused at 1280. An empty list succeeds
// without posting anything.
TEST(RtpDataSenderTest, QueueLimitIsAllOrNothing) {
  BlockedQueue blocked;
  auto sender = std::make_shared<RtpDataSender>(&blocked.queue, nullptr);
  PacketSink sink;
  sender->SetSendFunction([&](const uint8_t* d, size_t n) { return sink.Send(d, n); });
  EXPECT_TRUE(sender->EnqueuePackets({}));
  ASSERT_TRUE(sender->EnqueuePackets(MakePackets(1279)));
  EXPECT_FALSE(sender->EnqueuePackets(MakePackets(2)));
  EXPECT_EQ(sender->queued_packets(), 1279u);
  EXPECT_TRUE(sender->EnqueuePackets(MakePackets(1)));
  EXPECT_FALSE(sender->EnqueuePackets(MakePackets(1)));
  EXPECT_EQ(sender->queued_packets(), 1280u);
  blocked.release.Open();
  ASSERT_TRUE(sink.WaitForAttempts(1280));
  EXPECT_EQ(sink.packets().size(), 1280u);
}

// A task sends at most one batch of 16; what is left waits for the next
// task, behind the batches of other streams on the same queue.
TEST(RtpDataSenderTest, SendsInOrderOneBatchATaskAndStreamsTakeTurns) {
  BlockedQueue blocked;
  auto first = std::make_shared<RtpDataSender>(&blocked.queue, nullptr);
  auto second = std::make_shared<RtpDataSender>(&blocked.queue, nullptr);
  PacketSink sink;
  // (stream, packets still queued at its send)
  std::vector<std::pair<int, size_t>> sends;
  // The entry is added before sink.Send, so once the sink has counted 170 attempts all entries are
  // written and the test thread can read them without a lock of its own. Asking for
  // queued_packets() here works because SendBatch does not hold queue_mutex_ while it sends.
  first->SetSendFunction([&](const uint8_t* d, size_t n) {
    sends.emplace_back(1, first->queued_packets());
    return sink.Send(d, n);
  });
  second->SetSendFunction([&](const uint8_t* d, size_t n) {
    sends.emplace_back(2, second->queued_packets());
    return sink.Send(d, n);
  });
  ASSERT_TRUE(first->EnqueuePackets(MakePackets(100)));
  ASSERT_TRUE(second->EnqueuePackets(MakePackets(70, 100)));
  blocked.release.Open();
  ASSERT_TRUE(sink.WaitForAttempts(170));
  const auto packets = sink.packets();
  ASSERT_EQ(sends.size(), 170u);
  // Batches of 16 alternate until the second's last 6; the first's last
  // two batches (16 and 4) follow.
  const struct {
    size_t at;
    int stream;
    size_t queued;
    uint8_t payload;
  } batches[] = {{0, 1, 84, 0},     {15, 1, 84, 15},  {16, 2, 54, 100}, {32, 1, 68, 16},
                 {128, 1, 20, 64},  {144, 2, 0, 164}, {150, 1, 4, 80},  {166, 1, 0, 96}};
  // The first stream's opening batch leaves 100 - 16 = 84 queued, the second's 70 - 16 = 54. Five
  // batches of the first and four of the second put the second's last batch at 5 * 16 + 4 * 16 =
  // 144, with marker 100 + 64 = 164 and nothing left behind it.
  for (const auto& batch : batches) {
    EXPECT_EQ(sends[batch.at].first, batch.stream) << batch.at;
    EXPECT_EQ(sends[batch.at].second, batch.queued) << batch.at;
    EXPECT_EQ(packets[batch.at].back(), batch.payload) << batch.at;
  }
  // No stream ever sends more than 16 in a row while the other waits.
  size_t run = 0;
  // Stops at 150, where the second stream has sent its last packet; from there the first sends its
  // remaining 20 in a row, which is more than one batch.
  for (size_t i = 0; i < 150; ++i) {
    run = i > 0 && sends[i].first == sends[i - 1].first ? run + 1 : 1;
    EXPECT_LE(run, RtpDataSender::kBatchSize) << i;
  }
  size_t first_count = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (sends[i].first == 1) {
      EXPECT_EQ(packets[i].back(), first_count++) << i;
    }
  }
  EXPECT_EQ(first_count, 100u);
}

// Runs after every task posted to the queue before it.
void Drain(TaskQueue& queue) {
  // The sink reports the last attempt while SendBatch is still running, before the packets reach
  // spent_. A task posted now runs after that batch has ended.
  Gate done;
  queue.PostTask([&] { done.Open(); });
  ASSERT_TRUE(done.Wait(std::chrono::seconds(10)));
}

// Sent packets are not freed by the sending thread: the next enqueue, on
// the producer's thread, frees them kSpentFreedTogether at a time, and at
// most kMaxSpentPackets wait.
TEST(RtpDataSenderTest, SentPacketsAreFreedByTheNextEnqueue) {
  // The second enqueue finds 40 spent packets, under the threshold of 64, and leaves them, so 70
  // wait after it. The third finds 70, frees them all, and only its own packet is left.
  TaskQueue queue{"data channels"};
  auto sender = std::make_shared<RtpDataSender>(&queue, nullptr);
  PacketSink sink;
  sender->SetSendFunction([&](const uint8_t* d, size_t n) { return sink.Send(d, n); });
  ASSERT_TRUE(sender->EnqueuePackets(MakePackets(40)));
  ASSERT_TRUE(sink.WaitForAttempts(40));
  Drain(queue);
  EXPECT_EQ(sender->spent_packets(), 40u);
  // Fewer than kSpentFreedTogether stay for later.
  ASSERT_TRUE(sender->EnqueuePackets(MakePackets(30, 40)));
  ASSERT_TRUE(sink.WaitForAttempts(70));
  Drain(queue);
  EXPECT_EQ(sender->spent_packets(), 70u);
  ASSERT_TRUE(sender->EnqueuePackets(MakePackets(1, 70)));
  ASSERT_TRUE(sink.WaitForAttempts(71));
  Drain(queue);
  EXPECT_EQ(sender->spent_packets(), 1u);
  // A long run without enqueues keeps no more than the bound.
  BlockedQueue blocked;
  auto held = std::make_shared<RtpDataSender>(&blocked.queue, nullptr);
  PacketSink held_sink;
  held->SetSendFunction([&](const uint8_t* d, size_t n) { return held_sink.Send(d, n); });
  // One enqueue of 1280 makes 80 batches with no producer call in between. spent_ is full after 64
  // of them (1024 packets), and the last 256 packets are freed by the sending thread.
  ASSERT_TRUE(held->EnqueuePackets(MakePackets(1280)));
  blocked.release.Open();
  ASSERT_TRUE(held_sink.WaitForAttempts(1280));
  Drain(blocked.queue);
  EXPECT_EQ(held->spent_packets(), RtpDataSender::kMaxSpentPackets);
  EXPECT_EQ(held_sink.packets().size(), 1280u);
  held->Stop();
  EXPECT_EQ(held->spent_packets(), 0u);
}

TEST(RtpDataSenderTest, TransportGoneDropsBatchAndQueue) {
  BlockedQueue blocked;
  auto sender = std::make_shared<RtpDataSender>(&blocked.queue, nullptr);
  // The sixth datagram reports the transport gone. The ten packets after it in the batch of 16 and
  // the 24 still queued are dropped unsent, so the attempts stop at six, of which the sink keeps
  // five.
  PacketSink sink([](size_t n) { return n == 5 ? -2 : 0; });
  sender->SetSendFunction([&](const uint8_t* d, size_t n) { return sink.Send(d, n); });
  ASSERT_TRUE(sender->EnqueuePackets(MakePackets(40)));
  blocked.release.Open();
  ASSERT_TRUE(sink.WaitForAttempts(6));
  // Let the failed batch finish dropping the queue.
  Gate drained;
  blocked.queue.PostTask([&] { drained.Open(); });
  ASSERT_TRUE(drained.Wait());
  // Later messages are queued and tried again.
  ASSERT_TRUE(sender->EnqueuePackets(MakePackets(1, 200)));
  ASSERT_TRUE(sink.WaitForAttempts(7));
  EXPECT_EQ(sink.attempts(), 7u);
  auto packets = sink.packets();
  ASSERT_EQ(packets.size(), 6u);
  EXPECT_EQ(packets.back().back(), 200);
  EXPECT_EQ(sender->queued_packets(), 0u);
}

// With a batch function, each batch of up to sixteen is one hand-off, in
// order; a transport gone drops the batch and the queue as one by one does.
TEST(RtpDataSenderTest, BatchesLeaveInOneCallEach) {
  struct Row {
    const char* name;
    int result_of_second_call;
    size_t calls;
    size_t sent;
    size_t left_queued;
  } rows[] = {{"all sent", -1, 3, 40, 0}, {"transport gone", RtpDataSender::kTransportGone, 2, 16, 0}};
  for (const Row& row : rows) {
    BlockedQueue blocked;
    auto sender = std::make_shared<RtpDataSender>(&blocked.queue, nullptr);
    PacketSink sink;
    std::vector<size_t> counts;
    sender->SetSendFunction([&](const uint8_t* d, size_t n) { return sink.Send(d, n); });
    sender->SetBatchSendFunction([&](const uint8_t* const* data, const size_t* sizes, size_t count) {
      counts.push_back(count);
      if (counts.size() == 2 && row.result_of_second_call != -1) return row.result_of_second_call;
      for (size_t i = 0; i < count; ++i) sink.Send(data[i], sizes[i]);
      // The cast gives both return statements the type int, which the lambda's deduced return type
      // requires.
      return static_cast<int>(count);
    });
    ASSERT_TRUE(sender->EnqueuePackets(MakePackets(40))) << row.name;
    blocked.release.Open();
    Gate drained;
    // Each batch posts the next one only when it ends, so a task posted without delay could run
    // between batches. The delay leaves time for the whole chain.
    blocked.queue.PostDelayedTask([&] { drained.Open(); }, std::chrono::milliseconds(50));
    ASSERT_TRUE(drained.Wait()) << row.name;
    EXPECT_EQ(counts.size(), row.calls) << row.name;
    EXPECT_EQ(counts.front(), RtpDataSender::kBatchSize) << row.name;
    const auto packets = sink.packets();
    ASSERT_EQ(packets.size(), row.sent) << row.name;
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].back(), i) << row.name;
    EXPECT_EQ(sender->queued_packets(), row.left_queued) << row.name;
  }
}

TEST(RtpDataSenderTest, OtherFailuresLoseOnePacket) {
  TaskQueue queue("data channels");
  auto sender = std::make_shared<RtpDataSender>(&queue, nullptr);
  // The second datagram fails with -1: it counts as an attempt but is not kept, and the third
  // still goes out.
  PacketSink sink([](size_t n) { return n == 1 ? -1 : 0; });
  sender->SetSendFunction([&](const uint8_t* d, size_t n) { return sink.Send(d, n); });
  ASSERT_TRUE(sender->EnqueuePackets(MakePackets(3)));
  ASSERT_TRUE(sink.WaitForAttempts(3));
  auto packets = sink.packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].back(), 0);
  EXPECT_EQ(packets[1].back(), 2);
}

TEST(RtpDataSenderTest, StoppedQueueRefusesAndFrees) {
  TaskQueue queue("data channels");
  queue.Stop();
  // The stopped queue takes no task, so the enqueue reports failure and its three packets are
  // freed rather than left waiting for a batch that will not come.
  auto sender = std::make_shared<RtpDataSender>(&queue, nullptr);
  EXPECT_FALSE(sender->EnqueuePackets(MakePackets(3)));
  EXPECT_EQ(sender->queued_packets(), 0u);
}

TEST(RtpDataSenderTest, StopLeavesNothingToSend) {
  BlockedQueue blocked;
  auto sender = std::make_shared<RtpDataSender>(&blocked.queue, nullptr);
  PacketSink sink;
  sender->SetSendFunction([&](const uint8_t* d, size_t n) { return sink.Send(d, n); });
  ASSERT_TRUE(sender->EnqueuePackets(MakePackets(5)));
  // The batch task is already posted but held back. If it runs after the release, it takes an
  // empty batch and sends nothing.
  sender->Stop();
  EXPECT_EQ(sender->queued_packets(), 0u);
  blocked.release.Open();
  blocked.queue.Stop();
  EXPECT_EQ(sink.attempts(), 0u);
}

TEST(RtpDataSenderTest, SsrcIsReservedForItsLifetime) {
  uint32_t ssrc;
  {
    TaskQueue queue("data channels");
    // Nothing is enqueued, so no task holds a reference and the sender is destroyed with this
    // scope, which gives its SSRC back.
    auto sender = std::make_shared<RtpDataSender>(&queue, nullptr);
    ssrc = sender->ssrc();
    EXPECT_NE(ssrc, 0u);
    EXPECT_TRUE(SsrcAllocator::Instance().IsReserved(ssrc));
  }
  EXPECT_FALSE(SsrcAllocator::Instance().IsReserved(ssrc));
}

}  // namespace
}  // namespace sorvane
