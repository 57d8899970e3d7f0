// The main window's dropdown lists (device-group filter, LAN listen
// address) in a test window, driven by real pointer and key input under
// Xvfb and checked on the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/dropdown_list_window.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using testing::MovePointer;
using testing::PumpUntil;
using testing::WaitForPixels;

constexpr int kWindowW = 900, kWindowH = 420;
constexpr uint32_t kPage = 0xF8FAFC;
// The group filter: 280 x 26 at (40, 20); its list 30 below the field's
// top, rows from 4 px inside it, 26 high.
constexpr int kFieldX = 40, kFieldY = 20, kFieldW = 280;
constexpr int kListY = kFieldY + 30 + 4;
// Right of the labels, left of the row buttons.
constexpr int kRowProbeX = kFieldX + 4 + 150;
constexpr int kLanX = 500, kLanListY = kFieldY + 4 + 4;

std::vector<SharedString> Groups(int count) {
  std::vector<SharedString> names = {"All devices", "Ungrouped"};
  for (int i = 0; i < count; ++i) names.push_back("Group " + std::to_string(i + 1));
  return names;
}

class DropdownListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = testing::ShowNewWindow<DropdownListWindow>({5, 5, kPage, "page"}, [](DropdownListWindow& w) {
      w.global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
    });
    ASSERT_NE(window_, nullptr);
  }
  static void TearDownTestSuite() { testing::CloseWindow(window_); }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    window_->set_group_filter_open(false);
    window_->set_lan_interface_list_open(false);
    window_->set_device_group_names(Groups(0));
    window_->set_device_group_filter_index(0);
    window_->set_group_filter_scroll_y(0);
    window_->global<Motion>().set_reduced_motion(false);
    changes_.clear();
    renames_.clear();
    deletions_.clear();
    window_->on_device_group_filter_changed([this](int index) { changes_.push_back(index); });
    window_->on_request_group_rename([this](const SharedString& name) { renames_.push_back(std::string(name)); });
    window_->on_request_delete_group([this](const SharedString& name) { deletions_.push_back(std::string(name)); });
    MovePointer(kWindowW - 3, kWindowH - 3);
  }
  // Opens the group filter with a click on its field.
  static void OpenGroups() {
    ASSERT_TRUE(testing::ClickAt(kFieldX + 100, kFieldY + 13));
    ASSERT_TRUE(PumpUntil([] { return window_->get_group_filter_open() && window_->get_group_filter_reveal() == 1; }));
    ASSERT_TRUE(PumpUntil([] { return window_->get_group_filter_list_focused(); }));
  }
  static int RowY(int i) {
    const int gap = window_->get_device_group_names().size() > 2 && i >= 2 ? 6 : 0;
    return kListY + i * 26 + gap + int(window_->get_group_filter_scroll_y()) + 13;
  }

  static std::shared_ptr<DropdownListWindow> window_;
  std::vector<int> changes_;
  std::vector<std::string> renames_, deletions_;
};
std::shared_ptr<DropdownListWindow> DropdownListTest::window_;

TEST_F(DropdownListTest, ClickOpensARowClickSelectsAndAnOutsideClickChangesNothing) {
  const auto clicked_at = std::chrono::steady_clock::now();
  OpenGroups();
  // Fades in over 140 ms after a 16 ms wait.
  EXPECT_GE(std::chrono::steady_clock::now() - clicked_at, std::chrono::milliseconds(150));
  // Two entries: no gap, a 60 px list; the current one tinted.
  EXPECT_EQ(WaitForPixels({{kRowProbeX, RowY(0), 0xDBEAFE, "current entry"},
                           {kRowProbeX, RowY(1), 0xFFFFFF, "other entry"},
                           {kFieldX + 100, kFieldY + 30 + 60 + 3, kPage, "below the list"}}),
            "");
  ASSERT_TRUE(MovePointer(kRowProbeX, RowY(1)));
  EXPECT_EQ(WaitForPixels({{kRowProbeX, RowY(1), 0xE2E8F0, "hovered entry"}}), "");
  // An outside click closes it and reaches nothing.
  const int page_clicks = window_->get_page_clicks();
  ASSERT_TRUE(testing::ClickAt(600, 300));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_group_filter_open(); }));
  EXPECT_EQ(window_->get_page_clicks(), page_clicks);
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(WaitForPixels({{kRowProbeX, RowY(1), kPage, "closed"}}), "");
  // A row click selects its entry and closes; the current one reports too.
  OpenGroups();
  ASSERT_TRUE(testing::ClickAt(kFieldX + 40, RowY(1)));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_group_filter_open(); }));
  EXPECT_EQ(changes_, std::vector<int>{1});
  EXPECT_EQ(window_->get_device_group_filter_index(), 1);
  OpenGroups();
  ASSERT_TRUE(testing::ClickAt(kFieldX + 40, RowY(1)));
  ASSERT_TRUE(PumpUntil([&] { return changes_.size() == 2; }));
  EXPECT_EQ(changes_[1], 1);
}

TEST_F(DropdownListTest, KeysMoveTheCurrentEntryAndKeepItInView) {
  window_->set_device_group_names(Groups(6));
  OpenGroups();
  // Eight entries: the list stays 170 high, rows leave room for the bar.
  EXPECT_EQ(window_->get_group_filter_list_height(), 8 * 26 + 6);
  EXPECT_EQ(window_->get_group_filter_row_width(), kFieldW - 8 - 18);
  EXPECT_EQ(WaitForPixels({{kFieldX + 20, kFieldY + 30 + 55 + 4, 0xE5E9F0, "rule in the gap", 6}}), "");
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(testing::PressKey("Down"));
  ASSERT_TRUE(PumpUntil([&] { return changes_.size() == 7; }));
  EXPECT_EQ(window_->get_device_group_filter_index(), 7);
  EXPECT_EQ(window_->get_group_filter_scroll_y(), 162 - (7 * 26 + 6) - 26) << "the last entry at the bottom";
  EXPECT_EQ(WaitForPixels({{kRowProbeX, RowY(7), 0xDBEAFE, "current entry in view"}}), "");
  // Down at the end clamps and still reports; Up scrolls back when needed.
  ASSERT_TRUE(testing::PressKey("Down"));
  ASSERT_TRUE(PumpUntil([&] { return changes_.size() == 8; }));
  EXPECT_EQ(changes_.back(), 7);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(testing::PressKey("Up"));
  ASSERT_TRUE(PumpUntil([&] { return changes_.size() == 15; }));
  EXPECT_EQ(window_->get_group_filter_scroll_y(), 0);
  // Escape closes; Return on the field opens again, and closes.
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_group_filter_open(); }));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_group_filter_open(); }));
  ASSERT_TRUE(testing::PressKey("space"));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_group_filter_open(); }));
  EXPECT_EQ(window_->get_device_group_filter_index(), 0);
}

// Each opening makes a fresh list that must show the offset worked out for
// it, not the new scroll view's own 0 (a new list now and then lost it).
TEST_F(DropdownListTest, OpeningScrollsTheCurrentEntryIntoView) {
  window_->set_device_group_names(Groups(10));
  struct Opening {
    int index;
    int scroll_y;
  } openings[] = {{9, 162 - (9 * 26 + 6) - 26}, {0, 0}, {11, 162 - (12 * 26 + 6)}, {5, -(5 * 26 + 6)}, {9, -(5 * 26 + 6)}};
  for (const Opening& opening : openings) {
    SCOPED_TRACE(opening.index);
    window_->set_device_group_filter_index(opening.index);
    OpenGroups();
    EXPECT_EQ(window_->get_group_filter_scroll_y(), opening.scroll_y);
    EXPECT_EQ(WaitForPixels({{kRowProbeX, RowY(opening.index), 0xDBEAFE, "current entry shown"}}), "");
    ASSERT_TRUE(testing::PressKey("Escape"));
    ASSERT_TRUE(PumpUntil([] { return !window_->get_group_filter_open(); }));
  }
}

// Opened and closed again before its reveal tick, the list stays closed and
// unrevealed; opened twice in one turn, the second list is the one shown.
TEST_F(DropdownListTest, OpeningAndClosingInOneTurn) {
  window_->set_device_group_names(Groups(3));
  window_->invoke_open_group_list();
  window_->invoke_close_group_list();
  EXPECT_FALSE(window_->get_group_filter_open());
  // The LAN list, opened later, has its reveal tick after the group list's.
  ASSERT_TRUE(testing::ClickAt(kLanX + 100, kFieldY + 13));
  ASSERT_TRUE(PumpUntil([] { return window_->get_lan_interface_reveal() == 1; }));
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_lan_interface_list_open(); }));
  EXPECT_FALSE(window_->get_group_filter_open());
  EXPECT_EQ(window_->get_group_filter_reveal(), 0) << "the tick reveals no closed list";
  EXPECT_EQ(WaitForPixels({{kRowProbeX, RowY(0), kPage, "nothing drawn"}}), "");
  struct Turn {
    const char* what;
    bool reduced_motion;
  } turns[] = {{"animated", false}, {"reduced motion", true}};
  for (const Turn& turn : turns) {
    SCOPED_TRACE(turn.what);
    window_->global<Motion>().set_reduced_motion(turn.reduced_motion);
    window_->invoke_open_group_list();
    window_->invoke_close_group_list();
    window_->invoke_open_group_list();
    window_->invoke_open_group_list();
    EXPECT_TRUE(window_->get_group_filter_open());
    ASSERT_TRUE(PumpUntil([] { return window_->get_group_filter_reveal() == 1; }));
    EXPECT_EQ(WaitForPixels({{kRowProbeX, RowY(0), 0xDBEAFE, "current entry"}, {kRowProbeX, RowY(2), 0xFFFFFF, "a group"}}), "");
    // The list took the keys as it was made.
    ASSERT_TRUE(PumpUntil([] { return window_->get_group_filter_list_focused(); }));
    ASSERT_TRUE(testing::PressKey("Down"));
    ASSERT_TRUE(PumpUntil([&] { return window_->get_device_group_filter_index() == 1; }));
    window_->invoke_close_group_list();
    window_->invoke_open_group_list();
    window_->invoke_close_group_list();
    EXPECT_FALSE(window_->get_group_filter_open());
    EXPECT_EQ(WaitForPixels({{kRowProbeX, RowY(0), kPage, "closed"}}), "");
    window_->set_device_group_filter_index(0);
  }
}

TEST_F(DropdownListTest, GroupRowsRenameAndDelete) {
  window_->set_device_group_names(Groups(2));
  OpenGroups();
  const int row_right = kFieldX + 4 + int(window_->get_group_filter_row_width());
  // The fixed entries have no buttons; the groups two.
  ASSERT_TRUE(MovePointer(row_right - 12, RowY(2)));
  EXPECT_EQ(WaitForPixels({{row_right - 4, RowY(2), 0xF04438, "delete hovered"}}), "");
  ASSERT_TRUE(MovePointer(row_right - 12, RowY(1)));
  EXPECT_EQ(WaitForPixels({{row_right - 4, RowY(1), 0xE2E8F0, "plain row hover, no button"}}), "");
  ASSERT_TRUE(testing::ClickAt(row_right - 36, RowY(3)));
  ASSERT_TRUE(PumpUntil([&] { return !renames_.empty(); }));
  EXPECT_EQ(renames_, std::vector<std::string>{"Group 2"});
  EXPECT_TRUE(changes_.empty()) << "the button's click does not reach the row";
  ASSERT_TRUE(PumpUntil([] { return !window_->get_group_filter_open(); }));
  OpenGroups();
  ASSERT_TRUE(testing::ClickAt(row_right - 12, RowY(2)));
  ASSERT_TRUE(PumpUntil([&] { return !deletions_.empty(); }));
  EXPECT_EQ(deletions_, std::vector<std::string>{"Group 1"});
  // F2 and Delete act on the current group only.
  OpenGroups();
  ASSERT_TRUE(testing::PressKey("F2"));
  ASSERT_TRUE(testing::PressKey("Down"));
  ASSERT_TRUE(testing::PressKey("Down"));
  ASSERT_TRUE(testing::PressKey("F2"));
  ASSERT_TRUE(PumpUntil([&] { return renames_.size() == 2; }));
  EXPECT_EQ(renames_[1], "Group 1");
  OpenGroups();
  ASSERT_TRUE(testing::PressKey("Delete"));
  ASSERT_TRUE(PumpUntil([&] { return deletions_.size() == 2; }));
  EXPECT_EQ(deletions_[1], "Group 1");
}

TEST_F(DropdownListTest, LanListHasNoGapNoButtonsAndEmptyListsDoNotOpen) {
  ASSERT_TRUE(testing::ClickAt(kLanX + 100, kFieldY + 13));
  ASSERT_TRUE(PumpUntil([] { return window_->get_lan_interface_list_open(); }));
  // The list covers its field.
  EXPECT_EQ(WaitForPixels({{kLanX + 150, kLanListY + 13, 0xBFDBFE, "current address under the pointer"}}), "");
  ASSERT_TRUE(testing::ClickAt(kLanX + 40, kLanListY + 26 + 13));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_lan_interface_list_open(); }));
  EXPECT_EQ(window_->get_lan_interface_index(), 1);
  window_->set_device_group_names(std::vector<SharedString>{});
  ASSERT_TRUE(testing::ClickAt(kFieldX + 100, kFieldY + 13));
  ASSERT_TRUE(testing::ClickAt(kLanX + 100, kFieldY + 13));
  ASSERT_TRUE(PumpUntil([] { return window_->get_lan_interface_list_open(); }));
  EXPECT_FALSE(window_->get_group_filter_open());
}

TEST_F(DropdownListTest, ReducedMotionShowsTheListAtOnce) {
  window_->global<Motion>().set_reduced_motion(true);
  ASSERT_TRUE(testing::ClickAt(kFieldX + 100, kFieldY + 13));
  ASSERT_TRUE(PumpUntil([] { return window_->get_group_filter_open(); }));
  // From the first frame with any of the list drawn, it is fully drawn. The
  // list is made at reveal 0 and shows at its tick, so wait for a frame
  // that differs from the page.
  uint32_t first = kPage;
  ASSERT_TRUE(PumpUntil([&] {
    first = testing::PixelAt(testing::GrabScreen(kWindowW, kWindowH), kRowProbeX, RowY(0));
    return first != kPage;
  }));
  EXPECT_EQ(window_->get_group_filter_reveal(), 1);
  EXPECT_EQ(first, 0xDBEAFEu);
}

}  // namespace
}  // namespace brennvale::ui
