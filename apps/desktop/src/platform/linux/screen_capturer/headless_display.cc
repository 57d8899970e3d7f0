#include "platform/linux/screen_capturer/headless_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/screen_capturer/x11_monitors.h"

namespace brennvale {

namespace {
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kCheckInterval = 2 * kSecondNs;
constexpr int64_t kFailedRetry = 8 * kSecondNs;
constexpr int64_t kMinimumLife = 2'500'000'000;
// The size of a display that takes screen space of its own.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

uint32_t VirtualDisplayId() { return StableDisplayId({}, {}, kVirtualDisplayName); }
}  // namespace

std::string VirtualDisplayName(uint32_t display_id) {
  return display_id == VirtualDisplayId() ? kVirtualDisplayName : "";
}

bool IsVirtualDisplayMonitorName(std::string_view monitor_name) {
  if (!monitor_name.starts_with(kVirtualDisplayName)) return false;
  const std::string_view number = monitor_name.substr(std::string_view(kVirtualDisplayName).size());
  if (number.empty()) return true;
  return number.size() >= 2 && number[0] == ' ' && number[1] != '0' &&
         std::all_of(number.begin() + 1, number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct HeadlessDisplay::Held {
  // A monitor outlives the client that set it: it goes only when deleted,
  // by its own name, so no other display of ours goes with it. A screen
  // grown for it shrinks back unless someone resized it since.
  ~Held() {
    if (!connection || !connection->alive()) return;
    Display* display = connection->display();
    const Window root = DefaultRootWindow(display);
    if (set) {
      XRRDeleteMonitor(display, root, XInternAtom(display, name.c_str(), False));
      XSync(display, False);
      connection->TakeError();  // already gone: nothing to delete
    }
    const int screen = DefaultScreen(display);
    if (growth && DisplayWidth(display, screen) == growth->grown_width &&
        DisplayHeight(display, screen) == growth->grown_height) {
      XRRSetScreenSize(display, root, growth->original_width, growth->original_height, growth->original_mm_width,
                       growth->original_mm_height);
      XSync(display, False);
      connection->TakeError();  // a monitor moved onto the space since: keep it
    }
  }
  std::unique_ptr<X11Connection> connection;
  std::string name;  // the monitor's own, which no other display of ours has
  bool set = false;  // the server took the monitor
  struct Growth {
    int original_width = 0, original_height = 0, original_mm_width = 0, original_mm_height = 0;
    int grown_width = 0, grown_height = 0;
  };
  std::optional<Growth> growth;  // the screen was grown for this monitor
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
                     [&](const X11Monitor& m) { return m.monitor_name == display_->name; });
}

bool HeadlessDisplay::Retiring(const std::string& monitor_name) const {
  return std::any_of(retiring_.begin(), retiring_.end(),
                     [&](const auto& entry) { return entry.second->name == monitor_name; });
}

std::unique_ptr<HeadlessDisplay::Held> HeadlessDisplay::Create(std::string& failure) {
  auto connection = X11Connection::Open(display_name_);
  if (!connection) {
    failure = "no X server";
    return nullptr;
  }
  Display* display = connection->display();
  const Window root = DefaultRootWindow(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      (major == 1 && minor < 5)) {
    failure = "the X server has no RandR 1.5 monitors";
    return nullptr;
  }
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);

  // The right edge of what the other monitors show. A monitor of ours that
  // is not waiting out its time here was left by a run that ended without
  // deleting it (a killed one): it goes, and this display takes its place.
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  int others = 0;
  int right = 0;
  for (int i = 0; monitors && i < count; ++i) {
    char* atom_name = XGetAtomName(display, monitors[i].name);
    const std::string monitor_name = atom_name ? atom_name : "";
    if (atom_name) XFree(atom_name);
    if (IsVirtualDisplayMonitorName(monitor_name)) {
      if (!Retiring(monitor_name)) XRRDeleteMonitor(display, root, monitors[i].name);
      continue;
    }
    ++others;
    right = std::max(right, monitors[i].x + monitors[i].width);
  }
  if (monitors) XRRFreeMonitors(monitors);
  connection->TakeError();  // a stale monitor someone else deleted first
  // The first name that no retiring display of ours still has.
  std::string monitor_name = kVirtualDisplayName;
  for (int number = 2; Retiring(monitor_name); ++number) {
    monitor_name = fmt::format("{} {}", kVirtualDisplayName, number);
  }

  auto held = std::make_unique<Held>();
  held->name = monitor_name;
  Held* grown_by = nullptr;  // a retiring display whose screen this one takes over
  int x = 0, w = width, h = height;
  if (others > 0) {
    x = right;
    w = kWidth;
    h = kHeight;
    const int needed_width = x + w;
    const int needed_height = std::max(height, h);
    if (needed_width > width || needed_height > height) {
      int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
      if (!XRRGetScreenSizeRange(display, root, &min_width, &min_height, &max_width, &max_height) ||
          needed_width > max_width || needed_height > max_height) {
        failure = fmt::format("the X server cannot grow its {}x{} screen to {}x{} (at most {}x{})", width, height,
                              needed_width, needed_height, max_width, max_height);
        return nullptr;
      }
      const Held::Growth growth{width, height, DisplayWidthMM(display, screen), DisplayHeightMM(display, screen),
                                needed_width, needed_height};
      // The same pixel density on the larger screen.
      const int mm_width = width > 0 ? growth.original_mm_width * needed_width / width : needed_width;
      const int mm_height = height > 0 ? growth.original_mm_height * needed_height / height : needed_height;
      XRRSetScreenSize(display, root, needed_width, needed_height, std::max(mm_width, 1), std::max(mm_height, 1));
      if (connection->TakeError() != 0 || !connection->alive()) {
        failure = fmt::format("the X server refused to grow its screen to {}x{}", needed_width, needed_height);
        return nullptr;
      }
      held->growth = growth;
    } else {
      // Grown for a display of ours that now retires: the screen stays so
      // while this one lives, and shrinks back when it goes.
      for (const auto& [release_ns, old] : retiring_) {
        const std::optional<Held::Growth>& g = old->growth;
        if (g && g->grown_width == width && g->grown_height == height &&
            (needed_width > g->original_width || needed_height > g->original_height)) {
          grown_by = old.get();
        }
      }
    }
  }

  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
  monitor->name = XInternAtom(display, monitor_name.c_str(), False);
  monitor->x = x;
  monitor->y = 0;
  monitor->width = w;
  monitor->height = h;
  // 509 x 286 mm, the size the display reports to applications.
  monitor->mwidth = 509;
  monitor->mheight = 286;
  XRRSetMonitor(display, root, monitor);
  XRRFreeMonitors(monitor);
  held->connection = std::move(connection);
  if (held->connection->TakeError() != 0 || !held->connection->alive()) {
    failure = "the X server refused the monitor";
    return nullptr;  // the screen shrinks back with `held`
  }
  held->set = true;
  if (grown_by) held->growth = std::exchange(grown_by->growth, std::nullopt);
  return held;
}

void HeadlessDisplay::ReleaseRetired() {
  const int64_t now = now_();
  std::erase_if(retiring_, [now](const auto& entry) { return entry.first <= now; });
}

void HeadlessDisplay::Update(bool enabled, bool streaming, int frame_rate) {
  ReleaseRetired();
  if (!enabled) {
    failure_logged_ = false;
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
  std::string failure;
  display_ = Create(failure);
  if (display_) {
    last_failure_.clear();
    failure_logged_ = false;
    release_not_before_ns_ = now + kMinimumLife;
    refresh_hz_ = streaming ? std::max(frame_rate, 60) : 160;
    BV_LOG_INFO("Created X11 headless virtual display: id={}", VirtualDisplayId());
  } else {
    last_failure_ = failure;
    // Retried every 8 s while the setting is on; said once.
    if (!failure_logged_) {
      BV_LOG_WARN("Could not create X11 headless virtual display ({}); keeping system output", failure);
      failure_logged_ = true;
    }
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
