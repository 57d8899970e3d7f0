// RTP datagrams down the audio receive path: the stream's channel checks
// and hands each payload on, and the Opus decoder with its loss recovery
// (in-band FEC, concealment, resets on jumps) turns it into sound, as the
// transport controller does. An input is datagrams, each behind a two-byte
// length, after a first byte whose low bit gives every datagram the
// stream's SSRC and payload type. The seeds are a real stream: a tone
// encoded and sent by the library's own audio sender, with and without FEC
// (BV_FUZZ_CAPTURE=DIR writes them).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "channels/audio_channel_receive.h"
#include "channels/audio_channel_send.h"
#include "common/logger.h"
#include "common/system_clock.h"
#include "media/audio/encode/audio_decoder.h"
#include "media/audio/encode/audio_encoder.h"
#include "rtp/rtp_payload_type.h"
#include "testing/fuzz_capture.h"

namespace {

using namespace sorvane;

constexpr uint32_t kSsrc = 0x0A0D10;
constexpr int kRate = 48000;
constexpr int kFrame = 480;

// What the library's own sender puts on the wire for half a second of a
// tone; RTCP is left out.
std::vector<std::vector<uint8_t>> SentStream(bool fec) {
  AudioEncoder encoder(kRate, 1, kFrame, 0);
  EncoderConfig config;
  config.opus_inband_fec = fec;
  std::vector<std::vector<uint8_t>> wire;
  if (encoder.Init(config) != 0) return wire;
  AudioChannelSend channel("sound", std::make_shared<SystemClock>(), nullptr, nullptr);
  channel.send_func_ = [&](const uint8_t* data, size_t size) {
    if (size >= 2 && (data[1] < 200 || data[1] > 204)) wire.emplace_back(data, data + size);
    return 0;
  };
  channel.Initialize(rtp::OPUS, nullptr);
  std::vector<int16_t> pcm(kFrame);
  for (int frame = 0; frame < 50; ++frame) {
    for (int i = 0; i < kFrame; ++i) {
      const double t = static_cast<double>(frame * kFrame + i) / kRate;
      pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
    }
    encoder.Encode(pcm.data(), pcm.size() * 2, [&](const uint8_t* data, uint64_t bytes, uint32_t samples) {
      return channel.SendAudio(data, bytes, samples, 0);
    });
  }
  channel.Destroy();
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused input is logged line by line; nothing of it is under test.
  sorvane::GetLogger()->set_level(spdlog::level::off);
  if (brennvale::testing::WriteCaptureSeeds("audio", {brennvale::testing::JoinWithLengths("\1", SentStream(false)),
                                                     brennvale::testing::JoinWithLengths("\1", SentStream(true))})) {
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool ours = (data[0] & 1) != 0;
  AudioDecoder decoder(kRate, 1, kFrame);
  if (decoder.Init() != 0) return 0;
  size_t samples = 0;
  AudioChannelReceive channel("sound", kSsrc, nullptr, nullptr, nullptr,
                              [&](const uint8_t* payload, size_t bytes, uint16_t sequence, uint32_t timestamp) {
                                decoder.Decode(payload, bytes, sequence, timestamp,
                                               [&](const int16_t*, int pcm_bytes) { samples += pcm_bytes; });
                              });
  channel.Initialize(rtp::OPUS);
  size_t pos = 1;
  std::vector<uint8_t> packet;
  while (pos + 2 <= size) {
    size_t length = (size_t{data[pos]} << 8 | data[pos + 1]) % 1500;
    pos += 2;
    if (length > size - pos) length = size - pos;
    packet.assign(data + pos, data + pos + length);
    pos += length;
    if (ours && packet.size() >= 12) {
      packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | rtp::OPUS);
      for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(kSsrc >> (24 - 8 * i));
    }
    channel.OnReceiveRtpPacket(packet.data(), packet.size());
  }
  return 0;
}
