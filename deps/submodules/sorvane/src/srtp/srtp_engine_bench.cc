/*
 * Measures how fast 1200-byte RTP packets are protected and unprotected, with bare OpenSSL
 * AES-128-GCM as the yardstick. Protecting and sealing work in place, so their loops restore the
 * plaintext from a template and set the next sequence number before each packet; that copying is
 * part of the measured time on both sides. Unprotecting uses up its packets, so that benchmark
 * draws on batches protected while the timer is paused. Sender and receiver are built from the
 * same configuration, and the template carries its SSRC.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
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

// The last four header bytes must spell kSsrc, because the sender session is bound to that SSRC.
// The vector is 1216 bytes long, 1200 of packet and 16 that protection fills with the tag.
std::vector<uint8_t> Template() {
  std::vector<uint8_t> packet(kPacketBytes + SrtpEngine::kAuthTagBytes, 0x5A);
  const uint8_t header[12] = {0x80, 96, 0, 0, 0, 0, 0x10, 0, 0x01, 0x02, 0x03, 0x04};
  std::memcpy(packet.data(), header, sizeof(header));
  return packet;
}

// RTP carries the sequence number in network byte order: 0x1234 puts 0x12 in byte 2 and 0x34 in
// byte 3.
void SetSequence(std::vector<uint8_t>& packet, uint16_t seq) {
  packet[2] = static_cast<uint8_t>(seq >> 8);
  packet[3] = static_cast<uint8_t>(seq);
}

void BM_ProtectRtp1200(benchmark::State& state) {
  auto sender = SrtpEngine::CreateSenderSession(BenchConfig());
  const auto packet_template = Template();
  auto packet = packet_template;
  // Wraps from 65535 to 0 on long runs. libsrtp takes that step as a rollover and not as a repeat,
  // so the session keeps accepting packets.
  uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(packet.data(), packet_template.data(), kPacketBytes);
    SetSequence(packet, seq++);
    // Reset for each packet, since a successful call leaves 1216 here.
    int32_t length = kPacketBytes;
    if (SrtpEngine::ProtectRtp(sender, packet.data(), &length) != 0) {
      state.SkipWithError("protect failed");
      break;
    }
    benchmark::DoNotOptimize(packet.data());
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Counts the 1200 plain bytes per packet and leaves the tag out, as the raw benchmark does, so
  // the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketBytes);
}
BENCHMARK(BM_ProtectRtp1200);

constexpr size_t kHeaderBytes = 12;

// The anchor: OpenSSL's AES-128-GCM on its own, sealing the same packet the
// way SRTP does (header as associated data, payload in place, 16-byte tag).
class RawAesGcm {
 public:
  // Sets cipher and key once, so the key schedule stays out of the per-packet cost. The IV is left
  // null here and supplied by each Seal call.
  RawAesGcm() : ctx_(EVP_CIPHER_CTX_new()) {
    uint8_t key[16];
    for (size_t i = 0; i < sizeof(key); ++i) key[i] = static_cast<uint8_t>(i + 1);
    ok_ = ctx_ != nullptr && EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_gcm(), nullptr, key, nullptr) == 1;
  }
  bool ok() const { return ok_; }

  // Seals kPacketBytes at `packet` and writes the tag right behind them, so the buffer needs 1216
  // bytes. Call it only when ok() holds.
  bool Seal(uint8_t* packet, uint16_t seq) {
    uint8_t iv[12] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0, 0};
    // The sequence number ends the nonce, so consecutive packets get different ones: 0x0102 makes
    // the last two bytes 01 and 02.
    iv[10] = static_cast<uint8_t>(seq >> 8);
    iv[11] = static_cast<uint8_t>(seq);
    int out = 0;
    uint8_t* payload = packet + kHeaderBytes;
    const int payload_bytes = kPacketBytes - static_cast<int>(kHeaderBytes);
    // Passing only the IV keeps the key already in the context. A null output pointer marks the 12
    // header bytes as associated data, which must go in before the 1188 payload bytes. The tag can
    // be read only after the final step, and the && chain stops at the first call that fails.
    return EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(ctx_.get(), nullptr, &out, packet, static_cast<int>(kHeaderBytes)) == 1 &&
           EVP_EncryptUpdate(ctx_.get(), payload, &out, payload, payload_bytes) == 1 &&
           EVP_EncryptFinal_ex(ctx_.get(), payload + out, &out) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, SrtpEngine::kAuthTagBytes,
                               packet + kPacketBytes) == 1;
  }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
  bool ok_ = false;
};

void BM_RawAesGcm1200(benchmark::State& state) {
  RawAesGcm raw;
  const auto packet_template = Template();
  auto packet = packet_template;
  uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(packet.data(), packet_template.data(), kPacketBytes);
    SetSequence(packet, seq);
    // The increment comes after SetSequence, so header and nonce carry the same number.
    if (!raw.Seal(packet.data(), seq++)) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketBytes);
}
BENCHMARK(BM_RawAesGcm1200);

// CPU time of this thread, so other load on the machine does not skew the ratio.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  // Readings compare only within one thread. 2 s and 5 ns become 2,000,000,005 ns.
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
  }
};

// Protect and the raw anchor in alternating rounds of the same packets, so
// both see the same clock and cache state; "ratio" is protect's throughput
// over raw AES-GCM's (1.0 would be no SRTP overhead at all).
void BM_ProtectToRawAesGcmRatio(benchmark::State& state) {
  // Packets per side in one benchmark iteration, enough to make the two clock reads around each
  // side a small share of the time.
  constexpr int kRound = 256;
  using Clock = ThreadCpuClock;
  auto sender = SrtpEngine::CreateSenderSession(BenchConfig());
  RawAesGcm raw;
  if (!raw.ok()) {
    state.SkipWithError("OpenSSL AES-128-GCM unavailable");
    return;
  }
  const auto packet_template = Template();
  auto packet = packet_template;
  uint16_t seq = 0, raw_seq = 0;
  Clock::duration protect_time{}, raw_time{};
  for (auto _ : state) {
    const auto raw_start = Clock::now();
    for (int i = 0; i < kRound; ++i) {
      std::memcpy(packet.data(), packet_template.data(), kPacketBytes);
      SetSequence(packet, raw_seq);
      // SkipWithError does not leave the inner loop; the round runs to its end and the check at
      // the bottom stops the benchmark.
      if (!raw.Seal(packet.data(), raw_seq++)) state.SkipWithError("seal failed");
      benchmark::DoNotOptimize(packet.data());
    }
    const auto protect_start = Clock::now();
    for (int i = 0; i < kRound; ++i) {
      std::memcpy(packet.data(), packet_template.data(), kPacketBytes);
      SetSequence(packet, seq++);
      int32_t length = kPacketBytes;
      if (SrtpEngine::ProtectRtp(sender, packet.data(), &length) != 0) state.SkipWithError("protect failed");
      benchmark::DoNotOptimize(packet.data());
    }
    const auto end = Clock::now();
    // The start of the protect half is also the end of the raw half, so three clock readings cover
    // both.
    raw_time += protect_start - raw_start;
    protect_time += end - protect_start;
    // With UseManualTime, only the protect half counts as iteration time, so the reported bytes
    // per second are those of protection alone.
    state.SetIterationTime(std::chrono::duration<double>(end - protect_start).count());
    if (state.error_occurred()) break;
  }
  // Bytes handled by each side, not by both together: 10 iterations give 10 * 256 * 1200 =
  // 3,072,000.
  const double bytes = static_cast<double>(state.iterations()) * kRound * kPacketBytes;
  state.counters["protect_GB/s"] = bytes / std::chrono::duration<double>(protect_time).count() / 1e9;
  state.counters["raw_GB/s"] = bytes / std::chrono::duration<double>(raw_time).count() / 1e9;
  // Both sides process the same bytes, so the throughput ratio reduces to raw time over protect
  // time: 0.8 s against 1.0 s gives 0.8.
  state.counters["ratio"] =
      std::chrono::duration<double>(raw_time).count() / std::chrono::duration<double>(protect_time).count();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ProtectToRawAesGcmRatio)->UseManualTime();

void BM_UnprotectRtp1200(benchmark::State& state) {
  auto sender = SrtpEngine::CreateSenderSession(BenchConfig());
  auto receiver = SrtpEngine::CreateReceiverSession(BenchConfig());
  const auto packet_template = Template();
  std::vector<std::vector<uint8_t>> batch(kBatch, packet_template);
  std::vector<int32_t> lengths(kBatch);
  uint16_t seq = 0;
  // Starting at the end of the batch makes the first iteration fill it.
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      // Fresh packets in sending order keep the replay window satisfied.
      state.PauseTiming();
      for (size_t i = 0; i < kBatch; ++i) {
        std::memcpy(batch[i].data(), packet_template.data(), kPacketBytes);
        SetSequence(batch[i], seq++);
        // Must be set again on every refill, because protecting raised it to 1216 and unprotecting
        // brought it back down.
        lengths[i] = kPacketBytes;
        SrtpEngine::ProtectRtp(sender, batch[i].data(), &lengths[i]);
      }
      next = 0;
      state.ResumeTiming();
    }
    // Each packet is used once: it is decrypted in place, and a second delivery would be refused
    // as a replay.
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
