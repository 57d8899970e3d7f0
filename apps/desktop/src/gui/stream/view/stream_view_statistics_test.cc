/*
 * Runs the once-a-second statistics pass against fixture views, with the pass's time handed in as
 * t0 plus offsets while pictures carry real steady-clock capture times. A test shows a window,
 * puts pictures into its session, runs the presentation pass, then calls the count or the panel
 * sync and reads the window's texts, the tracker or the session's latency counters. One statistics
 * record is carried through the calls of a test, so the order and spacing of those calls decide
 * what falls into which second.
 */
#include "gui/stream/view/stream_view_statistics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "gui/stream/statistics_format.h"
#include "gui/stream/view/stream_view_upkeep.h"
#include "gui/stream/view/testing/stream_view_fixture.h"
#include "i18n/translation.h"
#include "video_frames/video_latency.h"

namespace brennvale::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StreamViewStatisticsTest : public testing::StreamViewFixture {
 public:
  // Binding gives the presenter its window, and showing it puts the view on screen, which both the
  // presentation pass and the statistics periods depend on.
  StreamView& Shown(const std::string& id) {
    StreamView& v = AddView(id);
    v.core.presenter.Bind(v.window(), [] {});
    v.window()->window().show();
    return v;
  }

  // A new 64x32 picture the host captured `age` ago (unknown when zero),
  // then the presentation pass.
  void PresentFrame(StreamView& v, Clock::duration age) {
    {
      // The lock covers only the writing of the session's frame fields. The block ends before the
      // presentation pass below, which is then free to take the mutex itself.
      gui_detail::RemoteSession& s = v.session();
      std::lock_guard lock(s.video_mutex);
      // 3072 bytes for 64x32: 2048 of luma and 1024 of chroma at half resolution each way, all
      // mid-grey.
      s.latest_frame = std::make_shared<std::vector<uint8_t>>(64 * 32 * 3 / 2, 128);
      s.latest_frame_size[0] = 64;
      s.latest_frame_size[1] = 32;
      // A higher count is what makes this a new picture. Raising view_refresh alone, as the redraw
      // test does, gives a pass that adds nothing to the shown rate.
      ++s.frames_received;
      s.latest_frame_arrival = Clock::now();
      // Read once, so that arrival and capture are measured from the same instant: an age of 40 ms
      // gives a capture 40,000,000 ns before now_ns, and a zero age passes 0 for an unknown
      // capture time.
      const int64_t now_ns = SteadyNowNs();
      const int64_t capture_ns =
          age == Clock::duration{} ? 0 : now_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
      s.latest_frame_timing = VideoLatencyStats::Issue(s.video_latency, now_ns, capture_ns);
    }
    v.session().view_refresh.store(true);
    PresentPendingFrames(views);
  }

  // Counts presentation passes rather than pictures, under the tracker's own lock; a redraw of an
  // old picture adds one too.
  static uint64_t Samples(StreamView& v) {
    std::lock_guard lock(v.core.tracker.lock);
    return v.core.tracker.samples;
  }

  // Googletest builds a new fixture for each test, so every test starts with no second counted and
  // no period closed.
  StreamViewStatistics stats;
};

TEST_F(StreamViewStatisticsTest, TheOpenPanelShowsRatesTrafficLatencyAndRoundTrip) {
  StreamView& v = Shown("123456789");
  gui_detail::RemoteSession& s = v.session();
  const Clock::time_point t0 = Clock::now();
  // This first pass opens the presentation period before any picture exists, so that all 30
  // pictures below fall inside it.
  SyncStreamViewStatistics(v, stats, 1, t0);
  for (int i = 0; i < 30; ++i) {
    PresentFrame(v, 40ms);
    s.video_stats.OnFrame(64, 32, Clock::now());
  }
  ASSERT_EQ(Samples(v), 30u) << "the shown window's period counts its presentations";

  SorvaneNetTrafficStats report{};
  report.video.inbound_bitrate_bps = 2'000'000;
  report.srtp_ready = 1;
  report.rtt_ms = 12;
  std::strcpy(report.local_endpoint, "10.0.0.1:5000");
  std::strcpy(report.remote_endpoint, "10.0.0.2:6000");
  s.traffic_record.Update(report);
  s.net_stats.Update(report);
  s.traversal_mode.store(0);
  v.window()->set_stats_visible(true);
  // A full second after the first pass, so this one counts: 30 new pictures since t0 give the rate
  // "30", and the open panel gets its texts in the same call.
  SyncStreamViewStatistics(v, stats, 1, t0 + 1s);

  ui::StreamWindow& w = *v.window();
  EXPECT_EQ(w.get_stats_display_fps_text(), "30");
  EXPECT_EQ(w.get_stats_resolution_text(), FormatResolution(64, 32));
  EXPECT_EQ(w.get_stats_mode_text(), LocalizeText("connection_mode_direct", 1));
  EXPECT_EQ(w.get_stats_remote_endpoint_text(), "10.0.0.2:6000");
  EXPECT_EQ(w.get_stats_rtt_text(), "12 ms");
  EXPECT_TRUE(w.get_stats_encryption_enabled());
  const std::vector<ui::NetworkStatsRow> rows = w.get_stats_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(std::string(rows[0].incoming), FormatBitrate(2'000'000));
  const std::string latency = w.get_stats_video_latency_text();
  ASSERT_NE(latency, "—");
  // Only a lower bound can be checked. The time between stamping a picture and showing it adds to
  // the 40 ms, and a busy machine makes it longer.
  EXPECT_GE(std::stoi(latency), 40) << "each picture was captured 40 ms before it was shown: " << latency;

  // Within the same second nothing is counted again.
  PresentFrame(v, 40ms);
  // Half a second after the last count at t0 + 1s, so the picture just shown must wait for the
  // next second and the text keeps its value.
  SyncStreamViewStatistics(v, stats, 1, t0 + 1500ms);
  EXPECT_EQ(w.get_stats_display_fps_text(), "30");
}

// Closed, the panel's texts still follow the session, with latency and
// round trip blank; its traffic rows, whose new model would have the whole
// window drawn again, wait for the pass that opens it.
TEST_F(StreamViewStatisticsTest, AClosedPanelFollowsTheSessionAndItsRowsCatchUpWhenItOpens) {
  StreamView& v = Shown("123456789");
  gui_detail::RemoteSession& s = v.session();
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 3; ++i) PresentFrame(v, 40ms);
  SorvaneNetTrafficStats report{};
  report.video.inbound_bitrate_bps = 2'000'000;
  report.rtt_ms = 12;
  s.traffic_record.Update(report);
  s.net_stats.Update(report);
  s.video_stats.OnFrame(64, 32, Clock::now());
  v.window()->set_stats_visible(true);
  SyncStreamViewStatistics(v, stats, 1, t0 + 1s);
  ui::StreamWindow& w = *v.window();
  ASSERT_EQ(w.get_stats_rtt_text(), "12 ms");
  ASSERT_NE(w.get_stats_video_latency_text(), "—");

  w.set_stats_visible(false);
  report.video.inbound_bitrate_bps = 500'000;
  // The traffic record alone gets the new bitrate, from 2,000,000 to 500,000, so a row that still
  // shows the old one proves the rows were not rewritten.
  s.traffic_record.Update(report);
  s.video_stats.OnFrame(128, 64, Clock::now());
  // 200 ms after the open pass. The closed panel blanks round trip and latency and takes over the
  // new 128x64 size, but leaves the row model as it was.
  SyncStreamViewStatistics(v, stats, 1, t0 + 1200ms);
  EXPECT_EQ(w.get_stats_rtt_text(), "—");
  EXPECT_EQ(w.get_stats_video_latency_text(), "—");
  std::vector<ui::NetworkStatsRow> rows = w.get_stats_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(std::string(rows[0].incoming), FormatBitrate(2'000'000)) << "the rows wait while closed";
  EXPECT_EQ(w.get_stats_resolution_text(), FormatResolution(128, 64));

  w.set_stats_visible(true);
  // Only 10 ms after the closed pass and 210 ms after the last count: opening the panel writes the
  // rows at once, without waiting for a second to end.
  SyncStreamViewStatistics(v, stats, 1, t0 + 1210ms);
  rows = w.get_stats_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(std::string(rows[0].incoming), FormatBitrate(500'000)) << "the pass that opens it writes them";
}

TEST_F(StreamViewStatisticsTest, PicturesWithoutACaptureTimeGiveNoLatency) {
  StreamView& v = Shown("123456789");
  const Clock::time_point t0 = Clock::now();
  SyncStreamViewStatistics(v, stats, 1, t0);
  // A zero age makes PresentFrame pass a capture time of 0, so each picture is shown and sampled
  // but has no start to measure a latency from.
  for (int i = 0; i < 5; ++i) PresentFrame(v, Clock::duration{});
  ASSERT_EQ(Samples(v), 5u) << "the pictures were still presented";
  v.window()->set_stats_visible(true);
  SyncStreamViewStatistics(v, stats, 1, t0 + 1s);
  EXPECT_EQ(v.window()->get_stats_video_latency_text(), "—");
}

// The panel stays closed for the whole session: nothing reads the latency,
// and the window still keeps only its newest frames.
TEST_F(StreamViewStatisticsTest, AClosedPanelLeavesTheLatencyWindowBounded) {
  StreamView& v = Shown("123456789");
  const Clock::time_point t0 = Clock::now();
  SyncStreamViewStatistics(v, stats, 1, t0);
  // The time handed in stays at t0, so no second ends and the presentation period keeps all 300
  // samples. The latency window has to stay bounded while frames are added, with no reader to trim
  // it.
  for (int i = 0; i < 300; ++i) {
    PresentFrame(v, 30ms);
    SyncStreamViewStatistics(v, stats, 1, t0);
  }
  ASSERT_EQ(Samples(v), 300u);
  const std::vector<FrameLatencySample> window = v.session().video_latency->LatencyWindow();
  ASSERT_FALSE(window.empty()) << "the presented frames were sampled";
  EXPECT_LE(window.size(), VideoLatencyStats::kWindowSamples);
  // The samples run from oldest to newest, and the age limit is measured back from the newest
  // sample, not from the present time, so a slow test run does not matter.
  EXPECT_GE(window.front().sample_time_ns, window.back().sample_time_ns - VideoLatencyStats::kWindowNs);
}

TEST_F(StreamViewStatisticsTest, AMinimisedWindowCountsNoPresentationsAndClosesItsPeriod) {
  StreamView& v = Shown("123456789");
  const Clock::time_point t0 = Clock::now();
  SyncStreamViewStatistics(v, stats, 1, t0);
  for (int i = 0; i < 10; ++i) PresentFrame(v, 5ms);
  v.window()->window().set_minimized(true);
  // The ten pictures were shown before the window was minimised, so they still count for this
  // second, and the period that held them is handed back.
  const std::optional<PresentationPeriod> closed = CountPresentedFrames(v, stats, t0 + 1s);
  ASSERT_TRUE(closed) << "leaving the screen closes the period";
  EXPECT_EQ(closed->samples, 10u);
  EXPECT_EQ(stats.presented_fps, 10u);

  v.window()->window().set_minimized(false);
  v.session().selected_display.store(1);
  // A sample offered while no period is open. It must not turn up in a later report, even though
  // the display changed and the window is back on screen.
  v.core.tracker.CountSample(std::nullopt, 0);
  EXPECT_FALSE(CountPresentedFrames(v, stats, t0 + 2s)) << "the minimised period is not reported";
  EXPECT_EQ(stats.presented_fps, 0u) << "nothing counted while minimised";
}

// The shown rate counts new frames: passes that only redraw the same
// picture (an overlay changed, a redraw was asked for) add none.
TEST_F(StreamViewStatisticsTest, TheShownRateCountsNewFramesNotRedraws) {
  StreamView& v = Shown("123456789");
  const Clock::time_point t0 = Clock::now();
  SyncStreamViewStatistics(v, stats, 1, t0);
  // Each round makes two passes, one for a new picture and one for a bare redraw: ten samples, but
  // five frames in the shown rate.
  for (int i = 0; i < 5; ++i) {
    PresentFrame(v, 5ms);
    v.session().view_refresh.store(true);
    PresentPendingFrames(views);
  }
  ASSERT_EQ(Samples(v), 10u) << "ten presentation passes";
  CountPresentedFrames(v, stats, t0 + 1s);
  EXPECT_EQ(stats.presented_fps, 5u);
}

// The presentation pass's wait counts only in the windows on screen.
TEST_F(StreamViewStatisticsTest, APresentationWaitCountsInTheShownWindowsOnly) {
  StreamView& shown = Shown("111111111");
  StreamView& hidden = AddView("222222222");
  for (StreamView* v : {&shown, &hidden}) {
    std::lock_guard lock(v->core.tracker.lock);
    // Both trackers are set collecting by hand, so that visibility alone decides which of them
    // counts the wait.
    v->core.tracker.active = true;
  }
  CountPresentationWait(views, 3.5);
  // A wait that is not a number has to be dropped whole: the callback count stays at 1, and adding
  // it would turn the sum of 3.5 into NaN.
  CountPresentationWait(views, std::numeric_limits<double>::quiet_NaN());
  std::lock_guard a(shown.core.tracker.lock), b(hidden.core.tracker.lock);
  EXPECT_EQ(shown.core.tracker.scheduler_callbacks, 1u);
  EXPECT_DOUBLE_EQ(shown.core.tracker.scheduler_lateness_sum_ms, 3.5);
  EXPECT_EQ(hidden.core.tracker.scheduler_callbacks, 0u);
}

// Once a second the session's latency period follows the window: it
// measures while the connected session's window is on screen, starts again
// when the shown display changes and every five seconds. Each row's frame
// arrives after its pass.
TEST_F(StreamViewStatisticsTest, TheLatencyPeriodMeasuresWhileTheConnectedWindowIsShown) {
  StreamView& v = Shown("123456789");
  gui_detail::RemoteSession& s = v.session();
  // Arrivals add up within a period and start from zero in a new one. The second row reads 2
  // because its period carried on from the first; the fifth reads 1 where a period carried on from
  // the fourth would read 2.
  const struct Row {
    const char* name;
    int64_t at_ms;
    bool minimised;
    bool connected;
    int32_t display;
    uint64_t arrivals;  // counted in the period after the row's frame
  } rows[] = {
      {"shown", 0, false, true, 0, 1},
      {"still shown", 1000, false, true, 0, 2},
      {"minimised", 2000, true, true, 0, 0},
      {"shown again on another display", 3000, false, true, 1, 1},
      {"five seconds after the last restart", 5000, false, true, 1, 1},
      {"disconnected", 6000, false, false, 1, 0},
  };
  const Clock::time_point t0 = Clock::now();
  for (const Row& r : rows) {
    v.window()->window().set_minimized(r.minimised);
    s.connected.store(r.connected);
    s.status.store(r.connected ? 1 : 3);
    s.selected_display.store(r.display);
    const Clock::time_point at = t0 + std::chrono::milliseconds(r.at_ms);
    CountPresentedFrames(v, stats, at);
    // One nanosecond after the pass, so the frame falls into the period that this row's pass left
    // running.
    const int64_t arrival_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() + 1;
    MarkFrameStage(VideoLatencyStats::Issue(s.video_latency, arrival_ns), kStageReceived, arrival_ns);
    EXPECT_EQ(s.video_latency->Read().stage_counts[kStageReceived], r.arrivals) << r.name;
  }
}

// A shown, connected window whose host was paused through a preview request
// (0 fps) is not measured; one the requests cannot pause always is.
TEST_F(StreamViewStatisticsTest, TheLatencyPeriodSkipsAHostPausedByItsPreviewRequest) {
  StreamView& v = Shown("123456789");
  gui_detail::RemoteSession& s = v.session();
  // The first row also has 0 fps, but without preview support that value is ignored. Measured and
  // paused rows alternate, so each 1 belongs to a period begun by its own row.
  const struct Row {
    const char* name;
    bool preview_host;
    int32_t last_preview_fps;
    uint64_t arrivals;
  } rows[] = {
      {"host without preview requests", false, 0, 1},
      {"paused to 0 fps", true, 0, 0},
      {"previewing at 15 fps", true, 15, 1},
      {"paused again", true, 0, 0},
      {"back at full rate", true, 60, 1},
  };
  const Clock::time_point t0 = Clock::now();
  int64_t at_ms = 0;
  for (const Row& r : rows) {
    s.supports_larvion_preview.store(r.preview_host);
    s.last_preview_fps.store(r.last_preview_fps);
    const Clock::time_point at = t0 + std::chrono::milliseconds(at_ms);
    // The count acts at most once a second, so the rows are a second apart for each to take
    // effect.
    at_ms += 1000;
    CountPresentedFrames(v, stats, at);
    const int64_t arrival_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() + 1;
    MarkFrameStage(VideoLatencyStats::Issue(s.video_latency, arrival_ns), kStageReceived, arrival_ns);
    EXPECT_EQ(s.video_latency->Read().stage_counts[kStageReceived], r.arrivals) << r.name;
  }
}

}  // namespace
}  // namespace brennvale::app
