// End to end on one X server: a controller process sends mouse, key, text
// and heartbeat actions; this host process queues and applies them through
// the remote input queue, the keyboard controller and the host's mouse
// bookkeeping to the X11 injectors, and a probe window of ours sees them.
#include <gtest/gtest.h>
// After gtest: Xlib's macros clash with its templates.
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gui/features/input/host_mouse_input.h"
#include "gui/features/input/keyboard_controller.h"
#include "gui/features/input/native_keyboard_capture.h"
#include "gui/features/input/remote_input_queue.h"
#include "platform/linux/input/platform_device_controller_factory.h"
#include "platform/linux/input/testing/line_codec.h"
#include "platform/linux/input/testing/x11_probe_window.h"
#include "testing/desktop_services.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProbeEvent;

// The X server, the probe and the host objects belong to this process; the controller is a child
// that writes one encoded action per line to a pipe and finishes with the line "end".
TEST(InputEndToEndTest, AControllerProcessMovesThePointerAndTypesIntoTheProbe) {
  testing::XvfbServer xvfb;
  testing::XvfbServer::Options x;
  x.width = 1280;
  x.height = 800;
  std::string error;
  ASSERT_TRUE(xvfb.Start(x, &error)) << error;
  xvfb.Export();
  testing::X11ProbeWindow probe;
  ASSERT_TRUE(probe.Start(0, 0, 1280, 800));

  // The host.
  PlatformDeviceControllerFactory factory;
  // A capturer of another type would make the cast give null, which the next check catches.
  std::unique_ptr<KeyboardCapturer> capturer(dynamic_cast<KeyboardCapturer*>(factory.Create(1)));
  ASSERT_TRUE(capturer);
  NativeKeyboardCapture keys(std::move(capturer), {});
  // Stays at 1, so no time passes for the keyboard controller during the test.
  uint32_t tick = 1;
  KeyboardController keyboard([&] { return tick; }, nullptr, &keys, {});
  // The same size as the server's screen and the probe, at origin 0,0, so positions on this
  // display are root coordinates as well.
  const std::vector<DisplayInfo> displays = {DisplayInfo{1, "main", true, 0, 0, 1280, 800, 1280, 800}};
  HostMouseInput mouse({&factory, {}, {}, [&] { return displays; }, nullptr});
  ASSERT_EQ(mouse.StartMouseController(), 0);
  // The callbacks refer to keyboard and mouse, so the queue is declared after them and destroyed
  // before them.
  RemoteInputQueue queue(
      [&](const std::string& peer, const RemoteAction& a) {
        switch (a.type) {
          case RemoteAction::kMouse:
            return mouse.ApplyMouseAction(peer, a, a.display >= 0 ? a.display : 0,
                                          keyboard.GetRemoteModifierFlags(peer));
          case RemoteAction::kKeyboard:
            return keyboard.ApplyRemoteKey(peer, a);
          case RemoteAction::kKeyboardState:
            return keyboard.ApplyRemoteKeyboardState(peer, a);
          case RemoteAction::kText:
            return keyboard.ApplyRemoteText(peer, a.text);
          default:
            return InputOutcome::kIgnored;
        }
      },
      [&](const std::string& peer) {
        // Each result gets its own variable before they are combined: joined directly with &&, a
        // failed key release would skip the touch and button releases.
        const bool keys_up = keyboard.ReleaseRemotePressedKeys(peer, "input_queue_reset");
        const bool touch = mouse.CancelPeerTouch(peer);
        const bool buttons = mouse.ReleasePeerButtons(peer, kAllButtons);
        return keys_up && touch && buttons ? InputOutcome::kApplied : InputOutcome::kFailed;
      },
      {}, {}, [&](const std::string& peer, uint32_t mask) {
        return mouse.ReleasePeerButtons(peer, mask) ? InputOutcome::kApplied : InputOutcome::kFailed;
      });
  queue.RegisterPeer("controller");

  // The controller.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  testing::ChildProcess controller;
  testing::ChildProcess::Options options;
  options.stdout_fd = fds[1];
  ASSERT_TRUE(controller.Start({BV_CONTROLLER_PROCESS}, options));
  // The parent's copy of the write end has to go, or read would not report the end of the pipe if
  // the child exited early.
  close(fds[1]);
  std::string buffer;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most 50 ms at a time, so the 20 s deadline is still checked while the child is
    // silent.
    if (poll(&p, 1, 50) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(fds[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    buffer.append(chunk, size_t(n));
    size_t end = 0;
    // A read can stop in the middle of a line. Complete lines are taken out and the rest waits for
    // the next chunk: "ab\ncd" yields "ab" and keeps "cd".
    while ((end = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line == "end") {
        ended = true;
        break;
      }
      RemoteAction action;
      ASSERT_TRUE(testing::DecodeLine(line, action)) << line;
      // Depends on the enum's order: results up to and including kMerged pass.
      EXPECT_LE(queue.Enqueue("controller", action), RemoteInputQueue::kMerged) << line;
    }
  }
  close(fds[0]);
  ASSERT_TRUE(ended);
  EXPECT_EQ(controller.Wait(5s), 0);
  // The checks below look at state that the queue's callbacks change, so the queue has to be idle
  // first.
  queue.WaitIdle();

  ASSERT_TRUE(probe.WaitFor(
      [](const auto& events) {
        std::string text;
        for (const ProbeEvent& e : events) text += e.text;
        // An exact match: a doubled or additional character makes the wait time out.
        return text == "Hi ü✓";
      },
      5s))
      << probe.Text();
  bool clicked = false;
  for (const ProbeEvent& e : probe.Events()) {
    if (e.type == XI_ButtonPress && e.detail == 1) {
      clicked = true;
      // On the 1280x800 display, 320 is a quarter of the width and 400 half the height.
      EXPECT_EQ(e.root_x, 320);
      EXPECT_EQ(e.root_y, 400);
    }
  }
  // Without this, a run with no press at all would pass the loop above.
  EXPECT_TRUE(clicked);

  // The controller left with right Shift down: its departure releases it.
  EXPECT_EQ(keyboard.RemotePressedKeys("controller").size(), 1u);
  queue.DropPeer("controller");
  queue.WaitIdle();
  EXPECT_TRUE(probe.WaitFor(
      [](const auto& events) {
        // The release must be the newest event, so anything arriving after it fails the match.
        return !events.empty() && events.back().type == XI_KeyRelease && events.back().keysym == XK_Shift_R;
      },
      5s));
  EXPECT_TRUE(keyboard.RemotePressedKeys("controller").empty());
  EXPECT_FALSE(queue.IsBusy());
  queue.Shutdown();
  EXPECT_EQ(mouse.StopMouseController(true), 0);
}

}  // namespace
}  // namespace brennvale
