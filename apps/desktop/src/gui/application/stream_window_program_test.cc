// The built program as a controller, its stream window against a host
// installation, as a person uses both: each installation in a box of its
// own (mount namespace, private /tmp and home, Xvfb, session bus), the
// controller's desktop under openbox with a configuration of the test's.
// One pair of installations serves every check, in the order a person
// would meet them:
// - the stream window's title and first placement;
// - the keyboard target: keys, and the desktop's own shortcuts (Alt+Tab,
//   Super, Ctrl+Alt+Right), reach the host while the stream window holds
//   the keyboard and stay with the desktop while another window does;
// - the game mouse: switched on in the window's settings and captured by a
//   click on the picture, the capture's relative motion moves the host's
//   pointer by the pointer sensitivity's share (two slider positions);
//   Escape and focus loss let go of the pointer;
// - the host's X server dying ends the host through its shutdown and the
//   controller sees the session end; then the controller's own X server
//   dying ends the controller the same way.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config_center/config_center.h"
#include "gui/application/testing/desktop_probe_pattern.h"
#include "gui/application/testing/installation_box.h"
#include "gui/application/testing/private_signalling.h"
#include "gui/application/testing/program_session.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using ShownWindow = ProgramSession::ShownWindow;

constexpr char kHostId[] = "123456789";
constexpr char kHostPassword[] = "hostpw";
constexpr int kHostWidth = 1280, kHostHeight = 720;
constexpr int kTitleBar = 32;  // the stream window's own caption, above the picture

// Keysyms the host's probe reports.
constexpr unsigned long kAltL = 0xffe9, kTab = 0xff09, kSuperL = 0xffeb, kControlL = 0xffe3, kRight = 0xff53;

// One probe input line: "input <what> <detail> <x> <y>".
struct ProbeInput {
  std::string what;
  unsigned long detail = 0;
  int x = 0, y = 0;
};

std::vector<ProbeInput> ProbeInputs(const std::vector<std::string>& lines, size_t from = 0) {
  std::vector<ProbeInput> inputs;
  for (size_t i = from; i < lines.size(); ++i) {
    char what[16] = {};
    ProbeInput input;
    if (std::sscanf(lines[i].c_str(), "input %15s %lu %d %d", what, &input.detail, &input.x, &input.y) != 4) continue;
    input.what = what;
    inputs.push_back(input);
  }
  return inputs;
}

// Under the window manager the focus is where a person put it: keys go
// there, without the focus-taking of the window-manager-less helpers.
bool Type(const std::string& text) { return ui::testing::RunXdotool({"type", "--delay", "1", text}); }
bool Press(const std::string& keys) { return ui::testing::RunXdotool({"key", keys}); }

bool KeyDown(const std::vector<ProbeInput>& inputs, unsigned long keysym) {
  for (const ProbeInput& input : inputs) {
    if (input.what == "key_down" && input.detail == keysym) return true;
  }
  return false;
}

// Questions to the X server of DISPLAY.
class XQueries {
 public:
  XQueries() : display_(XOpenDisplay(nullptr)) {}
  ~XQueries() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  long RootCardinal(const char* name) {
    const Atom atom = XInternAtom(display_, name, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), atom, 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count == 1) {
      value = *reinterpret_cast<long*>(data);
    }
    if (data) XFree(data);
    return value;
  }
  long ActiveWindow() { return RootCardinal("_NET_ACTIVE_WINDOW"); }
  long CurrentDesktop() { return RootCardinal("_NET_CURRENT_DESKTOP"); }

  std::string Title(unsigned long window) {
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display_, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return title;
  }

  // A window's place on the screen, whatever frames it (xdotool counts a
  // reparenting window manager's decorations twice).
  ShownWindow Geometry(const std::string& id) {
    ShownWindow out;
    out.id = id;
    XWindowAttributes attributes;
    Window child = 0;
    if (!XGetWindowAttributes(display_, std::stoul(id), &attributes) ||
        !XTranslateCoordinates(display_, std::stoul(id), DefaultRootWindow(display_), 0, 0, &out.x, &out.y, &child)) {
      return out;
    }
    out.width = attributes.width;
    out.height = attributes.height;
    return out;
  }

  std::pair<int, int> Pointer() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  // What a pager or a taskbar sends: the window manager closes the window.
  bool CloseThroughWindowManager(unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // a pager
    const bool sent = XSendEvent(display_, DefaultRootWindow(display_), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
    XFlush(display_);
    return sent;
  }

 private:
  Display* display_;
};

// Alt+Tab, Super and Ctrl+Alt+Right as openbox takes them on the
// controller's desktop: the next window, the second desktop, the desktop to
// the right.
constexpr char kOpenboxConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <desktops><number>2</number></desktops>
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard>
    <keybind key="A-Tab">
      <action name="NextWindow"><dialog>no</dialog></action>
    </keybind>
    <keybind key="Super_L">
      <action name="GoToDesktop"><to>2</to></action>
    </keybind>
    <keybind key="C-A-Right">
      <action name="GoToDesktop"><to>right</to><wrap>no</wrap></action>
    </keybind>
  </keyboard>
  <mouse/>
</openbox_config>
)";

class StreamWindowProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(signalling_.Start(), "");
    server_ = signalling_.server.get();
  }

  void TearDown() override {
    // The programs' logs beside the screenshots, for a look afterwards.
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      std::ofstream(std::string(dir) + "/stream_window_controller.log") << controller_.Log() << controller_.Err();
      std::ofstream(std::string(dir) + "/stream_window_host.log") << host_.Log() << host_.Err();
    }
    openbox_.Stop();
    controller_box_.Stop();
    host_box_.Stop();
    signalling_.Stop();
  }

  void StartInstallation(ProgramSession& session, InstallationBox& box, const std::string& identity,
                         const std::string& instance, int height) {
    ASSERT_EQ(session.WriteConfig(server_->LocalhostUrl()), "");
    {
      // Control and Super reach the host as themselves (the swap is for a
      // Mac's keyboard).
      ConfigCenter config(session.home() / ".cache" / "Tolvaren" / "config.ini");
      config.Load();
      ASSERT_EQ(config.SetSwapMacosCtrlCmd(false), 0);
    }
    InstallationBox::Options options;
    options.home = session.home().string();
    options.program = BRENNVALE_EXE;
    options.identity = identity;
    options.shared = {signalling_.pki->dir()};
    options.instance = instance;
    options.width = kHostWidth;
    options.height = height;
    ASSERT_EQ(box.Start(options), "");
    session.AdoptProgram(box.program_pid());
  }

  static void UseDisplay(const InstallationBox& box) { setenv("DISPLAY", box.display().c_str(), 1); }

  void StartWindowManager() {
    const std::string config = (controller_.home() / "openbox-rc.xml").string();
    std::ofstream(config) << kOpenboxConfig;
    ASSERT_TRUE(openbox_.Start({"openbox", "--config-file", config}));
    XQueries x;
    ASSERT_TRUE(testing::WaitUntil(10s, [&] { return x.CurrentDesktop() == 0; }, 50ms)) << "openbox did not start";
  }

  void Refresh(ShownWindow* window) {
    XQueries x;
    const ShownWindow now = x.Geometry(window->id);
    if (now.width > 0) *window = now;
  }

  // The host's screen in the stream window, once it shows.
  testing::ProbePicture WaitForPicture(ShownWindow* stream) {
    testing::ProbePicture picture;
    EXPECT_TRUE(controller_.WaitWhileTicking([&] {
      Refresh(stream);
      const ui::Image shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
      picture = testing::FindProbePicture(shot, stream->x, stream->y, stream->x + stream->width,
                                          stream->y + stream->height, kHostWidth, kHostHeight);
      return testing::ReadProbeFrame(shot, picture) >= 0;
    }, 40s)) << controller_.Log();
    return picture;
  }

  size_t HostLines() { return host_box_.Lines().size(); }
  std::vector<ProbeInput> HostInputsSince(size_t from) { return ProbeInputs(host_box_.Lines(), from); }

  bool WaitForHostKey(size_t from, unsigned long keysym, std::chrono::seconds limit = 10s) {
    return host_box_.WaitFor(
        [&](const std::vector<std::string>& lines) { return KeyDown(ProbeInputs(lines, from), keysym); }, limit);
  }

  // The host pointer's last reported position since `from`.
  std::optional<std::pair<int, int>> LastHostMotion(size_t from) {
    std::optional<std::pair<int, int>> last;
    for (const ProbeInput& input : HostInputsSince(from)) {
      if (input.what == "motion") last = std::make_pair(input.x, input.y);
    }
    return last;
  }

  // The stream window's controls, where its markup puts them: the bar's
  // handle at the picture's top left, its buttons 32 pixels apart from 43
  // (view only, privacy, audio, microphone, files, clipboard, settings),
  // the settings panel 46 pixels below the bar's top at the settings
  // button's left, its first row the game mode.
  static int BarY(const ShownWindow& s) { return s.y + kTitleBar + 19; }
  static ui::Image Screen() { return ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight); }
  static bool ButtonAt(const ui::Image& shot, int x, int y) {
    return ui::testing::Near(ui::testing::PixelAt(shot, x, y), 0xEEF2F7, 12) ||
           ui::testing::Near(ui::testing::PixelAt(shot, x, y), 0xE2E8F0, 12);
  }
  void OpenControlBar(const ShownWindow& s) {
    const int x = s.x + 10, y = BarY(s);
    ASSERT_TRUE(ui::testing::MovePointer(x + 30, y));
    ASSERT_TRUE(ui::testing::MovePointer(x, y));
    ASSERT_TRUE(ui::testing::ClickAt(x, y));
    // The settings button's ring, once the bar is open.
    ASSERT_TRUE(controller_.WaitWhileTicking([&] { return ButtonAt(Screen(), s.x + 250 - 13, y); }, 10s))
        << "the control bar did not open";
  }
  int PanelTop(const ShownWindow& s) { return s.y + kTitleBar + 46; }
  void OpenSettings(const ShownWindow& s) {
    const int panel_x = s.x + 235;
    const auto open = [&] {
      return ui::testing::Near(ui::testing::PixelAt(Screen(), panel_x + 150, PanelTop(s) + 6), 0xFFFFFF, 6);
    };
    // A press during the bar's reveal may miss the button, and the bar folds
    // away once the pointer has left it: try again, the bar opened first,
    // while the panel stays shut.
    bool opened = open();
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
      if (!ButtonAt(Screen(), s.x + 250 - 13, BarY(s))) {
        ASSERT_NO_FATAL_FAILURE(OpenControlBar(s));
      }
      ASSERT_TRUE(ui::testing::ClickAt(s.x + 250, BarY(s)));
      opened = controller_.WaitWhileTicking(open, 2s);
    }
    ASSERT_TRUE(opened) << "the settings panel did not open";
  }
  // The pointer sensitivity slider: the first track of the panel.
  void SetPointerSensitivity(const ShownWindow& s, int percent) {
    const ui::Image shot = Screen();
    const int x0 = s.x + 235, x1 = x0 + 320, y0 = PanelTop(s), y1 = y0 + 500;
    int track_y = -1;
    for (int y = y0; y < y1 && track_y < 0; ++y) {
      if (ui::testing::FindColour(shot, x0, y, x1, y + 1, 0xD3D3D3, 4, 100).found()) track_y = y + 1;
    }
    ASSERT_GE(track_y, 0) << "no slider";
    const ui::testing::Box track = ui::testing::FindColour(shot, x0, track_y, x1, track_y + 1, 0xD3D3D3, 4, 3);
    ASSERT_TRUE(track.found());
    const double width = track.right - track.left + 1;
    // The ends are 10 and 500; a press near a tick takes the tick.
    const int x = percent <= 10 ? track.left + 2 : track.left + int((percent - 10) * width / 490.0 + 0.5);
    ASSERT_TRUE(ui::testing::ClickAt(x, track_y));
    ASSERT_TRUE(controller_.WaitWhileTicking([&] { return StoredSensitivity() == percent; }, 10s))
        << "the sensitivity was not stored as " << percent << " but " << StoredSensitivity();
  }
  int StoredSensitivity() {
    const std::string text =
        testing::ProgramSession::ReadFile(controller_.home() / ".cache" / "Tolvaren" / "config.ini");
    const size_t at = text.find("mouse_sensitivity_percent");
    if (at == std::string::npos) return -1;
    const size_t digits = text.find_first_of("0123456789", at + 25);
    return digits == std::string::npos ? -1 : std::atoi(text.c_str() + digits);
  }
  void SwitchGameMouseOn(const ShownWindow& s) {
    ASSERT_TRUE(ui::testing::ClickAt(s.x + 235 + 60, PanelTop(s) + 24));
  }
  void CaptureOnThePicture(const testing::ProbePicture& p) {
    const size_t log_before = controller_.Log().size();
    ASSERT_TRUE(ui::testing::ClickAt(p.X(kHostWidth / 2), p.Y(kHostHeight / 2)));
    ASSERT_TRUE(controller_.WaitWhileTicking([&] {
      return controller_.Log().find("Game mouse captured", log_before) != std::string::npos;
    }, 10s)) << controller_.Log().substr(log_before);
  }
  // Relative moves of the controller's pointer, a few milliseconds apart.
  static bool MoveRelative(int count, int dx, int dy) {
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
      for (const std::string& a : {std::string("mousemove_relative"), std::string("--"), std::to_string(dx),
                                   std::to_string(dy), std::string("sleep"), std::string("0.003")}) {
        args.push_back(a);
      }
    }
    return testing::RunCommand([&] {
      std::vector<std::string> argv = {"xdotool"};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }(), nullptr, std::chrono::seconds(30)) == 0;
  }
  // How a box's program ended ("program_exit <waitpid status>").
  static std::string ExitLine(InstallationBox& box) {
    for (const std::string& line : box.Lines()) {
      if (line.rfind("program_exit", 0) == 0) return line;
    }
    return {};
  }
  // Where the host's pointer rests: its last motion, once no more come.
  std::pair<int, int> LastHostMotionSettled() {
    std::pair<int, int> last{-1, -1};
    size_t count = 0;
    testing::WaitUntil(5s, [&] {
      const std::vector<std::string> lines = host_box_.Lines();
      if (const std::optional<std::pair<int, int>> m = LastHostMotion(0)) last = *m;
      const bool settled = lines.size() == count;
      count = lines.size();
      return settled;
    }, 300ms);
    return last;
  }

  testing::PrivateSignalling signalling_;
  testing::SignalServerProcess* server_ = nullptr;
  ProgramSession host_, controller_;
  InstallationBox host_box_, controller_box_;
  testing::ChildProcess openbox_;
};

TEST_F(StreamWindowProgramTest, AControllersStreamWindowKeepsTheKeyboardPointerAndItsEnd) {
  ASSERT_NO_FATAL_FAILURE(StartInstallation(host_, host_box_, std::string(kHostId) + "@" + kHostPassword, "BvSwHost",
                                            kHostHeight));
  ASSERT_NO_FATAL_FAILURE(StartInstallation(controller_, controller_box_, "", "BvSwController",
                                            ProgramSession::kScreenHeight));
  UseDisplay(host_box_);
  ShownWindow host_main;
  ASSERT_EQ(host_.WaitForMainWindow(&host_main), "");
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    return server_->Output().find(std::string("User ") + kHostId + " logged in") != std::string::npos;
  }, 30s)) << host_.Log() << server_->Output();
  ASSERT_TRUE(host_box_.Send("probe"));
  ASSERT_TRUE(host_box_.WaitForLine("probe ready", 20s)) << host_box_.Output();
  // The host applies relative moves as they come.
  ASSERT_EQ(testing::RunCommand({"xset", "m", "1", "1"}), 0);

  UseDisplay(controller_box_);
  ShownWindow main;
  ASSERT_EQ(controller_.WaitForMainWindow(&main), "");
  ASSERT_EQ(controller_.RequestConnection(main, kHostId), "");
  ui::testing::Box card;
  ASSERT_EQ(controller_.WaitForPromptCard(main, &card), "");
  ASSERT_EQ(ProgramSession::EnterPassword(main, card, kHostPassword), "");
  ShownWindow stream;
  ASSERT_EQ(controller_.WaitForStreamWindow(main, &stream), "");
  testing::ProbePicture picture = WaitForPicture(&stream);
  ASSERT_TRUE(picture.found());

  // Title and first placement: the product's name, the host's ID in groups
  // of three, centred on the main window's display.
  {
    XQueries x;
    const std::string title = x.Title(std::stoul(stream.id));
    EXPECT_EQ(title.rfind("Tolvaren \u2014 ", 0), 0u) << title;
    EXPECT_NE(title.find("123 456 789"), std::string::npos) << title;
    EXPECT_NEAR(stream.x + stream.width / 2, ProgramSession::kScreenWidth / 2, 2) << stream.x;
    EXPECT_NEAR(stream.y + stream.height / 2, ProgramSession::kScreenHeight / 2, 2) << stream.y;
  }

  // The desktop's window manager from here on.
  ASSERT_NO_FATAL_FAILURE(StartWindowManager());
  picture = WaitForPicture(&stream);

  // ---- The keyboard target and the desktop's shortcuts ----
  const int cx = picture.X(kHostWidth / 2), cy = picture.Y(kHostHeight / 2);
  ASSERT_TRUE(ui::testing::MovePointer(cx, cy));
  // The window manager leaves the clicks to the windows (no click-to-focus
  // binding takes them): the stream window is activated as a taskbar would.
  ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", stream.id}));
  ASSERT_TRUE(ui::testing::ClickAt(cx, cy));
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    return controller_.Log().find("Start keyboard capturer with native input") != std::string::npos;
  }, 20s)) << controller_.Log();
  {
    XQueries x;
    const long active = x.ActiveWindow();
    const long desktop = x.CurrentDesktop();
    size_t from = HostLines();
    ASSERT_TRUE(Type("ab"));
    EXPECT_TRUE(WaitForHostKey(from, 'b')) << host_box_.Output() << host_.Log() << controller_.Log();
    for (const auto& [keys, keysyms] :
         std::vector<std::pair<std::string, std::vector<unsigned long>>>{{"alt+Tab", {kAltL, kTab}},
                                                                         {"Super_L", {kSuperL}},
                                                                         {"ctrl+alt+Right", {kControlL, kAltL, kRight}}}) {
      from = HostLines();
      ASSERT_TRUE(Press(keys));
      for (const unsigned long keysym : keysyms) {
        EXPECT_TRUE(WaitForHostKey(from, keysym)) << keys << " " << keysym << "\n" << host_box_.Output();
      }
      EXPECT_EQ(x.ActiveWindow(), active) << keys << " stays with the host";
      EXPECT_EQ(x.CurrentDesktop(), desktop) << keys << " stays with the host";
    }

    // Another window holds the keyboard: the desktop's shortcuts are its own.
    ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", main.id}));
    ASSERT_TRUE(testing::WaitUntil(10s, [&] { return x.ActiveWindow() == std::stol(main.id); }, 50ms));
    ASSERT_TRUE(controller_.WaitWhileTicking([&] {
      return controller_.Log().find("Stop keyboard capturer") != std::string::npos;
    }, 10s)) << controller_.Log();
    from = HostLines();
    ASSERT_TRUE(Press("ctrl+alt+Right"));
    EXPECT_TRUE(testing::WaitUntil(10s, [&] { return x.CurrentDesktop() == 1; }, 50ms)) << "the desktop moved";
    ASSERT_TRUE(ui::testing::RunXdotool({"set_desktop", "0"}));
    ASSERT_TRUE(testing::WaitUntil(10s, [&] { return x.CurrentDesktop() == 0; }, 50ms));
    ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", main.id}));
    ASSERT_TRUE(Press("alt+Tab"));
    EXPECT_TRUE(testing::WaitUntil(10s, [&] { return x.ActiveWindow() != std::stol(main.id); }, 50ms))
        << "the next window took the focus";
    EXPECT_FALSE(KeyDown(HostInputsSince(from), kRight)) << host_box_.Output();
    EXPECT_FALSE(KeyDown(HostInputsSince(from), kTab)) << host_box_.Output();
  }

  // ---- The game mouse ----
  // Switched on in the window's settings, captured by a click on the
  // picture; the capture's motion moves the host's pointer by the pointer
  // sensitivity's share, for two positions of its slider.
  ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", stream.id}));
  Refresh(&stream);
  ASSERT_NO_FATAL_FAILURE(OpenControlBar(stream));
  for (const int percent : {200, 10}) {
    SCOPED_TRACE(percent);
    ASSERT_NO_FATAL_FAILURE(OpenSettings(stream));
    ASSERT_NO_FATAL_FAILURE(SetPointerSensitivity(stream, percent));
    ASSERT_NO_FATAL_FAILURE(SwitchGameMouseOn(stream));
    ASSERT_NO_FATAL_FAILURE(CaptureOnThePicture(picture));

    const std::pair<int, int> start = LastHostMotionSettled();
    const size_t from = HostLines();
    constexpr int kMoves = 200;
    ASSERT_TRUE(MoveRelative(kMoves, 1, 0));
    const int expected = kMoves * percent / 100;
    std::pair<int, int> end = start;
    const bool reached = testing::WaitUntil(10s, [&] {
      const std::optional<std::pair<int, int>> last = LastHostMotion(from);
      if (last) end = *last;
      return last && std::abs(end.first - start.first - expected) <= 1;
    }, 100ms);
    // The summed motion, within a pixel per move sent.
    EXPECT_TRUE(reached) << "moved " << end.first - start.first << " of " << expected;
    EXPECT_LE(std::abs(end.first - start.first - expected), kMoves);
    EXPECT_EQ(end.second, start.second);

    // While captured the pointer stays in the window; Escape lets go.
    XQueries x;
    ASSERT_TRUE(ui::testing::MovePointer(5, 5));
    EXPECT_NE(x.Pointer(), std::make_pair(5, 5)) << "the capture keeps the pointer";
    ASSERT_TRUE(Press("Escape"));
    EXPECT_TRUE(controller_.WaitWhileTicking([&] {
      ui::testing::MovePointer(5, 5);
      return x.Pointer() == std::make_pair(5, 5);
    }, 10s)) << "Escape let the pointer go";
    ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", stream.id}));
  }

  // Losing the focus lets go too.
  ASSERT_NO_FATAL_FAILURE(OpenSettings(stream));
  ASSERT_NO_FATAL_FAILURE(SwitchGameMouseOn(stream));
  ASSERT_NO_FATAL_FAILURE(CaptureOnThePicture(picture));
  {
    XQueries x;
    ASSERT_TRUE(ui::testing::RunXdotool({"windowactivate", "--sync", main.id}));
    EXPECT_TRUE(controller_.WaitWhileTicking([&] {
      ui::testing::MovePointer(5, 5);
      return x.Pointer() == std::make_pair(5, 5);
    }, 10s)) << "focus loss let the pointer go";
  }

  // ---- The X servers going away ----
  // The host's dies: the host ends through its own shutdown, not Xlib's
  // exit, and the controller's stream window of it goes, its main window
  // staying.
  const auto shown = [&](const std::string& id) {
    for (const ShownWindow& w : controller_.WindowsOf()) {
      if (w.id == id) return true;
    }
    return false;
  };
  ASSERT_TRUE(shown(stream.id));
  ASSERT_TRUE(host_box_.Send("kill_display"));
  ASSERT_TRUE(host_box_.WaitForLine("display killed", 10s)) << host_box_.Output();
  ASSERT_TRUE(host_box_.WaitForLine("program_exit", 60s)) << host_box_.Output() << host_.Log();
  EXPECT_EQ(ExitLine(host_box_), "program_exit 0") << host_.Err();
  EXPECT_NE(host_.Log().find("The X server went away"), std::string::npos) << host_.Log();
  EXPECT_NE(host_.Log().find("Shutdown complete"), std::string::npos) << host_.Log();
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return !shown(stream.id); }, 60s))
      << "the stream window of the lost host stays\n" << controller_.Log();
  EXPECT_TRUE(shown(main.id));

  // Then the controller's own: it ends the same way.
  openbox_.Stop();
  ASSERT_TRUE(controller_box_.Send("kill_display"));
  ASSERT_TRUE(controller_box_.WaitForLine("display killed", 10s)) << controller_box_.Output();
  ASSERT_TRUE(controller_box_.WaitForLine("program_exit", 60s)) << controller_box_.Output() << controller_.Log();
  EXPECT_EQ(ExitLine(controller_box_), "program_exit 0") << controller_.Err();
  EXPECT_NE(controller_.Log().find("The X server went away"), std::string::npos) << controller_.Log();
  EXPECT_NE(controller_.Log().find("Shutdown complete"), std::string::npos) << controller_.Log();
}

}  // namespace
}  // namespace brennvale
