/*
 * Brings up a host and a controller, each in a box with a display of its own, and connects them
 * until the host's test pattern is readable in the controller's stream window. Steps that return a
 * string give an empty one on success and the reason otherwise. Start leaves DISPLAY at the
 * controller's box, where the later grabs and clicks go. Those clicks are worked out from the
 * stream window's geometry and the picture found in it, which ReadFrame and ReadStampShown
 * refresh.
 */
#include "tests/program/testing/stream_window_pair.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "config_center/config_center.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "testing/network_namespace.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace brennvale::testing {
namespace {

using namespace std::chrono_literals;
using ui::testing::Box;

// Writes the configuration before the box starts the program, and adopts the process only
// afterwards, when the box has a pid to give.
std::string StartInstallation(StreamWindowPair& pair, ProgramSession& session, InstallationBox& box,
                              const std::string& identity, const std::string& instance, int height,
                              const std::string& netns, const StreamWindowPair::Options::Sound& sound,
                              bool screen_reader = false, const std::vector<std::string>& accessibility = {},
                              int language = -1, const std::vector<std::string>& args = {}) {
  // The pair's own server goes by its localhost URL, which also holds in separate networks: there
  // a relay listens on each namespace's loopback at the same port.
  const std::string url = pair.options.server ? pair.Server().Url() : pair.Server().LocalhostUrl();
  if (std::string e = session.WriteConfig(url); !e.empty()) return e;
  // 0 is a language too, so only a negative number leaves the configuration as WriteConfig wrote
  // it. Load comes first so that the language is set on top of that.
  if (language >= 0) {
    ConfigCenter config(session.home() / ".cache" / "Tolvaren" / "config.ini");
    config.Load();
    if (config.SetLanguage(language) != 0) return "the UI language";
  }
  InstallationBox::Options options;
  options.home = session.home().string();
  options.program = pair.options.program;
  options.identity = identity;
  if (!pair.options.server) options.shared = {pair.signalling.pki->dir()};
  options.netns = netns;
  options.instance = instance;
  options.width = pair.options.host_width;
  options.height = height;
  options.screen_reader = screen_reader;
  options.accessibility = accessibility;
  options.args = args;
  options.pulse_sinks = sound.sinks;
  options.pulse_modules = sound.modules;
  options.pulse_source = sound.source;
  if (std::string e = box.Start(options); !e.empty()) return e;
  session.AdoptProgram(box.program_pid());
  return {};
}

}  // namespace

// This changes the environment of the whole test process: whatever opens the default display
// afterwards, PointerHeld included, gets this box's screen. A connection opened earlier keeps its
// own.
void StreamWindowPair::UseDisplay(const InstallationBox& box) { setenv("DISPLAY", box.display().c_str(), 1); }

// Without a server in the options, signalling must have started before this is called, as its
// server is dereferenced.
SignalServerProcess& StreamWindowPair::Server() { return options.server ? *options.server : *signalling.server; }

// Returns at the first failure without undoing the steps before it; taking those down is left to
// Stop.
std::string StreamWindowPair::Start(const Options& o) {
  options = o;
  if (!o.server) {
    if (std::string e = signalling.Start(); !e.empty()) return "signalling: " + e;
  }
  if (o.own_networks) {
    // The relays dial the test's loopback at a port read from the pair's own server, which an
    // outside server would not provide.
    if (o.server) return "own networks need the pair's own server";
    const std::string url = signalling.server->LocalhostUrl();
    const uint16_t port = uint16_t(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
    router_ns = std::make_unique<NetworkNamespace>("bvpairnet");
    host_ns = std::make_unique<NetworkNamespace>("bvpairhost");
    controller_ns = std::make_unique<NetworkNamespace>("bvpairctl");
    if (!router_ns->ok() || !host_ns->ok() || !controller_ns->ok()) return "network namespaces";
    if (!RouteThrough(*router_ns, *host_ns, *controller_ns, 86)) return "the links through the router";
    // Each listener is opened inside its namespace, so the namespaces have to exist by now.
    if (!host_relay.Start(*host_ns, port) || !controller_relay.Start(*controller_ns, port)) {
      return "the signalling relays";
    }
  }
  const std::string host_netns = host_ns ? host_ns->name() : o.host_netns;
  const std::string controller_netns = controller_ns ? controller_ns->name() : o.controller_netns;
  if (std::string e = StartInstallation(*this, host, host_box, o.host_id + "@" + o.host_password, o.host_instance,
                                        o.host_height, host_netns, o.host_sound);
      !e.empty()) {
    return "host: " + e;
  }
  // Must precede the wait for the window, which is looked up on the display DISPLAY names.
  UseDisplay(host_box);
  ProgramSession::ShownWindow host_main;
  if (std::string e = host.WaitForMainWindow(&host_main); !e.empty()) return e;
  // Both ends have to report the login, the host in its log and the server in its output, before
  // the controller asks for this id.
  if (!host.WaitWhileTicking([&] {
        return host.Log().find("Connected to signal server") != std::string::npos &&
               Server().Output().find("User " + o.host_id + " logged in") != std::string::npos;
      }, 30s)) {
    return "host not logged in\n" + host.Log();
  }
  // Chooses the pattern on the host's screen. The wait for the first picture below has to read the
  // same kind: stamps when stamp_fps is above 0, else probe frames.
  if (o.stamp_fps > 0) {
    if (!host_box.Send("stamp " + std::to_string(o.stamp_fps)) || !host_box.WaitForLine("stamp ready", 20s)) {
      return "stamp probe\n" + host_box.Output();
    }
  } else if (!host_box.Send("probe") || !host_box.WaitForLine("probe ready", 20s)) {
    return "probe\n" + host_box.Output();
  }
  // Without acceleration a relative move of n moves the pointer n pixels.
  if (host_box.Run("xset m 1 1").status != 0) return "xset on the host's display";

  if (std::string e = StartInstallation(*this, controller, controller_box, "", o.controller_instance,
                                        ProgramSession::kScreenHeight, controller_netns, o.controller_sound,
                                        o.controller_screen_reader,
                                        o.controller_accessibility, o.controller_language, o.controller_args);
      !e.empty()) {
    return "controller: " + e;
  }
  UseDisplay(controller_box);
  if (std::string e = controller.WaitForMainWindow(&main); !e.empty()) return e;
  // Without connect, only the main window is known: stream and picture are not filled in, so the
  // steps working in the stream window have nothing to go by.
  if (!o.connect) return {};
  if (std::string e = controller.RequestConnection(main, o.host_id); !e.empty()) return e;
  Box card;
  if (std::string e = controller.WaitForPromptCard(main, &card); !e.empty()) return e;
  if (std::string e = ProgramSession::EnterPassword(main, card, o.host_password); !e.empty()) return e;
  if (std::string e = controller.WaitForStreamWindow(main, &stream); !e.empty()) return e;
  // Frame 0 counts as a picture; only a negative number means that none was read.
  if (!controller.WaitWhileTicking([&] { return o.stamp_fps > 0 ? ReadStampShown().has_value() : ReadFrame() >= 0; },
                                   40s)) {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      ui::testing::WritePng(Shot(), std::string(dir) + "/stream_window_pair_no_picture.png");
    }
    return "no picture\n" + controller.Log() + host.Log();
  }
  return {};
}

// Goes from the users to what they use: the programs first, then the relays, whose threads are
// joined, then the server they dial, and the namespaces last.
void StreamWindowPair::Stop() {
  controller_box.Stop();
  host_box.Stop();
  controller_relay.Stop();
  host_relay.Stop();
  signalling.Stop();
  controller_ns.reset();
  host_ns.reset();
  router_ns.reset();
}

ui::Image StreamWindowPair::Shot() const {
  // Both screens are as wide as the host's.
  return ui::testing::GrabScreen(options.host_width, ProgramSession::kScreenHeight);
}

// The stream window is looked up again by id on each read, as it may have moved or changed size.
// If it is not listed, its last geometry stays in use. The picture found is kept for
// TakeGameMouse.
int StreamWindowPair::ReadFrame() {
  for (const ProgramSession::ShownWindow& w : controller.WindowsOf()) {
    if (w.id == stream.id) stream = w;
  }
  const ui::Image shot = Shot();
  picture = FindProbePicture(shot, stream.x, stream.y, stream.x + stream.width, stream.y + stream.height,
                             options.host_width, options.host_height);
  return ReadProbeFrame(shot, picture);
}

std::optional<Stamp> StreamWindowPair::ReadStampShown() {
  for (const ProgramSession::ShownWindow& w : controller.WindowsOf()) {
    if (w.id == stream.id) stream = w;
  }
  const ui::Image shot = Shot();
  picture = FindProbePicture(shot, stream.x, stream.y, stream.x + stream.width, stream.y + stream.height,
                             options.host_width, options.host_height);
  if (!picture.found()) return std::nullopt;
  // A window running off the screen's right edge cuts the picture's width:
  // the picture keeps its aspect.
  if (picture.box.right >= options.host_width - 1) picture.scale_x = picture.scale_y;
  // One row of pixels through the middle of the top stamp's cells is enough to read every bit.
  const int y = picture.Y(kStampTop + kStampCell / 2);
  return ReadStamp([&](int bit) {
    const uint32_t rgb = ui::testing::PixelAt(shot, picture.X(StampCellX(bit) + kStampCell / 2), y);
    // The green channel serves as brightness: 0x204060 gives 0x40, which is 64.
    return int((rgb >> 8) & 0xff);
  });
}

// Looks only at a strip from 6 to 32 pixels below the title bar. A found face tells that the
// control bar is open, and its right edge is what the other buttons are measured from.
Box StreamWindowPair::DisconnectFace() {
  const int top = stream.y + kStreamTitleBar;
  return ui::testing::FindColour(Shot(), stream.x, top + 6, stream.x + stream.width, top + 32, kStreamDisconnectFace,
                                 16, 8);
}

// Starts below the control bar's strip and accepts a block 12 to 46 pixels wide and at least 14
// rows high. It goes by the switch's off colour, so a switch that is on is not found.
Box StreamWindowPair::GameSwitch() {
  const int top = stream.y + kStreamTitleBar + 38;
  return FirstBlock(Shot(), stream.x, top, stream.x + std::min(stream.width, 800), stream.y + stream.height,
                    kGameSwitchOff, 12, 46, 14);
}

// Looks before each click, so a bar that is already open is left alone. Each of the five attempts
// waits up to 5 seconds, and the last one is judged by the final return.
std::string StreamWindowPair::OpenControlBar() {
  const int handle_x = stream.x + 10, handle_y = stream.y + kStreamTitleBar + 19;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (DisconnectFace().found()) return {};
    // The pointer comes in from the side so that the window sees it move before the click: with
    // stream.x at 100 it goes to 130, then to 110.
    if (!ui::testing::MovePointer(handle_x + 20, handle_y) || !ui::testing::MovePointer(handle_x, handle_y) ||
        !ui::testing::ClickAt(handle_x, handle_y)) {
      return "xdotool";
    }
    controller.WaitWhileTicking([&] { return DisconnectFace().found(); }, 5s);
  }
  return DisconnectFace().found() ? "" : "the control bar never opened\n" + controller.Log();
}

std::string StreamWindowPair::ClickFilesButton() {
  if (std::string e = OpenControlBar(); !e.empty()) return e;
  // Read afresh because the bar can close between OpenControlBar's look and this one, and a box
  // that was not found gives no edge to measure from.
  const Box face = DisconnectFace();
  if (!face.found()) return "the control bar closed again\n" + controller.Log();
  const int x = face.right - 14 - kStreamFilesBeforeDisconnect, y = stream.y + kStreamTitleBar + kStreamBarFaceY;
  if (!ui::testing::MovePointer(x - 20, y) || !ui::testing::MovePointer(x, y) || !ui::testing::ClickAt(x, y)) {
    return "xdotool";
  }
  return {};
}

// Opens the bar itself with a single try and a longer wait, unlike OpenControlBar.
std::string StreamWindowPair::ClickNetworkStatusButton() {
  const int handle_x = stream.x + 10, handle_y = stream.y + kStreamTitleBar + 19;
  Box face = DisconnectFace();
  if (!face.found()) {
    if (!ui::testing::MovePointer(handle_x + 20, handle_y) || !ui::testing::MovePointer(handle_x, handle_y) ||
        !ui::testing::ClickAt(handle_x, handle_y)) {
      return "xdotool";
    }
    // The wait stores the face it finds, so the button's place below comes from the same look that
    // ended the wait.
    controller.WaitWhileTicking([&] { return (face = DisconnectFace()).found(); }, 10s);
    if (!face.found()) return "the control bar did not open";
  }
  // The network status button sits one button right of the settings button.
  const int x = face.right - 14 - kStreamSettingsBeforeDisconnect + 32;
  const int y = stream.y + kStreamTitleBar + kStreamBarFaceY;
  if (!ui::testing::MovePointer(x - 20, y) || !ui::testing::MovePointer(x, y) || !ui::testing::ClickAt(x, y)) {
    return "xdotool";
  }
  return {};
}

// Each attempt starts again from the bar, since it may close before the settings button is
// clicked. game_switch is overwritten by each look and holds a found box only when the result is
// empty.
std::string StreamWindowPair::OpenSettings(Box* game_switch) {
  const int handle_x = stream.x + 10, handle_y = stream.y + kStreamTitleBar + 19;
  for (int attempt = 0; attempt < 5; ++attempt) {
    Box face = DisconnectFace();
    if (!face.found()) {
      if (!ui::testing::MovePointer(handle_x + 20, handle_y) || !ui::testing::MovePointer(handle_x, handle_y) ||
          !ui::testing::ClickAt(handle_x, handle_y)) {
        return "xdotool";
      }
      controller.WaitWhileTicking([&] { return (face = DisconnectFace()).found(); }, 5s);
      if (!face.found()) continue;
    }
    const int x = face.right - 14 - kStreamSettingsBeforeDisconnect, y = stream.y + kStreamTitleBar + kStreamBarFaceY;
    if (!ui::testing::MovePointer(x - 20, y) || !ui::testing::MovePointer(x, y) || !ui::testing::ClickAt(x, y)) {
      return "xdotool";
    }
    if (controller.WaitWhileTicking([&] { return (*game_switch = GameSwitch()).found(); }, 5s)) return {};
  }
  return "no settings panel with the game mode switch\n" + controller.Log();
}

// Needs the picture of an earlier read: the host's screen centre, 960,540 on a 1920x1080 host, is
// mapped through it to a point on the controller's screen.
std::string StreamWindowPair::TakeGameMouse(const Box& game_switch) {
  if (!ui::testing::ClickAt(game_switch.cx(), game_switch.cy())) return "xdotool";
  const int x = picture.X(options.host_width / 2), y = picture.Y(options.host_height / 2);
  // The move has to come first, because the focus goes to whichever window lies under the pointer.
  if (!ui::testing::MovePointer(x, y) || !ui::testing::FocusWindowUnderPointer() || !ui::testing::ClickAt(x, y)) {
    return "xdotool";
  }
  if (!controller.WaitWhileTicking(PointerHeld, 10s)) return "the pointer was not captured\n" + Logs();
  return {};
}

std::string StreamWindowPair::Logs() { return controller.Log() + host.Log() + host_box.Output(); }

// Counts the element's place from the stream window's corner. With stream.x 100 and an element at
// x 40, 20 wide, the click lands at 150, and a lead of 10 brings the pointer in from 140.
bool StreamWindowPair::ClickInStream(const ScreenElement& e, int lead) {
  const int x = stream.x + e.cx(), y = stream.y + e.cy();
  return ui::testing::MovePointer(x - lead, y) && ui::testing::MovePointer(x, y) && ui::testing::ClickAt(x, y);
}

StreamWindowPair::Options SuitePair::ProgramOptions(const std::string& host_id, const std::string& host_password,
                                                    const std::string& name, bool controller_screen_reader) {
  Options o;
  o.program = BRENNVALE_EXE;
  o.host_id = host_id;
  o.host_password = host_password;
  // The suffixes keep the two instance names apart: "Sound" becomes "SoundHost" and
  // "SoundController".
  o.host_instance = name + "Host";
  o.controller_instance = name + "Controller";
  o.controller_screen_reader = controller_screen_reader;
  return o;
}

bool SuitePair::Skipped() {
  // The reason stays in skip for the caller to report; an empty one means the test can run.
  skip = NamespaceSupportProblem();
  return !skip.empty();
}

// Finds out by trying to grab the pointer: X answers AlreadyGrabbed when another client holds it.
// Any other refusal, or no display, counts as not held.
bool PointerHeld() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const int result = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                                  None, CurrentTime);
  // A grab that succeeded is given back at once, or the test itself would keep the pointer from
  // the program.
  if (result == GrabSuccess) XUngrabPointer(d, CurrentTime);
  XCloseDisplay(d);
  return result == AlreadyGrabbed;
}

// Goes down the area one pixel row at a time and joins neighbouring rows that hold the colour into
// one box. With rows at 14, a block of 13 rows is dropped and the search goes on below it.
Box FirstBlock(const ui::Image& shot, int x0, int y0, int x1, int y1, uint32_t rgb, int min_run, int max_width,
               int rows) {
  Box block;
  int run = 0;
  for (int y = y0; y < y1; ++y) {
    const Box row = ui::testing::FindColour(shot, x0, y, x1, y + 1, rgb, 3, min_run);
    // A row wider than max_width ends a block just as a row without the colour does, which keeps
    // out large areas of the same colour.
    if (!row.found() || row.right - row.left + 1 > max_width) {
      if (run >= rows) return block;
      run = 0;
      block = {};
      continue;
    }
    if (run == 0) block = row;
    block.left = std::min(block.left, row.left);
    block.right = std::max(block.right, row.right);
    block.bottom = row.bottom;
    ++run;
  }
  // A block that reaches the area's lower edge has no row after it to end it, so its height is
  // checked here.
  return run >= rows ? block : Box{};
}

}  // namespace brennvale::testing
