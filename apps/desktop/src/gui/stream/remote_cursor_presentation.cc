/*
 * Turns a session's cursor state into what its windows show. The inputs are read from the session
 * under its locks, a decision on shape, hiding and picture is made from them, and the sync writes
 * it to the stream window and then to the display windows. RemoteCursorViewState carries the
 * native view, the picture last shown and the converted pictures from one sync to the next. The
 * native cursor is applied after a window's properties are set, because its request is built from
 * them.
 */
#include "gui/stream/remote_cursor_presentation.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "runtime/remote_session.h"

namespace brennvale {

namespace {

// The comparison is strict: input 1499 ms old counts as recent, 1500 ms does not.
constexpr uint64_t kRecentLocalInputMs = 1500;

// The record's picture as the toolkit's image; a short pixel buffer leaves
// the rest transparent and a long one is cut.
ui::Image ConvertCursorImage(const CapturedCursorImage& record) {
  ui::Image image;
  // A negative size becomes 0 here; cast directly it would turn into a huge unsigned one.
  image.width = uint32_t(std::max(record.width, 0));
  image.height = uint32_t(std::max(record.height, 0));
  image.rgba.assign(size_t(image.width) * image.height * 4, 0);
  // A 2 by 2 picture needs 16 bytes: given 12, the last pixel stays transparent; given 20, the
  // last 4 are not copied.
  std::memcpy(image.rgba.data(), record.pixels.data(), std::min(image.rgba.size(), record.pixels.size()));
  return image;
}

float ClampedScale(const CapturedCursorImage* record) {
  return record ? std::max(record->scale_factor, 0.01f) : 1.0f;
}

// rect: in the window's points, origin top left.
NativeCursorRequest BuildRequest(bool hide_wanted, bool image_wanted, ui::StreamRect rect,
                                 const std::shared_ptr<const CapturedCursorImage>& record, uint64_t image_id,
                                 float scale, float backing_scale) {
  NativeCursorRequest request;
  request.backing_scale = backing_scale;
  // Hiding wins over a picture. A picture that is wanted but has no record leaves the request in
  // its default mode.
  if (hide_wanted) {
    request.mode = kNativeCursorHidden;
  } else if (image_wanted && record) {
    request.mode = kNativeCursorImage;
    request.image_id = image_id;
    request.image = record;
    request.scale = scale;
  }
  if (request.mode != kNativeCursorNone) request.bounds = {rect.x, rect.y, rect.width, rect.height};
  return request;
}

void ApplyNativeCursorTo(ui::StreamWindow& window, NativeView view,
                         const std::shared_ptr<const CapturedCursorImage>& record, uint64_t image_id,
                         NativeStreamCursors& native) {
  if (view == 0) return;
  // The window's clip rectangle, in its own points: the whole video area while it draws the virtual pointer, so
  // the system arrow does not show beside it over the letterbox bands.
  const NativeCursorRequest request = BuildRequest(window.get_native_cursor_hide_requested(),
                                                   window.get_native_cursor_requested(), window.get_video_clip_rect(),
                                                   record, image_id, window.get_native_cursor_scale(),
                                                   window.window().scale_factor());
  const int32_t answer = native.ApplyNativeStreamCursor(view, request);
  // The flags follow the platform's answer, not the request, so a window does not count on a
  // native cursor that was not applied.
  window.set_native_cursor_active(answer == kNativeCursorImage);
  window.set_native_cursor_hidden(answer == kNativeCursorHidden);
}

// Sets the caller's view to 0, so a second call removes nothing and only clears the flags again.
void DropNativeCursor(ui::StreamWindow& window, NativeView& view, NativeStreamCursors& native) {
  if (view != 0) native.RemoveNativeStreamCursor(view);
  view = 0;
  window.set_native_cursor_active(false);
  window.set_native_cursor_hidden(false);
}

void SetImage(ui::StreamWindow& window, const ui::Image& image, const CapturedCursorImage& record) {
  window.set_remote_cursor_image(image);
  window.set_remote_cursor_image_width(record.width);
  window.set_remote_cursor_image_height(record.height);
  window.set_remote_cursor_hotspot_x(record.hotspot_x);
  window.set_remote_cursor_hotspot_y(record.hotspot_y);
}

// The cache entry of this record, converted on a miss.
const ui::Image& CachedImage(RemoteCursorViewState& state, uint64_t image_id,
                             const std::shared_ptr<const CapturedCursorImage>& record) {
  auto hit = std::find_if(state.cursor_images.begin(), state.cursor_images.end(),
                          [&](const CursorImageCacheEntry& e) { return e.image_id == image_id; });
  // The id alone is not enough: a new record under an old id, or an entry whose record is gone,
  // must be converted again.
  if (hit != state.cursor_images.end() && hit->record.lock() == record) {
    // Moved out before the erase destroys it, then put in front, which keeps the cache ordered by
    // last use.
    CursorImageCacheEntry entry = std::move(*hit);
    state.cursor_images.erase(hit);
    state.cursor_images.push_front(std::move(entry));
  } else {
    ++state.images_converted;
    RememberCursorImage(state.cursor_images, image_id, {image_id, record, ConvertCursorImage(*record)});
  }
  // Both branches leave the entry in front. The reference holds only until the cache next changes,
  // so callers use it at once.
  return state.cursor_images.front().image;
}

}  // namespace

// Picks between the shape before and the shape after, and latches the second. With a deadline of
// 1000 and input at 500, a call at 1200 latches, as the input is 700 ms old; a first call at 2100
// does not, as it is 1600 ms old. Once latched, the tracker stays so here, even when the input is
// no longer recent.
uint8_t DecideCursorShape(CursorShapeTracker& t, uint64_t now_ms, int32_t platform) {
  if (!t.armed) return 0;
  if (platform == kHostMac && t.kind == 1 && t.held) return t.shape_after;
  bool recent = false;
  bool past_deadline = now_ms >= t.deadline_ms;
  if (t.local_input_seen) {
    recent = now_ms - t.last_local_input_ms < kRecentLocalInputMs;
    // Returns before the latch below, so even a passed deadline does not latch while this holds.
    if (platform == kHostWindows && recent && !t.suppressed && t.kind == 2) return 0;
    if (past_deadline && recent) t.latched = true;
  }
  // Kind 3 with recent input does not wait for the deadline.
  if (!past_deadline && !t.suppressed && t.kind == 3 && recent) t.latched = true;
  return t.latched ? t.shape_after : t.shape_before;
}

// Keeps at most one entry per id, with the newest in front. The image_id argument overrides the
// one inside the entry, and when the cache is over its limit the entry at the back, the one unused
// for longest, goes.
void RememberCursorImage(CursorImageCache& cache, uint64_t image_id, CursorImageCacheEntry entry) {
  entry.image_id = image_id;
  auto hit = std::find_if(cache.begin(), cache.end(), [&](const CursorImageCacheEntry& e) { return e.image_id == image_id; });
  if (hit != cache.end()) cache.erase(hit);
  cache.push_front(std::move(entry));
  if (cache.size() > kCursorImageCacheSize) cache.pop_back();
}

// Takes the locks one after another and holds no two of them at once, so the groups of values may
// come from slightly different moments.
RemoteCursorInputs ReadRemoteCursorInputs(gui_detail::RemoteSession& session, uint64_t now_ms) {
  RemoteCursorInputs in;
  in.connected = session.connected.load();
  in.shown_display = session.selected_display.load();
  {
    std::lock_guard lock(session.host_info_lock);
    in.platform = session.platform;
    // A display index outside the list leaves the display size at its default.
    if (in.shown_display >= 0 && size_t(in.shown_display) < session.remote_displays.size()) {
      in.remote_display_width = session.remote_displays[size_t(in.shown_display)].width;
      in.remote_display_height = session.remote_displays[size_t(in.shown_display)].height;
    }
  }
  {
    std::lock_guard lock(session.video_mutex);
    in.frame_width = int32_t(session.frame_width);
    in.frame_height = int32_t(session.frame_height);
  }
  in.supports_display_input = session.supports_display_input.load();
  in.supports_separate_display_cursor = session.supports_separate_display_cursor.load();
  in.control = !session.view_only.load();
  {
    std::lock_guard lock(session.cursor_lock);
    in.state_received = session.cursor_state_valid;
    in.state = session.cursor_state;
    if (in.connected && in.state_received) {
      // The session keeps the tracker as its cursor presentation, with the
      // controller's last mouse input beside it.
      gui_detail::CursorPresentation& p = session.cursor_presentation;
      CursorShapeTracker t;
      t.suppressed = p.remote_drawn;
      t.kind = p.hidden_reason;
      t.held = p.use_shape;
      t.latched = p.expired;
      t.deadline_ms = p.deadline_ms;
      t.armed = p.deadline_set;
      t.last_local_input_ms = session.last_local_mouse_time;
      t.local_input_seen = session.local_mouse_seen;
      t.shape_before = p.shape;
      t.shape_after = p.last_custom_shape;
      in.session_shape = DecideCursorShape(t, now_ms, in.platform);
      // The tracker is a local copy, so the latch must be written back under the same lock.
      // Otherwise the shape would fall back as soon as the input stopped being recent.
      p.expired = t.latched;
    }
  }
  if (in.state.image_id != 0) in.image = session.FindCursorImage(in.state.image_id);
  return in;
}

RemoteCursorDecision DecideRemoteCursor(RemoteCursorInputs& in, bool use_remote_cursor, uint64_t now_ms) {
  RemoteCursorDecision d;
  if (!in.connected || !in.state_received || !use_remote_cursor) {
    d.active = in.connected && in.state_received && use_remote_cursor;
    return d;
  }
  d.active = true;
  d.image_id = in.state.image_id;
  // A tracker in the inputs is used in place of the shape read from the session, and may be
  // latched here, which is why the inputs are not const.
  d.shape = in.tracker ? DecideCursorShape(*in.tracker, now_ms, in.platform) : in.session_shape;
  d.hidden = in.state.render_mode == 2 || d.shape == 1;
  if (!d.hidden && in.state.visible) {
    // Mode 2 has already been treated as hidden, so this catches higher modes. With a lower mode
    // and no picture found, the id is kept while the record stays empty.
    if (in.state.render_mode > 1) {
      d.image_id = 0;
    } else if (in.image) {
      d.record = in.image;
    }
  } else {
    d.image_id = 0;
  }
  d.scale = ClampedScale(d.record.get());
  return d;
}

void UpdateNativeCursorView(ui::StreamWindow& window, RemoteCursorViewState& state, NativeView target,
                            NativeStreamCursors& native) {
  if (target == state.native_cursor_view) return;
  // The old view must let go of its cursor before the new one is stored; the drop also sets the
  // stored view to 0, so the order cannot be swapped.
  DropNativeCursor(window, state.native_cursor_view, native);
  state.native_cursor_view = target;
}

void ApplyStreamNativeCursor(ui::StreamWindow& window, RemoteCursorViewState& state, NativeStreamCursors& native) {
  ApplyNativeCursorTo(window, state.native_cursor_view, state.native_cursor_image, state.native_cursor_image_id,
                      native);
}

void ApplyDisplayNativeCursor(DisplayCursorWindow& entry, const std::shared_ptr<const CapturedCursorImage>& record,
                              uint64_t image_id, NativeStreamCursors& native) {
  if (!entry.window || entry.native_view == 0) return;
  ui::DisplayWindow& w = *entry.window;
  const ui::DisplayVideoRect r = w.get_video_rect();
  const NativeCursorRequest request =
      BuildRequest(w.get_hide_pointer(), w.get_show_remote_cursor_image(), ui::StreamRect{r.x, r.y, r.width, r.height},
                   record, image_id, w.get_remote_cursor_draw_scale(), w.window().scale_factor());
  const int32_t answer = native.ApplyNativeStreamCursor(entry.native_view, request);
  w.set_native_cursor_image_shown(answer == kNativeCursorImage);
  w.set_native_cursor_hidden(answer == kNativeCursorHidden);
}

void SyncRemoteCursor(ui::StreamWindow& window, RemoteCursorViewState& state, RemoteCursorInputs in,
                      bool use_remote_cursor, uint64_t now_ms, NativeView window_native_view,
                      NativeStreamCursors& native) {
  const RemoteCursorDecision d = DecideRemoteCursor(in, use_remote_cursor, now_ms);
  const CursorStatePayload& s = in.state;
  // Kept in the state so that ApplyStreamNativeCursor can run from it without a new decision.
  state.native_cursor_image = d.record;
  state.native_cursor_image_id = d.image_id;
  if (in.connected) {
    UpdateNativeCursorView(window, state, window_native_view, native);
  } else {
    // The view is 0 after this, so the native step further down returns at once.
    DropNativeCursor(window, state.native_cursor_view, native);
  }

  window.set_use_remote_cursor(use_remote_cursor);
  window.set_remote_cursor_visible(d.active && in.control);
  // Shape 1 is "no cursor"; the glyph flag keeps the system cursor from
  // standing in for a pointer the host hides.
  window.set_remote_cursor_shape(d.hidden && in.control ? 1 : d.shape);
  window.set_remote_cursor_glyph(d.hidden && in.control);
  window.set_remote_frame_width(in.frame_width);
  window.set_remote_frame_height(in.frame_height);
  window.set_remote_cursor_scale(d.scale);
  window.set_remote_display_width(in.remote_display_width);
  window.set_remote_display_height(in.remote_display_height);

  if (d.record) {
    // Compares record identity, so an unchanged picture is neither looked up nor set again.
    if (state.shown_cursor_image.lock() != d.record) {
      SetImage(window, CachedImage(state, d.image_id, d.record), *d.record);
      state.shown_cursor_image = d.record;
    }
  } else if (window.get_remote_cursor_has_image()) {
    window.set_remote_cursor_image(ui::Image{});
    state.shown_cursor_image.reset();
  }
  // Comes after the branch above, which reads the flag as the last sync left it to know whether
  // there is a picture to clear.
  if (window.get_remote_cursor_has_image() != (d.record != nullptr)) window.set_remote_cursor_has_image(d.record != nullptr);

  const bool connected_state = in.connected && in.state_received;
  const auto place = [&](bool visible) {
    ui::PointerState p;
    p.visible = visible;
    // The visual offset counts only when there is no picture: x 100 with offset 4 is placed at
    // 104, but at 100 with a picture, which has its own hotspot.
    p.x = s.x + (d.record ? 0.0f : s.visual_offset_x);
    p.y = s.y + (d.record ? 0.0f : s.visual_offset_y);
    return p;
  };
  // A negative selection sets no limit. With display 1 selected and display 0 shown, the stream
  // window draws no pointer.
  const bool selection_allows = in.input_display_selection < 0 || in.input_display_selection == in.shown_display;
  window.set_remote_cursor_state(place(connected_state && s.display_id == in.shown_display && s.visible &&
                                       selection_allows && s.position_valid && !d.hidden && s.render_mode < 2));
  ApplyStreamNativeCursor(window, state, native);

  for (auto& [display, entry] : state.display_windows) {
    if (!entry.window) continue;
    ui::DisplayWindow& w = *entry.window;
    // A display window owns the cursor once its display is selected and no selection is pending.
    const bool own =
        in.input_display_selection >= 0 && in.input_display_selection == display && in.input_display_pending == 0;
    const bool with_cursor = own || in.supports_separate_display_cursor;
    w.set_remote_cursor_enabled(use_remote_cursor);
    // A window without the cursor takes shape 0, and is marked hidden just when the host supports
    // input per display.
    w.set_remote_cursor_hidden(with_cursor ? d.hidden : in.supports_display_input);
    w.set_remote_cursor_shape(with_cursor ? d.shape : 0);
    const ui::PointerState p = place(connected_state && s.render_mode < 2 && s.display_id == display &&
                                     s.position_valid && with_cursor && !d.hidden && s.visible);
    w.set_remote_cursor(ui::DisplayCursorState{p.visible, p.x, p.y});
    if (with_cursor && d.record) {
      if (entry.shown_image.lock() != d.record) {
        // Reuses the picture the stream window was given above for the same record, so it is
        // converted once; this loop therefore has to follow that step.
        w.set_remote_cursor_image(window.get_remote_cursor_image());
        entry.shown_image = d.record;
      }
      w.set_remote_cursor_hotspot_x(d.record->hotspot_x);
      w.set_remote_cursor_hotspot_y(d.record->hotspot_y);
      w.set_remote_cursor_scale(d.scale);
    } else if (const ui::Image shown = w.get_remote_cursor_image(); shown.width != 0 || shown.height != 0) {
      w.set_remote_cursor_image(ui::Image{});
      // Forgetting the record lets the same picture be set again if the cursor returns to this
      // window.
      entry.shown_image.reset();
    }
    // The record is passed even to a window without the cursor; the window's own show flag decides
    // whether it is used.
    ApplyDisplayNativeCursor(entry, d.record, d.image_id, native);
  }
}

}  // namespace brennvale
