/*
 * Puts a cursor of its own on a view's window and gives the toolkit's back, deciding anew on each
 * request, pointer event, cursor report and focus change. A request passes through
 * ApplyNativeStreamCursor, which picks or makes the cursor, to Update, Refresh and Follow; Follow
 * alone puts ours on a window. The watcher thread feeds the same Follow through HandleEvents. One
 * mutex covers the X connection and the view records, and the private helpers expect it held.
 * Calls that wait for a server reply can queue events inside Xlib, so the public calls that make
 * them end with HandleEvents. Open has to succeed before the others do anything.
 */
#include "platform/linux/window/x11_native_stream_cursor.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/window/x11_window_helpers.h"

namespace brennvale {

int32_t NativeCursorSide(int32_t image_side, float scale) {
  // Computed in double and clamped before rounding: 32 at 2.5 gives 80, 32 at 10 gives 320 and is
  // cut to 256.
  const double side = std::clamp(double(scale) * double(image_side), 1.0, 256.0);
  return int32_t(std::lround(side));
}

int32_t NativeCursorHotspot(int32_t hotspot, int32_t image_side, int32_t side) {
  if (image_side <= 0 || side <= 0) return 0;
  // A hotspot may lie on the picture's far edge: 32 of 32 mapped to side 80 gives 80, which the
  // clamp turns into 79. A negative one becomes 0.
  const double mapped = double(side) * double(hotspot) / double(image_side);
  // Pixels are whole here: "just below the size" is the last pixel.
  return std::clamp(int32_t(std::floor(mapped)), 0, side - 1);
}

namespace {

// The name our cursors carry, so that the server's reports of the cursor it
// shows tell ours from the toolkit's.
constexpr char kOwnCursorName[] = "brennvale-stream-cursor";

bool Inside(const NativeCursorBounds& b, double x, double y) {
  // The right and bottom edges are outside, so an empty rectangle contains no point. Summing as
  // double keeps a large x plus width from overflowing int32.
  return x >= b.x && y >= b.y && x < double(b.x) + b.width && y < double(b.y) + b.height;
}

}  // namespace

X11NativeStreamCursors::X11NativeStreamCursors(std::string display_name) : display_name_(std::move(display_name)) {}

X11NativeStreamCursors::~X11NativeStreamCursors() {
  // The join comes before the mutex is taken: Watch needs that mutex to finish its pass, so
  // joining under it would deadlock. stop_ is set before the byte is written, so the woken thread
  // sees it. Without a successful Open there is no thread to join.
  if (watcher_.joinable()) {
    stop_ = true;
    const char wake = 1;
    [[maybe_unused]] const ssize_t written = write(wake_[1], &wake, 1);
    watcher_.join();
  }
  {
    std::lock_guard lock(mutex_);
    while (!views_.empty()) Remove(views_.begin()->first);
    if (Live()) {
      if (invisible_) XFreeCursor(display_, invisible_);
      for (const auto& [name, cursor] : toolkit_cursors_) {
        if (cursor) XFreeCursor(display_, cursor);
      }
      XFlush(display_);
    }
  }
  // Closed only after the join, since the thread polls and reads the pipe.
  for (const int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

bool X11NativeStreamCursors::Live() const { return display_ && connection_->alive(); }

bool X11NativeStreamCursors::Open() {
  std::lock_guard lock(mutex_);
  if (display_) return true;
  // Kept in a local until every check has passed, so a failed Open leaves display_ null and can be
  // tried again.
  std::unique_ptr<X11Connection> connection = X11Connection::Open(display_name_);
  if (!connection) return false;
  Display* d = connection->display();
  int event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(d, "XInputExtension", &input_opcode_, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success || !XFixesQueryExtension(d, &fixes_event_, &error)) {
    return false;
  }
  major = minor = 0;
  if (!XFixesQueryVersion(d, &major, &minor) || major < 2) return false;
  // The last step that can fail, so no failed Open leaves pipe ends behind. Non-blocking, because
  // Watch reads until the pipe is empty.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  own_name_ = XInternAtom(d, kOwnCursorName, False);
  // Reports of every change of the cursor the server shows.
  XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
  // The selection would otherwise sit in Xlib's output buffer while the thread waits for events it
  // brings.
  XFlush(d);
  connection_ = std::move(connection);
  display_ = d;
  // The descriptor is passed by value, so the thread can poll without the lock that guards
  // display_.
  watcher_ = std::thread([this, fd = ConnectionNumber(d)] { Watch(fd); });
  return true;
}

const NativeCursorCache<Cursor>* X11NativeStreamCursors::cache(NativeView view) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  return it == views_.end() ? nullptr : &it->second.bitmaps;
}

uint64_t X11NativeStreamCursors::cursors_made() const {
  std::lock_guard lock(mutex_);
  return cursors_made_;
}

Cursor X11NativeStreamCursors::InvisibleCursor() {
  // One cursor serves all views. A failed attempt leaves 0, so the next call tries again.
  if (!invisible_) {
    XcursorImage* image = XcursorImageCreate(1, 1);
    if (!image) return 0;
    image->xhot = image->yhot = 0;
    image->pixels[0] = 0;
    invisible_ = XcursorImageLoadCursor(display_, image);
    XcursorImageDestroy(image);
    // Named like the picture cursors, so that HandleEvents doesn't take it for one the toolkit
    // set.
    if (invisible_) XFixesSetCursorName(display_, invisible_, kOwnCursorName);
  }
  return invisible_;
}

Cursor X11NativeStreamCursors::MakeCursor(const CapturedCursorImage& src, int32_t points_w, int32_t points_h,
                                          float scale) {
  // Four bytes a pixel: a buffer shorter than the stated size is refused here, because the
  // sampling loop indexes it unchecked.
  if (src.width <= 0 || src.height <= 0 || src.pixels.size() < size_t(src.width) * size_t(src.height) * 4) return 0;
  // X cursors are made of pixels; 1024 is past any pointer a screen shows.
  const auto pixels = [scale](int32_t points) {
    return int32_t(std::lround(std::clamp(double(points) * double(scale), 1.0, 1024.0)));
  };
  const int32_t w = pixels(points_w), h = pixels(points_h);
  XcursorImage* image = XcursorImageCreate(w, h);
  if (!image) return 0;
  image->xhot = XcursorDim(NativeCursorHotspot(src.hotspot_x, src.width, w));
  image->yhot = XcursorDim(NativeCursorHotspot(src.hotspot_y, src.height, h));
  // Nearest sample of the straight RGBA picture, stored premultiplied ARGB.
  for (int32_t y = 0; y < h; ++y) {
    // Rounding down keeps the sample inside the picture: from 32 rows to 80, row 79 reads 79 * 32
    // / 80 = 31. The 64-bit product cannot overflow.
    const size_t sy = size_t(int64_t(y) * src.height / h);
    for (int32_t x = 0; x < w; ++x) {
      const size_t sx = size_t(int64_t(x) * src.width / w);
      const uint8_t* p = &src.pixels[(sy * size_t(src.width) + sx) * 4];
      const uint32_t a = p[3];
      // Rounded to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100.
      const auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
      image->pixels[size_t(y) * size_t(w) + size_t(x)] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
    }
  }
  const Cursor cursor = XcursorImageLoadCursor(display_, image);
  XcursorImageDestroy(image);
  if (cursor) {
    XFixesSetCursorName(display_, cursor, kOwnCursorName);
    ++cursors_made_;
  }
  return cursor;
}

Cursor X11NativeStreamCursors::ToolkitCursor(const std::string& name) {
  if (name.empty()) return 0;
  auto it = toolkit_cursors_.find(name);
  // The toolkit loads its cursors by name from the theme as well.
  if (it == toolkit_cursors_.end()) {
    // A failed load is stored as 0 too, so a name the theme lacks isn't looked up again.
    it = toolkit_cursors_.emplace(name, XcursorLibraryLoadCursor(display_, name.c_str())).first;
  }
  return it->second;
}

void X11NativeStreamCursors::PutToolkitCursorBack(NativeView view, ViewCursor& c) {
  // With none of ours on the window the toolkit's cursor is already there, and defining one would
  // override its choice.
  if (!c.shown) return;
  c.shown = 0;
  // An unnamed cursor cannot be made again: the window then shows its
  // parent's.
  if (const Cursor toolkit = ToolkitCursor(c.toolkit_cursor)) {
    XDefineCursor(display_, Window(view), toolkit);
  } else {
    XUndefineCursor(display_, Window(view));
  }
}

void X11NativeStreamCursors::Follow(NativeView view, ViewCursor& c, bool in_view, double x, double y) {
  // The position is in pixels and the bounds in points: at scale 2, pixel 299 is point 149.5,
  // inside a rectangle from 50 with width 100, while pixel 310 is 155 and outside.
  const bool wanted = c.cursor && c.focused && in_view && Inside(c.bounds, x / c.scale, y / c.scale);
  if (!wanted) {
    PutToolkitCursorBack(view, c);
    return;
  }
  // Motion inside the rectangle ends here, without a request to the server.
  if (c.shown == c.cursor) return;
  // Only the change from the toolkit's cursor to ours reads the name. Going from one of ours to
  // another keeps the name already noted.
  if (!c.shown) {
    // The pointer is over the view: the cursor shown now is the toolkit's.
    if (XFixesCursorImage* image = XFixesGetCursorImage(display_)) {
      // An image under our own name tells nothing about the toolkit's cursor, so the earlier name
      // stays.
      if (image->atom != own_name_) c.toolkit_cursor = image->name ? image->name : "";
      XFree(image);
    }
  }
  XDefineCursor(display_, Window(view), c.cursor);
  c.shown = c.cursor;
}

void X11NativeStreamCursors::Refresh(NativeView view, ViewCursor& c) {
  c.focused = FocusWithin(display_, Window(view));
  Window root = 0, child = 0;
  int rx = 0, ry = 0, x = 0, y = 0;
  unsigned int mask = 0;
  XWindowAttributes a;
  bool in_view = false;
  // The first query finds the top-level window under the pointer. Coordinates relative to the view
  // alone would also look inside when another window covers it. The second query gives the
  // position within the view.
  if (XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &x, &y, &mask) && child &&
      child == TopLevelOf(display_, Window(view)) &&
      XQueryPointer(display_, Window(view), &root, &child, &rx, &ry, &x, &y, &mask) &&
      XGetWindowAttributes(display_, Window(view), &a)) {
    in_view = x >= 0 && y >= 0 && x < a.width && y < a.height;
  }
  // A pointer already resting over the view sends no Enter event, so the view is noted here for
  // HandleEvents to find when the toolkit changes the cursor.
  if (in_view) pointer_view_ = view;
  Follow(view, c, in_view, x, y);
}

void X11NativeStreamCursors::Update(NativeView view, ViewCursor& c, Cursor cursor, const NativeCursorBounds& bounds,
                                    float scale) {
  // Repeating a request costs no round trip to the server.
  if (cursor == c.cursor && bounds == c.bounds && scale == c.scale) return;
  c.cursor = cursor;
  c.bounds = bounds;
  c.scale = scale;
  // An empty rectangle holds no pointer: Follow puts the toolkit's back.
  if (!cursor) {
    PutToolkitCursorBack(view, c);
    return;
  }
  // The new values are stored first, because Follow decides from them.
  Refresh(view, c);
}

void X11NativeStreamCursors::FocusChanged() {
  std::lock_guard lock(mutex_);
  if (!Live()) return;
  for (auto& [view, c] : views_) Refresh(view, c);
  // Refresh waits for replies, which may have queued events that the thread's poll() won't report.
  HandleEvents();
}

void X11NativeStreamCursors::HandleEvents() {
  bool focus_moved = false;
  // A reply waited for, or a flush that had to wait, takes in the events
  // that came with it, where the watch's poll() cannot see them: the pass
  // ends only once XPending, which flushes and takes in what is there,
  // finds nothing left.
  while (Live()) {
    if (XPending(display_) == 0) {
      // Focus events only raise a flag, and the views are refreshed once the queue is empty: a
      // FocusOut and FocusIn together cost one refresh. The loop then goes round again, since
      // Refresh may have queued more.
      if (!focus_moved) break;
      focus_moved = false;
      for (auto& [view, c] : views_) Refresh(view, c);
      continue;
    }
    XEvent e;
    XNextEvent(display_, &e);
    if (e.type == fixes_event_ + XFixesCursorNotify) {
      const auto& shown = reinterpret_cast<const XFixesCursorNotifyEvent&>(e);
      const auto it = views_.find(pointer_view_);
      // Setting our cursor is reported as well; acting on that report would set it again without
      // end. With none of ours shown there is nothing to restore.
      if (shown.cursor_name == own_name_ || it == views_.end() || !it->second.shown) continue;
      // The toolkit set a cursor of its own over ours.
      ViewCursor& c = it->second;
      char* name = shown.cursor_name ? XGetAtomName(display_, shown.cursor_name) : nullptr;
      c.toolkit_cursor = name ? name : "";
      if (name) XFree(name);
      // Cleared so that Follow defines ours again instead of returning early. If the pointer is
      // off the rectangle, the toolkit's new cursor simply stays.
      c.shown = 0;
      Refresh(it->first, c);
      continue;
    }
    if (e.type == FocusIn || e.type == FocusOut) {
      focus_moved = true;
      continue;
    }
    // XGetEventData is tested last, so each cookie that gets past this line has data to free.
    if (e.type != GenericEvent || e.xcookie.extension != input_opcode_ || !XGetEventData(display_, &e.xcookie)) {
      continue;
    }
    Window window = 0;
    double x = 0, y = 0;
    bool in_view = true;
    if (e.xcookie.evtype == XI_Motion) {
      const auto* motion = static_cast<const XIDeviceEvent*>(e.xcookie.data);
      window = motion->event;
      x = motion->event_x;
      y = motion->event_y;
    } else if (e.xcookie.evtype == XI_Enter || e.xcookie.evtype == XI_Leave) {
      const auto* crossing = static_cast<const XIEnterEvent*>(e.xcookie.data);
      window = crossing->event;
      x = crossing->event_x;
      y = crossing->event_y;
      in_view = e.xcookie.evtype == XI_Enter;
    }
    // The fields were copied out above, as the event data is gone after this. Other event types
    // leave window 0, which matches no view because ApplyNativeStreamCursor refuses 0.
    XFreeEventData(display_, &e.xcookie);
    const auto it = views_.find(NativeView(window));
    if (it == views_.end()) continue;
    if (in_view) {
      pointer_view_ = it->first;
    } else if (pointer_view_ == it->first) {
      pointer_view_ = 0;
    }
    Follow(it->first, it->second, in_view, x, y);
  }
}

void X11NativeStreamCursors::Watch(int fd) {
  while (!stop_) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits without the mutex, so calls from the main thread aren't held up. An interrupted wait
    // goes on with both revents still 0.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) {
      char drained[16];
      while (read(wake_[0], drained, sizeof drained) > 0) {
      }
    }
    std::lock_guard lock(mutex_);
    // Checked again under the lock, since either may have changed during the wait. Polling a dead
    // connection would return at once, over and over.
    if (stop_ || !Live()) return;
    HandleEvents();
  }
}

int32_t X11NativeStreamCursors::ApplyNativeStreamCursor(NativeView view, const NativeCursorRequest& request) {
  std::lock_guard lock(mutex_);
  if (view == 0 || !Live()) return kNativeCursorNone;
  if (request.mode == kNativeCursorNone) {
    auto it = views_.find(view);
    // The record and its cached cursors stay, so a later request for the same picture needn't make
    // them again.
    if (it != views_.end()) Update(view, it->second, 0, {}, it->second.scale);
    HandleEvents();
    return kNativeCursorNone;
  }
  // Events are selected once for each view, when its record is made. X keeps selections per
  // client, so the toolkit's own are untouched.
  auto [it, added] = views_.try_emplace(view);
  ViewCursor& c = it->second;
  if (added) {
    // Events of our own on the toolkit's window: its pointer motion and
    // crossings (XInput 2, as the toolkit selects them: the server then
    // reports no core motion) and its focus.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_Motion);
    XISetMask(bits, XI_Enter);
    XISetMask(bits, XI_Leave);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(display_, Window(view), &mask, 1);
    XSelectInput(display_, Window(view), FocusChangeMask);
  }
  // Follow divides by this, so zero, negative and non-finite values become 1.
  const float scale =
      std::isfinite(request.backing_scale) && request.backing_scale > 0 ? request.backing_scale : 1.0f;
  Cursor cursor = 0;
  if (request.mode == kNativeCursorHidden) {
    cursor = InvisibleCursor();
  } else if (request.image) {
    if (scale != c.made_at) {
      // Made for another pixel density (the window moved to another screen):
      // each would show at the wrong size.
      for (auto& e : c.bitmaps.entries) XFreeCursor(display_, e.cursor);
      c.bitmaps.entries.clear();
      c.made_at = scale;
    }
    // The key holds the rounded size, so scales that round alike share a cursor. The pixel density
    // isn't in it, because the cache is emptied when that changes.
    const NativeCursorKey key{request.image_id, NativeCursorSide(request.image->width, request.scale),
                              NativeCursorSide(request.image->height, request.scale)};
    if (const Cursor* hit = c.bitmaps.Find(key)) {
      cursor = *hit;
    } else if ((cursor = MakeCursor(*request.image, key.width, key.height, scale)) != 0) {
      // A window keeps the cursor it shows until it is given another.
      c.bitmaps.Insert(key, cursor, [this](Cursor dropped) { XFreeCursor(display_, dropped); });
    }
  }
  Update(view, c, cursor, request.bounds, scale);
  HandleEvents();
  // Tells whether a cursor was chosen, not whether it shows: with the pointer outside the
  // rectangle the answer is still the requested mode.
  return cursor ? request.mode : kNativeCursorNone;
}

void X11NativeStreamCursors::RemoveNativeStreamCursor(NativeView view) {
  std::lock_guard lock(mutex_);
  Remove(view);
  HandleEvents();
}

void X11NativeStreamCursors::Remove(NativeView view) {
  auto it = views_.find(view);
  if (it == views_.end()) return;
  ViewCursor& c = it->second;
  // On a dead connection the X calls are skipped, but the record is still erased; the destructor's
  // loop relies on that to end.
  if (Live()) {
    PutToolkitCursorBack(view, c);
    // The window may be gone already; the connection records the error.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(display_, Window(view), &mask, 1);
    XSelectInput(display_, Window(view), NoEventMask);
    for (auto& e : c.bitmaps.entries) XFreeCursor(display_, e.cursor);
    XFlush(display_);
  }
  // Events still queued for this view now find no record and are ignored.
  if (pointer_view_ == view) pointer_view_ = 0;
  views_.erase(it);
}

}  // namespace brennvale
