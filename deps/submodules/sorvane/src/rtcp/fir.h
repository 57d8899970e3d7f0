#pragma once

// Full intra request (RFC 5104, type 206 format 4): asks listed streams for a
// key frame. Never split over packets.

#include <cstdint>
#include <vector>

#include "rtcp/common_header.h"
#include "rtcp/rtp_feedback.h"

namespace sorvane::webrtc::rtcp {

class Fir : public RtpFeedback {
 public:
  static constexpr uint8_t kFeedbackMessageType = 4;
  static constexpr size_t kFciLength = 8;

  struct Request {
    uint32_t ssrc = 0;
    uint8_t seq_nr = 0;
  };

  ~Fir() override = default;

  void AddRequestTo(uint32_t ssrc, uint8_t seq_nr) { entries_.push_back({ssrc, seq_nr}); }
  bool Parse(const CommonHeader& header);

  size_t EncodedSize() const override;
  bool WriteTo(uint8_t* buffer, size_t* index, size_t max_length, const PacketReadyCallback& callback) const override;

  const std::vector<Request>& requests() const { return entries_; }

 private:
  std::vector<Request> entries_;
};

}  // namespace sorvane::webrtc::rtcp
