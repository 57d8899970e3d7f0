// The RandR display modes against a started Xvfb: the catalogue it offers,
// a real screen-size change seen by xrandr, and the restore that brings the
// output back.

#include "platform/linux/display_modes/randr_display_modes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "testing/desktop_services.h"
#include "testing/wait_until.h"
#include "tests/program/testing/x_request_recorder.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

TEST(RandrDisplayModesTest, VirtualScreenSizesFitTheScreenLimits) {
  struct Case {
    DisplaySize minimum, maximum, native;
    std::vector<DisplaySize> expected;
  };
  const std::vector<Case> cases = {
      {{1, 1}, {1280, 720}, {1280, 720}, {{640, 480}, {800, 600}, {1280, 720}}},
      {{800, 600}, {1024, 768}, {1000, 700}, {{800, 600}, {1024, 768}, {1000, 700}}},
      {{1, 1}, {600, 400}, {600, 400}, {{600, 400}}},
  };
  for (const Case& c : cases) EXPECT_EQ(VirtualScreenSizes(c.minimum, c.maximum, c.native), c.expected);
}

// Uppercase hexadecimal in groups of 8-4-4-4-12.
bool UuidShaped(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TEST(RandrDisplayModesTest, DisplayUuidIsStableAndShapedLikeAUuid) {
  EXPECT_TRUE(UuidShaped(DisplayUuidOf(1))) << DisplayUuidOf(1);
  EXPECT_TRUE(UuidShaped(DisplayUuidOf(0xFFFFFFFFu))) << DisplayUuidOf(0xFFFFFFFFu);
  EXPECT_FALSE(UuidShaped("0F6C2A8E-1B3D-4E5F-8A9B-C0D1E2F3A4b5"));
  EXPECT_EQ(DisplayUuidOf(77), DisplayUuidOf(77));
  EXPECT_NE(DisplayUuidOf(77), DisplayUuidOf(78));
}

class RandrXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::XvfbServer::Options options;
    options.width = 1920;
    options.height = 1080;
    std::string error;
    ASSERT_TRUE(server_.Start(options, &error)) << error;
    modes_ = RandrDisplayModes::Open(server_.display());
    ASSERT_TRUE(modes_);
  }

  // What xrandr reports: "current W x H" of the screen and the output line.
  std::string Xrandr() {
    std::string output;
    EXPECT_EQ(testing::RunCommand({"xrandr", "-display", server_.display()}, &output), 0);
    return output;
  }
  static bool Shows(const std::string& xrandr, const std::string& text) {
    return xrandr.find(text) != std::string::npos;
  }

  testing::XvfbServer server_;
  std::unique_ptr<RandrDisplayModes> modes_;
};

TEST_F(RandrXvfbTest, TheCatalogueOffersScreenSizesUpToTheOutputsOwn) {
  const std::vector<uint32_t> displays = modes_->Displays();
  ASSERT_EQ(displays.size(), 1u);
  const std::vector<DisplayResolutionEntry> entries = BuildDisplayResolutionEntries(*modes_, displays);
  ASSERT_EQ(entries.size(), 1u);
  const DisplayResolutionEntry& entry = entries[0];
  EXPECT_EQ(entry.display_id, 0);
  EXPECT_EQ(entry.display_key, std::to_string(displays[0]) + "|" + DisplayUuidOf(displays[0]));
  EXPECT_EQ(entry.width, 1920);
  EXPECT_EQ(entry.height, 1080);
  EXPECT_TRUE(entry.has_pixel_size);
  ASSERT_FALSE(entry.modes.empty());
  EXPECT_EQ(entry.modes.front(), (DisplaySize{1920, 1080}));
  EXPECT_EQ(entry.modes.back(), (DisplaySize{640, 480}));
  EXPECT_NE(std::find(entry.modes.begin(), entry.modes.end(), DisplaySize{1280, 720}), entry.modes.end());
}

TEST_F(RandrXvfbTest, ScreenSizeChangesForRealAndIsRestored) {
  const std::vector<uint32_t> displays = modes_->Displays();
  ASSERT_EQ(displays.size(), 1u);
  DisplayResolutionChange change;
  change.display_key = std::to_string(displays[0]) + "|" + DisplayUuidOf(displays[0]);
  change.width = 1280;
  change.height = 720;
  std::unique_lock lock(DisplayModeMutex());
  DisplayRestoreFunction restore = CaptureDisplayResolution(*modes_, displays, change);
  ASSERT_TRUE(restore);

  ASSERT_TRUE(ApplyDisplayResolution(*modes_, displays, change, std::nullopt));
  EXPECT_TRUE(Shows(Xrandr(), "current 1280 x 720")) << Xrandr();
  // The output is off: a monitor stands in for it, listed under an ID of its
  // own, while the display's old ID still finds it.
  const std::vector<uint32_t> resized = modes_->Displays();
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_NE(resized, displays);
  for (const std::vector<uint32_t>& list : {displays, resized}) {
    std::vector<DisplayResolutionEntry> entries = BuildDisplayResolutionEntries(*modes_, list);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].width, 1280);
    EXPECT_EQ(entries[0].height, 720);
  }
  EXPECT_EQ(BuildDisplayResolutionEntries(*modes_, displays)[0].display_key, change.display_key);

  change.width = 1024;
  change.height = 768;
  ASSERT_TRUE(ApplyDisplayResolution(*modes_, displays, change, std::nullopt));
  EXPECT_TRUE(Shows(Xrandr(), "current 1024 x 768")) << Xrandr();
  change.width = 1000;
  change.height = 700;
  EXPECT_FALSE(ApplyDisplayResolution(*modes_, displays, change, std::nullopt));
  EXPECT_TRUE(Shows(Xrandr(), "current 1024 x 768"));

  ASSERT_TRUE(restore());
  const std::string restored = Xrandr();
  EXPECT_TRUE(Shows(restored, "current 1920 x 1080")) << restored;
  EXPECT_TRUE(Shows(restored, "screen connected 1920x1080+0+0")) << restored;
  EXPECT_EQ(modes_->Displays(), displays);
  // Nothing left to do a second time.
  EXPECT_TRUE(restore());
}

// The catalogue asks for each display several times every few seconds: the
// server is asked again only after it reported a change of the screens,
// also one another client made.
TEST_F(RandrXvfbTest, TheCatalogueAsksTheServerAgainOnlyAfterTheScreensChanged) {
  const std::vector<uint32_t> displays = modes_->Displays();
  ASSERT_EQ(displays.size(), 1u);
  const auto mode_count = [&] {
    const std::vector<DisplayResolutionEntry> entries = BuildDisplayResolutionEntries(*modes_, displays);
    return entries.size() == 1 ? entries[0].modes.size() : 0u;
  };
  const size_t sizes = mode_count();
  ASSERT_GT(sizes, 1u);

  std::unique_ptr<Display, int (*)(Display*)> own(XOpenDisplay(server_.display().c_str()), XCloseDisplay);
  ASSERT_TRUE(own);
  testing::XRequestRecorder recorder;
  ASSERT_EQ(recorder.Open(server_.display().c_str()), "");
  // Everything the server took before a marker of the test's connection.
  const auto until_marker = [&] { return recorder.UntilMarker(own.get()); };
  const auto catalogue_requests = [&] { return recorder.TotalExcept(own.get()); };
  ASSERT_TRUE(until_marker());
  recorder.Clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mode_count(), sizes);
  ASSERT_TRUE(until_marker());
  EXPECT_EQ(catalogue_requests(), 0) << recorder.Describe();

  // A second monitor on the screen: it is no longer a virtual screen of one
  // output, and only the output's own mode is offered.
  ASSERT_EQ(testing::RunCommand({"xrandr", "-display", server_.display(), "--setmonitor", "second",
                                 "800/200x600/150+0+0", "none"}),
            0);
  EXPECT_TRUE(testing::WaitUntil(5s, [&] { return mode_count() == 1; }, 10ms)) << mode_count();
  ASSERT_EQ(testing::RunCommand({"xrandr", "-display", server_.display(), "--delmonitor", "second"}), 0);
  EXPECT_TRUE(testing::WaitUntil(5s, [&] { return mode_count() == sizes; }, 10ms)) << mode_count();
}

}  // namespace
}  // namespace brennvale
