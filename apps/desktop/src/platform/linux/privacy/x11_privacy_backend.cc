#include "platform/linux/privacy/x11_privacy_backend.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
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

// The cover's Xft fonts by pixel size and weight, each with the fallbacks
// that hold the characters it lacks: one face rarely has both the Latin
// texts and the Chinese title.
class X11CoverFonts {
 public:
  explicit X11CoverFonts(Display* display) : display_(display) {}
  ~X11CoverFonts() { Clear(); }
  X11CoverFonts(const X11CoverFonts&) = delete;
  X11CoverFonts& operator=(const X11CoverFonts&) = delete;

  // Between draws only: the sizes follow the monitors' sizes, so many
  // display changes leave many unused faces.
  void Trim() {
    if (faces_.size() > 16) Clear();
  }

  // nullptr when no font can be opened.
  XftFont* Main(double size, bool semibold) {
    const Face& face = Find(size, semibold);
    return face.fonts.empty() ? nullptr : face.fonts.front();
  }

  // The font that draws `character`; the main one when none has it.
  XftFont* For(double size, bool semibold, FcChar32 character) {
    Face& face = Find(size, semibold);
    if (face.fonts.empty()) return nullptr;
    for (XftFont* font : face.fonts) {
      if (XftCharExists(display_, font, character)) return font;
    }
    constexpr size_t kMaxFonts = 8;
    if (face.fonts.size() < kMaxFonts &&
        std::find(face.missing.begin(), face.missing.end(), character) == face.missing.end()) {
      FcCharSet* characters = FcCharSetCreate();
      FcCharSetAddChar(characters, character);
      XftFont* font = Open(size, semibold, characters);
      FcCharSetDestroy(characters);
      if (font != nullptr && XftCharExists(display_, font, character)) {
        face.fonts.push_back(font);
        return font;
      }
      if (font != nullptr) XftFontClose(display_, font);
      // Not asked again on every redraw.
      face.missing.push_back(character);
    }
    return face.fonts.front();
  }

 private:
  struct Face {
    double size = 0;
    bool semibold = false;
    std::vector<XftFont*> fonts;  // the main font first
    std::vector<FcChar32> missing;
  };

  Face& Find(double size, bool semibold) {
    for (Face& face : faces_) {
      if (std::abs(face.size - size) < 1e-6 && face.semibold == semibold) return face;
    }
    Face face;
    face.size = size;
    face.semibold = semibold;
    if (XftFont* font = Open(size, semibold, nullptr)) face.fonts.push_back(font);
    faces_.push_back(std::move(face));
    return faces_.back();
  }

  XftFont* Open(double size, bool semibold, FcCharSet* characters) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return nullptr;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddDouble(pattern, FC_PIXEL_SIZE, std::max(1.0, size));
    FcPatternAddInteger(pattern, FC_WEIGHT, semibold ? FC_WEIGHT_SEMIBOLD : FC_WEIGHT_REGULAR);
    if (characters != nullptr) FcPatternAddCharSet(pattern, FC_CHARSET, characters);
    FcResult result = FcResultNoMatch;
    FcPattern* match = XftFontMatch(display_, DefaultScreen(display_), pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) return nullptr;
    // The font owns the match once it opened.
    XftFont* font = XftFontOpenPattern(display_, match);
    if (font == nullptr) FcPatternDestroy(match);
    return font;
  }

  void Clear() {
    for (Face& face : faces_) {
      for (XftFont* font : face.fonts) XftFontClose(display_, font);
    }
    faces_.clear();
  }

  Display* display_;
  std::vector<Face> faces_;
};

namespace {

struct TextRun {
  XftFont* font = nullptr;
  std::string text;
  double width = 0;
};

struct TextLine {
  std::vector<TextRun> runs;
  double width = 0;
  int ascent = 0;
  int descent = 0;
};

struct TextBlock {
  std::vector<TextLine> lines;
  double width = 0;
  int ascent = 0;       // of the first line's baseline below its top
  int line_height = 0;  // every line the same, so wrapped lines sit evenly

  double height() const { return static_cast<double>(line_height) * static_cast<double>(lines.size()); }
};

// One line in runs of a single font each.
TextLine ShapeLine(Display* display, X11CoverFonts& fonts, const std::string& text, double size, bool semibold) {
  TextLine line;
  const auto* bytes = reinterpret_cast<const FcChar8*>(text.data());
  const int length = static_cast<int>(text.size());
  for (int at = 0; at < length;) {
    FcChar32 character = 0;
    const int used = FcUtf8ToUcs4(bytes + at, &character, length - at);
    if (used <= 0) {
      ++at;  // not UTF-8: left out
      continue;
    }
    XftFont* font = fonts.For(size, semibold, character);
    if (font == nullptr) return {};
    if (line.runs.empty() || line.runs.back().font != font) line.runs.push_back({font, {}, 0});
    line.runs.back().text.append(text, static_cast<size_t>(at), static_cast<size_t>(used));
    at += used;
  }
  XftFont* main = fonts.Main(size, semibold);
  if (main != nullptr) {
    line.ascent = main->ascent;
    line.descent = main->descent;
  }
  for (TextRun& run : line.runs) {
    XGlyphInfo extents{};
    XftTextExtentsUtf8(display, run.font, reinterpret_cast<const FcChar8*>(run.text.data()),
                       static_cast<int>(run.text.size()), &extents);
    run.width = extents.xOff;
    line.width += run.width;
    line.ascent = std::max(line.ascent, run.font->ascent);
    line.descent = std::max(line.descent, run.font->descent);
  }
  return line;
}

// `text` in `font` at `size` pixels, wrapped to `wrap_width` (0: not wrapped).
TextBlock ShapeText(Display* display, X11CoverFonts& fonts, const std::string& text, CoverFont font, double size,
                    double wrap_width) {
  TextBlock block;
  const bool semibold = PrivacyCoverFontSemibold(font);
  if (fonts.Main(size, semibold) == nullptr) return block;
  const auto width_of = [&](const std::string& line) {
    return ShapeLine(display, fonts, line, size, semibold).width;
  };
  int ascent = 0;
  int descent = 0;
  for (const std::string& line : WrapCoverText(text, wrap_width, width_of)) {
    block.lines.push_back(ShapeLine(display, fonts, line, size, semibold));
    block.width = std::max(block.width, block.lines.back().width);
    ascent = std::max(ascent, block.lines.back().ascent);
    descent = std::max(descent, block.lines.back().descent);
  }
  block.ascent = ascent;
  block.line_height = ascent + descent;
  return block;
}

void DrawText(XftDraw* draw, const XftColor& colour, const TextBlock& block, const CoverRect& rect, bool centred) {
  for (size_t i = 0; i < block.lines.size(); ++i) {
    const TextLine& line = block.lines[i];
    double x = centred ? rect.x + (rect.width - line.width) / 2 : rect.x;
    const double baseline = rect.y + static_cast<double>(block.line_height) * static_cast<double>(i) + block.ascent;
    for (const TextRun& run : line.runs) {
      XftDrawStringUtf8(draw, &colour, run.font, static_cast<int>(std::lround(x)),
                        static_cast<int>(std::lround(baseline)), reinterpret_cast<const FcChar8*>(run.text.data()),
                        static_cast<int>(run.text.size()));
      x += run.width;
    }
  }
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
  // Also after a lost connection: the fonts' memory is ours.
  fonts_.reset();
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
    answer.message = kX11PrivacyNoDisplay;
    return answer;
  }
  Display* display = connection_->display();
  int event_base = 0;
  int error_base = 0;
  int major = 4;
  int minor = 0;
  // Only the covers hide the cursor and pass clicks through; with the
  // displays off there is nothing to see it on.
  if (!display_off && (!XFixesQueryExtension(display, &event_base, &error_base) ||
                       !XFixesQueryVersion(display, &major, &minor) || major < 4)) {
    answer.message = kX11PrivacyNeedsXFixes;
    return answer;
  }
  if (display_off && !HasRandrMonitors(display)) {
    answer.message = kX11PrivacyNeedsRandr;
    return answer;
  }
  answer.available = true;
  major = 2;
  minor = 2;
  answer.input_block_supported = xi_opcode_ >= 0 && XIQueryVersion(display, &major, &minor) == Success &&
                                 (major > 2 || (major == 2 && minor >= 2));
  answer.message = answer.input_block_supported ? kX11PrivacyAvailable : kX11PrivacyAvailableWithoutInputLock;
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
    error = kX11PrivacyCannotLockInput;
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
    error = kX11PrivacyCannotLockInput;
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
  if (text.black_screen || !XGetWindowAttributes(display, window, &attributes)) return;
  if (!fonts_) fonts_ = std::make_unique<X11CoverFonts>(display);
  X11CoverFonts& fonts = *fonts_;
  fonts.Trim();
  const CoverTextMeasure measure = [&](const std::string& line, CoverFont font, double size, double wrap_width) {
    const TextBlock block = ShapeText(display, fonts, line, font, size, wrap_width);
    return CoverTextSize{block.width, block.height()};
  };
  // The locked text replaces the hint when local unlocking is not allowed.
  const PrivacyCoverLayout layout =
      LayoutPrivacyCover(attributes.width, attributes.height, text.allow_local_unlock, text.black_screen,
                         text.allow_local_unlock ? text.unlock_hint : text.locked_text, PrivacyUnlockCapLabels(),
                         measure);
  if (!layout.draw) return;
  const double s = layout.scale;
  const auto shape = [&](const std::string& line, CoverFont font, double wrap_width) {
    return ShapeText(display, fonts, line, font, PrivacyCoverFontPx(font, s), wrap_width);
  };
  const TextBlock title = shape(kPrivacyCoverTitle, CoverFont::kTitle, 0);
  if (title.lines.empty()) {
    if (!font_warning_logged_) BV_LOG_WARN("Privacy: no font opens for the privacy cover; it stays black");
    font_warning_logged_ = true;
    return;
  }
  const int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  const Colormap colours = DefaultColormap(display, screen);
  XftDraw* draw = XftDrawCreate(display, window, visual, colours);
  if (draw == nullptr) return;
  std::vector<XftColor> allocated;
  const auto colour = [&](unsigned short red, unsigned short green, unsigned short blue) {
    const XRenderColor value{static_cast<unsigned short>(red * 257), static_cast<unsigned short>(green * 257),
                             static_cast<unsigned short>(blue * 257), 0xFFFF};
    XftColor result{};
    if (XftColorAllocValue(display, visual, colours, &value, &result)) allocated.push_back(result);
    return result;
  };
  const XftColor white = colour(255, 255, 255);
  const XftColor hint_colour = colour(166, 174, 186);
  const XftColor label_colour = colour(229, 233, 240);
  DrawText(draw, white, title, layout.title, false);
  if (!layout.unlock) {
    // Said where the hint would be, so the people in front know why.
    const TextBlock locked = shape(text.locked_text, CoverFont::kHint, 420 * s);
    const CoverRect centre{(attributes.width - 420 * s) / 2, (attributes.height - locked.height()) / 2, 420 * s,
                           locked.height()};
    DrawText(draw, hint_colour, locked, centre, true);
  } else {
    DrawText(draw, hint_colour, shape(layout.hint_text, CoverFont::kHint, 420 * s), layout.hint, true);
    GC gc = XCreateGC(display, window, 0, nullptr);
    auto pixel = [&](unsigned short red, unsigned short green, unsigned short blue) {
      XColor value{};
      value.red = static_cast<unsigned short>(red * 257);
      value.green = static_cast<unsigned short>(green * 257);
      value.blue = static_cast<unsigned short>(blue * 257);
      return XAllocColor(display, colours, &value) ? value.pixel : WhitePixel(display, screen);
    };
    const unsigned long fill = pixel(16, 19, 24);
    const unsigned long border = pixel(52, 58, 68);
    const TextBlock plus = shape("+", CoverFont::kPlus, 0);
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
      XSetForeground(display, gc, fill);
      XFillRectangle(display, window, gc, x + r, y, static_cast<unsigned>(std::max(1, w - d)),
                     static_cast<unsigned>(std::max(1, h)));
      XFillRectangle(display, window, gc, x, y + r, static_cast<unsigned>(std::max(1, w)),
                     static_cast<unsigned>(std::max(1, h - d)));
      for (const auto& corner : corners) {
        if (d > 0) XFillArc(display, window, gc, corner[0], corner[1], side, side, corner[2], 90 * 64);
      }
      XSetForeground(display, gc, border);
      XDrawLine(display, window, gc, x + r, y, x + w - r, y);
      XDrawLine(display, window, gc, x + r, y + h, x + w - r, y + h);
      XDrawLine(display, window, gc, x, y + r, x, y + h - r);
      XDrawLine(display, window, gc, x + w, y + r, x + w, y + h - r);
      for (const auto& corner : corners) {
        if (d > 0) XDrawArc(display, window, gc, corner[0], corner[1], side, side, corner[2], 90 * 64);
      }
      DrawText(draw, label_colour, shape(cap.label, CoverFont::kCapLabel, 0), cap.label_rect, false);
      if (cap.plus_rect.width > 0) DrawText(draw, hint_colour, plus, cap.plus_rect, false);
    }
    XFreeGC(display, gc);
  }
  for (XftColor& used : allocated) XftColorFree(display, visual, colours, &used);
  XftDrawDestroy(draw);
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
    return kX11PrivacyCoverFilterNotUpdated;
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
      result.message = kX11PrivacyDisplayNotCaptured;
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
