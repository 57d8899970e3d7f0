#pragma once

// One window per test suite: made and shown once in SetUpTestSuite, closed
// in TearDownTestSuite, so its markup is compiled once for all its cases.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "gui/ui_runtime/node_runtime_bindings.h"
#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui::testing {

// The English rows of the shared text list, as the application fills them.
inline std::vector<SharedString> EnglishGalleryTexts() {
  return std::vector<SharedString>(kEnglishGalleryTexts.begin(), kEnglishGalleryTexts.end());
}

// Null when the runtime is missing or the window never showed `background`.
template <typename W, typename Prepare>
std::shared_ptr<W> ShowNewWindow(const PixelProbe& background, Prepare prepare) {
  if (InstalledNodeRuntime() == nullptr) return nullptr;
  std::shared_ptr<W> window = W::create();
  if (!window) return nullptr;
  prepare(*window);
  if (!ShowAtOrigin(*window, background)) return nullptr;
  return window;
}

template <typename W>
void CloseWindow(std::shared_ptr<W>& window) {
  window.reset();
  PumpFor(std::chrono::milliseconds(20));
}

// A fixture whose cases share one window, shown once per suite: compiling
// the markup is the slow part of every start.
template <typename W>
class SharedWindowTest : public ::testing::Test {
 protected:
  template <typename Prepare>
  static void Show(const PixelProbe& background, Prepare prepare) {
    window_ = ShowNewWindow<W>(background, prepare);
    ASSERT_NE(window_, nullptr);
  }
  static void TearDownTestSuite() { CloseWindow(window_); }
  void SetUp() override { ASSERT_NE(window_, nullptr); }

  static inline std::shared_ptr<W> window_;
};

}  // namespace brennvale::ui::testing
