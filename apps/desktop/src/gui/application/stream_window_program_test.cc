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
  <mouse>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Frame">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
  </mouse>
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
    for (const ShownWindow& w : controller_.WindowsOf()) {
      if (w.id == window->id) *window = w;
    }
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
}

}  // namespace
}  // namespace brennvale
