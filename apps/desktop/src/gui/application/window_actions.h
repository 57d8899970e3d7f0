#pragma once

// The main windows' own frame actions and close requests: the title bar's
// drag, minimise and close, and the window manager's close of the main
// window, which the UI toolkit answers by hiding the window without a
// word (seen through an X11 close watch on the window's title). A close
// hides the main window into the status item; where there is none, the
// window is minimised instead, so the host stays reachable. Main thread
// only; the application keeps one while its UI state lives.

#include <array>
#include <functional>
#include <memory>

#include "gui/application/gui_application.h"
#include "gui/ui/main_window.h"

namespace brennvale {

namespace platform {
class X11CloseWatch;
}

class WindowActions {
 public:
  explicit WindowActions(GuiApplication::UiState& ui);
  ~WindowActions();
  WindowActions(const WindowActions&) = delete;
  WindowActions& operator=(const WindowActions&) = delete;

  // drag_window, minimize_window and close_window of a window (0 main, 1
  // gallery).
  void Bind(ui::MainWindow& window, int index);
  // A tick's share: a window manager's close of the main or the gallery
  // window, and the minimise that stands in for a hide once the main window
  // is back on screen.
  void Tick();
  // The gallery window is being shown: from its first showing on, a window
  // manager's close of it is watched (its title follows the UI language, so
  // it is looked up only now).
  void GalleryShowing();
  // The program hides the gallery itself: that unmapping is no close.
  void GalleryHiding();
  // The gallery's X window once its watch found it; 0 before.
  unsigned long GalleryWindow() const;
  // The main window's close request; it never quits the application. The
  // gallery's goes to `gallery_closed`.
  void OnWindowCloseRequested(int index);
  std::function<void()> gallery_closed;
  // The status item's hide: the unmapping that follows is no close request.
  void HideMainWindow();
  // Asks the window manager to raise and focus the main window (restoring
  // it from a minimise).
  void BringMainWindowToFront();
  // The same for the gallery window, shown or just being shown.
  void BringGalleryToFront();

  // phase 1 press, 2 pointer moved, 0 release.
  void DragWindow(int index, int phase);

 private:
  struct Drag {
    bool active = false;
    int pointer_x = 0, pointer_y = 0;
    float window_x = 0, window_y = 0;
  };
  platform::X11CloseWatch& Watch();
  // Shown on screen: mapped where the watch knows the window, else as the
  // toolkit says.
  bool MainWindowOnScreen();
  ui::MainWindow& Window(int index) const;

  GuiApplication::UiState& ui_;
  std::unique_ptr<platform::X11CloseWatch> watch_;
  std::unique_ptr<platform::X11CloseWatch> gallery_watch_;
  std::array<Drag, 2> drags_{};
  bool minimize_pending_ = false;
  bool no_status_item_logged_ = false;
};

}  // namespace brennvale
