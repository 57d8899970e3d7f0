#pragma once

// Windows virtual-key codes (the wire's key codes) to X keysyms and back.

#include <cstdint>

namespace brennvale::x11 {

// 0 when the key has no keysym here. Keypad Enter is 13 with scan code 28
// and the extended flag.
uint32_t KeysymForVirtualKey(int virtual_key, int scan_code, bool extended);

struct CapturedKeyCode {
  int virtual_key = 0;  // 0: unknown
  int scan_code = 0;
  bool extended = false;
};

// The key a keysym (of a key's first level) reports when captured; the left
// and right modifiers report their own codes, never the generic 16-18.
CapturedKeyCode VirtualKeyForKeysym(uint32_t keysym);

// Number of rows of the injection table (for tests).
int VirtualKeyTableSize();

}  // namespace brennvale::x11
