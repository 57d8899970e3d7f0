#include "platform/linux/display_modes/randr_display_modes.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/screen_capturer/x11_monitors.h"

namespace brennvale {

using runtime::DisplayMode;

namespace {

// The system flags the catalogue skips.
constexpr uint32_t kInterlacedFlag = 0x40;

// Candidates for a virtual screen, in the order VirtualScreenSizes offers them.
constexpr DisplaySize kCommonSizes[] = {
    {640, 480},   {800, 600},   {1024, 768},  {1280, 720},  {1280, 800},  {1280, 1024}, {1366, 768},
    {1440, 900},  {1600, 900},  {1680, 1050}, {1920, 1080}, {1920, 1200}, {2560, 1440}, {3840, 2160},
};

// Each kind of Xrandr reply has its own free function. Held in a unique_ptr with the matching
// deleter, a reply is released on every early return, and a null reply never reaches the deleter.
struct ResourcesFree {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputFree {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcFree {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};

DisplayMode FromModeInfo(const XRRModeInfo& info) {
  DisplayMode mode;
  mode.width = static_cast<int32_t>(info.width);
  mode.height = static_cast<int32_t>(info.height);
  // X draws one pixel per point.
  mode.pixel_width = mode.width;
  mode.pixel_height = mode.height;
  // The rate is the pixel clock divided by the pixels of a whole frame, blanking included:
  // 148500000 / (2200 * 1125) is 60. When a total is zero the rate keeps its default instead of
  // dividing by zero.
  if (info.hTotal != 0 && info.vTotal != 0) {
    double lines = info.vTotal;
    // Double scan sends each line twice. Interlace sends half the lines per refresh, so 1125
    // becomes 562.5, which is why the count is a double; a clock of 74250000 with 2200 per line
    // then gives 60.
    if (info.modeFlags & RR_DoubleScan) lines *= 2;
    if (info.modeFlags & RR_Interlace) lines /= 2;
    mode.refresh_rate = static_cast<double>(info.dotClock) / (static_cast<double>(info.hTotal) * lines);
  }
  if (info.modeFlags & RR_Interlace) mode.io_flags |= kInterlacedFlag;
  mode.io_display_mode_id = static_cast<int32_t>(info.id);
  // SetMode finds the mode again by this handle and passes it back to the server as the RRMode.
  mode.handle = info.id;
  return mode;
}

// A mode that is nothing but a size. It gets no handle, which is enough for a virtual screen
// because SetMode compares only width and height there.
DisplayMode ScreenSizeMode(DisplaySize size) {
  DisplayMode mode;
  mode.width = mode.pixel_width = size.width;
  mode.height = mode.pixel_height = size.height;
  return mode;
}

// The monitor standing in for a virtual screen's output while it is off.
// RandR refuses a monitor of the output's own name.
std::string StandInName(const std::string& output_name) { return output_name + "~"; }

// FNV-1a with the starting value passed in, so that one hash can seed the next. The unsigned char
// keeps bytes above 127 from being sign-extended before the XOR, and the product wraps modulo
// 2^64.
uint64_t Fnv1a64(const std::string& text, uint64_t hash) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

// One display as the server described it at one moment. The values are copied out of the Xrandr
// replies, so a snapshot outlives them. The output stays None when no output could be matched to
// the monitor.
struct RandrDisplayModes::Located {
  X11Monitor monitor;
  size_t monitor_count = 0;
  RROutput output = None;
  std::string output_name;
  bool connected = false;
  RRCrtc crtc = None;           // driving the output now
  RRCrtc usable_crtc = None;    // the one to switch it on with
  // Empty while the output is off, or when its mode is not in the screen's mode table.
  std::optional<DisplayMode> crtc_mode;
  std::vector<DisplayMode> output_modes;
  bool virtual_screen = false;
  // The limits and the size are those of the whole X screen, not of this output.
  DisplaySize minimum, maximum, screen;
};

// The native size is skipped in the loop and appended last, so it appears once even if it is a
// common size: limits 1x1 to 1280x720 with native 1280x720 give 640x480, 800x600, 1280x720. A
// native size outside the limits is left out, so the result can be empty.
std::vector<DisplaySize> VirtualScreenSizes(DisplaySize minimum, DisplaySize maximum, DisplaySize native) {
  std::vector<DisplaySize> sizes;
  auto fits = [&](DisplaySize s) {
    return s.width >= minimum.width && s.height >= minimum.height && s.width <= maximum.width &&
           s.height <= maximum.height;
  };
  for (DisplaySize size : kCommonSizes) {
    if (fits(size) && !(size == native)) sizes.push_back(size);
  }
  if (fits(native)) sizes.push_back(native);
  return sizes;
}

// The second hash starts from the first one's result, which stretches one ID to 128 bits. Only the
// shape is that of a UUID; no version or variant bits are set. Display keys contain this text, so
// a change to the prefix or the constants changes every key.
std::string DisplayUuidOf(uint32_t display_id) {
  const std::string name = "brennvale-display|" + std::to_string(display_id);
  const uint64_t high = Fnv1a64(name, 14695981039346656037ull);
  const uint64_t low = Fnv1a64(name, high ^ 0x9E3779B97F4A7C15ull);
  char text[40];
  // The widths are minimums, so the masks and shifts are what hold each group to its length: a
  // high half of 0123456789ABCDEF prints as 01234567-89AB-CDEF. The 36 characters and the
  // terminator fit the buffer.
  std::snprintf(text, sizeof(text), "%08" PRIX32 "-%04" PRIX32 "-%04" PRIX32 "-%04" PRIX32 "-%012" PRIX64,
                static_cast<uint32_t>(high >> 32), static_cast<uint32_t>((high >> 16) & 0xFFFF),
                static_cast<uint32_t>(high & 0xFFFF), static_cast<uint32_t>(low >> 48),
                static_cast<uint64_t>(low & 0xFFFFFFFFFFFFull));
  return text;
}

std::unique_ptr<RandrDisplayModes> RandrDisplayModes::Open(const std::string& display_name) {
  std::unique_ptr<X11Connection> connection = X11Connection::Open(display_name);
  if (!connection) return nullptr;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  Display* display = connection->display();
  // The outputs and CRTCs used throughout came with RandR 1.2. The minor number counts only under
  // major 1, so 2.0 would pass.
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      (major == 1 && minor < 2)) {
    return nullptr;
  }
  // Only the screens' notices come on this connection: any of them means
  // that what was found may have changed.
  const Window root = DefaultRootWindow(display);
  XRRSelectInput(display, root,
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                     RROutputPropertyNotifyMask);
  // Without this, a monitor added or removed by another client would go unnoticed and the kept
  // snapshots would stay.
  XSelectInput(display, root, StructureNotifyMask);
  // Sends the selections at once. Left in Xlib's buffer, they would miss changes made before the
  // next flush.
  XFlush(display);
  return std::unique_ptr<RandrDisplayModes>(new RandrDisplayModes(std::move(connection)));
}

RandrDisplayModes::RandrDisplayModes(std::unique_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

// Defined here because Located and X11Connection are only declared in the header, and the members
// cannot be destroyed while those types are incomplete.
RandrDisplayModes::~RandrDisplayModes() = default;

// Goes past the kept snapshots and lists the monitors anew. A dead connection and a failed listing
// both give an empty list.
std::vector<uint32_t> RandrDisplayModes::Displays() {
  std::vector<uint32_t> ids;
  if (!connection_->alive()) return ids;
  if (auto monitors = EnumerateX11Monitors(connection_->display())) {
    for (const X11Monitor& monitor : *monitors) ids.push_back(monitor.display_id);
  }
  return ids;
}

void RandrDisplayModes::ForgetOnChange() {
  bool changed = false;
  // Pending is asked before each read because XNextEvent blocks on an empty queue.
  while (connection_->alive() && connection_->Pending() > 0) {
    XEvent event;
    XNextEvent(connection_->display(), &event);
    changed = true;
  }
  // All snapshots go, not just one display's, since each also holds the screen size and the
  // monitor count, which a change to another display can alter.
  if (changed || !connection_->alive()) located_.clear();
}

std::optional<RandrDisplayModes::Located> RandrDisplayModes::Locate(uint32_t display_id) {
  if (display_id == 0) return std::nullopt;
  // Has to come before the lookup, or a notice already waiting would be answered with the old
  // state.
  ForgetOnChange();
  for (const auto& [id, located] : located_) {
    if (id == display_id) return located;
  }
  std::optional<Located> located = LocateNow(display_id);
  // A display not found is asked again: it may be about to appear.
  if (located) located_.emplace_back(display_id, *located);
  return located;
}

std::optional<RandrDisplayModes::Located> RandrDisplayModes::LocateNow(uint32_t display_id) {
  if (!connection_->alive()) return std::nullopt;
  Display* display = connection_->display();
  const Window root = DefaultRootWindow(display);
  std::optional<std::vector<X11Monitor>> monitors = EnumerateX11Monitors(display);
  if (!monitors) return std::nullopt;
  auto monitor = std::find_if(monitors->begin(), monitors->end(),
                              [&](const X11Monitor& m) { return m.display_id == display_id; });
  if (monitor == monitors->end()) {
    // The display as it was listed before its output went off.
    monitor = std::find_if(monitors->begin(), monitors->end(), [&](const X11Monitor& m) {
      // Once SetMode has switched an output named "screen" off, its monitor is called "screen~"
      // and listed under another ID. Computing the ID from the name without the tilde gives the
      // one callers still hold. The length test rules out a bare "~", which would leave no output
      // name.
      if (m.monitor_name.size() < 2 || m.monitor_name.back() != '~') return false;
      const std::string output = m.monitor_name.substr(0, m.monitor_name.size() - 1);
      return StableDisplayId({}, output, output) == display_id;
    });
  }
  if (monitor == monitors->end()) return std::nullopt;
  // The Current variant returns what the server already knows and does not make it probe the
  // outputs again.
  std::unique_ptr<XRRScreenResources, ResourcesFree> resources(XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return std::nullopt;

  Located located;
  located.monitor = *monitor;
  located.monitor_count = monitors->size();
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  XRRGetScreenSizeRange(display, root, &min_w, &min_h, &max_w, &max_h);
  located.minimum = {min_w, min_h};
  located.maximum = {max_w, max_h};
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, root, &attributes)) return std::nullopt;
  located.screen = {attributes.width, attributes.height};

  for (int i = 0; i < resources->noutput && located.output == None; ++i) {
    std::unique_ptr<XRROutputInfo, OutputFree> info(XRRGetOutputInfo(display, resources.get(), resources->outputs[i]));
    if (!info) continue;
    const std::string name(info->name, static_cast<size_t>(info->nameLen));
    // A monitor without an output is the whole screen; on a screen of one
    // output that output is the one switched off.
    const bool ours = monitor->output_name.empty() ? resources->noutput == 1 : name == monitor->output_name;
    if (!ours) continue;
    located.output = resources->outputs[i];
    located.output_name = name;
    located.connected = info->connection == RR_Connected;
    located.crtc = info->crtc;
    // An output that is on keeps its CRTC; one that is off gets the first its list allows, or
    // None, which makes SetMode refuse.
    located.usable_crtc = info->crtc != None ? info->crtc : (info->ncrtc > 0 ? info->crtcs[0] : None);
    // The output lists only mode IDs, and the details stand in the screen's table. Looping over
    // the output's list on the outside keeps its order.
    for (int m = 0; m < info->nmode; ++m) {
      for (int k = 0; k < resources->nmode; ++k) {
        if (resources->modes[k].id == info->modes[m]) located.output_modes.push_back(FromModeInfo(resources->modes[k]));
      }
    }
    if (info->crtc != None) {
      std::unique_ptr<XRRCrtcInfo, CrtcFree> crtc(XRRGetCrtcInfo(display, resources.get(), info->crtc));
      if (crtc && crtc->mode != None) {
        for (int k = 0; k < resources->nmode; ++k) {
          if (resources->modes[k].id == crtc->mode) located.crtc_mode = FromModeInfo(resources->modes[k]);
        }
      }
    }
  }
  // The single mode is counted after the table lookup, so AllModes and SetMode can take
  // output_modes.front() of a virtual screen without a check. A second monitor ends this state,
  // because resizing the whole screen would affect it too.
  located.virtual_screen =
      resources->noutput == 1 && located.output_modes.size() == 1 && located.monitor_count == 1;
  return located;
}

bool RandrDisplayModes::IsOnline(uint32_t display_id) {
  const std::optional<Located> located = Locate(display_id);
  // A monitor without a matching output has no connection state to ask for and counts as online.
  return located && (located->output == None || located->connected);
}

bool RandrDisplayModes::IsActive(uint32_t display_id) {
  // Only displays that show something are enumerated as monitors.
  return Locate(display_id).has_value();
}

std::optional<std::string> RandrDisplayModes::DisplayUuid(uint32_t display_id) {
  if (!Locate(display_id)) return std::nullopt;
  return DisplayUuidOf(display_id);
}

std::optional<DisplayMode> RandrDisplayModes::CurrentMode(uint32_t display_id) {
  const std::optional<Located> located = Locate(display_id);
  if (!located) return std::nullopt;
  if (located->crtc_mode) {
    // A virtual screen's native size is offered as a screen size too.
    if (located->virtual_screen) return ScreenSizeMode(located->screen);
    return located->crtc_mode;
  }
  // With the output off, the screen size is the display's size. A CRTC that is on but whose mode
  // could not be read gives nothing instead of a guess.
  if (located->virtual_screen || located->crtc == None) return ScreenSizeMode(located->screen);
  return std::nullopt;
}

std::optional<std::vector<DisplayMode>> RandrDisplayModes::AllModes(uint32_t display_id) {
  const std::optional<Located> located = Locate(display_id);
  if (!located) return std::nullopt;
  if (!located->virtual_screen) {
    if (located->output_modes.empty()) return std::nullopt;
    return located->output_modes;
  }
  std::vector<DisplayMode> modes;
  // The mode list belongs to the output and not to the CRTC, so the native size is known even
  // while the output is off.
  const DisplaySize native{located->output_modes.front().width, located->output_modes.front().height};
  for (DisplaySize size : VirtualScreenSizes(located->minimum, located->maximum, native)) {
    modes.push_back(ScreenSizeMode(size));
  }
  return modes;
}

bool RandrDisplayModes::SetMode(uint32_t display_id, const DisplayMode& mode) {
  std::optional<Located> located = Locate(display_id);
  if (!located || located->output == None || located->usable_crtc == None) return false;
  Display* display = connection_->display();
  const Window root = DefaultRootWindow(display);
  const int screen = DefaultScreen(display);
  // Discards an error left from earlier requests, so that the one taken at the end belongs to this
  // change.
  connection_->TakeError();
  // The physical size is scaled with the pixels: 1920 pixels on 508 mm, resized to 1280, give
  // 338.67 mm. Adding 0.5 before the cast rounds that to 339 instead of cutting it to 338.
  auto resize = [&](int32_t width, int32_t height) {
    // Keep the screen's dots per inch.
    const double mm_per_px_w = static_cast<double>(DisplayWidthMM(display, screen)) / DisplayWidth(display, screen);
    const double mm_per_px_h = static_cast<double>(DisplayHeightMM(display, screen)) / DisplayHeight(display, screen);
    XRRSetScreenSize(display, root, width, height, static_cast<int>(width * mm_per_px_w + 0.5),
                     static_cast<int>(height * mm_per_px_h + 0.5));
  };
  std::unique_ptr<XRRScreenResources, ResourcesFree> resources(XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return false;
  Status status = Success;
  if (located->virtual_screen) {
    const DisplayMode& native = located->output_modes.front();
    // While the output is off, a monitor of the output's name stands in for
    // it, so the display keeps its identity and the capture still sees it.
    const std::string stand_in_name = StandInName(located->output_name);
    const Atom stand_in = XInternAtom(display, stand_in_name.c_str(), False);
    if (mode.width == native.width && mode.height == native.height) {
      if (located->monitor.monitor_name == stand_in_name) XRRDeleteMonitor(display, root, stand_in);
      resize(mode.width, mode.height);
      status = XRRSetCrtcConfig(display, resources.get(), located->usable_crtc, CurrentTime, 0, 0,
                                static_cast<RRMode>(native.handle), RR_Rotate_0, &located->output, 1);
    } else {
      if (located->crtc != None) {
        status = XRRSetCrtcConfig(display, resources.get(), located->crtc, CurrentTime, 0, 0, None, RR_Rotate_0,
                                  nullptr, 0);
      }
      if (status == Success) {
        if (located->monitor.monitor_name == stand_in_name) XRRDeleteMonitor(display, root, stand_in);
        resize(mode.width, mode.height);
        if (XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0)) {
          monitor->name = stand_in;
          monitor->primary = True;
          monitor->width = mode.width;
          monitor->height = mode.height;
          // Multiplying first matters in integers: 508 * 1280 / 1920 is 338, while 1280 / 1920
          // alone would be 0.
          monitor->mwidth = DisplayWidthMM(display, screen) * mode.width / std::max(1, located->screen.width);
          monitor->mheight = DisplayHeightMM(display, screen) * mode.height / std::max(1, located->screen.height);
          XRRSetMonitor(display, root, monitor);
          XRRFreeMonitors(monitor);
        }
      }
    }
  } else {
    // Matched by handle, since two modes of one size can differ in their refresh rate alone.
    auto known = std::find_if(located->output_modes.begin(), located->output_modes.end(),
                              [&](const DisplayMode& m) { return m.handle == mode.handle; });
    if (mode.handle == 0 || known == located->output_modes.end()) return false;
    const X11Monitor& monitor = located->monitor;
    // A lone monitor takes the screen with it; others keep the screen as it is.
    const bool lone = located->monitor_count == 1 && monitor.x == 0 && monitor.y == 0;
    const bool grows = mode.width > located->screen.width || mode.height > located->screen.height;
    if (grows && !lone) return false;
    // The CRTC must lie inside the screen at every step, so the order follows the direction: from
    // 1920x1080 to 2560x1440 the screen grows first, while to 1280x720 it shrinks only after the
    // CRTC has taken the smaller mode.
    if (grows) resize(mode.width, mode.height);
    status = XRRSetCrtcConfig(display, resources.get(), located->usable_crtc, CurrentTime, monitor.x, monitor.y,
                              static_cast<RRMode>(mode.handle), RR_Rotate_0, &located->output, 1);
    if (status == Success && lone && !grows) resize(mode.width, mode.height);
  }
  // The status speaks for XRRSetCrtcConfig alone. The resize and monitor requests have no reply
  // and can fail only through an X error, so success needs both checks.
  const int error = connection_->TakeError();
  // Its notices may still be on the way: what follows asks the server.
  located_.clear();
  return status == Success && error == 0;
}

}  // namespace brennvale
