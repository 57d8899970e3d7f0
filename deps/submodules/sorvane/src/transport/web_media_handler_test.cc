/*
 * Checks the media handler from outside: test frames go in through outgoing(), RTCP built byte by
 * byte goes in through incoming(), and a Sink collects what comes out. Most tests use a fixture
 * that owns a fake clock and calls PaceRound() itself, so pacing, deadlines and resend gaps come
 * out as exact numbers. The usual order is to send a frame, advance the clock, run a round, then
 * read the sink, the stream state or the stats. The key-frame and timestamp helpers are tested
 * alone on raw bytes, and the last test lets a default handler pace in real time.
 */
#include "transport/web_media_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/testing/fake_steady_clock.h"
#include "datachannel/rtp_packetization_config.h"
#include "testing/wait_until.h"

namespace sorvane {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSsrc = 0x11223344;
constexpr uint32_t kOther = 0x55667788;
constexpr int64_t kWallUs = 1500000;  // abs-send-time 0x060000

// Collects what the handler sends, from any thread.
class Sink {
 public:
  // The callback keeps a pointer to this sink, so the sink has to outlive each use of it. In
  // throwing mode it throws before storing, so a failed send leaves no packet behind.
  rtc::message_callback Fn() {
    return [this](rtc::message_ptr m) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (throwing_) throw std::runtime_error("closed");
      const auto* p = reinterpret_cast<const uint8_t*>(m->data());
      packets_.emplace_back(p, p + m->size());
    };
  }
  // Returns a copy made under the lock, so a test can read it while another thread is still
  // sending.
  std::vector<Bytes> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  // Takes the lock through packets(), so it must not be called with mutex_ held.
  size_t size() { return packets().size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
  }
  void SetThrowing(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    throwing_ = on;
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> packets_;
  bool throwing_ = false;
};

// Writes the high byte first, as RTP and RTCP fields are in network byte order.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
// The sequence number sits in bytes 2 and 3 of the RTP header, high byte first.
uint16_t Seq(const Bytes& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }

// Builds the fixed 12-byte header. 0x80 means version 2 with no padding, extension or CSRC, and a
// payload type below 128 leaves the marker bit clear.
Bytes RtpHeader(uint32_t ssrc, uint16_t seq, uint8_t pt) {
  Bytes b{0x80, pt};
  Put16(b, seq);
  Put32(b, 90000);
  Put32(b, ssrc);
  return b;
}

rtc::message_ptr ToMessage(const Bytes& b, rtc::Message::Type type = rtc::Message::Binary) {
  const auto* p = reinterpret_cast<const std::byte*>(b.data());
  return rtc::make_message(p, p + b.size(), type);
}

// An RTP packet whose payload starts with `head` and is `size` bytes long.
rtc::message_ptr Rtp(uint32_t ssrc, uint16_t seq, Bytes head, size_t size = 0, uint8_t pt = 96) {
  Bytes b = RtpHeader(ssrc, seq, pt);
  b.insert(b.end(), head.begin(), head.end());
  // `size` counts the head bytes too and the rest is filled with zeros. With the default of 0 the
  // payload is just the head.
  if (size > head.size()) b.resize(12 + size);
  return ToMessage(b);
}

struct KeyCase {
  const char* name;
  uint8_t pt;
  Bytes payload;
  bool key;
};

TEST(WebMediaHandlerKeyFrameTest, PayloadTypesTellKeyFrames) {
  // The payload type picks the codec rules. H.265 keeps the unit type in bits 1 to 6 of the first
  // byte, hence the shifts by one. In H.264, 0x7C is an FU-A whose second byte holds the start bit
  // and the type: 0x85 is start plus type 5, 0x45 is end plus type 5. Aggregates carry a 16-bit
  // size before each unit, and a size that is zero, too short or too long must end the search
  // without a match.
  const KeyCase cases[] = {
      {"av1 new sequence", 99, {0x08, 0x00}, true},
      {"av1 continued", 99, {0x88, 0x00}, false},
      {"av1 one byte", 99, {0x08}, false},
      {"h265 idr", 101, {19 << 1, 1}, true},
      {"h265 cra", 101, {21 << 1, 1}, true},
      {"h265 trail", 101, {1 << 1, 1}, false},
      {"h265 fu start idr", 101, {49 << 1, 1, 0x80 | 19}, true},
      {"h265 fu middle idr", 101, {49 << 1, 1, 19}, false},
      {"h265 ap with irap", 101, {48 << 1, 1, 0, 2, 1 << 1, 1, 0, 3, 20 << 1, 1, 0}, true},
      {"h265 ap unit too long", 101, {48 << 1, 1, 0, 9, 20 << 1, 1}, false},
      {"h265 ap unit too short", 101, {48 << 1, 1, 0, 1, 20 << 1, 1}, false},
      {"h264 idr", 96, {0x65, 0}, true},
      {"h264 non idr", 96, {0x41, 0}, false},
      {"h264 fu-a start idr", 96, {0x7C, 0x85}, true},
      {"h264 fu-a end idr", 96, {0x7C, 0x45}, false},
      {"h264 stap-a with idr", 96, {0x18, 0, 2, 0x67, 0, 0, 2, 0x65, 0}, true},
      {"h264 stap-a without idr", 96, {0x18, 0, 2, 0x67, 0, 0, 2, 0x68, 0}, false},
      {"h264 stap-a zero unit", 96, {0x18, 0, 0, 0, 2, 0x65, 0}, false},
      {"no payload", 96, {}, false},
  };
  for (const auto& c : cases) {
    Bytes b = RtpHeader(kSsrc, 1, c.pt);
    b.insert(b.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(web_rtp::IsKeyFramePacket(b.data(), b.size()), c.key) << c.name;
  }
  // The payload starts after CSRCs and the extension block.
  Bytes b = RtpHeader(kSsrc, 1, 96);
  // 0x91 is version 2 with the extension bit and a CSRC count of one, so the payload moves from
  // byte 12 to byte 24: 4 bytes of CSRC and 8 of extension.
  b[0] = 0x91;
  Put32(b, 7);
  // The three data bytes of the extension are 0x65, the H.264 IDR value. A parser that looked for
  // the payload too early would report a key frame here, while the real payload byte is 0x41.
  const Bytes ext{0xBE, 0xDE, 0, 1, 0x32, 0x65, 0x65, 0x65, 0x41};
  b.insert(b.end(), ext.begin(), ext.end());
  EXPECT_FALSE(web_rtp::IsKeyFramePacket(b.data(), b.size()));
  b.back() = 0x65;
  EXPECT_TRUE(web_rtp::IsKeyFramePacket(b.data(), b.size()));
  // 20 bytes end right after the extension's own 4-byte header, which still announces one more
  // word.
  b.resize(20);
  EXPECT_FALSE(web_rtp::IsKeyFramePacket(b.data(), b.size())) << "too short for its extension";
}

TEST(WebMediaHandlerKeyFrameTest, AbsSendTimeIsSixBitSecondsAndEighteenBitFraction) {
  // The value is seconds times 2^18, kept to 24 bits: 1.5 x 262144 = 393216 = 0x060000.
  EXPECT_EQ(web_rtp::AbsSendTime(1500000), 0x060000u);
  EXPECT_EQ(web_rtp::AbsSendTime(64000000), 0u) << "wraps every 64 s";
  // One microsecond before the wrap the fraction is rounded down. Rounding up would give 0 and put
  // the stamp 64 s off.
  EXPECT_EQ(web_rtp::AbsSendTime(63999999), 0xFFFFFFu);
  EXPECT_EQ(web_rtp::AbsSendTime(250000), 0x010000u);
}

class WebMediaHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both streams start without a sender reporter. The round-trip test adds kSsrc again with one.
    handler_->AddStream(kSsrc, nullptr);
    handler_->AddStream(kOther, nullptr);
  }

  // One frame of `count` H.264 packets of `size` payload bytes from `seq`.
  rtc::message_vector Frame(uint32_t ssrc, uint16_t seq, bool key, int count = 1, size_t size = 100) {
    rtc::message_vector batch;
    for (int i = 0; i < count; ++i) {
      // Only the first packet of a key frame carries the IDR byte 0x65, the rest look like
      // ordinary slices. The cast lets the sequence number wrap from 65535 to 0.
      batch.push_back(Rtp(ssrc, static_cast<uint16_t>(seq + i), {static_cast<uint8_t>(key && i == 0 ? 0x65 : 0x41)}, size));
    }
    return batch;
  }
  // Sends the frame through the handler; returns what stayed in the batch.
  size_t Send(rtc::message_vector batch) {
    handler_->outgoing(batch, sink_.Fn());
    return batch.size();
  }
  void Rtcp(const Bytes& b) {
    // RTCP has to be marked as a Control message, since ToMessage() makes Binary ones by default.
    rtc::message_vector batch{ToMessage(b, rtc::Message::Control)};
    handler_->incoming(batch, nullptr);
  }
  // Worker rounds `step` ms apart.
  void Rounds(int count, int step = 5) {
    // The clock moves before each round. Rounds(1, 0) runs a round without letting time pass,
    // which lets pending work happen without changing a packet's age.
    for (int i = 0; i < count; ++i) {
      clock_.Advance(milliseconds(step));
      handler_->PaceRound();
    }
  }
  void Advance(int ms) { clock_.Advance(milliseconds(ms)); }

  // Has to be declared before handler_, whose initializer calls clock_.Source().
  FakeSteadyClock clock_;
  // The wall clock is constant, so each inserted send time is 0x060000 and whole packets can be
  // compared byte by byte.
  std::shared_ptr<WebMediaHandler> handler_ = std::make_shared<WebMediaHandler>(
      WebMediaHandler::Options{clock_.Source(), [] { return kWallUs; }, false});
  Sink sink_;
};

// Generic NACK: format 1 of type 205, 16 bytes long. Bit i of the mask asks for packet pid + i +
// 1, so pid 100 with mask 0x3 asks for 100, 101 and 102.
Bytes Nack(uint32_t ssrc, uint16_t pid, uint16_t mask) {
  Bytes b{0x81, 205};
  Put16(b, 3);
  Put32(b, 1);
  Put32(b, ssrc);
  Put16(b, pid);
  Put16(b, mask);
  return b;
}

// Picture loss indication: format 1 of type 206. It has no body after the two SSRCs, so the length
// field is 2 words beyond the first.
Bytes Pli(uint32_t ssrc) {
  Bytes b{0x81, 206};
  Put16(b, 2);
  Put32(b, 1);
  Put32(b, ssrc);
  return b;
}

// Full intra request: format 4 of type 206. The media SSRC field is zero because the targets stand
// in the 8-byte entries, so three targets give a length of 2 + 2 x 3 = 8.
Bytes Fir(const std::vector<uint32_t>& ssrcs) {
  Bytes b{0x84, 206};
  Put16(b, static_cast<uint16_t>(2 + 2 * ssrcs.size()));
  Put32(b, 1);
  Put32(b, 0);
  for (uint32_t s : ssrcs) {
    Put32(b, s);
    // The top byte is the command sequence number, here 1, and the other three are reserved.
    Put32(b, 0x01000000);
  }
  return b;
}

// REMB: format 15 of type 206. The exponent byte holds 6 bits of exponent and the top 2 bits of an
// 18-bit mantissa, so 0x28 with 1000 means 1000 << 10 = 1,024,000 bit/s.
Bytes Remb(const std::vector<uint32_t>& ssrcs, uint8_t exponent_byte, uint16_t mantissa_low) {
  Bytes b{0x8F, 206};
  Put16(b, static_cast<uint16_t>(4 + ssrcs.size()));
  Put32(b, 1);
  Put32(b, 0);
  b.insert(b.end(), {'R', 'E', 'M', 'B', static_cast<uint8_t>(ssrcs.size()), exponent_byte});
  Put16(b, mantissa_low);
  for (uint32_t s : ssrcs) Put32(b, s);
  return b;
}

// Receiver report with one block, 32 bytes in all. The cumulative loss is a signed 24-bit field:
// -3 is written as 0xFF, 0xFF, 0xFD. The last byte belongs to `dlsr`, which the padding cases
// overwrite.
Bytes Rr(uint32_t ssrc, int32_t lost, uint32_t seq, uint32_t lsr = 0, uint32_t dlsr = 0) {
  Bytes b{0x81, 201};
  Put16(b, 7);
  Put32(b, 1);
  Put32(b, ssrc);
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(lost >> 16));
  Put16(b, static_cast<uint16_t>(lost));
  Put32(b, seq);
  Put32(b, 0);
  Put32(b, lsr);
  Put32(b, dlsr);
  return b;
}

TEST_F(WebMediaHandlerTest, StreamsWaitForAKeyFrameAndBatchesKeepOnlyControl) {
  rtc::message_vector batch = Frame(kSsrc, 10, false);
  // The control message shows that the handler removes media without touching what else travels in
  // the batch.
  batch.push_back(ToMessage(Pli(kSsrc), rtc::Message::Control));
  EXPECT_EQ(Send(batch), 1u) << "only the control message goes on";
  EXPECT_EQ(handler_->queued_bytes(), 0u) << "a non-key first frame is dropped";
  EXPECT_TRUE(handler_->StreamState(kSsrc).waiting_for_key_frame);

  EXPECT_EQ(Send(Frame(0x99, 11, true)), 0u);
  EXPECT_EQ(handler_->queued_bytes(), 0u) << "unknown SSRC";

  EXPECT_EQ(Send(Frame(kSsrc, 11, true, 2)), 0u);
  const WebStreamState s = handler_->StreamState(kSsrc);
  EXPECT_FALSE(s.waiting_for_key_frame);
  EXPECT_FALSE(s.key_frame_requested);
  // 12 + 8 + 100 + 64 = 184 bytes for each packet, so 368 for this frame and 552 once the next one
  // joins it.
  EXPECT_EQ(handler_->queued_bytes(), 2u * (12 + 8 + 100 + 64)) << "extension inserted, 64 bytes overhead";
  EXPECT_EQ(Send(Frame(kSsrc, 13, false)), 0u);
  EXPECT_EQ(handler_->queued_bytes(), 3u * (12 + 8 + 100 + 64));

  handler_->Stop();
  EXPECT_EQ(handler_->queued_bytes(), 0u);
  // After Stop() the handler still takes media out of the batch but no longer queues it.
  EXPECT_EQ(Send(Frame(kSsrc, 14, true)), 0u);
  EXPECT_EQ(handler_->queued_bytes(), 0u);
  EXPECT_FALSE(handler_->AllowFrame(kSsrc));
}

TEST_F(WebMediaHandlerTest, OutgoingPacketsAreStampedAndRenumberedWithoutGaps) {
  // A packet that comes with its own extension block keeps it as it is.
  Bytes own = RtpHeader(kSsrc, 500, 96);
  // Sets the extension bit for the block added below. Its element 0x22 has id 2, while the
  // handler's own has id 3.
  own[0] |= 0x10;
  own.insert(own.end(), {0xBE, 0xDE, 0, 1, 0x22, 9, 9, 9, 0x65, 1, 2, 3});
  ASSERT_EQ(Send({ToMessage(own)}), 0u);
  Rounds(1, 10);
  ASSERT_EQ(sink_.size(), 1u);
  EXPECT_EQ(sink_.packets()[0], own) << "a foreign block is neither extended nor stamped";
  sink_.Clear();

  ASSERT_EQ(Send(Frame(kSsrc, 7000, true, 2)), 0u);
  Rounds(1, 10);
  // A frame too big for the window is dropped; the key frame after it
  // continues the numbering.
  ASSERT_EQ(Send(Frame(kSsrc, 7002, false, 100, 1000)), 0u);
  // The dropped frame is 100 x 1084 = 108,400 bytes, about 289 ms at 3 Mbit/s.
  ASSERT_TRUE(handler_->StreamState(kSsrc).waiting_for_key_frame);
  ASSERT_EQ(Send(Frame(kSsrc, 7102, true, 1)), 0u);
  Rounds(1, 10);
  const auto sent = sink_.packets();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    // The first packet kept its number 500 and set the base. Inputs 7000, 7001 and 7102 leave as
    // 501, 502 and 503, since the dropped 7002 to 7101 use up no numbers. A gap would look like
    // loss to the receiver.
    EXPECT_EQ(Seq(sent[i]), 501 + i) << i;
    EXPECT_EQ(sent[i][0] & 0x10, 0x10);
    // 0xBEDE and a length of one word open the block. 0x32 is id 3 with 3 data bytes, which hold
    // the fixed send time 0x060000.
    EXPECT_EQ(Bytes(sent[i].begin() + 12, sent[i].begin() + 20), (Bytes{0xBE, 0xDE, 0, 1, 0x32, 0x06, 0, 0}));
  }
}

TEST_F(WebMediaHandlerTest, OverflowHalvesTheScaleAndKeyFrameBudget) {
  // 800 kB key frames miss the 2 s window at 3 Mbit/s; 2 kB ones fit.
  struct Step {
    int advance_ms;
    bool big;
    double scale, budget;
    int count;
  };
  // A big frame is 800 x 1084 = 867,200 bytes, about 2.3 s at 3 Mbit/s. The third step comes 1100
  // ms after the first counted overflow, so it counts again. The scale stops at 0.125 while the
  // budget goes on falling to 0.25.
  const Step steps[] = {
      {0, true, 0.5, 1.0, 1},      // first overflow: counted, budget kept
      {500, true, 0.25, 1.0, 1},   // within 1 s of the cut: not counted
      {600, true, 0.125, 0.5, 2},  // second counted overflow halves the budget
      {1000, true, 0.125, 0.25, 3},
      {10, false, 1.0, 0.25, 0},   // an admitted key frame resets scale and count
  };
  uint16_t seq = 0;
  for (const auto& step : steps) {
    Advance(step.advance_ms);
    Send(Frame(kSsrc, seq, true, step.big ? 800 : 2, 1000));
    seq += 800;
    const WebStreamState s = handler_->StreamState(kSsrc);
    EXPECT_DOUBLE_EQ(s.overflow_scale, step.scale) << seq;
    EXPECT_DOUBLE_EQ(s.key_frame_budget, step.budget) << seq;
    EXPECT_EQ(s.overflow_count, step.count) << seq;
    EXPECT_EQ(s.waiting_for_key_frame, step.big);
  }
  const WebRateStats stats = handler_->GetStats(kSsrc);
  EXPECT_DOUBLE_EQ(stats.decode_scale, 1.0);
  // Admitting a key frame brought the scale back to 1.0 but not the budget, which has its own
  // recovery rule.
  EXPECT_DOUBLE_EQ(stats.key_frame_scale, 0.25);
}

TEST_F(WebMediaHandlerTest, KeyFrameBudgetRecoversOnlyWhenTheLinkIsClean) {
  handler_->AllowFrame(kSsrc);
  // The two overflows are 1000 ms apart, so both count and the second one halves the budget.
  for (int i = 0; i < 2; ++i) {
    Send(Frame(kSsrc, 0, true, 800, 1000));
    Advance(1000);
  }
  ASSERT_DOUBLE_EQ(handler_->StreamState(kSsrc).key_frame_budget, 0.5);
  Send(Frame(kSsrc, 0, true));
  const WebStreamState cut = handler_->StreamState(kSsrc);
  // Clean feedback keeps coming while the target climbs past 1.5x the cut.
  for (int i = 0; i < 60 && handler_->StreamState(kSsrc).key_frame_budget < 1; ++i) {
    handler_->OnBrowserReport(0, 100, 20, false, 3000000, 10, 5, 30);
    Rounds(1, 250);
    if (handler_->GetStats(0).target_bps <= 1.5 * cut.target_at_budget_cut) {
      ASSERT_DOUBLE_EQ(handler_->StreamState(kSsrc).key_frame_budget, 0.5) << "needs 1.5x the target at the cut";
    }
  }
  const WebStreamState recovered = handler_->StreamState(kSsrc);
  EXPECT_DOUBLE_EQ(recovered.key_frame_budget, 1.0);
  // The higher target is not enough by itself: more than 5 s must also lie between the cut and the
  // recovery.
  EXPECT_GT(recovered.last_budget_cut - cut.last_budget_cut, 5000);
  EXPECT_GT(handler_->GetStats(0).target_bps, 1.5 * cut.target_at_budget_cut);
}

TEST_F(WebMediaHandlerTest, LateMediaFlushesItsStreamAndLateRetransmissionsVanish) {
  // No round runs before the clock jumps, so all five packets are still queued when their
  // deadlines are judged.
  Send(Frame(kSsrc, 0, true, 1));
  Send(Frame(kSsrc, 1, false, 3));
  Send(Frame(kOther, 0, true, 1));
  Advance(260);  // past the non-key deadline, before the key frames'
  handler_->PaceRound();
  WebStreamState s = handler_->StreamState(kSsrc);
  EXPECT_TRUE(s.waiting_for_key_frame);
  EXPECT_DOUBLE_EQ(s.overflow_scale, 0.5);
  EXPECT_EQ(handler_->queued_bytes(), 0u);
  EXPECT_EQ(sink_.size(), 2u) << "both key frames go out";
  EXPECT_FALSE(handler_->StreamState(kOther).waiting_for_key_frame);
  // History counts 120 bytes for the one packet of kOther. The 64 bytes of overhead belong only to
  // the queue's count.
  EXPECT_EQ(handler_->history_bytes(), 12u + 8 + 100) << "the flushed stream's history is gone";
}

TEST_F(WebMediaHandlerTest, PacingFollowsTheTarget) {
  // 3 Mbit/s: 37,500 bytes per 100 ms, overhead included.
  const int64_t per_interval = 3000000 / 8 / 10;
  handler_->SetQueueWindowMs(1000);
  // 300 packets make 325,200 bytes, about 867 ms at 3 Mbit/s, which fits the 1000 ms window. Five
  // intervals use up about 187,500 of them, so the queue cannot run dry while the rate is
  // measured.
  for (int f = 0; f < 6; ++f) ASSERT_EQ(Send(Frame(kSsrc, static_cast<uint16_t>(f * 100), f == 0, 50, 1000)), 0u);
  ASSERT_EQ(handler_->queued_bytes(), 300u * (12 + 8 + 1000 + 64));
  const uint64_t packet = 12 + 8 + 1000 + 64;
  for (int interval = 0; interval < 5; ++interval) {
    const size_t before = sink_.size();
    Rounds(20, 5);
    const int64_t bytes = static_cast<int64_t>((sink_.size() - before) * packet);
    EXPECT_NEAR(bytes, per_interval, packet + 2400) << interval;
  }
  // Rounds more than 50 ms apart earn no more than 50 ms.
  handler_->PaceRound();
  const size_t before = sink_.size();
  Rounds(1, 400);
  EXPECT_LE((sink_.size() - before) * packet, 3750u + packet);
}

TEST_F(WebMediaHandlerTest, NackResendsTheStoredPacketWithinLimits) {
  Send(Frame(kSsrc, 100, true, 3));
  Rounds(1, 10);
  ASSERT_EQ(sink_.size(), 3u);
  const Bytes second = sink_.packets()[1];
  sink_.Clear();
  Rounds(2, 10);  // retransmission budget

  // `resent` counts the packets that leave in the round right after the NACK. The steps share one
  // history, so the order matters: 101 goes out at 0 ms, is refused at 10 ms and goes out again at
  // 40 ms.
  struct Step {
    int advance_ms;
    uint16_t pid, mask;
    size_t resent;
  };
  // Sent numbers are 100..102 (the first packet keeps its own).
  const Step steps[] = {
      {0, 101, 0, 1},       // first resend
      {10, 101, 0, 0},      // 10 ms later: below 30 ms
      {30, 100, 0x3, 3},    // 100 and by mask 101 and 102; 101's second resend
      {40, 101, 0, 0},      // resent twice already
      {0, 999, 0, 0},       // never sent
  };
  for (const auto& step : steps) {
    Advance(step.advance_ms);
    Rtcp(Nack(kSsrc, step.pid, step.mask));
    Rounds(1, 0);
    EXPECT_EQ(sink_.size(), step.resent) << step.pid << " +" << step.advance_ms;
    if (step.pid == 101 && step.resent == 1) { EXPECT_EQ(sink_.packets()[0], second) << "same number and stamp"; }
    sink_.Clear();
  }
  // kOther has sent nothing, so the number 101 must not be looked up in the history of kSsrc.
  Rtcp(Nack(kOther, 101, 0));
  Rounds(1, 0);
  EXPECT_EQ(sink_.size(), 0u) << "other stream";
}

TEST_F(WebMediaHandlerTest, ResendsOfOnePacketAreAnRttApart) {
  handler_->AllowFrame(kSsrc);
  // The browser report brings an RTT of 40 ms, above the 30 ms that separates resends in the test
  // before.
  ASSERT_TRUE(handler_->OnBrowserReport(0, 100, 40, false, 1000000, 10, 5, 30));
  Send(Frame(kSsrc, 100, true, 1));
  Rounds(3, 10);
  ASSERT_EQ(handler_->GetStats(0).rtt_ms, 40);
  sink_.Clear();
  // The NACKs come at 0, 10, 35 and 40 ms. The one at 35 ms is past 30 ms but still within the
  // RTT, so it proves that the longer gap is used.
  const std::pair<int, size_t> steps[] = {{0, 1}, {10, 0}, {25, 0}, {5, 1}};  // resends at 0 and 40 ms
  for (const auto& [advance, resent] : steps) {
    Advance(advance);
    Rtcp(Nack(kSsrc, 100, 0));
    Rounds(1, 0);
    EXPECT_EQ(sink_.size(), resent) << advance;
    sink_.Clear();
  }
}

TEST_F(WebMediaHandlerTest, NackForPacketsSentLongAgoIsIgnored) {
  Send(Frame(kSsrc, 100, true, 1));
  Rounds(1, 10);
  sink_.Clear();
  // The packet went out in the round before, so it is exactly 700 ms old when the NACK asks for
  // it.
  Advance(700);
  Rtcp(Nack(kSsrc, 100, 0));
  Rounds(1, 0);
  EXPECT_EQ(sink_.size(), 0u);
}

TEST_F(WebMediaHandlerTest, PliFirAndFrozenReportsAskForKeyFrames) {
  Send(Frame(kSsrc, 0, true));
  Send(Frame(kOther, 0, true));
  ASSERT_FALSE(handler_->StreamState(kSsrc).key_frame_requested);
  Rtcp(Pli(kSsrc));
  EXPECT_TRUE(handler_->StreamState(kSsrc).key_frame_requested);
  EXPECT_FALSE(handler_->StreamState(kOther).key_frame_requested);
  // Taking a request also clears it, and its time starts the 500 ms gap for the next one.
  EXPECT_TRUE(handler_->TakeKeyFrameRequest(kSsrc));
  Rtcp(Pli(kSsrc));
  Advance(499);
  // The refusal does not drop the request: the same PLI is still answered 1 ms later.
  EXPECT_FALSE(handler_->TakeKeyFrameRequest(kSsrc)) << "at most every 500 ms";
  Advance(1);
  EXPECT_TRUE(handler_->TakeKeyFrameRequest(kSsrc));
  EXPECT_FALSE(handler_->TakeKeyFrameRequest(kSsrc));

  // The unknown SSRC comes first to show that it is skipped and the entries after it are still
  // read.
  Rtcp(Fir({0x99, kOther, kSsrc}));
  EXPECT_TRUE(handler_->StreamState(kSsrc).key_frame_requested);
  EXPECT_TRUE(handler_->StreamState(kOther).key_frame_requested);
  EXPECT_FALSE(handler_->TakeKeyFrameRequest(0x99));

  Advance(600);
  ASSERT_TRUE(handler_->TakeKeyFrameRequest(kSsrc));
  EXPECT_TRUE(handler_->OnBrowserReport(0, 100, 20, true, 1000000, 10, 5, 30));
  EXPECT_TRUE(handler_->StreamState(kSsrc).key_frame_requested);
  Advance(600);
  ASSERT_TRUE(handler_->TakeKeyFrameRequest(kSsrc));
  // This frozen report comes 600 ms after the last one. That is enough for the 500 ms gap between
  // requests but not for the 2 s gap between frozen reports.
  handler_->OnBrowserReport(0, 100, 20, true, 1000000, 10, 5, 30);
  EXPECT_FALSE(handler_->StreamState(kSsrc).key_frame_requested) << "frozen reports at most every 2 s";
  EXPECT_FALSE(handler_->OnBrowserReport(-1, 100, 20, true, 1000000, 10, 5, 30));
}

TEST_F(WebMediaHandlerTest, RembSetsTheReceiverEstimate) {
  handler_->AllowFrame(kSsrc);
  struct Case {
    std::vector<uint32_t> ssrcs;
    uint8_t exponent_byte;
    uint16_t mantissa;
    int32_t remb;
  };
  // The first case sets the low bits of the exponent byte, so the mantissa is 0x10000 and the rate
  // 0x10000 << 1 = 131,072. Rates that do not fit 32 signed bits become 2147483647 instead of
  // wrapping to a small or negative limit.
  const Case cases[] = {
      {{kSsrc}, 0x04 | 0x01, 0x0000, 131072},       // exponent 1, mantissa 0x10000
      {{0x99, kOther}, 0x28, 1000, 1024000},        // exponent 10
      {{0x99}, 0x28, 2000, 1024000},                // unknown SSRCs only: unchanged
      {{kSsrc}, 0x7F, 0xFFFF, 2147483647},          // exponent 31 saturates
      {{kSsrc}, 0x28, 1000, 1024000},
      {{kSsrc}, 0x80, 1, 2147483647},               // exponent 32
  };
  for (const auto& c : cases) {
    Rtcp(Remb(c.ssrcs, c.exponent_byte, c.mantissa));
    // The stats are read after a round, which is when the new estimate shows up in them.
    Rounds(1);
    EXPECT_EQ(handler_->GetStats(0).remb_bps, c.remb) << int(c.exponent_byte);
  }
  Bytes none = Remb({kSsrc}, 0x28, 5);
  // Byte 16 is the SSRC count, right after the 12 header bytes and the four letters.
  none[16] = 0;
  Rtcp(none);
  Rounds(1);
  EXPECT_EQ(handler_->GetStats(0).remb_bps, 2147483647) << "a count of zero is ignored";
}

TEST_F(WebMediaHandlerTest, MalformedRtcpEndsTheParse) {
  Send(Frame(kSsrc, 0, true));
  // Each case puts a PLI behind the packet under test. A key-frame request then tells whether the
  // parser got past the first packet.
  struct Case {
    const char* name;
    Bytes first;
    bool reaches_pli;
  };
  // A report with the padding bit set whose last byte, the padding count, is `count`.
  const auto padded = [](uint8_t count) {
    // The report is 32 bytes long, so a padding count of 33 points before its start.
    Bytes report = Rr(kOther, 0, 5);
    report[0] |= 0x20;
    report.back() = count;
    return report;
  };
  Bytes long_length = Rr(kOther, 0, 5);
  // A length of 40 means 41 words or 164 bytes, while the whole message has 44.
  long_length[3] = 40;
  Bytes version1 = Rr(kOther, 0, 5);
  version1[0] = 0x41;
  const Case cases[] = {
      {"valid", Rr(kOther, 0, 5), true},
      {"padding", padded(4), true},
      {"zero padding", padded(0), false},
      {"padding beyond the packet", padded(33), false},
      {"length beyond the message", long_length, false},
      {"version 1", version1, false},
      {"unknown type", Bytes{0x80, 204, 0, 0}, true},
  };
  for (const auto& c : cases) {
    // The key frame clears the request that the case before may have left.
    Send(Frame(kSsrc, 0, true));
    ASSERT_FALSE(handler_->StreamState(kSsrc).key_frame_requested);
    Bytes compound = c.first;
    const Bytes pli = Pli(kSsrc);
    compound.insert(compound.end(), pli.begin(), pli.end());
    Rtcp(compound);
    EXPECT_EQ(handler_->StreamState(kSsrc).key_frame_requested, c.reaches_pli) << c.name;
  }
}

TEST_F(WebMediaHandlerTest, ReceiverReportsKeepABaselinePerStream) {
  struct Step {
    int32_t lost;
    uint32_t seq;
    uint32_t baseline;
    int64_t baseline_lost;
  };
  // The steps build on each other. After the rejected jump the next report, 1200, is again
  // measured from 1100, so one odd report does not spoil the baseline.
  const Step steps[] = {
      {2, 1000, 1000, 2},     // first report sets the baseline
      {5, 1100, 1100, 5},     // progress
      {5, 1100, 1100, 5},     // no progress
      {9, 3000000, 1100, 5},  // a jump beyond 1,000,000: RTT only
      {-3, 1200, 1200, -3},   // signed 24-bit loss
  };
  for (const auto& step : steps) {
    Rtcp(Rr(kSsrc, step.lost, step.seq));
    const WebStreamState s = handler_->StreamState(kSsrc);
    EXPECT_TRUE(s.has_report_baseline);
    EXPECT_EQ(s.baseline_sequence, step.baseline) << step.seq;
    EXPECT_EQ(s.baseline_lost, step.baseline_lost) << step.seq;
  }
  EXPECT_FALSE(handler_->StreamState(kOther).has_report_baseline);
}

TEST_F(WebMediaHandlerTest, SenderReportTimesGiveTheRoundTrip) {
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "cname", 96, 90000);
  auto reporter = std::make_shared<rtc::RtcpSrReporter>(config, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  });
  // Adding the same SSRC again gives the stream its reporter.
  handler_->AddStream(kSsrc, reporter);
  handler_->AllowFrame(kSsrc);
  Send(Frame(kSsrc, 0, true));
  Rounds(1, 10);
  const auto sent = sink_.packets();
  ASSERT_EQ(sent.size(), 2u) << "the packet, then the first sender report";
  ASSERT_EQ(sent[1][1], 200);
  // Bytes 10 to 13 are the middle 32 bits of the 64-bit NTP time, the form in which a receiver
  // report returns it as its last SR.
  const uint32_t compact = static_cast<uint32_t>(sent[1][10]) << 24 | sent[1][11] << 16 | sent[1][12] << 8 | sent[1][13];
  ASSERT_EQ(handler_->StreamState(kSsrc).sender_report_times.size(), 1u);

  // The delay field counts 1/65536 s, so 65536 is one second. 1100 ms since the sender report
  // minus 1000 ms held by the receiver leaves 100 ms.
  Advance(1100);
  Rtcp(Rr(kSsrc, 0, 10, compact, 65536));
  Rounds(1, 0);
  EXPECT_EQ(handler_->GetStats(0).rtt_ms, 100);
  Rtcp(Rr(kSsrc, 0, 20, compact + 1, 65536));
  Rounds(1, 0);
  EXPECT_EQ(handler_->GetStats(0).rtt_ms, 100) << "an unknown last-SR gives no RTT";
}

TEST_F(WebMediaHandlerTest, AudioBudgetAndStatsPerStream) {
  EXPECT_FALSE(handler_->ConsumeAudioBudget(100));
  Rounds(1, 50);  // 96 kbit/s x 50 ms = 600 bytes
  // Each call costs 76 bytes more than its argument, so this one takes 176 of the 600.
  EXPECT_TRUE(handler_->ConsumeAudioBudget(100));
  EXPECT_TRUE(handler_->ConsumeAudioBudget(300));
  EXPECT_FALSE(handler_->ConsumeAudioBudget(100)) << "600 - 176 - 376 = 48 left";

  // 85 % of 3,000,000 is 2,550,000, and 96,000 of that goes to audio. Stream 0 stands for the
  // whole link.
  EXPECT_EQ(handler_->GetStats(0).video_bps, 2454000);
  EXPECT_EQ(handler_->GetStats(kSsrc).video_bps, 2454000) << "no active stream";
  handler_->AllowFrame(kSsrc);
  handler_->AllowFrame(kOther);
  EXPECT_EQ(handler_->GetStats(kSsrc).video_bps, handler_->GetStats(0).video_bps / 2);
  // After a second without AllowFrame(), kSsrc no longer counts as active, so the video rate is
  // not split any more.
  Advance(1000);
  handler_->AllowFrame(kOther);
  EXPECT_EQ(handler_->GetStats(kSsrc).video_bps, handler_->GetStats(0).video_bps);
  EXPECT_FALSE(handler_->AllowFrame(0x99));
}

TEST_F(WebMediaHandlerTest, QueueDelayGatesFramesAndWindowIsClamped) {
  EXPECT_TRUE(handler_->AllowFrame(kSsrc));
  Send(Frame(kSsrc, 0, true, 10, 1000));  // 10.8 kB: about 29 ms at 3 Mbit/s
  // 10 x 1084 x 8 bits at 3 Mbit/s take 28.9 ms, cut to whole milliseconds.
  EXPECT_EQ(handler_->QueueDelayMs(), 28);
  EXPECT_TRUE(handler_->AllowFrame(kSsrc));
  Advance(60);
  // The delay is the larger of the head's wait and the backlog, not the sum, which would be 88.
  EXPECT_EQ(handler_->QueueDelayMs(), 60) << "the head's wait counts";
  EXPECT_FALSE(handler_->AllowFrame(kSsrc));
  // 144 ms of queue fits the window of 100 ms raised to 250 ms.
  handler_->SetQueueWindowMs(100);
  Send(Frame(kSsrc, 10, false, 40, 1000));
  EXPECT_FALSE(handler_->StreamState(kSsrc).waiting_for_key_frame);
  // 1011 ms does not fit 5000 ms cut to 1000 ms.
  handler_->SetQueueWindowMs(5000);
  Send(Frame(kSsrc, 50, false, 300, 1000));
  EXPECT_TRUE(handler_->StreamState(kSsrc).waiting_for_key_frame);
}

TEST_F(WebMediaHandlerTest, ThrowingSendMakesTheStreamWaitWithoutScaling) {
  Send(Frame(kSsrc, 0, true, 2));
  sink_.SetThrowing(true);
  Rounds(1, 10);
  const WebStreamState s = handler_->StreamState(kSsrc);
  EXPECT_TRUE(s.waiting_for_key_frame);
  // A failed send says nothing about the link's capacity, so the picture scale stays as it is,
  // unlike after an overflow.
  EXPECT_DOUBLE_EQ(s.overflow_scale, 1.0);
  EXPECT_EQ(handler_->queued_bytes(), 0u);
}

TEST(WebMediaHandlerWorkerTest, TheWorkerPacesOnItsOwn) {
  // Declared before the handler so that it is destroyed after it, as the worker may still call
  // into the sink.
  Sink sink;
  auto handler = std::make_shared<WebMediaHandler>();
  handler->AddStream(kSsrc, nullptr);
  rtc::message_vector batch;
  for (int i = 0; i < 20; ++i) batch.push_back(Rtp(kSsrc, static_cast<uint16_t>(i), {0x65}, 1000));
  handler->outgoing(batch, sink.Fn());
  // 20 packets need about 58 ms at 3 Mbit/s, so the 3 s limit only matters on a stalled machine.
  EXPECT_TRUE(brennvale::testing::WaitUntil(milliseconds(3000), [&] { return sink.size() == 20; }));
  handler->Stop();
  rtc::message_vector late{Rtp(kSsrc, 20, {0x65}, 1000)};
  handler->outgoing(late, sink.Fn());
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(handler->queued_bytes(), 0u);
}

}  // namespace
}  // namespace sorvane
