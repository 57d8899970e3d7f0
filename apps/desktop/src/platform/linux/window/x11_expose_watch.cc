#include "platform/linux/window/x11_expose_watch.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/window/x11_window_helpers.h"

namespace brennvale {

std::unique_ptr<X11ExposeWatch> X11ExposeWatch::Open(const std::string& display_name) {
  std::unique_ptr<X11Connection> connection = X11Connection::Open(display_name);
  if (!connection) return nullptr;
  return std::unique_ptr<X11ExposeWatch>(new X11ExposeWatch(std::move(connection)));
}

X11ExposeWatch::X11ExposeWatch(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {
  Display* d = connection_->display();
  const Window root = DefaultRootWindow(d);
  X11ErrorTrap trap(*connection_);
  // Selected before the walk: a window made during it is told as created.
  XSelectInput(d, root, SubstructureNotifyMask);
  // A window manager's frame holds a client one level down.
  std::vector<Window> own;
  OwnClientWindows(d, root, 2, own);
  for (const Window w : own) Watch(w);
}

X11ExposeWatch::~X11ExposeWatch() = default;

void X11ExposeWatch::Watch(Window window) {
  Display* d = connection_->display();
  XSelectInput(d, window, ExposureMask | StructureNotifyMask);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, window, &a)) return;
  windows_[window] = Watched{a.width, a.height};
}

void X11ExposeWatch::Consider(Window window) {
  undecided_.erase(window);
  Display* d = connection_->display();
  // A client names its process before it maps the window; one mapped
  // without is another program's, whose events are not wanted.
  if (OwnedByThisProcess(d, window)) {
    Watch(window);
  } else {
    XSelectInput(d, window, NoEventMask);
  }
}

std::vector<X11ExposeWatch::Exposed> X11ExposeWatch::Take() {
  std::vector<Exposed> out;
  if (!connection_->alive()) return out;
  Display* d = connection_->display();
  const Window root = DefaultRootWindow(d);
  std::optional<X11ErrorTrap> trap;  // only once a request goes out: it ends with a round trip
  auto box = [&out](Window window, const Watched& watched) -> Exposed& {
    for (Exposed& e : out) {
      if (e.window == window) return e;
    }
    out.push_back(Exposed{window, watched.width, watched.height, 0, 0, 0, 0});
    return out.back();
  };
  while (connection_->alive() && connection_->Pending() > 0) {
    XEvent event;
    XNextEvent(d, &event);
    switch (event.type) {
      case CreateNotify:
        // Decided at its map, by when its client has named its process.
        if (event.xcreatewindow.parent == root) {
          if (!trap) trap.emplace(*connection_);
          const Window w = event.xcreatewindow.window;
          undecided_.insert(w);
          XSelectInput(d, w, StructureNotifyMask);
          // Mapped before this connection selected its map: no MapNotify
          // will come, so it is decided now.
          XWindowAttributes a;
          if (!XGetWindowAttributes(d, w, &a)) {
            undecided_.erase(w);
          } else if (a.map_state != IsUnmapped) {
            Consider(w);
          }
        }
        break;
      case MapNotify:
        if (undecided_.count(event.xmap.window)) {
          if (!trap) trap.emplace(*connection_);
          Consider(event.xmap.window);
        }
        break;
      case ConfigureNotify:
        if (const auto it = windows_.find(event.xconfigure.window); it != windows_.end()) {
          it->second = Watched{event.xconfigure.width, event.xconfigure.height};
        }
        break;
      case DestroyNotify:
        windows_.erase(event.xdestroywindow.window);
        undecided_.erase(event.xdestroywindow.window);
        std::erase_if(out, [&](const Exposed& e) { return e.window == event.xdestroywindow.window; });
        break;
      case Expose: {
        const auto it = windows_.find(event.xexpose.window);
        if (it == windows_.end()) break;
        Exposed& e = box(it->first, it->second);
        const XExposeEvent& x = event.xexpose;
        if (e.width == 0 || e.height == 0) {
          e.x = x.x, e.y = x.y, e.width = x.width, e.height = x.height;
        } else {
          const int right = std::max(e.x + e.width, x.x + x.width);
          const int bottom = std::max(e.y + e.height, x.y + x.height);
          e.x = std::min(e.x, x.x), e.y = std::min(e.y, x.y);
          e.width = right - e.x, e.height = bottom - e.y;
        }
        e.window_width = it->second.width, e.window_height = it->second.height;
        break;
      }
      default:
        break;
    }
  }
  std::erase_if(out, [](const Exposed& e) { return e.width <= 0 || e.height <= 0; });
  return out;
}

}  // namespace brennvale
