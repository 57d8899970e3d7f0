// The latency window of the statistics panel on a simulated clock.
#include "video_frames/video_latency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brennvale {
namespace {

// Nanoseconds in a millisecond. The statistics take and return times in nanoseconds, while the
// tables below hold milliseconds and are multiplied by this on the way in.
constexpr int64_t kMs = 1'000'000;
using Kind = FramePresentKind;

// Writes a window for a failure message, one group a sample: frame ID, sample time in whole
// milliseconds, latency, and D or R for the kind. A sample of frame 61 at 1040.5 ms starts "{61
// @1040", since the integer division drops the half.
std::string Describe(const std::vector<FrameLatencySample>& window) {
  std::string text;
  for (const FrameLatencySample& s : window) {
    text += "{" + std::to_string(s.frame_id) + " @" + std::to_string(s.sample_time_ns / kMs) + " " +
            std::to_string(s.latency_ms) + (s.kind == Kind::Displayed ? " D} " : " R} ");
  }
  return text;
}

// After every recording: at most 240 samples, none older than a second
// before that recording, one per frame in increasing frame order.
void ExpectBounded(const std::vector<FrameLatencySample>& window, int64_t now_ns, const std::string& where) {
  // A fatal assertion in a helper returns from the helper alone: the calling test records the
  // failure and goes on.
  ASSERT_LE(window.size(), VideoLatencyStats::kWindowSamples) << where;
  for (size_t i = 0; i < window.size(); ++i) {
    // The age is checked on each sample and not just the first, because sample times need not rise
    // with the frame IDs.
    ASSERT_GE(window[i].sample_time_ns, now_ns - VideoLatencyStats::kWindowNs) << where << " sample " << i;
    if (i > 0) {
      // Strictly greater, so a frame with two samples fails here as well as a frame out of order.
      ASSERT_GT(window[i].frame_id, window[i - 1].frame_id) << where << " sample " << i;
    }
  }
}

// How the frames of a long stream reach the window.
enum class Pattern { kRendered, kDisplayed, kRenderedThenDisplayed, kDisplayedTwiceRenderedAfter };

// Drives one object per row through a long stream without reading the average, so the window has
// to stay bounded through the recordings alone. The expected contents are worked out separately
// from the list of recording times.
TEST(VideoLatencyWindowTest, AnHourOfUnreadFramesStaysBounded) {
  const struct Row {
    const char* name;
    int64_t frame_interval_ns;
    Pattern pattern;
  } rows[] = {
      {"60 fps rendered", 16'666'667, Pattern::kRendered},
      {"60 fps displayed", 16'666'667, Pattern::kDisplayed},
      {"60 fps rendered, then displayed", 16'666'667, Pattern::kRenderedThenDisplayed},
      {"60 fps displayed twice, then a late render", 16'666'667, Pattern::kDisplayedTwiceRenderedAfter},
      {"1000 fps rendered", 1'000'000, Pattern::kRendered},
  };
  // Counts recordings, not frames: the pattern with three recordings a frame reaches it after
  // 12,000 frames. It divides by 1, 2 and 3, so each pattern ends exactly on it.
  constexpr int kTimings = 36'000;
  for (const Row& r : rows) {
    // A new object for each row, so frame IDs start again at 1, which the check of the newest
    // frame relies on.
    auto stats = std::make_shared<VideoLatencyStats>();
    // A start well above zero keeps the capture times positive; from zero, the first frame at 1000
    // fps would be captured at -39 ms.
    const int64_t start_ns = 50'000 * kMs;
    int64_t now_ns = start_ns;
    std::vector<int64_t> recorded_ns;  // when each frame got its first sample
    for (int timings = 0; timings < kTimings;) {
      now_ns += r.frame_interval_ns;
      // Captured 40 ms before it arrived, shown 8 ms after.
      const VideoFrameTiming timing = VideoLatencyStats::Issue(stats, now_ns, now_ns - 40 * kMs);
      // 40 ms from capture to arrival and 8 ms more to the screen make the 48 ms expected below.
      const int64_t shown_ns = now_ns + 8 * kMs;
      switch (r.pattern) {
        case Pattern::kRendered:
          stats->RecordFrame(timing, shown_ns, Kind::Rendered);
          ++timings;
          break;
        case Pattern::kDisplayed:
          stats->RecordFrame(timing, shown_ns, Kind::Displayed);
          ++timings;
          break;
        case Pattern::kRenderedThenDisplayed:
          stats->RecordFrame(timing, shown_ns, Kind::Rendered);
          // The display comes 4 ms after the render and has to replace its sample, moving both the
          // time and the latency: 52 ms instead of 48.
          stats->RecordFrame(timing, shown_ns + 4 * kMs, Kind::Displayed);
          timings += 2;
          break;
        case Pattern::kDisplayedTwiceRenderedAfter:
          stats->RecordFrame(timing, shown_ns, Kind::Displayed);
          stats->RecordFrame(timing, shown_ns + 1 * kMs, Kind::Displayed);
          // The late render must neither take over the sample nor turn its kind back to rendered.
          stats->RecordFrame(timing, shown_ns + 2 * kMs, Kind::Rendered);
          timings += 3;
          break;
      }
      // The time that the frame's sample should carry in the end. An upgrade moves it to the
      // display, while a repeated display or a late render leaves it at the first display.
      recorded_ns.push_back(r.pattern == Pattern::kRenderedThenDisplayed ? shown_ns + 4 * kMs : shown_ns);
      // A frame adds up to 3 to the count, so testing for a remainder of exactly 0 could step over
      // it. Accepting 0, 1 and 2 hits at least once in each 997 recordings without copying the
      // window for each frame.
      if (timings % 997 < 3) ExpectBounded(stats->LatencyWindow(), recorded_ns.back(), r.name);
    }
    const std::vector<FrameLatencySample> window = stats->LatencyWindow();
    ExpectBounded(window, recorded_ns.back(), r.name);
    // The newest frames of the last second, at most 240 of them.
    size_t young = 0;
    // A sample exactly one second old still counts. At 60 fps the 59th frame back is 983.3 ms old
    // and the 60th is 20 ns over a second, which leaves 60 samples; at 1000 fps 1001 are young
    // enough and the limit of 240 decides.
    for (int64_t t : recorded_ns) young += t >= recorded_ns.back() - VideoLatencyStats::kWindowNs;
    const size_t expected = std::min(young, VideoLatencyStats::kWindowSamples);
    // Fatal, because the call to back() below needs a window that is not empty.
    ASSERT_EQ(window.size(), expected) << r.name;
    // IDs count up from 1 with each frame issued, so the newest ID equals the number of frames.
    EXPECT_EQ(window.back().frame_id, recorded_ns.size()) << r.name << ": the newest frame is kept";
    const Kind kind = r.pattern == Pattern::kRendered ? Kind::Rendered : Kind::Displayed;
    for (const FrameLatencySample& s : window) {
      EXPECT_EQ(s.kind, kind) << r.name << " frame " << s.frame_id;
      const double latency = r.pattern == Pattern::kRenderedThenDisplayed ? 52 : 48;
      EXPECT_DOUBLE_EQ(s.latency_ms, latency) << r.name << " frame " << s.frame_id;
    }
  }
}

// Frames issued in order with their capture times, then recordings of
// them; the window that results.
TEST(VideoLatencyWindowTest, EachFrameGetsOneSampleThatOnlyADisplayUpgrades) {
  // Marks a frame without a capture time in the table. It is passed to Issue as 0, not as -1 ms.
  constexpr int64_t kNoOrigin = -1;
  // One recording: the frame, when it was shown, and whether it was rendered or displayed. Steps
  // run in the order listed, which need not be the order of the frames.
  struct Step {
    uint64_t frame;  // 1-based, as issued
    int64_t t_ms;
    Kind kind;
  };
  // A sample that must remain. Its latency is the time shown less the capture time: frame 5,
  // captured at 1066 and displayed at 1095, gives 29 ms.
  struct Expected {
    uint64_t frame;
    int64_t t_ms;
    double latency_ms;
    Kind kind;
  };
  // The rows on age turn on the cutoff one second before a recording. An upgrade at 2015 puts it
  // at 1015 and drops the sample at 1010. A recording at 2200 puts it at 1200, so frame 2 at 1100
  // goes though frame 1 ahead of it, at 1500, stays: pruning that stops at the first young sample
  // would fail. A recording that is ignored must not prune, so samples at 1010 and 1020 outlive
  // one at 3000.
  const struct Row {
    const char* name;
    // Frame n was captured at entry n - 1, so the length of the list is also the number of frames
    // issued.
    std::vector<int64_t> origins_ms;
    // A rejected recording must not count as the newest frame: frame 2 at 5001 ms is over the
    // limit, and the older frame 1 can still add its sample of 4500 ms afterwards.
    std::vector<Step> steps;
    std::vector<Expected> window;
  } rows[] = {
      {"a display upgrades the render of the same frame",
       {1000, 1016, 1033, 1050, 1066},
       {{5, 1080, Kind::Rendered}, {5, 1095, Kind::Displayed}},
       {{5, 1095, 29, Kind::Displayed}}},
      {"a second display changes nothing",
       {1000},
       {{1, 1020, Kind::Displayed}, {1, 1040, Kind::Displayed}},
       {{1, 1020, 20, Kind::Displayed}}},
      {"a render never replaces a display",
       {1000},
       {{1, 1020, Kind::Displayed}, {1, 1040, Kind::Rendered}},
       {{1, 1020, 20, Kind::Displayed}}},
      {"an older frame's render after a newer frame adds nothing",
       {1000, 1016, 1033, 1050, 1066, 1083},
       {{6, 1100, Kind::Rendered}, {5, 1110, Kind::Rendered}},
       {{6, 1100, 17, Kind::Rendered}}},
      {"an older frame's first display after a newer frame adds nothing",
       {1000, 1016},
       {{2, 1030, Kind::Rendered}, {1, 1040, Kind::Displayed}},
       {{2, 1030, 14, Kind::Rendered}}},
      {"a display of a pruned frame adds nothing",
       {1000, 1016},
       {{1, 1020, Kind::Rendered}, {2, 2030, Kind::Rendered}, {1, 2040, Kind::Displayed}},
       {{2, 2030, 1014, Kind::Rendered}}},
      {"5000 ms is the longest latency sampled",
       {1000, 1000, 1000},
       {{1, 6000, Kind::Rendered}, {2, 6001, Kind::Rendered}},
       {{1, 6000, 5000, Kind::Rendered}}},
      {"a rejected frame leaves the next frame ID free",
       {1000, 1000},
       {{2, 6001, Kind::Displayed}, {1, 5500, Kind::Displayed}},
       {{1, 5500, 4500, Kind::Displayed}}},
      {"a frame shown before its capture time or without one gives nothing",
       {2000, kNoOrigin, 2000},
       {{1, 1999, Kind::Displayed}, {2, 2010, Kind::Displayed}, {3, 2020, Kind::Displayed}},
       {{3, 2020, 20, Kind::Displayed}}},
      {"a recording that changes nothing prunes nothing",
       {1000, 1016},
       {{1, 1010, Kind::Rendered}, {2, 1020, Kind::Displayed}, {1, 3000, Kind::Rendered}, {2, 3000, Kind::Displayed}},
       {{1, 1010, 10, Kind::Rendered}, {2, 1020, 4, Kind::Displayed}}},
      {"an upgrade prunes what it left behind",
       {1000, 1016},
       {{1, 1010, Kind::Rendered}, {2, 1020, Kind::Rendered}, {2, 2015, Kind::Displayed}},
       {{2, 2015, 999, Kind::Displayed}}},
      {"a young sample ahead of an old one does not shield it",
       {1000, 1000, 1000},
       {{1, 1500, Kind::Rendered}, {2, 1100, Kind::Rendered}, {3, 2200, Kind::Rendered}},
       {{1, 1500, 500, Kind::Rendered}, {3, 2200, 1200, Kind::Rendered}}},
  };
  for (const Row& r : rows) {
    auto stats = std::make_shared<VideoLatencyStats>();
    std::vector<VideoFrameTiming> timings;
    for (int64_t origin_ms : r.origins_ms) {
      // The arrival time is the same for all frames, as the expected latencies run from capture to
      // showing and do not depend on it.
      timings.push_back(VideoLatencyStats::Issue(stats, 1, origin_ms == kNoOrigin ? 0 : origin_ms * kMs));
    }
    // Frames are numbered from 1 and the vector from 0. With at(), a wrong frame number in a row
    // throws instead of reading past the end.
    for (const Step& s : r.steps) stats->RecordFrame(timings.at(s.frame - 1), s.t_ms * kMs, s.kind);
    const std::vector<FrameLatencySample> window = stats->LatencyWindow();
    // The sizes have to match before the loop, which uses one index for both lists.
    ASSERT_EQ(window.size(), r.window.size()) << r.name << ": " << Describe(window);
    for (size_t i = 0; i < window.size(); ++i) {
      EXPECT_EQ(window[i].frame_id, r.window[i].frame) << r.name << ": " << Describe(window);
      EXPECT_EQ(window[i].sample_time_ns, r.window[i].t_ms * kMs) << r.name << ": " << Describe(window);
      EXPECT_DOUBLE_EQ(window[i].latency_ms, r.window[i].latency_ms) << r.name << ": " << Describe(window);
      EXPECT_EQ(window[i].kind, r.window[i].kind) << r.name << ": " << Describe(window);
    }
  }
}

// Tests the limit on the number apart from the limit on age: 300 samples half a millisecond apart
// span 149.5 ms, so none is too old. The first 60 must go, which leaves frames 61 to 300.
TEST(VideoLatencyWindowTest, AtMostTheNewest240SamplesRemain) {
  auto stats = std::make_shared<VideoLatencyStats>();
  for (int i = 0; i < 300; ++i) {
    const VideoFrameTiming timing = VideoLatencyStats::Issue(stats, 1, 1000 * kMs);
    // Multiplied before it is halved, so odd steps keep their half millisecond: i = 1 adds 500,000
    // ns.
    stats->RecordFrame(timing, 1010 * kMs + i * kMs / 2, Kind::Rendered);
  }
  const std::vector<FrameLatencySample> window = stats->LatencyWindow();
  ASSERT_EQ(window.size(), 240u);
  EXPECT_EQ(window.front().frame_id, 61u);
  EXPECT_EQ(window.back().frame_id, 300u);
}

// A token names its object and frame, and can be put together by hand as here. The object must
// compare the frame number with those it has issued.
TEST(VideoLatencyWindowTest, TokensTheObjectNeverIssuedAreIgnored) {
  auto stats = std::make_shared<VideoLatencyStats>();
  const VideoFrameTiming first = VideoLatencyStats::Issue(stats, 1, 1000 * kMs);
  // Were this number accepted, it would become the newest frame, and the real frame 1 would then
  // be dropped as older.
  stats->RecordFrame({stats, 1'000'000, 1, 1000 * kMs}, 1010 * kMs, Kind::Displayed);
  // Zero lies below the first number issued, so a check against the highest number alone would let
  // it through.
  stats->RecordFrame({stats, 0, 1, 1000 * kMs}, 1010 * kMs, Kind::Displayed);
  EXPECT_TRUE(stats->LatencyWindow().empty());
  stats->RecordFrame(first, 1020 * kMs, Kind::Displayed);
  ASSERT_EQ(stats->LatencyWindow().size(), 1u) << "a forged frame ID holds back no real frame";
}

// Tokens outlive a reset, so a frame issued before it can be recorded after it. Such a recording
// must not bring old latencies into the emptied window.
TEST(VideoLatencyWindowTest, AResetDropsFramesStillOnTheirWay) {
  auto stats = std::make_shared<VideoLatencyStats>();
  const VideoFrameTiming shown = VideoLatencyStats::Issue(stats, 1, 1000 * kMs);
  const VideoFrameTiming in_flight = VideoLatencyStats::Issue(stats, 1, 1010 * kMs);
  stats->RecordFrame(shown, 1020 * kMs, Kind::Rendered);
  stats->Reset();
  EXPECT_TRUE(stats->LatencyWindow().empty());
  // Asked at the very time of the dropped sample, so the missing average comes from the reset and
  // not from age.
  EXPECT_FALSE(stats->AverageLatency(1020 * kMs));
  stats->RecordFrame(in_flight, 1030 * kMs, Kind::Displayed);
  // This frame had a sample before the reset; its display must not return as an upgrade of it.
  stats->RecordFrame(shown, 1030 * kMs, Kind::Displayed);
  EXPECT_TRUE(stats->LatencyWindow().empty()) << Describe(stats->LatencyWindow());
  const VideoFrameTiming next = VideoLatencyStats::Issue(stats, 1, 1020 * kMs);
  stats->RecordFrame(next, 1040 * kMs, Kind::Displayed);
  const std::vector<FrameLatencySample> window = stats->LatencyWindow();
  ASSERT_EQ(window.size(), 1u);
  // Compared with the token's own number, so the test holds whether or not a reset starts the
  // numbering again.
  EXPECT_EQ(window[0].frame_id, next.frame_number);
}

// Displayed samples take precedence: with a render of 10 ms and displays of 30 and 50, the mean is
// 40 from two samples, not 30 from three. Renders are averaged when there is nothing else, and
// rendered_only then says so.
TEST(VideoLatencyWindowTest, TheAverageIsOfDisplayedFramesWhenThereAreAny) {
  const struct Row {
    const char* name;
    std::vector<std::pair<double, Kind>> samples;  // latency, kind; all at 1000 ms
    // All samples are taken at 1000 ms, so a query at 2000 still finds them, exactly one second
    // old, and one at 2001 finds none.
    int64_t query_ms;
    bool empty;
    double mean_ms;
    uint64_t count;
    bool rendered_only;
  } rows[] = {
      {"nothing recorded", {}, 1000, true, 0, 0, false},
      {"displayed only", {{10, Kind::Displayed}, {30, Kind::Displayed}}, 1000, false, 20, 2, false},
      {"both kinds", {{10, Kind::Rendered}, {30, Kind::Displayed}, {50, Kind::Displayed}}, 1500, false, 40, 2, false},
      {"rendered only", {{10, Kind::Rendered}, {20, Kind::Rendered}, {60, Kind::Rendered}}, 2000, false, 30, 3, true},
      {"all older than a second", {{10, Kind::Displayed}}, 2001, true, 0, 0, false},
  };
  for (const Row& r : rows) {
    auto stats = std::make_shared<VideoLatencyStats>();
    for (const auto& [latency_ms, kind] : r.samples) {
      const int64_t at_ns = 1000 * kMs;
      // Works back from the latency wanted to a capture time: 10 ms at 1000 ms means captured at
      // 990 ms.
      const VideoFrameTiming timing =
          VideoLatencyStats::Issue(stats, 1, at_ns - int64_t(std::llround(latency_ms * double(kMs))));
      stats->RecordFrame(timing, at_ns, kind);
    }
    const std::optional<VideoLatencyAverage> average = stats->AverageLatency(r.query_ms * kMs);
    ASSERT_EQ(!average, r.empty) << r.name;
    // A row without an average ends here, since the optional must not be read when empty.
    if (!average) continue;
    EXPECT_DOUBLE_EQ(average->mean_ms, r.mean_ms) << r.name;
    EXPECT_EQ(average->samples, r.count) << r.name;
    EXPECT_EQ(average->rendered_only, r.rendered_only) << r.name;
  }
}


// One frame shown before the period's end and one still on its way, then
// what the end did to them, to the counters and to the latency window.
TEST(VideoLatencyPeriodTest, APeriodCountsOnlyItsOwnFramesAndLeavesTheAverageAlone) {
  // kSameState repeats what is already set and must end nothing. The other four close the period
  // that began at 100 ms, and differ in what still counts afterwards.
  enum class End { kSameState, kHidden, kOtherDisplay, kSnapshot, kRestart };
  const struct Row {
    const char* name;
    End end;
    bool period_valid;
    bool counters_kept;    // the counters of the period go on
    // After a restart the frame's display counts in the new period, although its arrival was
    // counted in the old one.
    bool in_flight_counts;  // the frame on its way still counts its stages
    // False where the end also stops the measuring: hiding the window and taking a snapshot.
    bool later_counts;      // a frame issued after the end counts
    // Of these ends, the snapshot alone empties the latency window.
    bool window_kept;
  } rows[] = {
      {"the same state again", End::kSameState, false, true, true, true, true},
      {"the window hidden", End::kHidden, true, false, false, false, true},
      {"another display shown", End::kOtherDisplay, true, false, false, true, true},
      {"a snapshot", End::kSnapshot, true, false, false, false, false},
      {"a restart", End::kRestart, true, false, true, true, true},
  };
  for (const Row& r : rows) {
    auto stats = std::make_shared<VideoLatencyStats>();
    // A new object measures from the start, so it is switched off first; the period under test
    // then begins at 100 ms.
    stats->SetActive(false, 0, 0);
    ASSERT_FALSE(stats->SetActive(true, 0, 100 * kMs).valid) << r.name << ": nothing was measured before";
    const VideoFrameTiming shown = VideoLatencyStats::Issue(stats, 110 * kMs, 100 * kMs);
    MarkFrameStage(shown, kStageReceived, 110 * kMs);
    stats->RecordFrame(shown, 130 * kMs, Kind::Displayed);
    // Captured at 130 and displayed at 160, this frame takes 30 ms like the first one, so the mean
    // is 30 whenever both are in the window.
    const VideoFrameTiming in_flight = VideoLatencyStats::Issue(stats, 140 * kMs, 130 * kMs);
    MarkFrameStage(in_flight, kStageReceived, 140 * kMs);

    VideoLatencyStats::Period period;
    switch (r.end) {
      case End::kSameState: period = stats->SetActive(true, 0, 150 * kMs); break;
      case End::kHidden: period = stats->SetActive(false, 0, 150 * kMs); break;
      case End::kOtherDisplay: period = stats->SetActive(true, 1, 150 * kMs); break;
      case End::kSnapshot: period = stats->TakeSnapshot(150 * kMs); break;
      case End::kRestart: period = stats->RestartPeriod(150 * kMs); break;
    }
    ASSERT_EQ(period.valid, r.period_valid) << r.name;
    if (period.valid) {
      EXPECT_EQ(period.display, 0) << r.name;
      EXPECT_EQ(period.start_ns, 100 * kMs) << r.name;
      EXPECT_EQ(period.end_ns, 150 * kMs) << r.name;
      // Both frames had arrived before the end but one was displayed, so the closed period holds
      // two arrivals, one display and a single latency of 30 ms.
      EXPECT_EQ(period.totals.stage_counts[kStageReceived], 2u) << r.name;
      EXPECT_EQ(period.totals.stage_counts[kStageDisplayed], 1u) << r.name;
      EXPECT_DOUBLE_EQ(period.totals.glass_to_glass.max_ms, 30) << r.name;
    }
    const uint64_t kept = r.counters_kept ? 1 : 0;
    // Where the period was closed, its counters start again from zero; otherwise both arrivals are
    // still there.
    EXPECT_EQ(stats->Read().stage_counts[kStageReceived], 2 * kept) << r.name;

    stats->RecordFrame(in_flight, 160 * kMs, Kind::Displayed);
    const uint64_t in_flight_counted = r.in_flight_counts ? 1 : 0;
    // Gives 2 when nothing ended, 1 after a restart, and 0 after the other three ends.
    EXPECT_EQ(stats->Read().stage_counts[kStageDisplayed], kept + in_flight_counted) << r.name;
    EXPECT_EQ(stats->Read().glass_to_glass.count, kept + in_flight_counted) << r.name;
    // Issued without a capture time: the arrival is counted by itself and adds no latency sample.
    MarkFrameStage(VideoLatencyStats::Issue(stats, 170 * kMs), kStageReceived, 170 * kMs);
    EXPECT_EQ(stats->Read().stage_counts[kStageReceived], 2 * kept + (r.later_counts ? 1 : 0)) << r.name;

    // Shown at 30 ms each: what the user sees does not follow the periods.
    const std::optional<VideoLatencyAverage> average = stats->AverageLatency(170 * kMs);
    if (!r.window_kept) {
      EXPECT_FALSE(average) << r.name << ": " << Describe(stats->LatencyWindow());
      continue;
    }
    ASSERT_TRUE(average) << r.name;
    // Two samples even after hiding or a change of display, where the second frame no longer
    // counted its stages. The window accepts it all the same.
    EXPECT_EQ(average->samples, 2u) << r.name << ": " << Describe(stats->LatencyWindow());
    EXPECT_DOUBLE_EQ(average->mean_ms, 30) << r.name;
  }
}

// A run of changes on one object: each closes the period that ran, with
// its display, start and end, and nothing is reported while none ran.
TEST(VideoLatencyPeriodTest, EachEndReportsThePeriodThatRan) {
  enum class Op { kSetActive, kSnapshot, kRestart };
  // active and display matter for kSetActive alone, and period_display and start_ms just where
  // valid is true. The end needs no column, as it must be the time of the step itself.
  const struct Step {
    Op op;
    bool active;
    int32_t display;
    int64_t t_ms;
    bool valid;
    int32_t period_display;
    int64_t start_ms;
  } steps[] = {
      {Op::kSetActive, false, 0, 50, true, 0, 0},  // a new object measures from its start
      {Op::kSetActive, false, 0, 60, false, 0, 0},
      {Op::kSetActive, true, 0, 100, false, 0, 0},
      {Op::kRestart, false, 0, 150, true, 0, 100},
      {Op::kSetActive, true, 2, 200, true, 0, 150},
      {Op::kSetActive, true, 2, 250, false, 0, 0},
      {Op::kSnapshot, false, 0, 300, true, 2, 200},
      {Op::kSnapshot, false, 0, 350, false, 0, 0},
      {Op::kRestart, false, 0, 380, false, 0, 0},
      {Op::kSetActive, false, 2, 400, false, 0, 0},  // a snapshot leaves it stopped
      {Op::kSetActive, true, 2, 500, false, 0, 0},
      {Op::kSetActive, false, 2, 650, true, 2, 500},
  };
  // One object runs through all the steps, so each row depends on those before it. The restart at
  // 150 closes 100 to 150 and opens a period that the change to display 2 closes at 200, still
  // reported for display 0. The restart at 380 finds measuring stopped and must not start it, so
  // the last period runs from 500 to 650.
  auto stats = std::make_shared<VideoLatencyStats>();
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    const int64_t at_ns = s.t_ms * kMs;
    VideoLatencyStats::Period period;
    switch (s.op) {
      case Op::kSetActive: period = stats->SetActive(s.active, s.display, at_ns); break;
      case Op::kSnapshot: period = stats->TakeSnapshot(at_ns); break;
      case Op::kRestart: period = stats->RestartPeriod(at_ns); break;
    }
    // Fatal, because after one wrong step the state that the later rows assume no longer holds.
    ASSERT_EQ(period.valid, s.valid) << "step " << i;
    if (!period.valid) continue;
    EXPECT_EQ(period.display, s.period_display) << "step " << i;
    EXPECT_EQ(period.start_ns, s.start_ms * kMs) << "step " << i;
    EXPECT_EQ(period.end_ns, at_ns) << "step " << i;
  }
}

}  // namespace
}  // namespace brennvale
