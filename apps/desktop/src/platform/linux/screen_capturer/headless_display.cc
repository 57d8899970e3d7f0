#include "platform/linux/screen_capturer/headless_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/screen_capturer/x11_monitors.h"

namespace brennvale {

namespace {
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kCheckInterval = 2 * kSecondNs;
constexpr int64_t kFailedRetry = 8 * kSecondNs;
constexpr int64_t kMinimumLife = 2'500'000'000;

uint32_t VirtualDisplayId() { return StableDisplayId({}, {}, kVirtualDisplayName); }
}  // namespace

std::string VirtualDisplayName(uint32_t display_id) {
  return display_id == VirtualDisplayId() ? kVirtualDisplayName : "";
}

struct HeadlessDisplay::Held {
  // A monitor outlives the client that set it: it goes only when deleted.
  ~Held() {
    if (!connection || !connection->alive()) return;
    Display* display = connection->display();
    XRRDeleteMonitor(display, DefaultRootWindow(display), XInternAtom(display, kVirtualDisplayName, False));
    XSync(display, False);
    connection->TakeError();  // already gone: nothing to delete
  }
  std::unique_ptr<X11Connection> connection;
};

HeadlessDisplay::HeadlessDisplay(std::string display_name, NowFn now)
    : display_name_(std::move(display_name)), now_(std::move(now)) {
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

HeadlessDisplay::~HeadlessDisplay() {
  Release();
  retiring_.clear();  // the process or its owner goes: nothing waits any more
}

void HeadlessDisplay::UpdateNow(bool enabled, bool streaming, int frame_rate) {
  next_check_ns_ = 0;
  Update(enabled, streaming, frame_rate);
}

bool HeadlessDisplay::Online() {
  if (!display_ || !display_->connection->alive()) return false;
  auto monitors = EnumerateX11Monitors(display_->connection->display());
  if (!monitors || !display_->connection->alive()) return false;
  return std::any_of(monitors->begin(), monitors->end(),
                     [](const X11Monitor& m) { return m.monitor_name == kVirtualDisplayName; });
}

std::unique_ptr<HeadlessDisplay::Held> HeadlessDisplay::Create() {
  auto connection = X11Connection::Open(display_name_);
  if (!connection) return nullptr;
  Display* display = connection->display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      (major == 1 && minor < 5)) {
    return nullptr;
  }
  const int screen = DefaultScreen(display);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
  monitor->name = XInternAtom(display, kVirtualDisplayName, False);
  monitor->width = DisplayWidth(display, screen);
  monitor->height = DisplayHeight(display, screen);
  // 509 x 286 mm, the size the display reports to applications.
  monitor->mwidth = 509;
  monitor->mheight = 286;
  XRRSetMonitor(display, DefaultRootWindow(display), monitor);
  XRRFreeMonitors(monitor);
  if (connection->TakeError() != 0 || !connection->alive()) return nullptr;
  auto held = std::make_unique<Held>();
  held->connection = std::move(connection);
  return held;
}

void HeadlessDisplay::ReleaseRetired() {
  const int64_t now = now_();
  std::erase_if(retiring_, [now](const auto& entry) { return entry.first <= now; });
}

void HeadlessDisplay::Update(bool enabled, bool streaming, int frame_rate) {
  ReleaseRetired();
  if (!enabled) {
    if (!streaming) Release();
    return;
  }
  const int64_t now = now_();
  if (now < next_check_ns_) return;
  next_check_ns_ = now + kCheckInterval;
  if (Online()) {
    const int target = streaming ? std::max(frame_rate, 60) : 160;
    if (std::abs(refresh_hz_ - target) >= 1) {
      refresh_hz_ = target;
      BV_LOG_INFO("X11 headless virtual display refresh set to {} Hz", target);
    }
    return;
  }
  Release();
  display_ = Create();
  if (display_) {
    release_not_before_ns_ = now + kMinimumLife;
    refresh_hz_ = streaming ? std::max(frame_rate, 60) : 160;
    BV_LOG_INFO("Created X11 headless virtual display: id={}", VirtualDisplayId());
  } else {
    BV_LOG_WARN("Could not create X11 headless virtual display; keeping system output");
  }
  next_check_ns_ = now + kFailedRetry;
}

void HeadlessDisplay::Release() {
  if (display_) {
    const int64_t now = now_();
    if (release_not_before_ns_ > now) {
      retiring_.emplace_back(release_not_before_ns_, std::move(display_));
    }
    display_.reset();
    refresh_hz_ = 0;
    BV_LOG_INFO("Retiring X11 headless virtual display");
  }
  next_check_ns_ = 0;
  ReleaseRetired();
}

}  // namespace brennvale
