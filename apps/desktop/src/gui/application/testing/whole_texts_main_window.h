#pragma once

// The main window root as the whole-text checks show it: at the screen's
// origin at its default size (the gallery's window at its own), worded as
// the application words it, and surveyed in each of the twelve languages.

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "gui/application/gui_application.h"
#include "gui/application/testing/whole_texts.h"
#include "gui/application/window_placement.h"
#include "gui/stream/stream_strings.h"
#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "i18n/translation.h"

namespace brennvale::testing {

inline constexpr int kMainWidth = 900, kMainHeight = 580;

// Shows a main window root at the screen's origin; `hub` makes it the
// gallery's, at its default size. Nothing moves while it is grabbed.
inline std::shared_ptr<ui::MainWindow> ShowMainWindowAtOrigin(bool hub) {
  constexpr ui::testing::PixelProbe kBackground{225, 300, 0xF5F6F8, "main panel"};
  constexpr ui::testing::PixelProbe kGalleryBackground{100, 300, 0xFFFFFF, "gallery"};
  std::shared_ptr<ui::MainWindow> window = ui::MainWindow::create();
  if (!window) return nullptr;
  window->set_larvion_mode(hub);
  window->global<ui::Motion>().set_reduced_motion(true);
  if (!ui::testing::ShowAtOrigin(*window, hub ? kGalleryBackground : kBackground)) return nullptr;
  if (hub) {
    window->window().set_size(kGalleryDefaultWidth, kGalleryDefaultHeight);
    const bool sized = ui::testing::PumpUntil([&] {
      return window->window().geometry().width == kGalleryDefaultWidth &&
             window->window().geometry().height == kGalleryDefaultHeight;
    });
    if (!sized) return nullptr;
  }
  return window;
}

// The texts of both main windows in a language, as the application sets them.
inline void WordMainWindow(ui::MainWindow& window, int32_t language) {
  GuiApplication::SyncSettingsPage(window.backend(), language);
  GuiApplication::SyncControlledBanner(window.backend(), language);
  ApplyStreamStrings(window.backend(), language);
}

// The window in every language, worded as the application words it and
// then filled by `fill`: the cuts not reviewed.
template <typename Fill>
std::string SurveyMainWindow(ui::MainWindow& window, const std::string& state, const std::string& shot,
                             std::span<const ui::testing::ReviewedCut> reviewed, Fill fill,
                             std::function<ui::testing::Box(const ui::Image&)> line_area = {}) {
  const bool hub = window.get_larvion_mode();
  return SurveyInEveryLanguage(
      window.backend(), hub ? kGalleryDefaultWidth : kMainWidth, hub ? kGalleryDefaultHeight : kMainHeight, state,
      shot, reviewed,
      [&](int32_t language) {
        WordMainWindow(window, language);
        fill(language);
      },
      std::move(line_area));
}

// A dialog's card over the dimmed page: the box of the light colours cards
// are drawn in, which no dimmed pixel keeps.
inline ui::testing::Box DialogCard(const ui::Image& shot) {
  ui::testing::Box card;
  for (uint32_t light : {0xFFFFFFu, 0xF8FAFCu}) {
    const ui::testing::Box b = ui::testing::FindColour(shot, 0, 0, static_cast<int>(shot.width),
                                                       static_cast<int>(shot.height), light, 0, 24);
    if (!b.found()) continue;
    card.left = std::min(card.left, b.left);
    card.top = std::min(card.top, b.top);
    card.right = std::max(card.right, b.right);
    card.bottom = std::max(card.bottom, b.bottom);
  }
  return card;
}

// The longest of `sources`' texts in a language.
inline std::string LongestOf(std::initializer_list<const char*> sources, int32_t language) {
  std::string longest;
  for (const char* source : sources) {
    const std::string& t = LookupTranslation(source, language);
    if (t.size() > longest.size()) longest = t;
  }
  return longest;
}

}  // namespace brennvale::testing
