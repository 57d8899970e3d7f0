// The gallery's preview requests: the message, the bandwidth split and its
// cache, the demand of a picture, and what a pass sends to stand-in
// sessions on an injected clock.

#include "gui/gallery/preview_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/stream/view/testing/stream_view_fixture.h"
#include "runtime/remote_session.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Table of splits, covering the weighted rounds and each early return.
TEST(PreviewBitrateTest, SplitSharesTheBudgetByWeightAfterAFairFloor) {
  struct Case {
    const char* name;
    std::vector<PreviewDemand> demands;
    int32_t budget;
    std::vector<int32_t> expected;
  };
  // In the first case the focused demand's 4/6 of 19.7 Mbit/s is more than the 11.9 it still
  // misses, so it is filled. The others get 3,283,333 each, and a second round halves the leftover
  // 1,233,334, which brings both to 4,000,000. In the second case the budget equals the sum
  // exactly, as 0 and -5 do not count. In the third the even share of 50,000 uses up the budget
  // before any round.
  const std::vector<Case> cases = {
      // 100 kbit/s each first, then 19.7 Mbit/s shared 4 : 1 : 1.
      {"focused first", {{12'000'000, true}, {12'000'000, false}, {6'000'000, false}}, 20'000'000,
       {12'000'000, 4'000'000, 4'000'000}},
      {"enough for all", {{3'000'000, false}, {0, false}, {-5, false}, {2'000'000, true}}, 5'000'000,
       {3'000'000, 0, 0, 2'000'000}},
      {"a floor below 100 kbit/s", {{1'000'000, false}, {1'000'000, false}, {1'000'000, false}}, 150'000,
       {50'000, 50'000, 50'000}},
      {"no budget", {{1'000'000, false}}, 0, {0}},
      {"no demand", {{0, true}, {0, false}}, 20'000'000, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitPreviewBitrate(c.demands, c.budget), c.expected);
  }
}

// The count of splits is what proves a hit: the returned reference is to the cache's own list, so
// its address would be the same after a new split.
TEST(PreviewBitrateTest, TheCacheSplitsOnlyWhenBudgetOrDemandsChange) {
  PreviewBitrateCache cache;
  const std::vector<PreviewDemand> demands = {{12'000'000, true}, {12'000'000, false}};
  const std::vector<int32_t>& first = cache.Allocate(demands, 10'000'000);
  // A copy, because the later calls overwrite the list `first` refers to.
  const std::vector<int32_t> values = first;
  EXPECT_EQ(&cache.Allocate(demands, 10'000'000), &first);
  EXPECT_EQ(cache.splits(), 1u);
  EXPECT_EQ(cache.Allocate(demands, 10'000'000), values);
  // With one focused the split is 7,940,000 and 2,060,000; with none it is 5,000,000 each.
  EXPECT_NE(cache.Allocate({{12'000'000, false}, {12'000'000, false}}, 10'000'000), values) << "focus moved";
  EXPECT_EQ(cache.splits(), 2u);
  // The budget now covers the sum of 24 Mbit/s, so each demand is met in full.
  EXPECT_EQ(cache.Allocate(demands, 50'000'000), (std::vector<int32_t>{12'000'000, 12'000'000}));
  EXPECT_EQ(cache.splits(), 3u);
}

TEST(PreviewBitrateTest, DemandIsCountedWithoutOverflow) {
  struct Case {
    int32_t width, height, frame_rate, fps;
    int32_t expected;
  };
  // 1280 x 720 at 120 needs 16,588,800 bit/s, which rounds up to 332 units of 50,000. 64 x 64 at
  // 15 needs only 9,216 and is raised to the minimum.
  const std::vector<Case> cases = {
      {3840, 2160, 60, 60, 20'000'000},  // 7.46e9 in the product: past 32 bits
      {0, 0, 60, 60, 20'000'000},        // no size: the largest picture
      {640, 360, 30, 15, 550'000},
      {1280, 720, 120, 60, 16'600'000},
      {1280, 720, 500, 60, 20'000'000},  // the rate is taken as 160 at most
      {64, 64, 30, 15, 150'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps));
    EXPECT_EQ(PreviewDemandBps(c.width, c.height, c.frame_rate, c.fps), c.expected);
  }
}

// nlohmann::json keeps object keys sorted, so the text is the same whatever order the builder adds
// them in.
TEST(PreviewRequestMessageTest, CarriesItsFieldsInKeyOrder) {
  LarvionPreviewRequest request;
  request.request_id = 7;
  request.fps = 15;
  // Asked for as 2 but expected as 1 below, because the rate is 15.
  request.preference = 2;
  request.version = 2;
  request.width = 640;
  request.height = 360;
  request.has_max_bitrate = true;
  request.max_bitrate_bps = 550'000;
  EXPECT_EQ(BuildLarvionPreviewRequest(request).dump(),
            R"({"audio":false,"fps":15,"frame_rate":60,"height":360,"max_bitrate_bps":550000,"preference":1,)"
            R"("quality":2,"request_id":7,"type":"larvion_preview","version":2,"width":640})");
  // The size and the cap stay set in the struct; version 1 and the cleared flag alone must keep
  // them out of the message.
  request.fps = 60;
  request.version = 1;
  request.has_max_bitrate = false;
  const json v1 = BuildLarvionPreviewRequest(request);
  EXPECT_EQ(v1["preference"], 2) << "the full rate keeps the preference";
  EXPECT_FALSE(v1.contains("width"));
  EXPECT_FALSE(v1.contains("max_bitrate_bps"));
  EXPECT_EQ(NextPreviewRequestId(UINT32_MAX), 1u);
  EXPECT_EQ(NextPreviewRequestId(0), 1u);
}

TEST(PreviewRequestMessageTest, AHostThatNeverAnswersKeepsOnlyTheLast16) {
  std::deque<gui_detail::PendingPreview> sent;
  // IDs 1 to 4 are pushed out, which leaves 5 to 20.
  for (uint32_t id = 1; id <= 20; ++id) NoteSentPreview(sent, {id, 60, 60});
  ASSERT_EQ(sent.size(), kMaxSentPreviews);
  EXPECT_EQ(sent.front().request_id, 5u);
  EXPECT_EQ(sent.back().request_id, 20u);
}

// One gallery session with a visible tile, run against a clock that moves only when a test adds to
// it, so the time limits can be checked to the millisecond. The send callback stores each text and
// reports it as queued.
class PreviewRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = app::testing::ConnectedSession("100000001");
    session_->larvion_mode = true;
    session_->supports_larvion_preview = true;
    session_->supports_larvion_resolution = true;
    session_->supports_larvion_bandwidth = true;
    target_.session = session_;
    target_.hub = true;
    target_.tile_wanted = true;
    target_.tile_size = {400, 224};
  }
  // The target is copied for the call only, so no session is kept alive by a finished pass.
  void Run() { requests_.Run({target_}, settings_, now_); }
  json Last() const { return json::parse(sent_.back()); }
  // Plays the host's answer to the newest request. Something must have been sent before, as Last()
  // reads the end of the list.
  void Acknowledge() {
    std::lock_guard lock(session_->video_settings_lock);
    session_->acked_preview_id = Last()["request_id"].get<uint32_t>();
  }

  std::vector<std::string> sent_;
  PreviewRequests requests_{[this](gui_detail::RemoteSession&, const std::string& text) {
    sent_.push_back(text);
    return 0;
  }};
  std::shared_ptr<gui_detail::RemoteSession> session_;
  PreviewRequests::Target target_;
  LarvionStreamSettings settings_;
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(100)};
};

TEST_F(PreviewRequestsTest, SentWhenChangedOrUnansweredFor5s) {
  Run();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Last()["version"], 2);
  EXPECT_EQ(Last()["width"], 400);
  EXPECT_EQ(Last()["height"], 224);
  EXPECT_EQ(Last()["fps"], 60);
  // 400 x 224 at 60: within the 20 Mbit/s budget, rounded to whole kbit/s.
  EXPECT_EQ(Last()["max_bitrate_bps"], PreviewDemandBps(400, 224, 60, 60));
  EXPECT_EQ(Last()["request_id"], 1);

  // Exactly 5 s is still within the wait; the repeat needs 1 ms more.
  now_ += 5s;
  Run();
  EXPECT_EQ(sent_.size(), 1u) << "unchanged and not yet 5 s";
  now_ += 1ms;
  Run();
  ASSERT_EQ(sent_.size(), 2u) << "unanswered: sent again";
  // The same message goes out under a new ID, so an answer to the first would no longer count.
  EXPECT_EQ(Last()["request_id"], 2);
  Acknowledge();
  now_ += 1min;
  Run();
  EXPECT_EQ(sent_.size(), 2u) << "answered: no repeat";
  {
    std::lock_guard lock(session_->video_settings_lock);
    // Acknowledge() only sets the answered ID, so both requests are still listed.
    EXPECT_EQ(session_->pending_previews.size(), 2u);
  }

  // With a stream window of its own shown: large enough for the window's
  // video area and for the tile, side by side, at full rate.
  target_.stream_window = target_.stream_shown = target_.video_wanted = true;
  // The first pass only notes 1280 x 224 as the candidate and sends nothing; the one 200 ms later
  // adopts it and sends the third request.
  target_.stream_size = {1280, 200};
  Run();
  now_ += 200ms;
  Run();
  EXPECT_EQ(Last()["width"], 1280);
  EXPECT_EQ(Last()["height"], 224);
  EXPECT_EQ(Last()["fps"], 60);
  target_.stream_window = target_.stream_shown = target_.video_wanted = false;
  target_.stream_size = {};

  // Off the page without a stream window: paused.
  target_.tile_wanted = false;
  // The pause goes out at once, although the new wanted size of 320 x 320 has not settled: the
  // changed rate alone makes the message differ. A paused preview has no demand, hence the cap of
  // 0.
  Run();
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(Last()["fps"], 0);
  EXPECT_EQ(Last()["max_bitrate_bps"], 0);
}

TEST_F(PreviewRequestsTest, ANewSizeIsAskedForOnceItHeld200ms) {
  Run();
  Acknowledge();
  target_.tile_size = {800, 448};
  now_ += 10ms;
  // The wait starts in this pass, which first sees the new size, not when the tile changed.
  Run();
  EXPECT_EQ(sent_.size(), 1u);
  now_ += 199ms;
  Run();
  EXPECT_EQ(sent_.size(), 1u);
  // Held for exactly 200 ms now, which is enough.
  now_ += 1ms;
  Run();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(Last()["width"], 800);

  // A chosen resolution wins over the tile.
  settings_.resolution = 3;
  Run();
  now_ += 200ms;
  Run();
  EXPECT_EQ(Last()["width"], 1280);
  EXPECT_EQ(Last()["height"], 720);
}

TEST_F(PreviewRequestsTest, AMutedOrUnmutedSessionIsAskedAtOnceWithItsNewSize) {
  Run();
  Acknowledge();
  // Unchanged and answered: a pass sends nothing, unless the session's sound
  // was switched in between.
  session_->preview_request_dirty = true;
  Run();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(Last()["request_id"], 2);
  // The pass has to clear the flag, or each later one would send again.
  EXPECT_FALSE(session_->preview_request_dirty.load());
  Acknowledge();
  Run();
  EXPECT_EQ(sent_.size(), 2u);

  // A new size goes out with it, without waiting for the size to settle.
  target_.tile_size = {800, 448};
  session_->preview_request_dirty = true;
  // Well short of the 200 ms: the forced request adopts the size directly.
  now_ += 10ms;
  Run();
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(Last()["width"], 800);
  EXPECT_EQ(Last()["height"], 448);
}

// Without size and bandwidth support the message has neither field, while the rate setting of 15
// still reaches the host. Preference 1 follows from the low rate.
TEST_F(PreviewRequestsTest, OlderHostsGetVersion1AndTheFrameRateSettingApplies) {
  session_->supports_larvion_resolution = false;
  session_->supports_larvion_bandwidth = false;
  session_->supports_larvion_fps15 = true;
  settings_.frame_rate = 15;
  Run();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Last()["version"], 1);
  EXPECT_FALSE(Last().contains("width"));
  EXPECT_FALSE(Last().contains("max_bitrate_bps"));
  EXPECT_EQ(Last()["fps"], 15);
  EXPECT_EQ(Last()["frame_rate"], 30) << "the full stream at 30 at least";
  EXPECT_EQ(Last()["preference"], 1);
}

// A session outside the gallery: its stream window's whole picture at the
// session's own rate, no share of the gallery's budget, and paused while
// its window is minimised.
TEST_F(PreviewRequestsTest, AStreamWindowOutsideTheGalleryPausesWhileItsVideoIsNotWanted) {
  session_->larvion_mode = false;
  target_.hub = false;
  target_.tile_wanted = false;
  target_.stream_window = target_.stream_shown = target_.video_wanted = true;
  // Gallery settings that would give 15 fps and 1280 x 720 if they were wrongly applied to this
  // session.
  settings_.frame_rate = 15;
  settings_.resolution = 3;
  {
    std::lock_guard lock(session_->video_settings_lock);
    session_->requested_video_settings.frame_rate = 60;
  }
  Run();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Last()["fps"], 60);
  EXPECT_EQ(Last()["frame_rate"], 60) << "the gallery's frame rate is not its";
  EXPECT_EQ(Last()["width"], 0);
  EXPECT_EQ(Last()["height"], 0);
  // The host supports caps, so the field is present, but a session outside the gallery has no
  // demand and keeps 0.
  EXPECT_EQ(Last()["max_bitrate_bps"], 0) << "no cap";
  Acknowledge();
  struct Step {
    bool video_wanted;
    int fps;
  } steps[] = {{false, 0}, {false, 0}, {true, 60}};
  for (const Step& step : steps) {
    target_.stream_shown = target_.video_wanted = step.video_wanted;
    now_ += 1s;
    Run();
    EXPECT_EQ(Last()["fps"], step.fps);
    EXPECT_EQ(session_->last_preview_fps.load(), step.fps) << "kept for the window's latency statistics";
    Acknowledge();
  }
  EXPECT_EQ(sent_.size(), 3u) << "an unchanged, answered request is not sent again";
}

// A session left out of a pass for a moment keeps its sequence: the host
// takes only rising request IDs.
TEST_F(PreviewRequestsTest, RequestIdsGoOnRisingAcrossAPassWithoutTheSession) {
  Run();
  ASSERT_EQ(Last()["request_id"], 1);
  // An empty pass: the session is still alive, so its record must stay.
  requests_.Run({}, settings_, now_);
  EXPECT_EQ(requests_.tracked(), 1u);
  // Pausing changes the message, so the next pass has something to send and shows the next ID.
  target_.tile_wanted = false;
  now_ += 1s;
  Run();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(Last()["request_id"], 2);
  // Its record ends with the session.
  target_.session.reset();
  // The fixture and its target each own the session; both must let go before the record's weak
  // pointer expires.
  session_.reset();
  requests_.Run({}, settings_, now_);
  EXPECT_EQ(requests_.tracked(), 0u);
}

TEST_F(PreviewRequestsTest, AnUnansweringHostsSentListStaysBounded) {
  for (int i = 0; i < 40; ++i) {
    // Longer than the 5 s limit, so every pass sends, with IDs 1 to 40.
    now_ += 6s;
    Run();
  }
  EXPECT_EQ(sent_.size(), 40u);
  std::lock_guard lock(session_->video_settings_lock);
  // The session's list holds the last 16, IDs 25 to 40, while the test's own list keeps all 40
  // texts.
  EXPECT_EQ(session_->pending_previews.size(), kMaxSentPreviews);
  EXPECT_EQ(session_->pending_previews.back().request_id, 40u);
}

}  // namespace
}  // namespace brennvale
