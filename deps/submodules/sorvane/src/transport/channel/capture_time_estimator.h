#pragma once

// Maps a received frame's RTP timestamp to the local monotonic time at which
// the sender captured it, from the sender's reports (RTP time against its
// wall clock) and measured offsets between that wall clock and ours.

#include <cstdint>
#include <deque>
#include <optional>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace sorvane {

class CaptureTimeEstimator {
 public:
  static constexpr size_t kMaxSenderReports = 20;
  static constexpr size_t kMaxClockOffsets = 8;
  static constexpr int64_t kWindowUs = 5'000'000;
  static constexpr int64_t kMaxUncertaintyUs = 2'000'000;

  void AddSenderReportSample(uint32_t rtp_ts, int64_t sender_unix_us, int64_t local_us);
  void AddClockOffsetSample(int64_t offset_us, int64_t uncertainty_us, int64_t local_us);
  void ResetClockOffsets();
  void Reset();
  std::optional<int64_t> Estimate(uint32_t rtp_ts, int64_t now_us);

  size_t sender_report_count();
  size_t clock_offset_count();

 private:
  struct SenderReportSample {
    uint32_t rtp_ts;
    int64_t sender_unix_us;
    int64_t local_us;
  };
  struct ClockOffsetSample {
    int64_t offset_us;
    int64_t uncertainty_us;
    int64_t local_us;
  };

  Mutex mutex_;
  std::deque<SenderReportSample> reports_ GUARDED_BY(mutex_);
  std::deque<ClockOffsetSample> offsets_ GUARDED_BY(mutex_);
};

}  // namespace sorvane
