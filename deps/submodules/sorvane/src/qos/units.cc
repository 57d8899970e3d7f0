/*
 * Implements the conversions between size, rate and time, the text forms, and the decoding of
 * compact NTP intervals. Products are formed in 128 bits, and results that reach the 64-bit
 * extremes become infinities.
 */
#include "qos/units.h"

namespace sorvane::webrtc {

DataRate operator/(DataSize size, TimeDelta duration) {
  if (size.IsInfinite() || duration.IsInfinite() || duration.IsZero()) {
    // A finite size over endless time is rate zero. What remains takes its sign from both
    // operands; a zero span counts as non-negative, so 0 bytes over 0 us gives plus infinity.
    if (duration.IsInfinite() && size.IsFinite()) return DataRate::Zero();
    return (size.bytes() < 0) != (duration.us() < 0) ? DataRate::MinusInfinity() : DataRate::PlusInfinity();
  }
  const __int128 bps = static_cast<__int128>(size.bytes()) * 8000000 / duration.us();
  // Equality is included because the extreme count itself means infinity.
  if (bps >= std::numeric_limits<int64_t>::max()) return DataRate::PlusInfinity();
  if (bps <= std::numeric_limits<int64_t>::min()) return DataRate::MinusInfinity();
  return DataRate::BitsPerSec(static_cast<int64_t>(bps));
}

DataSize operator*(DataRate rate, TimeDelta duration) {
  if (rate.IsInfinite() || duration.IsInfinite()) {
    // Zero times infinity is defined as zero, so this must precede the sign test.
    if (rate.IsZero() || duration.IsZero()) return DataSize::Zero();
    return (rate.bps() < 0) != (duration.us() < 0) ? DataSize::MinusInfinity() : DataSize::PlusInfinity();
  }
  const __int128 bytes = (static_cast<__int128>(rate.bps()) * duration.us() + 4000000) / 8000000;
  if (bytes >= std::numeric_limits<int64_t>::max()) return DataSize::PlusInfinity();
  if (bytes <= std::numeric_limits<int64_t>::min()) return DataSize::MinusInfinity();
  return DataSize::Bytes(static_cast<int64_t>(bytes));
}

std::string ToString(TimeDelta value) {
  if (value.IsPlusInfinity()) return "+inf ms";
  if (value.IsMinusInfinity()) return "-inf ms";
  const int64_t us = value.us();
  // Zero divides evenly by everything and would otherwise print as "0 s". A larger unit is used
  // just when it is exact: 1500 stays "1500 us", 2000 becomes "2 ms".
  if (us == 0 || us % 1000 != 0) return std::to_string(us) + " us";
  const int64_t ms = us / 1000;
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + " s";
}

std::string ToString(DataRate value) {
  if (value.IsPlusInfinity()) return "+inf bps";
  if (value.IsMinusInfinity()) return "-inf bps";
  const int64_t bps = value.bps();
  if (bps == 0 || bps % 1000 != 0) return std::to_string(bps) + " bps";
  return std::to_string(bps / 1000) + " kbps";
}

std::string ToString(DataSize value) {
  if (value.IsPlusInfinity()) return "+inf bytes";
  if (value.IsMinusInfinity()) return "-inf bytes";
  return std::to_string(value.bytes()) + " bytes";
}

std::string ToString(Timestamp value) {
  if (value.IsPlusInfinity()) return "+inf ms";
  if (value.IsMinusInfinity()) return "-inf ms";
  return std::to_string(value.ms()) + " ms";
}

TimeDelta CompactNtpToTimeDelta(uint32_t compact_ntp) {
  int64_t value = compact_ntp;
  // Reads the upper half as negative: 0xFFFF0000 becomes -65536, which is -1 s. Exactly 0x80000000
  // stays positive, 32768 s.
  if (compact_ntp > 0x80000000u) value -= int64_t{1} << 32;
  // value × 1e6 ÷ 65536 rounded to nearest, ties toward plus infinity.
  const int64_t scaled = value * 1000000;
  return TimeDelta::Micros(units_internal::DivRoundTiesUp(scaled, 65536));
}

}  // namespace sorvane::webrtc
