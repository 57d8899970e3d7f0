#pragma once

// What the capture tests need of a real X server beyond the shared starter
// (testing/desktop_services.h): a server that can crash and come back on the
// same display number, or stop answering,
// RandR 1.5 monitors that live as long as the holder (the server drops a
// client's monitors when that client disconnects, so `xrandr --setmonitor`
// alone does not keep them), and a client that paints numbered frames.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "testing/desktop_services.h"

typedef struct _XDisplay Display;
struct SorvaneNativeVideoFrame;

namespace brennvale::testing {

class RestartableXvfb {
 public:
  // Picks a free display number; fails the calling test when the server does
  // not come up within 10 s.
  static std::unique_ptr<RestartableXvfb> Start(int width, int height);
  ~RestartableXvfb();

  const std::string& display_name() const { return display_name_; }
  // SIGKILL, as when the server crashes; waits until it is gone.
  void Kill();
  // A new server on the same display number; false when it does not come up.
  bool Restart();
  void Pause();   // SIGSTOP: the server stops answering
  void Resume();  // SIGCONT

 private:
  RestartableXvfb(int number, int width, int height) : number_(number), width_(width), height_(height) {}
  bool Launch();
  int number_;
  int width_;
  int height_;
  ChildProcess process_;
  std::string display_name_;
};

// RandR 1.5 monitors set over one connection of their own.
class RandrMonitors {
 public:
  explicit RandrMonitors(const std::string& display_name);
  ~RandrMonitors();
  bool ok() const { return display_ != nullptr; }
  // `primary` marks the main display; `claim_output` puts the screen's
  // output into the monitor, which then replaces the output's own monitor.
  bool Set(const std::string& name, int x, int y, int width, int height, bool primary = false,
           bool claim_output = false);
  bool Remove(const std::string& name);
  // Writes an EDID with this display product name on the screen's first output.
  bool SetOutputEdid(const std::string& product_name, uint16_t serial);

 private:
  Display* display_ = nullptr;
  std::vector<std::string> names_;  // monitors set through this holder
};

// A window over a screen area that shows a frame number as 16 black or
// white blocks of 16 x 16 pixels in its top row (bit 15 first) on a grey
// background.
class PatternPainter {
 public:
  PatternPainter(const std::string& display_name, int x, int y, int width, int height);
  ~PatternPainter();
  bool ok() const { return display_ != nullptr; }
  void Paint(uint32_t frame_number);

 private:
  Display* display_ = nullptr;
  unsigned long window_ = 0;
  void* gc_ = nullptr;
  int width_;
  int height_;
};

// Reads the painted number from NV12 luma, or -1 when no pattern is there.
int64_t ReadFrameNumber(const uint8_t* luma, int stride, int width, int height);

// The NV12 bytes of a native frame, through its copy callback.
std::vector<uint8_t> CopyFrame(const void* native_frame);

// One pixel of an NV12 picture: its luma and the chroma of its 2 x 2 block.
struct Nv12Colour {
  int y = 0, u = 0, v = 0;
};
std::ostream& operator<<(std::ostream& out, const Nv12Colour& colour);
// What the capture's own conversion makes of an RGB colour (0xRRGGBB).
Nv12Colour CapturedColour(uint32_t rgb);
Nv12Colour Nv12ColourAt(const std::vector<uint8_t>& nv12, int width, int height, int x, int y);
bool NearColour(const Nv12Colour& a, const Nv12Colour& b, int tolerance = 4);

// What the local screen shows at (x, y) as 0xRRGGBB, read by another client.
uint32_t ScreenPixel(const std::string& display_name, int x, int y);

// A window of a client of the test, filled with one colour.
class SolidWindow {
 public:
  // An override-redirect window lies above the others and is not managed.
  SolidWindow(const std::string& display_name, int x, int y, int width, int height, uint32_t rgb,
              bool override_redirect = false, bool map = true);
  ~SolidWindow();
  bool ok() const { return display_ != nullptr; }
  unsigned long window() const { return window_; }
  void Fill(uint32_t rgb);
  void Map();

 private:
  Display* display_ = nullptr;
  unsigned long window_ = 0;
};

// The newest frame a capturer delivered, for checks of its pixels.
struct SampledFrame {
  std::vector<uint8_t> nv12;
  int width = 0;
  int height = 0;
  std::string stream_id;
  Nv12Colour At(int x, int y) const { return Nv12ColourAt(nv12, width, height, x, y); }
};

class FrameSampler {
 public:
  FrameSampler();
  ~FrameSampler();
  // A ScreenFrameCallback: (data, size, width, height, stream id, native frame).
  std::function<void(const uint8_t*, int, int, int, const char*, const SorvaneNativeVideoFrame*)> Callback();
  // Waits for a frame delivered after the call of which `check` holds.
  bool WaitFor(const std::function<bool(const SampledFrame&)>& check, std::chrono::milliseconds timeout);
  // The newest frame so far (empty before the first).
  SampledFrame Latest();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brennvale::testing
