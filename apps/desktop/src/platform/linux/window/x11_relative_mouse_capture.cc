#include "platform/linux/window/x11_relative_mouse_capture.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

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

}  // namespace

X11RelativeMouseCapture::X11RelativeMouseCapture(const std::string& display_name, Window window)
    : display_(XOpenDisplay(display_name.c_str())), window_(window) {
  if (!display_) return;
  int event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error) ||
      XIQueryVersion(display_, &major, &minor) != Success)
    xi_opcode_ = -1;
}

X11RelativeMouseCapture::~X11RelativeMouseCapture() {
  if (!display_) return;
  SetRelativeMouseCapture(false);
  XCloseDisplay(display_);
}

bool X11RelativeMouseCapture::SetRelativeMouseCapture(bool on) {
  if (!display_ || xi_opcode_ < 0) return false;
  if (on == captured_) return true;
  if (on) {
    const int grabbed = XGrabPointer(display_, window_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                     GrabModeAsync, GrabModeAsync, window_, None, CurrentTime);
    if (grabbed != GrabSuccess) return false;
    XFixesHideCursor(display_, window_);
    SelectRawMotion(display_, true);
  } else {
    SelectRawMotion(display_, false);
    XFixesShowCursor(display_, window_);
    XUngrabPointer(display_, CurrentTime);
  }
  XSync(display_, False);
  captured_ = on;
  return true;
}

std::optional<std::pair<double, double>> X11RelativeMouseCapture::TakeRelativeMouseMotion() {
  if (!captured_) return std::nullopt;
  double dx = 0, dy = 0;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(display_, cookie)) continue;
    if (cookie->evtype == XI_RawMotion) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      const double* value = raw->raw_values;
      for (int axis = 0; axis < 2 && axis < raw->valuators.mask_len * 8; ++axis) {
        if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
        (axis == 0 ? dx : dy) += *value++;
      }
    }
    XFreeEventData(display_, cookie);
  }
  return std::make_pair(dx, dy);
}

}  // namespace brennvale
