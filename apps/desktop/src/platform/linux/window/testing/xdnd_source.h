#pragma once

// The dragging side of XDND, as a file manager speaks it, for tests: it
// owns the XdndSelection, enters the target (through its XdndProxy when it
// names one), moves to a point, drops on the target's Status and hands the
// list over when asked.

#include <X11/Xlib.h>

#include <functional>
#include <string>
#include <vector>

namespace brennvale::testing {

class XdndSource {
 public:
  struct Options {
    bool offer_uri_list = true;
    // Offered before text/uri-list; with it more than three go in XdndTypeList.
    std::vector<std::string> other_types;
    // Called while waiting, for a target in the same process.
    std::function<void()> pump;
  };

  explicit XdndSource(const std::string& display_name = {});
  ~XdndSource();
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  // Drops the list at a point of the screen over the window. Empty once the
  // target finished the drop; `accepted` is its word.
  std::string Drop(Window target, int x, int y, const std::string& uri_list, bool* accepted,
                   const Options& options);
  std::string Drop(Window target, int x, int y, const std::string& uri_list, bool* accepted) {
    return Drop(target, x, y, uri_list, accepted, Options{});
  }

 private:
  long Property(Window w, Atom name, Atom type);
  void Send(Window to, Window target, Atom type, const long (&data)[5]);

  Display* d_ = nullptr;
  Window window_ = None;
  Atom aware_ = None, proxy_ = None, enter_ = None, position_ = None, status_ = None, drop_ = None;
  Atom finished_ = None, selection_ = None, copy_ = None, uri_list_ = None, type_list_ = None;
};

}  // namespace brennvale::testing
