#pragma once

// The gallery window as a person reaches it from the main window's
// keyboard, and what a screen reader finds in it.

#include <chrono>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/screen_grab.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/screen_elements.h"

namespace brennvale::testing {

// From the main window's background, Tab reaches the gallery's button and
// Space presses it; empty once a second window shows, in `gallery`.
inline std::string OpenGalleryWindow(ProgramSession& session, const ProgramSession::ShownWindow& main,
                                     ProgramSession::ShownWindow* gallery) {
  *gallery = {};
  const bool shown = session.WaitWhileTicking([&] {
    for (const ProgramSession::ShownWindow& w : session.WindowsOf()) {
      if (w.id != main.id) *gallery = w;
    }
    if (!gallery->id.empty()) return true;
    ui::testing::ClickAt(main.x + ProgramSession::kPanelX, main.y + ProgramSession::kPanelY);
    ui::testing::FocusWindowUnderPointer();
    ui::testing::PressKey("Tab");
    ui::testing::PressKey("space");
    return false;
  }, std::chrono::seconds(60));
  return shown ? "" : "no gallery window\n" + session.Log();
}

// The elements after the gallery window's frame, up to the next frame (the
// windows overlap on the screen).
inline std::vector<ScreenElement> GalleryElementsOf(InstallationBox& box, const ProgramSession::ShownWindow& gallery,
                                                    const std::string& labels_script) {
  std::vector<ScreenElement> found;
  bool inside = false;
  for (const ScreenElement& e : ScreenElementsOf(box, labels_script)) {
    if (e.role == "frame") {
      inside = e.width == gallery.width && e.height == gallery.height;
    } else if (inside) {
      found.push_back(e);
    }
  }
  return found;
}

}  // namespace brennvale::testing
