// Audio latency across a live session: from handing a 10 ms frame to the
// media library on one peer to its decoded sound arriving on the other,
// over a veth pair in the benchmark's own network namespace, next to the
// bare Opus encode and decode of the same frame (the anchor, measured in
// the same run).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "audio/testing/tone.h"
#include "platform/linux/testing/session_peer.h"
#include "testing/signal_server_process.h"
#include "testing/test_pki.h"

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;

const std::vector<int16_t>& Frame() {
  static const std::vector<int16_t> frame = testing::Tone(1000, 480, 0.5);
  return frame;
}

// Seconds per encode+decode of one frame, measured once.
double OpusRoundTripSeconds() {
  static const double seconds = [] {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    std::vector<unsigned char> packet(1500);
    std::vector<int16_t> out(480);
    constexpr int kRounds = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      const int bytes = opus_encode(encoder, Frame().data(), 480, packet.data(), static_cast<opus_int32>(packet.size()));
      benchmark::DoNotOptimize(opus_decode(decoder, packet.data(), bytes, out.data(), 480, 0));
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    opus_encoder_destroy(encoder);
    opus_decoder_destroy(decoder);
    return total / kRounds;
  }();
  return seconds;
}

void BM_OpusEncodeDecode(benchmark::State& state) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  std::vector<unsigned char> packet(1500);
  std::vector<int16_t> out(480);
  for (auto _ : state) {
    const int bytes = opus_encode(encoder, Frame().data(), 480, packet.data(), static_cast<opus_int32>(packet.size()));
    benchmark::DoNotOptimize(opus_decode(decoder, packet.data(), bytes, out.data(), 480, 0));
  }
  opus_encoder_destroy(encoder);
  opus_decoder_destroy(decoder);
}
BENCHMARK(BM_OpusEncodeDecode);

// One session for the whole run.
struct Session {
  testing::TestPki pki;
  std::unique_ptr<testing::SignalServerProcess> server;
  testing::Side host, controller;
  std::atomic<int64_t> received{0};
  std::string error;
  bool ok = false;

  Session() {
    if (!testing::EnterPrivateNetwork(&error)) return;
    pki.InstallAsTrustStore();
    testing::SignalServerOptions options;
    options.cert_path = pki.valid().cert_path;
    options.key_path = pki.valid().key_path;
    server = std::make_unique<testing::SignalServerProcess>(options);
    if (!server->Start(&error)) return;
    host.user_id = "123456789@hostpw";
    host.remote_id = "C-987654321";
    controller.user_id = "C-987654321";
    controller.remote_id = "123456789";
    controller.on_audio = [this](const std::string&, const uint8_t*, size_t) { received++; };
    if (!host.Create(server->LocalhostUrl()) || !controller.Create(server->LocalhostUrl()) ||
        !host.Wait(&testing::Side::logged_in) || !controller.Wait(&testing::Side::logged_in) ||
        SorvaneJoinConnection(controller.peer, "123456789@hostpw") != 0 || !host.Wait(&testing::Side::connected) ||
        !controller.Wait(&testing::Side::connected)) {
      error = "the session did not connect";
      return;
    }
    // Warm up the path at the frame rate it carries.
    for (int i = 0; i < 100; ++i) {
      host.SendAudio(Frame().data(), 960, "speaker");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok = received > 0;
    if (!ok) error = "no sound arrived";
  }
  ~Session() {
    controller.on_audio = nullptr;
    SorvaneDestroyPeer(&controller.peer);
    SorvaneDestroyPeer(&host.peer);
  }
};

void BM_SessionAudioLatency(benchmark::State& state) {
  static Session* session = new Session();
  if (!session->ok) {
    state.SkipWithError(session->error.c_str());
    return;
  }
  double total = 0;
  int64_t lost = 0;
  for (auto _ : state) {
    const int64_t before = session->received.load();
    const auto start = Clock::now();
    session->host.SendAudio(Frame().data(), 960, "speaker");
    const auto deadline = start + std::chrono::seconds(1);
    while (session->received.load() == before && Clock::now() < deadline) std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (session->received.load() == before) ++lost;
    state.SetIterationTime(seconds);
    total += seconds;
    // Frames go out at their own rate, one every 10 ms.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10));
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["latency_ms"] = mean * 1000;
  state.counters["ratio_to_opus_codec"] = mean / OpusRoundTripSeconds();
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_SessionAudioLatency)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brennvale
