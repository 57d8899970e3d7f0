#pragma once

// Drives one long-lived video receiver with datagrams cut from fuzz input:
// each is a 2-byte big-endian length followed by that many bytes. With a
// fixed payload type every datagram gets an RTP header of that type on the
// media SSRC, so the input exercises one depacketiser.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/system_clock.h"
#include "rtp/rtp_packet.h"
#include "transport/channel/rtp_video_receiver.h"

namespace sorvane::testing {

inline constexpr uint32_t kFuzzMediaSsrc = 0x1111;
inline constexpr uint32_t kFuzzRepairSsrc = 0x2222;

inline RtpVideoReceiver& FuzzReceiver(int payload_type) {
  static RtpVideoReceiver* receiver = [payload_type] {
    RtpVideoReceiver::Limits limits;
    limits.max_frames = 64;
    limits.max_packets = 512;
    limits.max_bytes = 1 << 20;
    auto* r = new RtpVideoReceiver(std::make_shared<SystemClock>(), nullptr, limits);
    r->set_media_ssrc(kFuzzMediaSsrc);
    r->set_repair_ssrc(kFuzzRepairSsrc);
    r->set_media_payload_type(payload_type);
    r->SetFecEnabled(true);
    r->SetRtcpSendFunction([](const uint8_t*, size_t) { return 0; });
    r->set_frame_callback([](std::unique_ptr<ReceivedFrame>) {});
    r->Start();
    return r;
  }();
  return *receiver;
}

// `wrap_type` < 0: the datagrams are whole RTP packets.
inline void FeedFuzzInput(const uint8_t* data, size_t size, int media_type, int wrap_type) {
  RtpVideoReceiver& receiver = FuzzReceiver(media_type);
  static uint16_t seq = 0;
  static uint32_t ts = 0;
  size_t offset = 0;
  while (offset + 2 <= size) {
    const size_t n = std::min<size_t>(static_cast<size_t>(data[offset] << 8 | data[offset + 1]), size - offset - 2);
    const uint8_t* body = data + offset + 2;
    offset += 2 + n;
    RtpPacket packet;
    if (wrap_type < 0) {
      if (!packet.Build(body, n)) continue;
    } else {
      // The first byte steers the header: sequence step, timestamp step and marker.
      const uint8_t steer = n > 0 ? body[0] : 0;
      seq = static_cast<uint16_t>(seq + 1 + ((steer >> 4) & 3) - 1);
      if (steer & 0x08) ts += 3000;
      std::vector<uint8_t> bytes = {0x80, static_cast<uint8_t>(((steer & 1) ? 0x80 : 0) | wrap_type)};
      AppendU16(bytes, seq);
      AppendU32(bytes, ts);
      AppendU32(bytes, kFuzzMediaSsrc);
      if (n > 1) bytes.insert(bytes.end(), body + 1, body + n);
      if (!packet.Build(bytes.data(), bytes.size())) continue;
    }
    receiver.OnRtpPacket(packet);
  }
}

}  // namespace sorvane::testing
