#include "gui/application/window_actions.h"

#include <string>

#include "gui/application/ui_state.h"
#include "logging/app_logger.h"
#include "platform/linux/window_close/x11_close_watch.h"

namespace brennvale {

WindowActions::WindowActions(GuiApplication::UiState& ui) : ui_(ui) {}

WindowActions::~WindowActions() = default;

platform::X11CloseWatch& WindowActions::Watch() {
  if (!watch_)
    watch_ = std::make_unique<platform::X11CloseWatch>(std::string(ui_.main_window->get_window_title_text()), true);
  return *watch_;
}

ui::MainWindow& WindowActions::Window(int index) const { return index == 1 ? *ui_.hub_window : *ui_.main_window; }

void WindowActions::Bind(ui::MainWindow& window, int index) {
  // Its watch tells when the window system changed it (Tick). The gallery
  // changes only by this side's calls until it is first shown, and its
  // watch starts as it is (GalleryShowing).
  window.window().keep_state();
  window.on_drag_window([this, index](int phase, float, float) { DragWindow(index, phase); });
  window.on_minimize_window([this, index] { Window(index).window().set_minimized(true); });
  window.on_close_window([this, index] {
    OnWindowCloseRequested(index);
    // The toolkit's own close would hide the window here; the status item's
    // hide did that already, and the minimise in its place must not.
    if (index == 1) {
      Window(index).hide();
      // The gallery opens again with an empty ID field.
      Window(index).invoke_clear_remote_id_input();
    }
  });
}

// The window manager cannot take the drag over: the toolkit holds the
// pointer's implicit grab of the press, which refuses the window manager's
// grab, so the window follows the pointer from here.
void WindowActions::DragWindow(int index, int phase) {
  Drag& drag = drags_[index == 1 ? 1 : 0];
  const ui::WindowHandle handle = Window(index).window();
  int x = 0, y = 0;
  if (phase == 1) {
    drag.active = Watch().PointerPosition(&x, &y);
    if (!drag.active) {
      BV_LOG_WARN("Unable to start the window drag: the pointer cannot be read");
      return;
    }
    const ui::WindowGeometry g = handle.physical_geometry();
    drag.pointer_x = x;
    drag.pointer_y = y;
    drag.window_x = g.x;
    drag.window_y = g.y;
  } else if (phase == 2) {
    if (!drag.active || !Watch().PointerPosition(&x, &y)) return;
    handle.set_physical_position(drag.window_x + float(x - drag.pointer_x), drag.window_y + float(y - drag.pointer_y));
  } else if (phase == 0) {
    drag.active = false;
  }
}

void WindowActions::HideMainWindow() {
  Watch().IgnoreUnmapsUntilMapped();
  minimize_pending_ = false;
  ui_.main_window->hide();
}

void WindowActions::BringMainWindowToFront() {
  const ui::WindowHandle handle = ui_.main_window->window();
  minimize_pending_ = false;
  if (handle.is_minimized()) handle.set_minimized(false);
  Watch().Activate();
}

void WindowActions::BringGalleryToFront() {
  GalleryShowing();
  gallery_watch_->Activate();
}

void WindowActions::OnWindowCloseRequested(int index) {
  if (index == 1) {
    BV_LOG_INFO("Gallery window closed");
    if (gallery_closed) gallery_closed();
    return;
  }
  if (ui_.status_item && ui_.status_item->HideToStatusItem()) {
    BV_LOG_INFO("Main window hidden into the status item");
    return;
  }
  // Hidden without a status item, the host could not be reached again
  // short of a second start: the window is minimised instead.
  if (!no_status_item_logged_) {
    BV_LOG_WARN("The desktop shows no status item to hide the main window into; minimising it instead");
    no_status_item_logged_ = true;
  }
  const ui::WindowHandle handle = ui_.main_window->window();
  if (!handle.is_visible()) handle.show();
  minimize_pending_ = true;
}

bool WindowActions::MainWindowOnScreen() {
  platform::X11CloseWatch& watch = Watch();
  const bool viewable = watch.Viewable();
  return watch.window() != 0 ? viewable : ui_.main_window->window().is_visible();
}

void WindowActions::GalleryShowing() {
  if (!gallery_watch_)
    gallery_watch_ = std::make_unique<platform::X11CloseWatch>(std::string(ui_.hub_window->get_window_title_text()));
}

void WindowActions::GalleryHiding() {
  if (gallery_watch_) gallery_watch_->IgnoreUnmapsUntilMapped();
}

unsigned long WindowActions::GalleryWindow() const { return gallery_watch_ ? gallery_watch_->window() : 0; }

void WindowActions::Tick() {
  if (gallery_watch_) {
    const bool found = gallery_watch_->window() != 0;
    bool changed = false;
    const bool closed = gallery_watch_->TakeClosed(&changed);
    if (!found && gallery_watch_->window() != 0) {
      BV_LOG_INFO("Watching the gallery window 0x{:x} for closes", gallery_watch_->window());
      changed = true;
    }
    if (changed) ui_.hub_window->window().forget_state();
    if (closed) {
      BV_LOG_INFO("The window manager closed the gallery window");
      OnWindowCloseRequested(1);
    }
  }
  platform::X11CloseWatch& watch = Watch();
  const bool found = watch.window() != 0;
  bool changed = false;
  const bool closed = watch.TakeClosed(&changed);
  if (!found && watch.window() != 0) {
    BV_LOG_INFO("Watching the main window 0x{:x} for closes", watch.window());
    changed = true;
  }
  if (changed) ui_.main_window->window().forget_state();
  if (closed) {
    BV_LOG_INFO("The window manager closed the main window");
    OnWindowCloseRequested(0);
  }
  // Minimising a window that is not mapped yet would be lost.
  if (minimize_pending_ && MainWindowOnScreen()) {
    minimize_pending_ = false;
    ui_.main_window->window().set_minimized(true);
  }
}

}  // namespace brennvale
