#pragma once

// A controller's stream window for the live session tests, following its
// session on an X server of the test's: the window passes run on the
// window's properties in memory, and what a person sees of them is put on
// real X windows (title, placement, the detached display windows), with
// the game mouse capturing the real pointer and the keyboard target taking
// the real keyboard. No X headers here: the
// driver that uses it includes much else.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brennvale::gui_detail {
struct RemoteSession;
}

namespace brennvale::testing {

struct LiveStreamWindowOptions {
  std::string display;
  int32_t detach_display = -1;  // opened in a window of its own once listed
  bool game_mouse = false;      // captured once the window shows
  // The keyboard target follows the X focus; while the stream window holds
  // it, the real capturer's keys (of $DISPLAY) go to the host.
  bool keyboard_focus = false;
};

struct LiveStreamWindowHooks {
  // Sends a text on a label of the session; false when it did not go out.
  std::function<bool(const std::string& text, const std::string& label)> send_text;
  std::function<void(int32_t dx, int32_t dy)> send_relative;
  // A key for the host, as a virtual-key code, pressed or released.
  std::function<void(int key_code, bool down, int scan_code, bool extended)> key;
  // The keyboard controller's release shortcut, taken.
  std::function<bool()> take_escape;
  std::function<void(const std::string& line)> print;
};

class LiveStreamWindow {
 public:
  LiveStreamWindow(LiveStreamWindowOptions options, LiveStreamWindowHooks hooks);
  ~LiveStreamWindow();
  LiveStreamWindow(const LiveStreamWindow&) = delete;
  LiveStreamWindow& operator=(const LiveStreamWindow&) = delete;

  // One pass of the window over its session. Prints:
  //   stream_window title=<title> x=<x> y=<y> size=<W>x<H> shown=<0|1>
  //   display_tabs <n> <label>|<label>...
  //   display_request <d>,<d>...
  //   display_window <d> frames=<n> <W>x<H> title=<title>  (first frame, then every 15)
  //   game_mouse captured=<0|1>
  //   keyboard_target <0|1>  (on each change)
  void Tick(gui_detail::RemoteSession& session);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennvale::testing
