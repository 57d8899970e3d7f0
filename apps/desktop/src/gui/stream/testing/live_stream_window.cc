#include "gui/stream/testing/live_stream_window.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "gui/stream/display_window_sync.h"
#include "gui/stream/game_mouse_capture.h"
#include "gui/stream/keyboard_focus_target.h"
#include "gui/stream/stream_display_tabs.h"
#include "gui/stream/stream_window_sync.h"
#include "gui/ui_runtime/memory_backend.h"
#include "runtime/remote_session.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "gui/stream/testing/live_keyboard_capture.h"
#include "platform/linux/window/x11_relative_mouse_capture.h"
#include "platform/linux/window/x11_window_helpers.h"

namespace brennvale::testing {

namespace {

constexpr int32_t kEnglish = 1;
constexpr int kEscapeKey = 27;

std::string Joined(const std::vector<std::string>& texts, const char* separator) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : separator) + text;
  return out;
}

// The application and the platform as the keyboard target sees them: the
// focus and the pointer on the stream window's X server, and the real
// capturer, running while a target is set.
class X11FocusHost : public KeyboardFocusHost {
 public:
  X11FocusHost(Display* display, FocusSession& session) : display_(display), session_(session) {}
  bool ApplicationActive() override { return true; }
  bool IsKeyWindow(NativeView view) override { return FocusWithin(display_, Window(view)); }
  bool PointerInKeyWindow(NativeView view) override { return IsPointerOverStreamWindow(display_, Window(view)); }
  void SetKeyboardCaptureTarget(std::function<bool()> predicate) override {
    target = std::move(predicate);
    keys.Start();
  }
  void StopKeyboardCapturer() override {
    keys.Stop();
    target = nullptr;
  }
  void ReleaseStreamInput(bool) override {}
  void ClearCommittedText() override {}
  void UpdateKeyGrab() override {}
  void SetFocusedSession(const std::string& remote_id) override { session_.focused = remote_id == session_.remote_id; }
  void OfferLocalClipboard() override {}
  bool SelectInputDisplay(FocusSession&, int32_t) override { return true; }
  void ClearGalleryFocus() override {}
  FocusSession* FindRemoteSession(const std::string& remote_id) override {
    return remote_id == session_.remote_id ? &session_ : nullptr;
  }

  std::function<bool()> target;
  LiveKeyboardCapture keys;

 private:
  Display* display_;
  FocusSession& session_;
};

}  // namespace

struct LiveStreamWindow::Impl {
  LiveStreamWindowOptions options;
  LiveStreamWindowHooks hooks;
  Display* display = nullptr;
  Window window = 0;
  bool mapped = false;
  ui::MemoryBackendFactory factory;
  std::shared_ptr<ui::StreamWindow> stream;
  StreamWindowFrameState frame;
  DisplayTabsState tabs;
  DisplayWindowsState display_windows;
  std::map<int32_t, Window> display_views;
  std::map<int32_t, std::string> display_titles;
  std::map<int32_t, uint64_t> display_frames_printed;
  gui_detail::RemoteSession* bound = nullptr;
  DisplayWindowsContext context;
  GameMouseState game;
  std::unique_ptr<X11RelativeMouseCapture> capture;
  std::string stream_line, tabs_line, request_line;
  int game_captured = -1;
  FocusSession focus_session;
  KeyboardTargetState keyboard_state;
  std::unique_ptr<X11FocusHost> focus_host;
  std::unique_ptr<KeyboardFocusTarget> keyboard_target;
  int keyboard_line = 0;  // changes only: a release prints 0

  void Print(const std::string& line) const {
    if (hooks.print) hooks.print(line);
  }

  Window CreateView(int x, int y, int width, int height) const {
    const Window view = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, unsigned(width),
                                            unsigned(height), 0, 0, 0);
    XSelectInput(display, view, KeyPressMask | KeyReleaseMask);
    return view;
  }

  void SetTitle(Window view, const std::string& title) const {
    XStoreName(display, view, title.c_str());
    XChangeProperty(display, view, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
  }

  void PumpKeys() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      if (XLookupKeysym(&event.xkey, 0) == XK_Escape && hooks.key) hooks.key(kEscapeKey, event.type == KeyPress, 1, false);
    }
  }

  // Title and placement from the pass onto the X window; the pointer and
  // the keyboard go to it once it shows, as a person's would.
  void ApplyFrame() {
    const std::string title = stream->get_window_title();
    const ui::WindowGeometry g = stream->window().geometry();
    const bool visible = stream->window().is_visible();
    const int width = int(frame.window_size[0]), height = int(frame.window_size[1]);
    char line[512];
    std::snprintf(line, sizeof line, "stream_window title=%s x=%d y=%d size=%dx%d shown=%d", title.c_str(), int(g.x),
                  int(g.y), width, height, visible ? 1 : 0);
    if (line == stream_line) return;
    stream_line = line;
    SetTitle(window, title);
    XMoveResizeWindow(display, window, int(g.x), int(g.y), unsigned(width), unsigned(height));
    if (visible && !mapped) {
      mapped = true;
      XMapRaised(display, window);
      XSync(display, False);
      XSetInputFocus(display, window, RevertToParent, CurrentTime);
      XWarpPointer(display, None, window, 0, 0, 0, 0, width / 2, height / 2);
    }
    XSync(display, False);
    Print(line);
  }

  void Detach(gui_detail::RemoteSession& session, const std::vector<gui_detail::RemoteDisplay>& displays,
              int32_t shown) {
    // As a person would: from a tab the strip shows.
    const int32_t d = options.detach_display;
    const std::vector<int32_t>& listed = tabs.tab_displays;
    if (d < 0 || display_views.count(d) || size_t(d) >= displays.size() || d == shown ||
        stream->get_display_tabs_model().empty() || std::find(listed.begin(), listed.end(), d) == listed.end()) {
      return;
    }
    DisplayWindowEntry e;
    e.window = ui::DisplayWindow::create(factory);
    e.window->window().set_size(float(displays[size_t(d)].width), float(displays[size_t(d)].height));
    e.window->show();
    e.frame = session.display_frames.Acquire(d, std::make_shared<std::function<void()>>([] {}));
    const Window view = CreateView(40, 40, displays[size_t(d)].width / 2, displays[size_t(d)].height / 2);
    XMapWindow(display, view);
    e.native_view = view;
    display_views[d] = view;
    display_windows.display_windows[d] = std::move(e);
  }

  void ReportDisplayWindows() {
    const std::string request = Joined(
        [&] {
          std::vector<std::string> texts;
          for (const int32_t d : display_windows.requested_displays) texts.push_back(std::to_string(d));
          return texts;
        }(),
        ",");
    if (request != request_line) {
      request_line = request;
      Print("display_request " + request);
    }
    for (auto it = display_views.begin(); it != display_views.end();) {
      auto entry = display_windows.display_windows.find(it->first);
      if (entry == display_windows.display_windows.end()) {
        XDestroyWindow(display, it->second);
        it = display_views.erase(it);
        continue;
      }
      const std::string title = entry->second.window->get_window_title();
      if (title != display_titles[it->first]) {
        display_titles[it->first] = title;
        SetTitle(it->second, title);
      }
      uint64_t frames = 0;
      uint32_t width = 0, height = 0;
      {
        std::lock_guard lock(entry->second.frame->mutex);
        frames = entry->second.frame->frame_count;
        width = entry->second.frame->width;
        height = entry->second.frame->height;
      }
      uint64_t& printed = display_frames_printed[it->first];
      if ((printed == 0 && frames > 0) || frames / 15 != printed / 15) {
        char line[512];
        std::snprintf(line, sizeof line, "display_window %d frames=%llu %ux%u title=%s", it->first,
                      static_cast<unsigned long long>(frames), width, height, title.c_str());
        Print(line);
      }
      printed = frames;
      ++it;
    }
    XSync(display, False);
  }

  void KeyboardFocus(gui_detail::RemoteSession& session, bool connected);

  void GameMouse(bool connected) {
    if (!options.game_mouse) return;
    if (!capture && connected && mapped) {
      capture = std::make_unique<X11RelativeMouseCapture>(options.display, window);
      stream->set_game_mouse_mode(true);
      if (capture->SetRelativeMouseCapture(true)) stream->set_game_mouse_captured(true);
    }
    if (capture && stream->get_game_mouse_mode()) {
      bool escape = hooks.take_escape && hooks.take_escape();
      GameMouseContext c;
      c.escape_requested = &escape;
      c.keyboard_target = true;
      c.send_relative = hooks.send_relative;
      UpdateGameMouseCapture(*stream, game, *capture, c);
    }
    const int captured = stream->get_game_mouse_captured() ? 1 : 0;
    if (capture && captured != game_captured) {
      game_captured = captured;
      Print("game_mouse captured=" + std::to_string(captured));
    }
  }
};

void LiveStreamWindow::Impl::KeyboardFocus(gui_detail::RemoteSession& session, bool connected) {
  if (!options.keyboard_focus || !mapped) return;
  if (!keyboard_target) {
    focus_host = std::make_unique<X11FocusHost>(display, focus_session);
    keyboard_target = std::make_unique<KeyboardFocusTarget>(keyboard_state, *focus_host);
  }
  FocusSession& s = focus_session;
  s.remote_id = session.remote_id;
  s.connected = connected;
  s.closing = session.closing.load();
  s.view_only = session.view_only.load();
  s.supports_display_input = session.supports_display_input.load();
  s.has_peer = session.peer.load() != nullptr;
  s.shown_display = session.selected_display.load();
  FocusView view;
  view.session = &s;
  view.stream = {
      .window = stream, .display = nullptr, .native_view = NativeView(window), .accepts_input = true,
      .shows_key_state = true};
  keyboard_target->UpdateKeyboardFocusTarget(view, true, -1);
  for (const CapturedKeyEvent& k : focus_host->keys.Take()) {
    if (focus_host->target && focus_host->target() && hooks.key) hooks.key(k.key_code, k.down, k.scan_code, k.extended);
  }
  const int own = keyboard_state.keyboard_target_id == s.remote_id && keyboard_state.stream_window_focused ? 1 : 0;
  if (own != keyboard_line) {
    keyboard_line = own;
    Print("keyboard_target " + std::to_string(own));
  }
}

LiveStreamWindow::LiveStreamWindow(LiveStreamWindowOptions options, LiveStreamWindowHooks hooks)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  m.hooks = std::move(hooks);
  m.display = XOpenDisplay(m.options.display.c_str());
  if (!m.display) return;
  m.window = m.CreateView(0, 0, int(m.frame.window_size[0]), int(m.frame.window_size[1]));
  m.stream = ui::StreamWindow::create(m.factory);
  m.stream->window().set_size(float(m.frame.window_size[0]), float(m.frame.window_size[1]));
}

LiveStreamWindow::~LiveStreamWindow() {
  impl_->keyboard_target.reset();
  impl_->focus_host.reset();
  impl_->capture.reset();
  if (impl_->display) XCloseDisplay(impl_->display);
}

void LiveStreamWindow::Tick(gui_detail::RemoteSession& session) {
  Impl& m = *impl_;
  if (!m.window) return;
  m.PumpKeys();

  StreamWindowFrameInputs in;
  std::vector<gui_detail::RemoteDisplay> displays;
  DisplayTabsInputs tab_in;
  {
    std::lock_guard lock(session.host_info_lock);
    in.device_name = session.host_name;
    in.platform = session.platform;
    displays = session.remote_displays;
    tab_in.has_display_windows_key = session.display_windows_announced;
  }
  {
    std::lock_guard lock(session.video_mutex);
    in.frame_width = int32_t(session.frame_width);
    in.frame_height = int32_t(session.frame_height);
  }
  in.target_label = session.remote_id;
  in.status = session.status.load();
  in.supports_relative_mouse = session.supports_relative_mouse.load();
  in.view_only = session.view_only.load();
  in.shown_display = session.selected_display.load();
  in.language = kEnglish;
  const float screen_w = float(DisplayWidth(m.display, DefaultScreen(m.display)));
  const float screen_h = float(DisplayHeight(m.display, DefaultScreen(m.display)));
  SyncStreamWindowFrame(*m.stream, m.frame, in, [&] { return std::optional<UsableBounds>({0, 0, screen_w, screen_h}); },
                        false, {});
  m.ApplyFrame();

  const bool connected = in.status == 1 && session.connected.load();
  int32_t shown = in.shown_display;
  if (connected) m.Detach(session, displays, shown);
  tab_in.connected = connected;
  tab_in.peer_closing = session.closing.load();
  tab_in.supports_display_windows = session.supports_display_windows.load();
  tab_in.view_only = in.view_only;
  tab_in.language = kEnglish;
  std::map<int32_t, std::shared_ptr<ui::DisplayWindow>> detached;
  for (const auto& [d, e] : m.display_windows.display_windows) detached[d] = e.window;
  SyncStreamDisplayTabs(*m.stream, m.tabs, displays, shown, detached, tab_in);
  const std::vector<std::string> labels = m.stream->get_display_tabs_model();
  const std::string tabs = "display_tabs " + std::to_string(labels.size()) + " " + Joined(labels, "|");
  if (tabs != m.tabs_line) {
    m.tabs_line = tabs;
    m.Print(tabs);
  }

  if (m.bound != &session) {
    m.bound = &session;
    m.context = BindDisplayWindowsContext(session, m.hooks.send_text, nullptr, nullptr, nullptr);
  }
  const ui::WindowHandle w = m.stream->window();
  SyncDisplayWindows(m.display_windows, ReadDisplayWindowsInputs(session, w.is_visible() && !w.is_minimized(), kEnglish),
                     m.context, std::chrono::steady_clock::now());
  m.ReportDisplayWindows();
  m.GameMouse(connected);
  m.KeyboardFocus(session, connected);
}

}  // namespace brennvale::testing
