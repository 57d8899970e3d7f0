#pragma once

// Generic NACK (RFC 4585, type 205 format 1): lost sequence numbers packed as
// PID + BLP items; a long list is split over several packets when written.

#include <cstdint>
#include <vector>

#include "rtcp/common_header.h"
#include "rtcp/rtp_feedback.h"

namespace sorvane::webrtc::rtcp {

class Nack : public RtpFeedback {
 public:
  static constexpr uint8_t kFeedbackMessageType = 1;
  static constexpr size_t kNackItemLength = 4;

  struct PackedNack {
    uint16_t first_pid = 0;
    uint16_t bitmask = 0;
  };

  ~Nack() override = default;

  // Sequence numbers in ascending order (modulo 2^16).
  void SetPacketIds(std::vector<uint16_t> ids);
  bool Parse(const CommonHeader& header);

  size_t EncodedSize() const override;
  bool WriteTo(uint8_t* buffer, size_t* index, size_t max_length, const PacketReadyCallback& callback) const override;

  const std::vector<uint16_t>& packet_ids() const { return packet_ids_; }
  const std::vector<PackedNack>& packed() const { return packed_; }

 private:
  void Pack();
  void Unpack();

  std::vector<PackedNack> packed_;
  std::vector<uint16_t> packet_ids_;
};

}  // namespace sorvane::webrtc::rtcp
