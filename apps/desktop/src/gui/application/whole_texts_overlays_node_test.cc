// The main window's and the gallery's popups show every text whole: the
// dialogs a recent device's menu opens, the password change, the group
// dialogs and menus with group names at their longest (64 characters), the
// controllers panel, the main menu, a device's details card, the LAN
// listener's errors, the permissions dialog, and the gallery's group
// picker, network dialog and add-device dialogs, each opened as a person
// opens it where the window keeps it to itself, in each of the twelve
// languages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/application/testing/whole_texts.h"
#include "gui/application/testing/whole_texts_main_window.h"
#include "gui/application/window_placement.h"
#include "gui/gallery/gallery_network.h"
#include "gui/main_window/main_window_panels.h"
#include "gui/stream/statistics_format.h"
#include "gui/ui/main_window.h"
#include "gui/ui/text_measure_window.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "i18n/translation.h"
#include "recent_connections/larvion_groups.h"

namespace brennvale {
namespace {

using testing::kIpv4Endpoint;
using testing::kIpv6Endpoint;
using ui::testing::ReviewedCut;

constexpr const char* kPeer = "999999999";

// Cuts that may stay, each with its reason.
constexpr ReviewedCut kReviewed[] = {
    {"home/recent_connection_row.slint name_label", "",
     "a device's name in the sidebar's list, elided as its row is: its accessible text gives it whole"},
    {"home/recent_connection_card.slint name_label", "",
     "a device's name on its card, elided as the card is: its accessible text gives it whole"},
    {"gallery/dialogs/device_group_dialog.slint option_label", "",
     "a group's name in the groups dialog's list, elided as its row is: its accessible text gives it whole, and "
     "so does the rename dialog its pencil opens"},
    {"gallery/dialogs/device_group_dialog.slint device_label", "",
     "the device's name at the top of its groups dialog, elided as designed: its accessible text gives it whole, "
     "and so does the device's details card"},
    {"gallery/dialogs/device_group_dialog.slint detail_label", "",
     "the device's groups at the top of its groups dialog, elided as designed: its accessible text gives them "
     "whole, and the list below shows each"},
    {"dropdown/dropdown_list_row.slint row_label", "",
     "a group's name in the group filter's menu, elided as its row is: the row's accessible label gives it whole"},
    {"gallery/gallery_view.slint group_label", "",
     "the chosen group's name in the gallery's group field, elided as designed: the field's accessible value "
     "gives it whole, and so does the rename dialog"},
    {"gallery/gallery_view.slint group_row_label", "",
     "a group's name in the gallery's group picker, elided as its row is: the row's accessible label gives it "
     "whole, and so does the rename dialog its pencil opens"},
    {"gallery/recent_device_picker.slint device_label", "",
     "a device's name in the recent devices' picker, elided as its row is: its accessible text gives it whole"},
    {"gallery/dialogs/gallery_network_row.slint name_label", "",
     "a device's name in the network dialog's row, elided as its row is: its accessible text gives it whole"},
    {"stream/marquee_text.slint label", "",
     "an address or codec in the network dialog, wider than its cell, scrolls along it as designed until its "
     "end shows: its accessible label gives it whole",
     true},
    {"server_panel/controller_row.slint name", "",
     "a controller's name in the controllers panel, elided as its row is: its accessible label gives it whole"},
    {"gallery/gallery_view.slint tile_name", "",
     "a device's name on its tile in the gallery, elided as the tile is: its accessible text gives it whole"},
    {"gallery/confirmation_dialog.slint name_label", "",
     "a picked device's name in the list a gallery action asks about, elided as its row is: its accessible text "
     "gives it whole, and its address or ID is shown whole under it"},
};

// The longest message a group name can be refused with, in a language.
std::string LongestGroupMessage(int32_t language) {
  std::string longest;
  for (int code = kGroupNameEmpty; code <= kGroupNameTaken + 1; ++code) {
    const std::string& text = LookupTranslation(GroupNameMessage(code), language);
    if (text.size() > longest.size()) longest = text;
  }
  return longest;
}

class WholeTextsOverlaysTest : public testing::WholeTextsSuite {
 protected:
  static void SetUpTestSuite() {
    testing::WholeTextsSuite::SetUpTestSuite();
    if (HasFatalFailure()) return;
    // A group name of 64 of the widest letter, as the group lists draw it.
    group_ = testing::Widest(*measure_, PasswordChange::kAlphabet, kMaxGroupNameCharacters, 13, 600);
  }

  // The middle of the text that reads `text` in `window`, as a person
  // finds what to press: not a measure (whose holder has no size), the
  // first one listed where several do (a hidden one of the window's other
  // mode comes later). A busy machine may draw what a click opened only
  // after the screen looked settled, so it is looked for a while.
  static std::optional<std::pair<int, int>> FindText(ui::ComponentBackend& window, int width, int height,
                                                     const std::string& text) {
    ui::testing::TextFitSurvey survey(window, width, height);
    std::optional<std::pair<int, int>> at;
    ui::testing::PumpUntil(
        [&] {
          for (const ui::testing::ShownText& t : survey.Texts()) {
            const int x = static_cast<int>(t.x + t.width / 2), y = static_cast<int>(t.y + t.height / 2);
            if (t.text == text && t.parent_width > 0 && t.width > 0 && x >= 0 && y >= 0 && x < width && y < height &&
                !at)
              at = {x, y};
          }
          return at.has_value();
        },
        std::chrono::seconds(10));
    return at;
  }
  static bool Click(int x, int y, int width, int height) {
    const bool clicked = ui::testing::ClickAt(x, y);
    ui::testing::WaitForSettledScreen(width, height);
    return clicked;
  }
  static bool ClickText(ui::ComponentBackend& window, int width, int height, const std::string& text) {
    const auto at = FindText(window, width, height, text);
    return at && Click(at->first, at->second, width, height);
  }

  static inline std::string group_;
};

ui::RecentConnection Device(const std::string& name, const std::string& group, bool in_session) {
  ui::RecentConnection row;
  row.device_id = kPeer;
  row.display_name = name;
  row.device_name = name;
  row.group_name = group;
  row.online = true;
  row.in_session = in_session;
  row.platform = "linux";
  row.last_connected = "2026-12-31 23:59";
  return row;
}

// What a recent device's menu opens (its alias, its groups, its connection
// and lock-screen passwords refused with their longest errors, its
// removal), the disconnect confirmation, the password change refused, the
// group rename with its longest refusal, the group filter's menu, the
// device's details card, the controllers panel, the main menu, the copy
// failure, the LAN listener's errors and the permissions dialog.
TEST_F(WholeTextsOverlaysTest, TheHomePagesPopupsShowTheirTextsWhole) {
  constexpr int kW = testing::kMainWidth, kH = testing::kMainHeight;
  std::shared_ptr<ui::MainWindow> main = testing::ShowMainWindowAtOrigin(false);
  ASSERT_NE(main, nullptr);
  ui::ComponentBackend& backend = main->backend();
  main->set_recent_connections(
      std::vector<ui::RecentConnection>{Device(widest_.name, group_, true), Device(widest_.name, group_, false)});
  main->set_device_group_names(std::vector<ui::SharedString>{
      LookupTranslation("全部设备", kLanguageEnglish), group_, group_ + " ", LookupTranslation("未分组", kLanguageEnglish)});
  std::string longest_password_error;
  main->on_set_access_password([&](const ui::SharedString&, bool, const ui::SharedString&) {
    return ui::SharedString(longest_password_error);
  });
  main->on_change_password([](const ui::SharedString&) { return false; });
  const auto survey = [&](const std::string& state, const std::string& shot, const std::function<void(int32_t)>& fill) {
    return testing::SurveyMainWindow(*main, state, "whole_texts_" + shot, kReviewed, fill, testing::DialogCard);
  };
  const auto caption = [&](int index) { return std::string(main->global<ui::GalleryStrings>().get_texts().at(index)); };
  // The first card's "More actions" button, then a row of its menu.
  const auto from_menu = [&](int index) {
    testing::WordMainWindow(*main, kLanguageEnglish);
    ASSERT_TRUE(Click(510, 242, kW, kH));
    ASSERT_TRUE(ClickText(backend, kW, kH, caption(index))) << caption(index);
  };
  std::string cut;
  // The alias, the name filled in.
  from_menu(35);
  ASSERT_TRUE(main->get_alias_dialog_open());
  cut += survey("the alias dialog", "alias", [](int32_t) {});
  main->set_alias_dialog_open(false);
  // The groups, every row a group of the longest name, with its refusal.
  from_menu(30);
  ASSERT_TRUE(main->get_device_group_dialog_open());
  main->set_device_group_options(std::vector<ui::DeviceGroupOption>{{group_, true}, {group_ + " ", false}});
  main->set_device_group_dialog_group(group_);
  cut += survey("the groups dialog", "device_groups", [&](int32_t language) {
    main->set_device_group_dialog_error_text(LongestGroupMessage(language));
  });
  main->set_device_group_dialog_open(false);
  // Both passwords, refused with each of their errors.
  for (int index : {251, 252}) {
    from_menu(index);
    ASSERT_NE(main->get_access_password_device_id(), "");
    ui::testing::TypeText(widest_.password);
    cut += survey("the password dialog of row " + std::to_string(index), "device_password_" + std::to_string(index),
                  [&](int32_t language) {
                    longest_password_error = testing::LongestOf(
                        {kPasswordNotStored, kLanPasswordRule, kDevicePasswordRule, kHostNameUnconfirmed}, language);
                    ui::testing::PressKey("Return");
                  });
    main->set_access_password_device_id("");
  }
  from_menu(95);
  ASSERT_TRUE(main->get_delete_confirm_open());
  cut += survey("the removal's confirmation", "remove_device", [](int32_t) {});
  main->set_delete_confirm_open(false);
  ui::testing::WaitForSettledScreen(kW, kH);
  // The disconnect confirmation of the device in session.
  testing::WordMainWindow(*main, kLanguageEnglish);
  ASSERT_TRUE(ClickText(backend, kW, kH, caption(96)));
  ASSERT_TRUE(main->get_disconnect_confirm_visible());
  cut += survey("the disconnect confirmation", "disconnect_confirm", [](int32_t) {});
  main->invoke_reset_home_page();
  // The password change, refused.
  main->set_change_password_dialog_open(true);
  ui::testing::WaitForSettledScreen(kW, kH);
  cut += survey("the password change refused", "change_password", [&](int32_t) {
    ui::testing::TypeText("!");
    ui::testing::PressKey("Return");
  });
  main->set_change_password_dialog_open(false);
  // The rename of a group of the longest name, with its refusal.
  main->set_selected_group_name(group_);
  main->set_group_selected(true);
  cut += survey("the group rename", "rename_group", [&](int32_t language) {
    main->set_group_notice_text(LongestGroupMessage(language));
  });
  main->set_group_selected(false);
  // The group filter's menu, its groups named at their longest, opened by
  // its field (which shows the first entry).
  const auto groups = [&] {
    main->set_device_group_names(
        std::vector<ui::SharedString>{caption(57), group_, group_ + " ", group_ + "  ", caption(31)});
  };
  groups();
  ui::testing::WaitForSettledScreen(kW, kH);
  ASSERT_TRUE(ClickText(backend, kW, kH, caption(57)));
  ASSERT_TRUE(main->get_group_filter_popup_open());
  cut += testing::SurveyMainWindow(*main, "the group filter's menu", "whole_texts_group_filter", kReviewed,
                                   [&](int32_t) { groups(); });
  ui::testing::PressKey("Escape");
  // A device's details card, its group at its longest, beside its card.
  ui::testing::RunXdotool({"mousemove", "330", "410"});
  ASSERT_TRUE(ui::testing::PumpUntil([&] { return main->get_device_hover_card_requested(); }));
  cut += testing::SurveyMainWindow(*main, "the details card", "whole_texts_details_card", kReviewed,
                                   [&](int32_t) { groups(); });
  ui::testing::RunXdotool({"mousemove", "450", "570"});
  // The controllers panel with controllers of the widest names and IDs.
  std::vector<ui::ControllerEntry> controllers(3, ui::ControllerEntry{std::string("C-") + kPeer, widest_.name});
  cut += survey("the controllers panel", "controllers", [&](int32_t) {
    main->set_controllers(controllers);
    main->set_controller_panel_open(true);
  });
  main->set_controller_panel_open(false);
  cut += survey("the main menu", "main_menu", [&](int32_t) {
    main->set_unread_announcement_count(2147483647);
    main->set_strip_menu_open(true);
  });
  main->set_strip_menu_open(false);
  main->set_controllers(std::vector<ui::ControllerEntry>{});
  // Shown anew in each language: it closes by itself after 4 s.
  cut += survey("the copy failure", "copy_failure", [&](int32_t) {
    main->set_copy_feedback_state(0);
    ui::testing::PumpFor(std::chrono::milliseconds(20));
    main->set_copy_feedback_state(2);
  });
  main->set_copy_feedback_state(0);
  // The LAN listener's errors, at the widest address it listens on.
  for (const char* code : {"LanPortInUse", "LanPortPermissionDenied", "LanPortCheckFailed", "ListenerChanged"}) {
    cut += survey(std::string("the LAN error ") + code, std::string("lan_error_") + code, [&](int32_t) {
      main->set_lan_error_endpoint(kIpv6Endpoint);
      main->set_lan_error_code(code);
    });
    main->set_lan_error_code("");
  }
  // The permissions dialog with what the X server lacks, the microphone
  // set up but not loaded, and the check failed.
  cut += survey("the permissions dialog", "permissions", [&](int32_t language) {
    main->set_accessibility_detail_text(LookupTranslation(kNoXtest, language));
    main->set_screen_recording_detail_text(LookupTranslation(kNoShm, language));
    main->set_permissions_hint_text(LookupTranslation(kExtensionHint, language));
    main->set_microphone_detail_text(LookupTranslation(kMicrophoneNotLoaded, language));
    main->set_virtual_microphone_driver_installed(true);
    main->set_virtual_microphone_not_loaded(true);
    main->set_virtual_microphone_installer_available(true);
    main->set_virtual_microphone_row_visible(true);
    main->set_permission_migration_failed(true);
    main->set_permissions_attention_needed(true);
  });
  main->set_permissions_attention_needed(false);
  EXPECT_TRUE(cut.empty()) << cut;
}

// The gallery's group picker, its groups named at their longest, the
// network dialog with sessions of the widest figures and addresses, and
// the recent devices' picker and the add-device form with their longest
// refusal, each opened from the gallery's header as a person opens it.
TEST_F(WholeTextsOverlaysTest, TheGallerysPopupsShowTheirTextsWhole) {
  constexpr int kW = kGalleryDefaultWidth, kH = kGalleryDefaultHeight;
  std::shared_ptr<ui::MainWindow> hub = testing::ShowMainWindowAtOrigin(true);
  ASSERT_NE(hub, nullptr);
  ui::ComponentBackend& backend = hub->backend();
  const auto caption = [&](int index) { return std::string(hub->global<ui::GalleryStrings>().get_texts().at(index)); };
  const auto groups = [&] {
    hub->set_larvion_group_options(std::vector<ui::SharedString>{caption(57), group_, group_ + " ", group_ + "  "});
    hub->set_larvion_group_index(1);
  };
  testing::WordMainWindow(*hub, kLanguageEnglish);
  groups();
  ui::testing::WaitForSettledScreen(kW, kH);
  // The header shows the chosen group; a click on it opens the picker.
  ASSERT_TRUE(ClickText(backend, kW, kH, group_));
  std::string cut = testing::SurveyMainWindow(*hub, "the gallery's group picker", "whole_texts_group_picker",
                                              kReviewed, [&](int32_t) { groups(); });
  ui::testing::PressKey("Escape");
  ui::testing::WaitForSettledScreen(kW, kH);
  // Sessions at their widest: the longest names, figures and addresses.
  ui::GalleryNetworkDevice row;
  row.name = widest_.name;
  row.id_text = widest_.id;
  row.encryption_known = row.encrypted = true;
  row.latency = FormatNetworkLatency(99999);
  row.loss = FormatNetworkLoss(0.999);
  row.resolution = "7680 \u00d7 4320";
  row.fps = "999 FPS";
  row.encoder = row.decoder = widest_.name;
  row.local_endpoint = row.remote_endpoint = kIpv6Endpoint;
  const auto survey = [&](const std::string& state, const std::string& shot, const std::function<void(int32_t)>& fill) {
    return testing::SurveyMainWindow(*hub, state, "whole_texts_" + shot, kReviewed, fill, testing::DialogCard);
  };
  cut += survey("the gallery's network dialog", "gallery_network", [&](int32_t language) {
    row.route = testing::LongestOf({"直连", "中继", "等待统计"}, language);
    row.down_rate = row.up_rate = FormatBitrate(999'999'999);
    hub->set_gallery_network_devices(std::vector<ui::GalleryNetworkDevice>{row, row});
    hub->set_gallery_network_dialog_open(true);
  });
  hub->set_gallery_network_dialog_open(false);
  // The recent devices to add, the widest names and addresses.
  ui::GalleryRecentDevice recent;
  recent.device_id = widest_.id;
  recent.name = widest_.name;
  recent.reachable = true;
  ui::GalleryRecentDevice by_address = recent;
  by_address.lan_endpoint = kIpv6Endpoint;
  hub->set_gallery_recent_devices(std::vector<ui::GalleryRecentDevice>{recent, by_address});
  for (int item : {154, 155}) {
    testing::WordMainWindow(*hub, kLanguageEnglish);
    ASSERT_TRUE(ClickText(backend, kW, kH, caption(153)));
    ASSERT_TRUE(ClickText(backend, kW, kH, caption(item))) << caption(item);
    cut += survey("the gallery's add menu item " + std::to_string(item), "gallery_add_" + std::to_string(item),
                  [&](int32_t language) { hub->set_larvion_notice_text(LongestGroupMessage(language)); });
    hub->set_larvion_notice_text("");
    hub->invoke_reset_larvion_panels();
    ui::testing::WaitForSettledScreen(kW, kH);
  }
  // The banner of a failed switch to full screen.
  cut += testing::SurveyMainWindow(*hub, "the gallery's failed transition", "whole_texts_gallery_transition",
                                   kReviewed, [&](int32_t) { hub->set_larvion_transition_failed(true); });
  hub->set_larvion_transition_failed(false);
  EXPECT_TRUE(cut.empty()) << cut;
}

// The gallery's header menus and its selection: the Add menu, the
// selection's bar counting a great many picked devices (some on other
// pages), its More menu, and the confirmations of sending files to and
// disconnecting the picked devices, which list them by their longest names
// and addresses.
TEST_F(WholeTextsOverlaysTest, TheGallerysMenusAndSelectionShowTheirTextsWhole) {
  constexpr int kW = kGalleryDefaultWidth, kH = kGalleryDefaultHeight;
  std::shared_ptr<ui::MainWindow> hub = testing::ShowMainWindowAtOrigin(true);
  ASSERT_NE(hub, nullptr);
  ui::ComponentBackend& backend = hub->backend();
  const auto caption = [&](int index) { return std::string(hub->global<ui::GalleryStrings>().get_texts().at(index)); };
  std::vector<ui::GalleryTile> tiles;
  for (bool connected : {false, true}) {
    ui::GalleryTile tile;
    tile.device_id = widest_.id;
    tile.display_name = widest_.name;
    tile.lan_endpoint = kIpv4Endpoint;
    tile.peer_connected = connected;
    tile.reachable = tile.reported_presence = true;
    tile.tile_selected = true;
    tiles.push_back(tile);
  }
  hub->set_gallery_tiles(tiles);
  std::vector<ui::GalleryActionDevice> picked;
  for (const char* endpoint : {"", kIpv4Endpoint, kIpv6Endpoint}) {
    ui::GalleryActionDevice device;
    device.device_id = widest_.id;
    device.lan_endpoint = endpoint;
    device.name = widest_.name;
    device.session_active = picked.size() == 1;
    picked.push_back(device);
  }
  hub->set_gallery_action_devices(picked);
  testing::WordMainWindow(*hub, kLanguageEnglish);
  ui::testing::WaitForSettledScreen(kW, kH);
  const auto survey = [&](const std::string& state, const std::string& shot, bool dialog) {
    return testing::SurveyMainWindow(*hub, state, "whole_texts_" + shot, kReviewed, [](int32_t) {},
                                     dialog ? std::function<ui::testing::Box(const ui::Image&)>(testing::DialogCard)
                                            : std::function<ui::testing::Box(const ui::Image&)>());
  };
  const auto shows = [&](int index) { return FindText(backend, kW, kH, caption(index)).has_value(); };
  ASSERT_TRUE(ClickText(backend, kW, kH, caption(153)));
  ASSERT_TRUE(shows(154)) << "the Add menu did not open";
  std::string cut = survey("the gallery's Add menu", "gallery_add_menu", false);
  hub->invoke_reset_larvion_panels();
  ui::testing::WaitForSettledScreen(kW, kH);
  testing::WordMainWindow(*hub, kLanguageEnglish);
  // Picking: four digits of devices picked, some of them on other pages.
  ASSERT_TRUE(ClickText(backend, kW, kH, caption(163)));
  hub->set_selected_count(9999);
  hub->set_selected_hidden_count(9998);
  cut += survey("the gallery's selection", "gallery_selection", false);
  testing::WordMainWindow(*hub, kLanguageEnglish);
  ASSERT_TRUE(ClickText(backend, kW, kH, caption(68)));
  cut += survey("the gallery's More menu", "gallery_more_menu", false);
  ASSERT_TRUE(ClickText(backend, kW, kH, caption(162)));
  ASSERT_TRUE(shows(205)) << "no confirmation to send files";
  cut += survey("the gallery's confirmation to send files", "gallery_confirm_file", true);
  hub->invoke_reset_larvion_panels();
  ui::testing::WaitForSettledScreen(kW, kH);
  testing::WordMainWindow(*hub, kLanguageEnglish);
  ASSERT_TRUE(ClickText(backend, kW, kH, caption(36)));
  ASSERT_TRUE(shows(204)) << "no confirmation to disconnect";
  cut += survey("the gallery's confirmation to disconnect", "gallery_confirm_disconnect", true);
  hub->invoke_reset_larvion_panels();
  EXPECT_TRUE(cut.empty()) << cut;
}

// The gallery's page of the settings dialog, where a failed save of its
// stream settings takes a person, with its error and each of its three
// lists opened by its field.
TEST_F(WholeTextsOverlaysTest, TheGallerysSettingsPageShowsItsChoicesWhole) {
  constexpr int kW = kGalleryDefaultWidth, kH = kGalleryDefaultHeight;
  std::shared_ptr<ui::MainWindow> hub = testing::ShowMainWindowAtOrigin(true);
  ASSERT_NE(hub, nullptr);
  hub->set_settings_open(true);
  const auto fill = [&](int32_t language) {
    // As the save's failure shows it.
    hub->set_settings_page(1);
    hub->set_larvion_settings_error_text(LookupTranslation("保存失败，请重试", language));
  };
  std::string cut = testing::SurveyMainWindow(*hub, "the gallery's settings page", "whole_texts_gallery_settings",
                                              kReviewed, fill, testing::DialogCard);
  for (int field = 0; field < 3; ++field) {
    bool opened = true;
    // Where the open list's field is: a click on it while the list is open
    // lands on the list's click catcher and only closes it.
    std::optional<std::pair<int, int>> open_at;
    cut += testing::SurveyMainWindow(
        *hub, "the gallery's settings list " + std::to_string(field),
        "whole_texts_gallery_settings_list_" + std::to_string(field), kReviewed,
        [&](int32_t language) {
          fill(language);
          ui::testing::WaitForSettledScreen(kW, kH);
          // The fields' arrows, top to bottom.
          ui::testing::TextFitSurvey finder(hub->backend(), kW, kH);
          std::vector<std::pair<int, int>> arrows;
          for (const ui::testing::ShownText& t : finder.Texts()) {
            // Down, or up on the field whose list is open.
            if (t.where.rfind("gallery/dialogs/gallery_settings.slint", 0) == 0 &&
                (t.text == "\uf107" || t.text == "\uf106") && t.width > 0)
              arrows.emplace_back(static_cast<int>(t.y + t.height / 2), static_cast<int>(t.x + t.width / 2));
          }
          std::sort(arrows.begin(), arrows.end());
          if (arrows.size() != 3) {
            opened = false;
            return;
          }
          if (open_at) Click(open_at->first, open_at->second, kW, kH);
          open_at = {arrows[field].second, arrows[field].first};
          opened = Click(open_at->first, open_at->second, kW, kH) && opened;
          const std::vector<ui::testing::ShownText> shown = finder.Texts();
          // The list's current row is ticked.
          opened = opened && std::any_of(shown.begin(), shown.end(), [](const ui::testing::ShownText& t) {
                     return t.where.rfind("gallery/dialogs/combo_popup_list.slint", 0) == 0 && t.text == "\uf00c";
                   });
        },
        testing::DialogCard);
    EXPECT_TRUE(opened) << "the gallery's settings list " << field << " did not open";
    if (open_at) Click(open_at->first, open_at->second, kW, kH);
  }
  hub->set_settings_open(false);
  EXPECT_TRUE(cut.empty()) << cut;
}

}  // namespace
}  // namespace brennvale
