// Arbitrary frames through every packetizer: no packet may exceed the
// fragment size, and AV1 output must always read back as well-formed.
#include <cstddef>
#include <cstdint>

#include "datachannel/packetizer_av1.h"
#include "datachannel/packetizer_h26x.h"
#include "datachannel/testing/rtp_depacketizer.h"

namespace {

// Copies the frame, so the caller can run the same input through several packetizers. A packet
// that does not parse as RTP traps, which the fuzzer reports as a crash.
std::vector<rtc_testing::RtpHeader> Run(rtc::MediaHandler& packetizer, const rtc::binary& frame) {
  rtc::message_vector batch{rtc::make_message(rtc::binary(frame))};
  packetizer.outgoing(batch, nullptr);
  std::vector<rtc_testing::RtpHeader> packets;
  for (const auto& m : batch) {
    auto parsed = rtc_testing::ParseRtp(*m);
    if (!parsed) __builtin_trap();
    packets.push_back(*parsed);
  }
  return packets;
}

}  // namespace

// Limits run from 8 to 1283 (8 + 255 * 5). Starting at 8 matters: the packetizers raise smaller
// limits to their own minimum, at most 8, and the size checks would then compare against the wrong
// number.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the fragment size, the rest is the frame.
  size_t max_fragment = 8 + size_t{data[0]} * 5;
  rtc::binary frame(reinterpret_cast<const rtc::byte*>(data + 1), reinterpret_cast<const rtc::byte*>(data + size));
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(1, "c", 96, 90000);
  // H.264 gets start codes and H.265 length prefixes, so both splitters see the input.
  rtc::H264RtpPacketizer h264(rtc::NalUnit::Separator::StartSequence, config, max_fragment);
  rtc::H265RtpPacketizer h265(rtc::NalUnit::Separator::Length, config, max_fragment);
  rtc::AV1RtpPacketizer av1(rtc::AV1RtpPacketizer::Packetization::TemporalUnit, config, max_fragment);
  for (rtc::MediaHandler* packetizer : {static_cast<rtc::MediaHandler*>(&h264), static_cast<rtc::MediaHandler*>(&h265)})
    for (const auto& packet : Run(*packetizer, frame))
      if (packet.payload.size() > max_fragment) __builtin_trap();
  auto packets = Run(av1, frame);
  for (const auto& packet : packets)
    if (packet.payload.size() > max_fragment) __builtin_trap();
  // Input without a usable OBU gives no packets, which is a valid result and has nothing to read
  // back.
  if (!packets.empty() && !rtc_testing::DepacketizeAv1(packets).error.empty()) __builtin_trap();
  return 0;
}
