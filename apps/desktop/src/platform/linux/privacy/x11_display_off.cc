#include "platform/linux/privacy/x11_display_off.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "logging/app_logger.h"

namespace brennvale {

namespace {

struct ResourcesFree {
  void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};
using UniqueResources = std::unique_ptr<XRRScreenResources, ResourcesFree>;

struct MonitorsFree {
  void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

UniqueResources Resources(Display* display) {
  return UniqueResources(XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display)));
}

int ApplyOne(Display* display, XRRScreenResources* resources, const X11DisplayConfig& config, bool enabled) {
  std::vector<RROutput> outputs = config.outputs;
  if (enabled) {
    return XRRSetCrtcConfig(display, resources, config.crtc, CurrentTime, config.x, config.y, config.mode,
                            config.rotation, outputs.data(), static_cast<int>(outputs.size()));
  }
  return XRRSetCrtcConfig(display, resources, config.crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
}

}  // namespace

bool HasRandrMonitors(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

bool ListActiveDisplays(Display* display, std::vector<X11DisplayConfig>& out) {
  UniqueResources resources = Resources(display);
  if (!resources) return false;
  std::vector<X11DisplayConfig> displays;
  for (int i = 0; i < resources->ncrtc; ++i) {
    XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources.get(), resources->crtcs[i]);
    if (info == nullptr) return false;
    if (info->mode != None && info->noutput > 0) {
      X11DisplayConfig config;
      config.crtc = resources->crtcs[i];
      config.mode = info->mode;
      config.x = info->x;
      config.y = info->y;
      config.rotation = info->rotation;
      config.outputs.assign(info->outputs, info->outputs + info->noutput);
      displays.push_back(std::move(config));
    }
    XRRFreeCrtcInfo(info);
  }
  out = std::move(displays);
  return true;
}

int SetDisplaysEnabled(Display* display, const std::vector<X11DisplayConfig>& displays, bool enabled) {
  if (displays.empty()) return 0;
  UniqueResources resources = Resources(display);
  if (!resources) return -1;
  XGrabServer(display);
  int result = 0;
  for (const X11DisplayConfig& config : displays) {
    result = ApplyOne(display, resources.get(), config, enabled);
    if (result != RRSetConfigSuccess) break;
  }
  XUngrabServer(display);
  XSync(display, False);
  return result;
}

void RestoreDisplays(Display* display, const std::vector<X11DisplayConfig>& displays) {
  if (SetDisplaysEnabled(display, displays, true) == 0) return;
  for (const X11DisplayConfig& config : displays) {
    const int result = SetDisplaysEnabled(display, {config}, true);
    if (result != 0) BV_LOG_WARN("Could not restore X11 display {} after privacy: {}", config.crtc, result);
  }
}

uint32_t CreatePrivacyVirtualMonitor(Display* display, const std::vector<X11DisplayConfig>& displays) {
  const int screen = DefaultScreen(display);
  int left = 0;
  int top = 0;
  int right = DisplayWidth(display, screen);
  int bottom = DisplayHeight(display, screen);
  UniqueResources resources = Resources(display);
  if (resources && !displays.empty()) {
    left = top = INT_MAX;
    right = bottom = INT_MIN;
    for (const X11DisplayConfig& config : displays) {
      for (int m = 0; m < resources->nmode; ++m) {
        const XRRModeInfo& mode = resources->modes[m];
        if (mode.id != config.mode) continue;
        const bool turned = (config.rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
        const int width = static_cast<int>(turned ? mode.height : mode.width);
        const int height = static_cast<int>(turned ? mode.width : mode.height);
        left = std::min(left, config.x);
        top = std::min(top, config.y);
        right = std::max(right, config.x + width);
        bottom = std::max(bottom, config.y + height);
      }
    }
    if (left >= right || top >= bottom) {
      left = top = 0;
      right = DisplayWidth(display, screen);
      bottom = DisplayHeight(display, screen);
    }
  }
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
  if (monitor == nullptr) return 0;
  const Atom name = XInternAtom(display, kPrivacyMonitorName, False);
  monitor->name = name;
  monitor->primary = True;
  monitor->automatic = False;
  monitor->x = left;
  monitor->y = top;
  monitor->width = right - left;
  monitor->height = bottom - top;
  const int screen_width = std::max(1, DisplayWidth(display, screen));
  monitor->mwidth = DisplayWidthMM(display, screen) * monitor->width / screen_width;
  const int screen_height = std::max(1, DisplayHeight(display, screen));
  monitor->mheight = DisplayHeightMM(display, screen) * monitor->height / screen_height;
  XRRSetMonitor(display, DefaultRootWindow(display), monitor);
  XFree(monitor);
  XSync(display, False);
  return static_cast<uint32_t>(name);
}

void DeletePrivacyVirtualMonitor(Display* display, uint32_t display_id) {
  if (display_id == 0 || !IsMonitorListed(display, display_id)) return;
  XRRDeleteMonitor(display, DefaultRootWindow(display), display_id);
  XSync(display, False);
}

bool IsMonitorListed(Display* display, uint32_t display_id) {
  if (display_id == 0) return false;
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsFree> monitors(
      XRRGetMonitors(display, DefaultRootWindow(display), False, &count));
  if (!monitors) return false;
  for (int i = 0; i < count; ++i) {
    if (monitors.get()[i].name == display_id) return true;
  }
  return false;
}

bool IsVirtualDisplayIsolated(Display* display, uint32_t display_id) {
  if (!IsMonitorListed(display, display_id)) return false;
  std::vector<X11DisplayConfig> active;
  return ListActiveDisplays(display, active) && active.empty();
}

}  // namespace brennvale
