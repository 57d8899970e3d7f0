#pragma once

// A notice window shown beside the window that holds the keyboard without
// taking it. The toolkit's window is this process's top-level window of the
// notice's title and size. Whenever it is shown while unmapped it first
// gets the hints a window manager reads when it maps a window: no input
// (WM_HINTS), kept above and on every desktop, a notification that no
// task bar or pager lists, and a user time of 0 (no focus on map). Should
// the keyboard still move to it, it goes back to the window that had it.
// Main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brennvale {
class X11Connection;
}

namespace brennvale::platform {

class X11NoticeWindow {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long after a show the keyboard is given back should a window
  // manager still move it to the notice.
  static constexpr std::chrono::milliseconds kFocusGuard{1500};

  // Without a display (or a server that went away) the show action just runs.
  explicit X11NoticeWindow(std::string title, std::string display_name = {}, Clock clock = {});
  ~X11NoticeWindow();
  X11NoticeWindow(const X11NoticeWindow&) = delete;
  X11NoticeWindow& operator=(const X11NoticeWindow&) = delete;

  // width and height: the window's size in device pixels, which tells two
  // notices of one title apart. Runs `show` once.
  void ShowWithoutActivation(int width, int height, const std::function<void()>& show);
  // Per tick: finds a window the last show made and hands the keyboard back
  // while the guard lasts.
  void Tick();
  // The toolkit's window, 0 before it was found.
  unsigned long window() const { return window_; }
  // Another client destroyed the window found since the last call; the
  // next show looks for the window anew.
  bool TakeDestroyed();

 private:
  bool Live() const;
  unsigned long Find(int width, int height) const;
  void ApplyHints(unsigned long window, bool mapped) const;
  void KeepFocus();

  const std::string title_;
  const Clock clock_;
  std::unique_ptr<X11Connection> connection_;
  unsigned long window_ = 0;
  int width_ = 0;
  int height_ = 0;
  // The top-level window that held the keyboard before the last show.
  unsigned long focus_before_ = 0;
  std::chrono::steady_clock::time_point guard_until_{};
};

}  // namespace brennvale::platform
