// The gallery's live side on an in-memory hub window: tile pictures made
// from the sessions' previews (taken only for a new one) and the
// network dialog's rows, on an injected clock.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gui/gallery/gallery_network.h"
#include "gui/gallery/gallery_previews.h"
#include "gui/gallery/gallery_sync.h"
#include "gui/gallery/testing/gallery_sessions_stand_in.h"
#include "gui/main_window/testing/main_window_sync_stand_ins.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "recent_connections/larvion_groups.h"
#include "runtime/remote_session.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Session = gui_detail::RemoteSession;

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 36;

// The latency records take steady-clock times as whole nanoseconds, so the injected time points
// are turned into that unit.
int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A session as the gallery alone holds it: connected at status 1, with no stream window wanted.
std::shared_ptr<Session> ConnectedSession(const std::string& id) {
  auto session = std::make_shared<Session>();
  session->remote_id = id;
  session->status = 1;
  session->connected = true;
  session->larvion_mode = true;
  session->window_wanted = false;
  return session;
}

// The two colours differ strongly in the first and third channel, so the bounds of 200 and 60 in
// the tests tell them apart: red has 230 and 20 there, blue 18 and 235.
constexpr std::array<uint8_t, 3> kRed = {230, 24, 20};
constexpr std::array<uint8_t, 3> kBlue = {18, 30, 235};

// A new preview of one colour, as the decode thread hands it on: already
// tile-sized RGBA, of a frame captured `age` before it arrived.
void PutFrame(Session& session, std::array<uint8_t, 3> rgb, Clock::time_point arrival, Clock::duration age = 10ms) {
  // Each frame gets a buffer of its own. Writing into the last one would change a picture that a
  // tile may still share.
  auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(kWidth) * kHeight * 4);
  for (size_t i = 0; i < pixels->size(); i += 4) {
    (*pixels)[i] = rgb[0];
    (*pixels)[i + 1] = rgb[1];
    (*pixels)[i + 2] = rgb[2];
    (*pixels)[i + 3] = 255;
  }
  // Picture, size, times and serial change under one hold of the lock, so a reader cannot pair the
  // new serial with the old picture.
  std::lock_guard lock(session.preview_mutex);
  session.preview_image = pixels;
  session.preview_width = kWidth;
  session.preview_height = kHeight;
  session.preview_time = arrival;
  session.preview_timing = VideoLatencyStats::Issue(session.preview_latency, Ns(arrival), Ns(arrival - age));
  // The count is the picture's serial: without this step the new pixels would pass for the frame
  // already shown.
  ++session.preview_count;
}

// The rows lie one after another with four bytes per pixel: in an image 64 wide, pixel (10, 10)
// starts at byte (10 * 64 + 10) * 4 = 2600. The coordinates must lie within the image, as nothing
// here checks them.
std::array<uint8_t, 4> Pixel(const ui::Image& image, uint32_t x, uint32_t y) {
  const size_t at = (size_t(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

// A wall with one connected device and the preview hooks set by hand, without the network rows or
// the request queue. Each tile asks for 400 x 224 whatever its real size, which is where the
// expected side of 400 comes from. Time moves only when a test changes now_.
class GalleryPreviewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = ui::MainWindow::create(factory_);
    hub_->set_larvion_mode(true);
    hub_->set_gallery_tiles(tiles_);
    hub_->set_wall_columns(3);
    hub_->set_wall_rows(2);
    wall_ = std::make_unique<GallerySync>(*hub_, workspace_, sessions_, tiles_);
    wall_->before_rebuild = [this](Clock::time_point) { previews_.BeginPass(); };
    wall_->show_preview = [this](const std::string& key, bool, ui::GalleryTile& tile, Clock::time_point now) {
      // session_ is read at each pass and not captured, so a test can put another session under
      // the same key.
      previews_.ShowOn(tile, key, key == kKey ? session_ : nullptr, {400, 224}, now, sessions_.language);
    };
    wall_->after_rebuild = [this](Clock::time_point now, bool) { previews_.EndPass(now); };
    AddToWall(workspace_, kKey, "");
    sessions_.live = {{kKey, true, "", ""}};
  }
  void Rebuild(bool shown = true) {
    // Without this a sync that sees no change could skip the rebuild, and the tests of repeated
    // passes would prove nothing.
    wall_->Invalidate();
    wall_->Sync(now_, shown);
  }
  ui::GalleryTile Tile() const { return *tiles_->row_data(0); }

  static constexpr const char* kKey = "123456789";
  testing::CountingBackendFactory factory_;
  std::shared_ptr<ui::MainWindow> hub_;
  std::shared_ptr<ui::VectorModel<ui::GalleryTile>> tiles_ = std::make_shared<ui::VectorModel<ui::GalleryTile>>();
  LarvionWorkspace workspace_;
  testing::GallerySessionsStandIn sessions_;
  std::unique_ptr<GallerySync> wall_;
  GalleryPreviews previews_;
  std::shared_ptr<Session> session_ = ConnectedSession(kKey);
  Clock::time_point now_ = Clock::now();
};

TEST_F(GalleryPreviewsTest, AFrameIsConvertedOnceAndOnlyANewSerialConvertsAgain) {
  Rebuild();
  EXPECT_FALSE(Tile().use_preview) << "no frame yet";
  EXPECT_EQ(Tile().no_preview_text, "等待画面");
  // The wish for a size is left on the session before any frame exists; it is what the decode
  // thread goes by when it makes a preview.
  EXPECT_EQ(session_->preview_size.load(), 400) << "the tile's longer side";
  EXPECT_EQ(previews_.conversions(), 0u);

  PutFrame(*session_, kRed, now_);  // red
  Rebuild();
  ASSERT_TRUE(Tile().use_preview);
  EXPECT_EQ(previews_.conversions(), 1u);
  EXPECT_EQ(Tile().no_preview_text, "只读预览");
  EXPECT_EQ(Tile().video_frame.width, kWidth);
  EXPECT_EQ(Tile().video_frame.height, kHeight);
  const auto red = Pixel(Tile().video_frame, 10, 10);
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[2], 60);
  EXPECT_EQ(red[3], 255);

  // The same frame: passes reuse the image, however many.
  for (int i = 0; i < 5; ++i) {
    now_ += 16ms;
    Rebuild();
  }
  EXPECT_EQ(previews_.conversions(), 1u);
  EXPECT_EQ(Pixel(Tile().video_frame, 10, 10), red);

  PutFrame(*session_, kBlue, now_);  // blue
  Rebuild();
  EXPECT_EQ(previews_.conversions(), 2u);
  const auto blue = Pixel(Tile().video_frame, 10, 10);
  EXPECT_GT(blue[2], 200);
  EXPECT_LT(blue[0], 60);

  // Another session under the key, at the same serial, is another picture.
  auto replacement = ConnectedSession(kKey);
  // Two frames were put on the first session, so the replacement is also brought to serial 2. A
  // picture cached by key and serial alone would wrongly stay blue.
  for (uint64_t i = 0; i < session_->preview_count; ++i) PutFrame(*replacement, kRed, now_);
  session_ = replacement;
  Rebuild();
  EXPECT_EQ(previews_.conversions(), 3u);
  EXPECT_GT(Pixel(Tile().video_frame, 10, 10)[0], 200);
}

TEST_F(GalleryPreviewsTest, AnOldFrameIsMarkedFrozenAndAHiddenGalleryDropsTheImages) {
  PutFrame(*session_, kRed, now_);
  Rebuild();
  now_ += 5s;
  Rebuild();
  // The limit itself still counts as live: exactly 5 s is fresh, 5.001 s is frozen.
  EXPECT_FALSE(Tile().stale_preview) << "5 s is not yet frozen";
  now_ += 1ms;
  Rebuild();
  EXPECT_TRUE(Tile().stale_preview);
  EXPECT_EQ(Tile().no_preview_text, "画面已停留");
  // The change to frozen alters the tile's mark and text but reuses the picture.
  EXPECT_EQ(previews_.conversions(), 1u);
  EXPECT_EQ(previews_.cached(), 1u);

  // In a hidden pass no tile asks for a picture, so nothing is wanted and the cached one goes at
  // the end of the pass.
  Rebuild(false);
  EXPECT_FALSE(Tile().use_preview);
  EXPECT_TRUE(previews_.wanted().empty());
  EXPECT_EQ(previews_.cached(), 0u);
}

TEST_F(GalleryPreviewsTest, TheFrozenMarkFollowsTheLastFrameOnGridAndFocusedTiles) {
  struct Case {
    const char* name;
    bool focused;
    int32_t language;
    const char* frozen_text;
    const char* live_text;
  };
  const Case cases[] = {
      {"grid tile", false, kLanguageSimplifiedChinese, "画面已停留", "只读预览"},
      {"focused tile", true, kLanguageSimplifiedChinese, "画面已停留", "只读预览"},
      {"in English", false, kLanguageEnglish, "Video paused", "View only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessions_.language = c.language;
    // An empty key takes the focus away again after the focused case.
    wall_->SetFocusedMember(c.focused ? kKey : "");
    // The focused tile is a property of the window and not a row of the model, so each case reads
    // the place it is about. It is a function because the tile has to be read again after each
    // rebuild.
    const auto shown = [&] { return c.focused ? hub_->get_focused_device() : Tile(); };
    PutFrame(*session_, kRed, now_);
    Rebuild();
    ASSERT_TRUE(shown().use_preview);
    EXPECT_FALSE(shown().stale_preview);
    EXPECT_EQ(shown().no_preview_text, c.live_text);
    // Passes go on without a new frame: frozen once more than the stale
    // period has gone by.
    for (int i = 0; i < 10; ++i) {
      // Ten equal steps end exactly on the limit, where the picture must still count as live; the
      // extra millisecond after the loop is what crosses it.
      now_ += std::chrono::milliseconds(GalleryPreviews::kStaleAfter) / 10;
      Rebuild();
      EXPECT_FALSE(shown().stale_preview) << "after " << i + 1 << " tenths";
    }
    now_ += 1ms;
    Rebuild();
    EXPECT_TRUE(shown().stale_preview);
    EXPECT_EQ(shown().no_preview_text, c.frozen_text);
    EXPECT_TRUE(shown().use_preview) << "the last picture stays, dimmed";
    // The next frame ends the mark.
    PutFrame(*session_, kBlue, now_);
    Rebuild();
    EXPECT_FALSE(shown().stale_preview);
    EXPECT_EQ(shown().no_preview_text, c.live_text);
    // The session and its serial carry over to the next case, which starts with a new frame at a
    // later time.
    now_ += 1s;
  }
}

TEST_F(GalleryPreviewsTest, UnchangedPassesShareOnePixelBufferAndWriteNoRow) {
  wall_->SetFocusedMember(kKey);
  PutFrame(*session_, kRed, now_);
  Rebuild();
  // This copy keeps the first buffer in use, so the later checks compare against a buffer that
  // cannot have been freed and handed out again.
  const ui::Image first = Tile().video_frame;
  ASSERT_FALSE(first.rgba.empty());
  EXPECT_EQ(first.serial, session_->preview_count);
  // The grid tile and the focused tile show the same session and share one buffer, so focusing a
  // device costs no second copy.
  EXPECT_TRUE(hub_->get_focused_device().video_frame.rgba.SharesBufferWith(first.rgba));
  size_t changes = 0;
  ui::ModelBase::Observer observer;
  observer.row_changed = [&](size_t, const ui::Value&) { ++changes; };
  // Attached after the first picture is in place, so the count starts at zero for the unchanged
  // passes.
  const auto token = tiles_->AddObserver(observer);
  for (int i = 0; i < 3; ++i) {
    now_ += 16ms;
    Rebuild();
  }
  EXPECT_EQ(changes, 0u);
  EXPECT_TRUE(Tile().video_frame.rgba.SharesBufferWith(first.rgba));
  EXPECT_TRUE(hub_->get_focused_device().video_frame.rgba.SharesBufferWith(first.rgba));

  // A new frame is a new buffer; the old picture is left as it was.
  PutFrame(*session_, kBlue, now_);
  Rebuild();
  // The new frame reaches the model as a single row write, not one for the picture and another for
  // its text.
  EXPECT_EQ(changes, 1u);
  EXPECT_FALSE(Tile().video_frame.rgba.SharesBufferWith(first.rgba));
  EXPECT_NE(Pixel(Tile().video_frame, 10, 10), Pixel(first, 10, 10));
  // The observer refers to the local counter and must be gone before that goes out of scope.
  tiles_->RemoveObserver(token);
}

TEST_F(GalleryPreviewsTest, AShownFrameGivesThePreviewLatencyItsSample) {
  // The frame arrives 3 ms before it is shown and was captured 9 ms before that, so the sample is
  // 12 ms: the latency runs from capture to display, not from arrival.
  PutFrame(*session_, kRed, now_ - 3ms, 9ms);
  Rebuild();
  const auto average = session_->preview_latency->AverageLatency(Ns(now_));
  ASSERT_TRUE(average.has_value());
  EXPECT_EQ(average->samples, 1u);
  EXPECT_NEAR(average->mean_ms, 12.0, 0.01);
  EXPECT_FALSE(session_->video_latency->AverageLatency(Ns(now_)).has_value()) << "the stream's own stays empty";
  // A second pass shows the same frame again; counting it once more would mix the time a picture
  // stands still into the latency.
  Rebuild();
  EXPECT_EQ(session_->preview_latency->AverageLatency(Ns(now_))->samples, 1u) << "one sample per frame";
}

TEST_F(GalleryPreviewsTest, APreviewShortOfItsSizeOrReleasedShowsNoPicture) {
  PutFrame(*session_, kRed, now_);
  {
    std::lock_guard lock(session_->preview_mutex);
    // One byte short: 9215 where 64 x 36 x 4 needs 9216. The size fields still claim the full
    // picture, so the buffer's own length has to be checked before use.
    session_->preview_image = std::make_shared<std::vector<uint8_t>>(size_t(kWidth) * kHeight * 4 - 1, 255);
  }
  Rebuild();
  EXPECT_FALSE(Tile().use_preview);
  EXPECT_EQ(previews_.conversions(), 0u);
  // A complete frame under the next serial is taken as usual; the refused one leaves nothing
  // behind that blocks it.
  PutFrame(*session_, kRed, now_);
  Rebuild();
  ASSERT_TRUE(Tile().use_preview);
  {
    std::lock_guard lock(session_->preview_mutex);
    // Takes the picture away as ReleaseUnwanted does and leaves the serial alone, so the tile must
    // notice the missing picture and not rely on an unchanged serial.
    session_->preview_image.reset();
  }
  Rebuild();
  EXPECT_FALSE(Tile().use_preview);
}

// ---------------------------------------------------------------- network rows

class StandInNetworkSessions : public GalleryNetworkRows::Sessions {
 public:
  std::vector<std::shared_ptr<Session>> All() const override { return sessions; }
  std::shared_ptr<Session> Find(const std::string& id) const override {
    for (const auto& session : sessions)
      if (session->remote_id == id) return session;
    // Null for an unknown ID, the same answer the rows have to expect for a session that has
    // ended.
    return nullptr;
  }
  // The prefix shows in a row that its name came through this call and is not the bare ID.
  std::string DisplayName(const std::string& key) const override { return "name of " + key; }
  int32_t Language() const override { return language; }
  std::vector<std::shared_ptr<Session>> sessions;
  int32_t language = kLanguageSimplifiedChinese;
};

// A traffic report received now (the runtime stamps it on its clock).
void Report(Session& session, uint32_t down, uint32_t up, float loss, uint32_t packets, bool encrypted) {
  SorvaneNetTrafficStats report{};
  report.total.inbound_bitrate_bps = down;
  report.total.outbound_bitrate_bps = up;
  // Loss is a fraction, so 1.0 stands for 100 percent; the tests also pass values outside 0 to 1
  // to see them limited.
  report.total.inbound_loss_rate = loss;
  report.total.inbound_packets = packets;
  report.srtp_ready = encrypted ? 1 : 0;
  std::snprintf(report.local_endpoint, sizeof report.local_endpoint, "10.0.0.1:5000");
  std::snprintf(report.remote_endpoint, sizeof report.remote_endpoint, "10.0.0.2:6000");
  // Both records get the same report. The test of fresh reports reads its time stamp back from
  // net_stats.
  session.net_stats.Update(report);
  session.traffic_record.Update(report);
}

class GalleryNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_->set_larvion_mode(true);
    hub_->set_gallery_network_devices(rows_);
    // Rows are refreshed only while the dialog is open, so the tests start with it open.
    hub_->set_gallery_network_dialog_open(true);
  }
  std::vector<ui::GalleryNetworkDevice> Rows() const { return hub_->get_gallery_network_devices(); }

  testing::CountingBackendFactory factory_;
  std::shared_ptr<ui::MainWindow> hub_ = ui::MainWindow::create(factory_);
  std::shared_ptr<ui::VectorModel<ui::GalleryNetworkDevice>> rows_ =
      std::make_shared<ui::VectorModel<ui::GalleryNetworkDevice>>();
  LarvionWorkspace workspace_;
  StandInNetworkSessions sessions_;
  // Takes references to the members above it and must stay declared after them.
  GalleryNetworkRows network_{*hub_, workspace_, sessions_, rows_};
  Clock::time_point now_ = Clock::now();
};

TEST_F(GalleryNetworkTest, ASessionWithoutATrafficReportWaitsForStatistics) {
  sessions_.sessions = {ConnectedSession("987654321")};
  ASSERT_TRUE(network_.Refresh(now_, true));
  const std::vector<ui::GalleryNetworkDevice> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const ui::GalleryNetworkDevice& row = rows[0];
  EXPECT_EQ(row.name, "name of 987654321");
  EXPECT_EQ(row.id_text, "987 654 321");
  EXPECT_EQ(row.route, "等待统计");
  EXPECT_FALSE(row.encryption_known);
  EXPECT_FALSE(row.encrypted);
  for (const std::string& unknown : {row.latency, row.down_rate, row.up_rate, row.loss, row.resolution, row.fps,
                                     row.encoder, row.decoder}) {
    // A dash stands for a value not known yet, which keeps it apart from a measured zero such as
    // "0 FPS". The endpoints below stay empty instead.
    EXPECT_EQ(unknown, "\u2014");
  }
  EXPECT_EQ(row.local_endpoint, "");
  EXPECT_EQ(row.remote_endpoint, "");
}

TEST_F(GalleryNetworkTest, ARelayedAndADirectSessionWithFreshReports) {
  auto relayed = ConnectedSession("200000000");
  relayed->traversal_mode = 1;
  Report(*relayed, 2'500'000, 999, 1.7f, 40, true);
  auto direct = ConnectedSession("100000000");
  direct->traversal_mode = 0;
  Report(*direct, 1000, 999'999, -0.5f, 10, false);
  direct->traffic_record.SetHostCodec("H.264 (NVENC)", "");
  auto closing = ConnectedSession("000000001");
  // Closing, and with the lowest ID: if it were not left out it would take the first row. The
  // other two are listed in falling order, so the rows also prove the sorting.
  closing->closing = true;
  sessions_.sessions = {relayed, direct, closing};
  // The runtime stamps reports in whole milliseconds of the steady clock.
  now_ = Clock::time_point(std::chrono::milliseconds(direct->net_stats.Read().report_time_ms));
  // A frame 12.6 ms old when shown; the picture stopped a second ago.
  const VideoFrameTiming timing = VideoLatencyStats::Issue(direct->preview_latency, Ns(now_), Ns(now_ - 12600us));
  direct->preview_latency->RecordFrame(timing, Ns(now_), FramePresentKind::Rendered);
  // The last frame is a second old, so the rate has fallen to zero while the resolution is still
  // known.
  direct->video_stats.OnFrame(1280, 720, now_ - 1s);

  ASSERT_TRUE(network_.Refresh(now_, true));
  const std::vector<ui::GalleryNetworkDevice> rows = Rows();
  ASSERT_EQ(rows.size(), 2u) << "connected sessions only, in ID order";
  EXPECT_EQ(rows[0].id_text, "100 000 000");
  EXPECT_EQ(rows[0].route, "直连");
  EXPECT_TRUE(rows[0].encryption_known);
  EXPECT_FALSE(rows[0].encrypted);
  EXPECT_EQ(rows[0].latency, "13 ms");
  EXPECT_EQ(rows[0].down_rate, "1 kbps");
  // Rates are cut and not rounded: 999,999 bps stays "999 kbps" where rounding would give 1000.
  // The step to the next unit comes at exactly 1000, as the line above shows.
  EXPECT_EQ(rows[0].up_rate, "999 kbps");
  EXPECT_EQ(rows[0].loss, "0.0%");
  EXPECT_EQ(rows[0].resolution, "1280 \u00d7 720");
  EXPECT_EQ(rows[0].fps, "0 FPS");
  EXPECT_EQ(rows[0].encoder, "H.264 (NVENC)");
  EXPECT_EQ(rows[0].local_endpoint, "10.0.0.1:5000");
  EXPECT_EQ(rows[0].remote_endpoint, "10.0.0.2:6000");

  EXPECT_EQ(rows[1].route, "中继");
  EXPECT_TRUE(rows[1].encrypted);
  EXPECT_EQ(rows[1].down_rate, "2.5 Mbps");
  EXPECT_EQ(rows[1].up_rate, "999 bps");
  // The reported 1.7 is held to 1.0, and the other session's -0.5 to zero, before they are turned
  // into percent.
  EXPECT_EQ(rows[1].loss, "100.0%");
  EXPECT_EQ(rows[1].local_endpoint, "") << "no path addresses on a relay";

  // Three seconds on the report is no longer fresh.
  EXPECT_TRUE(network_.Row(*direct, now_ + 2999ms).encryption_known);
  // The limit is exclusive: a report 2999 ms old still counts, one of 3000 ms does not. Row is
  // called directly here, so the once-a-second rule of Refresh plays no part.
  const ui::GalleryNetworkDevice later = network_.Row(*direct, now_ + 3s);
  EXPECT_FALSE(later.encryption_known);
  EXPECT_EQ(later.down_rate, "\u2014");
  EXPECT_EQ(later.local_endpoint, "");
}

TEST_F(GalleryNetworkTest, RowsAreRefreshedOnceASecondWhileTheDialogShows) {
  auto session = ConnectedSession("123456789");
  sessions_.sessions = {session};
  EXPECT_FALSE(network_.Refresh(now_, false)) << "the gallery is hidden";
  hub_->set_gallery_network_dialog_open(false);
  // A refused refresh does not start the second: the call below succeeds at the same now_.
  EXPECT_FALSE(network_.Refresh(now_, true)) << "the dialog is closed";
  EXPECT_TRUE(Rows().empty());
  hub_->set_gallery_network_dialog_open(true);

  ASSERT_TRUE(network_.Refresh(now_, true));
  EXPECT_EQ(Rows().at(0).route, "等待统计");
  const auto* model = rows_.get();
  // Taken after the first list is in place, so later differences show only whether the whole list
  // was set again.
  const int bindings = testing::Counting(*hub_).Writes("gallery_network_devices");

  session->traversal_mode = 1;
  // One nanosecond short of the second.
  EXPECT_FALSE(network_.Refresh(now_ + 999'999'999ns, true));
  EXPECT_EQ(Rows().at(0).route, "等待统计") << "not a second yet";
  ASSERT_TRUE(network_.Refresh(now_ + 1s, true));
  EXPECT_EQ(Rows().at(0).route, "中继");
  EXPECT_EQ(rows_.get(), model) << "same length: rows written in place";
  EXPECT_EQ(testing::Counting(*hub_).Writes("gallery_network_devices"), bindings);

  // A second session: the list is replaced as a whole.
  sessions_.sessions.push_back(ConnectedSession("123456780"));
  // The second runs from the last refresh that was done, at 1 s, so 1.5 s is too early and 2 s is
  // due.
  EXPECT_FALSE(network_.Refresh(now_ + 1s + 500ms, true));
  ASSERT_TRUE(network_.Refresh(now_ + 2s, true));
  ASSERT_EQ(Rows().size(), 2u);
  // The session added last has the lower ID and moves to the front, which a write to the old row
  // alone could not express.
  EXPECT_EQ(Rows()[0].id_text, "123 456 780");
  EXPECT_EQ(testing::Counting(*hub_).Writes("gallery_network_devices"), bindings + 1);

  sessions_.language = kLanguageEnglish;
  ASSERT_TRUE(network_.Refresh(now_ + 3s, true));
  EXPECT_EQ(Rows()[0].route, LookupTranslation("等待统计", kLanguageEnglish));
  // Without this the line above would also pass if both sides had kept the Chinese text.
  EXPECT_NE(Rows()[0].route, "等待统计") << "translated";
}

// Reopened within the second: the rows of the last opening do not linger.
TEST_F(GalleryNetworkTest, AnInvalidatedDialogRefreshesAtOnce) {
  auto session = ConnectedSession("123456789");
  sessions_.sessions = {session};
  ASSERT_TRUE(network_.Refresh(now_, true));
  session->traversal_mode = 1;
  EXPECT_FALSE(network_.Refresh(now_ + 500ms, true));
  // Forgets when the last refresh was, so the same time that was refused a line earlier is now
  // accepted.
  network_.Invalidate();
  ASSERT_TRUE(network_.Refresh(now_ + 500ms, true));
  EXPECT_EQ(Rows().at(0).route, "中继");
}

// The route badge is narrow: its English captions are the short ones.
TEST_F(GalleryNetworkTest, RouteCaptionsReadInEnglish) {
  struct Case {
    int32_t traversal_mode;
    // Modes 1 and 3 both read as a relay. Mode 2 is neither that nor direct and falls back to the
    // waiting text, like a session whose route is not known.
    const char* caption;
  } cases[] = {{0, "Direct"}, {1, "Relay"}, {3, "Relay"}, {2, "Awaiting stats"}};
  sessions_.language = kLanguageEnglish;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traversal_mode);
    auto session = ConnectedSession("123456789");
    session->traversal_mode = c.traversal_mode;
    // Row works on the session it is given, which needs no place in the session list.
    EXPECT_EQ(network_.Row(*session, now_).route, c.caption);
  }
}

TEST(GalleryNetworkFormatTest, LatencyAndLoss) {
  // A latency under one millisecond is not shown as zero, which would read as no delay at all;
  // from 1 ms on it is rounded to the nearest whole number, so 12.6 gives 13.
  EXPECT_EQ(FormatNetworkLatency(0.4), "<1 ms");
  EXPECT_EQ(FormatNetworkLatency(1.0), "1 ms");
  EXPECT_EQ(FormatNetworkLatency(12.6), "13 ms");
  EXPECT_EQ(FormatNetworkLoss(1.7), "100.0%");
  EXPECT_EQ(FormatNetworkLoss(-0.3), "0.0%");
  // The fraction is 1.25 percent and is printed with one decimal, which gives 1.2 and not 1.3.
  EXPECT_EQ(FormatNetworkLoss(0.0125), "1.2%");
}

}  // namespace
}  // namespace brennvale
