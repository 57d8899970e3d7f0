#pragma once

// Unwraps 16-bit RTP or transport sequence numbers to a signed 64-bit count:
// a step of exactly 0x8000 counts backward unless the new number is higher.

#include <cstdint>

namespace sorvane::webrtc {

class SequenceNumberUnwrapper {
 public:
  int64_t Unwrap(uint16_t value) {
    if (!valid_) {
      valid_ = true;
      last_raw_ = value;
      last_unwrapped_ = value;
      return value;
    }
    const uint16_t forward = static_cast<uint16_t>(value - last_raw_);
    if (forward > 0x8000 || (forward == 0x8000 && last_raw_ >= value)) {
      last_unwrapped_ -= 0x10000 - forward;
    } else {
      last_unwrapped_ += forward;
    }
    last_raw_ = value;
    return last_unwrapped_;
  }

 private:
  bool valid_ = false;
  uint16_t last_raw_ = 0;
  int64_t last_unwrapped_ = 0;
};

}  // namespace sorvane::webrtc
