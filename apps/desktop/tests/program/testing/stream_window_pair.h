#pragma once

// A host and a controller installation of the built program, each in a box
// of its own (mount namespace, home, Xvfb, session bus), both on a private
// signalling server: the controller connects by the host's ID and password
// and its stream window shows the host's probe picture. The host's display
// runs without pointer acceleration, so a relative move of n moves its
// pointer n pixels. Also the stream window's control bar and settings
// panel as a person finds them on the screen, and the game mouse taken.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/screen_grab.h"
#include "tests/program/testing/desktop_probe_pattern.h"
#include "tests/program/testing/glass_stamp.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/signalling_relay.h"

namespace brennvale::testing {

// The stream window's title bar; the control bar's handle and button faces
// below it, the game mode switch while off and the sliders' track.
inline constexpr int kStreamTitleBar = 32;
inline constexpr int kStreamBarFaceY = 4 + 15;
inline constexpr uint32_t kStreamDisconnectFace = 0xd92d20;
inline constexpr int kStreamSettingsBeforeDisconnect = 104;
// The open control bar's files button, left of its disconnect button.
inline constexpr int kStreamFilesBeforeDisconnect = 168;
inline constexpr uint32_t kGameSwitchOff = 0xcbd5e1, kSliderTrack = 0xd3d3d3;

struct StreamWindowPair {
  struct Options {
    std::string program;  // the built program
    std::string host_id, host_password;  // ID@password fits 16 characters
    std::string host_instance, controller_instance;
    int host_width = 1280, host_height = 720;
    bool controller_screen_reader = false;  // the controller registers on its accessibility bus
    // Flags of the controller's accessibility bus status set before it starts.
    std::vector<std::string> controller_accessibility;
    // Above 0: the host shows the glass-to-glass meter's stamp probe at this
    // rate (glass_stamp.h) instead of the frame-number probe, and Start
    // returns once the controller shows a stamp.
    int stamp_fps = 0;
    // 0 and above: the controller's UI language (i18n/language.h).
    int controller_language = -1;
    std::vector<std::string> controller_args;  // the controller program's command line
    // False: Start returns once the controller's main window shows, with no
    // session.
    bool connect = true;
    // Set: both meet on this server (which the environment's trust store
    // trusts) instead of a private one on loopback, each installation in
    // the network namespace named.
    SignalServerProcess* server = nullptr;
    std::string host_netns, controller_netns;
    // Each installation's programs in a network namespace of their own,
    // each on a link (lan0) to a router namespace that forwards between
    // them (its wan0 to the host at kPairHostAddress, wan1 to the controller
    // at kPairControllerAddress), where a link profile can sit; the
    // signalling server reached through a relay in each.
    bool own_networks = false;
    // A PulseAudio of the box's own (InstallationBox::Options): none without
    // sinks.
    struct Sound {
      std::vector<std::string> sinks, modules;
      std::string source;
    };
    Sound host_sound, controller_sound;
  };
  static constexpr char kPairHostAddress[] = "10.86.1.2";
  static constexpr char kPairControllerAddress[] = "10.86.2.2";

  // Empty once the controller's stream window shows the host's picture
  // (its main window, without `connect`).
  std::string Start(const Options& options);
  void Stop();
  static void UseDisplay(const InstallationBox& box);
  // The server the two meet on.
  SignalServerProcess& Server();

  // The picture in the controller's stream window; the probe's frame
  // number, below 0 when none reads.
  int ReadFrame();
  // The stamp probe's picture in the controller's stream window (the grey
  // screen found anew each call), none when no stamp reads.
  std::optional<Stamp> ReadStampShown();
  // On the controller's display.
  ui::Image Shot() const;
  ui::testing::Box DisconnectFace();
  // Opens the control bar with a click on its handle unless it is open;
  // empty once it shows.
  std::string OpenControlBar();
  // The game mode switch of the open settings panel.
  ui::testing::Box GameSwitch();
  // Opens the control bar with a click on its handle unless it is open,
  // and clicks its files button; empty once clicked.
  std::string ClickFilesButton();
  // Opens the control bar with a click on its handle unless it is open,
  // and clicks its network status button; empty once clicked.
  std::string ClickNetworkStatusButton();
  // Opens the control bar unless it is open, then the settings panel; empty
  // once the game mode switch shows.
  std::string OpenSettings(ui::testing::Box* game_switch);
  // Game mode on at the switch, then a click on the picture takes the
  // pointer (a window manager would give the clicked window the focus;
  // here the caller's helper does). Empty once the program holds it.
  std::string TakeGameMouse(const ui::testing::Box& game_switch);
  std::string Logs();
  // A click on an element of the stream window as the controller's screen
  // reader places it, the pointer arriving from `lead` pixels to its left.
  bool ClickInStream(const ScreenElement& e, int lead);

  Options options;
  PrivateSignalling signalling;
  std::unique_ptr<NetworkNamespace> router_ns, host_ns, controller_ns;
  SignallingRelay host_relay, controller_relay;
  ProgramSession host, controller;
  InstallationBox host_box, controller_box;
  ProgramSession::ShownWindow main, stream;
  ProbePicture picture;
};

// A pair for a PairSuite: `skip` says why this machine cannot run it,
// `error` what failed as it started.
struct SuitePair : StreamWindowPair {
  // The built program as host and controller, the instances named
  // "<name>Host" and "<name>Controller".
  static Options ProgramOptions(const std::string& host_id, const std::string& host_password, const std::string& name,
                                bool controller_screen_reader = true);
  // True, with `skip` saying why, when this machine cannot give the
  // installations network namespaces of their own.
  bool Skipped();

  std::string skip, error;
};

// Another client cannot take the pointer of the display in DISPLAY: a
// program holds it.
bool PointerHeld();

// The first block of a colour from the top of a region, at least `rows`
// high and at most `max_width` wide (a switch, not a border line).
ui::testing::Box FirstBlock(const ui::Image& shot, int x0, int y0, int x1, int y1, uint32_t rgb, int min_run,
                            int max_width, int rows);

}  // namespace brennvale::testing
