// The main window root under Xvfb, through its generated class: the whole
// interface with its defaults and value types, both instances with their own
// globals and size rules, the window's Escape table with real keys, modal
// gating, the click catcher, change handlers, public functions, the LAN
// interface list and the stacking of the LAN error dialog over the settings
// page and title bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/device_id_format.h"
#include "gui/ui_runtime/testing/dialog_test_support.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/window_suite.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using namespace testing::dialog_tests;
using testing::ClickAt;
using testing::FocusWindowUnderPointer;
using testing::PixelAt;
using testing::PressKey;
using testing::TypeText;

constexpr int kWidth = 900, kHeight = 580;
// Empty main panel between the sidebar and the cards.
constexpr testing::PixelProbe kPanel{225, 300, 0xf5f6f8, "main panel"};
// The recent devices' cards, from the top of the list, and a point inside
// the details card, which opens at (12, 16).
constexpr int kRecentRowX = 236 + 120, kRecentRowY = 240, kRecentRowStep = 122;
constexpr testing::PixelProbe kCardProbe{150, 24, 0xffffff, "details card"};

struct NumberDefault {
  const char* name;
  double value;
};
struct StringDefault {
  const char* name;
  const char* value;
};

// Every member the controller reads or writes, with the value it starts with.
// The gallery's layout outputs are bound to the hosted gallery and checked there.
constexpr const char* kFalseBools[] = {
    "larvion_mode", "custom_window_frame", "has_active_sessions", "is_macos", "signal_online",
    "signal_connecting", "signal_recently_lost", "signal_certificate_invalid", "signal_server_upgrading",
    "signal_identity_rejected", "larvion_transition_failed",
    "local_password_visible", "password_change_pending", "ip_connection_mode", "id_connecting",
    "history_view", "controller_panel_open", "controller_menu_open", "password_prompt_visible",
    "password_prompt_required", "password_prompt_remember", "password_prompt_verifying",
    "password_prompt_has_error", "ip_direct_enabled", "ip_direct_only", "lan_dial_pending",
    "lan_password_prompt_open", "lan_prompt_remember", "lan_listen_address_is_ipv6", "lan_settings_editing",
    "lan_port_editing", "lan_apply_blocked", "lan_service_active", "settings_open",
    "self_hosted_server_dialog_open", "ip_direct_mode_enabled", "ip_direct_mode_only", "enable_turn",
    "enable_self_hosted", "enable_autostart", "enable_daemon", "mute_local_audio",
    "mute_local_audio_supported", "enable_privacy_screen", "auto_virtual_display", "swap_macos_ctrl_cmd",
    "swap_macos_ctrl_cmd_changed", "lock_on_disconnect", "trusted_devices_only",
    "auto_virtual_display_supported", "ip_direct_mode_supported", "macos_immersive_fullscreen_supported",
    "swap_macos_ctrl_cmd_supported", "lock_on_disconnect_supported", "enable_privacy_screen_supported",
    "permissions_attention_needed", "permission_migration_running", "permission_migration_failed",
    "virtual_microphone_driver_installed", "virtual_microphone_not_loaded", "trusted_devices_panel_open",
    "announcements_panel_open", "announcements_loaded", "announcements_loading", "announcements_load_failed",
    "announcement_read_save_failed", "announcement_dismiss_failed", "selected_announcement_read",
    "about_panel_open", "release_notes_visible", "release_notes_requested", "update_prompt_requested",
    "update_prompt_open", "update_downloaded", "update_confirm_visible", "update_in_progress",
    "update_failed", "diagnostics_exporting", "diagnostics_export_succeeded", "group_selected",
    "device_group_dialog_open", "delete_confirm_open", "alias_dialog_open", "larvion_fullscreen",
    "larvion_window_transition_active", "larvion_control_active", "larvion_controlling_device",
    "larvion_remote_cursor_hidden", "larvion_any_connected", "larvion_all_connected_ready",
    "larvion_recent_dialog_open", "add_device_panel_open", "larvion_group_dialog_open", "larvion_settings_open",
    "gallery_network_dialog_open", "ip_mode_list_open",
};
constexpr const char* kTrueBools[] = {
    "release_notes_may_show", "lan_listen_all", "lan_listen_all_active", "save_remote_previews",
    "desktop_realtime_rate_control", "clipboard_sync_enabled", "use_remote_cursor",
    "pause_video_when_minimized", "privacy_local_unlock_allowed", "macos_immersive_fullscreen",
    "accessibility_granted", "screen_recording_granted", "virtual_microphone_installer_available",
    "larvion_use_remote_cursor",
};
constexpr const char* kEmptyRows[] = {
    "recent_connections", "controllers", "lan_interface_labels", "lan_interface_addresses",
    "language_options", "renderer_backend_options", "privacy_screen_mode_options",
    "privacy_screen_mode_available", "trusted_devices", "trust_candidates", "announcements",
    "selected_announcement_body", "license_components", "about_release_notes", "release_note_blocks",
    "device_group_options", "larvion_group_options", "gallery_tiles", "gallery_network_devices",
    "gallery_action_devices", "gallery_recent_devices", "ip_direct_mode_options",
};
constexpr NumberDefault kNumbers[] = {
    {"window_width", 900},
    {"window_height", 580},
    {"device_preview_width", 124},
    {"device_preview_height", 88},
    {"controller_count", 0},
    {"lan_prompt_lockout_seconds", 0},
    {"lan_interface_index", 0},
    {"lan_interface_applied_index", 0},
    {"settings_status_level", 0},
    {"settings_page", 0},
    {"language_index", 12},
    {"renderer_backend_index", 0},
    {"video_encode_format_index", 0},
    {"ip_direct_mode_index", 0},
    {"ip_direct_mode_selected_index", 0},
    {"privacy_screen_mode_index", 0},
    {"announcement_count", 0},
    {"unread_announcement_count", 0},
    {"selected_license_component_index", -1},
    {"update_check_state", 0},
    {"device_group_filter_index", 0},
    {"larvion_group_index", 0},
    {"larvion_bandwidth_index", 3},
    {"larvion_bandwidth_saved_index", 3},
    {"larvion_frame_rate_index", 0},
    {"larvion_frame_rate_saved_index", 0},
    {"larvion_resolution_index", 0},
    {"larvion_resolution_saved_index", 0},
    {"larvion_remote_cursor_shape", 0},
    {"recent_device_count", 0},
    {"recent_selected_count", 0},
    {"wall_tile_count", 0},
    {"wall_page_index", 0},
    {"wall_page_count", 1},
    {"wall_visible_count", 0},
    {"wall_total_count", 0},
    {"wall_remaining_count", 0},
    {"tile_width", 216},
    {"focus_rail_height", 70.875},
};
constexpr StringDefault kStrings[] = {
    {"startup_notice_text", ""},
    {"notice_text", ""},
    {"stream_notice_text", ""},
    {"renderer_info_text", "原生 Metal · 4K 160Hz"},
    {"app_version_text", ""},
    {"update_server_host", ""},
    {"local_device_id_text", ""},
    {"local_password", ""},
    {"local_device_fingerprint", ""},
    {"connect_error_text", ""},
    {"password_prompt_password", ""},
    {"password_prompt_error_text", ""},
    {"ip_direct_notice_text", ""},
    {"lan_password", ""},
    {"lan_address_text", ""},
    {"lan_connect_error", ""},
    {"lan_prompt_host", ""},
    {"lan_prompt_port", "52888"},
    {"lan_prompt_endpoint_text", ""},
    {"lan_prompt_password", ""},
    {"lan_prompt_fingerprint", ""},
    {"lan_host_key_change_text", ""},
    {"lan_error_code", ""},
    {"lan_error_endpoint", ""},
    {"lan_listen_address", ""},
    {"lan_listen_port", "52888"},
    {"lan_listen_port_input", "52888"},
    {"lan_listen_status", ""},
    {"lan_settings_error_text", ""},
    {"settings_status_text", ""},
    {"signal_server_host", ""},
    {"signal_server_port", ""},
    {"signal_server_error_text", ""},
    {"signaling_proxy", ""},
    {"file_transfer_save_path", ""},
    {"pairing_info_input", ""},
    {"trusted_devices_message", ""},
    {"pairing_info_error", ""},
    {"trusted_devices_notice", ""},
    {"trusted_devices_error", ""},
    {"selected_announcement_id", ""},
    {"selected_announcement_revision", ""},
    {"selected_announcement_title", ""},
    {"selected_announcement_updated_at", ""},
    {"license_source_revision", ""},
    {"license_source_url", ""},
    {"license_build_url", ""},
    {"latest_version_text", ""},
    {"latest_release_name", ""},
    {"latest_release_date", ""},
    {"update_status_text", ""},
    {"diagnostics_export_path", ""},
    {"diagnostics_status_text", ""},
    {"selected_group_name", ""},
    {"group_notice_text", ""},
    {"device_group_dialog_name", ""},
    {"device_group_dialog_error_text", ""},
    {"larvion_group_name", ""},
    {"larvion_notice_text", ""},
    {"larvion_settings_error_text", ""},
};
constexpr const char* kCallbacks[] = {
    "close_window", "minimize_window", "drag_window", "show_main_window", "open_larvion_window",
    "connection_mode_changed", "connect_remote", "connect_to_device", "connect_to_device_with_password",
    "connect_recent_device", "disconnect_remote_session", "submit_connection_password", "cancel_password_prompt",
    "close_password_prompt", "clear_remote_id_input", "validate_connect_form", "validate_group_connect_form",
    "format_device_id", "copy_local_id", "copy_text", "copy_text_without_sync",
    "toggle_local_password_visible", "generate_random_password", "change_password", "set_access_password",
    "remove_recent_device", "set_device_alias", "history_view_changed", "device_group_filter_changed",
    "device_group_action", "device_group_dialog_command", "save_device_group", "create_device_group",
    "rename_device_group", "delete_device_group", "larvion_workspace_action", "larvion_tile_pointer_event",
    "larvion_focus_pointer_event", "larvion_focus_scroll_event", "retry_larvion_transition", "connect_lan",
    "submit_lan_password", "cancel_lan_password", "apply_lan_listen_settings", "lan_listen_address_selected",
    "restart_lan_listener", "retry_lan_password", "reconnect_signal", "refresh_settings",
    "choose_file_transfer_save_path", "apply_signal_server", "reset_signal_server_fields", "apply_signaling_proxy",
    "auto_virtual_display_toggled", "open_accessibility_settings", "open_screen_recording_settings",
    "install_virtual_microphone", "start_permission_migration", "permissions_dialog_closed",
    "trusted_devices_action", "announcement_selected", "dismiss_announcement", "mark_all_announcements_read",
    "close_announcement", "load_more_announcements", "refresh_announcements", "release_notes_closed",
    "update_requested", "confirm_update", "cancel_update", "check_for_updates", "export_diagnostics", "open_link",
    "open_secure_url", "open_website", "open_home_page", "open_issue_tracker",
    "open_virtual_audio_driver_page", "open_afdian_page", "open_github_sponsors_page", "open_kofi_page",
};

constexpr const char* kFunctions[] = {"reset_group_selection", "connect_lan_endpoint", "reset_larvion_panels",
                                      "reset_home_page", "set_connection_mode", "sync_swap_macos_ctrl_cmd"};

bool EmptyRows(const Value& v) { return v.model ? v.model->RowCount() == 0 : v.list.empty(); }

using Actions = std::vector<std::pair<std::string, std::string>>;

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (InstalledNodeRuntime() == nullptr) return;
    main_ = MainWindow::create();
    hub_ = MainWindow::create();
    ASSERT_NE(main_, nullptr);
    ASSERT_NE(hub_, nullptr);
    // What the window starts with, before any test writes to it.
    for (const auto& [name, kind] : MainWindow::Interface().component.properties) {
      initial_[name] = main_->backend().GetProperty("", name);
    }
    hub_->set_larvion_mode(true);
    main_->global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
    main_->global<GalleryStrings>().set_language(1);
    ASSERT_TRUE(testing::ShowAtOrigin(*main_, kPanel));
  }
  static void TearDownTestSuite() {
    main_.reset();
    hub_.reset();
    PumpFor(milliseconds(20));
  }

  void SetUp() override {
    ASSERT_NE(main_, nullptr);
    actions_.clear();
    main_->on_device_group_action([this](const SharedString& a, const SharedString& b) { actions_.emplace_back(a, b); });
    refreshes_ = 0;
    main_->on_refresh_settings([this] { ++refreshes_; });
    release_notes_closed_ = 0;
    main_->on_release_notes_closed([this] {
      ++release_notes_closed_;
      main_->set_release_notes_visible(false);
    });
    // Back to the idle home page.
    for (const char* flag : {"settings_open", "about_panel_open", "modal_overlay_open", "settings_notice_open",
                             "announcements_panel_open", "release_notes_visible", "controller_panel_open",
                             "strip_menu_open", "self_hosted_server_dialog_open", "trusted_devices_panel_open",
                             "custom_window_frame", "update_prompt_requested", "permissions_attention_needed"}) {
      main_->backend().SetProperty("", flag, Value::Bool(false));
    }
    main_->set_notice_text("");
    main_->set_stream_notice_text("");
    main_->set_lan_error_code("");
    main_->set_startup_notice_text("");
    main_->set_runtime_notice_text("");
    main_->set_about_page_index(0);
    ASSERT_TRUE(PumpUntil([] { return main_->get_home_page_idle(); }));
    ASSERT_EQ(WaitForPixels({kPanel}), "");
  }
  void TearDown() override { MovePointer(kWidth - 2, kHeight - 2); }

  // Keys reach the window's own handler: a click on empty background gives it the focus.
  static void FocusWindowKeys() {
    ASSERT_TRUE(ClickAt(kPanel.x, kPanel.y));
    ASSERT_TRUE(FocusWindowUnderPointer());
    ASSERT_TRUE(PumpUntil([] { return main_->get_window_keys_focused(); }));
  }

  static inline std::shared_ptr<MainWindow> main_;
  static inline std::shared_ptr<MainWindow> hub_;
  static inline std::map<std::string, Value> initial_;
  Actions actions_;
  int refreshes_ = 0;
  int release_notes_closed_ = 0;
};

TEST_F(MainWindowTest, InterfaceHasEveryMemberWithItsInitialValue) {
  const ScopeDescription& d = MainWindow::Interface().component;
  std::set<std::string> properties, callbacks(d.callbacks.begin(), d.callbacks.end()),
      functions(d.functions.begin(), d.functions.end());
  for (const auto& p : d.properties) properties.insert(p.first);
  for (const char* c : kCallbacks) EXPECT_TRUE(callbacks.count(c)) << "callback " << c;
  for (const char* f : kFunctions) EXPECT_TRUE(functions.count(f)) << "function " << f;
  size_t checked = 0;
  auto initial = [&](const char* name) -> const Value& {
    ++checked;
    EXPECT_TRUE(properties.count(name)) << "property " << name;
    return initial_[name];
  };
  for (const char* n : kFalseBools) EXPECT_EQ(initial(n), Value::Bool(false)) << n;
  for (const char* n : kTrueBools) EXPECT_EQ(initial(n), Value::Bool(true)) << n;
  for (const char* n : kEmptyRows) EXPECT_TRUE(EmptyRows(initial(n))) << n;
  for (const auto& [n, v] : kNumbers) EXPECT_EQ(initial(n), Value::Number(v)) << n;
  for (const auto& [n, v] : kStrings) EXPECT_EQ(initial(n), Value::String(v)) << n;
  EXPECT_EQ(checked, 231u);
  EXPECT_EQ(std::size(kCallbacks), 81u);
  // The group filter starts with its two fixed entries.
  EXPECT_EQ(main_->get_device_group_names(), (std::vector<SharedString>{GalleryText(57), GalleryText(31)}));
}

TEST_F(MainWindowTest, EveryValueTypeRoundTrips) {
  main_->set_has_active_sessions(true);
  EXPECT_TRUE(main_->get_has_active_sessions());
  main_->set_has_active_sessions(false);
  main_->set_language_index(4);
  EXPECT_EQ(main_->get_language_index(), 4);
  main_->set_tile_width(250.5f);
  EXPECT_FLOAT_EQ(main_->get_tile_width(), 250.5f);
  main_->set_app_version_text("v3.1.4 · ünï");
  EXPECT_EQ(main_->get_app_version_text(), "v3.1.4 · ünï");
  main_->set_language_options({"跟随系统", "English"});
  EXPECT_EQ(main_->get_language_options(), (std::vector<SharedString>{"跟随系统", "English"}));
  main_->set_privacy_screen_mode_available({true, false, true});
  EXPECT_EQ(main_->get_privacy_screen_mode_available(), (std::vector<bool>{true, false, true}));
  RecentConnection recent;
  recent.device_id = "123 456 789";
  recent.display_name = "Studio";
  recent.online = true;
  auto rows = std::make_shared<VectorModel<RecentConnection>>(std::vector<RecentConnection>{recent});
  main_->set_recent_connections(rows);
  ASSERT_EQ(main_->get_recent_connections().size(), 1u);
  EXPECT_EQ(main_->get_recent_connections()[0].display_name, "Studio");
  EXPECT_TRUE(main_->get_recent_connections()[0].online);
  GalleryTile focused;
  focused.device_id = "987 654 321";
  focused.peer_connected = true;
  main_->set_focused_device(focused);
  EXPECT_EQ(main_->get_focused_device().device_id, "987 654 321");
  EXPECT_TRUE(main_->get_focused_device().peer_connected);
  BodyRun run;
  run.text = "**bold** body";
  main_->set_selected_announcement_body({run});
  ASSERT_EQ(main_->get_selected_announcement_body().size(), 1u);
  EXPECT_EQ(main_->get_selected_announcement_body()[0].text, "**bold** body");
  main_->set_recent_connections(std::vector<RecentConnection>{});
  main_->set_language_index(12);
}

TEST_F(MainWindowTest, CallbacksReturnWhatTheirHandlersReturn) {
  // Without a handler a callback gives its type's default.
  EXPECT_EQ(main_->invoke_connect_remote("111 222 333", ""), "");
  main_->on_connect_remote([](const SharedString& id, const SharedString& password) -> SharedString {
    return password.empty() ? "NEED_PASSWORD" : "started " + std::string(id);
  });
  EXPECT_EQ(main_->invoke_connect_remote("111 222 333", ""), "NEED_PASSWORD");
  EXPECT_EQ(main_->invoke_connect_remote("111 222 333", "abc123"), "started 111 222 333");
  main_->on_validate_connect_form([](const ConnectForm& form) { return form.device_id.size() == 11 && form.remember; });
  EXPECT_TRUE(main_->invoke_validate_connect_form(ConnectForm{"111 222 333", "", "", true}));
  EXPECT_FALSE(main_->invoke_validate_connect_form(ConnectForm{"111", "", "", true}));
  main_->on_apply_lan_listen_settings([](const SharedString&, const SharedString& port) { return port == "52888"; });
  EXPECT_TRUE(main_->invoke_apply_lan_listen_settings("", "52888"));
  EXPECT_FALSE(main_->invoke_apply_lan_listen_settings("", "0"));
  // The root's own function uses the LAN dial's result.
  std::vector<std::pair<std::string, bool>> dials;
  std::string answer = "Invalid LAN endpoint";
  main_->on_connect_lan([&](const SharedString& endpoint, bool has_password) -> SharedString {
    dials.emplace_back(endpoint, has_password);
    return answer;
  });
  main_->set_ip_direct_enabled(true);
  main_->invoke_connect_lan_endpoint("not a host", "secret", true);
  EXPECT_EQ(main_->get_connect_error_text(), GalleryText(236));
  EXPECT_EQ(main_->get_lan_prompt_password(), "") << "a failed dial forgets the password";
  EXPECT_FALSE(main_->get_lan_password_prompt_open());
  answer = "";
  std::vector<std::tuple<std::string, std::string, std::string, bool>> submitted;
  main_->on_submit_lan_password([&](const SharedString& h, const SharedString& p, const SharedString& pw, bool r) {
    submitted.emplace_back(h, p, pw, r);
  });
  main_->set_lan_prompt_host("10.1.2.3");
  main_->invoke_connect_lan_endpoint("10.1.2.3", "Ab3dE6", true);
  EXPECT_TRUE(main_->get_lan_password_prompt_open());
  EXPECT_EQ(main_->get_connect_error_text(), "");
  ASSERT_EQ(submitted.size(), 1u) << "a dial that starts with a password submits it at once";
  EXPECT_EQ(submitted[0], std::make_tuple("10.1.2.3", "52888", "Ab3dE6", true));
  // While the prompt is open another dial changes nothing.
  main_->invoke_connect_lan_endpoint("10.9.9.9", "zzzzzz", false);
  EXPECT_EQ(dials.size(), 2u);
  EXPECT_TRUE(main_->get_lan_prompt_remember());
  main_->set_lan_password_prompt_open(false);
  main_->set_ip_direct_enabled(false);
  ASSERT_TRUE(PumpUntil([] { return main_->get_home_page_idle(); }));
}

TEST_F(MainWindowTest, TwoInstancesKeepTheirOwnGlobalsTitlesAndState) {
  EXPECT_EQ(main_->get_window_title_text(), "Tolvaren");
  std::vector<SharedString> hub_texts(260, "");
  hub_texts[54] = "Desktop Wall";
  hub_->global<GalleryStrings>().set_texts(hub_texts);
  hub_->global<GalleryStrings>().set_language(6);
  EXPECT_EQ(hub_->get_window_title_text(), "Tolvaren Desktop Wall");
  EXPECT_EQ(main_->global<GalleryStrings>().get_language(), 1) << "the main window keeps its own globals";
  EXPECT_EQ(main_->global<GalleryStrings>().get_texts()[54], GalleryText(54));
  hub_->set_settings_open(true);
  EXPECT_FALSE(main_->get_settings_open());
  ASSERT_TRUE(PumpUntil([&] { return !hub_->get_home_page_idle(); }));
  EXPECT_FALSE(hub_->get_home_page_idle()) << "the hub's home page is never idle";
  hub_->set_settings_open(false);
}

TEST_F(MainWindowTest, TheMainWindowIsFixedAndGrowsByItsNoticeAndTitleBar) {
  EXPECT_FLOAT_EQ(main_->get_window_width(), 900.f);
  EXPECT_FLOAT_EQ(main_->get_window_height(), 580.f);
  ASSERT_TRUE(PumpUntil([] { return main_->window().geometry().height == 580; }));
  EXPECT_EQ(main_->window().geometry().width, 900);
  main_->set_runtime_notice_text("Saved");
  EXPECT_FLOAT_EQ(main_->get_window_height(), 616.f) << "a one-line notice takes 36 px";
  main_->set_custom_window_frame(true);
  EXPECT_FLOAT_EQ(main_->get_window_height(), 648.f) << "plus the 32 px title bar";
  ASSERT_TRUE(PumpUntil([] { return main_->window().geometry().height == 648; }));
  EXPECT_FLOAT_EQ(main_->get_window_max_height(), 648.f) << "the main window is exactly as high as it must be";
  main_->set_runtime_notice_text("");
  main_->set_custom_window_frame(false);
  ASSERT_TRUE(PumpUntil([] { return main_->window().geometry().height == 580; }));
}

TEST_F(MainWindowTest, TheHubWindowStartsAt448AndCanBeEnlarged) {
  EXPECT_FLOAT_EQ(hub_->get_window_height(), 448.f);
  hub_->window().set_position(0, 0);
  hub_->show();
  ASSERT_TRUE(PumpUntil([] { return hub_->window().is_visible(); }, std::chrono::seconds(10)));
  // The hub can be as high as the screen allows, the main window only its own height.
  EXPECT_FLOAT_EQ(hub_->get_window_max_height(), 16384.f);
  EXPECT_TRUE(PumpUntil([] { return hub_->window().geometry().height >= 448; }));
  hub_->window().set_size(1200, 700);
  EXPECT_TRUE(PumpUntil([] { return hub_->window().geometry().width == 1200 && hub_->window().geometry().height == 700; }));
  // The hub shows the gallery on white where the main window has its sidebar.
  const Image shot = testing::WaitForSettledScreen(1200, 700);
  SaveShot(shot, "main_window_hub.png");
  EXPECT_EQ(PixelAt(shot, 100, 650), kWhite);
  EXPECT_EQ(hub_->get_focus_tile_width(), 1200.f - 58.f - 8.f) << "the focused view follows the window width";
  EXPECT_GE(hub_->get_wall_columns(), 1);
  hub_->hide();
  ASSERT_TRUE(PumpUntil([] { return !hub_->window().is_visible(); }));
}

TEST_F(MainWindowTest, EscapeClosesThePageOnTopInTheTablesOrder) {
  struct Row {
    const char* what;
    std::vector<std::pair<const char*, int>> set;  // properties set before the key, 0/1 for flags
    const char* key;
    const char* flag;                  // read after the key
    bool expected;                     // its value then
  } rows[] = {
      {"settings page", {{"settings_open", 1}}, "Escape", "settings_open", false},
      {"self-hosted dialog keeps the settings page", {{"settings_open", 1}, {"self_hosted_server_dialog_open", 1}},
       "Escape", "settings_open", true},
      {"announcements", {{"announcements_panel_open", 1}}, "Escape", "announcements_panel_open", false},
      {"feedback dialog swallows other keys", {{"modal_overlay_open", 1}}, "a", "modal_overlay_open", true},
      {"feedback dialog", {{"modal_overlay_open", 1}}, "Escape", "modal_overlay_open", false},
      {"autostart notice over settings, by Return", {{"settings_open", 1}, {"settings_notice_open", 1}}, "Return",
       "settings_notice_open", false},
      {"about top level", {{"about_panel_open", 1}}, "Escape", "about_panel_open", false},
      {"about stays while the update prompt shows",
       {{"about_panel_open", 1}, {"update_prompt_requested", 1}}, "Escape", "about_panel_open", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    const int refreshes = refreshes_;
    for (const auto& [name, value] : row.set) main_->backend().SetProperty("", name, Value::Bool(value != 0));
    // The refocus step hands the keys to the window's handler.
    ASSERT_TRUE(PumpUntil([] { return main_->get_window_keys_focused() && !main_->get_refocus_pending(); }))
        << "focus with the window's key handler";
    ASSERT_TRUE(FocusWindowUnderPointer());
    ASSERT_TRUE(PressKey(row.key));
    PumpUntil([&] { return main_->backend().GetProperty("", row.flag).boolean == row.expected; }, milliseconds(1500));
    EXPECT_EQ(main_->backend().GetProperty("", row.flag).boolean, row.expected);
    if (std::string(row.flag) == "settings_open" && !row.expected) { EXPECT_EQ(refreshes_, refreshes + 1); }
    // A key that changes nothing may still be on its way: one whose effect
    // shows comes after it, so no row (or later test) receives it late.
    SetUp();
    main_->set_about_panel_open(true);
    ASSERT_TRUE(PumpUntil([] { return main_->get_window_keys_focused() && !main_->get_refocus_pending(); }));
    ASSERT_TRUE(PressKey("Escape"));
    ASSERT_TRUE(PumpUntil([] { return !main_->get_about_panel_open(); }, std::chrono::seconds(10)));
  }
}

// Escape steps back from a licence text to its documents, then to the list,
// except from the program's own licence (row 0), which goes straight out to
// the about card; Escape there closes the page.
TEST_F(MainWindowTest, EscapeStepsBackThroughTheAboutSubPages) {
  struct Case {
    int row;
    std::vector<int> steps;
  } cases[] = {{0, {2, 0}}, {2, {2, 1, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    main_->set_about_panel_open(true);
    ASSERT_TRUE(PumpUntil([] { return main_->get_window_keys_focused() && !main_->get_refocus_pending(); }));
    // The sub-page is chosen once the opened panel has settled on its first.
    main_->set_about_page_index(3);
    main_->set_about_list_index(c.row);
    ASSERT_TRUE(PumpUntil([] { return main_->get_window_keys_focused() && !main_->get_refocus_pending(); }));
    ASSERT_EQ(main_->get_about_page_index(), 3);
    ASSERT_TRUE(FocusWindowUnderPointer());
    // A loaded machine may take seconds to hand a key over; each wait ends
    // as soon as the page changed.
    for (int expected : c.steps) {
      ASSERT_TRUE(PressKey("Escape"));
      EXPECT_TRUE(PumpUntil([&] { return main_->get_about_page_index() == expected; }, std::chrono::seconds(10)))
          << expected;
      ASSERT_TRUE(PumpUntil([] { return main_->get_window_keys_focused() && !main_->get_refocus_pending(); }));
    }
    EXPECT_TRUE(main_->get_about_panel_open());
    ASSERT_TRUE(PressKey("Escape"));
    EXPECT_TRUE(PumpUntil([] { return !main_->get_about_panel_open(); }, std::chrono::seconds(10)));
    EXPECT_EQ(main_->get_about_list_index(), 0);
  }
}

TEST_F(MainWindowTest, ReleaseNotesWaitForAnIdleHomePageAndEscapeClosesThem) {
  main_->set_notice_text("Could not save connection mode preference");
  main_->set_release_notes_visible(true);
  EXPECT_FALSE(main_->get_home_page_idle());
  EXPECT_FALSE(main_->get_release_notes_may_show());
  // Each modal flag on its own keeps the home page busy.
  for (const char* flag : {"strip_menu_open", "settings_open", "about_panel_open", "modal_overlay_open",
                           "announcements_panel_open", "info_overlay_open", "change_password_dialog_open",
                           "alias_dialog_open", "group_selected", "delete_confirm_open", "info_page_open",
                           "device_group_dialog_open", "password_prompt_visible", "lan_password_prompt_open",
                           "permissions_attention_needed", "update_confirm_visible"}) {
    main_->set_notice_text("");
    main_->set_release_notes_visible(false);
    main_->backend().SetProperty("", flag, Value::Bool(true));
    EXPECT_FALSE(main_->get_release_notes_may_show()) << flag;
    main_->backend().SetProperty("", flag, Value::Bool(false));
    EXPECT_TRUE(main_->get_release_notes_may_show()) << flag;
  }
  main_->set_release_notes_visible(true);
  ASSERT_TRUE(PumpUntil([] { return main_->get_window_keys_focused() && !main_->get_refocus_pending(); }));
  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(PressKey("Escape"));
  EXPECT_TRUE(PumpUntil([&] { return release_notes_closed_ == 1; }));
}

TEST_F(MainWindowTest, TheClickCatcherClosesThePanelFirstThenTheMenu) {
  main_->set_controller_panel_open(true);
  main_->set_controller_menu_open(true);
  main_->set_strip_menu_open(true);
  PumpFor(milliseconds(50));
  ASSERT_TRUE(ClickAt(600, 500));
  ASSERT_TRUE(PumpUntil([] { return !main_->get_controller_panel_open(); }));
  EXPECT_TRUE(main_->get_strip_menu_open()) << "one click closes one of them";
  EXPECT_FALSE(main_->get_controller_menu_open()) << "closing the panel closes its menu";
  ASSERT_TRUE(ClickAt(600, 500));
  EXPECT_TRUE(PumpUntil([] { return !main_->get_strip_menu_open(); }));
  EXPECT_TRUE(PumpUntil([] { return main_->get_window_keys_focused(); }));
}

// The button at the right end of the top bar shows the menu's bars in the
// glyph grey on its white face, and opens the menu.
TEST_F(MainWindowTest, TheMainMenuButtonShowsItsBarsAndOpensTheMenu) {
  const int left = kWidth - 56, top = 16;
  const testing::Box bars =
      testing::FindColour(testing::WaitForSettledScreen(kWidth, kHeight), left + 2, top + 2, left + 34, top + 26,
                          0x64748b, 40, 8);
  ASSERT_TRUE(bars.found()) << "an empty button";
  EXPECT_GE(bars.bottom - bars.top, 8) << "three bars, one above the other";
  EXPECT_LE(bars.right - bars.left, 20);
  ASSERT_TRUE(ClickAt(left + 18, top + 14));
  EXPECT_TRUE(PumpUntil([] { return main_->get_strip_menu_open(); }));
  main_->set_strip_menu_open(false);
}

// How many screen rows the label ink of a settings row spans in the card's
// label column: about 12 for one line of text, past 20 for two.
int SettingsLabelInkHeight(int top, int bottom) {
  const Image shot = testing::WaitForSettledScreen(kWidth, kHeight);
  int first = -1, last = -1;
  for (int y = top; y < bottom; ++y) {
    bool ink = false;
    for (int x = 288; x < 560 && !ink; ++x) ink = testing::Near(PixelAt(shot, x, y), 0x34445a, 40);
    if (!ink) continue;
    if (first < 0) first = y;
    last = y;
  }
  return first < 0 ? 0 : last - first + 1;
}

// At the window's default size a label too long for its row takes two
// lines there instead of ending in an ellipsis; a short one keeps one.
TEST_F(MainWindowTest, LongSettingsLabelsTakeTwoLinesAtTheDefaultSize) {
  main_->set_auto_virtual_display_supported(true);
  main_->set_settings_open(true);
  ASSERT_TRUE(PumpUntil([] { return main_->get_settings_open(); }));
  // "Use remote cursor" (304 to 339), then "Create a virtual display when
  // no monitor is connected" (340 to 375).
  const int short_row = SettingsLabelInkHeight(305, 339);
  EXPECT_GT(short_row, 6);
  EXPECT_LT(short_row, 16);
  EXPECT_GT(SettingsLabelInkHeight(341, 375), 20) << "one line, cut short";
  main_->set_settings_open(false);
  main_->set_auto_virtual_display_supported(false);
}

// The dialog opens on the settings list; a hub stream save that failed
// shows the hub's page with its error, and the next opening the list again.
TEST_F(MainWindowTest, AFailedHubStreamSaveShowsTheHubPageWithItsError) {
  const auto error_ink = [] {
    const Image shot = testing::WaitForSettledScreen(kWidth, kHeight);
    for (int y = 60; y < kHeight; ++y) {
      for (int x = 240; x < 700; ++x) {
        // The error's red, drawn thin: red well above green and blue.
        const uint32_t p = PixelAt(shot, x, y);
        const int r = int(p >> 16 & 0xff), g = int(p >> 8 & 0xff), b = int(p & 0xff);
        if (r > 150 && r - g > 70 && r - b > 70) return true;
      }
    }
    return false;
  };
  main_->set_larvion_settings_error_text("保存失败，请重试");
  main_->set_settings_open(true);
  ASSERT_TRUE(PumpUntil([] { return main_->get_settings_open(); }));
  EXPECT_GT(SettingsLabelInkHeight(305, 339), 6) << "the settings list";
  EXPECT_FALSE(error_ink());
  // The failure's kind alone does not turn the page.
  main_->set_settings_status_level(1);
  EXPECT_GT(SettingsLabelInkHeight(305, 339), 6) << "still the settings list";
  EXPECT_FALSE(error_ink());
  main_->set_settings_page(1);
  EXPECT_TRUE(PumpUntil(error_ink)) << "the hub page's error";
  EXPECT_EQ(SettingsLabelInkHeight(305, 339), 0) << "no settings list under it";
  main_->set_settings_open(false);
  ASSERT_TRUE(PumpUntil([&] { return !error_ink(); })) << "closed";
  main_->set_settings_open(true);
  ASSERT_TRUE(PumpUntil([] { return main_->get_settings_page() == 0; }));
  EXPECT_EQ(main_->get_settings_status_level(), 0);
  EXPECT_GT(SettingsLabelInkHeight(305, 339), 6) << "the list again";
  EXPECT_FALSE(error_ink());
  main_->set_settings_open(false);
  main_->set_larvion_settings_error_text("");
}

TEST_F(MainWindowTest, BackgroundClicksClearTheCopyFeedbackAndTakeTheKeys) {
  main_->set_copy_feedback_target(0);
  main_->set_copy_feedback_state(1);
  EXPECT_EQ(main_->get_copy_id_glyph(), "\uf00c");
  FocusWindowKeys();
  EXPECT_TRUE(PumpUntil([] { return main_->get_copy_feedback_state() == 0; }));
  EXPECT_EQ(main_->get_copy_id_glyph(), "\uf0c5");
}

TEST_F(MainWindowTest, TabThenSpaceOnTheHiddenButtonOpensTheHubWindow) {
  int opened = 0;
  main_->on_open_larvion_window([&] { ++opened; });
  FocusWindowKeys();
  ASSERT_TRUE(PressKey("Tab"));
  ASSERT_TRUE(PumpUntil([] { return !main_->get_window_keys_focused(); }));
  ASSERT_TRUE(PressKey("space"));
  EXPECT_TRUE(PumpUntil([&] { return opened == 1; }));
}

TEST_F(MainWindowTest, ChangeHandlersResetWhatAPageLeavesBehind) {
  // Opening the settings page starts the hub choices from their saved values.
  main_->set_larvion_resolution_saved_index(2);
  main_->set_larvion_frame_rate_saved_index(4);
  main_->set_larvion_bandwidth_saved_index(5);
  main_->set_larvion_resolution_index(7);
  main_->set_strip_menu_open(true);
  main_->set_settings_status_level(1);
  ASSERT_TRUE(PumpUntil([&] { return !actions_.empty(); })) << "the strip menu releases the hub";
  actions_.clear();
  main_->set_strip_menu_open(false);
  main_->set_strip_menu_open(true);
  main_->set_settings_open(true);
  ASSERT_TRUE(PumpUntil([] { return main_->get_larvion_resolution_index() == 2; }));
  EXPECT_EQ(main_->get_larvion_frame_rate_index(), 4);
  EXPECT_EQ(main_->get_larvion_bandwidth_index(), 5);
  EXPECT_EQ(main_->get_settings_status_level(), 0);
  EXPECT_TRUE(PumpUntil([] { return !main_->get_strip_menu_open(); }));
  EXPECT_TRUE(PumpUntil([&] { return std::count(actions_.begin(), actions_.end(), std::make_pair(std::string("settings-open"), std::string())) == 1; }));
  // Closing it closes the notice shown over it.
  main_->set_settings_notice_open(true);
  main_->set_settings_open(false);
  EXPECT_TRUE(PumpUntil([] { return !main_->get_settings_notice_open(); }));

  // Turning IP direct connections off resets the LAN state and the form's mode.
  main_->set_ip_direct_enabled(true);
  PumpFor(milliseconds(20));
  main_->invoke_set_connection_mode(true);
  main_->set_lan_password_prompt_open(true);
  main_->set_lan_prompt_password("Ab3dE6");
  main_->set_lan_error_code("Busy");
  main_->set_lan_connect_error("Busy");
  main_->set_lan_prompt_lockout_seconds(30);
  main_->set_lan_listen_port("52999");
  main_->set_lan_listen_port_input("5");
  main_->set_ip_direct_enabled(false);
  ASSERT_TRUE(PumpUntil([] { return !main_->get_ip_connection_mode(); }));
  EXPECT_FALSE(main_->get_lan_password_prompt_open());
  EXPECT_EQ(main_->get_lan_prompt_password(), "");
  EXPECT_EQ(main_->get_lan_error_code(), "");
  EXPECT_EQ(main_->get_lan_connect_error(), "");
  EXPECT_EQ(main_->get_lan_prompt_lockout_seconds(), 0);
  EXPECT_EQ(main_->get_lan_listen_port_input(), "52999");
  // Writing the value a property holds runs nothing.
  actions_.clear();
  main_->set_password_prompt_visible(false);
  main_->set_password_prompt_visible(true);
  EXPECT_TRUE(PumpUntil([&] { return actions_.size() == 1 && actions_[0].first == "release"; }));
  main_->set_password_prompt_visible(true);
  PumpFor(milliseconds(30));
  EXPECT_EQ(actions_.size(), 1u);
  main_->set_password_prompt_visible(false);
  // A password that changes after it was copied loses its check mark.
  main_->set_copy_feedback_target(2);
  main_->set_copy_feedback_state(1);
  EXPECT_EQ(main_->get_copy_password_glyph(), "\uf00c");
  main_->set_local_password("n3wpwd");
  EXPECT_TRUE(PumpUntil([] { return main_->get_copy_feedback_state() == 0; }));
  main_->set_lan_listen_port("52888");
  main_->set_lan_listen_port_input("52888");
}

TEST_F(MainWindowTest, PublicFunctionsSwitchAndResetInOneStep) {
  // The connect form keeps one text per mode.
  main_->set_remote_id_input_text("123 456 789");
  main_->invoke_set_connection_mode(true);
  EXPECT_TRUE(main_->get_ip_connection_mode());
  EXPECT_EQ(main_->get_remote_id_input_text(), "");
  main_->set_remote_id_input_text("10.0.0.7:52888");
  main_->set_connect_error_text("Busy");
  main_->set_copy_feedback_state(1);
  main_->invoke_set_connection_mode(false);
  EXPECT_EQ(main_->get_remote_id_input_text(), "123 456 789");
  EXPECT_EQ(main_->get_connect_error_text(), "");
  EXPECT_EQ(main_->get_copy_feedback_state(), 0);
  EXPECT_TRUE(main_->get_window_keys_focused());
  main_->invoke_set_connection_mode(true);
  EXPECT_EQ(main_->get_remote_id_input_text(), "10.0.0.7:52888");
  main_->invoke_set_connection_mode(true);
  EXPECT_EQ(main_->get_remote_id_input_text(), "10.0.0.7:52888") << "the same mode keeps its text";
  main_->invoke_set_connection_mode(false);

  // Resetting the home page twice leaves what once does.
  main_->set_alias_dialog_open(true);
  main_->set_group_selected(true);
  main_->set_access_password_device_id("123 456 789");
  main_->set_lan_prompt_password("abcdef");
  main_->set_password_prompt_remember(true);
  main_->set_hover_card_row(3);
  main_->invoke_reset_home_page();
  std::map<std::string, Value> once;
  for (const auto& [name, kind] : MainWindow::Interface().component.properties) {
    once[name] = main_->backend().GetProperty("", name);
  }
  PumpFor(milliseconds(30));
  main_->invoke_reset_home_page();
  PumpFor(milliseconds(30));
  for (const auto& [name, value] : once) {
    if (name == "window_keys_focused") continue;
    EXPECT_EQ(main_->backend().GetProperty("", name), value) << name;
  }
  EXPECT_FALSE(main_->get_alias_dialog_open());
  EXPECT_FALSE(main_->get_group_selected());
  EXPECT_EQ(main_->get_access_password_device_id(), "");
  EXPECT_EQ(main_->get_remote_id_input_text(), "");
  EXPECT_EQ(main_->get_hover_card_row(), -1);

  // The key swap follows the configuration only while the user has no change.
  main_->invoke_sync_swap_macos_ctrl_cmd(true);
  EXPECT_TRUE(main_->get_swap_macos_ctrl_cmd());
  EXPECT_FALSE(main_->get_swap_macos_ctrl_cmd_changed());
  main_->set_swap_macos_ctrl_cmd(false);
  EXPECT_TRUE(main_->get_swap_macos_ctrl_cmd_changed());
  main_->invoke_sync_swap_macos_ctrl_cmd(true);
  EXPECT_FALSE(main_->get_swap_macos_ctrl_cmd()) << "an unsaved edit stays";
  main_->invoke_sync_swap_macos_ctrl_cmd(false);

  main_->set_selected_group_name("Lab");
  main_->invoke_reset_group_selection("此分组已更名或删除，请重新选择。");
  EXPECT_EQ(main_->get_selected_group_name(), "");
  EXPECT_EQ(main_->get_group_notice_text(), "此分组已更名或删除，请重新选择。");
  main_->set_group_notice_text("");

  main_->set_larvion_settings_open(true);
  main_->set_gallery_network_dialog_open(true);
  main_->invoke_reset_larvion_panels();
  EXPECT_FALSE(main_->get_larvion_settings_open());
  EXPECT_FALSE(main_->get_gallery_network_dialog_open());
}

// The home page's cards as the root hosts them: the quick connect card at
// (236, 62), the recent devices card at (236, 146), the local desktop card at (568, 146).
constexpr int kIdFieldX = 420, kFieldY = 96, kPasswordFieldX = 640, kCopyIdX = 843, kCopyIdY = 239;
constexpr int kListModeX = 513, kListModeY = 175;

TEST_F(MainWindowTest, CopyingTheIdShowsItsMarkForItsTime) {
  bool copied = true;
  int copies = 0;
  main_->on_copy_local_id([&] {
    ++copies;
    return copied;
  });
  main_->set_local_device_id_text("123 456 789");
  struct Row {
    bool copied;
    int state;
    int at_least_ms;
  } rows[] = {{true, 1, 2300}, {false, 2, 3800}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    copied = row.copied;
    const int before = copies;
    ASSERT_TRUE(ClickAt(kCopyIdX, kCopyIdY));
    ASSERT_TRUE(PumpUntil([&] { return copies == before + 1; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(main_->get_copy_feedback_target(), 0);
    EXPECT_EQ(main_->get_copy_feedback_state(), row.state);
    EXPECT_EQ(main_->get_copy_id_glyph(), row.copied ? "\uf00c" : "\uf0c5");
    MovePointer(kWidth - 2, kHeight - 2);
    ASSERT_TRUE(PumpUntil([] { return main_->get_copy_feedback_state() == 0; }, milliseconds(6000)));
    const auto shown = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(shown, row.at_least_ms);
    EXPECT_LT(shown, row.at_least_ms + 1500);
  }
}

TEST_F(MainWindowTest, TypedIdsAreFormattedAndReturnConnectsWithOrWithoutPassword) {
  main_->on_format_device_id([](const SharedString& text) { return SharedString(testing::Grouped(text)); });
  std::vector<std::string> plain, with_password;
  main_->on_connect_to_device([&](const SharedString& id) { plain.push_back(id); });
  main_->on_connect_to_device_with_password([&](const SharedString& id, const SharedString& password) {
    with_password.push_back(std::string(id) + "/" + std::string(password));
  });
  main_->set_remote_id_input_text("");
  main_->set_remote_password_input_text("");
  ASSERT_TRUE(ClickAt(kIdFieldX, kFieldY));
  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(TypeText("1234"));
  ASSERT_TRUE(PumpUntil([] { return main_->get_remote_id_input_text() == "123 4"; }));
  // The cursor stays at the end past the inserted blank.
  ASSERT_TRUE(TypeText("567890"));
  ASSERT_TRUE(PumpUntil([] { return main_->get_remote_id_input_text() == "123 456 789"; }))
      << std::string(main_->get_remote_id_input_text());
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return plain.size() == 1; }));
  EXPECT_EQ(plain[0], "123 456 789");
  ASSERT_TRUE(ClickAt(kPasswordFieldX, kFieldY));
  ASSERT_TRUE(TypeText("s3cr3t"));
  ASSERT_TRUE(PumpUntil([] { return main_->get_remote_password_input_text() == "s3cr3t"; }));
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return with_password.size() == 1; }));
  EXPECT_EQ(with_password[0], "123 456 789/s3cr3t");
  // While a connection is being set up Return connects nothing.
  main_->set_id_connecting(true);
  ASSERT_TRUE(PressKey("Return"));
  PumpFor(milliseconds(100));
  EXPECT_EQ(plain.size() + with_password.size(), 2u);
  main_->set_id_connecting(false);
  // The controller's clear request empties the ID input and gives it the
  // keyboard, which the password field held: the ID box's focus border.
  EXPECT_EQ(WaitForPixels({{575, kFieldY, 0xcbd5e1, "the ID box at rest"}}), "");
  main_->invoke_clear_remote_id_input();
  EXPECT_TRUE(PumpUntil([] { return main_->get_remote_id_input_text() == ""; }));
  EXPECT_EQ(WaitForPixels({{575, kFieldY, 0x2563eb, "the focused ID box"}}), "");
  main_->set_remote_password_input_text("");
  FocusWindowKeys();
}

TEST_F(MainWindowTest, TheListModeSwitchShowsTheHistory) {
  int changes = 0;
  main_->on_history_view_changed([&] { ++changes; });
  main_->set_history_view(false);
  ASSERT_TRUE(ClickAt(kListModeX, kListModeY));
  ASSERT_TRUE(PumpUntil([] { return main_->get_history_view(); }));
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(ClickAt(kListModeX - 45, kListModeY));
  ASSERT_TRUE(PumpUntil([] { return !main_->get_history_view(); }));
  EXPECT_EQ(changes, 2);
}

// Resting the pointer on a recent device's card shows that device's details
// card at the top left of the page, above the sidebar; leaving the card, or
// a password prompt, takes it away.
TEST_F(MainWindowTest, ARecentDeviceUnderThePointerShowsItsDetailsCard) {
  RecentConnection a, b;
  a.device_id = "123 456 789";
  a.display_name = "Studio";
  a.online = true;
  b.device_id = "987 654 321";
  b.display_name = "Lab PC";
  main_->set_recent_connections(std::vector<RecentConnection>{a, b});
  ASSERT_TRUE(MovePointer(kWidth - 2, kHeight - 2));
  const Image before = testing::WaitForSettledScreen(kWidth, kHeight);
  const auto hover_row = [](int row) {
    const int y = kRecentRowY + row * kRecentRowStep;
    return MovePointer(kRecentRowX, y) && MovePointer(kRecentRowX + 2, y + 1);
  };
  ASSERT_TRUE(hover_row(0));
  ASSERT_TRUE(PumpUntil([] { return main_->get_device_hover_card_requested() && main_->get_hover_card_fits(); }));
  EXPECT_EQ(main_->get_hover_card_row(), 0);
  EXPECT_EQ(main_->get_hover_card_subject(), "123 456 789");
  const Image shown = testing::WaitForSettledScreen(kWidth, kHeight);
  SaveShot(shown, "main_window_device_details_card.png");
  EXPECT_EQ(PixelAt(shown, kCardProbe.x, kCardProbe.y), kWhite);
  EXPECT_NE(PixelAt(before, kCardProbe.x, kCardProbe.y), kWhite) << "the sidebar, before";
  // The online chip's green tint, right of the card's label.
  EXPECT_TRUE(FindColour(shown, 12, 16, 240, 50, 0xe9f6ef, 2, 6).found());
  ASSERT_TRUE(hover_row(1));
  ASSERT_TRUE(PumpUntil([] { return main_->get_hover_card_row() == 1; }));
  EXPECT_EQ(main_->get_hover_card_subject(), "987 654 321");
  EXPECT_EQ(WaitForPixels({{kCardProbe.x, kCardProbe.y, kWhite, "card for the second row"}}), "");
  EXPECT_FALSE(FindColour(testing::WaitForSettledScreen(kWidth, kHeight), 12, 16, 240, 50, 0xe9f6ef, 2, 6).found())
      << "the second device is offline";
  main_->set_password_prompt_visible(true);
  EXPECT_TRUE(PumpUntil([] { return PixelAt(testing::GrabScreen(kWidth, kHeight), kCardProbe.x, kCardProbe.y) != kWhite; }))
      << "no card under a prompt, only its dimmed backdrop";
  main_->set_password_prompt_visible(false);
  EXPECT_EQ(WaitForPixels({{kCardProbe.x, kCardProbe.y, kWhite, "back after the prompt"}}), "");
  ASSERT_TRUE(MovePointer(kPanel.x, kPanel.y));
  ASSERT_TRUE(PumpUntil([] { return !main_->get_device_hover_card_requested(); }));
  EXPECT_EQ(WaitForPixels({{kCardProbe.x, kCardProbe.y, PixelAt(before, kCardProbe.x, kCardProbe.y), "gone"}}), "");
  main_->set_recent_connections(std::vector<RecentConnection>{});
}

// The first recent card's menu button, right of its name.
constexpr int kCardMenuX = 508, kCardMenuY = 226;

// "Edit groups" in a recent card's menu opens the group dialog with the
// device's name (or its ID) and its current group.
TEST_F(MainWindowTest, EditGroupsOfARecentDeviceShowsItsNameAndGroup) {
  std::vector<std::pair<std::string, std::string>> commands;
  main_->on_device_group_dialog_command(
      [&](const SharedString& command, const SharedString& argument) { commands.emplace_back(command, argument); });
  struct Case {
    const char* name;
    const char* group;
    const char* label;
  } cases[] = {{"Studio", "Lab", "Studio"}, {"", "", "ID  123 456 789"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecentConnection entry;
    entry.device_id = "123 456 789";
    entry.display_name = c.name;
    entry.address = "10.0.0.7";
    entry.group_name = c.group;
    entry.online = true;
    main_->set_recent_connections(std::vector<RecentConnection>{entry});
    main_->set_device_group_dialog_group("stale");
    commands.clear();
    ASSERT_TRUE(ClickAt(kCardMenuX, kCardMenuY));
    ASSERT_TRUE(FocusWindowUnderPointer());
    ASSERT_TRUE(PressKey("Down"));
    ASSERT_TRUE(PressKey("Return"));
    ASSERT_TRUE(PumpUntil([] { return main_->get_device_group_dialog_open(); }));
    EXPECT_EQ(main_->get_device_group_dialog_device_label(), c.label);
    EXPECT_EQ(main_->get_device_group_dialog_group(), c.group);
    EXPECT_EQ(commands, (std::vector<std::pair<std::string, std::string>>{{"open", "123 456 789"}}));
    main_->set_device_group_dialog_open(false);
  }
  main_->set_recent_connections(std::vector<RecentConnection>{});
}

// A card's menu lies above the cards below it and the list's clip: its
// "Delete record" row, over the next card, deletes this card's record and
// connects nowhere; the last card's menu opens whole, above its button when
// the list's bottom would cut it.
TEST_F(MainWindowTest, ACardsMenuLiesAboveTheCardsBelowItAndTheListsBottom) {
  std::vector<std::string> connects;
  main_->on_connect_recent_device([&](const SharedString& id) { connects.push_back(id); });
  std::vector<RecentConnection> rows(3);
  rows[0].device_id = "111 111 111";
  rows[0].display_name = "Upper";
  rows[1].device_id = "222 222 222";
  rows[1].display_name = "Middle";
  rows[2].device_id = "333 333 333";
  rows[2].display_name = "Lower";
  for (RecentConnection& r : rows) r.online = true;
  main_->set_recent_connections(rows);
  constexpr uint32_t kDanger = 0xc43c43;
  struct Case {
    int row;
    const char* device;
  } cases[] = {{0, "111 111 111"}, {1, "222 222 222"}, {2, "333 333 333"}};
  const auto danger_shown = [&] {
    return FindColour(testing::GrabScreen(kWidth, kHeight), 236, 0, kWidth - 332, kHeight, kDanger, 12, 3).found();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    main_->set_delete_confirm_open(false);
    connects.clear();
    ASSERT_TRUE(PumpUntil([&] { return !danger_shown(); })) << "the last dialog's red button gone";
    ASSERT_TRUE(ClickAt(kCardMenuX, kCardMenuY + c.row * kRecentRowStep));
    Box danger;
    ASSERT_TRUE(PumpUntil([&] {
      danger = FindColour(testing::GrabScreen(kWidth, kHeight), 236, 0, kWidth - 332, kHeight, kDanger, 12, 3);
      return danger.found();
    })) << "the Delete record row is drawn";
    const char* shots[] = {"main_window_card_menu_0.png", "main_window_card_menu_1.png", "main_window_card_menu_2.png"};
    SaveShot(testing::WaitForSettledScreen(kWidth, kHeight), shots[c.row]);
    // Whole, above the status bar at the bottom.
    EXPECT_LT(danger.bottom, kHeight - 28);
    const int button_y = kCardMenuY + c.row * kRecentRowStep;
    if (c.row == 0) {
      EXPECT_GT(danger.top, kRecentRowY + kRecentRowStep / 2) << "over the card below";
    } else if (c.row == 2) {
      EXPECT_LT(danger.bottom, button_y - 12) << "the list's bottom would cut it: it opens above its button";
    }
    ASSERT_TRUE(ClickAt(danger.cx(), danger.cy()));
    ASSERT_TRUE(PumpUntil([] { return main_->get_delete_confirm_open(); }));
    EXPECT_EQ(main_->get_delete_confirm_device_id(), c.device);
    EXPECT_FALSE(main_->get_delete_confirm_device_mode());
    EXPECT_TRUE(connects.empty());
  }
  main_->set_delete_confirm_open(false);
  ASSERT_TRUE(PumpUntil([&] { return !danger_shown(); }));
  // Escape closes the menu and gives its button the keys back; a click outside closes it.
  ASSERT_TRUE(ClickAt(kCardMenuX, kCardMenuY));
  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(PumpUntil(danger_shown));
  ASSERT_TRUE(PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return !danger_shown(); }));
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PumpUntil(danger_shown)) << "Return on the focused button opens it again";
  ASSERT_TRUE(ClickAt(kPanel.x, kPanel.y));
  ASSERT_TRUE(PumpUntil([&] { return !danger_shown(); }));
  EXPECT_TRUE(connects.empty());
  EXPECT_FALSE(main_->get_delete_confirm_open());
  main_->set_recent_connections(std::vector<RecentConnection>{});
  main_->on_connect_recent_device([](const SharedString&) {});
}

// The red pill of a device in a session asks first: Cancel keeps the
// session, Disconnect hands the device's ID over once; neither connects.
TEST_F(MainWindowTest, TheDisconnectPillAsksBeforeTheSessionEnds) {
  std::vector<std::string> connects, disconnects;
  main_->on_connect_recent_device([&](const SharedString& id) { connects.push_back(id); });
  main_->on_disconnect_remote_session([&](const SharedString& id) { disconnects.push_back(id); });
  RecentConnection busy;
  busy.device_id = "333 444 555";
  busy.display_name = "Busy box";
  busy.online = true;
  busy.in_session = true;
  main_->set_recent_connections(std::vector<RecentConnection>{busy});
  constexpr uint32_t kPillText = 0xdc2626;
  const auto pill = [] {
    return FindColour(testing::WaitForSettledScreen(kWidth, kHeight), 236, kRecentRowY - 40, kWidth - 332,
                      kRecentRowY + 80, 0xfca5a5, 8, 20);
  };
  const auto open = [&] {
    const Box p = pill();
    ASSERT_TRUE(p.found()) << "the red pill's border";
    ASSERT_TRUE(ClickAt(p.cx(), p.cy()));
    ASSERT_TRUE(PumpUntil([] { return main_->get_disconnect_confirm_visible(); }));
    EXPECT_EQ(main_->get_disconnect_confirm_device_name(), "Busy box");
    EXPECT_EQ(main_->get_disconnect_confirm_remote_id(), "333 444 555");
    EXPECT_FALSE(main_->get_device_hover_card_requested());
  };
  open();
  Image shot = testing::WaitForSettledScreen(kWidth, kHeight);
  SaveShot(shot, "main_window_disconnect_confirm.png");
  const Box disconnect = FindColour(shot, 0, 0, kWidth, kHeight, kPillText, 3, 40);
  ASSERT_TRUE(disconnect.found()) << "the dialog's red Disconnect button";
  EXPECT_FALSE(main_->get_home_page_idle());
  // Cancel, left of Disconnect, closes without ending anything.
  ASSERT_TRUE(ClickAt(disconnect.left - 60, disconnect.cy()));
  ASSERT_TRUE(PumpUntil([] { return !main_->get_disconnect_confirm_visible(); }));
  EXPECT_TRUE(disconnects.empty());
  EXPECT_EQ(main_->get_disconnect_confirm_remote_id(), "");
  EXPECT_TRUE(PumpUntil([] { return main_->get_window_keys_focused(); }));
  open();
  ASSERT_TRUE(ClickAt(disconnect.cx(), disconnect.cy()));
  ASSERT_TRUE(PumpUntil([&] { return disconnects.size() == 1; }));
  EXPECT_EQ(disconnects[0], "333 444 555");
  EXPECT_FALSE(main_->get_disconnect_confirm_visible());
  EXPECT_TRUE(connects.empty());
  main_->set_recent_connections(std::vector<RecentConnection>{});
  main_->on_connect_recent_device([](const SharedString&) {});
  main_->on_disconnect_remote_session([](const SharedString&) {});
}

TEST_F(MainWindowTest, TheControllersPillShowsWhileControlledAndOpensThePanel) {
  ControllerEntry a, b;
  a.id = "111 222 333";
  b.id = "444 555 666";
  main_->set_controllers(std::vector<ControllerEntry>{a, b});
  // The amber pill takes the heading's place.
  ASSERT_EQ(WaitForPixels({{246, 22, 0xfef3c7, "amber pill", 4}}), "");
  main_->set_strip_menu_open(true);
  ASSERT_TRUE(PumpUntil([] { return !main_->get_home_page_idle(); }));
  main_->set_strip_menu_open(false);
  // Closing the panel hands the keys to the strip button rather than to the
  // pill, which goes away with the last controller: the key that would
  // reopen the panel on the pill opens the strip menu.
  for (const char* key : {"Return", "space"}) {
    ASSERT_TRUE(ClickAt(246, 32));
    ASSERT_TRUE(PumpUntil([] { return main_->get_controller_panel_open(); })) << key;
    EXPECT_FALSE(main_->get_strip_menu_open());
    ASSERT_TRUE(ClickAt(600, 500));
    ASSERT_TRUE(PumpUntil([] { return !main_->get_controller_panel_open(); })) << "the click catcher closes it";
    ASSERT_TRUE(FocusWindowUnderPointer());
    ASSERT_TRUE(PressKey(key));
    EXPECT_TRUE(PumpUntil([] { return main_->get_strip_menu_open(); })) << key << " on the strip button";
    EXPECT_FALSE(main_->get_controller_panel_open()) << key;
    main_->set_strip_menu_open(false);
    ASSERT_TRUE(PumpUntil([] { return main_->get_home_page_idle(); }));
  }
  main_->set_controllers(std::vector<ControllerEntry>{});
  EXPECT_EQ(WaitForPixels({{246, 22, 0xf5f6f8, "no pill without controllers"}}), "");
}

// The panel lists the controllers of this host: a row's button ends that
// controller's session, never an outgoing one of the same ID.
TEST_F(MainWindowTest, ThePanelsRowButtonDisconnectsThatControllerOfThisHost) {
  std::vector<std::string> controllers, devices;
  main_->on_disconnect_controller([&](const SharedString& id) { controllers.push_back(id); });
  main_->on_disconnect_remote_session([&](const SharedString& id) { devices.push_back(id); });
  ControllerEntry a, b;
  a.id = "C-111222333";
  a.name = "Alice";
  b.id = "C-444555666";
  b.name = "Bob";
  main_->set_controllers(std::vector<ControllerEntry>{a, b});
  main_->set_controller_panel_open(true);
  // The panel sits at 236, 53; its rows start 34 px down, 34 px apart, each
  // with its button at the right end, 10 px inside the panel.
  EXPECT_EQ(WaitForPixels({{380, 53 + 34 + 34 + 3, 0xFFFFFF, "second row", 4}}), "");
  ASSERT_TRUE(ClickAt(236 + 10 + 205 - 6, 53 + 34 + 34 + 16));
  ASSERT_TRUE(PumpUntil([&] { return !controllers.empty(); }));
  EXPECT_EQ(controllers, std::vector<std::string>{"C-444555666"});
  EXPECT_TRUE(devices.empty()) << "no outgoing session is looked up";
  main_->set_controller_panel_open(false);
  main_->set_controllers(std::vector<ControllerEntry>{});
}

TEST_F(MainWindowTest, TheNoticeBarShowsTheResetBitratesAndItsCloseButtonClearsThem) {
  // Its explanatory line and the bitrates make two lines: 40 px.
  main_->set_startup_notice_text("2000000 bps");
  ASSERT_TRUE(PumpUntil([] { return main_->window().geometry().height == 620; }));
  // The bar lies over the content above the status line.
  EXPECT_EQ(WaitForPixels({{400, 620 - 28 - 3, 0xfff5df, "notice bar"}}), "");
  // The close button's bubble hangs 6 px below it, over the status line,
  // its right edge on the button's.
  ASSERT_TRUE(MovePointer(kWidth - 20 - 14, 620 - 28 - 20));
  Box bubble;
  EXPECT_TRUE(PumpUntil([&] {
    bubble = FindColour(testing::GrabScreen(kWidth, 620), kWidth - 200, 620 - 28, kWidth, 620, 0x24324a, 2, 6);
    return bubble.found();
  }, milliseconds(3000))) << "the status line covers the bubble";
  EXPECT_EQ(bubble.top, 620 - 28);
  EXPECT_EQ(bubble.right, kWidth - 20 - 1);
  ASSERT_TRUE(ClickAt(kWidth - 20 - 14, 620 - 28 - 20));
  ASSERT_TRUE(PumpUntil([] { return main_->get_startup_notice_text() == ""; }));
  EXPECT_TRUE(PumpUntil([] { return main_->window().geometry().height == 580; }));
}

// The status line follows the signalling state alone: an update check run
// from the About page says nothing about the server.
TEST_F(MainWindowTest, TheStatusDotFollowsTheServerWhateverAnUpdateCheckSays) {
  ASSERT_TRUE(PumpUntil([] { return main_->window().geometry().height == 580; }));
  // The dot, 6 x 6 at (20, 11) of the 28 px line at the window's foot.
  constexpr int kDotX = 23, kDotY = 580 - 28 + 14;
  for (const int check : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(check);
    main_->set_update_check_state(check);
    main_->set_signal_online(true);
    EXPECT_EQ(WaitForPixels({{kDotX, kDotY, 0x22c55e, "online: green"}}), "");
    main_->set_signal_online(false);
    EXPECT_EQ(WaitForPixels({{kDotX, kDotY, 0xd65252, "offline: red"}}), "");
  }
  main_->set_update_check_state(0);
}

// The auto-start status word is the read-back text of the system's
// auto-start state: rows 58 to 61 for the states 0 to 3, row 62 for any
// other; the interface list is 26 px a row of its labels, which follow the
// addresses.
TEST_F(MainWindowTest, TheAutostartWordAndTheInterfaceListHeightFollowTheirValues) {
  for (const auto& [state, row] : std::vector<std::pair<int, int>>{{0, 58}, {1, 59}, {2, 60}, {3, 61}, {4, 62}, {-1, 62}}) {
    main_->set_autostart_state(state);
    EXPECT_EQ(main_->get_autostart_status_text(), testing::GalleryText(row)) << "state " << state;
  }
  main_->set_autostart_state(0);
  for (const size_t rows : {size_t{0}, size_t{1}, size_t{3}}) {
    const std::vector<SharedString> addresses(rows, SharedString("10.0.0.5"));
    main_->set_lan_interface_addresses(addresses);
    EXPECT_FLOAT_EQ(main_->get_interface_list_height(), 26.0f * rows) << rows << " rows";
  }
  main_->set_lan_interface_addresses(std::vector<SharedString>{});
}

// The LAN interface list hangs under the local desktop card's hidden
// listen-address selector at (588, 290): rows from y 324, 26 high, the
// current one tinted.
constexpr int kInterfaceRowX = 588 + 4 + 150, kInterfaceRowY = 290 + 30 + 4 + 13;
const std::vector<SharedString> kInterfaces = {"192.168.1.20 (eth0)", "10.0.0.5 (wlan0)", "fe80::1 (en0)"};

void OpenInterfaceList(const MainWindow& w) {
  w.invoke_open_interface_menu();
  ASSERT_TRUE(w.get_interface_menu_open());
  ASSERT_TRUE(PumpUntil([&] { return w.get_interface_menu_revealed() && w.get_interface_menu_progress() == 1; }));
}

TEST_F(MainWindowTest, TheInterfaceListNeedsRowsAndEveryOpeningStartsAFreshReveal) {
  main_->set_lan_interface_addresses(std::vector<SharedString>{});
  main_->invoke_open_interface_menu();
  EXPECT_FALSE(main_->get_interface_menu_open()) << "no rows, no list";
  EXPECT_FALSE(main_->get_interface_menu_reveal_pending());
  main_->set_lan_interface_addresses(kInterfaces);
  EXPECT_EQ(main_->get_lan_interface_labels(), kInterfaces);
  main_->set_lan_interface_index(1);
  OpenInterfaceList(*main_);
  EXPECT_EQ(WaitForPixels({{kInterfaceRowX, kInterfaceRowY + 26, 0xdbeafe, "current address"},
                           {kInterfaceRowX, kInterfaceRowY, kWhite, "other address"}}),
            "");
  // Opening again replaces the shown list: the reveal starts over from 0.
  main_->invoke_open_interface_menu();
  EXPECT_TRUE(main_->get_interface_menu_open());
  EXPECT_FALSE(main_->get_interface_menu_revealed());
  EXPECT_EQ(main_->get_interface_menu_progress(), 0);
  EXPECT_TRUE(main_->get_interface_menu_reveal_pending());
  EXPECT_TRUE(PumpUntil([] { return main_->get_interface_menu_progress() == 1; }));
  main_->invoke_close_interface_menu();
  EXPECT_FALSE(main_->get_interface_menu_open());
  EXPECT_EQ(WaitForPixels({{kInterfaceRowX, kInterfaceRowY + 26, kWhite, "card under the closed list"}}), "");
  main_->set_lan_interface_addresses(std::vector<SharedString>{});
  main_->set_lan_interface_index(0);
}

// The ink of a drop-down box's chevron, 16 columns from x over the rows
// inside the box's one-pixel border: its first and last rows and their
// widths. The V's open end, its widest row, is at the top while the list is
// closed and at the bottom while it is open.
struct ChevronInk {
  int top = -1, bottom = -1, top_width = 0, bottom_width = 0;
};
ChevronInk ChevronInkAt(int x0, int box_y, int box_h) {
  constexpr uint32_t kChevron = 0x858c96;
  const Image shot = testing::WaitForSettledScreen(kWidth, kHeight);
  ChevronInk out;
  for (int y = box_y + 2; y < box_y + box_h - 2; ++y) {
    int left = 1 << 20, right = -1;
    for (int x = x0; x < x0 + 16; ++x) {
      if (testing::Near(PixelAt(shot, x, y), kChevron, 40)) left = std::min(left, x), right = std::max(right, x);
    }
    if (right < 0) continue;
    if (out.top < 0) out.top = y, out.top_width = right - left + 1;
    out.bottom = y, out.bottom_width = right - left + 1;
  }
  return out;
}

// Down while closed; `open` opens the list; then up, turned about its centre.
void ExpectTheChevronTurnsAsTheListOpens(int x, int box_y, int box_h, const std::function<void()>& open) {
  const ChevronInk closed = ChevronInkAt(x, box_y, box_h);
  ASSERT_GE(closed.top, 0) << "no chevron";
  EXPECT_GT(closed.top_width, closed.bottom_width) << "pointing down";
  open();
  ChevronInk opened;
  EXPECT_TRUE(PumpUntil([&] {
    opened = ChevronInkAt(x, box_y, box_h);
    return opened.bottom_width > opened.top_width;
  })) << "pointing up";
  EXPECT_NEAR(opened.top + opened.bottom, closed.top + closed.bottom, 2) << "turned about its centre";
}

// In IP mode the selector shows at (588, 436), 172 x 26, and ends in the
// chevron at W - 25, 16 wide, pointing down while the list is closed and up
// while it is open, turning in place. A long address elides before the
// chevron.
TEST_F(MainWindowTest, TheListenAddressBoxEndsInAChevronThatTurnsWithTheList) {
  constexpr int kBoxX = 588, kBoxY = 146 + 290, kBoxW = 172, kBoxH = 26, kChevronX = kBoxX + kBoxW - 25;
  constexpr uint32_t kLabel = 0x111827;
  main_->set_lan_interface_addresses(std::vector<SharedString>{"fe80::1234:5678:9abc:def0%enp0s31f6 (enp0s31f6)"});
  main_->set_lan_interface_index(0);
  main_->set_ip_connection_mode(true);
  MovePointer(kWidth - 2, kHeight - 2);
  const auto label_between = [](const Image& shot, int x0, int x1) {
    return FindColour(shot, x0, kBoxY, x1, kBoxY + kBoxH, kLabel, 90, 1).found();
  };
  ASSERT_TRUE(PumpUntil([&] { return label_between(testing::GrabScreen(kWidth, kHeight), kChevronX - 24, kChevronX); }))
      << "the long address reaches the chevron";
  EXPECT_FALSE(label_between(testing::WaitForSettledScreen(kWidth, kHeight), kChevronX, kBoxX + kBoxW))
      << "the address stops before the chevron";

  ExpectTheChevronTurnsAsTheListOpens(kChevronX, kBoxY, kBoxH, [] { OpenInterfaceList(*main_); });
  main_->invoke_close_interface_menu();
  EXPECT_TRUE(PumpUntil([&] {
    const ChevronInk back = ChevronInkAt(kChevronX, kBoxY, kBoxH);
    return back.top_width > back.bottom_width;
  })) << "down again once closed";
  main_->set_ip_connection_mode(false);
  main_->set_lan_interface_addresses(std::vector<SharedString>{});
}

// The group filter's chevron, at W - 25 of the 280 px box at (254, 194),
// turns in place the same way while its list opens and closes.
TEST_F(MainWindowTest, TheGroupFiltersChevronTurnsWithTheList) {
  constexpr int kBoxY = 194;
  main_->set_device_group_names(std::vector<SharedString>{"All devices", "Ungrouped", "Studio"});
  ASSERT_TRUE(PumpUntil([] { return main_->get_group_filter_visible(); }));
  MovePointer(kWidth - 2, kHeight - 2);
  ExpectTheChevronTurnsAsTheListOpens(254 + 280 - 25, kBoxY, 26, [] {
    ASSERT_TRUE(ClickAt(350, kBoxY + 13));
    ASSERT_TRUE(PumpUntil([] { return main_->get_group_filter_popup_open(); }));
    ASSERT_TRUE(MovePointer(kWidth - 2, kHeight - 2));
  });
  ASSERT_TRUE(ClickAt(kWidth / 2, kHeight - 60));
  ASSERT_TRUE(PumpUntil([] { return !main_->get_group_filter_popup_open(); }));
  main_->set_device_group_names(std::vector<SharedString>{GalleryText(57), GalleryText(31)});
}

TEST_F(MainWindowTest, TheInterfaceListSelectsClampedThroughItsKeysAndFunction) {
  main_->set_lan_interface_addresses(kInterfaces);
  main_->set_lan_interface_index(0);
  MovePointer(kWidth - 2, kHeight - 2);
  OpenInterfaceList(*main_);
  struct Step {
    const char* key;     // a key pressed in the open list, or none
    int select;          // else the index handed to select_lan_interface
    int expected;
  } steps[] = {{"Down", 0, 1}, {"Down", 0, 2}, {"Down", 0, 2}, {"Up", 0, 1},
               {nullptr, 99, 2}, {nullptr, -5, 0}, {nullptr, 1, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key ? step.key : std::to_string(step.select));
    if (step.key) {
      ASSERT_TRUE(PressKey(step.key));
    } else {
      main_->invoke_select_lan_interface(step.select);
    }
    EXPECT_TRUE(PumpUntil([&] { return main_->get_lan_interface_index() == step.expected; }));
    EXPECT_TRUE(main_->get_interface_menu_open());
  }
  EXPECT_EQ(WaitForPixels({{kInterfaceRowX, kInterfaceRowY + 26, 0xdbeafe, "chosen address"}}), "");
  main_->invoke_close_interface_menu();
  main_->set_lan_interface_addresses(std::vector<SharedString>{});
  main_->invoke_select_lan_interface(2);
  EXPECT_EQ(main_->get_lan_interface_index(), 1) << "no rows, no selection";
  main_->set_lan_interface_index(0);
}

TEST_F(MainWindowTest, TheInterfaceListClosesByFunctionKeyClickAndTheLanHandlers) {
  main_->set_lan_interface_addresses(kInterfaces);
  main_->set_lan_interface_index(0);
  MovePointer(kWidth - 2, kHeight - 2);
  struct Closer {
    const char* what;
    std::function<void()> close;
  } closers[] = {
      {"close_interface_menu", [] { main_->invoke_close_interface_menu(); }},
      {"Escape", [] { ASSERT_TRUE(PressKey("Escape")); }},
      {"a click outside", [] { ASSERT_TRUE(ClickAt(300, 500)); }},
      {"direct connections off", [] { main_->set_ip_direct_enabled(false); }},
      {"the LAN error dialog", [] { main_->set_lan_error_code("Busy"); }},
  };
  for (const Closer& closer : closers) {
    SCOPED_TRACE(closer.what);
    main_->set_ip_direct_enabled(true);
    OpenInterfaceList(*main_);
    EXPECT_EQ(WaitForPixels({{kInterfaceRowX, kInterfaceRowY, 0xdbeafe, "current address"}}), "");
    closer.close();
    EXPECT_TRUE(PumpUntil([] { return !main_->get_interface_menu_open(); }));
    main_->set_lan_error_code("");
    EXPECT_EQ(WaitForPixels({{kInterfaceRowX, kInterfaceRowY, kWhite, "card under the closed list"}}), "");
  }
  // Closing a closed list changes nothing.
  main_->invoke_close_interface_menu();
  EXPECT_FALSE(main_->get_interface_menu_open());
  main_->set_ip_direct_enabled(false);
  main_->set_lan_interface_addresses(std::vector<SharedString>{});
  FocusWindowKeys();
}

// Dismissing a LAN error clears it and hands the keys to the card's hidden port input only
// while the port is being edited in IP mode on the idle home page; typing
// there edits the port and marks it as being edited.
TEST_F(MainWindowTest, DismissingALanErrorFocusesThePortInputWhileThePortIsEdited) {
  main_->set_ip_direct_enabled(true);
  ASSERT_TRUE(PumpUntil([] { return main_->get_ip_direct_enabled(); }));
  struct Case {
    bool ip_mode, editing, port_focused;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip_mode ? "IP mode" : "ID mode") + (c.editing ? ", editing" : ""));
    main_->invoke_set_connection_mode(c.ip_mode);
    main_->set_lan_settings_error_text("Busy");
    main_->set_lan_settings_editing(c.editing);
    main_->set_lan_port_editing(false);
    main_->set_lan_listen_port_input("52888");
    FocusWindowKeys();
    main_->set_lan_error_endpoint("0.0.0.0:52888");
    main_->set_lan_error_code("Busy");
    ASSERT_TRUE(PumpUntil([] { return !main_->get_window_keys_focused(); })) << "the dialog takes the keys";
    ASSERT_TRUE(PressKey("Escape"));
    ASSERT_TRUE(PumpUntil([] { return main_->get_lan_error_code() == ""; }));
    EXPECT_EQ(main_->get_lan_error_endpoint(), "") << "the endpoint goes with the code";
    ASSERT_TRUE(PumpUntil([&] { return main_->get_lan_port_input_focused() == c.port_focused; }));
    EXPECT_EQ(main_->get_window_keys_focused(), !c.port_focused);
    ASSERT_TRUE(PressKey("End"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(PressKey("BackSpace"));
    ASSERT_TRUE(TypeText("40000"));
    if (c.port_focused) {
      EXPECT_TRUE(PumpUntil([] { return main_->get_lan_listen_port_input() == "40000"; }));
      EXPECT_TRUE(main_->get_lan_port_editing());
    } else {
      // The keys went to the window: wait for the last one to be handled.
      ASSERT_TRUE(PressKey("Escape"));
      EXPECT_EQ(main_->get_lan_listen_port_input(), "52888");
      EXPECT_FALSE(main_->get_lan_port_editing());
    }
  }
  main_->set_lan_settings_editing(false);
  main_->set_lan_settings_error_text("");
  main_->invoke_set_connection_mode(false);
  main_->set_ip_direct_enabled(false);
  ASSERT_TRUE(PumpUntil([] { return main_->get_lan_listen_port_input() == main_->get_lan_listen_port(); }));
  FocusWindowKeys();
}

TEST_F(MainWindowTest, TheLanErrorDialogLiesAboveTheSettingsPageAndTheTitleBar) {
  main_->set_custom_window_frame(true);
  main_->set_settings_open(true);
  ASSERT_TRUE(PumpUntil([] { return main_->window().geometry().height == 612; }));
  const Image before = testing::WaitForSettledScreen(kWidth, 612);
  const uint32_t title_bar = PixelAt(before, 450, 10);
  main_->set_strip_menu_open(true);
  main_->set_lan_error_code("Busy");
  ASSERT_TRUE(PumpUntil([] { return !main_->get_strip_menu_open(); })) << "the dialog closes the strip menu";
  const Image shot = testing::WaitForSettledScreen(kWidth, 612);
  SaveShot(shot, "main_window_lan_error_stacking.png");
  // The dialog's backdrop dims the title bar, and its white panel covers the settings card.
  EXPECT_NE(PixelAt(shot, 450, 10), title_bar);
  EXPECT_EQ(PixelAt(shot, 450, 10), testing::Over(0x00000042, title_bar));
  const Box panel = FindColour(shot, 0, 0, kWidth, 612, kWhite, 0, 60);
  ASSERT_TRUE(panel.found());
  EXPECT_NEAR(panel.cx(), kWidth / 2, 3);
  EXPECT_NEAR(panel.cy(), 306, 3);
  EXPECT_EQ(PixelAt(shot, 450, 306), kWhite);
  // Outside the panel the settings page shows through the backdrop, dimmed.
  EXPECT_EQ(PixelAt(shot, 450, panel.bottom + 20), testing::Over(0x00000042, PixelAt(before, 450, panel.bottom + 20)));
  // Inside it, what the settings page drew is covered: some pixel that was
  // not white there is white now.
  int covered = 0;
  for (int y = panel.top + 4; y < panel.top + 40; ++y) {
    for (int x = panel.left + 4; x < panel.right - 4; ++x) {
      covered += PixelAt(before, x, y) != kWhite && PixelAt(shot, x, y) == kWhite;
    }
  }
  EXPECT_GT(covered, 0) << "the settings page drew nothing under the dialog's panel";
  main_->set_lan_error_code("");
  main_->set_settings_open(false);
  main_->set_custom_window_frame(false);
}

// The connect form's mode switch, left of the renderer label: ID, then IP.
// With one option offered the switch shrinks towards the label.
constexpr int kIdModeX = 574, kIpModeX = 617, kModeY = 32;
constexpr testing::PixelProbe kIdKnob{kIdModeX - 14, kModeY, 0xffffff, "knob on ID"};
constexpr testing::PixelProbe kIpKnob{kIpModeX + 14, kModeY, 0xffffff, "knob on IP"};

// A click that changes nothing shows no result to wait for: the list mode
// switch's click after it proves the window has handled it.
void AfterTheWindowHandledEarlierClicks(MainWindow& window) {
  ASSERT_FALSE(window.get_history_view());
  ASSERT_TRUE(ClickAt(kListModeX, kListModeY));
  ASSERT_TRUE(PumpUntil([&window] { return window.get_history_view(); }));
  window.set_history_view(false);
}

TEST_F(MainWindowTest, TheModeSwitchSwapsTheConnectFormBetweenIdAndIp) {
  std::vector<int> modes;
  main_->on_connection_mode_changed([&](int mode) { modes.push_back(mode); });
  main_->on_history_view_changed([] {});
  main_->set_ip_direct_only(false);
  main_->set_ip_direct_enabled(true);
  main_->invoke_set_connection_mode(false);
  main_->set_remote_id_input_text("123 456 789");
  MovePointer(kWidth - 2, kHeight - 2);
  Image shot;
  ASSERT_EQ(WaitForPixels({kIdKnob}, &shot), "");
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/main_window_connect_mode_switch.png"));
  }
  struct Step {
    int x;
    bool ip;
    const char* text;
    std::vector<int> modes;
    const char* then_typed;
  } steps[] = {
      {kIdModeX, false, "123 456 789", {}, nullptr},
      {kIpModeX, true, "", {1}, "10.0.0.7:52888"},
      {kIpModeX, true, "10.0.0.7:52888", {1}, nullptr},
      {kIdModeX, false, "123 456 789", {1, 0}, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.x == kIdModeX ? "ID" : "IP");
    ASSERT_TRUE(ClickAt(step.x, kModeY));
    AfterTheWindowHandledEarlierClicks(*main_);
    EXPECT_EQ(main_->get_ip_connection_mode(), step.ip);
    EXPECT_EQ(main_->get_remote_id_input_text(), step.text);
    EXPECT_EQ(modes, step.modes);
    MovePointer(kWidth - 2, kHeight - 2);
    EXPECT_EQ(WaitForPixels({step.ip ? kIpKnob : kIdKnob}), "");
    if (step.then_typed != nullptr) main_->set_remote_id_input_text(step.then_typed);
  }
  main_->set_remote_id_input_text("");
}

// The options take the keys like the page's other small buttons: Tab
// shows the blue border, Space chooses, and the chosen mode hands the keys
// back to the window.
TEST_F(MainWindowTest, TheModeSwitchAnswersTabAndSpace) {
  std::vector<int> modes;
  main_->on_connection_mode_changed([&](int mode) { modes.push_back(mode); });
  main_->set_ip_direct_enabled(true);
  main_->invoke_set_connection_mode(false);
  const int top_edge = kModeY - 10;
  ASSERT_TRUE(ClickAt(kIdModeX, kModeY));
  ASSERT_TRUE(FocusWindowUnderPointer());
  ASSERT_TRUE(MovePointer(kWidth - 2, kHeight - 2));
  EXPECT_EQ(WaitForPixels({{kIpModeX, top_edge, 0xeef2f7, "IP on the bare track"}}), "");
  ASSERT_TRUE(PressKey("Tab"));
  EXPECT_EQ(WaitForPixels({{kIpModeX, top_edge, 0x2563eb, "focus border on IP"}}), "");
  EXPECT_TRUE(modes.empty());
  ASSERT_TRUE(PressKey("space"));
  ASSERT_TRUE(PumpUntil([] { return main_->get_ip_connection_mode(); }));
  EXPECT_EQ(modes, std::vector<int>{1});
  EXPECT_TRUE(PumpUntil([] { return main_->get_window_keys_focused(); }));
  EXPECT_EQ(WaitForPixels({{kIpModeX, top_edge, 0xffffff, "knob on IP, no border"}}), "");
  main_->invoke_set_connection_mode(false);
  main_->set_ip_direct_enabled(false);
}

// Without IP connections only ID is offered; with IP forced only IP: no
// click anywhere on the switch changes the mode.
TEST_F(MainWindowTest, TheModeSwitchOffersOnlyTheModesTheSettingsAllow) {
  std::vector<int> modes;
  main_->on_connection_mode_changed([&](int mode) { modes.push_back(mode); });
  main_->on_history_view_changed([] {});
  struct Row {
    bool enabled, only, ip;
  } rows[] = {{false, false, false}, {true, true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.only ? "IP only" : "IP disabled");
    main_->set_ip_direct_enabled(row.enabled);
    main_->set_ip_direct_only(row.only);
    main_->invoke_set_connection_mode(row.ip);
    for (int x = kIdModeX - 20; x <= kIpModeX + 20; x += 10) ASSERT_TRUE(ClickAt(x, kModeY));
    AfterTheWindowHandledEarlierClicks(*main_);
    EXPECT_EQ(main_->get_ip_connection_mode(), row.ip);
    EXPECT_TRUE(modes.empty());
  }
  main_->set_ip_direct_only(false);
  main_->invoke_set_connection_mode(false);
  main_->set_ip_direct_enabled(false);
}

// Offline, the status bar's Reconnect asks for a plain reconnect; with this
// device's ID refused by the server it opens the registration dialog
// instead, and asks for nothing itself. Either way it ends the copy feedback.
TEST_F(MainWindowTest, TheStatusBarsReconnectReconnectsOrOffersANewIdWhenTheIdWasRefused) {
  std::vector<bool> reconnects;
  main_->on_reconnect_signal([&](bool register_new) { reconnects.push_back(register_new); });
  main_->set_signal_online(false);
  // The button's border, at the right end of the bottom strip.
  const auto button = [] {
    return FindColour(testing::WaitForSettledScreen(kWidth, kHeight), kWidth - 200, kHeight - 28, kWidth - 4,
                      kHeight - 1, 0xcbd5e1, 2, 6);
  };
  testing::Box shown;
  ASSERT_TRUE(PumpUntil([&] { return (shown = button()).found(); })) << "no Reconnect";
  main_->set_copy_feedback_state(2);
  ASSERT_TRUE(ClickAt(shown.cx(), shown.cy()));
  ASSERT_TRUE(PumpUntil([&] { return !reconnects.empty(); }));
  EXPECT_EQ(reconnects, std::vector<bool>{false});
  EXPECT_FALSE(main_->get_info_overlay_open());
  EXPECT_EQ(main_->get_copy_feedback_state(), 0);

  // The same button, still under the pointer.
  main_->set_signal_identity_rejected(true);
  main_->set_copy_feedback_state(2);
  ASSERT_TRUE(ClickAt(shown.cx(), shown.cy()));
  ASSERT_TRUE(PumpUntil([] { return main_->get_info_overlay_open(); })) << "no registration dialog";
  EXPECT_EQ(reconnects.size(), 1u) << "no reconnect asked while the ID is refused";
  EXPECT_EQ(main_->get_copy_feedback_state(), 0);
  main_->set_info_overlay_open(false);
  main_->set_signal_identity_rejected(false);
  main_->set_signal_online(true);
  main_->on_reconnect_signal([](bool) {});
}

// Online with an update known, the status bar's blue New version button
// opens the About page.
TEST_F(MainWindowTest, TheStatusBarsNewVersionButtonOpensTheAboutPage) {
  main_->set_signal_online(true);
  main_->set_update_prompt_requested(true);
  main_->set_update_prompt_open(false);
  testing::Box button;
  ASSERT_TRUE(PumpUntil([&] {
    button = FindColour(testing::GrabScreen(kWidth, kHeight), 500, kHeight - 26, kWidth, kHeight, 0xdbeafe, 2, 6);
    return button.found();
  })) << "no New version button";
  ASSERT_TRUE(ClickAt(button.cx(), kHeight - 14));
  ASSERT_TRUE(PumpUntil([] { return main_->get_about_panel_open(); }));
  main_->set_about_panel_open(false);
  main_->set_update_prompt_requested(false);
}

TEST_F(MainWindowTest, TheAboutPageClosesWhenItOpensTheNewVersionDialog) {
  main_->set_latest_version_text("2.0.1");
  main_->set_update_prompt_requested(true);
  main_->set_update_prompt_open(false);  // an update is known, its dialog not open
  main_->set_about_panel_open(true);
  // The About card (480 x 520, centred) shows the update card under the
  // product card; it is found down the card's column by its colour.
  constexpr int kColumnX = (kWidth - 480) / 2 + 24, kCardTop = (kHeight - 520) / 2;
  int top = -1, bottom = -1;
  ASSERT_TRUE(PumpUntil([&] {
    const Image shot = testing::WaitForSettledScreen(kWidth, kHeight);
    top = -1;
    for (int y = kCardTop + 64; y < kCardTop + 520 - 56; ++y) {
      if (PixelAt(shot, kColumnX + 4, y) != 0xe8ecf2) {
        if (top >= 0 && y - top >= 30) return true;
        top = -1;
        continue;
      }
      if (top < 0) top = y;
      bottom = y;
    }
    return false;
  })) << "the update card";
  ASSERT_TRUE(ClickAt(kColumnX + 40, (top + bottom) / 2));
  ASSERT_TRUE(PumpUntil([] { return !main_->get_about_panel_open() && main_->get_update_prompt_open(); }));
  EXPECT_TRUE(main_->get_update_prompt_visible());
  main_->set_update_prompt_open(false);
  main_->set_latest_version_text("");
}

}  // namespace
}  // namespace brennvale::ui
