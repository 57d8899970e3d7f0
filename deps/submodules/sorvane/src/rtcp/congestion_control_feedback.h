#pragma once

// RFC 8888 congestion-control feedback (type 205 format 11): arrival state,
// ECN and arrival-time offset of every packet of consecutive sequence ranges.

#include <cstdint>
#include <limits>
#include <vector>

#include "rtcp/common_header.h"
#include "rtcp/rtp_feedback.h"

namespace sorvane::webrtc::rtcp {

class CongestionControlFeedback : public RtpFeedback {
 public:
  static constexpr uint8_t kFeedbackMessageType = 11;
  // Offsets the 13-bit field cannot carry, and packets not received.
  static constexpr int64_t kOffsetTooLarge = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kNotReceived = std::numeric_limits<int64_t>::min();

  struct PacketReport {
    uint32_t ssrc = 0;
    uint16_t sequence_number = 0;
    int64_t arrival_time_offset_us = kNotReceived;
    int32_t ecn = 0;
  };

  CongestionControlFeedback() = default;
  // The reports of one SSRC must be adjacent and cover consecutive numbers.
  CongestionControlFeedback(std::vector<PacketReport> reports, uint32_t report_timestamp_compact_ntp);
  ~CongestionControlFeedback() override = default;

  bool Parse(const CommonHeader& header);

  size_t EncodedSize() const override;
  bool WriteTo(uint8_t* buffer, size_t* index, size_t max_length, const PacketReadyCallback& callback) const override;

  const std::vector<PacketReport>& packets() const { return reports_; }
  uint32_t report_timestamp_compact_ntp() const { return report_timestamp_; }

 private:
  std::vector<PacketReport> reports_;
  uint32_t report_timestamp_ = 0;
};

}  // namespace sorvane::webrtc::rtcp
