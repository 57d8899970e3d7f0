#include "transport/ice_transport_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "channels/testing/packet_sink.h"
#include "common/testing/log_capture.h"
#include "ice/ice_library.h"
#include "media/audio/encode/audio_encoder.h"
#include "qos/pacing/paced_sender.h"
#include "media/video/video_resolution_policy.h"
#include "srtp/srtp_engine.h"
#include "transport/testing/fake_stream_channels.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;

// Runs `condition` until it holds or the deadline passes.
template <typename F>
bool WaitUntil(F condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Monotonic time that follows the real clock plus an offset the test moves;
// frozen, it moves only when the test advances it.
class TestClock {
 public:
  TestClock()
      : clock_(std::make_shared<SystemClock>([this] { return Monotonic(); },
                                             [this] { return SystemClock::RealtimeNanos() + offset_ns_.load(); })) {}
  void AdvanceMs(int64_t ms) { offset_ns_.fetch_add(ms * 1000000); }
  void Freeze() {
    frozen_at_ns_.store(SystemClock::MonotonicNanos());
    frozen_.store(true);
  }
  std::shared_ptr<SystemClock> clock() const { return clock_; }

 private:
  int64_t Monotonic() const {
    return (frozen_.load() ? frozen_at_ns_.load() : SystemClock::MonotonicNanos()) + offset_ns_.load();
  }
  std::atomic<int64_t> offset_ns_{0};
  std::atomic<bool> frozen_{false};
  std::atomic<int64_t> frozen_at_ns_{0};
  std::shared_ptr<SystemClock> clock_;
};

struct Received {
  std::mutex mutex;
  std::vector<SorvaneDecodedVideoFrame> frames;
  std::vector<std::string> labels;
  std::vector<std::vector<char>> data;
  std::atomic<int> first_frames{0};
};

void OnVideo(const SorvaneDecodedVideoFrame* frame, const char*, size_t, const char* label, size_t label_size,
             void* user) {
  auto* received = static_cast<Received*>(user);
  std::lock_guard lock(received->mutex);
  received->frames.push_back(*frame);
  received->labels.emplace_back(label, label_size);
}

void OnData(const char* data, size_t size, const char*, size_t, const char*, size_t, void* user) {
  auto* received = static_cast<Received*>(user);
  std::lock_guard lock(received->mutex);
  received->data.emplace_back(data, data + size);
}

class Harness {
 public:
  explicit Harness(bool srtp = false, uint8_t content_type = kContentTypeScreen, int32_t frame_rate = 60,
                   std::function<int(size_t)> send_result = nullptr,
                   uint8_t preference = kDegradationBalanced)
      : sink(std::move(send_result)) {
    IceTransportControllerConfig config;
    config.clock = test_clock.clock();
    statistics = std::make_shared<IOStatistics>([this](const IOStatistics::NetTrafficStats& report) {
      std::lock_guard lock(reports_mutex);
      reports.push_back(report);
    });
    config.io_statistics = statistics;
    config.srtp_enabled = srtp;
    config.frame_rate = frame_rate;
    config.content_type = content_type;
    config.degradation_preference = preference;
    config.datagram_sender = [this](const uint8_t* data, size_t size) { return sink.Send(data, size); };
    config.channel_factory = factory;
    config.video_codec_factory = [this](bool decoder, const EncoderConfig& encoder_config, VideoCodecType) {
      if (!decoder && on_make_encoder) on_make_encoder();
      std::lock_guard lock(codec_mutex);
      if (decoder ? fail_decoders : fail_encoders) return std::shared_ptr<MediaCodec>();
      if (!decoder && encoders_left == 0) return std::shared_ptr<MediaCodec>();
      if (!decoder && encoders_left > 0) --encoders_left;
      if (!decoder && make_encoder) return make_encoder();
      auto codec = std::make_shared<FakeVideoCodec>(decoder, decoder ? "fake-dec" : "fake-enc");
      if (!decoder) {
        codec->in_place_frame_rate = in_place_frame_rate;
        codec->running_frame_rate = encoder_config.frame_rate;
        codec->reported_width = reported_encode_width;
        codec->reported_height = reported_encode_height;
        codec->on_encode = on_encode;
        last_encoder_config = encoder_config;
        encoders.push_back(codec);
      } else {
        decoders.push_back(codec);
      }
      return std::static_pointer_cast<MediaCodec>(codec);
    };
    controller = std::make_shared<IceTransportController>(std::move(config));
  }
  ~Harness() {
    if (controller) controller->Destroy();
  }

  void Create(rtp::PAYLOAD_TYPE video_type = rtp::H264) {
    controller->Create(true, "remote", video_type, true, false, false, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, &OnVideo, nullptr, &OnData, &received, nullptr,
                       [this] { received.first_frames.fetch_add(1); });
  }

  std::shared_ptr<FakeVideoCodec> encoder(size_t i) {
    std::lock_guard lock(codec_mutex);
    return i < encoders.size() ? encoders[i] : nullptr;
  }
  std::shared_ptr<FakeVideoCodec> decoder(size_t i) {
    std::lock_guard lock(codec_mutex);
    return i < decoders.size() ? decoders[i] : nullptr;
  }

  TestClock test_clock;
  std::mutex reports_mutex;
  std::vector<IOStatistics::NetTrafficStats> reports;
  std::shared_ptr<IOStatistics> statistics;
  PacketSink sink;
  std::shared_ptr<FakeStreamChannelFactory> factory = std::make_shared<FakeStreamChannelFactory>();
  Received received;
  std::mutex codec_mutex;
  std::vector<std::shared_ptr<FakeVideoCodec>> encoders;
  std::vector<std::shared_ptr<FakeVideoCodec>> decoders;
  EncoderConfig last_encoder_config;
  bool fail_decoders = false;
  bool fail_encoders = false;
  bool in_place_frame_rate = false;
  // Encoders that may still be made; -1 is no limit.
  int encoders_left = -1;
  // The encode size new encoders report (0 x 0: none before a first frame).
  int32_t reported_encode_width = 0;
  int32_t reported_encode_height = 0;
  // Runs on the making thread before each encoder is made.
  std::function<void()> on_make_encoder;
  // Makes the encoders instead of FakeVideoCodec when set.
  std::function<std::shared_ptr<MediaCodec>()> make_encoder;
  std::function<void()> on_encode;
  std::shared_ptr<IceTransportController> controller;
};

// NV12 frame of the given size with a byte pattern.
struct Nv12 {
  Nv12(uint32_t w, uint32_t h) : bytes(static_cast<size_t>(w) * h * 3 / 2, 0x40) {
    frame.data = bytes.data();
    frame.size = bytes.size();
    frame.width = w;
    frame.height = h;
  }
  std::vector<uint8_t> bytes;
  SorvaneVideoFrame frame{};
};

TEST(IceTransportControllerTest, FrameRateIsOneOfTheSupportedRates) {
  const std::pair<int32_t, int32_t> cases[] = {{30, 30}, {60, 60}, {120, 120}, {144, 144},
                                                {160, 160}, {90, 60}, {0, 60}, {-5, 60}};
  for (const auto& [given, expected] : cases) {
    Harness harness(false, kContentTypeScreen, given);
    EXPECT_EQ(harness.controller->frame_rate(), expected) << given;
  }
}

TEST(IceTransportControllerTest, CreateBuildsQueuesPacerAndControlEvenWithoutCodec) {
  Harness harness;
  EXPECT_EQ(harness.controller->pacer_queue(), nullptr);
  harness.controller->AddAudioSendChannel("microphone", false);
  harness.Create(static_cast<rtp::PAYLOAD_TYPE>(100));
  EXPECT_NE(harness.controller->congestion_queue(), nullptr);
  EXPECT_NE(harness.controller->pacer_queue(), nullptr);
  EXPECT_NE(harness.controller->encode_queue(), nullptr);
  EXPECT_NE(harness.controller->decode_queue(), nullptr);
  EXPECT_NE(harness.controller->paced_sender(), nullptr);
  // No codec configuration for an unknown payload type: the audio stream has no encoder.
  SorvaneAudioFrame audio{};
  std::vector<int16_t> pcm(480);
  audio.data = reinterpret_cast<const char*>(pcm.data());
  audio.size = pcm.size() * 2;
  EXPECT_EQ(harness.controller->SendAudio(&audio, "microphone"), -1);
}

TEST(IceTransportControllerTest, RegistrationReturnsSsrcsAndIndexesReceivers) {
  LogCapture log;
  Harness harness;
  auto& c = *harness.controller;
  const uint32_t first = c.AddVideoSendChannel("primary_display");
  const uint32_t again = c.AddVideoSendChannel("primary_display");
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, again);
  log.Sync();
  EXPECT_EQ(log.Count("Stream sender [primary_display] already exist with ssrc"), 1);
  EXPECT_NE(c.GetSendRtxSsrc("primary_display"), 0u);
  c.AddAudioSendChannel("microphone", true);
  EXPECT_EQ(c.GetSendRtxSsrc("microphone"), 0u);
  EXPECT_EQ(c.GetSendRtxSsrc("nothing"), 0u);

  harness.factory->failing.push_back("broken");
  EXPECT_EQ(c.AddVideoSendChannel("broken"), 0xFFFFFFFFu);
  EXPECT_EQ(c.AddAudioReceiveChannel("broken", 77), 0u);

  // RTX 0 or equal to the media SSRC adds one index entry.
  EXPECT_EQ(c.AddVideoReceiveChannel("remote_a", 500, 0), 500u);
  EXPECT_EQ(c.AddVideoReceiveChannel("remote_b", 600, 600), 600u);
  EXPECT_EQ(c.AddVideoReceiveChannel("remote_c", 700, 701), 700u);
  EXPECT_FALSE(c.FindReceiveStream("remote_a")->rtx_ssrc);
  EXPECT_FALSE(c.FindReceiveStream("remote_b")->rtx_ssrc);
  EXPECT_EQ(c.FindReceiveStream("remote_c")->rtx_ssrc, 701u);
  const std::vector<uint8_t> packet = MakeRtpBytes(96, 1, 0, 701, 10);
  EXPECT_GT(c.OnReceiveVideoRtpPacket(packet.data(), packet.size(), 701), 0);
  EXPECT_EQ(c.OnReceiveVideoRtpPacket(packet.data(), packet.size(), 601), -1);
  EXPECT_EQ(harness.factory->channel("remote_c")->received_packets.load(), 1);
}

TEST(IceTransportControllerTest, CreateInitialisesEveryChannel) {
  LogCapture log;
  Harness harness;
  auto& c = *harness.controller;
  c.SetVideoFecEnabled(true);
  c.AddVideoSendChannel("primary_display");
  c.AddAudioSendChannel("microphone", false);
  c.AddAudioSendChannel("system_audio", true);
  c.AddDataSendChannel("control_data", true);
  c.AddVideoReceiveChannel("remote_display", 900, 901);
  c.AddAudioReceiveChannel("remote_mic", 902);
  c.AddAudioReceiveChannel("remote_sound", 904);
  c.AddDataReceiveChannel("remote_data", 903, false);
  harness.Create(rtp::AV1);
  struct Case {
    const char* label;
    int payload_type;
    bool pacer;
  } cases[] = {{"primary_display", rtp::AV1, true}, {"microphone", rtp::OPUS, true},
               {"system_audio", rtp::OPUS, true},    {"control_data", rtp::RELIABLE_DATA, true},
               {"remote_display", rtp::AV1, false},  {"remote_mic", rtp::OPUS, false},
               {"remote_sound", rtp::OPUS, false},   {"remote_data", rtp::DATA, false}};
  for (const Case& expected : cases) {
    auto channel = harness.factory->channel(expected.label);
    ASSERT_TRUE(channel) << expected.label;
    EXPECT_EQ(channel->initialize_calls.load(), 1) << expected.label;
    EXPECT_EQ(channel->payload_type.load(), expected.payload_type) << expected.label;
    EXPECT_EQ(channel->got_pacer.load(), expected.pacer) << expected.label;
  }
  EXPECT_TRUE(harness.factory->channel("primary_display")->fec_enabled.load());
  EXPECT_TRUE(harness.factory->channel("primary_display")->rtx_enabled.load());
  EXPECT_TRUE(harness.factory->channel("microphone")->send_func_);
  EXPECT_TRUE(harness.factory->channel("remote_data")->send_func_);
  EXPECT_EQ(harness.controller->video_codec_kind(), kVideoCodecAv1);
  // Every audio stream has its Opus codec; the first of each kind says so.
  for (const char* label : {"microphone", "system_audio"}) EXPECT_TRUE(c.FindSendStream(label)->codec) << label;
  for (const char* label : {"remote_mic", "remote_sound"}) EXPECT_TRUE(c.FindReceiveStream(label)->codec) << label;
  log.Sync();
  EXPECT_EQ(log.Count("Use audio encoder [Opus]"), 1);
  EXPECT_EQ(log.Count("Create audio decoder [Opus] finish"), 1);
}

// What SendAudio answers: the channel's result as it is once the encoder took
// the frame, -1 when it did not, 0 while audio is paused.
TEST(IceTransportControllerTest, AudioSendAnswersWithTheChannelsResult) {
  struct Case {
    const char* name;
    size_t bytes;
    bool paused;
    int wire;
    int expected;
    size_t channel_sends;
  } cases[] = {{"10 ms frame", 960, false, 0, 0, 1},
               {"channel error passed through", 960, false, -7, -7, 1},
               {"20 ms frame refused by the encoder", 1920, false, 0, -1, 0},
               {"empty frame", 0, false, 0, -1, 0},
               {"paused", 960, true, 0, 0, 0}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness harness(false, kContentTypeScreen, 60, [wire = tc.wire](size_t) { return wire; });
    auto& c = *harness.controller;
    c.AddAudioSendChannel("microphone", false);
    harness.Create();
    c.SetIceConnected(true);
    ASSERT_TRUE(c.media_ready());
    if (tc.paused) {
      ASSERT_EQ(c.SetAudioSendPaused(true), 0);
    }
    std::vector<int16_t> pcm(tc.bytes / 2 + 1, 100);
    SorvaneAudioFrame audio{};
    audio.data = reinterpret_cast<const char*>(pcm.data());
    audio.size = tc.bytes;
    EXPECT_EQ(c.SendAudio(&audio, "microphone"), tc.expected);
    EXPECT_EQ(harness.factory->channel("microphone")->data_sent.size(), tc.channel_sends);
  }
}

TEST(IceTransportControllerTest, ReadinessNeedsSrtpWhenEnabledAndRequestsKeyFramesOnce) {
  Harness harness(true);
  auto& c = *harness.controller;
  c.AddVideoSendChannel("primary_display");
  harness.Create();
  c.SetIceConnected(true);
  EXPECT_FALSE(c.media_ready());
  // Key material of the wrong size fails the build.
  c.SetSrtpKeyMaterial(std::vector<uint8_t>(15, 1), std::vector<uint8_t>(12, 2), std::vector<uint8_t>(16, 3),
                       std::vector<uint8_t>(12, 4));
  EXPECT_EQ(c.OnDtlsHandshakeDone(), 5);
  EXPECT_FALSE(c.srtp_ready());
  c.SetSrtpKeyMaterial(std::vector<uint8_t>(16, 1), std::vector<uint8_t>(12, 2), std::vector<uint8_t>(16, 3),
                       std::vector<uint8_t>(12, 4));
  EXPECT_EQ(c.OnDtlsHandshakeDone(), 0);
  EXPECT_TRUE(c.media_ready());
  EXPECT_TRUE(c.KeyFramePending("primary_display"));
  EXPECT_EQ(c.OnDtlsHandshakeDone(), 0);  // already ready: nothing rebuilt
  c.SetIceConnected(false);
  EXPECT_FALSE(c.media_ready());
  EXPECT_FALSE(c.srtp_ready());
}

TEST(IceTransportControllerTest, UnpacedSendRules) {
  Harness harness;
  auto& c = *harness.controller;
  c.AddAudioSendChannel("microphone", false);
  harness.Create();
  auto send = c.CreateUnpacedSendFunction(kStreamAudio);
  const std::vector<uint8_t> rtp = MakeRtpBytes(111, 1, 0, 42, 20);
  EXPECT_EQ(send(rtp.data(), rtp.size()), -1);  // transport not ready
  c.SetIceConnected(true);
  ASSERT_TRUE(c.media_ready());
  const uint8_t tiny[3] = {0x80, 111, 0};
  EXPECT_EQ(send(tiny, sizeof(tiny)), -1);
  std::vector<uint8_t> wrong_version = rtp;
  wrong_version[0] = 0x40;
  EXPECT_EQ(send(wrong_version.data(), wrong_version.size()), -1);
  EXPECT_EQ(harness.sink.attempts(), 0u);
  EXPECT_EQ(send(rtp.data(), rtp.size()), 0);
  ASSERT_EQ(harness.sink.packets().size(), 1u);
  EXPECT_EQ(harness.sink.packets()[0], rtp);
  c.Destroy();
  harness.controller.reset();
  EXPECT_EQ(send(rtp.data(), rtp.size()), -2);
}

TEST(IceTransportControllerTest, UnpacedSrtpProtectsAudioOnlyWhenNegotiatedAndNeverRtcp) {
  for (bool audio_data_srtp : {false, true}) {
    Harness harness(true);
    auto& c = *harness.controller;
    c.SetAudioDataSrtp(audio_data_srtp);
    const uint32_t ssrc = c.AddAudioSendChannel("microphone", false);
    harness.Create();
    c.SetIceConnected(true);
    c.SetSrtpKeyMaterial(std::vector<uint8_t>(16, 1), std::vector<uint8_t>(12, 2), std::vector<uint8_t>(16, 3),
                         std::vector<uint8_t>(12, 4));
    ASSERT_EQ(c.OnDtlsHandshakeDone(), 0);
    auto send = c.CreateUnpacedSendFunction(kStreamAudio);
    const std::vector<uint8_t> rtp = MakeRtpBytes(111, 1, 0, ssrc, 20);
    std::vector<uint8_t> rtcp = rtp;
    rtcp[1] = 200;
    ASSERT_EQ(send(rtp.data(), rtp.size()), 0);
    ASSERT_EQ(send(rtcp.data(), rtcp.size()), 0);
    const auto packets = harness.sink.packets();
    ASSERT_EQ(packets.size(), 2u);
    if (audio_data_srtp) {
      EXPECT_EQ(packets[0].size(), rtp.size() + 16);
      EXPECT_NE(packets[0], rtp);
    } else {
      EXPECT_EQ(packets[0], rtp);
    }
    EXPECT_EQ(packets[1], rtcp);
  }
}

// ICE that drops and returns rebuilds the SRTP session maps from the kept
// keys while the pacer, the audio sender and the receive path go on using
// them: every packet is protected or unprotected with a whole session or
// refused with -13, never with one that is being freed.
TEST(IceTransportControllerTest, SrtpRebuildWhileSendingAndReceivingKeepsSessionsAlive) {
  Harness harness(true);
  auto& c = *harness.controller;
  c.SetAudioDataSrtp(true);
  const uint32_t video_ssrc = c.AddVideoSendChannel("primary_display");
  const uint32_t audio_ssrc = c.AddAudioSendChannel("microphone", false);
  constexpr uint32_t kRemoteSsrc = 7777;
  c.AddAudioReceiveChannel("remote_mic", kRemoteSsrc);
  harness.Create();
  c.SetIceConnected(true);
  // Both directions keyed alike, so the test can speak for the peer.
  c.SetSrtpKeyMaterial(std::vector<uint8_t>(16, 1), std::vector<uint8_t>(12, 2), std::vector<uint8_t>(16, 1),
                       std::vector<uint8_t>(12, 2));
  ASSERT_EQ(c.OnDtlsHandshakeDone(), 0);
  SrtpEngine::SessionConfig peer_config;
  peer_config.master_key.fill(1);
  peer_config.master_salt.fill(2);
  peer_config.ssrc = kRemoteSsrc;
  SrtpEngine::SrtpSession peer = SrtpEngine::CreateSenderSession(peer_config);
  ASSERT_FALSE(peer.empty());

  std::atomic<bool> stop{false};
  std::atomic<int64_t> protected_ok{0};
  std::atomic<int64_t> unprotected_ok{0};
  std::atomic<int64_t> unexpected{0};
  auto counted = [&](int rc, std::atomic<int64_t>& ok) {
    if (rc == 0) {
      ok.fetch_add(1);
    } else if (rc != -13) {
      unexpected.fetch_add(1);
    }
  };
  std::vector<std::thread> workers;
  std::atomic<uint16_t> last_video_seq{0};
  workers.emplace_back([&] {  // the paced video door
    std::vector<uint8_t> out;
    for (uint16_t seq = 0; !stop.load(); ++seq) {
      last_video_seq.store(seq);
      const std::vector<uint8_t> rtp = MakeRtpBytes(96, seq, 0, video_ssrc, 900);
      const int rc = c.ProtectRtpPacket(rtp.data(), rtp.size(), out);
      if (rc == 0 && out.size() != rtp.size() + SrtpEngine::kAuthTagBytes) unexpected.fetch_add(1);
      counted(rc, protected_ok);
    }
  });
  workers.emplace_back([&] {  // the unpaced audio door
    std::vector<uint8_t> out;
    for (uint16_t seq = 0; !stop.load(); ++seq) {
      const std::vector<uint8_t> rtp = MakeRtpBytes(111, seq, 0, audio_ssrc, 80);
      counted(c.ProtectRtpPacket(rtp.data(), rtp.size(), out), protected_ok);
    }
  });
  workers.emplace_back([&] {  // the receive path
    for (uint16_t seq = 0; !stop.load(); ++seq) {
      std::vector<uint8_t> packet = MakeRtpBytes(111, seq, 0, kRemoteSsrc, 80);
      const size_t plain = packet.size();
      packet.resize(plain + SrtpEngine::kAuthTagBytes);
      int32_t size = static_cast<int32_t>(plain);
      if (SrtpEngine::ProtectRtp(peer, packet.data(), &size) != 0) {
        unexpected.fetch_add(1);
        continue;
      }
      size_t length = static_cast<size_t>(size);
      uint32_t ssrc = 0;
      const int rc = c.UnprotectRtpPacket(packet.data(), &length, &ssrc);
      if (rc == 0 && (length != plain || ssrc != kRemoteSsrc)) unexpected.fetch_add(1);
      counted(rc, unprotected_ok);
    }
  });

  // The path goes down and comes back many times while packets flow; each
  // return builds the maps anew from the kept material.
  int rebuilds = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((rebuilds < 200 || protected_ok.load() < 2000 || unprotected_ok.load() < 500) &&
         std::chrono::steady_clock::now() < deadline) {
    c.SetIceConnected(false);
    c.SetIceConnected(true);
    ASSERT_EQ(c.OnDtlsHandshakeDone(), 0);
    ++rebuilds;
  }
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  EXPECT_GE(rebuilds, 200);
  EXPECT_GE(protected_ok.load(), 2000);
  EXPECT_GE(unprotected_ok.load(), 500);
  EXPECT_EQ(unexpected.load(), 0);
  // Keyed once more, the stream goes on where it stopped.
  EXPECT_TRUE(c.srtp_ready());
  c.SetIceConnected(false);
  c.SetIceConnected(true);
  ASSERT_EQ(c.OnDtlsHandshakeDone(), 0);
  std::vector<uint8_t> out;
  const uint16_t next_seq = static_cast<uint16_t>(last_video_seq.load() + 1);
  const std::vector<uint8_t> rtp = MakeRtpBytes(96, next_seq, 0, video_ssrc, 900);
  EXPECT_EQ(c.ProtectRtpPacket(rtp.data(), rtp.size(), out), 0);
}

// ICE that drops and returns on the same DTLS session keeps the SRTP
// sessions of the kept keys: a stream past 65,535 packets goes on in its
// second rollover, so no packet index is protected twice under one key and
// the far side accepts both directions. New keys do make new sessions.
TEST(IceTransportControllerTest, SrtpRebuildFromKeptKeysKeepsRolloverAndNeverRepeatsANonce) {
  Harness harness(true);
  auto& c = *harness.controller;
  c.SetAudioDataSrtp(true);
  const uint32_t video_ssrc = c.AddVideoSendChannel("primary_display");
  constexpr uint32_t kRemoteSsrc = 7777;
  c.AddAudioReceiveChannel("remote_mic", kRemoteSsrc);
  harness.Create();
  c.SetIceConnected(true);
  // Both directions keyed alike, so the test can speak for the peer.
  c.SetSrtpKeyMaterial(std::vector<uint8_t>(16, 1), std::vector<uint8_t>(12, 2), std::vector<uint8_t>(16, 1),
                       std::vector<uint8_t>(12, 2));
  ASSERT_EQ(c.OnDtlsHandshakeDone(), 0);
  auto peer_session = [](uint8_t key, uint32_t ssrc, bool sender) {
    SrtpEngine::SessionConfig config;
    config.master_key.fill(key);
    config.master_salt.fill(2);
    config.ssrc = ssrc;
    return sender ? SrtpEngine::CreateSenderSession(config) : SrtpEngine::CreateReceiverSession(config);
  };
  SrtpEngine::SrtpSession peer_receiver = peer_session(1, video_ssrc, false);
  SrtpEngine::SrtpSession peer_sender = peer_session(1, kRemoteSsrc, true);
  ASSERT_FALSE(peer_receiver.empty());
  ASSERT_FALSE(peer_sender.empty());

  // Packet `index` of a stream has sequence number index mod 65,536; every
  // packet carries the same payload, so one nonce twice gives one ciphertext
  // twice.
  auto send = [&](uint32_t index, SrtpEngine::SrtpSession& receiver, std::vector<uint8_t>& wire) {
    const std::vector<uint8_t> rtp = MakeRtpBytes(96, static_cast<uint16_t>(index), 0, video_ssrc, 100);
    const int rc = c.ProtectRtpPacket(rtp.data(), rtp.size(), wire);
    if (rc != 0) return rc;
    std::vector<uint8_t> copy = wire;
    int32_t size = static_cast<int32_t>(copy.size());
    return static_cast<int>(SrtpEngine::UnprotectRtp(receiver, copy.data(), &size));
  };
  auto receive = [&](uint32_t index) {
    std::vector<uint8_t> packet = MakeRtpBytes(111, static_cast<uint16_t>(index), 0, kRemoteSsrc, 80);
    const size_t plain = packet.size();
    packet.resize(plain + SrtpEngine::kAuthTagBytes);
    int32_t size = static_cast<int32_t>(plain);
    if (SrtpEngine::ProtectRtp(peer_sender, packet.data(), &size) != 0) return -1000;
    size_t length = static_cast<size_t>(size);
    uint32_t ssrc = 0;
    return c.UnprotectRtpPacket(packet.data(), &length, &ssrc);
  };

  constexpr uint32_t kWrapped = 65600;  // sequence numbers 0..65,535, then 0..63
  constexpr uint32_t kRepeatedSeq = 64;
  std::vector<uint8_t> wire;
  std::vector<uint8_t> first_wire_of_seq;
  int send_failures = 0;
  int receive_failures = 0;
  for (uint32_t index = 0; index < kWrapped; ++index) {
    if (send(index, peer_receiver, wire) != 0) ++send_failures;
    if (index == kRepeatedSeq) first_wire_of_seq = wire;
    if (receive(index) != 0) ++receive_failures;
  }
  ASSERT_EQ(send_failures, 0);
  ASSERT_EQ(receive_failures, 0);

  c.SetIceConnected(false);
  EXPECT_FALSE(c.srtp_ready());
  c.SetIceConnected(true);
  ASSERT_EQ(c.OnDtlsHandshakeDone(), 0);
  // Sequence number 64 again, now in the second rollover.
  EXPECT_EQ(send(kWrapped, peer_receiver, wire), 0);
  EXPECT_NE(wire, first_wire_of_seq) << "a packet index was protected twice under one key";
  EXPECT_EQ(receive(kWrapped), 0);

  // A new handshake's keys: new sessions, which the old peer sessions no
  // longer authenticate and new ones do.
  c.SetIceConnected(false);
  c.SetSrtpKeyMaterial(std::vector<uint8_t>(16, 9), std::vector<uint8_t>(12, 2), std::vector<uint8_t>(16, 9),
                       std::vector<uint8_t>(12, 2));
  c.SetIceConnected(true);
  ASSERT_EQ(c.OnDtlsHandshakeDone(), 0);
  EXPECT_NE(send(kWrapped + 1, peer_receiver, wire), 0);
  SrtpEngine::SrtpSession new_peer_receiver = peer_session(9, video_ssrc, false);
  EXPECT_EQ(send(kWrapped + 2, new_peer_receiver, wire), 0);
}

// One harness whose transport is ready, with one screen video stream.
class VideoSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.controller->AddVideoSendChannel("primary_display");
    harness.Create();
    harness.controller->SetIceConnected(true);
    channel = harness.factory->channel("primary_display");
  }
  int Send(Nv12& frame) { return harness.controller->SendVideo(&frame.frame, "primary_display"); }

  Harness harness;
  std::shared_ptr<FakeMediaChannel> channel;
};

TEST_F(VideoSendTest, FramesReachThePacerAndLeaveThroughThePacedDoor) {
  Nv12 frame(640, 360);
  ASSERT_EQ(Send(frame), 0);
  ASSERT_TRUE(channel->WaitForFrames(1));
  EXPECT_EQ(channel->frames()[0].frame_type, kKeyFrameType);
  EXPECT_EQ(channel->frames()[0].width, 640);
  // The fake channel queued one RTP packet; the pacer sent it through the sink.
  ASSERT_TRUE(harness.sink.WaitForAttempts(1));
  ASSERT_TRUE(channel->WaitForSentPackets(1));
  EXPECT_FALSE(harness.controller->KeyFramePending("primary_display"));
  // The next admitted frame is a delta frame (a loaded machine may make the
  // pacer's admission refuse some offers first).
  ASSERT_TRUE(WaitUntil([&] {
    harness.test_clock.AdvanceMs(20);
    EXPECT_EQ(Send(frame), 0);
    return channel->WaitForFrames(2, 50ms);
  }));
  EXPECT_EQ(channel->frames()[1].frame_type, kDeltaFrameType);
}

// The traffic record's outbound video counts what the paced door put on the
// wire (after SRTP), apart from the unpaced audio and from refused sends.
TEST(IceTransportControllerTest, TrafficRecordCountsPacedVideoOnTheWire) {
  struct Case {
    bool srtp;
    bool refuse_first_send;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::Message() << "srtp=" << row.srtp << " refuse_first=" << row.refuse_first_send);
    std::function<int(size_t)> result;
    if (row.refuse_first_send) result = [](size_t n) { return n == 0 ? -1 : 0; };
    Harness harness(row.srtp, kContentTypeScreen, 60, result);
    auto& c = *harness.controller;
    c.SetAudioDataSrtp(true);
    c.AddVideoSendChannel("primary_display");
    const uint32_t audio_ssrc = c.AddAudioSendChannel("microphone", false);
    harness.Create();
    c.SetIceConnected(true);
    if (row.srtp) {
      c.SetSrtpKeyMaterial(std::vector<uint8_t>(16, 1), std::vector<uint8_t>(12, 2), std::vector<uint8_t>(16, 3),
                           std::vector<uint8_t>(12, 4));
      ASSERT_EQ(c.OnDtlsHandshakeDone(), 0);
    }
    ASSERT_TRUE(c.media_ready());
    auto channel = harness.factory->channel("primary_display");
    Nv12 frame(640, 360);
    ASSERT_TRUE(WaitUntil([&] {
      harness.test_clock.AdvanceMs(20);
      EXPECT_EQ(c.SendVideo(&frame.frame, "primary_display"), 0);
      return channel->WaitForSentPackets(1, 50ms);
    }));
    if (row.refuse_first_send) { EXPECT_GT(harness.sink.attempts(), harness.sink.packets().size()); }
    auto send_audio = c.CreateUnpacedSendFunction(kStreamAudio);
    const std::vector<uint8_t> audio = MakeRtpBytes(111, 1, 0, audio_ssrc, 60);
    ASSERT_EQ(send_audio(audio.data(), audio.size()), 0);
    const size_t audio_wire = audio.size() + (row.srtp ? SrtpEngine::kAuthTagBytes : 0);
    // Nothing goes out after this, so the sink holds exactly what was counted.
    c.Destroy();
    harness.statistics->Start();
    harness.statistics->Stop();

    uint64_t wire_bytes = 0;
    uint32_t wire_packets = 0;
    for (const std::vector<uint8_t>& packet : harness.sink.packets()) {
      wire_bytes += packet.size();
      ++wire_packets;
    }
    ASSERT_GE(wire_packets, 2u);
    const uint64_t video_bytes = wire_bytes - audio_wire;
    std::lock_guard lock(harness.reports_mutex);
    ASSERT_EQ(harness.reports.size(), 1u);
    const IOStatistics::NetTrafficStats& report = harness.reports[0];
    // One report over one second: bits per second are the bytes times 8.
    EXPECT_EQ(report.video_outbound.bitrate, video_bytes * 8);
    EXPECT_EQ(report.video_outbound.packets, wire_packets - 1);
    EXPECT_EQ(report.audio_outbound.bitrate, audio_wire * 8);
    EXPECT_EQ(report.total_outbound.bitrate, wire_bytes * 8);
  }
}

// Holds a task queue's worker until released, so a test can decide where
// queued work runs relative to its own calls.
class QueueBlocker {
 public:
  template <typename Queue>
  explicit QueueBlocker(Queue& queue) : release_future_(release_.get_future().share()) {
    queue.PostTask([started = &started_, release = release_future_] {
      started->set_value();
      release.wait();
    });
  }
  ~QueueBlocker() { Release(); }
  void WaitStarted() { started_.get_future().wait(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> started_;
  std::promise<void> release_;
  std::shared_future<void> release_future_;
  bool released_ = false;
};

// Offers 40 frames 5 ms apart on a frozen clock to a 60 fps camera stream and
// returns how many reached the encoder.
int OfferFramesEvery5Ms(Harness& harness, const std::string& label) {
  Nv12 frame(320, 180);
  for (int i = 0; i < 40; ++i) {
    // One frame at a time: the previous encode task has left the queue.
    EXPECT_TRUE(WaitUntil([&] {
      return harness.controller->encode_queue()->PendingCount() == 0 && harness.controller->EncodeIdle(label);
    }));
    EXPECT_EQ(harness.controller->SendVideo(&frame.frame, label), 0);
    harness.test_clock.AdvanceMs(5);
  }
  // The queue has one worker: once a task posted now has run, every encode
  // task before it has finished its Encode call.
  std::promise<void> drained;
  harness.controller->encode_queue()->PostTask([&] { drained.set_value(); });
  EXPECT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
  auto encoder = harness.encoder(0);
  return encoder ? encoder->encoded.load() : 0;
}

TEST(IceTransportControllerGateTest, FrameRateGateAt60) {
  // Camera content: no pacer admission, so only the gate decides. Offered
  // every 5 ms for 200 ms, frames pass at 0, 20, 35, 50, 70, 85, 100, 120,
  // 135, 150, 170 and 185 ms (one 1 ms early at 50, 100, 150).
  Harness harness(false, kContentTypeRealtimeVideo, 60);
  harness.controller->AddVideoSendChannel("camera");
  harness.Create();
  harness.controller->SetIceConnected(true);
  harness.test_clock.Freeze();
  EXPECT_EQ(OfferFramesEvery5Ms(harness, "camera"), 12);
}

// The network-availability update carries no target rate. When it lands after
// the first frame, the stream is active but no budget is known yet; that must
// not read as a zero budget that drops every frame until the first estimate.
TEST(IceTransportControllerGateTest, NoBudgetBeforeTheFirstTargetRateDropsNothing) {
  Harness harness(false, kContentTypeRealtimeVideo, 60);
  harness.controller->AddVideoSendChannel("camera");
  harness.Create();
  harness.test_clock.Freeze();
  QueueBlocker first(*harness.controller->congestion_queue());
  first.WaitStarted();
  harness.controller->SetIceConnected(true);  // availability task waits behind the blocker
  Nv12 frame(320, 180);
  ASSERT_EQ(harness.controller->SendVideo(&frame.frame, "camera"), 0);
  // A second blocker queued behind the availability task keeps the periodic
  // step (and with it the first target rate) away while the frames are offered.
  QueueBlocker second(*harness.controller->congestion_queue());
  first.Release();
  second.WaitStarted();
  harness.test_clock.AdvanceMs(5);
  const int encoded = OfferFramesEvery5Ms(harness, "camera");
  second.Release();
  // The first frame plus 11 more of the 40 (the first is 5 ms behind the loop).
  EXPECT_GE(encoded, 12);
  EXPECT_LE(encoded, 13);
  auto stream = harness.controller->FindSendStream("camera");
  EXPECT_FALSE(stream->allocated_bitrate_bps.has_value() && *stream->allocated_bitrate_bps < 1);
}

TEST_F(VideoSendTest, InvalidFramesAreRefused) {
  LogCapture log;
  Nv12 odd(1921, 1080);
  EXPECT_EQ(Send(odd), -1);
  Nv12 small(64, 36);
  small.frame.size -= 1;
  EXPECT_EQ(Send(small), -1);
  log.Sync();
  EXPECT_EQ(log.Count("Invalid video frame for stream [primary_display]"), 2);
  Nv12 fine(64, 36);
  EXPECT_EQ(harness.controller->SendVideo(&fine.frame, "unknown"), -1);
}

// A flat grey native picture of the scalable kind (format 5); its scale
// function hands out pictures of the asked size, of the kind it is told.
struct ScalableGrey {
  static void Retain(void* handle) { static_cast<ScalableGrey*>(handle)->references.fetch_add(1); }
  static void Release(void* handle) { static_cast<ScalableGrey*>(handle)->references.fetch_sub(1); }
  static int32_t Copy(void*, uint8_t* destination, size_t size) {
    std::memset(destination, 0x40, size);
    return 0;
  }
  static SorvaneNativeVideoFrame* Scale(void* handle, uint32_t width, uint32_t height) {
    auto* self = static_cast<ScalableGrey*>(handle);
    self->scale_calls.fetch_add(1);
    ScalableGrey& scaled = *self->scaled.emplace_back(std::make_unique<ScalableGrey>());
    scaled.descriptor = scaled.Describe(self->scaled_format, static_cast<int32_t>(width), static_cast<int32_t>(height));
    return &scaled.descriptor;
  }
  SorvaneNativeVideoFrame Describe(int32_t format, int32_t width, int32_t height) {
    SorvaneNativeVideoFrame d{};
    d.struct_size = sizeof d;
    d.format = format;
    d.width = width;
    d.height = height;
    d.plane0 = d.plane1 = &plane;
    d.stride0 = d.stride1 = static_cast<uint32_t>(width);
    if (format == kSorvaneNativeFormatScalableFrame) d.scale = &Scale;
    d.handle = this;
    d.retain = &Retain;
    d.release = &Release;
    d.copy_planes = &Copy;
    return d;
  }

  std::atomic<int> references{1};
  std::atomic<int> scale_calls{0};
  int32_t scaled_format = kSorvaneNativeFormatScalableFrame;
  std::deque<std::unique_ptr<ScalableGrey>> scaled;  // the encode queue's; read once the harness is gone
  SorvaneNativeVideoFrame descriptor{};
  uint8_t plane = 0x40;
};

// Fits every frame into 320 x 180 and notes how each frame reached it.
class FittingEncoder : public FakeVideoCodec {
 public:
  explicit FittingEncoder(bool reads_scalable) : FakeVideoCodec(false, "fitting"), reads_scalable_(reads_scalable) {}
  uint64_t AlignResolutionForFrame(RawFrame&, int32_t, int32_t) override { return PackResolution(320, 180); }
  bool SupportsNativeFormat(uint32_t format) const override {
    return reads_scalable_ && format == static_cast<uint32_t>(kSorvaneNativeFormatScalableFrame);
  }
  int Encode(RawFrame& frame, VideoEncodeCallback callback) override {
    if (frame.native_valid) {
      native_frames.fetch_add(1);
    } else if (frame.buffer.size() >= static_cast<size_t>(frame.width) * frame.height * 3 / 2) {
      memory_frames.fetch_add(1);
    }
    return FakeVideoCodec::Encode(frame, std::move(callback));
  }

  std::atomic<int> native_frames{0};
  std::atomic<int> memory_frames{0};

 private:
  const bool reads_scalable_;
};

// A native frame larger than the encode size is scaled natively only by an
// encoder that reads its kind, and handed on native only while the encoder
// reads the scaled picture's kind; otherwise the encoder gets it in memory.
TEST(IceTransportControllerTest, NativeScalingOnlyForEncodersThatTakeNativeFrames) {
  struct Row {
    const char* name;
    bool reads_scalable;
    int32_t scaled_format;
    bool scaled_natively;
    bool encoded_native;
  };
  const Row rows[] = {
      {"reads the kind and its scaled pictures", true, kSorvaneNativeFormatScalableFrame, true, true},
      {"reads no native frames", false, kSorvaneNativeFormatScalableFrame, false, false},
      {"reads the kind, not the scaled picture's", true, SORVANE_NATIVE_FORMAT_BIPLANAR, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScalableGrey source;
    source.scaled_format = row.scaled_format;
    {
      Harness harness;
      auto encoder = std::make_shared<FittingEncoder>(row.reads_scalable);
      harness.make_encoder = [encoder] { return encoder; };
      harness.controller->AddVideoSendChannel("primary_display");
      harness.Create();
      harness.controller->SetIceConnected(true);
      source.descriptor = source.Describe(kSorvaneNativeFormatScalableFrame, 640, 360);
      SorvaneVideoFrame frame{};
      frame.size = 640 * 360 * 3 / 2;
      frame.width = 640;
      frame.height = 360;
      frame.native_frame = &source.descriptor;
      ASSERT_EQ(harness.controller->SendVideo(&frame, "primary_display"), 0);
      ASSERT_TRUE(WaitUntil([&] { return encoder->encoded.load() > 0; }));
      EXPECT_EQ(encoder->last_width.load(), 320);
      EXPECT_EQ(encoder->last_height.load(), 180);
      EXPECT_EQ(encoder->native_frames.load() > 0, row.encoded_native);
      EXPECT_EQ(encoder->memory_frames.load() > 0, !row.encoded_native);
      EXPECT_EQ(source.scale_calls.load() > 0, row.scaled_natively);
    }
    EXPECT_EQ(source.references.load(), 1) << "every hold of the picture was given back";
  }
}

TEST_F(VideoSendTest, PausedVideoEncodesNothingAndResumeSendsTheLatestPictureAsKeyFrame) {
  Nv12 frame(320, 180);
  ASSERT_EQ(Send(frame), 0);
  ASSERT_TRUE(channel->WaitForFrames(1));
  ASSERT_EQ(harness.controller->SetVideoSendPaused(true), 0);
  EXPECT_EQ(harness.controller->SetVideoSendPaused(true), 0);  // no change, nothing posted
  ASSERT_TRUE(WaitUntil([&] { return channel->reset_send_state.load() == 1; }));
  harness.test_clock.AdvanceMs(50);
  Nv12 later(320, 180);
  EXPECT_EQ(Send(later), 0);
  // The encode queue has one worker: a task posted now runs after anything the paused offer started.
  std::promise<void> drained;
  harness.controller->encode_queue()->PostTask([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(channel->frames().size(), 1u);
  const int64_t offered_us = harness.test_clock.clock()->CurrentTimeUs();
  {
    // The resend waits on "congest control" while the reset is checked.
    QueueBlocker congestion(*harness.controller->congestion_queue());
    congestion.WaitStarted();
    auto stream = harness.controller->FindSendStream("primary_display");
    // Key-frame state from before the pause must not steer the key frames after it.
    stream->keyframe_budget = 1;
    stream->keyframe_hold_started_ms = 1;
    stream->oversize_recovery = true;
    stream->oversize_marker.valid = true;
    stream->accepted_keyframe.valid = true;
    ASSERT_EQ(harness.controller->SetVideoSendPaused(false), 0);
    EXPECT_EQ(stream->keyframe_budget, stream->keyframe_budget_base);
    EXPECT_EQ(stream->keyframe_hold_started_ms, 0);
    EXPECT_FALSE(stream->oversize_recovery);
    EXPECT_FALSE(stream->oversize_marker.valid);
    EXPECT_FALSE(stream->accepted_keyframe.valid);
  }
  // The picture offered while paused goes out on resume, with no further offer.
  ASSERT_TRUE(channel->WaitForFrames(2));
  EXPECT_EQ(channel->frames()[1].frame_type, kKeyFrameType);
  EXPECT_GE(channel->frames()[1].capture_time_us, offered_us);
  EXPECT_FALSE(harness.controller->KeyFramePending("primary_display"));
  EXPECT_EQ(channel->reset_send_state.load(), 1);
}

// A still source offers one frame and then nothing: a frame the sender could
// not take when offered goes out once it can, and a key frame asked for
// after the last frame went out comes from the held picture.
// The picture a source offered before the transport was ready goes out
// once it is, as a key frame.
TEST(HeldFrameTest, AFrameOfferedBeforeTheTransportWasReadyGoesOutWhenItIs) {
  Harness harness;
  auto& c = *harness.controller;
  c.AddVideoSendChannel("primary_display");
  harness.Create();
  auto channel = harness.factory->channel("primary_display");
  Nv12 frame(640, 360);
  ASSERT_EQ(c.SendVideo(&frame.frame, "primary_display"), 0);
  const int64_t offered_us = harness.test_clock.clock()->CurrentTimeUs();
  EXPECT_TRUE(channel->frames().empty());
  c.SetIceConnected(true);
  ASSERT_TRUE(channel->WaitForFrames(1, 2s)) << "the held frame never went out";
  EXPECT_EQ(channel->frames()[0].frame_type, kKeyFrameType);
  EXPECT_GE(channel->frames()[0].capture_time_us, offered_us);
}

TEST(HeldFrameTest, AFrameNotTakenGoesOutWithoutAnotherOffer) {
  enum class Refusal { kFrameRateGate, kEncoderBusy, kKeyFrameAskedAfter };
  for (const Refusal refusal : {Refusal::kFrameRateGate, Refusal::kEncoderBusy, Refusal::kKeyFrameAskedAfter}) {
    SCOPED_TRACE(static_cast<int>(refusal));
    Harness harness;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> encodes{0};
    std::promise<void> first_started;
    if (refusal == Refusal::kEncoderBusy) {
      harness.on_encode = [&] {
        if (encodes.fetch_add(1) == 0) {
          first_started.set_value();
          released.wait();
        }
      };
    }
    auto& c = *harness.controller;
    c.AddVideoSendChannel("primary_display");
    harness.Create();
    c.SetIceConnected(true);
    auto channel = harness.factory->channel("primary_display");
    Nv12 first(640, 360), second(640, 360);
    ASSERT_EQ(c.SendVideo(&first.frame, "primary_display"), 0);
    if (refusal == Refusal::kEncoderBusy) {
      ASSERT_EQ(first_started.get_future().wait_for(5s), std::future_status::ready);
      harness.test_clock.AdvanceMs(20);  // past the frame-rate gate: only the busy encoder refuses
    } else {
      ASSERT_TRUE(channel->WaitForFrames(1));
    }
    const int64_t second_offered_us = harness.test_clock.clock()->CurrentTimeUs();
    if (refusal == Refusal::kKeyFrameAskedAfter) {
      c.RequestKeyFrame("primary_display");
    } else {
      // Right after the first: within the frame interval, or while it encodes.
      ASSERT_EQ(c.SendVideo(&second.frame, "primary_display"), 0);
    }
    release.set_value();
    ASSERT_TRUE(channel->WaitForFrames(2, 2s)) << "the held frame never went out";
    const auto frames = channel->frames();
    EXPECT_GE(frames[1].capture_time_us, second_offered_us);
    if (refusal == Refusal::kKeyFrameAskedAfter) {
      EXPECT_EQ(frames[1].frame_type, kKeyFrameType);
    }
    EXPECT_FALSE(c.KeyFramePending("primary_display"));
  }
}

// A source sending slower than the encoder's rate (30 against 60 frames a
// second) is live between its frames: a key frame asked for between them
// comes on its next frame, not on a resend of the picture before it, and
// every frame keeps its own capture time.
TEST(HeldFrameTest, ALiveSourceBringsTheKeyFrameOnItsNextFrame) {
  Harness harness;
  harness.test_clock.Freeze();
  auto& c = *harness.controller;
  c.AddVideoSendChannel("primary_display");
  harness.Create();
  c.SetIceConnected(true);
  auto channel = harness.factory->channel("primary_display");
  auto now_us = [&] { return harness.test_clock.clock()->CurrentTimeUs(); };
  Nv12 picture(640, 360);
  std::vector<int64_t> stamps;
  auto offer = [&] {
    picture.frame.timestamp_us = now_us();
    stamps.push_back(picture.frame.timestamp_us);
    ASSERT_EQ(c.SendVideo(&picture.frame, "primary_display"), 0);
    ASSERT_TRUE(channel->WaitForFrames(stamps.size()));
  };
  for (int i = 0; i < 6; ++i) {
    if (i > 0) harness.test_clock.AdvanceMs(33);
    ASSERT_NO_FATAL_FAILURE(offer());
  }
  // Past one and a half of the encoder's intervals, within the source's.
  harness.test_clock.AdvanceMs(26);
  c.RequestKeyFrame("primary_display");
  // The request's check runs on the congestion queue within a millisecond;
  // a task due later runs after it, and the encode queue then drains.
  std::promise<void> checked;
  c.congestion_queue()->PostDelayedTask([&] { checked.set_value(); }, 30ms);
  ASSERT_EQ(checked.get_future().wait_for(5s), std::future_status::ready);
  std::promise<void> drained;
  c.encode_queue()->PostTask([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(channel->frames().size(), stamps.size()) << "the held picture was sent again while the source was live";
  harness.test_clock.AdvanceMs(7);
  ASSERT_NO_FATAL_FAILURE(offer());
  const auto frames = channel->frames();
  ASSERT_EQ(frames.size(), stamps.size());
  EXPECT_EQ(frames.back().frame_type, kKeyFrameType);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].capture_time_us, stamps[i]) << i;
  EXPECT_FALSE(c.KeyFramePending("primary_display"));
}

// A frame the source stamped before a resend of the held picture went out
// still goes out after it with a later capture time: equal or falling RTP
// timestamps would have the receiver merge or drop the frames.
TEST(HeldFrameTest, AFrameStampedBeforeAResendGoesOutWithALaterCaptureTime) {
  Harness harness;
  harness.test_clock.Freeze();
  auto& c = *harness.controller;
  c.AddVideoSendChannel("primary_display");
  harness.Create();
  c.SetIceConnected(true);
  auto channel = harness.factory->channel("primary_display");
  Nv12 picture(640, 360);
  picture.frame.timestamp_us = harness.test_clock.clock()->CurrentTimeUs();
  ASSERT_EQ(c.SendVideo(&picture.frame, "primary_display"), 0);
  ASSERT_TRUE(channel->WaitForFrames(1));
  // Still for 200 ms; a key frame asked for comes from the held picture.
  harness.test_clock.AdvanceMs(150);
  const int64_t stamped_us = harness.test_clock.clock()->CurrentTimeUs();
  harness.test_clock.AdvanceMs(50);
  c.RequestKeyFrame("primary_display");
  ASSERT_TRUE(channel->WaitForFrames(2));
  harness.test_clock.AdvanceMs(20);  // past the frame-rate gate
  Nv12 late(640, 360);
  late.frame.timestamp_us = stamped_us;
  ASSERT_EQ(c.SendVideo(&late.frame, "primary_display"), 0);
  ASSERT_TRUE(channel->WaitForFrames(3));
  const auto frames = channel->frames();
  EXPECT_EQ(frames[1].frame_type, kKeyFrameType);
  EXPECT_GT(frames[1].capture_time_us, stamped_us);
  EXPECT_GE(frames[2].capture_time_us, frames[1].capture_time_us + 1000);
}

// Keeps each picture's output back until `delay` more pictures came in, as
// SVT-AV1 in low delay does; notes each picture it is given by its first byte.
class DelayingEncoder : public MediaCodec {
 public:
  explicit DelayingEncoder(size_t delay) : delay_(delay) {}

  using MediaCodec::Encode;
  int Encode(RawFrame& frame, VideoEncodeCallback callback) override {
    const bool key = key_.exchange(false);
    EncodedFrame out;
    const std::vector<uint8_t> bytes(key ? 4000 : 1000, 0x11);
    out.SetPayload(bytes.data(), bytes.size());
    out.frame_type = key ? kKeyFrameType : kDeltaFrameType;
    out.capture_time_us = frame.capture_time_us;
    out.width = out.encoded_width = static_cast<int32_t>(frame.width);
    out.height = out.encoded_height = static_cast<int32_t>(frame.height);
    {
      std::lock_guard lock(mutex_);
      given_.push_back(frame.buffer.data()[0]);
    }
    held_.push_back(std::move(out));
    while (held_.size() > delay_) {
      const EncodedFrame ready = std::move(held_.front());
      held_.pop_front();
      if (callback(ready) < 0) return -1;
    }
    return 0;
  }
  int RequestKeyFrame() override {
    key_ = true;
    return 0;
  }
  std::string EncoderName() const override { return "delaying"; }

  std::vector<uint8_t> given() const {
    std::lock_guard lock(mutex_);
    return given_;
  }

 private:
  const size_t delay_;
  std::atomic<bool> key_{true};
  std::deque<EncodedFrame> held_;  // encode queue only
  mutable std::mutex mutex_;
  std::vector<uint8_t> given_;
};

// An encoder that keeps a picture's output until its next picture: when
// the source goes still, its last picture is offered again, which brings
// that picture's output out (the picture may then show twice, never out of
// order), so the person sees the last change without waiting for another.
TEST(HeldFrameTest, AStillSourcesLastPictureComesOutOfAnEncoderThatHoldsIt) {
  Harness harness(false, kContentTypeRealtimeVideo);
  auto encoder = std::make_shared<DelayingEncoder>(1);
  harness.make_encoder = [encoder] { return encoder; };
  auto& c = *harness.controller;
  c.AddVideoSendChannel("camera");
  harness.Create();
  c.SetIceConnected(true);
  auto channel = harness.factory->channel("camera");
  auto drain = [&] {
    std::promise<void> drained;
    c.encode_queue()->PostTask([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
  };
  std::vector<int64_t> offered_us;
  for (uint8_t number = 1; number <= 3; ++number) {
    SCOPED_TRACE(static_cast<int>(number));
    if (number > 1) harness.test_clock.AdvanceMs(33);
    Nv12 picture(640, 360);
    picture.bytes[0] = number;
    offered_us.push_back(harness.test_clock.clock()->CurrentTimeUs());
    ASSERT_EQ(c.SendVideo(&picture.frame, "camera"), 0);
    ASSERT_TRUE(WaitUntil([&] { return encoder->given().size() >= static_cast<size_t>(number); }));
    ASSERT_NO_FATAL_FAILURE(drain());
  }
  // The source stays still: past the quiet wait, the last picture goes out.
  ASSERT_TRUE(WaitUntil([&] {
    harness.test_clock.AdvanceMs(20);
    const auto frames = channel->frames();
    return !frames.empty() && frames.back().capture_time_us >= offered_us[2];
  })) << "the last picture stayed in the encoder";
  const std::vector<uint8_t> given = encoder->given();
  ASSERT_GE(given.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(static_cast<size_t>(given[i]), i + 1) << i;
  for (size_t i = 3; i < given.size(); ++i) EXPECT_EQ(given[i], 3) << "only the last picture is offered again";
  const auto frames = channel->frames();
  ASSERT_GE(frames.size(), 3u);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].capture_time_us, frames[i - 1].capture_time_us) << i;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_GE(frames[i].capture_time_us, offered_us[i]) << i;
    EXPECT_LT(frames[i].capture_time_us, offered_us[i + 1]) << i;
  }
}

TEST_F(VideoSendTest, RequestedResolutionCapsTheEncodeSize) {
  const std::tuple<int32_t, int32_t, int> cases[] = {
      {1, 720, -1}, {0, 0, 0}, {16384, 16384, 0}, {16385, 2, -1}, {2, 16385, -1}, {640, 360, 0}};
  for (const auto& [w, h, expected] : cases) {
    EXPECT_EQ(harness.controller->UpdateVideoResolution(w, h), expected) << w << "x" << h;
  }
  Nv12 frame(1280, 720);
  ASSERT_EQ(Send(frame), 0);
  ASSERT_TRUE(channel->WaitForFrames(1));
  EXPECT_EQ(harness.encoder(0)->last_width.load(), 640);
  EXPECT_EQ(harness.encoder(0)->last_height.load(), 360);
  // Repeating the size changes nothing but asks for a key frame.
  const uint64_t generation = harness.controller->FindSendStream("primary_display")->config_generation;
  EXPECT_EQ(harness.controller->UpdateVideoResolution(640, 360), 0);
  EXPECT_EQ(harness.controller->FindSendStream("primary_display")->config_generation, generation);
  EXPECT_TRUE(harness.controller->KeyFramePending("primary_display"));
}

// A fake encoder that takes pictures up to a fixed size.
class SizeLimitedEncoder : public FakeVideoCodec {
 public:
  SizeLimitedEncoder(uint32_t width, uint32_t height)
      : FakeVideoCodec(false, "fake-enc"), max_(PackResolution(width, height)) {}
  uint64_t MaxResolution() const override { return max_; }

 private:
  const uint64_t max_;
};

// The first frame, before the stream knows the encoder's limit, is fitted to it as a whole: a tall or wide source
// keeps its aspect instead of being clamped side by side.
TEST(IceTransportControllerTest, FirstFrameLargerThanTheEncoderKeepsItsAspect) {
  struct Case {
    uint32_t source_w, source_h;
    int32_t expected_w, expected_h;
  } cases[] = {{1080, 2400, 486, 1080}, {2400, 1080, 1920, 864}, {1280, 720, 1280, 720}};
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::Message() << row.source_w << "x" << row.source_h);
    // Holding the resolution keeps the controller's own pixel fitting out of the way.
    Harness harness(false, kContentTypeScreen, 60, nullptr, kDegradationMaintainResolution);
    std::shared_ptr<SizeLimitedEncoder> made;
    harness.make_encoder = [&] {
      made = std::make_shared<SizeLimitedEncoder>(1920, 1080);
      return std::static_pointer_cast<MediaCodec>(made);
    };
    auto& c = *harness.controller;
    c.AddVideoSendChannel("primary_display");
    harness.Create();
    c.SetIceConnected(true);
    auto channel = harness.factory->channel("primary_display");
    Nv12 frame(row.source_w, row.source_h);
    ASSERT_EQ(c.SendVideo(&frame.frame, "primary_display"), 0);
    ASSERT_TRUE(channel->WaitForFrames(1));
    EXPECT_EQ(channel->frames()[0].width, row.expected_w);
    EXPECT_EQ(channel->frames()[0].height, row.expected_h);
    std::lock_guard lock(harness.codec_mutex);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->last_width.load(), row.expected_w);
    EXPECT_EQ(made->last_height.load(), row.expected_h);
  }
}

TEST_F(VideoSendTest, FullIntraRequestForUnknownSsrcRequestsNothing) {
  LogCapture log;
  Nv12 frame(320, 180);
  ASSERT_EQ(Send(frame), 0);
  ASSERT_TRUE(channel->WaitForFrames(1));
  ASSERT_FALSE(harness.controller->KeyFramePending("primary_display"));
  harness.controller->FullIntraRequest(0xDEAD);
  EXPECT_TRUE(log.WaitFor("Ignoring FIR for unknown media SSRC 57005"));
  EXPECT_FALSE(harness.controller->KeyFramePending("primary_display"));
  harness.controller->FullIntraRequest(channel->GetSsrc());
  EXPECT_TRUE(harness.controller->KeyFramePending("primary_display"));
}

TEST_F(VideoSendTest, BitrateLimitBounds) {
  EXPECT_EQ(harness.controller->UpdateVideoBitrateLimit(100000001u), -1);
  EXPECT_EQ(harness.controller->UpdateVideoBitrateLimit(100000000u), 0);
  ASSERT_TRUE(WaitUntil([&] { return harness.controller->max_allocated_bitrate_bps() == 100000000; }));
  EXPECT_EQ(harness.controller->UpdateVideoBitrateLimit(500000u), 0);
  ASSERT_TRUE(WaitUntil([&] { return harness.controller->max_allocated_bitrate_bps() == 500000; }));
}

TEST_F(VideoSendTest, LiveSettings) {
  Nv12 frame(320, 180);
  ASSERT_EQ(Send(frame), 0);
  ASSERT_TRUE(channel->WaitForFrames(1));
  auto& c = *harness.controller;
  // Current values: nothing to do.
  EXPECT_EQ(c.UpdateVideoSettings(2, 60, kDegradationBalanced), 0);
  EXPECT_EQ(harness.encoders.size(), 1u);
  // Frame rate only with an encoder that cannot change in place: a new encoder.
  LogCapture log;
  const uint64_t generation = c.FindSendStream("primary_display")->config_generation;
  EXPECT_EQ(c.UpdateVideoSettings(2, 30, kDegradationBalanced), 0);
  EXPECT_EQ(harness.encoders.size(), 2u);
  EXPECT_EQ(c.FindSendStream("primary_display")->config_generation, generation + 1);
  EXPECT_EQ(c.FindSendStream("primary_display")->codec, harness.encoder(1));
  EXPECT_EQ(c.frame_rate(), 30);
  EXPECT_TRUE(log.WaitFor("Live video settings: quality=2, fps=30, preference=2"));
  // Frame rate only with an in-place updater: same encoder, same generation.
  harness.encoder(1)->in_place_frame_rate = true;
  EXPECT_EQ(c.UpdateVideoSettings(2, 60, kDegradationBalanced), 0);
  EXPECT_EQ(harness.encoders.size(), 2u);
  EXPECT_EQ(harness.encoder(1)->frame_rate_set.load(), 60);
  EXPECT_EQ(c.FindSendStream("primary_display")->config_generation, generation + 1);
  EXPECT_TRUE(log.WaitFor("Updated video frame-rate limit in place: stream=primary_display fps=60"));
  // Encoder creation failure: nothing applied.
  harness.fail_encoders = true;
  EXPECT_EQ(c.UpdateVideoSettings(1, 60, kDegradationBalanced), -1);
  EXPECT_EQ(c.FindSendStream("primary_display")->codec, harness.encoder(1));
  EXPECT_TRUE(log.WaitFor("Live video settings: encoder creation failed for [primary_display]"));
}

TEST_F(VideoSendTest, LiveSettingsRefusedFromTheEncodeQueueAndBoundedWhenItIsBusy) {
  std::promise<int> from_queue;
  harness.controller->encode_queue()->PostTask(
      [&] { from_queue.set_value(harness.controller->UpdateVideoSettings(1, 30, kDegradationBalanced)); });
  auto result = from_queue.get_future();
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);

  // A busy encode queue makes the caller give up after its bound instead of hanging.
  auto& c = *harness.controller;
  const uint64_t generation = c.FindSendStream("primary_display")->config_generation;
  LogCapture log;
  std::promise<void> release;
  auto released = release.get_future().share();
  c.encode_queue()->PostTask([released] { released.wait_for(10s); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.UpdateVideoSettings(1, 30, kDegradationBalanced), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  release.set_value();
  // Told -1, the caller finds nothing applied once the queue has run the task.
  std::promise<void> drained;
  c.encode_queue()->PostTask([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(c.frame_rate(), 60);
  EXPECT_EQ(c.FindSendStream("primary_display")->config_generation, generation);
  log.Sync();
  EXPECT_EQ(log.Count("Live video settings: quality=1"), 0);
  // Asked again with the queue free, the change applies.
  EXPECT_EQ(c.UpdateVideoSettings(1, 30, kDegradationBalanced), 0);
  EXPECT_EQ(c.frame_rate(), 30);
}

bool Logged(LogCapture& log, const std::string& needle) {
  log.Sync();
  return log.Count(needle) > 0;
}

// Two screen streams ("primary_display" before "secondary_display"), each
// with an encoder that has sent its first frame.
class TwoStreamRig {
 public:
  static constexpr const char* kLabels[] = {"primary_display", "secondary_display"};

  explicit TwoStreamRig(uint8_t preference = kDegradationBalanced, uint32_t width = 1280, uint32_t height = 720)
      : harness(false, kContentTypeScreen, 60, nullptr, preference), frame(width, height) {
    for (const char* label : kLabels) harness.controller->AddVideoSendChannel(label);
    harness.Create();
    harness.controller->SetIceConnected(true);
  }
  // Offers frames until the stream's channel has more than `before` frames.
  bool SendUntilFrame(const std::string& label, size_t before) {
    auto channel = harness.factory->channel(label);
    return WaitUntil([&] {
      harness.test_clock.AdvanceMs(20);
      EXPECT_EQ(harness.controller->SendVideo(&frame.frame, label), 0);
      return channel->WaitForFrames(before + 1, 50ms);
    });
  }
  bool Start() {
    for (const char* label : kLabels) {
      if (!SendUntilFrame(label, 0)) return false;
    }
    return true;
  }
  std::shared_ptr<IceTransportController::StreamContext> stream(const std::string& label) {
    return harness.controller->FindSendStream(label);
  }
  std::shared_ptr<FakeVideoCodec> codec(const std::string& label) {
    return std::dynamic_pointer_cast<FakeVideoCodec>(stream(label)->codec);
  }
  size_t frames(const std::string& label) { return harness.factory->channel(label)->frames().size(); }
  // The type of the first frame the stream sent after it had `before`.
  int32_t frame_type_after(const std::string& label, size_t before) {
    return harness.factory->channel(label)->frames().at(before).frame_type;
  }
  void LimitEncoders(int left) {
    std::lock_guard lock(harness.codec_mutex);
    harness.encoders_left = left;
  }
  size_t encoders_made() {
    std::lock_guard lock(harness.codec_mutex);
    return harness.encoders.size();
  }

  Harness harness;
  Nv12 frame;
};

// A change that cannot be made for every stream is made for none: each
// stream keeps its encoder, frame rate, size and generation, and the
// controller its settings, so asking again later works.
TEST(LiveSettingsTest, AChangeThatFailsForOneStreamChangesNoStream) {
  struct Case {
    const char* name;
    int32_t quality;
    int32_t fps;
    bool primary_in_place;
    int encoders_left;
    bool add_stream_meanwhile;
    const char* log;
  };
  const Case cases[] = {
      {"frame rate only, the second encoder cannot be made", 2, 30, true, 0, false,
       "Live video settings: encoder creation failed for [secondary_display]"},
      {"quality, the second encoder cannot be made", 1, 60, false, 1, false,
       "Live video settings: encoder creation failed for [secondary_display]"},
      {"a stream added while the encoders were made", 1, 30, false, -1, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStreamRig rig;
    ASSERT_TRUE(rig.Start());
    auto& controller = *rig.harness.controller;
    rig.codec("primary_display")->in_place_frame_rate = c.primary_in_place;
    struct Before {
      std::shared_ptr<MediaCodec> codec;
      uint64_t generation;
      std::optional<int32_t> width, height;
      size_t frames;
    };
    std::map<std::string, Before> before;
    for (const char* label : TwoStreamRig::kLabels) {
      auto stream = rig.stream(label);
      before[label] = {stream->codec, stream->config_generation, stream->encode_width, stream->encode_height,
                       rig.frames(label)};
      ASSERT_EQ(rig.codec(label)->running_frame_rate.load(), 60);
    }
    rig.LimitEncoders(c.encoders_left);
    bool added = false;
    if (c.add_stream_meanwhile) {
      rig.harness.on_make_encoder = [&] {
        if (!std::exchange(added, true)) controller.AddVideoSendChannel("tertiary_display");
      };
    }
    LogCapture log;
    EXPECT_EQ(controller.UpdateVideoSettings(c.quality, c.fps, kDegradationBalanced), -1);
    rig.harness.on_make_encoder = nullptr;
    if (c.log) {
      EXPECT_TRUE(log.WaitFor(c.log));
    }
    EXPECT_EQ(added, c.add_stream_meanwhile);

    EXPECT_EQ(controller.frame_rate(), 60);
    EXPECT_EQ(controller.encoder_config_for_testing().degradation_preference, kDegradationBalanced);
    for (const char* label : TwoStreamRig::kLabels) {
      SCOPED_TRACE(label);
      auto stream = rig.stream(label);
      const Before& old = before[label];
      EXPECT_EQ(stream->codec, old.codec);
      EXPECT_EQ(stream->config_generation, old.generation);
      EXPECT_EQ(stream->encode_width, old.width);
      EXPECT_EQ(stream->encode_height, old.height);
      // The kept encoder still runs at the old rate: nothing was changed in place.
      EXPECT_EQ(rig.codec(label)->running_frame_rate.load(), 60);
      EXPECT_EQ(rig.codec(label)->frame_rate_set.load(), 0);
      // No new encoder, so no key frame was asked for.
      ASSERT_TRUE(rig.SendUntilFrame(label, old.frames));
      EXPECT_EQ(rig.frame_type_after(label, old.frames), kDeltaFrameType);
      EXPECT_EQ(stream->codec, old.codec);
    }
    EXPECT_FALSE(Logged(log, "Updated video frame-rate limit in place"));
    EXPECT_FALSE(Logged(log, "Live video settings: quality="));
    // The old quality is still the controller's: asking for it is a no-op.
    const size_t made = rig.encoders_made();
    EXPECT_EQ(controller.UpdateVideoSettings(2, 60, kDegradationBalanced), 0);
    EXPECT_EQ(rig.encoders_made(), made);

    // Once encoders can be made again the same change goes through.
    rig.LimitEncoders(-1);
    EXPECT_EQ(controller.UpdateVideoSettings(c.quality, c.fps, kDegradationBalanced), 0);
    EXPECT_EQ(controller.frame_rate(), c.fps);
    for (const char* label : TwoStreamRig::kLabels) {
      EXPECT_EQ(rig.codec(label)->running_frame_rate.load(), c.fps) << label;
    }
  }
}

// A change that goes through reaches every stream: a new encoder with the
// new settings, a new generation, adaptation started over and a key frame;
// or, for a frame rate alone, the same encoder changed in place.
TEST(LiveSettingsTest, AChangeAppliesToEveryStream) {
  struct Case {
    const char* name;
    int32_t quality;
    int32_t fps;
    bool in_place[2];
  };
  const Case cases[] = {
      {"quality", 1, 60, {true, true}},
      {"frame rate, neither encoder changes in place", 2, 30, {false, false}},
      {"frame rate, both encoders change in place", 2, 30, {true, true}},
      {"frame rate, only the first encoder changes in place", 2, 30, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStreamRig rig;
    ASSERT_TRUE(rig.Start());
    auto& controller = *rig.harness.controller;
    struct Before {
      std::shared_ptr<MediaCodec> codec;
      uint64_t generation;
      size_t frames;
    };
    std::map<std::string, Before> before;
    for (size_t i = 0; i < 2; ++i) {
      const std::string label = TwoStreamRig::kLabels[i];
      rig.codec(label)->in_place_frame_rate = c.in_place[i];
      auto stream = rig.stream(label);
      before[label] = {stream->codec, stream->config_generation, rig.frames(label)};
      // Probe and key-frame budget state of the old encoder.
      stream->probe_failures = 2;
      stream->probe_backoff_until_ms = std::numeric_limits<int64_t>::max();
      stream->probe_fast = true;
      stream->keyframe_retries = 2;
      stream->cap_applied = true;
      stream->rejected_keyframe = {921600, 50000, 1};
      stream->oversize_recovery = true;
    }
    LogCapture log;
    ASSERT_EQ(controller.UpdateVideoSettings(c.quality, c.fps, kDegradationBalanced), 0);
    EXPECT_TRUE(log.WaitFor("Live video settings: quality=" + std::to_string(c.quality) +
                            ", fps=" + std::to_string(c.fps) + ", preference=2"));
    EXPECT_EQ(controller.frame_rate(), c.fps);
    for (size_t i = 0; i < 2; ++i) {
      const std::string label = TwoStreamRig::kLabels[i];
      SCOPED_TRACE(label);
      auto stream = rig.stream(label);
      const Before& old = before[label];
      const bool kept = c.quality == 2 && c.in_place[i];
      EXPECT_EQ(rig.codec(label)->running_frame_rate.load(), c.fps);
      if (kept) {
        EXPECT_EQ(stream->codec, old.codec);
        EXPECT_EQ(stream->config_generation, old.generation);
        EXPECT_TRUE(Logged(log, "Updated video frame-rate limit in place: stream=" + label +
                                 " fps=" + std::to_string(c.fps)));
        EXPECT_EQ(stream->probe_failures, 2);
      } else {
        EXPECT_NE(stream->codec, old.codec);
        EXPECT_EQ(stream->config_generation, old.generation + 1);
        EXPECT_FALSE(Logged(log, "Updated video frame-rate limit in place: stream=" + label));
        EXPECT_EQ(stream->probe_failures, 0);
        EXPECT_EQ(stream->probe_backoff_until_ms, 0);
        EXPECT_FALSE(stream->probe_fast);
        EXPECT_EQ(stream->keyframe_retries, 0);
        // A bitrate update after the change may cap the new encoder's size
        // again, and marks that change pending; the old cap never stays.
        EXPECT_TRUE(!stream->cap_applied || stream->resolution_change_pending);
        EXPECT_EQ(stream->rejected_keyframe.bytes, 0);
        EXPECT_FALSE(stream->oversize_recovery);
      }
      const auto codec = stream->codec;
      ASSERT_TRUE(rig.SendUntilFrame(label, old.frames));
      EXPECT_EQ(rig.frame_type_after(label, old.frames), kept ? kDeltaFrameType : kKeyFrameType);
      EXPECT_GE(std::dynamic_pointer_cast<FakeVideoCodec>(codec)->encoded.load(), 1);
    }
  }
}

// A lower quality fits each stream's encode size to its pixel limit; the new
// encoder's own encode size, when it reports one, is what the stream asks for.
TEST(LiveSettingsTest, ALowerQualityFitsTheEncodeSizeToItsPixelLimit) {
  struct Case {
    const char* name;
    int32_t quality;
    int32_t reported_width, reported_height;
    int32_t width, height;
  };
  const Case cases[] = {
      {"preset 1 holds 1920 x 1080", 1, 0, 0, 1920, 1080},
      {"preset 0 holds 921600 pixels", 0, 0, 0, 1280, 720},
      {"the new encoder's own size", 0, 1280, 704, 1280, 704},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStreamRig rig(kDegradationMaintainResolution, 1920, 1080);
    ASSERT_TRUE(rig.Start());
    auto& controller = *rig.harness.controller;
    {
      std::lock_guard lock(rig.harness.codec_mutex);
      rig.harness.reported_encode_width = c.reported_width;
      rig.harness.reported_encode_height = c.reported_height;
    }
    std::map<std::string, size_t> before;
    for (const char* label : TwoStreamRig::kLabels) before[label] = rig.frames(label);
    ASSERT_EQ(controller.UpdateVideoSettings(c.quality, 60, kDegradationMaintainResolution), 0);
    {
      std::lock_guard lock(rig.harness.codec_mutex);
      const VideoResolutionPolicy policy(c.quality, 60, true, kDegradationMaintainResolution, false);
      EXPECT_LE(int64_t{rig.harness.last_encoder_config.width} * rig.harness.last_encoder_config.height,
                policy.MaxPixels());
    }
    for (const char* label : TwoStreamRig::kLabels) {
      SCOPED_TRACE(label);
      auto stream = rig.stream(label);
      EXPECT_EQ(stream->encode_width, c.width);
      EXPECT_EQ(stream->encode_height, c.height);
      ASSERT_TRUE(rig.SendUntilFrame(label, before[label]));
      auto codec = rig.codec(label);
      EXPECT_LE(codec->last_width.load(), c.width);
      EXPECT_LE(codec->last_height.load(), c.height);
      if (c.reported_width == 0) {
        EXPECT_EQ(codec->last_width.load(), c.width);
        EXPECT_EQ(codec->last_height.load(), c.height);
      }
    }
  }
}

TEST_F(VideoSendTest, DroppedPacketCallbackAndSendPathRunTogether) {
  // The pacer's dropped-packet callback takes the stream map shared while the
  // send path decides under it exclusively; both at once must finish.
  auto stream = harness.controller->FindSendStream("primary_display");
  std::atomic<bool> stop{false};
  std::thread dropper([&] {
    webrtc::RtpPacketToSend packet;
    packet.label = "primary_display";
    packet.kind = webrtc::RtpPacketToSend::Kind::kVideo;
    int64_t t = 1;
    while (!stop.load()) {
      packet.capture_time = t++;
      harness.controller->OnPacedPacketDropped(packet);
      // A spinning reader could starve the exclusive lock on a small machine;
      // the pacer never drops back to back like this.
      std::this_thread::yield();
    }
  });
  // The encodes below must overlap the drops, so they start once drops run.
  if (!WaitUntil([&] { return channel->send_failed.load() > 0; })) {
    stop = true;
    dropper.join();
    FAIL() << "the dropped-packet callback never reached the channel";
  }
  EncodedFrame frame;
  frame.frame_type = kKeyFrameType;
  std::vector<uint8_t> bytes(500, 1);
  frame.SetPayload(bytes.data(), bytes.size());
  std::promise<void> done;
  harness.controller->encode_queue()->PostTask([&] {
    for (int i = 0; i < 2000; ++i) {
      frame.capture_time_us = 1000 + i;
      frame.frame_type = i % 10 == 0 ? kKeyFrameType : kDeltaFrameType;
      harness.controller->OnVideoEncoded("primary_display", stream, 0, false, frame, stream->config_generation);
    }
    done.set_value();
  });
  auto finished = done.get_future();
  const int failed_before = channel->send_failed.load();
  EXPECT_EQ(finished.wait_for(20s), std::future_status::ready);
  EXPECT_GT(channel->send_failed.load(), failed_before) << "drops ran while frames were sent";
  stop = true;
  dropper.join();
  EXPECT_EQ(channel->frames().size(), 2000u);
}

TEST_F(VideoSendTest, FecBudgetSplit) {
  auto& c = *harness.controller;
  c.AddAudioSendChannel("mic_a", false);
  c.AddAudioSendChannel("mic_b", false);
  c.AddDataSendChannel("control_data", false);
  const int64_t now = harness.test_clock.clock()->CurrentTimeMs();
  for (const char* label : {"mic_a", "mic_b", "control_data"}) c.FindSendStream(label)->last_media_time_ms = now;
  c.FindSendStream("primary_display")->last_media_time_ms = now;
  webrtc::NetworkControlUpdate update;
  webrtc::TargetTransferRate target;
  target.target_rate = webrtc::DataRate::BitsPerSec(1000000);
  update.target_rate = target;
  std::promise<void> applied;
  c.congestion_queue()->PostTask([&] {
    c.PostUpdates(update);
    applied.set_value();
  });
  ASSERT_EQ(applied.get_future().wait_for(5s), std::future_status::ready);
  // Video budget 1000000 - 2 x 64000 - 100000, minus the default protection and overhead.
  const int64_t budget = 1000000 - 2 * 64000 - 100000;
  EXPECT_LT(c.media_bitrate_bps(), budget);
  EXPECT_GT(c.media_bitrate_bps(), budget * 8 / 10);
  const auto allocated = c.FindSendStream("primary_display")->allocated_bitrate_bps;
  ASSERT_TRUE(allocated);
  EXPECT_EQ(*allocated, c.media_bitrate_bps());
  ASSERT_TRUE(WaitUntil([&] { return channel->fec_settings_count.load() >= 2; }));
}

// Receive side.
class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.controller->AddVideoReceiveChannel("remote_display", 1234, 1235);
    harness.controller->AddDataReceiveChannel("remote_data", 2000, false);
    harness.Create();
    harness.controller->SetIceConnected(true);
    sink = harness.factory->video_sinks["remote_display"];
    admission = harness.factory->admissions["remote_display"];
  }
  std::unique_ptr<ReceivedFrame> Frame(int64_t capture_us) {
    auto frame = std::make_unique<ReceivedFrame>(reinterpret_cast<const uint8_t*>("abcd"), 4);
    frame->timestamp = capture_us;
    frame->receive_time_us = capture_us + 500;
    return frame;
  }

  Harness harness;
  VideoFrameSink sink;
  VideoAdmissionCheck admission;
};

TEST_F(ReceiveTest, DecodedFramesReachTheApplicationWithTheirTimes) {
  ASSERT_TRUE(admission(true));
  sink(Frame(1000));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(harness.received.mutex);
    return !harness.received.frames.empty();
  }));
  {
    std::lock_guard lock(harness.received.mutex);
    const SorvaneDecodedVideoFrame& frame = harness.received.frames[0];
    EXPECT_EQ(frame.width, 64);
    EXPECT_EQ(frame.height, 36);
    EXPECT_EQ(frame.capture_time_us, 1000);
    EXPECT_EQ(frame.receive_time_us, 1500);
    EXPECT_EQ(frame.full_range, 0);
    EXPECT_EQ(frame.bt709, 0);
    for (uint8_t b : frame.reserved) EXPECT_EQ(b, 0);
    EXPECT_NE(frame.data, nullptr);
    EXPECT_EQ(harness.received.labels[0], "remote_display");
    EXPECT_EQ(harness.received.first_frames.load(), 1);
  }
  EXPECT_TRUE(WaitUntil([&] {
    return harness.controller->FindReceiveStream("remote_display")->decode_backlog->in_flight.load() == 0;
  }));
  // The picture's colour description travels with it.
  harness.decoder(0)->full_range = true;
  harness.decoder(0)->bt709 = true;
  sink(Frame(2000));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(harness.received.mutex);
    return harness.received.frames.size() == 2;
  }));
  {
    std::lock_guard lock(harness.received.mutex);
    EXPECT_EQ(harness.received.frames[1].full_range, 1);
    EXPECT_EQ(harness.received.frames[1].bt709, 1);
  }
  EXPECT_TRUE(WaitUntil([&] {
    return harness.controller->FindReceiveStream("remote_display")->decode_backlog->in_flight.load() == 0;
  }));
}

TEST_F(ReceiveTest, AdmissionTable) {
  // The cases sit on the two-second edge, so time must not move under them.
  harness.test_clock.Freeze();
  auto stream = harness.controller->FindReceiveStream("remote_display");
  auto& backlog = *stream->decode_backlog;
  auto& c = *harness.controller;
  const int64_t now = harness.test_clock.clock()->CurrentTimeMs();
  struct Case {
    int32_t in_flight;
    int64_t since_ms;
    bool key;
    bool expected;
  } cases[] = {{0, 0, false, true},      {1, 0, false, true},    {2, 5000, false, false},
               {2, 1999, true, false},   {2, 2000, true, true},  {3, 5000, true, false}};
  for (const Case& k : cases) {
    backlog.in_flight.store(k.in_flight);
    backlog.last_admit_ms.store(now - k.since_ms);
    EXPECT_EQ(c.AdmitDecode(backlog, k.key), k.expected) << k.in_flight << " " << k.since_ms << " " << k.key;
  }
  // Pending decode tasks count for every stream.
  backlog.in_flight.store(0);
  std::promise<void> release;
  auto released = release.get_future().share();
  c.decode_queue()->PostTask([released] { released.wait(); });
  c.decode_queue()->PostTask([] {});
  c.decode_queue()->PostTask([] {});
  ASSERT_TRUE(WaitUntil([&] { return c.decode_queue()->PendingCount() == 2; }));
  EXPECT_FALSE(c.AdmitDecode(backlog, true));
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return c.decode_queue()->PendingCount() == 0; }));
  EXPECT_TRUE(c.AdmitDecode(backlog, false));
}

TEST_F(ReceiveTest, DecoderFailuresAskForKeyFrames) {
  LogCapture log;
  auto channel = harness.factory->channel("remote_display");
  // A first creation that fails drops the frame; the next success asks for a key frame.
  harness.fail_decoders = true;
  sink(Frame(1));
  ASSERT_TRUE(log.WaitFor("Failed to initialize video decoder for [remote_display]"));
  harness.fail_decoders = false;
  harness.test_clock.AdvanceMs(1000);
  sink(Frame(2));
  ASSERT_TRUE(WaitUntil([&] { return harness.decoder(0) && harness.decoder(0)->decoded.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return channel->key_frame_requests.load() == 1; }));
  harness.decoder(0)->decode_result = -1;
  sink(Frame(3));
  ASSERT_TRUE(log.WaitFor("Decoder failed for stream [remote_display], requesting key frame"));
  EXPECT_TRUE(WaitUntil([&] { return channel->key_frame_requests.load() == 2; }));
  // Unknown label: one error, no key-frame request.
  harness.controller->OnReceiveCompleteFrame(Frame(4), "nobody",
                                             std::make_shared<IceTransportController::DecodeReservation>(
                                                 std::make_shared<IceTransportController::DecodeBacklog>()));
  EXPECT_TRUE(log.WaitFor("Failed to find stream receiver [nobody]"));
  EXPECT_EQ(channel->key_frame_requests.load(), 2);
}

TEST_F(ReceiveTest, DataMessagesReachTheApplication) {
  auto data_sink = harness.factory->data_sinks["remote_data"];
  const uint8_t message[] = {1, 2, 3};
  data_sink(message, sizeof(message));
  std::lock_guard lock(harness.received.mutex);
  ASSERT_EQ(harness.received.data.size(), 1u);
  EXPECT_EQ(harness.received.data[0], std::vector<char>({1, 2, 3}));
  const std::vector<uint8_t> packet = MakeRtpBytes(120, 1, 0, 2000, 3);
  EXPECT_GT(harness.controller->OnReceiveDataRtpPacket(packet.data(), packet.size(), 2000), 0);
}

// One Opus packet of 10 ms of a quiet tone.
std::vector<uint8_t> OpusPayload() {
  AudioEncoder encoder(48000, 1, 480, 0);
  EXPECT_EQ(encoder.Init(EncoderConfig{}), 0);
  std::vector<int16_t> pcm(480, 100);
  std::vector<uint8_t> payload;
  EXPECT_GE(encoder.Encode(pcm.data(), pcm.size() * 2,
                           [&](const uint8_t* data, uint64_t size, uint32_t) {
                             payload.assign(data, data + size);
                             return 0;
                           }),
            0);
  return payload;
}

// The application may tear the peer down from inside its audio callback.
Harness* g_audio_harness = nullptr;
std::atomic<int> g_audio_calls{0};
void DestroyFromAudio(const char*, size_t, const char*, size_t, const char*, size_t, void*) {
  g_audio_calls.fetch_add(1);
  g_audio_harness->controller->Destroy();
}

TEST(IceTransportControllerAudioTest, AudioCallbackMayDestroyTheController) {
  Harness harness;
  g_audio_harness = &harness;
  harness.controller->AddAudioReceiveChannel("remote_mic", 3000);
  harness.controller->Create(true, "remote", rtp::H264, false, false, false, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, &OnVideo, &DestroyFromAudio, &OnData, &harness.received,
                             nullptr, nullptr);
  const std::vector<uint8_t> payload = OpusPayload();
  ASSERT_FALSE(payload.empty());
  auto audio_sink = harness.factory->audio_sinks["remote_mic"];
  std::thread receiver([&] { audio_sink(payload.data(), payload.size(), 1, 480); });
  // Would never finish if Destroy waited for a lock the callback's caller holds.
  ASSERT_TRUE(WaitUntil([&] { return !harness.controller->running() && g_audio_calls.load() >= 1; }, 5s));
  receiver.join();
  EXPECT_EQ(harness.controller->FindReceiveStream("remote_mic"), nullptr);
  g_audio_harness = nullptr;
}

std::atomic<int> g_decoded_audio{0};
void CountAudio(const char*, size_t, const char*, size_t, const char*, size_t, void*) { g_decoded_audio.fetch_add(1); }

// Teardown while the receive thread decodes sound: the decoder leaves the
// stream only after the decode under way (ThreadSanitizer tells a decoder
// read after the stream lookup from one under the lookup's lock).
TEST(IceTransportControllerTeardownTest, DestroyTakesTheAudioDecoderAfterTheDecodeUnderWay) {
  Harness harness;
  harness.controller->AddAudioReceiveChannel("remote_mic", 3000);
  harness.controller->Create(true, "remote", rtp::H264, false, false, false, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, &OnVideo, &CountAudio, &OnData, &harness.received,
                             nullptr, nullptr);
  const std::vector<uint8_t> payload = OpusPayload();
  ASSERT_FALSE(payload.empty());
  auto audio_sink = harness.factory->audio_sinks["remote_mic"];
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    for (uint16_t sequence = 1; !stop.load(); ++sequence) {
      audio_sink(payload.data(), payload.size(), sequence, 480u * sequence);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return g_decoded_audio.load() >= 20; }));
  harness.controller->Destroy();
  stop.store(true);
  receiver.join();
  EXPECT_EQ(harness.controller->FindReceiveStream("remote_mic"), nullptr);
  const int decoded = g_decoded_audio.load();
  audio_sink(payload.data(), payload.size(), 1, 480);
  EXPECT_EQ(g_decoded_audio.load(), decoded);
}

TEST(IceTransportControllerTeardownTest, MethodsWithoutAStrongReferenceReturnQuietly) {
  // A controller that is not (or no longer) shared-owned builds nothing that
  // needs its weak self reference, and raises nothing.
  IceTransportControllerConfig config;
  config.channel_factory = std::make_shared<FakeStreamChannelFactory>();
  IceTransportController controller(std::move(config));
  EXPECT_EQ(controller.AddVideoReceiveChannel("remote_display", 10, 11), 10u);
  EXPECT_EQ(controller.AddAudioReceiveChannel("remote_mic", 12), 12u);
  EXPECT_EQ(controller.AddDataReceiveChannel("remote_data", 13, true), 13u);
  auto send = controller.CreateUnpacedSendFunction(kStreamData);
  const std::vector<uint8_t> rtp = MakeRtpBytes(120, 1, 0, 13, 4);
  EXPECT_EQ(send(rtp.data(), rtp.size()), -2);
  controller.Destroy();
}


// ---------------------------------------------------------------------------
// Encode-rate state, key-frame budget, adaptation and the budget split.

// Runs `work` on the "congest control" queue and waits for it.
void OnCongestionQueue(IceTransportController& c, std::function<void()> work) {
  std::promise<void> done;
  c.congestion_queue()->PostTask([&] {
    work();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

// Waits for congestion control's own first target rate, so that the updates a
// test applies are not overtaken by it.
void WaitForFirstTargetRate(IceTransportController& c) {
  ASSERT_TRUE(WaitUntil([&] { return c.budget_known(); }));
  OnCongestionQueue(c, [] {});
}

// Waits until everything queued on "encode" so far has run.
void DrainEncodeQueue(IceTransportController& c) {
  std::promise<void> drained;
  c.encode_queue()->PostTask([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
}

TEST(EncodeRateStateTest, TargetsAndDropIntervalTable) {
  struct Case {
    int64_t media;
    int64_t minimum;
    double share;
    int32_t target;
    int64_t interval;
  };
  const Case cases[] = {
      {1000000, 1000000, 0.5, 1000000, 0},  // floor reached: no cut
      {2000000, 1000000, 0.25, 1500000, 4}, // cut 500000: every 4th frame
      {2000000, 500000, 0.8, 1000000, 2},   // cut limited to media - minimum
      {2000000, 1000000, 0.01, 2000000, 0}, // share too small to cut
      {3000000, 0, 0.1, 2700000, 10},
      {0, 0, 0.5, 0, 0},
      {-5, 0, 0.0, 0, 0},
  };
  Harness harness;
  IceTransportController::StreamContext stream;
  for (const Case& c : cases) {
    EXPECT_EQ(harness.controller->SetEncodeRateTargets(stream, c.media, c.minimum, -1, c.share), c.target)
        << c.media << " " << c.share;
    EXPECT_EQ(stream.drop_interval, c.interval) << c.media << " " << c.share;
  }
}

TEST(EncodeRateStateTest, DropIntervalSkipsEveryNthFrameButNeverAWantedKeyFrame) {
  Harness harness;
  auto& c = *harness.controller;
  IceTransportController::StreamContext stream;
  c.SetEncodeRateTargets(stream, 3000000, 1000000, -1, 1.0 / 3);  // cut 1000000: every 3rd frame
  ASSERT_EQ(stream.drop_interval, 3);
  std::string pattern;
  int64_t now_us = 10000000;
  for (int i = 0; i < 7; ++i, now_us += 16667) pattern += c.DropByEncodeRate(stream, now_us, false) ? 'd' : 'p';
  // The count starts over after a reset, so the first frame is a drop.
  EXPECT_EQ(pattern, "dppdppd");
  EXPECT_EQ(stream.interval_drops.load(), 3);
  // Frame 7 would be a drop; a wanted key frame passes.
  pattern.clear();
  for (int i = 0; i < 3; ++i, now_us += 16667) pattern += c.DropByEncodeRate(stream, now_us, i == 2) ? 'd' : 'p';
  EXPECT_EQ(pattern, "ppp");
  // More than a second without frames starts the count over.
  now_us += 1500000;
  EXPECT_TRUE(c.DropByEncodeRate(stream, now_us, false));
}

TEST(EncodeRateStateTest, LeakyBucketDropsOvershootButPassesKeyFrames) {
  Harness harness;
  auto& c = *harness.controller;
  IceTransportController::StreamContext stream;
  c.SetEncodeRateTargets(stream, 100000, 0, -1, 0);  // 100 kbps
  int64_t now_us = 10000000;
  int dropped = 0;
  int passed_keys = 0;
  for (int i = 0; i < 120; ++i, now_us += 16667) {
    const bool key = i % 30 == 29;
    if (c.DropByEncodeRate(stream, now_us, key)) {
      ++dropped;
      EXPECT_FALSE(key);
      continue;
    }
    if (key) ++passed_keys;
    stream.frame_dropper.Fill(10000, !key);  // 10 kB per frame: far over 100 kbps at 60 fps
  }
  EXPECT_GT(dropped, 30);
  EXPECT_EQ(passed_keys, 4);
  EXPECT_EQ(stream.dropper_drops.load(), dropped);
}

// A screen stream that has encoded one 1920x1080 frame; the congestion queue
// is held so no network update changes the stream while the test drives it.
class KeyFrameBudgetTest : public ::testing::Test {
 protected:
  explicit KeyFrameBudgetTest(uint8_t preference = kDegradationMaintainFrameRate)
      : harness(false, kContentTypeScreen, 60, nullptr, preference) {}
  void SetUp() override {
    harness.controller->AddVideoSendChannel("primary_display");
    harness.Create();
    harness.controller->SetIceConnected(true);
    harness.test_clock.Freeze();
    channel = harness.factory->channel("primary_display");
    blocker = std::make_unique<QueueBlocker>(*harness.controller->congestion_queue());
    blocker->WaitStarted();
    Nv12 frame(1920, 1080);
    ASSERT_EQ(harness.controller->SendVideo(&frame.frame, "primary_display"), 0);
    DrainEncodeQueue(*harness.controller);
    stream = harness.controller->FindSendStream("primary_display");
    ASSERT_TRUE(stream->codec);
  }
  void TearDown() override { blocker->Release(); }

  EncodedFrame KeyFrame(int32_t w, int32_t h, uint64_t bytes) {
    EncodedFrame frame;
    std::vector<uint8_t> payload(bytes, 0x22);
    frame.SetPayload(payload.data(), payload.size());
    frame.frame_type = kKeyFrameType;
    frame.width = frame.encoded_width = w;
    frame.height = frame.encoded_height = h;
    frame.capture_time_us = harness.test_clock.clock()->CurrentTimeUs();
    return frame;
  }

  Harness harness;
  std::shared_ptr<FakeMediaChannel> channel;
  std::unique_ptr<QueueBlocker> blocker;
  std::shared_ptr<IceTransportController::StreamContext> stream;
};

TEST_F(KeyFrameBudgetTest, OversizedKeyFramesAreRetriedSmaller) {
  struct Case {
    uint64_t bytes;
    int32_t width;
    int32_t height;
  };
  // Budget 8000 bytes: 10000 bytes scale by sqrt(0.8 x 8000 / 10000) = 0.8;
  // 8500 bytes (within 10 %) on a first retry by sqrt(0.98 x 8000 / 8500).
  const Case cases[] = {{10000, 1536, 864}, {8500, 1842, 1036}};
  LogCapture log;
  for (const Case& c : cases) {
    stream->keyframe_budget = 8000;
    stream->keyframe_budget_base = 8000;
    stream->keyframe_budget_extended = 30000;
    stream->keyframe_retries = 0;
    stream->keyframe_hold_active = false;
    stream->encode_width.reset();
    stream->encode_height.reset();
    stream->last_retry_capture_us = 0;
    harness.test_clock.AdvanceMs(20);
    const size_t sent_before = channel->frames().size();
    EncodedFrame frame = KeyFrame(1920, 1080, c.bytes);
    EXPECT_EQ(harness.controller->OnVideoEncoded("primary_display", stream, 0, false, frame, stream->config_generation),
              0);
    EXPECT_EQ(channel->frames().size(), sent_before) << "an over-budget key frame is not sent";
    EXPECT_EQ(stream->encode_width, c.width) << c.bytes;
    EXPECT_EQ(stream->encode_height, c.height) << c.bytes;
    EXPECT_TRUE(stream->resolution_change_pending);
    EXPECT_EQ(stream->keyframe_retries, 1);
    EXPECT_TRUE(harness.controller->KeyFramePending("primary_display"));
    EXPECT_TRUE(log.WaitFor(fmt::format("Keyframe budget retry: channel=primary_display capture_us={} bytes={} "
                                        "budget=8000 size=1920x1080 retry={}x{} attempt=1 pacer_ms=0",
                                        stream->last_retry_capture_us, c.bytes, c.width, c.height)));
  }
}

TEST_F(KeyFrameBudgetTest, KeyFrameAtTheMinimumSizeMeetsTheExtendedBudget) {
  // For a 1920x1080 source the minimum is 320x180.
  stream->keyframe_budget = 1150;
  stream->keyframe_budget_base = 1150;
  stream->keyframe_budget_extended = 5000;
  stream->resolution_change_pending = true;
  const size_t sent_before = channel->frames().size();
  EXPECT_EQ(harness.controller->OnVideoEncoded("primary_display", stream, 0, false, KeyFrame(320, 180, 4000),
                                               stream->config_generation),
            0);
  EXPECT_EQ(channel->frames().size(), sent_before + 1) << "fits the extended budget";
  EXPECT_FALSE(stream->resolution_change_pending);

  // Too large even for the extended budget: asked again at the minimum, and
  // new frames wait min(retries x 50, 500) ms.
  harness.test_clock.AdvanceMs(20);
  const int64_t now = harness.test_clock.clock()->CurrentTimeMs();
  EXPECT_EQ(harness.controller->OnVideoEncoded("primary_display", stream, 0, false, KeyFrame(320, 180, 6000),
                                               stream->config_generation),
            0);
  EXPECT_EQ(channel->frames().size(), sent_before + 1);
  EXPECT_EQ(stream->encode_width, 320);
  EXPECT_EQ(stream->encode_height, 180);
  EXPECT_EQ(stream->capture_resume_at_ms, now + 50);
  Nv12 frame(1920, 1080);
  harness.test_clock.AdvanceMs(20);
  const int encoded = harness.encoder(0)->encoded.load();
  EXPECT_EQ(harness.controller->SendVideo(&frame.frame, "primary_display"), 0);
  DrainEncodeQueue(*harness.controller);
  EXPECT_EQ(harness.encoder(0)->encoded.load(), encoded) << "refused before the resume time";
}

// Balanced screen content that encodes smoothly at its size in force keeps
// that size when one key frame goes over the budget by at most a quarter:
// the frame is dropped, the size is marked, and a fresh key frame is asked
// for at the same size instead of a smaller retry.
class BalancedKeyFrameBudgetTest : public KeyFrameBudgetTest {
 protected:
  BalancedKeyFrameBudgetTest() : KeyFrameBudgetTest(kDegradationBalanced) {}

  struct Setup {
    bool quality_good = true;
    int32_t encode_width = 1920;
    int32_t retries = 0;
    bool change_pending = false;
    bool hold_downgrades = false;
    bool probe = false;  // an upgrade probe from 1280x720 to the frame size runs
  };
  void Prepare(const Setup& setup) {
    const int64_t now = harness.test_clock.clock()->CurrentTimeMs();
    stream->keyframe_budget = 8000;
    stream->keyframe_budget_base = 8000;
    stream->keyframe_budget_extended = 8000;
    stream->keyframe_hold_active = false;
    stream->source_width = 1920;
    stream->source_height = 1080;
    stream->encode_width = setup.encode_width;
    stream->encode_height = 1080;
    stream->keyframe_retries = setup.retries;
    stream->resolution_change_pending = setup.change_pending;
    stream->hold_downgrades = setup.hold_downgrades;
    stream->oversize_recovery = false;
    stream->oversize_marker = {};
    stream->accepted_keyframe = {};
    stream->last_retry_capture_us = 0;
    // Smooth encoding: 30 fps for 2 s, no resize for 2 s, p95 queue delay
    // within a frame, moderate QP.
    stream->encoded_fps_valid = true;
    stream->encoded_fps = setup.quality_good ? 30 : 25;
    stream->fps_ok_since_ms = now - 2000;
    stream->last_resize_ms = now - 2000;
    stream->delay_window_complete = true;
    stream->delay_p95_ms = 20;
    stream->qp_ratio = 0.4;
    stream->upgrade_probe_active = setup.probe;
    stream->probe_rollback = {1280, 720};
    stream->probe_target = {1920, 1080};
    stream->probe_failures = 0;
    stream->probe_backoff_until_ms = 0;
    stream->recovery_ceiling_width = 1920;
    stream->recovery_ceiling_height = 1080;
  }
};

TEST_F(BalancedKeyFrameBudgetTest, OversizedKeyFrameIsLetThroughAtTheSizeInForce) {
  struct Case {
    const char* name;
    Setup setup;
    uint64_t bytes;
    bool let_through;
  };
  const Case cases[] = {
      {"smooth, 12.5 % over", {}, 9000, true},
      {"smooth, exactly a quarter over", {}, 10000, true},
      {"smooth, more than a quarter over", {}, 10001, false},
      {"below 30 fps", {.quality_good = false}, 9000, false},
      {"frame not at the size in force", {.encode_width = 2560}, 9000, false},
      {"already retrying", {.retries = 1}, 9000, false},
      {"resolution change pending", {.change_pending = true}, 9000, false},
      {"bandwidth downgrades held", {.hold_downgrades = true}, 9000, false},
      // A key frame the probe's size cannot afford ends the probe as a failure.
      {"upgrade probe running", {.probe = true}, 9000, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    harness.test_clock.AdvanceMs(20);
    Prepare(row.setup);
    const int64_t now = harness.test_clock.clock()->CurrentTimeMs();
    const size_t sent_before = channel->frames().size();
    EXPECT_EQ(harness.controller->OnVideoEncoded("primary_display", stream, 0, false,
                                                 KeyFrame(1920, 1080, row.bytes), stream->config_generation),
              0);
    EXPECT_EQ(channel->frames().size(), sent_before) << "an over-budget key frame is never sent";
    EXPECT_TRUE(harness.controller->KeyFramePending("primary_display"));
    EXPECT_TRUE(stream->resolution_change_pending);
    EXPECT_EQ(stream->oversize_recovery, row.let_through);
    EXPECT_EQ(stream->oversize_marker.valid, row.let_through);
    if (row.let_through) {
      EXPECT_EQ(stream->encode_width, 1920) << "the size in force stays";
      EXPECT_EQ(stream->encode_height, 1080);
      EXPECT_EQ(stream->keyframe_retries, 1);
      EXPECT_EQ(stream->oversize_marker.width, 1920);
      EXPECT_EQ(stream->oversize_marker.height, 1080);
      EXPECT_EQ(stream->oversize_marker.until_ms, now + 30000);
    } else {
      EXPECT_LT(*stream->encode_width, std::min(row.setup.encode_width, 1920)) << "retried smaller";
      EXPECT_EQ(stream->keyframe_retries, row.setup.retries + 1);
    }
    EXPECT_FALSE(stream->upgrade_probe_active);
    if (row.setup.probe) {
      EXPECT_LE(*stream->encode_width, 1280) << "never above the probe's rollback size";
      EXPECT_LE(*stream->encode_height, 720);
      EXPECT_EQ(stream->probe_failures, 1);
      EXPECT_EQ(stream->probe_backoff_until_ms, now + 6000);
    }
  }
}

TEST_F(BalancedKeyFrameBudgetTest, AfterTheLetThroughTheNextKeyFrameDecides) {
  // The let-through happens once: a second key frame over the budget at the
  // same size is retried smaller.
  Prepare({});
  EXPECT_EQ(harness.controller->OnVideoEncoded("primary_display", stream, 0, false, KeyFrame(1920, 1080, 9000),
                                               stream->config_generation),
            0);
  ASSERT_TRUE(stream->oversize_recovery);
  harness.test_clock.AdvanceMs(20);
  EXPECT_EQ(harness.controller->OnVideoEncoded("primary_display", stream, 0, false, KeyFrame(1920, 1080, 9000),
                                               stream->config_generation),
            0);
  EXPECT_LT(*stream->encode_width, 1920);
  EXPECT_FALSE(stream->oversize_recovery);
  EXPECT_EQ(stream->keyframe_retries, 2);

  // A key frame that fits at the marked size goes out, ends the marker and
  // the recovery, and is remembered as the accepted key frame.
  Prepare({});
  harness.test_clock.AdvanceMs(20);
  EXPECT_EQ(harness.controller->OnVideoEncoded("primary_display", stream, 0, false, KeyFrame(1920, 1080, 9000),
                                               stream->config_generation),
            0);
  ASSERT_TRUE(stream->oversize_marker.valid);
  harness.test_clock.AdvanceMs(20);
  const int64_t now = harness.test_clock.clock()->CurrentTimeMs();
  const size_t sent_before = channel->frames().size();
  EXPECT_EQ(harness.controller->OnVideoEncoded("primary_display", stream, 0, false, KeyFrame(1920, 1080, 7000),
                                               stream->config_generation),
            0);
  EXPECT_EQ(channel->frames().size(), sent_before + 1);
  EXPECT_FALSE(stream->oversize_marker.valid);
  EXPECT_FALSE(stream->oversize_recovery);
  EXPECT_FALSE(stream->resolution_change_pending);
  EXPECT_EQ(stream->keyframe_retries, 0);
  EXPECT_TRUE(stream->accepted_keyframe.valid);
  EXPECT_EQ(stream->accepted_keyframe.width, 1920);
  EXPECT_EQ(stream->accepted_keyframe.bytes, 8050);  // 7000 with 15 % margin
  EXPECT_EQ(stream->accepted_keyframe.until_ms, now + 30000);

  // A later cap below that size marks it as the size to come back to, with
  // the accepted key frame's weight as the estimate.
  harness.test_clock.AdvanceMs(20);
  stream->oversize_marker = {};
  harness.controller->OnVideoEncoded("primary_display", stream, 0, false, KeyFrame(1920, 1080, 20000),
                                     stream->config_generation);
  EXPECT_LT(*stream->encode_width, 1920);
  EXPECT_TRUE(stream->oversize_marker.valid);
  EXPECT_EQ(stream->oversize_marker.width, 1920);
  EXPECT_EQ(stream->oversize_marker.estimate, 8050.0);
}

// Maintain frame rate never lets an over-budget key frame through.
TEST_F(KeyFrameBudgetTest, OnlyBalancedScreenContentLetsAKeyFrameThrough) {
  stream->keyframe_budget = 8000;
  stream->keyframe_budget_base = 8000;
  stream->keyframe_budget_extended = 8000;
  stream->keyframe_hold_active = false;
  stream->encode_width = 1920;
  stream->encode_height = 1080;
  stream->keyframe_retries = 0;
  stream->resolution_change_pending = false;
  stream->last_retry_capture_us = 0;
  const int64_t now = harness.test_clock.clock()->CurrentTimeMs();
  stream->encoded_fps_valid = true;
  stream->encoded_fps = 60;
  stream->fps_ok_since_ms = now - 5000;
  stream->last_resize_ms = now - 5000;
  stream->delay_window_complete = true;
  stream->delay_p95_ms = 10;
  stream->qp_ratio = 0.3;
  harness.test_clock.AdvanceMs(20);
  EXPECT_EQ(harness.controller->OnVideoEncoded("primary_display", stream, 0, false, KeyFrame(1920, 1080, 9000),
                                               stream->config_generation),
            0);
  EXPECT_FALSE(stream->oversize_recovery);
  EXPECT_LT(*stream->encode_width, 1920);
}

TEST_F(KeyFrameBudgetTest, DeltaFramesWaitForTheKeyFrameAtTheNewSize) {
  stream->resolution_change_pending = true;
  EncodedFrame delta = KeyFrame(1920, 1080, 1000);
  delta.frame_type = kDeltaFrameType;
  const size_t sent_before = channel->frames().size();
  EXPECT_EQ(harness.controller->OnVideoEncoded("primary_display", stream, 0, false, delta, stream->config_generation),
            0);
  EXPECT_EQ(channel->frames().size(), sent_before);
  EXPECT_TRUE(harness.controller->KeyFramePending("primary_display"));
}

// Encode-time adaptation with a scripted encoder clock: one output every
// 16 ms of a frozen clock, each with a scripted encode-queue delay.
TEST(EncodeTimeAdaptationTest, DowngradeTable) {
  struct Case {
    const char* name;
    uint8_t preference;
    int64_t delay_ms;
    int steps;              // ladder steps of the downgrade, 0 for none
    int64_t not_before_ms;  // no downgrade up to here (from the first delayed output)
    int reject_every = 0;   // from t = 0 every n-th offered frame is refused by the pacer
  };
  const Case cases[] = {
      // p95 of 40 ms is over 2 x 16 at 60 fps: downgrade once that has lasted
      // more than 499 ms, by one step at 60 encoded frames per second.
      {"frame_rate_p95_over_budget", kDegradationMaintainFrameRate, 40, 1, 499},
      // 120 ms is severe after 250 ms, but the size drops only once the delay
      // has been high for more than 499 ms, then by three steps at once.
      {"balanced_severe", kDegradationBalanced, 120, 3, 499},
      {"frame_rate_within_budget", kDegradationMaintainFrameRate, 20, 0, 0},
      // A fifth of the frames refused by the pacer: the rate is high from the
      // first whole counter window after t = 0 (at 1024 ms) and counts after
      // 1500 ms more.
      {"frame_rate_pacer_rejects", kDegradationMaintainFrameRate, 0, 1, 2500, 5},
      {"balanced_ignores_pacer_rejects", kDegradationBalanced, 0, 0, 0, 5},
      {"maintain_resolution_never", kDegradationMaintainResolution, 200, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(false, kContentTypeScreen, 60, nullptr, c.preference);
    auto& controller = *harness.controller;
    controller.AddVideoSendChannel("primary_display");
    harness.Create();
    controller.SetIceConnected(true);
    harness.test_clock.Freeze();
    QueueBlocker blocker(*controller.congestion_queue());
    blocker.WaitStarted();
    Nv12 frame(1920, 1080);
    ASSERT_EQ(controller.SendVideo(&frame.frame, "primary_display"), 0);
    DrainEncodeQueue(controller);
    auto stream = controller.FindSendStream("primary_display");
    stream->encode_width = 1920;
    stream->encode_height = 1080;
    harness.test_clock.AdvanceMs(10000);  // well past any earlier resize

    VideoResolutionPolicy policy(2, 60, true, c.preference, false);
    int32_t expected_w = 1920, expected_h = 1080;
    for (int i = 0; i < c.steps; ++i) {
      const uint64_t step = policy.StepDown(expected_w, expected_h, stream->source_width, stream->source_height);
      ASSERT_NE(step, VideoResolutionPolicy::kNoStep);
      expected_w = static_cast<int32_t>(PackedWidth(step));
      expected_h = static_cast<int32_t>(PackedHeight(step));
    }
    EncodedFrame output;
    output.frame_type = kDeltaFrameType;
    output.width = 1920;
    output.height = 1080;
    output.size = 1000;
    // Two seconds without queue delay settle the rate statistics, then the
    // scripted delay starts (t = 0).
    int64_t changed_at = -1;
    int64_t changed_again_at = -1;
    int32_t first_w = 0, first_h = 0;
    int offered = 0;
    for (int64_t t = -2000; t <= 3000; t += 16) {
      stream->frames_accepted.fetch_add(1);
      if (t >= 0 && c.reject_every && ++offered % c.reject_every == 0) stream->pacer_rejects.fetch_add(1);
      controller.MaybeDegradeResolutionOnEncodeTime("primary_display", t < 0 ? 0 : c.delay_ms, output,
                                                    stream->config_generation);
      if (changed_at == -1 && stream->encode_width != 1920) {
        changed_at = t;
        first_w = *stream->encode_width;
        first_h = *stream->encode_height;
      } else if (changed_at != -1 && changed_again_at == -1 && stream->encode_width != first_w) {
        changed_again_at = t;
      }
      harness.test_clock.AdvanceMs(16);
    }
    if (c.steps == 0) {
      EXPECT_EQ(changed_at, -1) << "changed at " << changed_at;
      EXPECT_EQ(stream->encode_width, 1920);
      continue;
    }
    EXPECT_GT(changed_at, c.not_before_ms);
    // The p95 crosses the threshold a few outputs into the delay.
    EXPECT_LE(changed_at, c.not_before_ms + 120);
    EXPECT_EQ(first_w, expected_w);
    EXPECT_EQ(first_h, expected_h);
    // A lasting delay steps down again, but not within the hold after a resize.
    const int64_t hold_ms = c.preference == kDegradationBalanced ? 1500 : 750;
    if (changed_again_at != -1) { EXPECT_GE(changed_again_at - changed_at, hold_ms); }
  }
}

// Under encode-time pressure a screen stream first asks its encoder to favour
// speed; only when that is refused (or does not help) does the size drop.
// A new encoder is asked for speed over quality at once when the frame rate
// is to be kept and it can favour speed; the stream records its answer.
TEST(EncodeTimeAdaptationTest, NewEncoderFavoursSpeedWhenTheFrameRateIsKept) {
  struct Case {
    const char* name;
    uint8_t preference;
    bool supported;
    int answer;
    int calls;
    bool speed_over_quality;
  } cases[] = {{"accepted", kDegradationMaintainFrameRate, true, 0, 1, true},
               {"refused", kDegradationMaintainFrameRate, true, -1, 1, false},
               {"not offered", kDegradationMaintainFrameRate, false, 0, 0, false},
               {"balanced", kDegradationBalanced, true, 0, 0, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness harness(false, kContentTypeScreen, 60, nullptr, tc.preference);
    std::shared_ptr<FakeVideoCodec> made;
    harness.make_encoder = [&] {
      made = std::make_shared<FakeVideoCodec>(false, "fake-enc");
      made->speed_supported = tc.supported;
      made->speed_result = tc.answer;
      return std::static_pointer_cast<MediaCodec>(made);
    };
    auto& c = *harness.controller;
    c.AddVideoSendChannel("primary_display");
    harness.Create();
    c.SetIceConnected(true);
    // A value left from an earlier encoder says nothing about a new one.
    c.FindSendStream("primary_display")->speed_over_quality = !tc.speed_over_quality;
    Nv12 frame(320, 180);
    ASSERT_EQ(c.SendVideo(&frame.frame, "primary_display"), 0);
    DrainEncodeQueue(c);
    std::lock_guard lock(harness.codec_mutex);
    ASSERT_TRUE(made);
    EXPECT_EQ(c.FindSendStream("primary_display")->codec, made);
    EXPECT_EQ(made->speed_calls.load(), tc.calls);
    EXPECT_EQ(c.FindSendStream("primary_display")->speed_over_quality, tc.speed_over_quality);
  }
}

TEST(EncodeTimeAdaptationTest, SpeedPriorityComesBeforeTheDowngrade) {
  for (const int answer : {0, -1}) {
    SCOPED_TRACE(answer);
    Harness harness(false, kContentTypeScreen, 60, nullptr, kDegradationBalanced);
    auto& controller = *harness.controller;
    controller.AddVideoSendChannel("primary_display");
    harness.Create();
    controller.SetIceConnected(true);
    harness.test_clock.Freeze();
    QueueBlocker congestion(*controller.congestion_queue());
    congestion.WaitStarted();
    Nv12 frame(1920, 1080);
    ASSERT_EQ(controller.SendVideo(&frame.frame, "primary_display"), 0);
    DrainEncodeQueue(controller);
    auto stream = controller.FindSendStream("primary_display");
    auto encoder = harness.encoder(0);
    ASSERT_TRUE(encoder);
    encoder->speed_supported = true;
    encoder->speed_result = answer;
    stream->encode_width = 1920;
    stream->encode_height = 1080;
    harness.test_clock.AdvanceMs(10000);
    EncodedFrame output;
    output.frame_type = kDeltaFrameType;
    output.width = 1920;
    output.height = 1080;
    output.size = 1000;
    auto run = [&](int64_t from, int64_t to, int64_t delay) {
      int64_t changed_at = -1;
      for (int64_t t = from; t < to; t += 16) {
        controller.MaybeDegradeResolutionOnEncodeTime("primary_display", delay, output, stream->config_generation);
        if (changed_at == -1 && stream->encode_width != 1920) changed_at = t;
        harness.test_clock.AdvanceMs(16);
      }
      return changed_at;
    };
    LogCapture log;
    run(-2000, 0, 0);
    {
      // The request waits on the encode queue while the delay stays high.
      QueueBlocker encode(*controller.encode_queue());
      encode.WaitStarted();
      EXPECT_EQ(run(0, 1000, 120), -1) << "no downgrade while the speed request is pending";
    }
    DrainEncodeQueue(controller);
    EXPECT_EQ(encoder->speed_calls.load(), 1);
    EXPECT_TRUE(encoder->speed_enabled.load());
    if (answer == 0) {
      EXPECT_TRUE(log.WaitFor("Encoder speed priority applied: channel=primary_display enabled=true"));
      EXPECT_TRUE(stream->speed_over_quality);
      // Measured afresh: with no encoded rate yet, three slow outputs in a row
      // are needed before a still-high delay costs pixels.
      const int64_t changed_at = run(1000, 4000, 120);
      EXPECT_GE(changed_at, 1000 + 2 * 16);
      EXPECT_EQ(encoder->speed_calls.load(), 1) << "asked once";
      // Two calm seconds at the required rate give the quality back.
      run(4000, 8000, 0);
      DrainEncodeQueue(controller);
      EXPECT_EQ(encoder->speed_calls.load(), 2);
      EXPECT_FALSE(encoder->speed_enabled.load());
      EXPECT_FALSE(stream->speed_over_quality);
      EXPECT_TRUE(log.WaitFor("Encoder speed priority applied: channel=primary_display enabled=false"));
      continue;
    } else {
      EXPECT_TRUE(log.WaitFor("Encoder speed priority rejected for [primary_display]; using resolution adaptation"));
      EXPECT_FALSE(stream->speed_over_quality);
      EXPECT_EQ(run(1000, 1100, 120), 1000) << "the next output under pressure steps down";
    }
    EXPECT_EQ(encoder->speed_calls.load(), 1) << "asked once";
  }
}

// Upgrade probes on a frozen clock: a balanced screen stream encoding 960x540
// of a 1920x1080 source, below a recovery ceiling of the full size, driven
// one encoder output at a time.
// Fitting in exact arithmetic: a limit of the source's own aspect comes out
// whole (in floating point 1792 x 1008 of 2560 x 1440 came out a unit short,
// so 2 px short once even), and a pixel cap gives the largest size within it.
TEST(FitSizeTest, ExactAspectLimitsComeOutWholeAndCapsAreFloored) {
  constexpr int64_t kNone = 2147483647;
  struct Case {
    int64_t w, h, max_w, max_h, limit_w, limit_h, cap;
    int32_t width, height;
  };
  const Case cases[] = {
      {2560, 1440, 1792, 1008, kNone, kNone, 8294400, 1792, 1008},
      {2560, 1440, 1632, 918, kNone, kNone, 8294400, 1632, 918},
      {2560, 1440, 736, 414, kNone, kNone, 8294400, 736, 414},
      {2560, 1440, 448, 252, kNone, kNone, 8294400, 448, 252},
      {1280, 720, 896, 504, kNone, kNone, 8294400, 896, 504},
      {1440, 900, 1008, 630, kNone, kNone, 8294400, 1008, 630},
      {1680, 1050, 864, 540, kNone, kNone, 8294400, 864, 540},
      {2560, 1600, 1312, 820, kNone, kNone, 8294400, 1312, 820},
      {1920, 1080, 1280, 720, kNone, kNone, 8294400, 1280, 720},
      // The limit pair counts when no limit is given; a limit wins over it.
      {3840, 2160, 0, 0, 1920, 1080, 8294400, 1920, 1080},
      {3840, 2160, 2560, 1440, 1920, 1080, 8294400, 2560, 1440},
      // Over the pixel cap.
      {2560, 1440, 0, 0, kNone, kNone, 2073600, 1920, 1080},
      {2560, 1600, 0, 0, kNone, kNone, 2073600, 1820, 1138},
      {1920, 1080, 0, 0, kNone, kNone, 921600, 1280, 720},
      {1920, 1080, 0, 0, kNone, kNone, 57600, 320, 180},
      {1440, 900, 0, 0, kNone, kNone, 57600, 302, 188},
      {7680, 4320, 0, 0, kNone, kNone, 8294400, 3840, 2160},
      // Sides round down to even, and never below 2.
      {1921, 1081, 0, 0, kNone, kNone, 8294400, 1920, 1080},
      {100, 2, 0, 0, kNone, kNone, 4, 2, 2},
      // Nothing fits.
      {1920, 1080, 0, 0, kNone, kNone, 3, 0, 0},
      {1, 1080, 0, 0, kNone, kNone, 8294400, 0, 0},
      {1920, 1080, 0, 0, 1, kNone, 8294400, 0, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(::testing::Message() << row.w << "x" << row.h << " into " << row.max_w << "x" << row.max_h
                                      << " limit " << row.limit_w << "x" << row.limit_h << " cap " << row.cap);
    const auto [width, height] =
        IceTransportController::FitSize(row.w, row.h, row.max_w, row.max_h, row.limit_w, row.limit_h, row.cap);
    EXPECT_EQ(width, row.width);
    EXPECT_EQ(height, row.height);
  }
  // Every even size of a source's exact aspect, as its resolution ladder
  // has them, fits the source to exactly that size.
  const std::pair<int64_t, int64_t> sources[] = {{1920, 1080}, {2560, 1440}, {1280, 720},
                                                 {1440, 900},  {1680, 1050}, {2560, 1600}};
  for (const auto& [source_w, source_h] : sources) {
    const int64_t unit_w = source_w / std::gcd(source_w, source_h);
    const int64_t unit_h = source_h / std::gcd(source_w, source_h);
    for (int64_t w = unit_w, h = unit_h; w <= source_w; w += unit_w, h += unit_h) {
      if (w % 2 != 0 || h % 2 != 0) continue;
      const auto fitted = IceTransportController::FitSize(source_w, source_h, w, h, kNone, kNone, 8294400);
      EXPECT_EQ(fitted, std::make_pair(static_cast<int32_t>(w), static_cast<int32_t>(h)))
          << source_w << "x" << source_h << " into " << w << "x" << h;
    }
  }
}

class UpgradeProbeTest : public ::testing::Test {
 public:
  using Size = IceTransportController::StreamContext::Size;
  // One output per step; width 0 means the size the send path encodes the
  // source at for the size in force.
  struct Script {
    int64_t delay_ms = 0;
    int32_t qp = -1;
    int32_t width = 0;
    int32_t height = 0;
    int64_t step_ms = 16;
    int accepted_per_output = 1;
  };

  void SetUp() override {
    congestion.reset();
    harness_.reset();
    harness_.emplace(false, kContentTypeScreen, 60, nullptr, kDegradationBalanced);
    c = harness_->controller.get();
    c->AddVideoSendChannel("primary_display");
    harness_->Create();
    c->SetIceConnected(true);
    harness_->test_clock.Freeze();
    congestion = std::make_unique<QueueBlocker>(*c->congestion_queue());
    congestion->WaitStarted();
    Nv12 frame(1920, 1080);
    ASSERT_EQ(c->SendVideo(&frame.frame, "primary_display"), 0);
    DrainEncodeQueue(*c);
    stream = c->FindSendStream("primary_display");
    ASSERT_TRUE(stream && stream->codec);
    // Well past the source change and the key frame it brought.
    Advance(40000);
    const int64_t now = Now();
    stream->encode_width = 960;
    stream->encode_height = 540;
    stream->recovery_ceiling_width = 1920;
    stream->recovery_ceiling_height = 1080;
    stream->resize_evaluation_pending = false;
    // Full size counts as tried, so only the rows that ask for it are fast.
    stream->probe_at_source_size = true;
    stream->last_resize_ms = now - 10000;
    stream->oversize_marker = {};
    stream->keyframe_budget = 0;
    stream->cap_applied = false;
    stream->hold_downgrades = false;
  }
  void TearDown() override {
    if (congestion) congestion->Release();
  }

  int64_t Now() const { return harness_->test_clock.clock()->CurrentTimeMs(); }
  void Advance(int64_t ms) { harness_->test_clock.AdvanceMs(ms); }

  // Feeds outputs for up to `duration_ms`; returns the offset at which `until`
  // first held after an output, -1 when it never did.
  int64_t Run(const Script& script, int64_t duration_ms, const std::function<bool()>& until = {}) {
    EncodedFrame output;
    output.frame_type = kDeltaFrameType;
    output.size = 1000;
    output.qp = script.qp;
    output.qp_max = script.qp >= 0 ? 50 : 0;
    for (int64_t t = 0; t < duration_ms; t += script.step_ms) {
      const auto [send_w, send_h] = IceTransportController::FitSize(
          stream->source_width, stream->source_height, stream->encode_width.value_or(stream->source_width),
          stream->encode_height.value_or(stream->source_height), 2147483647, 2147483647, policy.MaxPixels());
      output.width = script.width ? script.width : send_w;
      output.height = script.height ? script.height : send_h;
      stream->frames_accepted.fetch_add(script.accepted_per_output);
      c->MaybeDegradeResolutionOnEncodeTime("primary_display", script.delay_ms, output, stream->config_generation);
      if (until && until()) return t;
      Advance(script.step_ms);
    }
    return -1;
  }
  int64_t RunUntilProbe(const Script& script, int64_t duration_ms) {
    return Run(script, duration_ms, [this] { return stream->upgrade_probe_active; });
  }
  int64_t RunUntilProbeEnds(const Script& script, int64_t duration_ms) {
    return Run(script, duration_ms, [this] { return !stream->upgrade_probe_active; });
  }
  Size Packed(uint64_t step) const {
    EXPECT_NE(step, VideoResolutionPolicy::kNoStep);
    return {static_cast<int32_t>(PackedWidth(step)), static_cast<int32_t>(PackedHeight(step))};
  }
  Size StepUp(Size from) const { return Packed(policy.StepUp(from.width, from.height, 1920, 1080)); }
  Size Native() const {
    Size native;
    EXPECT_EQ(policy.ResolutionForBitrate(2147483647, 1920, 1080, &native.width, &native.height), 0);
    return native;
  }

  std::optional<Harness> harness_;
  IceTransportController* c = nullptr;
  VideoResolutionPolicy policy{2, 60, true, kDegradationBalanced, false};
  std::unique_ptr<QueueBlocker> congestion;
  std::shared_ptr<IceTransportController::StreamContext> stream;
};

// When a calm stream starts a probe, and towards which size: the normal set
// waits for a 1000 ms rate window and 2000 ms of keeping up; the fast set (a
// recent source change, a marked size that fits, full size in reach) for a
// 500 ms window and 500 ms.
TEST_F(UpgradeProbeTest, StartTimingAndTargetTable) {
  struct Case {
    const char* name;
    std::function<void(IceTransportController::StreamContext&, int64_t now)> setup;
    Script script;
    int64_t from_ms, to_ms;  // start offset range; -1: no probe within 8 s
    bool fast;
    std::function<Size(const UpgradeProbeTest&)> target;
  };
  const Size marker{1280, 720};
  const Case cases[] = {
      {"normal set, one rung", nullptr, {}, 3000, 3024, false, [](auto& t) { return t.StepUp({960, 540}); }},
      // QP low, no refusals, no delay: two rungs while below 921600 pixels.
      {"normal set, calm stream takes two rungs",
       [](auto& s, int64_t) {
         s.encode_width = 640;
         s.encode_height = 360;
       },
       {.qp = 10}, 3000, 3024, false,
       [](auto& t) {
         const Size one = t.StepUp({640, 360});
         const Size two = t.StepUp(one);
         EXPECT_LE(int64_t{two.width} * two.height, 921600) << "the row needs a second rung in reach";
         return two;
       }},
      {"recent source change: fast set towards the native size",
       [](auto& s, int64_t now) {
         s.resize_evaluation_pending = true;
         s.encoder_started_ms = now - 1000;
       },
       {}, 1000, 1024, true, [](auto& t) { return t.Native(); }},
      {"full size in reach: fast set",
       [](auto& s, int64_t) { s.probe_at_source_size = false; }, {}, 1000, 1024, true,
       [](auto& t) { return t.Native(); }},
      {"a marked size that fits the key-frame budget",
       [marker](auto& s, int64_t now) {
         s.keyframe_budget = 200000;
         s.oversize_marker = {marker.width, marker.height, now + 30000, 50000.0, true};
       },
       {}, 1000, 1024, true, [marker](auto&) { return marker; }},
      {"backoff of an earlier failure", [](auto& s, int64_t now) { s.probe_backoff_until_ms = now + 5000; }, {}, 5000,
       5016, false, [](auto& t) { return t.StepUp({960, 540}); }},
      {"bandwidth downgrades held", [](auto& s, int64_t) { s.hold_downgrades = true; }, {}, -1, -1, false, nullptr},
      {"no recovery ceiling", [](auto& s, int64_t) { s.recovery_ceiling_width.reset(); }, {}, -1, -1, false, nullptr},
      {"QP above 0.6", nullptr, {.qp = 40}, -1, -1, false, nullptr},
      // Screen content captured below the required 30 fps only has to keep up
      // with the capture (less one frame a second).
      {"captured at 25 fps, all encoded", nullptr, {.step_ms = 40}, 3000, 3040, false,
       [](auto& t) { return t.StepUp({960, 540}); }},
      {"captured at 25 fps, half encoded", nullptr, {.step_ms = 80, .accepted_per_output = 2}, -1, -1, false,
       nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    if (row.setup) row.setup(*stream, Now());
    const Size current{*stream->encode_width, *stream->encode_height};
    LogCapture log;
    const int64_t started = RunUntilProbe(row.script, 8000);
    if (row.from_ms < 0) {
      EXPECT_EQ(started, -1);
      EXPECT_EQ(stream->encode_width, current.width);
      continue;
    }
    EXPECT_GE(started, row.from_ms);
    EXPECT_LE(started, row.to_ms);
    const Size target = row.target(*this);
    ASSERT_TRUE(stream->upgrade_probe_active);
    EXPECT_EQ(stream->probe_target, target);
    EXPECT_EQ(stream->probe_rollback, current);
    EXPECT_GT(int64_t{target.width} * target.height, int64_t{current.width} * current.height);
    EXPECT_EQ(stream->probe_fast, row.fast);
    EXPECT_EQ(stream->encode_width, target.width) << "the probe's size is in force";
    EXPECT_EQ(stream->encode_height, target.height);
    EXPECT_FALSE(stream->oversize_marker.valid) << "a probe towards the marked size uses the mark up";
    EXPECT_TRUE(log.WaitFor(fmt::format("Resolution upgrade probe started: channel=primary_display {}x{} -> {}x{}",
                                        current.width, current.height, target.width, target.height)));
  }
}

// How a running probe ends, measured from its start; outputs from 16 ms on.
TEST_F(UpgradeProbeTest, OutcomeTable) {
  struct Case {
    const char* name;
    bool fast;
    Script script;
    const char* reason;  // nullptr: success; "": given up quietly
    int64_t from_ms, to_ms;
  };
  const Case cases[] = {
      {"keeps up: success after 2000 ms", false, {}, nullptr, 2000, 2032},
      {"fast probe: success after 1000 ms", true, {}, nullptr, 1000, 1032},
      // A p95 of 80 ms (over 2 x 33) once the delay window is full, for 500 ms.
      {"queue backlog", false, {.delay_ms = 80}, "encode_backlog", 1500, 1560},
      // 150 ms is severe after 250 ms of a full window.
      {"severe delay", false, {.delay_ms = 150}, "encode_backlog", 1250, 1300},
      {"the encoder never delivers the size", false, {.width = 960, .height = 540}, "resolution_not_applied", 5000,
       5024},
      {"a third of the captured frames encoded", false, {.step_ms = 48, .accepted_per_output = 3}, "low_frame_rate",
       2000, 2064},
      {"QP high at the new size", false, {.qp = 45}, "high_qp", 2000, 2032},
      // About 2.4 captured frames a second: too little to judge; after 5 s the
      // probe ends without counting as a failure.
      {"too little captured", false, {.step_ms = 416}, "", 5000, 5440},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    if (row.fast) {
      stream->resize_evaluation_pending = true;
      stream->encoder_started_ms = Now();
    }
    ASSERT_NE(RunUntilProbe({}, 4000), -1);
    const Size target = stream->probe_target;
    const int64_t started_ms = Now();
    Advance(16);
    LogCapture log;
    ASSERT_NE(RunUntilProbeEnds(row.script, 7000), -1);
    const int64_t ended = Now() - started_ms;
    EXPECT_GE(ended, row.from_ms);
    EXPECT_LE(ended, row.to_ms);
    log.Sync();
    if (!row.reason) {
      EXPECT_EQ(log.Count("Resolution upgrade probe succeeded: channel=primary_display"), 1);
      EXPECT_EQ(stream->encode_width, target.width) << "the size is kept";
      EXPECT_EQ(stream->upgrade_hold_until_ms, Now() + (row.fast ? 200 : 1000));
      EXPECT_EQ(stream->probe_failures, 0);
    } else if (!*row.reason) {
      EXPECT_EQ(log.Count("Resolution upgrade probe failed"), 0);
      EXPECT_EQ(log.Count("Resolution upgrade probe succeeded"), 0);
      EXPECT_EQ(stream->encode_width, target.width);
      EXPECT_EQ(stream->probe_failures, 0) << "not a failure";
      EXPECT_EQ(stream->probe_backoff_until_ms, Now() + 1000) << "one change wait";
    } else {
      EXPECT_EQ(log.Count(fmt::format("Resolution upgrade probe failed: channel=primary_display reason={} ",
                                      row.reason)),
                1);
      EXPECT_EQ(log.Count(fmt::format("target={}x{} rollback=960x540 backoff_ms=6000", target.width,
                                      target.height)),
                1);
      EXPECT_EQ(stream->encode_width, 960) << "rolled back";
      EXPECT_EQ(stream->encode_height, 540);
      EXPECT_EQ(stream->probe_failures, 1);
      EXPECT_EQ(stream->probe_backoff_until_ms, Now() + 6000);
      EXPECT_EQ(stream->last_resize_ms, Now());
    }
  }
}

// Failed probes back off 6, 12 and 24 s; a fourth failure stays at 24 s, and
// no probe starts before its backoff has run out.
TEST_F(UpgradeProbeTest, BackoffDoublesUpToTwentyFourSeconds) {
  const int64_t expected[] = {6000, 12000, 24000, 24000};
  int64_t backoff_ms = 0;
  int64_t failed_at = Now();
  for (const int64_t expected_ms : expected) {
    SCOPED_TRACE(expected_ms);
    ASSERT_NE(RunUntilProbe({}, 30000), -1);
    EXPECT_GE(Now() - failed_at, backoff_ms);
    Advance(16);
    ASSERT_NE(RunUntilProbeEnds({.delay_ms = 150}, 3000), -1);
    failed_at = Now();
    EXPECT_EQ(stream->probe_backoff_until_ms - failed_at, expected_ms);
    backoff_ms = expected_ms;
    Advance(16);
  }
  EXPECT_EQ(stream->probe_failures, 3);
}

// A source-size change ends a probe and forgets its failures and backoff.
TEST_F(UpgradeProbeTest, SourceChangeClearsTheProbeAndItsBackoff) {
  ASSERT_NE(RunUntilProbe({}, 4000), -1);
  Advance(16);
  ASSERT_NE(RunUntilProbeEnds({.delay_ms = 150}, 3000), -1);
  ASSERT_EQ(stream->probe_failures, 1);
  ASSERT_NE(RunUntilProbe({}, 8000), -1);
  Nv12 frame(1280, 720);
  Advance(20);
  ASSERT_EQ(c->SendVideo(&frame.frame, "primary_display"), 0);
  DrainEncodeQueue(*c);
  EXPECT_FALSE(stream->upgrade_probe_active);
  EXPECT_FALSE(stream->probe_fast);
  EXPECT_EQ(stream->probe_failures, 0);
  EXPECT_EQ(stream->probe_backoff_until_ms, 0);
  EXPECT_TRUE(stream->resize_evaluation_pending);
}

// On a 2560 x 1440 source the ladder's rungs are encoded at exactly their
// size, so a probe from 640 x 360 towards 736 x 414 gets its samples and
// succeeds, rather than ending as never applied every time.
TEST_F(UpgradeProbeTest, AProbeOnA1440pSourceIsJudgedAtItsTarget) {
  Nv12 frame(2560, 1440);
  // Offered again while the pacer's admission still waits for what the
  // first frame left in it.
  ASSERT_TRUE(WaitUntil([&] {
    Advance(20);
    EXPECT_EQ(c->SendVideo(&frame.frame, "primary_display"), 0);
    DrainEncodeQueue(*c);
    return stream->source_width == 2560;
  }));
  ASSERT_EQ(stream->source_height, 1440);
  Advance(40000);
  stream->encode_width = 640;
  stream->encode_height = 360;
  stream->recovery_ceiling_width = 2560;
  stream->recovery_ceiling_height = 1440;
  stream->resize_evaluation_pending = false;
  stream->probe_at_source_size = true;
  stream->last_resize_ms = Now() - 10000;
  stream->oversize_marker = {};
  stream->keyframe_budget = 0;
  stream->cap_applied = false;
  stream->hold_downgrades = false;
  // One probe failed before: only the single rung is tried.
  stream->probe_failures = 1;
  const Size target = Packed(policy.StepUp(640, 360, 2560, 1440));
  ASSERT_EQ(target, (Size{736, 414}));
  ASSERT_NE(RunUntilProbe({}, 8000), -1);
  EXPECT_EQ(stream->probe_target, target);
  Advance(16);
  LogCapture log;
  ASSERT_NE(RunUntilProbeEnds({}, 7000), -1);
  log.Sync();
  EXPECT_EQ(log.Count("Resolution upgrade probe succeeded: channel=primary_display target=736x414"), 1);
  EXPECT_EQ(log.Count("Resolution upgrade probe failed"), 0);
  EXPECT_EQ(stream->encode_width, 736);
  EXPECT_EQ(stream->encode_height, 414);
  EXPECT_EQ(stream->probe_failures, 0);
}

TEST(BandwidthDowngradeTest, ShouldApplyDowngradeTable) {
  struct Case {
    bool allowed;
    int64_t now, started, resized, current, fresh;
    bool expected;
  };
  const Case cases[] = {
      {true, 20000, 10000, 10000, 1000, 800, true},    // exactly 20 % fewer pixels
      {true, 20000, 10000, 10000, 1000, 850, false},   // only 15 % fewer
      {false, 20000, 10000, 10000, 1000, 500, false},  // not allowed
      {true, 20000, 16000, 10000, 1000, 500, false},   // encoder started 4 s ago
      {true, 20000, 0, 10000, 1000, 500, false},       // encoder never started
      {true, 20000, 10000, 15001, 1000, 500, false},   // resized 4999 ms ago
      {true, 20000, 10000, 25000, 1000, 500, false},   // resize time in the future
      {true, 20000, 10000, 10000, 1000, 1200, false},  // growth
      {true, 20000, 10000, 10000, 1000, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IceTransportController::ShouldApplyDowngrade(c.allowed, c.now, c.started, c.resized, c.current,
                                                           c.fresh),
              c.expected)
        << c.now << " " << c.started << " " << c.resized << " " << c.current << " " << c.fresh;
  }
}

TEST(BandwidthDowngradeTest, RecentEncodedBitrateCountsTheLastSecond) {
  std::deque<EncodeRateTracker::EncodedEntry> frames;
  frames.push_back({1000, 5000, 0, true});   // 1000 ms old at 2000: left out
  frames.push_back({1001, 1000, 0, false});
  frames.push_back({1999, 2000, 0, false});
  EXPECT_EQ(IceTransportController::RecentEncodedBitrate(frames, 2000), 3000 * 8);
  frames.push_back({2000, 200000000, 0, false});
  EXPECT_EQ(IceTransportController::RecentEncodedBitrate(frames, 2000), 1000000000);
}

// A screen stream that has encoded 1920x1080 for 6 s on a frozen clock,
// past congestion control's first target: where the downgrade tests start.
struct LongScreenStream {
  Harness harness{false, kContentTypeScreen, 60, nullptr, kDegradationMaintainFrameRate};
  IceTransportController& c = *harness.controller;
  Nv12 frame{1920, 1080};
  decltype(c.FindSendStream("")) stream;

  void Start() {
    c.AddVideoSendChannel("primary_display");
    harness.Create();
    c.SetIceConnected(true);
    harness.test_clock.Freeze();
    ASSERT_EQ(c.SendVideo(&frame.frame, "primary_display"), 0);
    DrainEncodeQueue(c);
    stream = c.FindSendStream("primary_display");
    ASSERT_TRUE(stream && stream->codec);
    WaitForFirstTargetRate(c);
    harness.test_clock.AdvanceMs(6000);
  }
};

// A screen stream encoding 1920x1080 for more than 5 s, then a low target on
// a good link: the mapped size becomes a candidate, is confirmed after 2 s
// and applied by one ladder step no smaller than the confirmed size.
TEST(BandwidthDowngradeTest, ConfirmedCandidateStepsTheEncodeSizeDown) {
  LongScreenStream screen;
  ASSERT_NO_FATAL_FAILURE(screen.Start());
  Harness& harness = screen.harness;
  IceTransportController& c = screen.c;
  auto stream = screen.stream;

  LogCapture log;
  webrtc::NetworkControlUpdate update;
  webrtc::TargetTransferRate target;
  target.target_rate = webrtc::DataRate::BitsPerSec(400000);
  target.network_estimate.round_trip_time = webrtc::TimeDelta::Millis(40);
  target.network_estimate.loss_rate_ratio = 0;
  target.network_estimate.application_limited = false;
  update.target_rate = target;
  int32_t mapped_w = 0, mapped_h = 0, current_w = 0, current_h = 0;
  int64_t bitrate = 0;
  // The candidate is read in the task that applied the update: the
  // controller's own 25 ms process ticks re-run the adaptation with the same
  // estimate and count the candidate again in between.
  int32_t count = 0;
  int64_t since = 0;
  auto apply = [&] {
    OnCongestionQueue(c, [&] {
      stream->last_media_time_ms = harness.test_clock.clock()->CurrentTimeMs();
      c.PostUpdates(update);
      bitrate = stream->media_bitrate_bps;
      count = stream->downgrade_count;
      since = stream->downgrade_since_ms;
    });
  };
  apply();
  const int64_t first_ms = harness.test_clock.clock()->CurrentTimeMs();
  current_w = stream->encode_width.value_or(1920);
  current_h = stream->encode_height.value_or(1080);
  VideoResolutionPolicy policy(2, 60, true, kDegradationMaintainFrameRate, false);
  ASSERT_EQ(policy.ResolutionForBitrate(bitrate, 1920, 1080, &mapped_w, &mapped_h), 0);
  ASSERT_LT(int64_t{mapped_w} * mapped_h * 100, int64_t{current_w} * current_h * 80) << "test needs a real cut";
  EXPECT_EQ(stream->downgrade_width, mapped_w);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(since, first_ms);
  harness.test_clock.AdvanceMs(1999);
  apply();
  EXPECT_EQ(stream->encode_width.value_or(1920), current_w) << "not confirmed before 2000 ms";
  EXPECT_GE(count, 2);
  EXPECT_EQ(since, first_ms) << "the same candidate goes on";
  // A probe running when the downgrade comes is ended, its failures kept.
  stream->upgrade_probe_active = true;
  stream->probe_target = {current_w, current_h};
  stream->probe_failures = 2;
  harness.test_clock.AdvanceMs(1);
  apply();
  EXPECT_FALSE(stream->upgrade_probe_active);
  EXPECT_EQ(stream->probe_failures, 2);
  uint64_t step = policy.StepDown(current_w, current_h, 1920, 1080);
  int32_t result_w = mapped_w, result_h = mapped_h;
  if (step != VideoResolutionPolicy::kNoStep &&
      int64_t{PackedWidth(step)} * PackedHeight(step) >= int64_t{mapped_w} * mapped_h) {
    result_w = static_cast<int32_t>(PackedWidth(step));
    result_h = static_cast<int32_t>(PackedHeight(step));
  }
  EXPECT_TRUE(log.WaitFor(fmt::format("Bandwidth resolution downgrade: channel=primary_display bitrate={} "
                                      "mapped={}x{} {}x{} -> {}x{}",
                                      bitrate, mapped_w, mapped_h, current_w, current_h, result_w, result_h)));
  EXPECT_EQ(stream->encode_width, result_w);
  EXPECT_EQ(stream->encode_height, result_h);
  EXPECT_EQ(stream->recovery_ceiling_width, mapped_w);
  // The next resize by this rule waits 5 s.
  harness.test_clock.AdvanceMs(2500);
  apply();
  apply();
  EXPECT_EQ(stream->encode_width, result_w);
}

// On a quiet link (short round trip, no loss, application-limited) screen
// content holds its size: after a second as a candidate the hold starts and
// low targets take no pixels; a bad network ends it at once.
TEST(BandwidthDowngradeTest, QuietLinkHoldsTheSizeUntilTheNetworkTurnsBad) {
  LongScreenStream screen;
  ASSERT_NO_FATAL_FAILURE(screen.Start());
  Harness& harness = screen.harness;
  IceTransportController& c = screen.c;
  auto stream = screen.stream;
  const int32_t size_w = stream->encode_width.value_or(1920);
  const int32_t size_h = stream->encode_height.value_or(1080);

  LogCapture log;
  auto apply = [&](double loss, bool application_limited) {
    webrtc::NetworkControlUpdate update;
    webrtc::TargetTransferRate target;
    target.target_rate = webrtc::DataRate::BitsPerSec(300000);
    target.network_estimate.round_trip_time = webrtc::TimeDelta::Millis(40);
    target.network_estimate.loss_rate_ratio = static_cast<float>(loss);
    target.network_estimate.application_limited = application_limited;
    update.target_rate = target;
    OnCongestionQueue(c, [&] {
      stream->last_media_time_ms = harness.test_clock.clock()->CurrentTimeMs();
      c.PostUpdates(update);
    });
  };
  apply(0.0, true);
  EXPECT_FALSE(stream->static_hold) << "a candidate for less than a second";
  harness.test_clock.AdvanceMs(1000);
  apply(0.0, true);
  EXPECT_TRUE(stream->static_hold);
  EXPECT_TRUE(log.WaitFor(fmt::format("Hold static-content bandwidth downgrades: channel=primary_display "
                                      "policy=frame_rate current={}x{} recovery_ceiling={}x{}",
                                      size_w, size_h, size_w, size_h)));
  // Held: the low target never becomes a downgrade candidate.
  for (int i = 0; i < 4; ++i) {
    harness.test_clock.AdvanceMs(1000);
    apply(0.0, true);
    EXPECT_FALSE(stream->downgrade_width.has_value());
  }
  EXPECT_EQ(stream->encode_width.value_or(1920), size_w);
  // Loss of exactly 5 % is a bad network: the hold ends in that update.
  harness.test_clock.AdvanceMs(100);
  apply(0.05, true);
  EXPECT_FALSE(stream->static_hold);
  EXPECT_TRUE(log.WaitFor("Leave static-content resolution hold: channel=primary_display reason=network_conditions"));
  EXPECT_TRUE(stream->hold_downgrades) << "screen content on a bad network holds bandwidth downgrades";
  log.Sync();
  EXPECT_EQ(log.Count("Bandwidth resolution downgrade"), 0);
}

// The static-content resize of an H.265 screen stream with small frames on a
// quiet link waits while an encode-time upgrade probe runs.
TEST(BandwidthDowngradeTest, StaticContentResizeWaitsForARunningProbe) {
  for (const bool probe : {false, true}) {
    SCOPED_TRACE(probe ? "probe running" : "no probe");
    Harness harness(false, kContentTypeScreen, 60, nullptr, kDegradationBalanced);
    IceTransportController& c = *harness.controller;
    c.AddVideoSendChannel("primary_display");
    harness.Create(rtp::H265);
    c.SetIceConnected(true);
    harness.test_clock.Freeze();
    Nv12 frame(1920, 1080);
    ASSERT_EQ(c.SendVideo(&frame.frame, "primary_display"), 0);
    DrainEncodeQueue(c);
    auto stream = c.FindSendStream("primary_display");
    ASSERT_TRUE(stream && stream->codec);
    WaitForFirstTargetRate(c);
    harness.test_clock.AdvanceMs(6000);

    webrtc::NetworkControlUpdate update;
    webrtc::TargetTransferRate target;
    target.target_rate = webrtc::DataRate::BitsPerSec(2000000);
    target.network_estimate.round_trip_time = webrtc::TimeDelta::Millis(40);
    target.network_estimate.loss_rate_ratio = 0;
    target.network_estimate.application_limited = true;
    update.target_rate = target;
    // Encodes write the stream's encode statistics on the encode queue:
    // none runs between setting them below and reading the result.
    auto held = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    c.encode_queue()->PostTask([held, released = release->get_future().share()] {
      held->set_value();
      released.wait_for(10s);
    });
    ASSERT_EQ(held->get_future().wait_for(5s), std::future_status::ready);
    int64_t now = 0, last_upgrade_probe_ms = 0;
    std::optional<int32_t> encode_width;
    OnCongestionQueue(c, [&] {
      now = harness.test_clock.clock()->CurrentTimeMs();
      auto& s = *stream;
      s.last_media_time_ms = now;
      // Ten small delta frames a second, held on a quiet link for 2 s.
      s.encoded_fps_valid = true;
      s.encoded_fps = 10;
      for (int i = 1; i <= 10; ++i) s.encode_rate.AddEncodedFrame(1000, false, now - i * 90);
      s.static_hold = true;
      s.static_candidate = true;
      s.static_candidate_since_ms = now - 2000;
      s.encode_width = 960;
      s.encode_height = 540;
      s.resolution_change_pending = false;
      s.last_upgrade_probe_ms = -1;
      s.upgrade_probe_active = probe;
      c.PostUpdates(update);
      // Read here: the controller's own process tick adapts again later.
      encode_width = s.encode_width;
      last_upgrade_probe_ms = s.last_upgrade_probe_ms;
    });
    release->set_value();
    if (probe) {
      EXPECT_EQ(encode_width, 960) << "the probe's size stays in force";
      EXPECT_EQ(last_upgrade_probe_ms, -1);
    } else {
      EXPECT_NE(encode_width, 960) << "grown back to the native size";
      EXPECT_EQ(last_upgrade_probe_ms, now);
    }
  }
}

TEST(BandwidthDowngradeTest, ChangingMappedSizeNeverConfirms) {
  LongScreenStream screen;
  ASSERT_NO_FATAL_FAILURE(screen.Start());
  Harness& harness = screen.harness;
  IceTransportController& c = screen.c;
  auto stream = screen.stream;
  const int32_t before = stream->encode_width.value_or(1920);
  // Alternating targets map to alternating sizes: every update starts a new candidate.
  for (int i = 0; i < 12; ++i) {
    webrtc::NetworkControlUpdate update;
    webrtc::TargetTransferRate target;
    target.target_rate = webrtc::DataRate::BitsPerSec(i % 2 ? 300000 : 900000);
    target.network_estimate.round_trip_time = webrtc::TimeDelta::Millis(40);
    update.target_rate = target;
    // Read in the applying task, before a process tick can count it again.
    int32_t count = 0;
    int64_t since = 0;
    const int64_t now_ms = harness.test_clock.clock()->CurrentTimeMs();
    OnCongestionQueue(c, [&] {
      stream->last_media_time_ms = now_ms;
      c.PostUpdates(update);
      count = stream->downgrade_count;
      since = stream->downgrade_since_ms;
    });
    EXPECT_EQ(count, 1);
    EXPECT_EQ(since, now_ms) << "each size change starts a new candidate";
    harness.test_clock.AdvanceMs(1000);
  }
  EXPECT_EQ(stream->encode_width.value_or(1920), before);
}

// Encoder targets: applied on "encode", retried after a refusal, and only for
// streams that are active.
TEST(VideoBitrateUpdateTest, TargetsReachTheEncoderAndARefusalIsRetried) {
  Harness harness;
  auto& c = *harness.controller;
  c.AddVideoSendChannel("primary_display");
  harness.Create();
  c.SetIceConnected(true);
  harness.test_clock.Freeze();
  Nv12 frame(640, 360);
  ASSERT_EQ(c.SendVideo(&frame.frame, "primary_display"), 0);
  DrainEncodeQueue(c);
  WaitForFirstTargetRate(c);
  auto stream = c.FindSendStream("primary_display");
  auto encoder = harness.encoder(0);
  ASSERT_TRUE(encoder);
  auto apply = [&](int64_t target_bps, bool active) {
    webrtc::NetworkControlUpdate update;
    webrtc::TargetTransferRate target;
    target.target_rate = webrtc::DataRate::BitsPerSec(target_bps);
    update.target_rate = target;
    int32_t allocated = 0;
    OnCongestionQueue(c, [&] {
      if (active) stream->last_media_time_ms = harness.test_clock.clock()->CurrentTimeMs();
      c.PostUpdates(update);
      allocated = stream->allocated_bitrate_bps.value_or(0);
    });
    DrainEncodeQueue(c);
    return allocated;
  };
  const int32_t first = apply(1500000, true);
  ASSERT_GT(first, 0);
  EXPECT_EQ(encoder->target_bitrate_bps.load(), first);
  EXPECT_EQ(stream->applied_bitrate_bps, first);

  LogCapture log;
  encoder->target_bitrate_result = -1;
  const int32_t refused = apply(1200000, true);
  ASSERT_NE(refused, first);
  EXPECT_TRUE(log.WaitFor(fmt::format("Failed to apply video target bitrate: channel=primary_display bitrate={}",
                                      refused)));
  EXPECT_EQ(stream->applied_bitrate_bps, first) << "a refused target is not recorded as applied";
  EXPECT_FALSE(stream->bitrate_update_pending);
  encoder->target_bitrate_result = 0;
  EXPECT_EQ(apply(1200000, true), refused);
  EXPECT_EQ(encoder->target_bitrate_bps.load(), refused) << "the next update tries again";
  EXPECT_EQ(stream->applied_bitrate_bps, refused);

  // Idle for longer than the screen window: no new target.
  harness.test_clock.AdvanceMs(3000);
  EXPECT_EQ(apply(900000, false), refused);
  EXPECT_EQ(encoder->target_bitrate_bps.load(), refused);
}

TEST(BudgetSplitTest, VideoBudgetTable) {
  struct Case {
    int audio;
    bool data;
    uint32_t limit;
    int video_streams;
    int64_t total;
    int64_t video_budget;
  };
  const Case cases[] = {
      {2, true, 0, 1, 1000000, 1000000 - 2 * 64000 - 100000},
      {0, false, 500000, 1, 3000000, 500000},  // the limit caps the budget whatever the target
      {0, false, 0, 2, 2000000, 2000000},       // two streams share it
      {1, false, 0, 1, 50000, 0},               // never below zero
  };
  for (const Case& tc : cases) {
    Harness harness;
    auto& c = *harness.controller;
    for (int i = 0; i < tc.video_streams; ++i) c.AddVideoSendChannel("display_" + std::to_string(i));
    for (int i = 0; i < tc.audio; ++i) c.AddAudioSendChannel("mic_" + std::to_string(i), false);
    if (tc.data) c.AddDataSendChannel("control_data", false);
    harness.Create();
    c.SetIceConnected(true);
    harness.test_clock.Freeze();
    if (tc.limit) {
      ASSERT_EQ(c.UpdateVideoBitrateLimit(tc.limit), 0);
      ASSERT_TRUE(WaitUntil([&] { return c.max_allocated_bitrate_bps() == static_cast<int32_t>(tc.limit); }));
    }
    webrtc::NetworkControlUpdate update;
    webrtc::TargetTransferRate target;
    target.target_rate = webrtc::DataRate::BitsPerSec(tc.total);
    update.target_rate = target;
    std::vector<int64_t> shares;
    int64_t media = 0;
    int64_t rtx = 0;
    OnCongestionQueue(c, [&] {
      const int64_t now = harness.test_clock.clock()->CurrentTimeMs();
      for (int i = 0; i < tc.video_streams; ++i) {
        c.FindSendStream("display_" + std::to_string(i))->last_media_time_ms = now;
      }
      for (int i = 0; i < tc.audio; ++i) c.FindSendStream("mic_" + std::to_string(i))->last_media_time_ms = now;
      if (tc.data) c.FindSendStream("control_data")->last_media_time_ms = now;
      c.PostUpdates(update);
      for (int i = 0; i < tc.video_streams; ++i) {
        shares.push_back(c.FindSendStream("display_" + std::to_string(i))->media_bitrate_bps);
      }
      media = c.media_bitrate_bps();
      rtx = c.rtx_budget_bps();
    });
    // Each stream's media share is its part of the budget after the default
    // protection (level 0 here: no FEC) and the payload share of 0.94.
    const int64_t per_stream = tc.video_budget / tc.video_streams;
    FecProtectionSettings none{0, 0.0, -1, 0, 0, 150, 0, 1};
    const int64_t expected = SplitFecBitrate(none, per_stream, 0.94, 0.0).media_budget_bps;
    for (int64_t share : shares) EXPECT_EQ(share, expected) << tc.total;
    EXPECT_EQ(media, expected * tc.video_streams) << tc.total;
    // Retransmissions get half the video budget less FEC (RTX is on in the harness).
    EXPECT_EQ(rtx, tc.video_budget / 2) << tc.total;
  }
}

// The process interval runs the protection policy every 25 ms; what it
// decided is handed to the channel and the pacer again only when it changed.
TEST_F(VideoSendTest, UnchangedProtectionIsNotAppliedAgain) {
  auto& c = *harness.controller;
  WaitForFirstTargetRate(c);
  harness.test_clock.Freeze();
  const auto applied = [&] {
    OnCongestionQueue(c, [] {});
    std::promise<void> drained;
    c.pacer_queue()->PostTask([&] { drained.set_value(); });
    EXPECT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
    return channel->fec_settings_count.load();
  };
  OnCongestionQueue(c, [&] { c.UpdateFecProtection(); });
  const int first = applied();
  OnCongestionQueue(c, [&] {
    for (int i = 0; i < 5; ++i) c.UpdateFecProtection();
  });
  EXPECT_EQ(applied(), first);
  // A new target rate changes the media budget: applied once more.
  webrtc::NetworkControlUpdate update;
  webrtc::TargetTransferRate target;
  target.target_rate = webrtc::DataRate::BitsPerSec(700000);
  update.target_rate = target;
  OnCongestionQueue(c, [&] {
    c.FindSendStream("primary_display")->last_media_time_ms = harness.test_clock.clock()->CurrentTimeMs();
    c.PostUpdates(update);
  });
  EXPECT_GT(applied(), first);
}

TEST(BudgetSplitTest, IdleStreamResetsItsEstimatorOnceAndLossReportsRefreshEvery200Ms) {
  Harness harness;
  auto& c = *harness.controller;
  c.AddVideoSendChannel("primary_display");
  harness.Create();
  c.SetIceConnected(true);
  harness.test_clock.Freeze();
  auto stream = c.FindSendStream("primary_display");
  webrtc::NetworkControlUpdate update;
  webrtc::TargetTransferRate target;
  target.target_rate = webrtc::DataRate::BitsPerSec(2000000);
  update.target_rate = target;
  int64_t refreshes_before = 0;
  OnCongestionQueue(c, [&] {
    stream->last_media_time_ms = harness.test_clock.clock()->CurrentTimeMs();
    c.PostUpdates(update);
    refreshes_before = c.loss_report_refreshes();
    // Many runs within 200 ms take the loss report once.
    for (int i = 0; i < 5; ++i) c.UpdateFecProtection();
  });
  EXPECT_EQ(c.loss_report_refreshes(), refreshes_before);
  EXPECT_GE(stream->fec_state_time_ms, 0);
  EXPECT_GT(stream->media_bitrate_bps, 0);
  harness.test_clock.AdvanceMs(200);
  OnCongestionQueue(c, [&] { c.UpdateFecProtection(); });
  EXPECT_EQ(c.loss_report_refreshes(), refreshes_before + 1);
  // Idle (screen window 2.5 s passed), then more than a second after the last feed.
  harness.test_clock.AdvanceMs(2600);
  OnCongestionQueue(c, [&] { c.UpdateFecProtection(); });
  EXPECT_EQ(stream->fec_state_time_ms, -1);
  EXPECT_EQ(stream->media_bitrate_bps, 0);
  EXPECT_EQ(stream->protection_parameters.protection_rate, 0.0);
  EXPECT_EQ(stream->protection_parameters.fec_bitrate_bps, 0);
}

TEST(AdmissionStatsTest, EpisodesAndSnapshots) {
  IceTransportController::StreamContext::AdmissionStats stats;
  struct Sample {
    int64_t now;
    bool rejected;
    int64_t queue_ms;
    int64_t wait_ms;
  };
  const Sample samples[] = {
      {1000, false, 10, 10}, {1016, true, 85, 20}, {1032, true, 160, 120},
      {1048, false, 20, 20}, {1064, true, 400, 90}, {1200, true, 90, 310},
  };
  for (const Sample& s : samples) stats.Record(s.now, s.rejected, s.queue_ms, s.wait_ms);
  EXPECT_EQ(stats.first_use_ms, 1000);
  EXPECT_EQ(stats.queue_buckets[0], 0);
  EXPECT_EQ(stats.queue_buckets[1], 2);  // 85, 90
  EXPECT_EQ(stats.queue_buckets[2], 1);  // 160
  EXPECT_EQ(stats.queue_buckets[3], 1);  // 400
  EXPECT_EQ(stats.wait_buckets[0], 1);  // 20
  EXPECT_EQ(stats.wait_buckets[1], 2);  // 120, 90
  EXPECT_EQ(stats.wait_buckets[3], 1);  // 310
  auto first = stats.TakeSnapshot(1300);
  EXPECT_EQ(first.interval_ms, 0) << "the first snapshot has no interval";
  EXPECT_EQ(first.rejected, 4);
  EXPECT_EQ(first.expected_queue_max_ms, 400);
  EXPECT_EQ(first.oldest_wait_max_ms, 310);
  EXPECT_EQ(first.longest_episode_ms, 136);  // 1064 .. 1200
  auto second = stats.TakeSnapshot(6300);
  EXPECT_EQ(second.interval_ms, 5000);
  EXPECT_EQ(second.rejected, 0);
  EXPECT_EQ(second.expected_queue_max_ms, 0);
  EXPECT_EQ(stats.TakeSnapshot(6000).interval_ms, 0) << "never negative";
}

TEST(AdmissionStatsTest, BlockedAdmissionIsLoggedEveryFiveSeconds) {
  Harness harness;
  auto& c = *harness.controller;
  c.AddVideoSendChannel("primary_display");
  // Frozen from the start: the first policy run (of the availability update or
  // of this test) starts the interval at this very time.
  harness.test_clock.Freeze();
  harness.Create();
  c.SetIceConnected(true);
  auto stream = c.FindSendStream("primary_display");
  LogCapture log;
  OnCongestionQueue(c, [&] { c.UpdateFecProtection(); });
  const int64_t now = harness.test_clock.clock()->CurrentTimeMs();
  {
    std::lock_guard lock(stream->admission_mutex);
    stream->admission_stats.Record(now, true, 120, 40);
    stream->admission_stats.Record(now + 16, true, 90, 130);
  }
  harness.test_clock.AdvanceMs(4999);
  OnCongestionQueue(c, [&] { c.UpdateFecProtection(); });
  log.Sync();
  EXPECT_EQ(log.Count("Video admission blocked"), 0) << "not due before 5 s";
  harness.test_clock.AdvanceMs(1);
  OnCongestionQueue(c, [&] { c.UpdateFecProtection(); });
  EXPECT_TRUE(log.WaitFor("Video admission blocked: stream=primary_display interval_ms=5000 rejected=2 "
                          "expected_queue_max_ms=120 oldest_wait_max_ms=130"));
  harness.test_clock.AdvanceMs(5000);
  OnCongestionQueue(c, [&] { c.UpdateFecProtection(); });
  log.Sync();
  EXPECT_EQ(log.Count("Video admission blocked"), 1) << "nothing refused since";
}

TEST(CodecNamesTest, JoinedDistinctAndSorted) {
  auto a = std::make_shared<FakeVideoCodec>(false, "openh264");
  auto a2 = std::make_shared<FakeVideoCodec>(false, "openh264");
  auto b = std::make_shared<FakeVideoCodec>(false, "libaom");
  auto dec = std::make_shared<FakeVideoCodec>(true, "dav1d");
  using C = std::vector<std::shared_ptr<MediaCodec>>;
  EXPECT_EQ(IceTransportController::JoinCodecNames(C{a, a2}, true), "openh264");
  EXPECT_EQ(IceTransportController::JoinCodecNames(C{a, b, nullptr}, true), "libaom / openh264");
  EXPECT_EQ(IceTransportController::JoinCodecNames(C{dec, a}, true), "openh264");  // a decoder has no encoder name
  EXPECT_EQ(IceTransportController::JoinCodecNames(C{dec, a}, false), "dav1d");
  EXPECT_EQ(IceTransportController::JoinCodecNames(C{}, false), "");
}

TEST_F(VideoSendTest, TrafficRecordNamesTheCodecsInUse) {
  Nv12 frame(640, 360);
  ASSERT_EQ(Send(frame), 0);
  ASSERT_TRUE(channel->WaitForFrames(1));
  SorvaneNetTrafficStats record;
  std::memset(&record, 'x', sizeof record);
  harness.controller->FillCodecNames(record);
  EXPECT_STREQ(record.video_encoder_names, "fake-enc");
  EXPECT_STREQ(record.video_decoder_names, "");
  EXPECT_STREQ(record.capable_video_stream, "");
}


// ---------------------------------------------------------------------------
// RTCP from the peer.

TEST(RtcpForwardsTest, SenderReportsReportBlocksAndClockOffsetsReachTheirChannels) {
  Harness harness;
  auto& c = *harness.controller;
  const uint32_t send_ssrc = c.AddVideoSendChannel("primary_display");
  c.AddVideoReceiveChannel("remote_display", 0x5000, 0x5001);
  c.AddAudioReceiveChannel("remote_audio", 0x6000);
  harness.Create();
  auto sender = harness.factory->channel("primary_display");
  auto video = harness.factory->channel("remote_display");
  auto audio = harness.factory->channel("remote_audio");

  LogCapture log;
  SenderReport report;
  report.SetSenderSsrc(0x5000);
  c.OnSenderReport(report);
  EXPECT_EQ(video->last_sender_report_ssrc.load(), 0x5000u);
  report.SetSenderSsrc(0x6000);
  c.OnSenderReport(report);
  EXPECT_EQ(audio->last_sender_report_ssrc.load(), 0x6000u);
  // A peer may send reports for SSRCs nobody announced as fast as it likes.
  report.SetSenderSsrc(0x7777);
  for (int i = 0; i < 5; ++i) c.OnSenderReport(report);
  log.Sync();
  EXPECT_EQ(log.Count("Ignoring sender report for unknown SSRC 30583"), 1);

  struct Case {
    int64_t rtt_ms;
    bool forwarded;
  };
  const Case cases[] = {{0, false}, {2001, false}, {1, true}, {2000, true}, {80, true}};
  harness.statistics->TakeAverageRtt();
  for (const Case& tc : cases) {
    sender->last_rtt_ms = -1;
    video->last_rtt_ms = -1;
    ReportBlock block;
    block.source_ssrc = send_ssrc;
    if (tc.rtt_ms > 0) block.AddRttSample(tc.rtt_ms);
    block.last_rtt_ms = tc.rtt_ms;
    c.OnReceiverReportBlocks({block});
    EXPECT_EQ(sender->last_rtt_ms.load(), tc.forwarded ? tc.rtt_ms : -1) << tc.rtt_ms;
    EXPECT_EQ(video->last_rtt_ms.load(), tc.forwarded ? tc.rtt_ms : -1) << tc.rtt_ms;
  }
  // The round trips taken count in the interval's average, the refused ones not.
  EXPECT_DOUBLE_EQ(harness.statistics->TakeAverageRtt().value_or(-1), (1 + 2000 + 80) / 3.0);
  // Blocks for an SSRC this side does not send still give their round trip to
  // the receive side; the smallest of them wins.
  sender->last_rtt_ms = -1;
  ReportBlock far;
  far.source_ssrc = 0x4242;
  far.AddRttSample(300);
  ReportBlock near = far;
  near.rtt_count = 0;
  near.AddRttSample(120);
  c.OnReceiverReportBlocks({far, near});
  EXPECT_EQ(video->last_rtt_ms.load(), 120);
  // The send side keeps only its own stream's round trip.
  EXPECT_EQ(sender->last_rtt_ms.load(), -1);
  c.OnReceiverReportBlocks({});
  // The controller's round trip reaches the video receive side only, rounded;
  // 0 ms (loopback) counts.
  struct RttCase {
    double rtt_ms;
    int64_t forwarded;
  };
  const RttCase rtt_cases[] = {{0.0, 0},
                               {1999.6, 2000},
                               {2000.4, -1},
                               {-0.5, -1},
                               {std::numeric_limits<double>::quiet_NaN(), -1},
                               {std::numeric_limits<double>::infinity(), -1}};
  for (const RttCase& tc : rtt_cases) {
    sender->last_rtt_ms = -1;
    video->last_rtt_ms = -1;
    harness.statistics->TakeAverageRtt();
    c.OnRttUpdate(tc.rtt_ms);
    EXPECT_EQ(video->last_rtt_ms.load(), tc.forwarded) << tc.rtt_ms;
    EXPECT_EQ(sender->last_rtt_ms.load(), -1) << tc.rtt_ms;
    EXPECT_EQ(harness.statistics->TakeAverageRtt().has_value(), tc.forwarded >= 0) << tc.rtt_ms;
  }

  c.OnRemoteClockOffset(-1234, 40000);
  EXPECT_EQ(video->last_clock_offset_us.load(), -1234);
  EXPECT_EQ(video->last_clock_offset_rtt_us.load(), 40000);
  c.ResetRemoteClockOffsets();
  EXPECT_EQ(video->clock_offset_resets.load(), 1);
  EXPECT_EQ(audio->clock_offset_resets.load(), 0);
}

TEST(RtcpForwardsTest, NacksReachTheirStreamUnlessPausedOrUnknown) {
  Harness harness;
  auto& c = *harness.controller;
  const uint32_t send_ssrc = c.AddVideoSendChannel("primary_display");
  harness.Create();
  auto sender = harness.factory->channel("primary_display");
  LogCapture log;
  const uint32_t unknown = 0x4242;
  struct Step {
    bool paused;
    uint32_t ssrc;
    uint16_t sequence;
    uint16_t last_forwarded;
    int warnings;
  };
  const Step steps[] = {
      {false, send_ssrc, 5, 5, 0},
      // Paused video resends nothing, and a NACK then goes without a word.
      {true, send_ssrc, 6, 5, 0},
      {true, unknown, 7, 5, 0},
      {false, send_ssrc, 8, 8, 0},
      // A peer may NACK SSRCs nobody sends as fast as it likes: one line per interval.
      {false, unknown, 9, 8, 1},
      {false, unknown, 10, 8, 1},
      {false, unknown, 11, 8, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sequence);
    ASSERT_EQ(c.SetVideoSendPaused(step.paused), 0);
    c.OnReceiveNack(step.ssrc, {step.sequence});
    EXPECT_EQ(sender->last_nack, std::vector<uint16_t>{step.last_forwarded});
    log.Sync();
    EXPECT_EQ(log.Count("Ignoring NACK for unknown media SSRC 16962"), step.warnings);
  }
}

// Congestion-control feedback is matched on its own queue and reaches
// congestion control; the congestion window then releases the pacer.
TEST_F(VideoSendTest, CongestionFeedbackAcknowledgesSentPacketsAndLiftsTheWindow) {
  auto& c = *harness.controller;
  OnCongestionQueue(c, [&] { c.SetRelayPath(false, false); });
  ASSERT_TRUE(WaitUntil([&] { return c.network_route_id() != 0; }));
  webrtc::NetworkControlUpdate window;
  window.congestion_window = webrtc::DataSize::Bytes(1);
  OnCongestionQueue(c, [&] { c.PostUpdates(window); });
  EXPECT_FALSE(c.congested()) << "nothing in flight yet";

  Nv12 frame(640, 360);
  ASSERT_EQ(Send(frame), 0);
  ASSERT_TRUE(channel->WaitForSentPackets(1));
  OnCongestionQueue(c, [&] { c.UpdateCongestedState(); });
  EXPECT_TRUE(c.congested()) << "one packet in flight against a one-byte window";

  // Every sequence number the stream can have used so far, all received.
  std::vector<webrtc::rtcp::CongestionControlFeedback::PacketReport> reports;
  for (uint16_t seq = 0; seq < 4; ++seq) reports.push_back({channel->GetSsrc(), seq, 1000, 0});
  webrtc::rtcp::CongestionControlFeedback feedback(reports, 0x10000);
  c.OnCongestionControlFeedback(feedback);
  EXPECT_TRUE(WaitUntil([&] { return !c.congested(); }));

  // A report about nothing this side sent changes nothing.
  webrtc::rtcp::CongestionControlFeedback unknown({{0x999, 7, 1000, 0}}, 0x20000);
  c.OnCongestionControlFeedback(unknown);
  OnCongestionQueue(c, [] {});
  EXPECT_FALSE(c.congested());
}

// On loopback the receiver's feedback for a packet can come back while the
// send that carries it has not yet returned. The packet's record is
// complete before it leaves, so that feedback finds it sent: no lookup
// complaint, and the acknowledged packet no longer counts as in flight.
TEST(IceTransportControllerFeedbackTest, FeedbackArrivingDuringTheSendFindsThePacketSent) {
  LogCapture log;
  Harness harness;
  auto& c = *harness.controller;
  c.AddVideoSendChannel("primary_display");
  harness.Create();
  c.SetIceConnected(true);
  auto channel = harness.factory->channel("primary_display");
  bool answered = false;
  // The receiver's report on the first video packet, matched before that
  // packet's send returns.
  harness.sink.SetDuringSend([&](const uint8_t* data, size_t size) {
    if (answered || size < 12) return;
    const uint32_t ssrc = uint32_t(data[8]) << 24 | uint32_t(data[9]) << 16 | uint32_t(data[10]) << 8 | data[11];
    if (ssrc != channel->GetSsrc()) return;
    const uint16_t seq = uint16_t(data[2] << 8 | data[3]);
    c.OnCongestionControlFeedback(webrtc::rtcp::CongestionControlFeedback({{channel->GetSsrc(), seq, 1000, 0}}, 0x10000));
    std::promise<void> matched;
    c.feedback_queue()->PostTask([&] { matched.set_value(); });
    answered = matched.get_future().wait_for(5s) == std::future_status::ready;
  });
  OnCongestionQueue(c, [&] { c.SetRelayPath(false, false); });
  ASSERT_TRUE(WaitUntil([&] { return c.network_route_id() != 0; }));
  webrtc::NetworkControlUpdate window;
  window.congestion_window = webrtc::DataSize::Bytes(1);
  OnCongestionQueue(c, [&] { c.PostUpdates(window); });

  Nv12 frame(640, 360);
  ASSERT_EQ(c.SendVideo(&frame.frame, "primary_display"), 0);
  ASSERT_TRUE(channel->WaitForSentPackets(1));
  EXPECT_TRUE(answered) << "the feedback was matched during the send";
  log.Sync();
  EXPECT_EQ(log.Count("Received feedback before packet was indicated as sent"), 0);
  EXPECT_EQ(log.Count("Failed to lookup send time"), 0);
  OnCongestionQueue(c, [&] { c.UpdateCongestedState(); });
  EXPECT_FALSE(c.congested()) << "the acknowledged packet still counts as in flight";
}

// A paced packet the socket refused is lost on the way: it stays registered,
// so the receiver's report of it missing counts as loss, and the channel
// keeps it for retransmission. A send with no path under it is withdrawn and
// handed back unsent.
TEST(IceTransportControllerFeedbackTest, ARefusedSendIsALostPacketAndAFailedOneIsUnsent) {
  struct Case {
    const char* name;
    int wire;
    bool lost;
  };
  const Case cases[] = {{"refused by the socket", kSendRefused, true}, {"no path", -1, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    Harness harness(false, kContentTypeScreen, 60, [wire = tc.wire](size_t) { return wire; });
    auto& c = *harness.controller;
    c.AddVideoSendChannel("primary_display");
    harness.Create();
    c.SetIceConnected(true);
    auto channel = harness.factory->channel("primary_display");
    std::atomic<int> first_sequence{-1};
    harness.sink.SetDuringSend([&](const uint8_t* data, size_t size) {
      if (first_sequence.load() >= 0 || size < 12) return;
      const uint32_t ssrc = uint32_t(data[8]) << 24 | uint32_t(data[9]) << 16 | uint32_t(data[10]) << 8 | data[11];
      if (ssrc == channel->GetSsrc()) first_sequence.store(data[2] << 8 | data[3]);
    });
    Nv12 frame(640, 360);
    ASSERT_EQ(c.SendVideo(&frame.frame, "primary_display"), 0);
    if (tc.lost) {
      ASSERT_TRUE(channel->WaitForSentPackets(1));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return channel->send_failed.load() > 0; }));
    }
    EXPECT_EQ(channel->send_failed.load() > 0, !tc.lost);
    ASSERT_GE(first_sequence.load(), 0);
    c.OnCongestionControlFeedback(webrtc::rtcp::CongestionControlFeedback(
        {{channel->GetSsrc(), static_cast<uint16_t>(first_sequence.load()),
          webrtc::rtcp::CongestionControlFeedback::kNotReceived, 0}},
        0x10000));
    std::promise<void> matched;
    c.feedback_queue()->PostTask([&] { matched.set_value(); });
    ASSERT_EQ(matched.get_future().wait_for(5s), std::future_status::ready);
    log.Sync();
    EXPECT_EQ(log.Count("Failed to lookup send time"), tc.lost ? 0 : 1);
  }
}

TEST_F(VideoSendTest, WithoutACongestionWindowTheLinkIsNeverCongested) {
  auto& c = *harness.controller;
  Nv12 frame(640, 360);
  ASSERT_EQ(Send(frame), 0);
  ASSERT_TRUE(channel->WaitForSentPackets(1));
  OnCongestionQueue(c, [&] { c.UpdateCongestedState(); });
  EXPECT_FALSE(c.congested());
}

}  // namespace
}  // namespace sorvane
