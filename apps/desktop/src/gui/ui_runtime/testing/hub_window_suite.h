#pragma once

// The main window as the gallery's hub, in English and without motion, for
// the suites that draw the wall.

#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui::testing {

// Without its own frame the gallery fills the window at the origin, so at
// this size the wall has the cells of gallery_test_support.h.
inline constexpr int kHubW = 1000, kHubH = 640;

class HubWindowTest : public SharedWindowTest<MainWindow> {
 protected:
  static void ShowHub() {
    Show({100, 300, 0xffffff, "hub ground"}, [](MainWindow& w) {
      w.global<GalleryStrings>().set_texts(EnglishGalleryTexts());
      w.global<GalleryStrings>().set_language(1);
      w.global<Motion>().set_reduced_motion(true);
      w.set_larvion_mode(true);
    });
    if (!window_) return;
    window_->window().set_size(kHubW, kHubH);
    ASSERT_TRUE(PumpUntil([] {
      return window_->window().geometry().width == kHubW && window_->window().geometry().height == kHubH;
    }));
  }
};

}  // namespace brennvale::ui::testing
