// The stream view record: its starting state, the order of its teardown
// and the keyboard predicate of a window that takes the keyboard.
#include "gui/stream/view/stream_view.h"

#include <gtest/gtest.h>

#include "gui/stream/view/testing/stream_view_fixture.h"
#include "platform/linux/video/gl_video_renderer.h"

namespace brennvale::app {
namespace {

using testing::StreamViewFixture;
using Strings = std::vector<std::string>;

class StreamViewRecordTest : public StreamViewFixture {};

TEST_F(StreamViewRecordTest, StartsWithItsDefaultsAndEveryModel) {
  std::shared_ptr<gui_detail::RemoteSession> session = testing::ConnectedSession("123456789");
  // The session pointer is moved into the view on the next line, so the raw address is kept to
  // check that the view holds this very session.
  gui_detail::RemoteSession* raw = session.get();
  auto [it, inserted] = views.try_emplace("123456789", std::move(session), platform, factory);
  ASSERT_TRUE(inserted);
  StreamView& v = it->second;
  EXPECT_EQ(&v.session(), raw);
  EXPECT_FALSE(v.core.renderer);  // none could be had: the view still works
  EXPECT_TRUE(v.window());
  EXPECT_TRUE(v.tab_label_model && v.tab_short_label_model && v.resolution_model && v.stats_model);
  EXPECT_EQ(v.instance_number, 1u);
  EXPECT_EQ(v.window_width, 1280);
  EXPECT_EQ(v.window_height, 720);
  EXPECT_EQ(v.centre_attempts, 2);
  EXPECT_EQ(v.hook_attempts, 30);
  EXPECT_EQ(v.mouse_capture.scale, 1.0f);
  EXPECT_EQ(v.mouse_capture.phase, 0);
  EXPECT_EQ(v.title_bar_cache.selected_tab, -1);
  EXPECT_FALSE(v.was_visible);
  EXPECT_EQ(platform.calls, Strings{"create renderer"});
}

TEST_F(StreamViewRecordTest, TeardownReleasesCaptureAndDisplayWindowsBeforeTheStreamWindow) {
  StreamView& v = AddView("123456789");
  // A second owner keeps the session alive after its view is erased, so that the test can see the
  // teardown drop the session's renderer.
  std::shared_ptr<gui_detail::RemoteSession> session = v.core.session;
  v.window()->window().show();
  v.mouse_capture.relative_active = true;
  v.cursor_state.native_cursor_view = 7;
  for (const uint32_t index : {2u, 1u}) {
    StreamView::DisplayWindow& d = v.display_windows[index];
    d.window = ui::DisplayWindow::create(factory);
    d.window->window().show();
    d.cursor_view = 100 + index;
  }
  // The loop gave the two display windows cursor views 102 and 101. With 102 set back to zero,
  // only 101 may be detached.
  v.display_windows[2].cursor_view = 0;  // never received a native cursor
  std::vector<StreamView::DisplayWindow*> displays{&v.display_windows[1], &v.display_windows[2]};
  // Copies of the window pointers, because the hook below asks about the windows while their view
  // is being destroyed.
  std::vector<std::shared_ptr<ui::DisplayWindow>> display_windows{displays[0]->window, displays[1]->window};
  std::shared_ptr<ui::StreamWindow> stream_window = v.window();
  v.window()->set_native_cursor_active(true);
  v.window()->set_native_cursor_hidden(true);
  {
    // No X server at this display: a renderer that is never available.
    std::lock_guard lock(session->renderer_mutex);
    session->renderer = std::make_shared<GlVideoRenderer>(":4711");
  }
  bool displays_hidden_first = false;
  bool cursor_flags_cleared = false;
  // Runs inside the erase, at the moment the stream window is about to close. Afterwards
  // everything is hidden, so the order can only be seen from here: displays already hidden, cursor
  // flags cleared, stream window still visible.
  platform.on_prepare_close = [&](ui::StreamWindow& w) {
    displays_hidden_first = !display_windows[0]->window().is_visible() && !display_windows[1]->window().is_visible() &&
                            w.window().is_visible();
    cursor_flags_cleared = !w.get_native_cursor_active() && !w.get_native_cursor_hidden();
  };
  platform.calls.clear();
  views.erase("123456789");
  // Pointer capture goes first, then the display window's cursor view 101 and the stream window's
  // own 7, all before the platform prepares the close.
  EXPECT_EQ(platform.calls, (Strings{"relative capture off", "detach cursor 101", "detach cursor 7", "prepare close"}));
  EXPECT_TRUE(displays_hidden_first);
  EXPECT_TRUE(cursor_flags_cleared);
  EXPECT_FALSE(stream_window->window().is_visible());
  std::lock_guard lock(session->renderer_mutex);
  EXPECT_FALSE(session->renderer);
}

TEST_F(StreamViewRecordTest, TeardownWithoutCaptureLeavesThePointerAlone) {
  AddView("123456789");
  platform.calls.clear();
  // Without relative capture or native cursor views there is nothing to release, so the teardown
  // may make only the closing call.
  views.clear();
  EXPECT_EQ(platform.calls, Strings{"prepare close"});
}

TEST_F(StreamViewRecordTest, KeyboardStaysLocalUnlessTheWindowIsKeyAndOnTopUnderThePointer) {
  constexpr NativeView kStream = 11, kOther = 12;
  // Position, then size: the stream window covers x from 100 to 899, so 900 is the first column
  // outside it.
  platform.frames[kStream] = {100, 100, 800, 600};
  platform.frames[kOther] = {500, 300, 200, 200};
  // The last window in the list is the topmost. Point 550,350 lies in both frames and so belongs
  // to kOther, while 200,200 lies in kStream alone.
  platform.stacking = {kStream, kOther};
  // Built once before the rows: the predicate has to read the platform's state at each call, not
  // keep what it saw when it was made.
  const std::function<bool()> predicate = StreamKeyboardTarget(platform, kStream);
  struct Row {
    const char* name;
    bool active;
    NativeView key;
    std::optional<ScreenPoint> pointer;
    bool captured;
  } rows[] = {
      {"key, pointer inside", true, kStream, ScreenPoint{200, 200}, true},
      {"application inactive", false, kStream, ScreenPoint{200, 200}, false},
      {"another window key", true, kOther, ScreenPoint{200, 200}, false},
      {"pointer outside the frame", true, kStream, ScreenPoint{950, 200}, false},
      {"pointer on the frame's far edge", true, kStream, ScreenPoint{900, 200}, false},
      {"a floating window covers the point", true, kStream, ScreenPoint{550, 350}, false},
      {"pointer unknown", true, kStream, std::nullopt, false},
  };
  for (const Row& r : rows) {
    platform.active = r.active;
    platform.key_window = r.key;
    platform.pointer = r.pointer;
    EXPECT_EQ(predicate(), r.captured) << r.name;
  }
}

}  // namespace
}  // namespace brennvale::app
