// Receive-side hot paths in packets per second, each next to parsing the same
// packets alone (the anchor, measured in the same run): receiver intake and
// frame assembly, FEC recovery of a lost packet, and retransmission lookup
// in a full packet history.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/system_clock.h"
#include "fec/fec_decoder.h"
#include "fec/fec_encoder.h"
#include "rtp/rtp_packet_history.h"
#include "rtp/rtp_packet_to_send.h"
#include "rtp/rtp_packetizer.h"
#include "transport/channel/rtp_video_receiver.h"

namespace sorvane {
namespace {

constexpr uint32_t kMedia = 0x1111;
constexpr uint32_t kRepair = 0x2222;
constexpr int kFramePackets = 40;

std::atomic<double> g_parse_rate{0};

// One H.264 frame of kFramePackets packets per timestamp: an IDR slice for
// a key frame, else a non-IDR one.
std::vector<std::vector<uint8_t>> FramePackets(uint32_t ts, uint16_t first_seq, bool key = false) {
  std::vector<uint8_t> frame(kFramePackets * 1150, 0x5A);
  frame[0] = 0;
  frame[1] = 0;
  frame[2] = 0;
  frame[3] = 1;
  frame[4] = key ? 0x65 : 0x41;
  auto packetizer = RtpPacketizer::Create(rtp::H264, kMedia);
  std::vector<std::vector<uint8_t>> out;
  for (auto& p : packetizer->Packetize(frame.data(), static_cast<uint32_t>(frame.size()), ts, false)) {
    auto bytes = std::vector<uint8_t>(p->bytes().begin(), p->bytes().end());
    const uint16_t seq = static_cast<uint16_t>(first_seq + out.size());
    bytes[2] = static_cast<uint8_t>(seq >> 8);
    bytes[3] = static_cast<uint8_t>(seq);
    out.push_back(std::move(bytes));
  }
  return out;
}

// Wall time of the timed parts only.
class Stopwatch {
 public:
  void Start() { start_ = std::chrono::steady_clock::now(); }
  void Stop() { total_ += std::chrono::steady_clock::now() - start_; }
  double seconds() const { return std::chrono::duration<double>(total_).count(); }

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::duration total_{};
};

// Packets per second, and the cost of a packet here in parse costs.
void Report(benchmark::State& state, int64_t packets, double seconds, bool anchor) {
  state.SetItemsProcessed(packets);
  const double rate = seconds > 0 ? static_cast<double>(packets) / seconds : 0;
  state.counters["packets_per_s"] = rate;
  if (anchor) {
    g_parse_rate.store(rate);
    return;
  }
  if (rate > 0 && g_parse_rate.load() > 0) state.counters["cost_vs_parse"] = g_parse_rate.load() / rate;
}

void BM_ParseAnchor(benchmark::State& state) {
  const auto packets = FramePackets(3000, 1);
  int64_t n = 0;
  Stopwatch watch;
  watch.Start();
  for (auto _ : state) {
    for (const auto& bytes : packets) {
      RtpPacket p;
      benchmark::DoNotOptimize(p.Build(bytes.data(), bytes.size()));
    }
    n += static_cast<int64_t>(packets.size());
  }
  watch.Stop();
  Report(state, n, watch.seconds(), true);
}
BENCHMARK(BM_ParseAnchor);

// A key frame first, then non-key frames, each complete: every frame fed
// is delivered, and the run fails when none is.
void BM_ReceiverIntakeAndAssembly(benchmark::State& state) {
  RtpVideoReceiver receiver(std::make_shared<SystemClock>(), nullptr);
  receiver.set_media_ssrc(kMedia);
  receiver.set_repair_ssrc(kRepair);
  receiver.set_media_payload_type(96);
  receiver.SetRtcpSendFunction([](const uint8_t*, size_t) { return 0; });
  std::atomic<int64_t> frames{0};
  receiver.set_frame_callback([&](std::unique_ptr<ReceivedFrame>) { frames.fetch_add(1); });
  receiver.Start();
  uint32_t ts = 3000;
  uint16_t seq = 1;
  int64_t n = 0;
  int64_t fed = 0;
  Stopwatch watch;
  for (const auto& bytes : FramePackets(ts, seq, true)) {
    RtpPacket parsed;
    parsed.Build(bytes.data(), bytes.size());
    receiver.OnRtpPacket(parsed);
  }
  ts += 3000;
  seq = static_cast<uint16_t>(seq + kFramePackets);
  ++fed;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<RtpPacket> packets;
    for (const auto& bytes : FramePackets(ts, seq)) {
      packets.emplace_back();
      packets.back().Build(bytes.data(), bytes.size());
    }
    state.ResumeTiming();
    watch.Start();
    // A received datagram is parsed first, as the channel does.
    for (const auto& p : packets) {
      RtpPacket parsed;
      parsed.Build(p.bytes());
      receiver.OnRtpPacket(parsed);
    }
    watch.Stop();
    ts += 3000;
    seq = static_cast<uint16_t>(seq + packets.size());
    n += static_cast<int64_t>(packets.size());
    ++fed;
  }
  // Delivery runs on the receiver's thread: wait for it, bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (frames.load() < fed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  receiver.StopRtcpThread();
  receiver.Stop();
  Report(state, n, watch.seconds(), false);
  state.counters["frames_fed"] = static_cast<double>(fed);
  state.counters["frames"] = static_cast<double>(frames.load());
  if (frames.load() == 0) state.SkipWithError("no frame was delivered");
}
BENCHMARK(BM_ReceiverIntakeAndAssembly);

void BM_FecRecovery(benchmark::State& state) {
  FecEncoder encoder;
  FecProtectionSettings settings;
  settings.version = 1;
  settings.protection_rate = 0.25;
  settings.fec_bitrate_bps = 1'000'000'000;
  encoder.UpdateSettings(settings, 0);
  int64_t now = 1000;
  int64_t recovered = 0;
  uint32_t ts = 3000;
  Stopwatch watch;
  for (auto _ : state) {
    state.PauseTiming();
    const auto packets = FramePackets(ts, static_cast<uint16_t>(ts / 3000 * 64));
    std::vector<std::vector<uint8_t>> repairs;
    for (size_t i = 0; i < 16 && i < packets.size(); ++i) {
      auto built = encoder.AddMediaPacket(packets[i].data(), std::min<size_t>(packets[i].size(), 1148), kRepair,
                                          now, false);
      repairs.insert(repairs.end(), built.begin(), built.end());
    }
    auto flushed = encoder.FlushIfDue(kRepair, now + 100);
    repairs.insert(repairs.end(), flushed.begin(), flushed.end());
    state.ResumeTiming();
    watch.Start();
    FecDecoder decoder(kMedia, kRepair, 96);
    // The first packet is lost; the rest and the repairs arrive.
    for (size_t i = 1; i < 16 && i < packets.size(); ++i) {
      decoder.OnFecPacket(packets[i].data(), std::min<size_t>(packets[i].size(), 1148), now);
    }
    for (const auto& r : repairs) recovered += static_cast<int64_t>(decoder.OnFecPacket(r.data(), r.size(), now).size());
    watch.Stop();
    now += 200;
    ts += 3000;
  }
  Report(state, recovered, watch.seconds(), false);
}
BENCHMARK(BM_FecRecovery);

void BM_RetransmissionLookup(benchmark::State& state) {
  auto clock = std::make_shared<SystemClock>();
  RtpPacketHistory history(clock);
  const auto bytes = FramePackets(3000, 1)[1];
  for (uint16_t s = 0; s < 10000; ++s) {
    auto p = std::make_unique<webrtc::RtpPacketToSend>();
    p->Build(bytes.data(), bytes.size());
    p->sequence_number = s;
    history.PutRtpPacket(std::move(p), clock->CurrentTimeUs());
  }
  history.SetRtt(1);
  uint16_t seq = 0;
  int64_t n = 0;
  Stopwatch watch;
  watch.Start();
  for (auto _ : state) {
    auto rtx = history.PrepareRetransmission(seq, [](const webrtc::RtpPacketToSend& stored) {
      return std::make_unique<webrtc::RtpPacketToSend>(stored);
    });
    benchmark::DoNotOptimize(rtx);
    history.ClearPending(seq);
    seq = static_cast<uint16_t>((seq + 7919) % 10000);
    ++n;
  }
  watch.Stop();
  Report(state, n, watch.seconds(), false);
}
BENCHMARK(BM_RetransmissionLookup);

// The console report, noting whether any benchmark failed.
class FailureNotingReporter : public benchmark::ConsoleReporter {
 public:
  FailureNotingReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) failed_ = failed_ || run.error_occurred;
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

}  // namespace
}  // namespace sorvane

// As the library's own main, but a failed benchmark (no frame delivered)
// makes the exit status non-zero.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sorvane::FailureNotingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
