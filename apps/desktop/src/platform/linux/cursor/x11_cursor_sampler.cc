/*
 * Turns the X server's cursor picture and pointer position into the state and image a controller
 * shows. SampleLocalCursor connects when needed, drains the queued events, asks the server again
 * only for what those events or the timer call for, and passes the kept readings to
 * SampleCursorPicture. That function talks to no server: it picks the shape, places the pointer
 * through LocateCursorOnDisplay and renders the picture unless the cache already holds it. The
 * sampler's kept readings belong to one connection, so a new connection starts with both marked
 * unread.
 */
#include "platform/linux/cursor/x11_cursor_sampler.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {
namespace {

struct NamedShape {
  std::string_view name;
  uint8_t shape;
};

// Theme names (X core and freedesktop) of the shapes a controller draws by itself.
constexpr NamedShape kKnownCursors[] = {
    {"left_ptr", 0},          {"default", 0},          {"arrow", 0},
    {"top_left_arrow", 0},    {"hand2", 3},            {"hand1", 3},
    {"pointer", 3},           {"crosshair", 6},        {"cross", 6},
    {"xterm", 7},             {"text", 7},             {"vertical-text", 7},
    {"alias", 8},             {"link", 8},             {"copy", 9},
    {"dnd-copy", 9},          {"not-allowed", 12},     {"crossed_circle", 12},
    {"no-drop", 12},          {"openhand", 13},        {"grab", 13},
    {"closedhand", 14},       {"grabbing", 14},        {"n-resize", 17},
    {"top_side", 17},         {"e-resize", 18},        {"right_side", 18},
    {"s-resize", 19},         {"bottom_side", 19},     {"w-resize", 20},
    {"left_side", 20},        {"ne-resize", 21},       {"top_right_corner", 21},
    {"nw-resize", 22},        {"top_left_corner", 22}, {"se-resize", 23},
    {"bottom_right_corner", 23}, {"sw-resize", 24},    {"bottom_left_corner", 24},
    {"ew-resize", 25},        {"sb_h_double_arrow", 25}, {"col-resize", 25},
    {"ns-resize", 26},        {"sb_v_double_arrow", 26}, {"row-resize", 26},
    {"nesw-resize", 27},      {"size_bdiag", 27},      {"nwse-resize", 28},
    {"size_fdiag", 28},
};

// No entry of the table uses this number, so a named cursor cannot be mistaken for a hidden one.
constexpr uint8_t kHiddenShape = 1;

// Rounds to nearest by adding half of alpha before the division: colour 64 at alpha 128 gives
// (16320 + 64) / 128 = 128. Alpha must not be 0. The cap at 255 catches a colour larger than its
// alpha, which would otherwise wrap in the narrowing cast.
uint8_t Unpremultiply(uint32_t colour, uint32_t alpha) {
  return static_cast<uint8_t>(std::min<uint32_t>(255, (colour * 255 + alpha / 2) / alpha));
}

// Returns null for a side of 0 or one above the limit. The loop trusts argb to hold width times
// height words, which CursorIdentity has checked before this is reached.
std::shared_ptr<const CursorImage> RenderPicture(const X11CursorPicture& picture) {
  if (picture.width < 1 || picture.width > kMaxCursorImageSide || picture.height < 1 ||
      picture.height > kMaxCursorImageSide) {
    return nullptr;
  }
  auto image = std::make_shared<CursorImage>();
  image->width = picture.width;
  image->height = picture.height;
  // The hotspot may equal the width or height, one past the last pixel: 40 on a 2 pixel high
  // picture becomes 2.
  image->hotspot_x = std::clamp<int32_t>(picture.hot_x, 0, static_cast<int32_t>(picture.width));
  image->hotspot_y = std::clamp<int32_t>(picture.hot_y, 0, static_cast<int32_t>(picture.height));
  image->scale_factor = 1.0f;  // X11 has no backing scale: points are pixels
  image->pixels.resize(picture.argb.size() * 4);
  for (size_t i = 0; i < picture.argb.size(); ++i) {
    const uint32_t p = picture.argb[i];
    const uint32_t a = p >> 24;
    uint8_t* out = &image->pixels[i * 4];
    // A fully transparent pixel is written as zeros here because Unpremultiply would divide by its
    // alpha.
    if (a == 0) {
      std::memset(out, 0, 4);
      continue;
    }
    // The words are ARGB and the output bytes are R, G, B, A: 0x80402000 becomes 128, 64, 0, 128.
    out[0] = Unpremultiply(p >> 16 & 0xff, a);
    out[1] = Unpremultiply(p >> 8 & 0xff, a);
    out[2] = Unpremultiply(p & 0xff, a);
    out[3] = static_cast<uint8_t>(a);
  }
  return image;
}

}  // namespace

// Names are compared exactly, case included. A result of 0 does not tell a listed arrow from an
// unknown name; the picture is handed out in both cases.
uint8_t KnownCursorShape(std::string_view name) {
  for (const NamedShape& known : kKnownCursors) {
    if (known.name == name) return known.shape;
  }
  return 0;
}

// Fails, leaving the key untouched, when the picture is empty or its pixel count does not match
// its sides. The name is left out of the key, so equal pictures under different names share one
// cached image.
bool CursorIdentity(const X11CursorPicture& picture, CursorIdentityKey& key) {
  if (picture.width == 0 || picture.height == 0 ||
      picture.argb.size() != static_cast<size_t>(picture.width) * picture.height) {
    return false;
  }
  uint64_t hash = 0x14650FB0739D0383ull;
  for (uint32_t word : picture.argb) {
    // Bytes are mixed in from the lowest up by shifting, so the hash does not depend on the
    // machine's byte order.
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= word >> shift & 0xff;
      hash *= 0x100000001B3ull;
    }
  }
  key.hash = hash;
  key.width = picture.width;
  key.height = picture.height;
  key.bytes_per_row = static_cast<uint64_t>(picture.width) * 4;
  key.length = picture.argb.size() * 4;
  key.hot_x = picture.hot_x;
  key.hot_y = picture.hot_y;
  return true;
}

bool LocateCursorOnDisplay(const std::vector<HostDisplay>& displays, int32_t preferred, CursorStatePayload& state,
                           double x, double y) {
  // The answer for no display is filled in first, so the final return has nothing left to set.
  state.position_update = true;
  state.position_valid = false;
  state.x = state.y = 0.5f;
  state.visual_offset_x = state.visual_offset_y = 0;
  state.display_id = -1;
  // Left and top are inside, right and bottom are not: with displays 0..1000 and 1000..1600, x =
  // 1000 belongs to the second alone. An empty or inverted display contains nothing.
  const auto contains = [&](const HostDisplay& d) {
    return d.right > d.left && d.bottom > d.top && d.left <= x && x < d.right && d.top <= y && y < d.bottom;
  };
  const auto place = [&](size_t index) {
    const HostDisplay& d = displays[index];
    state.position_valid = true;
    // For example x = 1300 on a display from 1000 to 1600 gives 300 / 600 = 0.5.
    state.x = static_cast<float>(std::clamp((x - d.left) / std::max(d.right - d.left, 1), 0.0, 1.0));
    state.y = static_cast<float>(std::clamp((y - d.top) / std::max(d.bottom - d.top, 1), 0.0, 1.0));
    state.display_id = static_cast<int32_t>(index);
    return true;
  };
  if (preferred >= 0 && static_cast<size_t>(preferred) < displays.size() && contains(displays[preferred])) {
    return place(static_cast<size_t>(preferred));
  }
  for (size_t i = 0; i < displays.size(); ++i) {
    if (contains(displays[i])) return place(i);
  }
  return false;
}

void SampleCursorPicture(LocalCursorCache& cache, const X11CursorPicture* picture,
                         const std::optional<std::pair<double, double>>& pointer,
                         const std::vector<HostDisplay>& displays, int32_t preferred, CursorStatePayload& state,
                         std::shared_ptr<const CursorImage>* image, bool privacy_active) {
  // Cleared before any return, so a caller reusing its pointer does not keep the image of an
  // earlier cursor.
  if (image) image->reset();
  state = CursorStatePayload();
  // An application hides the cursor on X11 by giving it a transparent picture.
  const bool blank = !picture || std::all_of(picture->argb.begin(), picture->argb.end(),
                                             [](uint32_t p) { return (p >> 24) == 0; });
  // Under the privacy screen the controller still sees a cursor.
  const bool hidden = blank && !privacy_active;
  state.visible = !hidden;
  CursorIdentityKey key;
  bool wants_picture = false;
  if (hidden) {
    state.shape = kHiddenShape;
  } else if (!blank && CursorIdentity(*picture, key)) {
    state.shape = KnownCursorShape(picture->name);
    wants_picture = true;
  }
  if (pointer) {
    LocateCursorOnDisplay(displays, preferred, state, pointer->first, pointer->second);
  } else {
    LocateCursorOnDisplay({}, -1, state, 0, 0);
  }
  // Only the arrow shape is shifted, and that includes unnamed custom cursors. The offset is a
  // fraction of the display's height: -1.6 / 500 = -0.0032 on one 500 pixels high. A valid
  // position guarantees that display_id indexes the list.
  if (state.position_valid && state.visible && state.shape == 0) {
    const HostDisplay& d = displays[static_cast<size_t>(state.display_id)];
    const int32_t height = d.bottom - d.top;
    state.visual_offset_y = -1.6f / static_cast<float>(height < 2 ? 1 : height);
  }
  if (!image || !wants_picture) return;
  const double scale = 1.0;
  // A null result from RenderPicture is cached too, so an oversized picture is not tried again on
  // each sample; that is why validity has its own flag.
  if (!(cache.valid && cache.key == key && cache.scale == scale)) {
    cache.key = key;
    cache.scale = scale;
    cache.valid = true;
    cache.image = RenderPicture(*picture);
  }
  *image = cache.image;
}

X11CursorSampler::X11CursorSampler(std::string display_name, std::chrono::milliseconds warp_read)
    : display_name_(std::move(display_name)), warp_read_(warp_read) {}
X11CursorSampler::~X11CursorSampler() = default;

bool X11CursorSampler::Connect() {
  // A live connection without XFixes keeps answering false here instead of being reopened on each
  // sample.
  if (connection_ && connection_->alive()) return xfixes_;
  connection_ = X11Connection::Open(display_name_);
  xfixes_ = false;
  // Readings from an earlier connection do not count: the next sample must read both again.
  picture_read_ = pointer_read_ = false;
  if (!connection_) return false;
  Display* display = connection_->display();
  int error_base = 0;
  xfixes_ = XFixesQueryExtension(display, &xfixes_event_base_, &error_base) != 0;
  if (!xfixes_) return false;
  // The server tells when the picture changes, and XInput 2 when a device
  // moves the pointer: a still cursor asks the server nothing.
  XFixesSelectCursorInput(display, DefaultRootWindow(display), XFixesDisplayCursorNotifyMask);
  // Both selections are made before the first reading, so a change that follows the reading still
  // brings an event.
  xi_opcode_ = SelectRootRawEvents(display, {XI_RawMotion});
  XFlush(display);
  return true;
}

void X11CursorSampler::ReadEvents(bool* picture_changed, bool* pointer_moved) {
  Display* display = connection_->display();
  // Empties the queue, so a burst of motion events costs a single position query. The flags are
  // only ever set here, which keeps the caller's own reasons to read.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == xfixes_event_base_ + XFixesCursorNotify) *picture_changed = true;
    if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) *pointer_moved = true;
  }
}

// On false, state and image keep what the caller had in them, since SampleCursorPicture is reached
// only after the last connection check.
bool X11CursorSampler::SampleLocalCursor(const std::vector<HostDisplay>& displays, int32_t preferred,
                                         CursorStatePayload& state, std::shared_ptr<const CursorImage>* image,
                                         bool privacy_active) {
  if (!Connect()) return false;
  Display* display = connection_->display();
  bool picture_changed = !picture_read_;
  bool pointer_moved = !pointer_read_ || xi_opcode_ < 0;
  ReadEvents(&picture_changed, &pointer_moved);
  if (!connection_->alive()) return false;
  // A new picture often comes of the pointer entering another window.
  pointer_moved = pointer_moved || picture_changed;
  const auto now = std::chrono::steady_clock::now();
  if (pointer_moved || now - pointer_read_at_ >= warp_read_) {
    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    // Cleared first because XQueryPointer returns False when the pointer is on another screen, and
    // the position is then unknown.
    pointer_.reset();
    if (XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x, &root_y, &window_x,
                      &window_y, &mask)) {
      pointer_ = std::pair<double, double>(root_x, root_y);
    }
    pointer_read_ = true;
    pointer_read_at_ = now;
  }
  if (picture_changed) {
    std::unique_ptr<XFixesCursorImage, int (*)(void*)> cursor(XFixesGetCursorImage(display), XFree);
    picture_.reset();
    // Set even when no picture came back: the next attempt waits for a cursor event or a new
    // connection.
    picture_read_ = true;
    if (cursor) {
      X11CursorPicture& picture = picture_.emplace();
      picture.width = cursor->width;
      picture.height = cursor->height;
      picture.hot_x = cursor->xhot;
      picture.hot_y = cursor->yhot;
      picture.name = cursor->name ? cursor->name : "";
      const size_t count = static_cast<size_t>(cursor->width) * cursor->height;
      picture.argb.resize(count);
      // Xlib hands the 32-bit pixels out in longs.
      for (size_t i = 0; i < count; ++i) picture.argb[i] = static_cast<uint32_t>(cursor->pixels[i]);
    }
  }
  // The queries above may have failed because the connection broke, and their empty results must
  // not be reported as a hidden cursor.
  if (!connection_->alive()) return false;
  SampleCursorPicture(cache_, picture_ ? &*picture_ : nullptr, pointer_, displays, preferred, state, image,
                      privacy_active);
  return true;
}

}  // namespace brennvale
