// The UI state and the application's start-up and shutdown around it, on
// in-memory windows: the orders as tables from recording stand-ins, the
// tick interval rule, the start-up hide into the status item, and the
// state's first values, replacement and release order.
#include "gui/application/ui_state.h"
#include "gui/main_window/connect_actions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "about/about_data.h"
#include "audio/testing/log_capture.h"
#include "gui/application/testing/file_browser_stand_in.h"
#include "gui/application/testing/headless_home.h"
#include "gui/application/testing/recording_ui.h"
#include "gui/application/window_placement.h"
#include "gui/main_loop/testing/fake_main_loop.h"
#include "gui/main_window/controller/main_window_controller.h"
#include "gui/stream/testing/recording_native_cursors.h"
#include "gui/stream/view/application_stream_views.h"
#include "gui/stream/view/testing/stream_view_fixture.h"
#include "gui/stream/view/testing/stream_view_host.h"
#include "i18n/system_language.h"
#include "i18n/translation.h"
#include "platform/linux/window/file_dialogs.h"
#include "recent_connections/larvion_groups.h"
#include "remote_action/remote_action.h"
#include "remote_files/file_browser_window.h"
#include "remote_files/testing/recording_browser_source.h"
#include "runtime/peer_event_handler.h"
#include "runtime/testing/recording_services.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/scoped_env.h"
#include "testing/wait_until.h"
#include "trust/testing/recording_trust_runtime.h"
#include "version_checker/version_checker.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Entries = std::vector<std::string>;

class UiStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No test here draws on a screen.
    ASSERT_NO_FATAL_FAILURE(testing::UseHeadlessHome(temp_.Path()));
    MakeApplication(nullptr);
  }

  // Without a configuration the application opens its own in Run.
  void MakeApplication(std::unique_ptr<ConfigCenter> config, RuntimeServices services = {}) {
    auto loop = std::make_unique<testing::FakeMainLoop>();
    loop_ = loop.get();
    app_.reset();
    app_ = std::make_unique<GuiApplication>(std::move(config), "BvUiState" + std::to_string(getpid()),
                                            ConfigCenter::Services{}, std::move(loop), std::move(services));
    auto handlers = std::make_unique<testing::RecordingUiHandlers>(log_);
    handlers_ = handlers.get();
    app_->SetUiHandlers(std::move(handlers));
    auto platform = std::make_unique<app::testing::RecordingStreamViewPlatform>();
    platform_ = platform.get();
    app_->SetStreamViewPlatform(std::move(platform));
  }

  // Devices whose keyboard path remembers the keys the stream windows hold.
  static RuntimeServices KeyRecordingServices() {
    RuntimeServices services;
    services.devices = std::make_unique<testing::RecordingSessionDeviceManager>();
    return services;
  }

  // A stream view of a session the runtime does not know; the tick's pass
  // drops it unless it is added after the pass.
  GuiApplication::StreamView& AddStreamView(const std::string& remote_id) {
    auto session = std::make_shared<gui_detail::RemoteSession>();
    session->remote_id = remote_id;
    return app_->ui_state()->stream_views.try_emplace(remote_id, std::move(session), *platform_).first->second;
  }

  // The keyboard goes only to the window of a connected session.
  static void Connect(GuiApplication::StreamView& view) {
    view.session().status = 1;
    view.session().connected = true;
  }

  // An application whose configuration shows the host's cursor, and a
  // connected view whose session has the host's cursor visible at (x, y)
  // of `display`.
  GuiApplication::StreamView& ConnectedViewWithHostCursor(int32_t display, float x, float y) {
    auto config = std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini");
    EXPECT_EQ(config->SetUseRemoteCursor(true), 0);
    MakeApplication(std::move(config));
    EXPECT_TRUE(app_->InitializeUi());
    GuiApplication::StreamView& view = AddStreamView("123456789");
    gui_detail::RemoteSession& session = view.session();
    session.status = 1;
    session.connected = true;
    std::lock_guard lock(session.cursor_lock);
    session.cursor_state_valid = true;
    session.cursor_state.visible = true;
    session.cursor_state.position_valid = true;
    session.cursor_state.display_id = display;
    session.cursor_state.x = x;
    session.cursor_state.y = y;
    return view;
  }

  // The host's cursor on display 1 of two, which is open in a display
  // window of its own; the host gives display windows a cursor of their
  // own. The stream window's native view is 77, the display window's 88.
  // Null when the display window did not open.
  GuiApplication::StreamView* DetachedDisplayWithItsOwnCursor(testing::RecordingNativeCursors& native) {
    GuiApplication::StreamView& view = ConnectedViewWithHostCursor(1, 0.75f, 0.5f);
    platform_->native_cursors = &native;
    platform_->native_view = 77;
    platform_->display_native_view = 88;
    ApplicationStreamViews& host = *app_->stream_views_host();
    gui_detail::RemoteSession& session = view.session();
    session.supports_display_windows = true;
    session.supports_separate_display_cursor = true;
    {
      std::lock_guard lock(session.host_info_lock);
      session.remote_displays = {{0, "Display1", 0, 0, 0, 800, 600, 800, 600},
                                 {1, "Display2", 0, 800, 0, 1600, 600, 800, 600}};
    }
    host.InitializeStreamWindow(view);
    host.SyncStreamWindow(view);
    if (!host.OpenDisplayWindow(view, 1)) return nullptr;
    host.SyncStreamWindow(view);
    return &view;
  }

  // The shown stream window of a connected session whose host takes
  // relative motion, after the two passes that place and show it.
  GuiApplication::StreamView& ShownGameMouseView() {
    ApplicationStreamViews& host = *app_->stream_views_host();
    GuiApplication::StreamView& view = AddStreamView("123456789");
    Connect(view);
    view.session().supports_relative_mouse = true;
    host.InitializeStreamWindow(view);
    host.SyncStreamWindow(view);
    host.SyncStreamWindow(view);
    return view;
  }

  // A connected view of a host with two displays that offers display
  // windows, its stream window made and synced once.
  GuiApplication::StreamView& TwoDisplayView() {
    GuiApplication::StreamView& view = AddStreamView("123456789");
    gui_detail::RemoteSession& s = view.session();
    s.status = 1;
    s.connected = true;
    s.supports_display_windows = true;
    s.peer.store(app::testing::FakePeer());
    {
      std::lock_guard lock(s.host_info_lock);
      s.display_windows_announced = true;
      s.remote_displays = {{0, "Display1", 0, 0, 0, 1920, 1080, 1920, 1080},
                           {1, "DELL", 0, 1920, 0, 3200, 1024, 1280, 1024}};
    }
    app_->stream_views_host()->InitializeStreamWindow(view);
    app_->stream_views_host()->SyncStreamWindow(view);
    return view;
  }

  // The log from the first entry equal to `from` on.
  Entries From(const std::string& from) const {
    Entries all = log_->Entries();
    auto it = std::find(all.begin(), all.end(), from);
    return Entries(it, all.end());
  }

  // The language passes in the log (see RecordingWindow), in order.
  Entries LanguageEntries() const {
    Entries passes;
    for (const std::string& e : log_->Entries()) {
      for (const char* mark : {" release notes", " settings page in ", " controlled banner", " stream texts: ", " buttons: "})
        if (e.find(mark) != std::string::npos) passes.push_back(e);
    }
    return passes;
  }

  // The name of the window created last ("window 3").
  std::string LastCreatedWindow() const {
    const Entries all = log_->Entries();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->rfind("create ", 0) == 0) return it->substr(std::string("create ").size());
    return {};
  }

  // Runs the application until the tick asks to quit after `ticks` ticks.
  int RunFor(bool autostart, int ticks) {
    loop_->before_step = [this, ticks](int step) {
      if (step == ticks) app_->RequestQuit();
    };
    return app_->Run(autostart);
  }

  testing::TempDir temp_{"bv-ui-state"};
  std::shared_ptr<testing::RecordingLog> log_ = std::make_shared<testing::RecordingLog>();
  testing::ScopedRecordingWindows windows_{log_};
  testing::FakeMainLoop* loop_ = nullptr;
  std::unique_ptr<GuiApplication> app_;
  testing::RecordingUiHandlers* handlers_ = nullptr;
  app::testing::RecordingStreamViewPlatform* platform_ = nullptr;
};

TEST_F(UiStateTest, StartUpBuildsBindsWiresThenShowsTheMainWindow) {
  handlers_->GiveStatusItem({}, true);
  ASSERT_EQ(RunFor(false, 2), 0);
  // The configuration follows the system language.
  const std::string system = std::to_string(ResolveLanguage(kFollowSystemLanguage));
  const std::string stream_settings = LocalizeText("settings", kFollowSystemLanguage);
  const Entries expected = {
      "create window 0",
      "create window 1",
      "window 0 binds release_note_blocks",
      "window 0 binds recent_connections",
      "LoadHistoryWorkspace",
      "window 1 binds gallery_tiles",
      "window 1 binds gallery_action_devices",
      "window 1 binds gallery_network_devices",
      "window 1 larvion_mode true",
      "window 1 binds release_note_blocks",
      "SyncSettingsUi 0",
      "SyncSettingsUi 1",
      "window 0 binds controllers",
      "BindMainWindowCallbacks 0",
      "BindMainWindowCallbacks 1",
      "InitializeSystemTray",
      "window 0 release notes",
      "window 0 settings page in " + system,
      "window 0 binds language_options",
      "window 0 binds renderer_backend_options",
      "window 0 binds privacy_screen_mode_options",
      "window 0 binds ip_direct_mode_options",
      "window 1 settings page in " + system,
      "window 1 binds language_options",
      "window 1 binds renderer_backend_options",
      "window 1 binds privacy_screen_mode_options",
      "window 1 binds ip_direct_mode_options",
      "window 0 controlled banner",
      "window 0 stream texts: " + stream_settings,
      "window 1 stream texts: " + stream_settings,
      "SyncDeviceList",
      "PlaceMainWindow first 0",
      "show window 0",
  };
  const Entries all = log_->Entries();
  ASSERT_GE(all.size(), expected.size());
  EXPECT_EQ(Entries(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  // The ticks keep both windows' announcement panels current.
  EXPECT_TRUE(log_->Contains("window 0 binds selected_announcement_body"));
  EXPECT_TRUE(log_->Contains("window 1 binds selected_announcement_body"));
}

TEST_F(UiStateTest, ShutdownReleasesInItsOrder) {
  handlers_->GiveStatusItem({}, true);
  std::weak_ptr<int> token;
  handlers_->after_tray = [&](GuiApplication& app) { token = app.ui_state()->file_dialog_token; };
  ASSERT_EQ(RunFor(false, 3), 0);
  EXPECT_EQ(From("DropPendingFileDialogs"), (Entries{
                                                "DropPendingFileDialogs",
                                                "SaveWindowGeometry",
                                                "hide window 1",
                                                "RemoveStatusItem",
                                                "tray released",
                                                "release window 1",
                                                "release window 0",
                                            }));
  EXPECT_TRUE(token.expired());
  EXPECT_EQ(app_->ui_state(), nullptr);
  EXPECT_TRUE(loop_->timers.empty()) << "tick timer stopped";
}

// Shutdown keeps each stream window's size, in the configuration too, then
// closes the stream views before the status item and the main windows go.
TEST_F(UiStateTest, ShutdownSavesAndClosesTheStreamViewsBeforeTheStatusItem) {
  handlers_->GiveStatusItem({}, true);
  std::string stream_window;
  loop_->before_step = [&](int step) {
    if (step < 2) return;
    app_->RequestQuit();
    // The drained tick ends the loop before the stream-view pass.
    if (!app_->ui_state()->stream_views.empty()) return;
    GuiApplication::StreamView& view = AddStreamView("123456789");
    stream_window = LastCreatedWindow();
    view.centre_attempts = 0;
    view.window()->window().show();
    view.window()->window().set_size(900, 500);
  };
  ASSERT_EQ(app_->Run(false), 0);
  ASSERT_FALSE(stream_window.empty());
  EXPECT_EQ(From("DropPendingFileDialogs"), (Entries{
                                                "DropPendingFileDialogs",
                                                "SaveWindowGeometry",
                                                "hide window 1",
                                                "hide " + stream_window,
                                                "release " + stream_window,
                                                "RemoveStatusItem",
                                                "tray released",
                                                "release window 1",
                                                "release window 0",
                                            }));
  ASSERT_NE(app_->stream_views_host(), nullptr);
  EXPECT_EQ(app_->stream_views_host()->SavedSize("123456789"), std::make_pair(900, 500));
  ASSERT_NE(app_->Config(), nullptr);
  EXPECT_EQ(app_->Config()->GetDeviceStreamWindowSize("123456789"), std::make_pair(900, 500));
}

// A stream view whose session is gone is dropped by the next tick, its size
// kept as a window's: a maximised, full-screen or too small window keeps
// the size it last had, and a window never placed keeps none.
TEST_F(UiStateTest, TheTickDropsTheStreamViewOfAnUnknownSession) {
  MakeApplication(std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini"));
  ASSERT_TRUE(app_->InitializeUi());
  const struct {
    const char* what;
    bool shown;
    int width, height;
    bool maximised, fullscreen;
    std::optional<std::pair<int32_t, int32_t>> kept;
  } rows[] = {
      {"never placed", false, 900, 500, false, false, std::nullopt},
      {"a window", true, 800, 450, false, false, std::make_pair(800, 450)},
      {"maximised", true, 1900, 1000, true, false, std::make_pair(700, 400)},
      {"full screen", true, 1920, 1080, false, true, std::make_pair(700, 400)},
      {"too small", true, 600, 300, false, false, std::make_pair(700, 400)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    GuiApplication::StreamView& view = AddStreamView("987654321");
    view.window_width = 700;
    view.window_height = 400;
    const ui::WindowHandle window = view.window()->window();
    if (row.shown) {
      view.centre_attempts = 0;
      window.show();
    }
    window.set_size(row.width, row.height);
    window.set_maximized(row.maximised);
    window.set_fullscreen(row.fullscreen);
    app_->Tick();
    EXPECT_TRUE(app_->ui_state()->stream_views.empty());
    EXPECT_EQ(app_->stream_views_host()->SavedSize("987654321"), row.kept);
    EXPECT_EQ(app_->Config()->GetDeviceStreamWindowSize("987654321"), row.kept);
  }
}

// A LAN session's id is new with each connection: its window's size is
// kept under the host's device key, and the next connection to that host
// opens at it.
TEST_F(UiStateTest, ALanHostsWindowOpensAtTheSizeItsLastConnectionLeft) {
  MakeApplication(std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini"));
  ASSERT_TRUE(app_->InitializeUi());
  const std::string device_key = R"(["lan","host-7"])";
  GuiApplication::StreamView& first = AddStreamView("lan-1");
  first.session().lan_endpoint = runtime::RecentLanEndpoint{"192.0.2.7", 52888, ""};
  first.session().device_key = device_key;
  first.centre_attempts = 0;
  first.window()->window().show();
  first.window()->window().set_size(800, 450);
  app_->Tick();
  ASSERT_TRUE(app_->ui_state()->stream_views.empty());
  EXPECT_EQ(app_->Config()->GetDeviceStreamWindowSize(device_key), std::make_pair(800, 450));
  EXPECT_EQ(app_->Config()->GetDeviceStreamWindowSize("lan-1"), std::nullopt) << "no entry per connection";

  GuiApplication::StreamView& next = AddStreamView("lan-2");
  next.session().lan_endpoint = runtime::RecentLanEndpoint{"192.0.2.7", 52888, ""};
  next.session().device_key = device_key;
  app_->stream_views_host()->InitializeStreamWindow(next);
  EXPECT_EQ(next.window_width, 800);
  EXPECT_EQ(next.window_height, 450);
}

// A size the configuration cannot store is said in the log; the view goes
// all the same, and this run still remembers the size.
TEST_F(UiStateTest, AStreamWindowSizeThatCannotBeStoredIsLoggedAndKeptForTheRun) {
  const fs::path ini = temp_.Path() / "unwritable" / "config.ini";
  fs::create_directories(ini);  // a folder where the file would be
  MakeApplication(std::make_unique<ConfigCenter>(ini));
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::StreamView& view = AddStreamView("987654321");
  view.centre_attempts = 0;
  view.window()->window().show();
  view.window()->window().set_size(800, 450);
  testing::LogCapture log;
  app_->Tick();
  EXPECT_TRUE(app_->ui_state()->stream_views.empty());
  EXPECT_EQ(log.Count("Could not save control window size"), 1);
  EXPECT_EQ(app_->stream_views_host()->SavedSize("987654321"), std::make_pair(800, 450));
}

// The stream window's close lets go of the keyboard and what it holds down
// before the session is ended; the connect page finds and raises the view.
TEST_F(UiStateTest, TheStreamViewHostReleasesTheKeyboardOnCloseAndRaisesViews) {
  MakeApplication(nullptr, KeyRecordingServices());
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& view = AddStreamView("123456789");
  const ui::WindowHandle window = view.window()->window();
  EXPECT_EQ(host.StreamViewPendingOperations("123456789"), 0);
  EXPECT_EQ(host.StreamViewPendingOperations("111111111"), std::nullopt);

  window.set_minimized(true);
  host.BringStreamWindowToFront("123456789");
  EXPECT_TRUE(window.is_visible());
  EXPECT_FALSE(window.is_minimized());

  Connect(view);
  host.UpdateKeyboardFocus(view, true, -1, true);
  ASSERT_TRUE(host.HasKeyboardFocus(view));
  EXPECT_EQ(app_->KeyboardTarget(), "123456789");
  host.SendKey(65, true, false);
  ASSERT_TRUE(host.RemoteKeyDown(65));
  host.OnStreamWindowClosed("123456789");
  EXPECT_FALSE(host.FocusState().keyboard_focus_active);
  EXPECT_FALSE(host.RemoteKeyDown(65)) << "the key went up before the close";
  EXPECT_EQ(app_->KeyboardTarget(), "");
}

// The stream window's title names the device by its alias, as the home
// page does; without one, by its host's name.
TEST_F(UiStateTest, TheStreamWindowsTitleNamesTheDeviceByItsAlias) {
  class AliasSettings : public runtime::SettingsManager {
   public:
    std::string AliasFor(const std::string& remote_id, const std::string& host_name, const std::string&,
                         const std::string&, int32_t) override {
      if (remote_id == "123456789") return "Kitchen";
      return host_name.empty() ? remote_id : host_name;
    }
  };
  RuntimeServices services;
  services.settings = std::make_unique<AliasSettings>();
  MakeApplication(nullptr, std::move(services));
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  for (const auto& [id, title] : {std::pair<std::string, std::string>{"123456789", "Kitchen"}, {"987654321", "office"}}) {
    GuiApplication::StreamView& view = AddStreamView(id);
    {
      std::lock_guard lock(view.session().host_info_lock);
      view.session().host_name = "office";
    }
    host.InitializeStreamWindow(view);
    host.SyncStreamWindow(view);
    EXPECT_EQ(std::string(view.window()->get_window_title()),
              "Tolvaren \u2014 " + title + " (" + view.core.target_label + ")");
  }
}

// A dialog of the stream window (here the host's update advice) takes the
// game mouse back, so the pointer can answer it.
TEST_F(UiStateTest, ADialogOfTheStreamWindowReleasesTheGameMouse) {
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& view = ShownGameMouseView();
  ASSERT_TRUE(view.window()->window().is_visible());
  ui::StreamWindow& w = *view.window();
  w.set_game_mouse_mode(true);
  testing::LogCapture log;
  // What the markup derives from the advice shown.
  w.backend().SetProperty("", "dialog_open", ui::Value::Bool(true));
  host.SyncStreamWindow(view);
  EXPECT_EQ(log.Count("Game mouse of 123456789 released: a dialog of the window is open"), 1);
  EXPECT_FALSE(w.get_game_mouse_mode());
}

// The stream window's focus is the window system's: set while the window
// shows, not minimised, as the key window of the active application. The
// tick hands each change to the window, whose popups, game-mode hint and
// frame-rate card follow it.
TEST_F(UiStateTest, TheStreamWindowsFocusIsTheWindowSystemsKeyWindow) {
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  platform_->native_view = 77;
  GuiApplication::StreamView& view = ShownGameMouseView();
  ui::StreamWindow& w = *view.window();
  ASSERT_TRUE(w.window().is_visible());
  const struct {
    bool active;
    NativeView key;
    bool focused;
  } rows[] = {{true, 77, true}, {true, 0, false}, {true, 77, true}, {false, 77, false}, {true, 77, true}};
  for (const auto& row : rows) {
    platform_->active = row.active;
    platform_->key_window = row.key;
    host.SyncStreamWindow(view);
    EXPECT_EQ(w.get_window_focused(), row.focused) << "active " << row.active << ", key window " << row.key;
  }
  w.invoke_minimize_requested();
  ASSERT_TRUE(w.window().is_minimized());
  host.SyncStreamWindow(view);
  EXPECT_FALSE(w.get_window_focused()) << "minimised";
}

// A stream window taking the keyboard gets the local clipboard at once, not
// at the next poll.
TEST_F(UiStateTest, AStreamWindowTakingTheKeyboardGetsTheClipboardAtOnce) {
  RuntimeServices services;
  auto clipboard = std::make_unique<testing::RecordingClipboardController>();
  testing::RecordingClipboardController& offers = *clipboard;
  services.clipboard = std::move(clipboard);
  MakeApplication(nullptr, std::move(services));
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& view = ShownGameMouseView();
  ASSERT_TRUE(view.window()->window().is_visible());
  host.UpdateKeyboardFocus(view, true, -1, true);
  ASSERT_EQ(host.KeyboardTarget().keyboard_target_id, "123456789");
  EXPECT_EQ(offers.log.Count("offer local"), 1u);
}

// Both main windows' about pages get the build's licences, source revision
// and links when the windows are made.
TEST_F(UiStateTest, TheAboutPagesGetTheLicencesAndLinksOfTheBuild) {
  ASSERT_TRUE(app_->InitializeUi());
  const nlohmann::json& document = *GetAboutDocument();
  for (const auto& window : {app_->ui_state()->main_window, app_->ui_state()->hub_window}) {
    EXPECT_EQ(window->get_license_components().size(), AboutComponents()->size());
    EXPECT_FALSE(window->get_license_components().empty());
    EXPECT_EQ(std::string(window->get_license_source_url()), AboutString(document, "sourceURL"));
    EXPECT_EQ(std::string(window->get_license_build_url()), AboutString(document, "buildURL"));
    EXPECT_EQ(std::string(window->get_license_source_revision()), AboutString(document, "revision"));
  }
  EXPECT_FALSE(AboutString(document, "sourceURL").empty());
}

// A new stream window opens centred on the display the main window is on.
TEST_F(UiStateTest, ANewStreamWindowOpensOnTheMainWindowsDisplay) {
  class TwoDisplays : public DisplayList {
   public:
    std::vector<DisplayArea> UsableAreas() override { return {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}}; }
  };
  ASSERT_TRUE(app_->InitializeUi());
  app_->SetDisplayList(std::make_unique<TwoDisplays>());
  app_->ui_state()->main_window->window().set_position(2400, 300);
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& view = AddStreamView("123456789");
  host.InitializeStreamWindow(view);
  host.SyncStreamWindow(view);
  host.SyncStreamWindow(view);
  const ui::WindowGeometry g = view.window()->window().geometry();
  EXPECT_EQ(g.x, 1920 + (2560 - 1280) / 2);
  EXPECT_EQ(g.y, (1440 - 720) / 2);
}

// A Super+F held in the stream window with the keyboard is the device
// side's to know; once the window lost the keyboard it holds none.
TEST_F(UiStateTest, AFullScreenKeyHeldInTheFocusedStreamWindowReachesTheDeviceSide) {
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& view = AddStreamView("123456789");
  GuiApplication::StreamView& other = AddStreamView("987654321");
  view.window()->window().show();
  Connect(view);
  Connect(other);
  host.UpdateKeyboardFocus(view, true, -1, true);
  ASSERT_TRUE(host.HasKeyboardFocus(view));
  app::StreamViews& views = app_->ui_state()->stream_views;

  other.fullscreen_key_down = true;
  host.PublishFullscreenKey(views);
  EXPECT_FALSE(app_->fullscreen_key_held) << "held in a window without the keyboard";
  EXPECT_FALSE(other.fullscreen_key_down);

  view.fullscreen_key_down = true;
  host.PublishFullscreenKey(views);
  EXPECT_TRUE(app_->fullscreen_key_held);
  host.UpdateKeyboardFocus(view, false, -1, true);
  ASSERT_FALSE(host.HasKeyboardFocus(view));
  host.PublishFullscreenKey(views);
  EXPECT_FALSE(app_->fullscreen_key_held);
  EXPECT_FALSE(view.fullscreen_key_down) << "its release went elsewhere";
}

// The windows' controls reach the application's configuration through its
// host, which brings every stream window in step with what is stored.
// The window's own states land in its properties: maximised only while
// not in full screen, and full screen never immersive.
TEST_F(UiStateTest, TheStreamViewHostReadsTheWindowsFullScreenAndMaximisedStates) {
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  ui::StreamWindow& w = *AddStreamView("123456789").window();
  w.set_immersive_fullscreen(true);
  const struct {
    bool fullscreen, maximized;
    bool shown_fullscreen, shown_maximized;
  } cases[] = {{false, false, false, false}, {false, true, false, true}, {true, true, true, false},
               {true, false, true, false}, {false, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fullscreen) + " " + std::to_string(c.maximized));
    w.window().set_maximized(c.maximized);
    w.window().set_fullscreen(c.fullscreen);
    host.RefreshStreamWindowState(w);
    EXPECT_EQ(w.get_fullscreen(), c.shown_fullscreen);
    EXPECT_EQ(w.get_window_maximized(), c.shown_maximized);
    EXPECT_FALSE(w.get_immersive_fullscreen());
  }
}

TEST_F(UiStateTest, TheStreamViewHostKeepsEveryWindowInStepWithTheStoredSwapAndAudio) {
  MakeApplication(std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini"));
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& a = AddStreamView("123456789");
  GuiApplication::StreamView& b = AddStreamView("987654321");
  EXPECT_EQ(host.Config(), app_->Config());
  EXPECT_EQ(host.AllStreamViews(), (std::vector<app::StreamView*>{&a, &b}));
  ASSERT_EQ(app_->Config()->SetSwapMacosCtrlCmd(true), 0);
  b.session().audio_wanted.store(false);
  a.pointer.active = true;
  std::vector<bool> synced;
  for (const auto& main : {app_->ui_state()->main_window, app_->ui_state()->hub_window}) {
    static_cast<ui::MemoryBackend&>(main->backend())
        .SetHandler("", "sync_swap_macos_ctrl_cmd", [&](std::span<const ui::Value> args) {
          synced.push_back(ui::As<bool>(args[0]));
          return ui::Value{};
        });
  }
  host.SyncSwapCtrlCmd();
  EXPECT_EQ(synced, (std::vector<bool>{true, true}));
  host.SyncAudioPlayback();
  host.ResetPointerState();
  EXPECT_TRUE(a.window()->get_swap_ctrl_cmd());
  EXPECT_TRUE(b.window()->get_swap_ctrl_cmd());
  EXPECT_TRUE(a.window()->get_audio_enabled());
  EXPECT_FALSE(b.window()->get_audio_enabled());
  EXPECT_FALSE(a.pointer.active);
}

// The start-up publishes the stream-timing callback, which counts a
// presentation's wait in the shown stream windows; the shutdown withdraws it.
TEST_F(UiStateTest, TheStreamTimingCallbackLivesFromStartUpToShutdown) {
  app_->ReportStreamTiming(1.0);  // nothing published yet: nothing happens
  handlers_->GiveStatusItem({}, true);
  int reports_seen = -1;
  loop_->before_step = [&](int step) {
    if (step != 1) return;
    GuiApplication::StreamView& view = AddStreamView("123456789");
    view.window()->window().show();
    {
      std::lock_guard lock(view.core.tracker.lock);
      view.core.tracker.active = true;
    }
    app_->ReportStreamTiming(4.0);
    std::lock_guard lock(view.core.tracker.lock);
    reports_seen = int(view.core.tracker.scheduler_callbacks);
    app_->RequestQuit();
  };
  ASSERT_EQ(app_->Run(false), 0);
  EXPECT_EQ(reports_seen, 1);
  EXPECT_EQ(app_->WithdrawStreamTiming(), nullptr) << "withdrawn at shutdown";
}

// The keyboard moves between a stream window and its display window; a
// window letting go releases only what it holds itself.
TEST_F(UiStateTest, TheKeyboardMovesBetweenTheStreamWindowAndItsDisplayWindow) {
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& view = AddStreamView("123456789");
  view.window()->window().show();
  GuiApplication::StreamView::DisplayWindow& d = view.display_windows[1];
  d.window = ui::DisplayWindow::create();
  d.window->window().show();
  Connect(view);
  view.session().supports_display_input = true;

  host.UpdateKeyboardFocus(view, true, 1, true);
  EXPECT_TRUE(host.FocusState().keyboard_focus_active);
  EXPECT_EQ(host.SelectedDisplayWindow(), 1);
  host.UpdateKeyboardFocus(view, false, -1, true);
  EXPECT_EQ(host.SelectedDisplayWindow(), 1) << "the stream window did not hold it";
  host.UpdateKeyboardFocus(view, true, -1, true);
  EXPECT_EQ(host.SelectedDisplayWindow(), -1);
  EXPECT_TRUE(host.FocusState().keyboard_focus_active);
  host.UpdateKeyboardFocus(view, false, 1, true);
  EXPECT_TRUE(host.FocusState().keyboard_focus_active) << "the display window did not hold it";
  host.UpdateKeyboardFocus(view, true, 1, true);
  host.UpdateKeyboardFocus(view, false, 1, true);
  EXPECT_FALSE(host.FocusState().keyboard_focus_active);

  // A hidden or minimised display window does not take it.
  for (const bool minimised : {false, true}) {
    d.window->window().show();
    d.window->window().set_minimized(minimised);
    if (!minimised) d.window->window().hide();
    host.UpdateKeyboardFocus(view, true, 1, true);
    EXPECT_FALSE(host.FocusState().keyboard_focus_active) << minimised;
    host.UpdateKeyboardFocus(view, true, 2, true);
    EXPECT_FALSE(host.FocusState().keyboard_focus_active) << "no window for display 3";
  }
}

// A host with two displays: the second detached from its tab gets a window
// of its own fed by the session's frames of that display, shown on the CPU;
// the tab strip loses it, and a display list the host could not be sent is
// kept for a later try.
TEST_F(UiStateTest, ADetachedDisplayGetsAWindowFedByTheSessionsFramesOfThatDisplay) {
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& view = TwoDisplayView();
  gui_detail::RemoteSession& s = view.session();
  ASSERT_EQ(view.tab_display_indices, (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(view.window()->get_display_tabs_detach_enabled());

  view.window()->invoke_open_display_window(1);
  ASSERT_EQ(view.display_windows.count(1), 1u);
  GuiApplication::StreamView::DisplayWindow& d = view.display_windows.at(1);
  ASSERT_TRUE(d.window && d.frame && d.presenter);
  EXPECT_TRUE(d.window->window().is_visible());
  EXPECT_EQ(d.frame->name, "Display2");
  EXPECT_EQ(view.tab_display_indices, std::vector<uint32_t>{0});
  EXPECT_FALSE(view.window()->get_display_tabs_detach_enabled()) << "one tab left: no strip";
  EXPECT_EQ(d.window->get_remote_display_width(), 1280);
  const std::string title = d.window->get_window_title();
  EXPECT_NE(title.find(" (DELL) \u2014 " + std::string(view.window()->get_window_title())), std::string::npos) << title;
  EXPECT_EQ(std::string(d.window->get_status_text()), LocalizeText("receiving_screen", 1)) << "no picture yet";
  // The session is not the runtime's: the list could not be sent, and waits.
  EXPECT_TRUE(view.display_requests.requested_displays.empty());
  EXPECT_GT(view.display_requests.next_display_request, std::chrono::steady_clock::now());
  view.window()->invoke_open_display_window(0);
  EXPECT_EQ(view.display_windows.size(), 1u) << "the last tab stays";
  // No key goes to a display nobody sees yet, also before the status says so.
  d.window->set_status_text("");
  host.SyncStreamWindow(view);
  EXPECT_FALSE(d.window->get_input_active()) << "no picture yet";

  // A frame of display 2 reaches the window, not the stream window.
  std::vector<uint8_t> nv12(64 * 32 * 3 / 2, 0x80);
  std::fill(nv12.begin(), nv12.begin() + 64 * 32, 0xd0);
  const SorvaneVideoFrame frame{nv12.data(), nv12.size(), 64, 32, 0, nullptr};
  EXPECT_FALSE(s.display_frames.Route("Display2", 0, frame));
  ASSERT_TRUE(d.frame->frame_ready.load());
  app::PresentPendingFrames(app_->ui_state()->stream_views);
  const ui::Image shown = d.window->get_video_frame();
  EXPECT_EQ(shown.width, 64u);
  EXPECT_EQ(shown.height, 32u);
  ASSERT_FALSE(shown.rgba.empty());
  EXPECT_NEAR(int(shown.rgba[0]), 0xd6, 12) << "the frame's grey";
  EXPECT_EQ(d.window->get_remote_frame_width(), 64);
  EXPECT_EQ(d.window->get_remote_frame_height(), 32);
  EXPECT_EQ(std::string(d.window->get_status_text()), "");
  host.SyncStreamWindow(view);
  EXPECT_TRUE(d.window->get_input_active()) << "the picture shows";
  EXPECT_FALSE(d.frame->frame_ready.load());

  // Closed by the window system: the next pass drops it and its frames.
  d.window->window().hide();
  host.SyncStreamWindow(view);
  EXPECT_TRUE(view.display_windows.empty());
  EXPECT_EQ(view.tab_display_indices, (std::vector<uint32_t>{0, 1})) << "the display is a tab again";
  EXPECT_TRUE(s.display_frames.Route("Display1", 0, frame));
}

// A display window's keys go to its display only while it is the key
// window, the pointer lies in its frame and no other window covers it
// there, as for the stream window.
TEST_F(UiStateTest, ADisplayWindowTakesKeysOnlyWhenKeyUnderThePointerAndUncovered) {
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::StreamView& view = TwoDisplayView();
  constexpr NativeView kStream = 77, kDisplay = 88, kOther = 99;
  platform_->native_view = kStream;
  platform_->display_native_view = kDisplay;
  platform_->frames = {{kStream, {0, 0, 800, 600}}, {kDisplay, {900, 0, 640, 360}}, {kOther, {1000, 100, 100, 100}}};
  platform_->stacking = {kStream, kDisplay};
  view.window()->invoke_open_display_window(1);
  ASSERT_EQ(view.display_windows.count(1), 1u);
  ui::DisplayWindow& w = *view.display_windows.at(1).window;

  struct Case {
    const char* what;
    NativeView key;
    app::ScreenPoint pointer;
    bool active, covered, takes;
  } cases[] = {
      {"key, under the pointer, uncovered", kDisplay, {950, 50}, true, false, true},
      {"the stream window is key", kStream, {950, 50}, true, false, false},
      {"the pointer outside its frame", kDisplay, {100, 50}, true, false, false},
      {"another window above it there", kDisplay, {1050, 150}, true, true, false},
      {"another application active", kDisplay, {950, 50}, false, false, false},
  };
  for (const Case& c : cases) {
    platform_->key_window = c.key;
    platform_->pointer = c.pointer;
    platform_->active = c.active;
    platform_->stacking = c.covered ? std::vector<NativeView>{kStream, kDisplay, kOther}
                                    : std::vector<NativeView>{kStream, kDisplay};
    EXPECT_EQ(w.invoke_pointer_inside(), c.takes) << c.what;
  }
}

// Each tick names the stream window after its device, tells the state of
// the connection, and centres a new window on the main display before it
// shows it.
TEST_F(UiStateTest, TheUpkeepTitlesCentresThenShowsAStreamWindowAndTellsItsState) {
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  host.SetMainDisplayBounds([] { return std::optional<UsableBounds>({100, 50, 1920, 1080}); });
  GuiApplication::StreamView& view = AddStreamView("123456789");
  {
    std::lock_guard lock(view.session().host_info_lock);
    view.session().host_name = "office";
  }
  view.session().status = 0;
  host.InitializeStreamWindow(view);
  ui::StreamWindow& w = *view.window();
  const ui::WindowHandle window = w.window();

  EXPECT_TRUE(w.get_control_bar_handle_enabled());
  EXPECT_TRUE(w.get_focus_on_pointer_move());
  EXPECT_FALSE(w.get_platform_is_mac());
  host.SyncStreamWindow(view);
  EXPECT_FALSE(window.is_visible()) << "the first pass only places it";
  EXPECT_EQ(std::string(w.get_window_title()), "Tolvaren \u2014 office (" + view.core.target_label + ")");
  EXPECT_EQ(std::string(w.get_video_error_text()), ConnectionStatusText(0, 1));
  EXPECT_EQ(std::string(w.get_video_status_text()), "");
  host.SyncStreamWindow(view);
  ASSERT_TRUE(window.is_visible());
  EXPECT_EQ(window.geometry().x, 100 + (1920 - 1280) / 2);
  EXPECT_EQ(window.geometry().y, 50 + (1080 - 720) / 2);

  view.session().status = 1;
  host.SyncStreamWindow(view);
  EXPECT_EQ(std::string(w.get_video_error_text()), "");
  EXPECT_EQ(std::string(w.get_video_status_text()), LocalizeText("receiving_screen", 1)) << "no picture yet";
  EXPECT_EQ(std::string(w.get_display_status_text()), "");
  window.set_position(10, 10);
  host.SyncStreamWindow(view);
  EXPECT_EQ(window.geometry().x, 10) << "centred once, then left where the user puts it";

  // Once placed, minimising keeps the size the user gave the window.
  EXPECT_EQ(view.centre_attempts, 0);
  window.set_size(1000, 700);
  w.invoke_minimize_requested();
  EXPECT_TRUE(window.is_minimized());
  EXPECT_EQ(view.window_width, 1000);
  EXPECT_EQ(view.window_height, 700);
}

// Full screen goes through the window's transition: the window says it runs
// until the toolkit reports the new state, a second toggle meanwhile is
// ignored, and a window minimised from full screen leaves full screen first
// and returns to it when restored.
TEST_F(UiStateTest, FullScreenTransitionsEndOnTheReportedStateAndAMinimiseFromFullScreenComesBackToIt) {
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& view = AddStreamView("123456789");
  host.InitializeStreamWindow(view);
  host.SyncStreamWindow(view);
  host.SyncStreamWindow(view);
  ui::StreamWindow& w = *view.window();
  const ui::WindowHandle window = w.window();
  ASSERT_TRUE(window.is_visible());
  const auto fire_timers = [this] {
    const auto timers = loop_->timers;
    for (const auto& [id, timer] : timers) timer.callback();
  };

  w.invoke_toggle_fullscreen();
  EXPECT_TRUE(window.is_fullscreen());
  EXPECT_TRUE(w.get_window_transitioning());
  w.invoke_toggle_fullscreen();
  EXPECT_TRUE(window.is_fullscreen()) << "ignored while the transition runs";
  host.SyncStreamWindow(view);
  EXPECT_FALSE(w.get_window_transitioning());
  EXPECT_TRUE(w.get_fullscreen());

  w.invoke_minimize_requested();
  EXPECT_FALSE(window.is_fullscreen());
  EXPECT_FALSE(window.is_minimized()) << "full screen is left first";
  host.SyncStreamWindow(view);
  fire_timers();
  EXPECT_TRUE(window.is_minimized());
  EXPECT_FALSE(w.get_window_transitioning());
  host.SyncStreamWindow(view);
  window.set_minimized(false);  // the window manager restores it
  host.SyncStreamWindow(view);
  EXPECT_TRUE(window.is_fullscreen()) << "back in full screen";
  EXPECT_TRUE(w.get_window_transitioning());
  host.SyncStreamWindow(view);
  EXPECT_FALSE(w.get_window_transitioning());

  // Out of full screen, a minimise is one at once and a restore stays windowed.
  w.invoke_toggle_fullscreen();
  host.SyncStreamWindow(view);
  ASSERT_FALSE(window.is_fullscreen());
  w.invoke_minimize_requested();
  EXPECT_TRUE(window.is_minimized());
  host.SyncStreamWindow(view);
  window.set_minimized(false);
  host.SyncStreamWindow(view);
  fire_timers();
  EXPECT_FALSE(window.is_fullscreen());
  EXPECT_FALSE(w.get_window_transitioning());
}

// A cursor on a detached display is drawn by that display's window, not by
// the stream window, once the host gives each display a cursor of its own.
TEST_F(UiStateTest, TheHostsCursorOnADetachedDisplayIsDrawnByItsWindow) {
  testing::RecordingNativeCursors native;
  GuiApplication::StreamView* detached = DetachedDisplayWithItsOwnCursor(native);
  ASSERT_NE(detached, nullptr);
  GuiApplication::StreamView& view = *detached;
  ApplicationStreamViews& host = *app_->stream_views_host();
  ui::DisplayWindow& d = *view.display_windows.at(1).window;
  EXPECT_TRUE(d.get_remote_cursor_enabled());
  EXPECT_TRUE(d.get_remote_cursor().visible);
  EXPECT_FLOAT_EQ(d.get_remote_cursor().x, 0.75f);
  EXPECT_FALSE(view.window()->get_remote_cursor_state().visible) << "not on the shown display";
  // Its pointer takes the host's cursor too, on the display window's own X window.
  const auto on = [&native](NativeView v) {
    return std::any_of(native.applied.begin(), native.applied.end(), [v](const auto& a) { return a.view == v; });
  };
  EXPECT_TRUE(on(88)) << "the display window's native cursor";
  EXPECT_TRUE(on(77)) << "the stream window keeps its own";

  // The window gone, the pass forgets it and its native cursor.
  d.window().hide();
  host.SyncStreamWindow(view);
  EXPECT_TRUE(view.display_windows.empty());
  EXPECT_NE(std::find(native.removed.begin(), native.removed.end(), NativeView(88)), native.removed.end());
  host.SyncStreamWindow(view);
}

// A display window hiding or giving back the pointer over its picture is
// answered by its native cursor at once, with the cursor the last pass
// decided; the stream window's is left alone.
TEST_F(UiStateTest, ADisplayWindowsPointerRequestReachesItsNativeCursorBeforeTheNextTick) {
  testing::RecordingNativeCursors native;
  GuiApplication::StreamView* detached = DetachedDisplayWithItsOwnCursor(native);
  ASSERT_NE(detached, nullptr);
  ui::DisplayWindow& d = *detached->display_windows.at(1).window;
  const struct {
    bool hide;
    int32_t mode;
  } rows[] = {{true, kNativeCursorHidden}, {false, kNativeCursorNone}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hide);
    native.applied.clear();
    static_cast<ui::MemoryBackend&>(d.backend()).SetProperty("", "hide_pointer", ui::ToValue(row.hide));
    d.invoke_cursor_presentation_changed();
    ASSERT_EQ(native.applied.size(), 1u);
    EXPECT_EQ(native.applied[0].view, 88u);
    EXPECT_EQ(native.applied[0].request.mode, row.mode);
    EXPECT_EQ(d.get_native_cursor_hidden(), row.hide);
  }
}

// On a host without a cursor of their own for display windows, the display
// window that holds the host's input draws the cursor, once the host has
// switched to that display.
TEST_F(UiStateTest, TheDisplayWindowHoldingTheHostsInputDrawsItsCursor) {
  GuiApplication::StreamView& view = ConnectedViewWithHostCursor(1, 0.75f, 0.5f);
  ApplicationStreamViews& host = *app_->stream_views_host();
  gui_detail::RemoteSession& session = view.session();
  session.supports_display_windows = true;
  {
    std::lock_guard lock(session.host_info_lock);
    session.remote_displays = {{0, "Display1", 0, 0, 0, 800, 600, 800, 600},
                               {1, "Display2", 0, 800, 0, 1600, 600, 800, 600}};
  }
  host.InitializeStreamWindow(view);
  host.SyncStreamWindow(view);
  ASSERT_TRUE(host.OpenDisplayWindow(view, 1));
  host.SyncStreamWindow(view);
  ui::DisplayWindow& d = *view.display_windows.at(1).window;
  EXPECT_FALSE(d.get_remote_cursor().visible) << "not its input yet";

  // As its window taking the keyboard selects it; without a peer the pass leaves the selection be.
  view.display_requests.selector.selection = 1;
  host.SyncStreamWindow(view);
  EXPECT_TRUE(d.get_remote_cursor().visible);
  EXPECT_FLOAT_EQ(d.get_remote_cursor().x, 0.75f);

  // A switch the host has not acknowledged (this one could not even be sent).
  session.sequencer.SelectDisplay(nullptr, 1);
  ASSERT_NE(session.sequencer.pending(), 0);
  host.SyncStreamWindow(view);
  EXPECT_FALSE(d.get_remote_cursor().visible);
}

// The upkeep draws the host's cursor over the shown window and hands it to
// the native pointer; the current cursor's picture arriving on the data
// thread redraws it on the UI thread; the window's end drops the native one.
TEST_F(UiStateTest, TheUpkeepShowsTheHostsCursorAndHandsItToTheNativePointer) {
  GuiApplication::StreamView& view = ConnectedViewWithHostCursor(0, 0.25f, 0.5f);
  testing::RecordingNativeCursors native;
  platform_->native_cursors = &native;
  platform_->native_view = 77;
  ApplicationStreamViews& host = *app_->stream_views_host();
  gui_detail::RemoteSession& session = view.session();
  host.InitializeStreamWindow(view);
  host.SyncStreamWindow(view);
  host.SyncStreamWindow(view);
  ui::StreamWindow& w = *view.window();
  ASSERT_TRUE(w.window().is_visible());
  EXPECT_TRUE(w.get_native_cursor_supported());
  EXPECT_TRUE(w.get_use_remote_cursor());
  EXPECT_TRUE(w.get_remote_cursor_state().visible);
  EXPECT_FLOAT_EQ(w.get_remote_cursor_state().x, 0.25f);
  ASSERT_FALSE(native.applied.empty());
  EXPECT_EQ(native.applied.back().view, 77u);

  std::function<void()> notify;
  {
    std::lock_guard lock(session.cursor_lock);
    session.cursor_state.visible = false;
    notify = session.on_cursor_image;
  }
  ASSERT_TRUE(notify) << "the window listens for the cursor's picture";
  notify();
  EXPECT_TRUE(w.get_remote_cursor_state().visible) << "nothing runs on the data thread";
  ASSERT_EQ(loop_->posted.size(), 1u);
  loop_->posted.front()();
  loop_->posted.clear();
  EXPECT_FALSE(w.get_remote_cursor_state().visible);

  app_->ui_state()->stream_views.erase("123456789");
  host.Sync(*platform_, app_->ui_state()->frame_scheduler);
  EXPECT_NE(std::find(platform_->calls.begin(), platform_->calls.end(), "detach cursor 77"), platform_->calls.end());
}

// A frame the decoder hands over (the runtime's wake, from its thread)
// asks for a presentation pass at once; after the presentation stops it
// asks for nothing.
TEST_F(UiStateTest, AFrameHandedOverAsksForAPresentationPassAtOnce) {
  GuiApplication::StreamView& view = ConnectedViewWithHostCursor(0, 0.5f, 0.5f);
  ApplicationStreamViews& host = *app_->stream_views_host();
  host.InitializeStreamWindow(view);
  view.window()->window().show();
  host.Sync(*platform_, app_->ui_state()->frame_scheduler);
  app_->ui_state()->frame_scheduler.SetEnabled(true);  // as for a window on screen
  loop_->posted.clear();
  std::thread decoder([this] { app_->WakeUi(); });
  decoder.join();
  EXPECT_EQ(loop_->posted.size(), 1u);
  loop_->posted.clear();
  host.StopPresentation(app_->ui_state()->frame_scheduler);
  std::thread late([this] { app_->WakeUi(); });
  late.join();
  EXPECT_TRUE(loop_->posted.empty());
}

// Start bitrates the configuration refused are named on the main window's
// notice strip, each with the default used instead.
TEST_F(UiStateTest, RefusedStartBitratesAreNamedOnTheNoticeStrip) {
  const fs::path ini = temp_.Path() / ".cache" / "Tolvaren" / "config.ini";
  fs::create_directories(ini.parent_path());
  {
    std::ofstream out(ini);
    out << "[Settings]\ndirect_start_bitrate_bps=5\nrelay_start_bitrate_bps=fast\n";
  }
  MakeApplication(std::make_unique<ConfigCenter>(ini));
  ASSERT_TRUE(app_->InitializeUi());
  EXPECT_EQ(std::string(app_->ui_state()->main_window->get_startup_notice_text()),
            "direct_start_bitrate_bps = 5 \u2192 2500000 bps\nrelay_start_bitrate_bps = fast \u2192 1500000 bps");
  EXPECT_EQ(GuiApplication::StartBitrateNotice({{"relay_start_bitrate_bps", "", 1500000}}),
            "relay_start_bitrate_bps = 1500000 bps")
      << "a refused text that cannot be shown is left out";
}

// A device's file browser window opens once and is brought forward after
// that; a window whose browser session ended goes at the next tick, and
// opening again makes a new one. Without a file browser nothing opens.
TEST_F(UiStateTest, AFileBrowserOpensOncePerDeviceAndGoesWhenItsBrowserSessionEnds) {
  ASSERT_TRUE(app_->InitializeUi());
  auto& windows = app_->ui_state()->file_browser_windows;
  app_->OpenFileManager("123456789", false);
  EXPECT_TRUE(windows.empty()) << "this runtime has no file transfer service";

  testing::RecordingBrowserSource source;
  source.usable = false;
  EXPECT_FALSE(OpenFileBrowser(windows, source, "123456789", 1));
  EXPECT_TRUE(windows.empty());
  source.usable = true;
  ASSERT_TRUE(OpenFileBrowser(windows, source, "123456789", 1));
  ASSERT_EQ(windows.size(), 1u);
  const FileBrowserWindow* first = windows.at("123456789").get();
  EXPECT_TRUE(log_->Contains("show " + LastCreatedWindow()));
  ASSERT_TRUE(OpenFileBrowser(windows, source, "123456789", 1));
  EXPECT_EQ(windows.at("123456789").get(), first) << "brought forward, not opened twice";
  TickFileBrowsers(windows);
  EXPECT_EQ(windows.size(), 1u);

  source.generation = 2;  // the peer's browser session was replaced
  TickFileBrowsers(windows);
  EXPECT_TRUE(windows.empty());
  ASSERT_TRUE(OpenFileBrowser(windows, source, "123456789", 1));
  EXPECT_EQ(windows.size(), 1u);
  windows.clear();

  // The header names the device; a host opening its controller's files
  // calls its own pane the host's.
  for (const bool controller : {true, false}) {
    FileBrowserOpening opening;
    opening.is_controller = controller;
    opening.device_label = "office";
    ASSERT_TRUE(OpenFileBrowser(windows, source, "123456789", 1, opening));
    const std::string window = LastCreatedWindow();
    EXPECT_TRUE(log_->Contains(window + " device_name: office")) << controller;
    EXPECT_TRUE(log_->Contains(window + " local_title: " + (controller ? "Controller" : "Host"))) << controller;
    windows.clear();
  }

  // The title names the device, not its id; a second device of the same
  // name keeps a title of its own, by which its close watch finds it.
  FileBrowserOpening office;
  office.device_label = "office";
  ASSERT_TRUE(OpenFileBrowser(windows, source, "123456789", 1, office));
  ASSERT_TRUE(OpenFileBrowser(windows, source, "987654321", 1, office));
  ASSERT_TRUE(OpenFileBrowser(windows, source, "555666777", 1));
  EXPECT_EQ(windows.at("123456789")->WindowTitle(), "File transfer \u2014 office");
  EXPECT_EQ(windows.at("987654321")->WindowTitle(), "File transfer \u2014 office (987654321)");
  EXPECT_EQ(windows.at("555666777")->WindowTitle(), "File transfer \u2014 555666777");
  windows.clear();
}

// The tick gives every shown file browser window the device's current
// name, so that a name known only after the opening still reaches its
// header; a hidden window is left alone until it shows again.
TEST_F(UiStateTest, TheTickGivesShownFileBrowsersTheDevicesCurrentName) {
  ASSERT_TRUE(app_->InitializeUi());
  auto& windows = app_->ui_state()->file_browser_windows;
  testing::RecordingBrowserSource source;
  ASSERT_TRUE(OpenFileBrowser(windows, source, "123456789", 1));
  const std::string window = LastCreatedWindow();
  std::string name;
  const auto label_of = [&name](const std::string& peer) { return peer == "123456789" ? name : std::string(); };
  const struct {
    const char* what;
    std::string name;
    bool shown;
    const char* label;
  } steps[] = {
      {"no name yet", "", true, "Remote device"},
      {"the name arrives", "office", true, "office"},
      {"renamed", "studio", true, "studio"},
      {"renamed while hidden", "attic", false, "studio"},
      {"shown again", "attic", true, "attic"},
  };
  FileBrowserWindow& browser = *windows.at("123456789");
  for (const auto& step : steps) {
    name = step.name;
    if (step.shown)
      browser.Present(false);
    else
      browser.HandleCloseRequest();
    TickFileBrowsers(windows, label_of);
    ASSERT_EQ(windows.size(), 1u) << step.what;
    EXPECT_EQ(std::string(browser.window().get_device_name()), step.label) << step.what;
  }
  EXPECT_TRUE(log_->Contains(window + " device_name: attic"));
  windows.clear();
}

// A stream window opened after the language pass gets the texts the other
// windows already show, before anything else is shown in it.
TEST_F(UiStateTest, ANewStreamWindowOpensInTheAppliedLanguage) {
  MakeApplication(std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini"));
  ASSERT_TRUE(app_->InitializeUi());
  ASSERT_EQ(app_->Config()->SetLanguage(kLanguageGerman), 0);
  app_->Tick();
  ASSERT_EQ(app_->ui_state()->applied_language, kLanguageGerman);
  GuiApplication::StreamView& view = AddStreamView("123456789");
  const std::string window = LastCreatedWindow();
  log_->Clear();
  app_->stream_views_host()->InitializeStreamWindow(view);
  EXPECT_EQ(LanguageEntries(), Entries{window + " stream texts: " + LocalizeText("settings", kLanguageGerman)});
}

// The window system's close hides the toolkit's window without a word: the
// next upkeep treats a shown window found hidden as its close button, once,
// and leaves alone a window it never showed. A gallery session's window
// closes without ending the session, which shows here as the view no
// longer wanted.
TEST_F(UiStateTest, AStreamWindowHiddenByTheWindowSystemIsClosedLikeItsCloseButton) {
  MakeApplication(nullptr, KeyRecordingServices());
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& never_shown = AddStreamView("111111111");
  never_shown.session().window_wanted = true;
  never_shown.session().larvion_mode = true;
  host.SyncStreamWindow(never_shown);
  EXPECT_TRUE(never_shown.session().window_wanted.load());

  GuiApplication::StreamView& view = AddStreamView("123456789");
  view.session().window_wanted = true;
  view.session().larvion_mode = true;
  host.InitializeStreamWindow(view);
  EXPECT_FALSE(view.window()->window().is_visible()) << "shown only once it is centred";
  host.SyncStreamWindow(view);
  host.SyncStreamWindow(view);
  ASSERT_TRUE(view.window_shown);
  ASSERT_TRUE(view.window()->window().is_visible());
  Connect(view);
  host.UpdateKeyboardFocus(view, true, -1, true);
  host.SendKey(65, true, false);
  host.SyncStreamWindow(view);
  EXPECT_TRUE(view.session().window_wanted.load()) << "a visible window is left as it is";
  EXPECT_TRUE(host.RemoteKeyDown(65));

  view.window()->window().hide();
  host.SyncStreamWindow(view);
  EXPECT_FALSE(view.window_shown);
  EXPECT_FALSE(view.session().window_wanted.load());
  EXPECT_FALSE(host.FocusState().keyboard_focus_active);
  EXPECT_FALSE(host.RemoteKeyDown(65)) << "the close let go of the key";

  view.session().window_wanted = true;
  host.SyncStreamWindow(view);
  EXPECT_TRUE(view.session().window_wanted.load()) << "one close for one hide";
}

// A trust gate that lets every controller in and takes no trust messages.
class OpenTrust : public runtime::ControllerTrust {
 public:
  bool BeginControllerTrust(const std::string&, const PeerEventHandler*) override { return true; }
  void ForgetControllerTrust(const std::string&, const PeerEventHandler*) override {}
  void ForgetHandler(const PeerEventHandler*) override {}
  bool PassesTrustedDevicesOnly(const std::string&) override { return true; }
  bool HandleTrustMessage(const std::string&, const PeerEventHandler*, const char*, size_t) override { return false; }
};

// The session's side of a host's unlock exchange, and what the window submits.
class UnlockTrust final : public OpenTrust {
 public:
  void SubmitUnlock(const std::string& remote_id, std::shared_ptr<std::string>& password, bool) override {
    std::lock_guard lock(mutex);
    submitted.push_back(remote_id + " " + (password ? *password : std::string()));
    std::lock_guard unlock_lock(session->unlock_mutex);
    session->unlock.state = kUnlockSubmitted;
  }
  std::shared_ptr<ControllerSession> UnlockSession(const std::string& remote_id) override {
    return remote_id == session->remote_id ? session : nullptr;
  }
  std::vector<std::string> Submitted() {
    std::lock_guard lock(mutex);
    return submitted;
  }

  std::shared_ptr<testing::FakeControllerSession> session = std::make_shared<testing::FakeControllerSession>(nullptr);
  std::mutex mutex;
  std::vector<std::string> submitted;
};

// Names each record's unlock account after its key.
class UnlockAccounts final : public runtime::Thumbnail {
 public:
  std::string UnlockHistoryAccount(const std::string& key) override { return "unlock-history/" + key; }
};

class OneSavedPassword final : public UnlockPasswordStore {
 public:
  OneSavedPassword(std::string password, bool unconfirmed, bool can_save)
      : password_(password), unconfirmed_(unconfirmed), can_save_(can_save) {}
  std::shared_ptr<unlock::SavedPassword> LoadSavedPassword(const std::string& history_account,
                                                           const std::string&) override {
    asked_for = history_account;
    if (password_.empty()) return nullptr;
    auto record = std::make_shared<unlock::SavedPassword>();
    record->password.assign(password_.begin(), password_.end());
    record->direct = unconfirmed_;
    return record;
  }
  bool UpdateSavedPassword(const unlock::SavedPassword&, bool, const std::vector<uint8_t>*) override { return true; }
  bool CanSave() override { return can_save_; }
  std::string asked_for;

 private:
  std::string password_;
  bool unconfirmed_;
  bool can_save_;
};

// A locked Linux host offers the unlock exchange: the stream window's pass
// looks up the device's saved password, submits a confirmed one without
// asking and otherwise shows the prompt naming the account, with its
// remember row only while a keyring could keep the password.
TEST_F(UiStateTest, TheStreamWindowsPassAnswersALockedHostsUnlockOffer) {
  struct Case {
    std::string saved;
    bool unconfirmed;
    bool can_save;
    bool prompt;
    std::string submitted, account;
  };
  const Case cases[] = {
      {"", false, true, true, "", ""},
      {"", false, false, true, "", ""},
      {"saved-pw", false, true, false, "123456789 saved-pw", ""},
      {"saved-pw", true, true, true, "", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved + (c.unconfirmed ? " unconfirmed" : "") + (c.can_save ? " keyring" : " no keyring"));
    RuntimeServices services;
    auto trust = std::make_unique<UnlockTrust>();
    UnlockTrust& gate = *trust;
    services.trust = std::move(trust);
    services.recent_store = std::make_shared<UnlockAccounts>();
    MakeApplication(nullptr, std::move(services));
    ASSERT_TRUE(app_->InitializeUi());
    ApplicationStreamViews& host = *app_->stream_views_host();
    auto store = std::make_shared<OneSavedPassword>(c.saved, c.unconfirmed, c.can_save);
    host.SetUnlockPasswordStore(store);
    gate.session->remote_id = "123456789";
    {
      std::lock_guard lock(gate.session->unlock_mutex);
      gate.session->unlock.state = kUnlockOfferReceived;
      gate.session->unlock.offer.nonce = "offer-1";
      gate.session->unlock.offer.account = "linux:host-7:alice";
      gate.session->unlock.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    }
    GuiApplication::StreamView& view = AddStreamView("123456789");
    host.InitializeStreamWindow(view);
    const auto settled = [&] {
      host.SyncStreamWindow(view);
      std::lock_guard lock(gate.session->unlock_mutex);
      return gate.session->unlock.state >= kUnlockReadyToSubmit;
    };
    ASSERT_TRUE(testing::WaitUntil(std::chrono::seconds(10), settled));
    host.SyncStreamWindow(view);
    EXPECT_EQ(store->asked_for, "unlock-history/123456789");
    EXPECT_EQ(view.window()->get_unlock_prompt_visible(), c.prompt);
    EXPECT_EQ(view.window()->get_platform_is_mac(), c.prompt && c.can_save);
    EXPECT_EQ(view.window()->get_unlock_account_name(), c.account);
    if (c.prompt) {
      EXPECT_FALSE(view.window()->get_unlock_title().empty());
    }
    EXPECT_EQ(gate.Submitted(), c.submitted.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.submitted});
    app_.reset();
  }
}

// A trust store holding one unnamed controller.
class OneTrustedDevice final : public OpenTrust {
 public:
  bool HasTrustStore() const override { return true; }
  std::vector<runtime::TrustedDeviceInfo> TrustedDeviceList() const override {
    return {{std::string(64, 'a'), "", "C-123456789"}};
  }
};

// The trusted devices panel names a device without a name by its short ID.
TEST_F(UiStateTest, AnUnnamedTrustedDeviceIsListedByItsShortId) {
  RuntimeServices services;
  services.trust = std::make_unique<OneTrustedDevice>();
  MakeApplication(nullptr, std::move(services));
  ASSERT_TRUE(app_->InitializeUi());
  ui::MainWindow& w = *app_->ui_state()->main_window;
  w.set_trusted_devices_panel_open(true);
  app_->Tick();
  const std::vector<ui::TrustedDeviceEntry> rows = w.get_trusted_devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::string(rows[0].name), "123456789");
  EXPECT_EQ(std::string(rows[0].remote_id), "123456789");
}

// The desktop's chooser as the test answers it.
class RecordingChooser final : public FileDialogRunner {
 public:
  class Panel final : public FileDialogPanel {
   public:
    explicit Panel(RecordingChooser& owner) : owner_(owner) {}
    void Begin(const Options& options, std::function<void(bool, std::string)> done) override {
      owner_.titles.push_back(options.title);
      owner_.answer = std::move(done);
    }
    void Cancel() override {}

   private:
    RecordingChooser& owner_;
  };
  std::unique_ptr<FileDialogPanel> CreatePanel() override { return std::make_unique<Panel>(*this); }
  std::vector<std::string> titles;
  std::function<void(bool, std::string)> answer;
};

// A file to send is chosen in one chooser at a time: a second request while
// it is open is answered at once as cancelled, the chosen path reaches the
// first, and once the program is quitting nothing opens and every request
// is answered once, as cancelled.
TEST_F(UiStateTest, OneFileChooserAtATimeAndNoneWhileQuitting) {
  ASSERT_TRUE(app_->InitializeUi());
  MainWindowController& windows = *app_->main_controller();
  auto runner = std::make_unique<RecordingChooser>();
  RecordingChooser& chooser = *runner;
  windows.SetFileDialogRunner(std::move(runner));
  const auto drain = [&] {
    while (!loop_->posted.empty()) {
      auto f = std::move(loop_->posted.front());
      loop_->posted.pop_front();
      f();
    }
  };
  std::vector<std::string> answers;
  windows.OpenFileDialog("Select File to Send", [&](const std::string& path) { answers.push_back("first " + path); });
  windows.OpenFileDialog("again", [&](const std::string& path) { answers.push_back("second " + path); });
  EXPECT_EQ(answers, std::vector<std::string>{"second "});
  drain();
  ASSERT_EQ(chooser.titles, std::vector<std::string>{"Select File to Send"});
  ASSERT_TRUE(chooser.answer);
  chooser.answer(true, "/home/user/report.pdf");
  drain();
  EXPECT_EQ(answers, (std::vector<std::string>{"second ", "first /home/user/report.pdf"}));
  EXPECT_FALSE(app_->ui_state()->file_dialog_open);

  windows.OpenFileDialog("cancelled", [&](const std::string& path) { answers.push_back("third " + path); });
  drain();
  ASSERT_TRUE(chooser.answer);
  chooser.answer(false, "");
  drain();
  EXPECT_EQ(answers.back(), "third ");

  windows.OpenFileDialog("open at the quit", [&](const std::string& path) { answers.push_back("fourth " + path); });
  drain();
  ASSERT_TRUE(chooser.answer);
  app_->RequestQuit();
  chooser.answer(true, "/home/user/notes.txt");
  drain();
  windows.OpenFileDialog("late", [&](const std::string& path) { answers.push_back("late " + path); });
  drain();
  EXPECT_EQ(chooser.titles.size(), 3u);
  EXPECT_EQ(answers, (std::vector<std::string>{"second ", "first /home/user/report.pdf", "third ", "fourth ", "late "}));
}

TEST_F(UiStateTest, TheEffectiveLanguageFollowsTheSystemAndFallsBackToEnglish) {
  const struct {
    int32_t setting;
    int32_t effective;
  } rows[] = {
      {kLanguageSimplifiedChinese, kLanguageSimplifiedChinese},
      {kLanguageGerman, kLanguageGerman},
      {kLanguageHebrew, kLanguageHebrew},
      {kFollowSystemLanguage, DetectSystemLanguage()},
      {13, kLanguageEnglish},
      {40, kLanguageEnglish},
  };
  for (const auto& row : rows) EXPECT_EQ(GuiApplication::EffectiveLanguage(row.setting), row.effective) << row.setting;
}

// Each tick's language pass rewrites every window, the open stream window,
// its display window and a file browser included, only when the effective
// language differs from the one applied last.
TEST_F(UiStateTest, TheTickRewritesEveryWindowOnlyWhenTheLanguageChanges) {
  MakeApplication(std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini"));
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  ConfigCenter& config = *app_->Config();
  const int32_t system = ResolveLanguage(kFollowSystemLanguage);
  const int32_t other = system == kLanguageGerman ? kLanguageFrench : kLanguageGerman;
  ui.file_browser_windows["123456789"] = testing::OpenStandInFileBrowser("123456789", system);
  const std::string browser = LastCreatedWindow();

  const auto all_windows_in = [](int32_t language, const std::string& stream, const std::string& display,
                                 const std::string& browser_window) {
    const std::string settings = LocalizeText("settings", language);
    return Entries{
        "window 0 release notes",
        "window 0 settings page in " + std::to_string(language),
        "window 1 settings page in " + std::to_string(language),
        "window 0 controlled banner",
        "window 0 stream texts: " + settings,
        "window 1 stream texts: " + settings,
        stream + " stream texts: " + settings,
        display + " stream texts: " + settings,
        browser_window + " buttons: " + LookupTranslation("发送到本机", language),
    };
  };
  const struct {
    const char* name;
    std::function<void()> change;
    std::optional<int32_t> applied;  // none: nothing rewritten
  } steps[] = {
      {"language as built", [] {}, std::nullopt},
      {"another language", [&] { ASSERT_EQ(config.SetLanguage(other), 0); }, other},
      {"the same again", [] {}, std::nullopt},
      {"applied index cleared", [&] { ui.applied_language = -1; }, other},
      {"follow the system", [&] { ASSERT_EQ(config.SetLanguage(kFollowSystemLanguage), 0); }, system},
      {"the system again", [] {}, std::nullopt},
  };
  int32_t applied = system;
  ASSERT_EQ(ui.applied_language, applied) << "applied when the UI was built";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The tick drops a view of a session the runtime does not know after
    // its language pass, so each step opens one.
    GuiApplication::StreamView& view = AddStreamView("123456789");
    const std::string stream = LastCreatedWindow();
    view.display_windows[1].window = ui::DisplayWindow::create();
    const std::string display = LastCreatedWindow();
    step.change();
    log_->Clear();
    app_->Tick();
    EXPECT_EQ(LanguageEntries(), step.applied ? all_windows_in(*step.applied, stream, display, browser) : Entries{});
    if (step.applied) applied = *step.applied;
    EXPECT_EQ(ui.applied_language, applied);
  }
  EXPECT_EQ(ui.main_window->get_about_release_notes(),
            ReleaseNotesOf(*GetAboutDocument(), GuiApplication::LanguageOptions()[system].code));
}

TEST_F(UiStateTest, AutostartHidesIntoTheStatusItemOrShowsTheWindow) {
  struct Row {
    const char* name;
    bool autostart;
    bool tray;
    std::deque<bool> answers;
    bool otherwise;
    int64_t retry_window_ns;  // how long the hide is retried
    bool shown;
  } rows[] = {
      {"plain start", false, true, {}, true, 30'000'000'000, true},
      {"autostart without status item", true, false, {}, true, 30'000'000'000, true},
      {"autostart hidden", true, true, {true}, true, 30'000'000'000, false},
      {"first hide fails, the retry hides", true, true, {false}, true, 30'000'000'000, false},
      {"hide keeps failing past the retry window", true, true, {}, false, 1, true},
      {"hide fails with no retry window", true, true, {}, false, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_->Clear();
    SetUp();
    if (row.tray) handlers_->GiveStatusItem(row.answers, row.otherwise);
    handlers_->after_tray = [&](GuiApplication& app) {
      app.ui_state()->hide_retry_window_ns = row.retry_window_ns;
      app.ui_state()->hide_retry_interval_ns = 0;
    };
    ASSERT_EQ(RunFor(row.autostart, 4), 0);
    // This run's windows are the first two it created.
    const Entries all = log_->Entries();
    ASSERT_GE(all.size(), 2u);
    const std::string main = all[0].substr(std::string("create ").size());
    const std::string hub = all[1].substr(std::string("create ").size());
    EXPECT_EQ(log_->Contains("show " + main), row.shown);
    EXPECT_FALSE(log_->Contains("show " + hub)) << "the hub window opens only on request";
  }
}

TEST_F(UiStateTest, TickIntervalIsFastWhileAnythingIsShownOrActive) {
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  struct Row {
    const char* name;
    std::function<void()> apply;
    std::chrono::milliseconds interval;
  } rows[] = {
      {"nothing shown", [] {}, 100ms},
      {"main window shown", [&] { ui.main_window->show(); }, 16ms},
      {"main window minimised", [&] { ui.main_window->show(); ui.main_window->window().set_minimized(true); }, 100ms},
      {"hub window shown", [&] { ui.hub_window->show(); }, 16ms},
      {"hub window minimised", [&] { ui.hub_window->show(); ui.hub_window->window().set_minimized(true); }, 100ms},
      {"a file browser window", [&] { ui.file_browser_windows["123456789"]; }, 16ms},
      {"a file transfer notice", [&] { ui.transfer_notices[7]; }, 16ms},
      {"a hidden stream view", [&] { AddStreamView("123456789"); }, 16ms},
      // Not logged in: the refused connect leaves its message for the main window.
      {"a credential error waiting", [&] { app_->ConnectTo("123456789", "secret", false, false, false); }, 16ms},
      {"a session clean-up pending",
       [&] {
         auto session = std::make_shared<gui_detail::RemoteSession>();
         session->remote_id = "123456789";
         app_->CloseRemoteSession(session);
       },
       16ms},
      {"a peer close queued", [&] { app_->QueueIdPeerClose(nullptr, nullptr, "123456789"); }, 16ms},
      {"quitting", [&] { app_->RequestQuit(); }, 16ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.apply();
    EXPECT_EQ(app_->TickInterval(), row.interval);
    for (const auto& w : {ui.main_window, ui.hub_window}) {
      w->hide();
      w->window().set_minimized(false);
    }
    ui.file_browser_windows.clear();
    ui.transfer_notices.clear();
    ui.stream_views.clear();
    app_->WaitForSessionCleanup();
    app_->TakeError();
  }
}

TEST_F(UiStateTest, TheTickTimerIsReArmedOnlyWhenTheIntervalChanges) {
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  EXPECT_EQ(ui.tick_timer.id, 0u) << "not started before the first update";
  app_->UpdateTickTimer();
  ASSERT_NE(ui.tick_timer.id, 0u);
  ASSERT_EQ(loop_->timers.size(), 1u);
  struct Step {
    const char* name;
    std::function<void()> apply;
    std::chrono::milliseconds interval;
    int restarts;
  } steps[] = {
      {"idle again", [] {}, 100ms, 0},
      {"main window shown", [&] { ui.main_window->show(); }, 16ms, 1},
      {"still shown", [] {}, 16ms, 1},
      {"hub shown as well", [&] { ui.hub_window->show(); }, 16ms, 1},
      {"both hidden", [&] { ui.main_window->hide(); ui.hub_window->hide(); }, 100ms, 2},
      {"still hidden", [] {}, 100ms, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply();
    app_->UpdateTickTimer();
    EXPECT_EQ(loop_->timers.at(ui.tick_timer.id).interval, step.interval);
    EXPECT_EQ(loop_->restarts, step.restarts);
  }
}

// With a stream window open the toolkit's events are pumped often only
// while the display is in use or pictures the toolkit draws come, and calm
// 100 ms after the last of them: a key pressed on the display (as a device
// sends it) makes the pump fast again. Pictures the video window's renderer
// takes leave the pump calm.
TEST_F(UiStateTest, AStreamWindowsEventsArePumpedOftenOnlyWhileItsDisplayIsUsedOrPicturesCome) {
  testing::XvfbServer x;
  std::string error;
  ASSERT_TRUE(x.Start(testing::XvfbServer::Screen(640, 480), &error)) << error;
  testing::ScopedEnv display("DISPLAY", x.display());
  ASSERT_TRUE(app_->InitializeUi());
  EXPECT_FALSE(app_->UiEventsFast()) << "no stream window";
  GuiApplication::StreamView& view = AddStreamView("123456789");
  EXPECT_FALSE(app_->UiEventsFast()) << "nobody uses the display and no picture came";
  const auto calm = [&] { return ::brennvale::testing::WaitUntil(5s, [&] { return !app_->UiEventsFast(); }); };
  // A picture arrives, as the decode thread records it.
  const auto picture = [&](bool in_renderer) {
    std::lock_guard lock(view.session().video_mutex);
    view.session().latest_frame_in_renderer = in_renderer;
    ++view.session().frames_received;
  };
  picture(false);
  EXPECT_TRUE(app_->UiEventsFast()) << "a picture came";
  ASSERT_TRUE(calm());
  picture(true);
  EXPECT_FALSE(app_->UiEventsFast()) << "a picture the renderer took came";
  picture(false);
  EXPECT_TRUE(app_->UiEventsFast()) << "the toolkit draws the pictures again";
  ASSERT_TRUE(calm());

  // xdotool sends its keys through XTest, as a device.
  ASSERT_EQ(testing::RunCommand({"xdotool", "key", "shift"}), 0);
  EXPECT_TRUE(::brennvale::testing::WaitUntil(5s, [&] { return app_->UiEventsFast(); })) << "a key was pressed";
  EXPECT_TRUE(calm());
  app_->ui_state()->stream_views.clear();
}

TEST_F(UiStateTest, AFreshStateStartsEmptyAndOnlyTheHubIsInLarvionMode) {
  std::unique_ptr<GuiApplication::UiState> bare = app_->CreateUiState();
  EXPECT_EQ(bare->tick_timer.id, 0u);
  EXPECT_EQ(bare->keyboard_focus_display, -1);
  EXPECT_EQ(bare->held_inputs.display, -1);
  EXPECT_EQ(bare->announcement_generation, -1);
  EXPECT_EQ(bare->main_window_setup_attempts, 30);
  EXPECT_EQ(bare->settings_index, -1);
  EXPECT_EQ(bare->hide_retry_window_ns, 30'000'000'000);
  EXPECT_EQ(bare->hide_retry_interval_ns, 1'000'000'000);
  EXPECT_EQ(bare->workspace.page_size, 6);
  EXPECT_EQ(bare->workspace.stream_settings.bandwidth, 20);
  ASSERT_NE(bare->file_dialog_token, nullptr);
  EXPECT_EQ(*bare->file_dialog_token, 0);
  EXPECT_EQ(bare->recent_connections_model->RowCount(), 0u);
  EXPECT_EQ(log_->Entries(), (Entries{"create window 0", "create window 1"})) << "the state sets no property";
  bare.reset();

  log_->Clear();
  ASSERT_TRUE(app_->InitializeUi());
  const GuiApplication::UiState& ui = *app_->ui_state();
  EXPECT_FALSE(ui.main_window->get_larvion_mode());
  EXPECT_TRUE(ui.hub_window->get_larvion_mode());
  EXPECT_EQ(log_->Entries().at(0), "create window 2") << "the main window is created first";
  EXPECT_EQ(log_->Entries().at(1), "create window 3");
  // Both windows show the one release-note model.
  const ui::Value main_notes = ui.main_window->backend().GetProperty("", "release_note_blocks");
  const ui::Value hub_notes = ui.hub_window->backend().GetProperty("", "release_note_blocks");
  EXPECT_EQ(main_notes.model, ui.release_notes_model);
  EXPECT_EQ(hub_notes.model, ui.release_notes_model);
  EXPECT_EQ(ui.main_window->backend().GetProperty("", "controllers").model, ui.controllers_model);
  EXPECT_EQ(ui.hub_window->backend().GetProperty("", "gallery_tiles").model, ui.gallery_tiles_model);
  // First properties: both windows name the server the version check asks;
  // only the main window gets the connection mode and the renderer text,
  // which names the renderer once a stream window made one (none yet).
  for (const auto& window : {ui.main_window, ui.hub_window})
    EXPECT_EQ(std::string(window->get_update_server_host()), DefaultVersionHost().host);
  EXPECT_EQ(std::string(ui.main_window->get_renderer_info_text()), "X11");
  EXPECT_TRUE(ui.main_window->backend().GetProperty("", "ip_connection_mode").kind == ui::Value::Kind::kBool);
  EXPECT_FALSE(ui.hub_window->backend().GetProperty("", "renderer_info_text").kind == ui::Value::Kind::kString);
}

// A second initialisation stores the new state first, then releases the
// old one in order: the status item, then a running export (which it
// waits for), then the hub and the main window. A file panel completing
// afterwards finds its token expired.
TEST_F(UiStateTest, ReplacingTheStateReleasesTheOldOneInOrder) {
  handlers_->GiveStatusItem({}, true);
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& old = *app_->ui_state();
  std::weak_ptr<int> completion_token = old.file_dialog_token;
  std::atomic<bool> release_begun{false};
  old.diagnostics_export = std::async(std::launch::async, [&] {
    // Finishes only once the release has begun, so the wait is what the
    // order shows.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!release_begun.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    log_->Add("export finished");
    return feedback::ExportResult::Exported;
  });
  std::thread watcher([&] {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!log_->Contains("tray released") && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    release_begun = true;
  });
  log_->Clear();
  ASSERT_TRUE(app_->InitializeUi());
  watcher.join();
  const Entries all = log_->Entries();
  const auto at = [&](const std::string& e) { return std::find(all.begin(), all.end(), e) - all.begin(); };
  EXPECT_LT(at("create window 3"), at("tray released")) << "the new state exists before the old one goes";
  EXPECT_LT(at("tray released"), at("export finished"));
  EXPECT_LT(at("export finished"), at("release window 1"));
  EXPECT_LT(at("release window 1"), at("release window 0"));
  EXPECT_LT(at("release window 0"), static_cast<std::ptrdiff_t>(all.size()));
  EXPECT_FALSE(log_->Contains("release window 2"));
  bool completed = false;
  if (auto token = completion_token.lock()) completed = true;
  EXPECT_FALSE(completed) << "a completion after the replacement does nothing";
  EXPECT_FALSE(app_->ui_state()->file_dialog_token == nullptr);
}

TEST_F(UiStateTest, WindowsThatCannotBeCreatedEndTheRunWithFailure) {
  windows_.factory().FailCreation();
  EXPECT_EQ(app_->Run(false), -1);
  EXPECT_EQ(app_->ui_state(), nullptr);
  EXPECT_FALSE(log_->Contains("LoadHistoryWorkspace"));
}

TEST_F(UiStateTest, ConfiguredBackendNames) {
  EXPECT_STREQ(GuiApplication::SlintBackendName(0), "winit-skia") << "auto";
  EXPECT_STREQ(GuiApplication::SlintBackendName(1), "winit-skia");
  EXPECT_STREQ(GuiApplication::SlintBackendName(2), "winit-software");
  EXPECT_STREQ(GuiApplication::SlintBackendName(7), "winit-skia");
}

// Start-up loads the workspace of the current server's history; the copy in
// the cache folder gives only the stream settings.
class WorkspaceLoadingHandlers : public testing::RecordingUiHandlers {
 public:
  using RecordingUiHandlers::RecordingUiHandlers;
  void LoadHistoryWorkspace(GuiApplication& app) override { app.LoadHistoryWorkspace(); }
};

// The settings of one server's history folder.
class HistorySettings : public runtime::SettingsManager {
 public:
  explicit HistorySettings(fs::path directory) : directory_(std::move(directory)) {}
  std::filesystem::path HistoryDirectory() override { return directory_; }

 private:
  fs::path directory_;
};

// After an upgrade the notes are asked for at start and shown by the tick
// once the main window shows with its home page idle, and neither a file
// chooser nor a session needs the person.
TEST_F(UiStateTest, ANewVersionsReleaseNotesWaitForAShownIdleMainWindow) {
  auto config = std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini");
  ASSERT_EQ(config->SetLastPresentedRelease("0.0.1"), 0);
  MakeApplication(std::move(config));
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  ui::MainWindow& main = *ui.main_window;
  ASSERT_TRUE(main.get_release_notes_requested());
  main.backend().SetProperty("", "release_notes_may_show", ui::Value::Bool(true));
  app_->Tick();
  EXPECT_FALSE(main.get_release_notes_visible()) << "the main window is not shown yet";
  main.show();
  ui.file_dialog_open = true;
  app_->Tick();
  EXPECT_FALSE(main.get_release_notes_visible()) << "a file chooser is open";
  ui.file_dialog_open = false;
  app_->Tick();
  EXPECT_TRUE(main.get_release_notes_visible());
  EXPECT_FALSE(main.get_release_notes_requested());
  EXPECT_EQ(app_->Config()->GetLastPresentedRelease(), BV_PRODUCT_VERSION);

  // The next start has nothing new.
  auto again = std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini");
  again->Load();
  MakeApplication(std::move(again));
  ASSERT_TRUE(app_->InitializeUi());
  EXPECT_FALSE(app_->ui_state()->main_window->get_release_notes_requested());
}

// A history that another signalling server's replaces when asked.
class SwitchingHistorySettings : public runtime::SettingsManager {
 public:
  explicit SwitchingHistorySettings(fs::path directory) : directory_(std::move(directory)) {}
  std::filesystem::path HistoryDirectory() override { return directory_; }
  bool InitializeHistory() override { return std::exchange(switched_, false); }
  void Switch(fs::path directory) {
    directory_ = std::move(directory);
    switched_ = true;
  }

 private:
  fs::path directory_;
  bool switched_ = false;
};

// Another server's history: nothing the gallery or the home page held of
// the last one stays, and that history's workspace comes in.
TEST_F(UiStateTest, AnotherServersHistoryLeavesNothingOfTheLastOne) {
  const fs::path first = temp_.Path() / "first", second = temp_.Path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  std::ofstream(second / "larvion.json") << R"({"version":2,"members":[{"id":"222222222"}],"wall_ids":["222222222"]})";
  auto history = std::make_unique<SwitchingHistorySettings>(first);
  SwitchingHistorySettings& settings = *history;
  RuntimeServices services;
  services.settings = std::move(history);
  MakeApplication(std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini"),
                  std::move(services));
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  MainWindowController& windows = *app_->main_window_controller();
  std::vector<std::string> resets;
  for (const auto& [window, name] : {std::pair{ui.main_window, "main"}, std::pair{ui.hub_window, "hub"}}) {
    for (const char* function : {"reset_home_page", "reset_larvion_panels"}) {
      static_cast<ui::MemoryBackend&>(window->backend())
          .SetHandler("", function, [&resets, name, function](std::span<const ui::Value>) {
            resets.push_back(std::string(name) + " " + function);
            return ui::Value{};
          });
    }
  }
  AddToWall(ui.workspace, "100000001", "A");
  PendingGalleryAction request;
  request.key = "100000001";
  request.action = "connect";
  request.password = "secret";
  windows.hub_requests().Add(std::move(request));
  windows.hub_requests().connect_target = "100000001";
  windows.hub_requests().password_prompt_device = "100000001";
  windows.gallery().SetFocusedMember("100000001");
  windows.gallery().dismissed().insert("100000001");
  ui.hub_window->set_larvion_group_index(2);

  settings.Switch(second);
  windows.settings_page().ApplySettingsFromConfig(false);
  EXPECT_TRUE(windows.hub_requests().requests().empty());
  EXPECT_EQ(windows.hub_requests().connect_target, "");
  EXPECT_EQ(windows.hub_requests().password_prompt_device, "");
  EXPECT_EQ(windows.gallery().focused_member(), "");
  EXPECT_TRUE(windows.gallery().dismissed().empty());
  EXPECT_EQ(ui.hub_window->get_larvion_group_index(), 0);
  EXPECT_EQ(resets, (std::vector<std::string>{"main reset_home_page", "main reset_larvion_panels", "hub reset_home_page",
                                              "hub reset_larvion_panels"}));
  EXPECT_EQ(ui.workspace_path, (second / "larvion.json").string());
  EXPECT_EQ(ui.workspace.members, (std::vector<LarvionMember>{{"222222222", ""}}));

  // The same server again touches none of it.
  resets.clear();
  ui.hub_window->set_larvion_group_index(1);
  windows.settings_page().ApplySettingsFromConfig(false);
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(ui.hub_window->get_larvion_group_index(), 1);
}

// A reconnect queued behind a session's clean-up is forgotten with the
// hosting peer, for another server's history and for new connection
// settings alike: the clean-up's end connects nothing through the new peer.
TEST_F(UiStateTest, ResettingTheHostingPeerForgetsTheQueuedReconnects) {
  const fs::path first = temp_.Path() / "first", second = temp_.Path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  struct Row {
    const char* name;
    bool another_server;
  } rows[] = {{"another server's history", true}, {"new connection settings, nothing active", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini");
    ASSERT_EQ(config->SetSignalServer("wss://127.0.0.1:1", ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(config->SetEnableSelfHosted(true), 0);
    auto history = std::make_unique<SwitchingHistorySettings>(first);
    SwitchingHistorySettings& settings = *history;
    RuntimeServices services;
    services.settings = std::move(history);
    MakeApplication(std::move(config), std::move(services));
    ASSERT_TRUE(app_->InitializeUi());
    ASSERT_EQ(app_->CreateConnectionPeer(), 0);
    ASSERT_EQ(app_->ConnectTo("123456789", "abcdef", false, true, false), 0);
    const std::shared_ptr<gui_detail::RemoteSession> closed = app_->FindRemoteSession("123456789");
    ASSERT_TRUE(closed);
    app_->CloseRemoteSession(closed);
    ASSERT_EQ(app_->ConnectTo("123456789", "zyxwvu", false, true, false), 0);
    ASSERT_EQ(app_->PendingConnectDevices(), std::vector<std::string>{"123456789"});

    SettingsPage& page = app_->main_window_controller()->settings_page();
    if (row.another_server) {
      settings.Switch(second);
      page.ApplySettingsFromConfig(false);
    } else {
      ASSERT_FALSE(app_->HasActiveSessions());
      page.ApplySettingsFromConfig(true);
    }
    EXPECT_TRUE(app_->PendingConnectDevices().empty());
    // A replayed connect would ask for presence, which fails here with a text.
    ASSERT_TRUE(testing::WaitUntil(10s, [&] {
      app_->HandleSessionCleanup();
      return !app_->CleanupPending("123456789");
    }));
    EXPECT_EQ(app_->ErrorText(), "");
    EXPECT_EQ(app_->FindRemoteSession("123456789"), closed);
    app_->BeginShutdown();
    ASSERT_TRUE(testing::WaitUntil(10s, [&] { return app_->ShutdownDrained(); }));
  }
}

// The user's aliases by record key; without one, the name given, as the
// store's default text does.
class AliasSettings final : public runtime::SettingsManager {
 public:
  std::string AliasFor(const std::string& remote_id, const std::string& host_name, const std::string&,
                       const std::string&, int32_t) override {
    if (auto it = aliases.find(remote_id); it != aliases.end()) return it->second;
    return host_name.empty() || host_name == "unknown" ? remote_id : host_name;
  }
  std::map<std::string, std::string> aliases;
};

// One recent connection, to "Desk".
class DeskRecord final : public runtime::Thumbnail {
 public:
  bool LoadRecords(std::vector<runtime::RecentRecord>& records) override {
    runtime::RecentRecord desk;
    desk.remote_id = "123456789";
    desk.host_name = "Desk";
    records = {desk};
    return true;
  }
};

// A device's alias is looked up under its member key, not the session's
// trust key; without a name of its own it takes its record's, and a
// controller keeps the name it reported while it is not active.
TEST_F(UiStateTest, ADevicesAliasIsTheUsersUnderItsMemberKeyElseItsName) {
  auto config = std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini");
  ASSERT_EQ(config->SetSignalServer("wss://127.0.0.1:1", ConfigCenter::kDefaultSignalServerPort), 0);
  ASSERT_EQ(config->SetEnableSelfHosted(true), 0);
  auto alias_settings = std::make_unique<AliasSettings>();
  AliasSettings& settings = *alias_settings;
  RuntimeServices services;
  services.settings = std::move(alias_settings);
  services.recent_store = std::make_shared<DeskRecord>();
  services.trust = std::make_unique<OpenTrust>();
  MakeApplication(std::move(config), std::move(services));
  ASSERT_TRUE(app_->InitializeUi());
  app_->ReloadRecentConnections();
  ASSERT_EQ(app_->CreateConnectionPeer(), 0);
  ASSERT_EQ(app_->ConnectTo("123456789", "abcdef", false, true, false), 0);
  const std::shared_ptr<gui_detail::RemoteSession> session = app_->FindRemoteSession("123456789");
  ASSERT_TRUE(session);
  ASSERT_NE(session->device_key, "123456789");

  // A controller still connecting that has told its name.
  auto controller = std::make_shared<PeerEventHandler>(app_.get(), nullptr);
  const std::string peer = "C-555666777", label = "control_data";
  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(0), peer.data(), peer.size(), controller.get());
  const std::string info = SerializeRemoteAction(MakeHostInfoAction("Lab PC", {}, true, "1.7.9", 3));
  OnReceiveDataBuffer(info.data(), info.size(), peer.data(), peer.size(), label.data(), label.size(),
                      controller.get());
  ASSERT_TRUE(app_->ActiveControllerNames().empty());

  struct Row {
    const char* name;
    std::string key, alias, host_name, expected;
  } rows[] = {
      {"a session with an alias", "123456789", "Office", "host-1", "Office"},
      {"a session without one", "123456789", "", "host-1", "host-1"},
      {"a session named unknown", "123456789", "", "unknown", "Desk"},
      {"a controller not active", peer, "", "", "Lab PC"},
      {"a controller with an alias", peer, "Bench", "", "Bench"},
      {"a device known by its ID only", "987654321", "", "", ""},
  };
  MainWindowController& windows = *app_->main_window_controller();
  for (const Row& r : rows) {
    settings.aliases.clear();
    if (!r.alias.empty()) settings.aliases[r.key] = r.alias;
    {
      std::lock_guard lock(session->host_info_lock);
      session->host_name = r.host_name;
    }
    EXPECT_EQ(windows.DeviceAliasFor(r.key), r.expected) << r.name;
  }
  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(3), peer.data(), peer.size(), controller.get());
  app_->BeginShutdown();
  ASSERT_TRUE(testing::WaitUntil(10s, [&] { return app_->ShutdownDrained(); }));
}

TEST_F(UiStateTest, StartUpLoadsTheHistoryWorkspaceWithTheCachedStreamSettings) {
  const fs::path history = temp_.Path() / "history" / "larvion.json";
  const fs::path cached = temp_.Path() / ".cache" / "Tolvaren" / "larvion.json";
  fs::create_directories(history.parent_path());
  auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string history_text =
      R"({"version":2,"members":[{"id":"123456789","group":"办公室"},{"id":"987654321"}],)"
      R"("wall_ids":["123456789"],"stream_settings":{"resolution":2,"frame_rate":30,"bandwidth_mbps":50}})";
  write(history, history_text);
  write(cached, R"({"version":2,"members":[{"id":"555555555"}],"wall_ids":["555555555"],)"
                R"("stream_settings":{"resolution":3,"frame_rate":60,"bandwidth_mbps":10}})");

  RuntimeServices services;
  services.settings = std::make_unique<HistorySettings>(history.parent_path());
  MakeApplication(nullptr, std::move(services));
  auto loading = std::make_unique<WorkspaceLoadingHandlers>(log_);
  bool checked = false;
  loading->after_tray = [&](GuiApplication& app) {
    checked = true;
    GuiApplication::UiState& ui = *app.ui_state();
    ASSERT_EQ(app.CacheDirectory() / "larvion.json", cached);
    EXPECT_EQ(ui.workspace_path, history.string());
    EXPECT_EQ(ui.workspace.members, (std::vector<LarvionMember>{{"123456789", "办公室"}, {"987654321", ""}}));
    EXPECT_EQ(ui.workspace.groups, std::vector<std::string>{"办公室"});
    EXPECT_EQ(ui.workspace.wall, std::set<std::string>{"123456789"}) << "the cache copy's wall is not taken";
    EXPECT_EQ(ui.workspace.stream_settings, (LarvionStreamSettings{3, 60, 10}));

    struct Case {
      const char* name;
      std::optional<std::string> history;  // none: the file is missing
      std::optional<std::string> cached;
      size_t members;
      LarvionStreamSettings settings;
    };
    const std::vector<Case> cases = {
        {"no cache copy: the defaults", history_text, std::nullopt, 2, {0, 0, 20}},
        {"an unreadable cache copy: the history's", history_text, "{", 2, {2, 30, 50}},
        {"no history: an empty wall", std::nullopt, std::nullopt, 0, {0, 0, 20}},
        {"a malformed history is kept", R"({"version":3,"members":[]})", "{", 0, {0, 0, 20}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove(history);
      fs::remove(cached);
      if (c.history) write(history, *c.history);
      if (c.cached) write(cached, *c.cached);
      AddLarvionMember(ui.workspace, "111111111", "");
      ui.workspace.page_size = 4;
      app.LoadHistoryWorkspace();
      EXPECT_EQ(ui.workspace.members.size(), c.members);
      EXPECT_EQ(ui.workspace.page_size, 6) << "reset before the load";
      EXPECT_EQ(ui.workspace.stream_settings, c.settings);
      if (c.history) {
        EXPECT_EQ(read(history), *c.history) << "a load never writes";
      }
    }
  };
  app_->SetUiHandlers(std::move(loading));
  handlers_ = nullptr;
  ASSERT_EQ(RunFor(false, 1), 0);
  EXPECT_TRUE(checked);
}

// The home page offers the machine's addresses for the LAN listener, IPv6
// ones in brackets, and its choice follows the address the page shows.
TEST_F(UiStateTest, TheLanListenerIsOfferedTheMachinesAddresses) {
  ASSERT_TRUE(app_->InitializeUi());
  const std::vector<std::string> addresses = app_->LanInterfaceAddresses();
  app_->main_window_controller()->SyncDeviceList();
  ui::MainWindow& w = *app_->ui_state()->main_window;
  EXPECT_EQ(w.get_lan_interface_addresses(), addresses);
  const std::vector<std::string> labels = w.get_lan_interface_labels();
  ASSERT_EQ(labels.size(), addresses.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(labels[i], addresses[i].find(':') == std::string::npos ? addresses[i] : "[" + addresses[i] + "]");
  }
  if (addresses.empty()) {
    EXPECT_EQ(w.get_lan_interface_applied_index(), -1);
    return;
  }
  // Nothing listens yet: the page shows the first address, chosen.
  EXPECT_EQ(w.get_lan_listen_address(), addresses.front());
  EXPECT_EQ(w.get_lan_interface_applied_index(), 0);
  EXPECT_EQ(w.get_lan_interface_index(), 0);
  // The page shows another of them: the choice follows on the next tick.
  if (addresses.size() > 1) {
    w.set_lan_listen_address(addresses[1]);
    app_->main_window_controller()->SyncDeviceList();
    EXPECT_EQ(w.get_lan_interface_applied_index(), 1);
    EXPECT_EQ(w.get_lan_interface_index(), 1);
  }
}

// A cancelled or closed password prompt leaves the main window's ID field
// empty (the markup's own handler does it; here it is counted).
TEST_F(UiStateTest, AClosedPromptEmptiesTheMainWindowsIdField) {
  ASSERT_TRUE(app_->InitializeUi());
  int cleared = 0;
  app_->ui_state()->main_window->backend().SetHandler("", "clear_remote_id_input", [&](std::span<const ui::Value>) {
    ++cleared;
    return ui::Value{};
  });
  app_->stream_views_host()->RequestConnectFormReset();
  EXPECT_EQ(cleared, 1);
}

// The device password dialog of a recent connection's card: the password
// is checked by the record's kind and kept by the record store, and the
// dialog shows what went wrong.
TEST_F(UiStateTest, ARecentDevicesPasswordIsCheckedAndKeptFromThePasswordDialog) {
  struct PasswordRecords : runtime::Thumbnail {
    bool LoadRecords(std::vector<runtime::RecentRecord>& records) override {
      runtime::RecentRecord id, lan, incoming, mac;
      id.remote_id = "123456789";
      lan.remote_id = "lan-key";
      lan.address = "192.0.2.7";
      lan.is_lan = true;
      incoming.remote_id = "555666777";
      incoming.controller_id = "555666777";
      mac.remote_id = "222333444";
      mac.platform = 2;
      records = {id, lan, incoming, mac};
      return true;
    }
    int RememberPassword(const std::string& key, const std::string& password) override {
      kept.push_back(key + " " + password);
      return key == "lan-key" && password == "Unconf" ? 1 : 0;
    }
    std::vector<std::string> kept;
  };
  auto store = std::make_shared<PasswordRecords>();
  RuntimeServices services;
  services.recent_store = store;
  MakeApplication(nullptr, std::move(services));
  ASSERT_TRUE(app_->InitializeUi());
  app_->ReloadRecentConnections();
  app_->main_window_controller()->BindMainWindowCallbacks(0);
  ui::MainWindow& w = *app_->ui_state()->main_window;
  const int32_t language = app_->Config() ? app_->Config()->GetLanguage() : kFollowSystemLanguage;
  const auto text = [&](const char* source) { return LookupTranslation(source, language); };
  const std::string not_stored = text("无法保存密码，请检查系统凭据库后重试。");
  struct Case {
    std::string key;
    bool unlock;
    std::string password, answer;
  };
  const Case cases[] = {
      {"123456789", false, "ab12", ""},
      {"123456789", false, "abcdefg", text("请输入 1–6 位英文字母或数字密码")},
      {"123456789", false, "ab-1", text("请输入 1–6 位英文字母或数字密码")},
      {"lan-key", false, "ab12", text("访问密码必须为 6 位英文字母或数字，区分大小写。")},
      {"lan-key", false, "Ab12Cd", ""},
      {"lan-key", false, "Unconf", text("请先通过此域名连接并勾选「保存密码」，以确认设备身份。")},
      {"555666777", false, "ab12", not_stored},  // a controller's record, not a device of ours
      {"999999999", false, "ab12", not_stored},
      {"222333444", true, "login", not_stored},  // no login password for this platform
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.password);
    EXPECT_EQ(w.invoke_set_access_password(c.key, c.unlock, c.password), c.answer);
  }
  EXPECT_EQ(store->kept, (std::vector<std::string>{"123456789 ab12", "lan-key Ab12Cd", "lan-key Unconf"}));
}

TEST_F(UiStateTest, TheGalleryOpensPlacedOnceShowsItsWallAndClosesWithItsPanels) {
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  app_->main_window_controller()->BindMainWindowCallbacks(0);
  for (int i = 0; i < 7; ++i) AddToWall(ui.workspace, std::to_string(100000000 + i), i < 2 ? "A" : "");
  ui.hub_window->set_wall_columns(3);
  ui.hub_window->set_wall_rows(2);
  ASSERT_FALSE(ui.hub_window->window().is_visible());

  log_->Clear();
  ui.main_window->invoke_open_larvion_window();
  EXPECT_TRUE(ui.hub_window->window().is_visible());
  // Placed before it shows; the wall's length changed, so its model is new.
  EXPECT_EQ(log_->Entries(), (Entries{"PlaceMainWindow first 1", "show window 1", "window 1 binds gallery_tiles"}));
  EXPECT_EQ(ui.hub_window->get_wall_tile_count(), 7);
  EXPECT_EQ(ui.hub_window->get_wall_page_count(), 2);
  EXPECT_EQ(ui.hub_window->get_gallery_tiles().size(), 6u);
  EXPECT_EQ(ui.hub_window->get_gallery_tiles()[0].network_line, "A");
  EXPECT_EQ(ui.hub_window->get_larvion_group_options().size(), 2u);

  // The tick keeps the wall with the workspace and works the gallery's
  // requests off: a send to a device without a session ends with its job.
  AddToWall(ui.workspace, "200000000", "B");
  HubRequestQueue& requests = app_->main_window_controller()->hub_requests();
  requests.AddFile("200000000", "/tmp/report.txt", 9);
  ASSERT_EQ(requests.file_jobs().size(), 1u);
  app_->main_window_controller()->InvalidateGallery();
  app_->Tick();
  EXPECT_TRUE(requests.requests().empty());
  EXPECT_TRUE(requests.file_jobs().empty());
  EXPECT_EQ(ui.hub_window->get_wall_tile_count(), 8);
  EXPECT_EQ(ui.hub_window->get_larvion_group_options().size(), 3u);

  // Its panels go through the window's own reset.
  int panel_resets = 0;
  static_cast<ui::MemoryBackend&>(ui.hub_window->backend())
      .SetHandler("", "reset_larvion_panels", [&](std::span<const ui::Value>) {
        ++panel_resets;
        return ui::Value{};
      });
  ui.hub_window->set_delete_confirm_open(true);
  log_->Clear();
  ui.hub_window->invoke_close_window();
  EXPECT_FALSE(ui.hub_window->window().is_visible());
  EXPECT_EQ(panel_resets, 1);
  EXPECT_FALSE(ui.hub_window->get_delete_confirm_open());
  EXPECT_TRUE(log_->Contains("SyncSettingsUi 1"));
  EXPECT_TRUE(log_->Contains("SaveWindowGeometry"));

  // Shown again where it was: no second placement, nothing pending.
  ui.hub_window->window().set_minimized(true);
  log_->Clear();
  ui.main_window->invoke_open_larvion_window();
  EXPECT_TRUE(ui.hub_window->window().is_visible());
  EXPECT_FALSE(log_->Contains("PlaceMainWindow first 1"));
  EXPECT_FALSE(ui.hub_window->window().is_minimized());
  ui.main_window->invoke_open_larvion_window();
  EXPECT_TRUE(ui.hub_window->window().is_visible()) << "a second open only brings it forward";
}

// The gallery window's actions through its own callbacks: selecting shows
// the count, a swap by dragging reorders the wall and is in the workspace
// file a later start reads; the main window's swap changes nothing.
TEST_F(UiStateTest, TheGalleryWindowsActionsReachItsWallAndTheSwapIsSaved) {
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  MainWindowController& controller = *app_->main_window_controller();
  controller.BindMainWindowCallbacks(0);
  controller.BindMainWindowCallbacks(1);
  ui.workspace_path = (temp_.Path() / "larvion.json").string();
  const std::vector<std::string> keys = {"100000000", "100000001", "100000002"};
  for (const std::string& key : keys) AddToWall(ui.workspace, key, "");
  ui.hub_window->set_wall_columns(3);
  ui.hub_window->set_wall_rows(1);
  ui.main_window->invoke_open_larvion_window();
  auto tile_ids = [&] {
    std::vector<std::string> ids;
    for (const ui::GalleryTile& tile : ui.hub_window->get_gallery_tiles()) ids.push_back(tile.device_id);
    return ids;
  };
  ASSERT_EQ(tile_ids(), keys);

  ui.hub_window->invoke_device_group_action("select", keys[1]);
  EXPECT_EQ(ui.workspace.selection, (std::set<std::string>{keys[1]}));
  EXPECT_EQ(ui.hub_window->get_selected_count(), 1);
  EXPECT_TRUE(ui.hub_window->get_gallery_tiles()[1].tile_selected);
  ui.hub_window->invoke_device_group_action("focus", keys[2]);
  EXPECT_EQ(controller.gallery().focused_member(), keys[2]);
  EXPECT_EQ(ui.hub_window->get_focused_device().device_id, keys[2]);
  // Nothing is connected: control is refused.
  ui.hub_window->invoke_device_group_action("control", keys[2]);
  EXPECT_FALSE(ui.hub_window->get_larvion_controlling_device());
  EXPECT_TRUE(ui.hub_focus_key.empty());
  ui.hub_window->invoke_device_group_action("focus", "");

  EXPECT_TRUE(ui.main_window->invoke_larvion_workspace_action("swap", keys[0] + "\n" + keys[2]));
  EXPECT_EQ(tile_ids(), keys);
  EXPECT_FALSE(fs::exists(ui.workspace_path));
  EXPECT_TRUE(ui.hub_window->invoke_larvion_workspace_action("swap", keys[0] + "\n" + keys[2]));
  EXPECT_EQ(tile_ids(), (std::vector<std::string>{keys[2], keys[1], keys[0]}));

  // The next start reads the order back.
  ui.workspace = LarvionWorkspace{};
  ASSERT_TRUE(LoadLarvionWorkspace(ui.workspace, ui.workspace_path));
  controller.InvalidateGallery();
  app_->Tick();
  EXPECT_EQ(tile_ids(), (std::vector<std::string>{keys[2], keys[1], keys[0]}));

  // A workspace that cannot be written refuses the swap and keeps the wall.
  ui.workspace_path = (temp_.Path() / "missing" / "larvion.json").string();
  EXPECT_FALSE(ui.hub_window->invoke_larvion_workspace_action("swap", keys[1] + "\n" + keys[2]));
  EXPECT_EQ(tile_ids(), (std::vector<std::string>{keys[2], keys[1], keys[0]}));
}

// A device whose last session was closed: the gallery's connect waits while
// the runtime still destroys that session's peer, and is worked off once
// the clean-up is over, though the closed session stays listed until a
// connect replaces it. Nothing logs in here, so it ends without an attempt.
TEST_F(UiStateTest, AGalleryConnectWaitsOnlyWhileTheDevicesLastPeerIsDestroyed) {
  auto config = std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini");
  ASSERT_EQ(config->SetSignalServer("wss://127.0.0.1:1", ConfigCenter::kDefaultSignalServerPort), 0);
  ASSERT_EQ(config->SetEnableSelfHosted(true), 0);
  ASSERT_EQ(config->SetVideoEncodeFormat(3), 0);
  MakeApplication(std::move(config));
  ASSERT_TRUE(app_->InitializeUi());
  ASSERT_EQ(app_->CreateConnectionPeer(), 0);
  ASSERT_EQ(app_->ConnectTo("123456789", "abcdef", false, true, true), 0);
  const std::shared_ptr<gui_detail::RemoteSession> last = app_->FindRemoteSession("123456789");
  ASSERT_TRUE(last);
  app_->CloseRemoteSession(last);
  ASSERT_TRUE(app_->CleanupPending("123456789"));

  MainWindowController& controller = *app_->main_window_controller();
  HubRequestQueue& requests = controller.hub_requests();
  PendingGalleryAction request;
  request.key = "123456789";
  request.action = "connect";
  requests.Add(request);
  const auto work = [&] {
    controller.InvalidateGallery();
    controller.SyncGallery();
  };
  work();
  ASSERT_EQ(requests.requests().size(), 1u) << "waits for the clean-up";
  EXPECT_EQ(requests.requests()[0].state, PendingGalleryAction::kQueued);

  ASSERT_TRUE(testing::WaitUntil(10s, [&] {
    app_->HandleSessionCleanup();
    return !app_->CleanupPending("123456789");
  }));
  ASSERT_EQ(app_->FindRemoteSession("123456789"), last);
  ASSERT_TRUE(last->closing.load());
  work();
  EXPECT_TRUE(requests.requests().empty()) << "a closed session's mark no longer holds the request";

  app_->BeginShutdown();
  ASSERT_TRUE(testing::WaitUntil(10s, [&] { return app_->ShutdownDrained(); }));
}

TEST_F(UiStateTest, AGalleryConnectionsPasswordQuestionBecomesTheGallerysPromptUntilTheGalleryCloses) {
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  app_->ShowLarvionWindow();
  HubRequestQueue& requests = app_->main_window_controller()->hub_requests();
  PasswordPromptState& prompt = app_->connect_actions()->prompt();
  app_->TakeHubPasswordQuestion();
  EXPECT_FALSE(prompt.prompt_flag) << "no question asked";

  requests.password_prompt_device = "123456789";
  requests.password_prompt_wanted = true;
  app_->TakeHubPasswordQuestion();
  EXPECT_FALSE(requests.password_prompt_wanted) << "taken once";
  EXPECT_EQ(prompt.prompt_device, "123456789") << "the gallery shows it";
  EXPECT_TRUE(prompt.prompt_flag);

  ui.hub_window->invoke_close_window();
  EXPECT_TRUE(prompt.prompt_device.empty());
  EXPECT_FALSE(prompt.prompt_flag);
  EXPECT_FALSE(ui.hub_window->get_password_prompt_visible());
}

TEST_F(UiStateTest, TheGalleryLetsGoOfACaptureWhoseSessionIsGoneAndDrawsNoCursorForIt) {
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  app_->ShowLarvionWindow();
  ui.hub_window->set_larvion_remote_cursor_hidden(true);
  ui.hub_window->set_larvion_remote_cursor_shape(3);
  ui.gallery_control_key = "123456789";
  ui.hub_focus_control = true;
  app_->SyncGallery();
  EXPECT_TRUE(ui.gallery_control_key.empty()) << "no session holds the capture";
  EXPECT_FALSE(ui.hub_focus_control);
  EXPECT_FALSE(ui.hub_window->get_larvion_remote_cursor_hidden());
  EXPECT_EQ(ui.hub_window->get_larvion_remote_cursor_shape(), 0);
}

// Opening the gallery's device picker ends a member's control as every
// other way out of it does: the group control and the keyboard go too.
TEST_F(UiStateTest, OpeningTheGallerysDevicePickerEndsAMembersControl) {
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  MainWindowController& controller = *app_->main_window_controller();
  controller.BindMainWindowCallbacks(0);
  controller.BindMainWindowCallbacks(1);
  ui.main_window->invoke_open_larvion_window();
  ui.gallery_control_key = "123456789";
  ui.hub_focus_control = true;
  ui.hub_window->set_larvion_group_control(true);

  ui.hub_window->invoke_device_group_action("recent-open", "");
  EXPECT_TRUE(ui.gallery_control_key.empty());
  EXPECT_FALSE(ui.hub_focus_control);
  EXPECT_FALSE(ui.hub_window->get_larvion_group_control());
}

// The clipboard switch of the settings page reaches the stream windows
// already open: their clipboard button follows it and an old error goes.
TEST_F(UiStateTest, TheClipboardSwitchReachesTheOpenStreamWindows) {
  MakeApplication(std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini"));
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  MainWindowController& windows = *app_->main_window_controller();
  ui::StreamWindow& stream = *AddStreamView("123456789").window();
  windows.SyncSettingsUi(0);
  ASSERT_TRUE(app_->Config()->IsClipboardSyncEnabled());
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "switched on" : "switched off");
    stream.set_clipboard_sync_allowed(!enabled);
    stream.set_clipboard_error_text("Could not save; try again");
    ui.main_window->set_clipboard_sync_enabled(enabled);
    EXPECT_TRUE(windows.settings_page().PersistSettingsFromUi(0))
        << std::string(ui.main_window->get_settings_status_text());
    EXPECT_EQ(app_->Config()->IsClipboardSyncEnabled(), enabled);
    EXPECT_EQ(stream.get_clipboard_sync_allowed(), enabled);
    EXPECT_EQ(std::string(stream.get_clipboard_error_text()), "");
  }
}

// Connecting again to a device whose stream window shows under other
// windows brings it forward: showing a window already mapped does not.
TEST_F(UiStateTest, BringingAStreamWindowForwardActivatesItsNativeWindow) {
  ASSERT_TRUE(app_->InitializeUi());
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& view = AddStreamView("123456789");
  const ui::WindowHandle window = view.window()->window();
  struct Case {
    const char* name;
    bool minimized;
    NativeView native;
  };
  const std::vector<Case> cases = {
      {"shown and covered", false, 77},
      {"minimised", true, 77},
      {"no native window yet", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->native_view = c.native;
    window.show();
    window.set_minimized(c.minimized);
    platform_->calls.clear();
    host.BringStreamWindowToFront("123456789");
    EXPECT_TRUE(window.is_visible());
    EXPECT_FALSE(window.is_minimized());
    const Entries activated = c.native ? Entries{"activate 77"} : Entries{};
    Entries seen;
    for (const std::string& call : platform_->calls) {
      if (call.rfind("activate", 0) == 0) seen.push_back(call);
    }
    EXPECT_EQ(seen, activated);
  }
}

// The gallery's tiles show who is online now: opening it asks for the
// presence at once; opening it again while it shows only brings it forward.
TEST_F(UiStateTest, OpeningTheHiddenGalleryAsksForTheDevicesPresence) {
  ASSERT_TRUE(app_->InitializeUi());
  GuiApplication::UiState& ui = *app_->ui_state();
  app_->main_window_controller()->BindMainWindowCallbacks(0);
  AddToWall(ui.workspace, "100000000", "");
  ui.main_window->invoke_open_larvion_window();
  ui.hub_window->invoke_close_window();
  ASSERT_FALSE(ui.hub_window->window().is_visible());
  struct Case {
    const char* name;
    bool asked;
  };
  for (const Case& c : {Case{"hidden", true}, Case{"already shown", false}}) {
    SCOPED_TRACE(c.name);
    app_->TakePresenceRefreshForTesting();
    ui.main_window->invoke_open_larvion_window();
    EXPECT_TRUE(ui.hub_window->window().is_visible());
    EXPECT_EQ(app_->TakePresenceRefreshForTesting(), c.asked);
  }
}

}  // namespace
}  // namespace brennvale
