#pragma once

// The input records that travel between peers, as far as the input path
// reads them. Peer messaging owns their JSON form.

#include <cstdint>
#include <string>
#include <vector>

namespace brennvale {

// Result of applying remote input.
enum class InputOutcome : int { kApplied = 0, kIgnored = 1, kFailed = 2 };

const char* InputOutcomeName(InputOutcome outcome);

// The records live in a namespace of their own: peer messaging and capture
// have records of the same names, which must stay distinct types until the
// input path reads theirs.
namespace remote_input {

// One host display; right and bottom are exclusive.
struct DisplayInfo {
  uint32_t display_id = 0;
  std::string name;
  bool is_main = false;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const DisplayInfo&) const = default;
};

struct TouchContact {
  int id = 0;     // 0..31, unique within one action
  int phase = 0;  // 0 begin, 1 move, 2 end, 3 cancel; 4 = still down after injection
  float x = 0;    // normalised 0..1
  float y = 0;
  bool pen = false;
  float pressure = 0;
  float tilt_x = 0;
  float tilt_y = 0;
  int buttons = 0;

  bool operator==(const TouchContact&) const = default;
};

struct PressedKey {
  int key_value = 0;
  int scan_code = 0;
  bool extended = false;

  bool operator==(const PressedKey&) const = default;
};

struct RemoteAction {
  enum Type : int {
    kMouse = 0,
    kKeyboard = 1,
    kDisplaySwitch = 4,
    kServiceCommand = 6,
    kKeyboardState = 7,
    kText = 13,
    kContacts = 17,
  };
  // Mouse flags.
  enum MouseFlag : int {
    kMove = 0,
    kLeftDown = 1,
    kLeftUp = 2,
    kRightDown = 3,
    kRightUp = 4,
    kMiddleDown = 5,
    kMiddleUp = 6,
    kVerticalWheel = 7,
    kHorizontalWheel = 8,
  };

  int type = kMouse;
  // mouse
  uint64_t seq = 0;
  float x = 0;
  float y = 0;
  int s = 0;
  int flag = 0;  // mouse flag, or for keyboard 0 press / 1 release
  float wheel_delta = 0;
  bool relative = false;
  int display = -1;  // mouse and contacts: 0..31, -1 when absent
  float dx = 0;
  float dy = 0;
  // keyboard
  int key_value = 0;
  int scan_code = 0;
  bool extended = false;
  // keyboard_state
  int32_t state_seq = 0;
  std::vector<PressedKey> pressed_keys;
  // text
  std::string text;
  // contacts
  std::vector<TouchContact> contacts;
  // display switch
  int display_id = -1;
};

}  // namespace remote_input

using remote_input::DisplayInfo;
using remote_input::TouchContact;
using remote_input::PressedKey;
using remote_input::RemoteAction;

}  // namespace brennvale
