#include "platform/linux/input/platform_keyboard_capturer.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "logging/app_logger.h"
#include "platform/linux/input/keyboard_grab.h"
#include "platform/linux/input/x11_key_table.h"

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;

// Time clients get to re-read a remapped key code before it is remapped
// again.
constexpr auto kSpareReuseDelay = std::chrono::milliseconds(100);

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool DecodeUtf8(const std::string& text, std::vector<uint32_t>& out) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = uint8_t(text[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (b0 < 0x80) {
      cp = b0;
      n = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      n = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      n = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = uint8_t(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += n;
  }
  return true;
}

uint32_t KeysymForCodePoint(uint32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

bool IsControlCharacter(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool IsModifierVirtualKey(int vk) { return (vk >= 160 && vk <= 165) || vk == 91 || vk == 92; }

// Shift, Control, Alt, then Super; left before right.
int ModifierOrder(int vk) { return vk >= 160 ? vk - 160 : vk - 91 + 6; }

// The key a key code reports, from its first-level keysym.
x11::CapturedKeyCode CapturedCodeFor(int keycode, unsigned long first) {
  x11::CapturedKeyCode code = x11::VirtualKeyForKeysym(uint32_t(first));
  // Evdev codes of the main block equal the PC scan codes.
  if (code.scan_code == 0 && !code.extended && keycode - 8 > 0 && keycode - 8 < 0x59) code.scan_code = keycode - 8;
  return code;
}

// Grabs the keyboard on the focused window: a grab there moves no focus, so
// the toolkit's window keeps believing it has the focus. Without a focused
// window (or when it cannot be grabbed) on the root.
bool GrabKeys(Display* d) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus != None && focus != PointerRoot &&
      XGrabKeyboard(d, focus, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess) {
    return true;
  }
  return XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
}

}  // namespace

PlatformKeyboardCapturer::PlatformKeyboardCapturer() = default;

PlatformKeyboardCapturer::~PlatformKeyboardCapturer() {
  Unhook();
  ReleaseInjectedKeys();
}

// ---- injection ---------------------------------------------------------------

bool PlatformKeyboardCapturer::EnsureInjectDisplay() {
  if (inject_display_) return true;
  inject_display_ = x11::OpenDisplay();
  if (!inject_display_) {
    BV_LOG_ERROR("XOpenDisplay failed for key injection");
    return false;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(inject_display_.get(), &event_base, &error_base, &major, &minor)) {
    BV_LOG_ERROR("XTest extension unavailable");
    inject_display_.reset();
    return false;
  }
  inject_xtest_keyboard_ = -1;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(inject_display_.get(), XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST") != nullptr) {
      inject_xtest_keyboard_ = devices[i].deviceid;
    }
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return true;
}

int PlatformKeyboardCapturer::KeycodeForKeysym(uint32_t keysym) {
  Display* d = inject_display_.get();
  // Every client gets the server's mapping notices; any of them voids the
  // cache (a layout switch, another client's remapping, our own).
  while (XEventsQueued(d, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      keycode_cache_.clear();
    }
  }
  if (auto cached = keycode_cache_.find(keysym); cached != keycode_cache_.end()) return cached->second;
  int min_keycode = 0, max_keycode = 0;
  XDisplayKeycodes(d, &min_keycode, &max_keycode);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, KeyCode(min_keycode), max_keycode - min_keycode + 1, &per);
  if (map == nullptr) return 0;
  auto is_spare = [&](int keycode) {
    return std::any_of(spare_.begin(), spare_.end(), [&](const SpareKeycode& s) { return s.keycode == keycode; });
  };
  int found = 0;
  // The key whose first level is the keysym wins over one that has it on a
  // shifted level (the wire names physical keys).
  for (int pass = 0; pass < 2 && found == 0; ++pass) {
    for (int keycode = min_keycode; keycode <= max_keycode && found == 0; ++keycode) {
      if (is_spare(keycode)) continue;
      const KeySym* syms = map + size_t(keycode - min_keycode) * size_t(per);
      const int columns = pass == 0 ? 1 : per;
      for (int c = 0; c < columns; ++c) {
        if (syms[c] == keysym) {
          found = keycode;
          break;
        }
      }
    }
  }
  XFree(map);
  if (found != 0) keycode_cache_[keysym] = found;
  return found;
}

int PlatformKeyboardCapturer::SpareKeycodeFor(uint32_t keysym) {
  Display* d = inject_display_.get();
  if (!spare_scanned_) {
    spare_scanned_ = true;
    int min_keycode = 0, max_keycode = 0;
    XDisplayKeycodes(d, &min_keycode, &max_keycode);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, KeyCode(min_keycode), max_keycode - min_keycode + 1, &per);
    if (map != nullptr) {
      // From the top: the low codes are the ones real keyboards use.
      for (int keycode = max_keycode; keycode >= min_keycode && spare_.size() < kMaxSpareKeycodes; --keycode) {
        const KeySym* syms = map + size_t(keycode - min_keycode) * size_t(per);
        if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
          spare_.push_back(SpareKeycode{keycode, 0, {}});
        }
      }
      XFree(map);
    }
    if (spare_.empty()) BV_LOG_ERROR("No spare key code for text injection");
  }
  if (spare_.empty()) return 0;
  const auto now = Clock::now();
  for (SpareKeycode& s : spare_) {
    if (s.keysym == keysym) {
      s.last_use = now;
      return s.keycode;
    }
  }
  auto slot = std::min_element(spare_.begin(), spare_.end(),
                               [](const SpareKeycode& a, const SpareKeycode& b) { return a.last_use < b.last_use; });
  if (slot->keysym != 0 && now - slot->last_use < kSpareReuseDelay) {
    std::this_thread::sleep_for(kSpareReuseDelay - (now - slot->last_use));
  }
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(d, slot->keycode, 2, syms, 1);
  XSync(d, False);
  slot->keysym = keysym;
  slot->last_use = Clock::now();
  return slot->keycode;
}

bool PlatformKeyboardCapturer::PostKey(int keycode, bool is_down) {
  // The peer sends its own repeats: the server repeating a key held here
  // as well would type it again and again while its release is on the way.
  // Only the XTest device's repeat goes; the server may hand it its
  // controls back on a mapping change, so it goes before every press.
  if (is_down && inject_xtest_keyboard_ >= 0) {
    XkbChangeEnabledControls(inject_display_.get(), unsigned(inject_xtest_keyboard_), XkbRepeatKeysMask, 0);
    // Without the server's repeat a press of a held key would be dropped:
    // the peer's repeat comes as a release and a press. A held modifier
    // (some peers repeat those too) stays down as it is.
    if (injected_down_.count(keycode) != 0) {
      if (IsModifierKey(XkbKeycodeToKeysym(inject_display_.get(), KeyCode(keycode), 0, 0))) return true;
      if (!PostKey(keycode, false)) return false;
    }
  }
  x11::NoteInjectedKey(keycode, is_down);
  if (XTestFakeKeyEvent(inject_display_.get(), unsigned(keycode), is_down ? True : False, CurrentTime) == 0) {
    x11::TakeInjectedKey(keycode, is_down);
    return false;
  }
  if (is_down) {
    injected_down_.insert(keycode);
  } else {
    injected_down_.erase(keycode);
  }
  return true;
}

int PlatformKeyboardCapturer::SendKeyLocked(int key_code, bool is_down, int scan_code, bool extended) {
  const uint32_t keysym = x11::KeysymForVirtualKey(key_code, scan_code, extended);
  if (keysym == 0) return 0;  // unknown keys are ignored
  if (!EnsureInjectDisplay()) return -1;
  const int keycode = KeycodeForKeysym(keysym);
  if (keycode == 0) {
    BV_LOG_ERROR("No key code for keysym {:#x}", keysym);
    return -1;
  }
  return PostKey(keycode, is_down) ? 0 : -1;
}

int PlatformKeyboardCapturer::SendKeyboardCommand(int key_code, bool is_down, int scan_code, bool extended) {
  std::lock_guard lock(inject_mutex_);
  const int result = SendKeyLocked(key_code, is_down, scan_code, extended);
  if (inject_display_) XSync(inject_display_.get(), False);
  return result;
}

int PlatformKeyboardCapturer::SendText(const std::string& text) {
  if (text.empty() || text.size() > kMaxTextBytes) return -1;
  std::vector<uint32_t> code_points;
  if (!DecodeUtf8(text, code_points)) return -1;
  std::lock_guard lock(inject_mutex_);
  if (!EnsureInjectDisplay()) return -1;
  // Characters the keyboard has are typed on their own keys while nothing
  // else is held; only the rest need a remapped spare key code.
  XkbStateRec state{};
  const bool plain = XkbGetState(inject_display_.get(), XkbUseCoreKbd, &state) == Success && state.group == 0 &&
                     (state.mods & ~Mod2Mask) == 0;
  auto tap = [&](int key_code) {
    return SendKeyLocked(key_code, true, 0, false) == 0 && SendKeyLocked(key_code, false, 0, false) == 0;
  };
  bool ok = true;
  for (size_t i = 0; i < code_points.size() && ok; ++i) {
    const uint32_t cp = code_points[i];
    if (cp == '\t') {
      ok = tap(9);
    } else if (cp == '\r' || cp == '\n') {
      ok = tap(13);
      if (cp == '\r' && i + 1 < code_points.size() && code_points[i + 1] == '\n') ++i;
    } else if (IsControlCharacter(cp)) {
      continue;  // no key produces them
    } else if (!(plain && TypeOnKeyboardKey(KeysymForCodePoint(cp), ok))) {
      const int keycode = SpareKeycodeFor(KeysymForCodePoint(cp));
      ok = keycode != 0 && PostKey(keycode, true) && PostKey(keycode, false);
    }
  }
  XSync(inject_display_.get(), False);
  return ok ? 0 : -1;
}

bool PlatformKeyboardCapturer::TypeOnKeyboardKey(uint32_t keysym, bool& ok) {
  Display* d = inject_display_.get();
  int min_keycode = 0, max_keycode = 0;
  XDisplayKeycodes(d, &min_keycode, &max_keycode);
  const KeyCode keycode = XKeysymToKeycode(d, keysym);
  if (keycode == 0 || std::any_of(spare_.begin(), spare_.end(),
                                  [&](const SpareKeycode& s) { return s.keycode == keycode; })) {
    return false;
  }
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, keycode, 1, &per);
  if (syms == nullptr) return false;
  KeySym first = syms[0];
  KeySym second = per > 1 ? syms[1] : NoSymbol;
  XFree(syms);
  KeySym lower = NoSymbol, upper = NoSymbol;
  XConvertCase(first, &lower, &upper);
  if (second == NoSymbol) second = upper;
  if (first == keysym) {
    ok = PostKey(keycode, true) && PostKey(keycode, false);
    return true;
  }
  if (second != keysym) return false;
  const int shift = KeycodeForKeysym(XK_Shift_L);
  if (shift == 0) return false;
  ok = PostKey(shift, true) && PostKey(keycode, true) && PostKey(keycode, false) && PostKey(shift, false);
  return true;
}

void PlatformKeyboardCapturer::RestoreSpareKeycodesLocked() {
  for (SpareKeycode& s : spare_) {
    if (s.keysym == 0) continue;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(inject_display_.get(), s.keycode, 1, &none, 1);
    s.keysym = 0;
  }
}

void PlatformKeyboardCapturer::ReleaseInjectedKeys() {
  std::lock_guard lock(inject_mutex_);
  if (!inject_display_) return;
  const std::set<int> down = injected_down_;
  for (int keycode : down) PostKey(keycode, false);
  RestoreSpareKeycodesLocked();
  XSync(inject_display_.get(), False);
}

// ---- capture -------------------------------------------------------------------

namespace {
std::atomic<bool> grab_allowed{true};
}  // namespace

void SetKeyboardGrabAllowed(bool allowed) { grab_allowed.store(allowed); }
bool KeyboardGrabAllowed() { return grab_allowed.load(); }
bool PlatformKeyboardCapturer::IsHookAvailable() { return KeyboardGrabAllowed(); }

int PlatformKeyboardCapturer::Hook(KeyEventCallback callback, void* user_data) {
  // A reader that ended with its server is done; what it left goes.
  if (!reader_running_.load() && reader_.joinable()) reader_.join();
  std::lock_guard lock(capture_mutex_);
  if (reader_running_.load()) return 0;
  if (capture_display_) TearDownCaptureLocked();
  callback_ = callback;
  user_data_ = user_data;
  auto fail = [this](const char* message) REQUIRES(capture_mutex_) {
    BV_LOG_ERROR("{}", message);
    TearDownCaptureLocked();
    return -1;
  };
  capture_display_ = x11::OpenDisplay();
  if (!capture_display_) return fail("XOpenDisplay failed for keyboard capture");
  Display* d = capture_display_.get();
  int event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error)) return fail("XInput2 unavailable");
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success) return fail("XInput2 unavailable");

  xkb_context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (xkb_context_ == nullptr) return fail("xkbcommon context unavailable");
  LoadKeyMappingLocked();
  if (key_map_.empty()) return fail("Key mapping unavailable");
  modifiers_ = 0;
  held_modifier_keys_.clear();
  XkbStateRec xkb_state{};
  if (XkbGetState(d, XkbUseCoreKbd, &xkb_state) == Success) modifiers_ = xkb_state.locked_mods & (LockMask | Mod2Mask);
  const char* locale = std::getenv("LC_ALL");
  if (locale == nullptr || *locale == 0) locale = std::getenv("LC_CTYPE");
  if (locale == nullptr || *locale == 0) locale = std::getenv("LANG");
  if (locale == nullptr || *locale == 0) locale = "C";
  compose_table_ = xkb_compose_table_new_from_locale(xkb_context_, locale, XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (compose_table_ == nullptr) {
    compose_table_ = xkb_compose_table_new_from_locale(xkb_context_, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
  }
  if (compose_table_ != nullptr) compose_state_ = xkb_compose_state_new(compose_table_, XKB_COMPOSE_STATE_NO_FLAGS);
  if (compose_state_ == nullptr) BV_LOG_WARN("No compose table; dead keys are not composed");

  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST") != nullptr) {
      xtest_keyboard_ = devices[i].deviceid;
    }
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  // Raw events come from the physical (slave) devices.
  XIEventMask mask{XIAllDevices, int(sizeof(bits)), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  // Modifiers held already count as held, and the next key reports them
  // first. Asked after the selection, so no release in between is missed.
  char down[32] = {};
  XQueryKeymap(d, down);
  for (int keycode = std::max(min_keycode_, 8); keycode < 256; ++keycode) {
    if ((down[keycode / 8] & (1 << (keycode % 8))) == 0) continue;
    const unsigned long first = KeysymAt(keycode, 0);
    // The locks came with the locked modifiers.
    if (first != XK_Caps_Lock && first != XK_Num_Lock) TrackModifiers(first, keycode, true);
  }
  // The grab keeps the keys from every other window while captured.
  if (!GrabKeys(d)) return fail("XGrabKeyboard failed");
  grabbed_ = keys_held_ = true;
  XSync(d, False);
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("Keyboard capture wake pipe failed");
  reader_running_.store(true);
  x11::CaptureHooked(true);
  reader_ = std::thread([this] { ReaderLoop(); });
  return 0;
}

void PlatformKeyboardCapturer::TearDownCaptureLocked() {
  if (capture_display_) {
    if (grabbed_) XUngrabKeyboard(capture_display_.get(), CurrentTime);
    XSync(capture_display_.get(), False);
  }
  grabbed_ = keys_held_ = false;
  if (compose_state_ != nullptr) xkb_compose_state_unref(compose_state_);
  if (compose_table_ != nullptr) xkb_compose_table_unref(compose_table_);
  if (xkb_context_ != nullptr) xkb_context_unref(xkb_context_);
  compose_state_ = nullptr;
  compose_table_ = nullptr;
  key_map_.clear();
  held_modifier_keys_.clear();
  xkb_context_ = nullptr;
  capture_display_.reset();
  captured_.clear();
  shortcut_keycode_ = 0;
  callback_ = nullptr;
  user_data_ = nullptr;
  xtest_keyboard_ = -1;
  for (int& fd : wake_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int PlatformKeyboardCapturer::Unhook() {
  if (reader_running_.exchange(false)) {
    x11::CaptureHooked(false);
    const char byte = 1;
    if (write(wake_pipe_[1], &byte, 1) < 0) {
      // The reader also wakes on its poll timeout.
    }
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(capture_mutex_);
  TearDownCaptureLocked();
  return 0;
}

bool PlatformKeyboardCapturer::IsHooked() {
  std::lock_guard lock(capture_mutex_);
  return reader_running_.load() && grabbed_;
}

void PlatformKeyboardCapturer::ReaderLoop() {
  int fd = -1;
  {
    std::lock_guard lock(capture_mutex_);
    fd = ConnectionNumber(capture_display_.get());
  }
  while (reader_running_.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    poll(fds, 2, 100);
    std::lock_guard lock(capture_mutex_);
    Display* d = capture_display_.get();
    if (d == nullptr || !capture_display_.alive()) {
      // A server that went away sends nothing more: the capture is over,
      // and IsHooked says so for the owner to fall back.
      grabbed_ = keys_held_ = false;
      if (reader_running_.exchange(false)) x11::CaptureHooked(false);
      break;
    }
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        LoadKeyMappingLocked();
        continue;
      }
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(d, cookie)) continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        // Slave devices report raw keys; a master's copy would be a duplicate.
        if (raw->deviceid == raw->sourceid) {
          HandleRawKey(raw->detail, cookie->evtype == XI_RawKeyPress, (raw->flags & XIKeyRepeat) != 0, raw->sourceid);
        }
      }
      XFreeEventData(d, cookie);
    }
    // While the keys are not for the target they go where the focus is, as
    // without the capture: the grab waits until they are again.
    const bool wanted = !capture_active_predicate || capture_active_predicate();
    if (wanted != keys_held_) {
      if (wanted) {
        keys_held_ = GrabKeys(d);
      } else {
        XUngrabKeyboard(d, CurrentTime);
        keys_held_ = false;
      }
      XFlush(d);
    }
  }
}

void PlatformKeyboardCapturer::Report(int virtual_key, bool is_down, int scan_code, bool extended) {
  if (callback_ != nullptr) callback_(virtual_key, is_down, scan_code, extended, user_data_);
}

void PlatformKeyboardCapturer::ReleaseEverything() {
  for (const auto& [keycode, key] : captured_) {
    if (key.virtual_key != 0) Report(key.virtual_key, false, key.scan_code, key.extended);
  }
  captured_.clear();
  shortcut_keycode_ = 0;
  if (compose_state_ != nullptr) xkb_compose_state_reset(compose_state_);
}

void PlatformKeyboardCapturer::ReportHeldModifiers() {
  std::vector<std::pair<int, CapturedKey>> unreported;
  for (const auto& held : held_modifier_keys_) {
    const int keycode = held.first;
    if (captured_.count(keycode) != 0) continue;
    const x11::CapturedKeyCode code = CapturedCodeFor(keycode, KeysymAt(keycode, 0));
    if (IsModifierVirtualKey(code.virtual_key)) {
      unreported.emplace_back(keycode, CapturedKey{code.virtual_key, code.scan_code, code.extended});
    }
  }
  std::sort(unreported.begin(), unreported.end(), [](const auto& a, const auto& b) {
    return ModifierOrder(a.second.virtual_key) < ModifierOrder(b.second.virtual_key);
  });
  for (const auto& [keycode, key] : unreported) {
    captured_[keycode] = key;
    Report(key.virtual_key, true, key.scan_code, key.extended);
  }
}

bool PlatformKeyboardCapturer::ComposeText(int keycode) {
  if (!text_input_enabled.load() || !committed_text_callback) {
    if (compose_state_ != nullptr) xkb_compose_state_reset(compose_state_);
    return false;
  }
  if (modifiers_ & (ControlMask | Mod1Mask | Mod4Mask)) {
    if (compose_state_ != nullptr) xkb_compose_state_reset(compose_state_);
    return false;
  }
  const auto sym = xkb_keysym_t(KeysymWithModifiers(keycode));
  if (sym == XKB_KEY_NoSymbol) return false;
  if (sym >= XK_KP_Space && sym <= XK_KP_9) return false;  // the keypad stays keys
  char buffer[128] = {};
  if (compose_state_ != nullptr && xkb_compose_state_feed(compose_state_, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
    switch (xkb_compose_state_get_status(compose_state_)) {
      case XKB_COMPOSE_COMPOSING:
        return true;
      case XKB_COMPOSE_COMPOSED: {
        const int n = xkb_compose_state_get_utf8(compose_state_, buffer, sizeof(buffer));
        xkb_compose_state_reset(compose_state_);
        if (n > 0) committed_text_callback(std::string(buffer, size_t(std::min<int>(n, sizeof(buffer) - 1))));
        return true;
      }
      case XKB_COMPOSE_CANCELLED:
        xkb_compose_state_reset(compose_state_);
        return true;
      case XKB_COMPOSE_NOTHING:
        break;
    }
  }
  if (xkb_keysym_to_utf8(sym, buffer, sizeof(buffer)) <= 0) return false;
  const std::string text(buffer);
  std::vector<uint32_t> cps;
  if (!DecodeUtf8(text, cps) || cps.empty() || IsControlCharacter(cps.front()) ||
      (cps.front() >= 0xF700 && cps.front() <= 0xF8FF)) {
    return false;
  }
  committed_text_callback(text);
  return true;
}

void PlatformKeyboardCapturer::LoadKeyMappingLocked() {
  Display* d = capture_display_.get();
  int max_keycode = 0;
  XDisplayKeycodes(d, &min_keycode_, &max_keycode);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, KeyCode(min_keycode_), max_keycode - min_keycode_ + 1, &per);
  key_map_.clear();
  syms_per_keycode_ = 0;
  if (map == nullptr) return;
  key_map_.assign(map, map + size_t(max_keycode - min_keycode_ + 1) * size_t(per));
  syms_per_keycode_ = per;
  XFree(map);
}

unsigned long PlatformKeyboardCapturer::KeysymAt(int keycode, int column) {
  if (keycode < min_keycode_ || column >= syms_per_keycode_) return NoSymbol;
  const size_t index = size_t(keycode - min_keycode_) * size_t(syms_per_keycode_) + size_t(column);
  return index < key_map_.size() ? key_map_[index] : NoSymbol;
}

// The core protocol's choice of keysym, with the third level (AltGr) in the
// columns XKB gives it.
unsigned long PlatformKeyboardCapturer::KeysymWithModifiers(int keycode) {
  const bool shift = (modifiers_ & ShiftMask) != 0;
  KeySym lower = NoSymbol, upper = NoSymbol;
  if ((modifiers_ & Mod5Mask) && KeysymAt(keycode, 4) != NoSymbol) {
    const KeySym third = KeysymAt(keycode, 4);
    const KeySym fourth = KeysymAt(keycode, 5);
    return shift && fourth != NoSymbol ? fourth : third;
  }
  const KeySym first = KeysymAt(keycode, 0);
  KeySym second = KeysymAt(keycode, 1);
  XConvertCase(first, &lower, &upper);
  if (second == NoSymbol) second = upper;
  if ((modifiers_ & Mod2Mask) && IsKeypadKey(second)) return shift ? first : second;
  KeySym sym = shift ? second : first;
  if ((modifiers_ & LockMask) && !shift) {
    XConvertCase(sym, &lower, &upper);
    sym = upper;
  }
  return sym;
}

void PlatformKeyboardCapturer::TrackModifiers(unsigned long first_keysym, int keycode, bool is_down) {
  unsigned bit = 0;
  switch (first_keysym) {
    case XK_Shift_L:
    case XK_Shift_R:
      bit = ShiftMask;
      break;
    case XK_Control_L:
    case XK_Control_R:
      bit = ControlMask;
      break;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
      bit = Mod1Mask;
      break;
    case XK_Super_L:
    case XK_Super_R:
      bit = Mod4Mask;
      break;
    case XK_ISO_Level3_Shift:
    case XK_Mode_switch:
      bit = Mod5Mask;
      break;
    case XK_Caps_Lock:
      if (is_down) modifiers_ ^= LockMask;
      return;
    case XK_Num_Lock:
      if (is_down) modifiers_ ^= Mod2Mask;
      return;
    default:
      return;
  }
  if (is_down) {
    held_modifier_keys_[keycode] = bit;
  } else {
    held_modifier_keys_.erase(keycode);
  }
  modifiers_ &= ~(ShiftMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask);
  for (const auto& [held, held_bit] : held_modifier_keys_) modifiers_ |= held_bit;
}

void PlatformKeyboardCapturer::HandleRawKey(int keycode, bool is_down, bool repeat, int source_id) {
  if (source_id == xtest_keyboard_ && x11::TakeInjectedKey(keycode, is_down)) return;  // our own
  if (callback_ == nullptr || key_map_.empty()) return;
  unsigned long first = KeysymAt(keycode, 0);
  if (first == NoSymbol) {
    // A mapping change whose notice has not come round yet.
    LoadKeyMappingLocked();
    first = KeysymAt(keycode, 0);
  }
  const auto update_state = [&] { TrackModifiers(first, keycode, is_down); };
  if (capture_active_predicate && !capture_active_predicate()) {
    ReleaseEverything();
    update_state();
    return;
  }

  // Super+F is the stream window's full-screen shortcut: counted for the
  // owner, and neither the F press, its repeats nor its release are reported.
  if (shortcut_keycode_ == keycode) {
    if (!is_down) shortcut_keycode_ = 0;
    return;
  }
  if (is_down && !repeat && first == XK_f && function_key_shortcut_callback != nullptr &&
      (modifiers_ & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)) == Mod4Mask &&
      captured_.find(keycode) == captured_.end()) {
    function_key_shortcut_callback(user_data_);
    shortcut_keycode_ = keycode;
    return;
  }

  if (first == XKB_KEY_Caps_Lock) {
    // Reported as one tap per press; the host toggles its own lock.
    if (is_down) {
      Report(20, true, 58, false);
      Report(20, false, 58, false);
    }
    update_state();
    return;
  }
  auto captured = captured_.find(keycode);
  if (!is_down) {
    if (captured != captured_.end()) {
      const CapturedKey key = captured->second;
      captured_.erase(captured);
      if (key.virtual_key != 0) Report(key.virtual_key, false, key.scan_code, key.extended);
    }
    update_state();
    return;
  }
  if (captured != captured_.end() && captured->second.virtual_key == 0) {
    // A held key typed as text types it again on each repeat.
    ComposeText(keycode);
    update_state();
    return;
  }
  if (captured == captured_.end() && ComposeText(keycode)) {
    captured_[keycode] = CapturedKey{};
    update_state();
    return;
  }
  CapturedKey key;
  if (captured != captured_.end()) {
    key = captured->second;
  } else {
    const x11::CapturedKeyCode code = CapturedCodeFor(keycode, first);
    key = CapturedKey{code.virtual_key, code.scan_code, code.extended};
  }
  if (key.virtual_key >= 1) {
    if (!IsModifierVirtualKey(key.virtual_key)) ReportHeldModifiers();
    captured_[keycode] = key;
    Report(key.virtual_key, true, key.scan_code, key.extended);
  }
  update_state();
}

}  // namespace brennvale
