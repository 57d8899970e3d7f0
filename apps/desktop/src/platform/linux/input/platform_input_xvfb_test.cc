// The X11 input layers against a real X server: the test starts a private
// Xvfb, maps a probe window of its own that records XInput2 events, and
// checks what the injectors post and what the capture reports.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) clash with its templates.
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui/features/input/native_keyboard_capture.h"
#include "gui/features/input/testing/recording_input.h"
#include "platform/linux/input/platform_device_controller_factory.h"
#include "platform/linux/input/platform_keyboard_capturer.h"
#include "platform/linux/input/platform_mouse_controller.h"
#include "platform/linux/input/testing/x11_probe_window.h"
#include "platform/linux/input/x11_display.h"
#include "testing/desktop_services.h"
#include "testing/scoped_env.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ProbeEvent;
using testing::X11ProbeWindow;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    testing::XvfbServer::Options options;
    options.width = kWidth;
    options.height = kHeight;
    ASSERT_TRUE(xvfb_.Start(options, &error)) << error;
    xvfb_.Export();
  }
  void TearDown() override { xvfb_.Stop(); }

 private:
  testing::XvfbServer xvfb_;
};

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

bool Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunCommand(argv) == 0;
}

// Two monitors side by side on the one screen.
std::vector<DisplayInfo> Monitors() {
  return {DisplayInfo{1, "left", true, 0, 0, 640, 800, 640, 800},
          DisplayInfo{2, "right", false, 640, 100, 1280, 700, 640, 600}};
}

RemoteAction Mouse(int flag, float x = 0, float y = 0) {
  RemoteAction a;
  a.type = RemoteAction::kMouse;
  a.flag = flag;
  a.x = x;
  a.y = y;
  return a;
}

size_t Count(const std::vector<ProbeEvent>& events, int type) {
  size_t n = 0;
  for (const ProbeEvent& e : events) n += e.type == type ? 1 : 0;
  return n;
}

// The XInput id of the XTest keyboard; -1 when the server lists none.
int XtestKeyboard(Display* display) {
  int count = 0, id = -1;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].use == XISlaveKeyboard && std::string(devices[i].name).find("XTEST") != std::string::npos)
      id = devices[i].deviceid;
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return id;
}

// Whether the server repeats keys of the XTest keyboard held down.
bool XtestKeyboardRepeats() {
  auto display = x11::OpenDisplay();
  const int id = display ? XtestKeyboard(display.get()) : -1;
  XkbDescPtr keyboard = id < 0 ? nullptr : XkbAllocKeyboard();
  if (!keyboard) return false;
  keyboard->device_spec = static_cast<unsigned short>(id);
  const bool repeats = XkbGetControls(display.get(), XkbControlsEnabledMask, keyboard) == Success &&
                       keyboard->ctrls && (keyboard->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
  XkbFreeKeyboard(keyboard, 0, True);
  return repeats;
}

// Gives the XTest keyboard the server's repeat back, as a fresh server has it.
bool RestoreXtestKeyboardRepeat() {
  auto display = x11::OpenDisplay();
  const int id = display ? XtestKeyboard(display.get()) : -1;
  if (id < 0) return false;
  XkbChangeEnabledControls(display.get(), unsigned(id), XkbRepeatKeysMask, XkbRepeatKeysMask);
  XSync(display.get(), False);
  return true;
}

std::string Dump(const std::vector<ProbeEvent>& events) {
  std::string out;
  for (const ProbeEvent& e : events) {
    out += "\n" + std::to_string(e.type) + " kc=" + std::to_string(e.detail) + " sym=" + std::to_string(e.keysym) +
           " text=" + e.text;
  }
  return out;
}

// Puts a keysym on an empty key code for good, so xdotool finds it on the
// keyboard instead of remapping a scratch key code and reverting it at once
// (which a client reading the mapping afterwards can miss).
void MapOnSpareKeycode(unsigned long keysym) {
  auto display = x11::OpenDisplay();
  ASSERT_TRUE(display);
  if (XKeysymToKeycode(display.get(), keysym) != 0) return;
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(display.get(), &min_kc, &max_kc);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(display.get(), KeyCode(min_kc), max_kc - min_kc + 1, &per);
  ASSERT_NE(map, nullptr);
  int chosen = 0;
  for (int kc = min_kc + 1; kc <= max_kc && chosen == 0; ++kc) {
    const KeySym* syms = map + size_t(kc - min_kc) * size_t(per);
    if (std::all_of(syms, syms + per, [](KeySym k) { return k == NoSymbol; })) chosen = kc;
  }
  XFree(map);
  ASSERT_NE(chosen, 0);
  KeySym syms[1] = {keysym};
  XChangeKeyboardMapping(display.get(), chosen, 1, syms, 1);
  XSync(display.get(), False);
}

class PlatformInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(probe_.Start(0, 0, kWidth, kHeight));
    ASSERT_EQ(mouse_.Init(Monitors()), 0);
  }

  // Moves the pointer and waits until the probe saw it there.
  void MoveTo(int display, float x, float y, double want_x, double want_y) {
    ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kMove, x, y), display, 0), 0);
    EXPECT_TRUE(probe_.WaitFor(
        [&](const auto& events) {
          return !events.empty() && events.back().type == XI_Motion && events.back().root_x == want_x &&
                 events.back().root_y == want_y;
        },
        3s))
        << "display " << display << " x " << x << " y " << y << " want " << want_x << "," << want_y;
  }

  X11ProbeWindow probe_;
  PlatformMouseController mouse_;
};

TEST_F(PlatformInputTest, PositionsMapOntoTheMonitorAndAreClamped) {
  struct Row {
    int display;
    float x, y;
    double want_x, want_y;
  };
  const Row rows[] = {
      {0, 0.5f, 0.5f, 320, 400},  {0, 1.0f, 0.0f, 639, 0},     {0, -0.2f, 2.0f, 0, 799},
      {1, 0.0f, 0.0f, 640, 100},  {1, 1.0f, 1.0f, 1279, 699},  {1, 0.25f, 0.5f, 800, 400},
  };
  for (const Row& row : rows) MoveTo(row.display, row.x, row.y, row.want_x, row.want_y);
  EXPECT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kMove, 0.5f, 0.5f), 2, 0), -1) << "no third monitor";
  EXPECT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kMove, 0.5f, 0.5f), -1, 0), -1);
}

TEST_F(PlatformInputTest, RelativeMotionMovesFromTheCursorAndRejectsNonFinite) {
  MoveTo(0, 0.5f, 0.5f, 320, 400);
  RemoteAction rel = Mouse(RemoteAction::kMove);
  rel.relative = true;
  rel.dx = 20;
  rel.dy = -10.4f;
  ASSERT_EQ(mouse_.SendMouseCommand(rel, 0, 0), 0);
  EXPECT_TRUE(probe_.WaitFor(
      [](const auto& e) { return !e.empty() && e.back().root_x == 340 && e.back().root_y == 390; }, 3s));
  rel.dx = std::numeric_limits<float>::infinity();
  EXPECT_EQ(mouse_.SendMouseCommand(rel, 0, 0), -1);
}

TEST_F(PlatformInputTest, ButtonSequencesDragsAndClickCounts) {
  MoveTo(0, 0.1f, 0.1f, 64, 80);
  probe_.Clear();
  const int flags[] = {RemoteAction::kLeftDown, RemoteAction::kLeftUp, RemoteAction::kRightDown,
                       RemoteAction::kRightUp, RemoteAction::kMiddleDown, RemoteAction::kMiddleUp};
  for (int flag : flags) ASSERT_EQ(mouse_.SendMouseCommand(Mouse(flag, 0.1f, 0.1f), 0, 0), 0);
  ASSERT_TRUE(probe_.WaitFor([](const auto& e) { return Count(e, XI_ButtonRelease) >= 3; }, 3s));
  std::vector<std::pair<int, int>> seen;
  for (const ProbeEvent& e : probe_.Events()) {
    if (e.type == XI_ButtonPress || e.type == XI_ButtonRelease) seen.emplace_back(e.type, e.detail);
  }
  const std::vector<std::pair<int, int>> want = {{XI_ButtonPress, 1}, {XI_ButtonRelease, 1}, {XI_ButtonPress, 3},
                                                 {XI_ButtonRelease, 3}, {XI_ButtonPress, 2}, {XI_ButtonRelease, 2}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(mouse_.click_count(0), 1);

  // Drag: a move while the right button is held carries the button.
  probe_.Clear();
  ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kRightDown, 0.1f, 0.1f), 0, 0), 0);
  ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kMove, 0.2f, 0.1f), 0, 0), 0);
  ASSERT_TRUE(probe_.WaitFor(
      [](const auto& e) { return !e.empty() && e.back().type == XI_Motion && (e.back().buttons & (1u << 3)); }, 3s));
  // Releasing everything lets go of the held button only.
  EXPECT_EQ(mouse_.ReleaseButtons(kAllButtons), kAllButtons);
  ASSERT_TRUE(probe_.WaitFor([](const auto& e) { return Count(e, XI_ButtonRelease) == 1; }, 3s));
  EXPECT_EQ(mouse_.held_mask(), 0u);
  EXPECT_EQ(mouse_.ReleaseButtons(0), 0u);

  // Three quick presses in place count 1, 2, 3; a fourth stays at 3; a press
  // far away starts again.
  std::vector<int> counts;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kLeftDown, 0.5f, 0.5f), 0, 0), 0);
    counts.push_back(mouse_.click_count(0));
    ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kLeftUp, 0.5f, 0.5f), 0, 0), 0);
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 3}));
  ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kLeftDown, 0.9f, 0.5f), 0, 0), 0);
  EXPECT_EQ(mouse_.click_count(0), 1);
  ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kLeftUp, 0.9f, 0.5f), 0, 0), 0);

  // A release far from its press ends the chain: the next press counts 1.
  ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kLeftDown, 0.5f, 0.5f), 0, 0), 0);
  ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kLeftUp, 0.55f, 0.5f), 0, 0), 0);
  ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kLeftDown, 0.5f, 0.5f), 0, 0), 0);
  EXPECT_EQ(mouse_.click_count(0), 1);
  ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kLeftUp, 0.5f, 0.5f), 0, 0), 0);

  // Releasing all three with only the middle button held posts one release.
  // Once the probe has a move to a fresh spot, it has every event before it.
  MoveTo(0, 0.3f, 0.3f, 192, 240);
  probe_.Clear();
  ASSERT_EQ(mouse_.SendMouseCommand(Mouse(RemoteAction::kMiddleDown, 0.5f, 0.5f), 0, 0), 0);
  EXPECT_EQ(mouse_.ReleaseButtons(kAllButtons), kAllButtons);
  ASSERT_TRUE(probe_.WaitFor([](const auto& e) { return Count(e, XI_ButtonRelease) >= 1; }, 3s));
  // A move after the releases: once it shows, a wrong second release would have too.
  MoveTo(0, 0.6f, 0.6f, 384, 480);
  const auto released = probe_.Events();
  EXPECT_EQ(Count(released, XI_ButtonRelease), 1u);
  for (const ProbeEvent& e : released) {
    if (e.type == XI_ButtonRelease) {
      EXPECT_EQ(e.detail, 2);
    }
  }
  EXPECT_EQ(mouse_.held_mask(), 0u);
}

TEST_F(PlatformInputTest, WheelStepsAreRepeatedButtons) {
  MoveTo(0, 0.5f, 0.5f, 320, 400);
  probe_.Clear();
  struct Row {
    int flag, s, button;
  };
  const Row rows[] = {{RemoteAction::kVerticalWheel, 3, 4},
                      {RemoteAction::kVerticalWheel, -2, 5},
                      {RemoteAction::kHorizontalWheel, 1, 6},
                      {RemoteAction::kHorizontalWheel, -1, 7}};
  std::vector<int> want;
  for (const Row& row : rows) {
    RemoteAction wheel = Mouse(row.flag);
    wheel.s = row.s;
    ASSERT_EQ(mouse_.SendMouseCommand(wheel, 0, 0), 0);
    for (int i = 0; i < std::abs(row.s); ++i) want.push_back(row.button);
  }
  ASSERT_TRUE(probe_.WaitFor([&](const auto& e) { return Count(e, XI_ButtonPress) >= want.size(); }, 3s));
  std::vector<int> seen;
  for (const ProbeEvent& e : probe_.Events()) {
    if (e.type == XI_ButtonPress) {
      seen.push_back(e.detail);
      EXPECT_EQ(e.root_x, 320) << "scrolls where the cursor is";
    }
  }
  EXPECT_EQ(seen, want);
}

TEST_F(PlatformInputTest, KeySequencesWithModifiersKeypadEnterAndCapsLock) {
  PlatformKeyboardCapturer keys;
  auto tap = [&](int vk, int scan = 0, bool extended = false) {
    ASSERT_EQ(keys.SendKeyboardCommand(vk, true, scan, extended), 0) << vk;
    ASSERT_EQ(keys.SendKeyboardCommand(vk, false, scan, extended), 0) << vk;
  };
  tap(72);  // h
  ASSERT_EQ(keys.SendKeyboardCommand(160, true, 42, false), 0);
  tap(73);  // I with Shift
  ASSERT_EQ(keys.SendKeyboardCommand(160, false, 42, false), 0);
  tap(13, 28, false);  // Return
  tap(13, 28, true);   // keypad Enter
  tap(20, 58);         // Caps Lock on
  tap(65);
  tap(20, 58);  // off
  tap(66);
  ASSERT_EQ(keys.SendKeyboardCommand(255, true, 0, false), 0) << "unknown keys are ignored";
  ASSERT_EQ(keys.SendKeyboardCommand(162, true, 29, false), 0);
  tap(67);
  ASSERT_EQ(keys.SendKeyboardCommand(162, false, 29, false), 0);
  ASSERT_TRUE(probe_.WaitFor(
      [](const auto& e) { return !e.empty() && e.back().type == XI_KeyRelease && e.back().keysym == XK_Control_L; },
      3s));
  const auto events = probe_.Events();
  std::vector<unsigned long> pressed;
  for (const ProbeEvent& e : events) {
    if (e.type == XI_KeyPress) pressed.push_back(e.keysym);
  }
  const std::vector<unsigned long> want = {XK_h, XK_Shift_L, XK_I, XK_Return, XK_KP_Enter, XK_Caps_Lock,
                                           XK_A, XK_Caps_Lock, XK_b, XK_Control_L, XK_c};
  EXPECT_EQ(pressed, want);
  for (const ProbeEvent& e : events) {
    if (e.type == XI_KeyPress && e.keysym == XK_c) {
      EXPECT_TRUE(e.modifiers & ControlMask);
    }
    if (e.type == XI_KeyPress && e.keysym == XK_b) {
      EXPECT_FALSE(e.modifiers & LockMask) << "Caps Lock is off";
    }
  }
}

TEST_F(PlatformInputTest, UnicodeTextArrivesThroughSpareKeyCodes) {
  PlatformKeyboardCapturer keys;
  const std::string text = "Grüße, ✓ 漢字 a\r\nb\tc\n";
  ASSERT_EQ(keys.SendText(text), 0);
  const std::string want = "Grüße, ✓ 漢字 a\nb\tc\n";
  ASSERT_TRUE(probe_.WaitFor(
      [&](const auto& events) {
        std::string s;
        for (const ProbeEvent& e : events) s += e.text;
        return s.size() >= want.size();
      },
      5s))
      << probe_.Text() << Dump(probe_.Events());
  EXPECT_EQ(probe_.Text(), want);

  // More distinct characters than spare key codes still come out right.
  probe_.Clear();
  std::string many;
  for (char32_t c = U'а'; c < U'а' + 24; ++c) {
    char buffer[4] = {char(0xD0 | ((c >> 6) & 0x1F)), char(0x80 | (c & 0x3F))};
    many.append(buffer, 2);
  }
  ASSERT_EQ(keys.SendText(many), 0);
  ASSERT_TRUE(probe_.WaitFor([&](const auto& e) { return Count(e, XI_KeyPress) >= 24; }, 10s));
  EXPECT_EQ(probe_.Text(), many);

  // A Shift the peer holds does not change the typed text.
  probe_.Clear();
  ASSERT_EQ(keys.SendKeyboardCommand(160, true, 42, false), 0);
  ASSERT_EQ(keys.SendText("a1é"), 0);
  ASSERT_EQ(keys.SendKeyboardCommand(160, false, 42, false), 0);
  ASSERT_TRUE(probe_.WaitFor(
      [](const auto& e) { return !e.empty() && e.back().type == XI_KeyRelease && e.back().keysym == XK_Shift_L; },
      5s));
  EXPECT_EQ(probe_.Text(), "a1é");

  probe_.Clear();
  EXPECT_EQ(keys.SendText(std::string(16385, 'a')), -1);
  EXPECT_EQ(keys.SendText(""), -1);
  EXPECT_EQ(keys.SendText("\xC3("), -1) << "invalid UTF-8";
  EXPECT_EQ(keys.SendText("\xED\xA0\x80"), -1) << "a surrogate";
  ASSERT_EQ(keys.SendKeyboardCommand(65, true, 0, false), 0);
  ASSERT_EQ(keys.SendKeyboardCommand(65, false, 0, false), 0);
  // The last release of the text before may still come in after the clear.
  ASSERT_TRUE(probe_.WaitFor(
      [](const auto& e) {
        for (const ProbeEvent& p : e) {
          if (p.type == XI_KeyRelease && p.keysym == XK_a) return true;
        }
        return false;
      },
      3s));
  EXPECT_EQ(probe_.Text(), "a") << "nothing of the refused texts was typed";
}

// A key the peer holds goes down once however late its release comes: the
// peer sends its own repeats, and those arrive as presses of their own.
TEST_F(PlatformInputTest, AKeyHeldByThePeerRepeatsOnlyAsThePeerRepeatsIt) {
  PlatformKeyboardCapturer keys;
  // Earlier injectors of this server switched the repeat off already.
  ASSERT_TRUE(RestoreXtestKeyboardRepeat());
  ASSERT_TRUE(XtestKeyboardRepeats());
  ASSERT_EQ(keys.SendKeyboardCommand(65, true, 0, false), 0);
  ASSERT_TRUE(probe_.WaitFor([](const auto& e) { return Count(e, XI_KeyPress) >= 1; }, 3s)) << Dump(probe_.Events());
  // The press came after the repeat was switched off on the same
  // connection: however long the key is held, the server adds no press.
  EXPECT_FALSE(XtestKeyboardRepeats());
  ASSERT_EQ(keys.SendKeyboardCommand(65, true, 0, false), 0);  // the peer's repeat
  ASSERT_EQ(keys.SendKeyboardCommand(65, false, 0, false), 0);
  // Without its repeat the server drops a press of a held key: the peer's
  // repeat comes as a release and a press.
  ASSERT_TRUE(probe_.WaitFor([](const auto& e) { return Count(e, XI_KeyRelease) >= 2; }, 3s))
      << Dump(probe_.Events());
  EXPECT_EQ(Count(probe_.Events(), XI_KeyPress), 2u) << Dump(probe_.Events());

  // A held Shift the peer repeats stays one press.
  probe_.Clear();
  ASSERT_EQ(keys.SendKeyboardCommand(160, true, 42, false), 0);
  ASSERT_EQ(keys.SendKeyboardCommand(160, true, 42, false), 0);
  ASSERT_EQ(keys.SendKeyboardCommand(160, false, 42, false), 0);
  ASSERT_TRUE(probe_.WaitFor([](const auto& e) { return Count(e, XI_KeyRelease) >= 1; }, 3s))
      << Dump(probe_.Events());
  EXPECT_EQ(Count(probe_.Events(), XI_KeyPress), 1u) << Dump(probe_.Events());
}

TEST_F(PlatformInputTest, KeysHeldByTheInjectorAreReleasedWhenItGoes) {
  {
    PlatformKeyboardCapturer keys;
    ASSERT_EQ(keys.SendKeyboardCommand(161, true, 54, false), 0);
    ASSERT_EQ(keys.SendText("ü"), 0);
  }
  ASSERT_TRUE(probe_.WaitFor(
      [](const auto& e) {
        for (const ProbeEvent& p : e) {
          if (p.type == XI_KeyRelease && p.keysym == XK_Shift_R) return true;
        }
        return false;
      },
      3s));
  // The spare key code has its empty mapping back.
  auto display = x11::OpenDisplay();
  ASSERT_TRUE(display);
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(display.get(), &min_kc, &max_kc);
  for (int kc = min_kc; kc <= max_kc; ++kc) {
    EXPECT_NE(XkbKeycodeToKeysym(display.get(), KeyCode(kc), 0, 0), XK_udiaeresis) << kc;
  }
}

TEST(PlatformDeviceControllerFactoryTest, MakesTheTwoDevicesAndNothingElse) {
  PlatformDeviceControllerFactory factory;
  std::unique_ptr<DeviceController> mouse(factory.Create(0));
  std::unique_ptr<DeviceController> keyboard(factory.Create(1));
  EXPECT_NE(dynamic_cast<PlatformMouseController*>(mouse.get()), nullptr);
  EXPECT_NE(dynamic_cast<PlatformKeyboardCapturer*>(keyboard.get()), nullptr);
  EXPECT_EQ(factory.Create(2), nullptr);
  EXPECT_EQ(factory.Create(-1), nullptr);
  auto* m = dynamic_cast<MouseController*>(mouse.get());
  EXPECT_FALSE(m->IsTouchAvailable());
  EXPECT_FALSE(m->IsPenAvailable());
  EXPECT_FALSE(m->SendTouchContacts({}, TouchSession{}));
}

// ---- capture ---------------------------------------------------------------

struct CapturedEvent {
  int key;
  bool down;
  int scan;
  bool extended;
  bool operator==(const CapturedEvent&) const = default;
};

struct CaptureRecord {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<CapturedEvent> keys;
  std::vector<std::string> texts;

  static void OnKey(int key, bool down, int scan, bool extended, void* user) {
    auto* self = static_cast<CaptureRecord*>(user);
    std::lock_guard lock(self->mutex);
    self->keys.push_back({key, down, scan, extended});
    self->cv.notify_all();
  }
  void OnText(const std::string& text) {
    std::lock_guard lock(mutex);
    texts.push_back(text);
    cv.notify_all();
  }
  bool WaitKeys(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return keys.size() >= n; });
  }
  bool WaitTexts(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return texts.size() >= n; });
  }
  bool WaitText(const std::string& text) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return std::find(texts.begin(), texts.end(), text) != texts.end(); });
  }
  std::vector<CapturedEvent> Keys() {
    std::lock_guard lock(mutex);
    return keys;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex);
    return texts;
  }
  std::string Dump() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const CapturedEvent& e : keys) {
      out += " " + std::to_string(e.key) + (e.down ? "v" : "^") + std::to_string(e.scan) + (e.extended ? "e" : "");
    }
    for (const std::string& t : texts) out += " [" + t + "]";
    return out;
  }
  void Clear() {
    std::lock_guard lock(mutex);
    keys.clear();
    texts.clear();
  }
};

// Presses keys as another client would, on a connection that stays open:
// the server forgets what a closed connection held down, without releases.
class FakeKeyboard {
 public:
  FakeKeyboard() : display_(x11::OpenDisplay()) {}
  ~FakeKeyboard() {
    for (KeyCode keycode : down_) XTestFakeKeyEvent(display_.get(), keycode, False, CurrentTime);
    if (display_) XSync(display_.get(), False);
  }
  FakeKeyboard(const FakeKeyboard&) = delete;
  FakeKeyboard& operator=(const FakeKeyboard&) = delete;

  bool Send(KeySym keysym, bool down) {
    const KeyCode keycode = display_ ? XKeysymToKeycode(display_.get(), keysym) : 0;
    if (keycode == 0) return false;
    XTestFakeKeyEvent(display_.get(), keycode, down ? True : False, CurrentTime);
    XSync(display_.get(), False);
    if (down) {
      down_.insert(keycode);
    } else {
      down_.erase(keycode);
    }
    return true;
  }

 private:
  x11::UniqueDisplay display_;
  std::set<KeyCode> down_;
};

TEST_F(PlatformInputTest, CaptureTakesTypedKeysAndNothingLeaksToOtherWindows) {
  MapOnSpareKeycode(XK_dead_acute);
  PlatformKeyboardCapturer capturer;
  CaptureRecord record;
  capturer.committed_text_callback = [&](const std::string& text) { record.OnText(text); };
  ASSERT_EQ(capturer.Hook(&CaptureRecord::OnKey, &record), 0);
  EXPECT_TRUE(capturer.IsHooked());
  ASSERT_EQ(capturer.Hook(&CaptureRecord::OnKey, &record), 0) << "hooking twice is fine";

  ASSERT_TRUE(Xdotool({"key", "a", "ctrl+c", "Caps_Lock", "KP_Enter", "Caps_Lock"}));
  ASSERT_TRUE(record.WaitKeys(12)) << record.Dump();
  {
    std::lock_guard lock(record.mutex);
    const std::vector<CapturedEvent> want = {
        // xdotool lets go of Control before C.
        {65, true, 30, false},  {65, false, 30, false}, {162, true, 29, false}, {67, true, 46, false},
        {162, false, 29, false}, {67, false, 46, false}, {20, true, 58, false},  {20, false, 58, false},
        {13, true, 28, true},   {13, false, 28, true},  {20, true, 58, false},  {20, false, 58, false}};
    EXPECT_EQ(record.keys, want) << record.Dump();
  }

  // Text input: printable keys become committed text, a dead key composes.
  record.Clear();
  capturer.text_input_enabled = true;
  ASSERT_TRUE(Xdotool({"key", "shift+q", "dead_acute", "e", "Return"}));
  ASSERT_TRUE(record.WaitTexts(2));
  ASSERT_TRUE(record.WaitKeys(4)) << record.Dump();
  {
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.texts, (std::vector<std::string>{"Q", "é"}));
    // Shift is a key; Q and the dead key and e are text; Return is a key.
    std::vector<int> codes;
    for (const CapturedEvent& e : record.keys) codes.push_back(e.key);
    EXPECT_EQ(codes, (std::vector<int>{160, 160, 13, 13}));
  }
  EXPECT_TRUE(probe_.WaitFor([](const auto&) { return false; }, 200ms) == false);
  EXPECT_EQ(Count(probe_.Events(), XI_KeyPress), 0u) << "the grab keeps keys from the probe window";

  // What this process injects itself is not captured.
  record.Clear();
  PlatformKeyboardCapturer injector;
  ASSERT_EQ(injector.SendKeyboardCommand(66, true, 0, false), 0);
  ASSERT_EQ(injector.SendKeyboardCommand(66, false, 0, false), 0);
  ASSERT_TRUE(Xdotool({"key", "x"}));
  ASSERT_TRUE(record.WaitTexts(1));
  {
    std::lock_guard lock(record.mutex);
    EXPECT_TRUE(record.keys.empty());
    EXPECT_EQ(record.texts, (std::vector<std::string>{"x"}));
  }

  // Once unhooked the keys reach the focused window again.
  ASSERT_EQ(capturer.Unhook(), 0);
  EXPECT_FALSE(capturer.IsHooked());
  probe_.Clear();
  ASSERT_TRUE(Xdotool({"key", "z"}));
  EXPECT_TRUE(probe_.WaitFor(
      [](const auto& e) {
        for (const ProbeEvent& p : e) {
          if (p.type == XI_KeyPress && p.keysym == XK_z) return true;
        }
        return false;
      },
      3s));
}

// The server goes away under a capture: its reader notices, and letting go
// of the capture returns instead of waiting on the dead connection for good.
TEST(PlatformKeyboardCaptureServerLossTest, LettingGoAfterTheServerWentAwayReturns) {
  testing::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.Start(testing::XvfbServer::Screen(640, 480), &error)) << error;
  // Left behind, with the thread that waits on it, if letting go never returns.
  auto* capturer = new PlatformKeyboardCapturer;
  CaptureRecord record;
  {
    testing::ScopedEnv display("DISPLAY", server.display());
    ASSERT_EQ(capturer->Hook(&CaptureRecord::OnKey, &record), 0);
  }
  ASSERT_TRUE(capturer->IsHooked());
  server.Stop();
  ASSERT_TRUE(testing::WaitUntil(5s, [&] { return !capturer->IsHooked(); }));

  std::promise<int> unhooked;
  std::future<int> result = unhooked.get_future();
  std::thread([capturer, done = std::move(unhooked)]() mutable { done.set_value(capturer->Unhook()); }).detach();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "letting go waits on the lost connection";
  EXPECT_EQ(result.get(), 0);
  delete capturer;
}

TEST_F(PlatformInputTest, InactiveCaptureReleasesWhatItHeld) {
  PlatformKeyboardCapturer capturer;
  CaptureRecord record;
  std::atomic<bool> active{true};
  capturer.capture_active_predicate = [&] { return active.load(); };
  ASSERT_EQ(capturer.Hook(&CaptureRecord::OnKey, &record), 0);
  ASSERT_TRUE(Xdotool({"keydown", "shift"}));
  ASSERT_TRUE(record.WaitKeys(1));
  active = false;
  ASSERT_TRUE(Xdotool({"key", "a"}));
  ASSERT_TRUE(record.WaitKeys(2));
  ASSERT_TRUE(Xdotool({"keyup", "shift"}));
  {
    std::lock_guard lock(record.mutex);
    const std::vector<CapturedEvent> want = {{160, true, 42, false}, {160, false, 42, false}};
    EXPECT_EQ(record.keys, want);
  }
  // Keys not for the target reach the focused window: the grab lets go.
  probe_.Clear();
  EXPECT_TRUE(testing::WaitUntil(5s, [&] {
    Xdotool({"key", "b"});
    return probe_.WaitFor(
        [](const auto& e) {
          for (const ProbeEvent& p : e) {
            if (p.type == XI_KeyPress && p.keysym == XK_b) return true;
          }
          return false;
        },
        200ms);
  }));
  EXPECT_TRUE(capturer.IsHooked());
}

// Super+F is counted for the owner; the F press and release are not keys.
TEST_F(PlatformInputTest, SuperFIsCountedAsTheFullScreenShortcutAndNotReported) {
  PlatformKeyboardCapturer capturer;
  CaptureRecord record;
  static std::atomic<int> shortcuts{0};
  shortcuts = 0;
  capturer.function_key_shortcut_callback = [](void* user) {
    if (user != nullptr) ++shortcuts;
  };
  ASSERT_EQ(capturer.Hook(&CaptureRecord::OnKey, &record), 0);
  ASSERT_TRUE(Xdotool({"key", "super+f", "super+f", "shift+super+f", "f"}));
  ASSERT_TRUE(record.WaitKeys(12)) << record.Dump();
  EXPECT_EQ(shortcuts.load(), 2);
  const std::string dump = record.Dump();
  std::vector<CapturedEvent> keys;
  {
    std::lock_guard lock(record.mutex);
    keys = record.keys;
  }
  // Super+F twice: only Super; with Shift it is no shortcut, and a plain F
  // is a key as ever.
  ASSERT_GE(keys.size(), 4u) << dump;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(keys[i].key, 91) << dump;
    EXPECT_EQ(keys[i].down, i % 2 == 0) << dump;
  }
  EXPECT_EQ(std::count(keys.begin(), keys.end(), CapturedEvent{70, true, 33, false}), 2) << dump;
  EXPECT_EQ(keys.back(), (CapturedEvent{70, false, 33, false})) << dump;
}

// A modifier whose press the capture did not report goes to the host ahead
// of the next key, and its release when it is let go.
TEST_F(PlatformInputTest, AModifierHeldBeforeTheCaptureTookTheKeysComesBeforeTheNextKey) {
  struct Row {
    const char* name;
    bool before_hook;  // else pressed while the keys were not the target's
  };
  const Row rows[] = {{"held before the hook", true}, {"held while the capture was inactive", false}};
  const std::vector<CapturedEvent> want = {
      {160, true, 42, false}, {65, true, 30, false}, {65, false, 30, false}, {160, false, 42, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeKeyboard keyboard;
    PlatformKeyboardCapturer capturer;
    CaptureRecord record;
    std::atomic<bool> active{row.before_hook};
    std::atomic<int> asked{0};
    capturer.capture_active_predicate = [&] {
      ++asked;
      return active.load();
    };
    if (row.before_hook) {
      ASSERT_TRUE(keyboard.Send(XK_Shift_L, true));
    }
    ASSERT_EQ(capturer.Hook(&CaptureRecord::OnKey, &record), 0);
    if (!row.before_hook) {
      ASSERT_TRUE(keyboard.Send(XK_Shift_L, true));
      // The reader asks on every pass; two more passes have read the press.
      const int before = asked.load();
      ASSERT_TRUE(testing::WaitUntil(5s, [&] { return asked.load() >= before + 2; }));
      active = true;
    }
    ASSERT_TRUE(keyboard.Send(XK_a, true));
    ASSERT_TRUE(keyboard.Send(XK_a, false));
    ASSERT_TRUE(keyboard.Send(XK_Shift_L, false));
    EXPECT_TRUE(record.WaitKeys(want.size())) << record.Dump();
    EXPECT_EQ(record.Keys(), want) << record.Dump();
  }
}

// Holding a key typed as text types it again with every repeat.
TEST_F(PlatformInputTest, AHeldKeyTypedAsTextRepeatsItsText) {
  // The server passes on a second press of a held key as a repeat only
  // while the keyboard repeats.
  ASSERT_TRUE(RestoreXtestKeyboardRepeat());
  FakeKeyboard keyboard;
  PlatformKeyboardCapturer capturer;
  CaptureRecord record;
  capturer.committed_text_callback = [&](const std::string& text) { record.OnText(text); };
  capturer.text_input_enabled = true;
  ASSERT_EQ(capturer.Hook(&CaptureRecord::OnKey, &record), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(keyboard.Send(XK_a, true));
  ASSERT_TRUE(keyboard.Send(XK_a, false));
  ASSERT_TRUE(keyboard.Send(XK_b, true));
  ASSERT_TRUE(keyboard.Send(XK_b, false));
  ASSERT_TRUE(record.WaitText("b")) << record.Dump();
  const std::vector<std::string> texts = record.Texts();
  EXPECT_GE(std::count(texts.begin(), texts.end(), "a"), 3) << record.Dump();
  EXPECT_EQ(texts.back(), "b") << record.Dump();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "a") + 1, std::ptrdiff_t(texts.size())) << record.Dump();
  EXPECT_TRUE(record.Keys().empty()) << record.Dump();
}

TEST_F(PlatformInputTest, CapturedKeysReachTheSendPath) {
  MapOnSpareKeycode(XK_dead_acute);
  testing::RecordingRemoteInputSender sender;
  uint32_t tick = 1;
  KeyboardController keyboard([&] { return tick; }, &sender, nullptr, {});
  NativeKeyboardCapture capture(std::make_unique<PlatformKeyboardCapturer>(),
                                NativeKeyboardCapture::Dependencies{{}, {}, &keyboard});
  ASSERT_EQ(capture.StartKeyboardCapturer(), 0);
  ASSERT_FALSE(capture.slint_keyboard_fallback.load());
  ASSERT_TRUE(Xdotool({"key", "shift+a", "KP_Enter", "Return"}));
  // The drain runs on the tick; here until everything came through.
  std::vector<RemoteAction> sent;
  const auto deadline = Clock::now() + 5s;
  while (sent.size() < 8 && Clock::now() < deadline) {
    capture.DrainCapturedKeyboardInput();
    for (RemoteAction& a : sender.Take()) sent.push_back(std::move(a));
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::tuple<int, int, int, bool>> keys;  // code, flag, scan, extended
  for (const RemoteAction& a : sent) {
    ASSERT_EQ(a.type, RemoteAction::kKeyboard);
    keys.emplace_back(a.key_value, a.flag, a.scan_code, a.extended);
  }
  const std::vector<std::tuple<int, int, int, bool>> want = {
      {160, 0, 42, false}, {65, 0, 30, false}, {160, 1, 42, false}, {65, 1, 30, false},
      {13, 0, 28, true},   {13, 1, 28, true},  {13, 0, 28, false},  {13, 1, 28, false}};
  EXPECT_EQ(keys, want);

  capture.capturer()->text_input_enabled = true;
  ASSERT_TRUE(Xdotool({"key", "dead_acute", "a", "b"}));
  std::vector<std::string> texts;
  const auto until = Clock::now() + 5s;
  while (texts.size() < 2 && Clock::now() < until) {
    capture.DrainCapturedKeyboardInput();
    for (const RemoteAction& a : sender.Take()) {
      EXPECT_EQ(a.type, RemoteAction::kText) << "printable keys travel as text only";
      texts.push_back(a.text);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"á", "b"}));
  EXPECT_EQ(capture.StopKeyboardCapturer(), 0);
  EXPECT_FALSE(capture.capturer()->IsHooked());
  EXPECT_EQ(Count(probe_.Events(), XI_KeyPress), 0u) << "nothing reached the probe while captured";
}

}  // namespace
}  // namespace brennvale
