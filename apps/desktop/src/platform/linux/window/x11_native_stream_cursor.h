#pragma once

// The native stream cursor on X11. A view's cursor rectangle is an
// input-only child window over the video, raised above the video window,
// whose X cursor (made with Xcursor from the remote picture, or an
// invisible one) the server shows while the pointer is over it. The
// cursor is defined only while the window holds the input focus, so
// another window becoming key turns it off. Main thread only.

#include <X11/Xlib.h>

#include <cstdint>
#include <deque>
#include <map>

#include "gui/stream/native_stream_cursor.h"

namespace brennvale {

struct NativeCursorKey {
  uint64_t image_id = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const NativeCursorKey&) const = default;
};

// A picture side times the scale, within [1, 256], rounded half away from zero.
int32_t NativeCursorSide(int32_t image_side, float scale);
// The hotspot mapped to the cursor's size, always inside it.
int32_t NativeCursorHotspot(int32_t hotspot, int32_t image_side, int32_t side);

// Cursors by (image id, size), most recently used first: at most 4 sizes of
// the front entry's image and 64 entries in all.
template <typename Cursor>
struct NativeCursorCache {
  struct Entry {
    NativeCursorKey key;
    Cursor cursor;
  };
  std::deque<Entry> entries;

  // The hit moved to the front, or null.
  const Cursor* Find(const NativeCursorKey& key) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->key == key) {
        Entry e = std::move(*it);
        entries.erase(it);
        entries.push_front(std::move(e));
        return &entries.front().cursor;
      }
    }
    return nullptr;
  }
  // Inserts at the front; `drop` receives every cursor trimmed away.
  template <typename Drop>
  void Insert(const NativeCursorKey& key, Cursor cursor, Drop drop) {
    entries.push_front({key, std::move(cursor)});
    int same = 0;
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->key.image_id == key.image_id && ++same > 4) {
        drop(it->cursor);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    if (entries.size() > 64) {
      drop(entries.back().cursor);
      entries.pop_back();
    }
  }
};

class X11NativeStreamCursors : public NativeStreamCursors {
 public:
  // display: the UI's connection, not owned.
  explicit X11NativeStreamCursors(Display* display);
  ~X11NativeStreamCursors() override;
  X11NativeStreamCursors(const X11NativeStreamCursors&) = delete;
  X11NativeStreamCursors& operator=(const X11NativeStreamCursors&) = delete;

  int32_t ApplyNativeStreamCursor(NativeView view, const NativeCursorRequest& request) override;
  void RemoveNativeStreamCursor(NativeView view) override;
  // Focus moved: turns each view's cursor on or off.
  void FocusChanged();

  // For checks.
  Window rect_window(NativeView view) const;
  const NativeCursorCache<Cursor>* cache(NativeView view) const;
  uint64_t cursors_made() const { return cursors_made_; }

 private:
  struct ViewCursor {
    Window rect = 0;
    Cursor cursor = 0;  // 0: none
    NativeCursorBounds bounds;
    bool defined = false;
    NativeCursorCache<Cursor> bitmaps;
  };
  Cursor MakeCursor(const CapturedCursorImage& image, int32_t width, int32_t height);
  Cursor InvisibleCursor();
  void Update(NativeView view, ViewCursor& c, Cursor cursor, const NativeCursorBounds& bounds);
  bool IsEligible(NativeView view, const ViewCursor& c);

  Display* display_;
  Cursor invisible_ = 0;
  std::map<NativeView, ViewCursor> views_;
  uint64_t cursors_made_ = 0;
};

}  // namespace brennvale
