// The native stream cursor: its size and hotspot rules, the cache bounds,
// and the real X cursor over a window on an Xvfb the test starts, read
// back with XFixes.
// GoogleTest goes before the X headers, whose macros clash with its names.
#include <gtest/gtest.h>

#include "platform/linux/window/x11_native_stream_cursor.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/extensions/Xfixes.h>

#include <memory>
#include <string>

#include "testing/desktop_services.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

TEST(NativeCursorSizeTest, ScaledWithinBoundsAndHotspotInside) {
  const struct {
    int32_t side;
    float scale;
    int32_t want;
  } sides[] = {{32, 2.5f, 80}, {32, 10, 256}, {32, 0.01f, 1}, {3, 0.5f, 2}, {5, 0.5f, 3}, {32, 1, 32}};
  for (const auto& r : sides) EXPECT_EQ(NativeCursorSide(r.side, r.scale), r.want) << r.side << "x" << r.scale;
  EXPECT_EQ(NativeCursorHotspot(32, 32, 32), 31);
  EXPECT_EQ(NativeCursorHotspot(32, 32, 80), 79);
  EXPECT_EQ(NativeCursorHotspot(16, 32, 80), 40);
  EXPECT_EQ(NativeCursorHotspot(-3, 32, 80), 0);
}

TEST(NativeCursorCacheTest, FourSizesPerImageAndSixtyFourInAll) {
  NativeCursorCache<int> cache;
  std::vector<int> dropped;
  const auto drop = [&](int c) { dropped.push_back(c); };
  for (int size = 1; size <= 4; ++size) cache.Insert({7, size, size}, size, drop);
  // Switching back to an earlier size is a hit.
  ASSERT_NE(cache.Find({7, 1, 1}), nullptr);
  EXPECT_TRUE(dropped.empty());
  // A fifth size drops the least recently used of the earlier four (size 2).
  cache.Insert({7, 5, 5}, 5, drop);
  EXPECT_EQ(dropped, std::vector<int>{2});
  EXPECT_EQ(cache.Find({7, 2, 2}), nullptr);
  dropped.clear();
  for (int id = 100; id < 160; ++id) cache.Insert({uint64_t(id), 8, 8}, id, drop);
  EXPECT_EQ(cache.entries.size(), 64u);
  EXPECT_TRUE(dropped.empty());
  cache.Insert({999, 8, 8}, 999, drop);
  EXPECT_EQ(cache.entries.size(), 64u);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(cache.entries.front().cursor, 999);
}

std::shared_ptr<CapturedCursorImage> Picture(int32_t side, uint8_t r, uint8_t g, uint8_t b) {
  auto p = std::make_shared<CapturedCursorImage>();
  p->width = p->height = side;
  p->hotspot_x = side;
  p->hotspot_y = side / 2;
  for (int i = 0; i < side * side; ++i) p->pixels.insert(p->pixels.end(), {r, g, b, 255});
  return p;
}

NativeCursorRequest ImageRequest(uint64_t id, std::shared_ptr<CapturedCursorImage> picture,
                                 NativeCursorBounds bounds, float scale = 1) {
  NativeCursorRequest request;
  request.mode = kNativeCursorImage;
  request.bounds = bounds;
  request.image_id = id;
  request.image = std::move(picture);
  request.scale = scale;
  return request;
}

class X11NativeCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(x_.Start(testing::XvfbServer::Screen(800, 600), &error)) << error;
    display_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(display_, nullptr);
    int ev = 0, err = 0;
    ASSERT_TRUE(XFixesQueryExtension(display_, &ev, &err));
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 300, 0, 0, 0);
    other_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 500, 0, 200, 200, 0, 0, 0);
    XMapWindow(display_, window_);
    XMapWindow(display_, other_);
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToNone, CurrentTime);
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 150, 150);
    XSync(display_, False);
    cursors_ = std::make_unique<X11NativeStreamCursors>(x_.display());
    ASSERT_TRUE(cursors_->Open());
  }
  void TearDown() override {
    cursors_.reset();
    if (display_) XCloseDisplay(display_);
  }
  // The size of the cursor the server shows now and its centre pixel.
  struct Shown {
    int width = 0, height = 0, xhot = 0, yhot = 0;
    unsigned long centre = 0;
  };
  Shown Current() {
    Shown s;
    if (XFixesCursorImage* image = XFixesGetCursorImage(display_)) {
      s = {image->width, image->height, image->xhot, image->yhot,
           image->pixels[size_t(image->height / 2) * image->width + image->width / 2] & 0xFFFFFFFFul};
      XFree(image);
    }
    return s;
  }
  // The name of the cursor the server shows now.
  std::string ShownName() {
    std::string name;
    if (XFixesCursorImage* image = XFixesGetCursorImage(display_)) {
      if (image->name) name = image->name;
      XFree(image);
    }
    return name;
  }
  bool ShowsName(const std::string& name) {
    return testing::WaitUntil(5s, [&] { return ShownName() == name; }, 5ms);
  }
  void MovePointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }
  bool ShowsSize(int side) {
    return testing::WaitUntil(5s, [&] { return Current().width == side; }, 5ms);
  }

  testing::XvfbServer x_;
  Display* display_ = nullptr;
  Window window_ = 0, other_ = 0;
  std::unique_ptr<X11NativeStreamCursors> cursors_;
};

TEST_F(X11NativeCursorTest, ImageHiddenAndNoneOverTheVideoRectangle) {
  const Shown standard = Current();
  NativeCursorRequest request = ImageRequest(5, Picture(32, 255, 0, 0), {100, 100, 200, 100}, 2.5f);
  EXPECT_EQ(cursors_->ApplyNativeStreamCursor(window_, request), kNativeCursorImage);
  ASSERT_TRUE(ShowsSize(80));
  Shown s = Current();
  EXPECT_EQ(s.xhot, 79);
  EXPECT_EQ(s.yhot, 40);
  EXPECT_EQ(s.centre, 0xFFFF0000ul);

  // The same request again makes nothing new.
  EXPECT_EQ(cursors_->ApplyNativeStreamCursor(window_, request), kNativeCursorImage);
  EXPECT_EQ(cursors_->cursors_made(), 1u);

  // Outside the rectangle the window's own cursor holds.
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 20, 20);
  XSync(display_, False);
  ASSERT_TRUE(ShowsSize(standard.width));
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 150, 150);
  XSync(display_, False);
  ASSERT_TRUE(ShowsSize(80));

  // An empty rectangle keeps the cursor chosen but shows it nowhere.
  request.bounds = {};
  EXPECT_EQ(cursors_->ApplyNativeStreamCursor(window_, request), kNativeCursorImage);
  ASSERT_TRUE(ShowsSize(standard.width));
  request.bounds = {100, 100, 200, 100};

  request.mode = kNativeCursorHidden;
  EXPECT_EQ(cursors_->ApplyNativeStreamCursor(window_, request), kNativeCursorHidden);
  ASSERT_TRUE(ShowsSize(1));
  EXPECT_EQ(Current().centre, 0u);

  request.mode = kNativeCursorNone;
  EXPECT_EQ(cursors_->ApplyNativeStreamCursor(window_, request), kNativeCursorNone);
  ASSERT_TRUE(ShowsSize(standard.width));
}

// The window's own client sets its cursors as a toolkit does, by name from
// the theme: one it sets while the pointer is over the rectangle gives way
// to ours at once; off the rectangle, and once removed, its last one shows.
TEST_F(X11NativeCursorTest, TheWindowsOwnCursorGivesWayOverTheRectangleAndComesBackOffIt) {
  const Cursor arrow = XcursorLibraryLoadCursor(display_, "default");
  const Cursor hand = XcursorLibraryLoadCursor(display_, "pointer");
  ASSERT_NE(arrow, 0u);
  ASSERT_NE(hand, 0u);
  XDefineCursor(display_, window_, arrow);
  XSync(display_, False);
  ASSERT_TRUE(ShowsName("default"));
  const NativeCursorRequest request = ImageRequest(4, Picture(20, 0, 0, 255), {100, 100, 200, 100});
  ASSERT_EQ(cursors_->ApplyNativeStreamCursor(window_, request), kNativeCursorImage);
  ASSERT_TRUE(ShowsSize(20));
  EXPECT_EQ(Current().centre, 0xFF0000FFul);

  XDefineCursor(display_, window_, hand);
  XSync(display_, False);
  ASSERT_TRUE(ShowsSize(20));

  MovePointer(20, 20);
  ASSERT_TRUE(ShowsName("pointer"));
  MovePointer(150, 150);
  ASSERT_TRUE(ShowsSize(20));
  // Leaving the window altogether, and coming back outside the rectangle.
  MovePointer(450, 350);
  MovePointer(30, 250);
  ASSERT_TRUE(ShowsName("pointer"));
  MovePointer(150, 150);
  ASSERT_TRUE(ShowsSize(20));
  cursors_->RemoveNativeStreamCursor(window_);
  ASSERT_TRUE(ShowsName("pointer"));
  XFreeCursor(display_, arrow);
  XFreeCursor(display_, hand);
}

TEST_F(X11NativeCursorTest, FocusElsewhereTurnsItOffAndBackOn) {
  const Shown standard = Current();
  const NativeCursorRequest request = ImageRequest(9, Picture(20, 0, 0, 255), {0, 0, 400, 300});
  ASSERT_EQ(cursors_->ApplyNativeStreamCursor(window_, request), kNativeCursorImage);
  ASSERT_TRUE(ShowsSize(20));
  XSetInputFocus(display_, other_, RevertToNone, CurrentTime);
  XSync(display_, False);
  cursors_->FocusChanged();
  ASSERT_TRUE(ShowsSize(standard.width));
  XSetInputFocus(display_, window_, RevertToNone, CurrentTime);
  XSync(display_, False);
  cursors_->FocusChanged();
  ASSERT_TRUE(ShowsSize(20));
}

// At two pixels a point the rectangle and the cursor's size are in points:
// the cursor shows over the rectangle's pixels at twice the picture's size,
// and is made again when the window comes back to one pixel a point.
TEST_F(X11NativeCursorTest, AtTwoPixelsAPointTheRectangleAndTheCursorAreInPoints) {
  const Shown standard = Current();
  NativeCursorRequest request = ImageRequest(6, Picture(32, 255, 0, 0), {50, 50, 100, 50});
  request.backing_scale = 2;  // pixels (100, 100) to (300, 200); the pointer is at (150, 150)
  ASSERT_EQ(cursors_->ApplyNativeStreamCursor(window_, request), kNativeCursorImage);
  ASSERT_TRUE(ShowsSize(64));
  const Shown s = Current();
  EXPECT_EQ(s.xhot, 63);
  EXPECT_EQ(s.yhot, 32);
  const struct {
    int x, y;
    bool ours;
  } points[] = {{80, 80, false}, {299, 199, true}, {310, 150, false}, {250, 180, true}};
  for (const auto& p : points) {
    MovePointer(p.x, p.y);
    EXPECT_TRUE(ShowsSize(p.ours ? 64 : standard.width)) << p.x << "," << p.y;
  }
  request.backing_scale = 1;
  ASSERT_EQ(cursors_->ApplyNativeStreamCursor(window_, request), kNativeCursorImage);
  MovePointer(120, 80);
  ASSERT_TRUE(ShowsSize(32));
  EXPECT_EQ(cursors_->cursors_made(), 2u);
}

TEST_F(X11NativeCursorTest, ScalesOfOneImageAreCachedAndRemoveUndoesAll) {
  const Shown standard = Current();
  NativeCursorRequest request = ImageRequest(3, Picture(32, 0, 255, 0), {0, 0, 400, 300});
  for (float scale : {1.0f, 2.0f, 1.0f, 2.0f}) {
    request.scale = scale;
    ASSERT_EQ(cursors_->ApplyNativeStreamCursor(window_, request), kNativeCursorImage);
    ASSERT_TRUE(ShowsSize(int(32 * scale)));
  }
  EXPECT_EQ(cursors_->cursors_made(), 2u);
  ASSERT_NE(cursors_->cache(window_), nullptr);
  EXPECT_EQ(cursors_->cache(window_)->entries.size(), 2u);
  cursors_->RemoveNativeStreamCursor(window_);
  EXPECT_EQ(cursors_->cache(window_), nullptr);
  ASSERT_TRUE(ShowsSize(standard.width));
}

}  // namespace
}  // namespace brennvale
