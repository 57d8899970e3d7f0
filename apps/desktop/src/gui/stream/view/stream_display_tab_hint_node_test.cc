// The display-tab hint on the real stream window root under Xvfb: the
// window's own tab bar while the renderer's video view has no tab strip of
// its own (the pointer moved onto a tab there is the bar's business), and
// the hint bubble placed at the hovered tab of a video view that has one.
// The window sits at the screen's origin, 800 x 482, so window and screen
// coordinates agree.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/stream/stream_display_tab_hint.h"
#include "gui/stream/stream_display_tabs.h"
#include "gui/stream/view/stream_view_bridges.h"
#include "gui/stream/view/testing/stream_window_node_fixture.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/video/testing/stream_title_view.h"
#include "i18n/language.h"
#include "runtime/remote_session.h"

namespace brennvale::app {
namespace {

using std::chrono::milliseconds;
using ui::testing::PumpFor;
using ui::testing::PumpUntil;
using ui::testing::RunXdotool;

constexpr int kWidth = 800, kHeight = 482;
// The hint's and the bar's tooltip bubble.
constexpr uint32_t kBubble = 0x30343B;

class StreamDisplayTabHintNodeTest : public testing::StreamWindowNodeTest {
 protected:
  StreamDisplayTabHintNodeTest() : StreamWindowNodeTest(kWidth, kHeight) {}

  void PrepareSession(gui_detail::RemoteSession& s) override {
    s.supports_display_windows.store(true);
    std::lock_guard lock(s.host_info_lock);
    s.display_windows_announced = true;
    s.remote_displays = {{0, "Display1", 0, 0, 0, 1920, 1080, 1920, 1080},
                         {1, "Studio", 0, 1920, 0, 3840, 1080, 1920, 1080}};
  }
  void SetUp() override {
    StreamWindowNodeTest::SetUp();
    if (HasFatalFailure()) return;
    SyncTabs();
  }

  // The display-tab pass as the program runs it: the tabs, then the hint
  // from the renderer's tab operations.
  void SyncTabs() {
    std::vector<gui_detail::RemoteDisplay> displays;
    {
      std::lock_guard lock(session_->host_info_lock);
      displays = session_->remote_displays;
    }
    DisplayTabsInputs in;
    in.connected = true;
    in.has_display_windows_key = true;
    in.supports_display_windows = true;
    in.language = kLanguageEnglish;
    DisplayTabsState state;
    int32_t shown = 0;
    SyncStreamDisplayTabs(window(), state, displays, shown, {}, in);
  }
  void SyncHint(bool attached) { SyncStreamDisplayTabHint(window(), ReadDisplayTabHint(window(), &tabs_, attached)); }
  void ExpectNoHint(const char* why) {
    EXPECT_EQ(window().get_display_tab_hint_x(), -1.0f) << why;
    EXPECT_EQ(window().get_display_tab_hint_y(), 0.0f) << why;
    EXPECT_EQ(window().get_display_tab_index(), -1) << why;
  }
  // The bubble's box inside the given band of the screen.
  ui::testing::Box Bubble(int y0, int y1) {
    return ui::testing::FindColour(ui::testing::GrabScreen(kWidth, kHeight), 0, y0, kWidth, y1, kBubble, 6, 20);
  }

  DisplayTabs tabs_;
};

TEST_F(StreamDisplayTabHintNodeTest, WithoutAStripOfTheVideoViewTheWindowsOwnBarShowsTheTabs) {
  // The tabs start at the left end of the 32 px bar: x 20 lies on the first.
  ASSERT_EQ(window().get_display_tab_titles().size(), 2u);
  ASSERT_TRUE(RunXdotool({"mousemove", "20", "16"}));
  ui::testing::Box bar_tooltip;
  EXPECT_TRUE(PumpUntil([&] { return (bar_tooltip = Bubble(32, 80)).found(); })) << "the bar's own tooltip";
  for (const bool attached : {false, true}) {
    SyncHint(attached);
    EXPECT_FALSE(window().get_display_tab_hint_visible()) << "no strip of the video view: " << attached;
    ExpectNoHint("the bar's tab is not the video view's");
  }
  PumpFor(milliseconds(50));
  EXPECT_EQ(window().get_video_top_offset(), 32.0f) << "the bar stays";
  EXPECT_TRUE(Bubble(32, 80).found()) << "still the bar's tooltip";
}

TEST_F(StreamDisplayTabHintNodeTest, TheHoveredTabOfTheVideoViewsStripIsNamedAtItsPlace) {
  auto strip = std::make_shared<brennvale::testing::RecordingStreamTitleView>();
  tabs_.SetTitleView(strip);
  SyncHint(false);
  EXPECT_FALSE(window().get_display_tab_hint_visible()) << "not before the surface is in the window";
  ExpectNoHint("not attached");

  strip->hover = {400, 8, 1};
  SyncHint(true);
  EXPECT_TRUE(window().get_display_tab_hint_visible());
  EXPECT_EQ(window().get_display_tab_hint_x(), 400.0f);
  EXPECT_EQ(window().get_display_tab_hint_y(), 8.0f);
  EXPECT_EQ(window().get_display_tab_index(), 1);
  ASSERT_TRUE(PumpUntil([&] { return window().get_video_top_offset() == 0.0f; })) << "the window's bar gives way";
  ui::testing::Box bubble;
  ASSERT_TRUE(PumpUntil([&] { return (bubble = Bubble(0, 60)).found(); }));
  EXPECT_GE(bubble.top, 12 - 1) << "4 px below the tab's point";
  EXPECT_NEAR(bubble.cx(), 400, 3) << "centred on the tab";

  // Over the pop-out button: the open-in-window hint, kept 4 px off the
  // right edge.
  strip->hover = {kWidth - 2.0f, 8, -1};
  SyncHint(true);
  EXPECT_EQ(window().get_display_tab_index(), -1);
  ASSERT_TRUE(PumpUntil([&] {
    bubble = Bubble(0, 80);
    return bubble.found() && bubble.right < kWidth - 4 && bubble.right > kWidth - 12;
  })) << bubble.right;

  // States in which the hint is taken down whatever the strip says.
  struct Case {
    const char* name;
    bool transitioning;
    bool minimized;
  };
  for (const Case& c : {Case{"transition", true, false}, Case{"minimised", false, true}}) {
    strip->hover = {400, 8, 1};
    window().set_window_transitioning(c.transitioning);
    if (c.minimized) window().window().set_minimized(true);
    if (c.minimized) PumpUntil([&] { return window().window().is_minimized(); });
    SyncHint(true);
    EXPECT_TRUE(window().get_display_tab_hint_visible()) << c.name;
    ExpectNoHint(c.name);
    window().set_window_transitioning(false);
    if (c.minimized) {
      window().window().set_minimized(false);
      PumpUntil([&] { return !window().window().is_minimized(); });
    }
    SyncHint(true);
    EXPECT_EQ(window().get_display_tab_index(), 1) << "back after " << c.name;
  }
  ASSERT_TRUE(PumpUntil([&] { return Bubble(0, 60).found(); }));

  // The strip goes with the surface: the window's bar comes back.
  SyncHint(false);
  EXPECT_FALSE(window().get_display_tab_hint_visible());
  ExpectNoHint("detached");
  EXPECT_TRUE(PumpUntil([&] { return window().get_video_top_offset() == 32.0f && !Bubble(0, 60).found(); }));
}

}  // namespace
}  // namespace brennvale::app
