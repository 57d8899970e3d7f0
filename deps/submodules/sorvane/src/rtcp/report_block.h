#pragma once

// One RFC 3550 reception report block (24 bytes on the wire) plus what the
// receive side records about it.

#include <cstddef>
#include <cstdint>

namespace sorvane {

struct ReportBlock {
  static constexpr size_t kLength = 24;
  static constexpr int32_t kMaxCumulativeLost = 0x7FFFFF;
  static constexpr int32_t kMinCumulativeLost = -0x800000;

  size_t Write(uint8_t* out) const;
  size_t Read(const uint8_t* in);
  void SetFromReceived(uint32_t reporter, const ReportBlock& parsed, int64_t report_time_unix_us,
                       int64_t local_receive_time_us);
  void AddRttSample(int64_t rtt_ms);
  // False (value unchanged) when it does not fit the 24-bit field.
  bool SetCumulativeLost(int32_t lost);

  uint32_t reporter_ssrc = 0;
  uint32_t source_ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;
  uint32_t extended_highest_sequence_number = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
  int64_t report_time_us = 0;
  int64_t local_receive_time_us = 0;
  int64_t last_rtt_ms = 0;
  int64_t rtt_sum_ms = 0;
  int64_t rtt_count = 0;
};

}  // namespace sorvane
