/*
 * Drives IOStatistics through its public interface and checks the record handed to the traffic
 * callback. A test feeds counters or sequence numbers, RunOneInterval forces a report by starting
 * and at once stopping the statistics thread, and the collected record is compared with fixed
 * numbers. The tests do not sit out a real interval, yet bitrates are expected as if the full 1000
 * ms had passed, which keeps the numbers exact. The RTT test needs no thread, because its samples
 * go through a separate accumulator.
 */
#include "common/io_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/testing/log_capture.h"

namespace sorvane {
namespace {

using Stats = IOStatistics::NetTrafficStats;

// Stores reports under a lock, because they arrive on the statistics thread while the test thread
// reads them. The callback captures this, so a collector must outlive the IOStatistics it serves;
// the tests ensure that by declaring it first.
class ReportCollector {
 public:
  IOStatistics::TrafficCallback Callback() {
    return [this](const Stats& stats) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(stats);
    };
  }
  std::vector<Stats> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::vector<Stats> reports_;
};

// One Start/Stop run: Stop interrupts the interval and writes its report.
Stats RunOneInterval(IOStatistics& stats, ReportCollector& collector) {
  // The collector keeps the reports of earlier runs, so the check is for growth by one. It relies
  // on Stop coming within the 1000 ms interval, before a regular report adds another.
  const size_t before = collector.reports().size();
  stats.Start();
  stats.Stop();
  auto reports = collector.reports();
  EXPECT_EQ(reports.size(), before + 1);
  return reports.empty() ? Stats{} : reports.back();
}

// An inbound part takes 12 bytes and an outbound part 8, so the four pairs start 20 bytes apart,
// at 0, 20, 40 and 60, and end at 80.
TEST(IOStatisticsTest, RecordLayoutMatchesTheTrafficRecord) {
  EXPECT_EQ(sizeof(Stats), 80u);
  EXPECT_EQ(offsetof(Stats, video_inbound), 0u);
  EXPECT_EQ(offsetof(Stats, video_outbound), 12u);
  EXPECT_EQ(offsetof(Stats, audio_inbound), 20u);
  EXPECT_EQ(offsetof(Stats, audio_outbound), 32u);
  EXPECT_EQ(offsetof(Stats, data_inbound), 40u);
  EXPECT_EQ(offsetof(Stats, data_outbound), 52u);
  EXPECT_EQ(offsetof(Stats, total_inbound), 60u);
  EXPECT_EQ(offsetof(Stats, total_outbound), 72u);
}

TEST(IOStatisticsTest, BitratesOverTheFullIntervalSaturate) {
  struct Row {
    uint64_t bytes;
    uint32_t expected_bps;
  };
  // The rate is bytes times 8 over one second, so 125000 gives 1000000. 536870911 gives
  // 4294967288, which still fits 32 bits; one byte more would be 2^32 and is held at 4294967295.
  const std::vector<Row> rows = {
      {0, 0},
      {125000, 1000000},
      {536870911, 4294967288u},
      {536870912, 4294967295u},
      {std::numeric_limits<uint64_t>::max() / 2, 4294967295u},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    ReportCollector collector;
    IOStatistics stats(collector.Callback());
    stats.AddVideoInboundBytes(row.bytes);
    EXPECT_EQ(RunOneInterval(stats, collector).video_inbound.bitrate, row.expected_bps);
  }
}

TEST(IOStatisticsTest, EachByteCounterFeedsItsOwnFieldAndTotals) {
  ReportCollector collector;
  IOStatistics stats(collector.Callback());
  // Six different amounts make a swapped counter show up in the wrong field. The inbound total is
  // (1000 + 3000 + 5000) * 8 = 72000.
  stats.AddVideoInboundBytes(1000);
  stats.AddVideoOutboundBytes(2000);
  stats.AddAudioInboundBytes(3000);
  stats.AddAudioOutboundBytes(4000);
  stats.AddDataInboundBytes(5000);
  stats.AddDataOutboundBytes(6000);
  Stats r = RunOneInterval(stats, collector);
  EXPECT_EQ(r.video_inbound.bitrate, 8000u);
  EXPECT_EQ(r.video_outbound.bitrate, 16000u);
  EXPECT_EQ(r.audio_inbound.bitrate, 24000u);
  EXPECT_EQ(r.audio_outbound.bitrate, 32000u);
  EXPECT_EQ(r.data_inbound.bitrate, 40000u);
  EXPECT_EQ(r.data_outbound.bitrate, 48000u);
  EXPECT_EQ(r.total_inbound.bitrate, 72000u);
  EXPECT_EQ(r.total_outbound.bitrate, 96000u);

  // Byte counters restart with every report.
  r = RunOneInterval(stats, collector);
  EXPECT_EQ(r.total_inbound.bitrate, 0u);
  EXPECT_EQ(r.total_outbound.bitrate, 0u);

  // The total saturates instead of wrapping.
  stats.AddVideoInboundBytes(536870911);
  // Neither kind saturates alone: 4294967288 + 8000 passes the 32-bit limit only in the sum, which
  // would wrap to 7992.
  stats.AddAudioInboundBytes(1000);
  EXPECT_EQ(RunOneInterval(stats, collector).total_inbound.bitrate, 4294967295u);
}

TEST(IOStatisticsTest, LossFractionFromSequenceNumbers) {
  struct Row {
    const char* name;
    std::vector<std::vector<uint16_t>> intervals;  // sequences fed before each report
    float expected_last_loss;
  };
  // The expected values fit lost / (last - previous report's last - 1), with 0 as the base of the
  // first report. For 100 then 102, 110 that is 1 + 7 lost out of 110 - 100 - 1 = 9. A 0 on the
  // wire equals the "none yet" mark, so the 1 after it counts no gap.
  const std::vector<Row> rows = {
      {"two missing of four expected", {{1, 2, 5}}, 0.5f},
      {"late packet lowers the lost count", {{1, 2, 5, 3}}, 0.25f},
      {"duplicates are ignored", {{1, 2, 2, 3}}, 0.0f},
      {"no packets", {{}}, 0.0f},
      {"wrap skipping 0 loses one", {{65534}, {65535, 1}}, 0.5f},
      {"received 0 resets the tracker", {{65534}, {65535, 0, 1}}, 0.0f},
      {"previous report's sequence is the base", {{100}, {103}}, 1.0f},
      {"gaps in the second interval", {{100}, {102, 110}}, 8.0f / 9.0f},
      {"loss is capped at one", {{30000, 60000, 24464}}, 1.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReportCollector collector;
    IOStatistics stats(collector.Callback());
    Stats r{};
    // One object serves all intervals of a row, since the base sequence carries over between
    // reports; r ends up holding the last report.
    for (const auto& interval : row.intervals) {
      for (uint16_t seq : interval) stats.TrackVideoSequence(seq);
      r = RunOneInterval(stats, collector);
    }
    EXPECT_FLOAT_EQ(r.video_inbound.loss_rate, row.expected_last_loss);
  }
}

TEST(IOStatisticsTest, LossIsTrackedPerKindAndSummed) {
  ReportCollector collector;
  IOStatistics stats(collector.Callback());
  for (uint16_t seq : {1, 2, 5}) stats.TrackVideoSequence(seq);  // 0.5
  for (uint16_t seq : {1, 5}) stats.TrackAudioSequence(seq);     // 3 of 4
  for (uint16_t seq : {1, 2, 3}) stats.TrackDataSequence(seq);   // none
  Stats r = RunOneInterval(stats, collector);
  EXPECT_FLOAT_EQ(r.video_inbound.loss_rate, 0.5f);
  EXPECT_FLOAT_EQ(r.audio_inbound.loss_rate, 0.75f);
  EXPECT_FLOAT_EQ(r.data_inbound.loss_rate, 0.0f);
  // The total is the plain sum 0.5 + 0.75 + 0, not an average, which is why it can exceed one.
  EXPECT_FLOAT_EQ(r.total_inbound.loss_rate, 1.25f);
  // Lost counters restart with every report.
  stats.TrackVideoSequence(6);
  EXPECT_FLOAT_EQ(RunOneInterval(stats, collector).video_inbound.loss_rate, 0.0f);
}

TEST(IOStatisticsTest, PacketCountersAreCumulative) {
  ReportCollector collector;
  IOStatistics stats(collector.Callback());
  for (int i = 0; i < 3; ++i) stats.CountVideoInboundPacket();
  stats.CountAudioInboundPacket();
  stats.CountDataInboundPacket();
  stats.CountAudioOutboundPacket();
  stats.CountDataOutboundPacket();
  stats.CountDataOutboundPacket();
  Stats r = RunOneInterval(stats, collector);
  EXPECT_EQ(r.video_inbound.packets, 3u);
  EXPECT_EQ(r.audio_inbound.packets, 1u);
  EXPECT_EQ(r.data_inbound.packets, 1u);
  EXPECT_EQ(r.total_inbound.packets, 5u);
  EXPECT_EQ(r.video_outbound.packets, 0u);  // nothing feeds it
  EXPECT_EQ(r.audio_outbound.packets, 1u);
  EXPECT_EQ(r.data_outbound.packets, 2u);
  EXPECT_EQ(r.total_outbound.packets, 3u);
  stats.CountVideoInboundPacket();
  r = RunOneInterval(stats, collector);
  EXPECT_EQ(r.video_inbound.packets, 4u);
  EXPECT_EQ(r.total_inbound.packets, 6u);
}

TEST(IOStatisticsTest, AverageRttOfValidSamples) {
  // The thread is never started here, so the null callback is not called.
  IOStatistics stats(nullptr);
  EXPECT_FALSE(stats.TakeAverageRtt().has_value());
  // Only 10 and 30 are accepted, giving a mean of 20; a single accepted infinity or NaN would
  // spoil the sum.
  for (double sample : {10.0, 30.0, 2500.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    stats.AddRttSample(sample);
  }
  auto average = stats.TakeAverageRtt();
  ASSERT_TRUE(average.has_value());
  EXPECT_DOUBLE_EQ(*average, 20.0);
  EXPECT_FALSE(stats.TakeAverageRtt().has_value()) << "taking resets the accumulator";
  // Both limits are inclusive: (0 + 2000) / 2 = 1000. Dropping either sample would give 2000 or 0
  // instead.
  stats.AddRttSample(0.0);
  stats.AddRttSample(2000.0);
  EXPECT_DOUBLE_EQ(stats.TakeAverageRtt().value_or(-1), 1000.0);
}

TEST(IOStatisticsTest, StartStopLifecycle) {
  ReportCollector collector;
  IOStatistics stats(collector.Callback());
  stats.Stop();  // never started
  EXPECT_TRUE(collector.reports().empty());
  stats.Start();
  stats.Start();  // already running
  stats.Stop();
  stats.Stop();
  EXPECT_EQ(collector.reports().size(), 1u);
  stats.Start();  // may run again
  stats.Stop();
  EXPECT_EQ(collector.reports().size(), 2u);
}

TEST(IOStatisticsTest, ThrowingCallbackIsLogged) {
  LogCapture capture;
  int calls = 0;
  IOStatistics stats([&](const Stats&) {
    ++calls;
    throw std::runtime_error("transport gone");
  });
  stats.Start();
  stats.Stop();
  // A second run shows that the exception neither ended the process nor left the object unable to
  // start again.
  stats.Start();
  stats.Stop();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(capture.WaitFor("Traffic statistics callback threw exception: transport gone"));
}

}  // namespace
}  // namespace sorvane
