#include "platform/linux/video/gl_video_renderer.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>
#include <thread>

#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {
namespace {

constexpr const char* kVertexShader = R"(#version 300 es
out vec2 uv;
const vec2 corners[4] = vec2[4](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, 1.0));
const vec2 coords[4] = vec2[4](vec2(0.0, 1.0), vec2(1.0, 1.0), vec2(0.0, 0.0), vec2(1.0, 0.0));
void main() {
  gl_Position = vec4(corners[gl_VertexID], 0.0, 1.0);
  uv = coords[gl_VertexID];
}
)";

constexpr const char* kFragmentShader = R"(#version 300 es
precision highp float;
in vec2 uv;
uniform sampler2D luma;
uniform sampler2D chroma;
uniform uint full_range;
uniform uint bt709;
out vec4 colour;
void main() {
  float y = texture(luma, uv).r;
  vec2 c = texture(chroma, uv).rg - vec2(128.0 / 255.0);
  if (full_range == 0u) {
    y = (y - 16.0 / 255.0) * (255.0 / 219.0);
    c *= 255.0 / 224.0;
  }
  vec3 rgb = bt709 != 0u
      ? vec3(y + 1.5748 * c.y, y - 0.187324 * c.x - 0.468124 * c.y, y + 1.8556 * c.x)
      : vec3(y + 1.402 * c.y, y - 0.344136 * c.x - 0.714136 * c.y, y + 1.772 * c.x);
  colour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string ShaderLog(GLuint object, bool program) {
  char log[1024] = {};
  GLsizei n = 0;
  if (program) {
    glGetProgramInfoLog(object, sizeof log, &n, log);
  } else {
    glGetShaderInfoLog(object, sizeof log, &n, log);
  }
  return n > 0 ? std::string(log, size_t(n)) : std::string("unknown error");
}

// The window's top-level ancestor (the child of the root it sits under).
Window TopLevelOf(Display* x, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  for (;;) {
    if (!XQueryTree(x, w, &root, &parent, &children, &n)) return w;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

// The GL vendor library and its driver keep process-wide state: they stay
// loaded once used, rather than being unloaded under it at eglTerminate.
void PinGlDrivers() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("EGL_mesa") != std::string::npos || name.find("_dri.so") != std::string::npos) {
          dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        return 0;
      },
      nullptr);
}

// Errors on the renderer's own connections (a host window destroyed under
// it) are ignored: Xlib's default handler would end the process. Errors of
// other connections go to the handler that was there before.
std::mutex g_error_mutex;
std::vector<Display*> g_own_displays;
XErrorHandler g_previous_handler = nullptr;

int IgnoreOwnErrors(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_error_mutex);
    if (std::find(g_own_displays.begin(), g_own_displays.end(), display) != g_own_displays.end()) return 0;
    previous = g_previous_handler;
  }
  return previous ? previous(display, event) : 0;
}

void AddOwnDisplay(Display* display) {
  std::lock_guard lock(g_error_mutex);
  if (g_own_displays.empty()) {
    XErrorHandler before = XSetErrorHandler(IgnoreOwnErrors);
    if (before != IgnoreOwnErrors) g_previous_handler = before;
  }
  g_own_displays.push_back(display);
}

void RemoveOwnDisplay(Display* display) {
  std::lock_guard lock(g_error_mutex);
  g_own_displays.erase(std::remove(g_own_displays.begin(), g_own_displays.end(), display), g_own_displays.end());
}

// A rectangle of the video window in root coordinates.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct RenderJob {
  FrameClaim claim;
  Rect viewport;      // inside the video window, GL's bottom-left origin
  int window_width = 0;
  int window_height = 0;
  bool visible = false;
};

}  // namespace

struct GlVideoRenderer::Impl {
  std::shared_ptr<FrameStore> store = std::make_shared<FrameStore>();
  bool available = false;
  std::atomic<bool> attached{false};
  std::atomic<bool> fallback_announced{false};

  // Main thread.
  std::unique_ptr<X11Connection> x_connection;
  Display* x = nullptr;  // x_connection's
  Window host = 0;
  Window video = 0;
  Rect placed;
  bool mapped = false;
  // The host's state as its structure events tell it: the pass asks the
  // server again only after an event or an inset change.
  Window top = 0;
  bool host_viewable = false;
  bool layout_dirty = true;
  int host_width = 0, host_height = 0;
  double inset = -1;
  std::string last_key;
  uint64_t last_generation = 0;
  DrawableSize drawable;
  std::function<void()> redraw;  // copied into each job's completion
  PassTimes times;

  // Render thread: its own X connection, the EGL display, context, program
  // and one pair of textures per slot.
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> jobs;
  bool busy = false;
  bool quit = false;
  bool presenting = false;  // a frame job is given and not finished
  std::unique_ptr<X11Connection> rx_connection;
  Display* rx = nullptr;  // rx_connection's
  EGLDisplay egl = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
  VisualID visual_id = 0;
  GLuint program = 0;
  GLint u_full_range = -1, u_bt709 = -1;
  GLuint y_tex[FrameStore::kSlots] = {}, uv_tex[FrameStore::kSlots] = {};
  uint64_t tex_serial[FrameStore::kSlots] = {};
  uint32_t tex_w[FrameStore::kSlots] = {}, tex_h[FrameStore::kSlots] = {};
  double render_ms = 0;

  // Main thread: takes the host's structure events; no round trip.
  void TakeEvents() {
    while (XPending(x)) {
      XEvent e;
      XNextEvent(x, &e);
      if (e.type == MapNotify || e.type == UnmapNotify || e.type == ConfigureNotify || e.type == ReparentNotify ||
          e.type == DestroyNotify) {
        layout_dirty = true;
      }
    }
  }
  // Main thread, after an event: where the host is and whether it shows.
  bool QueryHost() {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, host, &a)) return false;
    host_viewable = a.map_state == IsViewable;
    host_width = a.width;
    host_height = a.height;
    const Window new_top = TopLevelOf(x, host);
    if (new_top != top) {
      if (top && top != host) XSelectInput(x, top, NoEventMask);
      top = new_top;
      if (top != host) XSelectInput(x, top, StructureNotifyMask);
    }
    return true;
  }

  void Loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return quit || !jobs.empty(); });
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      lock.unlock();
      job();
      lock.lock();
      busy = false;
      if (jobs.empty()) idle.notify_all();
    }
  }
  void Post(std::function<void()> job) {
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
    wake.notify_one();
  }
  void WaitIdle() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return jobs.empty() && !busy; });
  }
  template <typename F>
  auto RunOnRenderThread(F f) {
    decltype(f()) result{};
    Post([&] { result = f(); });
    WaitIdle();
    return result;
  }

  bool InitGl(const char* display_name) {
    rx_connection = X11Connection::Open(display_name ? display_name : "");
    rx = rx_connection ? rx_connection->display() : nullptr;
    if (!rx) {
      BV_LOG_ERROR("GL video renderer unavailable: no X display");
      return false;
    }
    AddOwnDisplay(rx);
    egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(rx));
    if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr)) {
      BV_LOG_ERROR("GL video renderer unavailable: no EGL display");
      egl = EGL_NO_DISPLAY;
      return false;
    }
    PinGlDrivers();
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                                 EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
    EGLint count = 0;
    if (!eglChooseConfig(egl, attributes, &config, 1, &count) || count < 1) {
      BV_LOG_ERROR("GL video renderer unavailable: no EGL configuration");
      return false;
    }
    EGLint visual = 0;
    eglGetConfigAttrib(egl, config, EGL_NATIVE_VISUAL_ID, &visual);
    visual_id = VisualID(visual);
    const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_attributes);
    if (context == EGL_NO_CONTEXT || !eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
      BV_LOG_ERROR("GL video renderer unavailable: context creation failed");
      return false;
    }
    GLuint shaders[2] = {glCreateShader(GL_VERTEX_SHADER), glCreateShader(GL_FRAGMENT_SHADER)};
    const char* sources[2] = {kVertexShader, kFragmentShader};
    program = glCreateProgram();
    for (int i = 0; i < 2; ++i) {
      glShaderSource(shaders[i], 1, &sources[i], nullptr);
      glCompileShader(shaders[i]);
      GLint ok = 0;
      glGetShaderiv(shaders[i], GL_COMPILE_STATUS, &ok);
      if (!ok) {
        BV_LOG_ERROR("GL NV12 shader compilation failed: {}", ShaderLog(shaders[i], false));
        return false;
      }
      glAttachShader(program, shaders[i]);
    }
    glLinkProgram(program);
    glDeleteShader(shaders[0]);
    glDeleteShader(shaders[1]);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
      BV_LOG_ERROR("GL NV12 program link failed: {}", ShaderLog(program, true));
      return false;
    }
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "luma"), 0);
    glUniform1i(glGetUniformLocation(program, "chroma"), 1);
    u_full_range = glGetUniformLocation(program, "full_range");
    u_bt709 = glGetUniformLocation(program, "bt709");
    glGenTextures(FrameStore::kSlots, y_tex);
    glGenTextures(FrameStore::kSlots, uv_tex);
    for (int i = 0; i < FrameStore::kSlots; ++i) {
      for (GLuint t : {y_tex[i], uv_tex[i]}) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      }
    }
    return true;
  }

  void ShutdownGl() {
    if (egl != EGL_NO_DISPLAY) {
      if (context != EGL_NO_CONTEXT) {
        eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
        glDeleteTextures(FrameStore::kSlots, y_tex);
        glDeleteTextures(FrameStore::kSlots, uv_tex);
        if (program) glDeleteProgram(program);
        eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (surface != EGL_NO_SURFACE) eglDestroySurface(egl, surface);
        eglDestroyContext(egl, context);
      }
      eglTerminate(egl);
      eglReleaseThread();
    }
    if (rx) {
      rx_connection.reset();
      RemoveOwnDisplay(rx);
    }
  }

  // The texture upload: only when the slot's pixels changed since the last.
  void Upload(const FrameClaim& c) {
    const int i = c.slot;
    const bool resized = tex_w[i] != c.width || tex_h[i] != c.height;
    if (!resized && tex_serial[i] == c.pixels_serial) return;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, y_tex[i]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(c.y_pitch));
    if (resized) {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, GLsizei(c.width), GLsizei(c.height), 0, GL_RED, GL_UNSIGNED_BYTE, c.y);
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(c.width), GLsizei(c.height), GL_RED, GL_UNSIGNED_BYTE, c.y);
    }
    glBindTexture(GL_TEXTURE_2D, uv_tex[i]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(c.uv_pitch / 2));
    if (resized) {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, GLsizei(c.width / 2), GLsizei(c.height / 2), 0, GL_RG, GL_UNSIGNED_BYTE,
                   c.uv);
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(c.width / 2), GLsizei(c.height / 2), GL_RG, GL_UNSIGNED_BYTE,
                      c.uv);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    tex_serial[i] = c.pixels_serial;
    tex_w[i] = c.width;
    tex_h[i] = c.height;
  }

  // One pass on the render thread: draw the claimed frame (or clear), show
  // it, give the slot back and record the frame's stages.
  void Render(const RenderJob& job, const std::function<void()>& again) {
    const auto start = Clock::now();
    const FrameClaim& c = job.claim;
    bool drawn = false;
    if (surface != EGL_NO_SURFACE && eglMakeCurrent(egl, surface, surface, context)) {
      glViewport(0, 0, job.window_width, job.window_height);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      if (c.kind == FrameClaim::kFrame) {
        Upload(c);
        glViewport(job.viewport.x, job.viewport.y, job.viewport.width, job.viewport.height);
        glUseProgram(program);
        glUniform1ui(u_full_range, c.colour.full_range);
        glUniform1ui(u_bt709, c.colour.bt709);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, y_tex[c.slot]);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, uv_tex[c.slot]);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      }
      drawn = eglSwapBuffers(egl, surface);
      XSync(rx, False);  // the server has the picture before the frame counts as shown
    }
    const int64_t now = SteadyNowNs();
    if (c.kind == FrameClaim::kFrame) {
      store->Complete(c.slot, c.sequence);
      if (drawn && job.visible) {
        MarkFrameStage(c.timing, kStageGpuCompleted, now);
        if (c.timing.stats) c.timing.stats->RecordFrame(c.timing, now, FramePresentKind::Displayed);
      }
    }
    bool more;
    {
      std::lock_guard lock(mutex);
      presenting = false;
      render_ms = MsSince(start);
      more = store->needs_redraw.load(std::memory_order_acquire);
    }
    if (!drawn) store->needs_redraw.store(true, std::memory_order_release);
    if ((more || !drawn) && again) again();
  }
};

GlVideoRenderer::GlVideoRenderer(const char* display_name) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.x_connection = X11Connection::Open(display_name ? display_name : "");
  m.x = m.x_connection ? m.x_connection->display() : nullptr;
  if (!m.x) {
    BV_LOG_ERROR("GL video renderer unavailable: no X display");
    return;
  }
  AddOwnDisplay(m.x);
  m.thread = std::thread([&m] { m.Loop(); });
  const std::string name = display_name ? display_name : "";
  m.available = m.RunOnRenderThread([&m, &name] { return m.InitGl(name.empty() ? nullptr : name.c_str()); });
}

GlVideoRenderer::~GlVideoRenderer() {
  Impl& m = *impl_;
  if (m.thread.joinable()) {
    Detach();
    m.Post([&m] { m.ShutdownGl(); });
    {
      std::lock_guard lock(m.mutex);
      m.quit = true;
      m.wake.notify_all();
    }
    m.thread.join();
  }
  if (m.x) {
    m.x_connection.reset();
    RemoveOwnDisplay(m.x);
  }
}

bool GlVideoRenderer::IsAvailable() const { return impl_->available; }
bool GlVideoRenderer::IsAttached() const { return impl_->available && impl_->attached.load(std::memory_order_acquire); }
bool GlVideoRenderer::IsSurfaceAttached() const { return impl_->attached.load(std::memory_order_acquire); }
bool GlVideoRenderer::SetStreamKey(std::string key) { return impl_->store->SetStreamKey(std::move(key)); }
void GlVideoRenderer::ForgetStream(std::string_view key) { impl_->store->ForgetStream(key); }
FrameStore& GlVideoRenderer::store() { return *impl_->store; }
unsigned long GlVideoRenderer::video_window() const { return impl_->video; }
DrawableSize GlVideoRenderer::drawable_size() const { return impl_->drawable; }
void GlVideoRenderer::WaitIdle() {
  if (impl_->thread.joinable()) impl_->WaitIdle();
}

GlVideoRenderer::PassTimes GlVideoRenderer::last_pass_times() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->times.main_ms, impl_->render_ms};
}

int GlVideoRenderer::SubmitFrame(std::string_view key, const uint8_t* data, size_t size, int width, int height,
                                 const VideoFrameTiming& timing, FrameColour colour) {
  if (!impl_->available) return kSubmitFailed;
  return impl_->store->Submit(key, data, size, width, height, timing, colour, false);
}

int GlVideoRenderer::OfferFrame(std::string_view key, const uint8_t* data, size_t size, int width, int height,
                                const VideoFrameTiming& timing, FrameColour colour) {
  if (!impl_->available) return kSubmitFailed;
  return impl_->store->Submit(key, data, size, width, height, timing, colour, true);
}

int GlVideoRenderer::SubmitNativeFrame(std::string_view key, const SorvaneNativeVideoFrame& frame,
                                       const VideoFrameTiming& timing, FrameColour colour) {
  if (!impl_->available) return kSubmitFailed;
  const uint64_t copies = impl_->store->native_copies.load();
  const int result = impl_->store->SubmitNative(key, frame, timing, colour);
  if (impl_->store->native_copies.load() != copies && !impl_->fallback_announced.exchange(true)) {
    BV_LOG_WARN("Native video frame upload unavailable for this frame kind; using CPU NV12 fallback");
  }
  return result;
}

bool GlVideoRenderer::CopyLatestFrame(std::string_view key, std::vector<uint8_t>* out, int* width, int* height) {
  return impl_->store->CopyLatestFrame(key, out, width, height);
}

bool GlVideoRenderer::Attach(unsigned long host, std::function<void()> redraw, bool manage_title_bar) {
  (void)manage_title_bar;  // the toolkit draws its own title strip; the inset keeps the video below it
  Impl& m = *impl_;
  if (!m.available || !host) return false;
  if (host == m.host && m.video) return true;
  XWindowAttributes host_attributes;
  if (!XGetWindowAttributes(m.x, Window(host), &host_attributes) || host_attributes.map_state != IsViewable) {
    return false;  // not shown yet: the caller retries
  }
  Detach();
  XVisualInfo wanted{};
  wanted.visualid = m.visual_id;
  int n = 0;
  XVisualInfo* info = XGetVisualInfo(m.x, VisualIDMask, &wanted, &n);
  if (!info || n < 1) {
    if (info) XFree(info);
    return false;
  }
  const Window root = DefaultRootWindow(m.x);
  XSetWindowAttributes a{};
  a.colormap = XCreateColormap(m.x, root, info->visual, AllocNone);
  a.background_pixel = BlackPixel(m.x, DefaultScreen(m.x));
  a.border_pixel = 0;
  a.override_redirect = True;  // placed and stacked by us, never by a window manager
  m.video = XCreateWindow(m.x, root, 0, 0, 1, 1, 0, info->depth, InputOutput, info->visual,
                          CWColormap | CWBackPixel | CWBorderPixel | CWOverrideRedirect, &a);
  XFree(info);
  // The video window never takes input: clicks reach the toolkit window.
  XserverRegion empty = XFixesCreateRegion(m.x, nullptr, 0);
  XFixesSetWindowShapeRegion(m.x, m.video, ShapeInput, 0, 0, empty);
  XFixesDestroyRegion(m.x, empty);
  XStoreName(m.x, m.video, "Brennvale video");
  XSync(m.x, False);
  const Window video = m.video;
  const bool made = m.RunOnRenderThread([&m, video] {
    m.surface = eglCreateWindowSurface(m.egl, m.config, video, nullptr);
    return m.surface != EGL_NO_SURFACE;
  });
  if (!made) {
    XDestroyWindow(m.x, m.video);
    m.video = 0;
    return false;
  }
  m.host = Window(host);
  XSelectInput(m.x, m.host, StructureNotifyMask);
  m.top = 0;
  m.layout_dirty = true;
  m.inset = -1;
  m.redraw = std::move(redraw);
  m.placed = {};
  m.mapped = false;
  m.store->needs_redraw.store(true, std::memory_order_release);
  m.attached.store(true, std::memory_order_release);
  return true;
}

void GlVideoRenderer::Detach() {
  Impl& m = *impl_;
  m.attached.store(false, std::memory_order_release);
  m.redraw = nullptr;
  if (m.video) {
    m.RunOnRenderThread([&m] {
      if (m.surface != EGL_NO_SURFACE) {
        eglMakeCurrent(m.egl, EGL_NO_SURFACE, EGL_NO_SURFACE, m.context);
        eglDestroySurface(m.egl, m.surface);
        m.surface = EGL_NO_SURFACE;
      }
      return true;
    });
    XDestroyWindow(m.x, m.video);
    XSelectInput(m.x, m.host, NoEventMask);
    if (m.top && m.top != m.host) XSelectInput(m.x, m.top, NoEventMask);
    XSync(m.x, False);
    m.TakeEvents();
  }
  m.video = 0;
  m.top = 0;
  m.host = 0;
  m.mapped = false;
  m.last_key.clear();
  m.last_generation = 0;
  m.store->needs_redraw.store(true, std::memory_order_release);
}

bool GlVideoRenderer::NeedsPresent() {
  Impl& m = *impl_;
  // A moved or resized host needs a pass as much as an undrawn frame.
  return HostShown() && (m.layout_dirty || m.store->needs_redraw.load(std::memory_order_acquire));
}

bool GlVideoRenderer::HostShown() {
  Impl& m = *impl_;
  if (!IsAttached()) return false;
  m.TakeEvents();
  if (m.layout_dirty && !m.QueryHost()) return false;
  return m.host_viewable;
}

PresentResult GlVideoRenderer::Present(std::string_view key, double top_inset) {
  Impl& m = *impl_;
  PresentResult result;
  if (!IsAttached()) return result;
  const auto start = Clock::now();
  // Keep the video window at the host's video area, directly beneath it;
  // the server is asked only after the host changed.
  m.TakeEvents();
  if (top_inset != m.inset) m.layout_dirty = true;
  const bool relayout = m.layout_dirty;
  if (relayout) {
    if (!m.QueryHost()) return result;
    m.layout_dirty = false;
    m.inset = top_inset;
  }
  if (!m.host_viewable) {
    if (m.mapped) XUnmapWindow(m.x, m.video);
    m.mapped = false;
    m.store->needs_redraw.store(true, std::memory_order_release);  // drawn again once shown
    result.status = kNothingToPresent;
    return result;
  }
  if (relayout || !m.mapped) {
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(m.x, m.host, DefaultRootWindow(m.x), 0, 0, &rx, &ry, &child);
    const int inset = std::clamp(int(std::lround(top_inset)), 0, m.host_height);
    const Rect target{rx, ry + inset, m.host_width, std::max(m.host_height - inset, 1)};
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    bool below = false;
    if (XQueryTree(m.x, DefaultRootWindow(m.x), &root, &parent, &children, &count)) {
      for (unsigned int i = 1; i < count; ++i) below |= children[i] == m.top && children[i - 1] == m.video;
      if (children) XFree(children);
    }
    if (!(target == m.placed) || !below || !m.mapped) {
      XMoveResizeWindow(m.x, m.video, target.x, target.y, unsigned(target.width), unsigned(target.height));
      XWindowChanges changes{};
      changes.sibling = m.top;
      changes.stack_mode = Below;
      XConfigureWindow(m.x, m.video, CWSibling | CWStackMode, &changes);
      if (!m.mapped) XMapWindow(m.x, m.video);
      XSync(m.x, False);
      m.placed = target;
      m.mapped = true;
      m.store->needs_redraw.store(true, std::memory_order_release);
    }
  }
  const Rect target = m.placed;
  const bool visible = m.host_viewable;
  {
    std::lock_guard lock(m.mutex);
    if (m.presenting) {  // the render thread has not shown the last frame yet
      m.store->needs_redraw.store(true, std::memory_order_release);
      result.status = kNothingToPresent;
      return result;
    }
  }
  const bool key_changed = key != m.last_key;
  RenderJob job;
  job.claim = m.store->Claim(key, key_changed, m.last_generation, true, SteadyNowNs());
  job.window_width = target.width;
  job.window_height = target.height;
  job.visible = visible;
  if (job.claim.kind == FrameClaim::kOtherStream || job.claim.kind == FrameClaim::kNothing) {
    result.status = kNothingToPresent;
    return result;
  }
  if (job.claim.kind == FrameClaim::kFrame) {
    m.drawable = FitDrawable(int(job.claim.width), int(job.claim.height), target.width, target.height);
    // Aspect fit of the frame in the window, centred.
    const double fit = std::min(double(target.width) / job.claim.width, double(target.height) / job.claim.height);
    const int w = std::max(int(std::lround(fit * job.claim.width)), 1);
    const int h = std::max(int(std::lround(fit * job.claim.height)), 1);
    job.viewport = {(target.width - w) / 2, (target.height - h) / 2, w, h};
    MarkFrameStage(job.claim.timing, kStageSubmitted, SteadyNowNs(), 0);
    result = {kPresented, int32_t(job.claim.width), int32_t(job.claim.height), job.claim.sequence};
    m.store->needs_redraw.store(job.claim.more_waiting, std::memory_order_release);
  } else {
    result.status = kCleared;
    m.store->needs_redraw.store(job.claim.in_flight, std::memory_order_release);
  }
  m.last_key = std::string(key);
  m.last_generation = job.claim.generation;
  {
    std::lock_guard lock(m.mutex);
    m.presenting = true;
    m.times.main_ms = MsSince(start);
  }
  m.Post([&m, job, again = m.redraw] { m.Render(job, again); });
  return result;
}

unsigned long FindOwnX11Window(const std::string& title) {
  const std::unique_ptr<X11Connection> connection = X11Connection::Open();
  if (!connection) return 0;
  Display* x = connection->display();
  const Atom pid_atom = XInternAtom(x, "_NET_WM_PID", True);
  const Atom utf8 = XInternAtom(x, "UTF8_STRING", True);
  const Atom net_name = XInternAtom(x, "_NET_WM_NAME", True);
  const long own_pid = long(getpid());
  Window found = 0;
  std::vector<Window> pending{DefaultRootWindow(x)};
  while (!pending.empty() && !found) {
    const Window w = pending.back();
    pending.pop_back();
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool own = false;
    if (pid_atom && XGetWindowProperty(x, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                       &data) == Success && data) {
      own = items == 1 && *reinterpret_cast<long*>(data) == own_pid;
      XFree(data);
      data = nullptr;
    }
    if (own && net_name && XGetWindowProperty(x, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                                              &data) == Success && data) {
      if (std::string(reinterpret_cast<char*>(data), items) == title) found = w;
      XFree(data);
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!found && XQueryTree(x, w, &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) pending.push_back(children[i]);
      if (children) XFree(children);
    }
  }
  return found;
}

std::unique_ptr<VideoRenderer> CreateVideoRenderer() { return std::make_unique<GlVideoRenderer>(); }

}  // namespace brennvale
