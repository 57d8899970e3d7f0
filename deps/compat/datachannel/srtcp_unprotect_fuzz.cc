// RTCP through our DTLS-SRTP layer's unprotection, under keys of a real
// handshake made at start-up (one pair per SRTP profile). The first byte
// chooses between a raw datagram and an RTCP packet built from the input and
// protected by the other end (optionally damaged), which reaches the
// decryption, authentication and replay paths. The seeds are real reports,
// plain and as protected on the wire (BV_FUZZ_CAPTURE=DIR writes them).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "datachannel/testing/fuzz_dtls.h"

namespace {

using rtc::impl::testing::Datagram;
using rtc::impl::testing::FuzzSrtpPair;

std::unique_ptr<FuzzSrtpPair> pairs[2];

FuzzSrtpPair& Pair(bool counter_mode) {
  std::unique_ptr<FuzzSrtpPair>& pair = pairs[counter_mode ? 1 : 0];
  if (!pair || !pair->connected()) {
    pair.reset();
    pair = std::make_unique<FuzzSrtpPair>(counter_mode ? "SRTP_AES128_CM_SHA1_80" : "");
  }
  return *pair;
}

// A receiver report and a sender report with one report block each.
const Datagram kReceiverReport = {0x81, 201, 0, 7, 0x0B, 0xAD, 0xCA, 0xFE, 0x12, 0x34, 0x56, 0x78,
                                  0x05, 0x00, 0x00, 0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x20,
                                  0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x01, 0x00};
const Datagram kSenderReport = {0x80, 200, 0, 6,    0x0B, 0xAD, 0xCA, 0xFE, 0xE7, 0x00, 0x00, 0x00,
                                0x80, 0,   0, 0,    0,    0,    0x3E, 0x80, 0,    0,    0,    0x10,
                                0,    0,   0x40, 0};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The pairs' threads end before the leak check at exit, which would
  // otherwise find their OpenSSL error queues.
  std::atexit([] {
    for (auto& pair : pairs) pair.reset();
  });
  std::vector<std::string> seeds;
  for (bool counter_mode : {false, true}) {
    for (const Datagram& report : {kReceiverReport, kSenderReport}) {
      const uint8_t mode = counter_mode ? 4 : 0;
      if (auto wire = Pair(counter_mode).ProtectAt0(report)) {
        seeds.push_back(std::string(1, static_cast<char>(mode)) + std::string(wire->begin(), wire->end()));
      }
      seeds.push_back(std::string(1, static_cast<char>(mode | 1)) + std::string(report.begin(), report.end()));
    }
  }
  if (brennvale::testing::WriteCaptureSeeds("srtcp", seeds)) std::exit(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1500) return 0;
  const uint8_t mode = data[0];
  FuzzSrtpPair& pair = Pair((mode & 4) != 0);
  Datagram packet(data + 1, data + size);
  const bool protect = (mode & 1) != 0 && packet.size() >= 8;
  if (!protect) {
    pair.pipe().DeliverNow(1, packet);
    pair.pipe().Pump();
    return 0;
  }
  // An RTCP header the layer sends as RTCP: version 2, a report type.
  packet[0] = static_cast<uint8_t>(0x80 | (packet[0] & 0x1F));
  packet[1] = static_cast<uint8_t>(200 + packet[1] % 5);
  std::optional<Datagram> wire = pair.ProtectAt0(packet);
  if (!wire) return 0;
  const bool damaged = (mode & 2) != 0;
  if (damaged) (*wire)[(mode >> 3) % wire->size()] ^= 0x5A;
  const size_t before = pair.RtcpAt1();
  pair.pipe().DeliverNow(1, *wire);
  const size_t delivered = pair.RtcpAt1() - before;
  // What we protected passes once; an altered packet never does.
  if (delivered != (damaged ? 0u : 1u)) __builtin_trap();
  // The same datagram again is a replay.
  pair.pipe().DeliverNow(1, *wire);
  if (pair.RtcpAt1() - before != delivered) __builtin_trap();
  pair.pipe().Pump();
  return 0;
}
