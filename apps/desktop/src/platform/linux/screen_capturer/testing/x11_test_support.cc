#include "platform/linux/screen_capturer/testing/x11_test_support.h"

// gtest before Xlib, whose macros break its headers.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <thread>

#include "capture/colour_conversion.h"
#include "rtc/sorvane.h"

namespace brennvale::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string SocketPath(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

bool Reachable(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace

std::unique_ptr<RestartableXvfb> RestartableXvfb::Start(int width, int height) {
  // Lock files in /tmp tell which numbers are taken; start high to stay out
  // of the way of servers the shared starter picks.
  for (int number = 140 + (getpid() % 200); number < 900; ++number) {
    if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
        std::filesystem::exists(SocketPath(number))) {
      continue;
    }
    std::unique_ptr<RestartableXvfb> server(new RestartableXvfb(number, width, height));
    if (server->Launch()) return server;
  }
  ADD_FAILURE() << "Xvfb did not start";
  return nullptr;
}

bool RestartableXvfb::Launch() {
  // Printed, not ":" + text: g++ 12 at -O3 misreads that as an overlapping copy.
  char name[16];
  std::snprintf(name, sizeof name, ":%d", number_);
  display_name_ = name;
  const std::string screen = std::to_string(width_) + "x" + std::to_string(height_) + "x24";
  if (!process_.Start({"Xvfb", display_name_, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"})) return false;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (!process_.Running()) return false;
    if (Reachable(display_name_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  Kill();
  return false;
}

void RestartableXvfb::Kill() {
  if (process_.pid() <= 0) return;
  kill(process_.pid(), SIGCONT);
  kill(process_.pid(), SIGKILL);
  process_.Wait(5s);
  // A killed server leaves its lock and socket behind.
  std::filesystem::remove("/tmp/.X" + std::to_string(number_) + "-lock");
  std::filesystem::remove(SocketPath(number_));
}

bool RestartableXvfb::Restart() {
  Kill();
  return Launch();
}

void RestartableXvfb::Pause() {
  if (process_.pid() > 0) kill(process_.pid(), SIGSTOP);
}

void RestartableXvfb::Resume() {
  if (process_.pid() > 0) kill(process_.pid(), SIGCONT);
}

RestartableXvfb::~RestartableXvfb() { Kill(); }

RandrMonitors::RandrMonitors(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {}

RandrMonitors::~RandrMonitors() {
  if (display_) XCloseDisplay(display_);
}

bool RandrMonitors::Set(const std::string& name, int x, int y, int width, int height, bool primary,
                        bool claim_output) {
  if (!display_) return false;
  // The server refuses a second monitor on an output even under the same
  // name, so a monitor that changes is removed first.
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
    XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, name.c_str(), False));
  } else {
    names_.push_back(name);
  }
  XRRScreenResources* resources = XRRGetScreenResources(display_, DefaultRootWindow(display_));
  const bool with_output = claim_output && resources && resources->noutput > 0;
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, with_output ? 1 : 0);
  if (with_output) monitor->outputs[0] = resources->outputs[0];
  if (resources) XRRFreeScreenResources(resources);
  monitor->name = XInternAtom(display_, name.c_str(), False);
  monitor->primary = primary;
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  monitor->mwidth = width / 4;
  monitor->mheight = height / 4;
  XRRSetMonitor(display_, DefaultRootWindow(display_), monitor);
  XRRFreeMonitors(monitor);
  XSync(display_, False);
  return true;
}

bool RandrMonitors::Remove(const std::string& name) {
  if (!display_) return false;
  const auto known = std::find(names_.begin(), names_.end(), name);
  if (known == names_.end()) return false;
  names_.erase(known);
  XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, name.c_str(), False));
  XSync(display_, False);
  return true;
}

bool RandrMonitors::SetOutputEdid(const std::string& product_name, uint16_t serial) {
  if (!display_) return false;
  XRRScreenResources* resources = XRRGetScreenResources(display_, DefaultRootWindow(display_));
  if (!resources || resources->noutput < 1) return false;
  uint8_t edid[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC, 0x34, 0x12};
  edid[12] = static_cast<uint8_t>(serial);
  edid[13] = static_cast<uint8_t>(serial >> 8);
  uint8_t* descriptor = edid + 54 + 18;  // the second descriptor
  descriptor[3] = 0xFC;
  size_t i = 0;
  for (; i < product_name.size() && i < 13; ++i) descriptor[5 + i] = static_cast<uint8_t>(product_name[i]);
  if (i < 13) descriptor[5 + i++] = 0x0A;
  for (; i < 13; ++i) descriptor[5 + i] = ' ';
  uint8_t sum = 0;
  for (int b = 0; b < 127; ++b) sum = static_cast<uint8_t>(sum + edid[b]);
  edid[127] = static_cast<uint8_t>(256 - sum);
  const Atom property = XInternAtom(display_, "EDID", False);
  XRRChangeOutputProperty(display_, resources->outputs[0], property, XA_INTEGER, 8, PropModeReplace, edid, 128);
  XRRFreeScreenResources(resources);
  XSync(display_, False);
  return true;
}

PatternPainter::PatternPainter(const std::string& display_name, int x, int y, int width, int height)
    : display_(XOpenDisplay(display_name.c_str())), width_(width), height_(height) {
  if (!display_) return;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x808080;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display_, window_);
  gc_ = XCreateGC(display_, window_, 0, nullptr);
  XSync(display_, False);
}

PatternPainter::~PatternPainter() {
  if (!display_) return;
  XFreeGC(display_, static_cast<GC>(gc_));
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

void PatternPainter::Paint(uint32_t frame_number) {
  if (!display_) return;
  GC gc = static_cast<GC>(gc_);
  // Drawn off screen and copied in one request, so no grab sees half a number.
  const Pixmap strip = XCreatePixmap(display_, window_, 17 * 16, 16,
                                     static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))));
  for (int bit = 0; bit < 16; ++bit) {
    XSetForeground(display_, gc, (frame_number >> (15 - bit)) & 1 ? 0xFFFFFF : 0x000000);
    XFillRectangle(display_, strip, gc, bit * 16, 0, 16, 16);
  }
  // A marker block that is always white, so a blank picture reads as none.
  XSetForeground(display_, gc, 0xFFFFFF);
  XFillRectangle(display_, strip, gc, 16 * 16, 0, 16, 16);
  XCopyArea(display_, strip, window_, gc, 0, 0, 17 * 16, 16, 0, 0);
  XFreePixmap(display_, strip);
  XFlush(display_);
}

int64_t ReadFrameNumber(const uint8_t* luma, int stride, int width, int height) {
  if (width < 17 * 16 || height < 16) return -1;
  const auto sample = [&](int block) { return luma[8 * stride + block * 16 + 8]; };
  if (sample(16) < 200) return -1;
  uint32_t number = 0;
  for (int bit = 0; bit < 16; ++bit) {
    const uint8_t y = sample(bit);
    if (y > 60 && y < 190) return -1;  // neither black nor white
    number = (number << 1) | (y >= 190 ? 1u : 0u);
  }
  return number;
}

std::vector<uint8_t> CopyFrame(const void* native_frame) {
  const auto* frame = static_cast<const SorvaneNativeVideoFrame*>(native_frame);
  if (!frame) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height) * 3 / 2);
  if (frame->copy_planes(frame->handle, bytes.data(), bytes.size()) != 0) return {};
  return bytes;
}

}  // namespace brennvale::testing

namespace brennvale::testing {

std::ostream& operator<<(std::ostream& out, const Nv12Colour& colour) {
  return out << "(y=" << colour.y << " u=" << colour.u << " v=" << colour.v << ")";
}

Nv12Colour CapturedColour(uint32_t rgb) {
  // Four pixels of 2 x 2, sized once: g++ 12 at -O3 misreads growing
  // inserts as writes past the end.
  std::vector<uint8_t> bgrx(16, 0);
  for (size_t i = 0; i < bgrx.size(); i += 4) {
    bgrx[i] = static_cast<uint8_t>(rgb);
    bgrx[i + 1] = static_cast<uint8_t>(rgb >> 8);
    bgrx[i + 2] = static_cast<uint8_t>(rgb >> 16);
  }
  std::vector<uint8_t> nv12(Nv12Size(2, 2));
  if (!ConvertBgrxToNv12(bgrx, 8, 2, 2, nv12)) return {};
  return Nv12ColourAt(nv12, 2, 2, 0, 0);
}

Nv12Colour Nv12ColourAt(const std::vector<uint8_t>& nv12, int width, int height, int x, int y) {
  if (x < 0 || y < 0 || x >= width || y >= height || nv12.size() < Nv12Size(width, height)) return {-1, -1, -1};
  const size_t chroma = static_cast<size_t>(width) * static_cast<size_t>(height) +
                        static_cast<size_t>(y / 2) * static_cast<size_t>(width) + static_cast<size_t>(x / 2) * 2;
  return {nv12[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)], nv12[chroma],
          nv12[chroma + 1]};
}

bool NearColour(const Nv12Colour& a, const Nv12Colour& b, int tolerance) {
  return std::abs(a.y - b.y) <= tolerance && std::abs(a.u - b.u) <= tolerance && std::abs(a.v - b.v) <= tolerance;
}

uint32_t ScreenPixel(const std::string& display_name, int x, int y) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return 0xFFFFFFFF;
  uint32_t rgb = 0xFFFFFFFF;
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap)) {
    rgb = static_cast<uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return rgb;
}

SolidWindow::SolidWindow(const std::string& display_name, int x, int y, int width, int height, uint32_t rgb,
                         bool override_redirect, bool map) {
  display_ = XOpenDisplay(display_name.c_str());
  if (!display_) return;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = override_redirect ? True : False;
  attributes.background_pixel = rgb;  // 24-bit TrueColor: the pixel is the colour
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attributes);
  if (map) XMapRaised(display_, window_);
  XSync(display_, False);
}

SolidWindow::~SolidWindow() {
  if (display_) XCloseDisplay(display_);
}

void SolidWindow::Fill(uint32_t rgb) {
  XSetWindowBackground(display_, window_, rgb);
  XClearWindow(display_, window_);
  XSync(display_, False);
}

void SolidWindow::Map() {
  XMapRaised(display_, window_);
  XSync(display_, False);
}

struct FrameSampler::State {
  std::mutex mutex;
  std::condition_variable changed;
  SampledFrame latest;
  uint64_t sequence = 0;
};

FrameSampler::FrameSampler() : state_(std::make_shared<State>()) {}
FrameSampler::~FrameSampler() = default;

std::function<void(const uint8_t*, int, int, int, const char*, const SorvaneNativeVideoFrame*)>
FrameSampler::Callback() {
  return [state = state_](const uint8_t*, int size, int width, int height, const char* stream_id,
                          const SorvaneNativeVideoFrame* native) {
    if (size <= 0 || !native) return;  // restart markers
    SampledFrame frame{CopyFrame(native), width, height, stream_id ? stream_id : ""};
    std::lock_guard lock(state->mutex);
    state->latest = std::move(frame);
    ++state->sequence;
    state->changed.notify_all();
  };
}

bool FrameSampler::WaitFor(const std::function<bool(const SampledFrame&)>& check, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  const uint64_t start = state_->sequence;
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->sequence > start && check(state_->latest); });
}

SampledFrame FrameSampler::Latest() {
  std::lock_guard lock(state_->mutex);
  return state_->latest;
}

}  // namespace brennvale::testing
