// RTCP sender reports (RFC 3550 6.4.1) for one RTP stream, with the SDES
// CNAME every compound packet carries (6.1).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "datachannel/media_handler.h"
#include "thread_annotations/thread_annotations.h"
#include "datachannel/rtp_packetization_config.h"

namespace rtc {

class RtcpSrReporter final : public MediaHandler {
 public:
  // Wall-clock time; tests pass their own.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config, WallClock clock = nullptr);

  // Counts the stream's RTP packets and passes them on; sends a report
  // through `send` after the first packet and then at most once per interval.
  void outgoing(message_vector& messages, const message_callback& send) override;

  uint32_t lastReportedTimestamp() const;
  void setNeedsToReport();

  const std::shared_ptr<RtpPacketizationConfig> rtpConfig;
  static constexpr std::chrono::milliseconds kReportInterval{1000};

 private:
  message_ptr makeReport(std::chrono::system_clock::time_point now) REQUIRES(mutex_);

  const WallClock clock_;
  mutable std::mutex mutex_;
  uint32_t packet_count_ GUARDED_BY(mutex_) = 0;
  uint32_t octet_count_ GUARDED_BY(mutex_) = 0;
  bool have_packet_ GUARDED_BY(mutex_) = false;
  uint32_t last_rtp_timestamp_ GUARDED_BY(mutex_) = 0;
  std::chrono::system_clock::time_point last_packet_time_ GUARDED_BY(mutex_);
  bool needs_report_ GUARDED_BY(mutex_) = true;
  std::chrono::system_clock::time_point last_report_time_ GUARDED_BY(mutex_);
  uint32_t last_reported_timestamp_ GUARDED_BY(mutex_) = 0;
};

namespace impl {
// 64-bit NTP time (RFC 5905: seconds since 1900 and a 32-bit fraction).
uint64_t ToNtpTime(std::chrono::system_clock::time_point time);
}  // namespace impl

}  // namespace rtc
