#include "platform/linux/window/x11_native_stream_cursor.h"

#include <X11/Xcursor/Xcursor.h>

#include <algorithm>
#include <cmath>

#include "platform/linux/window/x11_window_helpers.h"

namespace brennvale {

int32_t NativeCursorSide(int32_t image_side, float scale) {
  const double side = std::clamp(double(scale) * double(image_side), 1.0, 256.0);
  return int32_t(std::lround(side));
}

int32_t NativeCursorHotspot(int32_t hotspot, int32_t image_side, int32_t side) {
  if (image_side <= 0 || side <= 0) return 0;
  const double mapped = double(side) * double(hotspot) / double(image_side);
  // Pixels are whole here: "just below the size" is the last pixel.
  return std::clamp(int32_t(std::floor(mapped)), 0, side - 1);
}

X11NativeStreamCursors::X11NativeStreamCursors(Display* display) : display_(display) {}

X11NativeStreamCursors::~X11NativeStreamCursors() {
  while (!views_.empty()) RemoveNativeStreamCursor(views_.begin()->first);
  if (invisible_) XFreeCursor(display_, invisible_);
}

Window X11NativeStreamCursors::rect_window(NativeView view) const {
  auto it = views_.find(view);
  return it == views_.end() ? 0 : it->second.rect;
}

const NativeCursorCache<Cursor>* X11NativeStreamCursors::cache(NativeView view) const {
  auto it = views_.find(view);
  return it == views_.end() ? nullptr : &it->second.bitmaps;
}

Cursor X11NativeStreamCursors::InvisibleCursor() {
  if (!invisible_) {
    XcursorImage* image = XcursorImageCreate(1, 1);
    if (!image) return 0;
    image->xhot = image->yhot = 0;
    image->pixels[0] = 0;
    invisible_ = XcursorImageLoadCursor(display_, image);
    XcursorImageDestroy(image);
  }
  return invisible_;
}

Cursor X11NativeStreamCursors::MakeCursor(const CapturedCursorImage& src, int32_t w, int32_t h) {
  if (src.width <= 0 || src.height <= 0 || src.pixels.size() < size_t(src.width) * size_t(src.height) * 4) return 0;
  XcursorImage* image = XcursorImageCreate(w, h);
  if (!image) return 0;
  image->xhot = XcursorDim(NativeCursorHotspot(src.hotspot_x, src.width, w));
  image->yhot = XcursorDim(NativeCursorHotspot(src.hotspot_y, src.height, h));
  // Nearest sample of the straight RGBA picture, stored premultiplied ARGB.
  for (int32_t y = 0; y < h; ++y) {
    const size_t sy = size_t(int64_t(y) * src.height / h);
    for (int32_t x = 0; x < w; ++x) {
      const size_t sx = size_t(int64_t(x) * src.width / w);
      const uint8_t* p = &src.pixels[(sy * size_t(src.width) + sx) * 4];
      const uint32_t a = p[3];
      const auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
      image->pixels[size_t(y) * size_t(w) + size_t(x)] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
    }
  }
  const Cursor cursor = XcursorImageLoadCursor(display_, image);
  XcursorImageDestroy(image);
  if (cursor) ++cursors_made_;
  return cursor;
}

bool X11NativeStreamCursors::IsEligible(NativeView view, const ViewCursor& c) {
  return c.cursor && FocusWithin(display_, Window(view));
}

void X11NativeStreamCursors::Update(NativeView view, ViewCursor& c, Cursor cursor, const NativeCursorBounds& bounds) {
  if (cursor == c.cursor && bounds == c.bounds) return;
  c.cursor = cursor;
  c.bounds = bounds;
  const int x = int(std::lround(bounds.x));
  const int y = int(std::lround(bounds.y));
  const unsigned w = unsigned(std::max(1L, std::lround(bounds.width)));
  const unsigned h = unsigned(std::max(1L, std::lround(bounds.height)));
  if (!cursor || bounds.width <= 0 || bounds.height <= 0) {
    if (c.rect) XUnmapWindow(display_, c.rect);
    c.defined = false;
    XFlush(display_);
    return;
  }
  if (!c.rect) {
    XSetWindowAttributes attrs{};
    c.rect = XCreateWindow(display_, Window(view), x, y, w, h, 0, 0, InputOnly, CopyFromParent, 0, &attrs);
  } else {
    XMoveResizeWindow(display_, c.rect, x, y, w, h);
  }
  XMapRaised(display_, c.rect);
  FocusChanged();
}

void X11NativeStreamCursors::FocusChanged() {
  for (auto& [view, c] : views_) {
    if (!c.rect) continue;
    const bool eligible = IsEligible(view, c);
    if (eligible) {
      XDefineCursor(display_, c.rect, c.cursor);
    } else if (c.defined) {
      XUndefineCursor(display_, c.rect);
    }
    c.defined = eligible;
  }
  XFlush(display_);
}

int32_t X11NativeStreamCursors::ApplyNativeStreamCursor(NativeView view, const NativeCursorRequest& request) {
  if (view == 0) return kNativeCursorNone;
  if (request.mode == kNativeCursorNone) {
    auto it = views_.find(view);
    if (it != views_.end()) Update(view, it->second, 0, {});
    return kNativeCursorNone;
  }
  ViewCursor& c = views_[view];
  Cursor cursor = 0;
  if (request.mode == kNativeCursorHidden) {
    cursor = InvisibleCursor();
  } else if (request.image) {
    const NativeCursorKey key{request.image_id, NativeCursorSide(request.image->width, request.scale),
                              NativeCursorSide(request.image->height, request.scale)};
    if (const Cursor* hit = c.bitmaps.Find(key)) {
      cursor = *hit;
    } else if ((cursor = MakeCursor(*request.image, key.width, key.height)) != 0) {
      c.bitmaps.Insert(key, cursor, [this](Cursor dropped) { XFreeCursor(display_, dropped); });
    }
  }
  Update(view, c, cursor, request.bounds);
  return cursor ? request.mode : kNativeCursorNone;
}

void X11NativeStreamCursors::RemoveNativeStreamCursor(NativeView view) {
  auto it = views_.find(view);
  if (it == views_.end()) return;
  ViewCursor& c = it->second;
  if (c.rect) XDestroyWindow(display_, c.rect);
  for (auto& e : c.bitmaps.entries) XFreeCursor(display_, e.cursor);
  views_.erase(it);
  XFlush(display_);
}

}  // namespace brennvale
