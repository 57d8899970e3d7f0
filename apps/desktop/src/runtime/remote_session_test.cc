/*
 * Checks the display switch sequencer, the session record's handlers for host messages, the
 * round-trip average and the rule for playing sound, all without a peer or network. Sequencer
 * tests capture outgoing text in a vector and move a hand-held clock, so both sending and time are
 * under their control. Session tests build a RemoteAction, pass it to an Apply method and then
 * read the guarded fields under the lock that guards them. Those locks are plain mutexes, so a
 * check is scoped to release its lock before the next Apply call, or stands at the end of its
 * test.
 */
#include "runtime/remote_session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "runtime/display_switch_sequencer.h"

namespace brennvale {
namespace {

using gui_detail::RemoteSession;

class SequencerTest : public ::testing::Test {
 protected:
  // Both callbacks capture this and use the fixture's other members. sequencer_ is declared last,
  // so those members are built before it and destroyed after it; keep that order.
  SequencerTest()
      : sequencer_(
            [this](SorvanePeer*, const std::string& text) {
              sent_.push_back(text);
              return fail_sends_ ? -1 : 0;
            },
            [this] { return now_; }) {}

  std::vector<std::string> sent_;
  bool fail_sends_ = false;
  // Time stands still unless a test adds to it, so a deadline can be crossed without sleeping.
  DisplaySwitchSequencer::Clock::time_point now_{std::chrono::seconds(100)};
  DisplaySwitchSequencer sequencer_;
};

TEST_F(SequencerTest, HoldsInputUntilTheSwitchIsAcknowledged) {
  ASSERT_TRUE(sequencer_.SelectDisplay(nullptr, 1));
  ASSERT_EQ(sent_.size(), 1u);
  // The comparison is of the exact text, so key order counts as well as values. The first switch
  // carries ID 2, which the acknowledgement has to repeat.
  EXPECT_EQ(sent_[0], R"({"arguments":{"display_id":1,"type":4},"id":2,"method":"input","type":"automation","version":1})");
  EXPECT_EQ(sequencer_.Send(nullptr, "move1", false, true), 0);
  EXPECT_EQ(sequencer_.Send(nullptr, "move2", false, true), 0);  // merged into move1
  EXPECT_EQ(sequencer_.Send(nullptr, "key", false, false), 0);
  // move3 does not replace move2, because a key lies between them and merging across it would
  // change the order the host sees. Three entries are held: move2, key, move3.
  EXPECT_EQ(sequencer_.Send(nullptr, "move3", false, true), 0);
  EXPECT_EQ(sequencer_.held(), 3u);
  // Wrapped text input goes out with ID 1, so an answer to it must leave the switch with ID 2
  // pending.
  sequencer_.Acknowledge(1, true);  // the answer to wrapped text never matches
  EXPECT_EQ(sequencer_.pending(), 2);
  sequencer_.Acknowledge(2, true);
  sequencer_.Flush(nullptr);
  // Held input leaves in its original order once the switch is acknowledged and Flush has run. The
  // merged move carries the later text, move2. Using sent_[0] as its own expected value leaves
  // that entry to the earlier check.
  EXPECT_EQ(sent_, (std::vector<std::string>{sent_[0], "move2", "key", "move3"}));
  EXPECT_EQ(sequencer_.Send(nullptr, "now", false, true), 0);
  EXPECT_EQ(sent_.back(), "now");
}

TEST_F(SequencerTest, RefusalsAndTheDeadline) {
  ASSERT_TRUE(sequencer_.SelectDisplay(nullptr, 0));
  sequencer_.Acknowledge(2, false);
  // After a refused switch, input is turned away with -1 instead of being held or sent, so it
  // cannot land on a display the host did not select.
  EXPECT_EQ(sequencer_.Send(nullptr, "lost", false, false), -1);
  EXPECT_EQ(sent_.size(), 1u);
  // Within the deadline the same display is not asked again; after it, it is.
  sequencer_.Reset();
  ASSERT_TRUE(sequencer_.SelectDisplay(nullptr, 1));
  now_ += std::chrono::seconds(1);
  // One second after the request the switch still counts as under way: the call succeeds without
  // sending, and the count stays at 2.
  EXPECT_TRUE(sequencer_.SelectDisplay(nullptr, 1));
  EXPECT_EQ(sent_.size(), 2u);
  // The clock is now three seconds past the request, beyond the deadline, so the next call sends
  // again.
  now_ += std::chrono::seconds(2);
  EXPECT_TRUE(sequencer_.SelectDisplay(nullptr, 1));
  ASSERT_EQ(sent_.size(), 3u);
  // IDs keep counting across Reset: 2 went to display 0, 3 to the first request for display 1, and
  // 4 to its repeat.
  EXPECT_NE(sent_.back().find(R"("id":4)"), std::string::npos) << sent_.back();
  // Fills the queue to its limit of 128. None of these are moves, so none merge. One more entry
  // fails and also abandons the switch: the whole queue is dropped and pending returns to -1.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(sequencer_.Send(nullptr, "k" + std::to_string(i), false, false), 0);
  EXPECT_EQ(sequencer_.Send(nullptr, "overflow", false, false), -1);
  EXPECT_EQ(sequencer_.pending(), -1);
  EXPECT_EQ(sequencer_.held(), 0u);
}

TEST_F(SequencerTest, WrapsTextInput) {
  EXPECT_EQ(sequencer_.Send(nullptr, R"({"text":"a","type":13})", true, false), -1);  // idle: refused
  ASSERT_TRUE(sequencer_.SelectDisplay(nullptr, 0));
  sequencer_.Acknowledge(2, true);
  EXPECT_EQ(sequencer_.Send(nullptr, R"({"text":"a","type":13})", true, false), 0);
  // The raw JSON becomes the arguments object of the automation message, not a quoted string
  // inside it.
  EXPECT_EQ(sent_.back(),
            R"({"arguments":{"text":"a","type":13},"id":1,"method":"input","type":"automation","version":1})");
}

RemoteAction HostInfo(bool video_settings, bool high_frame_rate) {
  RemoteAction info = MakeHostInfoAction("host", {{"Screen", 0, 0, 1920, 1080}}, true, "1.7.9", 3);
  info.host_info.supports_video_settings = video_settings;
  info.host_info.supports_high_frame_rate = high_frame_rate;
  info.host_info.supports_text_input = true;
  info.host_info.supports_larvion_preview = true;
  return info;
}

TEST(RemoteSessionTest, HostInformationOnTheControlAndDataLabels) {
  RemoteSession session;
  RemoteAction early = HostInfo(false, false);
  session.ApplyHostInfo(early, "data", nullptr);
  {
    std::lock_guard lock(session.privacy_lock);
    EXPECT_FALSE(session.host_supports_privacy) << "only the control label's information counts";
  }
  {
    std::lock_guard lock(session.host_info_lock);
    EXPECT_FALSE(session.host_info_received);
    // The data label still delivers the name and the displays; what it must not do is mark the
    // host information as received.
    EXPECT_EQ(session.host_name, "host");
    ASSERT_EQ(session.remote_displays.size(), 1u);
    EXPECT_EQ(session.remote_displays[0].width, 1920);
  }
  RemoteAction info = HostInfo(true, false);
  {
    std::lock_guard lock(session.video_settings_lock);
    // A rate this host cannot take, since its information denies high frame rates. The request
    // that follows must come down to 60.
    session.requested_video_settings.frame_rate = 144;
  }
  session.ApplyHostInfo(info, "control_data", nullptr);
  session.ApplyHostInfo(info, "control_data", nullptr);
  {
    std::lock_guard lock(session.host_info_lock);
    EXPECT_TRUE(session.host_info_received);
    EXPECT_EQ(session.platform, 3);
  }
  EXPECT_TRUE(session.text_input_enabled.load());  // a Linux host types text
  {
    std::lock_guard lock(session.privacy_lock);
    EXPECT_TRUE(session.host_supports_privacy);
  }
  std::lock_guard lock(session.video_settings_lock);
  EXPECT_EQ(session.requested_video_settings.request_id, 1u) << "one request for the first announcement only";
  EXPECT_EQ(session.requested_video_settings.frame_rate, 60);
  EXPECT_TRUE(session.video_settings_pending);
}

TEST(RemoteSessionTest, VideoSettingsResultsAndPreviewAcknowledgements) {
  RemoteSession session;
  RemoteAction info = HostInfo(true, false);
  session.ApplyHostInfo(info, "control_data", nullptr);
  RemoteAction result;
  result.SetType(RemoteActionType::VideoSettingsResult);
  // Answers the request that ApplyHostInfo has just left pending.
  result.video_settings = {2, 120, 1, 1, true};
  session.ApplyVideoSettingsResult(result);  // 120 fps without high frame rates: ignored
  {
    std::lock_guard lock(session.video_settings_lock);
    EXPECT_TRUE(session.video_settings_pending);
  }
  result.video_settings.frame_rate = 30;
  session.ApplyVideoSettingsResult(result);
  {
    std::lock_guard lock(session.video_settings_lock);
    EXPECT_FALSE(session.video_settings_pending);
    // The host's answer wins over the request: 60 was asked for, 30 is what gets recorded as
    // applied and current.
    EXPECT_EQ(session.applied_video_settings.frame_rate, 30);
    EXPECT_EQ(session.current_frame_rate, 30);
    for (uint32_t id : {5u, 6u, 7u}) session.pending_previews.push_back({id, 15, 60});
  }
  // Acknowledging 6 also retires the older 5, leaving 7 queued. The confirmed 15 fps comes from
  // the queued entry, as the acknowledgement carries just an ID and a verdict.
  session.ApplyPreviewAck(6, true);
  session.ApplyPreviewAck(5, true);  // not newer than 6: ignored
  std::lock_guard lock(session.video_settings_lock);
  ASSERT_EQ(session.pending_previews.size(), 1u);
  EXPECT_EQ(session.pending_previews.front().request_id, 7u);
  EXPECT_EQ(session.acked_preview_id, 6u);
  EXPECT_TRUE(session.confirmed_preview_fps_known);
  EXPECT_EQ(session.confirmed_preview_fps, 15);
}

// An acknowledgement of an ID that was never queued, or with nothing queued,
// leaves the queue, the acknowledged ID and the confirmed rate alone.
TEST(RemoteSessionTest, PreviewAcknowledgementsOfRequestsNeverSentChangeNothing) {
  // left is the queue length afterwards, and acked is the acknowledged ID, with 0 for none. The
  // confirmed rate stays at the seeded 30 unless a queued entry, which holds 60, is taken.
  struct Case {
    const char* name;
    std::vector<uint32_t> queued;
    uint32_t ack;
    size_t left;
    uint32_t acked;
    int32_t confirmed_frame_rate;
  };
  // In the wrap row, 1 minus 4294967295 is 2 in 32-bit unsigned arithmetic, so 1 counts as newer
  // than the queued ID although it is numerically smaller.
  const Case cases[] = {
      {"newer than the newest queued", {5, 6, 7}, 9, 3, 0, 30},
      {"nothing queued", {}, 5, 0, 0, 30},
      {"newer across the wrap", {4294967295u}, 1, 1, 0, 30},
      {"the newest queued", {5, 6, 7}, 7, 0, 7, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteSession session;
    session.supports_larvion_preview = true;
    {
      std::lock_guard lock(session.video_settings_lock);
      for (uint32_t id : c.queued) session.pending_previews.push_back({id, 15, 60});
      session.confirmed_frame_rate = 30;
      session.confirmed_frame_rate_known = true;
    }
    session.ApplyPreviewAck(c.ack, true);
    std::lock_guard lock(session.video_settings_lock);
    EXPECT_EQ(session.pending_previews.size(), c.left);
    EXPECT_EQ(session.acked_preview_id, c.acked);
    EXPECT_EQ(session.acked_preview_accepted, c.acked != 0);
    EXPECT_TRUE(session.confirmed_frame_rate_known);
    EXPECT_EQ(session.confirmed_frame_rate, c.confirmed_frame_rate);
  }
}

// A version the update check could not read is stored as none.
TEST(RemoteSessionTest, OnlyAReadableHostVersionIsKept) {
  const struct {
    const char* reported;
    const char* kept;
  } cases[] = {{"1.7.9", "1.7.9"}, {"abc", ""}, {"v1.8.0", "v1.8.0"}, {"1.8.0+", ""}};
  // One session serves all rows, so order matters: "abc" has to clear the "1.7.9" left by the row
  // before it, not merely fail to store itself.
  RemoteSession session;
  for (const auto& c : cases) {
    RemoteAction info = MakeHostInfoAction("host", {}, true, c.reported, 3);
    session.ApplyHostInfo(info, "control_data", nullptr);
    std::lock_guard lock(session.host_info_lock);
    EXPECT_EQ(session.app_version, c.kept) << c.reported;
  }
}

// The host's cursor images go with its cursor state; the window's callback stays.
TEST(RemoteSessionTest, ResettingTheCursorForgetsTheHostsImages) {
  RemoteSession session;
  int called = 0;
  {
    std::lock_guard lock(session.cursor_lock);
    session.cursor_state.image_id = 42;
    session.cursor_state_valid = true;
    // The image must not be null: a null entry means a failed decode, and FindCursorImage would
    // then return the same as for an unknown ID.
    session.cursor_images.push_front({42, std::make_shared<CapturedCursorImage>()});
    session.on_cursor_image = [&] { ++called; };
  }
  ASSERT_TRUE(session.FindCursorImage(42));
  session.ResetCursor();
  EXPECT_FALSE(session.FindCursorImage(42));
  std::lock_guard lock(session.cursor_lock);
  EXPECT_TRUE(session.cursor_images.empty());
  EXPECT_FALSE(session.cursor_state_valid);
  ASSERT_TRUE(session.on_cursor_image);
  session.on_cursor_image();
  EXPECT_EQ(called, 1);
}

TEST(RemoteSessionTest, CursorAndPrivacyStatesOnlyMoveForward) {
  RemoteSession session;
  RemoteAction cursor;
  cursor.SetType(RemoteActionType::CursorState);
  cursor.cursor_state.seq = 5;
  cursor.cursor_state.x = 0.25f;
  cursor.cursor_state.position_update = true;
  cursor.cursor_state.visible = true;
  cursor.cursor_state.shape = 3;
  session.ApplyCursorState(cursor);
  cursor.cursor_state.x = 0.75f;
  session.ApplyCursorState(cursor);  // same seq: ignored
  cursor.cursor_state.seq = 6;
  cursor.cursor_state.position_update = false;
  // The newer seq is accepted, but without position_update its x of 0.75 is passed over and 0.25
  // stays.
  session.ApplyCursorState(cursor);  // keeps the old position
  {
    std::lock_guard lock(session.cursor_lock);
    EXPECT_EQ(session.cursor_state.seq, 6u);
    EXPECT_FLOAT_EQ(session.cursor_state.x, 0.25f);
    EXPECT_TRUE(session.cursor_presentation.use_shape);
    EXPECT_EQ(session.cursor_presentation.shape, 3);
  }
  RemoteAction privacy;
  privacy.SetType(RemoteActionType::PrivacyStatus);
  privacy.privacy_status.revision = 10;
  privacy.privacy_status.state = 1;
  session.ApplyPrivacyStatus(privacy);
  privacy.privacy_status.revision = 9;
  privacy.privacy_status.state = 4;
  // Revision 9 is older than the stored 10, so its state 4 must not replace state 1.
  session.ApplyPrivacyStatus(privacy);
  std::lock_guard lock(session.privacy_lock);
  EXPECT_EQ(session.privacy_status.state, 1);
}

TEST(RemoteSessionTest, RoundTripAverageRestartsAfterAGap) {
  gui_detail::SessionNetworkStats stats;
  SorvaneNetTrafficStats report{};
  // One above the largest round trip accepted here; 2000 itself still counts, and as the first
  // valid sample it becomes the average unchanged.
  report.rtt_ms = 2001;
  stats.Update(report);
  EXPECT_FALSE(stats.Read().rtt_valid);
  report.rtt_ms = 2000;
  stats.Update(report);
  EXPECT_TRUE(stats.Read().rtt_valid);
  EXPECT_DOUBLE_EQ(stats.Read().rtt_smoothed, 2000);
  report.rtt_ms = 1000;
  stats.Update(report);
  // A new sample weighs one quarter: 2000 + (1000 - 2000) / 4 = 1750.
  EXPECT_DOUBLE_EQ(stats.Read().rtt_smoothed, 1750);
  stats.Reset();
  EXPECT_FALSE(stats.Read().rtt_valid);
}

// Which sessions play: the gallery hidden, only those with their stream
// window wanted; shown, also its own sessions; never a silent one.
TEST(SessionAudioTest, SessionsPlayByTheirWindowAndTheGallery) {
  using gui_detail::SessionAudioFacts;
  struct Case {
    const char* name;
    SessionAudioFacts facts;
    bool plays;
  };
  // Facts left out of a row are false. The muted, unconnected and closing rows otherwise hold what
  // a playing session needs, so each shows that one fact alone is enough to silence it.
  const Case cases[] = {
      {"window, gallery hidden", {.connected = true, .unmuted = true, .window_wanted = true}, true},
      {"window, gallery shown",
       {.connected = true, .unmuted = true, .window_wanted = true, .gallery_visible = true},
       true},
      {"hub session, gallery hidden", {.connected = true, .unmuted = true, .hub_session = true}, false},
      {"hub session, gallery shown",
       {.connected = true, .unmuted = true, .hub_session = true, .gallery_visible = true},
       true},
      {"neither window nor hub, gallery shown", {.connected = true, .unmuted = true, .gallery_visible = true}, false},
      {"muted", {.connected = true, .window_wanted = true, .hub_session = true, .gallery_visible = true}, false},
      {"not connected", {.unmuted = true, .window_wanted = true}, false},
      {"closing",
       {.closing = true, .connected = true, .unmuted = true, .window_wanted = true, .gallery_visible = true},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(gui_detail::SessionPlaysAudio(c.facts), c.plays) << c.name;
}

}  // namespace
}  // namespace brennvale
