#pragma once

// The native pointer over a stream view: left alone, hidden, or shaped like
// the remote cursor. The platform layer implements it; the cursor
// synchronisation calls it on the main thread.

#include <cstdint>
#include <memory>

#include "runtime/cursor_images.h"

namespace brennvale {

// A window of the platform's window system (an X window id); 0 is none.
using NativeView = uint64_t;

struct NativeCursorBounds {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const NativeCursorBounds&) const = default;
};

inline constexpr int32_t kNativeCursorNone = 0;
inline constexpr int32_t kNativeCursorHidden = 1;
inline constexpr int32_t kNativeCursorImage = 2;

struct NativeCursorRequest {
  int32_t mode = kNativeCursorNone;
  NativeCursorBounds bounds;  // view points, origin top left
  uint64_t image_id = 0;      // equal ids are the same picture
  std::shared_ptr<const CapturedCursorImage> image;  // required for mode 2
  float scale = 1.0f;
  float backing_scale = 1.0f;  // the view's pixels per point
};

class NativeStreamCursors {
 public:
  virtual ~NativeStreamCursors() = default;
  // The mode now in effect: the request's when a cursor was set, else 0.
  virtual int32_t ApplyNativeStreamCursor(NativeView view, const NativeCursorRequest& request) = 0;
  virtual void RemoveNativeStreamCursor(NativeView view) = 0;
};

}  // namespace brennvale
