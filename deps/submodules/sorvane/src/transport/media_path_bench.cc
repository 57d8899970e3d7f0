// Per-packet cost of a session's send and receive paths, each next to bare
// libsrtp2 doing only the cryptographic part on the same 1,200-byte packets
// in the same run. The send path is the pacer's door of the controller
// (abs-send-time stamp, SRTP, feedback registration, hand-off, counters);
// the receive path is the transport's demultiplexer, SRTP and the video
// receive channel up to frame assembly. "vs_bare" is the path's time per
// packet over libsrtp2's. Per frame at 1080p, the whole path without the
// codec (packetizer, paced door, SRTP, demultiplexer, receive channel,
// receiver, decode queue) is put next to the codec's own encode and decode
// of the same frames: "path_percent_of_codec" (goal: under 5). Last, two
// controllers joined by an in-process wire carry a 30 fps 1080p stream
// through their queues, pacer and real codecs: the time from each frame's
// capture stamp to the decoded callback (the RTCP that the channels send
// through the ICE agent has none here; the controllers' own does flow), p50 and p99, next to the codec's
// own encode and decode time of such frames.

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <mutex>
#include <cstring>
#include <memory>
#include <vector>

#include "api/testing/synthetic_picture.h"
#include "common/io_statistics.h"
#include "media/testing/synthetic_video.h"
#include "media/video/decode/openh264/openh264_decoder.h"
#include "media/video/encode/openh264/openh264_encoder.h"
#include "common/system_clock.h"
#include "rtp/rtp_packet_to_send.h"
#include "rtp/rtp_packetizer.h"
#include "srtp/srtp_engine.h"
#include "transport/ice_transport_controller.h"
#include "transport/rtp_demuxer.h"
#include "transport/testing/fake_stream_channels.h"

namespace sorvane {
namespace {

constexpr uint32_t kRemoteSsrc = 0x4444;
constexpr uint32_t kRemoteRtxSsrc = 0x4445;
constexpr size_t kPayloadBytes = 1200;
constexpr int kFramePackets = 32;

std::atomic<double> g_bare_protect_ns{0};
std::atomic<double> g_bare_unprotect_ns{0};

// The 16 key bytes, then the 12 salt bytes, made at their full size.
std::vector<uint8_t> KeyBytes(uint8_t key, uint8_t salt) {
  std::vector<uint8_t> bytes(16 + 12, salt);
  std::fill_n(bytes.begin(), 16, key);
  return bytes;
}

// libsrtp2 alone, keyed and set up the way the engine sets it up.
class BareSrtp {
 public:
  BareSrtp(uint32_t ssrc, bool inbound) : key_(KeyBytes(1, 2)) {
    SrtpEngine::Initialize();  // libsrtp2 is set up once per process
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_specific;
    policy.ssrc.value = inbound ? 0 : ssrc;
    policy.key = key_.data();
    policy.window_size = 1024;
    srtp_create(&session_, &policy);
  }
  ~BareSrtp() {
    if (session_) srtp_dealloc(session_);
  }
  srtp_t get() const { return session_; }

 private:
  std::vector<uint8_t> key_;
  srtp_t session_ = nullptr;
};

// The packets of one H.264 frame, sequence numbers from `first_seq`.
std::vector<std::vector<uint8_t>> FramePackets(uint32_t ssrc, uint32_t timestamp, uint16_t first_seq) {
  std::vector<uint8_t> frame(kFramePackets * (kPayloadBytes - 12), 0x5A);
  const uint8_t start[] = {0, 0, 0, 1, 0x41};
  std::memcpy(frame.data(), start, sizeof(start));
  auto packetizer = RtpPacketizer::Create(rtp::H264, ssrc);
  std::vector<std::vector<uint8_t>> out;
  for (auto& packet : packetizer->Packetize(frame.data(), static_cast<uint32_t>(frame.size()), timestamp, false)) {
    std::vector<uint8_t> bytes(packet->bytes().begin(), packet->bytes().end());
    const uint16_t seq = static_cast<uint16_t>(first_seq + out.size());
    bytes[2] = static_cast<uint8_t>(seq >> 8);
    bytes[3] = static_cast<uint8_t>(seq);
    out.push_back(std::move(bytes));
  }
  return out;
}

// A controller with a screen stream out and one in (by default the peer's
// SSRCs below), keyed alike both ways unless told otherwise, sending into
// `sender` (nothing by default) and decoding with fake decoders.
struct ReadyController {
  struct Options {
    uint8_t local_key = 1;
    uint8_t remote_key = 1;
    uint32_t remote_ssrc = kRemoteSsrc;
    uint32_t remote_rtx_ssrc = kRemoteRtxSsrc;
    DatagramSender sender;
    bool real_codecs = false;
    ControllerVideoCallback video_callback = nullptr;
    void* user_data = nullptr;
    bool quiet_pacer = true;
  };
  ReadyController() : ReadyController(Options{}) {}
  explicit ReadyController(Options options) {
    IceTransportControllerConfig config;
    config.clock = std::make_shared<SystemClock>();
    config.io_statistics = std::make_shared<IOStatistics>([](const IOStatistics::NetTrafficStats&) {});
    config.srtp_enabled = true;
    config.datagram_sender = options.sender ? options.sender : [](const uint8_t*, size_t) { return 0; };
    if (!options.real_codecs) {
      config.video_codec_factory = [](bool decoder, const EncoderConfig&, VideoCodecType) {
        return std::static_pointer_cast<MediaCodec>(std::make_shared<FakeVideoCodec>(decoder));
      };
    }
    controller = std::make_shared<IceTransportController>(std::move(config));
    send_ssrc = controller->AddVideoSendChannel("screen");
    controller->AddVideoReceiveChannel("remote_screen", options.remote_ssrc, options.remote_rtx_ssrc);
    controller->Create(true, "remote", rtp::H264, true, false, false, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, options.video_callback, nullptr, nullptr, options.user_data, nullptr, nullptr);
    controller->SetIceConnected(true);
    controller->SetSrtpKeyMaterial(std::vector<uint8_t>(16, options.local_key), std::vector<uint8_t>(12, 2),
                                   std::vector<uint8_t>(16, options.remote_key), std::vector<uint8_t>(12, 2));
    ok = controller->OnDtlsHandshakeDone() == 0 && controller->srtp_ready();
    // The benchmark drives the paced door itself; the pacer's own sends
    // (probes, padding) would share the door's batch from another thread.
    if (options.quiet_pacer) controller->paced_sender()->Shutdown();
  }
  ~ReadyController() { controller->Destroy(); }

  std::shared_ptr<IceTransportController> controller;
  uint32_t send_ssrc = 0;
  bool ok = false;
};

// A sending and a receiving controller keyed for each other; the receiver
// takes the sender's screen stream.
struct ControllerPair {
  ControllerPair(bool real_codecs, DatagramSender to_receiver, DatagramSender to_sender,
                 ControllerVideoCallback video_callback, void* user_data) {
    ReadyController::Options sending;
    sending.local_key = 1;
    sending.remote_key = 2;
    sending.real_codecs = real_codecs;
    // With real codecs the frames go through the pacer; otherwise the
    // benchmark drives the paced door.
    sending.quiet_pacer = !real_codecs;
    sending.sender = std::move(to_receiver);
    sender = std::make_unique<ReadyController>(sending);
    const auto stream = sender->controller->FindSendStream("screen");
    ReadyController::Options receiving;
    receiving.local_key = 2;
    receiving.remote_key = 1;
    receiving.remote_ssrc = sender->send_ssrc;
    receiving.remote_rtx_ssrc = stream && stream->rtx_ssrc ? *stream->rtx_ssrc : 0;
    receiving.real_codecs = real_codecs;
    receiving.quiet_pacer = !real_codecs;
    receiving.sender = std::move(to_sender);
    receiving.video_callback = video_callback;
    receiving.user_data = user_data;
    receiver = std::make_unique<ReadyController>(receiving);
  }
  bool ok() const { return sender->ok && receiver->ok; }

  std::unique_ptr<ReadyController> sender;
  std::unique_ptr<ReadyController> receiver;
};

// What the transport does with demultiplexed packets, for the receive path.
class ControllerSink : public RtpDemuxSink {
 public:
  explicit ControllerSink(IceTransportController& controller) : c_(controller) {}
  int UnprotectRtpPacket(uint8_t* data, int32_t* length, uint32_t* ssrc) override {
    size_t size = static_cast<size_t>(*length);
    const int status = c_.UnprotectRtpPacket(data, &size, ssrc);
    if (status == 0) *length = static_cast<int32_t>(size);
    return status;
  }
  void OnReceiveVideoRtpPacket(const uint8_t* data, size_t length, uint32_t ssrc) override {
    c_.OnReceiveVideoRtpPacket(data, length, ssrc);
  }
  void OnReceiveAudioRtpPacket(const uint8_t*, size_t, uint32_t) override {}
  void OnReceiveSendStreamRtpPacket(const uint8_t*, size_t, const std::string&) override {}
  void OnReceiveDataRtpPacket(const uint8_t*, size_t, uint32_t) override {}
  void OnSenderReport(const SenderReport&) override {}
  void OnReceiveNack(uint32_t, const std::vector<uint16_t>&) override {}
  void OnCongestionControlFeedback(const webrtc::rtcp::CongestionControlFeedback&) override {}
  void FullIntraRequest(uint32_t) override {}
  void OnReceiverReportBlocks(const std::vector<ReportBlock>&) override {}

 private:
  IceTransportController& c_;
};

void Report(benchmark::State& state, int64_t packets, double seconds, std::atomic<double>* anchor_ns,
            bool is_anchor) {
  state.SetItemsProcessed(packets);
  const double ns = packets > 0 ? seconds * 1e9 / static_cast<double>(packets) : 0;
  state.counters["ns_per_packet"] = ns;
  if (is_anchor) {
    anchor_ns->store(ns);
  } else if (anchor_ns->load() > 0) {
    state.counters["vs_bare"] = ns / anchor_ns->load();
  }
}

using Clock = std::chrono::steady_clock;

// Copy into a packet buffer and protect, as a sender must.
void BM_BareLibsrtp2Protect(benchmark::State& state) {
  BareSrtp srtp(0x1111, false);
  auto packets = FramePackets(0x1111, 3000, 1);
  std::vector<uint8_t> out(kPayloadBytes + 64);
  uint16_t seq = 1;
  int64_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    for (auto& packet : packets) {
      packet[2] = static_cast<uint8_t>(seq >> 8);
      packet[3] = static_cast<uint8_t>(seq++);
      std::memcpy(out.data(), packet.data(), packet.size());
      int length = static_cast<int>(packet.size());
      benchmark::DoNotOptimize(srtp_protect(srtp.get(), out.data(), &length));
    }
    n += static_cast<int64_t>(packets.size());
  }
  Report(state, n, std::chrono::duration<double>(Clock::now() - start).count(), &g_bare_protect_ns, true);
}
BENCHMARK(BM_BareLibsrtp2Protect);

// Next to each frame the path sends, bare libsrtp2 protects the same
// packets (BM_BareLibsrtp2Protect's work), so the ratio's two sides share
// whatever else the machine does at that moment.
void BM_SendPathPerPacket(benchmark::State& state) {
  ReadyController ready;
  if (!ready.ok) {
    state.SkipWithError("SRTP not ready");
    return;
  }
  BareSrtp bare(ready.send_ssrc, false);
  std::vector<uint8_t> out(kPayloadBytes + 64);
  std::vector<uint8_t> scratch;
  uint16_t seq = 1;
  uint32_t timestamp = 3000;
  int64_t transport_sequence = 1;
  int64_t n = 0;
  Clock::duration timed{};
  Clock::duration anchor{};
  for (auto _ : state) {
    state.PauseTiming();
    const auto packets = FramePackets(ready.send_ssrc, timestamp, seq);
    seq = static_cast<uint16_t>(seq + packets.size());
    timestamp += 3000;
    std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> batch;
    for (const auto& bytes : packets) {
      auto packet = std::make_unique<webrtc::RtpPacketToSend>();
      packet->Build(bytes.data(), bytes.size());
      // The pacer numbers each packet for congestion feedback.
      packet->transport_sequence_number = transport_sequence++;
      packet->SetKind(webrtc::RtpPacketToSend::Kind::kVideo);
      packet->label = "screen";
      batch.push_back(std::move(packet));
    }
    state.ResumeTiming();
    // A frame's packets as one pacer wake-up sends them, with its hand-off.
    const auto start = Clock::now();
    for (auto& packet : batch) ready.controller->SendPacedPacket(std::move(packet), webrtc::PacedPacketInfo(), scratch);
    ready.controller->FlushPacedBatch();
    timed += Clock::now() - start;
    n += static_cast<int64_t>(packets.size());
    // The peer's feedback on the frame, as a session gets it every few
    // frames: without it the feedback history holds every packet of the run
    // and its growth, which no session has, is timed with the packets.
    state.PauseTiming();
    std::vector<webrtc::rtcp::CongestionControlFeedback::PacketReport> reports;
    for (size_t i = 0; i < packets.size(); ++i) {
      reports.push_back({ready.send_ssrc, static_cast<uint16_t>(seq - packets.size() + i), 0, 0});
    }
    ready.controller->OnCongestionControlFeedback(
        webrtc::rtcp::CongestionControlFeedback(std::move(reports), static_cast<uint32_t>(n)));
    const auto anchor_start = Clock::now();
    for (const auto& packet : packets) {
      std::memcpy(out.data(), packet.data(), packet.size());
      int length = static_cast<int>(packet.size());
      benchmark::DoNotOptimize(srtp_protect(bare.get(), out.data(), &length));
    }
    anchor += Clock::now() - anchor_start;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(n);
  const double packets = n > 0 ? static_cast<double>(n) : 1;
  const double ns = std::chrono::duration<double, std::nano>(timed).count() / packets;
  const double bare_ns = std::chrono::duration<double, std::nano>(anchor).count() / packets;
  state.counters["ns_per_packet"] = ns;
  state.counters["bare_ns_per_packet"] = bare_ns;
  if (bare_ns > 0) state.counters["vs_bare"] = ns / bare_ns;
}
BENCHMARK(BM_SendPathPerPacket);

// Times `consume` on each packet of successive frames that the peer
// protected beforehand (each sequence number once).
template <typename Consume>
void TimeProtectedFrames(benchmark::State& state, std::atomic<double>* anchor_ns, bool is_anchor, Consume consume) {
  BareSrtp peer(kRemoteSsrc, false);
  uint16_t seq = 1;
  uint32_t timestamp = 3000;
  int64_t n = 0;
  Clock::duration timed{};
  for (auto _ : state) {
    state.PauseTiming();
    auto packets = FramePackets(kRemoteSsrc, timestamp, seq);
    std::vector<int> lengths;
    for (auto& packet : packets) {
      int length = static_cast<int>(packet.size());
      packet.resize(packet.size() + SrtpEngine::kAuthTagBytes);
      srtp_protect(peer.get(), packet.data(), &length);
      lengths.push_back(length);
    }
    seq = static_cast<uint16_t>(seq + packets.size());
    timestamp += 3000;
    state.ResumeTiming();
    const auto start = Clock::now();
    for (size_t i = 0; i < packets.size(); ++i) consume(packets[i].data(), lengths[i]);
    timed += Clock::now() - start;
    n += static_cast<int64_t>(packets.size());
  }
  Report(state, n, std::chrono::duration<double>(timed).count(), anchor_ns, is_anchor);
}

void BM_BareLibsrtp2Unprotect(benchmark::State& state) {
  BareSrtp receiver(kRemoteSsrc, true);
  TimeProtectedFrames(state, &g_bare_unprotect_ns, true, [&](uint8_t* data, int length) {
    benchmark::DoNotOptimize(srtp_unprotect(receiver.get(), data, &length));
  });
}
BENCHMARK(BM_BareLibsrtp2Unprotect);

void BM_ReceivePathPerPacket(benchmark::State& state) {
  ReadyController ready;
  if (!ready.ok) {
    state.SkipWithError("SRTP not ready");
    return;
  }
  ControllerSink sink(*ready.controller);
  RtpDemuxer demuxer(std::make_shared<SystemClock>(), nullptr);
  demuxer.SetSrtp(true, true);
  TimeProtectedFrames(state, &g_bare_unprotect_ns, false, [&](uint8_t* data, int length) {
    demuxer.OnReceiveBuffer(data, static_cast<size_t>(length), &sink);
  });
  state.counters["dispatched"] = static_cast<double>(demuxer.counters().dispatched);
  state.counters["unprotect_failed"] = static_cast<double>(demuxer.counters().unprotect_failed);
}
BENCHMARK(BM_ReceivePathPerPacket);

// The codec's own settings for the 1080p cases.
EncoderConfig Config1080p() {
  EncoderConfig config;
  config.width = 1920;
  config.height = 1080;
  config.target_bitrate = 8000000;
  config.start_bitrate = 8000000;
  config.degradation_preference = kDegradationMaintainFrameRate;
  return config;
}

// Frames the receiving controller handed to its application.
struct Delivered {
  std::mutex mutex;
  std::condition_variable cv;
  int frames = 0;
  static void OnFrame(const SorvaneDecodedVideoFrame*, const char*, size_t, const char*, size_t, void* user) {
    auto* self = static_cast<Delivered*>(user);
    {
      std::lock_guard lock(self->mutex);
      ++self->frames;
    }
    self->cv.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(2), [&] { return frames >= count; });
  }
};

void BM_MediaPathPerFrame1080p(benchmark::State& state) {
  constexpr int kWidth = 1920;
  constexpr int kHeight = 1080;
  constexpr int kPictures = 4;
  const auto clock = std::make_shared<SystemClock>();
  OpenH264Encoder encoder(clock);
  OpenH264Decoder decoder(clock);
  if (encoder.Init(Config1080p()) != 0 || decoder.Init() != 0) {
    state.SkipWithError("no OpenH264");
    return;
  }
  std::vector<RawFrame> pictures;
  for (int i = 0; i < kPictures; ++i) pictures.push_back(MakeScreenFrame(kWidth, kHeight, i, 0));

  // The wire: what the sender's paced door sends, the receiver's
  // demultiplexer takes, on this thread.
  Delivered delivered;
  std::vector<std::vector<uint8_t>> wire;
  ControllerPair pair(
      false,
      [&wire](const uint8_t* data, size_t size) {
        wire.emplace_back(data, data + size);
        return 0;
      },
      nullptr, &Delivered::OnFrame, &delivered);
  if (!pair.ok()) {
    state.SkipWithError("SRTP not ready");
    return;
  }
  ReadyController& sender = *pair.sender;
  ReadyController& receiver = *pair.receiver;
  ControllerSink sink(*receiver.controller);
  RtpDemuxer demuxer(clock, nullptr);
  demuxer.SetSrtp(true, true);

  Clock::duration codec{};
  Clock::duration path{};
  std::vector<uint8_t> scratch;
  const auto packetizer = RtpPacketizer::Create(rtp::H264, sender.send_ssrc);
  int64_t transport_sequence = 1;
  int64_t i = 0;
  int64_t bytes = 0;
  int frames = 0;
  for (auto _ : state) {
    RawFrame& picture = pictures[static_cast<size_t>(i % kPictures)];
    picture.capture_time_us = i++ * 33333;
    std::vector<uint8_t> encoded;
    const auto encode_start = Clock::now();
    encoder.Encode(picture, [&](const EncodedFrame& frame) {
      encoded.assign(frame.buffer.data(), frame.buffer.data() + frame.size);
      return 0;
    });
    decoder.Decode(std::make_unique<ReceivedFrame>(encoded.data(), encoded.size()),
                   [](const DecodedFrame* f) { benchmark::DoNotOptimize(f->size); });
    codec += Clock::now() - encode_start;
    if (encoded.empty()) continue;
    bytes += static_cast<int64_t>(encoded.size());

    const auto path_start = Clock::now();
    // Made for sending, the packets carry the packetizer's sequence numbers.
    auto made = packetizer->Packetize(encoded.data(), static_cast<uint32_t>(encoded.size()),
                                      static_cast<uint32_t>(picture.capture_time_us * 9 / 100), true);
    for (auto& each : made) {
      std::unique_ptr<webrtc::RtpPacketToSend> packet(static_cast<webrtc::RtpPacketToSend*>(each.release()));
      packet->transport_sequence_number = transport_sequence++;
      packet->SetKind(webrtc::RtpPacketToSend::Kind::kVideo);
      packet->label = "screen";
      sender.controller->SendPacedPacket(std::move(packet), webrtc::PacedPacketInfo(), scratch);
    }
    sender.controller->FlushPacedBatch();
    for (auto& datagram : wire) demuxer.OnReceiveBuffer(datagram.data(), datagram.size(), &sink);
    wire.clear();
    const bool arrived = delivered.WaitFor(++frames);
    path += Clock::now() - path_start;
    if (!arrived) {
      state.SkipWithError("a frame did not arrive");
      return;
    }
  }
  const double codec_us = std::chrono::duration<double, std::micro>(codec).count();
  const double path_us = std::chrono::duration<double, std::micro>(path).count();
  state.counters["codec_us_per_frame"] = benchmark::Counter(codec_us, benchmark::Counter::kAvgIterations);
  state.counters["path_us_per_frame"] = benchmark::Counter(path_us, benchmark::Counter::kAvgIterations);
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  if (codec_us > 0) state.counters["path_percent_of_codec"] = 100.0 * path_us / codec_us;
}
BENCHMARK(BM_MediaPathPerFrame1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One direction of the in-process wire: datagrams reach the far side's
// demultiplexer in order on one thread, as from the ICE agent's.
class Wire {
 public:
  Wire() : thread_([this] { Run(); }) {}
  ~Wire() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Attach(RtpDemuxer* demuxer, RtpDemuxSink* sink) {
    std::lock_guard lock(mutex_);
    demuxer_ = demuxer;
    sink_ = sink;
  }
  int Send(const uint8_t* data, size_t size) {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(data, data + size);
    }
    cv_.notify_all();
    return 0;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::vector<uint8_t> datagram = std::move(queue_.front());
      queue_.pop_front();
      if (!demuxer_) continue;
      lock.unlock();
      demuxer_->OnReceiveBuffer(datagram.data(), datagram.size(), sink_);
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  RtpDemuxer* demuxer_ = nullptr;
  RtpDemuxSink* sink_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

// Capture-to-decoded times of the frames the receiving side delivered,
// matched by the frame number stamped in each picture.
struct Latencies {
  std::shared_ptr<SystemClock> clock;
  std::mutex mutex;
  std::map<int, int64_t> sent_us;
  std::vector<int64_t> us;
  void Sent(int frame_number, int64_t at_us) {
    std::lock_guard lock(mutex);
    sent_us[frame_number] = at_us;
  }
  static void OnFrame(const SorvaneDecodedVideoFrame* frame, const char*, size_t, const char*, size_t, void* user) {
    auto* self = static_cast<Latencies*>(user);
    const int64_t now = self->clock->CurrentTimeUs();
    if (!frame || !frame->data) return;
    const testing::PictureCheck check = testing::CheckSyntheticPicture(
        frame->data, frame->size, static_cast<uint32_t>(frame->width), static_cast<uint32_t>(frame->height));
    std::lock_guard lock(self->mutex);
    const auto sent = self->sent_us.find(check.frame_number);
    if (sent != self->sent_us.end()) self->us.push_back(now - sent->second);
  }
};

double Percentile(std::vector<int64_t> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return static_cast<double>(values[std::min(values.size() - 1, static_cast<size_t>(share * values.size()))]);
}

void BM_CaptureToDecodedLatency1080p(benchmark::State& state) {
  constexpr int kWidth = 1920;
  constexpr int kHeight = 1080;
  constexpr int kFrames = 90;
  const auto clock = std::make_shared<SystemClock>();
  // The anchor: the codec alone on the same pictures.
  auto stamped = [](int i) {
    std::vector<uint8_t> picture(testing::SyntheticPictureSize(kWidth, kHeight));
    testing::DrawSyntheticPicture(i, kWidth, kHeight, picture.data());
    return picture;
  };
  std::vector<int64_t> codec_us;
  {
    OpenH264Encoder encoder(clock);
    OpenH264Decoder decoder(clock);
    if (encoder.Init(Config1080p()) != 0 || decoder.Init() != 0) {
      state.SkipWithError("no OpenH264");
      return;
    }
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<uint8_t> nv12 = stamped(i);
      RawFrame picture(nv12.data(), nv12.size(), kWidth, kHeight);
      picture.capture_time_us = i * 33333;
      const auto start = Clock::now();
      encoder.Encode(picture, [&](const EncodedFrame& frame) {
        decoder.Decode(std::make_unique<ReceivedFrame>(frame.buffer.data(), frame.size),
                       [](const DecodedFrame* f) { benchmark::DoNotOptimize(f->size); });
        return 0;
      });
      codec_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    }
  }

  Latencies latencies;
  latencies.clock = clock;
  Wire to_receiver;
  Wire to_sender;
  ControllerPair pair(
      true, [&to_receiver](const uint8_t* data, size_t size) { return to_receiver.Send(data, size); },
      [&to_sender](const uint8_t* data, size_t size) { return to_sender.Send(data, size); }, &Latencies::OnFrame,
      &latencies);
  if (!pair.ok()) {
    state.SkipWithError("SRTP not ready");
    return;
  }
  ReadyController& sender = *pair.sender;
  ReadyController& receiver = *pair.receiver;
  ControllerSink receiver_sink(*receiver.controller);
  ControllerSink sender_sink(*sender.controller);
  RtpDemuxer receiver_demuxer(clock, nullptr);
  RtpDemuxer sender_demuxer(clock, nullptr);
  receiver_demuxer.SetSrtp(true, true);
  sender_demuxer.SetSrtp(true, true);
  to_receiver.Attach(&receiver_demuxer, &receiver_sink);
  to_sender.Attach(&sender_demuxer, &sender_sink);

  for (auto _ : state) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<uint8_t> picture = stamped(i);
      SorvaneVideoFrame frame{};
      frame.data = picture.data();
      frame.size = picture.size();
      frame.width = kWidth;
      frame.height = kHeight;
      frame.timestamp_us = clock->CurrentTimeUs();
      latencies.Sent(i, frame.timestamp_us);
      sender.controller->SendVideo(&frame, "screen");
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);  // the capture rate
    }
    // The last frames on their way (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (size_t seen = 0; std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard lock(latencies.mutex);
        if (latencies.us.size() >= kFrames || (latencies.us.size() == seen && seen > 0)) break;
        seen = latencies.us.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::vector<int64_t> delivered;
  {
    std::lock_guard lock(latencies.mutex);
    delivered = latencies.us;
  }
  state.counters["frames_delivered"] = static_cast<double>(delivered.size());
  state.counters["latency_p50_ms"] = Percentile(delivered, 0.50) / 1000.0;
  state.counters["latency_p99_ms"] = Percentile(delivered, 0.99) / 1000.0;
  state.counters["codec_p50_ms"] = Percentile(codec_us, 0.50) / 1000.0;
  state.counters["codec_p99_ms"] = Percentile(codec_us, 0.99) / 1000.0;
  if (Percentile(codec_us, 0.50) > 0) {
    state.counters["p50_vs_codec"] = Percentile(delivered, 0.50) / Percentile(codec_us, 0.50);
  }
}
BENCHMARK(BM_CaptureToDecodedLatency1080p)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvane
