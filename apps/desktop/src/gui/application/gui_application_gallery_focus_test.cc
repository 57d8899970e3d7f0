// The stream windows' keyboard against the gallery's control of a member
// and the window's own overlays, over the application's wiring on
// in-memory windows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gui/application/gui_application.h"
#include "gui/application/main_window_control.h"
#include "gui/application/testing/headless_home.h"
#include "gui/application/testing/recording_ui.h"
#include "gui/application/ui_state.h"
#include "gui/gallery/window/gallery_control.h"
#include "gui/main_loop/testing/fake_main_loop.h"
#include "gui/main_window/controller/main_window_controller.h"
#include "gui/stream/view/application_stream_views.h"
#include "gui/stream/view/testing/stream_view_host.h"
#include "recent_connections/larvion_groups.h"
#include "runtime/remote_session.h"
#include "runtime/runtime_services.h"
#include "shell/testing/temp_dir.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

constexpr char kMember[] = "123456789";
constexpr char kWindow[] = "987654321";

// Host devices that count the held-keys heartbeats the tick sends and keep
// the Shift states the remote keyboard is brought to.
class HeartbeatDevices : public SessionDeviceManager {
 public:
  void SendKeyboardHeartbeat() override { ++heartbeats; }
  void SyncShiftState(bool shift_held) override { shifts.push_back(shift_held); }
  std::atomic<int> heartbeats{0};
  std::vector<bool> shifts;
};

class GuiApplicationGalleryFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::UseHeadlessHome(temp_.Path()));
    // Nothing signs in: the member's session never hears from its host.
    auto config = std::make_unique<ConfigCenter>(temp_.Path() / ".cache" / "Tolvaren" / "config.ini");
    ASSERT_EQ(config->SetSignalServer("wss://127.0.0.1:1", ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(config->SetEnableSelfHosted(true), 0);
    ASSERT_EQ(config->SetVideoEncodeFormat(3), 0);
    RuntimeServices services;
    auto devices = std::make_unique<HeartbeatDevices>();
    devices_ = devices.get();
    services.devices = std::move(devices);
    app_ = std::make_unique<GuiApplication>(std::move(config), "BvGalleryFocus" + std::to_string(getpid()),
                                            ConfigCenter::Services{}, std::make_unique<testing::FakeMainLoop>(),
                                            std::move(services));
    app_->SetUiHandlers(std::make_unique<testing::RecordingUiHandlers>(log_));
    auto platform = std::make_unique<app::testing::RecordingStreamViewPlatform>();
    platform_ = platform.get();
    app_->SetStreamViewPlatform(std::move(platform));
    ASSERT_TRUE(app_->InitializeUi());
  }

  void TearDown() override {
    if (!peers_started_) return;
    app_->BeginShutdown();
    EXPECT_TRUE(testing::WaitUntil(10s, [&] { return app_->ShutdownDrained(); }));
  }

  // The shown stream window of a connected session the runtime does not know.
  GuiApplication::StreamView& ShownStreamView(const std::string& remote_id) {
    auto session = std::make_shared<gui_detail::RemoteSession>();
    session->remote_id = remote_id;
    session->status = 1;
    session->connected = true;
    GuiApplication::StreamView& view =
        app_->ui_state()->stream_views.try_emplace(remote_id, std::move(session), *platform_).first->second;
    view.window()->window().show();
    return view;
  }

  // The shown gallery takes control of a view-only member with a fresh
  // picture, as its "control" action does.
  void ControlMember(std::shared_ptr<gui_detail::RemoteSession>& member) {
    GuiApplication::UiState& ui = *app_->ui_state();
    ASSERT_TRUE(AddToWall(ui.workspace, kMember, ""));
    app_->ShowLarvionWindow();
    ASSERT_EQ(app_->CreateConnectionPeer(), 0);
    peers_started_ = true;
    ASSERT_EQ(app_->ConnectTo(kMember, "abcdef", false, true, true), 0);
    member = app_->FindRemoteSession(kMember);
    ASSERT_TRUE(member);
    member->view_only = true;
    {
      // A fresh picture: the gallery takes only a live member into control.
      std::lock_guard lock(member->video_mutex);
      member->frames_received = 1;
      member->latest_frame_arrival = std::chrono::steady_clock::now();
    }
    GalleryActions& gallery = app_->main_control()->gallery_control().actions();
    gallery.Act("focus", kMember, true);
    member->status = 1;
    member->connected = true;
    gallery.Act("control", kMember, true);
    ASSERT_EQ(ui.hub_focus_key, kMember) << "the gallery controls the member";
    ASSERT_TRUE(member->hub_controlled.load());
    ASSERT_FALSE(member->view_only.load());
  }

  testing::TempDir temp_{"bv-gallery-focus"};
  std::shared_ptr<testing::RecordingLog> log_ = std::make_shared<testing::RecordingLog>();
  app::testing::RecordingStreamViewPlatform* platform_ = nullptr;
  HeartbeatDevices* devices_ = nullptr;
  std::unique_ptr<GuiApplication> app_;
  bool peers_started_ = false;
};

// The gallery controls a view-only member; a stream window taking the
// keyboard ends that control as the gallery's own release would: the
// member is view only and no longer marked, and the gallery shows no
// control and keeps no key its tick sends heartbeats for.
TEST_F(GuiApplicationGalleryFocusTest, AStreamWindowTakingTheKeyboardEndsTheGallerysControl) {
  GuiApplication::UiState& ui = *app_->ui_state();
  std::shared_ptr<gui_detail::RemoteSession> member;
  ASSERT_NO_FATAL_FAILURE(ControlMember(member));
  ApplicationStreamViews& host = *app_->stream_views_host();
  EXPECT_EQ(host.FocusState().hub_focus_key, kMember);

  GuiApplication::StreamView& view = ShownStreamView(kWindow);
  host.UpdateKeyboardFocus(view, true, -1, true);
  EXPECT_EQ(host.KeyboardTarget().keyboard_target_id, kWindow);
  EXPECT_EQ(app_->KeyboardTarget(), kWindow);
  EXPECT_EQ(ui.hub_focus_key, "");
  EXPECT_EQ(ui.gallery_control_key, "");
  EXPECT_EQ(host.FocusState().hub_focus_key, "");
  EXPECT_FALSE(ui.hub_window->get_larvion_controlling_device());
  EXPECT_FALSE(member->hub_controlled.load());
  EXPECT_TRUE(member->view_only.load()) << "its own switch again";
}

// An overlay taking the keyboard from the stream window also clears the
// buttons the window shows pressed; another application taking it does not.
TEST_F(GuiApplicationGalleryFocusTest, AnOverlayTakingTheKeyboardClearsTheWindowsPressedButtons) {
  ApplicationStreamViews& host = *app_->stream_views_host();
  GuiApplication::StreamView& view = ShownStreamView(kWindow);
  ui::ComponentBackend& window = view.window()->backend();
  int clears = 0;
  window.SetHandler("", "release_all_buttons", [&clears](std::span<const ui::Value>) {
    ++clears;
    return ui::Value{};
  });
  for (const bool overlay : {false, true}) {
    SCOPED_TRACE(overlay ? "an overlay" : "another application");
    platform_->active = true;
    window.SetProperty("", "input_blocked", ui::Value::Bool(false));
    host.UpdateKeyboardFocus(view, true, -1, true);
    ASSERT_EQ(host.KeyboardTarget().keyboard_target_id, kWindow);
    clears = 0;
    if (overlay) {
      window.SetProperty("", "input_blocked", ui::Value::Bool(true));
    } else {
      platform_->active = false;
    }
    host.UpdateKeyboardFocus(view, true, -1, false);
    EXPECT_EQ(host.KeyboardTarget().keyboard_target_id, "");
    EXPECT_EQ(clears, overlay ? 1 : 0);
  }
  window.SetHandler("", "release_all_buttons", nullptr);
}

// The focus view's wheel turns and presses bring the member's Shift to the
// window's flag, so a Shift held on the wall stays down on the host.
TEST_F(GuiApplicationGalleryFocusTest, TheFocusViewsWheelAndPressesCarryTheWindowsShift) {
  std::shared_ptr<gui_detail::RemoteSession> member;
  ASSERT_NO_FATAL_FAILURE(ControlMember(member));
  {
    std::lock_guard lock(member->video_mutex);
    member->frame_width = 1600;
    member->frame_height = 900;
  }
  ui::MainWindow& hub = *app_->ui_state()->hub_window;
  hub.backend().SetProperty("", "focus_tile_width", ui::Value::Number(800));
  hub.backend().SetProperty("", "focus_tile_height", ui::Value::Number(450));
  app_->main_window_controller()->BindMainWindowCallbacks(1);
  for (const bool shift : {true, false}) {
    SCOPED_TRACE(shift ? "Shift held" : "Shift free");
    hub.backend().SetProperty("", "larvion_input_flag", ui::Value::Bool(shift));
    devices_->shifts.clear();
    hub.invoke_larvion_focus_scroll_event(0, -120, 400, 225);
    hub.invoke_larvion_focus_pointer_event(1, 1, 400, 225);
    hub.invoke_larvion_focus_pointer_event(1, 2, 400, 225);
    EXPECT_EQ(devices_->shifts, (std::vector<bool>{shift, shift})) << "the wheel turn, then the press";
  }
}

// The gallery keeps a member's control, and the tick the heartbeats that
// keep its held keys down, only while the gallery window has the keyboard;
// another window of the program or another application taking it ends the
// control on the next tick as the gallery's own release would.
struct KeyboardHolder {
  const char* name;
  bool application_active;
  NativeView key_window;
  bool kept;
};

class GalleryWindowKeyboardTest : public GuiApplicationGalleryFocusTest,
                                  public ::testing::WithParamInterface<KeyboardHolder> {};

TEST_P(GalleryWindowKeyboardTest, TheGalleryKeepsControlOnlyWhileItsWindowHasTheKeyboard) {
  const KeyboardHolder& c = GetParam();
  GuiApplication::UiState& ui = *app_->ui_state();
  std::shared_ptr<gui_detail::RemoteSession> member;
  ASSERT_NO_FATAL_FAILURE(ControlMember(member));
  platform_->active = c.application_active;
  platform_->key_window = c.key_window;
  app_->Tick();
  if (c.kept) {
    EXPECT_EQ(ui.hub_focus_key, kMember);
    EXPECT_TRUE(member->hub_controlled.load());
    EXPECT_TRUE(ui.hub_window->get_larvion_controlling_device());
    EXPECT_EQ(devices_->heartbeats.load(), 1) << "the tick keeps the member's keys down";
  } else {
    EXPECT_EQ(ui.hub_focus_key, "");
    EXPECT_EQ(ui.gallery_control_key, "");
    EXPECT_FALSE(ui.hub_window->get_larvion_controlling_device());
    EXPECT_FALSE(member->hub_controlled.load());
    EXPECT_TRUE(member->view_only.load()) << "its own switch again";
    EXPECT_EQ(devices_->heartbeats.load(), 0) << "nothing keeps a released member's keys down";
  }
}

// The in-memory gallery window has no X window: the window system knows it
// as 0, and these cases name 0 or another window as the one with the keys.
INSTANTIATE_TEST_SUITE_P(
    Holders, GalleryWindowKeyboardTest,
    ::testing::Values(KeyboardHolder{"TheGalleryWindow", true, 0, true},
                      KeyboardHolder{"AnotherWindowOfTheProgram", true, 41, false},
                      KeyboardHolder{"AnotherApplication", false, 0, false}),
    [](const ::testing::TestParamInfo<KeyboardHolder>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brennvale
