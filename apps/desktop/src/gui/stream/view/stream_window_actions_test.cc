// The stream window's controls through the window's own callbacks, with
// the recording host and a configuration file of the test's own: what is
// stored, what reaches the host, and the gates that keep each control quiet.
#include "gui/stream/view/stream_window_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "config_center/config_center.h"
#include "gui/stream/view/testing/stream_view_fixture.h"
#include "trust/testing/log_capture.h"

namespace brennvale::app {
namespace {

using testing::StreamViewFixture;
using Strings = std::vector<std::string>;

// Compared as a whole string with a window's clipboard and sensitivity error texts, so the wording
// here must change together with the text the handlers set.
constexpr char kSaveFailed[] = "保存失败，请重试";

// Tests press the controls through the window's own callbacks, so the binding is exercised along
// with the handlers. Results are read back from the configuration, the session and the lists the
// host and the platform record. Those lists are mostly compared whole and in order, so an extra
// call fails a test just as a missing one does.
class StreamWindowActionsTest : public StreamViewFixture {
 public:
  using Session = StreamView::Session;

  // The configuration has to be on the host before a view is added, because binding a view reads
  // the stored clipboard, sensitivity and swap settings.
  void SetUp() override {
    char pattern[] = "/tmp/bv-stream-actions-XXXXXX";
    // mkdtemp writes the folder's name over the X characters, which is why the pattern is a local
    // array and not a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // The file sits directly in the test's folder, and the failing-write tests count on that:
    // removing the folder leaves the configuration nowhere to save.
    config = std::make_unique<ConfigCenter>(dir / "config.ini");
    host.config = config.get();
    StreamViewFixture::SetUp();
    view = &AddDeviceView("123456789", "K1");
    // Drops what building the view recorded, so a test can compare the whole list with just the
    // calls it caused.
    platform.calls.clear();
    // Capturing starts last, so the counts cover only lines logged after the set-up.
    log = std::make_unique<brennvale::testing::LogCapture>();
  }
  void TearDown() override {
    log.reset();
    // The error-code form of remove_all does not throw on a file system error. A folder already
    // removed by BreakConfigFolder is no error to it.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Lines of the log holding the text.
  size_t Logged(const std::string& text) const {
    const std::vector<std::string> lines = log->Lines();
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  // Two views with different ids may share a device key; that is how the tests get two windows of
  // one device. The key is set after AddView returns, so whatever AddView reads from the session
  // comes from before it. The binding test sets its key first for that reason.
  StreamView& AddDeviceView(const std::string& id, const std::string& key) {
    StreamView& v = AddView(id);
    v.session().device_key = key;
    return v;
  }
  ui::StreamWindow& window() { return *view->window(); }
  Session& session() { return view->session(); }
  // Every later write of the configuration fails.
  void BreakConfigFolder() { std::filesystem::remove_all(dir); }
  // Matches a whole recorded entry, not a part of one, and ignores its place in the list. Tests
  // that care about order compare host.calls itself.
  bool Called(const std::string& call) const {
    return std::find(host.calls.begin(), host.calls.end(), call) != host.calls.end();
  }
  // The one message sent to the host, parsed.
  RemoteAction SentAction() {
    // A function that returns a value cannot use ASSERT, so a wrong count is only reported here.
    // The check for an empty list below then keeps back() from being called on nothing, and the
    // caller gets a default action.
    EXPECT_EQ(host.control_sent.size(), 1u);
    RemoteAction action;
    if (host.control_sent.empty()) return action;
    const std::string& line = host.control_sent.back();
    // The recorded line has a prefix, a space and then the message, so parsing starts after the
    // first space. Without any space, npos + 1 wraps to 0 and the whole line is parsed.
    EXPECT_TRUE(ParseRemoteAction(action, line.substr(line.find(' ') + 1))) << line;
    return action;
  }

  std::filesystem::path dir;
  std::unique_ptr<ConfigCenter> config;
  std::unique_ptr<brennvale::testing::LogCapture> log;
  // Points at a view the base fixture keeps. Tests add more views while holding this pointer and
  // references such as twin, so adding one must not move the earlier ones.
  StreamView* view = nullptr;
};

TEST_F(StreamWindowActionsTest, UnlockSendsPasswordsUpTo1024Bytes) {
  // One byte over kMaxUnlockPasswordBytes: the password is dropped whole, not cut to 1024 bytes,
  // since a shortened password would be a different one.
  window().invoke_unlock_submitted(std::string(1025, 'p'), true);
  EXPECT_TRUE(host.unlock_passwords.empty());
  window().invoke_unlock_submitted(std::string(1024, 'p'), true);
  ASSERT_EQ(host.unlock_passwords.size(), 1u);
  EXPECT_EQ(host.unlock_passwords[0], std::string(1024, 'p'));
  EXPECT_TRUE(Called("unlock submit 123456789 remember"));
  // The handler keeps no copy of its own.
  EXPECT_TRUE(host.last_unlock_secret.expired());
  window().invoke_unlock_dismissed();
  EXPECT_TRUE(Called("cancel unlock 123456789"));
}

TEST_F(StreamWindowActionsTest, GameMouseNeedsAHostWithRelativeMouse) {
  // The session does not yet report relative mouse support, so the toggle stops at its gate before
  // it touches the focus or any held input.
  window().invoke_toggle_game_mouse();
  EXPECT_FALSE(window().get_game_mouse_mode());
  EXPECT_TRUE(host.calls.empty());

  session().supports_relative_mouse.store(true);
  window().invoke_toggle_game_mouse();
  EXPECT_TRUE(window().get_game_mouse_mode());
  // Order matters here: the focus is settled first, then input still held is released, then the
  // pointer state is reset. No platform call is expected yet, because the pointer is grabbed only
  // by a later click on the picture.
  EXPECT_EQ(host.calls, (Strings{"update focus want -1", "release held", "reset pointer state"}));

  // While on, the toggle always releases, whatever the host reports now.
  session().supports_relative_mouse.store(false);
  // Sets only the window's flag, with no real grab behind it. Leaving the mode must still clear
  // the flag and tell the platform to let go.
  window().set_game_mouse_captured(true);
  host.calls.clear();
  platform.calls.clear();
  window().invoke_toggle_game_mouse();
  EXPECT_FALSE(window().get_game_mouse_mode());
  EXPECT_FALSE(window().get_game_mouse_captured());
  // Leaving releases held input as relative input, unlike the plain release on entry, because
  // buttons pressed during a capture were sent that way.
  EXPECT_EQ(host.calls, Strings{"release held, relative"});
  EXPECT_EQ(platform.calls, Strings{"relative capture off"});
}

TEST_F(StreamWindowActionsTest, GameMouseStaysOffWithoutTheKeyboardFocus) {
  session().supports_relative_mouse.store(true);
  // Each row breaks one gate and leaves the others open, so a row that fails names the gate that
  // no longer holds.
  struct Row {
    const char* name;
    std::function<void(StreamWindowActionsTest&)> set;
  } rows[] = {
      {"view only", [](StreamWindowActionsTest& t) { t.session().view_only.store(true); }},
      {"no window of its own", [](StreamWindowActionsTest& t) { t.session().window_wanted.store(false); }},
      {"focus being released", [](StreamWindowActionsTest& t) { t.host.focus.focus_release_active = true; }},
      {"focus on a display window",
       [](StreamWindowActionsTest& t) {
         // With focus_follows off, the focus the row sets up is the one the gate has to judge. The
         // keyboard is on the right device here but belongs to the window of its display 2, and
         // that is not enough for this window.
         t.host.focus_follows = false;
         t.Focus(*t.view);
         t.host.focus.keyboard_focus_display = 2;
       }},
      {"focus on another device",
       [](StreamWindowActionsTest& t) {
         t.host.focus_follows = false;
         t.host.focus.keyboard_focus_active = true;
         t.host.focus.keyboard_focus_device = "987654321";
       }},
  };
  for (const Row& r : rows) {
    // Rows change the shared host and session, so the defaults are put back before the next row's
    // change. Otherwise a later row could pass because of an earlier row's gate.
    host.focus = {};
    host.focus_follows = true;
    session().view_only.store(false);
    session().window_wanted.store(true);
    r.set(*this);
    window().invoke_toggle_game_mouse();
    EXPECT_FALSE(window().get_game_mouse_mode()) << r.name;
    // The click lands on the picture, so only the mode being off can keep it from capturing.
    window().invoke_capture_pointer(200, 250);
    EXPECT_FALSE(window().get_game_mouse_captured()) << r.name;
  }
}

TEST_F(StreamWindowActionsTest, CapturingThePointerOnThePicture) {
  std::vector<std::string> toasts;
  // Replaces the window's toast callback with one that keeps the texts, which lets the test count
  // messages as well as read them.
  Backend(*view).SetHandler("", "show_toast", [&](std::span<const ui::Value> args) {
    toasts.push_back(ui::As<ui::SharedString>(args[0]));
    return ui::Value{};
  });
  session().supports_relative_mouse.store(true);
  window().invoke_capture_pointer(200, 250);  // not in game mouse mode
  window().invoke_toggle_game_mouse();
  // This point is outside the picture, while 200, 250 is inside it. Neither this click nor the one
  // made before the mode was on may reach the platform.
  window().invoke_capture_pointer(900, 900);  // beside the picture
  EXPECT_TRUE(platform.calls.empty());
  // Set beforehand to show that a successful capture starts from a fresh capture state: were the
  // old one kept, marker would still be true afterwards.
  view->mouse_capture.marker = true;
  window().invoke_capture_pointer(200, 250);
  EXPECT_TRUE(window().get_game_mouse_captured());
  EXPECT_FALSE(view->mouse_capture.marker);
  EXPECT_EQ(platform.calls, Strings{"relative capture on"});

  // A refused capture leaves the mode and says so.
  window().set_game_mouse_captured(false);
  // Makes the platform refuse the grab. The handler then leaves the whole mode and not just the
  // capture, so another try has to begin with the toggle.
  platform.relative_capture_result = false;
  window().invoke_capture_pointer(200, 250);
  EXPECT_FALSE(window().get_game_mouse_mode());
  EXPECT_FALSE(window().get_game_mouse_captured());
  // Exactly one message: the two ignored clicks and the successful capture stay silent, and only
  // the refusal speaks.
  EXPECT_EQ(toasts, Strings{"无法捕获游戏鼠标"});
}

// A capture that cannot deliver motion, or whose window does not hold the
// keyboard (the release key would not reach it), never holds the pointer;
// one that holds it sends its scaled motion and lets go on Escape.
TEST_F(StreamWindowActionsTest, ACaptureThatCannotReportMotionNeverHoldsThePointer) {
  std::vector<std::string> toasts;
  Backend(*view).SetHandler("", "show_toast", [&](std::span<const ui::Value> args) {
    toasts.push_back(ui::As<ui::SharedString>(args[0]));
    return ui::Value{};
  });
  session().supports_relative_mouse.store(true);
  // The three conditions a capture needs: motion available, a grab that really reports motion, and
  // a native window that holds the keyboard. Each row takes away one.
  struct Row {
    const char* name;
    bool available, reports, key_window;
  } rows[] = {
      {"no relative motion on the server", false, true, true},
      {"a capture that reports nothing", true, false, true},
      {"a window without the keyboard", true, true, false},
  };
  for (const Row& r : rows) {
    platform.calls.clear();
    toasts.clear();
    platform.motion_available = r.available;
    platform.reports_motion = r.reports;
    // The platform is asked which native window has the keyboard; the view's own handle plus one
    // is simply some other window.
    platform.key_window = r.key_window ? platform.native_view : platform.native_view + 1;
    window().invoke_toggle_game_mouse();
    // One toggle is enough because the failed capture of the row before has already left the mode.
    // If it had not, this toggle would switch the mode off and the assertion would stop the test.
    ASSERT_TRUE(window().get_game_mouse_mode()) << r.name;
    window().invoke_capture_pointer(200, 250);
    EXPECT_FALSE(platform.captured) << r.name;
    EXPECT_FALSE(window().get_game_mouse_captured()) << r.name;
    EXPECT_FALSE(window().get_game_mouse_mode()) << r.name;
    EXPECT_EQ(toasts, Strings{"无法捕获游戏鼠标"}) << r.name;
    // Missing motion and a missing keyboard are found before grabbing, so the platform sees no
    // call. That a capture reports nothing can show only after the grab, so that row may record
    // calls and is checked only for having let go.
    if (!r.available || !r.key_window) {
      EXPECT_TRUE(platform.calls.empty()) << r.name << ": nothing grabbed";
    }
  }

  platform.motion_available = platform.reports_motion = true;
  platform.key_window = platform.native_view;
  window().invoke_toggle_game_mouse();
  window().invoke_capture_pointer(200, 250);
  ASSERT_TRUE(platform.captured);
  ASSERT_TRUE(window().get_game_mouse_captured());
  std::vector<std::pair<int32_t, int32_t>> sent;
  const auto send = [&](int32_t dx, int32_t dy) { sent.emplace_back(dx, dy); };
  // Carries the fractions of scaled motion from one pass to the next, so the same object must be
  // handed to each pass of a capture.
  GameMouseState state;
  platform.pending_motion = {3, -2};
  EXPECT_TRUE(RunGameMouse(*view, host, state, false, 150, send));
  platform.pending_motion = {1, 0};
  EXPECT_TRUE(RunGameMouse(*view, host, state, false, 150, send));
  // At 150 percent, 3 becomes 4.5: 4 is sent and 0.5 kept, while -2 becomes exactly -3. In the
  // next pass 1 becomes 1.5, and the kept 0.5 makes it 2. Without the carried fraction that pass
  // would send 1 and slow movements would lose distance.
  EXPECT_EQ(sent, (std::vector<std::pair<int32_t, int32_t>>{{4, -3}, {2, 0}}));
  // The release key ends the capture and the mode in the same pass, and the false result tells the
  // caller to stop running passes.
  EXPECT_FALSE(RunGameMouse(*view, host, state, true, 150, send));
  EXPECT_FALSE(platform.captured);
  EXPECT_FALSE(window().get_game_mouse_mode());

  // A capture that stops reporting lets go at the next pass.
  window().invoke_toggle_game_mouse();
  window().invoke_capture_pointer(200, 250);
  ASSERT_TRUE(platform.captured);
  platform.reports_motion = false;
  EXPECT_FALSE(RunGameMouse(*view, host, state, false, 100, send));
  EXPECT_FALSE(platform.captured);
  EXPECT_FALSE(window().get_game_mouse_captured());
}

// The held pointer's buttons and wheel reach the host only through the
// capture: each pass sends what it took, in order, as relative input; a
// release the host never saw pressed, or a capture let go, sends nothing.
TEST_F(StreamWindowActionsTest, TheCapturesButtonsAndWheelGoToTheHost) {
  session().supports_relative_mouse.store(true);
  platform.key_window = platform.native_view;
  window().invoke_toggle_game_mouse();
  window().invoke_capture_pointer(200, 250);
  ASSERT_TRUE(window().get_game_mouse_captured());
  // Only input sent by the passes below should be compared, so anything recorded while the mode
  // and the capture were set up is dropped.
  host.sent.clear();
  const auto send = [](int32_t, int32_t) {};
  GameMouseState state;
  // The first two members are the button and whether it went down; the third asks for Shift.
  // Button 0 marks a wheel step, whose amounts are the last two members. The leading release of
  // button 3 has no press before it, so it must not be sent.
  platform.pending_buttons = {{3, false}, {1, true}, {1, false}, {2, true, true}, {0, true, false, 0, 60},
                              {0, true, false, -60, 0}};
  EXPECT_TRUE(RunGameMouse(*view, host, state, false, 100, send));
  // Button 1 goes out as flag 1 down and 2 up, and button 2 as flag 3 down. Shift is applied
  // before the press it belongs to. The wheel steps keep their sign: 60 in the last member goes
  // out as flag 7, and -60 in the one before as flag 8.
  EXPECT_EQ(host.sent, (Strings{"mouse flag=1 x=0 y=0 display=-1 relative", "mouse flag=2 x=0 y=0 display=-1 relative",
                                "shift held", "mouse flag=3 x=0 y=0 display=-1 relative",
                                "wheel flag=7 amount=60 precise=0", "wheel flag=8 amount=-60 precise=0"}));
  EXPECT_TRUE(platform.pending_buttons.empty());

  // The right button still held is let go with the capture.
  host.sent.clear();
  platform.pending_buttons = {{1, true}};
  // The release key wins over input waiting in the same pass: the new press of button 1 is not
  // sent, and only button 2, held since the last pass, gets its release with flag 4. A button left
  // down would stay pressed on the host.
  EXPECT_FALSE(RunGameMouse(*view, host, state, true, 100, send));
  EXPECT_EQ(host.sent, Strings{"mouse flag=4 x=0 y=0 display=-1 relative"});
  EXPECT_TRUE(host.input.held_buttons().empty());
}

TEST_F(StreamWindowActionsTest, PointerLockResetOnlyAfterARefusalOrALeave) {
  // Walks through all six phases, so a reset that becomes too generous shows up as clearly as one
  // that is missing.
  for (const uint8_t phase : {0, 1, 2, 3, 4, 5}) {
    view->mouse_capture.phase = phase;
    // A value other than 0 that shows whether the whole capture state was cleared or just its
    // phase.
    view->mouse_capture.last_x = 5;
    window().invoke_pointer_lock_reset();
    const bool reset = phase == 2 || phase == 4;
    EXPECT_EQ(view->mouse_capture.phase, reset ? 0 : phase) << int(phase);
    EXPECT_EQ(view->mouse_capture.last_x, reset ? 0 : 5) << int(phase);
  }
}

TEST_F(StreamWindowActionsTest, NativeHooksAnswerThroughTheHostAndThePlatform) {
  platform.warp_result = false;
  EXPECT_FALSE(window().invoke_warp_pointer(10, 20));
  platform.warp_result = true;
  EXPECT_TRUE(window().invoke_warp_pointer(30, 40));
  // The refused warp is recorded too, so both requests reached the platform and the callback only
  // passes its answer back.
  EXPECT_EQ(platform.calls, (Strings{"warp 0 10 20", "warp 0 30 40"}));
  host.video_inset = 28;
  EXPECT_EQ(window().invoke_video_top_inset(800, 600), 28);
  window().invoke_native_cursor_refresh();
  EXPECT_EQ(host.calls, Strings{"native cursor 123456789"});
}

TEST_F(StreamWindowActionsTest, DeviceClipboardFollowsTheDeviceInEveryWindow) {
  // The twin has its own id but the same device key, so it must follow the switch. The other view
  // has a different key and must not.
  StreamView& twin = AddDeviceView("lan-one", "K1");
  StreamView& other = AddDeviceView("555000111", "K2");
  // Off globally or view-only: nothing.
  window().set_clipboard_sync_allowed(false);
  window().invoke_toggle_clipboard_sync();
  window().set_clipboard_sync_allowed(true);
  session().view_only.store(true);
  window().invoke_toggle_clipboard_sync();
  session().view_only.store(false);
  EXPECT_TRUE(host.calls.empty());
  // The refused toggles must not have changed the stored setting either, not just stayed away from
  // the host.
  EXPECT_TRUE(config->IsClipboardEnabledForDevice("K1"));

  // An old message in the twin shows that a successful save clears the error in each window of the
  // device, not just in the clicked one.
  twin.window()->set_clipboard_error_text("old");
  window().invoke_toggle_clipboard_sync();
  EXPECT_FALSE(config->IsClipboardEnabledForDevice("K1"));
  // One call for the device, although two of its windows are open.
  EXPECT_EQ(host.calls, Strings{"device clipboard K1 off"});
  EXPECT_FALSE(window().get_clipboard_sync_enabled());
  EXPECT_FALSE(twin.window()->get_clipboard_sync_enabled());
  EXPECT_EQ(std::string(twin.window()->get_clipboard_error_text()), "");
  EXPECT_TRUE(other.window()->get_clipboard_sync_enabled());

  // The switch is off by now, so this toggle would turn it on. When the save fails, the session
  // stays off and the host is not told, which keeps the running state equal to the stored one.
  BreakConfigFolder();
  host.calls.clear();
  window().invoke_toggle_clipboard_sync();
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(session().clipboard_allowed.load());
  EXPECT_EQ(std::string(window().get_clipboard_error_text()), kSaveFailed);
  // The error belongs only to the window where the user clicked; the twin stays quiet.
  EXPECT_EQ(std::string(twin.window()->get_clipboard_error_text()), "");
}

TEST_F(StreamWindowActionsTest, SensitivityStoresMouseForAllAndWheelForTheDevice) {
  StreamView& twin = AddDeviceView("lan-one", "K1");
  StreamView& other = AddDeviceView("555000111", "K2");
  // Unchanged values write nothing: the file is not replaced.
  ASSERT_EQ(config->SetPointerSensitivity("K1", 110, 90), 0);
  // Inode and modification time together reveal a write: replacing the file with a new one changes
  // the inode, and writing in place changes the time.
  struct stat before {};
  ASSERT_EQ(stat((dir / "config.ini").c_str(), &before), 0);
  twin.window()->set_sensitivity_error_text("old");
  window().invoke_sensitivity_changed(110, 90);
  // The old error surviving shows that unchanged values return before any window is updated.
  EXPECT_EQ(std::string(twin.window()->get_sensitivity_error_text()), "old");
  struct stat after {};
  ASSERT_EQ(stat((dir / "config.ini").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(host.calls.empty());

  window().invoke_sensitivity_changed(150, 120);
  EXPECT_EQ(config->GetMouseSensitivity(), 150);
  EXPECT_EQ(config->GetDeviceWheelSensitivity("K1"), 120);
  // The mouse value is shared by all devices, so the K2 window gets 150 as well, while the wheel
  // value of 120 stays with the K1 windows.
  for (StreamView* v : {view, &twin, &other}) EXPECT_EQ(v->window()->get_mouse_sensitivity_percent(), 150);
  EXPECT_EQ(twin.window()->get_wheel_sensitivity_percent(), 120);
  EXPECT_NE(other.window()->get_wheel_sensitivity_percent(), 120);
  // The pointer state is reset once for the change, not once per window.
  EXPECT_EQ(host.calls, Strings{"reset pointer state"});

  // Only the wheel: the pointer state stays.
  host.calls.clear();
  window().invoke_sensitivity_changed(150, 80);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(twin.window()->get_wheel_sensitivity_percent(), 80);

  BreakConfigFolder();
  // Puts the refused values into the window first, as moved sliders would leave them. Only then
  // can the test see the handler restore the last stored pair, 150 and 80.
  window().set_mouse_sensitivity_percent(190);
  window().set_wheel_sensitivity_percent(190);
  window().invoke_sensitivity_changed(190, 190);
  EXPECT_EQ(window().get_mouse_sensitivity_percent(), 150);
  EXPECT_EQ(window().get_wheel_sensitivity_percent(), 80);
  EXPECT_EQ(std::string(window().get_sensitivity_error_text()), kSaveFailed);
  // The configuration in memory must fall back too, or it would hand out a value that was never
  // saved.
  EXPECT_EQ(config->GetMouseSensitivity(), 150);
}

TEST_F(StreamWindowActionsTest, SwapIsStoredThenSyncedEverywhere) {
  // The starting value is read rather than assumed, so the test works with either default.
  const bool stored = config->IsSwapMacosCtrlCmd();
  window().invoke_swap_ctrl_cmd_changed(stored);
  EXPECT_TRUE(host.calls.empty());
  window().set_sensitivity_error_text("old");
  window().invoke_swap_ctrl_cmd_changed(!stored);
  EXPECT_EQ(config->IsSwapMacosCtrlCmd(), !stored);
  EXPECT_EQ(std::string(window().get_sensitivity_error_text()), "");
  // The save comes first, then one sync through the host, so windows never show a swap that could
  // not be stored.
  EXPECT_EQ(host.calls, Strings{"sync swap"});

  BreakConfigFolder();
  host.calls.clear();
  window().set_swap_ctrl_cmd(stored);
  window().invoke_swap_ctrl_cmd_changed(stored);
  // The last successful save was !stored, so that is the value the switch has to return to.
  EXPECT_EQ(window().get_swap_ctrl_cmd(), !stored);
  EXPECT_EQ(std::string(window().get_sensitivity_error_text()), kSaveFailed);
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(StreamWindowActionsTest, BindingGivesTheWindowTheStoredSettings) {
  ASSERT_EQ(config->SetPointerSensitivity("K9", 140, 60), 0);
  ASSERT_EQ(config->SetClipboardDisabledDevices("K9", false), 0);
  auto s = testing::ConnectedSession("999888777");
  // The key is in place before binding, because the wheel and clipboard settings are looked up by
  // device.
  s->device_key = "K9";
  s->clipboard_allowed.store(false);
  host.sessions.push_back(s);
  auto [it, inserted] = views.try_emplace("999888777", s, platform, factory);
  BindStreamCallbacks(it->second, host);
  ui::StreamWindow& w = *it->second.window();
  EXPECT_EQ(w.get_mouse_sensitivity_percent(), 140);
  EXPECT_EQ(w.get_wheel_sensitivity_percent(), 60);
  // Two separate properties: this one is the device's own switch, while the next check reads the
  // global one from the configuration. One may be on while the other is off.
  EXPECT_FALSE(w.get_clipboard_sync_enabled());
  EXPECT_EQ(w.get_clipboard_sync_allowed(), config->IsClipboardSyncEnabled());
  EXPECT_EQ(w.get_swap_ctrl_cmd(), config->IsSwapMacosCtrlCmd());
}

TEST_F(StreamWindowActionsTest, VideoSettingsWithinRangeAndTheHostsFrameRates) {
  {
    // The braces end the lock before any callback runs; a handler taking the same lock on this
    // thread would otherwise wait for itself.
    std::lock_guard lock(session().video_settings_lock);
    session().supports_video_settings = true;
    session().requested_video_settings.request_id = 6;
  }
  // Quality and preference run from 0 to 2 and the rate index from 0 to 4. Index 1 gives 60 frames
  // and index 4 gives 160. Index 2, 120 frames, goes out only when the host supports high frame
  // rates; without that the request is dropped, not lowered to 60.
  struct Row {
    int quality, rate_index, preference;
    bool high_frame_rate;
    int sent_frame_rate;  // 0: nothing sent
  } rows[] = {
      {2, 1, 1, false, 60}, {0, 0, 2, false, 30},  {2, 2, 1, false, 0},  {2, 2, 1, true, 120}, {1, 4, 0, true, 160},
      {2, 5, 1, true, 0},   {3, 1, 1, true, 0},    {2, 1, 3, true, 0},   {-1, 1, 1, true, 0},  {2, -1, 1, true, 0},
  };
  // Starts at the id stored above and grows only with requests that went out. The first two rows
  // send 7 and 8, the refused third leaves it at 8, and the fourth sends 9.
  uint32_t expected_id = 6;
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.quality << "/" << r.rate_index << "/" << r.preference);
    host.control_sent.clear();
    session().supports_high_frame_rate.store(r.high_frame_rate);
    window().invoke_video_settings_changed(r.quality, r.rate_index, r.preference);
    std::lock_guard lock(session().video_settings_lock);
    if (r.sent_frame_rate == 0) {
      EXPECT_TRUE(host.control_sent.empty());
      EXPECT_EQ(session().requested_video_settings.request_id, expected_id);
      continue;
    }
    ++expected_id;
    const RemoteAction sent = SentAction();
    EXPECT_TRUE(sent.Is(RemoteActionType::VideoSettingsRequest));
    EXPECT_EQ(sent.video_settings.frame_rate, r.sent_frame_rate);
    EXPECT_EQ(sent.video_settings.request_id, expected_id);
    EXPECT_EQ(session().requested_video_settings.frame_rate, r.sent_frame_rate);
    EXPECT_EQ(session().requested_video_settings.quality, r.quality);
    EXPECT_EQ(session().requested_video_settings.request_id, expected_id);
    EXPECT_TRUE(session().video_settings_pending);
  }
}

TEST_F(StreamWindowActionsTest, VideoSettingsNeedAConnectedHostThatTakesThem) {
  window().invoke_video_settings_changed(1, 0, 0);  // the host never offered live settings
  {
    std::lock_guard lock(session().video_settings_lock);
    session().supports_video_settings = true;
  }
  // Each later call fails a single gate: first the session is not connected, then it is connected
  // but has no peer to send to.
  session().status.store(3);
  window().invoke_video_settings_changed(1, 0, 0);
  session().status.store(1);
  session().peer.store(nullptr);
  window().invoke_video_settings_changed(1, 0, 0);
  EXPECT_TRUE(host.control_sent.empty());
}

TEST_F(StreamWindowActionsTest, AFailedVideoSettingsSendLeavesNoTrace) {
  {
    std::lock_guard lock(session().video_settings_lock);
    session().supports_video_settings = true;
  }
  host.control_send_result = -1;
  window().invoke_video_settings_changed(1, 0, 0);
  std::lock_guard lock(session().video_settings_lock);
  // The request is recorded only once it has been sent. Index 0 asked for 30 frames, yet the
  // stored rate is still 60 and the id is unused, so a later try starts clean.
  EXPECT_EQ(session().requested_video_settings.request_id, 0u);
  EXPECT_FALSE(session().video_settings_pending);
  EXPECT_EQ(session().requested_video_settings.frame_rate, 60);
}

class ResolutionTest : public StreamWindowActionsTest {
 public:
  void SetUp() override {
    StreamWindowActionsTest::SetUp();
    std::lock_guard lock(session().display_lock);
    // The host runs at 1920x1080 and lists two sizes, while the view's own list below has 800x600
    // as well. That third entry stands for a choice the host no longer offers.
    session().display_resolutions = {{0, "D0", 1920, 1080, {{1920, 1080}, {1280, 720}}, 3840, 2160, true}};
    view->display_entry.key = "D0";
    view->display_entry.resolutions = {{1920, 1080}, {1280, 720}, {800, 600}};
  }
};

TEST_F(ResolutionTest, TheCurrentSizeIsRememberedAndNothingSent) {
  window().invoke_resolution_selected(0);
  EXPECT_TRUE(host.control_sent.empty());
  // Choosing the size already in use is still a choice, so it is stored for this device and
  // display although the host has nothing to change.
  EXPECT_EQ(host.calls, Strings{"save display size K1 D0 1920x1080"});
  EXPECT_EQ(Logged("warning|Could not save remote display resolution"), 0u);
  host.save_display_size_result = false;
  window().invoke_resolution_selected(0);
  EXPECT_EQ(Logged("warning|Could not save remote display resolution"), 1u);
  // Two saves have been recorded, the second of them failed. Keeping one gives the size check
  // below a known start.
  host.calls.resize(1);
  // A size the host does not list, or past the list: nothing.
  window().invoke_resolution_selected(2);
  window().invoke_resolution_selected(3);
  EXPECT_TRUE(host.control_sent.empty());
  EXPECT_EQ(host.calls.size(), 1u);
}

TEST_F(ResolutionTest, AChangeIsSentOnceWhilePending) {
  window().invoke_resolution_selected(1);
  const RemoteAction sent = SentAction();
  EXPECT_TRUE(sent.Is(RemoteActionType::DisplayResolutionRequest));
  EXPECT_EQ(sent.display_resolution.display_key, "D0");
  EXPECT_EQ(sent.display_resolution.width, 1280);
  EXPECT_EQ(sent.display_resolution.request_id, 1u);
  {
    std::lock_guard lock(session().display_lock);
    EXPECT_TRUE(session().resolution_pending);
    EXPECT_EQ(session().pending_resolution_change.height, 720);
  }
  window().invoke_resolution_selected(1);
  // Index 0 is the current size and would normally be saved at once. While a change is pending
  // even that is ignored, so no save is recorded.
  window().invoke_resolution_selected(0);
  EXPECT_EQ(host.control_sent.size(), 1u);
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(ResolutionTest, RequestIdsRunFromOneAndSkipZero) {
  // Pairs of last id and next id. 4294967295 plus 1 wraps to 0, which is skipped, so the next is
  // 1; 4294967294 still goes to 4294967295.
  const std::pair<uint32_t, uint32_t> rows[] = {{0, 1}, {4294967295u, 1}, {7, 8}, {4294967294u, 4294967295u}};
  for (const auto& [last, next] : rows) {
    host.control_sent.clear();
    {
      std::lock_guard lock(session().display_lock);
      // The request of the row before is still pending and would block this one.
      session().resolution_pending = false;
      session().last_resolution_request_id = last;
    }
    window().invoke_resolution_selected(1);
    EXPECT_EQ(SentAction().display_resolution.request_id, next) << last;
  }
}

TEST_F(ResolutionTest, AFailedSendIsRememberedAndGatesHold) {
  host.control_send_result = -1;
  window().invoke_resolution_selected(1);
  {
    std::lock_guard lock(session().display_lock);
    // A send that failed must not leave the change pending, because no answer would come to clear
    // it and later choices would stay blocked.
    EXPECT_FALSE(session().resolution_pending);
    EXPECT_TRUE(session().resolution_failed);
  }
  host.control_sent.clear();
  host.control_send_result = 0;
  // Another display shown than the view's, or view-only: nothing.
  view->display_index = 1;
  window().invoke_resolution_selected(1);
  view->display_index = 0;
  session().view_only.store(true);
  window().invoke_resolution_selected(1);
  EXPECT_TRUE(host.control_sent.empty());
}

class PrivacyTest : public StreamWindowActionsTest {
 public:
  // The defaults describe a fresh, supported, idle status, so a table row names only what differs
  // from it.
  struct Status {
    bool received = true;
    uint64_t age_ms = 100;
    bool supported = true;
    int32_t state = 0;
    bool overlay = false;
  };
  struct Pending {
    bool pending = false;
    uint64_t sent_ago_ms = 0;
  };
  void Prepare(bool host_supports, Status st, Pending p) {
    Session& s = session();
    std::lock_guard lock(s.privacy_lock);
    const uint64_t now = gui_detail::TickMilliseconds();
    s.host_supports_privacy = host_supports;
    s.privacy_status = {};
    s.privacy_status.supported = st.supported;
    s.privacy_status.state = st.state;
    s.privacy_status.overlay_active = st.overlay;
    // An unusual number, so that the revision remembered with a command can be recognised as the
    // one of the status it was based on.
    s.privacy_status.revision = 41;
    s.privacy_status_valid = st.received;
    s.privacy_status_time = now - st.age_ms;
    s.privacy_command_pending = p.pending;
    s.privacy_command_sent_at = now - p.sent_ago_ms;
  }
  // The flag sent, 0 when nothing was.
  int32_t Sent() {
    // SentAction reports an error when nothing was sent, which is an expected result here, so the
    // empty case is answered first.
    if (host.control_sent.empty()) return 0;
    return SentAction().privacy_command.flag;
  }
};

TEST_F(PrivacyTest, WhichCommandIsAllowed) {
  // Flag 1 turns privacy on, 2 turns it off and 3 relocks. A status 6000 ms old is past the 5000
  // ms limit and counts for nothing. Turning off is allowed from the last known state even without
  // a valid status, but turning on is not. A command unanswered for 16000 ms, past the 15000 ms
  // limit, still blocks the toggle but no longer a relock.
  struct Row {
    const char* name;
    bool host_supports;
    Status status;
    Pending pending;
    bool relock;
    int32_t flag;
  } rows[] = {
      {"fresh idle status turns on", true, {}, {}, false, 1},
      {"fresh active status turns off", true, {.state = 3}, {}, false, 2},
      {"overlay shown turns off", true, {.overlay = true}, {}, false, 2},
      {"no status: nothing to turn on", true, {.received = false}, {}, false, 0},
      {"no status but stored active", true, {.received = false, .overlay = true}, {}, false, 2},
      {"stale status", true, {.age_ms = 6000}, {}, false, 0},
      {"unsupported status", true, {.supported = false}, {}, false, 0},
      {"state 5", true, {.state = 5}, {}, false, 0},
      {"command pending", true, {.state = 3}, {true, 1000}, false, 0},
      {"command long unanswered", true, {}, {true, 16000}, false, 0},
      {"host without privacy", false, {}, {}, false, 0},
      {"relock with fresh status", true, {.state = 3}, {}, true, 3},
      {"relock after a long wait", true, {.state = 3}, {true, 16000}, true, 3},
      {"relock while pending", true, {.state = 3}, {true, 1000}, true, 0},
      {"relock without status", true, {.received = false, .state = 3}, {}, true, 0},
      {"relock with old status", true, {.age_ms = 6000, .state = 3}, {}, true, 0},
  };
  for (const Row& r : rows) {
    host.control_sent.clear();
    Prepare(r.host_supports, r.status, r.pending);
    if (r.relock) {
      window().invoke_privacy_relock_requested();
    } else {
      window().invoke_toggle_privacy();
    }
    EXPECT_EQ(Sent(), r.flag) << r.name;
    if (r.flag != 0) {
      std::lock_guard lock(session().privacy_lock);
      EXPECT_TRUE(session().privacy_command_pending) << r.name;
      // The revision of the status the decision rested on is kept with the pending command.
      EXPECT_EQ(session().privacy_command_revision, 41u) << r.name;
    }
  }
}

TEST_F(PrivacyTest, TwoQuickTogglesSendOneCommand) {
  Prepare(true, {}, {});
  window().invoke_toggle_privacy();
  // The first toggle marks its command pending before it returns, and that mark stops the second
  // one, not any measure of time.
  window().invoke_toggle_privacy();
  EXPECT_EQ(host.control_sent.size(), 1u);
  const RemoteAction sent = SentAction();
  EXPECT_TRUE(sent.privacy_command.block_local_input);
}

TEST_F(PrivacyTest, AFailedSendCanBeTriedAgain) {
  host.control_send_result = -1;
  Prepare(true, {}, {});
  window().invoke_toggle_privacy();
  EXPECT_EQ(Logged("warning|Privacy command send failed"), 1u);
  {
    std::lock_guard lock(session().privacy_lock);
    EXPECT_FALSE(session().privacy_command_pending);
    EXPECT_FALSE(session().privacy_status_valid);  // the toggle waits for a new status
  }
  Prepare(true, {}, {});
  window().invoke_privacy_relock_requested();
  // In contrast to the toggle, the relock request leaves the status valid, so the toggle can be
  // used without waiting for a new one.
  std::lock_guard lock(session().privacy_lock);
  EXPECT_FALSE(session().privacy_command_pending);
  EXPECT_TRUE(session().privacy_status_valid);
}

TEST_F(PrivacyTest, ViewOnlyOrDisconnectedSendsNothing) {
  Prepare(true, {}, {});
  session().view_only.store(true);
  window().invoke_toggle_privacy();
  window().invoke_privacy_relock_requested();
  session().view_only.store(false);
  session().status.store(3);
  window().invoke_toggle_privacy();
  EXPECT_TRUE(host.control_sent.empty());
}

class DisplayWindowTest : public StreamWindowActionsTest {
 public:
  void SetUp() override {
    StreamWindowActionsTest::SetUp();
    session().supports_display_windows.store(true);
    session().supports_display_input.store(true);
    std::lock_guard lock(session().host_info_lock);
    session().remote_displays.resize(3);
    // Tabs are positions in this list and its entries are the host's display numbers. They match
    // here, but the gate test uses lists where they do not.
    view->tab_display_indices = {0, 1, 2};
  }
  std::vector<int32_t> Switches() {
    std::vector<int32_t> out;
    for (const std::string& line : host.control_sent) {
      RemoteAction a;
      // Other kinds of messages are left out, so the tests can compare just the switches and their
      // order.
      if (ParseRemoteAction(a, line.substr(line.find(' ') + 1)) && a.Is(RemoteActionType::SwitchDisplay))
        out.push_back(a.display_id);
    }
    return out;
  }
};

TEST_F(DisplayWindowTest, ADisplayNotShownIsDetachedDirectly) {
  window().invoke_open_display_window(1);
  // The window shows display 0, so taking out display 1 leaves its picture alone and needs no
  // switch.
  EXPECT_TRUE(Switches().empty());
  EXPECT_TRUE(Called("open display window 1"));
  EXPECT_EQ(view->display_windows.count(1), 1u);
  // Already in a window of its own: nothing more.
  host.calls.clear();
  window().invoke_open_display_window(1);
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(DisplayWindowTest, TheShownDisplayMovesTheWindowToAnotherTab) {
  struct Row {
    // The expected tab is the one before, or the one after when the first is taken out. Detaching
    // tab 2 leads to 1 and not to 0, which rules out simply taking the first other tab.
    int32_t shown, tab, switched_to;
  } rows[] = {{0, 0, 1}, {2, 2, 1}, {1, 1, 0}};
  for (const Row& r : rows) {
    host.control_sent.clear();
    host.calls.clear();
    // The display moved to a window by an earlier row would count as already open and end the next
    // call early.
    view->display_windows.clear();
    session().selected_display.store(r.shown);
    window().invoke_open_display_window(r.tab);
    EXPECT_EQ(Switches(), std::vector<int32_t>{r.switched_to}) << r.tab;
    EXPECT_EQ(session().selected_display.load(), r.switched_to) << r.tab;
    EXPECT_TRUE(Called("open display window " + std::to_string(r.tab))) << r.tab;
  }
}

TEST_F(DisplayWindowTest, NothingOpensWhenAGateFails) {
  struct Row {
    const char* name;
    std::function<void(DisplayWindowTest&)> set;
    int32_t tab;
  } rows[] = {
      {"one tab", [](DisplayWindowTest& t) { t.view->tab_display_indices = {1}; }, 0},
      {"negative tab", [](DisplayWindowTest&) {}, -1},
      {"past the tabs", [](DisplayWindowTest&) {}, 3},
      {"host without display windows",
       [](DisplayWindowTest& t) { t.session().supports_display_windows.store(false); }, 1},
      {"closing", [](DisplayWindowTest& t) { t.session().closing.store(true); }, 1},
      {"not connected", [](DisplayWindowTest& t) { t.session().status.store(0); }, 1},
      {"display 32", [](DisplayWindowTest& t) { t.view->tab_display_indices = {0, 32}; }, 1},
      {"switch away fails", [](DisplayWindowTest& t) { t.host.control_send_result = -1; }, 0},
  };
  for (const Row& r : rows) {
    // Undoes the changes of the row before, so each row starts with all its gates open.
    view->tab_display_indices = {0, 1, 2};
    session().supports_display_windows.store(true);
    session().closing.store(false);
    session().status.store(1);
    session().selected_display.store(0);
    host.control_send_result = 0;
    host.calls.clear();
    r.set(*this);
    window().invoke_open_display_window(r.tab);
    // Looks for the start of the text because the display number varies, and allows other calls,
    // since only the opening is forbidden.
    EXPECT_FALSE(std::any_of(host.calls.begin(), host.calls.end(),
                             [](const std::string& c) { return c.rfind("open display window", 0) == 0; }))
        << r.name;
    // For the row whose switch fails this is the main point: the window still shows display 0, so
    // opening a second window for it would leave the first without a picture of its own.
    EXPECT_EQ(session().selected_display.load(), 0) << r.name;
  }
}

TEST_F(DisplayWindowTest, SelectingATabSwitchesToItsDisplay) {
  window().invoke_select_display(2);
  // Tab 3 is one past the end and -1 is before the start; both are ignored rather than moved to
  // the nearest tab.
  window().invoke_select_display(3);
  window().invoke_select_display(-1);
  EXPECT_EQ(Switches(), std::vector<int32_t>{2});
  EXPECT_EQ(session().selected_display.load(), 2);
}

// A host that takes input only on the display it streams gets the switch
// in sequence with that input, not as a plain action beside it.
TEST_F(DisplayWindowTest, AHostWithoutDisplayInputGetsTheSwitchInSequence) {
  session().supports_display_input.store(false);
  window().invoke_select_display(1);
  EXPECT_TRUE(Switches().empty());
  EXPECT_TRUE(Called("select input display 1 of " + session().remote_id));
  EXPECT_EQ(session().selected_display.load(), 1);
  // The sequenced switch reports failure too, and the selected display changes only after it went
  // out.
  host.control_send_result = -1;
  window().invoke_select_display(2);
  EXPECT_EQ(session().selected_display.load(), 1) << "a switch not sent changes nothing";
}

TEST_F(StreamWindowActionsTest, FullscreenIsIgnoredDuringATransition) {
  window().set_window_transitioning(true);
  window().invoke_toggle_fullscreen();
  EXPECT_FALSE(window().window().is_fullscreen());
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(platform.calls.empty());

  window().set_window_transitioning(false);
  // A lock phase in progress has to be dropped with the change of window state, and the platform
  // is told to let go even though the window never showed a capture.
  view->mouse_capture.phase = 1;
  window().invoke_toggle_fullscreen();
  EXPECT_TRUE(window().window().is_fullscreen());
  EXPECT_EQ(view->mouse_capture.phase, 0);
  EXPECT_EQ(platform.calls, Strings{"relative capture off"});
  EXPECT_EQ(host.calls, (Strings{"refresh window state", "redraw 123456789"}));
  // The recording host only notes the refresh request, so the test itself updates the window's
  // fullscreen property before toggling back.
  window().set_fullscreen(true);
  window().invoke_toggle_fullscreen();
  EXPECT_FALSE(window().window().is_fullscreen());
}

TEST_F(StreamWindowActionsTest, MinimisingKeepsAPlainWindowsSize) {
  view->centre_attempts = 0;
  // A handle, not a copy of the window: changes made by the callback are visible through it.
  const ui::WindowHandle w = window().window();
  w.show();
  w.set_size(1000, 700);
  window().invoke_minimize_requested();
  EXPECT_TRUE(w.is_minimized());
  EXPECT_EQ(view->window_width, 1000);
  EXPECT_EQ(view->window_height, 700);

  // A fullscreen window leaves fullscreen first and keeps the old size.
  w.set_minimized(false);
  w.set_fullscreen(true);
  // The size of the whole screen must not replace the remembered 1000x700, or the window would
  // come back at screen size.
  w.set_size(1920, 1080);
  window().invoke_minimize_requested();
  EXPECT_FALSE(w.is_fullscreen());
  EXPECT_TRUE(w.is_minimized());
  EXPECT_EQ(view->window_width, 1000);
}

TEST_F(StreamWindowActionsTest, AudioMicrophoneAndFileBrowser) {
  window().invoke_toggle_audio();
  window().invoke_toggle_audio();
  window().invoke_toggle_microphone();
  window().invoke_open_file_browser();
  // Each change of the mute state is followed by its own audio sync, and the second toggle
  // reverses the first.
  EXPECT_EQ(host.calls, (Strings{"mute 123456789", "sync audio", "unmute 123456789", "sync audio",
                                 "toggle microphone 123456789", "open file manager 123456789"}));
  host.calls.clear();
  session().connected.store(false);
  // Both flags are off: the session is not connected now and never was, so there is no audio to
  // switch.
  session().ever_connected.store(false);
  window().invoke_toggle_audio();
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(StreamWindowActionsTest, NoticesAreDismissedOnTheSession) {
  {
    // The two notices sit under different locks: this one under privacy_lock, the update notice
    // under host_info_lock. Each is read and written under its own.
    std::lock_guard lock(session().privacy_lock);
    session().local_unlock_notice = true;
  }
  window().invoke_privacy_notice_dismissed();
  window().invoke_remote_update_dismissed();
  {
    std::lock_guard lock(session().privacy_lock);
    EXPECT_FALSE(session().local_unlock_notice);
  }
  std::lock_guard lock(session().host_info_lock);
  EXPECT_TRUE(session().remote_update_dismissed);
}

}  // namespace
}  // namespace brennvale::app
