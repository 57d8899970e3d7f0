// Every text a person reads off the main window is shown whole: the
// window root, compiled through the text-fit filter, filled with the widest
// values its members take (the password's widest characters at full
// length, a nine-digit ID, the longest LAN addresses, device names, error
// texts) and drawn at its default size in each of the twelve languages as
// the application words them. Each text wider than its box, or drawn with
// an ellipsis, is listed unless reviewed below.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config_center/config_center.h"
#include "gui/application/testing/whole_texts.h"
#include "gui/application/testing/whole_texts_main_window.h"
#include "gui/main_window/password_change.h"
#include "gui/ui/main_window.h"
#include "gui/ui/text_measure_window.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "runtime/connect_error_texts.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using testing::kIpv4Endpoint;
using testing::kIpv6Endpoint;
using ui::testing::ReviewedCut;

// Cuts that may stay, each with its reason.
constexpr ReviewedCut kReviewed[] = {
    {"home/recent_connection_row.slint name_label", "",
     "a device's name in the sidebar's list, elided as its row is: its accessible text gives it whole"},
    {"home/recent_connection_card.slint name_label", "",
     "a device's name on its card, elided as the card is: its accessible text gives it whole"},
    {"gallery/gallery_view.slint tile_name", "",
     "a device's name on its tile in the gallery, elided as the tile is: its accessible text gives it whole"},
    {"widgets/fit_text.slint shown", "[",
     "an IPv6 address in a list's row, too long for it at the smallest size: its accessible text gives it whole"},
};

ui::RecentConnection Device(const std::string& id, const std::string& name, bool online, const std::string& endpoint) {
  ui::RecentConnection row;
  row.device_id = id;
  row.display_name = name;
  row.device_name = name;
  row.online = online;
  row.platform = "linux";
  row.endpoint = endpoint;
  row.ip_record = !endpoint.empty();
  row.address = endpoint.empty() ? "" : endpoint.substr(0, endpoint.rfind(':'));
  row.last_connected = "2026-12-31 23:59";
  return row;
}

class WholeTextsTest : public testing::WholeTextsSuite {
 protected:
  static void TearDownTestSuite() {
    testing::WholeTextsSuite::TearDownTestSuite();
    ui::testing::PumpFor(std::chrono::milliseconds(20));
  }

  template <typename Fill>
  static std::string Survey(ui::MainWindow& window, const std::string& state, const std::string& shot, Fill fill) {
    return testing::SurveyMainWindow(window, state, shot, kReviewed, fill);
  }

};

TEST_F(WholeTextsTest, TheWidestValuesAreTheWidestTheProgramTakes) {
  EXPECT_TRUE(PasswordChange::IsValidPassword(widest_.password)) << widest_.password;
  EXPECT_EQ(widest_.id.size(), 11u);
  // No character of the password's alphabet is wider than the one taken.
  measure_->set_font_size(16);
  measure_->set_font_weight(600);
  measure_->set_letter_spacing(1.2f);
  measure_->set_text(widest_.password.substr(0, 1));
  const float widest = measure_->get_natural_width();
  EXPECT_GT(widest, 0);
  for (char c : PasswordChange::kAlphabet) {
    measure_->set_text(std::string(1, c));
    EXPECT_LE(measure_->get_natural_width(), widest) << c;
  }
}

// The home page of this device: its ID and password, the connect card
// with the longest error, the sidebar's list and the recent devices.
TEST_F(WholeTextsTest, TheHomePageShowsItsValuesWhole) {
  std::shared_ptr<ui::MainWindow> main = testing::ShowMainWindowAtOrigin(false);
  ASSERT_NE(main, nullptr);
  main->set_local_device_id_text(widest_.id);
  main->set_local_password(widest_.password);
  main->set_local_password_visible(true);
  main->set_recent_connections(std::vector<ui::RecentConnection>{
      Device(widest_.id, widest_.name, false, ""),
      Device(widest_.id, widest_.name, true, ""),
  });
  const std::string cut = Survey(*main, "the home page", "whole_texts_home", [&](int32_t language) {
    main->set_connect_error_text(runtime::DeviceOfflineText(language, true, testing::kServerHost));
  });
  EXPECT_TRUE(cut.empty()) << cut;
}

// The status bar in each state the link to the signal server and the LAN
// listener put it in, and with a new version offered beside this one's
// widest version.
TEST_F(WholeTextsTest, TheHomePagesStatusBarShowsEachStateWhole) {
  std::shared_ptr<ui::MainWindow> main = testing::ShowMainWindowAtOrigin(false);
  ASSERT_NE(main, nullptr);
  main->set_local_device_id_text(widest_.id);
  main->set_local_password(widest_.password);
  struct State {
    const char* what;
    std::function<void(ui::MainWindow&)> set;
  };
  const State states[] = {
      {"online", [](ui::MainWindow& w) { w.set_signal_online(true); }},
      {"offline", [](ui::MainWindow&) {}},
      {"connecting", [](ui::MainWindow& w) { w.set_signal_connecting(true); }},
      {"reconnecting", [](ui::MainWindow& w) { w.set_signal_recently_lost(true); }},
      {"with an invalid certificate", [](ui::MainWindow& w) { w.set_signal_certificate_invalid(true); }},
      {"while the server upgrades", [](ui::MainWindow& w) { w.set_signal_server_upgrading(true); }},
      {"with this device refused", [](ui::MainWindow& w) { w.set_signal_identity_rejected(true); }},
      {"with a new version",
       [](ui::MainWindow& w) {
         w.set_signal_online(true);
         w.set_update_prompt_requested(true);
       }},
      {"in IP mode, listening",
       [&](ui::MainWindow& w) {
         w.set_ip_connection_mode(true);
         w.set_lan_service_active(true);
         w.set_lan_password(widest_.password);
       }},
      {"in IP mode, ready", [&](ui::MainWindow& w) {
         w.set_ip_connection_mode(true);
         w.set_lan_password(widest_.password);
       }},
      {"in IP mode, without a password", [](ui::MainWindow& w) { w.set_ip_connection_mode(true); }},
  };
  std::string cut;
  for (const State& state : states) {
    const std::string shot = "whole_texts_status_bar_" + std::to_string(&state - states);
    cut += Survey(*main, std::string("the status bar ") + state.what, shot, [&](int32_t) {
      main->set_signal_online(false);
      main->set_signal_connecting(false);
      main->set_signal_recently_lost(false);
      main->set_signal_certificate_invalid(false);
      main->set_signal_server_upgrading(false);
      main->set_signal_identity_rejected(false);
      main->set_update_prompt_requested(false);
      main->set_ip_connection_mode(false);
      main->set_lan_service_active(false);
      main->set_lan_password("");
      main->set_app_version_text("9999.9999.9999");
      state.set(*main);
    });
  }
  EXPECT_TRUE(cut.empty()) << cut;
}

// In IP mode: this device's LAN address (the widest IPv4 and IPv6 ones),
// and the history's addresses.
TEST_F(WholeTextsTest, TheHomePageInIpModeShowsItsAddressWhole) {
  std::shared_ptr<ui::MainWindow> main = testing::ShowMainWindowAtOrigin(false);
  ASSERT_NE(main, nullptr);
  main->set_ip_connection_mode(true);
  main->set_lan_password(widest_.password);
  main->set_local_password(widest_.password);
  main->set_local_password_visible(true);
  main->set_recent_connections(std::vector<ui::RecentConnection>{
      Device(widest_.id, widest_.name, false, kIpv4Endpoint),
      Device(widest_.id, widest_.name, false, kIpv6Endpoint),
  });
  std::string cut;
  for (const char* endpoint : {kIpv4Endpoint, kIpv6Endpoint}) {
    main->set_lan_address_text(endpoint);
    cut += Survey(*main, std::string("IP mode with ") + endpoint, "whole_texts_ip", [](int32_t) {});
  }
  EXPECT_TRUE(cut.empty()) << cut;
}

// The strip of settings repaired at start: both starting bitrates stored
// with the longest values it repeats (24 printable characters, the widest),
// read and reported by the configuration's own load.
TEST_F(WholeTextsTest, TheHomePagesNoticeStripShowsTheRepairsWhole) {
  std::shared_ptr<ui::MainWindow> main = testing::ShowMainWindowAtOrigin(false);
  ASSERT_NE(main, nullptr);
  std::string printable;
  for (char c = '!'; c <= '~'; ++c) {
    // Neither starts a comment in the file.
    if (c != ';' && c != '#') printable += c;
  }
  const std::string value = testing::Widest(*measure_, printable, 24, 12, 400);
  const fs::path dir = fs::temp_directory_path() / ("bv_whole_strip_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "config.ini") << "[Settings]\ndirect_start_bitrate_bps = " << value
                                    << "\nrelay_start_bitrate_bps = " << value << "\n";
  std::string notice;
  {
    ConfigCenter config(dir / "config.ini");
    notice = GuiApplication::StartBitrateNotice(config.TakeInvalidStartBitrateReports());
  }
  fs::remove_all(dir);
  ASSERT_NE(notice.find(value), std::string::npos) << notice;
  main->set_startup_notice_text(notice);
  ASSERT_TRUE(ui::testing::PumpUntil([&] { return main->get_notice_strip_visible(); }));
  // The window grows by the strip's height, as the program sizes it.
  const int height = static_cast<int>(std::lround(main->get_window_height()));
  ASSERT_GT(height, testing::kMainHeight);
  main->window().set_size(testing::kMainWidth, height);
  ASSERT_TRUE(ui::testing::PumpUntil([&] { return main->window().geometry().height == height; }));
  const std::string cut = testing::SurveyInEveryLanguage(
      main->backend(), testing::kMainWidth, height, "the home page's notice strip", "whole_texts_notice_strip",
      kReviewed, [&](int32_t language) { testing::WordMainWindow(*main, language); });
  EXPECT_TRUE(cut.empty()) << cut;
}

// The gallery's window with tiles of the widest names and addresses.
TEST_F(WholeTextsTest, TheGalleryShowsItsTilesWhole) {
  std::shared_ptr<ui::MainWindow> hub = testing::ShowMainWindowAtOrigin(true);
  ASSERT_NE(hub, nullptr);
  const std::string cut = Survey(*hub, "the gallery", "whole_texts_gallery", [&](int32_t language) {
    std::vector<ui::GalleryTile> tiles;
    for (bool connected : {false, true}) {
      ui::GalleryTile tile;
      tile.device_id = widest_.id;
      tile.display_name = widest_.name;
      tile.extra_line = widest_.name;
      tile.network_line = widest_.name;
      tile.lan_endpoint = kIpv4Endpoint;
      tile.peer_connected = connected;
      tile.reachable = tile.reported_presence = true;
      tile.no_preview_text = testing::LongestOf({"等待画面", "未连接", "队列中", "需要密码"}, language);
      tiles.push_back(tile);
    }
    hub->set_gallery_tiles(tiles);
  });
  EXPECT_TRUE(cut.empty()) << cut;
}

}  // namespace
}  // namespace brennvale
