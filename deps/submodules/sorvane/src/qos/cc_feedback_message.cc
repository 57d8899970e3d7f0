#include "qos/cc_feedback_message.h"

#include <limits>

namespace sorvane::webrtc {

uint64_t CcFeedbackMessage::BlockLength() const {
  uint64_t size = 12;
  size_t i = 0;
  while (i < reports.size()) {
    size_t j = i;
    while (j + 1 < reports.size() && reports[j + 1].ssrc == reports[i].ssrc) ++j;
    const uint32_t m = static_cast<uint16_t>(reports[j].sequence_number - reports[i].sequence_number + 1);
    size += 8 + 2 * uint64_t{m} + (m % 2 == 1 ? 2 : 0);
    i = j + 1;
  }
  return size;
}

uint16_t EncodeCcFeedbackReport(const CcFeedbackPacketReport& report) {
  const TimeDelta offset = report.arrival_time_offset;
  if (offset.IsInfinite()) return 0x0000;
  const uint16_t ecn = report.ecn >= 0 && report.ecn < 4 ? static_cast<uint16_t>(report.ecn) : 0;
  uint16_t ato;
  if (offset < TimeDelta::Zero()) {
    ato = 0x1FFF;
  } else {
    const float units = static_cast<float>(offset.us()) * 1e-6f * 1024.0f;
    ato = units >= 8190.0f ? 0x1FFE : static_cast<uint16_t>(units);
  }
  return static_cast<uint16_t>(0x8000 | (ecn << 13) | ato);
}

TimeDelta DecodeCcFeedbackArrivalOffset(uint16_t word) {
  if ((word & 0x8000) == 0) return TimeDelta::MinusInfinity();
  const uint16_t ato = word & 0x1FFF;
  if (ato == 0x1FFE) return TimeDelta::PlusInfinity();
  if (ato == 0x1FFF) return TimeDelta::MinusInfinity();
  return TimeDelta::Micros(int64_t{ato} * 1000000 / 1024);
}

}  // namespace sorvane::webrtc
