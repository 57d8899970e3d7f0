// The rtc layer against other WebRTC stacks running live: the system
// Chromium headless (testing/browser/peer_page.html through live_peer.mjs)
// and Debian's aiortc (testing/aiortc_peer.py live). ICE over loopback only;
// each child process is started, bounded and stopped by its test.
#include <opus/opus.h>
#include <wels/codec_api.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "datachannel/packetizer_av1.h"
#include "datachannel/packetizer_h26x.h"
#include "datachannel/peer_connection.h"
#include "datachannel/rtp_packetizer.h"
#include "datachannel/rtp_sr_reporter.h"
#include "datachannel/testing/av1_samples.h"
#include "datachannel/testing/live_peer.h"
#include "datachannel/testing/peer_judges.h"
#include "datachannel/testing/peer_pair.h"
#include "testing/wait_until.h"

namespace rtc {
namespace {

using brennvale::testing::WaitUntil;
using impl::testing::LoopbackConfiguration;
using rtc_testing::LivePeer;
using namespace std::chrono_literals;

constexpr auto kSignalTimeout = 30s;
// More than one SCTP DATA chunk can hold, as the chunk length field has 16 bits, so this size
// forces fragmentation and reassembly.
constexpr size_t kLargeMessage = 131102;

// Returns null after recording a failure. ASSERT macros cannot be used in a function that returns
// a value, so each caller has to assert on the pointer before using it.
std::unique_ptr<LivePeer> StartBrowser() {
  std::string error;
  auto peer = rtc_testing::StartBrowserPeer(BV_BROWSER_LIVE_PEER, &error);
  if (!peer) ADD_FAILURE() << error;
  return peer;
}

// Our offer, the peer's answer, candidates both ways.
void Offer(LivePeer& peer, PeerConnection& pc) {
  std::string error;
  // A failed ASSERT leaves only this function. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so
  // that the test stops as well.
  ASSERT_TRUE(rtc_testing::OfferTo(peer, pc, &error)) << error;
}

// Byte i is (i * 31 + seed) mod 256: seed 1 gives 1, 32, 63 and so on, with i = 9 wrapping from
// 280 to 24. As 31 is odd, the sequence repeats only every 256 bytes, so most misplaced fragments
// would be noticed.
binary Pattern(size_t size, int seed) {
  binary out(size);
  for (size_t i = 0; i < size; ++i) out[i] = std::byte(static_cast<uint8_t>(i * 31 + seed));
  return out;
}

// What a channel sends and what comes back to it.
struct EchoProbe {
  std::shared_ptr<DataChannel> channel;
  // Guards `received`, which the message handler appends to while the test body polls its size.
  std::mutex mutex;
  std::vector<message_variant> sent, received;
};

// Each channel sends text, a small binary message and a large one; every
// message must come back intact (in order on ordered channels).
void ExpectEchoes(std::vector<std::shared_ptr<DataChannel>> channels, size_t large) {
  // Held by pointer because each handler captures its probe's address, which must not move when
  // the vector grows; the mutex also makes a probe immovable.
  std::vector<std::unique_ptr<EchoProbe>> probes;
  for (auto& channel : channels) {
    auto probe = std::make_unique<EchoProbe>();
    probe->channel = channel;
    probe->channel->onMessage([p = probe.get()](message_variant message) {
      std::lock_guard lock(p->mutex);
      p->received.push_back(std::move(message));
    });
    probes.push_back(std::move(probe));
  }
  // Sending starts only after every channel has its handler, and nothing is collected until all
  // channels have sent, so the traffic of the channels overlaps.
  for (auto& probe : probes) {
    ASSERT_TRUE(WaitUntil(kSignalTimeout, [&] { return probe->channel->isOpen(); })) << probe->channel->label();
    std::lock_guard lock(probe->mutex);
    // The empty string matters: SCTP cannot carry a zero-length message, so data channels mark it
    // with a special payload identifier. It has to return as an empty text message, neither
    // dropped nor turned into binary.
    probe->sent = {std::string("hello over ") + probe->channel->label(), Pattern(1000, 1), std::string(""),
                   Pattern(large, 2)};
    for (const auto& message : probe->sent) ASSERT_TRUE(probe->channel->send(message));
  }
  for (auto& probe : probes) {
    SCOPED_TRACE(probe->channel->label());
    ASSERT_TRUE(WaitUntil(kSignalTimeout, [&] {
      std::lock_guard lock(probe->mutex);
      // Uses >= so that an extra message does not stall the wait; the comparison below then fails
      // on the differing sizes.
      return probe->received.size() >= probe->sent.size();
    }));
    std::lock_guard lock(probe->mutex);
    auto expected = probe->sent;
    auto got = probe->received;
    if (!probe->channel->reliability().unordered) {
      EXPECT_TRUE(got == expected);
    } else {
      // Without ordering only the set of messages counts, so both copies are sorted. The variant
      // orders by type first and then by value, and a duplicate or a lost message still makes the
      // lists differ.
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
      EXPECT_TRUE(got == expected);
    }
  }
}

TEST(BrowserPeerTest, BrowserAnswersOurOfferAndEchoesOnEveryChannel) {
  ASSERT_TRUE(rtc_testing::ChromiumAvailable()) << "no system chromium with playwright-core";
  auto browser = StartBrowser();
  ASSERT_TRUE(browser);
  auto pc = std::make_shared<PeerConnection>(LoopbackConfiguration());
  browser->Bridge(pc);
  auto ordered = pc->createDataChannel("ordered");
  DataChannelInit unordered_init;
  // Zero retransmissions and the 500 ms lifetime below are two forms of partial reliability. A
  // channel carries one limit or the other, which is why they are tested on separate channels.
  unordered_init.reliability.unordered = true;
  unordered_init.reliability.maxRetransmits = 0;
  auto unordered = pc->createDataChannel("unordered", unordered_init);
  DataChannelInit timed_init;
  timed_init.reliability.unordered = true;
  timed_init.reliability.maxPacketLifeTime = 500ms;
  auto timed = pc->createDataChannel("lifetime", timed_init);

  ASSERT_NO_FATAL_FAILURE(Offer(*browser, *pc));
  ASSERT_TRUE(WaitUntil(kSignalTimeout, [&] { return pc->state() == PeerConnection::State::Connected; }))
      << browser->Transcript();
  // Large messages only where nothing is abandoned on the way.
  ExpectEchoes({ordered}, kLargeMessage);
  ExpectEchoes({unordered, timed}, 4000);

  // A channel made after connect opens without renegotiation.
  auto late = pc->createDataChannel("late");
  ExpectEchoes({late}, kLargeMessage);
  EXPECT_EQ(pc->signalingState(), PeerConnection::SignalingState::Stable);
  pc->close();
}

TEST(BrowserPeerTest, WeAnswerTheBrowsersOfferAndEchoOnItsChannels) {
  ASSERT_TRUE(rtc_testing::ChromiumAvailable()) << "no system chromium with playwright-core";
  auto browser = StartBrowser();
  ASSERT_TRUE(browser);
  auto pc = std::make_shared<PeerConnection>(LoopbackConfiguration());
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  // Registered before the offer is applied, so that channels the browser opens as soon as it
  // connects are not missed.
  pc->onDataChannel([&](std::shared_ptr<DataChannel> channel) {
    std::lock_guard lock(mutex);
    channels[channel->label()] = channel;
  });
  browser->Bridge(pc);
  browser->Send("make-offer");
  auto offer = browser->Wait("offer", kSignalTimeout);
  ASSERT_TRUE(offer && !offer->starts_with("error")) << browser->Transcript();
  // The order is fixed: the remote offer comes first, as it makes setLocalDescription produce an
  // answer, and candidates can only be added once a remote description exists.
  pc->setRemoteDescription(Description(*offer, "offer"));
  browser->AddPendingCandidates();
  pc->setLocalDescription();
  ASSERT_TRUE(pc->localDescription());
  EXPECT_EQ(pc->localDescription()->type(), Description::Type::Answer);
  browser->Send("answer", std::string(*pc->localDescription()));
  // A timeout yields an empty optional, which is unequal to "stable" and so fails too. Gathering
  // starts after this reply, when the browser has applied the answer and can accept our
  // candidates.
  EXPECT_EQ(browser->Wait("signaling", kSignalTimeout), "stable") << browser->Transcript();
  pc->gatherLocalCandidates();
  ASSERT_TRUE(WaitUntil(kSignalTimeout, [&] {
    std::lock_guard lock(mutex);
    return channels.size() == 2;
  })) << browser->Transcript();
  std::lock_guard lock(mutex);
  // Indexing the map with a missing label would insert a null channel, so both labels are checked
  // before the lookups below.
  ASSERT_TRUE(channels.count("ordered") && channels.count("unordered"));
  EXPECT_FALSE(channels["ordered"]->reliability().unordered);
  EXPECT_TRUE(channels["unordered"]->reliability().unordered);
  EXPECT_EQ(channels["unordered"]->reliability().maxRetransmits, 0u);
  ExpectEchoes({channels["ordered"]}, kLargeMessage);
  ExpectEchoes({channels["unordered"]}, 4000);
  pc->close();
}

// 20 ms Opus packets of a 440 Hz tone.
class ToneEncoder {
 public:
  ToneEncoder() {
    int error = 0;
    encoder_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  }
  ~ToneEncoder() { opus_encoder_destroy(encoder_); }
  binary Next() {
    // 960 samples at 48 kHz are 20 ms, one Opus frame.
    int16_t pcm[960];
    // The sample counter runs on from one call to the next, so the sine's phase is continuous
    // across packets and the tone has no clicks at their borders.
    for (auto& sample : pcm) sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (sample_++) / 48000.0));
    binary packet(1500);
    int n = opus_encode(encoder_, pcm, 960, reinterpret_cast<unsigned char*>(packet.data()),
                        static_cast<opus_int32>(packet.size()));
    // opus_encode returns a negative code on error, which becomes an empty packet here; otherwise
    // the buffer is cut to the bytes written.
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return packet;
  }
  // Samples encoded so far, which is also the start of the next packet: after two calls it is
  // 1920, or 40 ms. Read it before Next() to timestamp the packet about to be made.
  uint64_t samples() const { return sample_; }

 private:
  OpusEncoder* encoder_ = nullptr;
  uint64_t sample_ = 0;
};

// A moving picture as H.264 access units (Annex B) from openh264, an IDR
// every 30 frames so a late decoder starts soon.
class H264Source {
 public:
  // Both sizes are even, so the chroma planes are exactly half as wide and half as high.
  static constexpr int kWidth = 160, kHeight = 120;
  H264Source() {
    WelsCreateSVCEncoder(&encoder_);
    SEncParamBase params{};
    params.iUsageType = CAMERA_VIDEO_REAL_TIME;
    params.fMaxFrameRate = 30;
    params.iPicWidth = kWidth;
    params.iPicHeight = kHeight;
    params.iTargetBitrate = 300000;
    encoder_->Initialize(&params);
  }
  ~H264Source() {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
  binary Frame(int index) {
    // I420 needs a full luma plane and two quarter-size chroma planes: 160 * 120 * 3 / 2 = 28800
    // bytes. The loop below writes luma only, so chroma stays at 128, which is neutral grey.
    std::vector<uint8_t> yuv(kWidth * kHeight * 3 / 2, 128);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) yuv[y * kWidth + x] = static_cast<uint8_t>((x + y + index * 4) & 0xFF);
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = kWidth;
    picture.iPicHeight = kHeight;
    uint8_t* plane = yuv.data();
    // The planes lie back to back: Y at 0 with stride 160, U at 19200 and V at 24000, both with
    // stride 80.
    for (int i = 0; i < 3; ++i) {
      picture.iStride[i] = i ? kWidth / 2 : kWidth;
      picture.pData[i] = plane;
      plane += picture.iStride[i] * (i ? kHeight / 2 : kHeight);
    }
    // Milliseconds at 30 frames a second, multiplied before dividing to keep precision: frame 1 is
    // at 33 and frame 30 at 1000.
    picture.uiTimeStamp = index * 1000 / 30;
    if (index % 30 == 0) encoder_->ForceIntraFrame(true);
    SFrameBSInfo info{};
    binary out;
    if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess) return out;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& bits = info.sLayerInfo[layer];
      size_t size = 0;
      // The NAL units of a layer are contiguous in pBsBuf, start codes included, so the sum of
      // their lengths is the number of bytes to copy.
      for (int i = 0; i < bits.iNalCount; ++i) size += static_cast<size_t>(bits.pNalLengthInByte[i]);
      const auto* begin = reinterpret_cast<const std::byte*>(bits.pBsBuf);
      out.insert(out.end(), begin, begin + size);
    }
    return out;
  }

 private:
  ISVCEncoder* encoder_ = nullptr;
};

// A video codec the browser may decode: its section, its packetizer and
// the frames it is fed.
struct VideoCodecCase {
  const char* mime;
  // Goes into both the SDP section and the RTP config. The two must agree, or the browser could
  // not match the packets to the codec.
  int payload_type;
  std::function<void(Description::Video&, int)> add_codec;
  std::function<std::shared_ptr<MediaHandler>(std::shared_ptr<RtpPacketizationConfig>)> packetizer;
  // A factory, not the frame function itself: each call returns a fresh source with its own state.
  // An empty frame from that source means it could not supply one.
  std::function<std::function<binary(int)>()> source;
};

std::vector<VideoCodecCase> VideoCodecCases() {
  return {
      {"video/AV1", 99, [](Description::Video& video, int pt) { video.addAV1Codec(pt); },
       [](auto config) {
         return std::make_shared<AV1RtpPacketizer>(AV1RtpPacketizer::Packetization::TemporalUnit, config, 1150);
       },
       [] {
         // Real temporal units: a key frame and the two after it, over again.
         return [units = rtc_testing::Av1SampleUnits(BV_AV1_SAMPLE_DIR)](int frame) { return units.size() == 3 ? units[frame % 3] : binary(); };
       }},
      {"video/H264", 96, [](Description::Video& video, int pt) { video.addH264Codec(pt); },
       [](auto config) {
         // Start-sequence mode matches the Annex B output of H264Source.
         return std::make_shared<H264RtpPacketizer>(NalUnit::Separator::StartSequence, config, 1150);
       },
       [] {
         // std::function requires a copyable callable, so the encoder is held by shared_ptr;
         // copies of the lambda then drive one encoder, which lives as long as the last copy.
         auto source = std::make_shared<H264Source>();
         return [source](int frame) { return source->Frame(frame); };
       }},
  };
}

struct BrowserStats {
  long frames_decoded = 0;
  double audio_energy = 0;
};

// Empty on a timeout or an error reply. A good reply is two numbers in this order, so "12 0.35"
// reads as 12 decoded frames and an audio energy of 0.35.
std::optional<BrowserStats> ReadStats(LivePeer& browser) {
  browser.Send("stats");
  auto line = browser.Wait("stats", kSignalTimeout);
  if (!line || line->starts_with("error")) return std::nullopt;
  BrowserStats stats;
  std::istringstream(*line) >> stats.frames_decoded >> stats.audio_energy;
  return stats;
}

// The browser decodes our video track (each codec its capabilities list)
// and an Opus tone sent beside it.
class BrowserMediaTest : public ::testing::TestWithParam<size_t> {};

TEST_P(BrowserMediaTest, BrowserDecodesOurVideoAndOpusTone) {
  ASSERT_TRUE(rtc_testing::ChromiumAvailable()) << "no system chromium with playwright-core";
  const VideoCodecCase codec = VideoCodecCases()[GetParam()];
  auto next_frame = codec.source();
  // Finds a source that gives no frames before a browser is started. With H.264 this encodes frame
  // 0 once already; the sending loop asks for index 0 again, which forces another intra frame, so
  // the stream still opens with a key frame.
  ASSERT_FALSE(next_frame(0).empty());
  auto browser = StartBrowser();
  ASSERT_TRUE(browser);
  browser->Send("codecs");
  auto codecs = browser->Wait("codecs", kSignalTimeout);
  ASSERT_TRUE(codecs);
  // The browser's own capabilities say what it decodes.
  if (codecs->find(codec.mime) == std::string::npos) GTEST_SKIP() << "browser lists no " << codec.mime;

  auto pc = std::make_shared<PeerConnection>(LoopbackConfiguration());
  browser->Bridge(pc);
  constexpr uint32_t kVideoSsrc = 0x1000AA01, kAudioSsrc = 0x1000AA02;
  Description::Video video("video", Description::Direction::SendOnly);
  codec.add_codec(video, codec.payload_type);
  video.addSSRC(kVideoSsrc, std::string("video-stream"), std::string("stream"), std::string("video-stream"));
  auto video_track = pc->addTrack(video);
  Description::Audio audio("audio", Description::Direction::SendOnly);
  audio.addOpusCodec(111);
  audio.addSSRC(kAudioSsrc, std::string("audio-stream"), std::string("stream"), std::string("audio-stream"));
  auto audio_track = pc->addTrack(audio);
  auto video_config = std::make_shared<RtpPacketizationConfig>(
      kVideoSsrc, "video-stream", static_cast<uint8_t>(codec.payload_type), 90000);
  auto video_chain = codec.packetizer(video_config);
  // The reporter gets the same config object as the packetizer, so its sender reports refer to the
  // same SSRC and RTP clock. The audio chain is built the same way.
  video_chain->addToChain(std::make_shared<RtcpSrReporter>(video_config));
  video_track->setMediaHandler(video_chain);
  auto audio_config = std::make_shared<RtpPacketizationConfig>(kAudioSsrc, "audio-stream", 111, 48000);
  auto audio_chain = std::make_shared<OpusRtpPacketizer>(audio_config);
  audio_chain->addToChain(std::make_shared<RtcpSrReporter>(audio_config));
  audio_track->setMediaHandler(audio_chain);

  ASSERT_NO_FATAL_FAILURE(Offer(*browser, *pc));
  ASSERT_TRUE(WaitUntil(kSignalTimeout, [&] { return video_track->isOpen() && audio_track->isOpen(); }))
      << browser->Transcript();

  // 30 frames a second and 20 ms of tone at a time,
  // paced in real time, until the browser has decoded both or 15 s passed.
  ToneEncoder tone;
  const auto start = std::chrono::steady_clock::now();
  auto next_stats = start + 1s;
  std::optional<BrowserStats> first, last;
  int frame = 0;
  for (auto now = start; now - start < 15s; now = std::chrono::steady_clock::now()) {
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // Sends whatever is due by now, so time lost waiting for stats is caught up in a burst. At 0.1
    // s frames 0, 1 and 2 are out. Timestamps come from the frame index and stay evenly spaced
    // regardless.
    while (frame < elapsed * 30) {
      const binary unit = next_frame(frame);
      video_track->sendFrame(unit.data(), unit.size(), FrameInfo(std::chrono::duration<double>(frame / 30.0)));
      ++frame;
    }
    // Same catch-up for audio: at 0.05 s the packets for 0, 20 and 40 ms have been sent, and the
    // counter stands at 60 ms.
    while (static_cast<double>(tone.samples()) / 48000 < elapsed) {
      const double at = static_cast<double>(tone.samples()) / 48000;
      auto packet = tone.Next();
      ASSERT_FALSE(packet.empty());
      audio_track->sendFrame(packet.data(), packet.size(), FrameInfo(std::chrono::duration<double>(at)));
    }
    if (now >= next_stats) {
      next_stats = now + 500ms;
      auto stats = ReadStats(*browser);
      ASSERT_TRUE(stats) << browser->Transcript();
      // `first` is the earliest reading with a decoded frame. Asking for more than 10 beyond it
      // shows that decoding goes on after the first picture: from 3, the count must reach 14.
      if (!first && stats->frames_decoded > 0) first = stats;
      last = stats;
      if (first && last->frames_decoded > first->frames_decoded + 10 && last->audio_energy > 0) break;
    }
    std::this_thread::sleep_for(5ms);  // pacing, not a wait for a result
  }
  ASSERT_TRUE(first) << "no frame decoded; " << browser->Transcript();
  std::printf("browser decoded %ld %s frames, audio energy %.4f\n", last->frames_decoded, codec.mime,
              last->audio_energy);
  EXPECT_GT(last->frames_decoded, first->frames_decoded + 10);
  EXPECT_GT(last->audio_energy, 0.0);
  pc->close();
}

INSTANTIATE_TEST_SUITE_P(Codecs, BrowserMediaTest, ::testing::Range<size_t>(0, VideoCodecCases().size()),
                         [](const auto& info) {
                           // Drops the six characters of "video/", because a test name may not
                           // contain a slash: "video/AV1" becomes "AV1".
                           return std::string(VideoCodecCases()[info.param].mime).substr(6);
                         });

// aiortc keys SRTP with AES-CM-128-HMAC-SHA1-80 only; it decodes our Opus
// tone, we take its RTP, and channel messages arrive when they were sent.
TEST(AiortcPeerTest, ChannelTimingAndSha1SrtpTrackWithAiortc) {
  ASSERT_TRUE(rtc_testing::AiortcAvailable()) << "no python3-aiortc";
  std::mutex log_mutex;
  std::vector<std::string> log;
  // Installed before the connection exists, so that the log line naming the negotiated SRTP
  // profile is captured for the check further down.
  InitLogger(LogLevel::Info, [&](LogLevel, std::string line) {
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(line));
  });
  LivePeer aiortc({"/usr/bin/timeout", "120", "/usr/bin/python3", BV_AIORTC_PEER_SCRIPT, "live", "-"});
  ASSERT_EQ(aiortc.Wait("ready", kSignalTimeout), "") << aiortc.Transcript();
  auto pc = std::make_shared<PeerConnection>(LoopbackConfiguration());
  aiortc.Bridge(pc);
  auto channel = pc->createDataChannel("timing");
  constexpr uint32_t kSsrc = 0x2000BB01;
  Description::Audio audio("audio", Description::Direction::SendRecv);
  audio.addOpusCodec(111);
  audio.addSSRC(kSsrc, std::string("audio-stream"), std::string("stream"), std::string("audio-stream"));
  auto track = pc->addTrack(audio);
  auto config = std::make_shared<RtpPacketizationConfig>(kSsrc, "audio-stream", 111, 48000);
  track->setMediaHandler(std::make_shared<OpusRtpPacketizer>(config));
  std::atomic<int> rtp_from_aiortc{0};
  track->onMessage([&](message_ptr message) {
    // Counts media packets only; messages of other types, such as RTCP, are left out.
    if (message->type == Message::Binary) ++rtp_from_aiortc;
  });
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> echoes;
  channel->onMessage([&](message_variant message) {
    std::lock_guard lock(mutex);
    if (auto* text = std::get_if<std::string>(&message)) echoes.emplace_back(*text, std::chrono::steady_clock::now());
  });

  ASSERT_NO_FATAL_FAILURE(Offer(aiortc, *pc));  // its candidates come in the answer
  ASSERT_TRUE(WaitUntil(kSignalTimeout, [&] { return channel->isOpen() && track->isOpen(); })) << aiortc.Transcript();
  {
    std::lock_guard lock(log_mutex);
    // Compares whole log lines, so this text has to match the logged message exactly.
    EXPECT_NE(std::find(log.begin(), log.end(), "DTLS-SRTP profile: SRTP_AES128_CM_SHA1_80"), log.end());
  }

  // Twenty messages 50 ms apart while the tone plays; aiortc tells when each arrived.
  constexpr int kMessages = 20;
  constexpr auto kGap = 50ms;
  ToneEncoder tone;
  std::vector<double> sent_at;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    // Each due time is counted from the common start, not from the previous send, so delays do not
    // add up: message 3 is due at 150 ms however late message 2 went out.
    const auto due = start + i * kGap;
    while (std::chrono::steady_clock::now() < due) {
      auto packet = tone.Next();
      track->sendFrame(packet.data(), packet.size(),
                       FrameInfo(std::chrono::duration<double>(static_cast<double>(tone.samples() - 960) / 48000)));
      // Wakes for the next tone packet or the next message, whichever is earlier. After three
      // packets the tone stands at 60 ms, so message 1, due at 50 ms, ends the sleep first.
      std::this_thread::sleep_until(std::min(due, start + std::chrono::microseconds(tone.samples() * 1000000 / 48000)));
    }
    sent_at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(channel->send(std::to_string(i)));
  }
  ASSERT_TRUE(channel->send(std::string("done")));
  auto arrivals = aiortc.Wait("arrivals", kSignalTimeout);
  ASSERT_TRUE(arrivals && !arrivals->starts_with("error")) << aiortc.Transcript();
  std::istringstream in(*arrivals);
  std::vector<double> arrived{std::istream_iterator<double>(in), std::istream_iterator<double>()};
  ASSERT_EQ(arrived.size(), static_cast<size_t>(kMessages));
  double worst = 0;
  for (int i = 0; i < kMessages; ++i) {
    // Offsets from the first message, on either clock: the spacing survives the trip.
    EXPECT_NEAR(arrived[i], sent_at[i] - sent_at[0], 0.04) << "message " << i;
    worst = std::max(worst, std::abs(arrived[i] - (sent_at[i] - sent_at[0])));
  }
  std::printf("aiortc arrivals within %.1f ms of the send offsets\n", worst * 1000);
  ASSERT_TRUE(WaitUntil(kSignalTimeout, [&] {
    std::lock_guard lock(mutex);
    // The extra one is the echo of "done", which aiortc leaves out of its list of arrivals.
    return echoes.size() == kMessages + 1;
  }));
  {
    std::lock_guard lock(mutex);
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(echoes[i].first, std::to_string(i));
  }
  // aiortc decoded our Opus through SHA1-80 SRTP, and its own RTP reached us.
  auto frames = aiortc.Wait("audio-frames", kSignalTimeout);
  ASSERT_TRUE(frames && !frames->starts_with("error")) << aiortc.Transcript();
  // The sending loop runs for about 950 ms, which is roughly 48 packets of 20 ms, so 25 asks for
  // about half of them to be decoded.
  EXPECT_GE(std::stoi(*frames), 25);
  EXPECT_TRUE(WaitUntil(kSignalTimeout, [&] { return rtp_from_aiortc > 10; }));
  pc->close();
  // The log callback refers to `log` and `log_mutex`, which are locals of this test, so it is
  // taken off here before they go out of scope.
  InitLogger(LogLevel::None, nullptr);
}

}  // namespace
}  // namespace rtc
