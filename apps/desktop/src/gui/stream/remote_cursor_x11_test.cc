// The host's cursor from its messages to the native pointer: cursor state
// and image messages (as a host sends them, serialised and parsed) go into
// a session, the synchronisation decides, and the X cursor over the video
// of a window on an Xvfb the test starts takes the host's picture.
#include <gtest/gtest.h>

#include <memory>

#include "gui/stream/remote_cursor_presentation.h"
#include "gui/ui_runtime/memory_backend.h"
#include "platform/linux/window/x11_native_stream_cursor.h"
#include "runtime/remote_session.h"

#include <X11/extensions/Xfixes.h>

#include "testing/desktop_services.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

// What the host sends, through the wire format and back.
RemoteAction FromHost(const RemoteAction& action) {
  RemoteAction parsed;
  EXPECT_TRUE(ParseRemoteAction(parsed, SerializeRemoteAction(action)));
  return parsed;
}

TEST(RemoteCursorX11Test, TheHostsPictureBecomesTheNativePointerOverTheVideo) {
  testing::XvfbServer x;
  std::string error;
  ASSERT_TRUE(x.Start(testing::XvfbServer::Screen(800, 600), &error)) << error;
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  const Window view = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 640, 360, 0, 0, 0);
  XMapWindow(d, view);
  XSync(d, False);
  XSetInputFocus(d, view, RevertToNone, CurrentTime);
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 320, 180);
  XSync(d, False);

  gui_detail::RemoteSession session;
  session.connected = true;
  CursorImage picture;
  picture.width = picture.height = 24;
  picture.hotspot_x = 3;
  picture.hotspot_y = 5;
  for (int i = 0; i < 24 * 24; ++i) picture.pixels.insert(picture.pixels.end(), {0, 200, 0, 255});
  const uint64_t id = CursorImageId(picture);
  RemoteAction image;
  ASSERT_TRUE(ParseRemoteAction(image, BuildCursorImagePacket(picture, id)));
  session.AddCursorImage(image);
  RemoteAction state;
  state.SetType(RemoteActionType::CursorState);
  state.cursor_state.seq = 1;
  state.cursor_state.visible = true;
  state.cursor_state.position_update = true;
  state.cursor_state.position_valid = true;
  state.cursor_state.x = 0.5f;
  state.cursor_state.y = 0.5f;
  state.cursor_state.image_id = id;
  session.ApplyCursorState(FromHost(state));

  ui::MemoryBackendFactory factory;
  auto window = ui::StreamWindow::create(factory);
  // The window's declaration asks for the image over its video area.
  window->backend().SetProperty("", "native_cursor_requested", ui::ToValue(true));
  window->backend().SetProperty("", "native_cursor_scale", ui::ToValue(1.0f));
  window->backend().SetProperty("", "video_content_rect", ui::ToValue(ui::StreamRect{0, 0, 640, 360}));
  window->backend().SetProperty("", "video_clip_rect", ui::ToValue(ui::StreamRect{0, 0, 640, 360}));
  RemoteCursorViewState view_state;
  auto owned_cursors = std::make_unique<X11NativeStreamCursors>(x.display());
  ASSERT_TRUE(owned_cursors->Open());
  X11NativeStreamCursors& cursors = *owned_cursors;
  SyncRemoteCursor(*window, view_state, ReadRemoteCursorInputs(session, 0), true, 0, view, cursors);
  EXPECT_TRUE(window->get_native_cursor_active());
  EXPECT_TRUE(window->get_remote_cursor_has_image());
  EXPECT_TRUE(window->get_remote_cursor_state().visible);

  const auto shown = [&](int side, unsigned long pixel) {
    return testing::WaitUntil(5s, [&] {
      XFixesCursorImage* c = XFixesGetCursorImage(d);
      if (!c) return false;
      const bool match = c->width == side && (c->pixels[0] & 0xFFFFFFFFul) == pixel;
      XFree(c);
      return match;
    }, 5ms);
  };
  EXPECT_TRUE(shown(24, 0xFF00C800ul));

  // The host hides its cursor: the pointer over the video disappears too.
  state.cursor_state.seq = 2;
  state.cursor_state.render_mode = 2;
  session.ApplyCursorState(FromHost(state));
  window->backend().SetProperty("", "native_cursor_hide_requested", ui::ToValue(true));
  SyncRemoteCursor(*window, view_state, ReadRemoteCursorInputs(session, 0), true, 0, view, cursors);
  EXPECT_TRUE(window->get_native_cursor_hidden());
  EXPECT_FALSE(window->get_remote_cursor_state().visible);
  EXPECT_TRUE(shown(1, 0));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace brennvale
