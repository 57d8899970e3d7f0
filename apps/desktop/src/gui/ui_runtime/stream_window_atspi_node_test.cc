// The stream window's declared accessibility as an assistive technology
// reads it over AT-SPI. The test starts its own session bus (the
// accessibility bus and its registry are activated on it), raises the
// screen-reader flag so the toolkit registers its windows, and walks the
// window's tree from a worker thread while the main thread runs the
// toolkit's events, as a screen reader in another process would.
#include <atspi/atspi.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/ui/app_dialogs_window.h"
#include "gui/ui/stream_window.h"
#include "gui/ui_runtime/motion_preference.h"
#include "gui/ui_runtime/testing/atspi_bus.h"
#include "gui/ui_runtime/testing/atspi_tree.h"
#include "gui/ui_runtime/testing/dialog_test_support.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "testing/desktop_services.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::PumpFor;
using testing::DoDefaultAction;
using testing::OffMainThread;
using testing::PumpUntil;
using testing::RunXdotool;

constexpr int kWidth = 800;
constexpr int kHeight = 482;
constexpr int kTop = 32;

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new testing::AccessibilityBus);

using Node = testing::AtspiNode;
using Tree = testing::AtspiTree;

// The tree of this process's window titled `title`.
Tree ReadWindowTree(const std::string& title) { return testing::ReadAtspiWindowTree(getpid(), title); }

// Each test's window has a title of its own.
std::string WindowTitle() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("Stream accessibility: ") + (test ? test->name() : "");
}

// Reads the tree until `ready` holds for it (bounded); returns the last one.
Tree WaitForTree(const std::function<bool(const Tree&)>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return testing::WaitForWindowTree(WindowTitle(), ready, limit);
}

class StreamWindowAccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    SetReducedMotion(true);
    w_ = StreamWindow::create();
    ASSERT_NE(w_, nullptr);
    w_->set_window_title(WindowTitle());
    ASSERT_TRUE(testing::ShowStreamWindowAtOrigin(*w_));
    w_->window().set_size(kWidth, kHeight);
    ASSERT_TRUE(PumpUntil([&] { return w_->get_video_area_width() == kWidth; }));
  }
  void TearDown() override {
    RunXdotool({"mousemove", "1000", "700"});
    w_.reset();
    PumpFor(milliseconds(20));
  }
  void OpenBar() {
    ASSERT_TRUE(testing::ClickAt(10, kTop + 19));
    ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_open() && w_->get_control_bar_reveal() >= 1; }, milliseconds(3000)));
    RunXdotool({"mousemove", "760", std::to_string(kTop + 430)});
  }

  std::shared_ptr<StreamWindow> w_;
};

TEST_F(StreamWindowAccessibilityTest, TheWindowRegistersWithItsTitle) {
  const Tree tree = WaitForTree([](const Tree& t) { return t.Find("frame", WindowTitle()) != nullptr; });
  EXPECT_NE(tree.Find("frame", WindowTitle()), nullptr) << tree.Dump();
}

// Role, label and checked state of the four described button faces follow
// the window's properties.
TEST_F(StreamWindowAccessibilityTest, BarButtonFacesReportRoleLabelAndCheckedState) {
  w_->set_microphone_available(true);
  w_->set_microphone_tooltip("Share this computer's microphone");
  OpenBar();
  struct Row {
    const char* what;
    std::function<void(StreamWindow&)> apply;
    const char* role;
    const char* name;
    bool checked;
  };
  const std::vector<Row> rows = {
      {"controlling", [](StreamWindow& w) { w.set_view_only(false); }, "toggle button", "View only", false},
      {"view only", [](StreamWindow& w) { w.set_view_only(true); }, "toggle button", "View only", true},
      {"watching", [](StreamWindow& w) {
         w.set_view_only(false);
         w.set_remote_control_enabled(false);
       },
       "push button", "Resume control", false},
      {"microphone idle", [](StreamWindow& w) { w.set_microphone_sharing(false); }, "toggle button",
       "Share this computer's microphone", false},
      {"microphone shared", [](StreamWindow& w) { w.set_microphone_sharing(true); }, "toggle button",
       "Share this computer's microphone", true},
      {"clipboard on", [](StreamWindow&) {}, "toggle button", "Turn off clipboard sync", true},
      {"clipboard off", [](StreamWindow& w) { w.set_clipboard_sync_enabled(false); }, "toggle button",
       "Turn on clipboard sync for this device", false},
      {"clipboard not allowed", [](StreamWindow& w) { w.set_clipboard_sync_allowed(false); }, "toggle button",
       "Turn on clipboard sync in Settings first", false},
      {"minimize in fullscreen", [](StreamWindow& w) { w.set_fullscreen(true); }, "push button", "Minimize", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.apply(*w_);
    const Tree tree = WaitForTree([&](const Tree& t) {
      const Node* n = t.Find(row.role, row.name);
      return n && n->Checked() == row.checked;
    });
    const Node* node = tree.Find(row.role, row.name);
    ASSERT_NE(node, nullptr) << tree.Dump();
    EXPECT_EQ(node->Checked(), row.checked);
    EXPECT_GE(node->actions, 1) << "the face offers its default action";
  }
}

// The default action runs the button's own gate: it acts only while the
// button is enabled.
TEST_F(StreamWindowAccessibilityTest, DefaultActionActsOnlyWhileTheButtonIsEnabled) {
  int view_only = 0, microphone = 0;
  w_->on_toggle_view_only([&] { ++view_only; });
  w_->on_toggle_microphone([&] { ++microphone; });
  w_->set_microphone_available(true);
  w_->set_microphone_tooltip("Microphone");
  OpenBar();
  Tree tree = WaitForTree([](const Tree& t) { return t.Find("toggle button", "View only") && t.Find("toggle button", "Microphone"); });
  const Node* view = tree.Find("toggle button", "View only");
  const Node* mic = tree.Find("toggle button", "Microphone");
  ASSERT_TRUE(view && mic) << tree.Dump();
  ASSERT_TRUE(DoDefaultAction(*view));
  ASSERT_TRUE(PumpUntil([&] { return view_only == 1; }));
  ASSERT_TRUE(DoDefaultAction(*mic));
  ASSERT_TRUE(PumpUntil([&] { return microphone == 1; }));
  // View-only mode disables the microphone button: its action does nothing.
  w_->set_view_only(true);
  tree = WaitForTree([](const Tree& t) {
    const Node* n = t.Find("toggle button", "View only");
    return n && n->Checked();
  });
  mic = tree.Find("toggle button", "Microphone");
  ASSERT_NE(mic, nullptr) << tree.Dump();
  ASSERT_TRUE(DoDefaultAction(*mic));
  PumpFor(milliseconds(300));
  EXPECT_EQ(microphone, 1);
  // A folded bar: the view-only face acts no more.
  view = tree.Find("toggle button", "View only");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(testing::ClickAt(10, kTop + 19));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_control_bar_open(); }));
  DoDefaultAction(*view);  // the element may already be gone; either way nothing runs
  PumpFor(milliseconds(300));
  EXPECT_EQ(view_only, 1);
}

// Glyph texts report their glyph, the status text its text, the video an
// image (the handle's logo reports nothing).
TEST_F(StreamWindowAccessibilityTest, GlyphTextsStatusTextAndVideoImage) {
  w_->set_video_error_text("Connecting");
  OpenBar();
  const std::string audio_glyph = "\xEF\x80\xA8";       // U+F028
  const std::string fullscreen_glyph = "\xEF\x81\xA5";  // U+F065
  auto images = [](const Tree& t) {
    int n = 0;
    for (const Node& node : t.nodes) n += node.role == "image";
    return n;
  };
  Tree tree = WaitForTree([&](const Tree& t) { return t.Find("label", audio_glyph) && t.Find("label", "Connecting"); });
  EXPECT_NE(tree.Find("label", audio_glyph), nullptr) << tree.Dump();
  EXPECT_NE(tree.Find("label", fullscreen_glyph), nullptr);
  EXPECT_NE(tree.Find("label", "Connecting"), nullptr);
  const int images_without_video = images(tree);
  EXPECT_EQ(images_without_video, 1) << "the view-only icon only\n" << tree.Dump();
  // With video the status text goes and the video image comes.
  Image frame;
  frame.width = 32;
  frame.height = 18;
  frame.rgba.assign(size_t(32) * 18 * 4, 0x80);
  w_->set_remote_frame_width(32);
  w_->set_remote_frame_height(18);
  w_->set_video_frame(frame);
  w_->set_video_active(true);
  tree = WaitForTree([&](const Tree& t) { return images(t) == images_without_video + 1 && !t.Find("label", "Connecting"); });
  EXPECT_EQ(images(tree), images_without_video + 1) << tree.Dump();
  EXPECT_EQ(tree.Find("label", "Connecting"), nullptr);
  // The fullscreen glyph follows its binding.
  w_->set_fullscreen(true);
  tree = WaitForTree([&](const Tree& t) { return t.Find("label", "\xEF\x81\xA6") != nullptr; });  // U+F066
  EXPECT_NE(tree.Find("label", "\xEF\x81\xA6"), nullptr) << tree.Dump();
}

// The host's notice is read once: the bubble's measuring text is silent.
TEST_F(StreamWindowAccessibilityTest, TheNoticeBubbleIsReadOnce) {
  const std::string notice = "The host ended screen sharing";
  w_->set_remote_notice_text(notice);
  auto count = [&](const Tree& t) {
    int n = 0;
    for (const Node& node : t.nodes) n += node.name == notice;
    return n;
  };
  Tree tree = WaitForTree([&](const Tree& t) { return count(t) > 0; });
  EXPECT_EQ(count(tree), 1) << tree.Dump();
  w_->set_remote_notice_text("");
  WaitForTree([&](const Tree& t) { return count(t) == 0; });
}

// The route pill's endpoint card reads each of its values once: its rows'
// measuring texts are silent.
TEST_F(StreamWindowAccessibilityTest, TheEndpointCardReadsEachValueOnce) {
  const std::vector<std::string> values = {"192.168.1.2:40000", "192.168.1.3:40001"};
  w_->set_stats_visible(true);
  w_->set_stats_rows(std::vector<NetworkStatsRow>{{"Video", "4.2 Mbps", "12 kbps", "0%"},
                                                  {"Audio", "64 kbps", "1 kbps", "0%"},
                                                  {"Data", "2 kbps", "2 kbps", "0%"},
                                                  {"Total", "4.3 Mbps", "15 kbps", "0%"}});
  w_->set_stats_mode_text("Direct");
  w_->set_stats_local_endpoint_text(values[0]);
  w_->set_stats_remote_endpoint_text(values[1]);
  OpenBar();
  // The route pill is the summary's third row, below the four traffic rows.
  const int pill_y = kTop + int(w_->get_stats_panel_y()) + 8 + 22 + 18 * 4 + 20 * 2 + 2 + 8;
  const testing::Box pill =
      testing::FindColour(testing::WaitForSettledScreen(kWidth, kHeight), 16, pill_y - 3, 340, pill_y + 4, 0xEDF3FC);
  ASSERT_TRUE(pill.found()) << "the route pill";
  auto count = [](const Tree& t, const std::string& name) {
    int n = 0;
    for (const Node& node : t.nodes) n += node.name == name;
    return n;
  };
  auto shown = [&](const Tree& t) { return count(t, values[0]) > 0 && count(t, values[1]) > 0; };
  // A jump from outside the panel straight onto the pill does not reach its
  // nested hover: the pointer moves on a pixel until the card is there.
  Tree tree;
  for (int step = 0; step < 10 && !shown(tree); ++step) {
    ASSERT_TRUE(RunXdotool({"mousemove", std::to_string(pill.cx() + step % 2), std::to_string(pill.cy())}));
    tree = WaitForTree(shown, milliseconds(1000));
  }
  ASSERT_TRUE(shown(tree)) << tree.Dump();
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(count(tree, value), 1) << tree.Dump();
  }
}

// The resolution field is a combo box labelled by its caption that follows
// the menu's enabled state; its rows are list items whose default action
// picks them.
TEST_F(StreamWindowAccessibilityTest, ResolutionFieldAndRows) {
  std::vector<int> picked;
  w_->on_resolution_selected([&](int i) { picked.push_back(i); });
  w_->set_live_video_settings_supported(true);
  w_->set_resolution_available(true);
  w_->set_resolution_menu_enabled(true);
  w_->set_resolution_model(std::vector<SharedString>{"1920x1080", "1280x720"});
  w_->set_resolution_index(0);
  OpenBar();
  ASSERT_TRUE(testing::ClickAt(203 + 15, kTop + 4 + 15));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_settings_popup_open(); }));
  Tree tree = WaitForTree([](const Tree& t) { return t.Find("combo box", "Resolution") != nullptr; });
  const Node* field = tree.Find("combo box", "Resolution");
  ASSERT_NE(field, nullptr) << tree.Dump();
  // The field also declares expandable and expanded; the toolkit's AT-SPI
  // bridge (1.16.1) does not pass them on, so they are not read here.
  EXPECT_TRUE(field->Has(ATSPI_STATE_ENABLED));
  // Disabled while a resolution change waits.
  w_->set_resolution_menu_enabled(false);
  tree = WaitForTree([](const Tree& t) {
    const Node* n = t.Find("combo box", "Resolution");
    return n && !n->Has(ATSPI_STATE_ENABLED);
  });
  ASSERT_NE(tree.Find("combo box", "Resolution"), nullptr);
  EXPECT_FALSE(tree.Find("combo box", "Resolution")->Has(ATSPI_STATE_ENABLED));
  w_->set_resolution_menu_enabled(true);
  // Opening the list by a click: one list item per entry.
  const int chooser_y = int(w_->get_settings_popup_y()) + kTop + 10 + 22 + 13;
  ASSERT_TRUE(testing::ClickAt(int(w_->get_settings_popup_x()) + 60, chooser_y));
  tree = WaitForTree([](const Tree& t) { return t.Find("list item", "1280x720") != nullptr; });
  const Node* row = tree.Find("list item", "1280x720");
  ASSERT_NE(row, nullptr) << tree.Dump();
  EXPECT_NE(tree.Find("list item", "1920x1080"), nullptr);
  ASSERT_TRUE(DoDefaultAction(*row));
  ASSERT_TRUE(PumpUntil([&] { return !picked.empty(); }));
  EXPECT_EQ(picked, std::vector<int>{1});
}

// The title bar's display tabs are buttons named by their titles.
TEST_F(StreamWindowAccessibilityTest, DisplayTabsAreButtonsNamedByTheirTitles) {
  std::vector<int> selected;
  w_->on_select_display([&](int i) { selected.push_back(i); });
  w_->set_display_tabs_model(std::vector<SharedString>{"Display 1", "Display 2"});
  w_->set_display_tab_titles(std::vector<SharedString>{"Display 1 (Main)", "Display 2 (Side)"});
  const Tree tree = WaitForTree([](const Tree& t) { return t.Find("push button", "Display 2 (Side)") != nullptr; });
  const Node* tab = tree.Find("push button", "Display 2 (Side)");
  ASSERT_NE(tab, nullptr) << tree.Dump();
  EXPECT_NE(tree.Find("push button", "Display 1 (Main)"), nullptr);
  ASSERT_TRUE(DoDefaultAction(*tab));
  ASSERT_TRUE(PumpUntil([&] { return !selected.empty(); }));
  EXPECT_EQ(selected, std::vector<int>{1});
}

// The permission rows' buttons all read "Open settings" on the screen; a
// screen reader hears each with its row's title, so no two sound alike.
TEST(PermissionRowAccessibilityTest, EachRowsButtonIsNamedByItsRowsTitleAndAction) {
  std::shared_ptr<AppDialogsWindow> w = testing::ShowDialogWindow<AppDialogsWindow, GalleryStrings>();
  ASSERT_NE(w, nullptr);
  w->set_accessibility_granted(false);
  w->set_screen_recording_granted(false);
  w->set_virtual_microphone_driver_installed(false);
  w->set_virtual_microphone_installer_available(true);
  w->set_permissions_attention_needed(true);
  std::set<std::string> named;
  Tree tree;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    tree = OffMainThread<Tree>([] { return ReadWindowTree(""); });
    named.clear();
    for (const Node& n : tree.nodes) {
      if (n.role == "push button" && n.name.find(": ") != std::string::npos) named.insert(n.name);
    }
    if (named.size() >= 3) break;
    PumpFor(milliseconds(50));
  }
  EXPECT_EQ(named.size(), 3u) << "three rows, three names\n" << tree.Dump();
  for (const Node& n : tree.nodes) {
    if (n.role != "push button") continue;
    for (const std::string& name : named) {
      EXPECT_NE(name.substr(name.find(": ") + 2), n.name) << "a button named only by its action";
    }
  }
  w->set_permissions_attention_needed(false);
}

}  // namespace
}  // namespace brennvale::ui
