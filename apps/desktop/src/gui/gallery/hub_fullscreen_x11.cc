// The gallery window's full-screen state through the window manager.
// The toolkit's headers go before Xlib's, whose macros they would meet.
#include "gui/gallery/hub_fullscreen.h"
#include "gui/ui_runtime/window_handle.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {

namespace {

// A property of 32-bit items; empty when unset or of another type.
std::vector<unsigned long> Items(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string Title(Display* d, Window w) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &after, &data) == Success &&
      data && format == 8)
    title.assign(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return title;
}

class ToolkitHubFullscreenSwitch : public HubFullscreenSwitch {
 public:
  explicit ToolkitHubFullscreenSwitch(std::function<ui::WindowHandle()> window) : window_(std::move(window)) {}
  bool IsFullscreen() override { return window_().is_fullscreen(); }
  bool IsMaximized() override {
    const ui::WindowHandle w = window_();
    return !w.is_fullscreen() && w.is_maximized();
  }
  bool Switch(bool on) override {
    window_().set_fullscreen(on);
    return true;
  }

 private:
  std::function<ui::WindowHandle()> window_;
};

class X11HubFullscreenSwitch : public HubFullscreenSwitch {
 public:
  X11HubFullscreenSwitch(std::unique_ptr<X11Connection> connection, std::function<std::string()> title,
                         std::unique_ptr<HubFullscreenSwitch> toolkit)
      : connection_(std::move(connection)), title_(std::move(title)), toolkit_(std::move(toolkit)) {}

  // Until the window is on this server, what the toolkit says counts.
  bool IsFullscreen() override {
    const Window w = Find();
    if (!w) return toolkit_->IsFullscreen();
    return HasState(w, "_NET_WM_STATE_FULLSCREEN");
  }

  bool IsMaximized() override {
    const Window w = Find();
    if (!w) return toolkit_->IsMaximized();
    if (HasState(w, "_NET_WM_STATE_FULLSCREEN")) return false;
    if (HasState(w, "_NET_WM_STATE_MAXIMIZED_VERT") && HasState(w, "_NET_WM_STATE_MAXIMIZED_HORZ")) return true;
    // Or its frame covers the usable area of the current desktop.
    Display* d = connection_->display();
    const Window root = DefaultRootWindow(d);
    const std::vector<unsigned long> area = Items(d, root, "_NET_WORKAREA", XA_CARDINAL);
    const std::vector<unsigned long> desktop = Items(d, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    const size_t at = 4 * (desktop.empty() ? 0 : desktop[0]);
    if (area.size() < at + 4) return false;
    XWindowAttributes a;
    Window child = 0;
    int x = 0, y = 0;
    if (!XGetWindowAttributes(d, w, &a) || !XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) return false;
    std::vector<unsigned long> extents = Items(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    extents.resize(4, 0);  // left, right, top, bottom
    const long left = x - long(extents[0]), top = y - long(extents[2]);
    const long right = x + a.width + long(extents[1]), bottom = y + a.height + long(extents[3]);
    const long ax = long(area[at]), ay = long(area[at + 1]);
    const long aw = long(area[at + 2]), ah = long(area[at + 3]);
    return std::labs(left - ax) <= 1 && std::labs(top - ay) <= 1 && std::labs(right - (ax + aw)) <= 1 &&
           std::labs(bottom - (ay + ah)) <= 1;
  }

  bool Switch(bool on) override {
    const Window w = Find();
    if (!w) return toolkit_->Switch(on);
    Display* d = connection_->display();
    const Window root = DefaultRootWindow(d);
    // Nobody would act on the request without a window manager.
    if (Items(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty()) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;  // add / remove
    e.xclient.data.l[1] = long(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[2] = 0;
    e.xclient.data.l[3] = 1;  // from an application
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
    return connection_->alive();
  }

 private:
  bool HasState(Window w, const char* atom) {
    Display* d = connection_->display();
    const unsigned long wanted = XInternAtom(d, atom, False);
    for (unsigned long a : Items(d, w, "_NET_WM_STATE", XA_ATOM))
      if (a == wanted) return true;
    return false;
  }

  // This process's top-level window with the gallery's title; kept while
  // it lives and carries the title.
  Window Find() {
    if (!connection_->alive()) return 0;
    Display* d = connection_->display();
    const std::string title = title_();
    if (window_) {
      XWindowAttributes a;
      connection_->TakeError();
      const bool alive = XGetWindowAttributes(d, window_, &a) && connection_->TakeError() == 0;
      if (alive && Title(d, window_) == title) return window_;
      window_ = 0;
    }
    // Top-level windows are the root's children or, under a window
    // manager, a few levels down inside its frames.
    std::vector<std::pair<Window, int>> pending{{DefaultRootWindow(d), 0}};
    while (!pending.empty() && !window_) {
      const auto [parent_window, depth] = pending.back();
      pending.pop_back();
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(d, parent_window, &root, &parent, &children, &count)) continue;
      for (unsigned int i = 0; i < count && !window_; ++i) {
        const std::vector<unsigned long> pid = Items(d, children[i], "_NET_WM_PID", XA_CARDINAL);
        if (!pid.empty() && pid[0] == static_cast<unsigned long>(getpid()) && Title(d, children[i]) == title)
          window_ = children[i];
        else if (depth + 1 < 3)
          pending.push_back({children[i], depth + 1});
      }
      if (children) XFree(children);
    }
    connection_->TakeError();
    return window_;
  }

  std::unique_ptr<X11Connection> connection_;
  std::function<std::string()> title_;
  std::unique_ptr<HubFullscreenSwitch> toolkit_;
  Window window_ = 0;
};

}  // namespace

std::unique_ptr<HubFullscreenSwitch> MakeX11HubFullscreenSwitch(std::function<std::string()> title,
                                                                std::function<ui::WindowHandle()> window) {
  std::unique_ptr<X11Connection> connection = X11Connection::Open();
  if (!connection) return nullptr;
  return std::make_unique<X11HubFullscreenSwitch>(std::move(connection), std::move(title),
                                                  MakeToolkitHubFullscreenSwitch(std::move(window)));
}

std::unique_ptr<HubFullscreenSwitch> MakeToolkitHubFullscreenSwitch(std::function<ui::WindowHandle()> window) {
  return std::make_unique<ToolkitHubFullscreenSwitch>(std::move(window));
}

}  // namespace brennvale
