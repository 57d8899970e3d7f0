// The catalogue, mode choice, switching and restore functions over an
// in-memory mode table.

#include "display_modes/display_modes.h"

#include <gtest/gtest.h>

#include <vector>

#include "display_modes/testing/display_mode_table.h"

namespace brennvale {
namespace {

using runtime::DisplayMode;
using testing::DisplayModeTable;
using testing::Mode;
using testing::ScaledMode;

constexpr char kUuid[] = "0F6C2A8E-1B3D-4E5F-8A9B-C0D1E2F3A4B5";

DisplayResolutionChange Change(int32_t position, uint32_t id, int32_t width, int32_t height) {
  DisplayResolutionChange change;
  change.display_id = position;
  change.display_key = std::to_string(id) + "|" + kUuid;
  change.width = width;
  change.height = height;
  return change;
}

TEST(DisplayModesTest, SelectionKeepsOneModePerSizeLargestFirst) {
  struct Case {
    const char* name;
    DisplayMode current;
    std::vector<DisplayMode> all;
    std::optional<DisplaySize> required;
    std::vector<DisplayMode> expected;
  };
  DisplayMode interlaced = Mode(1920, 1080);
  interlaced.io_flags = 0x40;
  DisplayMode stretched = Mode(1600, 900);
  stretched.io_flags = 0x800;
  DisplayMode not_desktop = Mode(1440, 900);
  not_desktop.usable_for_desktop = false;
  DisplayMode huge = Mode(40000, 1000);
  const std::vector<Case> cases = {
      {"sorted by width then height", Mode(1280, 720), {Mode(800, 600), Mode(1280, 1024), Mode(1280, 720)}, {},
       {Mode(1280, 1024), Mode(1280, 720), Mode(800, 600)}},
      {"interlaced, stretched, unusable and oversized modes skipped", Mode(1280, 720),
       {interlaced, stretched, not_desktop, huge, Mode(1024, 768)}, {}, {Mode(1280, 720), Mode(1024, 768)}},
      {"scale closest to the current wins over its low-resolution twin", ScaledMode(1440, 900, 2),
       {Mode(1280, 800), ScaledMode(1280, 800, 2)}, {}, {ScaledMode(1440, 900, 2), ScaledMode(1280, 800, 2)}},
      {"on equal scale the closer refresh rate wins", Mode(1920, 1080, 60),
       {Mode(1280, 720, 30), Mode(1280, 720, 59)}, {}, {Mode(1920, 1080, 60), Mode(1280, 720, 59)}},
      {"on equal refresh the current mode ID wins, else the earlier mode", Mode(1920, 1080, 60, 7),
       {Mode(1280, 720, 50, 1), Mode(1280, 720, 70, 7), Mode(1024, 768, 50, 2), Mode(1024, 768, 70, 3)}, {},
       {Mode(1920, 1080, 60, 7), Mode(1280, 720, 70, 7), Mode(1024, 768, 50, 2)}},
      {"the current mode keeps its own size", Mode(1280, 720, 30), {Mode(1280, 720, 60, 0)}, {},
       {Mode(1280, 720, 30)}},
      {"a required pixel size finds the twin", ScaledMode(1440, 900, 2), {Mode(1280, 800), ScaledMode(1280, 800, 2)},
       DisplaySize{1280, 800}, {Mode(1280, 800)}},
      {"a required pixel size the current mode has seeds it", ScaledMode(1440, 900, 2), {Mode(1280, 800)},
       DisplaySize{2880, 1800}, {ScaledMode(1440, 900, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelectDisplayModes(c.current, c.all, c.required), c.expected);
  }
}

TEST(DisplayModesTest, SelectionNeedsACurrentModeAndAList) {
  EXPECT_TRUE(SelectDisplayModes(std::nullopt, std::vector<DisplayMode>{Mode(800, 600)}, {}).empty());
  EXPECT_TRUE(SelectDisplayModes(Mode(800, 600), std::nullopt, {}).empty());
  EXPECT_TRUE(SelectDisplayModes(Mode(0, 600), std::vector<DisplayMode>{Mode(800, 600)}, {}).empty());
  EXPECT_TRUE(SelectDisplayModes(Mode(40000, 600), std::vector<DisplayMode>{Mode(800, 600)}, {}).empty());
}

TEST(DisplayModesTest, SelectionCapsAt256WithTheCurrentSizeLast) {
  std::vector<DisplayMode> all;
  for (int32_t i = 0; i < 300; ++i) all.push_back(Mode(1000 + i, 700));
  const std::vector<DisplayMode> small = SelectDisplayModes(Mode(640, 480), all, {});
  ASSERT_EQ(small.size(), 256u);
  EXPECT_EQ(LogicalSize(small.front()), (DisplaySize{1299, 700}));
  EXPECT_EQ(LogicalSize(small[254]), (DisplaySize{1045, 700}));
  EXPECT_EQ(small.back(), Mode(640, 480));
  // A current size already among the 256 is not repeated.
  const std::vector<DisplayMode> large = SelectDisplayModes(Mode(1299, 700), all, {});
  ASSERT_EQ(large.size(), 256u);
  EXPECT_EQ(LogicalSize(large.back()), (DisplaySize{1044, 700}));
}

TEST(DisplayModesTest, CatalogueListsResolvedDisplaysByPosition) {
  DisplayModeTable table;
  table.Add(5, kUuid, {ScaledMode(1440, 900, 2), Mode(1280, 800), ScaledMode(1280, 800, 2)});
  table.Add(6, "", {Mode(1024, 768)});                  // no UUID
  table.Add(7, kUuid, {Mode(1024, 768)}).online = false;
  table.Add(8, kUuid, {Mode(1024, 768)}).active = false;
  table.Add(9, kUuid, {}).current = Mode(800, 600);      // no mode list
  table.displays[9].modes.reset();
  table.Add(10, kUuid, {}).current.reset();              // no current mode
  const std::vector<DisplayResolutionEntry> entries =
      BuildDisplayResolutionEntries(table, {0, 5, 6, 7, 8, 9, 10});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].display_id, 1);
  EXPECT_EQ(entries[0].display_key, std::string("5|") + kUuid);
  EXPECT_EQ(entries[0].width, 1440);
  EXPECT_EQ(entries[0].height, 900);
  EXPECT_EQ(entries[0].modes, (std::vector<DisplaySize>{{1440, 900}, {1280, 800}}));
  EXPECT_TRUE(entries[0].has_pixel_size);
  EXPECT_EQ(entries[0].pixel_width, 2880);
  EXPECT_EQ(entries[1].display_id, 5);
  EXPECT_TRUE(entries[1].modes.empty());

  // Only the first 32 positions are listed.
  DisplayModeTable many;
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= 33; ++id) {
    many.Add(id, kUuid, {Mode(800, 600)});
    ids.push_back(id);
  }
  const std::vector<DisplayResolutionEntry> listed = BuildDisplayResolutionEntries(many, ids);
  ASSERT_EQ(listed.size(), 32u);
  EXPECT_EQ(listed.back().display_key, std::string("32|") + kUuid);
}

TEST(DisplayModesTest, SwitchingTable) {
  struct Case {
    const char* name;
    DisplayResolutionChange change;
    std::optional<DisplaySize> required;
    bool fail_switch = false;
    std::optional<DisplayMode> shows_after_switch;
    bool expected;
    int set_mode_calls;
    DisplayMode shown;
  };
  const DisplayMode start = ScaledMode(1440, 900, 2);
  DisplayResolutionChange wrong_key = Change(0, 5, 1280, 800);
  wrong_key.display_key = "5|other";
  const std::vector<Case> cases = {
      {"current size needs no switch", Change(0, 5, 1440, 900), {}, false, {}, true, 0, start},
      {"offered size switches to the closest-scale mode", Change(0, 5, 1280, 800), {}, false, {}, true, 1,
       ScaledMode(1280, 800, 2)},
      {"a required pixel size picks the twin", Change(0, 5, 1280, 800), DisplaySize{1280, 800}, false, {}, true, 1,
       Mode(1280, 800)},
      {"current size with another required pixel size switches", Change(0, 5, 1440, 900), DisplaySize{1440, 900},
       false, {}, true, 1, Mode(1440, 900)},
      {"size not offered", Change(0, 5, 1000, 700), {}, false, {}, false, 0, start},
      {"size offered only with another pixel size", Change(0, 5, 1024, 768), DisplaySize{2048, 1536}, false, {},
       false, 0, start},
      {"key mismatch", wrong_key, {}, false, {}, false, 0, start},
      {"position beyond the list", Change(1, 5, 1280, 800), {}, false, {}, false, 0, start},
      {"negative position", Change(-1, 5, 1280, 800), {}, false, {}, false, 0, start},
      {"size out of range", Change(0, 5, 40000, 800), {}, false, {}, false, 0, start},
      {"system error", Change(0, 5, 1280, 800), {}, true, {}, false, 1, start},
      {"read back another size is switched back", Change(0, 5, 1280, 800), {}, false, Mode(1024, 768), false, 2,
       Mode(1024, 768)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayModeTable table;
    auto& display = table.Add(5, kUuid,
                              {start, Mode(1440, 900), Mode(1280, 800), ScaledMode(1280, 800, 2), Mode(1024, 768)});
    display.fail_switch = c.fail_switch;
    display.shows_after_switch = c.shows_after_switch;
    EXPECT_EQ(ApplyDisplayResolution(table, {5}, c.change, c.required), c.expected);
    EXPECT_EQ(display.set_mode_calls, c.set_mode_calls);
    if (!c.shows_after_switch) {
      EXPECT_EQ(display.current, c.shown);
    }
  }
}

TEST(DisplayModesTest, RestoreFunctionPutsTheSavedModeBack) {
  DisplayModeTable table;
  auto& display = table.Add(5, kUuid, {Mode(1920, 1080), Mode(1280, 720)});
  const DisplayResolutionChange change = Change(0, 5, 1280, 720);
  DisplayRestoreFunction restore = CaptureDisplayResolution(table, {5}, change);
  ASSERT_TRUE(restore);
  // Nothing switched yet: true without a call.
  EXPECT_TRUE(restore());
  EXPECT_EQ(display.set_mode_calls, 0);
  ASSERT_TRUE(ApplyDisplayResolution(table, {5}, change, {}));
  EXPECT_EQ(display.current, Mode(1280, 720));
  EXPECT_TRUE(restore());
  EXPECT_EQ(display.current, Mode(1920, 1080));
  // A failing system keeps it false.
  ASSERT_TRUE(ApplyDisplayResolution(table, {5}, change, {}));
  display.fail_switch = true;
  EXPECT_FALSE(restore());
  EXPECT_EQ(display.current, Mode(1280, 720));
}

TEST(DisplayModesTest, RestoreOfAReenumeratedDisplayFailsAndChangesNothing) {
  DisplayModeTable table;
  table.Add(5, kUuid, {Mode(1920, 1080), Mode(1280, 720)});
  const DisplayResolutionChange change = Change(0, 5, 1280, 720);
  DisplayRestoreFunction restore = CaptureDisplayResolution(table, {5}, change);
  ASSERT_TRUE(ApplyDisplayResolution(table, {5}, change, {}));
  // The same screen under another ID: the old one is gone.
  table.displays[12] = table.displays[5];
  table.displays.erase(5);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(restore());
  EXPECT_EQ(table.displays[12].current, Mode(1280, 720));
  EXPECT_EQ(table.displays[12].set_mode_calls, 1);
}

TEST(DisplayModesTest, CaptureNeedsAResolvedDisplayWithAMode) {
  DisplayModeTable table;
  table.Add(5, kUuid, {Mode(1920, 1080)});
  table.Add(6, kUuid, {}).current.reset();
  DisplayResolutionChange wrong_key = Change(0, 5, 800, 600);
  wrong_key.display_key = "5|x";
  EXPECT_FALSE(CaptureDisplayResolution(table, {5}, wrong_key));
  EXPECT_FALSE(CaptureDisplayResolution(table, {5}, Change(1, 5, 800, 600)));
  EXPECT_FALSE(CaptureDisplayResolution(table, {6}, Change(0, 6, 800, 600)));
  EXPECT_FALSE(CaptureDisplayResolution(table, {0}, Change(0, 0, 800, 600)));
  EXPECT_TRUE(CaptureDisplayResolution(table, {5}, Change(0, 5, 800, 600)));
}

TEST(DisplayModesTest, ModesEqualComparesSizesAndRefresh) {
  EXPECT_TRUE(DisplayModesEqual(Mode(800, 600, 60, 1), Mode(800, 600, 60, 2)));
  EXPECT_FALSE(DisplayModesEqual(Mode(800, 600, 60), Mode(800, 600, 59.94)));
  EXPECT_FALSE(DisplayModesEqual(Mode(800, 600), ScaledMode(800, 600, 2)));
  EXPECT_FALSE(DisplayModesEqual(std::nullopt, Mode(800, 600)));
}

}  // namespace
}  // namespace brennvale
