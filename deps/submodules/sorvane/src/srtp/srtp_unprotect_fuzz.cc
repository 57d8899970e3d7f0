// Feeds arbitrary datagrams to SRTP unprotection. The first byte chooses
// between raw input and a genuinely protected packet built from the input
// (optionally damaged), which reaches the decryption and replay paths.
// Sessions live for the whole run: creating one costs milliseconds.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "srtp/srtp_engine.h"

namespace {

using sorvane::SrtpEngine;

constexpr uint32_t kSsrc = 0x0BADCAFE;

SrtpEngine::SessionConfig FuzzConfig() {
  SrtpEngine::SessionConfig config;
  for (size_t i = 0; i < config.master_key.size(); ++i) config.master_key[i] = static_cast<uint8_t>(0x11 * i);
  for (size_t i = 0; i < config.master_salt.size(); ++i) config.master_salt[i] = static_cast<uint8_t>(0x80 | i);
  config.ssrc = kSsrc;
  return config;
}

SrtpEngine::SrtpSession& Sender() {
  static SrtpEngine::SrtpSession session = SrtpEngine::CreateSenderSession(FuzzConfig());
  return session;
}

SrtpEngine::SrtpSession& Receiver() {
  static SrtpEngine::SrtpSession session = SrtpEngine::CreateReceiverSession(FuzzConfig());
  return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t next_sequence = 0;
  if (size < 1 || size > 4096) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> packet(data + 1, data + size);
  packet.resize(packet.size() + SrtpEngine::kAuthTagBytes);  // room for the tag
  int32_t length = static_cast<int32_t>(size - 1);

  const bool protect = (mode & 1) != 0 && length >= 12;
  if (protect) {
    // A well-formed header on our stream with a fresh sequence number, so the
    // sender never refuses it as a repeat.
    packet[0] = static_cast<uint8_t>(0x80 | (packet[0] & 0x3F));
    const uint16_t seq = next_sequence++;
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    packet[8] = static_cast<uint8_t>(kSsrc >> 24);
    packet[9] = static_cast<uint8_t>(kSsrc >> 16);
    packet[10] = static_cast<uint8_t>(kSsrc >> 8);
    packet[11] = static_cast<uint8_t>(kSsrc);
    if (SrtpEngine::ProtectRtp(Sender(), packet.data(), &length) != 0) return 0;
    if ((mode & 2) != 0) packet[(mode >> 2) % static_cast<uint32_t>(length)] ^= 0x5A;
  }
  const bool damaged = protect && (mode & 2) != 0;
  const int32_t before = length;
  const std::vector<uint8_t> received(packet.begin(), packet.begin() + before);
  const int32_t result = SrtpEngine::UnprotectRtp(Receiver(), packet.data(), &length);
  if (result == 0) {
    // Authenticated data never grows, and an altered packet never passes.
    if (length < 0 || length > before || damaged) __builtin_trap();
    // The same datagram delivered again must be refused as a replay.
    std::vector<uint8_t> again(received);
    int32_t again_length = before;
    if (SrtpEngine::UnprotectRtp(Receiver(), again.data(), &again_length) != -9) __builtin_trap();
  } else if (length != before || (protect && !damaged)) {
    // A refused packet keeps its length; one we protected ourselves passes.
    __builtin_trap();
  }
  return 0;
}
