// Frames through the video send channel, a lossy link made here, and the
// video receive channel: what comes out must be byte for byte what went in,
// recovered by RTX or FEC, or skipped to a key frame after a FIR.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "channels/testing/paced_link.h"
#include "channels/video_channel_receive.h"
#include "channels/video_channel_send.h"
#include "rtcp/common_header.h"
#include "rtcp/fir.h"
#include "rtcp/nack.h"
#include "transport/channel/testing/received_frames.h"

namespace sorvane {
namespace {

// One row of the table below, which fills these fields by position, so their order matters there.
// Loss, duplicate and reorder are probabilities drawn per datagram.
struct Scenario {
  const char* name;
  double loss;
  double duplicate;
  double reorder;
  bool rtx;
  bool fec;
  int frames;
  double min_delivered;  // share of frames that must arrive
};

// A frame numbered n: Annex B IDR or slice, the number, then a pattern.
std::vector<uint8_t> FrameBytes(uint32_t n, bool key) {
  // Seeding with the frame number makes size and content repeatable. Sizes run from 1500 to 7499
  // bytes, large enough that the frames are sent fragmented, which Check relies on.
  std::mt19937 rng(n);
  const size_t size = 1500 + rng() % 6000;
  std::vector<uint8_t> bytes = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  AppendU32(bytes, n);
  while (bytes.size() < size) bytes.push_back(static_cast<uint8_t>(rng()));
  return bytes;
}

// Joins a send and a receive channel in one process. Media goes from the pacer through OnWire,
// which damages the traffic, into the receiver; the receiver's RTCP comes back through OnRtcp
// without loss. Run feeds frames from the test thread, and Check afterwards compares what came out
// with what was recorded in sent_.
class LossyLoop {
 public:
  explicit LossyLoop(const Scenario& s)
      : scenario_(s), clock_(std::make_shared<SystemClock>()), link_(clock_), rng_(1234) {
    send_ = std::make_shared<VideoChannelSend>("screen", clock_, IcePath{}, nullptr);
    send_->SetFecEnabled(s.fec);
    send_->Initialize(rtp::H264, link_.pacer(), s.rtx);
    IcePath rtcp;
    rtcp.send = [this](const uint8_t* d, size_t n) { return OnRtcp(d, n); };
    rtcp.component_state = [] { return 5; };
    // Without RTX the receiver is given the media SSRC in place of a repair SSRC, the case in
    // which the test expects no NACK at all.
    const uint32_t rtx_ssrc = s.rtx ? send_->GetRtxSsrc() : send_->GetSsrc();
    receive_ = std::make_shared<VideoChannelReceive>("screen", send_->GetSsrc(), rtx_ssrc, clock_, rtcp, nullptr,
                                                     sink_.callback());
    receive_->SetFecEnabled(s.fec);
    receive_->Initialize(rtp::H264);
    link_.set_channel(send_.get());
    link_.set_on_wire([this](std::span<const uint8_t> bytes) { OnWire(bytes); });
    // Both ends are told a round trip of 20 ms up front, as this loop has no real network to
    // measure.
    send_->OnRttUpdate(20);
    receive_->OnRttUpdate(20);
    if (s.fec) {
      FecProtectionSettings settings;
      settings.version = 1;
      settings.protection_rate = 0.25;
      settings.fec_bitrate_bps = 20'000'000;
      settings.max_delay_ms = 60;
      // Applied on the pacer's queue, and before Run sends the first frame.
      link_.RunOnPacer([&] { send_->SetFecProtection(settings); });
    }
  }
  ~LossyLoop() {
    // The link stops first because its queue calls into both channels. The receiver goes before
    // the sender because its RTCP handler calls send_.
    link_.Stop();
    receive_->Destroy();
    send_->Destroy();
  }

  void Run() {
    for (uint32_t n = 0; n < static_cast<uint32_t>(scenario_.frames); ++n) {
      // The exchange takes the request and clears it in one step, so several FIRs between two
      // frames yield one key frame, and one arriving later is kept for the next frame.
      const bool key = n == 0 || fir_seen_.exchange(false);
      auto bytes = FrameBytes(n, key);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_[n] = bytes;
      }
      EncodedFrame frame;
      frame.SetPayload(bytes.data(), bytes.size());
      frame.frame_type = key ? kKeyFrameType : kDeltaFrameType;
      frame.capture_time_us = clock_->CurrentTimeUs();
      // A failed assertion here leaves Run only; the test body still goes on to Check.
      ASSERT_EQ(send_->SendVideo(frame, nullptr), 0);
      key_frames_sent_ += key;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the capture rate, not a wait for a result
    }
    // A datagram held back for reordering goes out now.
    link_.RunOnPacer([this] {
      // held_ belongs to the pacer's queue, hence the detour through RunOnPacer instead of
      // touching it from the test thread.
      if (!held_.empty()) Deliver(held_);
      held_.clear();
    });
    // Whatever can still be recovered arrives within the hard deadline.
    sink_.WaitForFrames(static_cast<size_t>(scenario_.frames), std::chrono::seconds(3));
  }

  // Every delivered frame, checked against what was sent.
  void Check() {
    // Missing frames are tolerated up to the scenario's share, but each frame that did arrive must
    // be one that was sent, complete and unaltered.
    const auto frames = sink_.frames();
    uint32_t previous = 0;
    bool first = true;
    size_t identical = 0;
    for (const auto& f : frames) {
      ASSERT_GT(f.size(), 9u);
      // 0x1C is 28, the FU-A type of H.264 over RTP.
      ASSERT_EQ(f[0], 0x1C) << "fragmented frames carry the FU type byte";
      // The output has one extra byte in front, so the number that follows the five bytes of start
      // code and NAL header sits at index 6, and the original begins at index 1.
      const uint32_t n = ReadU32(&f[6]);
      std::lock_guard<std::mutex> lock(mutex_);
      ASSERT_TRUE(sent_.count(n)) << scenario_.name << ": frame number " << n << " never sent";
      const auto& original = sent_[n];
      ASSERT_EQ(f.size(), original.size() + 1) << scenario_.name << " frame " << n;
      EXPECT_TRUE(std::equal(original.begin(), original.end(), f.begin() + 1)) << scenario_.name << " frame " << n;
      identical += std::equal(original.begin(), original.end(), f.begin() + 1);
      if (!first) {
        // Strictly greater, so a frame delivered twice fails here as well as one out of order.
        EXPECT_GT(n, previous) << "in order";
      }
      first = false;
      previous = n;
    }
    EXPECT_EQ(identical, frames.size()) << "no corrupted frame";
    // A share of 0.95 of 90 frames is 85.5, so at least 86 must arrive.
    EXPECT_GE(static_cast<double>(frames.size()), scenario_.min_delivered * scenario_.frames) << scenario_.name;
  }

  RtpVideoReceiver* receiver() { return receive_->receiver(); }
  size_t nacks() const { return nacks_.load(); }
  size_t firs() const { return firs_.load(); }
  size_t dropped() const { return dropped_.load(); }

 private:
  void OnWire(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    std::uniform_real_distribution<double> u(0, 1);
    // The link shows every datagram here, so retransmissions and repair packets are lost at the
    // same rate as first sendings.
    if (u(rng_) < scenario_.loss) {
      ++dropped_;
      return;
    }
    // A frame's last packet (the marker) is never held: nothing may follow
    // it for a whole frame interval, which would turn reordering into delay.
    const bool marker = copy.size() > 1 && (copy[1] & 0x80) != 0;
    // There is a single slot: while one datagram is held, no other is. With A held, the next
    // datagram B that is not lost goes out first, twice if duplicated, and then A.
    if (held_.empty() && !marker && u(rng_) < scenario_.reorder) {
      held_ = std::move(copy);  // goes out after the next datagram
      return;
    }
    Deliver(copy);
    if (u(rng_) < scenario_.duplicate) Deliver(copy);
    if (!held_.empty()) {
      Deliver(held_);
      held_.clear();
    }
  }
  void Deliver(const std::vector<uint8_t>& bytes) { receive_->OnReceiveRtpPacket(bytes.data(), bytes.size()); }

  int OnRtcp(const uint8_t* data, size_t size) {
    size_t offset = 0;
    CommonHeader header;
    // One buffer may hold several RTCP packets back to back; the walk ends at the first that does
    // not parse.
    while (offset < size && CommonHeader::Parse(&header, data + offset, size - offset)) {
      // Format 1 of transport feedback is the generic NACK, format 4 of payload feedback the FIR.
      if (header.packet_type == kRtcpTransportFeedback && header.count_or_format == 1) {
        webrtc::rtcp::Nack nack;
        if (nack.Parse(header)) {
          ++nacks_;
          send_->OnReceiveNack(nack.packet_ids());
        }
      } else if (header.packet_type == kRtcpPayloadFeedback && header.count_or_format == 4) {
        ++firs_;
        // Only a flag: Run turns it into a key frame when it makes the next frame, up to 33 ms
        // later.
        fir_seen_.store(true);
      }
      offset += header.packet_size();
    }
    return 0;
  }

  const Scenario scenario_;
  // Declared before link_, whose constructor takes the clock.
  std::shared_ptr<SystemClock> clock_;
  testing::PacedLink link_;
  std::shared_ptr<VideoChannelSend> send_;
  std::shared_ptr<VideoChannelReceive> receive_;
  testing::FrameSink sink_;
  std::mt19937 rng_;  // pacer queue only
  // The one datagram held back for reordering, empty when there is none; used on the pacer's queue
  // without a lock.
  std::vector<uint8_t> held_;
  // Guards sent_.
  std::mutex mutex_;
  std::map<uint32_t, std::vector<uint8_t>> sent_;
  std::atomic<size_t> nacks_{0}, firs_{0}, dropped_{0};
  std::atomic<bool> fir_seen_{false};
  int key_frames_sent_ = 0;
};

class VideoChannelLossTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(VideoChannelLossTest, FramesArriveByteIdenticalOrAreSkippedToAKeyFrame) {
  const Scenario& s = GetParam();
  LossyLoop loop(s);
  loop.Run();
  loop.Check();
  const VideoReceiverCounters c = loop.receiver()->counters();
  // The names below must match the table's; a row that matches none gets only the checks in Check.
  const std::string row = s.name;
  if (row == "clean") {
    EXPECT_EQ(c.accepted_rtx_packets, 0u);
    EXPECT_EQ(c.hard_timeouts, 0u);
    EXPECT_EQ(loop.firs(), 0u);
  }
  // A held datagram leaves a brief gap, so unlike the clean row this one makes no claim about RTX,
  // only that no frame ran into the hard timeout.
  if (row == "reorder_duplicate") {
    EXPECT_EQ(c.hard_timeouts, 0u);
    EXPECT_EQ(loop.firs(), 0u);
  }
  if (row == "rtx_5pct") {
    EXPECT_GT(loop.nacks(), 0u);
    EXPECT_GT(c.accepted_rtx_packets, 0u) << "recovered by retransmission";
    EXPECT_EQ(c.fec_recovered_packets, 0u);
  }
  // Either repair may fill a given gap, so only FEC, which the row before this could not use, is
  // required to have worked.
  if (row == "fec_rtx_5pct" || row == "fec_rtx_15pct") {
    EXPECT_GT(c.fec_recovered_packets, 0u) << "recovered by repair packets";
  }
  if (row == "no_repair_10pct") {
    EXPECT_EQ(loop.nacks(), 0u) << "no NACK without a repair SSRC";
    EXPECT_GT(loop.firs(), 0u) << "unrecoverable frames ask for a key frame";
    EXPECT_GT(c.discarded_frames, 0u);
  }
}

// The row's name also becomes the test's name, so it may hold only letters, digits and
// underscores. At 33 ms a frame, 90 frames take about three seconds.
INSTANTIATE_TEST_SUITE_P(Table, VideoChannelLossTest,
                         ::testing::Values(Scenario{"clean", 0, 0, 0, true, false, 45, 1.0},
                                           Scenario{"reorder_duplicate", 0, 0.05, 0.1, true, false, 45, 1.0},
                                           Scenario{"rtx_5pct", 0.05, 0.01, 0.02, true, false, 90, 0.95},
                                           Scenario{"fec_rtx_5pct", 0.05, 0, 0, true, true, 90, 0.95},
                                           Scenario{"fec_rtx_15pct", 0.15, 0.01, 0.02, true, true, 90, 0.90},
                                           // Without repair only whole frames get through, and how many
                                           // depends on the pacer's timing: one is enough to show the
                                           // key-frame path delivers.
                                           Scenario{"no_repair_10pct", 0.10, 0, 0, false, false, 60, 1.0 / 60}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane
