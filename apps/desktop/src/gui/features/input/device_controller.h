#pragma once

// The platform objects through which the host applies a controller's mouse
// and keyboard input and the controller captures its own keyboard.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/features/input/remote_action.h"

namespace brennvale {

// Modifier flags handed to the mouse controller (generic and side bits).
inline constexpr uint32_t kModifierShift = 0x20000;
inline constexpr uint32_t kModifierControl = 0x40000;
inline constexpr uint32_t kModifierOption = 0x80000;
inline constexpr uint32_t kModifierCommand = 0x100000;
inline constexpr uint32_t kModifierCapsLock = 0x10000;
inline constexpr uint32_t kModifierMask = 0x1E207F;

inline constexpr uint32_t kButtonLeft = 1;
inline constexpr uint32_t kButtonRight = 2;
inline constexpr uint32_t kButtonMiddle = 4;
inline constexpr uint32_t kAllButtons = 7;

// Carried by every event this application posts, so its own capture lets
// them pass.
inline constexpr uint64_t kInjectedEventMarker = 0x42564E494E505554ULL;  // "BVNINPUT"

class DeviceController {
 public:
  virtual ~DeviceController() = default;
};

struct TouchSession;

class MouseController : public DeviceController {
 public:
  virtual int Init(const std::vector<DisplayInfo>& displays) = 0;
  virtual int Destroy() = 0;
  virtual int SendMouseCommand(const RemoteAction& action, int display_index, uint32_t modifier_flags) = 0;
  virtual bool IsTouchAvailable() = 0;
  virtual bool IsPenAvailable() = 0;
  virtual bool SendTouchContacts(const std::vector<TouchContact>& contacts, const TouchSession& session) = 0;
  // Returns the bits of mask & 7 that are up afterwards.
  virtual uint32_t ReleaseButtons(uint32_t mask) = 0;
  virtual void UpdateDisplays(const std::vector<DisplayInfo>& displays) = 0;
};

using KeyEventCallback = void (*)(int key_code, bool is_down, int scan_code, bool extended, void* user_data);

class KeyboardCapturer : public DeviceController {
 public:
  virtual int Hook(KeyEventCallback callback, void* user_data) = 0;
  virtual int Unhook() = 0;
  virtual bool IsHooked() { return true; }
  virtual bool IsHookAvailable() { return true; }
  virtual bool SupportsTextInjection() { return false; }
  virtual int SendText(const std::string& text) {
    (void)text;
    return -1;
  }
  virtual int SendKeyboardCommand(int key_code, bool is_down, int scan_code, bool extended) = 0;

  std::function<void(const std::string&)> committed_text_callback;
  std::atomic<bool> text_input_enabled{false};
  std::function<bool()> capture_active_predicate;
  void (*function_key_shortcut_callback)(void* user_data) = nullptr;
};

// The contacts of one controller on one display.
struct TouchSession {
  std::string owner;
  bool open = false;  // display is meaningful only while open
  DisplayInfo display;
  std::vector<TouchContact> contacts;
};

class DeviceControllerFactory {
 public:
  virtual ~DeviceControllerFactory() = default;
  // 0 mouse controller, 1 keyboard capturer, anything else null.
  virtual DeviceController* Create(int device_type) = 0;
};

}  // namespace brennvale
