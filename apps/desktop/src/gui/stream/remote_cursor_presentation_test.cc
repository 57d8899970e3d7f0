// The remote cursor on stream windows kept in memory: shape decisions on a
// fake tick count, the image cache's bounds, placement per display and the
// native cursor requests.
#include "gui/stream/remote_cursor_presentation.h"

#include <gtest/gtest.h>

#include "gui/stream/testing/recording_native_cursors.h"
#include "gui/ui_runtime/memory_backend.h"
#include "runtime/remote_session.h"

namespace brennvale {
namespace {

// Builds a square image of four bytes per pixel with every byte set to fill. The two hotspot
// coordinates differ, so a mix-up of x and y would show in the checks.
std::shared_ptr<const CapturedCursorImage> Record(int32_t side, uint8_t fill, float scale = 1.0f) {
  auto r = std::make_shared<CapturedCursorImage>();
  r->width = r->height = side;
  r->hotspot_x = 1;
  r->hotspot_y = 2;
  r->scale_factor = scale;
  r->pixels.assign(size_t(side) * side * 4, fill);
  return r;
}

// Each row puts one tracker through a single decision. With shape_before 7 and shape_after 9, the
// result tells which branch was taken: 7 or 9 is one of the tracker's own shapes, while 0 is
// neither.
TEST(DecideCursorShapeTest, FollowsTheTrackerAndLatches) {
  struct Row {
    const char* name;
    CursorShapeTracker t;
    uint64_t now;
    int32_t platform;
    uint8_t shape;
    bool latched;
  };
  // Only the fields that vary between rows are parameters; suppressed comes last with a default
  // because few rows need it.
  auto T = [](bool armed, uint8_t kind, bool held, uint64_t deadline, bool seen, uint64_t last, bool suppressed = false) {
    CursorShapeTracker t;
    t.armed = armed;
    t.kind = kind;
    t.held = held;
    t.deadline_ms = deadline;
    t.local_input_seen = seen;
    t.last_local_input_ms = last;
    t.suppressed = suppressed;
    t.shape_before = 7;
    t.shape_after = 9;
    return t;
  };
  // Positional rows: tracker, now, platform, expected shape, expected latch. For example, kind 3
  // with now 1000 and input at 900 is 100 ms old and yields 9 with a latch, while now 2000 and
  // input at 0 is 2000 ms old and yields 7 without one. The held press on a Mac also yields 9 but
  // must not latch.
  const Row rows[] = {
      {"not armed", T(false, 3, false, 5000, true, 900), 1000, 3, 0, false},
      {"mac held press", T(true, 1, true, 0, false, 0), 1000, kHostMac, 9, false},
      {"held press elsewhere", T(true, 1, true, 5000, false, 0), 1000, 3, 7, false},
      {"windows recent kind 2", T(true, 2, false, 5000, true, 900), 1000, kHostWindows, 0, false},
      {"windows kind 2 suppressed", T(true, 2, false, 5000, true, 900, true), 1000, kHostWindows, 7, false},
      {"kind 3 recent before deadline", T(true, 3, false, 5000, true, 900), 1000, 3, 9, true},
      {"kind 3 old input", T(true, 3, false, 5000, true, 0), 2000, 3, 7, false},
      {"kind 3 suppressed", T(true, 3, false, 5000, true, 900, true), 1000, 3, 7, false},
      {"past deadline recent", T(true, 0, false, 500, true, 900), 1000, 3, 9, true},
      {"past deadline no input", T(true, 3, false, 500, false, 0), 1000, 3, 7, false},
      {"no input before deadline", T(true, 3, false, 5000, false, 0), 1000, 3, 7, false},
  };
  // Taken by value because DecideCursorShape changes the tracker it is given and the table is
  // const; the latch is then read from the copy.
  for (Row r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(DecideCursorShape(r.t, r.now, r.platform), r.shape);
    EXPECT_EQ(r.t.latched, r.latched);
  }
}

// Three decisions on one tracker, so their order matters. Without input, time 1000 gives shape 2.
// Input at 1000 is 1400 ms old at 2400, which still counts as recent and gives 7. At 20000 it is
// 19000 ms old and the deadline of 10000 has passed, so only the latch can explain a 7.
TEST(DecideCursorShapeTest, StaysLatchedOnceLocalInputWasRecent) {
  CursorShapeTracker t;
  t.armed = true;
  t.kind = 3;
  t.deadline_ms = 10000;
  t.shape_before = 2;
  t.shape_after = 7;
  EXPECT_EQ(DecideCursorShape(t, 1000, 3), 2);
  t.local_input_seen = true;
  t.last_local_input_ms = 1000;
  EXPECT_EQ(DecideCursorShape(t, 2400, 3), 7);
  // Much later and past the deadline, without new input: still latched.
  EXPECT_EQ(DecideCursorShape(t, 20000, 3), 7);
}

// A live session: the host shows shape 5, then draws its pointer into the
// video; what the stream window shows depends on the host's platform and on
// the controller's own mouse input, then again 3 s later without new input.
TEST(LiveSessionCursorShapeTest, TheSessionsTrackerDecidesTheShapeAndKeepsItsLatch) {
  struct Row {
    const char* name;
    int32_t platform;
    uint8_t hidden_reason;  // of the second state
    bool local_input;
    int shape, later_shape;
  };
  // Shape 5 comes from the first state and 1 from the second, so the expected value shows which of
  // the two survived. The Windows row gets 0 at first and falls back to 1 later, which means that
  // its answer for recent input is not latched.
  const Row rows[] = {
      {"text cursor after local input stays latched", 3, 3, true, 5, 5},
      {"text cursor without local input", 3, 3, false, 1, 1},
      {"macOS host holding a press", kHostMac, 1, false, 5, 5},
      {"held press on another host", 3, 1, false, 1, 1},
      {"Windows busy pointer while local input is recent", kHostWindows, 2, true, 0, 1},
  };
  // The factory and the recorder are shared by the rows; the session, window and view state are
  // made anew for each one, so no latch or cached image carries over.
  ui::MemoryBackendFactory factory;
  testing::RecordingNativeCursors native;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Taken before the states arrive, so that their deadlines lie ahead of it.
    const uint64_t now = gui_detail::TickMilliseconds();
    gui_detail::RemoteSession session;
    session.connected = true;
    {
      // The platform is written under host_info_lock and the mouse input further down under
      // cursor_lock; each lock is held only for its own block, so none is held when the session is
      // read.
      std::lock_guard lock(session.host_info_lock);
      session.platform = r.platform;
    }
    RemoteAction action;
    action.SetType(RemoteActionType::CursorState);
    action.cursor_state.seq = 1;
    action.cursor_state.visible = true;
    action.cursor_state.shape = 5;
    session.ApplyCursorState(action);
    action.cursor_state.seq = 2;
    // The second state changes the shape and hands the drawing to the host in one message. This is
    // the change that the tracker has to judge.
    action.cursor_state.shape = 1;
    action.cursor_state.render_mode = 3;
    action.cursor_state.hidden_reason = r.hidden_reason;
    session.ApplyCursorState(action);
    if (r.local_input) {
      std::lock_guard lock(session.cursor_lock);
      // The input is 100 ms old at the first check and 3100 ms old at the second, so a shape that
      // depends on recent input can only last through a latch.
      session.last_local_mouse_time = now - 100;
      session.local_mouse_seen = true;
    }
    auto window = ui::StreamWindow::create(factory);
    RemoteCursorViewState state;
    // The same tick count goes to the reading and to the synchronisation. Reading decides on the
    // session's own tracker, so what one call latches is still there for the next, although the
    // inputs are a fresh copy each time.
    const auto shape_at = [&](uint64_t at) {
      SyncRemoteCursor(*window, state, ReadRemoteCursorInputs(session, at), true, at, 77, native);
      EXPECT_TRUE(window->get_remote_cursor_visible());
      EXPECT_EQ(window->get_remote_cursor_glyph(), window->get_remote_cursor_shape() == 1) << "hidden as no cursor";
      return window->get_remote_cursor_shape();
    };
    // This call has to come first: it is the one that may latch, and the later check depends on
    // it.
    EXPECT_EQ(shape_at(now), r.shape);
    EXPECT_EQ(shape_at(now + 3000), r.later_shape) << "3 s later";
  }
}

TEST(RememberCursorImageTest, KeepsSixtyFourMostRecentlyUsed) {
  CursorImageCache cache;
  // Fills the cache to its limit without evicting anything: id 64 ends up at the front and id 1 at
  // the back.
  for (uint64_t id = 1; id <= 64; ++id) RememberCursorImage(cache, id, {});
  ASSERT_EQ(cache.size(), 64u);
  // Reusing the oldest moves it to the front, so the 65th evicts id 2.
  RememberCursorImage(cache, 1, {});
  // Before this call the order is 1, 64, 63, down to 2. Adding 65 drops 2 from the back, which
  // leaves 65, 1, 64, down to 3.
  RememberCursorImage(cache, 65, {});
  ASSERT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.front().image_id, 65u);
  EXPECT_EQ(cache[1].image_id, 1u);
  EXPECT_EQ(cache.back().image_id, 3u);
  EXPECT_EQ(std::count_if(cache.begin(), cache.end(), [](auto& e) { return e.image_id == 2; }), 0);
}

// Holds a connected session's inputs in which the cursor is visible, placed and has an image.
// Tests change single fields and synchronise again on the same window and view state, so each Sync
// also sees what the earlier ones left behind.
class SyncRemoteCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = ui::StreamWindow::create(factory_);
    in_.connected = true;
    in_.state_received = true;
    in_.state.visible = true;
    in_.state.position_valid = true;
    in_.state.x = 0.25f;
    in_.state.y = 0.5f;
    // Small but not zero, so that the checks can tell x with the offset (0.26) from x without it
    // (0.25).
    in_.state.visual_offset_x = 0.01f;
    in_.state.image_id = 42;
    in_.image = Record(4, 0x80, 2.0f);
    in_.frame_width = 1920;
    in_.frame_height = 1080;
    // The picture's rectangle as the window binds it, without a title bar.
    SetOut(*window_, "video_content_rect", ui::ToValue(ui::StreamRect{10, 20, 640, 360}));
    SetOut(*window_, "video_clip_rect", ui::ToValue(ui::StreamRect{10, 20, 640, 360}));
  }
  // Sets properties that the window's own declaration would work out; the tests supply the values
  // by hand on the memory backend.
  static void SetOut(ui::StreamWindow& w, const char* name, const ui::Value& v) { w.backend().SetProperty("", name, v); }
  // The inputs are passed by value, so a synchronisation cannot alter in_ for the next one. No
  // tracker is set, so the shape comes from session_shape, which stays 0 here.
  void Sync(bool use = true, NativeView view = 77) {
    SyncRemoteCursor(*window_, state_, in_, use, 1000, view, native_);
  }

  // Declared before the window made from it, so it is destroyed after that window.
  ui::MemoryBackendFactory factory_;
  std::shared_ptr<ui::StreamWindow> window_;
  RemoteCursorViewState state_;
  RemoteCursorInputs in_;
  testing::RecordingNativeCursors native_;
};

TEST_F(SyncRemoteCursorTest, ShowsTheImageOncePerIdAndPlacesTheCursor) {
  Sync();
  EXPECT_TRUE(window_->get_remote_cursor_visible());
  EXPECT_TRUE(window_->get_remote_cursor_has_image());
  EXPECT_EQ(window_->get_remote_cursor_image().width, 4u);
  // 4 by 4 pixels of 4 bytes each make the 64 bytes.
  EXPECT_EQ(window_->get_remote_cursor_image().rgba, std::vector<uint8_t>(64, 0x80));
  EXPECT_EQ(window_->get_remote_cursor_hotspot_y(), 2);
  EXPECT_FLOAT_EQ(window_->get_remote_cursor_scale(), 2.0f);
  EXPECT_EQ(window_->get_remote_frame_width(), 1920);
  const ui::PointerState p = window_->get_remote_cursor_state();
  EXPECT_TRUE(p.visible);
  // With an image the visual offset is not added.
  EXPECT_FLOAT_EQ(p.x, 0.25f);
  EXPECT_EQ(state_.images_converted, 1u);
  // Neither the record nor its id has changed, so these two calls must find the converted image
  // and leave the count at 1.
  Sync();
  Sync();
  EXPECT_EQ(state_.images_converted, 1u);

  // A new record under an id seen before is converted again.
  in_.image = Record(4, 0x10);
  Sync();
  // The id is still 42 and only the record is another object. A cache that compared ids alone
  // would keep showing the old pixels and scale.
  EXPECT_EQ(state_.images_converted, 2u);
  EXPECT_EQ(window_->get_remote_cursor_image().rgba[0], 0x10);
  EXPECT_FLOAT_EQ(window_->get_remote_cursor_scale(), 1.0f);
}

TEST_F(SyncRemoteCursorTest, ShortPixelBuffersAreZeroFilled) {
  // Copied because Record returns a pointer to const, and the pixels have to be cut short.
  auto r = std::make_shared<CapturedCursorImage>(*Record(2, 0xFF));
  // A 2 by 2 image needs 16 bytes. Only 5 are left, so the converted image must hold those 5
  // followed by 11 zeros, without reading past the end of the buffer.
  r->pixels.resize(5);
  in_.image = r;
  Sync();
  std::vector<uint8_t> want(16, 0);
  std::fill(want.begin(), want.begin() + 5, 0xFF);
  EXPECT_EQ(window_->get_remote_cursor_image().rgba, want);
}

TEST_F(SyncRemoteCursorTest, RenderModesAndSettingDecideImageAndHiding) {
  struct Row {
    const char* name;
    bool use;
    uint8_t render_mode;
    bool visible;
    bool active, has_image, placed;
    int shape;
    bool glyph;
  };
  // The window is shared and the first row gives it an image, so the rows after it also check that
  // the old image is taken away. With the setting off the cursor is still placed, but neither
  // active nor given an image.
  const Row rows[] = {
      {"drawn with image", true, 0, true, true, true, true, 0, false},
      {"hidden by the host", true, 2, true, true, false, false, 1, true},
      {"host draws it into the video", true, 3, true, true, false, false, 0, false},
      {"invisible", true, 0, false, true, false, false, 0, false},
      {"setting off", false, 0, true, false, false, true, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    in_.state.render_mode = r.render_mode;
    in_.state.visible = r.visible;
    Sync(r.use);
    EXPECT_EQ(window_->get_use_remote_cursor(), r.use);
    EXPECT_EQ(window_->get_remote_cursor_visible(), r.active);
    EXPECT_EQ(window_->get_remote_cursor_has_image(), r.has_image);
    // Checks the image itself as well as the flag: without an image the property must be empty,
    // not left over from an earlier row.
    EXPECT_EQ(window_->get_remote_cursor_image().width, r.has_image ? 4u : 0u);
    EXPECT_EQ(window_->get_remote_cursor_state().visible, r.placed);
    EXPECT_EQ(window_->get_remote_cursor_shape(), r.shape);
    EXPECT_EQ(window_->get_remote_cursor_glyph(), r.glyph);
    // Only the row with the setting off gets here. Without an image the visual offset is added:
    // 0.25 + 0.01 = 0.26.
    if (!r.has_image && r.placed) {
      EXPECT_FLOAT_EQ(window_->get_remote_cursor_state().x, 0.26f);
    }
  }
}

TEST_F(SyncRemoteCursorTest, NativeCursorFollowsWhatTheWindowWants) {
  // Nothing wanted: mode 0.
  Sync();
  ASSERT_EQ(native_.applied.size(), 1u);
  // Even when nothing is wanted a request goes out, with the mode for no cursor, so the view is
  // known to the native side from the first synchronisation.
  EXPECT_EQ(native_.applied.back().view, 77u);
  EXPECT_EQ(native_.applied.back().request.mode, kNativeCursorNone);
  EXPECT_FALSE(window_->get_native_cursor_active());

  SetOut(*window_, "native_cursor_requested", ui::ToValue(true));
  // Differs from the record's own scale of 2.0, so the check below proves that the native request
  // uses the window's value.
  SetOut(*window_, "native_cursor_scale", ui::ToValue(1.5f));
  Sync();
  // Refers into the recorder's list, so it is checked before the next Sync adds to that list.
  const NativeCursorRequest& image = native_.applied.back().request;
  EXPECT_EQ(image.mode, kNativeCursorImage);
  EXPECT_EQ(image.image_id, 42u);
  // Compares pointers: the native side gets the very record from the inputs, not a converted copy.
  EXPECT_EQ(image.image, in_.image);
  EXPECT_FLOAT_EQ(image.scale, 1.5f);
  EXPECT_EQ(image.bounds, (NativeCursorBounds{10, 20, 640, 360}));
  EXPECT_TRUE(window_->get_native_cursor_active());
  EXPECT_FALSE(window_->get_native_cursor_hidden());

  // The setting off: no record, so no image even though the window wants one.
  Sync(false);
  EXPECT_EQ(native_.applied.back().request.mode, kNativeCursorNone);

  SetOut(*window_, "native_cursor_hide_requested", ui::ToValue(true));
  native_.answer = kNativeCursorHidden;
  // Hiding needs no record, so it works with the setting off, unlike the image request just
  // before.
  Sync(false);
  EXPECT_EQ(native_.applied.back().request.mode, kNativeCursorHidden);
  EXPECT_TRUE(window_->get_native_cursor_hidden());
  EXPECT_FALSE(window_->get_native_cursor_active());
}

// The native cursor's rectangle is the window's clip rectangle, in its
// points from its top, title bar included, with the window's pixels per
// point beside it.
TEST_F(SyncRemoteCursorTest, NativeCursorRectangleIsInWindowPointsWithTheirPixelScale) {
  static_cast<ui::MemoryBackend&>(window_->backend()).set_scale_factor(2);
  SetOut(*window_, "video_top_offset", ui::ToValue(32.0f));
  // The top of 52 is the 32 points of title bar plus the picture's 20. It must arrive as 52, not
  // as 104, because the scale of 2 travels separately in backing_scale.
  SetOut(*window_, "video_clip_rect", ui::ToValue(ui::StreamRect{10, 52, 640, 360}));
  SetOut(*window_, "native_cursor_requested", ui::ToValue(true));
  // Creates the entry under its display number. References to map elements stay valid when others
  // are added, so the test can go on using this one.
  DisplayCursorWindow& second = state_.display_windows[1];
  second.display = 1;
  second.window = ui::DisplayWindow::create(factory_);
  second.native_view = 90;
  static_cast<ui::MemoryBackend&>(second.window->backend()).set_scale_factor(1.5f);
  second.window->backend().SetProperty("", "hide_pointer", ui::ToValue(true));
  second.window->backend().SetProperty("", "video_rect", ui::ToValue(ui::DisplayVideoRect{5, 6, 300, 200}));
  Sync();
  // The stream window's request comes first and the display window's second; the indexes below
  // rely on that order.
  ASSERT_EQ(native_.applied.size(), 2u);
  const NativeCursorRequest& stream = native_.applied[0].request;
  EXPECT_EQ(stream.mode, kNativeCursorImage);
  EXPECT_EQ(stream.bounds, (NativeCursorBounds{10, 52, 640, 360}));
  EXPECT_FLOAT_EQ(stream.backing_scale, 2.0f);
  const NativeCursorRequest& display = native_.applied[1].request;
  EXPECT_EQ(native_.applied[1].view, 90u);
  // Only the display window asks for a hidden pointer, so the two windows get different modes in
  // the same synchronisation.
  EXPECT_EQ(display.mode, kNativeCursorHidden);
  EXPECT_EQ(display.bounds, (NativeCursorBounds{5, 6, 300, 200}));
  EXPECT_FLOAT_EQ(display.backing_scale, 1.5f);
}

// While the window draws the virtual pointer its clip rectangle is the whole
// video area, so the system arrow is also hidden over the letterbox bands,
// not only over the picture.
TEST_F(SyncRemoteCursorTest, NativeCursorCoversTheClipRectangleNotOnlyThePicture) {
  SetOut(*window_, "video_top_offset", ui::ToValue(32.0f));
  // The picture leaves a band of 80 points on either side of the 800 wide video area. Bounds taken
  // from the picture would start at 80 and be 640 wide.
  SetOut(*window_, "video_content_rect", ui::ToValue(ui::StreamRect{80, 0, 640, 450}));
  SetOut(*window_, "video_clip_rect", ui::ToValue(ui::StreamRect{0, 32, 800, 450}));
  const struct {
    bool hide, image;
    // When the window asks for both hiding and the image, as in the last row, hiding wins.
    int32_t mode;
  } rows[] = {{true, false, kNativeCursorHidden}, {false, true, kNativeCursorImage}, {true, true, kNativeCursorHidden}};
  for (const auto& r : rows) {
    SetOut(*window_, "native_cursor_hide_requested", ui::ToValue(r.hide));
    SetOut(*window_, "native_cursor_requested", ui::ToValue(r.image));
    Sync();
    const NativeCursorRequest& request = native_.applied.back().request;
    EXPECT_EQ(request.mode, r.mode) << r.hide << r.image;
    EXPECT_EQ(request.bounds, (NativeCursorBounds{0, 32, 800, 450})) << r.hide << r.image;
  }
}

TEST_F(SyncRemoteCursorTest, NativeCursorLeavesAHiddenWindowAndADisconnectedSession) {
  Sync(true, 77);
  // A view of 0 takes the cursor off the view that had it, here 77.
  Sync(true, 0);  // minimised
  EXPECT_EQ(native_.removed, std::vector<NativeView>{77});
  const size_t applied = native_.applied.size();
  Sync(true, 0);
  // With no view before or after, a further synchronisation must not send any request.
  EXPECT_EQ(native_.applied.size(), applied);
  Sync(true, 78);
  in_.connected = false;
  // The view is still 78, so it is the lost connection alone that removes the cursor and clears
  // what the window shows.
  Sync(true, 78);
  EXPECT_EQ(native_.removed, (std::vector<NativeView>{77, 78}));
  EXPECT_EQ(state_.native_cursor_view, 0u);
  EXPECT_FALSE(window_->get_remote_cursor_visible());
  EXPECT_FALSE(window_->get_remote_cursor_has_image());
}

TEST_F(SyncRemoteCursorTest, CursorOnAnotherDisplayGoesToItsDisplayWindow) {
  DisplayCursorWindow& second = state_.display_windows[1];
  second.display = 1;
  second.window = ui::DisplayWindow::create(factory_);
  second.native_view = 90;
  // The cursor is on display 1 while the stream window shows display 0, so the stream window must
  // not draw it.
  in_.state.display_id = 1;
  in_.shown_display = 0;

  Sync();
  EXPECT_FALSE(window_->get_remote_cursor_state().visible);
  // Without a separate display cursor the display window shows nothing.
  EXPECT_FALSE(second.window->get_remote_cursor().visible);
  EXPECT_EQ(second.window->get_remote_cursor_image().width, 0u);
  EXPECT_TRUE(second.window->get_remote_cursor_enabled());

  in_.supports_separate_display_cursor = true;
  Sync();
  EXPECT_TRUE(second.window->get_remote_cursor().visible);
  EXPECT_FALSE(second.window->get_remote_cursor_hidden());
  // Both windows show the same converted image; for the detached one only the permission to show
  // it has changed.
  EXPECT_EQ(second.window->get_remote_cursor_image(), window_->get_remote_cursor_image());
  EXPECT_FLOAT_EQ(second.window->get_remote_cursor_scale(), 2.0f);
  EXPECT_EQ(native_.applied.back().view, 90u);

  // The input selection owning display 1 (acknowledged) also gives it the cursor.
  in_.supports_separate_display_cursor = false;
  // The pending value is still 0, which stands for a switch the host has applied, so the selection
  // counts.
  in_.input_display_selection = 1;
  Sync();
  EXPECT_TRUE(second.window->get_remote_cursor().visible);
  // A pending value other than 0 means that the host has not applied the switch yet. The selection
  // stays at 1, but the display window loses both the cursor and its image until then.
  in_.input_display_pending = 1;
  in_.supports_display_input = true;
  Sync();
  EXPECT_FALSE(second.window->get_remote_cursor().visible);
  EXPECT_EQ(second.window->get_remote_cursor_image().width, 0u);
  EXPECT_TRUE(second.window->get_remote_cursor_hidden()) << "the host draws no cursor for it";
}

}  // namespace
}  // namespace brennvale
