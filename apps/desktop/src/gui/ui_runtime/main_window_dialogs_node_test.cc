// The main window root's own handling of its dialogs under Xvfb, each
// opened the way a person opens it: which call a dialog's save makes, when
// the root closes it, and what it clears for the next opening.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::ClickAt;
using testing::FindColour;
using testing::FocusWindowUnderPointer;
using testing::MovePointer;
using testing::PressKey;
using testing::PumpFor;
using testing::PumpUntil;
using testing::TypeText;

constexpr int kW = 900, kH = 580;
constexpr testing::PixelProbe kPanel{225, 300, 0xf5f6f8, "main panel"};
// The first recent card's menu button.
constexpr int kCardMenuX = 510, kCardMenuY = 226;
// The group filter (254, 194), 280 x 26, and its list's rows from y 228:
// 26 high, a 6 px gap before the groups, each group's rename and delete
// buttons at its right end.
constexpr int kFilterX = 350, kFilterY = 207, kRowRight = 254 + 4 + 272;
constexpr int GroupRowY(int i) { return 194 + 30 + 4 + i * 26 + (i >= 2 ? 6 : 0) + 13; }

bool RedIn(int x0, int y0, int x1, int y1, uint32_t red) {
  return FindColour(testing::GrabScreen(kW, kH), x0, y0, x1, y1, red, 30, 1).found();
}

class MainWindowDialogsTest : public testing::SharedWindowTest<MainWindow> {
 protected:
  static void SetUpTestSuite() {
    Show(kPanel, [](MainWindow& w) {
      w.global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
      w.global<GalleryStrings>().set_language(1);
    });
  }
  void SetUp() override {
    SharedWindowTest::SetUp();
    window_->invoke_reset_home_page();
    window_->set_recent_connections(std::vector<RecentConnection>{});
    ASSERT_TRUE(PumpUntil([] { return window_->get_home_page_idle(); }));
  }
  void TearDown() override {
    MovePointer(kW - 2, kH - 2);
    window_->on_set_access_password([](const SharedString&, bool, const SharedString&) { return SharedString(); });
    window_->on_rename_device_group([](const SharedString&, const SharedString&) { return false; });
    window_->on_delete_device_group([](const SharedString&) { return false; });
    window_->on_remove_recent_device([](const SharedString&) {});
    window_->on_change_password([](const SharedString&) { return false; });
    window_->on_open_controller_files([](const SharedString&) {});
    window_->set_controllers(std::vector<ControllerEntry>{});
    window_->set_controller_panel_open(false);
    window_->set_strip_menu_open(false);
    window_->set_announcements_panel_open(false);
    window_->set_device_group_names(
        std::vector<SharedString>{testing::EnglishGalleryTexts()[57], testing::EnglishGalleryTexts()[31]});
  }

  // One recent device, so that its card's menu can be opened.
  static void ShowOneCard() {
    RecentConnection entry;
    entry.device_id = "123 456 789";
    entry.display_name = "Studio";
    entry.platform = "linux";
    entry.online = true;
    window_->set_recent_connections(std::vector<RecentConnection>{entry});
  }
  // Picks the card menu's entry `index` by its keys.
  static void PickCardMenuEntry(int index) {
    ASSERT_TRUE(ClickAt(kCardMenuX, kCardMenuY));
    ASSERT_TRUE(FocusWindowUnderPointer());
    for (int i = 0; i < index; ++i) ASSERT_TRUE(PressKey("Down"));
    ASSERT_TRUE(PressKey("Return"));
  }
  // Opens the group filter's list with three names and clicks one of the
  // third row's buttons: 36 px from its right end to rename, 12 to delete.
  static void ClickGroupButton(int from_right) {
    window_->set_device_group_names(std::vector<SharedString>{"All devices", "Ungrouped", "Studio"});
    ASSERT_TRUE(PumpUntil([] { return window_->get_group_filter_visible(); }));
    ASSERT_TRUE(ClickAt(kFilterX, kFilterY));
    ASSERT_TRUE(PumpUntil([] { return window_->get_group_filter_popup_open(); }));
    ASSERT_EQ(testing::WaitForPixels({{kFilterX, GroupRowY(0), 0xdbeafe, "the list's current entry", 8}}), "");
    ASSERT_TRUE(ClickAt(kRowRight - from_right, GroupRowY(2)));
  }

};

// A card's password entries open the dialog for that device and option;
// Save hands both over with the text, a refusal keeps the dialog with its
// reason, and every opening starts empty. An empty field saves nothing.
TEST_F(MainWindowDialogsTest, TheDevicePasswordDialogSavesForItsDeviceAndOption) {
  using Call = std::tuple<std::string, bool, std::string>;
  std::vector<Call> calls;
  std::string verdict;
  window_->on_set_access_password([&](const SharedString& id, bool lock, const SharedString& password) {
    calls.emplace_back(id, lock, password);
    return SharedString(verdict);
  });
  ShowOneCard();
  struct Row {
    int entry;
    bool lock_screen;
    const char* reason;
  } rows[] = {{3, true, ""}, {2, false, "The password is too short."}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lock_screen ? "lock-screen password" : "connection password");
    calls.clear();
    verdict = row.reason;
    PickCardMenuEntry(row.entry);
    ASSERT_TRUE(PumpUntil([] { return window_->get_access_password_device_id() == "123 456 789"; }));
    // The field has the keys at once; Return on it while empty saves nothing.
    ASSERT_TRUE(PressKey("Return"));
    ASSERT_TRUE(TypeText("abc123"));
    ASSERT_TRUE(PressKey("Return"));
    ASSERT_TRUE(PumpUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<Call>({{"123 456 789", row.lock_screen, "abc123"}})) << "one call, for the typed text";
    if (row.reason[0] == '\0') {
      EXPECT_TRUE(PumpUntil([] { return window_->get_access_password_device_id() == ""; })) << "an accepted save closes";
      continue;
    }
    // Refused: open, the reason in red on the 380 px card in the middle.
    EXPECT_TRUE(PumpUntil([] { return RedIn(260, 150, 640, 430, 0xdc2626); })) << "the reason is shown";
    PumpFor(milliseconds(100));
    EXPECT_EQ(window_->get_access_password_device_id(), "123 456 789");
    ASSERT_TRUE(PressKey("Escape"));
    ASSERT_TRUE(PumpUntil([] { return window_->get_access_password_device_id() == ""; }));
    EXPECT_EQ(calls.size(), 1u) << "cancelling saves nothing";
    // Opened again: no text and no reason left over.
    PickCardMenuEntry(row.entry);
    ASSERT_TRUE(PumpUntil([] { return window_->get_access_password_device_id() == "123 456 789"; }));
    PumpFor(milliseconds(100));
    EXPECT_FALSE(RedIn(260, 150, 640, 430, 0xdc2626)) << "the old reason is gone";
    ASSERT_TRUE(PressKey("Return"));
    ASSERT_TRUE(PressKey("Escape"));
    ASSERT_TRUE(PumpUntil([] { return window_->get_access_password_device_id() == ""; }));
    EXPECT_EQ(calls.size(), 1u) << "the field started empty";
  }
}

// A group's rename button opens the dialog on that group; OK renames from
// the old name to the typed one and closes only when the rename was taken;
// with the group gone nothing is renamed; closing forgets the group.
TEST_F(MainWindowDialogsTest, TheRenameGroupDialogRenamesTheChosenGroup) {
  std::vector<std::pair<std::string, std::string>> renames;
  bool accept = false;
  window_->on_rename_device_group([&](const SharedString& from, const SharedString& to) {
    renames.emplace_back(from, to);
    if (!accept) window_->set_group_notice_text("This name is already taken.");
    return accept;
  });
  ClickGroupButton(36);
  ASSERT_TRUE(PumpUntil([] { return window_->get_group_selected(); }));
  EXPECT_EQ(window_->get_selected_group_name(), "Studio");
  ASSERT_TRUE(PressKey("End"));
  ASSERT_TRUE(TypeText(" 2"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_group_rename_name() == "Studio 2"; }));
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return renames.size() == 1; }));
  EXPECT_EQ(renames[0], std::make_pair(std::string("Studio"), std::string("Studio 2")));
  PumpFor(milliseconds(100));
  EXPECT_TRUE(window_->get_group_selected()) << "a refused rename keeps the dialog";
  // The group went away meanwhile: OK renames nothing.
  window_->invoke_reset_group_selection("This group was renamed or deleted. Select a group again.");
  accept = true;
  ASSERT_TRUE(PressKey("Return"));
  PumpFor(milliseconds(150));
  EXPECT_EQ(renames.size(), 1u);
  ASSERT_TRUE(PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_group_selected(); }));
  EXPECT_EQ(window_->get_group_rename_name(), "");
  EXPECT_EQ(window_->get_group_notice_text(), "");

  // A taken rename closes the dialog.
  ClickGroupButton(36);
  ASSERT_TRUE(PumpUntil([] { return window_->get_group_selected(); }));
  EXPECT_EQ(window_->get_group_rename_name(), "Studio") << "the field starts with the group's name again";
  ASSERT_TRUE(PressKey("End"));
  ASSERT_TRUE(TypeText("s"));
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_group_selected(); }));
  EXPECT_EQ(renames.back(), std::make_pair(std::string("Studio"), std::string("Studios")));
}

// The removal confirmation: a card's "Delete record" removes that record, a
// group's delete button deletes the group, staying open while the deletion
// is refused; closing forgets the group.
TEST_F(MainWindowDialogsTest, TheRemovalConfirmationRemovesTheRecordOrDeletesTheGroup) {
  std::vector<std::string> removed, deleted;
  bool delete_verdict = false;
  window_->on_remove_recent_device([&](const SharedString& id) { removed.push_back(id); });
  window_->on_delete_device_group([&](const SharedString& name) {
    deleted.push_back(name);
    return delete_verdict;
  });
  // The blue confirmation button in the card's middle.
  const auto confirm = [] {
    ASSERT_TRUE(PumpUntil([] { return window_->get_delete_confirm_open(); }));
    testing::Box button;
    ASSERT_TRUE(PumpUntil([&] {
      button = FindColour(testing::GrabScreen(kW, kH), 250, 150, 650, 450, 0x2563eb, 2, 20);
      return button.found();
    }));
    ASSERT_TRUE(ClickAt(button.cx(), button.cy()));
  };
  ShowOneCard();
  PickCardMenuEntry(4);
  confirm();
  ASSERT_TRUE(PumpUntil([] { return !window_->get_delete_confirm_open(); }));
  EXPECT_EQ(removed, std::vector<std::string>{"123 456 789"});
  EXPECT_TRUE(deleted.empty());
  window_->set_recent_connections(std::vector<RecentConnection>{});

  ClickGroupButton(12);
  confirm();
  ASSERT_TRUE(PumpUntil([&] { return deleted.size() == 1; }));
  EXPECT_TRUE(PumpUntil([] { return window_->get_delete_group_failed(); })) << "the refusal is shown";
  EXPECT_TRUE(window_->get_delete_confirm_open());
  EXPECT_EQ(window_->get_group_delete_name(), "Studio");
  delete_verdict = true;
  confirm();
  ASSERT_TRUE(PumpUntil([] { return !window_->get_delete_confirm_open(); }));
  EXPECT_EQ(deleted, (std::vector<std::string>{"Studio", "Studio"}));
  EXPECT_EQ(window_->get_group_delete_name(), "");
  EXPECT_FALSE(window_->get_delete_group_failed());
  EXPECT_EQ(removed.size(), 1u);
}

// The change-password dialog opens from the password row; closed by the
// program after a refusal (as a change of connection mode does) it opens
// again with an empty input and no error line.
TEST_F(MainWindowDialogsTest, TheChangePasswordDialogOpensAgainWithoutItsLastInputOrError) {
  window_->on_change_password([](const SharedString&) { return false; });
  window_->set_local_password("Ab12cd");
  window_->set_change_password_error_text("");
  // The password row's change button.
  ASSERT_TRUE(ClickAt(819, 311));
  ASSERT_TRUE(PumpUntil([] { return window_->get_change_password_dialog_open(); }));
  ASSERT_TRUE(TypeText("Xy34zw"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_change_password_input() == "Xy34zw"; }));
  // OK: the left of the two buttons in the 320 px card's bottom row.
  const testing::Box card = FindColour(testing::WaitForSettledScreen(kW, kH), 290, 150, 610, 450, 0xffffff, 0, 300);
  ASSERT_TRUE(card.found());
  ASSERT_TRUE(ClickAt(290 + 24 + 60, card.bottom - 24 - 17));
  ASSERT_TRUE(PumpUntil([] { return window_->get_change_password_error_shown(); }));
  window_->set_change_password_dialog_open(false);
  ASSERT_TRUE(PumpUntil([] { return window_->get_home_page_idle(); }));
  ASSERT_TRUE(ClickAt(819, 311));
  ASSERT_TRUE(PumpUntil([] { return window_->get_change_password_dialog_open(); }));
  EXPECT_EQ(window_->get_change_password_input(), "");
  EXPECT_FALSE(window_->get_change_password_error_shown());
  window_->set_change_password_dialog_open(false);
}

// The registration dialog the refused ID opens: each of its choices closes
// it and hands the keys back to the window; Register asks for a new ID,
// Reconnect for a plain reconnect, Cancel for nothing.
TEST_F(MainWindowDialogsTest, TheRegistrationDialogClosesOnEachChoiceAndReconnectsAsChosen) {
  std::vector<bool> reconnects;
  window_->on_reconnect_signal([&](bool register_new) { reconnects.push_back(register_new); });
  // Cancel has the keys on opening; Tab reaches Register, then Reconnect.
  struct Row {
    const char* what;
    std::vector<const char*> keys;
    std::vector<bool> reconnects;
  } rows[] = {{"Cancel", {"Return"}, {}},
              {"Register", {"Tab", "space"}, {true}},
              {"Reconnect", {"Tab", "Tab", "space"}, {true, false}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    window_->set_info_overlay_open(true);
    ASSERT_TRUE(PumpUntil([] { return !window_->get_window_keys_focused(); })) << "the dialog takes the keys";
    PumpFor(milliseconds(50));
    ASSERT_TRUE(MovePointer(kW / 2, 20));
    ASSERT_TRUE(FocusWindowUnderPointer());
    for (const char* key : row.keys) ASSERT_TRUE(PressKey(key));
    ASSERT_TRUE(PumpUntil([] { return !window_->get_info_overlay_open(); }));
    EXPECT_EQ(reconnects, row.reconnects);
    EXPECT_TRUE(PumpUntil([] { return window_->get_window_keys_focused(); })) << "the keys are the window's again";
  }
  window_->on_reconnect_signal([](bool) {});
}

// The trusted-devices overlay over the page: its close button and Escape
// tell the controller "close" while it still shows, then it goes.
TEST_F(MainWindowDialogsTest, TheTrustedDevicesOverlayClosesAfterTheControllerHeardIt) {
  std::vector<std::pair<std::string, bool>> actions;  // action, overlay open then
  window_->on_trusted_devices_action([&](const SharedString& action, const SharedString&, const SharedString&) {
    actions.emplace_back(action, window_->get_trusted_devices_panel_open());
  });
  // The 540 x 400 card in the middle of the content; its close button at
  // the top right.
  const int close_x = (kW - 540) / 2 + 540 - 24 - 14, close_y = (kH - 400) / 2 + 18 + 14;
  for (const char* way : {"close button", "Escape"}) {
    SCOPED_TRACE(way);
    actions.clear();
    window_->set_trusted_devices_panel_open(true);
    ASSERT_EQ(testing::WaitForPixels({{(kW - 540) / 2 + 12, (kH - 400) / 2 + 30, 0xf8fafc, "card"}}), "");
    if (std::string(way) == "Escape") {
      ASSERT_TRUE(MovePointer(20, 20));
      ASSERT_TRUE(ClickAt(20, 20));
      ASSERT_TRUE(FocusWindowUnderPointer());
      ASSERT_TRUE(PressKey("Escape"));
    } else {
      ASSERT_TRUE(ClickAt(close_x, close_y));
    }
    ASSERT_TRUE(PumpUntil([] { return !window_->get_trusted_devices_panel_open(); }));
    EXPECT_EQ(actions, (std::vector<std::pair<std::string, bool>>{{"close", true}}));
  }
  window_->on_trusted_devices_action([](const SharedString&, const SharedString&, const SharedString&) {});
}

// The About page's close button and OK close it; however it closed, its
// next opening starts on the first page and the app's own row.
TEST_F(MainWindowDialogsTest, TheAboutPageClosesByItsButtonsAndOpensAgainAtTheTop) {
  // The 480 x 520 card in the middle: its close button at the top right,
  // OK at the end of the footer's row.
  constexpr int kCardX = (kW - 480) / 2, kCardY = (kH - 520) / 2;
  constexpr int kCloseX = kCardX + 24 + 432 - 14, kCloseY = kCardY + 18 + 14;
  constexpr int kOkX = kCardX + 24 + 432 - 40, kOkY = kCardY + 520 - 24 - 16;
  for (const auto& [what, x, y] : {std::make_tuple("close button", kCloseX, kCloseY), std::make_tuple("OK", kOkX, kOkY)}) {
    SCOPED_TRACE(what);
    window_->set_about_panel_open(true);
    ASSERT_EQ(testing::WaitForPixels({{kOkX, kOkY - 12, 0x2563eb, "OK", 3}}), "");
    ASSERT_TRUE(ClickAt(x, y));
    ASSERT_TRUE(PumpUntil([] { return !window_->get_about_panel_open(); }));
  }
  // Closed from a licence view, by the program or a key.
  window_->set_about_panel_open(true);
  ASSERT_EQ(testing::WaitForPixels({{kOkX, kOkY - 12, 0x2563eb, "OK", 3}}), "");
  ASSERT_TRUE(PumpUntil([] { return !window_->get_refocus_pending(); }));
  window_->set_about_list_index(1);
  window_->set_about_page_index(3);
  ASSERT_TRUE(PumpUntil([] { return !window_->get_refocus_pending(); }));
  window_->set_about_panel_open(false);
  EXPECT_TRUE(PumpUntil([] { return window_->get_about_page_index() == 0 && window_->get_about_list_index() == 0; }));
}

// A failed save of the hub's stream settings turns the settings dialog to
// its second page, and the settings list is gone then: the list's text
// field that had the keyboard takes no more keys.
TEST_F(MainWindowDialogsTest, OnTheHubStreamPageTheSettingsListsFieldTakesNoKeys) {
  window_->set_signaling_proxy("");
  window_->set_settings_open(true);
  // One wheel notch down the list brings the proxy field to y 375.
  ASSERT_EQ(testing::WaitForPixels({{578, 507, 0x2563eb, "Save", 3}}), "");
  ASSERT_TRUE(MovePointer(450, 300));
  ASSERT_TRUE(testing::RunXdotool({"click", "5"}));
  ASSERT_EQ(testing::WaitForPixels({{450, 362, 0xe2e8f0, "the proxy field's top edge", 2}}), "");
  ASSERT_TRUE(ClickAt(450, 375));
  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(TypeText("a"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_signaling_proxy() == "a"; })) << window_->get_signaling_proxy();
  window_->set_settings_page(1);
  ASSERT_TRUE(PumpUntil([] { return window_->get_settings_page() == 1; }));
  ASSERT_TRUE(TypeText("b"));
  // Cancel after the key: once the dialog has closed, the key was handled.
  ASSERT_TRUE(ClickAt(482, 507));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_settings_open(); }));
  EXPECT_EQ(std::string(window_->get_signaling_proxy()), "a");
  window_->set_signaling_proxy("");
}

// The licence panel's Back button takes the steps Escape takes: from a text
// to its documents, then to the list, and from the program's own licence
// (row 0) straight out to the about card.
TEST_F(MainWindowDialogsTest, TheLicencePanelsBackButtonStepsBack) {
  constexpr int kCardX = (kW - 480) / 2, kCardY = (kH - 520) / 2;
  constexpr int kBackX = kCardX + 24 + 432 - 44, kBackY = kCardY + 520 - 69 + 13 + 16;
  struct Case {
    int row, page;
    std::vector<int> steps;
  } cases[] = {{2, 3, {2, 1, 0}}, {0, 2, {0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    window_->set_about_panel_open(true);
    ASSERT_TRUE(PumpUntil([] { return !window_->get_refocus_pending(); }));
    window_->set_about_list_index(c.row);
    window_->set_about_page_index(c.page);
    ASSERT_TRUE(PumpUntil([] { return !window_->get_refocus_pending(); }));
    for (int expected : c.steps) {
      ASSERT_TRUE(ClickAt(kBackX, kBackY));
      EXPECT_TRUE(PumpUntil([&] { return window_->get_about_page_index() == expected; })) << expected;
      ASSERT_TRUE(PumpUntil([] { return !window_->get_refocus_pending(); }));
    }
    EXPECT_TRUE(window_->get_about_panel_open());
    window_->set_about_panel_open(false);
    ASSERT_TRUE(PumpUntil([] { return window_->get_about_page_index() == 0; }));
  }
}

// The auto-start help over the settings page: OK closes it and leaves the
// settings page open.
TEST_F(MainWindowDialogsTest, TheAutostartHelpsOkClosesItOverTheSettingsPage) {
  window_->set_settings_open(true);
  window_->set_settings_notice_open(true);
  // The 460 x 380 card in the middle, OK at the right of its bottom row.
  constexpr int kCardX = (kW - 460) / 2, kButtonY = (kH - 380) / 2 + 380 - 48 + 16;
  ASSERT_EQ(testing::WaitForPixels({{kCardX + 460 - 116 + 6, kButtonY, 0x2563eb, "OK", 3}}), "");
  ASSERT_TRUE(ClickAt(kCardX + 460 - 116 + 46, kButtonY));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_settings_notice_open(); }));
  PumpFor(milliseconds(50));
  EXPECT_TRUE(window_->get_settings_open());
  window_->set_settings_open(false);
}

// The self-hosted server dialog over the settings page: a taken address
// closes it, Cancel restores the fields and closes it, and a closed dialog
// leaves no error behind for the next opening.
TEST_F(MainWindowDialogsTest, TheSelfHostedServerDialogClosesOnSuccessOrCancelAndForgetsItsError) {
  std::vector<std::string> calls;
  window_->on_apply_signal_server([&] {
    calls.push_back("apply");
    return true;
  });
  window_->on_reset_signal_server_fields([&] { calls.push_back("reset"); });
  window_->set_settings_open(true);
  // The 360 px card in the middle, 322 high with an error line: Cancel and
  // OK at the right of its bottom row.
  constexpr int kCardX = (kW - 360) / 2, kTop = (kH - 322) / 2, kRowY = kTop + 322 - 50 + 16;
  for (const char* way : {"Cancel", "OK"}) {
    SCOPED_TRACE(way);
    calls.clear();
    window_->set_signal_server_error_text("Enter a port number from 1 to 65535.");
    window_->set_self_hosted_server_dialog_open(true);
    ASSERT_EQ(testing::WaitForPixels({{kCardX + 10, kTop + 4, 0xf8fafc, "the card with its error line"}}), "");
    if (std::string(way) == "OK") {
      ASSERT_TRUE(ClickAt(kCardX + 360 - 114 + 46, kRowY));
    } else {
      const testing::Box cancel = FindColour(testing::WaitForSettledScreen(kW, kH), kCardX, kRowY - 16,
                                             kCardX + 360 - 114 - 9, kRowY + 16, 0xffffff, 0, 30);
      ASSERT_TRUE(cancel.found());
      ASSERT_TRUE(ClickAt(cancel.cx(), cancel.cy()));
    }
    ASSERT_TRUE(PumpUntil([] { return !window_->get_self_hosted_server_dialog_open(); }));
    EXPECT_EQ(calls, std::vector<std::string>{std::string(way) == "OK" ? "apply" : "reset"});
    EXPECT_EQ(window_->get_signal_server_error_text(), "");
    EXPECT_TRUE(window_->get_settings_open());
  }
  window_->set_settings_open(false);
  window_->on_apply_signal_server([] { return false; });
  window_->on_reset_signal_server_fields([] {});
}

// The settings page's hint bubble: the row under the pointer gives it its
// hint, at the pointer; leaving the hint rows takes the bubble away.
TEST_F(MainWindowDialogsTest, TheSettingsPagesHintBubbleFollowsTheRowUnderThePointer) {
  constexpr uint32_t kBubble = 0x24324a;
  // The video section's rate-control and pause rows, 36 px apart, right
  // above "Use remote cursor" (304 to 339).
  constexpr int kLabelX = 320, kRateY = 250, kPauseY = 286;
  const UiStrings strings = window_->global<UiStrings>();
  const auto bubble_under = [](int y) {
    return PumpUntil([&] {
      return FindColour(testing::GrabScreen(kW, kH), kLabelX - 10, y + 8, kLabelX + 200, y + 40, kBubble, 3, 6).found();
    });
  };
  window_->set_settings_open(true);
  ASSERT_TRUE(PumpUntil([] { return window_->get_settings_open() && !window_->get_refocus_pending(); }));
  // Down a row and back up: each row's hint in turn, the bubble staying up.
  struct Step {
    int y;
    SharedString hint;
  } steps[] = {{kRateY, strings.get_desktop_rate_control_hint()},
               {kPauseY, strings.get_pause_video_when_minimized_hint()},
               {kRateY, strings.get_desktop_rate_control_hint()}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.y);
    ASSERT_TRUE(MovePointer(kLabelX, step.y));
    ASSERT_TRUE(PumpUntil([&] { return window_->get_tooltip_text() == step.hint; }));
    PumpFor(milliseconds(100));
    EXPECT_EQ(window_->get_tooltip_text(), step.hint);
    EXPECT_TRUE(bubble_under(step.y)) << "the bubble at the pointer";
  }
  ASSERT_TRUE(MovePointer(kLabelX, 320));
  EXPECT_TRUE(PumpUntil([] {
    return !FindColour(testing::GrabScreen(kW, kH), 0, 0, kW, kH, kBubble, 3, 6).found();
  })) << "off the hint rows, no bubble";
  window_->set_settings_open(false);
}

// The new-version dialog's flag follows the request until something writes
// it: an update found opens the prompt, a closed prompt stays closed.
TEST_F(MainWindowDialogsTest, TheUpdatePromptFollowsItsRequestUntilItIsClosed) {
  // A window of its own: once written, the flag no longer follows.
  std::shared_ptr<MainWindow> fresh = MainWindow::create();
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->get_update_prompt_open());
  fresh->set_update_prompt_requested(true);
  EXPECT_TRUE(fresh->get_update_prompt_open());
  EXPECT_TRUE(fresh->get_update_prompt_visible());
  fresh->set_update_prompt_requested(false);
  EXPECT_FALSE(fresh->get_update_prompt_open());
  fresh->set_update_prompt_requested(true);
  fresh->set_update_prompt_open(false);
  EXPECT_FALSE(fresh->get_update_prompt_visible()) << "a closed prompt wins over the request";
}

// The controllers panel's Send file opens the files of the controller chosen
// in it, or asks with no controller when the choice is out of range; Escape
// closes the panel and hands the keys to the strip button.
TEST_F(MainWindowDialogsTest, TheControllersPanelsSendFileOpensTheChosenControllersFiles) {
  std::vector<std::string> opened;
  window_->on_open_controller_files([&](const SharedString& id) { opened.push_back(std::string(id)); });
  ControllerEntry a, b;
  a.id = "C-1";
  a.name = "Alice";
  b.id = "C-2";
  b.name = "Bob";
  window_->set_controllers(std::vector<ControllerEntry>{a, b});
  window_->set_controller_panel_open(true);
  // The panel at (236, 53); two rows make its list 68 px, so the footer's
  // buttons start at y 163, the danger button at the right and Send file
  // 6 px left of it.
  constexpr uint32_t kDanger = 0xD92D20;
  ASSERT_TRUE(PumpUntil([] {
    return FindColour(testing::GrabScreen(kW, kH), 236, 163, 461, 191, kDanger, 8, 4).found();
  }));
  const testing::Box danger = FindColour(testing::GrabScreen(kW, kH), 236, 163, 461, 191, kDanger, 8, 4);
  const int send_x = danger.left - 6 - 10, send_y = danger.cy();
  struct Case {
    int chosen;
    const char* opened;
  } cases[] = {{1, "C-2"}, {0, "C-1"}, {5, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    window_->set_selected_controller_index(c.chosen);
    opened.clear();
    ASSERT_TRUE(ClickAt(send_x, send_y));
    ASSERT_TRUE(PumpUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    EXPECT_TRUE(window_->get_controller_panel_open());
  }

  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_controller_panel_open(); }));
  ASSERT_TRUE(PressKey("Return"));
  EXPECT_TRUE(PumpUntil([] { return window_->get_strip_menu_open(); })) << "Return on the strip button";
}

// The messages dialog, centred at most 592 x 400, closes by its close
// button; the root's key scope then takes the keys again.
TEST_F(MainWindowDialogsTest, TheMessagesDialogClosesByItsCloseButton) {
  constexpr int kPanelX = (kW - 592) / 2, kPanelY = (kH - 400) / 2;
  window_->set_announcements_panel_open(true);
  ASSERT_EQ(testing::WaitForPixels({{kPanelX + 10, kPanelY + 5, 0xF8FAFC, "the panel's header"}}), "");
  ASSERT_TRUE(ClickAt(kPanelX + 592 - 24 - 14, kPanelY + 18 + 14));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_announcements_panel_open(); }));
  EXPECT_EQ(testing::WaitForPixels({kPanel}), "");
  EXPECT_TRUE(PumpUntil([] { return window_->get_window_keys_focused(); }));
}

}  // namespace
}  // namespace brennvale::ui
