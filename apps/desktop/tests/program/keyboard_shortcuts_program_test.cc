// The built program's stream window and the controller's desktop shortcuts,
// with a window manager (openbox, on a configuration of the test's own) on
// the controller's screen and a host installation beside it; one pair
// serves every check here. While the stream window holds the keyboard,
// Alt+Tab, Super+D and Ctrl+Alt+Right go to the host (its probe sees them)
// and the controller's window manager does nothing; with the main window
// focused they act locally. Super+F puts the stream window into full
// screen and takes it out again. Text typed at machine speed reaches the
// host's window once, in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "testing/desktop_services.h"
#include "testing/network_namespace.h"
#include "testing/wait_until.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/desktop_probe_pattern.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/screen_elements.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using ShownWindow = ProgramSession::ShownWindow;
using ui::testing::Box;

constexpr char kHostId[] = "357913579";
constexpr char kHostPassword[] = "keyspw";
constexpr int kHostWidth = 1280, kHostHeight = 720;
// Keysyms the host's probe reports.
// The controller's log lines for the two ways its stream window takes keys.
constexpr char kNativeCapture[] = "Start keyboard capturer with native input";
constexpr char kToolkitKeys[] = "Keyboard grab is off, using Slint keyboard events";
constexpr unsigned long kTab = 0xff09, kRight = 0xff53, kLetterD = 'd', kLetterF = 'f';

// Two desktops; each shortcut has an effect that the root window shows.
constexpr char kOpenboxConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <desktops><number>2</number><firstdesk>1</firstdesk></desktops>
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard>
    <keybind key="A-Tab"><action name="NextWindow"><dialog>no</dialog></action></keybind>
    <keybind key="W-d"><action name="GoToDesktop"><to>2</to></action></keybind>
    <keybind key="C-A-Right"><action name="GoToDesktop"><to>right</to><wrap>yes</wrap></action></keybind>
  </keyboard>
</openbox_config>
)";

// 200 characters, shifted and not, typed through the stream window.
constexpr char kTyped[] =
    "Brennvale types at speed: The quick brown fox jumps over the lazy dog 0123456789 times; "
    "PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! (a+b)*c=d, [x]{y}<z> ~100% #7 @home & \\path/to? "
    "Done; each key once, ok";
static_assert(sizeof(kTyped) - 1 == 200);

struct ProbeKey {
  bool down = false;
  unsigned long keysym = 0;
};

struct Pair {
  testing::PrivateSignalling signalling;
  ProgramSession host, controller;
  InstallationBox host_box, controller_box;
  testing::OpenboxWindowManager window_manager;
  ShownWindow main, stream;
  testing::ProbePicture picture;
  std::string skip, error;
  std::vector<std::string> controller_args;  // the controller program's command line

  static void UseDisplay(const InstallationBox& box) { setenv("DISPLAY", box.display().c_str(), 1); }

  std::string StartInstallation(ProgramSession& session, InstallationBox& box, const std::string& identity,
                                const std::string& instance, int height, bool screen_reader = false,
                                const std::vector<std::string>& args = {}) {
    if (std::string e = session.WriteConfig(signalling.server->LocalhostUrl()); !e.empty()) return e;
    InstallationBox::Options options;
    options.home = session.home().string();
    options.program = BRENNVALE_EXE;
    options.identity = identity;
    options.shared = {signalling.pki->dir()};
    options.instance = instance;
    options.width = kHostWidth;
    options.height = height;
    options.screen_reader = screen_reader;
    options.args = args;
    if (std::string e = box.Start(options); !e.empty()) return e;
    session.AdoptProgram(box.program_pid());
    return {};
  }

  std::string StartWindowManager() {
    std::string error;
    if (!window_manager.Start(controller_box.display(), kOpenboxConfig, &error)) return "the window manager: " + error;
    return {};
  }

  std::string Start() {
    if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) {
      skip = why;
      return {};
    }
    if (std::string e = signalling.Start(); !e.empty()) return "signalling: " + e;
    if (std::string e = StartInstallation(host, host_box, std::string(kHostId) + "@" + kHostPassword, "BvKeysHost",
                                          kHostHeight);
        !e.empty()) {
      return "host: " + e;
    }
    UseDisplay(host_box);
    ShownWindow host_main;
    if (std::string e = host.WaitForMainWindow(&host_main); !e.empty()) return e;
    if (!host.WaitWhileTicking([&] {
          return signalling.server->Output().find(std::string("User ") + kHostId + " logged in") != std::string::npos;
        }, 30s)) {
      return "host not logged in\n" + host.Log();
    }
    if (!host_box.Send("probe") || !host_box.WaitForLine("probe ready", 20s)) return "probe\n" + host_box.Output();

    if (std::string e = StartInstallation(controller, controller_box, "", "BvKeysController",
                                          ProgramSession::kScreenHeight, true, controller_args);
        !e.empty()) {
      return "controller: " + e;
    }
    UseDisplay(controller_box);
    if (std::string e = controller.WaitForMainWindow(&main); !e.empty()) return e;
    if (std::string e = controller.RequestConnection(main, kHostId); !e.empty()) return e;
    Box card;
    if (std::string e = controller.WaitForPromptCard(main, &card); !e.empty()) return e;
    if (std::string e = ProgramSession::EnterPassword(main, card, kHostPassword); !e.empty()) return e;
    if (std::string e = controller.WaitForStreamWindow(main, &stream); !e.empty()) return e;
    // The window manager takes the screen with both windows on it.
    if (std::string e = StartWindowManager(); !e.empty()) return e;
    if (!controller.WaitWhileTicking([&] { return ReadFrame() >= 0; }, 40s)) {
      return "no picture\n" + controller.Log() + host.Log();
    }
    return {};
  }

  void Stop() {
    window_manager.Stop();
    controller_box.Stop();
    host_box.Stop();
    signalling.Stop();
  }

  int ReadFrame() {
    for (const ShownWindow& w : controller.WindowsOf()) {
      if (w.id == stream.id) stream = w;
    }
    const ui::Image shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    picture = testing::FindProbePicture(shot, stream.x, stream.y, stream.x + stream.width,
                                        stream.y + stream.height, kHostWidth, kHostHeight);
    return testing::ReadProbeFrame(shot, picture);
  }

  // The keys go the way the log line `started` names: its last start is
  // later than the last stop of the keyboard capturer.
  bool KeysTaken(const std::string& started) {
    const std::string log = controller.Log();
    const size_t start = log.rfind(started);
    const size_t stop = log.rfind("Stop keyboard capturer");
    return start != std::string::npos && (stop == std::string::npos || stop < start);
  }
  // The user brings the stream window forward and clicks the picture: the
  // window takes the keyboard, its keys going the way `started` names.
  void HoldKeyboardInStreamWindow(const std::string& started) {
    ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", stream.id}));
    ASSERT_TRUE(controller.WaitWhileTicking([&] { return ReadFrame() >= 0; }, 20s)) << controller.Log();
    ASSERT_TRUE(ui::testing::ClickAt(picture.X(kHostWidth / 2), picture.Y(kHostHeight / 2)));
    ASSERT_TRUE(controller.WaitWhileTicking([&] { return KeysTaken(started); }, 10s))
        << controller.Log() << host.Log();
  }

  std::vector<ProbeKey> HostKeys() {
    std::vector<ProbeKey> keys;
    for (const std::string& line : host_box.Lines()) {
      char what[16] = {};
      unsigned long detail = 0;
      int x = 0, y = 0;
      if (std::sscanf(line.c_str(), "input %15s %lu %d %d", what, &detail, &x, &y) != 4) continue;
      const std::string w = what;
      if (w == "key_down" || w == "key_up") keys.push_back({w == "key_down", detail});
    }
    return keys;
  }
  // The characters the host's window got, one per press of a printable key.
  std::string HostText(size_t from_key) {
    std::string text;
    const std::vector<ProbeKey> keys = HostKeys();
    for (size_t i = from_key; i < keys.size(); ++i) {
      if (keys[i].down && keys[i].keysym >= 0x20 && keys[i].keysym <= 0x7e) text += char(keys[i].keysym);
    }
    return text;
  }
  // As many releases as presses since `from_key`: no key left down, none
  // repeated (a repeat is a press without a release).
  bool HostKeysReleased(size_t from_key) {
    const std::vector<ProbeKey> keys = HostKeys();
    const auto downs = std::count_if(keys.begin() + long(std::min(from_key, keys.size())), keys.end(),
                                     [](const ProbeKey& k) { return k.down; });
    return keys.size() >= from_key && size_t(2 * downs) == keys.size() - from_key;
  }
  size_t HostPresses(unsigned long keysym) {
    const std::vector<ProbeKey> keys = HostKeys();
    return size_t(
        std::count_if(keys.begin(), keys.end(), [&](const ProbeKey& k) { return k.down && k.keysym == keysym; }));
  }
};

// One root window property as xprop prints it.
std::string RootProperty(const std::string& name) {
  std::string out;
  testing::RunCommand({"xprop", "-root", name}, &out);
  return out;
}

bool OnDesktop(int desktop) {
  return RootProperty("_NET_CURRENT_DESKTOP").find("= " + std::to_string(desktop)) != std::string::npos;
}

bool Fullscreen(const std::string& window) {
  std::string out;
  testing::RunCommand({"xprop", "-id", window, "_NET_WM_STATE"}, &out);
  return out.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

bool Iconic(const std::string& window) {
  std::string out;
  testing::RunCommand({"xprop", "-id", window, "WM_STATE"}, &out);
  return out.find("Iconic") != std::string::npos;
}

class KeyboardShortcutsProgramTest : public testing::PairSuite<Pair> {
 protected:
  void SetUp() override {
    PairSuite::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Each check starts on the first desktop.
    ASSERT_TRUE(ui::testing::RunXdotool({"set_desktop", "0"}));
    ASSERT_TRUE(controller().WaitWhileTicking([] { return OnDesktop(0); }, 10s));
  }

  ProgramSession& controller() { return pair_->controller; }
  std::string Logs() { return pair_->controller.Log() + pair_->host.Log() + pair_->host_box.Output(); }
  bool Capturing() { return pair_->KeysTaken(kNativeCapture); }
  // The stream window has the keyboard, through the native capture.
  void HoldKeyboardInStreamWindow() { pair_->HoldKeyboardInStreamWindow(kNativeCapture); }

};


TEST_F(KeyboardShortcutsProgramTest, TheStreamWindowSendsDesktopShortcutsToTheHostAndTheMainWindowLeavesThemLocal) {
  ASSERT_NO_FATAL_FAILURE(HoldKeyboardInStreamWindow());
  const std::string active = RootProperty("_NET_ACTIVE_WINDOW"), desktop = RootProperty("_NET_CURRENT_DESKTOP");
  const struct {
    const char* keys;
    unsigned long keysym;
  } shortcuts[] = {{"alt+Tab", kTab}, {"super+d", kLetterD}, {"ctrl+alt+Right", kRight}};
  for (const auto& shortcut : shortcuts) {
    SCOPED_TRACE(shortcut.keys);
    const size_t before = pair_->HostPresses(shortcut.keysym);
    ASSERT_TRUE(ui::testing::RunXdotool({"key", shortcut.keys}));
    EXPECT_TRUE(controller().WaitWhileTicking([&] { return pair_->HostPresses(shortcut.keysym) > before; }, 10s))
        << Logs();
  }
  EXPECT_EQ(RootProperty("_NET_ACTIVE_WINDOW"), active);
  EXPECT_EQ(RootProperty("_NET_CURRENT_DESKTOP"), desktop);

  // The main window focused: the stream window lets go of the keyboard and
  // each shortcut is the window manager's again.
  ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", pair_->main.id}));
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return !Capturing(); }, 10s)) << Logs();
  const size_t tabs = pair_->HostPresses(kTab), rights = pair_->HostPresses(kRight);
  const std::string main_active = RootProperty("_NET_ACTIVE_WINDOW");
  ASSERT_TRUE(ui::testing::RunXdotool({"key", "alt+Tab"}));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return RootProperty("_NET_ACTIVE_WINDOW") != main_active; }, 10s));
  ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", pair_->main.id}));
  ASSERT_TRUE(ui::testing::RunXdotool({"key", "ctrl+alt+Right"}));
  EXPECT_TRUE(controller().WaitWhileTicking([] { return OnDesktop(1); }, 10s));
  ASSERT_TRUE(ui::testing::RunXdotool({"set_desktop", "0"}));
  ASSERT_TRUE(controller().WaitWhileTicking([] { return OnDesktop(0); }, 10s));
  ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", pair_->main.id}));
  ASSERT_TRUE(ui::testing::RunXdotool({"key", "super+d"}));
  EXPECT_TRUE(controller().WaitWhileTicking([] { return OnDesktop(1); }, 10s));
  EXPECT_EQ(pair_->HostPresses(kTab), tabs);
  EXPECT_EQ(pair_->HostPresses(kRight), rights);
}

// Text typed at 12 ms a key (a password manager's pace) reaches the host's
// window exactly: every character once, in order, nothing repeated, no key
// left down.
TEST_F(KeyboardShortcutsProgramTest, TextTypedAtMachineSpeedReachesTheHostOnceInOrder) {
  ASSERT_NO_FATAL_FAILURE(HoldKeyboardInStreamWindow());
  const size_t from = pair_->HostKeys().size();
  ASSERT_TRUE(ui::testing::RunXdotool({"type", "--delay", "12", kTyped}));
  const std::string typed = kTyped;
  const auto done = [&] {
    return pair_->HostText(from).size() >= typed.size() && pair_->HostKeysReleased(from);
  };
  EXPECT_TRUE(controller().WaitWhileTicking(done, 30s)) << pair_->HostText(from) << "\n" << Logs();
  EXPECT_EQ(pair_->HostText(from), typed);
}

TEST_F(KeyboardShortcutsProgramTest, SuperFTogglesTheStreamWindowsFullScreen) {
  ASSERT_NO_FATAL_FAILURE(HoldKeyboardInStreamWindow());
  ASSERT_FALSE(Fullscreen(pair_->stream.id));
  const size_t letters = pair_->HostPresses(kLetterF);
  ASSERT_TRUE(ui::testing::RunXdotool({"key", "super+f"}));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return Fullscreen(pair_->stream.id); }, 10s)) << Logs();
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return Capturing(); }, 10s)) << Logs();
  ASSERT_TRUE(ui::testing::RunXdotool({"key", "super+f"}));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return !Fullscreen(pair_->stream.id); }, 10s)) << Logs();
  // The shortcut is the controller's: the host never saw an F.
  EXPECT_EQ(pair_->HostPresses(kLetterF), letters);
}

// The minimise button of a full-screen stream window takes it out of full
// screen and minimises it; restored, it goes back to full screen.
TEST_F(KeyboardShortcutsProgramTest, AStreamWindowMinimisedFromFullScreenReturnsToFullScreenWhenRestored) {
  ASSERT_NO_FATAL_FAILURE(HoldKeyboardInStreamWindow());
  ASSERT_TRUE(ui::testing::RunXdotool({"key", "super+f"}));
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return Fullscreen(pair_->stream.id); }, 10s)) << Logs();
  testing::ScreenElement minimize;
  std::vector<testing::ScreenElement> elements;
  const auto shown = [&] {
    elements = testing::ScreenElementsOf(pair_->controller_box, BV_ATSPI_LABELS);
    return testing::FindScreenElement(elements, "push button", "Minimize", &minimize) && minimize.x >= 0;
  };
  // The control bar's handle, tucked at the top left of the picture (the
  // window has no title bar in full screen); the pointer comes to it as a
  // person's would.
  ASSERT_TRUE(controller().WaitWhileTicking([&] {
    if (shown()) return true;
    ui::testing::MovePointer(30, 19);
    ui::testing::MovePointer(5, 19);
    ui::testing::ClickAt(5, 19);
    return false;
  }, 30s)) << testing::ScreenElementsText(elements) << Logs();
  const size_t host_log_from = pair_->host.Log().size();
  const auto host_logged = [&](const char* line) {
    const std::string log = pair_->host.Log();
    return log.find(line, std::min(host_log_from, log.size())) != std::string::npos;
  };
  ASSERT_TRUE(ui::testing::ClickAt(minimize.cx(), minimize.cy()));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return Iconic(pair_->stream.id) && !Fullscreen(pair_->stream.id); },
                                            10s))
      << Logs();
  // Minimised stream windows pause (the settings' default): the host stops
  // sending the picture no one sees, and sends it again once restored.
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return host_logged("Video to a controller paused"); }, 10s))
      << Logs();
  ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", pair_->stream.id}));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return !Iconic(pair_->stream.id) && Fullscreen(pair_->stream.id); },
                                            10s))
      << Logs();
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return host_logged("Video to a controller resumed"); }, 10s))
      << Logs();
  // Windowed again for the checks after this one.
  ASSERT_NO_FATAL_FAILURE(HoldKeyboardInStreamWindow());
  ASSERT_TRUE(ui::testing::RunXdotool({"key", "super+f"}));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return !Fullscreen(pair_->stream.id); }, 10s)) << Logs();
}

// The controller started with its keyboard grab off: the stream window
// takes its keys from the toolkit, as many and as fast as with the grab, and
// the window manager keeps its own shortcuts.
struct NoGrabPair : Pair {
  NoGrabPair() { controller_args = {"--no-keyboard-grab"}; }
};

class NoKeyboardGrabProgramTest : public testing::PairSuite<NoGrabPair> {
 protected:
  std::string Logs() { return pair_->controller.Log() + pair_->host.Log(); }
  // The stream window has the keyboard, through the toolkit's key events.
  void HoldKeyboardInStreamWindow() {
    ASSERT_NO_FATAL_FAILURE(pair_->HoldKeyboardInStreamWindow(kToolkitKeys));
    EXPECT_EQ(pair_->controller.Log().find(kNativeCapture), std::string::npos);
  }
  size_t HostShifts(size_t from, bool down) {
    const std::vector<ProbeKey> keys = pair_->HostKeys();
    return size_t(std::count_if(keys.begin() + long(std::min(from, keys.size())), keys.end(),
                                [&](const ProbeKey& k) { return k.down == down && k.keysym == kShiftL; }));
  }
  static constexpr unsigned long kShiftL = 0xffe1;
};

TEST_F(NoKeyboardGrabProgramTest, TextTypedAtMachineSpeedReachesTheHostAndTheDesktopKeepsItsShortcuts) {
  ProgramSession& controller = pair_->controller;
  ASSERT_NO_FATAL_FAILURE(HoldKeyboardInStreamWindow());

  const size_t from = pair_->HostKeys().size();
  ASSERT_TRUE(ui::testing::RunXdotool({"type", "--delay", "12", kTyped}));
  const std::string typed = kTyped;
  EXPECT_TRUE(controller.WaitWhileTicking([&] {
    return pair_->HostText(from).size() >= typed.size() && pair_->HostKeysReleased(from);
  }, 30s)) << pair_->HostText(from) << "\n" << Logs();
  EXPECT_EQ(pair_->HostText(from), typed);

  // Alt+Tab is the window manager's: another window becomes active, and the
  // host sees no Tab.
  const size_t tabs = pair_->HostPresses(kTab);
  const std::string active = RootProperty("_NET_ACTIVE_WINDOW");
  ASSERT_TRUE(ui::testing::RunXdotool({"key", "alt+Tab"}));
  EXPECT_TRUE(controller.WaitWhileTicking([&] { return RootProperty("_NET_ACTIVE_WINDOW") != active; }, 10s));
  EXPECT_EQ(pair_->HostPresses(kTab), tabs);
}

// Shift held for three seconds, six of the controller's keyboard heartbeats
// and past the host's timeout for a silent controller, stays down on the
// host until it is released.
TEST_F(NoKeyboardGrabProgramTest, AKeyHeldForSecondsStaysDownOnTheHostUntilItIsReleased) {
  ProgramSession& controller = pair_->controller;
  ASSERT_NO_FATAL_FAILURE(HoldKeyboardInStreamWindow());
  const size_t from = pair_->HostKeys().size();
  ASSERT_TRUE(ui::testing::RunXdotool({"keydown", "shift"}));
  EXPECT_TRUE(controller.WaitWhileTicking([&] { return HostShifts(from, true) >= 1; }, 10s)) << Logs();
  // The person holds the key; a host that lets go of it while it is held
  // does so within three seconds (its timeout for a silent controller).
  const bool released_early = controller.WaitWhileTicking([&] { return HostShifts(from, false) > 0; }, 3s);
  ASSERT_TRUE(ui::testing::RunXdotool({"keyup", "shift"}));
  EXPECT_FALSE(released_early) << "the host let go of Shift while it was held\n" << Logs();
  EXPECT_TRUE(controller.WaitWhileTicking([&] { return HostShifts(from, false) >= 1; }, 10s)) << Logs();
  EXPECT_EQ(HostShifts(from, true), 1u) << "Shift was pressed again on the host while it was held";
}

}  // namespace
}  // namespace brennvale
