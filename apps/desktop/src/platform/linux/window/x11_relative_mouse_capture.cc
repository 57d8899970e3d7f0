#include "platform/linux/window/x11_relative_mouse_capture.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <optional>

#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {

namespace {

void SelectRawMotion(Display* display, bool on) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) XISetMask(bits, XI_RawMotion);
  XIEventMask mask;
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = sizeof bits;
  mask.mask = bits;
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
}

// Buttons kept between two passes at most; more would be a stuck reader.
constexpr size_t kMaxQueuedButtons = 256;
constexpr float kWheelNotch = 60;

// X's button numbers in the window's: 1 left, 2 middle, 3 right, 4-7 the
// wheel (up, down, left, right). Back and forward go nowhere.
std::optional<CapturedPointerButton> FromX(const XButtonEvent& e) {
  CapturedPointerButton b;
  b.pressed = e.type == ButtonPress;
  b.shift = (e.state & ShiftMask) != 0;
  switch (e.button) {
    case Button1: b.button = 1; return b;
    case Button2: b.button = 3; return b;
    case Button3: b.button = 2; return b;
    default: break;
  }
  // A notch is its press; the release that follows says nothing more.
  if (!b.pressed || e.button < 4 || e.button > 7) return std::nullopt;
  if (e.button == 4 || e.button == 5) b.wheel_dy = e.button == 4 ? kWheelNotch : -kWheelNotch;
  if (e.button == 6 || e.button == 7) b.wheel_dx = e.button == 6 ? kWheelNotch : -kWheelNotch;
  return b;
}

}  // namespace

X11RelativeMouseCapture::X11RelativeMouseCapture(const std::string& display_name, Window window)
    : connection_(X11Connection::Open(display_name)), window_(window) {
  if (!connection_) return;
  display_ = connection_->display();
  int event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error) ||
      XIQueryVersion(display_, &major, &minor) != Success)
    xi_opcode_ = -1;
}

X11RelativeMouseCapture::~X11RelativeMouseCapture() {
  // The grab went with a lost server; the connection closes itself.
  if (connection_ && connection_->alive()) SetRelativeMouseCapture(false);
}

bool X11RelativeMouseCapture::ReportsMotion() const {
  return connection_ && connection_->alive() && xi_opcode_ >= 0;
}

bool X11RelativeMouseCapture::SetRelativeMouseCapture(bool on) {
  if (!ReportsMotion()) return false;
  if (on == captured_) return true;
  if (on) {
    // The raw motion is asked for before the pointer is taken: a grab that
    // reports no motion would hold the pointer for nothing.
    SelectRawMotion(display_, true);
    const int grabbed = XGrabPointer(display_, window_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                     GrabModeAsync, GrabModeAsync, window_, None, CurrentTime);
    if (grabbed != GrabSuccess) {
      SelectRawMotion(display_, false);
      XSync(display_, False);
      return false;
    }
    XFixesHideCursor(display_, window_);
    // Motion from before the grab is not the user's game motion.
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
    dx_ = dy_ = 0;
    buttons_.clear();
  } else {
    SelectRawMotion(display_, false);
    XFixesShowCursor(display_, window_);
    XUngrabPointer(display_, CurrentTime);
  }
  XSync(display_, False);
  captured_ = on;
  return true;
}

bool X11RelativeMouseCapture::Unconfine() {
  if (!captured_ || !connection_->alive()) return false;
  // A grab of our own is replaced, not refused.
  const int grabbed = XGrabPointer(display_, window_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                   GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  XSync(display_, False);
  return grabbed == GrabSuccess;
}

bool X11RelativeMouseCapture::Drain() {
  if (!connection_->alive()) {
    captured_ = false;
    buttons_.clear();
    return false;
  }
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == ButtonPress || event.type == ButtonRelease) {
      const std::optional<CapturedPointerButton> b = FromX(event.xbutton);
      if (b && buttons_.size() < kMaxQueuedButtons) buttons_.push_back(*b);
      continue;
    }
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(display_, cookie)) continue;
    if (cookie->evtype == XI_RawMotion) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      const double* value = raw->raw_values;
      for (int axis = 0; axis < 2 && axis < raw->valuators.mask_len * 8; ++axis) {
        if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
        (axis == 0 ? dx_ : dy_) += *value++;
      }
    }
    XFreeEventData(display_, cookie);
  }
  return true;
}

std::optional<std::pair<double, double>> X11RelativeMouseCapture::TakeRelativeMouseMotion() {
  if (!captured_ || !Drain()) return std::nullopt;
  return std::make_pair(std::exchange(dx_, 0), std::exchange(dy_, 0));
}

std::vector<CapturedPointerButton> X11RelativeMouseCapture::TakeButtons() {
  if (!captured_ || !Drain()) return {};
  return std::exchange(buttons_, {});
}

}  // namespace brennvale
