#pragma once

// Round trips between native peers measured with RTCP extended reports
// (RRTR out, DLRR back), and the traffic record given to the application.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "common/io_statistics.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "rtc/sorvane.h"

namespace sorvane {

inline constexpr size_t kRrtrPacketSize = 20;
inline constexpr size_t kDlrrReportSize = 36;
inline constexpr size_t kRrtrHistoryLimit = 8;

struct DlrrSubBlock {
  uint32_t ssrc = 0;
  uint32_t last_rr = 0;
  uint32_t delay = 0;  // 1/65536 s
};

struct ExtendedReport {
  uint32_t sender_ssrc = 0;
  std::optional<uint64_t> rrtr_ntp;
  std::vector<DlrrSubBlock> dlrr;
};

std::array<uint8_t, kRrtrPacketSize> BuildRrtrPacket(uint32_t sender_ssrc, uint64_t ntp);
// The XR payload after the common header; nothing when malformed.
std::optional<ExtendedReport> ParseExtendedReport(const uint8_t* payload, size_t length);
// 36 bytes, or 24 without the trailing RRTR block when `current_ntp` is 0.
std::vector<uint8_t> BuildDlrrReport(uint32_t local_ssrc, uint32_t peer_ssrc, uint64_t received_ntp,
                                     int64_t delay_us, uint64_t current_ntp);

// The RRTRs sent and not yet answered, oldest first.
class RrtrHistory {
 public:
  void Record(uint64_t ntp, int64_t send_time_us);
  void Clear();
  size_t size() const;
  // Round trip in microseconds for a DLRR that answers one of our RRTRs; the
  // entry is used up, so a repeated answer yields nothing.
  std::optional<int64_t> ComputeRoundTrip(const DlrrSubBlock& block, uint32_t local_ssrc, int64_t receipt_us);

 private:
  struct Entry {
    uint32_t compact_ntp;
    int64_t send_time_us;
  };
  mutable Mutex mutex_;
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
};

// Copies at most size - 1 characters and always terminates.
void WriteRecordText(char* field, size_t size, std::string_view text);

// A fresh record: the interval's counters, the SRTP state and the round trip.
SorvaneNetTrafficStats MakeTrafficRecord(const IOStatistics::NetTrafficStats& traffic, bool srtp_ready,
                                         std::optional<double> rtt_ms);

}  // namespace sorvane
