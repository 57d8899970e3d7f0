// Two sessions in two network namespaces, routed through a third that
// impairs the link the way a bad network does: delay, jitter, packets held
// back behind later ones, duplicates (our TUN router) and random loss (an
// nftables rule). What the receiver delivers must be byte for byte the
// frames the encoder sent, repaired by retransmission or FEC, or else
// skipped up to a key frame after a FIR; nothing corrupted, few FIRs. On a
// link a token bucket limits instead, the encoder's output follows the limit.
// Datagrams the sender's own kernel refuses (a firewall's output rule) are
// lost ones too: the handshake and the stream outlast them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/testing/synthetic_picture.h"
#include "channels/video_channel_receive.h"
#include "common/testing/log_capture.h"
#include "channels/video_channel_send.h"
#include "ice/testing/network_namespace.h"
#include "testing/delayed_forwarding.h"
#include "testing/text_pattern.h"
#include "testing/wait_until.h"
#include "transport/ice_transport.h"
#include "transport/session_description.h"
#include "transport/stream_channel_factory.h"
#include "transport/testing/sending_thread.h"
#include "transport/testing/signal_worker.h"
#include "transport/testing/signalled_pair.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;
using brennvale::testing::TextPattern;

uint64_t Fnv1a(const uint8_t* data, size_t size) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  return hash ^ size;
}

// Encoded frames as the sender's channel took them, and as the receiver's
// channel delivered them, by content.
struct FrameLedger {
  struct Sent {
    uint64_t hash;
    bool key;
    size_t size;
    std::chrono::steady_clock::time_point at;
    int32_t width;  // encoded
    int32_t height;
  };
  struct Delivered {
    uint64_t hash;
    std::chrono::steady_clock::time_point at;
    size_t size;
  };
  std::mutex mutex;
  std::vector<Sent> sent;
  std::vector<Delivered> delivered;
};

// The library's video send channel, noting each encoded frame it takes.
class NotingVideoChannelSend : public VideoChannelSend {
 public:
  NotingVideoChannelSend(const StreamChannelEnvironment& env, const std::string& label, FrameLedger* ledger)
      : VideoChannelSend(label, env.clock, env.ice_agent, env.io_statistics), ledger_(ledger) {}
  int SendVideo(const EncodedFrame& frame, uint32_t* rtp_timestamp_out) override {
    const int result = VideoChannelSend::SendVideo(frame, rtp_timestamp_out);
    if (result >= 0) {
      std::lock_guard lock(ledger_->mutex);
      ledger_->sent.push_back({Fnv1a(frame.buffer.data(), frame.size), frame.frame_type == kKeyFrameType,
                               static_cast<size_t>(frame.size), std::chrono::steady_clock::now(),
                               static_cast<int32_t>(frame.encoded_width), static_cast<int32_t>(frame.encoded_height)});
    }
    return result;
  }

 private:
  FrameLedger* const ledger_;
};

// The library's channels, with the video ones noting their frames in the
// ledger; the receive channel is kept for its counters.
class NotingChannelFactory : public StreamChannelFactory {
 public:
  explicit NotingChannelFactory(FrameLedger* ledger) : ledger_(ledger) {}

  std::shared_ptr<MediaChannel> MakeVideoSend(const StreamChannelEnvironment& env, const std::string& label) override {
    return std::make_shared<NotingVideoChannelSend>(env, label, ledger_);
  }
  std::shared_ptr<MediaChannel> MakeAudioSend(const StreamChannelEnvironment& env, const std::string& label) override {
    return base_->MakeAudioSend(env, label);
  }
  std::shared_ptr<MediaChannel> MakeDataSend(const StreamChannelEnvironment& env, const std::string& label,
                                             bool reliable) override {
    return base_->MakeDataSend(env, label, reliable);
  }
  std::shared_ptr<MediaChannel> MakeVideoReceive(const StreamChannelEnvironment& env, const std::string& label,
                                                 uint32_t ssrc, uint32_t rtx_ssrc, VideoFrameSink frame_sink,
                                                 VideoAdmissionCheck admission) override {
    auto noting_sink = [ledger = ledger_, frame_sink = std::move(frame_sink)](std::unique_ptr<ReceivedFrame> frame) {
      {
        std::lock_guard lock(ledger->mutex);
        // H.264 frames come with the payload header byte the packetizer put
        // in front (single packet or fragments); the encoder's bytes follow.
        const uint8_t* bytes = frame->buffer.data();
        const bool headed = frame->size > 0 && ((bytes[0] & 0x1f) == 1 || (bytes[0] & 0x1f) == 28);
        ledger->delivered.push_back({headed ? Fnv1a(bytes + 1, frame->size - 1) : 0, std::chrono::steady_clock::now(),
                                     static_cast<size_t>(frame->size)});
      }
      frame_sink(std::move(frame));
    };
    auto channel = base_->MakeVideoReceive(env, label, ssrc, rtx_ssrc, std::move(noting_sink), std::move(admission));
    std::lock_guard lock(mutex_);
    video_receive_ = std::dynamic_pointer_cast<VideoChannelReceive>(channel);
    return channel;
  }
  std::shared_ptr<MediaChannel> MakeAudioReceive(const StreamChannelEnvironment& env, const std::string& label,
                                                 uint32_t ssrc, AudioPacketSink sink) override {
    return base_->MakeAudioReceive(env, label, ssrc, std::move(sink));
  }
  std::shared_ptr<MediaChannel> MakeDataReceive(const StreamChannelEnvironment& env, const std::string& label,
                                                uint32_t ssrc, DataMessageSink sink, bool reliable) override {
    return base_->MakeDataReceive(env, label, ssrc, std::move(sink), reliable);
  }
  void InitializeVideoSend(MediaChannel& channel, rtp::PAYLOAD_TYPE type, std::shared_ptr<PacedSender> pacer,
                           bool rtx_enabled) override {
    base_->InitializeVideoSend(channel, type, std::move(pacer), rtx_enabled);
  }
  void ResetVideoSendState(MediaChannel& channel) override { base_->ResetVideoSendState(channel); }

  // The receiver's counters; all zero before the stream exists.
  VideoReceiverCounters receiver_counters() {
    std::lock_guard lock(mutex_);
    if (!video_receive_ || !video_receive_->receiver()) return {};
    return video_receive_->receiver()->counters();
  }

 private:
  const std::shared_ptr<StreamChannelFactory> base_ = DefaultStreamChannelFactory();
  FrameLedger* const ledger_;
  std::mutex mutex_;
  std::shared_ptr<VideoChannelReceive> video_receive_;
};

// RTP and RTCP the router saw, by kind: RTCP travels in clear, and the
// RTP header stays readable under SRTP.
struct Capture {
  std::atomic<uint64_t> nack{0};
  std::atomic<uint64_t> fir{0};
  std::atomic<uint64_t> congestion_feedback{0};  // RFC 8888
  std::atomic<uint64_t> rtx{0};
  std::atomic<uint64_t> fec{0};
  std::atomic<uint64_t> media{0};
  // The SSRCs seen with each RTP payload type from the sender (10.115.1.2).
  std::mutex ssrcs_mutex;
  std::map<int, std::set<uint32_t>> ssrcs;

  std::map<int, std::set<uint32_t>> ssrcs_by_type() {
    std::lock_guard lock(ssrcs_mutex);
    return ssrcs;
  }

  void See(const uint8_t* ip, size_t size) {
    if (size < 20 || (ip[0] >> 4) != 4 || ip[9] != 17) return;
    const size_t header = (ip[0] & 0x0f) * 4u + 8;  // IPv4 and UDP
    if (size < header + 12) return;
    const uint8_t* packet = ip + header;
    const size_t length = size - header;
    if ((packet[0] >> 6) != 2) return;  // STUN, DTLS
    const uint8_t type = packet[1];
    if (type >= 200 && type <= 207) {
      // A compound packet: each part's length is in 32-bit words minus one.
      for (size_t at = 0; at + 4 <= length;) {
        const uint8_t format = packet[at] & 0x1f;
        const uint8_t part = packet[at + 1];
        if (part == 205 && format == 1) ++nack;
        if (part == 205 && format == 11) ++congestion_feedback;
        if (part == 206 && format == 4) ++fir;
        at += 4 * ((static_cast<size_t>(packet[at + 2]) << 8 | packet[at + 3]) + 1u);
      }
      return;
    }
    const int payload_type = type & 0x7f;
    if (ip[12] == 10 && ip[13] == 115 && ip[14] == 1 && ip[15] == 2) {
      const uint32_t ssrc = static_cast<uint32_t>(packet[8]) << 24 | static_cast<uint32_t>(packet[9]) << 16 |
                            static_cast<uint32_t>(packet[10]) << 8 | packet[11];
      std::lock_guard lock(ssrcs_mutex);
      ssrcs[payload_type].insert(ssrc);
    }
    if (payload_type == kRtxPayloadType) {
      ++rtx;
    } else if (payload_type == kFecPayloadType) {
      ++fec;
    } else {
      ++media;
    }
  }
};

// Decoded pictures whose stamp and square do not match, and the blocks of
// sound and the messages that came with them.
struct PictureCheck {
  std::atomic<int> decoded{0};
  std::atomic<int> bad{0};
  std::atomic<int> sound{0};
  std::atomic<int> messages{0};
  static void OnSound(const char*, size_t, const char*, size_t, const char*, size_t, void* user_data) {
    ++static_cast<PictureCheck*>(user_data)->sound;
  }
  static void OnMessage(const char*, size_t, const char*, size_t, const char*, size_t, void* user_data) {
    ++static_cast<PictureCheck*>(user_data)->messages;
  }
  static void OnFrame(const SorvaneDecodedVideoFrame* frame, const char*, size_t, const char*, size_t,
                      void* user_data) {
    auto* self = static_cast<PictureCheck*>(user_data);
    ++self->decoded;
    if (!frame || !frame->data ||
        !testing::CheckSyntheticPicture(frame->data, frame->size, static_cast<uint32_t>(frame->width),
                                        static_cast<uint32_t>(frame->height))
             .ok) {
      ++self->bad;
    }
  }
};

// The two sessions of these tests, each in its namespace and signalling
// through a worker the way the connection does: video from the sender to
// the receiver, whose decoded pictures are checked, and both video channels
// noting their frames.
struct RoutedSessions : testing::SignalledPair {
  RoutedSessions(const NetworkNamespace& sender_ns, const NetworkNamespace& receiver_ns) {
    auto environment = [](std::shared_ptr<StreamChannelFactory> factory) {
      IceTransportEnvironment out;
      out.agent.allow_upnp = false;
      out.channel_factory = std::move(factory);
      return out;
    };
    Make(sender_ns, receiver_ns, "tx-routed", environment(sender_factory), environment(receiver_factory));
    IceTransport::MediaCallbacks media;
    media.video_frame = &PictureCheck::OnFrame;
    media.audio_frame = &PictureCheck::OnSound;
    media.data = &PictureCheck::OnMessage;
    media.user_data = &pictures;
    two->SetMediaCallbacks(media);
  }
  ~RoutedSessions() { Release(); }

  // Both initialised in their namespaces, the offer sent and both secure;
  // with `sound_and_keys` the sending thread's "mic" and "keyboard" too.
  void Connect(const IceTransportSettings& settings = {}, bool sound_and_keys = false) {
    IceServerConfiguration config;
    config.id = "routed";
    config.expires = static_cast<int64_t>(std::time(nullptr)) + 3600;
    SignalledPair::Connect(settings, config, [sound_and_keys](IceTransport& transport) {
      transport.AddLocalVideoStream("screen");
      if (!sound_and_keys) return;
      transport.AddLocalAudioStream("mic", 0);
      transport.AddLocalDataStream("keyboard", true);
    });
  }

  FrameLedger sent_ledger;
  FrameLedger received_ledger;
  PictureCheck pictures;
  const std::shared_ptr<NotingChannelFactory> sender_factory = std::make_shared<NotingChannelFactory>(&sent_ledger);
  const std::shared_ptr<NotingChannelFactory> receiver_factory =
      std::make_shared<NotingChannelFactory>(&received_ledger);
};

struct LossCase {
  const char* name;
  int loss_per_mille;
  double min_delivered;  // share of the frames sent that arrive intact
  // Long enough for the FIRs counted to give a rate a minute.
  std::chrono::seconds sending;
};

void PrintTo(const LossCase& row, std::ostream* out) { *out << row.name; }

// Sender and receiver namespaces routed through a third: 10.115.1.0/24 on
// the router's wan0 to the sender, 10.115.2.0/24 on wan1 to the receiver.
struct RoutedNamespaces {
  void Make() {
    sender_ns = std::make_unique<NetworkNamespace>("svlsa");
    router_ns = std::make_unique<NetworkNamespace>("svlsr");
    receiver_ns = std::make_unique<NetworkNamespace>("svlsb");
    ASSERT_TRUE(sender_ns->ok() && router_ns->ok() && receiver_ns->ok());
    ASSERT_TRUE(brennvale::testing::RouteThrough(*router_ns, *sender_ns, *receiver_ns, 115));
  }

  std::unique_ptr<NetworkNamespace> sender_ns;
  std::unique_ptr<NetworkNamespace> router_ns;
  std::unique_ptr<NetworkNamespace> receiver_ns;
};

// The three namespaces, made for each test (skipped where the kernel has none).
class RoutedNamespacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = testing::NamespaceSupportProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    ASSERT_NO_FATAL_FAILURE(namespaces_.Make());
  }

  RoutedNamespaces namespaces_;
};

class IceTransportLossyNetnsTest : public RoutedNamespacesTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  // The row's length of video over the impaired link, then the checks.
  void RunLink();
};

void IceTransportLossyNetnsTest::RunLink() {
  const LossCase& row = GetParam();
  Capture capture;
  brennvale::testing::LinkImpairment impairment;
  // 12 ms each way: a 24-32 ms round trip. Below 35 ms the receiver gives a
  // missing packet 175 ms before its soft FIR, which four repair rounds fit
  // into here; at 35 ms and above only three fit.
  impairment.delay = 12ms;
  impairment.jitter = 4ms;
  impairment.reorder = 0.01;
  impairment.reorder_hold = 10ms;
  impairment.duplicate = 0.01;
  impairment.seed = static_cast<uint32_t>(row.loss_per_mille);
  impairment.observer = [&capture](const uint8_t* packet, size_t size) { capture.See(packet, size); };
  brennvale::testing::DelayedForwarding link(*namespaces_.router_ns, {"wan0", "wan1"}, impairment);
  ASSERT_TRUE(link.ok());

  RoutedSessions sessions(*namespaces_.sender_ns, *namespaces_.receiver_ns);
  ASSERT_NO_FATAL_FAILURE(sessions.Connect());
  FrameLedger& sent_ledger = sessions.sent_ledger;
  FrameLedger& received_ledger = sessions.received_ledger;
  const std::shared_ptr<IceTransport>& sender = sessions.one;
  PictureCheck& pictures = sessions.pictures;

  // Loss on the packets coming back out of the router's device, so each
  // routed packet meets the rule once.
  ASSERT_TRUE(namespaces_.router_ns->Nft("table ip randomloss {\n"
                              "  chain forward {\n"
                              "    type filter hook forward priority 0; policy accept;\n"
                              "    iifname \"" + std::string(brennvale::testing::kDelayedForwardingDevice) +
                              "\" meta l4proto udp numgen random mod 1000 < " + std::to_string(row.loss_per_mille) +
                              " counter drop\n"
                              "  }\n"
                              "}\n"));
  const auto started = std::chrono::steady_clock::now();
  {
    testing::SendingOptions options;
    options.audio = false;
    options.data = false;
    testing::SendingThread thread(sender, options);
    std::this_thread::sleep_for(row.sending);  // the length of the run, not a wait for an effect
    thread.Finish(0);
  }
  // The last frames sent are repaired or given up within moments.
  auto settled = [&] {
    std::scoped_lock lock(sent_ledger.mutex, received_ledger.mutex);
    return !sent_ledger.sent.empty() && !received_ledger.delivered.empty() &&
           received_ledger.delivered.back().hash == sent_ledger.sent.back().hash;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 3s;
       !settled() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  const VideoReceiverCounters counters = sessions.receiver_factory->receiver_counters();
  const std::string sender_description = sender->local_description();
  const std::vector<std::string> sender_states = sessions.one_states.states();
  const std::vector<std::string> receiver_states = sessions.two_states.states();
  sessions.Destroy();

  std::vector<FrameLedger::Sent> sent;
  std::vector<FrameLedger::Delivered> delivered;
  {
    std::scoped_lock lock(sent_ledger.mutex, received_ledger.mutex);
    sent = sent_ledger.sent;
    delivered = received_ledger.delivered;
  }
  // Enough frames for the share to mean something, even on a loaded machine.
  ASSERT_GT(sent.size(), 200u);
  // Each delivered frame is one that was sent, in the order sent; after a
  // skipped frame the next one delivered is a key frame. (Equal frames, as
  // an encoder makes of a still picture, match the first one not yet used.)
  int corrupted = 0;
  int out_of_order = 0;
  int resumed_without_key = 0;
  size_t next = 0;
  size_t intact = 0;
  std::string skipped;  // the runs of sent frames never delivered, by index
  auto same = [](uint64_t hash) { return [hash](const FrameLedger::Sent& frame) { return frame.hash == hash; }; };
  for (const auto& [hash, at, size] : delivered) {
    const auto found = std::find_if(sent.begin() + static_cast<ptrdiff_t>(next), sent.end(), same(hash));
    if (found == sent.end()) {
      if (std::any_of(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(next), same(hash))) {
        ++out_of_order;
      } else {
        ++corrupted;
      }
      continue;
    }
    const size_t index = static_cast<size_t>(found - sent.begin());
    if (index > next) {
      skipped += " " + std::to_string(next) + (index - next > 1 ? "-" + std::to_string(index - 1) : "") +
                 (found->key ? "" : " (resumed at a delta frame)");
    }
    if (index > next && !found->key) ++resumed_without_key;
    next = index + 1;
    ++intact;
  }
  // Frames still on their way when the run ended are not counted as lost.
  const size_t counted = std::max<size_t>(next, 1);
  const double share = static_cast<double>(intact) / static_cast<double>(counted);
  char summary[1024];
  std::snprintf(
      summary, sizeof(summary),
      "%s: %zu of %zu frames intact (%.2f%%), %d decoded, rtx packets %llu, fec recovered %llu, nacks %llu, "
      "firs %llu (%.1f a minute); router: %llu held back, %llu duplicated; capture: nack %llu, fir %llu, "
      "ccfb %llu, rtx %llu, fec %llu, media %llu",
      row.name, intact, counted, 100.0 * share, pictures.decoded.load(),
      static_cast<unsigned long long>(counters.accepted_rtx_packets),
      static_cast<unsigned long long>(counters.fec_recovered_packets),
      static_cast<unsigned long long>(counters.nacks_sent), static_cast<unsigned long long>(counters.fir_sent),
      counters.fir_sent / minutes, static_cast<unsigned long long>(link.reordered()),
      static_cast<unsigned long long>(link.duplicated()), static_cast<unsigned long long>(capture.nack.load()),
      static_cast<unsigned long long>(capture.fir.load()),
      static_cast<unsigned long long>(capture.congestion_feedback.load()),
      static_cast<unsigned long long>(capture.rtx.load()), static_cast<unsigned long long>(capture.fec.load()),
      static_cast<unsigned long long>(capture.media.load()));
  // Why frames were lost and FIRs sent, in every failure message, so that a
  // cut log still tells it.
  const std::string reasons =
      "skipped frames:" + (skipped.empty() ? std::string(" none") : skipped) + "; " + std::to_string(sent.size()) +
      " sent, " + std::to_string(delivered.size()) + " delivered; receiver: hard timeouts " +
      std::to_string(counters.hard_timeouts) + ", soft stalls " + std::to_string(counters.soft_stalls) +
      ", soft FIRs " + std::to_string(counters.soft_fir_sent) + ", FIRs suppressed " +
      std::to_string(counters.fir_suppressed) + ", discarded frames " + std::to_string(counters.discarded_frames) +
      ", memory-bound drops " + std::to_string(counters.memory_bound_drops) + ", late rtx " +
      std::to_string(counters.late_rtx_packets) + ", obsolete packets " + std::to_string(counters.obsolete_packets) +
      ", admission stalls " + std::to_string(counters.admission_stalls) + "; sender states " +
      ::testing::PrintToString(sender_states) + ", receiver states " + ::testing::PrintToString(receiver_states);
  std::printf("%s\n%s\n", summary, reasons.c_str());
  SCOPED_TRACE(std::string(summary) + "\n" + reasons);
  // The link stays up through the run: a session that lost its pair would
  // pass on the few frames it sent before.
  for (const auto* states : {&sender_states, &receiver_states}) {
    EXPECT_EQ(std::count(states->begin(), states->end(), "failed"), 0);
    EXPECT_EQ(std::count(states->begin(), states->end(), "disconnected"), 0);
  }
  EXPECT_EQ(corrupted, 0);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(resumed_without_key, 0);
  EXPECT_EQ(pictures.bad.load(), 0);
  EXPECT_GE(pictures.decoded.load(), static_cast<int>(intact) * 9 / 10);
  // Loss was repaired by retransmission, seen in clear on the wire.
  EXPECT_GT(counters.accepted_rtx_packets, 0u);
  EXPECT_GT(capture.nack.load(), 0u);
  EXPECT_GT(capture.rtx.load(), 0u);
  EXPECT_GT(capture.congestion_feedback.load(), 0u);
  EXPECT_GT(link.reordered(), 0u);
  EXPECT_GT(link.duplicated(), 0u);
  if (counters.fir_sent > 0) {
    EXPECT_GT(capture.fir.load(), 0u);
  }
  // On the wire from the sender: media only as H.264 on the stream's SSRC,
  // both retransmissions and FEC repair packets on its retransmission SSRC,
  // and padding (95) on either.
  const auto group = TextPattern("a=ssrc-group:FID ([0-9]+) ([0-9]+)").Search(sender_description);
  ASSERT_TRUE(group);
  const uint32_t media_ssrc = static_cast<uint32_t>(std::stoul((*group)[1]));
  const uint32_t rtx_ssrc = static_cast<uint32_t>(std::stoul((*group)[2]));
  std::map<int, std::set<uint32_t>> seen = capture.ssrcs_by_type();
  const std::set<uint32_t> padding = seen[rtp::H264_PADDING];
  const std::set<uint32_t> stream_ssrcs{media_ssrc, rtx_ssrc};
  EXPECT_TRUE(std::includes(stream_ssrcs.begin(), stream_ssrcs.end(), padding.begin(), padding.end()))
      << ::testing::PrintToString(padding);
  seen.erase(rtp::H264_PADDING);
  const std::map<int, std::set<uint32_t>> expected = {
      {kH264PayloadType, {media_ssrc}}, {kRtxPayloadType, {rtx_ssrc}}, {kFecPayloadType, {rtx_ssrc}}};
  EXPECT_EQ(seen, expected);
  EXPECT_GE(share, row.min_delivered);
  EXPECT_LT(counters.fir_sent / minutes, 10.0);
}

constexpr LossCase kFivePercent{"FivePercent", 50, 0.99, 20s};
constexpr LossCase kFifteenPercent{"FifteenPercent", 150, 0.95, 40s};

std::string LossName(const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; }

TEST_P(IceTransportLossyNetnsTest, FramesArriveIntactOrSkipToAKeyFrame) { RunLink(); }

INSTANTIATE_TEST_SUITE_P(Loss, IceTransportLossyNetnsTest, ::testing::Values(kFivePercent, kFifteenPercent),
                         LossName);

// A link that a token bucket limits to 3 Mbit/s, then 800 kbit/s, then
// 3 Mbit/s again, under content that would take far more: the encoder's
// output follows the limit down within 5 s and back up within 45 s. The
// increase is at most 8 % a second: from the 470-850 kbit/s the low limit
// leaves, 14-21 s at best to 2.4 Mbit/s. Runs here took 17-28 s, some on CI
// machines more than 30 s. Each second prints the congestion controller's
// target, the encoder's output, the throughput and the 95th percentile of the
// frames' one-way delay.
class IceTransportLimitedLinkTest : public RoutedNamespacesTest {
 protected:
  // The bucket on the router's link toward the receiver.
  bool Limit(const char* verb, const char* rate) {
    return testing::RunCommand({"ip", "netns", "exec", namespaces_.router_ns->name(), "tc", "qdisc", verb, "dev",
                                "wan1", "root", "tbf", "rate", rate, "burst", "32kbit", "latency", "200ms"}) == 0;
  }

  // Eight seconds at the first limit, `drop_seconds` at the second, then up
  // to `rise_seconds` at the first again; with `bounds` the recovery and the
  // downgrade line are checked too.
  void RunLimits(int drop_seconds, int rise_seconds, bool bounds);
};

void IceTransportLimitedLinkTest::RunLimits(int drop_seconds, int rise_seconds, bool bounds) {
  using Clock = std::chrono::steady_clock;
  LogCapture log;
  brennvale::testing::DelayedForwarding link(*namespaces_.router_ns, {"wan0", "wan1"}, 10ms);
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(Limit("add", "3mbit"));
  RoutedSessions sessions(*namespaces_.sender_ns, *namespaces_.receiver_ns);
  // The encoder shares its bitrate among the frames it is told to expect:
  // the 30 fps the thread sends. Balanced degradation lets a low estimate
  // lower the resolution (the default keeps it).
  IceTransportSettings settings;
  settings.frame_rate = 30;
  settings.degradation_preference = kDegradationBalanced;
  ASSERT_NO_FATAL_FAILURE(sessions.Connect(settings));
  testing::SendingOptions options;
  options.audio = false;
  options.data = false;
  options.noise = true;
  options.width = 1280;
  options.height = 720;
  testing::SendingThread thread(sessions.one, options);

  struct Second {
    int64_t target_kbps;
    int64_t encoded_kbps;
    int64_t throughput_kbps;
    int64_t p95_delay_ms;
    int frames = 0;  // encoded in the second
    int32_t width = 0;  // the smallest of them
    int32_t height = 0;
  };
  // One second's figures from the ledgers; `sent_at` maps frames to when
  // the sender's channel took them.
  std::map<uint64_t, Clock::time_point> sent_at;
  size_t sent_seen = 0;
  size_t delivered_seen = 0;
  auto measure = [&] {
    Second second{sessions.one->controller() ? sessions.one->controller()->media_bitrate_bps() / 1000 : 0, 0, 0,
                  -1};
    std::vector<int64_t> delays;
    std::scoped_lock lock(sessions.sent_ledger.mutex, sessions.received_ledger.mutex);
    for (; sent_seen < sessions.sent_ledger.sent.size(); ++sent_seen) {
      const FrameLedger::Sent& frame = sessions.sent_ledger.sent[sent_seen];
      second.encoded_kbps += static_cast<int64_t>(frame.size) * 8 / 1000;
      ++second.frames;
      if (second.frames == 1 || int64_t{frame.width} * frame.height < int64_t{second.width} * second.height) {
        second.width = frame.width;
        second.height = frame.height;
      }
      sent_at.emplace(frame.hash, frame.at);
    }
    for (; delivered_seen < sessions.received_ledger.delivered.size(); ++delivered_seen) {
      const FrameLedger::Delivered& frame = sessions.received_ledger.delivered[delivered_seen];
      second.throughput_kbps += static_cast<int64_t>(frame.size) * 8 / 1000;
      if (const auto it = sent_at.find(frame.hash); it != sent_at.end()) {
        delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(frame.at - it->second).count());
      }
    }
    if (!delays.empty()) {
      std::sort(delays.begin(), delays.end());
      second.p95_delay_ms = delays[std::min(delays.size() - 1, delays.size() * 95 / 100)];
    }
    return second;
  };
  struct Phase {
    const char* rate;
    int seconds;  // at most
  };
  constexpr int kFallWithin = 5;
  int fell_after = -1;
  int rose_after = -1;
  bool downsized = false;  // frames encoded below the source size at the low limit
  auto next = Clock::now();
  int t = 0;
  for (const Phase& phase : {Phase{"3mbit", 8}, Phase{"800kbit", drop_seconds}, Phase{"3mbit", rise_seconds}}) {
    const bool first = t == 0;
    const bool drop = std::string(phase.rate) == "800kbit";
    if (!first) {
      ASSERT_TRUE(Limit("change", phase.rate));
    }
    for (int s = 1; s <= phase.seconds; ++s, ++t) {
      next += 1s;
      std::this_thread::sleep_until(next);  // the sampling period, not a wait for an effect
      const Second second = measure();
      std::printf(
          "t=%2ds limit=%-7s target=%5lld kbps encoded=%5lld kbps (%2d frames, down to %4dx%-4d) "
          "throughput=%5lld kbps p95_delay=%4lld ms resolution downgrades: bandwidth %d, adaptive %d\n",
                  t + 1, phase.rate, static_cast<long long>(second.target_kbps),
                  static_cast<long long>(second.encoded_kbps), second.frames, second.width, second.height,
                  static_cast<long long>(second.throughput_kbps),
                  static_cast<long long>(second.p95_delay_ms), log.Count("Bandwidth resolution downgrade"),
                  log.Count("Adaptive resolution downgrade"));
      if (drop && fell_after < 0 && second.encoded_kbps < 720) fell_after = s;
      if (drop && second.frames > 0 && int64_t{second.width} * second.height < int64_t{options.width} * options.height) {
        downsized = true;
      }
      if (!first && !drop && fell_after >= 0 && rose_after < 0 && second.encoded_kbps > 2400) {
        rose_after = s;
        break;
      }
    }
  }
  thread.Finish(0);
  sessions.Destroy();
  EXPECT_GE(fell_after, 1) << "the output never fell below 720 kbps at 800 kbit/s";
  EXPECT_LE(fell_after, kFallWithin);
  if (bounds) {
    EXPECT_GE(rose_after, 1) << "the output did not recover above 2.4 Mbps within " << rise_seconds << " s";
    // The bandwidth rule logs its downgrade; a key frame asked for at the
    // low limit is fitted to the bitrate at once, without a line, and then
    // holds the rule off for 5 s. Either lowers the size.
    EXPECT_TRUE(downsized) << "the resolution stayed " << options.width << "x" << options.height
                           << " at 800 kbit/s";
  }
}

TEST_F(IceTransportLimitedLinkTest, EncoderOutputFallsWithTheLimit) { RunLimits(8, 6, false); }

// A clean link that only a token bucket limits, routed by the kernel with
// no relay: the receiver's feedback comes back about as fast as packets go
// out, and each report still finds its packets recorded as sent. The
// congestion controller's target climbs to the link's rate, and neither of
// the feedback adapter's lookup complaints appears.
TEST_F(IceTransportLimitedLinkTest, FeedbackFindsItsPacketsSentAndTheEstimateReachesTheLinkRate) {
  using Clock = std::chrono::steady_clock;
  LogCapture log;
  // Well above the 2.5 Mbit/s the estimate starts from.
  ASSERT_TRUE(Limit("add", "8mbit"));
  RoutedSessions sessions(*namespaces_.sender_ns, *namespaces_.receiver_ns);
  IceTransportSettings settings;
  settings.frame_rate = 30;
  ASSERT_NO_FATAL_FAILURE(sessions.Connect(settings));
  testing::SendingOptions options;
  options.audio = false;
  options.data = false;
  options.noise = true;
  options.width = 1280;
  options.height = 720;
  testing::SendingThread thread(sessions.one, options);
  int64_t peak_bps = 0;
  auto next = Clock::now();
  for (int s = 1; s <= 30; ++s) {
    next += 1s;
    std::this_thread::sleep_until(next);  // the sampling period, not a wait for an effect
    const int64_t target = sessions.one->controller() ? sessions.one->controller()->media_bitrate_bps() : 0;
    peak_bps = std::max(peak_bps, target);
    std::printf("t=%2ds target=%5lld kbps\n", s, static_cast<long long>(target / 1000));
    if (peak_bps >= 6'400'000) break;
  }
  thread.Finish(0);
  sessions.Destroy();
  log.Sync();
  EXPECT_GE(peak_bps, 6'400'000) << "of the link's 8 Mbit/s";
  EXPECT_EQ(log.Count("Received feedback before packet was indicated as sent"), 0);
  EXPECT_EQ(log.Count("Failed to lookup send time"), 0);
}

// The bandwidth rule lowers the size only once the estimate has mapped to
// one size for 2 s, 5 s after the last resize; at 800 kbit/s the estimate
// swings across several sizes, so the low limit lasts long enough for that.
TEST_F(IceTransportLimitedLinkTest, EncoderOutputRecoversWithTheLimit) { RunLimits(20, 45, true); }

// A firewall's output rule in one namespace: the kernel refuses the matching
// datagrams that side sends (sendto fails with EPERM), and counts them.
class OutputRefusal {
 public:
  OutputRefusal(const NetworkNamespace& ns, const std::string& match) : ns_(ns) {
    installed_ = ns_.Nft("table inet refuse {\n"
                         "  counter refused {}\n"
                         "  chain output {\n"
                         "    type filter hook output priority 0; policy accept;\n"
                         "    " + match + " counter name \"refused\" drop\n"
                         "  }\n"
                         "}\n");
  }
  ~OutputRefusal() { Lift(); }
  OutputRefusal(const OutputRefusal&) = delete;
  OutputRefusal& operator=(const OutputRefusal&) = delete;

  bool installed() const { return installed_; }
  long refused() const { return installed_ ? ns_.NftCounterPackets("refuse", "refused") : lifted_count_; }
  // Removes the rule; what it refused.
  long Lift() {
    if (installed_) {
      lifted_count_ = ns_.NftCounterPackets("refuse", "refused");
      installed_ = !ns_.Nft("delete table inet refuse\n");
    }
    return lifted_count_;
  }

 private:
  const NetworkNamespace& ns_;
  bool installed_ = false;
  long lifted_count_ = -1;
};

class IceTransportRefusedSendNetnsTest : public RoutedNamespacesTest {};

// One side's DTLS datagrams are refused until its handshake has met three
// refusals: each is a flight lost on the way, and the handshake completes
// through its retransmissions, on either side.
TEST_F(IceTransportRefusedSendNetnsTest, TheHandshakeCompletesThroughRefusedFlights) {
  struct Side {
    const char* name;
    bool offerer;  // the controlling side, the DTLS client
  };
  for (const Side& side : {Side{"refused on the DTLS client", true}, Side{"refused on the DTLS server", false}}) {
    SCOPED_TRACE(side.name);
    LogCapture log;
    RoutedSessions sessions(*namespaces_.sender_ns, *namespaces_.receiver_ns);
    // A DTLS record starts with its content type, 20 to 63; STUN and RTP pass.
    OutputRefusal refusal(side.offerer ? *namespaces_.sender_ns : *namespaces_.receiver_ns,
                          "meta l4proto udp @th,64,8 20-63");
    ASSERT_TRUE(refusal.installed());
    long refused = -1;
    std::jthread lifter([&] {
      brennvale::testing::WaitUntil(15s, [&] { return refusal.refused() >= 3; }, 20ms);
      refused = refusal.Lift();
    });
    ASSERT_NO_FATAL_FAILURE(sessions.Connect());
    lifter.join();
    log.Sync();
    EXPECT_GE(refused, 3);
    for (auto* states : {&sessions.one_states, &sessions.two_states}) {
      const std::vector<std::string> seen = states->states();
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "failed"), 0) << ::testing::PrintToString(seen);
    }
    for (const char* failure : {"DTLS packet processing failed", "DTLS handshake start failed",
                                "DTLS handshake retransmission failed"}) {
      EXPECT_EQ(log.Count(failure), 0) << failure;
    }
  }
}

// Everything the sender sends is refused for 3 s in mid-stream. To the rate
// control that is loss: the receiver's feedback finds each refused packet
// sent (no lookup complaint), and the stream carries on after it with
// intact frames.
TEST_F(IceTransportRefusedSendNetnsTest, AStreamCarriesOnAfterItsSendsWereRefused) {
  LogCapture log;
  RoutedSessions sessions(*namespaces_.sender_ns, *namespaces_.receiver_ns);
  ASSERT_NO_FATAL_FAILURE(sessions.Connect({}, true));
  FrameLedger& sent_ledger = sessions.sent_ledger;
  FrameLedger& received_ledger = sessions.received_ledger;
  PictureCheck& arrivals = sessions.pictures;
  auto delivered = [&] {
    std::lock_guard lock(received_ledger.mutex);
    return received_ledger.delivered.size();
  };
  testing::SendingThread thread(sessions.one);  // video, sound and data
  ASSERT_TRUE(brennvale::testing::WaitUntil(10s, [&] {
    return delivered() >= 30 && arrivals.sound.load() > 0 && arrivals.messages.load() > 0;
  }));
  long refused = -1;
  {
    OutputRefusal refusal(*namespaces_.sender_ns, "meta l4proto udp");
    ASSERT_TRUE(refusal.installed());
    std::this_thread::sleep_for(3s);  // the length of the refusal, not a wait for an effect
    refused = refusal.Lift();
  }
  const size_t before = delivered();
  const int sound_before = arrivals.sound.load();
  const int messages_before = arrivals.messages.load();
  EXPECT_TRUE(brennvale::testing::WaitUntil(10s, [&] {
    return delivered() >= before + 60 && arrivals.sound.load() >= sound_before + 100 &&
           arrivals.messages.load() >= messages_before + 10;
  })) << delivered() - before << " frames, " << arrivals.sound.load() - sound_before << " blocks of sound and "
      << arrivals.messages.load() - messages_before << " messages after the refusal";
  thread.Finish(0);
  // The last frame sent arrives within moments.
  EXPECT_TRUE(brennvale::testing::WaitUntil(3s, [&] {
    std::scoped_lock lock(sent_ledger.mutex, received_ledger.mutex);
    return !sent_ledger.sent.empty() && !received_ledger.delivered.empty() &&
           received_ledger.delivered.back().hash == sent_ledger.sent.back().hash;
  }));
  const std::vector<std::string> sender_states = sessions.one_states.states();
  const std::vector<std::string> receiver_states = sessions.two_states.states();
  sessions.Destroy();
  log.Sync();
  EXPECT_GT(refused, 50);
  EXPECT_EQ(log.Count("Failed to lookup send time"), 0);
  for (const auto* states : {&sender_states, &receiver_states}) {
    EXPECT_EQ(std::count(states->begin(), states->end(), "failed"), 0) << ::testing::PrintToString(*states);
    EXPECT_EQ(std::count(states->begin(), states->end(), "disconnected"), 0) << ::testing::PrintToString(*states);
  }
  // Each frame delivered is one that was sent, and each picture decodes.
  std::scoped_lock lock(sent_ledger.mutex, received_ledger.mutex);
  for (const FrameLedger::Delivered& frame : received_ledger.delivered) {
    EXPECT_TRUE(std::any_of(sent_ledger.sent.begin(), sent_ledger.sent.end(),
                            [&](const FrameLedger::Sent& sent) { return sent.hash == frame.hash; }));
  }
  EXPECT_EQ(sessions.pictures.bad.load(), 0);
}

}  // namespace
}  // namespace sorvane
