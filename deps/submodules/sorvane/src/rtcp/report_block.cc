/*
 * Moves a report block to and from its 24 wire bytes and maintains the local record kept beside
 * it. Write and Read check no bounds, so the caller must provide kLength bytes; they leave the
 * reporter, time and RTT fields alone.
 */
#include "rtcp/report_block.h"

#include "common/logger.h"
#include "rtcp/byte_io.h"

namespace sorvane {

size_t ReportBlock::Write(uint8_t* out) const {
  rtcp_io::WriteU32(out, source_ssrc);
  out[4] = fraction_lost;
  // The mask keeps the low 24 bits of the two's complement value, so -1 goes out as ff ff ff and
  // Read restores it.
  rtcp_io::WriteU24(out + 5, static_cast<uint32_t>(cumulative_lost) & 0xFFFFFF);
  rtcp_io::WriteU32(out + 8, extended_highest_sequence_number);
  rtcp_io::WriteU32(out + 12, jitter);
  rtcp_io::WriteU32(out + 16, last_sr);
  rtcp_io::WriteU32(out + 20, delay_since_last_sr);
  return kLength;
}

size_t ReportBlock::Read(const uint8_t* in) {
  source_ssrc = rtcp_io::ReadU32(in);
  fraction_lost = in[4];
  uint32_t lost = rtcp_io::ReadU24(in + 5);
  if (lost & 0x800000) lost |= 0xFF000000;  // sign-extend the 24-bit field
  cumulative_lost = static_cast<int32_t>(lost);
  extended_highest_sequence_number = rtcp_io::ReadU32(in + 8);
  jitter = rtcp_io::ReadU32(in + 12);
  last_sr = rtcp_io::ReadU32(in + 16);
  delay_since_last_sr = rtcp_io::ReadU32(in + 20);
  return kLength;
}

// Copies neither last_sr nor delay_since_last_sr, and leaves the RTT totals alone, so they survive
// repeated reports.
void ReportBlock::SetFromReceived(uint32_t reporter, const ReportBlock& parsed, int64_t report_time_unix_us,
                                  int64_t local_receive_time) {
  reporter_ssrc = reporter;
  source_ssrc = parsed.source_ssrc;
  fraction_lost = parsed.fraction_lost;
  cumulative_lost = parsed.cumulative_lost;
  extended_highest_sequence_number = parsed.extended_highest_sequence_number;
  jitter = parsed.jitter;
  report_time_us = report_time_unix_us;
  local_receive_time_us = local_receive_time;
}

void ReportBlock::AddRttSample(int64_t rtt_ms) {
  last_rtt_ms = rtt_ms;
  // Sum and count together give the mean; the count is 0 until a first sample, so check it before
  // dividing.
  rtt_sum_ms += rtt_ms;
  rtt_count += 1;
}

bool ReportBlock::SetCumulativeLost(int32_t lost) {
  if (lost < kMinCumulativeLost || lost > kMaxCumulativeLost) {
    SV_LOG_WARN("Cumulative lost is too big to fit into Report Block");
    return false;
  }
  cumulative_lost = lost;
  return true;
}

}  // namespace sorvane
