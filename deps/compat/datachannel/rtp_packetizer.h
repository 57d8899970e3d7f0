// Frames in, RTP packets (RFC 3550 5.1) out. Each Binary message of an
// outgoing batch is one frame; its packets take its place in the batch.
#pragma once

#include <memory>
#include <vector>

#include "datachannel/media_handler.h"
#include "datachannel/rtp_packetization_config.h"

namespace rtc {

inline constexpr size_t kRtpHeaderSize = 12;
inline constexpr size_t kDefaultMaxFragmentSize = 1220;

class RtpPacketizer : public MediaHandler {
 public:
  explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config);

  void outgoing(message_vector& messages, const message_callback& send) override;

  const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

 protected:
  // Payloads of one frame's packets; the default sends the frame whole.
  virtual std::vector<binary> fragment(binary frame);
  // Whether the last packet of a frame carries the marker bit.
  virtual bool markLastPacket() const { return true; }
  // Header + payload with the config's current timestamp and next sequence number.
  message_ptr packetize(const binary& payload, bool marker);
};

// One codec packet per RTP packet (RFC 7587 for Opus).
template <uint32_t DefaultClockRate>
class AudioRtpPacketizer final : public RtpPacketizer {
 public:
  static constexpr uint32_t defaultClockRate = DefaultClockRate;
  explicit AudioRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config)
      : RtpPacketizer(std::move(config)) {}

 protected:
  // RFC 7587 4.1: the marker only flags talkspurts, which a sender without DTX has none of.
  bool markLastPacket() const override { return false; }
};

using OpusRtpPacketizer = AudioRtpPacketizer<48000>;

}  // namespace rtc
