#pragma once

// The exposed areas of this process's top-level windows. An X server keeps
// no pixels of a window that was unmapped, covered or taken into a window
// manager's frame; it asks the window's client to draw them again with
// Expose. A renderer that draws only what changed since its last frame has
// nothing to draw then, and the area stays black. This watch reads those
// Expose events on a connection of its own, so that the areas can be
// marked changed. Main thread only.

#include <X11/Xlib.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace brennvale {

class X11Connection;

class X11ExposeWatch {
 public:
  struct Exposed {
    Window window = 0;
    int window_width = 0, window_height = 0;  // the window's size then
    int x = 0, y = 0, width = 0, height = 0;  // what was exposed, in the window
  };

  // Null when the X server cannot be reached.
  static std::unique_ptr<X11ExposeWatch> Open(const std::string& display_name = {});
  ~X11ExposeWatch();
  X11ExposeWatch(const X11ExposeWatch&) = delete;
  X11ExposeWatch& operator=(const X11ExposeWatch&) = delete;

  // Per window of this process, the box around what was exposed since the
  // last call. Asks the server nothing when no event came.
  std::vector<Exposed> Take();

 private:
  explicit X11ExposeWatch(std::unique_ptr<X11Connection> connection);
  // A window made just below the root, now mapped: watched when it is this
  // process's, let go otherwise.
  void Consider(Window window);
  void Watch(Window window);

  std::unique_ptr<X11Connection> connection_;
  struct Watched {
    int width = 0, height = 0;
  };
  std::map<Window, Watched> windows_;
  // Made, not yet mapped: only their structure is followed.
  std::set<Window> undecided_;
};

}  // namespace brennvale
