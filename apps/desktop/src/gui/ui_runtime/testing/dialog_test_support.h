#pragma once

// Shared pieces of the main window's dialog tests: the English text table,
// screenshots kept for review and the test window every case reuses.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui::testing {

// The colours the dialogs draw, as the screen shows them over white.
namespace dialog_colours {
constexpr uint32_t kWhite = 0xffffff;
constexpr uint32_t kCardGround = 0xf8fafc;
constexpr uint32_t kPrimary = 0x2563eb;
constexpr uint32_t kDisabledPrimary = Over(0x2563eb73, kWhite);
constexpr uint32_t kModalDim = Over(0x15223850, kWhite);
constexpr uint32_t kLightDim = Over(0x15223835, kWhite);
constexpr uint32_t kConfirmDim = Over(0x14233b66, kWhite);
constexpr uint32_t kBlackDim = Over(0x00000042, kWhite);
}  // namespace dialog_colours

inline std::string GalleryText(int row) { return std::string(kEnglishGalleryTexts[row]); }

// Keeps a grab under BV_UI_SCREENSHOT_DIR when the run asks for it.
inline void SaveShot(const Image& shot, const char* name) {
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(WritePng(shot, std::string(dir) + "/" + name));
  }
}

// Creates the window with the English text table and shows it at the
// origin (white at 5, 5); null when either failed.
template <typename Window, typename Strings>
std::shared_ptr<Window> ShowDialogWindow() {
  if (InstalledNodeRuntime() == nullptr) return nullptr;
  std::shared_ptr<Window> window = Window::create();
  if (!window) return nullptr;
  window->template global<Strings>().set_texts(
      std::vector<SharedString>(kEnglishGalleryTexts.begin(), kEnglishGalleryTexts.end()));
  if (!ShowAtOrigin(*window, {5, 5, 0xffffff, "window"})) return nullptr;
  return window;
}

// What the dialog tests use by its short name.
namespace dialog_tests {
using std::chrono::milliseconds;
using testing::Box;
using testing::FindColour;
using testing::GalleryText;
using testing::MovePointer;
using testing::Over;
using testing::PumpFor;
using testing::PumpUntil;
using testing::SaveShot;
using testing::WaitForPixels;
using namespace dialog_colours;
}  // namespace dialog_tests

}  // namespace brennvale::ui::testing
