#include "platform/linux/window/x11_relative_mouse_capture.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {

namespace {

// True when the server took the selection.
bool SelectRawMotion(X11Connection& connection, bool on) {
  Display* display = connection.display();
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) XISetMask(bits, XI_RawMotion);
  XIEventMask mask;
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = sizeof bits;
  mask.mask = bits;
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  return connection.TakeError() == 0 && connection.alive();
}

}  // namespace

X11RelativeMouseCapture::X11RelativeMouseCapture(const std::string& display_name, Window window)
    : connection_(X11Connection::Open(display_name)), window_(window) {
  if (!connection_) {
    BV_LOG_WARN("Relative pointer capture unavailable: no connection to the X server");
    return;
  }
  display_ = connection_->display();
  int event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error) ||
      XIQueryVersion(display_, &major, &minor) != Success)
    xi_opcode_ = -1;
}

X11RelativeMouseCapture::~X11RelativeMouseCapture() {
  if (display_) SetRelativeMouseCapture(false);
}

bool X11RelativeMouseCapture::SetRelativeMouseCapture(bool on) {
  if (!display_ || SurvivingDisplayLost(display_)) {
    captured_ = false;
    return !on;
  }
  if (on == captured_) return true;
  if (on) {
    // Without raw motion the grab would trap the pointer with nothing to show for it.
    if (xi_opcode_ < 0) {
      BV_LOG_WARN("Relative pointer capture unavailable: the X server has no XInput2");
      return false;
    }
    const int grabbed = XGrabPointer(display_, window_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                     GrabModeAsync, GrabModeAsync, window_, None, CurrentTime);
    if (grabbed != GrabSuccess) {
      BV_LOG_WARN("Relative pointer capture refused: the pointer grab failed ({})", grabbed);
      return false;
    }
    if (!SelectRawMotion(*connection_, true)) {
      XUngrabPointer(display_, CurrentTime);
      XSync(display_, False);
      BV_LOG_WARN("Relative pointer capture refused: no raw motion");
      return false;
    }
    XFixesHideCursor(display_, window_);
    dx_ = dy_ = 0;
    buttons_.clear();
  } else {
    SelectRawMotion(*connection_, false);
    XFixesShowCursor(display_, window_);
    XUngrabPointer(display_, CurrentTime);
  }
  XSync(display_, False);
  if (on && SurvivingDisplayLost(display_)) return false;
  captured_ = on;
  return true;
}

void X11RelativeMouseCapture::ReadEvents() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == ButtonPress || event.type == ButtonRelease) {
      buttons_.push_back({event.xbutton.button, event.type == ButtonPress});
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
}

std::optional<std::pair<double, double>> X11RelativeMouseCapture::TakeRelativeMouseMotion() {
  if (!captured_ || !display_) return std::nullopt;
  ReadEvents();
  if (SurvivingDisplayLost(display_)) {
    captured_ = false;
    return std::nullopt;
  }
  const std::pair<double, double> motion{dx_, dy_};
  dx_ = dy_ = 0;
  return motion;
}

std::vector<X11RelativeMouseCapture::Button> X11RelativeMouseCapture::TakeButtons() {
  if (captured_ && display_ && !SurvivingDisplayLost(display_)) ReadEvents();
  return std::exchange(buttons_, {});
}

}  // namespace brennvale
