// The host's controllers panel follows the runtime's controllers: rewritten
// only after a change, sorted by peer ID, named by the device name they
// reported, with the menu, the panel and the selection following the list.

#include "gui/main_window/controller_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/main_window/testing/main_window_sync_stand_ins.h"

namespace brennvale {
namespace {

using testing::Counting;

class FakeControllers : public ControllerListSource {
 public:
  bool TakeControllersChanged() override { return std::exchange(changed, false); }
  std::vector<ControllerRow> ActiveControllerRows() override { return rows; }
  std::string SelectedController() override { return selected; }
  void SetSelectedController(const std::string& id) override { selected = id; }
  void CloseServerController(const std::string& id) override { closed.push_back(id); }

  void Set(std::vector<ControllerRow> now) {
    rows = std::move(now);
    changed = true;
  }
  bool changed = false;
  std::vector<ControllerRow> rows;
  std::string selected;
  std::vector<std::string> closed;
};

class ControllerListTest : public ::testing::Test {
 protected:
  std::vector<std::string> Shown() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < model_->RowCount(); ++i) {
      const ui::ControllerEntry* row = model_->row_data(i);
      out.push_back(std::string(row->id) + "=" + std::string(row->name));
    }
    return out;
  }
  ui::ControllerEntry Row(size_t i) const { return *model_->row_data(i); }

  testing::CountingBackendFactory factory_;
  std::shared_ptr<ui::MainWindow> window_ = ui::MainWindow::create(factory_);
  std::shared_ptr<ui::VectorModel<ui::ControllerEntry>> model_ =
      std::make_shared<ui::VectorModel<ui::ControllerEntry>>();
  FakeControllers runtime_;
  ControllerList list_{runtime_, *window_, model_};
};

TEST_F(ControllerListTest, TwoArrivalsInOneTickAppearSortedAndNamed) {
  runtime_.Set({{"555000111", "laptop"}, {"111000222", ""}});
  list_.Sync();
  EXPECT_EQ(Shown(), (std::vector<std::string>{"111000222=111000222", "555000111=laptop"}));
  EXPECT_EQ(window_->get_controller_count(), 2);
  // The first one is selected when nothing was.
  EXPECT_EQ(runtime_.selected, "111000222");
  EXPECT_EQ(window_->get_selected_controller_index(), 0);
}

TEST_F(ControllerListTest, NothingIsWrittenWithoutAChange) {
  runtime_.Set({{"111000222", "desk"}});
  list_.Sync();
  const int writes = Counting(*window_).Writes();
  runtime_.rows.push_back({"999000111", "unseen until flagged"});
  list_.Sync();
  EXPECT_EQ(Counting(*window_).Writes(), writes);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"111000222=desk"}));
}

TEST_F(ControllerListTest, ARenameRewritesOnlyItsRowAndKeepsTheMenu) {
  runtime_.Set({{"111000222", "desk"}, {"333000444", "lab"}});
  list_.Sync();
  window_->set_controller_menu_open(true);
  runtime_.Set({{"111000222", "desk"}, {"333000444", "lab pc"}});
  list_.Sync();
  EXPECT_EQ(Shown(), (std::vector<std::string>{"111000222=desk", "333000444=lab pc"}));
  // The same IDs: a menu open over them still fits.
  EXPECT_TRUE(window_->get_controller_menu_open());
}

TEST_F(ControllerListTest, TheSelectionFollowsItsControllerOrFallsToTheFirst) {
  runtime_.Set({{"111000222", "a"}, {"333000444", "b"}, {"555000666", "c"}});
  list_.Sync();
  runtime_.selected = "555000666";
  window_->set_controller_menu_open(true);
  // Another one arrives before it: its index moves, the menu closes.
  runtime_.Set({{"111000222", "a"}, {"222000333", "new"}, {"333000444", "b"}, {"555000666", "c"}});
  list_.Sync();
  EXPECT_EQ(window_->get_selected_controller_index(), 3);
  EXPECT_FALSE(window_->get_controller_menu_open());
  // The selected one leaves: the first remaining one is selected.
  runtime_.Set({{"111000222", "a"}, {"222000333", "new"}, {"333000444", "b"}});
  list_.Sync();
  EXPECT_EQ(runtime_.selected, "111000222");
  EXPECT_EQ(window_->get_selected_controller_index(), 0);
}

TEST_F(ControllerListTest, AnArmedDisconnectAllIsDisarmedWhenTheListChanges) {
  runtime_.Set({{"111000222", "a"}, {"333000444", "b"}});
  list_.Sync();
  // The first press armed it over these two; a rename is still these two.
  window_->set_confirming_disconnect_all(true);
  runtime_.Set({{"111000222", "a"}, {"333000444", "b renamed"}});
  list_.Sync();
  EXPECT_TRUE(window_->get_confirming_disconnect_all());
  // A newcomer would be disconnected by a press nobody confirmed for it.
  runtime_.Set({{"111000222", "a"}, {"222000333", "new"}, {"333000444", "b renamed"}});
  list_.Sync();
  EXPECT_FALSE(window_->get_confirming_disconnect_all());
}

TEST_F(ControllerListTest, TheLastOneLeavingClosesThePanelAndClearsTheSelection) {
  runtime_.Set({{"111000222", "a"}});
  list_.Sync();
  window_->set_controller_panel_open(true);
  runtime_.Set({});
  list_.Sync();
  EXPECT_EQ(model_->RowCount(), 0u);
  EXPECT_EQ(window_->get_controller_count(), 0);
  EXPECT_FALSE(window_->get_controller_panel_open());
  EXPECT_EQ(runtime_.selected, "");
  EXPECT_EQ(window_->get_selected_controller_index(), 0);
}

TEST_F(ControllerListTest, DisconnectingAllClosesEveryListedController) {
  list_.BindCallbacks();
  runtime_.Set({{"333000444", "b"}, {"111000222", "a"}});
  list_.Sync();
  // One more the list has not shown yet is not closed behind the user's back.
  runtime_.Set({{"333000444", "b"}, {"111000222", "a"}, {"777000888", "late"}});
  window_->invoke_disconnect_all_controllers();
  EXPECT_EQ(runtime_.closed, (std::vector<std::string>{"111000222", "333000444"}));
}

TEST_F(ControllerListTest, ARowsDisconnectClosesOnlyThatController) {
  list_.BindCallbacks();
  runtime_.Set({{"333000444", "b"}, {"111000222", "a"}});
  list_.Sync();
  window_->invoke_disconnect_controller("333000444");
  EXPECT_EQ(runtime_.closed, std::vector<std::string>{"333000444"});
}

TEST_F(ControllerListTest, ChoosingARowSelectsItsControllerAndAStaleIndexKeepsTheSelection) {
  list_.BindCallbacks();
  runtime_.Set({{"333000444", "b"}, {"111000222", "a"}});
  list_.Sync();
  ASSERT_EQ(runtime_.selected, "111000222");
  // Each row: the index the panel reports, the selection after it.
  for (const auto& [index, selected] : std::vector<std::pair<int, std::string>>{
           {1, "333000444"}, {-1, "333000444"}, {2, "333000444"}, {0, "111000222"}}) {
    window_->invoke_select_controller(index);
    EXPECT_EQ(runtime_.selected, selected) << index;
  }
}

}  // namespace
}  // namespace brennvale
