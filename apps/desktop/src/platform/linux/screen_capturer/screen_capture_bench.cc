// One captured frame on X11 as the engine makes it (an MIT-SHM grab of the
// screen and the conversion to NV12) against a bare memcpy of the same
// 32-bit pixels, timed alternately in each iteration; "ratio" is capture
// over memcpy. Xvfb at each size is started by the benchmark.
//
// While privacy covers are up the frame is composed without them instead:
// "composed_ratio" is such a frame (composition of N windows under one full
// screen cover, grab of the picture, conversion) over the plain grab and
// conversion of the same screen, timed alternately.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/colour_conversion.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/screen_capturer/x11_window_composer.h"
#include "testing/desktop_services.h"

namespace {

using Clock = std::chrono::steady_clock;

// A shared-memory image in the screen's format, as the engine grabs into.
class ShmScreenImage {
 public:
  // The steps depend on each other: the XImage gives the row stride, the stride gives the segment
  // size, and the segment gives the image its pixels. At 32 bits per pixel a 1920x1080 screen has
  // rows of 7680 bytes, so bytes_ is 8,294,400.
  ShmScreenImage(Display* display, int width, int height) : display_(display) {
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                             ZPixmap, nullptr, &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    bytes_ = static_cast<size_t>(image_->bytes_per_line) * static_cast<size_t>(height);
    info_.shmid = shmget(IPC_PRIVATE, bytes_, IPC_CREAT | 0600);
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    XShmAttach(display, &info_);
    // XSync waits until the server has handled the attach, so the segment is marked for removal
    // with both sides on it. It then lasts until the last of them detaches, and a run killed later
    // leaves no segment behind.
    XSync(display, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~ShmScreenImage() {
    // The server lets go first, over a connection that must still be open. The pixels belong to
    // the segment, so the image gives up its pointer to them before it is destroyed, and shmdt
    // unmaps them last.
    XShmDetach(display_, &info_);
    image_->data = nullptr;
    XDestroyImage(image_);
    shmdt(info_.shmaddr);
  }
  ShmScreenImage(const ShmScreenImage&) = delete;
  ShmScreenImage& operator=(const ShmScreenImage&) = delete;

  XImage* image() const { return image_; }
  size_t bytes() const { return bytes_; }

 private:
  Display* const display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  size_t bytes_ = 0;
};

// The counters carry the result: the library's own time per iteration covers the copy and the
// capture together, since both run inside the one loop.
void BM_CaptureFrameRatio(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  brennvale::testing::XvfbServer server;
  brennvale::testing::XvfbServer::Options options;
  options.width = width;
  options.height = height;
  std::string error;
  if (!server.Start(options, &error)) {
    state.SkipWithError(("Xvfb: " + error).c_str());
    return;
  }
  Display* display = XOpenDisplay(server.display().c_str());
  if (!display) {
    state.SkipWithError("cannot connect");
    return;
  }
  auto shm = std::make_unique<ShmScreenImage>(display, width, height);
  XImage* const image = shm->image();
  const size_t bytes = shm->bytes();

  std::vector<uint8_t> copy(bytes);
  std::vector<uint8_t> nv12(brennvale::Nv12Size(width, height));
  Clock::duration capture_time{}, copy_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    // The source is the shared image itself, so from the second iteration on the copy reads the
    // picture that the last grab left there.
    std::memcpy(copy.data(), image->data, bytes);
    benchmark::DoNotOptimize(copy.data());
    copy_time += Clock::now() - start;

    start = Clock::now();
    // The call returns once the server has answered, so the conversion reads a finished picture
    // and the time includes the round trip.
    XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
    brennvale::ConvertBgrxToNv12({reinterpret_cast<const uint8_t*>(image->data), bytes}, image->bytes_per_line, width,
                                 height, nv12);
    benchmark::DoNotOptimize(nv12.data());
    capture_time += Clock::now() - start;
  }
  // The sums become mean microseconds per frame. If the copy took no measurable time the ratio is
  // reported as 0 instead of dividing by it.
  const double n = static_cast<double>(state.iterations());
  const double capture_us = std::chrono::duration<double, std::micro>(capture_time).count() / n;
  const double copy_us = std::chrono::duration<double, std::micro>(copy_time).count() / n;
  state.counters["capture_us"] = capture_us;
  state.counters["memcpy_us"] = copy_us;
  state.counters["ratio"] = copy_us > 0 ? capture_us / copy_us : 0;
  // The image detaches through this display, so it has to go before the connection closes.
  shm.reset();
  XCloseDisplay(display);
}

BENCHMARK(BM_CaptureFrameRatio)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_ComposedFrameRatio(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int windows = static_cast<int>(state.range(2));
  brennvale::testing::XvfbServer server;
  brennvale::testing::XvfbServer::Options options;
  options.width = width;
  options.height = height;
  std::string error;
  if (!server.Start(options, &error)) {
    state.SkipWithError(("Xvfb: " + error).c_str());
    return;
  }
  // The desktop's windows and the cover, from a client of their own.
  Display* desktop = XOpenDisplay(server.display().c_str());
  auto capture = brennvale::X11Connection::Open(server.display());
  if (!desktop || !capture) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (int i = 0; i < windows; ++i) {
    // The factors 97 and 61 spread the windows with overlaps. At 1920x1080 each is 640x360 and
    // starts below x 960 and y 540, so it ends by x 1599 and y 899, inside the screen. The grey
    // repeats after 15 windows: 0x101010 up to 0xF0F0F0.
    const Window window = XCreateSimpleWindow(desktop, DefaultRootWindow(desktop), (i * 97) % (width / 2),
                                              (i * 61) % (height / 2), static_cast<unsigned>(width / 3),
                                              static_cast<unsigned>(height / 3), 0, 0, 0x101010u * (i % 15 + 1));
    XMapWindow(desktop, window);
  }
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window cover = XCreateWindow(desktop, DefaultRootWindow(desktop), 0, 0, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect, &attributes);
  XMapRaised(desktop, cover);
  // The windows travel over another connection than the composer's. Without this sync the server
  // might not have the cover yet when Prepare is told to leave it out.
  XSync(desktop, False);

  Display* display = capture->display();
  brennvale::X11WindowComposer composer(*capture);
  if (!composer.Prepare(0, 0, width, height, {cover})) {
    state.SkipWithError("no composition");
    return;
  }
  auto shm = std::make_unique<ShmScreenImage>(display, width, height);
  XImage* const image = shm->image();
  const size_t bytes = shm->bytes();

  std::vector<uint8_t> nv12(brennvale::Nv12Size(width, height));
  const auto convert = [&] {
    brennvale::ConvertBgrxToNv12({reinterpret_cast<const uint8_t*>(image->data), bytes}, image->bytes_per_line, width,
                                 height, nv12);
    benchmark::DoNotOptimize(nv12.data());
  };
  Clock::duration composed_time{}, plain_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    // This grab reads the root with the cover on top, the other one the composed picture. The
    // contents differ, but both move and convert the same number of pixels.
    XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
    convert();
    plain_time += Clock::now() - start;

    start = Clock::now();
    // Compose runs inside the timed part, so building the picture counts as well as reading it.
    XShmGetImage(display, composer.Compose(), image, 0, 0, AllPlanes);
    convert();
    composed_time += Clock::now() - start;
  }
  const double n = static_cast<double>(state.iterations());
  const double composed_us = std::chrono::duration<double, std::micro>(composed_time).count() / n;
  const double plain_us = std::chrono::duration<double, std::micro>(plain_time).count() / n;
  state.counters["composed_us"] = composed_us;
  state.counters["plain_us"] = plain_us;
  state.counters["composed_ratio"] = plain_us > 0 ? composed_us / plain_us : 0;
  shm.reset();
  XCloseDisplay(desktop);
}

// The arguments are width, height and number of windows; the first three sets differ only in the
// windows, which shows how the cost grows with them.
BENCHMARK(BM_ComposedFrameRatio)
    ->Args({1920, 1080, 4})
    ->Args({1920, 1080, 16})
    ->Args({1920, 1080, 32})
    ->Args({3840, 2160, 4})
    ->Unit(benchmark::kMillisecond);

}  // namespace
