#include "gui/application/ui_state.h"

#include <stdexcept>

#include "gui/main_window/watched_properties.h"

namespace brennvale {

namespace {

std::shared_ptr<ui::MainWindow> CreateMainWindow(const char* role) {
  auto window = ui::MainWindow::create();
  if (!window) throw std::runtime_error(std::string("cannot create the ") + role);
  // The tick reads these from the window's last report, not the toolkit.
  WatchPolledProperties(*window);
  return window;
}

}  // namespace

UiState::UiState(MainLoop* loop)
    : main_window(CreateMainWindow("main window")),
      hub_window(CreateMainWindow("hub window")),
      tick_timer(loop),
      frame_scheduler(loop) {}

}  // namespace brennvale
