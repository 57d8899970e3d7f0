#include "runtime/testing/render_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <libyuv/convert.h>

#include "platform/linux/video/gl_video_renderer.h"

namespace brennvale::testing {

struct RenderWindow::Impl {
  Display* x = nullptr;
  Window window = 0;
  int width = 0, height = 0;
  std::shared_ptr<GlVideoRenderer> renderer;
  bool attached = false;
};

RenderWindow::RenderWindow(const std::string& display, int width, int height) : impl_(std::make_unique<Impl>()) {
  impl_->x = XOpenDisplay(display.c_str());
  impl_->width = width;
  impl_->height = height;
  impl_->renderer = std::make_shared<GlVideoRenderer>(display.c_str());
}

RenderWindow::~RenderWindow() {
  impl_->renderer->Detach();  // the session may hold the renderer longer than the window lives
  impl_->renderer.reset();
  if (impl_->x) {
    if (impl_->window) XDestroyWindow(impl_->x, impl_->window);
    XCloseDisplay(impl_->x);
  }
}

bool RenderWindow::Attach(const std::string& key) {
  Impl& m = *impl_;
  if (!m.x || !m.renderer->IsAvailable()) return false;
  // Input only: it draws nothing, so the video beneath shows on the screen.
  XSetWindowAttributes a{};
  a.override_redirect = True;
  m.window = XCreateWindow(m.x, DefaultRootWindow(m.x), 0, 0, unsigned(m.width), unsigned(m.height), 0, 0, InputOnly,
                           CopyFromParent, CWOverrideRedirect, &a);
  XMapWindow(m.x, m.window);
  XSync(m.x, False);
  m.renderer->SetStreamKey(key);
  m.attached = m.renderer->Attach(m.window, nullptr, false);
  return m.attached;
}

bool RenderWindow::attached() const { return impl_->attached; }

PresentResult RenderWindow::Present(const std::string& key) { return impl_->renderer->Present(key, 0); }

std::vector<uint8_t> RenderWindow::GrabI420() {
  Impl& m = *impl_;
  m.renderer->WaitIdle();
  XImage* image = XGetImage(m.x, DefaultRootWindow(m.x), 0, 0, unsigned(m.width), unsigned(m.height), AllPlanes,
                            ZPixmap);
  if (!image) return {};
  std::vector<uint8_t> i420(size_t(m.width) * m.height * 3 / 2);
  uint8_t* y = i420.data();
  uint8_t* u = y + size_t(m.width) * m.height;
  uint8_t* v = u + size_t(m.width) * m.height / 4;
  // 32-bit ZPixmap on a little-endian server: B, G, R, X in memory.
  const bool ok = image->bits_per_pixel == 32 &&
                  libyuv::ARGBToI420(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line, y, m.width,
                                     u, m.width / 2, v, m.width / 2, m.width, m.height) == 0;
  XDestroyImage(image);
  return ok ? i420 : std::vector<uint8_t>{};
}

std::shared_ptr<VideoRenderer> RenderWindow::renderer() const { return impl_->renderer; }

}  // namespace brennvale::testing
