/*
 * Watches one stream's RTP packets go by, counts them and builds RTCP sender reports that tie its
 * RTP clock to wall time. Each outgoing call updates the counters under the mutex, then decides
 * whether a report is due. The batch itself is left unchanged, and a report goes out through the
 * send callback.
 */
#include "datachannel/rtp_sr_reporter.h"

namespace rtc {
namespace impl {

uint64_t ToNtpTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  constexpr uint64_t kUnixToNtpSeconds = 2208988800u;
  int64_t us = duration_cast<microseconds>(time.time_since_epoch()).count();
  // Times before the Unix epoch count as the epoch, so the unsigned arithmetic below cannot wrap.
  if (us < 0) us = 0;
  uint64_t seconds = static_cast<uint64_t>(us) / 1000000 + kUnixToNtpSeconds;
  // Scales microseconds to units of 1/2^32 second: 500000 gives 0x80000000. The shifted value
  // stays below 2^52, so it cannot overflow.
  uint64_t fraction = (static_cast<uint64_t>(us) % 1000000 << 32) / 1000000;
  return (seconds << 32) | fraction;
}

}  // namespace impl

namespace {

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t Get32(const byte* p) {
  return uint32_t{static_cast<uint8_t>(p[0])} << 24 | uint32_t{static_cast<uint8_t>(p[1])} << 16 |
         uint32_t{static_cast<uint8_t>(p[2])} << 8 | static_cast<uint8_t>(p[3]);
}

// Payload bytes of an RTP packet (header, CSRCs, extension and padding excluded), or -1.
int64_t RtpPayloadSize(const Message& packet) {
  if (packet.size() < 12 || (static_cast<uint8_t>(packet[0]) >> 6) != 2) return -1;
  auto b0 = static_cast<uint8_t>(packet[0]);
  // The low four bits count CSRCs of 4 bytes each, so two of them make a 20-byte header.
  size_t header = 12 + 4 * size_t{b0 & 0x0Fu};
  if (b0 & 0x10) {
    if (packet.size() < header + 4) return -1;
    // The extension's length field counts 32-bit words after its own 4-byte header: a length of 2
    // adds 12 bytes.
    header += 4 + 4 * (size_t{static_cast<uint8_t>(packet[header + 2])} << 8 | static_cast<uint8_t>(packet[header + 3]));
  }
  // The last byte of a padded packet says how many padding bytes there are, itself included.
  size_t padding = (b0 & 0x20) && !packet.empty() ? static_cast<uint8_t>(packet.back()) : 0;
  if (packet.size() < header + padding) return -1;
  return static_cast<int64_t>(packet.size() - header - padding);
}

}  // namespace

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config, WallClock clock)
    : rtpConfig(std::move(config)),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback& send) {
  message_ptr report;
  {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    for (const auto& message : messages) {
      if (!message || message->type == Message::Control) continue;
      int64_t payload = RtpPayloadSize(*message);
      // The size check must come first: it guarantees the 12 header bytes that Get32 reads here
      // and below.
      if (payload < 0 || Get32(message->data() + 8) != rtpConfig->ssrc) continue;
      ++packet_count_;
      octet_count_ += static_cast<uint32_t>(payload);
      have_packet_ = true;
      last_rtp_timestamp_ = Get32(message->data() + 4);
      last_packet_time_ = now;
    }
    // A report extrapolates from the last packet, so none is made before one has been seen, even
    // on request.
    if (have_packet_ && (needs_report_ || now - last_report_time_ >= kReportInterval)) report = makeReport(now);
  }
  // Runs after the lock is released, so the callback may call back into the reporter without
  // deadlock.
  if (report && send) send(report);
}

message_ptr RtcpSrReporter::makeReport(std::chrono::system_clock::time_point now) {
  // The RTP time of `now` on the stream's clock, from its last packet.
  double elapsed = std::chrono::duration<double>(now - last_packet_time_).count();
  // Going through a signed integer keeps a clock that stepped backwards well defined: the negative
  // tick count wraps mod 2^32.
  uint32_t rtp_now = last_rtp_timestamp_ + static_cast<uint32_t>(static_cast<int64_t>(elapsed * rtpConfig->clockRate));
  uint64_t ntp = impl::ToNtpTime(now);

  const std::string& cname = rtpConfig->cname;
  // The CNAME item's length field is a single byte.
  size_t cname_length = std::min<size_t>(cname.size(), 255);
  // SDES chunk: SSRC, CNAME item, then at least one zero byte up to a 32-bit boundary.
  size_t chunk = 4 + 2 + cname_length;
  // Adds one to four bytes, so there is room for the terminator even when the size is already
  // aligned: 18 becomes 20, and 20 becomes 24.
  chunk += 4 - chunk % 4;
  auto report = make_message(28 + 4 + chunk, Message::Control);
  auto* p = reinterpret_cast<uint8_t*>(report->data());
  p[0] = 0x80;
  p[1] = 200;
  // RTCP lengths count 32-bit words less one: 28 bytes are 7 words, so the field holds 6.
  p[2] = 0;
  p[3] = 6;
  Put32(p + 4, rtpConfig->ssrc);
  Put32(p + 8, static_cast<uint32_t>(ntp >> 32));
  Put32(p + 12, static_cast<uint32_t>(ntp));
  Put32(p + 16, rtp_now);
  Put32(p + 20, packet_count_);
  Put32(p + 24, octet_count_);
  uint8_t* s = p + 28;
  s[0] = 0x81;  // one chunk
  s[1] = 202;
  // The 4-byte SDES header is the one word left out, so the field is the chunk's own word count.
  s[2] = static_cast<uint8_t>((chunk / 4) >> 8);
  s[3] = static_cast<uint8_t>(chunk / 4);
  Put32(s + 4, rtpConfig->ssrc);
  s[8] = 1;  // CNAME
  s[9] = static_cast<uint8_t>(cname_length);
  std::copy(cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(cname_length), s + 10);

  needs_report_ = false;
  last_report_time_ = now;
  last_reported_timestamp_ = rtp_now;
  return report;
}

uint32_t RtcpSrReporter::lastReportedTimestamp() const {
  std::lock_guard lock(mutex_);
  return last_reported_timestamp_;
}

void RtcpSrReporter::setNeedsToReport() {
  std::lock_guard lock(mutex_);
  needs_report_ = true;
}

}  // namespace rtc
