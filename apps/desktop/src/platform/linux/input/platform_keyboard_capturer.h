#pragma once

// The X11 keyboard capturer and key injector.
//
// Host side: keys given as Windows virtual-key codes are posted with XTest;
// text goes key by key through spare key codes remapped to each character's
// keysym. Controller side: XInput2 raw key events, translated with
// xkbcommon (dead keys through its compose tables), while a keyboard grab
// keeps the keys from every other window.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gui/features/input/device_controller.h"
#include "platform/linux/input/x11_display.h"
#include "thread_annotations/thread_annotations.h"

struct xkb_context;
struct xkb_compose_table;
struct xkb_compose_state;

namespace brennvale {

class PlatformKeyboardCapturer : public KeyboardCapturer {
 public:
  static constexpr size_t kMaxTextBytes = 16384;
  static constexpr size_t kMaxSpareKeycodes = 16;

  PlatformKeyboardCapturer();
  ~PlatformKeyboardCapturer() override;

  int Hook(KeyEventCallback callback, void* user_data) override;
  int Unhook() override;
  bool IsHooked() override;
  // False with the keyboard grab off (keyboard_grab.h).
  bool IsHookAvailable() override;
  bool SupportsTextInjection() override { return true; }
  int SendText(const std::string& text) override;
  int SendKeyboardCommand(int key_code, bool is_down, int scan_code, bool extended) override;

  // Releases every key this object injected and still holds down, and gives
  // the spare key codes back their empty mapping.
  void ReleaseInjectedKeys();

 private:
  struct CapturedKey {
    int virtual_key = 0;  // 0: consumed by text composition
    int scan_code = 0;
    bool extended = false;
  };
  struct SpareKeycode {
    int keycode = 0;
    uint32_t keysym = 0;
    std::chrono::steady_clock::time_point last_use{};
  };

  // Injection (inject_mutex_).
  bool EnsureInjectDisplay() REQUIRES(inject_mutex_);
  int KeycodeForKeysym(uint32_t keysym) REQUIRES(inject_mutex_);
  int SpareKeycodeFor(uint32_t keysym) REQUIRES(inject_mutex_);
  bool PostKey(int keycode, bool is_down) REQUIRES(inject_mutex_);
  int SendKeyLocked(int key_code, bool is_down, int scan_code, bool extended) REQUIRES(inject_mutex_);
  // Types a character on the key that has it on its first or shifted level,
  // when no modifier, lock or second layout is in effect; false otherwise.
  bool TypeOnKeyboardKey(uint32_t keysym, bool& ok) REQUIRES(inject_mutex_);
  void RestoreSpareKeycodesLocked() REQUIRES(inject_mutex_);

  // Capture (reader thread, capture_mutex_).
  void ReaderLoop();
  void HandleRawKey(int keycode, bool is_down, bool repeat, int source_id) REQUIRES(capture_mutex_);
  bool ComposeText(int keycode) REQUIRES(capture_mutex_);
  // Reports and captures the modifiers held down whose press was never
  // reported (held before the hook, or while the keys were not the
  // target's), so that the key pressed next reaches the host with them.
  void ReportHeldModifiers() REQUIRES(capture_mutex_);
  void Report(int virtual_key, bool is_down, int scan_code, bool extended) REQUIRES(capture_mutex_);
  void ReleaseEverything() REQUIRES(capture_mutex_);
  void TearDownCaptureLocked() REQUIRES(capture_mutex_);
  void LoadKeyMappingLocked() REQUIRES(capture_mutex_);
  unsigned long KeysymAt(int keycode, int column) REQUIRES(capture_mutex_);
  unsigned long KeysymWithModifiers(int keycode) REQUIRES(capture_mutex_);
  void TrackModifiers(unsigned long first_keysym, int keycode, bool is_down) REQUIRES(capture_mutex_);

  std::mutex inject_mutex_;
  x11::UniqueDisplay inject_display_ GUARDED_BY(inject_mutex_);
  std::vector<SpareKeycode> spare_ GUARDED_BY(inject_mutex_);
  bool spare_scanned_ GUARDED_BY(inject_mutex_) = false;
  std::set<int> injected_down_ GUARDED_BY(inject_mutex_);
  // The XInput device XTest's key events come from; -1 when none is listed.
  int inject_xtest_keyboard_ GUARDED_BY(inject_mutex_) = -1;
  // Key codes found per keysym, forgotten on every mapping change.
  std::unordered_map<uint32_t, int> keycode_cache_ GUARDED_BY(inject_mutex_);

  std::mutex capture_mutex_;
  x11::UniqueDisplay capture_display_ GUARDED_BY(capture_mutex_);
  KeyEventCallback callback_ GUARDED_BY(capture_mutex_) = nullptr;
  void* user_data_ GUARDED_BY(capture_mutex_) = nullptr;
  int xi_opcode_ GUARDED_BY(capture_mutex_) = 0;
  int xtest_keyboard_ GUARDED_BY(capture_mutex_) = -1;
  bool grabbed_ GUARDED_BY(capture_mutex_) = false;  // the hook's grab was taken
  // The grab is in force: let go while the predicate says the keys are not
  // the target's.
  bool keys_held_ GUARDED_BY(capture_mutex_) = false;
  xkb_context* xkb_context_ GUARDED_BY(capture_mutex_) = nullptr;
  // The server's core key mapping, re-read on every mapping change.
  std::vector<unsigned long> key_map_ GUARDED_BY(capture_mutex_);
  int min_keycode_ GUARDED_BY(capture_mutex_) = 0;
  int syms_per_keycode_ GUARDED_BY(capture_mutex_) = 0;
  // Core modifier mask of the local keyboard as the capture sees it.
  unsigned modifiers_ GUARDED_BY(capture_mutex_) = 0;
  std::map<int, unsigned> held_modifier_keys_ GUARDED_BY(capture_mutex_);
  xkb_compose_table* compose_table_ GUARDED_BY(capture_mutex_) = nullptr;
  xkb_compose_state* compose_state_ GUARDED_BY(capture_mutex_) = nullptr;
  std::unordered_map<int, CapturedKey> captured_ GUARDED_BY(capture_mutex_);
  // The key taken as the full-screen shortcut until its release; 0 for none.
  int shortcut_keycode_ GUARDED_BY(capture_mutex_) = 0;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> reader_running_{false};
  std::thread reader_;
};

}  // namespace brennvale
