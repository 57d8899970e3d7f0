#include "gui/stream/testing/stream_cursor_window.h"

#include "gui/stream/remote_cursor_presentation.h"
#include "gui/ui_runtime/memory_backend.h"
#include "platform/linux/window/x11_native_stream_cursor.h"
#include "runtime/remote_session.h"

namespace brennvale::testing {

namespace {
constexpr int kWidth = 640;
constexpr int kHeight = 360;
}  // namespace

struct StreamCursorWindow::Impl {
  Display* display = nullptr;
  Window window = 0;
  ui::MemoryBackendFactory factory;
  std::shared_ptr<ui::StreamWindow> stream;
  RemoteCursorViewState state;
  std::unique_ptr<X11NativeStreamCursors> cursors;
};

StreamCursorWindow::StreamCursorWindow(const std::string& display) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.display = XOpenDisplay(display.c_str());
  if (!m.display) return;
  m.window = XCreateSimpleWindow(m.display, DefaultRootWindow(m.display), 0, 0, kWidth, kHeight, 0, 0, 0);
  XMapWindow(m.display, m.window);
  XSync(m.display, False);
  XSetInputFocus(m.display, m.window, RevertToNone, CurrentTime);
  XWarpPointer(m.display, None, DefaultRootWindow(m.display), 0, 0, 0, 0, kWidth / 2, kHeight / 2);
  XSync(m.display, False);
  m.stream = ui::StreamWindow::create(m.factory);
  // What the window's declaration asks for over its video area.
  m.stream->backend().SetProperty("", "native_cursor_requested", ui::ToValue(true));
  m.stream->backend().SetProperty("", "native_cursor_scale", ui::ToValue(1.0f));
  m.stream->backend().SetProperty("", "video_content_rect",
                                  ui::ToValue(ui::StreamRect{0, 0, float(kWidth), float(kHeight)}));
  m.stream->backend().SetProperty("", "video_clip_rect",
                                  ui::ToValue(ui::StreamRect{0, 0, float(kWidth), float(kHeight)}));
  m.cursors = std::make_unique<X11NativeStreamCursors>(display);
  m.cursors->Open();
}

StreamCursorWindow::~StreamCursorWindow() {
  impl_->cursors.reset();
  if (impl_->display) XCloseDisplay(impl_->display);
}

int StreamCursorWindow::Tick(gui_detail::RemoteSession& session) {
  Impl& m = *impl_;
  if (!m.window) return 0;
  SyncRemoteCursor(*m.stream, m.state, ReadRemoteCursorInputs(session, 0), true, 0, m.window, *m.cursors);
  return m.stream->get_native_cursor_active()   ? kNativeCursorImage
         : m.stream->get_native_cursor_hidden() ? kNativeCursorHidden
                                                : kNativeCursorNone;
}

}  // namespace brennvale::testing
