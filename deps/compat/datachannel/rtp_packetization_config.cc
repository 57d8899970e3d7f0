/*
 * Picks a stream's random starting state and converts between seconds and RTP ticks at its clock
 * rate, both counted from startTimestamp.
 */
#include "datachannel/rtp_packetization_config.h"

#include <cmath>
#include <random>

namespace rtc {

RtpPacketizationConfig::RtpPacketizationConfig(SSRC ssrc, std::string cname, uint8_t payloadType,
                                               uint32_t clockRate, uint8_t videoOrientationId)
    : ssrc(ssrc), cname(std::move(cname)), payloadType(payloadType), clockRate(clockRate),
      videoOrientationId(videoOrientationId) {
  std::random_device device;
  sequenceNumber = static_cast<uint16_t>(device());
  startTimestamp = static_cast<uint32_t>(device());
  timestamp = startTimestamp;
}

double RtpPacketizationConfig::timestampToSeconds(uint32_t rtpTimestamp) const {
  // Unsigned subtraction survives a wrap: from start 4294967290 to timestamp 10 is 16 ticks.
  return clockRate ? static_cast<double>(rtpTimestamp - startTimestamp) / clockRate : 0.0;
}

uint32_t RtpPacketizationConfig::secondsToTimestamp(double seconds) const {
  // The negated comparison also catches NaN, which would make the integer cast below undefined.
  if (!(seconds > 0) || !std::isfinite(seconds)) return startTimestamp;
  // Capture clocks run for days: the product wraps, as RTP time does.
  double ticks = std::fmod(std::round(seconds * clockRate), 4294967296.0);
  return startTimestamp + static_cast<uint32_t>(ticks);
}

}  // namespace rtc
