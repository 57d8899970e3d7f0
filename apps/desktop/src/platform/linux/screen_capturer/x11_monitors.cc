#include "platform/linux/screen_capturer/x11_monitors.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <set>

#include "platform/linux/screen_capturer/headless_display.h"

namespace brennvale {

namespace {

constexpr uint8_t kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

uint32_t Fnv1a(std::span<const uint8_t> bytes, uint32_t hash = 2166136261u) {
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 16777619u;
  }
  return hash;
}

std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string AtomName(Display* display, Atom atom) {
  if (atom == None) return {};
  char* name = XGetAtomName(display, atom);
  if (!name) return {};
  std::string result(name);
  XFree(name);
  return result;
}

}  // namespace

std::vector<uint8_t> ReadOutputEdid(Display* display, XID output) {
  static const char* const kNames[] = {"EDID", "EDID_DATA"};
  for (const char* property_name : kNames) {
    const Atom property = XInternAtom(display, property_name, True);
    if (property == None) continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XRRGetOutputProperty(display, output, property, 0, 256, False, False, AnyPropertyType, &type, &format,
                             &items, &remaining, &data) != Success) {
      continue;
    }
    std::vector<uint8_t> edid;
    if (data && format == 8 && items >= 128) edid.assign(data, data + items);
    if (data) XFree(data);
    if (!edid.empty()) return edid;
  }
  return {};
}

std::optional<std::string> ParseEdidMonitorName(std::span<const uint8_t> edid) {
  if (edid.size() < 128 || !std::equal(std::begin(kEdidHeader), std::end(kEdidHeader), edid.begin())) {
    return std::nullopt;
  }
  for (size_t offset = 54; offset + 18 <= 126; offset += 18) {
    const auto d = edid.subspan(offset, 18);
    if (d[0] != 0 || d[1] != 0 || d[3] != 0xFC) continue;
    std::string name;
    for (size_t i = 5; i < 18 && d[i] != 0x0A; ++i) {
      // Printable ASCII only: the name comes from the monitor.
      name.push_back(d[i] >= 0x20 && d[i] < 0x7F ? static_cast<char>(d[i]) : '?');
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

uint32_t StableDisplayId(std::span<const uint8_t> edid, const std::string& output_name,
                         const std::string& monitor_name) {
  uint32_t hash = 2166136261u;
  if (edid.size() >= 16) {
    hash = Fnv1a(edid.subspan(8, 8), hash);  // vendor, product, serial
    hash = Fnv1a(AsBytes(output_name), hash);
  } else if (!output_name.empty()) {
    hash = Fnv1a(AsBytes(output_name), hash);
  } else {
    hash = Fnv1a(AsBytes(monitor_name), hash);
  }
  return hash == 0 ? 1 : hash;
}

std::string X11MonitorName(const X11Monitor& monitor) {
  if (!monitor.edid_name.empty()) return monitor.edid_name;
  if (!monitor.output_name.empty()) return monitor.output_name;
  return IsVirtualDisplayMonitorName(monitor.monitor_name) ? kVirtualDisplayName : monitor.monitor_name;
}

std::optional<std::vector<X11Monitor>> EnumerateX11Monitors(Display* display) {
  if (!display) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  std::vector<X11Monitor> monitors;
  if (XRRQueryExtension(display, &event_base, &error_base) && XRRQueryVersion(display, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(display, root, True, &count);
    if (!list) return std::nullopt;
    std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
        XRRGetScreenResourcesCurrent(display, root), &XRRFreeScreenResources);
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& info = list[i];
      X11Monitor monitor;
      monitor.monitor_name = AtomName(display, info.name);
      monitor.primary = info.primary;
      monitor.x = info.x;
      monitor.y = info.y;
      monitor.width = info.width;
      monitor.height = info.height;
      std::vector<uint8_t> edid;
      if (info.noutput > 0 && resources) {
        if (XRROutputInfo* output = XRRGetOutputInfo(display, resources.get(), info.outputs[0])) {
          monitor.output_name.assign(output->name, static_cast<size_t>(output->nameLen));
          XRRFreeOutputInfo(output);
        }
        edid = ReadOutputEdid(display, info.outputs[0]);
        monitor.edid_name = ParseEdidMonitorName(edid).value_or("");
      }
      monitor.display_id = StableDisplayId(edid, monitor.output_name, X11MonitorName(monitor));
      monitors.push_back(std::move(monitor));
    }
    XRRFreeMonitors(list);
  }
  if (monitors.empty()) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, root, &attributes)) return std::nullopt;
    X11Monitor monitor;
    monitor.monitor_name = "screen";
    monitor.primary = true;
    monitor.width = attributes.width;
    monitor.height = attributes.height;
    monitor.display_id = StableDisplayId({}, {}, monitor.monitor_name);
    monitors.push_back(std::move(monitor));
  }
  // Two monitors of one identity (same EDID on one output) stay apart.
  std::set<uint32_t> seen;
  for (X11Monitor& monitor : monitors) {
    while (!seen.insert(monitor.display_id).second) monitor.display_id = monitor.display_id + 1 == 0 ? 1 : monitor.display_id + 1;
  }
  return monitors;
}

}  // namespace brennvale
