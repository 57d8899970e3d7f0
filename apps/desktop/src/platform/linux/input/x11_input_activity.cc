#include "platform/linux/input/x11_input_activity.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {

X11InputActivity::X11InputActivity(std::string display_name, std::function<void()> on_input,
                                   std::chrono::milliseconds stretch)
    : display_name_(std::move(display_name)), on_input_(std::move(on_input)), stretch_(stretch) {}

X11InputActivity::~X11InputActivity() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!write(wake_write_.Get(), &byte, 1);
    thread_.join();
  }
}

bool X11InputActivity::Start() {
  if (thread_.joinable()) return true;
  connection_ = X11Connection::Open(display_name_);
  if (!connection_) return false;
  Display* display = connection_->display();
  xi_opcode_ = SelectRootRawEvents(
      display, {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion});
  if (xi_opcode_ < 0) {
    connection_.reset();
    return false;
  }
  XSync(display, False);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    connection_.reset();
    return false;
  }
  wake_read_ = UniqueFd(fds[0]);
  wake_write_ = UniqueFd(fds[1]);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void X11InputActivity::Run() {
  Display* display = connection_->display();
  while (connection_->alive()) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_read_.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    bool input = false;
    while (connection_->alive() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      input = input || (event.type == GenericEvent && event.xcookie.extension == xi_opcode_);
    }
    if (!input) continue;
    const Clock::time_point now = Clock::now();
    const Clock::time_point before = last_input();
    last_input_.store(now.time_since_epoch().count());
    // The first input is always told: the clock's zero is the machine's
    // start, which may lie less than a stretch back.
    const bool first = before == Clock::time_point();
    if ((first || now - before >= stretch_) && on_input_) on_input_();
  }
}

}  // namespace brennvale
