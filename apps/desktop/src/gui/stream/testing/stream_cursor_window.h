#pragma once

// A controller's stream window for the live session tests: a window of its
// own on an X server, focused and with the pointer over its video, whose
// remote cursor is synchronised from the session on every tick (the
// window's properties kept in memory, the native cursor real). No X
// headers here: the driver that uses it includes much else.

#include <memory>
#include <string>

namespace brennvale::gui_detail {
struct RemoteSession;
}

namespace brennvale::testing {

class StreamCursorWindow {
 public:
  explicit StreamCursorWindow(const std::string& display);
  ~StreamCursorWindow();
  StreamCursorWindow(const StreamCursorWindow&) = delete;
  StreamCursorWindow& operator=(const StreamCursorWindow&) = delete;

  // One synchronisation; the native mode in effect afterwards (0, 1 or 2).
  int Tick(gui_detail::RemoteSession& session);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennvale::testing
