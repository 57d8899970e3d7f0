#include "gui/window_geometry/window_geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace brennvale {
namespace {

TEST(WindowGeometryRecordTest, TheGalleryFollowsItsWindowUnlessItIsBeingResizedBelowItsContent) {
  struct Row {
    const char* what;
    PixelPair size;
    bool fullscreen, maximized;
    float scale;
    std::optional<PixelPair> stored_size;
    bool stored_fullscreen, stored_maximized;
  };
  // Content 1000 by 700 logical; the record starts at 900 by 600.
  const Row rows[] = {
      {"windowed at scale 1", {1200, 800}, false, false, 1.f, PixelPair(1200, 800), false, false},
      {"windowed at scale 2", {2400, 1600}, false, false, 2.f, PixelPair(1200, 800), false, false},
      {"within a pixel of the content", {999, 699}, false, false, 1.f, PixelPair(999, 699), false, false},
      {"below the content: being resized", {998, 800}, false, false, 1.f, PixelPair(900, 600), true, true},
      {"full screen keeps the size", {1920, 1080}, true, false, 1.f, PixelPair(900, 600), true, false},
      {"zoomed keeps the size", {1920, 1040}, false, true, 1.f, PixelPair(900, 600), false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WindowGeometryRecord record;
    record.size = PixelPair(900, 600);
    record.fullscreen = record.maximized = true;
    RecordWindowGeometry(record, 1, {30, 40}, row.size, row.fullscreen, row.maximized, row.scale, 700, 1000);
    EXPECT_EQ(record.size, row.stored_size);
    EXPECT_EQ(record.fullscreen, row.stored_fullscreen);
    EXPECT_EQ(record.maximized, row.stored_maximized);
    const bool moved = row.stored_size != PixelPair(900, 600);
    EXPECT_EQ(record.position.has_value(), moved);
  }
  WindowGeometryRecord restoring;
  restoring.state = WindowGeometryRecord::kPending;
  RecordWindowGeometry(restoring, 0, {5, 6}, {800, 600}, false, false, 1.f, 600, 800);
  EXPECT_FALSE(restoring.position.has_value()) << "nothing while a restore runs";
  WindowGeometryRecord main;
  RecordWindowGeometry(main, 0, {5, 6}, {800, 600}, false, false, 1.f, 600, 800);
  EXPECT_EQ(main.position, PixelPair(5, 6));
}

TEST(WindowGeometryRecordTest, MismatchAndRestoreSize) {
  WindowGeometryRecord wall;
  wall.size = PixelPair(1100, 650);
  EXPECT_TRUE(WindowSizeMismatch(1, {998, 800}, 1000, 700, 1.f));
  EXPECT_FALSE(WindowSizeMismatch(1, {999, 699}, 1000, 700, 1.f));
  EXPECT_FALSE(WindowSizeMismatch(1, {1500, 900}, 1000, 700, 1.f)) << "larger than the content is fine";
  EXPECT_TRUE(WindowSizeMismatch(0, {1500, 700}, 1000, 700, 1.f)) << "the main window is its content's size";
  EXPECT_FALSE(WindowSizeMismatch(0, {2001, 1399}, 1000, 700, 2.f));
  EXPECT_EQ(WindowRestoreSize(wall, 1, 1000, 700, 2.f), PixelPair(2200, 1400));
  EXPECT_EQ(WindowRestoreSize(wall, 0, 1000, 700, 0.5f), PixelPair(1000, 700)) << "scale raised to 1";
}

TEST(WindowGeometryRecordTest, ARestoreCompletesOnTheSecondUnchangedConfirmation) {
  struct Row {
    const char* what;
    bool want_fullscreen, want_maximized;
    // Per confirmation: native size, full screen and zoom.
    std::vector<std::tuple<PixelPair, bool, bool>> passes;
    int done_at;  // 1-based, 0 never
    int32_t state_after;
  };
  const PixelPair target{1000, 700};
  const Row rows[] = {
      {"windowed at the target", false, false, {{target, false, false}, {target, false, false}, {target, false, false}},
       3, WindowGeometryRecord::kIdle},
      {"within a pixel", false, false, {{{1001, 699}, false, false}, {target, false, false}, {{999, 700}, false, false}},
       3, WindowGeometryRecord::kIdle},
      {"drifted: placed again", false, false, {{target, false, false}, {{900, 700}, false, false}}, 0,
       WindowGeometryRecord::kPending},
      {"full screen wanted, reached late", true, false,
       {{target, false, false}, {{1920, 1080}, true, false}, {{1920, 1080}, true, false}, {{1920, 1080}, true, false}},
       4, WindowGeometryRecord::kIdle},
      {"zoom wanted and on", false, true,
       {{{1920, 1040}, false, true}, {{1920, 1040}, false, true}, {{1920, 1040}, false, true}}, 3,
       WindowGeometryRecord::kIdle},
      {"zoom wanted, not on: waits", false, true, {{target, false, false}, {target, false, false}}, 0,
       WindowGeometryRecord::kDone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WindowGeometryRecord record;
    record.state = WindowGeometryRecord::kDone;
    record.requested = target;
    record.fullscreen = row.want_fullscreen;
    record.maximized = row.want_maximized;
    int done_at = 0;
    for (size_t i = 0; i < row.passes.size(); ++i) {
      const auto& [size, fullscreen, maximized] = row.passes[i];
      if (VerifyWindowRestore(record, 1, size, fullscreen, maximized)) {
        done_at = int(i) + 1;
        break;
      }
    }
    EXPECT_EQ(done_at, row.done_at);
    EXPECT_EQ(record.state, row.state_after);
  }
}

}  // namespace
}  // namespace brennvale
