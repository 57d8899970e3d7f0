// The stream window's frame following its session, on windows kept in memory.
#include "gui/stream/stream_window_sync.h"

#include <gtest/gtest.h>

#include "gui/ui_runtime/memory_backend.h"
#include "i18n/translation.h"
#include "runtime/remote_session.h"

namespace brennvale {
namespace {

TEST(StreamWindowTextTest, TitlesStatusTextsAndFrameRateIndex) {
  EXPECT_EQ(StreamWindowTitle("", "123 456 789", 1), "Tolvaren — 123 456 789");
  EXPECT_EQ(StreamWindowTitle("Studio", "10.0.0.2:7100", 2), "Tolvaren — Studio (10.0.0.2:7100) #2");
  const struct {
    int32_t code;
    const char* key;
  } rows[] = {{0, "p2p_connecting"}, {1, "p2p_connected"},    {2, "p2p_gathering"}, {3, "p2p_disconnected"},
              {4, "p2p_failed"},     {5, "p2p_closed"},       {6, "reinput_password"}, {7, "no_such_id"},
              {8, "device_offline"}, {9, "p2p_failed"},       {-1, "p2p_failed"}};
  for (const auto& r : rows) EXPECT_EQ(ConnectionStatusText(r.code, 1), LocalizeText(r.key, 1)) << r.code;
  EXPECT_EQ(FrameRateIndex(30), 0);
  EXPECT_EQ(FrameRateIndex(160), 4);
  EXPECT_EQ(FrameRateIndex(90), 5);
  EXPECT_EQ(FrameRateIndex(std::nullopt), 5);
}

class StreamWindowFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = ui::StreamWindow::create(factory_);
    in_.target_label = "123 456 789";
    in_.status = 1;
    in_.frame_width = 1920;
    in_.frame_height = 1080;
    bounds_ = [this]() -> std::optional<UsableBounds> { return usable_; };
  }
  void Pass(bool attached = false) {
    SyncStreamWindowFrame(*window_, state_, in_, bounds_, attached, [this] { ++redraws_; });
  }

  ui::MemoryBackendFactory factory_;
  std::shared_ptr<ui::StreamWindow> window_;
  StreamWindowFrameState state_;
  StreamWindowFrameInputs in_;
  std::optional<UsableBounds> usable_ = UsableBounds{0, 30, 1920, 1050};
  UsableBoundsOfMainDisplay bounds_;
  int redraws_ = 0;
};

TEST_F(StreamWindowFrameTest, CentredOnTwoTicksThenShownAndOneRedrawPerRestore) {
  Pass();
  EXPECT_FALSE(window_->window().is_visible());
  Pass();
  EXPECT_TRUE(window_->window().is_visible());
  EXPECT_FLOAT_EQ(window_->window().geometry().x, 320);
  EXPECT_FLOAT_EQ(window_->window().geometry().y, 30 + 165);
  EXPECT_EQ(window_->get_window_title(), "Tolvaren — 123 456 789");
  EXPECT_EQ(redraws_, 1);  // shown and restored in the same pass
  Pass();
  EXPECT_EQ(redraws_, 1);
  Pass();
  EXPECT_EQ(redraws_, 1);
  window_->window().set_minimized(true);
  Pass();
  window_->window().set_minimized(false);
  Pass();
  Pass();
  EXPECT_EQ(redraws_, 2);
  Pass(true);  // the presenter attached
  EXPECT_EQ(redraws_, 3);
}

TEST_F(StreamWindowFrameTest, WithoutUsableBoundsTheWindowShowsAtOnce) {
  usable_.reset();
  Pass();
  EXPECT_TRUE(window_->window().is_visible());
  EXPECT_EQ(state_.centering_ticks_left, 0);
}

TEST_F(StreamWindowFrameTest, WindowSizeIsRememberedOnlyInAPlainState) {
  Pass();
  Pass();
  window_->window().set_size(1000, 700);
  Pass();
  EXPECT_EQ(state_.window_size[0], 1000u);
  window_->window().set_size(600, 700);  // too small
  Pass();
  EXPECT_EQ(state_.window_size[0], 1000u);
  window_->window().set_size(1900, 1000);
  window_->window().set_maximized(true);
  Pass();
  EXPECT_EQ(state_.window_size[0], 1000u);
}

TEST_F(StreamWindowFrameTest, NoticesFollowTheSession) {
  in_.platform = 1;
  in_.service_status_received = true;
  in_.service_available = false;
  in_.remote_update_recommended = true;
  Pass();
  EXPECT_EQ(window_->get_remote_notice_text(), LocalizeText("remote_service_unavailable_message", 1));
  EXPECT_TRUE(window_->get_remote_is_windows_or_linux());
  EXPECT_TRUE(window_->get_remote_update_recommended());
  in_.stats_visible = true;
  Pass();
  EXPECT_TRUE(window_->get_stats_visible()) << "the session's statistics flag";
  in_.status = 3;
  Pass();
  EXPECT_EQ(window_->get_remote_notice_text(), "");
  EXPECT_FALSE(window_->get_remote_is_windows_or_linux());
  EXPECT_FALSE(window_->get_remote_update_recommended()) << "only while connected";
}

// "Receiving" and the connection state are centred over a missing picture;
// a problem of the display goes to the banner, which also shows over a
// picture already presented.
TEST_F(StreamWindowFrameTest, EachStatusTextGoesWhereItIsShown) {
  const std::string receiving = LocalizeText("receiving_screen", 1);
  const std::string ended = LocalizeText("wayland_share_ended", 1);
  const std::string timeout = LocalizeText("remote_hevc_timeout", 1);
  const struct {
    int32_t status;
    bool presented;
    bool share_ended;
    const char* hevc_stream;
    std::string video_status, video_error, display_status;
  } rows[] = {
      {1, false, false, "", receiving, "", ""},
      {1, true, false, "", "", "", ""},
      {1, true, false, "Display1", "", "", timeout},
      {1, false, false, "Display1", "", "", timeout},
      {1, true, false, "Display2", "", "", ""},  // another display timed out
      {1, true, true, "", "", "", ended},
      {1, true, true, "Display1", "", "", ended},
      {0, false, false, "", "", ConnectionStatusText(0, 1), ""},
      {3, true, true, "Display1", "", ConnectionStatusText(3, 1), ""},
  };
  for (const auto& r : rows) {
    in_.status = r.status;
    in_.frame_presented = r.presented;
    in_.wayland_share_ended = r.share_ended;
    in_.hevc_timeout_stream = r.hevc_stream;
    Pass();
    const std::string label = std::to_string(r.status) + "/" + std::to_string(r.presented) + "/" +
                              std::to_string(r.share_ended) + "/" + r.hevc_stream;
    EXPECT_EQ(window_->get_video_status_text(), r.video_status) << label;
    EXPECT_EQ(window_->get_video_error_text(), r.video_error) << label;
    EXPECT_EQ(window_->get_display_status_text(), r.display_status) << label;
  }
}

TEST_F(StreamWindowFrameTest, GameMouseAvailabilityAndTheCapturedPointer) {
  Pass();
  Pass();
  Pass();
  EXPECT_FALSE(window_->get_game_mouse_available());
  in_.supports_relative_mouse = true;
  Pass();
  EXPECT_TRUE(window_->get_game_mouse_available());
  in_.view_only = true;
  Pass();
  EXPECT_FALSE(window_->get_game_mouse_available());

  window_->backend().SetProperty("", "video_area_width", ui::ToValue(960.0f));
  window_->backend().SetProperty("", "video_area_height", ui::ToValue(540.0f));
  window_->set_game_mouse_captured(true);
  in_.cursor_received = true;
  in_.cursor.visible = true;
  in_.cursor.position_valid = true;
  in_.cursor.x = 0.75f;
  in_.cursor.y = 0.25f;
  Pass();
  EXPECT_FLOAT_EQ(window_->get_game_cursor_x(), 720);
  EXPECT_FLOAT_EQ(window_->get_game_cursor_y(), 135);
  in_.cursor.display_id = 1;
  Pass();
  EXPECT_FLOAT_EQ(window_->get_game_cursor_x(), -1);
}

// The microphone button shows the session's microphone state, its tooltip
// naming the host's platform where that matters.
TEST_F(StreamWindowFrameTest, TheMicrophoneButtonFollowsTheSessionsMicrophone) {
  const struct {
    int32_t state;
    int32_t platform;
    const char* key;
    bool pending, sharing, error, retry;
  } rows[] = {
      {0, 3, "microphone_enable", false, false, false, false},
      {0, 1, "microphone_windows_enable", false, false, false, false},
      {1, 3, "microphone_pending", true, false, false, false},
      {2, 3, "microphone_disable", false, true, false, false},
      {3, 3, "microphone_busy", false, false, true, false},
      {4, 3, "microphone_remote_error", false, false, true, false},
      {4, 2, "microphone_mac_remote_error", false, false, true, false},
      {4, 1, "microphone_windows_remote_error", false, false, true, true},
      {5, 3, "microphone_local_error", false, false, true, false},
      {6, 3, "microphone_connection_error", false, false, true, false},
  };
  in_.host_supports_microphone = true;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    in_.microphone_state = r.state;
    in_.platform = r.platform;
    Pass();
    EXPECT_TRUE(window_->get_microphone_available());
    EXPECT_EQ(window_->get_microphone_tooltip(), LocalizeText(r.key, 1));
    EXPECT_EQ(window_->get_microphone_pending(), r.pending);
    EXPECT_EQ(window_->get_microphone_sharing(), r.sharing);
    EXPECT_EQ(window_->get_microphone_error(), r.error);
    EXPECT_EQ(window_->get_microphone_retry_available(), r.retry);
  }
  in_.view_only = true;
  Pass();
  EXPECT_FALSE(window_->get_microphone_retry_available()) << "a view-only window offers no retry";
  in_.view_only = false;
  in_.host_supports_microphone = false;
  Pass();
  EXPECT_FALSE(window_->get_microphone_available()) << "a host without a microphone";
  in_.host_supports_microphone = true;
  in_.microphone_state = 4;
  in_.platform = 1;
  in_.status = 3;
  Pass();
  EXPECT_FALSE(window_->get_microphone_retry_available());
  EXPECT_FALSE(window_->get_microphone_available()) << "not connected";
  EXPECT_EQ(window_->get_microphone_tooltip(), LocalizeText("microphone_remote_error", 1))
      << "without a connection the platform is unknown";
}

// The settings menu's video rows read from the session record: enabled only
// while connected to a host that takes live changes, the settings asked
// for, the status of the last change and the frame rate the host confirmed.
TEST_F(StreamWindowFrameTest, TheVideoRowsFollowTheSessionsSettings) {
  struct Row {
    const char* name;
    int32_t status;
    bool host_takes_changes, high_frame_rate, pending, refused;
    uint64_t sent_at;  // ticks; the pass runs at 20000
    int32_t frame_rate;
    bool enabled;
    const char* status_key;  // nullptr: no status line
    int32_t rate_index;
  } rows[] = {
      {"host without live settings", 1, false, false, false, false, 0, 60, false, nullptr, 1},
      {"not connected", 3, true, false, false, false, 0, 60, false, nullptr, 1},
      {"settled", 1, true, false, false, false, 0, 30, true, nullptr, 0},
      {"pending 5000 ms", 1, true, true, true, false, 15000, 144, true, nullptr, 3},
      {"pending 5001 ms", 1, true, true, true, false, 14999, 160, true, "video_settings_pending", 4},
      {"refused", 1, true, false, false, true, 0, 60, true, "video_settings_failed", 1},
      {"refused while another waits", 1, true, false, true, true, 0, 60, true, "video_settings_failed", 1},
      {"a rate off the list", 1, true, false, false, false, 0, 15, true, nullptr, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    gui_detail::RemoteSession session;
    session.supports_high_frame_rate.store(r.high_frame_rate);
    {
      std::lock_guard lock(session.video_settings_lock);
      session.supports_video_settings = r.host_takes_changes;
      session.requested_video_settings = {0, r.frame_rate, 2, 4, false};
      session.applied_video_settings = {1, 60, 1, 3, true};
      session.video_settings_pending = r.pending;
      session.video_settings_rejected = r.refused;
      session.video_settings_sent_at = r.sent_at;
    }
    in_.status = r.status;
    in_.language = 1;
    in_.video_settings = ReadStreamVideoSettings(session, 20000);
    Pass();
    EXPECT_EQ(window_->get_live_video_settings_supported(), r.enabled);
    EXPECT_EQ(window_->get_high_frame_rate_supported(), r.high_frame_rate);
    EXPECT_EQ(window_->get_video_quality_index(), 0) << "the settings asked for, not the applied ones";
    EXPECT_EQ(window_->get_video_preference_index(), 2);
    EXPECT_EQ(window_->get_frame_rate_index(), r.rate_index);
    EXPECT_EQ(std::string(window_->get_video_settings_status_text()),
              r.status_key ? LocalizeText(r.status_key, 1) : std::string());
  }
  EXPECT_EQ(LocalizeText("video_settings_failed", 1), "Could not apply settings. Try again.");
  EXPECT_EQ(LocalizeText("video_settings_pending", 1), "Applying…");

  gui_detail::RemoteSession session;
  EXPECT_FALSE(ReadStreamVideoSettings(session, 0).host_frame_rate) << "nothing confirmed yet";
  {
    std::lock_guard lock(session.video_settings_lock);
    session.current_frame_rate = 30;
    session.current_frame_rate_known = true;
  }
  EXPECT_EQ(ReadStreamVideoSettings(session, 0).host_frame_rate, 30) << "the last accepted change";
  {
    std::lock_guard lock(session.video_settings_lock);
    session.confirmed_frame_rate = 15;
    session.confirmed_frame_rate_known = true;
  }
  EXPECT_EQ(ReadStreamVideoSettings(session, 0).host_frame_rate, 15) << "a preview's answer";
}

}  // namespace
}  // namespace brennvale
