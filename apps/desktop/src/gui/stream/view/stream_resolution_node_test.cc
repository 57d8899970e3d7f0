// The stream window's resolution chooser on the real window root under
// Xvfb: the host's sizes of the shown display written by the window pass, a
// real click on another size sent to the host as a resolution request, the
// menu held while it is pending, and the host's answer (refused, unanswered,
// then accepted) shown in the box and the error line. The window sits at the
// screen's origin, 800 x 720 with a 32 px title bar, so window and screen
// coordinates agree.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gui/stream/stream_window_resolution_sync.h"
#include "gui/stream/view/stream_view_bridges.h"
#include "gui/stream/view/stream_view_resolutions.h"
#include "gui/stream/view/testing/stream_window_node_fixture.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "i18n/language.h"

namespace brennvale::app {
namespace {

using std::chrono::milliseconds;
using ui::testing::ClickAt;
using ui::testing::PumpFor;
using ui::testing::PumpUntil;
using ui::testing::RunXdotool;
using ui::testing::WaitForPixels;

constexpr int kWidth = 800, kHeight = 720, kTop = 32;
// The bar docked left at the top, with privacy and without microphone.
constexpr int kSettingsButtonX = 203 + 15, kButtonY = kTop + 4 + 15;
// The chooser's box face, enabled and held.
constexpr uint32_t kBoxEnabled = 0xFFFFFF, kBoxDisabled = 0xF1F5F9;
constexpr char kFailed[] = "Could not apply settings. Try again.";

class StreamResolutionNodeTest : public testing::StreamWindowNodeTest {
 protected:
  StreamResolutionNodeTest() : StreamWindowNodeTest(kWidth, kHeight) {}

  void PrepareSession(gui_detail::RemoteSession& s) override {
    s.device_key = "K1";
    {
      std::lock_guard lock(s.display_lock);
      // Display 1 is shown; display 0 lists other sizes that must not show.
      s.display_resolutions = {
          {0, "D0", 2560, 1440, {{2560, 1440}}, 2560, 1440, true},
          {1, "D1", 1920, 1080, {{1920, 1080}, {1280, 720}, {1024, 768}}, 1920, 1080, true}};
    }
    s.selected_display.store(1);
  }

  // The window pass's reading of the session and its resolution step, as
  // the program runs them.
  void Sync() {
    const StreamResolutionInputs in =
        ReadStreamViewResolutions(*view_, session_->selected_display.load(), gui_detail::TickMilliseconds());
    SyncStreamWindowResolutions(window(), in, session_->status.load() == 1, session_->view_only.load(),
                                kLanguageEnglish);
  }
  void OpenSettings() {
    ASSERT_TRUE(ClickAt(10, kTop + 19));
    ASSERT_TRUE(PumpUntil([&] { return window().get_control_bar_open() && window().get_control_bar_reveal() >= 1; }));
    ASSERT_TRUE(ClickAt(kSettingsButtonX, kButtonY));
    ASSERT_TRUE(PumpUntil([&] { return window().get_settings_popup_open(); }));
    popup_x_ = int(window().get_settings_popup_x());
    popup_y_ = int(window().get_settings_popup_y()) + kTop;
  }
  // The chooser is the panel's first row: an 18 px caption, then the box.
  int BoxY() const { return popup_y_ + 10 + 22 + 13; }
  int BoxX() const { return popup_x_ + 10 + 4; }
  // The list opens under the box, one 23 px row each.
  int RowY(int index) const { return popup_y_ + 10 + 53 + 4 + index * 23 + 11; }
  int RowX() const { return popup_x_ + 10 + 4 + 60; }
  // Opens the list with a real click; true once its bottom border shows
  // (three rows, 8 px of padding).
  bool OpenList() {
    if (!ClickAt(BoxX() + 40, BoxY())) return false;
    const int bottom = popup_y_ + 10 + 53 + 3 * 23 + 8 - 1;
    const std::string missing = WaitForPixels({{popup_x_ + 200, bottom, 0xE2E8F0, "list's bottom border", 8}});
    EXPECT_EQ(missing, "");
    return missing.empty();
  }
  void ParkPointer() { RunXdotool({"mousemove", std::to_string(popup_x_ + 150), std::to_string(popup_y_ + 5)}); }
  std::string BoxFace(uint32_t rgb) { return WaitForPixels({{BoxX(), BoxY(), rgb, "chooser box", 6}}); }
  std::vector<std::string> Model() {
    std::vector<std::string> labels;
    for (const ui::SharedString& s : window().get_resolution_model()) labels.emplace_back(s);
    return labels;
  }
  std::string Shown() {
    const int index = window().get_resolution_shown_index();
    const std::vector<std::string> model = Model();
    return index >= 0 && size_t(index) < model.size() ? model[size_t(index)] : "";
  }
  // Opens the list and picks a row with real clicks; the one request sent.
  RemoteAction Pick(int index) {
    RemoteAction action;
    if (!OpenList()) return action;
    EXPECT_TRUE(ClickAt(RowX(), RowY(index)));
    EXPECT_TRUE(PumpUntil([&] { return !host_.control_sent.empty(); })) << "nothing sent for row " << index;
    if (host_.control_sent.empty()) return action;
    EXPECT_EQ(host_.control_sent.size(), 1u);
    const std::string line = host_.control_sent.back();
    host_.control_sent.clear();
    EXPECT_TRUE(ParseRemoteAction(action, line.substr(line.find(' ') + 1))) << line;
    return action;
  }
  // The host's answer as the runtime records it: the pending change ends,
  // and an accepted one is the display's new size.
  void Answer(const RemoteAction& request, bool accepted) {
    std::lock_guard lock(session_->display_lock);
    ASSERT_EQ(session_->pending_resolution_change.request_id, request.display_resolution.request_id);
    session_->resolution_pending = false;
    session_->resolution_failed = !accepted;
    if (accepted) {
      session_->display_resolutions[1].width = request.display_resolution.width;
      session_->display_resolutions[1].height = request.display_resolution.height;
    }
  }

  int popup_x_ = 0, popup_y_ = 0;
};

TEST_F(StreamResolutionNodeTest, TheShownDisplaysSizesAreListedWithItsCurrentOne) {
  EXPECT_FALSE(window().get_resolution_available());
  Sync();
  EXPECT_TRUE(window().get_resolution_available());
  EXPECT_TRUE(window().get_resolution_menu_enabled());
  EXPECT_EQ(Model(), (std::vector<std::string>{"1920 \u00D7 1080", "1280 \u00D7 720", "1024 \u00D7 768"}));
  EXPECT_EQ(window().get_resolution_index(), 0);
  EXPECT_EQ(std::string(window().get_resolution_error_text()), "");
  OpenSettings();
  ParkPointer();
  EXPECT_EQ(BoxFace(kBoxEnabled), "");
  EXPECT_EQ(Shown(), "1920 \u00D7 1080");

  // View only: shown but held.
  session_->view_only.store(true);
  Sync();
  ParkPointer();
  EXPECT_EQ(BoxFace(kBoxDisabled), "");
  // The held box opens no list and asks for nothing.
  ASSERT_TRUE(ClickAt(BoxX() + 40, BoxY()));
  PumpFor(milliseconds(100));
  EXPECT_FALSE(window().get_resolution_menu_enabled());
  for (const std::string& line : host_.control_sent) EXPECT_EQ(line.find("display_resolution"), std::string::npos) << line;
  host_.control_sent.clear();
  session_->view_only.store(false);

  // A dropped connection hides the chooser; a display the host did not
  // list leaves it empty.
  session_->status.store(3);
  Sync();
  EXPECT_FALSE(window().get_resolution_available());
  EXPECT_FALSE(window().get_resolution_menu_enabled());
  session_->status.store(1);
  session_->selected_display.store(2);
  Sync();
  EXPECT_FALSE(window().get_resolution_available());
  EXPECT_TRUE(Model().empty());
  EXPECT_EQ(window().get_resolution_index(), -1);
}

TEST_F(StreamResolutionNodeTest, APickIsSentHeldWhilePendingAndItsAnswerShown) {
  Sync();
  OpenSettings();
  ParkPointer();
  ASSERT_EQ(BoxFace(kBoxEnabled), "");
  const float settled_height = window().get_settings_popup_height();

  const RemoteAction refused = Pick(1);
  ASSERT_TRUE(refused.Is(RemoteActionType::DisplayResolutionRequest));
  EXPECT_EQ(refused.display_resolution.display_id, 1);
  EXPECT_EQ(refused.display_resolution.display_key, "D1");
  EXPECT_EQ(refused.display_resolution.width, 1280);
  EXPECT_EQ(refused.display_resolution.height, 720);
  EXPECT_EQ(refused.display_resolution.request_id, 1u);
  Sync();
  ParkPointer();
  EXPECT_FALSE(window().get_resolution_menu_enabled()) << "held while the host applies it";
  EXPECT_EQ(BoxFace(kBoxDisabled), "");
  EXPECT_TRUE(PumpUntil([&] { return Shown() == "1920 \u00D7 1080"; })) << "the host's size until it answers";

  Answer(refused, false);
  Sync();
  EXPECT_TRUE(window().get_resolution_menu_enabled());
  EXPECT_EQ(std::string(window().get_resolution_error_text()), kFailed);
  EXPECT_FLOAT_EQ(window().get_settings_popup_height(), settled_height + 32) << "the error line is shown";
  EXPECT_EQ(Shown(), "1920 \u00D7 1080");

  // Unanswered for ten seconds: failed, and the menu is offered again.
  const RemoteAction unanswered = Pick(2);
  EXPECT_EQ(unanswered.display_resolution.request_id, 2u);
  Sync();
  EXPECT_EQ(std::string(window().get_resolution_error_text()), "");
  EXPECT_FALSE(window().get_resolution_menu_enabled());
  {
    std::lock_guard lock(session_->display_lock);
    session_->resolution_sent_at = gui_detail::TickMilliseconds() - kResolutionAnswerMs - 1;
  }
  Sync();
  EXPECT_TRUE(window().get_resolution_menu_enabled());
  EXPECT_EQ(std::string(window().get_resolution_error_text()), kFailed);

  ParkPointer();
  const RemoteAction accepted = Pick(1);
  EXPECT_EQ(accepted.display_resolution.request_id, 3u);
  Answer(accepted, true);
  Sync();
  EXPECT_EQ(window().get_resolution_index(), 1);
  EXPECT_TRUE(PumpUntil([&] { return Shown() == "1280 \u00D7 720"; })) << Shown();
  EXPECT_EQ(std::string(window().get_resolution_error_text()), "");
  EXPECT_FLOAT_EQ(window().get_settings_popup_height(), settled_height);
  // The current size picked again is only remembered for the device.
  host_.calls.clear();
  ParkPointer();
  ASSERT_TRUE(OpenList());
  EXPECT_TRUE(ClickAt(RowX(), RowY(1)));
  EXPECT_TRUE(PumpUntil([&] { return !host_.calls.empty(); }));
  EXPECT_TRUE(host_.control_sent.empty());
}

}  // namespace
}  // namespace brennvale::app
