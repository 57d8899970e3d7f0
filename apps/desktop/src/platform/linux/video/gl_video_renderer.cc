/*
 * Shows NV12 video frames in an X11 window of its own, kept directly beneath a toolkit window or
 * inside it as a child. The main thread follows the host window, places and shapes the video
 * window, claims a frame from the FrameStore and posts it as a RenderJob. A render thread with its
 * own X connection draws the job, through EGL and OpenGL ES or by CPU conversion and XShm or
 * XPutImage, then gives the slot back. The store's needs_redraw flag carries unfinished work from
 * one pass to the next, and the redraw callback asks the owner for that pass. Attach has to
 * succeed before Present does anything, and Detach waits for the render thread before the window
 * is destroyed.
 */
#include "platform/linux/video/gl_video_renderer.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <dlfcn.h>
#include <libyuv/convert_argb.h>
#include <link.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>
#include <thread>

#include "logging/app_logger.h"
#include "platform/linux/gpu_gl.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "video_frames/nv12_scale.h"

namespace brennvale {
namespace {

std::mutex g_output_name_lock;
// Process-wide: the output picked by the renderer constructed last. Empty until one has been
// constructed, and "CPU" when that one found no usable output.
std::string g_output_name;  // under g_output_name_lock

void RecordOutputName(std::string name) {
  std::lock_guard hold(g_output_name_lock);
  g_output_name = std::move(name);
}

// Draws without a vertex buffer: gl_VertexID 0 to 3 picks the corner of a four-vertex strip. The v
// coordinate runs against GL's y, so the bottom-left corner (-1, -1) gets v = 1. The first
// uploaded row is the picture's top and lies at v = 0, so without this the video would stand on
// its head.
constexpr const char* kVertexShader = R"(#version 300 es
out vec2 uv;
const vec2 corners[4] = vec2[4](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, 1.0));
const vec2 coords[4] = vec2[4](vec2(0.0, 1.0), vec2(1.0, 1.0), vec2(0.0, 0.0), vec2(1.0, 0.0));
void main() {
  gl_Position = vec4(corners[gl_VertexID], 0.0, 1.0);
  uv = coords[gl_VertexID];
}
)";

// Samples arrive as 0 to 1, so byte values are divided by 255. In limited range luma 16 becomes 0
// and 235 becomes (235 - 16) / 219 = 1, while chroma is centred on 128 and widened from 224 steps
// to 255. c.x is the blue difference and c.y the red one, in NV12's byte order. The clamp catches
// combinations outside the RGB cube.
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

// The log is cut to the buffer's size. An empty log gives a fixed text, so the error line that
// prints it still says something.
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

}  // namespace

// Splits a rounded rectangle into plain ones, since an X region is built from rectangles. A 10x10
// rectangle with radius 4 gives insets 2, 1, 0, 0 for the top four rows, the same mirrored at the
// bottom, and one band of height 2 between them: nine rectangles. An empty input gives an empty
// list.
std::vector<GlVideoRenderer::Rect> RoundedRows(const GlVideoRenderer::Rect& r) {
  if (r.width <= 0 || r.height <= 0) return {};
  // The radius is held to half the shorter side, so the top and bottom corner bands cannot
  // overlap. A side of 1 makes it 0 and the rectangle is returned whole.
  const int radius = std::min({r.radius, r.width / 2, r.height / 2});
  if (radius <= 0) return {r};
  // A row of the corner bands keeps the pixels whose centre lies inside the
  // corner's circle; the band between them is whole.
  std::vector<GlVideoRenderer::Rect> rows;
  rows.reserve(size_t(radius) * 2 + 1);
  for (int i = 0; i < radius; ++i) {
    // Distance from the circle's centre line to the middle of row i. For radius 4 and row 0 it is
    // 3.5, the half chord is sqrt(16 - 12.25) = 1.94, and the inset rounds 2.06 to 2.
    const double dy = radius - (i + 0.5);
    const int inset = int(std::lround(radius - std::sqrt(double(radius) * radius - dy * dy)));
    const int width = r.width - 2 * inset;
    if (width <= 0) continue;
    rows.push_back({r.x + inset, r.y + i, width, 1});
    rows.push_back({r.x + inset, r.y + r.height - 1 - i, width, 1});
  }
  if (r.height > 2 * radius) rows.push_back({r.x, r.y + radius, r.width, r.height - 2 * radius});
  return rows;
}

namespace {

// The window's ancestors below the root, nearest first; the last is its
// top-level window (a window manager's frame).
std::vector<Window> AncestorsOf(Display* x, Window w) {
  std::vector<Window> chain;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  for (;;) {
    // When a window vanishes during the walk, the ancestors found so far are returned. An empty
    // chain also stands for a host directly under the root, and QueryHost then takes the host
    // itself as the top-level window.
    if (!XQueryTree(x, w, &root, &parent, &children, &n)) return chain;
    if (children) XFree(children);
    if (parent == root || parent == 0) return chain;
    chain.push_back(parent);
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
          // RTLD_NOLOAD loads nothing new; it reaches a library that is already in the process,
          // and RTLD_NODELETE marks that one as permanent. This therefore has to run after
          // eglInitialize, which brings the drivers in.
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
// The connections whose errors are swallowed, under g_error_mutex. The main thread's and the
// render thread's connections are both entered here.
std::vector<Display*> g_own_displays;
XErrorHandler g_previous_handler = nullptr;

int IgnoreOwnErrors(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_error_mutex);
    if (std::find(g_own_displays.begin(), g_own_displays.end(), display) != g_own_displays.end()) return 0;
    // Copied out so that the earlier handler runs without the lock; the mutex is not recursive,
    // and a handler that came back into this code would otherwise block on itself.
    previous = g_previous_handler;
  }
  return previous ? previous(display, event) : 0;
}

void AddOwnDisplay(Display* display) {
  std::lock_guard lock(g_error_mutex);
  if (g_own_displays.empty()) {
    XErrorHandler before = XSetErrorHandler(IgnoreOwnErrors);
    // RemoveOwnDisplay leaves the handler installed, so a later renderer can find IgnoreOwnErrors
    // already in place. Storing it as its own predecessor would make it call itself without end.
    if (before != IgnoreOwnErrors) g_previous_handler = before;
  }
  g_own_displays.push_back(display);
}

void RemoveOwnDisplay(Display* display) {
  std::lock_guard lock(g_error_mutex);
  g_own_displays.erase(std::remove(g_own_displays.begin(), g_own_displays.end(), display), g_own_displays.end());
}

using Rect = GlVideoRenderer::Rect;

// Everything a pass needs, copied by value, so the render thread does not read placement fields
// that the main thread may be changing. A claim of kind kFrame holds a store slot until Render
// completes it.
struct RenderJob {
  FrameClaim claim;
  Rect viewport;      // inside the video window, GL's bottom-left origin
  int window_width = 0;
  int window_height = 0;
  bool visible = false;
  bool clear = false;  // the window was placed anew: its letterbox is cleared
};

// A renderer name of Mesa's software rasterisers.
bool SoftwareRasteriser(const char* renderer) {
  if (!renderer) return true;
  const std::string name = renderer;
  return name.find("llvmpipe") != std::string::npos || name.find("softpipe") != std::string::npos ||
         name.find("swrast") != std::string::npos;
}

// The CPU path's counterpart of the shader's two uniforms: the same bt709 and full_range flags
// choose one of four matrices, so both outputs interpret a frame's colours alike.
const libyuv::YuvConstants* ConstantsFor(const FrameColour& colour) {
  if (colour.bt709) return colour.full_range ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
  return colour.full_range ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

}  // namespace

// Fields belong to the thread named above their group. The mutex guards the job queue, busy, quit,
// presenting and the render time. Other values cross threads through RunOnRenderThread, which
// blocks the caller: visual_id, for example, is written by InitGl on the render thread and read
// later by MakeVideoWindow on the main thread.
struct GlVideoRenderer::Impl {
  std::shared_ptr<FrameStore> store = std::make_shared<FrameStore>();
  // Settled by the constructor. While it is false the submit methods return kSubmitFailed and
  // Attach refuses.
  bool available = false;
  // Holds kAuto just until the constructor has resolved it to a real output.
  Output output = Output::kAuto;
  Placement placement = Placement::kBeneath;
  std::atomic<bool> attached{false};
  std::atomic<bool> fallback_announced{false};

  // Main thread.
  std::unique_ptr<X11Connection> x_connection;
  Display* x = nullptr;  // x_connection's
  Window host = 0;
  Window video = 0;
  // The rectangle last given to the video window: root coordinates when beneath, host coordinates
  // when above. Present compares with it to skip needless moves, and a new window resets it.
  Rect placed;
  bool mapped = false;
  bool video_lost = false;  // destroyed by another client: made again
  std::vector<Rect> overlays;  // host pixels, above placement
  std::vector<Rect> shaped;    // the overlays the shape leaves out now
  bool shape_dirty = true;
  // The host's state as its structure events tell it: the pass asks the
  // server again only after an event or an inset change.
  Window top = 0;
  std::vector<Window> ancestors;  // watched: each one's mapping shows or hides the host
  bool host_viewable = false;
  bool layout_dirty = true;
  int host_width = 0, host_height = 0;
  double inset = -1;
  // The key and generation of the last pass that posted a job, handed to the store at the next
  // claim. A pass that finds nothing to present leaves them alone.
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
  // Limits frame jobs to one at a time. Present sets it before posting, Render clears it at the
  // end, and a Present in between just leaves needs_redraw set.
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
  bool gl_ready = false;
  // XShm output: one image of the viewport's size, converted into in place.
  Window shm_window = 0;
  GC gc = nullptr;
  XImage* image = nullptr;
  // A non-null shmaddr means that the current image lives in shared memory; FreeImage and
  // RenderShm choose their path by it.
  XShmSegmentInfo segment{};
  bool shm_extension = false;
  std::vector<uint8_t> heap_pixels;  // without the extension: XPutImage
  Visual* shm_visual = nullptr;
  int shm_depth = 0;
  std::vector<uint8_t> scaled, scratch;
  // What each slot's textures hold now. The sizes start at 0, so a slot's first upload takes the
  // allocating path whatever its serial is.
  uint64_t tex_serial[FrameStore::kSlots] = {};
  uint32_t tex_w[FrameStore::kSlots] = {}, tex_h[FrameStore::kSlots] = {};
  double render_ms = 0;

  // Main thread: takes the host's and the video window's events; no round
  // trip.
  void TakeEvents() {
    while (x_connection->Pending() > 0) {
      XEvent e;
      XNextEvent(x, &e);
      // The video window's events are kept out of the layout test below. Present's own moves of
      // that window raise ConfigureNotify, and counting those as a layout change would make one
      // pass call for the next.
      if (video && e.xany.window == video) {
        if (e.type == DestroyNotify) {
          video_lost = true;
          layout_dirty = true;
        } else if (e.type == Expose) {
          // Uncovered by a closed overlay: the last frame is drawn again.
          store->needs_redraw.store(true, std::memory_order_release);
        }
        continue;
      }
      if (e.type == MapNotify || e.type == UnmapNotify || e.type == ConfigureNotify || e.type == ReparentNotify ||
          e.type == DestroyNotify) {
        layout_dirty = true;
      }
    }
  }
  // Main thread, after an event: where the host is and whether it shows.
  bool QueryHost() {
    // The ancestors are watched before the host is asked: a frame mapped
    // in between is then either in the answer or in an event.
    const std::vector<Window> chain = AncestorsOf(x, host);
    if (chain != ancestors) {
      for (const Window w : ancestors) {
        // Windows that left the chain, as after a reparenting to another frame, are no longer
        // watched. Windows in both chains keep their selection, so no event is lost between the
        // two loops.
        if (std::find(chain.begin(), chain.end(), w) == chain.end()) XSelectInput(x, w, NoEventMask);
      }
      for (const Window w : chain) {
        if (std::find(ancestors.begin(), ancestors.end(), w) == ancestors.end()) {
          XSelectInput(x, w, StructureNotifyMask);
        }
      }
      ancestors = chain;
    }
    // The outermost ancestor is a child of the root, like the video window in the beneath
    // placement. X restacks only against siblings, so this window and not the host is the
    // reference for stacking.
    top = chain.empty() ? host : chain.back();
    XWindowAttributes a;
    // Fails when the host is gone. Callers then leave layout_dirty set, so the next pass asks
    // again.
    if (!XGetWindowAttributes(x, host, &a)) return false;
    // IsViewable needs the host and its ancestors all to be mapped, which is why the ancestors'
    // events are watched too.
    host_viewable = a.map_state == IsViewable;
    host_width = a.width;
    host_height = a.height;
    return true;
  }
  void ForgetAncestors() {
    for (const Window w : ancestors) XSelectInput(x, w, NoEventMask);
    ancestors.clear();
  }

  void Loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      // Jobs run in posting order, and quit takes effect only when the queue is empty. The
      // destructor relies on that: the ShutdownGl job it posts before setting quit still runs.
      wake.wait(lock, [&] { return quit || !jobs.empty(); });
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      // Covers the time when a job has left the queue but still runs; without it WaitIdle would
      // return in the middle of a job.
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
  // Must not be called from a job: busy stays true while the job runs, so the render thread would
  // wait for itself.
  void WaitIdle() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return jobs.empty() && !busy; });
  }
  // Runs f on the render thread and returns its result. The job may capture locals by reference
  // because WaitIdle keeps this frame alive until the job is done, and the mutex makes the result
  // visible here. It needs a running Loop, a caller that is not the render thread and a
  // default-constructible result type.
  template <typename F>
  auto RunOnRenderThread(F f) {
    decltype(f()) result{};
    Post([&] { result = f(); });
    WaitIdle();
    return result;
  }

  // Main thread: the video window for `host` and `placement`, with the
  // render thread's surface (GL) or graphics context (XShm) on it.
  bool MakeVideoWindow() {
    const Window root = DefaultRootWindow(x);
    Visual* visual = DefaultVisual(x, DefaultScreen(x));
    int depth = DefaultDepth(x, DefaultScreen(x));
    XVisualInfo* info = nullptr;
    // The window must have the visual that the EGL configuration names, or no EGL surface can be
    // made on it. XShm output stays with the screen's default visual, the one InitShm checked.
    if (output == Output::kGl) {
      XVisualInfo wanted{};
      wanted.visualid = visual_id;
      int n = 0;
      info = XGetVisualInfo(x, VisualIDMask, &wanted, &n);
      if (!info || n < 1) {
        if (info) XFree(info);
        return false;
      }
      visual = info->visual;
      depth = info->depth;
    }
    XSetWindowAttributes a{};
    a.colormap = XCreateColormap(x, root, visual, AllocNone);
    a.background_pixel = BlackPixel(x, DefaultScreen(x));
    // The visual may differ from the parent's. X refuses such a window unless it has a colormap of
    // its own and an explicit border, even at border width 0.
    a.border_pixel = 0;
    // Beneath: placed and stacked by us, never by a window manager. Above:
    // a child of the toolkit window, which moves it along.
    a.override_redirect = placement == Placement::kBeneath;
    // Created unmapped and 1x1; the next Present gives it its place and maps it.
    video = XCreateWindow(x, placement == Placement::kAbove ? host : root, 0, 0, 1, 1, 0, depth, InputOutput, visual,
                          CWColormap | CWBackPixel | CWBorderPixel | CWOverrideRedirect, &a);
    if (info) XFree(info);
    // The video window never takes input: clicks reach the toolkit window.
    XserverRegion empty = XFixesCreateRegion(x, nullptr, 0);
    XFixesSetWindowShapeRegion(x, video, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(x, empty);
    // Above, a closed overlay hole uncovers part of the video window.
    XSelectInput(x, video, StructureNotifyMask | (placement == Placement::kAbove ? ExposureMask : NoEventMask));
    // Unnamed above: tools that list a client's named windows find the
    // toolkit's window only.
    if (placement == Placement::kBeneath) XStoreName(x, video, "Brennvale video");
    // The render thread speaks to the server over another connection. The window must exist there
    // before that connection names it, and requests of two connections have no order between them
    // without this.
    XSync(x, False);
    const Window made_window = video;
    const bool made = RunOnRenderThread([this, made_window] {
      if (output == Output::kShm) {
        shm_window = made_window;
        gc = XCreateGC(rx, made_window, 0, nullptr);
        return gc != nullptr;
      }
      surface = eglCreateWindowSurface(egl, config, made_window, nullptr);
      return surface != EGL_NO_SURFACE;
    });
    if (!made) {
      // Also clears the render thread's half-made state, so a later attempt starts from nothing.
      DropVideoWindow(true);
      return false;
    }
    // Forgets the former window's place and shape, which forces the next Present to place, map
    // and, when above, shape the new one.
    placed = {};
    mapped = false;
    shaped.clear();
    shape_dirty = true;
    return true;
  }

  // Main thread: the render thread lets go of the video window first.
  void DropVideoWindow(bool destroy) {
    RunOnRenderThread([this] {
      if (surface != EGL_NO_SURFACE) {
        // A surface that is current lives on after eglDestroySurface until it is released, so the
        // context is first made current without one. The textures and the program stay with the
        // context for the next window.
        eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
        eglDestroySurface(egl, surface);
        surface = EGL_NO_SURFACE;
      }
      if (gc) XFreeGC(rx, gc);
      gc = nullptr;
      shm_window = 0;
      return true;
    });
    if (destroy && video) XDestroyWindow(x, video);
    video = 0;
    mapped = false;
  }

  // Main thread: the video window's shape is its area less the overlays.
  void ApplyShape() {
    Region region = XCreateRegion();
    // XRectangle's sides are 16 bits wide; without the limit a width of 65536 would wrap to 0.
    XRectangle all{0, 0, uint16_t(std::min(placed.width, 65535)), uint16_t(std::min(placed.height, 65535))};
    XUnionRectWithRegion(&all, region, region);
    for (const Rect& o : overlays) {
      Region hole = XCreateRegion();
      for (const Rect& row : RoundedRows(o)) {
        // Turns host pixels into window pixels and cuts off what lies outside. With the window
        // placed at y = 30, an overlay row band from 20 to 60 becomes 0 to 30; one from 5 to 25
        // becomes empty and is skipped.
        const int left = std::clamp(row.x - placed.x, 0, placed.width);
        const int top_edge = std::clamp(row.y - placed.y, 0, placed.height);
        const int right = std::clamp(row.x + row.width - placed.x, 0, placed.width);
        const int bottom = std::clamp(row.y + row.height - placed.y, 0, placed.height);
        if (right <= left || bottom <= top_edge) continue;
        XRectangle cut{int16_t(left), int16_t(top_edge), uint16_t(right - left), uint16_t(bottom - top_edge)};
        XUnionRectWithRegion(&cut, hole, hole);
      }
      // Rows are gathered into one hole first, and the hole is taken from the window's area.
      // Overlapping overlays do no harm, since subtracting the same pixels twice changes nothing.
      XSubtractRegion(region, hole, region);
      XDestroyRegion(hole);
    }
    XShapeCombineRegion(x, video, ShapeBounding, 0, 0, region, ShapeSet);
    XDestroyRegion(region);
    // The toolkit drew its overlays while the video window still covered
    // them: an exposure of the holes makes it draw them again.
    for (const Rect& o : overlays) {
      // Only rectangles absent from the last shape are exposed, so an unchanged overlay is not
      // redrawn each time. One that moved is a different rectangle and counts as new.
      if (std::find(shaped.begin(), shaped.end(), o) == shaped.end()) {
        // The last argument asks for Expose events. A width or height of 0 would mean "up to the
        // window's edge" to XClearArea, hence the minimum of 1.
        XClearArea(x, host, o.x, o.y, unsigned(std::max(o.width, 1)), unsigned(std::max(o.height, 1)), True);
      }
    }
    shaped = overlays;
    shape_dirty = false;
  }

  // Runs on the render thread and leaves the context current there, as later GL calls expect. On
  // failure whatever was made stays in the fields: InitShm reuses the X connection, and ShutdownGl
  // releases the rest.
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
      // Marks the display as not initialised, so ShutdownGl skips its EGL part.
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
    // The X visual that matches the configuration; MakeVideoWindow creates its window with it.
    eglGetConfigAttrib(egl, config, EGL_NATIVE_VISUAL_ID, &visual);
    visual_id = VisualID(visual);
    const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_attributes);
    // Made current without a surface, so the program and textures can be set up before any window
    // exists and outlive each one.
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
    // A shader attached to a program is only flagged for deletion and goes when the program does.
    glDeleteShader(shaders[0]);
    glDeleteShader(shaders[1]);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
      BV_LOG_ERROR("GL NV12 program link failed: {}", ShaderLog(program, true));
      return false;
    }
    glUseProgram(program);
    // Fixed texture units: luma on 0 and chroma on 1, matching the glActiveTexture calls in
    // Render.
    glUniform1i(glGetUniformLocation(program, "luma"), 0);
    glUniform1i(glGetUniformLocation(program, "chroma"), 1);
    u_full_range = glGetUniformLocation(program, "full_range");
    u_bt709 = glGetUniformLocation(program, "bt709");
    glGenTextures(FrameStore::kSlots, y_tex);
    glGenTextures(FrameStore::kSlots, uv_tex);
    for (int i = 0; i < FrameStore::kSlots; ++i) {
      for (GLuint t : {y_tex[i], uv_tex[i]}) {
        glBindTexture(GL_TEXTURE_2D, t);
        // The textures have a single level. GL's default minifying filter expects mipmaps and
        // would leave them incomplete. Clamping to the edge keeps linear filtering from mixing in
        // the opposite border.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      }
    }
    gl_ready = true;
    return true;
  }

  // Render thread: the XShm output needs a 24- or 32-bit true-colour
  // screen whose pixels are B, G, R, X in memory.
  bool InitShm(const char* display_name) {
    // The connection is already open when GL was tried first and then failed or was turned down.
    if (!rx) {
      rx_connection = X11Connection::Open(display_name ? display_name : "");
      rx = rx_connection ? rx_connection->display() : nullptr;
      if (!rx) return false;
      AddOwnDisplay(rx);
    }
    const int screen = DefaultScreen(rx);
    shm_visual = DefaultVisual(rx, screen);
    shm_depth = DefaultDepth(rx, screen);
    // libyuv's ARGB is B, G, R, A in memory. These masks describe the same layout on a
    // little-endian machine, so frames can be converted straight into the image without
    // reordering.
    if ((shm_depth != 24 && shm_depth != 32) || shm_visual->red_mask != 0xff0000 || shm_visual->green_mask != 0xff00 ||
        shm_visual->blue_mask != 0xff) {
      BV_LOG_ERROR("XShm video output unavailable: the screen is not 24-bit true colour");
      return false;
    }
    shm_extension = XShmQueryExtension(rx);
    return true;
  }

  // Needs the connection still open. The server is made to detach before this side unmaps the
  // segment, and a null image makes a repeated call harmless.
  void FreeImage() {
    if (!image) return;
    if (segment.shmaddr) {
      XShmDetach(rx, &segment);
      XSync(rx, False);
      shmdt(segment.shmaddr);
      segment = {};
    }
    image->data = nullptr;  // not Xlib's to free
    XDestroyImage(image);
    image = nullptr;
  }

  bool EnsureImage(int w, int h) {
    // The image is kept while the size holds, so steady playback allocates nothing here.
    if (image && image->width == w && image->height == h) return true;
    FreeImage();
    if (shm_extension) {
      image = XShmCreateImage(rx, shm_visual, unsigned(shm_depth), ZPixmap, nullptr, &segment, unsigned(w),
                              unsigned(h));
      if (image) {
        segment.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
        void* at = segment.shmid >= 0 ? shmat(segment.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (at != reinterpret_cast<void*>(-1)) {
          segment.shmaddr = image->data = static_cast<char*>(at);
          segment.readOnly = False;
          const bool ok = XShmAttach(rx, &segment);
          // The server attaches by segment id, so its attach has to be processed before the id is
          // marked for removal.
          XSync(rx, False);
          shmctl(segment.shmid, IPC_RMID, nullptr);  // freed once both sides let go
          if (ok) return true;
        } else if (segment.shmid >= 0) {
          shmctl(segment.shmid, IPC_RMID, nullptr);
        }
        // Without a mapped address this frees just the XImage; with one it also detaches and
        // clears the segment, which the heap path below needs to be null.
        FreeImage();
      }
      // Lasts for the renderer's lifetime: after one failure, later sizes go straight to the heap
      // path.
      shm_extension = false;
      BV_LOG_WARN("MIT-SHM unusable; the video is put through the X connection");
    }
    // Four bytes per pixel, so 1280x720 takes 3,686,400 bytes. The resize may move the storage,
    // which is fine because FreeImage has already dropped the image that pointed into it.
    heap_pixels.resize(size_t(w) * size_t(h) * 4);
    image = XCreateImage(rx, shm_visual, unsigned(shm_depth), ZPixmap, 0, reinterpret_cast<char*>(heap_pixels.data()),
                         unsigned(w), unsigned(h), 32, w * 4);
    return image != nullptr;
  }

  // The frame scaled to the viewport as NV12, converted to BGRA and put
  // into the video window; the letterbox is the window's black background.
  bool RenderShm(const RenderJob& job) {
    if (!shm_window || !gc) return false;
    const FrameClaim& c = job.claim;
    if (job.clear || c.kind != FrameClaim::kFrame) XClearWindow(rx, shm_window);
    if (c.kind == FrameClaim::kFrame) {
      // NV12 has one chroma pair for each 2x2 block, so both sides are made even and at least 2: a
      // 853 pixel wide viewport is drawn 852 wide.
      int w = std::max(job.viewport.width & ~1, 2), h = std::max(job.viewport.height & ~1, 2);
      const int vx = job.viewport.x;
      // The viewport counts from the bottom as GL does, while X counts from the top. In a window
      // 721 high, a viewport at 60 with height 600 starts at 721 - 60 - 600 = 61.
      const int vy = job.window_height - job.viewport.y - job.viewport.height;  // top-left origin
      const uint8_t* y = c.y;
      const uint8_t* uv = c.uv;
      int y_stride = int(c.y_pitch), uv_stride = int(c.uv_pitch);
      if (w != int(c.width) || h != int(c.height)) {
        // Holds the full luma plane followed by chroma at half that size: 640x360 needs 230,400 +
        // 115,200 = 345,600 bytes. Both planes then have a stride of w.
        scaled.resize(size_t(w) * size_t(h) * 3 / 2);
        if (ScaleNv12(c.y, y_stride, c.uv, uv_stride, int(c.width) & ~1, int(c.height) & ~1, scaled.data(), w,
                      scaled.data() + size_t(w) * size_t(h), w, w, h, 2, &scratch) != 0) {
          return false;
        }
        y = scaled.data();
        uv = y + size_t(w) * size_t(h);
        y_stride = uv_stride = w;
      }
      if (!EnsureImage(w, h)) return false;
      if (libyuv::NV12ToARGBMatrix(y, y_stride, uv, uv_stride, reinterpret_cast<uint8_t*>(image->data),
                                   image->bytes_per_line, ConstantsFor(c.colour), w, h) != 0) {
        return false;
      }
      if (segment.shmaddr) {
        // No completion event is asked for. The XSync below takes its place: once it returns, the
        // server has read the segment and the next frame may overwrite it.
        XShmPutImage(rx, shm_window, gc, image, 0, 0, vx, vy, unsigned(w), unsigned(h), False);
      } else {
        XPutImage(rx, shm_window, gc, image, 0, 0, vx, vy, unsigned(w), unsigned(h));
      }
    }
    XSync(rx, False);  // the server has the picture before the frame counts as shown
    return true;
  }

  // The render thread's last job, as the GL context is current on that thread and the image and
  // graphics context belong to its connection.
  void ShutdownGl() {
    FreeImage();
    if (gc) XFreeGC(rx, gc);
    gc = nullptr;
    if (egl != EGL_NO_DISPLAY) {
      if (context != EGL_NO_CONTEXT) {
        // Deleting GL objects needs a current context, so it is made current for that and released
        // before being destroyed.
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
      // The connection is closed while still listed as our own, so errors that arrive during
      // closing are ignored too.
      rx_connection.reset();
      RemoveOwnDisplay(rx);
    }
  }

  // The texture upload: only when the slot's pixels changed since the last.
  void Upload(const FrameClaim& c) {
    const int i = c.slot;
    // A new size needs new storage through glTexImage2D; an equal one overwrites the existing
    // texture in place.
    const bool resized = tex_w[i] != c.width || tex_h[i] != c.height;
    if (!resized && tex_serial[i] == c.pixels_serial) return;
    // Rows are taken as tightly as the pitch says. GL's default alignment of 4 would step too far
    // whenever a row's byte count is not a multiple of 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, y_tex[i]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(c.y_pitch));
    if (resized) {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, GLsizei(c.width), GLsizei(c.height), 0, GL_RED, GL_UNSIGNED_BYTE, c.y);
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(c.width), GLsizei(c.height), GL_RED, GL_UNSIGNED_BYTE, c.y);
    }
    glBindTexture(GL_TEXTURE_2D, uv_tex[i]);
    // The row length counts texels, not bytes. A chroma texel has two bytes, so a pitch of 1984 is
    // 992 texels; luma has one byte, so its pitch is used as it is.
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
    if (output == Output::kShm) {
      drawn = RenderShm(job);
    } else if (surface != EGL_NO_SURFACE && eglMakeCurrent(egl, surface, surface, context)) {
      // The clear covers the whole window, which paints the letterbox; the viewport is narrowed to
      // the picture afterwards.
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
    // Taken after the swap and the sync, so the recorded time includes the server's handling of
    // the picture.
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
      // Clearing presenting and reading needs_redraw under one lock pairs with Present, which sets
      // the flag under the same lock when it finds presenting true. A Present that came during the
      // drawing is therefore seen here and leads to another pass.
      std::lock_guard lock(mutex);
      presenting = false;
      render_ms = MsSince(start);
      more = store->needs_redraw.load(std::memory_order_acquire);
    }
    if (!drawn) store->needs_redraw.store(true, std::memory_order_release);
    // Called without the lock but on the render thread. The callback may signal the main thread;
    // calling Detach or WaitIdle from it would wait for the very job it runs in.
    if ((more || !drawn) && again) again();
  }
};

GlVideoRenderer::GlVideoRenderer(const char* display_name, Output output) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.x_connection = X11Connection::Open(display_name ? display_name : "");
  m.x = m.x_connection ? m.x_connection->display() : nullptr;
  if (!m.x) {
    BV_LOG_ERROR("GL video renderer unavailable: no X display");
    RecordOutputName("CPU");
    return;
  }
  AddOwnDisplay(m.x);
  // Started only once a display is open, so a joinable thread later tells the destructor that
  // there is something to shut down.
  m.thread = std::thread([&m] { m.Loop(); });
  const std::string name = display_name ? display_name : "";
  const char* display = name.empty() ? nullptr : name.c_str();
  // Where GL can only be a software rasteriser it is not even loaded.
  const bool try_gl = output == Output::kGl || (output == Output::kAuto && GpuGlLikely(ReadGlFacts(display)));
  const bool gl = try_gl && m.RunOnRenderThread([&m, display] { return m.InitGl(display); });
  std::string gl_renderer;
  if (gl) {
    // glGetString needs a current context, and that exists on the render thread alone.
    gl_renderer = m.RunOnRenderThread([] {
      const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
      return std::string(r ? r : "");
    });
  }
  // A software rasteriser takes about a quarter second per 1080p frame;
  // the CPU conversion and XShm a few milliseconds.
  m.output = output == Output::kAuto ? (gl && !SoftwareRasteriser(gl_renderer.c_str()) ? Output::kGl : Output::kShm)
                                     : output;
  // An output asked for by name is not exchanged for another: if kGl was requested and InitGl
  // failed, the renderer is unavailable. Under kAuto a failed or software GL leads to InitShm,
  // which goes on using the connection that InitGl opened.
  if (m.output == Output::kGl) {
    m.available = gl;
  } else {
    m.available = m.RunOnRenderThread([&m, display] { return m.InitShm(display); });
  }
  if (m.available) {
    BV_LOG_INFO("Video output: {}", m.output == Output::kGl ? "OpenGL ES (" + gl_renderer + ")"
                                                            : std::string(m.shm_extension ? "XShm" : "XPutImage"));
  }
  RecordOutputName(!m.available ? "CPU" : m.output == Output::kGl ? "OpenGL" : m.shm_extension ? "XShm" : "XPutImage");
}

std::string GlVideoRenderer::LastOutputName() {
  std::lock_guard hold(g_output_name_lock);
  return g_output_name;
}

GlVideoRenderer::~GlVideoRenderer() {
  Impl& m = *impl_;
  // The order matters. Detach and the ShutdownGl job need the loop running, quit lets it end once
  // the queue is empty, and the main connection is closed only after the join.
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

// The two times may come from different passes: the main thread's part is from the last job
// posted, the render part from the last one finished.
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
  // The store counts frames it had to copy. A changed count after the submit shows that the
  // fallback was taken, and the exchange limits the warning to one per renderer.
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

bool GlVideoRenderer::Attach(unsigned long host, std::function<void()> redraw, bool manage_title_bar,
                             Placement placement) {
  (void)manage_title_bar;  // the toolkit draws its own title strip; the inset keeps the video below it
  Impl& m = *impl_;
  if (!m.available || !host) return false;
  // A repeated call for the same host and placement changes nothing, and the redraw callback given
  // first stays in use.
  if (host == m.host && m.video && placement == m.placement) return true;
  XWindowAttributes host_attributes;
  if (!XGetWindowAttributes(m.x, Window(host), &host_attributes) || host_attributes.map_state != IsViewable) {
    return false;  // not shown yet: the caller retries
  }
  // Comes before the new host is stored, because Detach uses the old value to stop watching that
  // window.
  Detach();
  m.host = Window(host);
  m.placement = placement;
  if (!m.MakeVideoWindow()) {
    m.host = 0;
    return false;
  }
  // Changes to the host before this selection raise no event here. Setting layout_dirty covers
  // them: the first Present asks the server for the host's state itself.
  XSelectInput(m.x, m.host, StructureNotifyMask);
  m.top = 0;
  m.layout_dirty = true;
  m.inset = -1;
  m.redraw = std::move(redraw);
  m.store->needs_redraw.store(true, std::memory_order_release);
  m.attached.store(true, std::memory_order_release);
  return true;
}

void GlVideoRenderer::Detach() {
  Impl& m = *impl_;
  m.attached.store(false, std::memory_order_release);
  m.redraw = nullptr;
  if (m.video) {
    // Waits for the render thread, so no job uses the window after this line.
    m.DropVideoWindow(true);
    XSelectInput(m.x, m.host, NoEventMask);
    m.ForgetAncestors();
    // Brings in the events still on their way from the old windows and discards them now, before
    // another host is attached. The flags they may set are reset below or by the next Attach.
    XSync(m.x, False);
    m.TakeEvents();
  }
  m.video = 0;
  m.top = 0;
  m.host = 0;
  m.mapped = false;
  m.video_lost = false;
  m.last_key.clear();
  m.last_generation = 0;
  m.store->needs_redraw.store(true, std::memory_order_release);
}

void GlVideoRenderer::SetOverlayRects(std::vector<Rect> rects) {
  Impl& m = *impl_;
  // Empty rectangles are dropped so that ApplyShape deals with real areas only. The new list takes
  // effect at the next Present, which compares it with the shape in force.
  std::erase_if(rects, [](const Rect& r) { return r.width <= 0 || r.height <= 0; });
  if (rects != m.overlays) m.overlays = std::move(rects);
}

bool GlVideoRenderer::CompositorRuns() {
  Impl& m = *impl_;
  if (!m.x) return false;
  // By the window manager conventions a compositing manager owns this selection for its screen, so
  // on screen 0 the name is _NET_WM_CM_S0 and an owner means that one runs.
  const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(m.x));
  return XGetSelectionOwner(m.x, XInternAtom(m.x, selection.c_str(), False)) != None;
}

GlVideoRenderer::Output GlVideoRenderer::output() const { return impl_->output; }
GlVideoRenderer::Placement GlVideoRenderer::placement() const { return impl_->placement; }

bool GlVideoRenderer::NeedsPresent() {
  Impl& m = *impl_;
  // A moved or resized host needs a pass as much as an undrawn frame.
  return HostShown() && (m.layout_dirty || m.store->needs_redraw.load(std::memory_order_acquire));
}

bool GlVideoRenderer::HostShown() {
  Impl& m = *impl_;
  if (!IsAttached()) return false;
  m.TakeEvents();
  // Refreshes the host's state but leaves layout_dirty set, so Present still does the placing that
  // the change calls for.
  if (m.layout_dirty && !m.QueryHost()) return false;
  return m.host_viewable;
}

// One pass on the main thread: take events, replace a lost window, lay out, shape, claim a frame
// and post it. Waiting for the render thread happens just when a lost window is replaced; while a
// frame is still being drawn, the pass returns and leaves needs_redraw set.
PresentResult GlVideoRenderer::Present(std::string_view key, double top_inset) {
  Impl& m = *impl_;
  PresentResult result;
  if (!IsAttached()) return result;
  const auto start = Clock::now();
  // Keep the video window at the host's video area, directly beneath it;
  // the server is asked only after the host changed.
  m.TakeEvents();
  if (m.video_lost) {
    // Another client destroyed the video window: a new one takes its place,
    // unless it went with the host.
    XWindowAttributes host_attributes;
    if (!XGetWindowAttributes(m.x, m.host, &host_attributes)) return result;
    m.DropVideoWindow(false);
    if (!m.MakeVideoWindow()) return result;
    m.video_lost = false;
    BV_LOG_WARN("The video window was destroyed by another client; a new one is made");
  }
  if (top_inset != m.inset) m.layout_dirty = true;
  const bool relayout = m.layout_dirty;
  if (relayout) {
    // The flag is cleared after the query has succeeded, so a failed one is repeated in the next
    // pass.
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
  bool placed_anew = false;
  if (m.placement == Placement::kAbove && (relayout || !m.mapped)) {
    // A child of the host: moved along with it, above the toolkit's drawing.
    const int inset = std::clamp(int(std::lround(top_inset)), 0, m.host_height);
    const Rect target{0, inset, m.host_width, std::max(m.host_height - inset, 1)};
    if (!(target == m.placed) || !m.mapped) {
      XMoveResizeWindow(m.x, m.video, target.x, target.y, unsigned(target.width), unsigned(target.height));
      if (!m.mapped) XMapRaised(m.x, m.video);
      m.placed = target;
      m.mapped = true;
      // The shape is cut relative to the window's place, so a move or resize makes the former one
      // wrong.
      m.shape_dirty = true;
      placed_anew = true;
      m.store->needs_redraw.store(true, std::memory_order_release);
    }
  } else if (relayout || !m.mapped) {
    int rx = 0, ry = 0;
    Window child = 0;
    // The window beneath is a child of the root, so it needs the host's place in root coordinates.
    // The host's own x and y would be relative to its frame.
    XTranslateCoordinates(m.x, m.host, DefaultRootWindow(m.x), 0, 0, &rx, &ry, &child);
    const int inset = std::clamp(int(std::lround(top_inset)), 0, m.host_height);
    const Rect target{rx, ry + inset, m.host_width, std::max(m.host_height - inset, 1)};
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    bool below = false;
    if (XQueryTree(m.x, DefaultRootWindow(m.x), &root, &parent, &children, &count)) {
      // XQueryTree lists children from bottom to top, so the video window must come right before
      // the top-level one. {A, video, top} is in order; {video, A, top} has a window in between
      // and is restacked.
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
      // The render thread draws over another connection, so the new place and size must have
      // reached the server first.
      XSync(m.x, False);
      m.placed = target;
      m.mapped = true;
      placed_anew = true;
      m.store->needs_redraw.store(true, std::memory_order_release);
    }
  }
  if (m.placement == Placement::kAbove && (m.shape_dirty || m.overlays != m.shaped)) {
    m.ApplyShape();
    XSync(m.x, False);  // shaped before the render thread draws
  }
  const Rect target = m.placed;
  const bool visible = m.host_viewable;
  {
    std::lock_guard lock(m.mutex);
    if (m.presenting) {  // the render thread has not shown the last frame yet
      // Set while the lock is held, so Render either has not read the flag yet and will see it, or
      // has already cleared presenting.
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
  job.clear = placed_anew;
  // No job is posted here, and the last key stays as it was, so a changed key still counts as
  // changed in the next pass. From here on a claimed frame must reach Post, because Render is what
  // gives its slot back.
  if (job.claim.kind == FrameClaim::kOtherStream || job.claim.kind == FrameClaim::kNothing) {
    result.status = kNothingToPresent;
    return result;
  }
  if (job.claim.kind == FrameClaim::kFrame) {
    m.drawable = FitDrawable(int(job.claim.width), int(job.claim.height), target.width, target.height);
    // Aspect fit of the frame in the window, centred.
    const double fit = std::min(double(target.width) / job.claim.width, double(target.height) / job.claim.height);
    // A 1920x1080 frame in a 1280x800 window fits by min(0.667, 0.741) = 0.667, which gives
    // 1280x720 at (0, 40) with 40 black rows above and below. The minimum of 1 keeps very thin
    // frames from rounding to nothing.
    const int w = std::max(int(std::lround(fit * job.claim.width)), 1);
    const int h = std::max(int(std::lround(fit * job.claim.height)), 1);
    job.viewport = {(target.width - w) / 2, (target.height - h) / 2, w, h};
    MarkFrameStage(job.claim.timing, kStageSubmitted, SteadyNowNs(), 0);
    result = {kPresented, int32_t(job.claim.width), int32_t(job.claim.height), job.claim.sequence};
    // Written before the job is posted. Render sets the flag again when drawing fails, and a later
    // write here could wipe that out.
    m.store->needs_redraw.store(job.claim.more_waiting, std::memory_order_release);
  } else {
    result.status = kCleared;
    m.store->needs_redraw.store(job.claim.in_flight, std::memory_order_release);
  }
  m.last_key = std::string(key);
  m.last_generation = job.claim.generation;
  {
    std::lock_guard lock(m.mutex);
    // Set before Post, since a fast render thread could otherwise finish and clear it first,
    // leaving it true for good.
    m.presenting = true;
    m.times.main_ms = MsSince(start);
  }
  // The job and the callback are copied, so Detach may reset its own callback while this one is in
  // use. The reference to m holds because the destructor joins the thread.
  m.Post([&m, job, again = m.redraw] { m.Render(job, again); });
  return result;
}

// Walks the window tree from the root over a connection of its own and returns the first window
// that carries both this process's id and exactly this title, or 0 when there is none.
unsigned long FindOwnX11Window(const std::string& title) {
  const std::unique_ptr<X11Connection> connection = X11Connection::Open();
  if (!connection) return 0;
  Display* x = connection->display();
  // With True no atom is created: a name that no client has used yet gives 0, and the tests below
  // then skip the property.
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
      // Xlib returns 32-bit properties as an array of long, also where long has 64 bits, so the
      // value is read and compared as long.
      own = items == 1 && *reinterpret_cast<long*>(data) == own_pid;
      XFree(data);
      data = nullptr;
    }
    // The length counts 4-byte units, so up to 4096 bytes of the title are read. The id is checked
    // first, which keeps same-named windows of other processes out.
    if (own && net_name && XGetWindowProperty(x, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                                              &data) == Success && data) {
      if (std::string(reinterpret_cast<char*>(data), items) == title) found = w;
      XFree(data);
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    // Children are pushed on a stack, so the walk goes in depth first. Once a match is found no
    // more are added and the loop ends.
    if (!found && XQueryTree(x, w, &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) pending.push_back(children[i]);
      if (children) XFree(children);
    }
  }
  return found;
}

std::unique_ptr<VideoRenderer> CreateVideoRenderer() { return std::make_unique<GlVideoRenderer>(); }

}  // namespace brennvale
