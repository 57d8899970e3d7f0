#pragma once

// The native stream cursor on X11: the view's own X cursor, set through a
// connection of this module's while the pointer lies in the view's cursor
// rectangle and the view's window holds the input focus. A child window
// over the video cannot carry it: the toolkit takes the pointer entering
// one for leaving its window. The toolkit sets its window's cursor only
// when its own choice changes, so ours holds until then; when the toolkit
// sets its own over the rectangle ours is set again, and leaving the
// rectangle puts the toolkit's back (loaded again by the name the server
// reports for it). A thread follows the pointer over the views; the calls
// come from the main thread.

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gui/stream/window_system/native_stream_cursor.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class X11Connection;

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
  // display_name: the toolkit's X display; empty means $DISPLAY.
  explicit X11NativeStreamCursors(std::string display_name);
  ~X11NativeStreamCursors() override;
  X11NativeStreamCursors(const X11NativeStreamCursors&) = delete;
  X11NativeStreamCursors& operator=(const X11NativeStreamCursors&) = delete;

  // False when the server cannot be reached or lacks XFixes 2 or XInput 2;
  // the calls then set nothing and answer 0.
  bool Open();

  int32_t ApplyNativeStreamCursor(NativeView view, const NativeCursorRequest& request) override;
  void RemoveNativeStreamCursor(NativeView view) override;
  // Focus moved: turns each view's cursor on or off.
  void FocusChanged();

  // For checks.
  const NativeCursorCache<Cursor>* cache(NativeView view) const;
  uint64_t cursors_made() const;

 private:
  struct ViewCursor {
    Cursor cursor = 0;  // 0: none
    NativeCursorBounds bounds;  // in points
    float scale = 1;  // the view's pixels per point
    float made_at = 1;  // the pixels per point of the cached cursors
    bool focused = false;
    Cursor shown = 0;  // ours, set on the view now; 0: the toolkit's holds
    std::string toolkit_cursor;  // the name of the toolkit's cursor on the view
    NativeCursorCache<Cursor> bitmaps;
  };
  bool Live() const REQUIRES(mutex_);
  // width x height points at `scale` pixels each.
  Cursor MakeCursor(const CapturedCursorImage& image, int32_t width, int32_t height, float scale) REQUIRES(mutex_);
  Cursor InvisibleCursor() REQUIRES(mutex_);
  Cursor ToolkitCursor(const std::string& name) REQUIRES(mutex_);
  void Update(NativeView view, ViewCursor& c, Cursor cursor, const NativeCursorBounds& bounds, float scale)
      REQUIRES(mutex_);
  // Asks the server where the pointer is, then Follow.
  void Refresh(NativeView view, ViewCursor& c) REQUIRES(mutex_);
  // in_view: the pointer is over the view, at pixel (x, y) in it.
  void Follow(NativeView view, ViewCursor& c, bool in_view, double x, double y) REQUIRES(mutex_);
  void PutToolkitCursorBack(NativeView view, ViewCursor& c) REQUIRES(mutex_);
  void Remove(NativeView view) REQUIRES(mutex_);
  // Takes the connection's events in.
  void HandleEvents() REQUIRES(mutex_);
  // The thread: waits on the connection's socket.
  void Watch(int fd);

  std::string display_name_;
  mutable std::mutex mutex_;  // the connection and what the calls and the thread share
  std::unique_ptr<X11Connection> connection_ GUARDED_BY(mutex_);
  Display* display_ GUARDED_BY(mutex_) = nullptr;  // connection_'s
  int input_opcode_ = 0;
  int fixes_event_ = 0;
  Atom own_name_ = 0;  // the name our cursors carry
  Cursor invisible_ GUARDED_BY(mutex_) = 0;
  std::map<NativeView, ViewCursor> views_ GUARDED_BY(mutex_);
  std::map<std::string, Cursor> toolkit_cursors_ GUARDED_BY(mutex_);
  NativeView pointer_view_ GUARDED_BY(mutex_) = 0;  // the view the pointer entered last, 0 once it left
  uint64_t cursors_made_ GUARDED_BY(mutex_) = 0;
  int wake_[2] = {-1, -1};  // wakes the thread to stop
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace brennvale
