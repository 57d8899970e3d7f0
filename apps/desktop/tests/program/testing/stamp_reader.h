#pragma once

// Reads the glass-to-glass meter's stamps (glass_stamp.h) off one screen:
// the host's picture is found once within an area, then each read takes one
// row of pixels through the cells' centres, about a millisecond apart.

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "gui/ui_runtime/testing/screen_grab.h"
#include "tests/program/testing/desktop_probe_pattern.h"
#include "tests/program/testing/glass_stamp.h"

// Xlib's macros (Bool, None) clash with the program's own names: last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brennvale::testing {

class StampReader {
 public:
  // The host's screen size and the size of the screen read.
  StampReader(int host_width, int host_height, int screen_width, int screen_height)
      : host_width_(host_width), host_height_(host_height), screen_width_(screen_width), screen_height_(screen_height),
        area_{0, 0, screen_width - 1, screen_height - 1} {}
  ~StampReader() {
    if (display_) XCloseDisplay(display_);
  }
  StampReader(const StampReader&) = delete;
  StampReader& operator=(const StampReader&) = delete;

  bool Open(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    name_ = display;
    return display_ != nullptr;
  }
  // The probe's grey screen within the given area of the screen, scaled to
  // fit there; one_to_one: shown at its own size from the area's grey top
  // left corner on (a viewer window may cut its far edges off).
  bool Find(int x0, int y0, int x1, int y1, bool one_to_one = false) {
    one_to_one_ = one_to_one;
    area_ = {x0, y0, x1, y1};
    setenv("DISPLAY", name_.c_str(), 1);
    const ui::Image shot = ui::testing::GrabScreen(screen_width_, screen_height_);
    picture_ = FindProbePicture(shot, x0, y0, x1, y1, host_width_, host_height_);
    if (one_to_one) picture_.scale_x = picture_.scale_y = 1;
    // A window running off the screen's right edge cuts the picture's
    // width: the picture keeps its aspect.
    if (!one_to_one && picture_.box.right >= screen_width_ - 1) picture_.scale_x = picture_.scale_y;
    return picture_.found();
  }
  const std::string& display() const { return name_; }
  // How old `painted` was (ms) when this screen first showed it, or nothing
  // when it was not shown within `limit`.
  std::optional<double> AgeWhenShown(const Stamp& painted, std::chrono::milliseconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      const std::optional<Stamp> stamp = Read(false);
      if (stamp && stamp->frame == painted.frame) return double(StampAge(painted, MonotonicMs()));
    }
    return std::nullopt;
  }
  // A picture that moved (a window settling) is found again after a short
  // while without a good read.
  std::optional<Stamp> Read(bool bottom) {
    using namespace std::chrono_literals;
    std::optional<Stamp> stamp = ReadRow(bottom);
    const auto now = std::chrono::steady_clock::now();
    if (stamp || bottom) {
      if (stamp) last_good_ = now;
    } else if (now - last_good_ > 300ms && now - last_find_ > 300ms) {
      last_find_ = now;
      // Within the same window: a compositing manager paints the root grey.
      Find(area_[0], area_[1], area_[2], area_[3], one_to_one_);
    }
    return stamp;
  }

 private:
  std::optional<Stamp> ReadRow(bool bottom) {
    if (!display_ || !picture_.found()) return std::nullopt;
    const int host_y = (bottom ? StampBottomTop(host_height_) : kStampTop) + kStampCell / 2;
    const int y = picture_.Y(host_y);
    const int x0 = picture_.X(StampCellX(0) + kStampCell / 2);
    const int x1 = picture_.X(StampCellX(kStampBits - 1) + kStampCell / 2);
    if (x1 <= x0 || y < 0 || y >= screen_height_ || x0 < 0 || x1 >= screen_width_) return std::nullopt;
    XImage* row = XGetImage(display_, DefaultRootWindow(display_), x0, y, unsigned(x1 - x0 + 1), 1, AllPlanes, ZPixmap);
    if (!row) return std::nullopt;
    const auto stamp = ReadStamp([&](int bit) {
      const int x = picture_.X(StampCellX(bit) + kStampCell / 2) - x0;
      return int((XGetPixel(row, x, 0) >> 8) & 0xff);
    });
    XDestroyImage(row);
    return stamp;
  }

  Display* display_ = nullptr;
  const int host_width_, host_height_, screen_width_, screen_height_;
  bool one_to_one_ = false;
  std::array<int, 4> area_;
  std::chrono::steady_clock::time_point last_good_ = std::chrono::steady_clock::now(), last_find_;
  std::string name_;
  ProbePicture picture_;
};

}  // namespace brennvale::testing
