#include "gui/stream/view/stream_view_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/video/gl_video_renderer.h"
#include "platform/linux/window/x11_file_drop_target.h"
#include "platform/linux/window/x11_relative_mouse_capture.h"
#include "platform/linux/window/x11_window_helpers.h"

namespace brennvale::app {
namespace {

Window Parent(Display* d, Window w) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  if (children) XFree(children);
  return parent;
}

bool Viewable(Display* d, Window w, XWindowAttributes* attributes) {
  return XGetWindowAttributes(d, w, attributes) && attributes->map_state == IsViewable &&
         attributes->c_class == InputOutput;
}

}  // namespace

X11StreamViewPlatform::X11StreamViewPlatform(std::string display_name,
                                             std::function<NativeView(ui::StreamWindow&)> native_view_of,
                                             std::unique_ptr<NativeStreamCursors> cursors)
    : display_name_(std::move(display_name)),
      native_view_of_(std::move(native_view_of)),
      cursors_(std::move(cursors)) {}

X11StreamViewPlatform::~X11StreamViewPlatform() {
  captures_.clear();
}

bool X11StreamViewPlatform::Live() const { return display_ && connection_->alive(); }

bool X11StreamViewPlatform::Open() {
  std::lock_guard lock(mutex_);
  if (!connection_) {
    connection_ = X11Connection::Open(display_name_);
    display_ = connection_ ? connection_->display() : nullptr;
    // The toolkit's answers about the window are read again on this
    // connection's news: news a tick late can find the toolkit half way
    // through a window manager's reparenting and take it for a close.
    if (connection_) connection_->ReadAtFirstQuestion();
  }
  return display_ != nullptr;
}

std::string X11StreamViewPlatform::VideoOutputName() { return GlVideoRenderer::LastOutputName(); }

std::shared_ptr<VideoRenderer> X11StreamViewPlatform::CreateVideoRenderer() {
  return std::make_shared<GlVideoRenderer>(display_name_.empty() ? nullptr : display_name_.c_str());
}

void X11StreamViewPlatform::FocusShownWindow(NativeView view) {
  std::lock_guard lock(mutex_);
  if (!Live() || !view) return;
  const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", True);
  if (check != None && !WindowProperty(display_, DefaultRootWindow(display_), check, XA_WINDOW, 1).empty()) return;
  X11ErrorTrap trap(*connection_);
  XSetInputFocus(display_, Window(view), RevertToParent, CurrentTime);
  XFlush(display_);
}

void X11StreamViewPlatform::ActivateWindow(NativeView view) {
  std::lock_guard lock(mutex_);
  if (!Live() || !view) return;
  X11ErrorTrap trap(*connection_);
  const Window root = DefaultRootWindow(display_);
  // The window manager knows the client window: the view or the nearest
  // ancestor carrying a process ID, else the view's top-level window.
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", True);
  Window client = 0;
  for (Window w = Window(view); w && w != root && !client;) {
    if (pid_atom != None && !WindowProperty(display_, w, pid_atom, XA_CARDINAL, 1).empty()) client = w;
    Window tree_root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, w, &tree_root, &parent, &children, &count)) break;
    if (children) XFree(children);
    w = parent;
  }
  if (!client) client = TopLevelOf(display_, Window(view));
  const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None || WindowProperty(display_, root, check, XA_WINDOW, 1).empty()) {
    // Nobody else restacks it.
    XRaiseWindow(display_, TopLevelOf(display_, client));
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = client;
  event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // from an application
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display_);
}

NativeView X11StreamViewPlatform::NativeViewOf(ui::StreamWindow& window) {
  if (native_view_of_) return native_view_of_(window);
  {
    std::lock_guard lock(mutex_);
    ReadDestroyed();
    if (const auto it = kept_.find(&window); it != kept_.end()) return it->second.gone ? 0 : it->second.view;
  }
  // The toolkit keeps its X window while the window lives: looked up until
  // shown, by its title and the size the toolkit was last told (no round
  // trip of the toolkit's, which would end the process on a window gone).
  const ui::WindowGeometry size = window.window().size();
  const NativeView view = FindOwnWindow(std::string(window.get_window_title()), int(size.width), int(size.height));
  std::lock_guard lock(mutex_);
  if (!view || !Live()) return view;
  X11ErrorTrap trap(*connection_);
  XSelectInput(display_, Window(view), StructureNotifyMask | PropertyChangeMask);
  XWindowAttributes a;
  // Destroyed between the walk and the selection: no event will tell.
  Kept& kept = kept_[&window];
  kept = Kept{};
  kept.view = view;
  kept.gone = !XGetWindowAttributes(display_, Window(view), &a);
  return kept_[&window].gone ? 0 : view;
}

StreamViewPlatform::WindowNews X11StreamViewPlatform::TakeWindowNews(ui::StreamWindow& window) {
  std::lock_guard lock(mutex_);
  ReadDestroyed();
  const auto it = kept_.find(&window);
  if (it == kept_.end() || it->second.gone || !Live()) return WindowNews::kUnwatched;
  return std::exchange(it->second.changed, false) ? WindowNews::kChanged : WindowNews::kUnchanged;
}

bool X11StreamViewPlatform::WindowGone(ui::StreamWindow& window) {
  std::lock_guard lock(mutex_);
  ReadDestroyed();
  const auto it = kept_.find(&window);
  return it != kept_.end() && it->second.gone;
}

void X11StreamViewPlatform::ReadDestroyed() {
  if (!Live()) return;
  // This connection selects nothing but the kept windows' chains and the
  // root's structure: each event may change a kept answer.
  const Window root = DefaultRootWindow(display_);
  while (connection_->Pending() > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    ++epoch_;
    if (event.xany.window == root) {
      ++root_epoch_;
      continue;
    }
    if (event.type == ReparentNotify || event.type == DestroyNotify) {
      for (auto& [window, kept] : kept_) {
        for (const unsigned long w : kept.chain) {
          if (w == event.xany.window) kept.chain_stale = true;
        }
      }
    }
    // Focus and pointer crossings tell nothing of the window itself.
    const bool crossing = event.type == FocusIn || event.type == FocusOut || event.type == EnterNotify ||
                          event.type == LeaveNotify;
    for (auto& [window, kept] : kept_) {
      if (kept.view == NativeView(event.xany.window) && !crossing) kept.changed = true;
    }
    if (event.type == UnmapNotify || event.type == MapNotify) {
      for (auto& [window, kept] : kept_) {
        if (kept.view == NativeView(event.xany.window)) kept.unmapped = event.type == UnmapNotify;
      }
      continue;
    }
    if (event.type != DestroyNotify) continue;
    for (auto& [window, kept] : kept_) {
      if (kept.view == NativeView(event.xdestroywindow.window) && !kept.gone) {
        kept.gone = true;
        BV_LOG_WARN("The X window 0x{:x} of a stream window was destroyed by another client", kept.view);
      }
    }
  }
}

X11StreamViewPlatform::Kept* X11StreamViewPlatform::Watched(NativeView view) {
  if (!Live() || !view) return nullptr;
  ReadDestroyed();
  Kept* kept = nullptr;
  for (auto& [window, k] : kept_) {
    if (k.view == view && !k.gone) kept = &k;
  }
  if (!kept) return nullptr;
  if (root_watched_ && !kept->chain_stale) return kept;
  X11ErrorTrap trap(*connection_);
  const Window root = DefaultRootWindow(display_);
  if (!root_watched_) {
    // Top-level windows mapped, moved, restacked or gone: the stacking.
    XSelectInput(display_, root, SubstructureNotifyMask);
    root_watched_ = true;
  }
  std::vector<unsigned long> chain;
  for (Window w = Window(view); w && w != root; w = Parent(display_, w)) chain.push_back(w);
  for (const unsigned long old : kept->chain) {
    if (old != view && std::find(chain.begin(), chain.end(), old) == chain.end()) {
      XSelectInput(display_, Window(old), NoEventMask);
    }
  }
  // The focus can only come to or leave the view through an event on one
  // of these; where nobody sets it, it follows the pointer across them.
  for (const unsigned long w : chain) {
    XSelectInput(display_, Window(w),
                 StructureNotifyMask | FocusChangeMask | EnterWindowMask | LeaveWindowMask |
                     (w == view ? PropertyChangeMask : NoEventMask));
  }
  kept->chain = std::move(chain);
  kept->chain_stale = false;
  // What was read before the watch began counts for nothing.
  ++epoch_;
  ++root_epoch_;
  return kept;
}

unsigned long X11StreamViewPlatform::KeptTopLevelAt(double x, double y) {
  if (stacking_at_ != root_epoch_) {
    const uint64_t at = root_epoch_;
    stacking_.clear();
    X11ErrorTrap trap(*connection_);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
      // Children come bottom to top.
      for (unsigned int i = count; i-- > 0;) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable ||
            a.c_class != InputOutput) {
          continue;
        }
        stacking_.push_back({children[i], ScreenRect{double(a.x), double(a.y), double(a.width), double(a.height)}});
      }
      if (children) XFree(children);
      stacking_at_ = at;
    }
  }
  for (const TopLevel& top : stacking_) {
    if (x >= top.rect.x && y >= top.rect.y && x < top.rect.x + top.rect.width && y < top.rect.y + top.rect.height) {
      return top.window;
    }
  }
  return 0;
}

long X11StreamViewPlatform::WmState(NativeView view) {
  const Atom wm_state = XInternAtom(display_, "WM_STATE", True);
  if (wm_state == None) return -1;
  const std::string state = WindowProperty(display_, Window(view), wm_state, wm_state, 1);
  // 32-bit items come as longs.
  return state.size() >= sizeof(long) ? *reinterpret_cast<const long*>(state.data()) : -1;
}

bool X11StreamViewPlatform::NetHidden(NativeView view) {
  const Atom net_state = XInternAtom(display_, "_NET_WM_STATE", True);
  const Atom hidden = XInternAtom(display_, "_NET_WM_STATE_HIDDEN", True);
  if (net_state == None || hidden == None) return false;
  const std::string atoms = WindowProperty(display_, Window(view), net_state, XA_ATOM, 64);
  for (size_t i = 0; i + sizeof(Atom) <= atoms.size(); i += sizeof(Atom)) {
    if (*reinterpret_cast<const Atom*>(atoms.data() + i) == hidden) return true;
  }
  return false;
}

bool X11StreamViewPlatform::TakeCloseRequest(ui::StreamWindow& window) {
  std::lock_guard lock(mutex_);
  ReadDestroyed();
  const auto it = kept_.find(&window);
  if (it == kept_.end() || it->second.gone || !it->second.unmapped || !Live()) return false;
  X11ErrorTrap trap(*connection_);
  XWindowAttributes a;
  if (!XGetWindowAttributes(display_, Window(it->second.view), &a)) {
    // Unmapped on its way to being destroyed by another client: the
    // window's loss, not a close, and the toolkit must not be asked of it.
    it->second.gone = true;
    it->second.unmapped = false;
    BV_LOG_WARN("The X window 0x{:x} of a stream window was destroyed by another client", it->second.view);
    return false;
  }
  if (a.map_state == IsViewable) {
    it->second.unmapped = false;
    return false;
  }
  // Minimised, or being minimised: a window manager unmaps the window
  // before it marks it iconic, so one it still calls normal is looked at
  // again on the next pass. A closed window is withdrawn: the manager drops
  // the mark or says so.
  const long state = WmState(it->second.view);
  if (state == IconicState || state == NormalState || NetHidden(it->second.view)) return false;
  it->second.unmapped = false;
  return true;
}

NativeView X11StreamViewPlatform::NativeViewOf(ui::DisplayWindow& window) {
  const ui::WindowGeometry geometry = window.window().size();
  return FindOwnWindow(std::string(window.get_window_title()), int(geometry.width), int(geometry.height));
}

namespace {

// The client windows at and below `w`: a window manager puts each client
// into a frame of its own, one or two levels below the root.
void ClientWindows(Display* d, Window w, Atom pid_atom, int depth, std::vector<Window>& out) {
  if (!WindowProperty(d, w, pid_atom, XA_CARDINAL, 1).empty()) {
    out.push_back(w);
    return;
  }
  if (depth == 0) return;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (Viewable(d, children[i], &a)) ClientWindows(d, children[i], pid_atom, depth - 1, out);
  }
  if (children) XFree(children);
}

}  // namespace

NativeView X11StreamViewPlatform::FindOwnWindow(const std::string& title, int width, int height) {
  std::lock_guard lock(mutex_);
  if (!Live() || title.empty()) return 0;
  // Windows of other clients come and go during the walk.
  X11ErrorTrap trap(*connection_);
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", True);
  const Atom name_atom = XInternAtom(display_, "_NET_WM_NAME", True);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", True);
  if (pid_atom == None) return 0;
  // The ticks ask for the same window over and over: the one found last is
  // checked with one request instead of a walk over every top-level window.
  if (const auto cached = found_.find(title); cached != found_.end()) {
    XWindowAttributes a;
    if (Viewable(display_, Window(cached->second), &a) && a.width == width && a.height == height) {
      return cached->second;
    }
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return 0;
  NativeView found = 0;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!Viewable(display_, children[i], &a)) continue;
    std::vector<Window> clients;
    ClientWindows(display_, children[i], pid_atom, 2, clients);
    bool exact = false;
    for (const Window client : clients) {
      XWindowAttributes c;
      if (!OwnedByThisProcess(display_, client) || !Viewable(display_, client, &c)) continue;
      std::string name =
          name_atom != None && utf8 != None ? WindowProperty(display_, client, name_atom, utf8, 1024) : "";
      if (name.empty()) name = WindowProperty(display_, client, XA_WM_NAME, XA_STRING, 1024);
      if (name != title) continue;
      found = client;
      exact = c.width == width && c.height == height;
      if (exact) break;
    }
    if (exact) break;
  }
  if (children) XFree(children);
  if (found) {
    found_[title] = found;
  } else {
    found_.erase(title);
  }
  return found;
}

bool X11StreamViewPlatform::SetRelativeMouseCapture(ui::StreamWindow& window, bool on) {
  // Kept by window, not by X window: a release must find the capture also
  // once the window is hidden and its X window can no longer be looked up.
  auto it = captures_.find(&window);
  if (!on) {
    if (it == captures_.end()) return true;
    const bool done = it->second->SetRelativeMouseCapture(false);
    captures_.erase(it);
    return done;
  }
  if (it == captures_.end()) {
    const NativeView view = NativeViewOf(window);
    if (!view) return false;
    auto capture = std::make_unique<X11RelativeMouseCapture>(display_name_, Window(view));
    if (!capture->ReportsMotion()) return false;
    it = captures_.emplace(&window, std::move(capture)).first;
  }
  if (it->second->SetRelativeMouseCapture(true)) return true;
  captures_.erase(it);
  return false;
}

std::optional<std::pair<double, double>> X11StreamViewPlatform::TakeRelativeMotion(ui::StreamWindow& window) {
  const auto it = captures_.find(&window);
  if (it == captures_.end()) return std::nullopt;
  return it->second->TakeRelativeMouseMotion();
}

std::vector<CapturedPointerButton> X11StreamViewPlatform::TakeCapturedButtons(ui::StreamWindow& window) {
  const auto it = captures_.find(&window);
  if (it == captures_.end()) return {};
  return it->second->TakeButtons();
}

bool X11StreamViewPlatform::RelativeMotionAvailable(ui::StreamWindow&) {
  std::lock_guard lock(mutex_);
  if (!display_) return false;
  if (!raw_motion_) {
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    raw_motion_ = XQueryExtension(display_, "XInputExtension", &opcode, &event, &error) &&
                  XIQueryVersion(display_, &major, &minor) == Success;
  }
  return *raw_motion_;
}

void X11StreamViewPlatform::DetachNativeStreamCursor(NativeView view) {
  if (cursors_ && view) cursors_->RemoveNativeStreamCursor(view);
}

// X11 has no window controller that animates a close.
void X11StreamViewPlatform::PrepareWindowForClose(ui::StreamWindow& window) {
  drop_targets_.erase(&window);
  std::lock_guard lock(mutex_);
  if (const auto it = kept_.find(&window); it != kept_.end()) key_window_.erase(it->second.view);
  kept_.erase(&window);
}

std::vector<FileDrop> X11StreamViewPlatform::TakeFileDrops(ui::StreamWindow& window) {
  auto it = drop_targets_.find(&window);
  if (it == drop_targets_.end()) {
    // The toolkit keeps its X window while the window lives: found once.
    const NativeView view = NativeViewOf(window);
    if (!view) return {};
    it = drop_targets_.emplace(&window, std::make_unique<X11FileDropTarget>(display_name_, Window(view))).first;
  }
  std::vector<X11FileDropTarget::Drop> polled = it->second->Poll();
  std::vector<FileDrop> drops;
  if (polled.empty()) return drops;
  // The scale is the toolkit's to tell, a read of the script engine: only
  // when something was dropped.
  const float scale = window.window().scale_factor();
  const double s = scale > 0 ? scale : 1;
  for (X11FileDropTarget::Drop& drop : polled) drops.push_back(FileDrop{std::move(drop.paths), drop.x / s, drop.y / s});
  return drops;
}

template <typename T, typename Read>
T X11StreamViewPlatform::KeptOr(Kept* kept, KeptAnswer<T> Kept::*answer, Read read) {
  if (kept && (kept->*answer).at == epoch_) return (kept->*answer).value;
  const uint64_t at = epoch_;
  T value = read(kept != nullptr);
  if (kept) kept->*answer = {at, value};
  return value;
}

bool X11StreamViewPlatform::ApplicationActive() {
  std::lock_guard lock(mutex_);
  if (!Live()) return false;
  return ActiveWithFocus(KeyboardFocusWindow(display_));
}

bool X11StreamViewPlatform::ActiveKeyWindow(NativeView view) {
  std::lock_guard lock(mutex_);
  if (!Live() || !view) return false;
  return KeptOr(Watched(view), &Kept::active_key, [&](bool fresh) {
    // One focus read for both questions.
    const Window focus = KeyboardFocusWindow(display_);
    return ActiveWithFocus(focus, fresh) && KeyWindowWithFocus(view, focus, fresh);
  });
}


// Neither request of the focus read can fail: it needs no error trap, and
// so no round trip of its own; the trap comes only where an answer has to
// be walked.
bool X11StreamViewPlatform::ActiveWithFocus(unsigned long focus, bool fresh) {
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", True);
  if (!focus || pid_atom == None) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!fresh && active_.focus == focus && now - active_.at < kFocusAnswerAge) return active_.value;
  X11ErrorTrap trap(*connection_);
  // The focus is on a client window or inside one (the toolkit's child);
  // while it follows the pointer it is a top-level window, maybe a frame.
  std::vector<Window> clients;
  ClientWindows(display_, TopLevelOf(display_, focus), pid_atom, 2, clients);
  bool active = false;
  for (const Window client : clients) active = active || OwnedByThisProcess(display_, client);
  active_ = {focus, active, now};
  return active;
}

bool X11StreamViewPlatform::WarpPointer(NativeView view, float x, float y, float scale) {
  std::lock_guard lock(mutex_);
  if (!Live() || !view) return false;
  X11ErrorTrap trap(*connection_);
  return WarpPointerInView(display_, Window(view), x, y, scale);
}

bool X11StreamViewPlatform::WarpPointerOutside(NativeView view, float x, float y, float scale) {
  // A held pointer stays inside its window.
  for (const auto& [window, capture] : captures_) {
    if (NativeView(capture->window()) == view) capture->Unconfine();
  }
  std::lock_guard lock(mutex_);
  if (!Live() || !view) return false;
  X11ErrorTrap trap(*connection_);
  return WarpPointerInViewRaw(display_, Window(view), x, y, scale);
}

bool X11StreamViewPlatform::IsKeyWindow(NativeView view) {
  std::lock_guard lock(mutex_);
  if (!Live() || !view) return false;
  return KeptOr(Watched(view), &Kept::key,
                [&](bool fresh) { return KeyWindowWithFocus(view, KeyboardFocusWindow(display_), fresh); });
}

bool X11StreamViewPlatform::KeyWindowWithFocus(NativeView view, unsigned long focus, bool fresh) {
  if (!focus) return false;
  if (focus == Window(view)) return true;
  const auto now = std::chrono::steady_clock::now();
  if (key_window_.size() > 32 && !key_window_.count(view)) key_window_.clear();  // views long gone
  FocusAnswer& answer = key_window_[view];
  if (!fresh && answer.focus == focus && now - answer.at < kFocusAnswerAge) return answer.value;
  X11ErrorTrap trap(*connection_);
  answer = {focus, FocusOnViewOrAbove(display_, Window(view), focus), now};
  return answer.value;
}

std::optional<ScreenPoint> X11StreamViewPlatform::PointerLocation() {
  std::lock_guard lock(mutex_);
  if (!Live()) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
    return std::nullopt;
  }
  return ScreenPoint{double(rx), double(ry)};
}

std::optional<ScreenRect> X11StreamViewPlatform::WindowFrame(NativeView view) {
  std::lock_guard lock(mutex_);
  if (!Live() || !view) return std::nullopt;
  Kept* kept = Watched(view);
  return KeptOr(kept, &Kept::frame, [&](bool) -> std::optional<ScreenRect> {
    X11ErrorTrap trap(*connection_);
    const Window top = kept && !kept->chain.empty() ? Window(kept->chain.back()) : TopLevelOf(display_, Window(view));
    XWindowAttributes a;
    if (!top || !XGetWindowAttributes(display_, top, &a)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, top, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return ScreenRect{double(x), double(y), double(a.width), double(a.height)};
  });
}

bool X11StreamViewPlatform::IsTopmostAt(NativeView view, ScreenPoint p) {
  std::lock_guard lock(mutex_);
  if (!Live() || !view) return false;
  if (Kept* kept = Watched(view)) {
    return !kept->chain.empty() && KeptTopLevelAt(p.x, p.y) == kept->chain.back();
  }
  X11ErrorTrap trap(*connection_);
  const Window own = TopLevelOf(display_, Window(view));
  return own != 0 && TopLevelAt(display_, p.x, p.y) == own;
}

}  // namespace brennvale::app
