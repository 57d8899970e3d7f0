#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "srtp/srtp_engine.h"

namespace sorvane {
namespace {

constexpr uint32_t kSsrc = 0x01020304;
constexpr int32_t kPacketBytes = 1200;
constexpr size_t kBatch = 1024;

SrtpEngine::SessionConfig BenchConfig() {
  SrtpEngine::SessionConfig config;
  for (size_t i = 0; i < config.master_key.size(); ++i) config.master_key[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < config.master_salt.size(); ++i) config.master_salt[i] = static_cast<uint8_t>(0x40 + i);
  config.ssrc = kSsrc;
  return config;
}

std::vector<uint8_t> Template() {
  std::vector<uint8_t> packet(kPacketBytes + SrtpEngine::kAuthTagBytes, 0x5A);
  const uint8_t header[12] = {0x80, 96, 0, 0, 0, 0, 0x10, 0, 0x01, 0x02, 0x03, 0x04};
  std::memcpy(packet.data(), header, sizeof(header));
  return packet;
}

void SetSequence(std::vector<uint8_t>& packet, uint16_t seq) {
  packet[2] = static_cast<uint8_t>(seq >> 8);
  packet[3] = static_cast<uint8_t>(seq);
}

void BM_ProtectRtp1200(benchmark::State& state) {
  auto sender = SrtpEngine::CreateSenderSession(BenchConfig());
  const auto packet_template = Template();
  auto packet = packet_template;
  uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(packet.data(), packet_template.data(), kPacketBytes);
    SetSequence(packet, seq++);
    int32_t length = kPacketBytes;
    if (SrtpEngine::ProtectRtp(sender, packet.data(), &length) != 0) {
      state.SkipWithError("protect failed");
      break;
    }
    benchmark::DoNotOptimize(packet.data());
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketBytes);
}
BENCHMARK(BM_ProtectRtp1200);

void BM_UnprotectRtp1200(benchmark::State& state) {
  auto sender = SrtpEngine::CreateSenderSession(BenchConfig());
  auto receiver = SrtpEngine::CreateReceiverSession(BenchConfig());
  const auto packet_template = Template();
  std::vector<std::vector<uint8_t>> batch(kBatch, packet_template);
  std::vector<int32_t> lengths(kBatch);
  uint16_t seq = 0;
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      // Fresh packets in sending order keep the replay window satisfied.
      state.PauseTiming();
      for (size_t i = 0; i < kBatch; ++i) {
        std::memcpy(batch[i].data(), packet_template.data(), kPacketBytes);
        SetSequence(batch[i], seq++);
        lengths[i] = kPacketBytes;
        SrtpEngine::ProtectRtp(sender, batch[i].data(), &lengths[i]);
      }
      next = 0;
      state.ResumeTiming();
    }
    if (SrtpEngine::UnprotectRtp(receiver, batch[next].data(), &lengths[next]) != 0) {
      state.SkipWithError("unprotect failed");
      break;
    }
    ++next;
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketBytes);
}
BENCHMARK(BM_UnprotectRtp1200);

}  // namespace
}  // namespace sorvane
