#pragma once

// Files dropped onto one toolkit window: the toolkit's window gets an
// XdndProxy naming an unmapped window of ours on a connection of our own,
// so the drag's messages and the dropped list reach us and not the
// toolkit (which has no file-drop hook). Main thread only; Poll is called
// from the tick.

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/window/xdnd_target.h"

namespace brennvale {

class X11Connection;

class X11FileDropTarget {
 public:
  struct Drop {
    std::vector<std::string> paths;
    // Where it was dropped, in the window's pixels from its top-left corner.
    double x = 0, y = 0;
  };

  X11FileDropTarget(const std::string& display_name, Window window);
  ~X11FileDropTarget();
  X11FileDropTarget(const X11FileDropTarget&) = delete;
  X11FileDropTarget& operator=(const X11FileDropTarget&) = delete;

  // False when the server could not be reached or the proxy not be made.
  bool ready() const { return proxy_ != None; }
  Window window() const { return window_; }
  // Answers what the source sent since the last call; the drops it finished.
  std::vector<Drop> Poll();

 private:
  void Send(const XdndTarget::Step& step);
  std::vector<Atom> TypeList(Window source);
  std::optional<std::string> ReadList();

  std::unique_ptr<X11Connection> connection_;
  Display* display_ = nullptr;
  Window window_;
  Window proxy_ = None;
  Atom proxy_atom_ = None, type_list_atom_ = None, selection_atom_ = None, property_atom_ = None;
  XdndAtoms atoms_;
  std::optional<XdndTarget> target_;
  std::chrono::steady_clock::time_point fetch_deadline_{};
};

}  // namespace brennvale
