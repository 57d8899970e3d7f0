// Per-packet cost of SendMedia (copy, SRTP protect, hand-off below) for both
// profiles, next to OpenSSL sealing the same 1,200-byte packet with
// AES-128-GCM alone; "ratio" is the anchor's time over ours, in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <vector>

#include "datachannel/srtp_transport.h"
#include "datachannel/testing/discard_transport.h"
#include "datachannel/testing/transport_pair.h"

namespace rtc::impl {
namespace {

// Includes the 12-byte RTP header, so 1,188 bytes of each packet are encrypted.
constexpr size_t kPacketBytes = 1200;
constexpr int kRound = 256;

// Builds an RTP version 2 packet of payload type 96. The sequence number is big-endian, so 258
// becomes the bytes 1, 2; timestamp and stream id stay the same throughout.
std::vector<uint8_t> Packet(uint16_t sequence) {
  std::vector<uint8_t> packet(kPacketBytes, 0x5A);
  const uint8_t header[12] = {0x80, 96, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 1, 1, 2, 3, 4};
  std::copy(std::begin(header), std::end(header), packet.begin());
  return packet;
}

// Connected over a pipe, then cut off from it so only our own work is timed.
struct ConnectedSender {
  explicit ConnectedSender(const char* profile) {
    for (int i = 0; i < 2; ++i) cut[i] = std::make_unique<testing::DiscardTransport>(pipe.end(i));
    auto certificates = std::vector{DtlsCertificate::Generate(), DtlsCertificate::Generate()};
    for (int i = 0; i < 2; ++i) {
      DtlsTransport::Config config;
      config.certificate = certificates[i];
      config.role = i == 0 ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
      // Each side is given the other's fingerprint, so both certificates must exist before either
      // transport is built.
      config.remote_fingerprint = certificates[1 - i]->fingerprint();
      config.srtp_profiles = profile;
      srtp[i] = std::make_unique<DtlsSrtpTransport>(cut[i].get(), config, nullptr, nullptr);
    }
    // The server starts first so that it is running when the client's first handshake message
    // arrives.
    srtp[1]->Start();
    srtp[0]->Start();
    connected = brennvale::testing::WaitUntil(std::chrono::seconds(10), [&] {
      return srtp[0]->state() == DtlsTransport::State::Connected &&
             srtp[1]->state() == DtlsTransport::State::Connected;
    });
    // Only after the wait, because the handshake itself needs the pipe. End 0 is the only one that
    // sends media, so the other end stays attached.
    cut[0]->Discard();
  }
  ~ConnectedSender() {
    // Both layers stop before either is destroyed, while the pipe and the cuts below them still
    // exist.
    for (auto& layer : srtp) layer->Stop();
  }
  // The declaration order matters: members are destroyed in reverse, so each layer goes before the
  // one it points to.
  testing::DatagramPipe pipe;
  std::unique_ptr<testing::DiscardTransport> cut[2];
  std::unique_ptr<DtlsSrtpTransport> srtp[2];
  bool connected = false;
};

bool SealWithAesGcm(EVP_CIPHER_CTX* ctx, std::vector<uint8_t>& packet, uint16_t sequence) {
  uint8_t iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, uint8_t(sequence >> 8), uint8_t(sequence)};
  std::vector<uint8_t> out(kPacketBytes + 16);
  int length = 0;
  // Null cipher and key keep those set by the caller, so the key schedule is not part of the
  // measured cost. The 12 header bytes are authenticated only, as in SRTP, and the tag lands at
  // offset 1,188, right after the ciphertext.
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &length, packet.data(), 12) == 1 &&
         EVP_EncryptUpdate(ctx, out.data(), &length, packet.data() + 12, int(kPacketBytes - 12)) == 1 &&
         EVP_EncryptFinal_ex(ctx, out.data() + length, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kPacketBytes - 12) == 1;
}

void BM_SendMediaToAesGcmRatio(benchmark::State& state, const char* profile) {
  ConnectedSender sender(profile);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const uint8_t key[16] = {1};
  // Sets cipher and key once, without an IV; each sealing call supplies its own.
  if (!sender.connected || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key, nullptr) != 1) {
    state.SkipWithError("set-up failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, anchor{};
  // Runs on across iterations and wraps after 65,536 packets, or 256 rounds. Libsrtp counts such
  // wraps, so the stream continues.
  uint16_t sequence = 0;
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < kRound; ++i) packets.push_back(Packet(sequence++));
    // Building and copying happen before the clock starts, and each loop works on its own buffers.
    auto copies = packets;
    const auto start = Clock::now();
    for (auto& packet : copies) benchmark::DoNotOptimize(SealWithAesGcm(ctx.get(), packet, sequence));
    const auto middle = Clock::now();
    for (auto& packet : packets) {
      if (!sender.srtp[0]->SendMedia(packet)) state.SkipWithError("SendMedia failed");
    }
    const auto end = Clock::now();
    anchor += middle - start;
    ours += end - middle;
    // Only the SendMedia part is reported as the iteration's time; the anchor shows up in the
    // counters alone.
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  const double packets = double(state.iterations()) * kRound;
  state.counters["ns/packet"] = std::chrono::duration<double, std::nano>(ours).count() / packets;
  state.counters["anchor_ns/packet"] = std::chrono::duration<double, std::nano>(anchor).count() / packets;
  // Higher is better: 400 ns for the anchor against 800 ns for SendMedia gives 0.5.
  state.counters["ratio"] = std::chrono::duration<double>(anchor).count() / std::chrono::duration<double>(ours).count();
}
// Both ends offer just the named profile, so the handshake can only settle on that one.
BENCHMARK_CAPTURE(BM_SendMediaToAesGcmRatio, aes_128_gcm, "SRTP_AEAD_AES_128_GCM")->UseManualTime();
BENCHMARK_CAPTURE(BM_SendMediaToAesGcmRatio, aes_cm_128_hmac_sha1_80, "SRTP_AES128_CM_SHA1_80")->UseManualTime();

}  // namespace
}  // namespace rtc::impl
