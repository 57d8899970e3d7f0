// The stream window's live video settings on the real window root under
// Xvfb: the session's settings written by the window pass, a real click on
// a quality chip sent to the host as a video settings request, and the
// host's answer (refused, then accepted) shown in the chips and the status
// line. The window sits at the screen's origin, 800 x 482 with a 32 px title
// bar, so window and screen coordinates agree.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "gui/stream/stream_window_sync.h"
#include "gui/stream/view/stream_view_bridges.h"
#include "gui/stream/view/testing/stream_window_node_fixture.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "i18n/language.h"
#include "i18n/translation.h"

namespace brennvale::app {
namespace {

using std::chrono::milliseconds;
using ui::testing::ClickAt;
using ui::testing::PixelProbe;
using ui::testing::PumpFor;
using ui::testing::PumpUntil;
using ui::testing::RunXdotool;
using ui::testing::WaitForPixels;

constexpr int kTop = 32;
// The bar docked left at the top, with privacy and without microphone.
constexpr int kSettingsButtonX = 203 + 15, kButtonY = kTop + 4 + 15;
// Chip faces of the quality row.
constexpr uint32_t kSelected = 0x2563EB, kUnselected = 0xFFFFFF, kDisabled = 0xF1F5F9;

class StreamVideoSettingsNodeTest : public testing::StreamWindowNodeTest {
 protected:
  // The window pass's video settings step, as the program runs it.
  void Sync() {
    SyncStreamWindowVideoSettings(window(), ReadStreamVideoSettings(*session_, gui_detail::TickMilliseconds()),
                                  session_->status.load() == 1, kLanguageEnglish);
  }
  void OfferLiveSettings() {
    std::lock_guard lock(session_->video_settings_lock);
    session_->supports_video_settings = true;
  }
  void OpenSettings() {
    ASSERT_TRUE(ClickAt(10, kTop + 19));
    ASSERT_TRUE(PumpUntil([&] { return window().get_control_bar_open() && window().get_control_bar_reveal() >= 1; }));
    ASSERT_TRUE(ClickAt(kSettingsButtonX, kButtonY));
    ASSERT_TRUE(PumpUntil([&] { return window().get_settings_popup_open(); }));
    popup_x_ = int(window().get_settings_popup_x());
    popup_y_ = int(window().get_settings_popup_y()) + kTop;
  }
  // Without a resolution list the quality row comes first: its chips sit
  // under the 18 px title, 300 px wide in all.
  int ChipY() const { return popup_y_ + 10 + 18 + 4 + 13; }
  int LowX() const { return popup_x_ + 10 + 5; }
  int HighX() const { return popup_x_ + 10 + 300 - 5; }
  // The pointer off the chips, still on the popup, so no hover tints them.
  void ParkPointer() { RunXdotool({"mousemove", std::to_string(popup_x_ + 150), std::to_string(popup_y_ + 8)}); }
  std::string Chips(uint32_t low, uint32_t high) {
    return WaitForPixels({{LowX(), ChipY(), low, "Low chip", 6}, {HighX(), ChipY(), high, "High chip", 6}});
  }
  // The one request sent since the last call, parsed.
  RemoteAction TakeRequest() {
    RemoteAction action;
    EXPECT_EQ(host_.control_sent.size(), 1u);
    if (host_.control_sent.empty()) return action;
    const std::string line = host_.control_sent.back();
    host_.control_sent.clear();
    EXPECT_TRUE(ParseRemoteAction(action, line.substr(line.find(' ') + 1))) << line;
    return action;
  }
  // The host's answer to a request, as its runtime builds it.
  void Answer(const RemoteAction& request, bool accepted) {
    RemoteAction answer = request;
    answer.SetType(RemoteActionType::VideoSettingsResult);
    answer.video_settings.accepted = accepted;
    session_->ApplyVideoSettingsResult(answer);
  }

  int popup_x_ = 0, popup_y_ = 0;
};

TEST_F(StreamVideoSettingsNodeTest, AHostWithoutLiveSettingsGetsNoRequestAndSaysSo) {
  Sync();
  OpenSettings();
  ParkPointer();
  EXPECT_EQ(Chips(kDisabled, kDisabled), "");
  const float height = window().get_settings_popup_height();
  ASSERT_TRUE(ClickAt(LowX() + 20, ChipY()));
  PumpFor(milliseconds(150));
  EXPECT_TRUE(host_.control_sent.empty());
  // Offered: the rows take clicks and the "not supported" line goes.
  OfferLiveSettings();
  Sync();
  ParkPointer();
  EXPECT_EQ(Chips(kUnselected, kSelected), "");
  EXPECT_TRUE(window().get_live_video_settings_supported());
  EXPECT_FLOAT_EQ(window().get_settings_popup_height(), height - 38);
}

TEST_F(StreamVideoSettingsNodeTest, ARefusedChangeSaysSoAndKeepsTheSettingsTheHostApplied) {
  OfferLiveSettings();
  Sync();
  OpenSettings();
  ParkPointer();
  ASSERT_EQ(Chips(kUnselected, kSelected), "");
  const float settled_height = window().get_settings_popup_height();

  ASSERT_TRUE(ClickAt(LowX() + 20, ChipY()));
  ASSERT_TRUE(PumpUntil([&] { return !host_.control_sent.empty(); }));
  const RemoteAction refused = TakeRequest();
  ASSERT_TRUE(refused.Is(RemoteActionType::VideoSettingsRequest));
  EXPECT_EQ(refused.video_settings.quality, 0);
  EXPECT_EQ(refused.video_settings.frame_rate, 60) << "the shown frame rate, not an index past the list";
  EXPECT_EQ(refused.video_settings.preference, 1);
  EXPECT_EQ(refused.video_settings.request_id, 1u);
  Sync();
  ParkPointer();
  EXPECT_EQ(Chips(kSelected, kUnselected), "") << "the change asked for is shown";
  EXPECT_EQ(std::string(window().get_video_settings_status_text()), "");

  Answer(refused, false);
  Sync();
  EXPECT_EQ(Chips(kUnselected, kSelected), "") << "back to what the host applied";
  EXPECT_EQ(std::string(window().get_video_settings_status_text()), "Could not apply settings. Try again.");
  EXPECT_FLOAT_EQ(window().get_settings_popup_height(), settled_height + 38) << "the status line is shown";

  ASSERT_TRUE(ClickAt(LowX() + 20, ChipY()));
  ASSERT_TRUE(PumpUntil([&] { return !host_.control_sent.empty(); }));
  const RemoteAction accepted = TakeRequest();
  EXPECT_EQ(accepted.video_settings.quality, 0);
  EXPECT_EQ(accepted.video_settings.request_id, 2u);
  Answer(accepted, true);
  Sync();
  ParkPointer();
  EXPECT_EQ(Chips(kSelected, kUnselected), "");
  EXPECT_EQ(std::string(window().get_video_settings_status_text()), "");
  EXPECT_FLOAT_EQ(window().get_settings_popup_height(), settled_height);
}

TEST_F(StreamVideoSettingsNodeTest, AChangeUnansweredForFiveSecondsIsApplying) {
  OfferLiveSettings();
  session_->supports_high_frame_rate.store(true);
  {
    std::lock_guard lock(session_->video_settings_lock);
    session_->requested_video_settings.frame_rate = 144;
    session_->video_settings_pending = true;
    session_->video_settings_sent_at = gui_detail::TickMilliseconds() - kVideoSettingsSlowMs - 1;
  }
  Sync();
  EXPECT_TRUE(window().get_high_frame_rate_supported());
  EXPECT_EQ(window().get_frame_rate_index(), 3);
  EXPECT_EQ(std::string(window().get_video_settings_status_text()), LocalizeText("video_settings_pending", kLanguageEnglish));
  session_->status.store(3);
  Sync();
  EXPECT_FALSE(window().get_live_video_settings_supported()) << "a dropped connection takes no changes";
}

}  // namespace
}  // namespace brennvale::app
