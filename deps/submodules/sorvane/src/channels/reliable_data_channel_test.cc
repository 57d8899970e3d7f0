/*
 * Runs a real sending and a real receiving data channel against each other in one process and
 * checks delivery, loss recovery, window growth, draining and shutdown. The fixture joins the two
 * through their send_func_ callbacks, either directly with drop rules or through a second queue
 * that adds delay. Messages and, on the direct link, raw datagrams are collected under one mutex,
 * while tests wait on a condition variable, poll the sender or post a marker task. One test
 * replaces the receiver with a bare KCP instance to fix its window at 256.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/testing/gate.h"
#include "common/testing/log_capture.h"
#include "rtp/rtp_packet.h"
#include "channels/data_channel_receive.h"
#include "channels/data_channel_send.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;

// Copies the bytes because a header field inside a datagram may lie at any alignment.
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A reliable stream end to end: the sender's packets go to the receiver, the
// receiver's acknowledgements back to the sender, both through the shared
// "data channels" queue. Drop rules say which datagrams the link loses.
class ReliableDataChannelTest : public ::testing::Test {
 protected:
  using DropRule = std::function<bool(size_t n)>;

  // A drop rule gets the zero-based index of the datagram in its own direction, resends included.
  // Passing receiver_ssrc makes the receiver expect another stream than the one the sender uses.
  // The sender is created first since the receiver normally takes its SSRC, and both callbacks are
  // in place before either Initialize.
  void Connect(DropRule drop_data = nullptr, DropRule drop_acks = nullptr,
               std::optional<uint32_t> receiver_ssrc = std::nullopt) {
    sender_ = std::make_shared<DataChannelSend>(&queue_, "file", nullptr, nullptr, true);
    receiver_ = std::make_shared<DataChannelReceive>(
        &queue_, "file", receiver_ssrc.value_or(sender_->GetSsrc()), nullptr, nullptr,
        [this](const uint8_t* d, size_t n) { OnMessage(d, n); }, true);
    sender_->send_func_ = [this, drop_data](const uint8_t* d, size_t n) {
      const size_t index = data_count_++;
      Record(data_packets_, d, n);
      // A lost datagram still reports success, so the sender can learn of the loss only from the
      // missing acknowledgement. It has already been counted and recorded, so data_packets_ holds
      // lost datagrams too.
      if (drop_data && drop_data(index)) return 0;
      receiver_->OnReceiveRtpPacket(d, n);
      return 0;
    };
    receiver_->send_func_ = [this, drop_acks](const uint8_t* d, size_t n) {
      const size_t index = ack_count_++;
      Record(ack_packets_, d, n);
      if (drop_acks && drop_acks(index)) return 0;
      sender_->OnReceiveRtpPacket(d, n);
      return 0;
    };
    sender_->Initialize(rtp::RELIABLE_DATA, nullptr);
    receiver_->Initialize(rtp::RELIABLE_DATA);
  }

  // The same over a link that holds every datagram `one_way` in each
  // direction, on a queue of its own.
  void ConnectDelayed(std::chrono::milliseconds one_way) {
    sender_ = std::make_shared<DataChannelSend>(&queue_, "file", nullptr, nullptr, true);
    receiver_ = std::make_shared<DataChannelReceive>(
        &queue_, "file", sender_->GetSsrc(), nullptr, nullptr,
        [this](const uint8_t* d, size_t n) { OnMessage(d, n); }, true);
    // The delayed task runs after this call returns, so it takes its own copy of the bytes.
    // Datagrams are counted but not recorded here: PushSequences and the packet lists stay empty
    // with this set-up.
    sender_->send_func_ = [this, one_way](const uint8_t* d, size_t n) {
      ++data_count_;
      link_.PostDelayedTask([this, bytes = std::vector<uint8_t>(d, d + n)] {
        receiver_->OnReceiveRtpPacket(bytes.data(), bytes.size());
      }, one_way);
      return 0;
    };
    receiver_->send_func_ = [this, one_way](const uint8_t* d, size_t n) {
      ++ack_count_;
      link_.PostDelayedTask([this, bytes = std::vector<uint8_t>(d, d + n)] {
        sender_->OnReceiveRtpPacket(bytes.data(), bytes.size());
      }, one_way);
      return 0;
    };
    sender_->Initialize(rtp::RELIABLE_DATA, nullptr);
    receiver_->Initialize(rtp::RELIABLE_DATA);
  }

  // The link goes first because its tasks call into both channels, and the shared queue goes last
  // because both channels use it. The null checks matter: one test releases the sender and others
  // never create a receiver through Connect.
  void TearDown() override {
    link_.Stop();
    if (sender_) sender_->Destroy();
    if (receiver_) receiver_->Destroy();
    queue_.Stop();
  }

  void OnMessage(const uint8_t* d, size_t n) {
    // The hook runs before mutex_ is taken, so it may call back into the receiver without holding
    // a fixture lock.
    if (on_message_) on_message_();
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(d, d + n);
    changed_.notify_all();
  }

  void Record(std::vector<std::vector<uint8_t>>& list, const uint8_t* d, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    list.emplace_back(d, d + n);
  }

  // Counts messages since the start of the test, not since the last wait: a test that sends one
  // more after waiting for 1 waits for 2. False means the timeout passed first.
  bool WaitForMessages(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }

  // Polls until the sender holds nothing unacknowledged and no update task.
  bool WaitForSenderIdle(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (sender_->WaitingSegments() == 0 && !sender_->update_scheduled()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Returns once every task due within `delay` on the queue has run.
  bool RunQueueFor(std::chrono::milliseconds delay) {
    Gate passed;
    queue_.PostDelayedTask([&] { passed.Open(); }, delay);
    return passed.Wait();
  }

  // Distinct KCP push sequence numbers seen in data packets.
  std::set<uint32_t> PushSequences() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<uint32_t> sns;
    for (const auto& bytes : data_packets_) {
      RtpPacket p;
      if (!p.Build(bytes.data(), bytes.size())) continue;
      const uint8_t* k = p.payload();
      // A datagram may carry several KCP segments, each a 24-byte header followed by its data:
      // command at offset 4, sequence number at 12, length at 20. With lengths 100 and 50 the
      // headers start at 0 and 124, and the walk ends at 198. A resend keeps its sequence number,
      // so the set counts it once.
      for (size_t off = 0; off + 24 <= p.payload_size;) {
        const uint32_t len = Le32(k + off + 20);
        if (k[off + 4] == 81) sns.insert(Le32(k + off + 12));
        off += 24 + len;
      }
    }
    return sns;
  }

  std::vector<std::vector<uint8_t>> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  // Declared before the channels, so the queues are destroyed after them.
  TaskQueue queue_{"data channels"};
  TaskQueue link_{"link"};
  std::shared_ptr<DataChannelSend> sender_;
  std::shared_ptr<DataChannelReceive> receiver_;
  // Set before the first message is sent, as it is read without a lock.
  std::function<void()> on_message_;
  std::atomic<size_t> data_count_{0};
  std::atomic<size_t> ack_count_{0};
  // Guards messages_ and the two packet lists, which callbacks fill while a test waits; the two
  // counters are atomic and need no lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> messages_;
  std::vector<std::vector<uint8_t>> data_packets_;
  std::vector<std::vector<uint8_t>> ack_packets_;
};

// The same seed gives the same messages, so a failure can be repeated. The fixed sizes sit on
// segment limits: a segment carries 1150 - 24 = 1126 bytes, so 1126 fills one, 1127 needs two and
// 143002 is exactly 127 full ones. The size 0 checks that an empty message keeps its place in the
// order.
std::vector<std::vector<uint8_t>> TestMessages(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> out;
  for (size_t size : {size_t{1}, size_t{1126}, size_t{1127}, size_t{143002}, size_t{0}, size_t{4000}}) {
    std::vector<uint8_t> m(size);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    out.push_back(std::move(m));
  }
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> m(rng() % 30000);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    out.push_back(std::move(m));
  }
  return out;
}

TEST_F(ReliableDataChannelTest, DeliversInOrderWithAcknowledgementsOnTheDataSsrc) {
  Connect();
  const auto sent = TestMessages(1);
  for (const auto& m : sent) ASSERT_EQ(sender_->SendReliableData(m.data(), m.size()), 0);
  ASSERT_TRUE(WaitForMessages(sent.size()));
  EXPECT_EQ(Messages(), sent);
  ASSERT_TRUE(WaitForSenderIdle());

  const uint32_t ssrc = sender_->GetSsrc();
  // Held for the whole check because a late datagram could still be appended to either list.
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_FALSE(ack_packets_.empty());
  for (const auto* list : {&data_packets_, &ack_packets_}) {
    for (const auto& bytes : *list) {
      RtpPacket p;
      ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
      EXPECT_EQ(p.payload_type, 121);
      EXPECT_EQ(p.ssrc, ssrc);
      EXPECT_TRUE(p.marker);
      EXPECT_EQ(p.timestamp, 0u);
      EXPECT_FALSE(p.has_extension);
      ASSERT_GE(p.payload_size, 24u);
      EXPECT_LE(p.payload_size, 1150u);
      EXPECT_EQ(Le32(p.payload()), ssrc);  // KCP conversation id on both ends
    }
  }
}

// 1126 bytes fill one segment, giving one sequence number. The 1127-byte message adds two more, of
// 1126 and 1 bytes, so the total becomes 3.
TEST_F(ReliableDataChannelTest, SegmentCountsFollowTheMss) {
  Connect();
  const std::vector<uint8_t> one(1126, 1), two(1127, 2);
  ASSERT_EQ(sender_->SendReliableData(one.data(), one.size()), 0);
  ASSERT_TRUE(WaitForMessages(1));
  EXPECT_EQ(PushSequences().size(), 1u);
  ASSERT_EQ(sender_->SendReliableData(two.data(), two.size()), 0);
  ASSERT_TRUE(WaitForMessages(2));
  EXPECT_EQ(PushSequences().size(), 3u);
}

TEST_F(ReliableDataChannelTest, RecoversFromLostDataAndAcknowledgements) {
  // Data datagrams 1, 5, 9 and so on are lost, and acknowledgement datagrams 2, 7, 12 and so on.
  // The count goes on through resends, so these can be lost as well.
  Connect([](size_t n) { return n % 4 == 1; }, [](size_t n) { return n % 5 == 2; });
  const auto sent = TestMessages(2);
  for (const auto& m : sent) ASSERT_EQ(sender_->SendReliableData(m.data(), m.size()), 0);
  ASSERT_TRUE(WaitForMessages(sent.size()));
  EXPECT_EQ(Messages(), sent);
  EXPECT_TRUE(WaitForSenderIdle());
}

// Segments that arrive together are acknowledged together: far fewer
// acknowledgement datagrams than data datagrams, each within the MTU.
TEST_F(ReliableDataChannelTest, AcknowledgementsOfABurstShareDatagrams) {
  Connect();
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 8; ++i) sent.push_back(std::vector<uint8_t>(65567, static_cast<uint8_t>(i)));
  for (const auto& m : sent) ASSERT_EQ(sender_->SendReliableData(m.data(), m.size()), 0);
  ASSERT_TRUE(WaitForMessages(sent.size()));
  EXPECT_EQ(Messages(), sent);
  ASSERT_TRUE(WaitForSenderIdle());
  EXPECT_FALSE(receiver_->ack_flush_scheduled());
  std::lock_guard<std::mutex> lock(mutex_);
  // Each 65567-byte message takes 59 segments: 58 full ones and a last one of 259 bytes. That last
  // one cannot share a datagram with a full segment, so 8 messages need at least 472 datagrams;
  // resends may add more. With 472, fewer than 118 acknowledgement datagrams are allowed.
  EXPECT_GE(data_packets_.size(), 8u * 59);
  EXPECT_LT(ack_packets_.size() * 4, data_packets_.size());
  for (const auto& bytes : ack_packets_) EXPECT_LE(bytes.size(), 12u + 1150u);
}

// Over a 30 ms round trip the send window grows past the standard 256
// segments, and everything still arrives once, in order.
TEST_F(ReliableDataChannelTest, SendWindowGrowsOnALongRoundTrip) {
  ConnectDelayed(15ms);
  std::vector<std::vector<uint8_t>> sent;
  // 160 messages of 59 segments are 9440 segments, many times the starting window, so there is
  // enough traffic to measure a rate while the window grows.
  for (int i = 0; i < 160; ++i) sent.push_back(std::vector<uint8_t>(65567, static_cast<uint8_t>(i)));
  uint32_t largest = 0;
  for (const auto& m : sent) {
    ASSERT_EQ(sender_->SendReliableData(m.data(), m.size()), 0);
    // The window is only sampled between sends and at the end, so the value kept may be below the
    // true peak, which is enough for the lower bound.
    largest = std::max(largest, sender_->SendWindow());
  }
  ASSERT_TRUE(WaitForMessages(sent.size(), 60s));
  largest = std::max(largest, sender_->SendWindow());
  EXPECT_EQ(Messages(), sent);
  EXPECT_GT(largest, ReliableWindow::kMinSegments);
  EXPECT_LE(largest, ReliableWindow::kMaxSegments);
}

// A receiver with the standard 256-segment windows (the peer of an older
// build) gets everything, and nothing beyond its window is pushed.
TEST_F(ReliableDataChannelTest, AReceiverWithTheStandardWindowIsServed) {
  sender_ = std::make_shared<DataChannelSend>(&queue_, "file", nullptr, nullptr, true);
  // Stands in for DataChannelReceive with KCP used directly. Its mutex guards the KCP instance and
  // both lists, since KCP does no locking of its own.
  struct StandardReceiver {
    Mutex mutex;
    KcpPtr kcp;
    std::unique_ptr<RtpPacketizer> packetizer;
    std::vector<std::vector<uint8_t>> acks;
    std::vector<std::vector<uint8_t>> messages;
  } peer;
  peer.packetizer = RtpPacketizer::Create(rtp::RELIABLE_DATA, sender_->GetSsrc());
  peer.kcp = CreateReliableKcp(
      sender_->GetSsrc(), &peer,
      [](const char* buf, int len, ikcpcb*, void* user) {
        auto* p = static_cast<StandardReceiver*>(user);
        // KCP calls this from inside ikcp_update and ikcp_flush, while the peer's mutex is held,
        // so packets are only collected here and sent once the lock is released.
        for (auto& packet : p->packetizer->Packetize(reinterpret_cast<const uint8_t*>(buf),
                                                     static_cast<uint32_t>(len), 0, true)) {
          p->acks.emplace_back(packet->bytes().begin(), packet->bytes().end());
        }
        return len;
      },
      "standard", 256);
  ASSERT_TRUE(peer.kcp);
  std::atomic<int> beyond_window{0};
  sender_->send_func_ = [&](const uint8_t* d, size_t n) {
    RtpPacket packet;
    if (!packet.Build(d, n)) return 0;
    std::vector<std::vector<uint8_t>> acks;
    {
      MutexLock lock(&peer.mutex);
      // Nothing is pushed beyond what the receiver's window admits.
      const uint8_t* k = packet.payload();
      for (size_t off = 0; off + 24 <= packet.payload_size; off += 24 + Le32(k + off + 20)) {
        // The signed difference stays right when sequence numbers wrap. With rcv_nxt at 10 the
        // window admits 10 to 265: number 266 gives 0 and is counted, while a resend of 9 gives a
        // negative value and is not.
        if (k[off + 4] == 81 && static_cast<int32_t>(Le32(k + off + 12) - (peer.kcp->rcv_nxt + 256)) >= 0) {
          ++beyond_window;
        }
      }
      const uint32_t now = KcpNowMs(queue_.Now());
      // ikcp_input does not move KCP's clock itself, so the time is set first.
      peer.kcp->current = now;
      ikcp_input(peer.kcp.get(), reinterpret_cast<const char*>(packet.payload()),
                 static_cast<long>(packet.payload_size));
      // A negative size means that no complete message is waiting. Reading the messages out also
      // frees room in the window that the next acknowledgement advertises.
      for (int size; (size = ikcp_peeksize(peer.kcp.get())) >= 0;) {
        std::vector<uint8_t> message(static_cast<size_t>(size));
        if (ikcp_recv(peer.kcp.get(), reinterpret_cast<char*>(message.data()), size) < 0) break;
        peer.messages.push_back(std::move(message));
      }
      // ikcp_flush does nothing until ikcp_update has run once. The explicit flush then sends the
      // acknowledgements now instead of at the next interval.
      ikcp_update(peer.kcp.get(), now);
      ikcp_flush(peer.kcp.get());
      acks.swap(peer.acks);
    }
    // Runs without the peer's mutex, because an acknowledgement may open the window and make the
    // sender call send_func_ again, which takes that mutex.
    for (const auto& ack : acks) sender_->OnReceiveRtpPacket(ack.data(), ack.size());
    return 0;
  };
  sender_->Initialize(rtp::RELIABLE_DATA, nullptr);
  std::vector<std::vector<uint8_t>> sent;
  // 40 messages of 59 segments are 2360 segments, more than nine windows of 256, so the sender has
  // to wait for the window to move.
  for (int i = 0; i < 40; ++i) sent.push_back(std::vector<uint8_t>(65567, static_cast<uint8_t>(i)));
  for (const auto& m : sent) ASSERT_EQ(sender_->SendReliableData(m.data(), m.size()), 0);
  ASSERT_TRUE(WaitForSenderIdle(30s));
  EXPECT_EQ(beyond_window, 0);
  MutexLock lock(&peer.mutex);
  EXPECT_EQ(peer.messages, sent);
}

// 143003 bytes are one more than 127 full segments hold. The 128th makes ikcp_send refuse the
// message with -2, which reaches the caller unchanged.
TEST_F(ReliableDataChannelTest, OversizedMessageRefused) {
  Connect();
  LogCapture capture;
  std::vector<uint8_t> too_big(143003);
  EXPECT_EQ(sender_->SendReliableData(too_big.data(), too_big.size()), -2);
  EXPECT_TRUE(capture.WaitFor("ikcp_send failed, ret=-2"));
}

TEST_F(ReliableDataChannelTest, MessagesCompletedTogetherArriveInOrderOutsideTheLock) {
  // The first transmission of the first segment is lost; the messages after
  // it wait in KCP until its retransmission completes them all at once.
  Connect([](size_t n) { return n == 0; });
  bool first = true;
  on_message_ = [&] {
    // Would deadlock if the receiver still held its mutex.
    if (first) receiver_->ReceiveKcpData(nullptr, 0);
    first = false;
  };
  std::vector<std::vector<uint8_t>> sent;
  for (uint8_t i = 0; i < 5; ++i) {
    sent.push_back(std::vector<uint8_t>(10, i));
    ASSERT_EQ(sender_->SendReliableData(sent.back().data(), sent.back().size()), 0);
  }
  ASSERT_TRUE(WaitForMessages(5));
  EXPECT_EQ(Messages(), sent);
}

// Losing all data leaves the message unacknowledged, which keeps an update task pending when
// Destroy is called. That task must then send nothing, and a later send must return -1.
TEST_F(ReliableDataChannelTest, DestroyWithPendingUpdateStaysSilent) {
  Connect([](size_t) { return true; });  // nothing arrives
  const std::vector<uint8_t> m(100, 7);
  ASSERT_EQ(sender_->SendReliableData(m.data(), m.size()), 0);
  EXPECT_TRUE(sender_->update_scheduled());
  sender_->Destroy();
  // Taken after Destroy, so any datagram sent from here on shows up as a difference.
  const size_t before = data_count_;
  ASSERT_TRUE(RunQueueFor(300ms));  // past the first resend
  EXPECT_EQ(data_count_, before);
  EXPECT_FALSE(sender_->update_scheduled());
  EXPECT_EQ(sender_->SendReliableData(m.data(), m.size()), -1);
}

TEST_F(ReliableDataChannelTest, ReleasedChannelWithPendingUpdate) {
  Connect([](size_t) { return true; });
  const std::vector<uint8_t> m(100, 7);
  ASSERT_EQ(sender_->SendReliableData(m.data(), m.size()), 0);
  std::weak_ptr<DataChannelSend> weak = sender_;
  sender_->Destroy();
  sender_.reset();
  // Expiring at once shows that the pending update task does not keep the channel alive; it has to
  // cope with finding it gone.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(RunQueueFor(300ms));  // the posted task runs and finds nothing
}

TEST_F(ReliableDataChannelTest, FlushTimesOutWhileUnacknowledgedAndDrainsOnceAcknowledgementsFlow) {
  // Atomic because the test thread changes it while the drop rule may be running on another
  // thread.
  std::atomic<bool> acks_lost{true};
  Connect(nullptr, [&](size_t) { return acks_lost.load(); });
  const std::vector<uint8_t> m(100, 7);
  ASSERT_EQ(sender_->SendReliableData(m.data(), m.size()), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sender_->WaitReliableDrained(started + 200ms), ReliableDrain::kTimedOut);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s) << "bounded by its deadline";
  EXPECT_GT(sender_->WaitingSegments(), 0);
  ASSERT_TRUE(WaitForMessages(1)) << "delivered; only the acknowledgements are lost";

  acks_lost = false;  // the next resend is acknowledged
  EXPECT_EQ(sender_->WaitReliableDrained(std::chrono::steady_clock::now() + 20s), ReliableDrain::kDrained);
  EXPECT_EQ(sender_->WaitingSegments(), 0);
}

TEST_F(ReliableDataChannelTest, DestroyEndsAFlushThatWaits) {
  Connect([](size_t) { return true; });  // nothing arrives
  const std::vector<uint8_t> m(100, 7);
  ASSERT_EQ(sender_->SendReliableData(m.data(), m.size()), 0);
  std::promise<ReliableDrain> result;
  // The 60 s deadline is well past the 20 s wait below, so an answer within that wait comes from
  // Destroy and not from a timeout.
  std::thread waiter([&] { result.set_value(sender_->WaitReliableDrained(std::chrono::steady_clock::now() + 60s)); });
  auto future = result.get_future();
  // Destroyed whether the waiter has started waiting or not.
  sender_->Destroy();
  const bool ended = future.wait_for(20s) == std::future_status::ready;
  // A std::thread that is still joinable ends the process when destroyed, so it is joined or
  // detached before the assertion can leave the test. Joining a stuck waiter would block until its
  // own deadline.
  if (ended) {
    waiter.join();
  } else {
    waiter.detach();
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(future.get(), ReliableDrain::kClosed);
}

// Nothing to wait for: each answers at once, even past its deadline.
TEST_F(ReliableDataChannelTest, FlushAnswersAtOnceWithNothingToWaitFor) {
  struct Case {
    const char* name;
    bool reliable;
    bool send;
    bool destroy;
    ReliableDrain expected;
  };
  // The plain stream has sent a message but tracks no acknowledgements, so it counts as drained.
  // The destroyed one still has an unacknowledged message and a past deadline, yet must answer
  // closed rather than timed out.
  for (const Case& c : {Case{"nothing sent", true, false, false, ReliableDrain::kDrained},
                        Case{"plain stream", false, true, false, ReliableDrain::kDrained},
                        Case{"destroyed", true, true, true, ReliableDrain::kClosed}}) {
    TaskQueue queue("flush");
    auto channel = std::make_shared<DataChannelSend>(&queue, "file", nullptr, nullptr, c.reliable);
    channel->send_func_ = [](const uint8_t*, size_t) { return 0; };  // never acknowledged
    channel->Initialize(c.reliable ? rtp::RELIABLE_DATA : rtp::DATA, nullptr);
    const std::vector<uint8_t> m(10, 1);
    if (c.send) {
      ASSERT_EQ(c.reliable ? channel->SendReliableData(m.data(), m.size()) : channel->SendData(m.data(), m.size()), 0)
          << c.name;
    }
    if (c.destroy) channel->Destroy();
    EXPECT_EQ(channel->WaitReliableDrained(std::chrono::steady_clock::now() - 1s), c.expected) << c.name;
    // The destroyed case gets here a second time, so Destroy has to be repeatable.
    channel->Destroy();
    queue.Stop();
  }
}

// The SSRC is also the KCP conversation id, so a receiver set up for another one refuses each
// segment: ikcp_input returns -1 on a different id.
TEST_F(ReliableDataChannelTest, ForeignConversationRefused) {
  LogCapture capture;
  Connect(nullptr, nullptr, 0x0BADF00D);
  const std::vector<uint8_t> m(100, 7);
  ASSERT_EQ(sender_->SendReliableData(m.data(), m.size()), 0);
  EXPECT_TRUE(capture.WaitFor("ikcp_input failed, ret=-1"));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ReliableDataChannelTest, ZeroRemoteSsrcFallsBackAndRefusesEverything) {
  // Opened before Connect, because the fallback is logged while the receiver is being set up.
  LogCapture capture;
  Connect(nullptr, nullptr, 0);
  const std::vector<uint8_t> m(100, 7);
  ASSERT_EQ(sender_->SendReliableData(m.data(), m.size()), 0);
  EXPECT_TRUE(capture.WaitFor("KCP conv fallback to object address, channel=file"));
  EXPECT_TRUE(capture.WaitFor("ikcp_input failed"));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ReliableDataChannelTest, GarbageFromReceiverRefused) {
  Connect();
  LogCapture capture;
  // Three bytes are too few for a 12-byte RTP header or a 24-byte KCP header.
  const uint8_t garbage[] = {1, 2, 3};
  EXPECT_EQ(sender_->OnReceiveRtpPacket(garbage, sizeof(garbage)), -1);
  EXPECT_TRUE(capture.WaitFor("ikcp_input failed"));
}

}  // namespace
}  // namespace sorvane
