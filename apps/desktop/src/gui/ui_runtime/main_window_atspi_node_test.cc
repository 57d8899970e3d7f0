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

using testing::DoDefaultAction;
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

// The element of another role than button named `name` that has a place on the screen.
const Node* ShownText(const Tree& tree, const std::string& name) {
  for (const Node& n : tree.nodes) {
    if (n.role != "push button" && n.name == name && n.width > 0 && n.height > 0) return &n;
  }
  return nullptr;
}

// Reads the window's tree until `ready` holds (bounded); returns the last read.
Tree WaitForTree(const std::function<bool(const Tree&)>& ready) { return testing::WaitForWindowTree(kTitle, ready); }

// Reads the window's tree until the button shows (bounded); returns the last read.
Tree WaitForButton(const std::string& name) {
  return WaitForTree([&](const Tree& tree) { return ShownButton(tree, name) != nullptr; });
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
    window_->set_release_notes_visible(false);
    window_->set_startup_notice_text("");
    window_->global<SponsorDirectory>().set_sponsors(std::vector<Sponsor>{});
    window_->on_open_link([](const SharedString&) {});
    window_->on_open_secure_url([](const SharedString&) {});
    window_->on_check_for_updates([] {});
    window_->set_update_check_state(0);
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

// An icon font's glyph is a private-use character that a screen reader can
// only spell out: each glyph button is read by its name, never its glyph.
TEST_F(MainWindowAccessibilityTest, NoElementReadsAsAnIconGlyph) {
  const auto private_use = [](const std::string& text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      const auto lead = static_cast<unsigned char>(text[i]), next = static_cast<unsigned char>(text[i + 1]);
      // U+E000 to U+F8FF in UTF-8.
      if (lead == 0xEE || (lead == 0xEF && next >= 0x80 && next <= 0xA3)) return true;
    }
    return false;
  };
  const Tree tree = WaitForButton("About");
  ASSERT_NE(ShownButton(tree, "Close"), nullptr) << tree.Dump();
  for (const Node& n : tree.nodes) EXPECT_FALSE(private_use(n.name)) << n.role << "\n" << tree.Dump();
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

// A dialog's push button carries its caption itself: a screen reader finds
// no second element of the same words inside it.
TEST_F(MainWindowAccessibilityTest, DialogButtonsAreOnePushButtonWithTheirCaption) {
  struct CloseAfter {
    ~CloseAfter() {
      window_->set_update_confirm_visible(false);
      window_->set_update_downloaded(false);
    }
  } close_after;
  window_->set_update_downloaded(true);
  window_->set_update_confirm_visible(true);
  const Tree tree = WaitForButton("Cancel");
  for (const char* name : {"Cancel", "Install update"}) {
    SCOPED_TRACE(name);
    const Node* button = ShownButton(tree, name);
    ASSERT_NE(button, nullptr) << tree.Dump();
    for (const Node& n : tree.nodes) {
      if (&n == button || n.name != name || n.width == 0) continue;
      EXPECT_FALSE(Contains(*button, n.x + n.width / 2, n.y + n.height / 2)) << n.role << " inside the button";
    }
  }
}

// The About page's sponsor tiles and licence rows, and the release notes'
// sponsor tiles, open their addresses only through the https-only opener, so
// a plain-http address is never opened. First to open the About page: the
// toolkit's AT-SPI bridge does not pass on elements added to a page it has
// shown before, such as a sponsor strip that comes later.
TEST_F(MainWindowAccessibilityTest, AboutAndReleaseNotesLinksOpenOnlyThroughTheHttpsOpener) {
  std::vector<std::string> secure, general;
  window_->on_open_secure_url([&](const SharedString& url) { secure.emplace_back(url); });
  window_->on_open_link([&](const SharedString& url) { general.emplace_back(url); });
  window_->set_license_source_url("http://example.invalid/source");
  window_->set_license_build_url("https://example.invalid/build");
  struct Row {
    const char* what;
    std::function<void()> show;
    std::string button;
    std::string url;
  };
  // The About overlay on a view: 0 the About card, 4 the source and build
  // view. The sponsors come while it shows, as they do when the directory
  // answers after the page was opened.
  const auto about = [](int view) {
    return [view] {
      window_->set_about_panel_open(true);
      window_->set_about_page_index(view);
      window_->global<SponsorDirectory>().set_sponsors(
          std::vector<Sponsor>{{"Alpine Studio", {}, "http://alpine.example"}});
    };
  };
  // The release notes show once the About page is closed; their sponsor has
  // another name, so a late read of the About card's tile is not taken for it.
  const auto release_notes = [] {
    window_->set_about_panel_open(false);
    window_->set_release_notes_visible(true);
    window_->global<SponsorDirectory>().set_sponsors(
        std::vector<Sponsor>{{"Birch Works", {}, "http://birch.example"}});
  };
  const std::vector<Row> rows = {
      {"sponsor tile", about(0), "Alpine Studio", "http://alpine.example"},
      {"source row", about(4), std::string(testing::kEnglishGalleryTexts[134]), "http://example.invalid/source"},
      {"build row", about(4), std::string(testing::kEnglishGalleryTexts[143]), "https://example.invalid/build"},
      {"release-notes sponsor tile", release_notes, "Birch Works", "http://birch.example"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    secure.clear();
    general.clear();
    row.show();
    const Tree tree = WaitForButton(row.button);
    const Node* button = ShownButton(tree, row.button);
    ASSERT_NE(button, nullptr) << tree.Dump();
    ASSERT_TRUE(DoDefaultAction(*button));
    EXPECT_TRUE(PumpUntil([&] { return !secure.empty() || !general.empty(); }));
    EXPECT_EQ(secure, std::vector<std::string>{row.url});
    EXPECT_TRUE(general.empty()) << general.front();
  }
}

// The About card names the product as the window title does, on the row
// of its version line.
TEST_F(MainWindowAccessibilityTest, TheAboutCardNamesTheProductBesideItsVersion) {
  window_->set_app_version_text("1.4.2");
  window_->set_about_panel_open(true);
  const std::string version = "Version 1.4.2";
  const Tree tree = WaitForTree([&](const Tree& t) { return ShownText(t, version) != nullptr; });
  const Node* line = ShownText(tree, version);
  ASSERT_NE(line, nullptr) << tree.Dump();
  std::vector<std::string> left_of_version;
  for (const Node& n : tree.nodes) {
    if (n.name.empty() || n.width <= 0 || std::abs(n.y + n.height / 2 - (line->y + line->height / 2)) > 4) continue;
    if (n.x + n.width <= line->x + 1 && n.x >= line->x - 120) left_of_version.push_back(n.name);
  }
  EXPECT_EQ(left_of_version, std::vector<std::string>{"Tolvaren"}) << tree.Dump();
}

// The message panel's unread pill reads its count once, with its word: the
// number inside it has no role of its own.
TEST_F(MainWindowAccessibilityTest, TheUnreadPillReadsItsCountOnce) {
  struct CloseAfter {
    ~CloseAfter() {
      window_->set_announcements_panel_open(false);
      window_->set_unread_announcement_count(0);
    }
  } close_after;
  window_->global<MessageStrings>().set_message_unread("Unread");
  window_->set_unread_announcement_count(3);
  window_->set_announcements_panel_open(true);
  const Tree tree = WaitForTree([](const Tree& t) { return ShownText(t, "Unread 3") != nullptr; });
  ASSERT_NE(ShownText(tree, "Unread 3"), nullptr) << tree.Dump();
  for (const Node& n : tree.nodes) EXPECT_NE(n.name, "3") << n.role << "\n" << tree.Dump();
}

// The About footer's extra button asks for a version check again, and only
// while none runs.
TEST_F(MainWindowAccessibilityTest, TheAboutFooterAsksForAnotherVersionCheckWhileNoneRuns) {
  int checks = 0;
  window_->on_check_for_updates([&] { ++checks; });
  window_->set_update_check_state(4);
  window_->set_about_panel_open(true);
  const std::string name = "Check for updates";
  Tree tree = WaitForButton(name);
  const Node* button = ShownButton(tree, name);
  ASSERT_NE(button, nullptr) << tree.Dump();
  ASSERT_TRUE(DoDefaultAction(*button));
  EXPECT_TRUE(PumpUntil([&] { return checks == 1; }));
  // While a check runs its action does nothing. The toolkit's AT-SPI bridge
  // reports every push button enabled, so only the effect is read: actions
  // run in the order they came, so once the licence row's has run, so has
  // the disabled button's.
  window_->set_update_check_state(1);
  const Node* mark = ShownButton(tree, "Open-source components");
  ASSERT_NE(mark, nullptr) << tree.Dump();
  DoDefaultAction(*button);
  ASSERT_TRUE(DoDefaultAction(*mark));
  ASSERT_TRUE(PumpUntil([] { return window_->get_about_page_index() != 0; }));
  EXPECT_EQ(checks, 1) << "the action of the disabled button did nothing";
  // Enabled again, one more action: only it counts.
  window_->set_about_page_index(0);
  window_->set_update_check_state(4);
  tree = WaitForButton(name);
  button = ShownButton(tree, name);
  ASSERT_NE(button, nullptr) << tree.Dump();
  ASSERT_TRUE(DoDefaultAction(*button));
  EXPECT_TRUE(PumpUntil([&] { return checks >= 2; }));
  EXPECT_EQ(checks, 2) << "the action of the disabled button did nothing";
}

// The home cards' buttons are push buttons named by their tooltips (the
// connect button by its label); the default action does what the click
// does, and nothing while the button cannot be used. They also declare
// their enabled state; the toolkit's AT-SPI bridge (1.16.1) reports every
// push button enabled, so it is not read here.
TEST_F(MainWindowAccessibilityTest, HomeCardButtonsArePushButtonsActingOnlyWhileEnabled) {
  constexpr const char* kId = "123 456 789";
  constexpr const char* kPassword = "k7Qm2x";
  int id_copies = 0, password_copies = 0, toggles = 0, refreshes = 0, connects = 0;
  window_->on_copy_local_id([&] { return ++id_copies > 0; });
  window_->on_copy_text_without_sync([&](const SharedString&) { return ++password_copies > 0; });
  window_->on_toggle_local_password_visible([&] { ++toggles; });
  window_->on_generate_random_password([&] { ++refreshes; });
  window_->on_connect_to_device([&](const SharedString&) { ++connects; });
  window_->set_local_device_id_text(kId);
  window_->set_local_password(kPassword);
  const auto text = [](int row) { return std::string(testing::kEnglishGalleryTexts[row]); };
  const std::string show_password = text(81);
  struct Row {
    std::string name;
    // Its name while disabled, and what disables it; none for a button that always works.
    std::string disabled_name;
    std::function<void(bool)> disable;
    std::function<int()> acted;
  };
  const auto pending = [](bool on) { window_->set_password_change_pending(on); };
  // Show password comes first: it is the mark the later rows wait on.
  const std::vector<Row> rows = {
      {show_password, "", nullptr, [&] { return toggles; }},
      {text(77), text(77), [&](bool on) { window_->set_local_device_id_text(on ? "" : kId); },
       [&] { return id_copies; }},
      {"Refresh random password", "Refresh random password", pending, [&] { return refreshes; }},
      {text(82), text(82), pending, [] { return window_->get_change_password_dialog_open() ? 1 : 0; }},
      {text(241), text(241), [&](bool on) { window_->set_local_password(on ? "" : kPassword); },
       [&] { return password_copies; }},
      {"Connect", text(56), [](bool on) { window_->set_id_connecting(on); }, [&] { return connects; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.disable) {
      row.disable(true);
      const Tree tree = WaitForTree([&](const Tree& t) {
        return ShownButton(t, row.disabled_name) != nullptr && ShownButton(t, show_password) != nullptr;
      });
      const Node* button = ShownButton(tree, row.disabled_name);
      const Node* mark = ShownButton(tree, show_password);
      ASSERT_TRUE(button && mark) << tree.Dump();
      DoDefaultAction(*button);
      // Actions run in the order they came: once the mark's has run, so has the disabled button's.
      const int toggled = toggles;
      ASSERT_TRUE(DoDefaultAction(*mark));
      ASSERT_TRUE(PumpUntil([&] { return toggles > toggled; }));
      EXPECT_EQ(row.acted(), 0) << "the action of the disabled button did nothing";
      row.disable(false);
    }
    const Tree tree = WaitForButton(row.name);
    const Node* button = ShownButton(tree, row.name);
    ASSERT_NE(button, nullptr) << tree.Dump();
    EXPECT_GE(button->actions, 1) << "the button offers its default action";
    ASSERT_TRUE(DoDefaultAction(*button));
    EXPECT_TRUE(PumpUntil([&] { return row.acted() >= 1; }));
    EXPECT_EQ(row.acted(), 1);
    window_->set_change_password_dialog_open(false);
  }
  window_->on_copy_local_id([] { return false; });
  window_->on_copy_text_without_sync([](const SharedString&) { return false; });
  window_->on_toggle_local_password_visible([] {});
  window_->on_generate_random_password([] {});
  window_->on_connect_to_device([](const SharedString&) {});
  window_->set_local_device_id_text("");
  window_->set_local_password("");
}

// The renderer's list on the settings page is read by its row's label and
// says why it needs a restart; the language list has neither.
TEST_F(MainWindowAccessibilityTest, TheRendererChoiceIsNamedAndDescribedByItsRow) {
  constexpr const char* kHint = "Restart Brennvale to apply.";
  window_->global<UiStrings>().set_slint_backend_hint(kHint);
  window_->set_renderer_backend_options(std::vector<SharedString>{"auto", "winit-skia"});
  window_->set_renderer_backend_index(1);
  window_->set_settings_open(true);
  const Tree tree = WaitForTree([](const Tree& t) {
    for (const Node& n : t.nodes) {
      if (n.role == "combo box" && n.name == "Slint renderer" && n.width > 0) return true;
    }
    return false;
  });
  window_->set_settings_open(false);
  window_->set_renderer_backend_options(std::vector<SharedString>{});
  int comboboxes = 0, renderer = 0;
  for (const Node& n : tree.nodes) {
    if (n.role != "combo box" || n.width == 0) continue;
    ++comboboxes;
    if (n.name == "Slint renderer") {
      ++renderer;
      EXPECT_EQ(n.description, kHint);
    } else {
      EXPECT_EQ(n.name, "") << "only the renderer's list is named";
      EXPECT_EQ(n.description, "");
    }
  }
  EXPECT_EQ(renderer, 1) << tree.Dump();
  EXPECT_GE(comboboxes, 2);
}

}  // namespace
}  // namespace brennvale::ui
