/*
 * Checks the wire format, refusal of bad input, acknowledgements, timers, windows and buffer reuse
 * of the KCP endpoint. Most tests drive one or two Endpoint objects by hand: they pass the time to
 * ikcp_update, read the datagrams that Capture collected, and feed them or hand-built 24-byte
 * headers to ikcp_input. They set kcp->current before input where a round trip or a silence is
 * measured. The last part sends many messages through ImpairedLink and compares what arrives with
 * what was sent.
 */
#include "kcp/ikcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kcp/testing/impaired_link.h"

namespace {

using kcp_testing::ImpairedLink;
using kcp_testing::LinkConfig;

// The generator decides the bytes, so a fixed seed repeats the same message.
std::string RandomMessage(std::mt19937& rng, size_t size) {
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Captures every datagram an endpoint emits.
struct Capture {
  std::vector<std::vector<char>> datagrams;
  static int Output(const char* buf, int len, ikcpcb*, void* user) {
    // user is the pointer given to ikcp_create, so each endpoint collects its own datagrams, which
    // stay until a test clears them.
    static_cast<Capture*>(user)->datagrams.emplace_back(buf, buf + len);
    return len;
  }
};

// Flushes every 10 ms, resends after two skips and has an mss of 1150 - 24 = 1126. The control
// block keeps a pointer to capture and the destructor releases the block, so an Endpoint must not
// be copied or moved.
struct Endpoint {
  Capture capture;
  ikcpcb* kcp;
  explicit Endpoint(IUINT32 conv = 7) : kcp(ikcp_create(conv, &capture)) {
    ikcp_nodelay(kcp, 1, 10, 2, 1);
    ikcp_wndsize(kcp, 256, 256);
    ikcp_setmtu(kcp, 1150);
    ikcp_setoutput(kcp, &Capture::Output);
  }
  ~Endpoint() { ikcp_release(kcp); }
};

// Copies in host byte order, which matches the wire on a little-endian machine.
uint32_t Le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The four bytes of conv differ, so a wrong byte order would show. The time 5000 is 0x1388, stored
// as 88 13.
TEST(KcpSegmentTest, PushSegmentLayout) {
  Endpoint e(0x01020304);
  ASSERT_EQ(ikcp_send(e.kcp, "hello", 5), 0);
  ikcp_update(e.kcp, 5000);
  ASSERT_EQ(e.capture.datagrams.size(), 1u);
  const auto& d = e.capture.datagrams[0];
  ASSERT_EQ(d.size(), 24u + 5);
  const unsigned char expected[] = {0x04, 0x03, 0x02, 0x01,  // conv
                                    81,   0,                 // cmd, frg
                                    0x00, 0x01,              // wnd 256
                                    0x88, 0x13, 0, 0,        // ts 5000
                                    0,    0,    0, 0,        // sn
                                    0,    0,    0, 0,        // una
                                    5,    0,    0, 0};       // len
  EXPECT_EQ(0, std::memcmp(d.data(), expected, 24));
  EXPECT_EQ(std::string(d.data() + 24, 5), "hello");
}

// The edges follow from the mss of 1126: 1127 bytes need a second fragment, and 143002 is 127 full
// ones. One byte more would need 128, and the refusal must leave the queue empty.
TEST(KcpSegmentTest, FragmentCounts) {
  struct Row {
    int size;
    int result;
    IUINT32 segments;
  } rows[] = {
      {0, 0, 1}, {1126, 0, 1}, {1127, 0, 2}, {143002, 0, 127}, {143003, -2, 0}, {-1, -1, 0},
  };
  for (const auto& row : rows) {
    Endpoint e;
    // At least one byte, so data() is not null and the refusal of -1 comes from the length alone.
    std::vector<char> data(row.size > 0 ? row.size : 1, 'x');
    EXPECT_EQ(ikcp_send(e.kcp, data.data(), row.size), row.result) << row.size;
    EXPECT_EQ(e.kcp->nsnd_que, row.segments) << row.size;
    if (row.segments) {
      EXPECT_EQ(e.kcp->snd_queue.front().frg, row.segments - 1) << row.size;
    }
  }
}

// Each of the 127 fragments fills 1150 bytes with its header, so no two share a datagram. One
// flush sends them all because the peer's window starts at 128.
TEST(KcpSegmentTest, NoDatagramExceedsMtu) {
  Endpoint e;
  std::vector<char> big(143002, 'a');
  ASSERT_EQ(ikcp_send(e.kcp, big.data(), static_cast<int>(big.size())), 0);
  ikcp_update(e.kcp, 0);
  ASSERT_EQ(e.capture.datagrams.size(), 127u);
  for (const auto& d : e.capture.datagrams) EXPECT_LE(d.size(), 1150u);
}

// Each row damages one valid datagram in one way and feeds it to the same receiver, so a change
// left by one row would show in the next.
TEST(KcpInputTest, RefusesForeignAndMalformedWithoutChange) {
  Endpoint sender(7), receiver(7);
  ASSERT_EQ(ikcp_send(sender.kcp, "abc", 3), 0);
  ikcp_update(sender.kcp, 0);
  const std::vector<char> good = sender.capture.datagrams.at(0);

  // A copy with one byte replaced: offset 0 is in conv, 4 is the command and 20 the low byte of
  // the length, where 4 claims one byte more than the three that follow.
  auto with = [&](size_t offset, char value) {
    auto d = good;
    d[offset] = value;
    return d;
  };
  auto two_segments_second_bad = [&] {
    auto d = good;
    auto second = good;
    // The first segment stays valid, so this row shows that nothing is applied until the whole
    // datagram has been checked.
    second[4] = 99;  // unknown command
    d.insert(d.end(), second.begin(), second.end());
    return d;
  };
  struct Row {
    const char* name;
    std::vector<char> bytes;
    int result;
  } rows[] = {
      {"foreign conversation", with(0, 8), -1},
      {"short", std::vector<char>(good.begin(), good.begin() + 23), -1},
      {"length past end", with(20, 4), -2},
      {"unknown command", with(4, 80), -3},
      {"trailing partial header", [&] { auto d = good; d.push_back(0); return d; }(), -2},
      {"bad second segment", two_segments_second_bad(), -3},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ikcp_input(receiver.kcp, row.bytes.data(), static_cast<long>(row.bytes.size())),
              row.result)
        << row.name;
    EXPECT_EQ(receiver.kcp->ackcount, 0u) << row.name;
    EXPECT_EQ(receiver.kcp->nrcv_buf + receiver.kcp->nrcv_que, 0u) << row.name;
    // The sender advertises 256, so a value still at the default of 128 proves the window field
    // was not taken over.
    EXPECT_EQ(receiver.kcp->rmt_wnd, 128u) << row.name;
  }
  EXPECT_EQ(ikcp_input(receiver.kcp, nullptr, 24), -1);
  // After all the refusals the undamaged datagram is still accepted.
  ASSERT_EQ(ikcp_input(receiver.kcp, good.data(), static_cast<long>(good.size())), 0);
  EXPECT_EQ(ikcp_peeksize(receiver.kcp), 3);
}

TEST(KcpInputTest, AcknowledgementsFlowBackAndClearSender) {
  Endpoint sender, receiver;
  ASSERT_EQ(ikcp_send(sender.kcp, "ping", 4), 0);
  ikcp_update(sender.kcp, 100);
  EXPECT_EQ(ikcp_waitsnd(sender.kcp), 1);
  // ikcp_input does not set the time itself, so the test does.
  receiver.kcp->current = 110;
  const auto& d = sender.capture.datagrams.at(0);
  ASSERT_EQ(ikcp_input(receiver.kcp, d.data(), static_cast<long>(d.size())), 0);
  EXPECT_EQ(receiver.kcp->ackcount, 1u);
  ikcp_update(receiver.kcp, 110);
  ASSERT_EQ(receiver.capture.datagrams.size(), 1u);
  const auto& ack = receiver.capture.datagrams[0];
  ASSERT_EQ(ack.size(), 24u);
  EXPECT_EQ(static_cast<unsigned char>(ack[4]), 82);
  EXPECT_EQ(Le32(&ack[8]), 100u);   // echoes the segment's ts
  EXPECT_EQ(Le32(&ack[16]), 1u);    // una
  // The acknowledgement echoes 100, so the round trip is 120 - 100 = 20, and as the first sample
  // it becomes rx_srtt unchanged.
  sender.kcp->current = 120;
  ASSERT_EQ(ikcp_input(sender.kcp, ack.data(), static_cast<long>(ack.size())), 0);
  EXPECT_EQ(ikcp_waitsnd(sender.kcp), 0);
  EXPECT_EQ(sender.kcp->rx_srtt, 20);
  char out[8];
  // A refused read must leave the message in place, as the next call shows by returning its four
  // bytes.
  EXPECT_EQ(ikcp_recv(receiver.kcp, out, 2), -3);  // too small
  EXPECT_EQ(ikcp_recv(receiver.kcp, out, 8), 4);
  EXPECT_EQ(ikcp_recv(receiver.kcp, out, 8), -1);
}

// Acknowledged and delivered segments leave their buffers for the next
// segments: after the first round the pool feeds both ends, stays bounded,
// and the messages arrive intact.
TEST(KcpInputTest, SegmentBuffersAreReusedAndBounded) {
  Endpoint sender, receiver;
  std::mt19937 rng(5);
  IUINT32 now = 100;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
      // 1 to 3000 bytes, so one to three fragments, and each message fits the 4096-byte read
      // buffer below.
      sent.push_back(RandomMessage(rng, 1 + rng() % 3000));
      ASSERT_EQ(ikcp_send(sender.kcp, sent.back().data(), static_cast<int>(sent.back().size())), 0);
    }
    std::vector<std::string> received;
    // The step limit turns a stalled transfer into a failed comparison instead of an endless loop.
    for (int step = 0; step < 200 && received.size() < sent.size(); ++step) {
      now += 10;
      ikcp_update(sender.kcp, now);
      for (const auto& d : sender.capture.datagrams) {
        receiver.kcp->current = now;
        ASSERT_EQ(ikcp_input(receiver.kcp, d.data(), static_cast<long>(d.size())), 0);
      }
      sender.capture.datagrams.clear();
      char out[4096];
      // Ends when ikcp_recv returns a negative result; an empty message would return 0 and still
      // count.
      for (int n; (n = ikcp_recv(receiver.kcp, out, sizeof out)) >= 0;) received.emplace_back(out, n);
      // Sends the acknowledgements of this step. Their una covers the segments received in order,
      // and that path returns the sender's buffers to its pool.
      ikcp_update(receiver.kcp, now);
      for (const auto& d : receiver.capture.datagrams) {
        sender.kcp->current = now;
        ASSERT_EQ(ikcp_input(sender.kcp, d.data(), static_cast<long>(d.size())), 0);
      }
      receiver.capture.datagrams.clear();
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(ikcp_waitsnd(sender.kcp), 0);
    // Everything went back to the pools, which hold at most 1024 each.
    EXPECT_GT(sender.kcp->spare.size(), 100u);
    EXPECT_GT(receiver.kcp->spare.size(), 100u);
    EXPECT_LE(sender.kcp->spare.size(), 1024u);
  }
  // A new segment takes its buffer from the pool.
  const size_t pooled = sender.kcp->spare.size();
  ASSERT_EQ(ikcp_send(sender.kcp, "x", 1), 0);
  EXPECT_EQ(sender.kcp->spare.size(), pooled - 1);
}

TEST(KcpInputTest, ForgedAckTimestampKeepsRtoBounded) {
  Endpoint sender, receiver;
  ASSERT_EQ(ikcp_send(sender.kcp, "ping", 4), 0);
  ikcp_update(sender.kcp, 100);
  receiver.kcp->current = 110;
  const auto& d = sender.capture.datagrams.at(0);
  ASSERT_EQ(ikcp_input(receiver.kcp, d.data(), static_cast<long>(d.size())), 0);
  ikcp_update(receiver.kcp, 110);
  std::vector<char> ack = receiver.capture.datagrams.at(0);
  // Two acknowledgements whose echoed ts lies ~2^30 ms in the past.
  for (int i = 0; i < 2; ++i) {
    // The distance to current is exactly 2^30, which is positive as a signed value, so it is taken
    // as a sample. Uncapped, the first would set rttval to 2^29, and four times that no longer
    // fits a signed 32-bit value. The second acknowledgement goes through the smoothing branch.
    const uint32_t forged_ts = 0x80000000u + 200;
    std::memcpy(&ack[8], &forged_ts, 4);
    sender.kcp->current = 0x80000000u + 200 + (1u << 30);
    ASSERT_EQ(ikcp_input(sender.kcp, ack.data(), static_cast<long>(ack.size())), 0);
  }
  EXPECT_LE(sender.kcp->rx_rto, 60000);
  // An overflowed estimate could turn negative, which the upper bound alone would not catch.
  EXPECT_GT(sender.kcp->rx_rto, 0);
}

TEST(KcpTimerTest, CheckReportsNextResend) {
  Endpoint e;
  EXPECT_EQ(ikcp_check(e.kcp, 50), 50u);  // never updated
  ikcp_send(e.kcp, "x", 1);
  ikcp_update(e.kcp, 1000);
  // Next flush 10 ms away, the first resend at rx_rto (200) later.
  EXPECT_EQ(ikcp_check(e.kcp, 1000), 1010u);
  // This flush finds the timer not yet due and must send nothing.
  ikcp_update(e.kcp, 1010);
  EXPECT_EQ(e.capture.datagrams.size(), 1u);
  // Sent at 1000 with a timeout of 200; nodelay 1 adds no extra eighth, so the resend is due
  // exactly now.
  ikcp_update(e.kcp, 1200);
  EXPECT_EQ(e.capture.datagrams.size(), 2u);  // resent on timeout
}

// Each acknowledgement comes in its own datagram because ikcp_input adds at most one skip per
// datagram.
TEST(KcpTimerTest, FastResendAfterTwoSkips) {
  Endpoint sender, receiver;
  for (int i = 0; i < 4; ++i) ikcp_send(sender.kcp, "m", 1);
  ikcp_update(sender.kcp, 0);
  ASSERT_EQ(sender.capture.datagrams.size(), 1u);  // four segments in one datagram
  // Acknowledge segments 1, 2 and 3 one at a time; segment 0 is skipped twice.
  for (IUINT32 sn = 1; sn <= 3; ++sn) {
    // The echoed ts stays 0, equal to the time the segments were sent, so the skips count; una 0
    // removes nothing.
    char ack[24] = {};
    IUINT32 conv = sender.kcp->conv;
    std::memcpy(ack, &conv, 4);
    ack[4] = 82;
    ack[6] = 0;
    ack[7] = 1;
    std::memcpy(ack + 12, &sn, 4);
    sender.kcp->current = 5;
    ASSERT_EQ(ikcp_input(sender.kcp, ack, 24), 0);
  }
  EXPECT_GE(sender.kcp->snd_buf.front().fastack, 2u);
  sender.kcp->current = 6;
  // Flushed directly, since ikcp_update would wait until 10 ms. The timer is due only at 200, so
  // this resend can come only from the skips.
  ikcp_flush(sender.kcp);
  ASSERT_EQ(sender.capture.datagrams.size(), 2u);
  EXPECT_EQ(Le32(&sender.capture.datagrams[1][12]), 0u);  // segment 0 again
}

// A 20 s cut backs the first segment's timer off by seconds; a peer heard
// again (acknowledging what was sent after the cut) has it resent at the
// next flush, while one heard all along leaves the timers as they are.
TEST(KcpTimerTest, SegmentsThatTimedOutWhileThePeerWasGoneGoOutWhenItIsHeardAgain) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "heard all along");
    Endpoint sender;
    // Echoes the current time, so each sample is 0 and rx_rto drops to its floor of 30.
    const auto ack = [&](IUINT32 sn, IUINT32 at) {
      char d[24] = {};
      IUINT32 conv = sender.kcp->conv;
      std::memcpy(d, &conv, 4);
      d[4] = 82;
      d[7] = 1;  // window 256
      std::memcpy(d + 8, &at, 4);
      std::memcpy(d + 12, &sn, 4);
      sender.kcp->current = at;
      ASSERT_EQ(ikcp_input(sender.kcp, d, 24), 0);
    };
    ikcp_send(sender.kcp, "a", 1);
    ikcp_update(sender.kcp, 0);
    // Number 100 was never sent, so it neither acknowledges anything nor counts as a skip.
    ack(100, 0);  // a foreign sn: the peer is heard, "a" stays unacknowledged
    IUINT32 now = 0;
    for (; now < 20000; now += 10) {
      ikcp_update(sender.kcp, now);
      // Every 500 ms keeps the silence below the 1000 ms that marks a returning route.
      if (!cut && now % 500 == 0) ack(100, now);
    }
    ASSERT_GT(sender.kcp->snd_buf.front().rto, 2000u) << "backed off during the cut";
    // The timeout grows by half each time, 200, 300, 450 and so on, so after 20 s the next resend
    // lies more than a second ahead.
    const IUINT32 due = sender.kcp->snd_buf.front().resendts;
    ASSERT_GT(due, now + 1000);
    ikcp_send(sender.kcp, "b", 1);
    ikcp_update(sender.kcp, now);
    const size_t sent = sender.capture.datagrams.size();
    // Acknowledges "b", which left after the cut. That skips "a" only once, below the two needed
    // for a fast resend, so a resend of "a" can come only from the reset timer.
    ack(1, now + 50);
    ikcp_update(sender.kcp, now + 60);
    if (cut) {
      ASSERT_EQ(sender.capture.datagrams.size(), sent + 1);
      EXPECT_EQ(Le32(&sender.capture.datagrams.back()[12]), 0u) << "\"a\" again at once";
      // The timeout is first set back to rx_rto and then grows by half with this resend: 30
      // becomes 45.
      EXPECT_LE(sender.kcp->snd_buf.front().rto, static_cast<IUINT32>(sender.kcp->rx_rto) * 3 / 2);
    } else {
      // Nothing new goes out and the backed-off timer is unchanged.
      EXPECT_EQ(sender.capture.datagrams.size(), sent);
      EXPECT_EQ(sender.kcp->snd_buf.front().resendts, due);
    }
  }
}

// The flush at 10 notices the closed window and sets the first probe 7000 ms later, so it is due
// at 7010.
TEST(KcpWindowTest, ClosedRemoteWindowIsProbed) {
  Endpoint e;
  char wins[24] = {};
  IUINT32 conv = e.kcp->conv;
  std::memcpy(wins, &conv, 4);
  wins[4] = 84;  // window tell, wnd 0
  ikcp_update(e.kcp, 0);
  ASSERT_EQ(ikcp_input(e.kcp, wins, 24), 0);
  EXPECT_EQ(e.kcp->rmt_wnd, 0u);
  ikcp_send(e.kcp, "x", 1);
  ikcp_update(e.kcp, 10);
  EXPECT_EQ(e.kcp->nsnd_que, 1u);  // held back by the closed window
  // Leaves the probe as the only datagram to check.
  e.capture.datagrams.clear();
  ikcp_update(e.kcp, 7010);
  ASSERT_EQ(e.capture.datagrams.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(e.capture.datagrams[0][4]), 83);
}

// The question only sets a flag; the next flush answers it and clears the flag, so one question
// gets one answer.
TEST(KcpWindowTest, WindowAskGetsTell) {
  Endpoint e;
  char wask[24] = {};
  IUINT32 conv = e.kcp->conv;
  std::memcpy(wask, &conv, 4);
  wask[4] = 83;
  // Sets the window field to 256; a window of 0 would start the probe timer as well.
  wask[7] = 1;
  ASSERT_EQ(ikcp_input(e.kcp, wask, 24), 0);
  EXPECT_EQ(e.kcp->probe, IKCP_ASK_TELL);
  ikcp_update(e.kcp, 0);
  ASSERT_EQ(e.capture.datagrams.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(e.capture.datagrams[0][4]), 84);
  EXPECT_EQ(e.kcp->probe, 0u);
}

// Exactly-once, in-order delivery through a lossy, reordering, duplicating
// link, and no timer left once everything is acknowledged; with the
// standard windows and with windows of a long route, whose segments in
// flight are bounded and whose receiver holds far-ahead segments.
TEST(KcpImpairedLinkTest, DeliversEveryMessageOnceInOrder) {
  struct Row {
    double loss;
    double duplicate;
    uint32_t jitter_ms;
    int send_window;
    int receive_window;
    IUINT32 flight;
    int large_messages;  // of 64 KiB, to fill a large window
  } rows[] = {
      {0.01, 0.0, 0, 256, 256, 0, 0},       {0.05, 0.05, 10, 256, 256, 0, 0},
      {0.10, 0.05, 30, 256, 256, 0, 0},     {0.20, 0.10, 30, 256, 256, 0, 0},
      {0.0, 0.0, 0, 8192, 8192, 4096, 60},  {0.05, 0.05, 10, 8192, 8192, 4096, 60},
      {0.15, 0.05, 30, 4096, 8192, 2048, 60},
  };
  // Each row gets its own fixed seed, so a failure can be repeated.
  uint32_t seed = 1;
  for (const auto& row : rows) {
    LinkConfig config;
    config.loss = row.loss;
    config.duplicate = row.duplicate;
    config.jitter_ms = row.jitter_ms;
    config.send_window = row.send_window;
    config.receive_window = row.receive_window;
    config.flight = row.flight;
    config.seed = seed++;
    ImpairedLink link(config);
    std::mt19937 rng(config.seed);
    std::vector<std::string> sent;
    // Sizes at the edges for an mss of 1126: one byte, one full fragment, the first to need two,
    // the largest message allowed, an empty one, and one of five fragments.
    const size_t sizes[] = {1, 1126, 1127, 143002, 0, 5000};
    for (size_t s : sizes) sent.push_back(RandomMessage(rng, s));
    for (int i = 0; i < 24; ++i) sent.push_back(RandomMessage(rng, rng() % 20000));
    for (int i = 0; i < row.large_messages; ++i) sent.push_back(RandomMessage(rng, 65567));
    IUINT32 most_in_flight = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(link.Send(sent[i]), 0);
      // Stepping between sends lets new messages mix with deliveries, acknowledgements and
      // resends.
      for (int t = 0; t < 3; ++t) link.Step();
    }
    // Bounds the wait, so a stalled transfer fails in the checks below instead of hanging.
    const IUINT32 limit = link.now() + 120000;
    while ((link.delivered().size() < sent.size() || ikcp_waitsnd(link.sender()) > 0 ||
            !link.link_idle()) &&
           link.now() != limit) {
      link.Step();
      // Sampled only in this loop, after the last message has been queued.
      most_in_flight = std::max(most_in_flight, link.sender()->nsnd_buf);
    }
    if (row.flight > 0) {
      EXPECT_LE(most_in_flight, row.flight) << "loss " << row.loss;
    }
    // Must pass before the loop indexes delivered(). Equal counts and equal contents at each index
    // together rule out lost, repeated and reordered messages.
    ASSERT_EQ(link.delivered().size(), sent.size()) << "loss " << row.loss;
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(link.delivered()[i], sent[i]) << "loss " << row.loss << " message " << i;
    }
    EXPECT_EQ(ikcp_waitsnd(link.sender()), 0) << "loss " << row.loss;
    // The pending timer (if any) fires once more and stops for good.
    for (int t = 0; t < 300; ++t) link.Step();
    EXPECT_FALSE(link.timer_pending()) << "loss " << row.loss;
    EXPECT_TRUE(link.input_errors().empty());
    EXPECT_LE(link.max_datagram(), 1150);
    // A lossy row in which nothing was dropped would prove nothing about resending.
    if (row.loss > 0) {
      EXPECT_GT(link.dropped(), 0u) << "loss " << row.loss << ": the link lost nothing";
    }
  }
}

// An acknowledgement out of order takes its segment at once; the segments
// before it stay for resending, and the front leaves once acknowledged.
TEST(KcpAcknowledgementTest, OutOfOrderAcknowledgementsTakeTheirSegment) {
  Endpoint sender;
  for (int i = 0; i < 4; ++i) ikcp_send(sender.kcp, "m", 1);
  ikcp_update(sender.kcp, 0);
  ASSERT_EQ(sender.kcp->nsnd_buf, 4u);
  // A hand-built acknowledgement with una set separately, so a test step can acknowledge one
  // segment without the cumulative number removing those before it.
  auto ack = [&](IUINT32 sn, IUINT32 una) {
    char bytes[24] = {};
    const IUINT32 conv = sender.kcp->conv;
    std::memcpy(bytes, &conv, 4);
    bytes[4] = 82;
    bytes[7] = 1;  // window 256
    std::memcpy(bytes + 12, &sn, 4);
    std::memcpy(bytes + 16, &una, 4);
    sender.kcp->current = 5;
    return ikcp_input(sender.kcp, bytes, 24);
  };
  // Segment 2 is marked but stays behind 0 and 1, so nsnd_buf falls to 3 while snd_una remains 0.
  // It was sent at 0 and acknowledged at 5, which gives the round trip of 5.
  ASSERT_EQ(ack(2, 0), 0);
  EXPECT_EQ(sender.kcp->nsnd_buf, 3u);
  EXPECT_EQ(sender.kcp->nacked, 1u);
  EXPECT_EQ(sender.kcp->snd_una, 0u);
  EXPECT_EQ(sender.kcp->rx_rtt, 5);
  // Only the front leaves, because segment 1 is still open.
  ASSERT_EQ(ack(0, 0), 0);
  EXPECT_EQ(sender.kcp->snd_una, 1u);
  ASSERT_EQ(ack(1, 0), 0);
  EXPECT_EQ(sender.kcp->snd_una, 3u) << "the acknowledged segment 2 left with the front";
  EXPECT_EQ(sender.kcp->nsnd_buf, 1u);
  // Segment 2 now lies before the front of snd_buf, so the repeated acknowledgement is ignored and
  // nacked stays at 3.
  ASSERT_EQ(ack(2, 0), 0);  // again: nothing changes
  EXPECT_EQ(sender.kcp->nacked, 3u);
  // A resend goes only to segment 3.
  sender.capture.datagrams.clear();
  // Past the 200 ms timer of segment 3, the only one left; its datagram is 24 header bytes plus
  // one of data.
  ikcp_update(sender.kcp, 1000);
  ASSERT_EQ(sender.capture.datagrams.size(), 1u);
  ASSERT_EQ(sender.capture.datagrams[0].size(), 25u);
  EXPECT_EQ(Le32(&sender.capture.datagrams[0][12]), 3u);
}

// A bound on segments in flight holds back what the window would admit.
TEST(KcpWindowTest, FlightBoundHoldsBackNewSegments) {
  // The send window of 256 and the peer's initial 128 would both admit all ten, so the seven left
  // in the queue are held back by snd_flight alone.
  Endpoint sender;
  sender.kcp->snd_flight = 3;
  for (int i = 0; i < 10; ++i) ikcp_send(sender.kcp, "m", 1);
  ikcp_update(sender.kcp, 0);
  EXPECT_EQ(sender.kcp->nsnd_buf, 3u);
  EXPECT_EQ(sender.kcp->nsnd_que, 7u);
}

}  // namespace
