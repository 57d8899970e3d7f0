// The stream window through its generated class under Xvfb: every public
// member, the timers, real pointer and key input, and screenshots at known
// positions. The window sits at the screen's origin, 800 x 482 (a 450 px
// video area below the 32 px title bar), so window and screen coordinates
// agree.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gui/ui/stream_window.h"
#include "gui/ui_runtime/motion_preference.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;

constexpr int kWidth = 800;
constexpr int kHeight = 482;
constexpr int kTop = 32;  // video area origin in window coordinates

std::string S(double v) { return std::to_string(static_cast<int>(std::lround(v))); }

uint32_t PixelAt(const Image& shot, int x, int y) {
  const uint8_t* p = &shot.rgba[(size_t(y) * shot.width + x) * 4];
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// Within a few steps per channel (blending and rounding).
bool Near(uint32_t a, uint32_t b, int tolerance = 3) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

std::string Hex(uint32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06X", c);
  return buf;
}

Image SolidFrame(uint32_t width, uint32_t height, uint32_t left_rgb, uint32_t right_rgb) {
  Image img;
  img.width = width;
  img.height = height;
  img.rgba.resize(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t c = x < width / 2 ? left_rgb : right_rgb;
      uint8_t* p = &img.rgba[(size_t(y) * width + x) * 4];
      p[0] = c >> 16;
      p[1] = (c >> 8) & 0xFF;
      p[2] = c & 0xFF;
      p[3] = 0xFF;
    }
  }
  return img;
}

// The toolkit's animation clock, which tests may step by hand: the runtime
// library exports it for tests. Stepping runs the animations, timers and
// change handlers due at the new time, with no real time passing.
struct AnimationClock {
  void (*advance)(uint64_t ms) = nullptr;
  uint64_t (*now)() = nullptr;
};

AnimationClock FindAnimationClock() {
  std::string runtime;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("slint-ui") == std::string::npos || !name.ends_with(".node")) return 0;
        *static_cast<std::string*>(out) = name;
        return 1;
      },
      &runtime);
  AnimationClock clock;
  void* library = runtime.empty() ? nullptr : dlopen(runtime.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!library) return clock;
  clock.advance = reinterpret_cast<void (*)(uint64_t)>(dlsym(library, "slint_mock_elapsed_time"));
  clock.now = reinterpret_cast<uint64_t (*)()>(dlsym(library, "slint_get_mocked_time"));
  dlclose(library);  // the runtime stays loaded: Node holds it
  return clock;
}

// y of the cubic Bézier easing (0,0)-(x1,y1)-(x2,y2)-(1,1) at x.
double CubicBezier(double x1, double y1, double x2, double y2, double x) {
  auto at = [](double a, double b, double t) { return 3 * a * t * (1 - t) * (1 - t) + 3 * b * t * t * (1 - t) + t * t * t; };
  double lo = 0, hi = 1;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    (at(x1, x2, mid) < x ? lo : hi) = mid;
  }
  return at(y1, y2, (lo + hi) / 2);
}
double EaseInOut(double x) { return CubicBezier(0.42, 0, 0.58, 1, x); }
double EaseOut(double x) { return CubicBezier(0, 0, 0.58, 1, x); }

// Pixels of an area near white (text glyphs drawn white on a dark video).
int WhitePixels(const Image& shot, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += Near(PixelAt(shot, x, y), 0xFFFFFF, 40);
  }
  return n;
}

// Pixels of an area of a strong blue (#2563EB-like glyphs).
int BluePixels(const Image& shot, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const uint32_t p = PixelAt(shot, x, y);
      n += int(p & 0xFF) > int(p >> 16) + 80;
    }
  }
  return n;
}

struct PointerCall {
  int button, kind;
  float x, y;
  bool operator==(const PointerCall&) const = default;
};

class StreamWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    SetReducedMotion(true);  // values jump: positions are final at once
    w_ = StreamWindow::create();
    ASSERT_NE(w_, nullptr);
    w_->on_pointer_event([this](int b, int k, float x, float y) { pointer_.push_back({b, k, x, y}); });
    ASSERT_TRUE(testing::ShowStreamWindowAtOrigin(*w_));
    w_->window().set_size(kWidth, kHeight);
    ASSERT_TRUE(PumpUntil([&] { return w_->get_video_area_width() == kWidth && w_->get_video_area_height() == kHeight - kTop; }))
        << w_->get_video_area_width() << "x" << w_->get_video_area_height();
    PumpFor(milliseconds(100));
    pointer_.clear();
  }
  void TearDown() override {
    RunXdotool({"mouseup", "1"});
    RunXdotool({"mousemove", "1000", "700"});  // off the window
    w_.reset();
    PumpFor(milliseconds(20));
  }
  // The handle of the folded bar docked left at the top: (0..38, 0..38) of
  // the video area; x 10 is on it whether the bar is tucked or not.
  void OpenBar() {
    ASSERT_TRUE(testing::ClickAt(10, kTop + 19));
    ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_open() && w_->get_control_bar_reveal() >= 1; }, milliseconds(3000)));
    PumpFor(milliseconds(30));
  }
  // Button centres of the open bar docked left, with privacy and without
  // microphone: view only 43, privacy 75, audio 107, files 139, clipboard
  // 171, settings 203, statistics 235, fullscreen 267, disconnect 307.
  static int ButtonX(int left) { return left + 15; }
  static constexpr int kButtonY = kTop + 4 + 15;
  bool ClickButton(int left) { return testing::ClickAt(ButtonX(left), kButtonY); }
  void ShowFrame(uint32_t w, uint32_t h, uint32_t left, uint32_t right) {
    w_->set_remote_frame_width(int(w));
    w_->set_remote_frame_height(int(h));
    w_->set_video_frame(SolidFrame(w, h, left, right));
    w_->set_video_active(true);
  }
  // The screen once two grabs in a row agree: the last change is drawn.
  Image Shot() { return testing::WaitForSettledScreen(kWidth, kHeight); }
  void SaveShot(const Image& shot, const std::string& name) {
    if (const char* path = std::getenv("BV_UI_SCREENSHOT")) {
      testing::WritePng(shot, (std::filesystem::path(path).parent_path() / (name + ".png")).string());
    }
  }

  std::shared_ptr<StreamWindow> w_;
  std::vector<PointerCall> pointer_;
};

// Every public property of the window: its default, and a write read back.
TEST_F(StreamWindowTest, EveryPublicPropertyHasItsDefaultAndRoundTrips) {
  using K = Value::Kind;
  const Value empty_string = Value::String("");
  struct Row {
    const char* name;
    Value initial;  // kVoid: not compared (images, models, structs below)
    Value written;  // kVoid: out property, not written
  };
  auto B = Value::Bool;
  auto N = Value::Number;
  auto Str = Value::String;
  const Value none;
  const std::vector<Row> rows = {
      {"window_title", Str("Tolvaren"), Str("Tolvaren — Office PC #2")},
      {"fullscreen", B(false), B(true)},
      {"immersive_fullscreen", B(false), B(true)},
      {"window_maximized", B(false), B(true)},
      {"window_transitioning", B(false), none},  // written in its own test (watchdog)
      {"window_focused", B(true), B(false)},
      {"fullscreen_shortcut_text", empty_string, Str("Globe+F")},
      {"platform_is_mac", B(false), B(true)},
      {"focus_on_pointer_move", B(false), B(true)},
      {"control_bar_handle_enabled", B(true), B(false)},
      {"current_display_tab", N(0), N(2)},
      {"display_tabs_status_text", empty_string, Str("Unsupported")},
      {"display_tabs_detach_enabled", B(false), B(true)},
      {"display_tabs_label", Str("This display cannot be opened in a separate window."), none},  // the markup's own
      {"display_tab_hint_visible", B(false), B(true)},
      {"display_tab_index", N(-1), N(1)},
      {"display_tab_hint_x", N(-1), N(120)},
      {"display_tab_hint_y", N(0), N(8)},
      {"native_video_attached", B(false), B(true)},
      {"video_active", B(false), B(true)},
      {"video_status_text", empty_string, Str("Receiving screen...")},
      {"video_error_text", empty_string, Str("Connecting")},
      {"display_status_text", empty_string, Str("Screen sharing ended. Reconnect and confirm sharing on the remote device.")},
      {"remote_notice_text", empty_string, Str("The remote Windows service is unavailable.")},
      {"remote_frame_width", N(0), N(1920)},
      {"remote_frame_height", N(0), N(1080)},
      {"video_area_width", N(kWidth), none},
      {"video_area_height", N(kHeight - kTop), none},
      {"video_top_offset", N(kTop), none},
      {"game_mouse_mode", B(false), B(true)},
      {"game_mouse_captured", B(false), B(true)},
      {"game_mouse_available", B(false), B(true)},
      {"game_cursor_x", N(-1), N(200)},
      {"game_cursor_y", N(0), N(100)},
      {"pointer_locked", B(false), B(true)},
      {"pointer_shift_pressed", B(false), none},
      {"input_blocked", B(false), none},
      {"dialog_open", B(false), none},
      {"remote_control_enabled", B(true), B(false)},
      {"view_only", B(false), B(true)},
      {"mouse_sensitivity_percent", N(100), N(250)},
      {"wheel_sensitivity_percent", N(100), N(40)},
      {"sensitivity_error_text", empty_string, Str("Could not save; try again")},
      {"swap_ctrl_cmd", B(false), B(true)},
      {"use_remote_cursor", B(true), B(false)},
      {"remote_cursor_visible", B(false), B(true)},
      {"remote_cursor_image_width", N(0), N(32)},
      {"remote_cursor_image_height", N(0), N(32)},
      {"remote_cursor_hotspot_x", N(0), N(4)},
      {"remote_cursor_hotspot_y", N(0), N(5)},
      {"remote_cursor_scale", N(1), N(2)},
      {"remote_cursor_has_image", B(false), B(true)},
      {"remote_cursor_shape", N(0), N(7)},
      {"remote_cursor_glyph", B(false), B(true)},
      {"remote_display_width", N(0), N(2560)},
      {"remote_display_height", N(0), N(1440)},
      {"native_cursor_supported", B(false), B(true)},
      {"native_cursor_active", B(false), B(true)},
      {"native_cursor_hidden", B(false), B(true)},
      {"native_cursor_requested", B(false), none},
      {"native_cursor_hide_requested", B(false), none},
      {"audio_enabled", B(true), B(false)},
      {"clipboard_sync_allowed", B(true), B(false)},
      {"clipboard_sync_enabled", B(true), B(false)},
      {"clipboard_error_text", empty_string, Str("Could not save; try again")},
      {"stats_visible", B(false), B(true)},
      {"remote_update_recommended", B(false), none},  // opens a dialog: its own test
      {"remote_is_windows_or_linux", B(false), B(true)},
      {"microphone_available", B(false), B(true)},
      {"microphone_pending", B(false), B(true)},
      {"microphone_sharing", B(false), B(true)},
      {"microphone_error", B(false), B(true)},
      {"microphone_retry_available", B(false), B(true)},
      {"microphone_tooltip", empty_string, Str("Share this microphone with the remote computer")},
      {"privacy_supported", B(true), B(false)},
      {"privacy_engaged", B(false), B(true)},
      {"privacy_off", B(false), B(true)},
      {"privacy_unavailable", B(false), B(true)},
      {"privacy_toggle_enabled", B(false), B(true)},
      {"privacy_command_ready", B(false), B(true)},
      {"privacy_notice_visible", B(false), none},  // opens a dialog: its own test
      {"privacy_tooltip", Str("Privacy screen"), Str("Privacy screen: on")},
      {"live_video_settings_supported", B(false), B(true)},
      {"video_quality_index", N(2), N(0)},
      {"frame_rate_index", N(1), N(5)},
      {"video_preference_index", N(1), N(2)},
      {"high_frame_rate_supported", B(false), B(true)},
      {"video_settings_status_text", empty_string, Str("Applying…")},
      {"resolution_available", B(false), B(true)},
      {"resolution_index", N(-1), N(1)},
      {"resolution_menu_enabled", B(false), B(true)},
      {"resolution_error_text", empty_string, Str("Could not apply settings. Try again.")},
      {"stats_display_fps_text", Str("0"), Str("60")},
      {"stats_resolution_text", empty_string, Str("1920x1080")},
      {"stats_video_latency_text", Str("—"), Str("18 ms")},
      {"stats_rtt_text", Str("—"), Str("<1 ms")},
      {"stats_mode_text", empty_string, Str("Direct")},
      {"stats_encryption_enabled", B(false), B(true)},
      {"stats_remote_encoder_text", Str("—"), Str("x264")},
      {"stats_local_decoder_text", Str("—"), Str("dav1d")},
      {"stats_decode_fps_text", Str("—"), Str("59")},
      {"stats_target_fps_text", Str("—"), Str("60")},
      {"stats_local_endpoint_text", empty_string, Str("192.168.1.2:40000")},
      {"stats_remote_endpoint_text", empty_string, Str("192.168.1.3:40001")},
      {"unlock_prompt_visible", B(false), none},  // opens a dialog: its own test
      {"unlock_title", empty_string, Str("Remote Windows session is locked")},
      {"unlock_account_name", empty_string, Str("alice")},
      {"unlock_password_label", empty_string, Str("Windows account password")},
      {"unlock_confirm_text", empty_string, Str("Confirm use of the saved password for this Windows account")},
      {"unlock_remember_label", empty_string, Str("Sign in automatically next time")},
      {"unlock_button_text", empty_string, Str("Unlock")},
      {"unlock_status_text", empty_string, none},  // opens a dialog: its own test
  };
  ComponentBackend& backend = w_->backend();
  const InterfaceDescription iface = StreamWindow::Interface();
  std::map<std::string, int> kinds(iface.component.properties.begin(), iface.component.properties.end());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(kinds.count(row.name)) << "missing from the interface";
    EXPECT_EQ(backend.GetProperty("", row.name), row.initial);
  }
  for (const Row& row : rows) {
    if (row.written.kind == K::kVoid) continue;
    SCOPED_TRACE(row.name);
    backend.SetProperty("", row.name, row.written);
    EXPECT_EQ(backend.GetProperty("", row.name), row.written);
  }
}

TEST_F(StreamWindowTest, ModelsImagesAndStructsRoundTrip) {
  EXPECT_TRUE(w_->get_display_tabs_model().empty());
  EXPECT_TRUE(w_->get_resolution_model().empty());
  EXPECT_TRUE(w_->get_stats_rows().empty());
  EXPECT_EQ(w_->get_video_frame().width, 0u);
  EXPECT_EQ(w_->get_remote_cursor_image().width, 0u);
  EXPECT_EQ(w_->get_remote_cursor_state(), PointerState{});

  w_->set_display_tabs_model(std::vector<SharedString>{"Display 1", "Display 2"});
  EXPECT_EQ(w_->get_display_tab_titles(), (std::vector<SharedString>{"Display 1", "Display 2"}))
      << "the titles follow the labels until the application gives its own model";
  w_->set_display_tab_titles(std::vector<SharedString>{"Display 1 (Main)", "Display 2 (Side)"});
  EXPECT_EQ(w_->get_display_tab_titles()[1], "Display 2 (Side)");
  w_->set_resolution_model(std::vector<SharedString>{"1920x1080", "1280x720"});
  EXPECT_EQ(w_->get_resolution_model().size(), 2u);
  const std::vector<NetworkStatsRow> stats = {{"Video", "4.2 Mbps", "12 kbps", "0%"}, {"Total", "4.3 Mbps", "20 kbps", "1%"}};
  w_->set_stats_rows(stats);
  EXPECT_EQ(w_->get_stats_rows(), stats);
  w_->set_remote_cursor_state(PointerState{true, 0.25f, 0.75f});
  EXPECT_EQ(w_->get_remote_cursor_state(), (PointerState{true, 0.25f, 0.75f}));
  const Image cursor = SolidFrame(4, 4, 0xFF0000, 0x00FF00);
  w_->set_remote_cursor_image(cursor);
  EXPECT_EQ(w_->get_remote_cursor_image().width, 4u);
  // The display-tab hint default follows the detach switch and the status text.
  w_->set_display_tabs_status_text("Not connected");
  EXPECT_EQ(w_->get_display_tabs_label(), "This display cannot be opened in a separate window.\nNot connected");
}

TEST_F(StreamWindowTest, InterfaceMatchesTheRuntimeAndNamesTheCallbacks) {
  const InterfaceDescription iface = StreamWindow::Interface();
  for (const char* cb : {"toggle_audio", "toggle_microphone", "open_file_browser", "toggle_clipboard_sync", "toggle_stats",
                         "toggle_fullscreen", "minimize_requested", "disconnect_requested", "close_requested", "toggle_view_only",
                         "toggle_privacy", "privacy_relock_requested", "privacy_notice_dismissed", "remote_update_dismissed",
                         "video_settings_changed", "resolution_selected", "sensitivity_changed", "swap_ctrl_cmd_changed",
                         "select_display", "open_display_window", "key_event", "keyboard_focus_changed", "key_capture_active",
                         "input_allowed", "pointer_event", "scroll_event", "capture_pointer", "toggle_game_mouse", "warp_pointer",
                         "pointer_lock_reset", "native_cursor_refresh", "video_top_inset", "unlock_submitted", "unlock_dismissed",
                         "is_over_controls"}) {
    EXPECT_NE(std::find(iface.component.callbacks.begin(), iface.component.callbacks.end(), cb), iface.component.callbacks.end()) << cb;
  }
  for (const char* fn : {"show_toast", "activate_display_tab", "set_button_pressed", "release_all_buttons", "close_overlays"}) {
    EXPECT_NE(std::find(iface.component.functions.begin(), iface.component.functions.end(), fn), iface.component.functions.end()) << fn;
  }
  // The remote cursor global keeps its built names.
  const auto& cursor = iface.globals.at("RemoteCursor");
  std::vector<std::string> names;
  for (const auto& [n, k] : cursor.properties) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"has_pointer", "pointer_x", "pointer_y", "use_default_cursor"}));
}

TEST_F(StreamWindowTest, ToastLastsFiveSecondsAfterTheLastShow) {
  w_->invoke_show_toast("Cannot send to this location.");
  EXPECT_EQ(w_->get_banner_text(), "Cannot send to this location.");
  PumpFor(milliseconds(2000));
  w_->invoke_show_toast("Could not capture the mouse for this game session");
  const auto shown = Clock::now();
  EXPECT_EQ(w_->get_toast_text(), "Could not capture the mouse for this game session");
  ASSERT_TRUE(PumpUntil([&] { return w_->get_toast_text().empty(); }, milliseconds(9000)));
  const auto lasted = std::chrono::duration_cast<milliseconds>(Clock::now() - shown).count();
  EXPECT_GE(lasted, 4900) << "the second toast restarted the period";
  EXPECT_LT(lasted, 7500);
  EXPECT_TRUE(w_->get_banner_text().empty());
}

TEST_F(StreamWindowTest, TransitionWatchdogClearsAfterFiveSecondsAndHidesTheBar) {
  OpenBar();
  ASSERT_TRUE(ClickButton(203));  // settings
  ASSERT_TRUE(PumpUntil([&] { return w_->get_settings_popup_open(); }));
  w_->set_window_transitioning(true);
  const auto started = Clock::now();
  EXPECT_TRUE(PumpUntil([&] { return !w_->get_settings_popup_open(); })) << "a transition closes the popups";
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_window_transitioning(); }, milliseconds(9000)));
  const auto lasted = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  EXPECT_GE(lasted, 4900);
  EXPECT_LT(lasted, 7500);
}

TEST_F(StreamWindowTest, BarTucksAfterThreeIdleSecondsAndComesBackOnHover) {
  // Hovering the handle ends the idle time; leaving starts the 3 s anew.
  ASSERT_TRUE(RunXdotool({"mousemove", "8", S(kTop + 19)}));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_control_bar_tucked(); }));
  PumpFor(milliseconds(50));
  ASSERT_TRUE(RunXdotool({"mousemove", "600", S(kTop + 300)}));
  const auto idle = Clock::now();
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_tucked(); }, milliseconds(7000)));
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(Clock::now() - idle).count(), 2900);
  EXPECT_EQ(w_->get_control_bar_x(), -19) << "tucked 19 px behind the left edge";
  ASSERT_TRUE(RunXdotool({"mousemove", "8", S(kTop + 19)}));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_control_bar_tucked(); }));
  EXPECT_EQ(w_->get_control_bar_x(), 0);
}

TEST_F(StreamWindowTest, HandleClickOpensAndFoldsTheBar) {
  OpenBar();
  EXPECT_EQ(w_->get_control_bar_width(), 312 + 32) << "with privacy, without microphone, not fullscreen";
  w_->set_microphone_available(true);
  w_->set_fullscreen(true);
  EXPECT_EQ(w_->get_control_bar_width(), 312 + 3 * 32);
  w_->set_microphone_available(false);
  w_->set_fullscreen(false);
  ASSERT_TRUE(testing::ClickAt(10, kTop + 19));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_control_bar_unfolded(); }, milliseconds(3000)));
  EXPECT_FALSE(w_->get_control_bar_open());
  EXPECT_EQ(w_->get_control_bar_width(), 38);
}

TEST_F(StreamWindowTest, ButtonsInvokeTheirCallbacksOnlyWhileTheBarIsOpen) {
  std::map<std::string, int> calls;
  auto count = [&](const char* n) { return [&calls, n] { ++calls[n]; }; };
  w_->on_toggle_view_only(count("view_only"));
  w_->on_toggle_privacy(count("privacy"));
  w_->on_toggle_audio(count("audio"));
  w_->on_open_file_browser(count("files"));
  w_->on_toggle_clipboard_sync(count("clipboard"));
  w_->on_toggle_stats(count("stats"));
  w_->on_toggle_fullscreen(count("fullscreen"));
  w_->set_privacy_toggle_enabled(true);
  // Folded: a click where the audio button would be reaches nothing.
  ASSERT_TRUE(ClickButton(107));
  PumpFor(milliseconds(60));
  EXPECT_TRUE(calls.empty());
  OpenBar();
  struct Row {
    int left;
    const char* name;
  } rows[] = {{43, "view_only"}, {75, "privacy"}, {107, "audio"}, {139, "files"}, {171, "clipboard"}, {235, "stats"}, {267, "fullscreen"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(testing::ClickAt(row.left + 15, kButtonY));
    ASSERT_TRUE(PumpUntil([&] { return calls[row.name] == 1; }));
  }
  // View only: files and clipboard do nothing.
  w_->set_view_only(true);
  ASSERT_TRUE(testing::ClickAt(139 + 15, kButtonY));
  ASSERT_TRUE(testing::ClickAt(171 + 15, kButtonY));
  PumpFor(milliseconds(80));
  EXPECT_EQ(calls["files"], 1);
  EXPECT_EQ(calls["clipboard"], 1);
}

TEST_F(StreamWindowTest, DisconnectPopoverFiresCloseRequestedOnce) {
  int closes = 0;
  w_->on_close_requested([&] { ++closes; });
  OpenBar();
  ASSERT_TRUE(testing::ClickAt(307 + 15, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_disconnect_confirm_open(); }));
  EXPECT_TRUE(w_->get_input_blocked());
  // A second click closes it; the settings button closes it too.
  ASSERT_TRUE(testing::ClickAt(307 + 15, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_disconnect_confirm_open(); }));
  ASSERT_TRUE(testing::ClickAt(307 + 15, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_disconnect_confirm_open(); }));
  // Card: right edge on the button's right edge (337), below the bar at y 46;
  // 220 wide, the Disconnect face is the last 88 px of a row 12 px inside.
  const int card_right = 0 + 267 + 70;
  EXPECT_EQ(w_->get_disconnect_confirm_x(), card_right - 220);
  EXPECT_EQ(w_->get_disconnect_confirm_y(), 46);
  const Image shot = Shot();
  const int row_y = kTop + 46 + 66 + 14;  // content height 66 for one-line texts
  EXPECT_TRUE(Near(PixelAt(shot, card_right - 12 - 80, row_y), 0xD92D20)) << Hex(PixelAt(shot, card_right - 12 - 80, row_y));
  EXPECT_TRUE(Near(PixelAt(shot, card_right - 12 - 168 + 4, row_y), 0xFFFFFF)) << "Cancel face";
  ASSERT_TRUE(testing::ClickAt(card_right - 12 - 44, row_y));
  ASSERT_TRUE(PumpUntil([&] { return closes == 1; }));
  PumpFor(milliseconds(100));
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(w_->get_disconnect_confirm_open());
}

TEST_F(StreamWindowTest, ClickOnTheVideoClosesThePopoverWithoutReachingTheRemote) {
  OpenBar();
  ASSERT_TRUE(testing::ClickAt(307 + 15, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_disconnect_confirm_open(); }));
  pointer_.clear();
  ASSERT_TRUE(testing::ClickAt(600, kTop + 300));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_disconnect_confirm_open(); }));
  for (const PointerCall& c : pointer_) EXPECT_NE(c.kind, 1) << "no press reached the remote";
}

TEST_F(StreamWindowTest, OverControlsHitTestOnTheBarEdges) {
  // Untucked folded bar at (0, 0, 38, 38), closed rectangles.
  ASSERT_TRUE(RunXdotool({"mousemove", "8", S(kTop + 19)}));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_x() == 0; }));
  struct Row {
    float x, y;
    bool over;
  } rows[] = {{0, 0, true}, {38, 38, true}, {38.5f, 20, false}, {20, 38.5f, false}, {19, 19, true}, {400, 200, false}};
  for (const Row& row : rows) EXPECT_EQ(w_->invoke_is_over_controls(row.x, row.y), row.over) << row.x << "," << row.y;
  OpenBar();
  EXPECT_TRUE(w_->invoke_is_over_controls(344, 38)) << "right edge of the open bar";
  EXPECT_FALSE(w_->invoke_is_over_controls(345, 20));
}

TEST_F(StreamWindowTest, DraggingTheHandleDocksTheBarToTheNearerSide) {
  ASSERT_TRUE(RunXdotool({"mousemove", "10", S(kTop + 19), "mousedown", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_pressed(); }));
  ASSERT_TRUE(RunXdotool({"mousemove", "300", S(kTop + 150)}));
  ASSERT_TRUE(RunXdotool({"mousemove", "700", S(kTop + 300)}));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_dragging(); }));
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_control_bar_pressed(); }));
  EXPECT_FALSE(w_->get_control_bar_dragging());
  EXPECT_FALSE(w_->get_control_bar_docked_left());
  EXPECT_FALSE(w_->get_control_bar_open()) << "a drag is no click";
  EXPECT_EQ(w_->get_control_bar_x(), kWidth - 38);
  EXPECT_EQ(w_->get_control_bar_y(), 300 - 19);
  // Dragged far down: clamped to the bottom of the video area.
  ASSERT_TRUE(RunXdotool({"mousemove", S(kWidth - 10), S(kTop + 300), "mousedown", "1", "mousemove", "100", "470", "mousemove", "60", "478"}));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_dragging(); }));
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_control_bar_dragging(); }));
  EXPECT_TRUE(w_->get_control_bar_docked_left());
  EXPECT_EQ(w_->get_control_bar_y(), kHeight - kTop - 38);
}

TEST_F(StreamWindowTest, VideoIsLetterboxedAtTheReportedRectangle) {
  struct Row {
    uint32_t frame_w, frame_h;
    float x, y, w, h;
  } rows[] = {
      {320, 180, 0, 0, 800, 450},        // same aspect: fills the area
      {320, 240, 100, 0, 600, 450},      // 4:3 in 16:9: bands left and right
      {400, 100, 0, 125, 800, 200},      // wide: bands above and below
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.frame_w) + "x" + std::to_string(row.frame_h));
    ShowFrame(row.frame_w, row.frame_h, 0xE04040, 0x4040E0);
    const StreamRect r = w_->get_video_content_rect();
    EXPECT_EQ(r, (StreamRect{row.x, row.y, row.w, row.h}));
    const StreamRect clip = w_->get_video_clip_rect();
    EXPECT_EQ(clip.y, row.y + kTop) << "the clip rectangle is in window coordinates";
    // A loaded machine can keep the previous picture longer than any quiet
    // spell: wait for this frame's halves and bands, then check that grab.
    const int cy = int(kTop + row.y + row.h / 2);
    std::vector<testing::PixelProbe> probes = {{int(row.x + 60), cy, 0xE04040, "left half", 6},
                                               {int(row.x + row.w - 60), cy, 0x4040E0, "right half", 6}};
    if (row.x > 0) probes.push_back({int(row.x / 2), cy, 0x000000, "left band", 0});
    if (row.y > 0) probes.push_back({400, kTop + int(row.y / 2), 0x000000, "top band", 0});
    EXPECT_EQ(testing::WaitForPixels(probes), "");
  }
  // The native layer makes the area transparent and hides the image: the
  // left half of the last frame goes away.
  w_->set_native_video_attached(true);
  EXPECT_TRUE(PumpUntil([&] { return !Near(PixelAt(testing::GrabScreen(kWidth, kHeight), 60, kTop + 225), 0xE04040, 6); }));
}

TEST_F(StreamWindowTest, StatusTextShowsOnlyWithoutVideo) {
  w_->set_video_error_text("Connecting");
  Image shot = Shot();
  int white = 0;
  for (int x = 340; x < 460; ++x) white += PixelAt(shot, x, kTop + 225) == 0xFFFFFF;
  EXPECT_GT(white, 0) << "the error text is drawn in white at the centre";
  ShowFrame(320, 180, 0x208020, 0x208020);
  shot = Shot();
  white = 0;
  for (int x = 340; x < 460; ++x) white += PixelAt(shot, x, kTop + 225) == 0xFFFFFF;
  EXPECT_EQ(white, 0);
}

// The window manager gets the application's 256 x 256 icon for it.
TEST_F(StreamWindowTest, TheWindowCarriesTheApplicationsIcon) {
  const std::string title = "Stream window icon check";
  w_->set_window_title(title);
  std::string icon;
  EXPECT_TRUE(PumpUntil([&] { return (icon = testing::WindowIconReport(title)).find("256 x 256") != std::string::npos; }))
      << icon;
}

// The window-wide touch area holds every layer, so it keeps the pointer
// while the video's touch area takes it; the window's own key check then
// lets keys through with the pointer resting on the picture.
TEST_F(StreamWindowTest, ThePointerOverTheVideoIsInTheWindow) {
  ShowFrame(320, 180, 0x303030, 0x303030);
  const struct {
    int x, y;
    bool inside;
  } rows[] = {{400, kTop + 225, true}, {400, 10, true}, {1000, 700, false}, {60, kTop + 400, true}};
  for (const auto& r : rows) {
    ASSERT_TRUE(RunXdotool({"mousemove", S(r.x), S(r.y)}));
    EXPECT_TRUE(PumpUntil([&] { return w_->get_pointer_in_window() == r.inside; })) << r.x << "," << r.y;
  }
  std::vector<std::pair<std::string, bool>> keys;
  w_->on_key_event([&](const SharedString& t, bool p, bool, bool, bool, bool) { keys.emplace_back(t, p); });
  ASSERT_TRUE(testing::ClickAt(400, kTop + 200));  // the video takes the focus; the pointer stays on it
  ASSERT_TRUE(PumpUntil([&] { return w_->get_video_focused(); }));
  ASSERT_TRUE(testing::PressKey("d"));
  const std::pair<std::string, bool> released{"d", false};
  EXPECT_TRUE(PumpUntil([&] { return std::find(keys.begin(), keys.end(), released) != keys.end(); }));
}

TEST_F(StreamWindowTest, PressDragReleaseWheelAndShiftReachTheCallbacksInVideoCoordinates) {
  ShowFrame(320, 180, 0x303030, 0x303030);
  std::vector<std::tuple<float, float, float, float>> scrolls;
  w_->on_scroll_event([&](float dx, float dy, float x, float y) { scrolls.emplace_back(dx, dy, x, y); });
  ASSERT_TRUE(RunXdotool({"mousemove", "400", S(kTop + 200), "mousedown", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !pointer_.empty() && pointer_.back().kind == 1; }));
  EXPECT_EQ(pointer_.back(), (PointerCall{1, 1, 400, 200}));
  ASSERT_TRUE(RunXdotool({"mousemove", "450", S(kTop + 220)}));
  ASSERT_TRUE(PumpUntil([&] { return pointer_.back().kind == 3 && pointer_.back().x == 450; }));
  EXPECT_EQ(pointer_.back().y, 220);
  // The release happens over the title bar, outside the video area.
  ASSERT_TRUE(RunXdotool({"mousemove", "450", "10", "mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return pointer_.back().kind == 2; }));
  EXPECT_EQ(pointer_.back().button, 1);
  EXPECT_EQ(pointer_.back().y, 10 - kTop);
  EXPECT_FALSE(w_->get_any_button_pressed());
  // Right button with Shift held.
  ASSERT_TRUE(RunXdotool({"mousemove", "300", S(kTop + 100)}));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());  // modifiers reach a focused window only
  ASSERT_TRUE(RunXdotool({"keydown", "shift", "click", "3", "keyup", "shift"}));
  auto has = [&](PointerCall c) { return std::find(pointer_.begin(), pointer_.end(), c) != pointer_.end(); };
  ASSERT_TRUE(PumpUntil([&] { return has({2, 2, 300, 100}); }));
  EXPECT_TRUE(has({2, 1, 300, 100}));
  EXPECT_TRUE(w_->get_pointer_shift_pressed());
  // Wheel.
  ASSERT_TRUE(RunXdotool({"mousemove", "320", S(kTop + 120), "click", "5"}));
  ASSERT_TRUE(PumpUntil([&] { return !scrolls.empty(); }));
  EXPECT_EQ(std::get<2>(scrolls.back()), 320);
  EXPECT_EQ(std::get<3>(scrolls.back()), 120);
  EXPECT_LT(std::get<1>(scrolls.back()), 0) << "wheel down scrolls by a negative delta";
  EXPECT_FALSE(w_->get_pointer_shift_pressed());
}

TEST_F(StreamWindowTest, AHeldButtonIsReleasedWhenADialogOpens) {
  ShowFrame(320, 180, 0x303030, 0x303030);
  ASSERT_TRUE(RunXdotool({"mousemove", "400", S(kTop + 200), "mousedown", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !pointer_.empty() && pointer_.back().kind == 1; }));
  w_->set_remote_update_recommended(true);
  ASSERT_TRUE(PumpUntil([&] { return pointer_.back().kind == 2; }));
  EXPECT_EQ(pointer_.back().button, 1) << "the remote sees the release of the held button";
  const size_t count = pointer_.size();
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  PumpFor(milliseconds(100));
  EXPECT_EQ(pointer_.size(), count) << "no second release";
}

TEST_F(StreamWindowTest, AHeldButtonIsReleasedWhenTheOverlaysCloseOrFocusGoes) {
  ShowFrame(320, 180, 0x303030, 0x303030);
  ASSERT_TRUE(RunXdotool({"mousemove", "400", S(kTop + 200), "mousedown", "3"}));
  ASSERT_TRUE(PumpUntil([&] { return !pointer_.empty() && pointer_.back().kind == 1; }));
  w_->invoke_close_overlays();
  ASSERT_FALSE(pointer_.empty());
  EXPECT_EQ(pointer_.back(), (PointerCall{2, 2, 400, 200})) << "the remote sees the release before the flags go";
  EXPECT_FALSE(w_->get_any_button_pressed());
  ASSERT_TRUE(RunXdotool({"mouseup", "3"}));
  // Losing the window focus with a button held cancels it towards the remote.
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return pointer_.back() == PointerCall{1, 1, 400, 200}; }));
  w_->set_window_focused(false);
  ASSERT_TRUE(PumpUntil([&] { return pointer_.back().kind == 0; }));
  EXPECT_FALSE(w_->get_any_button_pressed());
}

// Losing the focus closes an open popup. Without the focus the click on the
// picture still reaches the remote and the one on the handle still folds
// the bar: on X11 the click that activates a window arrives before its
// focus does.
TEST_F(StreamWindowTest, LosingTheFocusClosesPopupsAndTheActivatingClickStillCounts) {
  ShowFrame(320, 180, 0x303030, 0x303030);
  OpenBar();
  ASSERT_TRUE(ClickButton(307));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_disconnect_confirm_open(); }));
  w_->set_window_focused(false);
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_disconnect_confirm_open(); }));
  pointer_.clear();
  ASSERT_TRUE(testing::ClickAt(400, kTop + 200));
  auto has = [&](PointerCall c) { return std::find(pointer_.begin(), pointer_.end(), c) != pointer_.end(); };
  EXPECT_TRUE(PumpUntil([&] { return has({1, 2, 400, 200}); })) << "the release reaches the remote";
  EXPECT_TRUE(has({1, 1, 400, 200})) << "and the press before it";
  ASSERT_TRUE(testing::ClickAt(10, kTop + 19));
  EXPECT_TRUE(PumpUntil([&] { return !w_->get_control_bar_open(); }, milliseconds(3000)));
}

// Without a display's tab the title bar draws nothing and the window's
// black shows there, as in a session with one display; a tab brings the
// bar's grey.
TEST_F(StreamWindowTest, TheTitleBarDrawsNothingWithoutATab) {
  EXPECT_EQ(testing::WaitForPixels({{2, 1, 0x000000, "the window's black"}, {kWidth / 2, 16, 0x000000, "no tab"}}), "");
  w_->set_display_tabs_model(std::vector<SharedString>{"Display 1"});
  EXPECT_EQ(testing::WaitForPixels({{2, 1, 0xF6F5F4, "title bar"}}), "");
  w_->set_display_tabs_model(std::vector<SharedString>{});
  EXPECT_EQ(testing::WaitForPixels({{2, 1, 0x000000, "the window's black again"}}), "");
}

TEST_F(StreamWindowTest, KeysReachKeyEventWithModifiers) {
  struct Key {
    std::string text;
    bool pressed, control, alt, shift, meta;
  };
  std::vector<Key> keys;
  std::vector<bool> focus;
  w_->on_key_event([&](const SharedString& t, bool p, bool c, bool a, bool s, bool m) { keys.push_back({t, p, c, a, s, m}); });
  w_->on_keyboard_focus_changed([&](bool f) { focus.push_back(f); });
  w_->on_key_capture_active([] { return true; });
  ShowFrame(320, 180, 0x303030, 0x303030);
  ASSERT_TRUE(testing::ClickAt(400, kTop + 200));  // a forwarded press gives the video the focus
  ASSERT_TRUE(PumpUntil([&] { return w_->get_video_focused(); }));
  EXPECT_FALSE(focus.empty());
  EXPECT_TRUE(focus.back());
  ASSERT_TRUE(testing::PressKey("ctrl+b"));
  ASSERT_TRUE(PumpUntil([&] {
    for (const Key& k : keys) if (k.text == "b" && !k.pressed) return true;
    return false;
  }));
  bool pressed_with_control = false;
  for (const Key& k : keys) pressed_with_control = pressed_with_control || (k.text == "b" && k.pressed && k.control && !k.alt && !k.shift);
  EXPECT_TRUE(pressed_with_control);
  // Without the capture the keys go nowhere.
  w_->on_key_capture_active([] { return false; });
  const size_t count = keys.size();
  ASSERT_TRUE(testing::PressKey("c"));
  PumpFor(milliseconds(120));
  EXPECT_EQ(keys.size(), count);
}

TEST_F(StreamWindowTest, GameModeCapturesAndForwardsButtonsWithoutMoves) {
  ShowFrame(320, 180, 0x303030, 0x303030);
  std::vector<std::pair<float, float>> captures;
  w_->on_capture_pointer([&](float x, float y) { captures.emplace_back(x, y); });
  w_->set_game_mouse_mode(true);
  ASSERT_TRUE(testing::ClickAt(500, kTop + 250));
  ASSERT_TRUE(PumpUntil([&] { return !captures.empty(); }));
  EXPECT_EQ(captures[0], std::make_pair(500.f, 250.f));
  EXPECT_TRUE(pointer_.empty()) << "nothing else is sent before the capture";
  w_->set_game_mouse_captured(true);
  PumpFor(milliseconds(50));
  ASSERT_TRUE(RunXdotool({"mousemove", "510", S(kTop + 260), "mousemove", "520", S(kTop + 270), "click", "3"}));
  ASSERT_TRUE(PumpUntil([&] { return pointer_.size() >= 2; }));
  EXPECT_EQ(pointer_[0], (PointerCall{2, 1, 0, 0}));
  EXPECT_EQ(pointer_[1], (PointerCall{2, 2, 0, 0}));
  for (const PointerCall& c : pointer_) EXPECT_NE(c.kind, 3) << "moves are not forwarded";
  // The game cursor is drawn where the application puts it.
  w_->set_game_cursor_x(200);
  w_->set_game_cursor_y(100);
  const Image shot = Shot();
  EXPECT_EQ(PixelAt(shot, 203, kTop + 112), 0x202020u) << "arrow body";
}

// Passing over the picture captures as a press does; over the controls the
// pointer stays the user's, and once captured nothing asks again.
TEST_F(StreamWindowTest, GameModeCapturesOnAMoveOverTheVideoToo) {
  ShowFrame(320, 180, 0x303030, 0x303030);
  std::vector<std::pair<float, float>> captures;
  w_->on_capture_pointer([&](float x, float y) { captures.emplace_back(x, y); });
  w_->set_game_mouse_mode(true);
  ASSERT_TRUE(RunXdotool({"mousemove", "1000", "700"}));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_pointer_in_window(); }));
  ASSERT_TRUE(RunXdotool({"mousemove", "10", S(kTop + 19)}));  // the bar's handle
  ASSERT_TRUE(PumpUntil([&] { return w_->get_pointer_in_window(); }));
  PumpFor(milliseconds(50));
  EXPECT_TRUE(captures.empty()) << "over the controls";
  ASSERT_TRUE(RunXdotool({"mousemove", "400", S(kTop + 200)}));
  ASSERT_TRUE(PumpUntil([&] { return !captures.empty(); }));
  EXPECT_EQ(captures.front(), std::make_pair(400.f, 200.f));
  EXPECT_TRUE(pointer_.empty()) << "nothing else is sent before the capture";
  w_->set_game_mouse_captured(true);
  PumpFor(milliseconds(50));
  captures.clear();
  ASSERT_TRUE(RunXdotool({"mousemove", "420", S(kTop + 220), "mousemove", "440", S(kTop + 240)}));
  PumpFor(milliseconds(100));
  EXPECT_TRUE(captures.empty()) << "captured already";
  EXPECT_TRUE(pointer_.empty()) << "moves are not forwarded";
}

TEST_F(StreamWindowTest, VirtualPointerOnTheControlsIsWarpedInWindowCoordinates) {
  ShowFrame(320, 180, 0x303030, 0x303030);
  std::vector<std::pair<float, float>> warps;
  w_->on_warp_pointer([&](float x, float y) {
    warps.emplace_back(x, y);
    return true;
  });
  ASSERT_TRUE(RunXdotool({"mousemove", "8", S(kTop + 19)}));  // untuck the bar
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_x() == 0; }));
  // The application keeps the virtual pointer in window coordinates: here
  // on the bar's handle.
  RemoteCursor cursor = w_->global<RemoteCursor>();
  cursor.set_pointer_x(20);
  cursor.set_pointer_y(kTop + 20);
  ASSERT_TRUE(RunXdotool({"mousemove", "400", S(kTop + 200), "mousemove", "402", S(kTop + 201)}));
  ASSERT_TRUE(PumpUntil([&] { return !warps.empty(); }));
  EXPECT_EQ(warps[0], std::make_pair(20.f, float(kTop + 20)));
  EXPECT_FALSE(cursor.get_has_pointer()) << "the real pointer took over";
  EXPECT_TRUE(cursor.get_use_default_cursor());
}

TEST_F(StreamWindowTest, SettingsPopupReportsChoicesWithExactArguments) {
  std::vector<std::tuple<int, int, int>> video;
  std::vector<int> resolutions;
  std::vector<std::pair<int, int>> sensitivities;
  std::vector<bool> swaps;
  w_->on_video_settings_changed([&](int q, int f, int p) { video.emplace_back(q, f, p); });
  w_->on_resolution_selected([&](int i) { resolutions.push_back(i); });
  w_->on_sensitivity_changed([&](int m, int wh) { sensitivities.emplace_back(m, wh); });
  w_->on_swap_ctrl_cmd_changed([&](bool on) { swaps.push_back(on); });
  w_->set_live_video_settings_supported(true);
  w_->set_frame_rate_index(1);
  w_->set_video_preference_index(2);
  w_->set_remote_is_windows_or_linux(true);
  w_->set_resolution_available(true);
  w_->set_resolution_menu_enabled(true);
  w_->set_resolution_model(std::vector<SharedString>{"1920x1080", "1280x720", "800x600"});
  w_->set_resolution_index(0);
  w_->set_mouse_sensitivity_percent(250.4f);
  OpenBar();
  ASSERT_TRUE(testing::ClickAt(203 + 15, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_settings_popup_open(); }));
  const int px = int(w_->get_settings_popup_x());
  const int py = int(w_->get_settings_popup_y()) + kTop;
  EXPECT_EQ(px, 203);
  EXPECT_EQ(py, kTop + 46);
  // Rows from the panel's top: padding 10, resolution 49, video quality
  // chips at 10+57+22.. (the row's chips sit 22 px under its title).
  const int chooser_y = py + 10 + 22 + 13;
  ASSERT_TRUE(testing::ClickAt(px + 60, chooser_y));
  PumpFor(milliseconds(100));
  // The list opens 4 px under the box; rows of 23 px after a 4 px inset.
  ASSERT_TRUE(testing::ClickAt(px + 40, py + 10 + 53 + 4 + 23 + 11));  // second entry
  ASSERT_TRUE(PumpUntil([&] { return !resolutions.empty(); }));
  EXPECT_EQ(resolutions[0], 1);
  EXPECT_TRUE(PumpUntil([&] { return w_->get_resolution_shown_index() == 0; })) << "the box returns to the confirmed index";
  // Video quality "Low": the first chip of the row below the chooser.
  const int quality_y = py + 10 + 49 + 8 + 33;
  ASSERT_TRUE(testing::ClickAt(px + 10 + 30, quality_y));
  ASSERT_TRUE(PumpUntil([&] { return !video.empty(); }));
  EXPECT_EQ(video[0], std::make_tuple(0, 1, 2));
  // Closing the popup commits both sensitivities, rounded.
  ASSERT_TRUE(testing::ClickAt(203 + 15, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return !sensitivities.empty(); }));
  EXPECT_EQ(sensitivities.back(), std::make_pair(250, 100));
  (void)swaps;
}

TEST_F(StreamWindowTest, SwapSwitchTogglesAndReports) {
  std::vector<bool> swaps;
  w_->on_swap_ctrl_cmd_changed([&](bool on) { swaps.push_back(on); });
  w_->set_remote_is_windows_or_linux(true);
  w_->set_live_video_settings_supported(true);
  OpenBar();
  ASSERT_TRUE(testing::ClickAt(203 + 15, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_settings_popup_open(); }));
  // Rows: 3 x (49 + 8) video rows, 2 x (49 + 8) sliders after padding 10.
  const int switch_y = int(w_->get_settings_popup_y()) + kTop + 10 + 5 * 57 + 14;
  const int switch_x = int(w_->get_settings_popup_x()) + 10 + 296 - 10 - 20;
  for (bool expected : {true, false}) {
    ASSERT_TRUE(testing::ClickAt(switch_x, switch_y));
    ASSERT_TRUE(PumpUntil([&] { return !swaps.empty() && swaps.back() == expected; }));
  }
  EXPECT_EQ(swaps, (std::vector<bool>{true, false}));
  // Off, the grey track ends 4 px past the row (a 320 px panel, 10 px
  // margins).
  const int row_right = int(w_->get_settings_popup_x()) + 10 + 300;
  EXPECT_EQ(testing::WaitForPixels({{row_right + 2, switch_y, 0xCBD5E1, "track past the row", 4}}), "");
  // A resolution note is 24 px high: the rows below it keep their place
  // above the panel's bottom, the switch 23 px above it. The window grows
  // so that the panel need not scroll.
  w_->window().set_size(kWidth, 640);
  w_->set_resolution_available(true);
  w_->set_resolution_error_text("Resolution note");
  ASSERT_TRUE(PumpUntil([&] { return w_->get_settings_popup_height() > 332 + 80; }))
      << "panel " << w_->get_settings_popup_height() << " px high";
  const int bottom = kTop + int(w_->get_settings_popup_y() + w_->get_settings_popup_height());
  EXPECT_EQ(testing::WaitForPixels({{row_right - 8, bottom - 23 + 9, 0xCBD5E1, "track below the note", 4}}), "");
}

TEST_F(StreamWindowTest, BannerPriority) {
  struct Row {
    const char* toast;
    const char* display_status;
    bool mic_tip;
    const char* notice;
    const char* shown;
  } rows[] = {
      {"", "", false, "", ""},
      {"", "", false, "Notice", "Notice"},
      {"", "", true, "Notice", "Mic tip"},
      {"", "Display gone", true, "Notice", "Display gone"},
      {"Toast", "Display gone", true, "Notice", "Toast"},
  };
  w_->set_microphone_tooltip("Mic tip");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    if (*row.toast) w_->invoke_show_toast(row.toast);
    w_->set_display_status_text(row.display_status);
    w_->set_microphone_retry_available(row.mic_tip);
    w_->set_remote_notice_text(row.notice);
    EXPECT_TRUE(PumpUntil([&] { return w_->get_banner_text() == row.shown; })) << w_->get_banner_text();
  }
  // A notice is marked shown after 3 s.
  w_->invoke_show_toast("");
  w_->set_display_status_text("");
  w_->set_microphone_retry_available(false);
  w_->set_remote_notice_text("");
  w_->set_remote_notice_text("Notice");
  const auto shown = Clock::now();
  ASSERT_TRUE(PumpUntil([&] { return w_->get_banner_text().empty(); }, milliseconds(6000)));
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(Clock::now() - shown).count(), 2900);
}

TEST_F(StreamWindowTest, UnlockDialogFocusesTheFieldAndSubmitsOnReturn) {
  std::vector<std::pair<std::string, bool>> submitted;
  int dismissed = 0;
  w_->on_unlock_submitted([&](const SharedString& p, bool r) { submitted.emplace_back(p, r); });
  w_->on_unlock_dismissed([&] { ++dismissed; });
  w_->set_unlock_title("Remote Linux session is locked");
  w_->set_unlock_password_label("Linux account password");
  w_->set_unlock_button_text("Unlock");
  w_->set_unlock_prompt_visible(true);
  EXPECT_TRUE(w_->get_dialog_open());
  ASSERT_TRUE(RunXdotool({"mousemove", "400", S(kTop + 20)}));
  PumpFor(milliseconds(100));
  // Empty field, no account: Return does nothing.
  ASSERT_TRUE(testing::PressKey("Return"));
  PumpFor(milliseconds(100));
  EXPECT_TRUE(submitted.empty());
  ASSERT_TRUE(testing::TypeText("s3cret"));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return submitted.size() == 1; }));
  EXPECT_EQ(submitted[0], std::make_pair(std::string("s3cret"), false));
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return dismissed == 1; }));
}

// The unlock card over a white video: the column through the Unlock button
// shows the button, the card's 20 px margin, its border, then the scrim.
TEST_F(StreamWindowTest, TheUnlockCardEndsTwentyPixelsBelowItsButtons) {
  ShowFrame(320, 180, 0xFFFFFF, 0xFFFFFF);
  ASSERT_TRUE(RunXdotool({"mousemove", "20", S(kHeight - 20)}));  // no hover colours
  w_->set_unlock_title("Remote Linux session is locked");
  w_->set_unlock_confirm_text("Confirm use of the saved password for this Linux account");
  w_->set_unlock_account_name("alice");  // a saved password: Unlock is enabled, so blue
  w_->set_unlock_password_label("Linux account password");
  w_->set_unlock_remember_label("Sign in automatically next time");
  w_->set_unlock_button_text("Unlock");
  w_->set_platform_is_mac(true);
  w_->set_unlock_prompt_visible(true);
  // 20 px into the 106 px Unlock button, clear of its label and corners.
  const int probe_x = (kWidth - 420) / 2 + 420 - 20 - 106 + 20;
  auto blue_bottom = [&](const Image& shot) {
    int bottom = -1;
    for (int y = kTop; y < kHeight; ++y) {
      if (Near(PixelAt(shot, probe_x, y), 0x2563EB, 6)) bottom = y;
    }
    return bottom;
  };
  ASSERT_TRUE(PumpUntil([&] { return blue_bottom(testing::GrabScreen(kWidth, kHeight)) >= 0; })) << "no Unlock button";
  const Image shot = Shot();
  SaveShot(shot, "stream_window_unlock_card");
  const int button_bottom = blue_bottom(shot);
  int border = -1;
  for (int y = button_bottom + 1; y < kHeight && border < 0; ++y) {
    if (!Near(PixelAt(shot, probe_x, y), 0xFFFFFF, 6)) border = y;
  }
  ASSERT_GE(border, 0);
  EXPECT_EQ(border - button_bottom, 20) << "border at " << border << ", button ends at " << button_bottom;
  EXPECT_TRUE(Near(PixelAt(shot, probe_x, border), 0xE2E8F0, 6)) << Hex(PixelAt(shot, probe_x, border));
  // #0C162C at alpha 0x52 over white.
  EXPECT_TRUE(Near(PixelAt(shot, probe_x, border + 10), 0xB1B4BB, 4)) << Hex(PixelAt(shot, probe_x, border + 10));
}

// Hidden, the password and remember rows keep their space: the card is as
// tall with or without them.
TEST_F(StreamWindowTest, TheUnlockCardKeepsTheSpaceOfItsHiddenRows) {
  ShowFrame(320, 180, 0xFFFFFF, 0xFFFFFF);
  ASSERT_TRUE(RunXdotool({"mousemove", "20", S(kHeight - 20)}));
  w_->set_unlock_title("Remote Windows session is locked");
  w_->set_unlock_password_label("Windows account password");
  w_->set_unlock_remember_label("Sign in automatically next time");
  w_->set_unlock_button_text("Unlock");
  // The card's first and last rows in a column near its left edge: all that
  // is not the scrim over the white video (#0C162C at alpha 0x52).
  const int probe_x = (kWidth - 420) / 2 + 30;
  auto card_height = [&](const Image& shot) {
    int top = -1, bottom = -1;
    for (int y = kTop; y < kHeight; ++y) {
      if (Near(PixelAt(shot, probe_x, y), 0xB1B4BB, 6)) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    return top < 0 ? -1 : bottom - top + 1;
  };
  auto scrim_shown = [&](bool shown) {
    return PumpUntil([&] {
      return Near(PixelAt(testing::GrabScreen(kWidth, kHeight), 20, kHeight - 20), shown ? 0xB1B4BB : 0xFFFFFF, 4);
    });
  };
  struct Row {
    bool prompt, remember_available;
  } rows[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  int reference = -1;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.prompt ? "prompt" : "status only") + (row.remember_available ? ", remember" : ""));
    // Closed first, so that the card measured next is this row's.
    w_->set_unlock_prompt_visible(false);
    w_->set_unlock_status_text("");
    ASSERT_TRUE(scrim_shown(false));
    w_->set_platform_is_mac(row.remember_available);
    w_->set_unlock_status_text("Windows rejected the password. Try again on the remote sign-in screen.");
    w_->set_unlock_prompt_visible(row.prompt);
    ASSERT_TRUE(scrim_shown(true));
    const int height = card_height(Shot());
    ASSERT_GT(height, 0);
    if (reference < 0) reference = height;
    EXPECT_EQ(height, reference);
  }
}

TEST_F(StreamWindowTest, PrivacyAndUpdateDialogsAnswerReturnAndEscape) {
  int privacy_dismissed = 0, relock = 0, update_dismissed = 0;
  w_->on_privacy_notice_dismissed([&] { ++privacy_dismissed; });
  w_->on_privacy_relock_requested([&] { ++relock; });
  w_->on_remote_update_dismissed([&] { ++update_dismissed; });
  w_->set_privacy_notice_visible(true);
  w_->set_remote_update_recommended(true);
  ASSERT_TRUE(RunXdotool({"mousemove", "400", S(kTop + 20)}));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_video_focused(); })) << "the dialog takes the focus to the video scope";
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return privacy_dismissed == 1; }));
  EXPECT_EQ(update_dismissed, 0) << "the privacy notice comes first";
  w_->set_privacy_notice_visible(false);
  PumpFor(milliseconds(50));
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return update_dismissed == 1; }));
  // The dimmed window: scrim over the video, the update card's blue button.
  ShowFrame(320, 180, 0xFFFFFF, 0xFFFFFF);
  const Image shot = Shot();
  SaveShot(shot, "stream_window_update_dialog");
  // #0C162C at alpha 0x52 over white.
  EXPECT_TRUE(Near(PixelAt(shot, 20, kHeight - 20), 0xB1B4BB, 4)) << Hex(PixelAt(shot, 20, kHeight - 20));
  const int card_x = (kWidth - 400) / 2;
  const int card_y = kTop + int(std::max(450 * 0.18, 64.0));
  EXPECT_TRUE(Near(PixelAt(shot, card_x + 10, card_y + 10), 0xFFFFFF));
  (void)relock;
}

TEST_F(StreamWindowTest, ActivateDisplayTabRules) {
  std::vector<int> selected, opened;
  w_->on_select_display([&](int i) { selected.push_back(i); });
  w_->on_open_display_window([&](int i) { opened.push_back(i); });
  w_->set_display_tabs_model(std::vector<SharedString>{"Display 1", "Display 2"});
  struct Row {
    int index;
    bool separately;
    bool detach;
    int selected, opened;
  } rows[] = {{-1, false, true, 0, 0}, {2, false, true, 0, 0}, {1, true, false, 0, 0}, {1, false, false, 1, 0}, {1, true, true, 1, 1}};
  for (const Row& row : rows) {
    w_->set_display_tabs_detach_enabled(row.detach);
    w_->invoke_activate_display_tab(row.index, row.separately);
    EXPECT_EQ(int(selected.size()), row.selected) << row.index;
    EXPECT_EQ(int(opened.size()), row.opened) << row.index;
  }
}

TEST_F(StreamWindowTest, StatisticsPillsAndHoverCards) {
  ShowFrame(320, 180, 0x2E7D32, 0x2E7D32);
  w_->set_stats_visible(true);
  w_->set_stats_rows(std::vector<NetworkStatsRow>{{"Video", "4.2 Mbps", "12 kbps", "0%"},
                                                  {"Audio", "64 kbps", "1 kbps", "0%"},
                                                  {"Data", "2 kbps", "2 kbps", "0%"},
                                                  {"Total", "4.3 Mbps", "15 kbps", "0%"}});
  w_->set_stats_mode_text("Direct");
  w_->set_stats_encryption_enabled(true);
  w_->set_stats_local_endpoint_text("192.168.1.2:40000");
  w_->set_stats_remote_endpoint_text("192.168.1.3:40001");
  OpenBar();
  ASSERT_TRUE(RunXdotool({"mousemove", "760", S(kTop + 430)}));
  Image shot = Shot();
  // Panel content at (8, 46 + 8) of the video area; four rows put the
  // summary grid at y 22 + 72; "Mode" and "Encryption" are its third row.
  const int pill_y = kTop + 46 + 8 + 94 + 40 + 2 + 8;
  int mode_x = -1, encryption_x = -1;
  for (int x = 16; x < 340; ++x) {
    const uint32_t p = PixelAt(shot, x, pill_y);
    if (mode_x < 0 && Near(p, 0xEDF3FC, 2)) mode_x = x;
    if (encryption_x < 0 && Near(p, 0xEAF6EE, 2)) encryption_x = x;
  }
  ASSERT_GT(mode_x, 0) << "the route pill";
  ASSERT_GT(encryption_x, mode_x) << "the encryption pill, green while encrypted, right of it";
  w_->set_stats_encryption_enabled(false);
  shot = Shot();
  bool amber = false;
  for (int x = encryption_x - 20; x < encryption_x + 40; ++x) amber = amber || Near(PixelAt(shot, x, pill_y), 0xFFF3E3, 2);
  EXPECT_TRUE(amber) << "amber while not encrypted";
  // Hovering the route pill shows the endpoint card above it.
  // Two moves, as a real pointer makes: a jump from outside the panel
  // straight onto the pill does not reach the nested touch area's hover.
  ASSERT_TRUE(RunXdotool({"mousemove", S(mode_x + 20), S(pill_y)}));
  PumpFor(milliseconds(80));
  ASSERT_TRUE(RunXdotool({"mousemove", S(mode_x + 21), S(pill_y + 1)}));
  PumpFor(milliseconds(150));
  shot = Shot();
  SaveShot(shot, "stream_window_endpoint_card");
  int white_above = 0;
  for (int y = pill_y - 40; y < pill_y - 12; ++y) white_above += PixelAt(shot, mode_x + 20, y) == 0xFFFFFFu;
  EXPECT_GT(white_above, 10) << "the endpoint card";
  // Resting on "Display FPS" shows the frame-rate card after its delay,
  // right of and below the pointer.
  const int fps_y = kTop + 46 + 8 + 94 + 10;
  ASSERT_TRUE(RunXdotool({"mousemove", "39", S(fps_y - 1)}));
  PumpFor(milliseconds(80));
  ASSERT_TRUE(RunXdotool({"mousemove", "40", S(fps_y)}));
  EXPECT_TRUE(PumpUntil([&] { return PixelAt(testing::GrabScreen(kWidth, kHeight), 40 + 12 + 20, fps_y + 16 + 10) == 0xFFFFFFu; },
                        milliseconds(3000)));
  SaveShot(testing::GrabScreen(kWidth, kHeight), "stream_window_fps_card");
}

// Lines part the traffic rows, but none sits above the total row, whose
// tint parts it: with n rows only the first n - 2 have a line under them.
TEST_F(StreamWindowTest, TrafficRowLinesStopAboveTheTotalRow) {
  const std::vector<NetworkStatsRow> rows{{"Video", "4.2 Mbps", "12 kbps", "0%"},
                                          {"Audio", "64 kbps", "1 kbps", "0%"},
                                          {"Data", "2 kbps", "2 kbps", "0%"},
                                          {"Total", "4.3 Mbps", "15 kbps", "0%"}};
  w_->set_stats_visible(true);
  OpenBar();
  ASSERT_TRUE(RunXdotool({"mousemove", "760", S(kTop + 430)}));
  // Panel content at (8, 46 + 8) of the video area; row i's line lies at
  // its y 17, probed in the gap between the label and the "In" column.
  const int probe_x = 8 + 48;
  auto line_y = [](int row) { return kTop + 46 + 8 + 18 + 18 * row + 17; };
  for (size_t n = 1; n <= rows.size(); ++n) {
    w_->set_stats_rows(std::vector<NetworkStatsRow>(rows.end() - int(n), rows.end()));
    PumpFor(milliseconds(50));
    const Image shot = Shot();
    for (int i = 0; i + 1 < int(n); ++i) {
      const uint32_t p = PixelAt(shot, probe_x, line_y(i));
      EXPECT_EQ(Near(p, 0xE5E9F0, 4), i < int(n) - 2) << n << " rows, under row " << i << ": " << Hex(p);
    }
  }
}

TEST_F(StreamWindowTest, SystemCursorRequestsAndScale) {
  ShowFrame(320, 180, 0x303030, 0x303030);
  int refreshes = 0;
  w_->on_native_cursor_refresh([&] { ++refreshes; });
  w_->set_native_cursor_supported(true);
  w_->set_remote_cursor_has_image(true);
  ASSERT_TRUE(RunXdotool({"mousemove", "400", S(kTop + 200)}));
  PumpFor(milliseconds(50));
  ASSERT_TRUE(RunXdotool({"mousemove", "401", S(kTop + 201)}));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_native_cursor_requested(); }));
  EXPECT_FALSE(w_->get_native_cursor_hide_requested());
  EXPECT_TRUE(PumpUntil([&] { return refreshes > 0; }));
  // A shape glyph: the window draws the pointer, the system cursor hides.
  w_->set_remote_cursor_glyph(true);
  EXPECT_FALSE(w_->get_native_cursor_requested());
  EXPECT_TRUE(w_->get_native_cursor_hide_requested());
  // A dialog takes the pointer overlay away, and both requests with it.
  w_->set_privacy_notice_visible(true);
  EXPECT_FALSE(w_->get_native_cursor_requested());
  EXPECT_FALSE(w_->get_native_cursor_hide_requested());
  // The scale: the fit factor (2.5) over the remote's cursor scale, which
  // never counts below 0.01.
  struct Row {
    float remote_scale, expected;
  } rows[] = {{1, 2.5f}, {2, 1.25f}, {0, 250}};
  for (const Row& row : rows) {
    w_->set_remote_cursor_scale(row.remote_scale);
    EXPECT_FLOAT_EQ(w_->get_native_cursor_scale(), row.expected) << row.remote_scale;
  }
}

TEST_F(StreamWindowTest, BarTooltipAppearsAfterTheHoverDelay) {
  OpenBar();
  // Two moves onto the settings button, as a pointer makes.
  const auto hovered = Clock::now();  // the hover cannot start earlier
  ASSERT_TRUE(RunXdotool({"mousemove", "216", S(kButtonY)}));
  PumpFor(milliseconds(60));
  ASSERT_TRUE(RunXdotool({"mousemove", "218", S(kButtonY)}));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_tooltip_text() == "Settings"; }));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_tooltip_visible(); }, milliseconds(3000)));
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(Clock::now() - hovered).count(), 440);
  // The fullscreen button carries the shortcut text.
  w_->set_fullscreen_shortcut_text("Globe+F");
  ASSERT_TRUE(RunXdotool({"mousemove", "280", S(kButtonY)}));
  PumpFor(milliseconds(60));
  ASSERT_TRUE(RunXdotool({"mousemove", "282", S(kButtonY)}));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_tooltip_text() == "Fullscreen (Globe+F)"; }));
  EXPECT_FALSE(w_->get_control_bar_tooltip_visible()) << "a new tooltip waits its delay again";
}

TEST_F(StreamWindowTest, ScreenshotOfBarPopupAndStatisticsOverTheVideo) {
  ShowFrame(320, 180, 0x2E7D32, 0x2E7D32);  // decoded pixels: green
  w_->set_stats_visible(true);
  w_->set_stats_rows(std::vector<NetworkStatsRow>{{"Video", "4.2 Mbps", "12 kbps", "0%"},
                                                  {"Audio", "64 kbps", "1 kbps", "0%"},
                                                  {"Data", "2 kbps", "2 kbps", "0%"},
                                                  {"Total", "4.3 Mbps", "15 kbps", "0%"}});
  w_->set_stats_mode_text("Direct");
  w_->set_stats_encryption_enabled(true);
  w_->set_live_video_settings_supported(true);
  OpenBar();
  // The statistics panel hangs below the bar; the settings popup opens at
  // the settings button, over the panel's right part.
  ASSERT_TRUE(testing::ClickAt(203 + 15, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_settings_popup_open(); }));
  ASSERT_TRUE(RunXdotool({"mousemove", "760", S(kTop + 430)}));  // no hover colours
  const Image shot = Shot();
  SaveShot(shot, "stream_window_bar_popup_stats");
  // Video pixels where nothing lies over them.
  EXPECT_TRUE(Near(PixelAt(shot, 700, kTop + 400), 0x2E7D32, 6)) << Hex(PixelAt(shot, 700, kTop + 400));
  // The bar's backdrop between the buttons, the disconnect face, the active
  // settings face (the popup is open).
  EXPECT_TRUE(Near(PixelAt(shot, 300, kTop + 3), 0xFAFAFA, 6)) << Hex(PixelAt(shot, 300, kTop + 3));
  EXPECT_TRUE(Near(PixelAt(shot, 307 + 5, kButtonY), 0xD92D20)) << Hex(PixelAt(shot, 312, kButtonY));
  EXPECT_TRUE(Near(PixelAt(shot, 203 + 4, kButtonY), 0xDBEAFE)) << Hex(PixelAt(shot, 207, kButtonY));
  // The statistics panel's header band (#F5F7FA) at the panel's top left.
  const int panel_y = kTop + 46;
  EXPECT_TRUE(Near(PixelAt(shot, 8 + 20, panel_y + 8 + 9), 0xF5F7FA)) << Hex(PixelAt(shot, 28, panel_y + 17));
  // The total row's highlight (#EDF4FF), row 3 of the table.
  EXPECT_TRUE(Near(PixelAt(shot, 8 + 48, panel_y + 8 + 18 + 54 + 9), 0xEDF4FF)) << Hex(PixelAt(shot, 56, panel_y + 89));
  // The settings popup's face over the video, right of the panel.
  EXPECT_TRUE(Near(PixelAt(shot, 203 + 300, panel_y + 150), 0xFAFAFA, 6)) << Hex(PixelAt(shot, 503, panel_y + 150));
  // Closing the popup uncovers the green video there.
  ASSERT_TRUE(testing::ClickAt(203 + 15, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_settings_popup_open(); }));
  const Image after = Shot();
  EXPECT_TRUE(Near(PixelAt(after, 203 + 300, panel_y + 150), 0x2E7D32, 6));
}

// The bar folds along the ease-in-out curve over 180 ms: stepping the
// animation clock by hand samples the fold at known times.
TEST_F(StreamWindowTest, ControlBarFoldsAlongTheEaseInOutCurve) {
  const AnimationClock clock = FindAnimationClock();
  ASSERT_TRUE(clock.advance && clock.now) << "the runtime exports its animation clock";
  SetReducedMotion(false);
  std::vector<std::pair<uint64_t, float>> samples;
  uint64_t end = 0;
  // The fold starts at a time set by the event loop; sampling needs its
  // first sample within the first quarter of the fold: a few tries.
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (!w_->get_control_bar_open()) {
      ASSERT_TRUE(testing::ClickAt(10, kTop + 19));
      ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_open() && w_->get_control_bar_reveal() >= 1; }, milliseconds(3000)));
      PumpFor(milliseconds(250));  // the opening is over
    }
    ASSERT_TRUE(testing::ClickAt(10, kTop + 19));
    ASSERT_TRUE(PumpUntil([&] { return !w_->get_control_bar_open(); }, milliseconds(3000)));
    clock.advance(0);  // runs the change handler that starts the fold, if not yet run
    const auto stepping_started = Clock::now();
    samples.clear();
    samples.emplace_back(clock.now(), w_->get_control_bar_reveal());
    for (int i = 0; i < 400 && samples.back().second > 0; ++i) {
      clock.advance(1);
      samples.emplace_back(clock.now(), w_->get_control_bar_reveal());
    }
    end = samples.back().first;
    // The toolkit requires its clock to be monotonic: no event may run
    // before real time has passed the stepped time.
    const auto stepped = milliseconds(end - samples.front().first + 20);
    while (Clock::now() < stepping_started + stepped) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(samples.back().second, 0.0f) << "the fold ends";
    PumpFor(milliseconds(300));  // the fold delay collapses the bar
    // The fold ran its course (the collapse after it did not cut it short)
    // and the first sample lies within its first quarter.
    const bool natural_end = samples.size() >= 2 && samples[samples.size() - 2].second < 0.002f;
    if (natural_end && samples.front().second > 0 && samples.front().first + 180 <= end + 45) break;
  }
  ASSERT_LE(samples.front().first + 180, end + 45) << "no try sampled the start of the fold";
  const uint64_t start = end - 180;
  for (const auto& [t, reveal] : samples) {
    if (t < start) continue;
    const double x = std::min(1.0, double(t - start) / 180.0);
    // The toolkit approximates the curve to within 2 %.
    EXPECT_NEAR(reveal, 1 - EaseInOut(x), 0.02) << "at " << (t - start) << " ms";
  }
  auto at = [&](uint64_t ms) {
    for (const auto& [t, reveal] : samples) {
      if (t == start + ms) return double(reveal);
    }
    return -1.0;
  };
  // A quarter in: ease-in-out has covered 13 % of the way (ease-out 40 %);
  // half-way it is at the middle.
  EXPECT_NEAR(at(45), 1 - EaseInOut(0.25), 0.005);
  EXPECT_GT(std::abs(at(45) - (1 - EaseOut(0.25))), 0.2);
  EXPECT_NEAR(at(90), 0.5, 0.005);
  EXPECT_FALSE(w_->get_control_bar_unfolded()) << "the fold delay collapsed the bar";
}

// Turning the resolution menu off closes an open list for good: turning it
// on again does not bring the list back, and clicks meanwhile do nothing.
TEST_F(StreamWindowTest, DisablingTheResolutionMenuClosesAndResetsTheList) {
  std::vector<int> picked;
  w_->on_resolution_selected([&](int i) { picked.push_back(i); });
  ShowFrame(320, 180, 0x202020, 0x202020);
  w_->set_live_video_settings_supported(true);
  w_->set_resolution_available(true);
  w_->set_resolution_menu_enabled(true);
  w_->set_resolution_model(std::vector<SharedString>{"1920x1080", "1280x720", "800x600"});
  w_->set_resolution_index(0);
  OpenBar();
  ASSERT_TRUE(ClickButton(203));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_settings_popup_open(); }));
  const int px = int(w_->get_settings_popup_x());
  const int py = int(w_->get_settings_popup_y()) + kTop;
  const int box_x = px + 10 + 150, box_y = py + 10 + 22 + 4;  // above the value text
  const int list_x = px + 10, list_y = py + 10 + 53;           // the list's top left
  // The check mark of the current (first) row, right in the list.
  auto list_shown = [&](const Image& shot) { return BluePixels(shot, list_x + 200, list_y + 6, list_x + 300, list_y + 24) > 0; };
  auto away = [&] { return RunXdotool({"mousemove", "760", S(kTop + 430)}); };
  // A click is drawn some frames later: wait for the list's state.
  auto wait_list = [&](bool shown) {
    return PumpUntil([&] { return list_shown(testing::GrabScreen(kWidth, kHeight)) == shown; }, milliseconds(5000));
  };
  ASSERT_TRUE(testing::ClickAt(box_x, box_y + 8));
  ASSERT_TRUE(away());
  ASSERT_TRUE(wait_list(true));
  Image shot = Shot();
  SaveShot(shot, "stream_window_resolution_list");
  EXPECT_TRUE(list_shown(shot));
  EXPECT_TRUE(Near(PixelAt(shot, box_x, box_y), 0xF8FAFC)) << Hex(PixelAt(shot, box_x, box_y)) << " box while the list is shown";
  struct Step {
    bool enabled;
    bool click_box;
    uint32_t box;
  } steps[] = {
      {false, false, 0xF1F5F9},  // a waiting request: disabled colours, list closed
      {true, false, 0xFFFFFF},   // enabled again: the list stays closed
      {false, true, 0xF1F5F9},   // a click on the disabled box does nothing
      {true, false, 0xFFFFFF},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.enabled ? "enabled" : "disabled") + (step.click_box ? ", clicked" : ""));
    w_->set_resolution_menu_enabled(step.enabled);
    if (step.click_box) {
      ASSERT_TRUE(testing::ClickAt(box_x, box_y + 8));
      ASSERT_TRUE(away());
      PumpFor(milliseconds(300));  // time for the click to have had an effect
    }
    // The box's new colours are drawn some frames later.
    EXPECT_TRUE(PumpUntil([&] {
      shot = Shot();
      return Near(PixelAt(shot, box_x, box_y), step.box);
    }, milliseconds(5000))) << Hex(PixelAt(shot, box_x, box_y));
    EXPECT_FALSE(list_shown(shot));
  }
  // Open again, then a click in the panel outside the list closes it
  // without a pick.
  ASSERT_TRUE(testing::ClickAt(box_x, box_y + 8));
  ASSERT_TRUE(away());
  ASSERT_TRUE(wait_list(true));
  ASSERT_TRUE(testing::ClickAt(px + 200, py + 4));
  ASSERT_TRUE(away());
  EXPECT_TRUE(wait_list(false));
  EXPECT_TRUE(w_->get_settings_popup_open());
  EXPECT_TRUE(picked.empty());
}

// Above a bar low in the window the settings panel is short and the open
// resolution list reaches below it. There the list is still a control: the
// hit test and the shape for a video window above include it, and a click
// picks its row.
TEST_F(StreamWindowTest, TheResolutionListBelowAShortPanelIsCoveredAndClickable) {
  std::vector<int> picked;
  w_->on_resolution_selected([&](int i) { picked.push_back(i); });
  ShowFrame(320, 180, 0x202020, 0x202020);
  w_->set_live_video_settings_supported(true);
  w_->set_resolution_available(true);
  w_->set_resolution_menu_enabled(true);
  std::vector<SharedString> sizes;
  for (int i = 0; i < 12; ++i) sizes.push_back(std::to_string(1920 - 80 * i) + "x" + std::to_string(1080 - 45 * i));
  w_->set_resolution_model(sizes);
  w_->set_resolution_index(0);
  // The handle dragged down to y 260: the panel opens above the bar, from
  // the video area's top to 252; the 240 px list from 63 ends at 303.
  constexpr int kBarY = 260;
  ASSERT_TRUE(RunXdotool({"mousemove", "10", S(kTop + 19), "mousedown", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_pressed(); }));
  ASSERT_TRUE(RunXdotool({"mousemove", "300", S(kTop + 150)}));
  ASSERT_TRUE(RunXdotool({"mousemove", "20", S(kTop + kBarY + 19)}));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_dragging(); }));
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_control_bar_pressed(); }));
  ASSERT_EQ(w_->get_control_bar_y(), kBarY);
  ASSERT_TRUE(testing::ClickAt(10, kTop + kBarY + 19));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_control_bar_open() && w_->get_control_bar_reveal() >= 1; }, milliseconds(3000)));
  ASSERT_TRUE(testing::ClickAt(ButtonX(203), kTop + kBarY + 4 + 15));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_settings_popup_open(); }));
  ASSERT_EQ(w_->get_settings_popup_y(), 0);
  ASSERT_EQ(w_->get_settings_popup_height(), kBarY - 8);
  const int list_x = int(w_->get_settings_popup_x()) + 10, list_y = 10 + 53;
  ASSERT_TRUE(testing::ClickAt(list_x + 150, kTop + 10 + 22 + 13));  // the chooser's box
  ASSERT_TRUE(RunXdotool({"mousemove", "760", S(kTop + 430)}));
  // The check mark of the current (first) row.
  ASSERT_TRUE(PumpUntil([&] {
    return BluePixels(testing::GrabScreen(kWidth, kHeight), list_x + 200, kTop + list_y + 6, list_x + 300, kTop + list_y + 24) > 0;
  }, milliseconds(5000))) << "the list did not open";
  // Under the panel, right of the open bar (344 px).
  const int probe_x = list_x + 270, probe_y = 280;
  const Image shot = Shot();
  SaveShot(shot, "stream_window_resolution_list_below_panel");
  EXPECT_TRUE(Near(PixelAt(shot, probe_x, kTop + probe_y), 0xFFFFFF)) << Hex(PixelAt(shot, probe_x, kTop + probe_y));
  EXPECT_TRUE(w_->invoke_is_over_controls(probe_x, probe_y));
  const std::vector<StreamRect> rects = w_->get_overlay_rects();
  const auto list_rect = std::find_if(rects.begin(), rects.end(), [&](const StreamRect& r) {
    return r.width > 0 && probe_x >= r.x && probe_x <= r.x + r.width && probe_y >= r.y && probe_y <= r.y + r.height;
  });
  ASSERT_NE(list_rect, rects.end()) << "no overlay rectangle under the list";
  // The row width: 320 less 10 px left and 24 px right (the panel scrolls).
  EXPECT_EQ(*list_rect, (StreamRect{float(list_x), float(list_y), 286, 240, 10}));
  // Row 9 (y 274 to 297 in the list's 4 px inset) is picked there.
  ASSERT_TRUE(testing::ClickAt(list_x + 200, kTop + probe_y));
  ASSERT_TRUE(RunXdotool({"mousemove", "760", S(kTop + 430)}));
  ASSERT_TRUE(PumpUntil([&] { return !picked.empty(); }));
  EXPECT_EQ(picked, std::vector<int>{9});
  EXPECT_TRUE(PumpUntil([&] { return !w_->invoke_is_over_controls(probe_x, probe_y); })) << "the closed list is no control";
  EXPECT_TRUE(w_->get_settings_popup_open());
}

// While only watching, the window draws the pointer the remote reports: the
// cursor image with its hotspot on the reported point, scaled like the
// video and clipped to the drawn video.
TEST_F(StreamWindowTest, RemotePointerViewPlacesTheCursorImageByItsHotspot) {
  w_->set_remote_control_enabled(false);
  w_->set_remote_cursor_image(SolidFrame(8, 8, 0xFF0000, 0xFF0000));
  w_->set_remote_cursor_hotspot_x(4);
  w_->set_remote_cursor_hotspot_y(4);
  struct Row {
    uint32_t frame_w, frame_h;
    float fx, fy;
    int red_x, red_y;    // inside the drawn image
    int clear_x, clear_y;  // just outside it (or clipped)
    uint32_t clear_rgb;
  } rows[] = {
      // 2.5 x: a 20 x 20 image centred on (400, 225).
      {320, 180, 0.5f, 0.5f, 408, 233, 412, 225, 0x303030},
      {320, 180, 0.5f, 0.5f, 391, 216, 388, 225, 0x303030},
      // 1.875 x in a frame drawn from x 100: the half left of the video is clipped.
      {320, 240, 0.0f, 0.5f, 104, 225, 96, 225, 0x000000},
      // The hotspot lands on the reported point at the bottom right.
      {320, 180, 1.0f, 1.0f, 795, 445, 787, 445, 0x303030},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.frame_w) + "x" + std::to_string(row.frame_h) + " at " + std::to_string(row.fx));
    ShowFrame(row.frame_w, row.frame_h, 0x303030, 0x303030);
    w_->set_remote_cursor_state(PointerState{true, row.fx, row.fy});
    const Image shot = Shot();
    EXPECT_TRUE(Near(PixelAt(shot, row.red_x, kTop + row.red_y), 0xFF0000, 8)) << Hex(PixelAt(shot, row.red_x, kTop + row.red_y));
    EXPECT_TRUE(Near(PixelAt(shot, row.clear_x, kTop + row.clear_y), row.clear_rgb, 8)) << Hex(PixelAt(shot, row.clear_x, kTop + row.clear_y));
  }
  // Not visible, or controlling: nothing drawn.
  w_->set_remote_cursor_state(PointerState{false, 0.5f, 0.5f});
  EXPECT_TRUE(Near(PixelAt(Shot(), 400, kTop + 225), 0x303030, 8));
}

// Without an image the view draws the arrow at the reported point, with the
// badge of the pointer's shape from shape 2 on.
TEST_F(StreamWindowTest, RemotePointerViewDrawsTheArrowAndShapeBadge) {
  w_->set_remote_control_enabled(false);
  ShowFrame(320, 180, 0x303030, 0x303030);
  w_->set_remote_cursor_state(PointerState{true, 0.5f, 0.5f});  // (400, 225)
  // The badge sits at (9, 9) of the pointer, over the arrow's lower right
  // part: its white glyph adds to the white of the arrow's outline there.
  auto badge_white = [](const Image& shot) { return WhitePixels(shot, 400 + 9, kTop + 225 + 9, 400 + 30, kTop + 225 + 28); };
  w_->set_remote_cursor_shape(0);
  Image shot = Shot();
  const int outline_only = badge_white(shot);
  EXPECT_EQ(PixelAt(shot, 403, kTop + 237), 0x202020u) << "arrow body";
  struct Row {
    int shape;
    bool badge;
  } rows[] = {{1, false}, {15, true}, {7, true}, {99, true}, {0, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shape);
    w_->set_remote_cursor_shape(row.shape);
    shot = Shot();
    SaveShot(shot, "stream_window_remote_arrow_" + std::to_string(row.shape));
    EXPECT_EQ(PixelAt(shot, 403, kTop + 237), 0x202020u) << "arrow body";
    if (row.badge) {
      EXPECT_GT(badge_white(shot), outline_only + 8) << "badge glyph";
    } else {
      EXPECT_EQ(badge_white(shot), outline_only) << "no badge";
    }
  }
}

// The virtual pointer is drawn at the RemoteCursor global's point while the
// pointer is over the video; shape 1 hides it inside the video, and outside
// it the plain arrow shows whatever the shape.
TEST_F(StreamWindowTest, VirtualPointerDrawnAtTheGlobalPoint) {
  ShowFrame(320, 180, 0x6060A0, 0x6060A0);
  RemoteCursor cursor = w_->global<RemoteCursor>();
  cursor.set_pointer_x(300);
  cursor.set_pointer_y(kTop + 200);  // window coordinates: (300, 200) of the video area
  w_->set_remote_cursor_visible(true);
  ASSERT_TRUE(RunXdotool({"mousemove", "600", S(kTop + 320)}));
  PumpFor(milliseconds(50));
  ASSERT_TRUE(RunXdotool({"mousemove", "602", S(kTop + 321)}));
  const int body_x = 303, body_y = kTop + 212;
  struct Row {
    int shape;
    bool outside;
    bool arrow, badge;
  } rows[] = {
      {0, false, true, false},
      {15, false, true, true},
      {1, false, false, false},  // the remote hides its pointer
      {1, true, true, false},    // outside the video the plain arrow shows
      {15, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.shape) + (row.outside ? " outside" : " inside"));
    w_->set_remote_cursor_shape(row.shape);
    cursor.set_use_default_cursor(row.outside);
    const Image shot = Shot();
    EXPECT_EQ(PixelAt(shot, body_x, body_y) == 0x202020u, row.arrow) << Hex(PixelAt(shot, body_x, body_y));
    const int white = WhitePixels(shot, 300 + 16, kTop + 200 + 9, 300 + 30, kTop + 200 + 28);
    EXPECT_EQ(white > 0, row.badge) << white;
  }
  // The pointer moves with the global.
  cursor.set_use_default_cursor(false);
  w_->set_remote_cursor_shape(0);
  cursor.set_pointer_x(500);
  cursor.set_pointer_y(kTop + 100);
  const Image shot = Shot();
  EXPECT_EQ(PixelAt(shot, 503, kTop + 112), 0x202020u);
  EXPECT_TRUE(Near(PixelAt(shot, body_x, body_y), 0x6060A0, 4));
}

// The window's own cursor image follows the local pointer over the video,
// with its hotspot on it and scaled like the video.
TEST_F(StreamWindowTest, CursorImageFollowsThePointerByItsHotspot) {
  ShowFrame(320, 180, 0x303030, 0x303030);  // 2.5 x
  w_->set_remote_cursor_image(SolidFrame(8, 8, 0xFF0000, 0xFF0000));
  w_->set_remote_cursor_image_width(8);
  w_->set_remote_cursor_image_height(8);
  w_->set_remote_cursor_hotspot_x(2);
  w_->set_remote_cursor_hotspot_y(2);
  w_->set_remote_cursor_has_image(true);
  struct Row {
    int x, y;  // pointer in video-area coordinates
  } rows[] = {{400, 200}, {520, 300}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.x) + "," + std::to_string(row.y));
    ASSERT_TRUE(RunXdotool({"mousemove", S(row.x - 2), S(kTop + row.y - 2)}));
    PumpFor(milliseconds(50));
    ASSERT_TRUE(RunXdotool({"mousemove", S(row.x), S(kTop + row.y)}));
    // Drawn once the last move has arrived: the image's right edge.
    ASSERT_TRUE(PumpUntil([&] {
      const Image grab = testing::GrabScreen(kWidth, kHeight);
      return Near(PixelAt(grab, row.x + 14, kTop + row.y + 14), 0xFF0000, 8) && Near(PixelAt(grab, row.x - 7, kTop + row.y), 0x303030, 8);
    }, milliseconds(5000)));
    const Image shot = Shot();
    // The 20 x 20 image starts 5 px left of and above the pointer.
    EXPECT_TRUE(Near(PixelAt(shot, row.x - 4, kTop + row.y - 4), 0xFF0000, 8)) << Hex(PixelAt(shot, row.x - 4, kTop + row.y - 4));
    EXPECT_TRUE(Near(PixelAt(shot, row.x + 14, kTop + row.y + 14), 0xFF0000, 8));
    EXPECT_TRUE(Near(PixelAt(shot, row.x - 7, kTop + row.y), 0x303030, 8)) << Hex(PixelAt(shot, row.x - 7, kTop + row.y));
    EXPECT_TRUE(Near(PixelAt(shot, row.x + 17, kTop + row.y + 17), 0x303030, 8));
  }
  // Drawing the pointer's image is off with the setting.
  w_->set_use_remote_cursor(false);
  EXPECT_TRUE(Near(PixelAt(Shot(), 520 + 10, kTop + 300 + 10), 0x303030, 8));
}

// The display-tab hint: a bubble below the given point, centred on it and
// kept 4 px inside the window, naming the hovered tab or the strip's hint;
// it collapses the title strip, and x below 0 hides it.
TEST_F(StreamWindowTest, DisplayTabHintBubbleAtTheGivenPoint) {
  w_->set_display_tabs_model(std::vector<SharedString>{"Display 1", "Display 2"});
  w_->set_display_tab_titles(std::vector<SharedString>{"Main", "Display 2 (Side, wide)"});
  w_->set_display_tab_hint_visible(true);
  ASSERT_TRUE(PumpUntil([&] { return w_->get_video_top_offset() == 0; })) << "the title strip collapses";
  const uint32_t bubble = 0x2E3239;  // #30343B at alpha 0xF5 over black
  // The bubble's extent on its row 10 px below its top (below the corners).
  auto extent = [&](int hint_y) {
    const Image shot = Shot();
    int left = -1, right = -1;
    for (int x = 0; x < kWidth; ++x) {
      if (Near(PixelAt(shot, x, hint_y + 4 + 10), bubble, 4)) {
        if (left < 0) left = x;
        right = x;
      }
    }
    return std::make_pair(left, right);
  };
  w_->set_display_tab_hint_x(400);
  w_->set_display_tab_hint_y(8);
  w_->set_display_tab_index(0);
  const auto [main_left, main_right] = extent(8);
  ASSERT_GE(main_left, 0) << "the hint is drawn";
  EXPECT_NEAR((main_left + main_right) / 2.0, 400, 3);
  w_->set_display_tab_index(1);
  const auto [side_left, side_right] = extent(8);
  EXPECT_NEAR((side_left + side_right) / 2.0, 400, 3);
  EXPECT_GT(side_right - side_left, main_right - main_left + 40) << "the longer title";
  // Near the left edge the bubble keeps 4 px from it.
  w_->set_display_tab_hint_x(3);
  w_->set_display_tab_hint_y(40);
  const auto [edge_left, edge_right] = extent(40);
  EXPECT_NEAR(edge_left, 4, 2);
  EXPECT_GT(edge_right, 40);
  // The strip's own hint when no tab is hovered.
  w_->set_display_tab_index(-1);
  w_->set_display_tab_hint_x(400);
  const auto [label_left, label_right] = extent(40);
  EXPECT_GT(label_right - label_left, side_right - side_left) << "the detach hint is longer than a tab title";
  w_->set_display_tab_hint_x(-1);
  EXPECT_EQ(extent(40).first, -1) << "x below 0 hides the hint";
  w_->set_display_tab_hint_x(400);
  w_->set_window_transitioning(true);
  EXPECT_EQ(extent(40).first, -1) << "hidden while the window changes";
}

// Twelve tabs overflow the title bar; the hovered tab's tooltip hangs over
// the video, so its bubble is among the overlay rectangles (a video window
// above would cover it otherwise), exactly where it is drawn, 4 px inside
// the window at its right edge, and it leaves them with the pointer.
TEST_F(StreamWindowTest, TabTooltipIsAnOverlayWhileATabIsHovered) {
  std::vector<SharedString> labels;
  for (int i = 1; i <= 12; ++i) labels.push_back("Display " + std::to_string(i));
  w_->set_display_tabs_model(labels);
  // The bubble hangs 4 px below the bar: y 4 of the video area.
  auto tooltip_rect = [&]() -> std::optional<StreamRect> {
    for (const StreamRect& r : w_->get_overlay_rects()) {
      if (r.width > 0 && r.y == 4 && r.radius == 8) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(PumpUntil([&] { return !tooltip_rect(); }));
  const uint32_t bubble = 0x2E3239;  // #30343B at alpha 0xF5 over black
  struct Row {
    int pointer_x;
    bool at_right_edge;
  } rows[] = {{300, false}, {kWidth - 10, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pointer_x);
    ASSERT_TRUE(RunXdotool({"mousemove", S(row.pointer_x), "8"}));  // above the strip's scroll bar
    std::optional<StreamRect> rect;
    ASSERT_TRUE(PumpUntil([&] { return (rect = tooltip_rect()).has_value(); })) << "no overlay for the tooltip";
    EXPECT_GT(rect->height, 0);
    EXPECT_GE(rect->x, 4);
    EXPECT_LE(rect->x + rect->width, kWidth - 4 + 0.5);
    if (row.at_right_edge) {
      EXPECT_NEAR(rect->x + rect->width, kWidth - 4, 0.5);
    }
    // Its bubble fills the rectangle and no more (inside the corners' rows).
    const Image shot = Shot();
    const int left = int(std::ceil(rect->x)), right = int(std::floor(rect->x + rect->width));
    const int mid_y = kTop + int(rect->y + rect->height / 2);
    EXPECT_TRUE(Near(PixelAt(shot, left + 3, mid_y), bubble, 4)) << Hex(PixelAt(shot, left + 3, mid_y));
    EXPECT_TRUE(Near(PixelAt(shot, right - 4, mid_y), bubble, 4)) << Hex(PixelAt(shot, right - 4, mid_y));
    EXPECT_TRUE(Near(PixelAt(shot, left - 3, mid_y), 0x000000)) << Hex(PixelAt(shot, left - 3, mid_y));
    EXPECT_TRUE(Near(PixelAt(shot, right + 2, mid_y), 0x000000)) << Hex(PixelAt(shot, right + 2, mid_y));
    ASSERT_TRUE(RunXdotool({"mousemove", "400", S(kTop + 300)}));
    EXPECT_TRUE(PumpUntil([&] { return !tooltip_rect(); })) << "the tooltip leaves the overlays with the pointer";
  }
}

// The microphone hint shows the microphone's tooltip in the banner for
// 12 s after the remote reports a microphone error it can retry.
TEST_F(StreamWindowTest, MicrophoneHintLastsTwelveSeconds) {
  w_->set_microphone_tooltip("Microphone failed on the remote; click to retry");
  w_->set_remote_notice_text("");
  w_->set_microphone_retry_available(true);
  const auto shown = Clock::now();
  ASSERT_TRUE(PumpUntil([&] { return w_->get_microphone_tip_visible(); }));
  EXPECT_EQ(w_->get_banner_text(), "Microphone failed on the remote; click to retry");
  // The banner: #FFF4D6 across the top of the video area.
  EXPECT_TRUE(Near(PixelAt(Shot(), 650, kTop + 12 + 4), 0xFFF4D6)) << Hex(PixelAt(Shot(), 650, kTop + 16));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_microphone_tip_visible(); }, milliseconds(20000)));
  const auto lasted = std::chrono::duration_cast<milliseconds>(Clock::now() - shown).count();
  EXPECT_GE(lasted, 11900);
  EXPECT_LT(lasted, 16000);
  EXPECT_TRUE(w_->get_banner_text().empty());
  EXPECT_TRUE(w_->get_microphone_retry_available()) << "the hint ends, the condition stays";
  EXPECT_TRUE(Near(PixelAt(Shot(), 650, kTop + 16), 0x000000));
}

}  // namespace
}  // namespace brennvale::ui
