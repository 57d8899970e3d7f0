// The main window root's glyph buttons and controllers pill as an assistive
// technology reads them over AT-SPI: the sidebar's About button, the notice
// bar's close button and the pill. Like the stream window's test, it starts
// its own session bus, raises the screen-reader flag so the toolkit
// registers its windows, and walks the tree from a worker thread while the
// main thread runs the toolkit's events.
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
#include <string>
#include <vector>

#include "gui/ui/main_window.h"
#include "gui/ui_runtime/motion_preference.h"
#include "gui/ui_runtime/testing/atspi_bus.h"
#include "gui/ui_runtime/testing/atspi_tree.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"
#include "testing/desktop_services.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::PumpFor;
using testing::DoDefaultAction;
using testing::OffMainThread;
using testing::PumpUntil;
using Node = testing::AtspiNode;
using Tree = testing::AtspiTree;

constexpr int kWidth = 900;
constexpr const char* kTitle = "Tolvaren";
// What the pill's tooltip, and so its name, reads with two controllers.
constexpr const char* kPillName = "Controlled here · 2 devices";

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new testing::AccessibilityBus);

// The push button named `name` that has a place on the screen: a hidden
// element stays in the tree with no size.
const Node* ShownButton(const Tree& tree, const std::string& name) {
  for (const Node& n : tree.nodes) {
    if (n.role == "push button" && n.name == name && n.width > 0 && n.height > 0) return &n;
  }
  return nullptr;
}

// Reads the window's tree until the button shows (bounded); returns the last read.
Tree WaitForButton(const std::string& name) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    Tree tree = OffMainThread<Tree>([] { return testing::ReadAtspiWindowTree(getpid(), kTitle); });
    if (ShownButton(tree, name) || std::chrono::steady_clock::now() > end) return tree;
    PumpFor(milliseconds(50));
  }
}

bool Contains(const Node& n, int x, int y) { return x >= n.x && x < n.x + n.width && y >= n.y && y < n.y + n.height; }

class MainWindowAccessibilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetReducedMotion(true);
    window_ = testing::ShowNewWindow<MainWindow>({225, 300, 0xf5f6f8, "main panel"}, [](MainWindow& w) {
      w.global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
      w.global<GalleryStrings>().set_language(1);
      w.global<ServerStrings>().set_device_controlled("Controlled here");
    });
    ASSERT_NE(window_, nullptr);
  }
  static void TearDownTestSuite() { testing::CloseWindow(window_); }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    ControllerEntry a, b;
    a.id = "111 222 333";
    b.id = "444 555 666";
    window_->set_controllers(std::vector<ControllerEntry>{a, b});
    window_->set_controller_panel_open(false);
    window_->set_about_panel_open(false);
    window_->set_startup_notice_text("2000000 bps");
    // Its explanatory line and the bitrates make a 40 px bar.
    ASSERT_TRUE(PumpUntil([] { return window_->window().geometry().height == 620; }));
  }
  void TearDown() override {
    window_->set_controllers(std::vector<ControllerEntry>{});
    window_->set_controller_panel_open(false);
    window_->set_strip_menu_open(false);
    window_->set_about_panel_open(false);
    window_->set_startup_notice_text("");
  }

  static inline std::shared_ptr<MainWindow> window_;
};

// Each is a push button named by its tooltip, in its place, whose default
// action does what its click does.
TEST_F(MainWindowAccessibilityTest, GlyphButtonsAndThePillArePushButtonsActingAsTheirClick) {
  constexpr int kHeight = 620;
  struct Row {
    const char* what;
    const char* name;
    // A point of the button: About (172, h - 74) and the close button
    // (W - 48, h - 62), both in the 620 px window, the pill from (236, 17).
    int x, y;
    std::function<bool()> acted;
    std::function<void()> undo;
  };
  // The notice goes last: clearing it shrinks the window.
  const std::vector<Row> rows = {
      {"About", "About", 172 + 17, kHeight - 74 + 17, [] { return window_->get_about_panel_open(); },
       [] { window_->set_about_panel_open(false); }},
      {"controllers pill", kPillName, 236 + 10, 17 + 15, [] { return window_->get_controller_panel_open(); },
       [] { window_->set_controller_panel_open(false); }},
      {"notice close", "Close", kWidth - 48 + 14, kHeight - 62 + 14,
       [] { return window_->get_startup_notice_text() == "" && window_->get_runtime_notice_text() == ""; }, [] {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Tree tree = WaitForButton(row.name);
    const Node* button = ShownButton(tree, row.name);
    ASSERT_NE(button, nullptr) << tree.Dump();
    EXPECT_TRUE(Contains(*button, row.x, row.y)) << button->x << "," << button->y << " " << button->width << "x"
                                                 << button->height;
    EXPECT_TRUE(button->Has(ATSPI_STATE_ENABLED));
    EXPECT_GE(button->actions, 1) << "the button offers its default action";
    ASSERT_TRUE(DoDefaultAction(*button));
    EXPECT_TRUE(PumpUntil(row.acted));
    row.undo();
  }
}

// The open panel hides the pill's bubble but not its name; its action
// closes the panel again. The pill also declares expandable and expanded;
// the toolkit's AT-SPI bridge (1.16.1) does not pass them on, so they are
// not read here.
TEST_F(MainWindowAccessibilityTest, ThePillKeepsItsNameWhileItsPanelIsOpen) {
  window_->set_strip_menu_open(true);
  Tree tree = WaitForButton(kPillName);
  const Node* pill = ShownButton(tree, kPillName);
  ASSERT_NE(pill, nullptr) << tree.Dump();
  ASSERT_TRUE(DoDefaultAction(*pill));
  ASSERT_TRUE(PumpUntil([] { return window_->get_controller_panel_open(); }));
  EXPECT_FALSE(window_->get_strip_menu_open()) << "the pill closes the strip menu";
  tree = WaitForButton(kPillName);
  pill = ShownButton(tree, kPillName);
  ASSERT_NE(pill, nullptr) << "named while the panel is open\n" << tree.Dump();
  ASSERT_TRUE(DoDefaultAction(*pill));
  EXPECT_TRUE(PumpUntil([] { return !window_->get_controller_panel_open(); }));
}

}  // namespace
}  // namespace brennvale::ui
