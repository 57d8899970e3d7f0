#include "platform/linux/privacy/x11_privacy_backend.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "capture/privacy_cover_snapshot.h"
#include "logging/app_logger.h"
#include "platform/linux/privacy/privacy_cover_view.h"
#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {

namespace {

constexpr char kInputInterrupted[] = "Local input protection interrupted; privacy screen unavailable";
constexpr int64_t kCheckIntervalNs = 100'000'000;
constexpr int64_t kCaptureSettleGraceNs = 7'000'000'000;
constexpr int64_t kTopologySettleNs = 3'000'000'000;
constexpr unsigned kControl = 1;
constexpr unsigned kAlt = 2;
constexpr unsigned kShift = 4;
constexpr unsigned kChordMask = ControlMask | Mod1Mask | ShiftMask;

std::atomic<bool> privacy_cursor_active{false};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

unsigned ModifierOf(unsigned long keysym) {
  switch (keysym) {
    case XK_Control_L:
    case XK_Control_R:
      return kControl;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
      return kAlt;
    case XK_Shift_L:
    case XK_Shift_R:
      return kShift;
    default:
      return 0;
  }
}

bool IsPhysicalSlave(const XIDeviceInfo& device) {
  return (device.use == XISlavePointer || device.use == XISlaveKeyboard) &&
         std::strstr(device.name, "XTEST") == nullptr;
}

}  // namespace

bool IsPrivacyCursorActive() { return privacy_cursor_active.load(); }

X11PrivacyBackend::X11PrivacyBackend(Options options)
    : options_(std::move(options)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), guard_(options_.guard_executable) {}

X11PrivacyBackend::~X11PrivacyBackend() {
  Recover();
  ReleaseConnection();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void X11PrivacyBackend::ReleaseConnection() {
  // Also after a lost connection: the font set's memory is ours.
  if (font_set_ != nullptr && connection_) XFreeFontSet(connection_->display(), static_cast<XFontSet>(font_set_));
  font_set_ = nullptr;
  connection_.reset();
}

int64_t X11PrivacyBackend::Now() const { return options_.now_ns ? options_.now_ns() : NowNs(); }

bool X11PrivacyBackend::Alive() const { return connection_ && connection_->alive(); }

bool X11PrivacyBackend::EnsureConnection() {
  if (Alive()) return true;
  // A lost connection took our grabs, windows and cursor state with it.
  ReleaseConnection();
  guard_marker_ = 0;
  covers_.clear();
  grabbed_devices_.clear();
  raw_keys_selected_ = false;
  unlock_key_grabbed_ = false;
  cursor_hidden_ = false;
  covers_shown_ = false;
  connection_ = X11Connection::Open(options_.display_name);
  if (!connection_) return false;
  int event_base = 0;
  int error_base = 0;
  if (!XQueryExtension(connection_->display(), "XInputExtension", &xi_opcode_, &event_base, &error_base)) {
    xi_opcode_ = -1;
  }
  return true;
}

PrivacyAvailability X11PrivacyBackend::Availability(bool display_off) {
  PrivacyAvailability answer;
  if (!EnsureConnection()) {
    answer.message = "No X11 display for the privacy screen";
    return answer;
  }
  Display* display = connection_->display();
  int event_base = 0;
  int error_base = 0;
  int major = 4;
  int minor = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base) || !XFixesQueryVersion(display, &major, &minor) ||
      major < 4) {
    answer.message = "XFixes 4 is needed to hide the local cursor";
    return answer;
  }
  if (display_off && !HasRandrMonitors(display)) {
    answer.message = "RandR 1.5 is needed to switch the displays off";
    return answer;
  }
  answer.available = true;
  major = 2;
  minor = 2;
  answer.input_block_supported = xi_opcode_ >= 0 && XIQueryVersion(display, &major, &minor) == Success &&
                                 (major > 2 || (major == 2 && minor >= 2));
  answer.message = answer.input_block_supported ? "X11 privacy screen available (XInput2)"
                                                : "X11 privacy screen available; XInput 2.2 missing, local input stays";
  return answer;
}

bool X11PrivacyBackend::Enable(bool block_input, const PrivacyScreenText& text, std::string& error) {
  const PrivacyAvailability availability = Availability(text.display_off);
  if (!availability.available) {
    error = availability.message;
    return false;
  }
  {
    std::lock_guard lock(keys_mutex_);
    text_ = text;
    unlock_requested_ = false;
    held_modifiers_ = 0;
  }
  block_input_ = block_input;
  display_off_ = text.display_off;
  watchdog_fired_ = false;
  if (!LockInput(error)) return false;
  // The guard ends this connection, and with it the grabs and covers, when
  // this process stops answering: a stopped process runs no watchdog.
  // Its start waits within a bound of its own, longer than the watchdog's;
  // the watchdog watches the polls that follow.
  if (!MakeGuardMarker() ||
      !guard_.Start(text.display_off ? DisplayGuardProcess::Mode::kDisplaysOff : DisplayGuardProcess::Mode::kWatch,
                    guard_marker_, error)) {
    if (error.empty()) error = kInputInterrupted;
    return false;
  }
  if (text.display_off) {
    PublishIsolatedDisplay(guard_.isolated_display());
    StartWatchdog();
    return true;
  }
  covers_shown_ = false;
  next_check_ns_ = 0;
  settle_started_ns_ = 0;
  StartWatchdog();
  return SyncCovers(error);
}

void X11PrivacyBackend::UpdateText(const PrivacyScreenText& text) {
  {
    std::lock_guard lock(keys_mutex_);
    text_ = text;
  }
  if (!Alive()) return;
  if (raw_keys_selected_) GrabUnlockKey(text.allow_local_unlock);
  for (const Cover& cover : covers_) DrawCover(cover.window);
  XFlush(connection_->display());
}

bool X11PrivacyBackend::LockInput(std::string& error) {
  Display* display = connection_->display();
  if (xi_opcode_ < 0) {
    if (!block_input_) return true;
    error = "Cannot lock out local input on X11";
    return false;
  }
  const Window root = DefaultRootWindow(display);
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  xtest_devices_.clear();
  bool ok = devices != nullptr;
  for (int i = 0; ok && i < count; ++i) {
    const XIDeviceInfo& device = devices[i];
    if (std::strstr(device.name, "XTEST") != nullptr) xtest_devices_.push_back(device.deviceid);
    if (!block_input_ || !IsPhysicalSlave(device)) continue;
    const auto held = std::find(grabbed_devices_.begin(), grabbed_devices_.end(), device.deviceid);
    if (held != grabbed_devices_.end()) {
      // Attached again: the grab ended (the device was disabled and enabled),
      // so local input went through meanwhile.
      BV_LOG_WARN("Privacy: input device {} ({}) left its grab", device.deviceid, device.name);
      grabbed_devices_.erase(held);
      ok = false;
      continue;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{device.deviceid, sizeof(bits), bits};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    // An active grab floats the slave off its master until it ends, which
    // the server does by itself when our connection goes.
    const Status grabbed = XIGrabDevice(display, device.deviceid, root, CurrentTime, None, XIGrabModeAsync,
                                        XIGrabModeAsync, False, &mask);
    if (grabbed != Success) {
      BV_LOG_WARN("Privacy: cannot grab input device {} ({}): {}", device.deviceid, device.name, grabbed);
      ok = false;
    } else {
      grabbed_devices_.push_back(device.deviceid);
    }
  }
  if (devices) XIFreeDeviceInfo(devices);
  if (ok && !block_input_ && !raw_keys_selected_) {
    // Input passes, but the unlock shortcut is still watched.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllDevices, sizeof(bits), bits};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISelectEvents(display, root, &mask, 1);
    raw_keys_selected_ = true;
  }
  if (ok) {
    bool allow_local_unlock = false;
    {
      std::lock_guard lock(keys_mutex_);
      allow_local_unlock = text_.allow_local_unlock;
    }
    GrabUnlockKey(!block_input_ && allow_local_unlock);
  }
  XSync(display, False);
  if (!ok || !Alive()) {
    error = "Cannot lock out local input on X11";
    return false;
  }
  return true;
}

void X11PrivacyBackend::UnlockInput() {
  Display* display = connection_->display();
  for (int device : grabbed_devices_) XIUngrabDevice(display, device, CurrentTime);
  grabbed_devices_.clear();
  if (raw_keys_selected_) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllDevices, sizeof(bits), bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    raw_keys_selected_ = false;
  }
  GrabUnlockKey(false);
}

void X11PrivacyBackend::GrabUnlockKey(bool grab) {
  if (grab == unlock_key_grabbed_ || !Alive()) return;
  Display* display = connection_->display();
  const Window root = DefaultRootWindow(display);
  if (grab) unlock_keycode_ = XKeysymToKeycode(display, XK_Escape);
  if (unlock_keycode_ == 0) return;
  // Raw events cannot be consumed, but a core grab can hold the chord's
  // Escape back. Grabs match modifiers exactly, and the chord counts with
  // any others held as well.
  const unsigned extras[] = {LockMask, Mod2Mask, Mod3Mask, Mod4Mask, Mod5Mask};
  for (unsigned combination = 0; combination < (1u << std::size(extras)); ++combination) {
    unsigned modifiers = kChordMask;
    for (size_t bit = 0; bit < std::size(extras); ++bit) {
      if ((combination & (1u << bit)) != 0) modifiers |= extras[bit];
    }
    if (grab) {
      XGrabKey(display, unlock_keycode_, modifiers, root, False, GrabModeAsync, GrabModeSync);
    } else {
      XUngrabKey(display, unlock_keycode_, modifiers, root);
    }
  }
  if (connection_->TakeError() != 0 && grab) {
    BV_LOG_WARN("Privacy: another client holds the unlock shortcut; it may also reach applications");
  }
  unlock_key_grabbed_ = grab;
}

bool X11PrivacyBackend::MakeGuardMarker() {
  if (guard_marker_ != 0) return true;
  Display* display = connection_->display();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  guard_marker_ = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                CWOverrideRedirect, &attributes);
  XStoreName(display, guard_marker_, kPrivacyGuardMarkerName);
  // The guard ends only the client of its own parent.
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(display, guard_marker_, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSync(display, False);
  if (connection_->TakeError() != 0 || !Alive()) {
    guard_marker_ = 0;
    return false;
  }
  return true;
}

Window X11PrivacyBackend::MakeCover(const X11Monitor& monitor) {
  Display* display = connection_->display();
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  attributes.event_mask = ExposureMask;
  const Window window = XCreateWindow(display, RootWindow(display, screen), monitor.x, monitor.y,
                                      static_cast<unsigned>(std::max(1, monitor.width)),
                                      static_cast<unsigned>(std::max(1, monitor.height)), 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                                      &attributes);
  XStoreName(display, window, kPrivacyCoverWindowName);
  XClassHint hint{const_cast<char*>("brennvale-privacy-cover"), const_cast<char*>("Brennvale")};
  XSetClassHint(display, window, &hint);
  // Clicks go through to the desktop, as if the cover were not there.
  XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
  XFixesSetWindowShapeRegion(display, window, ShapeInput, 0, 0, empty);
  XFixesDestroyRegion(display, empty);
  return window;
}

void X11PrivacyBackend::DrawCover(Window window) {
  PrivacyScreenText text;
  {
    std::lock_guard lock(keys_mutex_);
    text = text_;
  }
  Display* display = connection_->display();
  XClearWindow(display, window);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return;
  if (font_set_ == nullptr && !text.black_screen) {
    char** missing = nullptr;
    int missing_count = 0;
    char* fallback = nullptr;
    font_set_ = XCreateFontSet(display, "-*-*-medium-r-normal--*-*-*-*-*-*-*-*,*", &missing, &missing_count,
                               &fallback);
    if (missing) XFreeStringList(missing);
  }
  XFontSet fonts = static_cast<XFontSet>(font_set_);
  const CoverTextMeasure measure = [fonts](const std::string& line, CoverFont, double, double) {
    if (fonts == nullptr) return CoverTextSize{};
    XRectangle ink;
    XRectangle logical;
    Xutf8TextExtents(fonts, line.data(), static_cast<int>(line.size()), &ink, &logical);
    return CoverTextSize{static_cast<double>(logical.width), static_cast<double>(logical.height)};
  };
  // The locked text replaces the hint when local unlocking is not allowed.
  const PrivacyCoverLayout layout =
      LayoutPrivacyCover(attributes.width, attributes.height, text.allow_local_unlock, text.black_screen,
                         text.allow_local_unlock ? text.unlock_hint : text.locked_text, PrivacyUnlockCapLabels(),
                         measure);
  if (!layout.draw || fonts == nullptr) return;
  GC gc = XCreateGC(display, window, 0, nullptr);
  Colormap colours = DefaultColormap(display, DefaultScreen(display));
  auto pixel = [&](unsigned short red, unsigned short green, unsigned short blue) {
    XColor colour{};
    colour.red = static_cast<unsigned short>(red * 257);
    colour.green = static_cast<unsigned short>(green * 257);
    colour.blue = static_cast<unsigned short>(blue * 257);
    return XAllocColor(display, colours, &colour) ? colour.pixel : WhitePixel(display, DefaultScreen(display));
  };
  const int ascent = -XExtentsOfFontSet(fonts)->max_logical_extent.y;
  auto draw = [&](const std::string& line, const CoverRect& rect, bool centred) {
    const CoverTextSize size = measure(line, CoverFont::kHint, 0, 0);
    const double x = centred ? rect.x + (rect.width - size.width) / 2 : rect.x;
    Xutf8DrawString(display, window, fonts, gc, static_cast<int>(x), static_cast<int>(rect.y) + ascent, line.data(),
                    static_cast<int>(line.size()));
  };
  XSetForeground(display, gc, pixel(255, 255, 255));
  draw(kPrivacyCoverTitle, layout.title, false);
  if (!layout.unlock) {
    // Said where the hint would be, so the people in front know why.
    XSetForeground(display, gc, pixel(166, 174, 186));
    const CoverTextSize size = measure(text.locked_text, CoverFont::kHint, 0, 0);
    const CoverRect centre{0, (attributes.height - size.height) / 2, static_cast<double>(attributes.width),
                           size.height};
    draw(text.locked_text, centre, true);
  } else {
    XSetForeground(display, gc, pixel(166, 174, 186));
    draw(layout.hint_text, layout.hint, true);
    const int stroke = std::max(1, static_cast<int>(std::lround(layout.line_width)));
    XSetLineAttributes(display, gc, static_cast<unsigned>(stroke), LineSolid, CapButt, JoinMiter);
    for (const CoverCap& cap : layout.caps) {
      const int x = static_cast<int>(cap.cap.x);
      const int y = static_cast<int>(cap.cap.y);
      const int w = static_cast<int>(cap.cap.width);
      const int h = static_cast<int>(cap.cap.height);
      const int r = std::clamp(static_cast<int>(std::lround(layout.corner_radius)), 0, std::min(w, h) / 2);
      const int d = 2 * r;
      const unsigned side = static_cast<unsigned>(d);
      // Corner boxes: top-left, top-right, bottom-right, bottom-left, each
      // with its quarter's start angle in 64ths of a degree.
      const int corners[4][3] = {{x, y, 90 * 64}, {x + w - d, y, 0}, {x + w - d, y + h - d, 270 * 64},
                                 {x, y + h - d, 180 * 64}};
      XSetForeground(display, gc, pixel(16, 19, 24));
      XFillRectangle(display, window, gc, x + r, y, static_cast<unsigned>(std::max(1, w - d)),
                     static_cast<unsigned>(std::max(1, h)));
      XFillRectangle(display, window, gc, x, y + r, static_cast<unsigned>(std::max(1, w)),
                     static_cast<unsigned>(std::max(1, h - d)));
      for (const auto& corner : corners) {
        if (d > 0) XFillArc(display, window, gc, corner[0], corner[1], side, side, corner[2], 90 * 64);
      }
      XSetForeground(display, gc, pixel(52, 58, 68));
      XDrawLine(display, window, gc, x + r, y, x + w - r, y);
      XDrawLine(display, window, gc, x + r, y + h, x + w - r, y + h);
      XDrawLine(display, window, gc, x, y + r, x, y + h - r);
      XDrawLine(display, window, gc, x + w, y + r, x + w, y + h - r);
      for (const auto& corner : corners) {
        if (d > 0) XDrawArc(display, window, gc, corner[0], corner[1], side, side, corner[2], 90 * 64);
      }
      XSetForeground(display, gc, pixel(229, 233, 240));
      draw(cap.label, cap.label_rect, false);
      if (cap.plus_rect.width > 0) {
        XSetForeground(display, gc, pixel(166, 174, 186));
        draw("+", cap.plus_rect, false);
      }
    }
  }
  XFreeGC(display, gc);
}

bool X11PrivacyBackend::SyncCovers(std::string& error) {
  Display* display = connection_->display();
  std::optional<std::vector<X11Monitor>> monitors = EnumerateX11Monitors(display);
  if (!monitors) {
    error = "Cannot enumerate active X11 displays";
    return false;
  }
  // With no monitors nothing is covered, published or ever ready.
  if (monitors->empty()) return true;
  bool changed = false;
  std::vector<Cover> kept;
  for (const X11Monitor& monitor : *monitors) {
    auto existing = std::find_if(covers_.begin(), covers_.end(),
                                 [&](const Cover& cover) { return cover.monitor.display_id == monitor.display_id; });
    if (existing == covers_.end()) {
      Cover cover{MakeCover(monitor), monitor};
      if (covers_shown_) XMapRaised(display, cover.window);
      kept.push_back(cover);
      changed = true;
      continue;
    }
    if (existing->monitor.x != monitor.x || existing->monitor.y != monitor.y ||
        existing->monitor.width != monitor.width || existing->monitor.height != monitor.height) {
      XMoveResizeWindow(display, existing->window, monitor.x, monitor.y,
                        static_cast<unsigned>(std::max(1, monitor.width)),
                        static_cast<unsigned>(std::max(1, monitor.height)));
    }
    existing->monitor = monitor;
    kept.push_back(*existing);
    existing->window = 0;
  }
  for (const Cover& gone : covers_) {
    if (gone.window != 0) {
      XDestroyWindow(display, gone.window);
      changed = true;
    }
  }
  covers_ = std::move(kept);
  XSync(display, False);
  if (changed) {
    std::vector<int32_t> numbers;
    for (const Cover& cover : covers_) numbers.push_back(static_cast<int32_t>(cover.window));
    PublishPrivacyCovers(std::move(numbers), 0);
  }
  return Alive();
}

std::string X11PrivacyBackend::CheckCovers() {
  Display* display = connection_->display();
  std::string error;
  if (!SyncCovers(error)) return error.empty() ? kInputInterrupted : error;
  const PrivacyCoverSnapshot snapshot = GetPrivacyCoverSnapshot();
  if (!covers_shown_) {
    if (covers_.empty() || snapshot.applied_revision != snapshot.revision) return {};
    // Covers show only once the capture leaves them out of its picture.
    XFixesHideCursor(display, DefaultRootWindow(display));
    cursor_hidden_ = true;
    privacy_cursor_active = true;
    for (const Cover& cover : covers_) {
      XMapRaised(display, cover.window);
      DrawCover(cover.window);
    }
    XSync(display, False);
    if (connection_->TakeError() != 0) return "Cannot hide the local privacy cursor";
    covers_shown_ = true;
    return {};
  }
  if (snapshot.applied_revision != snapshot.revision && Now() >= snapshot.settle_deadline_ns) {
    return "X11 capture did not update the privacy cover filter";
  }
  return CheckCoverTopology();
}

std::string X11PrivacyBackend::CheckCoverTopology() {
  Display* display = connection_->display();
  const std::optional<std::vector<X11Monitor>> monitors = EnumerateX11Monitors(display);
  if (!monitors) return "Cannot enumerate active X11 displays";
  if (monitors->empty()) return "No active X11 desktop; privacy screen unavailable";
  XWindowAttributes root;
  if (!XGetWindowAttributes(display, DefaultRootWindow(display), &root)) return kInputInterrupted;
  bool matches = monitors->size() == covers_.size();
  for (const X11Monitor& monitor : *monitors) {
    // Mid-change a monitor may reach past the screen that holds it.
    const bool on_screen = monitor.x >= 0 && monitor.y >= 0 && monitor.x + monitor.width <= root.width &&
                           monitor.y + monitor.height <= root.height;
    const bool covered = std::any_of(covers_.begin(), covers_.end(), [&](const Cover& cover) {
      return cover.monitor.display_id == monitor.display_id && cover.monitor.x == monitor.x &&
             cover.monitor.y == monitor.y && cover.monitor.width == monitor.width &&
             cover.monitor.height == monitor.height;
    });
    matches = matches && on_screen && covered;
  }
  if (!matches) {
    const int64_t now = Now();
    if (settle_started_ns_ == 0) settle_started_ns_ = now;
    if (now - settle_started_ns_ < kTopologySettleNs) return {};
    return "Privacy cover topology did not settle after a display change";
  }
  settle_started_ns_ = 0;
  for (const Cover& cover : covers_) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, cover.window, &attributes)) {
      return "Privacy cover disappeared; privacy screen unavailable";
    }
    if (attributes.map_state != IsViewable || attributes.x != cover.monitor.x || attributes.y != cover.monitor.y ||
        attributes.width != std::max(1, cover.monitor.width) ||
        attributes.height != std::max(1, cover.monitor.height)) {
      return "Privacy cover is not visible across the display";
    }
    // Other override-redirect windows may have been raised above it.
    XRaiseWindow(display, cover.window);
  }
  XFlush(display);
  return {};
}

void X11PrivacyBackend::Recover() {
  StopWatchdog();
  if (guard_.running()) {
    guard_.Stop();
    if (display_off_) ClearPrivacyCovers();
  }
  if (Alive()) {
    Display* display = connection_->display();
    UnlockInput();
    if (guard_marker_ != 0) XDestroyWindow(display, guard_marker_);
    guard_marker_ = 0;
    const bool had_covers = !covers_.empty();
    for (const Cover& cover : covers_) XDestroyWindow(display, cover.window);
    covers_.clear();
    if (cursor_hidden_) XFixesShowCursor(display, DefaultRootWindow(display));
    cursor_hidden_ = false;
    XSync(display, False);
    if (had_covers) ClearPrivacyCovers();
  } else if (connection_) {
    // The server released everything of ours with the connection.
    ReleaseConnection();
    guard_marker_ = 0;
    if (!covers_.empty()) ClearPrivacyCovers();
    covers_.clear();
    grabbed_devices_.clear();
    raw_keys_selected_ = false;
    unlock_key_grabbed_ = false;
    cursor_hidden_ = false;
  }
  covers_shown_ = false;
  settle_started_ns_ = 0;
  privacy_cursor_active = false;
}

bool X11PrivacyBackend::IsRecovered() {
  return covers_.empty() && grabbed_devices_.empty() && !cursor_hidden_ && !guard_.running();
}

PrivacyPollResult X11PrivacyBackend::Poll() {
  Beat();
  PrivacyPollResult result;
  DrainEvents();
  {
    std::lock_guard lock(keys_mutex_);
    if (unlock_requested_) {
      unlock_requested_ = false;
      result.local_unlock = true;
      result.ready = true;
      return result;
    }
  }
  const bool engaged = guard_.running() || !covers_.empty() || !grabbed_devices_.empty() || raw_keys_selected_;
  if (!engaged) {
    result.ready = true;
    return result;
  }
  if (watchdog_fired_ || !Alive()) {
    result.message = kInputInterrupted;
    return result;
  }
  const int64_t now = Now();
  const bool check = now >= next_check_ns_;
  if (check) {
    next_check_ns_ = now + kCheckIntervalNs;
    // A keyboard or mouse plugged in meanwhile is locked out as well.
    std::string error;
    if (block_input_ && !LockInput(error)) {
      result.message = kInputInterrupted;
      return result;
    }
  }
  if (display_off_ && guard_.running()) {
    if (now >= next_isolation_check_ns_) {
      next_isolation_check_ns_ = now + kCheckIntervalNs;
      if (!guard_.IsIsolated()) {
        result.message = "Physical display isolation was lost";
        return result;
      }
    }
    const PrivacyCoverSnapshot snapshot = GetPrivacyCoverSnapshot();
    if (snapshot.applied_revision == snapshot.revision) {
      result.ready = true;
    } else if (now > snapshot.settle_deadline_ns + kCaptureSettleGraceNs) {
      result.message = "X11 capture could not capture the privacy display";
    }
    return result;
  }
  if (check && !guard_.IsWatching()) {
    result.message = "Privacy guard stopped; privacy screen unavailable";
    return result;
  }
  if (check) result.message = CheckCovers();
  if (!result.message.empty()) return result;
  const PrivacyCoverSnapshot snapshot = GetPrivacyCoverSnapshot();
  result.ready = covers_shown_ && settle_started_ns_ == 0 && snapshot.applied_revision == snapshot.revision;
  return result;
}

void X11PrivacyBackend::HandleLocalKey(unsigned long keysym, bool pressed) {
  bool woke = false;
  {
    std::lock_guard lock(keys_mutex_);
    const unsigned modifier = ModifierOf(keysym);
    if (modifier != 0) {
      held_modifiers_ = pressed ? (held_modifiers_ | modifier) : (held_modifiers_ & ~modifier);
    } else if (pressed && keysym == XK_Escape && text_.allow_local_unlock &&
               (held_modifiers_ & (kControl | kAlt | kShift)) == (kControl | kAlt | kShift)) {
      unlock_requested_ = true;
      woke = true;
    }
  }
  if (woke) Wake();
}

void X11PrivacyBackend::RequestLocalUnlock() {
  {
    std::lock_guard lock(keys_mutex_);
    if (!text_.allow_local_unlock) return;
    unlock_requested_ = true;
  }
  Wake();
}

void X11PrivacyBackend::DrainEvents() {
  if (!Alive()) return;
  Display* display = connection_->display();
  while (Alive() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == Expose && event.xexpose.count == 0) {
      for (const Cover& cover : covers_) {
        if (cover.window == event.xexpose.window) DrawCover(cover.window);
      }
      continue;
    }
    if (event.type == KeyPress) {
      // The unlock grab froze the keyboard at this press: the host's own
      // injected chord goes on to the focused application, a local one ends here.
      const bool injected = escape_injected_;
      escape_injected_ = true;
      XAllowEvents(display, injected ? ReplayKeyboard : AsyncKeyboard, event.xkey.time);
      if (!injected && (event.xkey.state & kChordMask) == kChordMask) RequestLocalUnlock();
      continue;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) continue;
    if (!XGetEventData(display, &event.xcookie)) continue;
    const int type = event.xcookie.evtype;
    int keycode = 0;
    bool local = false;
    if (type == XI_KeyPress || type == XI_KeyRelease) {
      // Only the grabbed physical devices deliver these to us.
      keycode = static_cast<const XIDeviceEvent*>(event.xcookie.data)->detail;
      local = true;
    } else if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      keycode = raw->detail;
      local = std::find(xtest_devices_.begin(), xtest_devices_.end(), raw->sourceid) == xtest_devices_.end();
      if (type == XI_RawKeyPress && unlock_keycode_ != 0 && keycode == unlock_keycode_) escape_injected_ = !local;
    }
    const bool pressed = type == XI_KeyPress || type == XI_RawKeyPress;
    XFreeEventData(display, &event.xcookie);
    if (local) HandleLocalKey(XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0), pressed);
  }
}

void X11PrivacyBackend::Wait(uint32_t milliseconds) {
  Beat();
  DrainEvents();
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {Alive() ? ConnectionNumber(connection_->display()) : -1, POLLIN, 0}};
  {
    std::lock_guard lock(keys_mutex_);
    if (unlock_requested_) return;
  }
  int ready;
  do {
    ready = ::poll(fds, 2, static_cast<int>(milliseconds));
  } while (ready < 0 && errno == EINTR);
  uint64_t count;
  while (::read(wake_fd_, &count, sizeof(count)) == sizeof(count)) {
  }
  DrainEvents();
  Beat();
}

void X11PrivacyBackend::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
}

std::vector<Window> X11PrivacyBackend::cover_windows() const {
  std::vector<Window> windows;
  for (const Cover& cover : covers_) windows.push_back(cover.window);
  return windows;
}

void X11PrivacyBackend::Beat() {
  heartbeat_ns_ = NowNs();
  guard_.Heartbeat();
}

void X11PrivacyBackend::StartWatchdog() {
  // A watchdog of an earlier enable may still watch an older connection.
  StopWatchdog();
  Beat();
  {
    std::lock_guard lock(watchdog_mutex_);
    watchdog_stop_ = false;
  }
  const int x_socket = ConnectionNumber(connection_->display());
  const int64_t timeout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.watchdog_timeout).count();
  watchdog_ = std::thread([this, x_socket, timeout_ns] {
    std::unique_lock lock(watchdog_mutex_);
    while (!watchdog_stop_) {
      watchdog_wake_.wait_for(lock, std::chrono::milliseconds(50));
      if (watchdog_stop_ || NowNs() - heartbeat_ns_.load() <= timeout_ns) continue;
      // The worker hangs: severing the connection makes the server drop our
      // grabs, covers and hidden cursor; the guard sees its socket close.
      BV_LOG_WARN("Privacy: the privacy worker stopped responding; releasing local input and displays");
      watchdog_fired_ = true;
      ::shutdown(x_socket, SHUT_RDWR);
      guard_.ReleaseFromWatchdog();
      return;
    }
  });
}

void X11PrivacyBackend::StopWatchdog() {
  if (!watchdog_.joinable()) return;
  {
    std::lock_guard lock(watchdog_mutex_);
    watchdog_stop_ = true;
  }
  watchdog_wake_.notify_all();
  watchdog_.join();
}

std::unique_ptr<PrivacyBackend> CreateX11PrivacyBackend() {
  return std::make_unique<X11PrivacyBackend>(X11PrivacyBackend::Options{});
}

}  // namespace brennvale
