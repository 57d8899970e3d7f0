// The local cursor reading: placing the pointer on the displays, the
// picture's conversion and cache, and the real XFixes cursor of a window
// on an Xvfb the test starts.

#include "platform/linux/cursor/x11_cursor_sampler.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/cursor/testing/x11_cursor_window.h"
#include "testing/desktop_services.h"
#include "testing/wait_until.h"
#include "tests/program/testing/x_request_recorder.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

const std::vector<HostDisplay> kDisplays = {{"left", 0, 0, 1000, 500}, {"right", 1000, 0, 1600, 400}};

TEST(LocateCursorOnDisplayTest, PlacesThePointerOnTheDisplayContainingIt) {
  struct Case {
    const char* name;
    int32_t preferred;
    double x, y;
    bool valid;
    int32_t display;
    float nx, ny;
  };
  const std::vector<Case> cases = {
      {"first display", 0, 250, 125, true, 0, 0.25f, 0.25f},
      {"second display, preferred first", 0, 1300, 200, true, 1, 0.5f, 0.5f},
      {"preferred out of range", 7, 500, 0, true, 0, 0.5f, 0.0f},
      {"right edge belongs to the next", -1, 1000, 100, true, 1, 0.0f, 0.25f},
      {"below the second display", 1, 1300, 450, false, -1, 0.5f, 0.5f},
      {"outside all", 0, -1, -1, false, -1, 0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorStatePayload state;
    state.visual_offset_y = 3;
    EXPECT_EQ(LocateCursorOnDisplay(kDisplays, c.preferred, state, c.x, c.y), c.valid);
    EXPECT_EQ(state.position_valid, c.valid);
    EXPECT_TRUE(state.position_update);
    EXPECT_EQ(state.display_id, c.display);
    EXPECT_FLOAT_EQ(state.x, c.nx);
    EXPECT_FLOAT_EQ(state.y, c.ny);
    EXPECT_EQ(state.visual_offset_y, 0);
  }
}

X11CursorPicture Picture(uint32_t size, const std::string& name, uint32_t pixel) {
  X11CursorPicture picture;
  picture.width = picture.height = size;
  picture.hot_x = 2;
  picture.hot_y = 40;
  picture.name = name;
  picture.argb.assign(static_cast<size_t>(size) * size, pixel);
  return picture;
}

TEST(SampleCursorPictureTest, ShapesHiddenCursorsAndTheArrowOffset) {
  struct Case {
    const char* name;
    X11CursorPicture picture;
    bool visible;
    uint8_t shape;
    bool image;
  };
  const std::vector<Case> cases = {
      {"unnamed custom cursor", Picture(8, "", 0xff102030), true, 0, true},
      {"pointing hand", Picture(8, "hand2", 0xff102030), true, 3, true},
      {"text beam", Picture(8, "xterm", 0xff102030), true, 7, true},
      {"transparent picture", Picture(8, "left_ptr", 0x00000000), false, 1, false},
      {"too large to send", Picture(257, "", 0xff102030), true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalCursorCache cache;
    CursorStatePayload state;
    std::shared_ptr<const CursorImage> image;
    SampleCursorPicture(cache, &c.picture, std::pair<double, double>(500, 250), kDisplays, 0, state, &image);
    EXPECT_EQ(state.visible, c.visible);
    EXPECT_EQ(state.shape, c.shape);
    EXPECT_EQ(image != nullptr, c.image);
    EXPECT_TRUE(state.position_valid);
    // The arrow sits a little higher than its picture on a controller.
    EXPECT_FLOAT_EQ(state.visual_offset_y, c.visible && c.shape == 0 ? -1.6f / 500 : 0.0f);
  }
  LocalCursorCache cache;
  CursorStatePayload state;
  std::shared_ptr<const CursorImage> image;
  SampleCursorPicture(cache, nullptr, std::nullopt, kDisplays, 0, state, &image);
  EXPECT_FALSE(state.visible);
  EXPECT_EQ(state.shape, 1);
  EXPECT_FALSE(state.position_valid);
  EXPECT_EQ(image, nullptr);
}

// While the privacy screen hides the local cursor, no picture or a blank one
// is the arrow for the controller, not a hidden cursor.
TEST(SampleCursorPictureTest, BlankCursorUnderThePrivacyScreenIsTheArrow) {
  const X11CursorPicture blank = Picture(8, "left_ptr", 0);
  const X11CursorPicture* pictures[] = {nullptr, &blank};
  for (const X11CursorPicture* picture : pictures) {
    for (const bool privacy : {true, false}) {
      SCOPED_TRACE(std::string(picture ? "blank picture" : "no picture") + (privacy ? ", privacy" : ""));
      LocalCursorCache cache;
      CursorStatePayload state;
      std::shared_ptr<const CursorImage> image;
      SampleCursorPicture(cache, picture, std::pair<double, double>(500, 250), kDisplays, 0, state, &image, privacy);
      EXPECT_EQ(state.visible, privacy);
      EXPECT_EQ(state.shape, privacy ? 0 : 1);
      EXPECT_EQ(image, nullptr);
      EXPECT_TRUE(state.position_valid);
      EXPECT_FLOAT_EQ(state.visual_offset_y, privacy ? -1.6f / 500 : 0.0f);
    }
  }
}

TEST(SampleCursorPictureTest, UnpremultipliesAndHandsOutTheSameImageWhileUnchanged) {
  X11CursorPicture picture = Picture(2, "", 0x80402000);
  picture.argb[1] = 0;
  LocalCursorCache cache;
  CursorStatePayload state;
  std::shared_ptr<const CursorImage> first;
  SampleCursorPicture(cache, &picture, std::nullopt, kDisplays, 0, state, &first);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hotspot_x, 2);
  EXPECT_EQ(first->hotspot_y, 2);  // clamped to the height
  EXPECT_FLOAT_EQ(first->scale_factor, 1.0f);
  const std::vector<uint8_t> expected_first = {128, 64, 0, 128};
  EXPECT_EQ(std::vector<uint8_t>(first->pixels.begin(), first->pixels.begin() + 4), expected_first);
  EXPECT_EQ(std::vector<uint8_t>(first->pixels.begin() + 4, first->pixels.begin() + 8), std::vector<uint8_t>(4, 0));

  std::shared_ptr<const CursorImage> again;
  SampleCursorPicture(cache, &picture, std::nullopt, kDisplays, 0, state, &again);
  EXPECT_EQ(again, first);
  picture.hot_x = 1;
  std::shared_ptr<const CursorImage> moved;
  SampleCursorPicture(cache, &picture, std::nullopt, kDisplays, 0, state, &moved);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved, first);
  EXPECT_EQ(moved->hotspot_x, 1);
}

// The server's cursor over a window of the test's own, as the host reads it.
TEST(X11CursorSamplerTest, ReadsTheWindowsCursorAndThePointer) {
  testing::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.Start(testing::XvfbServer::Screen(800, 600), &error)) << error;
  auto owned_window = std::make_unique<testing::X11CursorWindow>();
  testing::X11CursorWindow& window = *owned_window;
  ASSERT_TRUE(window.Start(server.display(), 100, 100, 300, 200));
  ASSERT_TRUE(window.SetCursor(24, 3, 5, "hand2"));
  window.MovePointer(250, 200);

  const std::vector<HostDisplay> screen = {{"screen", 0, 0, 800, 600}};
  X11CursorSampler sampler(server.display());
  CursorStatePayload state;
  std::shared_ptr<const CursorImage> image;
  const auto reads = [&](uint8_t shape) {
    return ::brennvale::testing::WaitUntil(
        5s, [&] { return sampler.SampleLocalCursor(screen, 0, state, &image) && state.shape == shape; }, 20ms);
  };
  ASSERT_TRUE(reads(3));
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.position_valid);
  EXPECT_FLOAT_EQ(state.x, 250.0f / 800);
  EXPECT_FLOAT_EQ(state.y, 200.0f / 600);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 24u);
  EXPECT_EQ(image->height, 24u);
  EXPECT_EQ(image->hotspot_x, 3);
  EXPECT_EQ(image->hotspot_y, 5);
  // Left half red (the foreground), right half blue, all opaque.
  const std::vector<uint8_t> red = {255, 0, 0, 255};
  const std::vector<uint8_t> blue = {0, 0, 255, 255};
  EXPECT_EQ(std::vector<uint8_t>(image->pixels.begin(), image->pixels.begin() + 4), red);
  EXPECT_EQ(std::vector<uint8_t>(image->pixels.begin() + 23 * 4, image->pixels.begin() + 24 * 4), blue);

  // An unchanged cursor is the same picture; a hidden one has none.
  std::shared_ptr<const CursorImage> first = image;
  ASSERT_TRUE(sampler.SampleLocalCursor(screen, 0, state, &image));
  EXPECT_EQ(image, first);
  ASSERT_TRUE(window.SetHiddenCursor());
  ASSERT_TRUE(reads(1));
  EXPECT_FALSE(state.visible);
  EXPECT_EQ(image, nullptr);

  // Off the window the root's cursor is back, and the position follows.
  window.MovePointer(700, 30);
  ASSERT_TRUE(::brennvale::testing::WaitUntil(
      5s, [&] { return sampler.SampleLocalCursor(screen, 0, state, &image) && state.visible; }, 20ms));
  EXPECT_FLOAT_EQ(state.x, 700.0f / 800);
  EXPECT_FLOAT_EQ(state.y, 30.0f / 600);

  owned_window.reset();
  server.Stop();
  EXPECT_FALSE(sampler.SampleLocalCursor(screen, 0, state, &image));
}

// A still cursor is read from what the sampler kept, asking the server
// nothing; a device's motion and a new picture are each read at the next
// sample, once the server has told of them.
TEST(X11CursorSamplerTest, AStillCursorAsksTheServerNothingAndANoticeIsReadAtOnce) {
  testing::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.Start(testing::XvfbServer::Screen(800, 600), &error)) << error;
  testing::X11CursorWindow window;
  ASSERT_TRUE(window.Start(server.display(), 100, 100, 300, 200));
  ASSERT_TRUE(window.SetCursor(24, 3, 5, "hand2"));
  window.MovePointer(250, 200);
  std::unique_ptr<Display, int (*)(Display*)> own(XOpenDisplay(server.display().c_str()), XCloseDisplay);
  ASSERT_TRUE(own);
  testing::XRequestRecorder recorder;
  ASSERT_EQ(recorder.Open(server.display().c_str()), "");
  // Everything the server took before a marker of the test's connection.
  const auto until_marker = [&] { return recorder.UntilMarker(own.get()); };
  const auto sampler_requests = [&] { return recorder.TotalExcept(own.get()); };

  const std::vector<HostDisplay> screen = {{"screen", 0, 0, 800, 600}};
  // No warp in this test: only the notices make the sampler ask again.
  X11CursorSampler sampler(server.display(), std::chrono::hours(1));
  CursorStatePayload state;
  std::shared_ptr<const CursorImage> image;
  ASSERT_TRUE(::brennvale::testing::WaitUntil(
      5s, [&] { return sampler.SampleLocalCursor(screen, 0, state, &image) && state.shape == 3; }, 20ms));
  ASSERT_TRUE(until_marker());
  recorder.Clear();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sampler.SampleLocalCursor(screen, 0, state, &image));
  ASSERT_TRUE(until_marker());
  EXPECT_EQ(sampler_requests(), 0) << recorder.Describe();
  EXPECT_EQ(state.shape, 3);
  EXPECT_FLOAT_EQ(state.x, 250.0f / 800);

  // A device moves the pointer within the window: its position is read, the
  // picture is kept. The sync's reply comes after the notice went out.
  XTestFakeMotionEvent(own.get(), -1, 300, 150, CurrentTime);
  XSync(own.get(), False);
  recorder.Clear();
  ASSERT_TRUE(sampler.SampleLocalCursor(screen, 0, state, &image));
  EXPECT_FLOAT_EQ(state.x, 300.0f / 800);
  EXPECT_FLOAT_EQ(state.y, 150.0f / 600);
  ASSERT_TRUE(until_marker());
  EXPECT_EQ(sampler_requests(), 1) << recorder.Describe();

  // A new picture is read on its notice.
  ASSERT_TRUE(window.SetHiddenCursor());
  ASSERT_TRUE(::brennvale::testing::WaitUntil(
      5s, [&] { return sampler.SampleLocalCursor(screen, 0, state, &image) && !state.visible; }, 20ms));
  EXPECT_EQ(image, nullptr);
}

}  // namespace
}  // namespace brennvale
