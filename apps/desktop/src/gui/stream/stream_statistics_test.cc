// The statistics panel on a stream window kept in memory, on a fake clock.
#include "gui/stream/stream_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "gui/ui_runtime/memory_backend.h"
#include "i18n/translation.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The rates sit on both sides of each change of unit, where 999999 must stay in kbps. The losses
// cover the 1% threshold from below and exactly on it, rounding (0.126 to 13%) and a ratio above
// 1.
TEST(StatsTextTest, BitrateLossAndResolution) {
  const struct {
    uint32_t bps;
    const char* text;
  } rates[] = {{0, "0 bps"}, {999, "999 bps"}, {1000, "1 kbps"}, {999999, "999 kbps"}, {1000000, "1.0 Mbps"},
               {12345678, "12.3 Mbps"}};
  for (const auto& r : rates) EXPECT_EQ(FormatBitrate(r.bps), r.text) << r.bps;
  const struct {
    float ratio;
    const char* text;
  } losses[] = {{0.004f, "0%"}, {0.126f, "13%"}, {0.01f, "1%"}, {0, "0%"}, {2.5f, "250%"}};
  for (const auto& l : losses) EXPECT_EQ(FormatLoss(l.ratio), l.text) << l.ratio;
  EXPECT_EQ(FormatResolution(1920, 1080), "1920 \u00D7 1080");
}

TEST(TrafficStatsRecordTest, SnapshotsCutTheTexts) {
  SorvaneNetTrafficStats report{};
  report.video.inbound_bitrate_bps = 5000000;
  report.total.inbound_loss_rate = 0.2f;
  report.srtp_ready = 1;
  // With no terminator in the field, a plain C-string copy would read on into whatever follows it.
  // The snapshot has to stop by itself, at 127 characters.
  std::memset(report.video_encoder_names, 'e', sizeof report.video_encoder_names);  // unterminated
  std::strcpy(report.local_endpoint, "10.0.0.1:5000");
  TrafficStatsRecord record;
  record.Update(report);
  record.SetHostCodec("H.264 (hardware)", "Display2");
  const TrafficStatsSnapshot s = record.SnapshotTrafficStats();
  EXPECT_EQ(s.video.inbound_bps, 5000000u);
  EXPECT_FLOAT_EQ(s.total.loss, 0.2f);
  EXPECT_TRUE(s.encrypted);
  EXPECT_EQ(s.encoder_names, std::string(127, 'e'));
  EXPECT_EQ(s.local_address, "10.0.0.1:5000");
  EXPECT_EQ(record.SnapshotCodecTexts().host_encoder, "H.264 (hardware)");
  EXPECT_EQ(record.SnapshotCodecTexts().hevc_timeout_stream, "Display2");
}

// Starts each test from a connected, direct session with the panel open and fresh values, so a
// test changes just the inputs it is about. The window, the latency record and the cache live
// through all Sync calls of one test, as they would between passes.
class StreamStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = ui::StreamWindow::create(factory_);
    in_.connected = true;
    in_.connection_mode = 0;
    // The first value is the inbound rate, the third the loss and the fourth the outbound rate,
    // shown below as "2.5 Mbps", "13%" and "64 kbps".
    in_.traffic.video = {2500000, 10, 0.126f, 64000, 5};
    in_.traffic.total = {2600000, 20, 0.004f, 70000, 8};
    in_.traffic.local_address = "192.168.1.2:40000";
    in_.traffic.remote_address = "192.168.1.9:41000";
    in_.traffic.encrypted = true;
    in_.codecs.host_encoder = "AV1";
    in_.frame_width = 1920;
    in_.frame_height = 1080;
    in_.presented_fps = 58;
    in_.panel_open = true;
    // last_decoded keeps its default and is 100 s old on this clock, yet 60 is shown, because
    // decoded_width is 0 and the check for stalled decoding needs a width.
    in_.decoded_fps = 60;
    in_.host_frame_rate = 60;
    in_.rtt_ms = 12.6;
    in_.rtt_valid = true;
    in_.rtt_time = now_;
    Record(now_, 33.4, FramePresentKind::Displayed);
  }
  void Sync() { SyncStreamStatistics(*window_, in_, *latency_, cached_, now_); }
  // A new frame captured `latency_ms` before `at`.
  void Record(Clock::time_point at, double latency_ms, FramePresentKind kind) {
    // Works the capture time back from the presentation time: 33.4 ms becomes 33400000 ns before
    // `at`. The frame's timing has to be issued before it can be recorded.
    const int64_t at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const VideoFrameTiming timing =
        VideoLatencyStats::Issue(latency_, at_ns, at_ns - int64_t(std::llround(latency_ms * 1e6)));
    latency_->RecordFrame(timing, at_ns, kind);
  }
  // Counts how often the rows were set on the backend, which tells a skipped write from one that
  // repeats the same rows.
  int RowChanges() {
    return static_cast<ui::MemoryBackend&>(window_->backend()).ChangeCount("", "stats_rows");
  }

  ui::MemoryBackendFactory factory_;
  std::shared_ptr<ui::StreamWindow> window_;
  StreamStatisticsInputs in_;
  std::shared_ptr<VideoLatencyStats> latency_ = std::make_shared<VideoLatencyStats>();
  CachedLatency cached_;
  // Starting 100 s after the clock's zero leaves room for the tests to set times a few seconds in
  // the past.
  Clock::time_point now_ = Clock::time_point{} + 100s;
};

TEST_F(StreamStatisticsTest, ShowsTheTrafficRecord) {
  Sync();
  const auto rows = window_->get_stats_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].label, LocalizeText("video", 1));
  EXPECT_EQ(rows[0].incoming, "2.5 Mbps");
  EXPECT_EQ(rows[0].outgoing, "64 kbps");
  EXPECT_EQ(rows[0].loss, "13%");
  EXPECT_EQ(rows[3].loss, "0%");
  EXPECT_EQ(window_->get_stats_remote_encoder_text(), "AV1");
  // No decoder name was given, so the dash stands in although the session is connected.
  EXPECT_EQ(window_->get_stats_local_decoder_text(), "—");
  EXPECT_TRUE(window_->get_stats_encryption_enabled());
  EXPECT_EQ(window_->get_stats_resolution_text(), "1920 × 1080");
  EXPECT_EQ(window_->get_stats_mode_text(), LocalizeText("connection_mode_direct", 1));
  EXPECT_EQ(window_->get_stats_local_endpoint_text(), "192.168.1.2:40000");
  EXPECT_EQ(window_->get_stats_remote_endpoint_text(), "192.168.1.9:41000");
  EXPECT_EQ(window_->get_stats_display_fps_text(), "58");
  EXPECT_EQ(window_->get_stats_decode_fps_text(), "60");
  EXPECT_EQ(window_->get_stats_target_fps_text(), "60");
  EXPECT_EQ(window_->get_stats_video_latency_text(), "33 ms");
  EXPECT_EQ(window_->get_stats_rtt_text(), "13 ms");
  // Unchanged texts leave the rows alone.
  const int changes = RowChanges();
  Sync();
  EXPECT_EQ(RowChanges(), changes);
  in_.traffic.audio.inbound_bps = 48000;
  Sync();
  // The rows are replaced as one model, so one changed audio text counts as one change.
  EXPECT_EQ(RowChanges(), changes + 1);
  // Closed, the panel's rows wait: a new model has the whole window drawn.
  in_.panel_open = false;
  in_.traffic.audio.inbound_bps = 96000;
  Sync();
  EXPECT_EQ(RowChanges(), changes + 1);
}

TEST_F(StreamStatisticsTest, RelayedLanAndStaleValues) {
  in_.connection_mode = 1;
  Sync();
  EXPECT_EQ(window_->get_stats_mode_text(), LocalizeText("connection_mode_relay", 1));
  EXPECT_EQ(window_->get_stats_local_endpoint_text(), "");
  EXPECT_EQ(window_->get_stats_remote_endpoint_text(), "");

  in_.connection_mode = 0;
  // The LAN name goes in front of the address in use and does not replace it.
  in_.lan_endpoint = {{"studio.local", 7100}};
  in_.rtt_ms = 0.4;
  Sync();
  EXPECT_EQ(window_->get_stats_remote_endpoint_text(), "studio.local:7100 \u2192 192.168.1.9:41000");
  EXPECT_EQ(window_->get_stats_rtt_text(), "<1 ms");

  // Exactly three seconds is already too old: 3000000000 ns is above the limit of 2999999999 ns.
  in_.rtt_time = now_ - 3s;
  in_.decoded_width = 1920;
  // Exactly one second without a decoded frame is enough to show 0 in place of the 60 still in
  // decoded_fps.
  in_.last_decoded = now_ - 1s;
  Sync();
  EXPECT_EQ(window_->get_stats_rtt_text(), "—");
  EXPECT_EQ(window_->get_stats_decode_fps_text(), "0");
}

TEST_F(StreamStatisticsTest, ClosedPanelKeepsFrameRatesAndDropsLatency) {
  Sync();
  in_.panel_open = false;
  // Neither new value may reach the window: the frame rate texts are not written while the panel
  // is closed, so both keep the 60 of the first pass.
  in_.decoded_fps = 30;
  in_.host_frame_rate.reset();
  Sync();
  EXPECT_EQ(window_->get_stats_decode_fps_text(), "60");
  EXPECT_EQ(window_->get_stats_target_fps_text(), "60");
  EXPECT_EQ(window_->get_stats_video_latency_text(), "—");
  EXPECT_EQ(window_->get_stats_rtt_text(), "—");
  EXPECT_FALSE(cached_.time.has_value());
}

TEST_F(StreamStatisticsTest, LatencyIsRecomputedAtMostOncePerSecond) {
  Sync();
  // At 500 ms the cache is still valid, so this sample must not show yet, though it is already
  // recorded.
  Record(now_ + 100ms, 99, FramePresentKind::Displayed);
  now_ += 500ms;
  Sync();
  EXPECT_EQ(window_->get_stats_video_latency_text(), "33 ms");
  // Now 1100 ms after the first pass, the cache has expired. The 33.4 ms sample is 1100 ms old and
  // drops out; the 99 ms one is exactly one second old and still counts, alone.
  now_ += 600ms;
  Sync();
  EXPECT_EQ(window_->get_stats_video_latency_text(), "99 ms");  // the first sample is over a second old
}

TEST_F(StreamStatisticsTest, RenderedFramesShowOnlyWhileNoneWasDisplayed) {
  now_ += 5s;  // the fixture's displayed sample is long gone
  // With no displayed sample in the last second, the rendered ones are averaged: (20 + 30) / 2 =
  // 25.
  Record(now_, 20, FramePresentKind::Rendered);
  Record(now_, 30, FramePresentKind::Rendered);
  Sync();
  EXPECT_EQ(window_->get_stats_video_latency_text(), "25 ms");
  ASSERT_TRUE(cached_.value);
  EXPECT_TRUE(cached_.value->rendered_only);
  Record(now_ + 10ms, 70, FramePresentKind::Displayed);
  // One millisecond past the second expires both the cache and the two earlier rendered samples.
  // The displayed one is 991 ms old and still counts, so 70 wins over the newer rendered 10.
  now_ += 1001ms;
  Record(now_, 10, FramePresentKind::Rendered);
  Sync();
  EXPECT_EQ(window_->get_stats_video_latency_text(), "70 ms") << "a displayed sample outweighs every rendered one";
  EXPECT_FALSE(cached_.value->rendered_only);
  EXPECT_EQ(cached_.value->samples, 1u);
}

}  // namespace
}  // namespace brennvale
