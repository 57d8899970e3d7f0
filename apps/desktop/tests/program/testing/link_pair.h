#pragma once

// A host and a controller installation, each in its box and network
// namespace, on our signalling server on the router between them, whose
// link follows a profile of the links a person has (testing/link_profile.h),
// the controller's screen under openbox. And what a person checks on such a
// link: typing, the clipboard, the file browser, the picture moving.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "remote_files/testing/file_browser_geometry.h"
#include "runtime/testing/file_digest.h"
#include "testing/desktop_services.h"
#include "testing/link_profile.h"
#include "tests/program/testing/box_clipboard.h"
#include "tests/program/testing/file_browser_transfer.h"
#include "tests/program/testing/probe_input.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/stream_window_pair.h"

namespace brennvale::testing {

struct LinkPair : SuitePair {
  using Clock = std::chrono::steady_clock;

  // `name` names the namespaces and the instances; `subnet` the links;
  // `adjust` changes the pair's options before it starts.
  std::string Start(const std::string& name, int subnet, const std::string& host_id, const std::string& password,
                    const std::function<void(Options&)>& adjust = nullptr) {
    if (Skipped()) return {};
    SignalNetnsOptions net;
    net.server_ns = name + "s";
    net.host_ns = name + "h";
    net.controller_ns = name + "c";
    net.subnet = subnet;
    net.dir_stem = name;
    if (std::string e = rig.Start(net); !e.empty()) return "the link's rig: " + e;
    Options o = ProgramOptions(host_id, password, name);
    o.server = &rig.net().server();
    o.host_netns = rig.Namespace(LinkRig::Side::kHost).name();
    o.controller_netns = rig.Namespace(LinkRig::Side::kController).name();
    if (adjust) adjust(o);
    if (std::string e = StreamWindowPair::Start(o); !e.empty()) return e;
    std::string error;
    if (!window_manager.Start(controller_box.display(), kOpenbox, &error)) return "the window manager: " + error;
    return {};
  }

  // The boxes go before the rig: their programs live in its namespaces.
  void Stop() {
    copies.Clear();
    window_manager.Stop();
    StreamWindowPair::Stop();
  }

  std::string AllLogs() {
    return "\n--- controller's log:\n" + controller.Log() + controller.Err() + "\n--- host's log:\n" + host.Log() +
           host.Err() + "\n--- server:\n" + rig.net().server().Output();
  }

  // The user brings the stream window forward and clicks the picture: the
  // window takes the keyboard. Empty once it has.
  std::string FocusStream() {
    UseDisplay(controller_box);
    using namespace std::chrono_literals;
    if (!ui::testing::RunXdotool({"windowactivate", "--sync", stream.id})) return "xdotool windowactivate";
    if (!controller.WaitWhileTicking([&] { return ReadFrame() >= 0; }, 20s)) return "the stream window shows no picture";
    const int x = picture.X(options.host_width / 2), y = picture.Y(options.host_height / 2);
    if (!ui::testing::MovePointer(x - 30, y - 30) || !ui::testing::MovePointer(x, y) || !ui::testing::ClickAt(x, y)) {
      return "xdotool";
    }
    if (!controller.WaitWhileTicking([&] { return controller.KeyboardCaptured(); }, 10s)) {
      return "the stream window did not take the keyboard";
    }
    return {};
  }

  // `text` typed on the controller at 25 keys a second: what the host's
  // probe received once as many keys came, each released. Empty when the
  // keys did not all come in time.
  std::string Type(const std::string& text, std::chrono::seconds limit) {
    const size_t from = host_box.Lines().size();
    if (RunCommand({"xdotool", "type", "--delay", "40", text}, nullptr, std::chrono::seconds(60)) != 0) return {};
    std::string got;
    controller.WaitWhileTicking([&] {
      const std::vector<ProbeInput> inputs = ProbeInputs(host_box.Lines(), from);
      got = ProbeText(inputs);
      return got.size() >= text.size() && ProbeKeysReleased(inputs);
    }, limit);
    return got;
  }
  // Keys pressed and released on the host since its `from`th line.
  std::pair<int, int> KeyPresses(size_t from) {
    int down = 0, up = 0;
    for (const ProbeInput& input : ProbeInputs(host_box.Lines(), from)) {
      down += input.what == "key_down";
      up += input.what == "key_up";
    }
    return {down, up};
  }

  // The stream window shows another frame number than `frame` (a still
  // picture reads the same each time, a damaged one may read wrong) within
  // `limit`; how long that took, or a negative duration.
  std::chrono::milliseconds PictureMovesFrom(int frame, std::chrono::seconds limit) {
    UseDisplay(controller_box);
    const auto start = Clock::now();
    if (!controller.WaitWhileTicking([&] {
          const int now = ReadFrame();
          return now >= 0 && now != frame;
        }, limit)) {
      return std::chrono::milliseconds(-1);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  // What the stream window shows over `length`: how many readings, how
  // many of them new frame numbers, and the longest stretch without one.
  struct Motion {
    int reads = 0, new_frames = 0;
    double longest_still_ms = 0;
  };
  Motion Watch(std::chrono::milliseconds length) {
    UseDisplay(controller_box);
    Motion motion;
    int last = ReadFrame();
    auto since = Clock::now();
    for (const auto end = Clock::now() + length; Clock::now() < end;) {
      const int frame = ReadFrame();
      ++motion.reads;
      const auto now = Clock::now();
      if (frame >= 0 && frame != last) {
        ++motion.new_frames;
        last = frame;
        since = now;
      }
      motion.longest_still_ms =
          std::max(motion.longest_still_ms, std::chrono::duration<double, std::milli>(now - since).count());
    }
    return motion;
  }

  // The stream window's text for a connection status, as its screen reader
  // reads it ("p2p_disconnected", "p2p_failed", "p2p_closed"), when one shows.
  std::string StatusShown() {
    for (const ScreenElement& e : ScreenElementsOf(controller_box, BV_ATSPI_LABELS)) {
      for (const char* key : {"p2p_disconnected", "p2p_failed", "p2p_closed"}) {
        if (e.name == LocalizeText(key, kLanguageEnglish)) return key;
      }
    }
    return {};
  }

  // The controller shows the window `id`.
  bool Shown(const std::string& id) const {
    for (const ShownWindow& w : controller.WindowsOf()) {
      if (w.id == id) return true;
    }
    return false;
  }
  // What the controller's screen reader reads, for failure messages; its
  // screen goes to $BV_UI_SCREENSHOT_DIR as `<name>.png`.
  std::string ControllerScreen(const std::string& name) {
    UseDisplay(controller_box);
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      ui::testing::WritePng(Shot(), std::string(dir) + "/" + name + ".png");
    }
    return "\n--- the controller's screen:\n" + ScreenElementsText(ScreenElementsOf(controller_box, BV_ATSPI_LABELS));
  }

  // Opens the file browser from the stream window's control bar.
  std::string OpenFileBrowser(FileBrowserOnScreen* browser) {
    using namespace std::chrono_literals;
    UseDisplay(controller_box);
    if (std::string e = ClickFilesButton(); !e.empty()) return e;
    browser->screen_width = ProgramSession::kScreenWidth;
    browser->screen_height = ProgramSession::kScreenHeight;
    if (!controller.WaitWhileTicking([&] { return FindFileBrowser(controller, {main.id, stream.id}, &browser->window); },
                                     30s)) {
      return "no file browser window";
    }
    return {};
  }
  // Sends the pane's file `name` across with the browser.
  std::string SendWithBrowser(const FileBrowserOnScreen& browser, int pane_x, const std::string& name) {
    using namespace std::chrono_literals;
    const auto take_keyboard = [&]() -> std::string {
      // The window manager gave the browser the focus; the stream window
      // lets go of the keyboard first.
      return controller.WaitWhileTicking([&] { return !controller.KeyboardCaptured(); }, 10s)
                 ? ""
                 : "the stream window kept the keyboard from the file browser";
    };
    return SendFromPane(controller, browser, pane_x, name, take_keyboard, name);
  }

  static constexpr char kOpenbox[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
</openbox_config>
)";

  LinkRig rig;
  OpenboxWindowManager window_manager;
  BoxClipboard copies;
};

}  // namespace brennvale::testing
