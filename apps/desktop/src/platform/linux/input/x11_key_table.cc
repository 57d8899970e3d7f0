#include "platform/linux/input/x11_key_table.h"

#include <X11/keysym.h>

#include <array>
#include <utility>

namespace brennvale::x11 {
namespace {

struct Row {
  int vk;
  uint32_t keysym;
};

// US positions: the wire names physical keys by their US meaning.
constexpr Row kRows[] = {
    {65, XK_a}, {66, XK_b}, {67, XK_c}, {68, XK_d}, {69, XK_e}, {70, XK_f}, {71, XK_g}, {72, XK_h}, {73, XK_i},
    {74, XK_j}, {75, XK_k}, {76, XK_l}, {77, XK_m}, {78, XK_n}, {79, XK_o}, {80, XK_p}, {81, XK_q}, {82, XK_r},
    {83, XK_s}, {84, XK_t}, {85, XK_u}, {86, XK_v}, {87, XK_w}, {88, XK_x}, {89, XK_y}, {90, XK_z},
    {48, XK_0}, {49, XK_1}, {50, XK_2}, {51, XK_3}, {52, XK_4}, {53, XK_5}, {54, XK_6}, {55, XK_7}, {56, XK_8},
    {57, XK_9},
    {112, XK_F1}, {113, XK_F2}, {114, XK_F3}, {115, XK_F4}, {116, XK_F5}, {117, XK_F6}, {118, XK_F7},
    {119, XK_F8}, {120, XK_F9}, {121, XK_F10}, {122, XK_F11}, {123, XK_F12},
    {27, XK_Escape}, {13, XK_Return}, {32, XK_space}, {8, XK_BackSpace}, {9, XK_Tab}, {44, XK_Print},
    {45, XK_Insert}, {46, XK_Delete}, {36, XK_Home}, {35, XK_End}, {33, XK_Prior}, {34, XK_Next},
    {37, XK_Left}, {39, XK_Right}, {38, XK_Up}, {40, XK_Down},
    {96, XK_KP_0}, {97, XK_KP_1}, {98, XK_KP_2}, {99, XK_KP_3}, {100, XK_KP_4}, {101, XK_KP_5}, {102, XK_KP_6},
    {103, XK_KP_7}, {104, XK_KP_8}, {105, XK_KP_9}, {144, XK_Num_Lock}, {110, XK_KP_Decimal},
    {111, XK_KP_Divide}, {106, XK_KP_Multiply}, {109, XK_KP_Subtract}, {107, XK_KP_Add},
    {186, XK_semicolon}, {222, XK_apostrophe}, {192, XK_grave}, {188, XK_comma}, {190, XK_period},
    {191, XK_slash}, {220, XK_backslash}, {226, XK_less}, {219, XK_bracketleft}, {221, XK_bracketright},
    {189, XK_minus}, {187, XK_equal},
    {16, XK_Shift_L}, {17, XK_Control_L}, {18, XK_Alt_L}, {20, XK_Caps_Lock}, {160, XK_Shift_L},
    {161, XK_Shift_R}, {162, XK_Control_L}, {163, XK_Control_R}, {164, XK_Alt_L}, {165, XK_Alt_R},
    {91, XK_Super_L}, {92, XK_Super_R},
};

// Capture-only rows: first-level keysyms of keypad keys with Num Lock off,
// and the alternatives some layouts put on the right Alt key.
constexpr Row kCaptureExtra[] = {
    {96, XK_KP_Insert}, {97, XK_KP_End}, {98, XK_KP_Down}, {99, XK_KP_Next}, {100, XK_KP_Left},
    {101, XK_KP_Begin}, {102, XK_KP_Right}, {103, XK_KP_Home}, {104, XK_KP_Up}, {105, XK_KP_Prior},
    {110, XK_KP_Delete}, {165, XK_ISO_Level3_Shift}, {165, XK_Meta_R}, {164, XK_Meta_L},
};

int ScanCodeFor(int vk) {
  switch (vk) {
    case 160: return 42;
    case 161: return 54;
    case 162: return 29;
    case 164: return 56;
    case 20: return 58;
    default: return 0;  // the sender fills the extended keys' codes
  }
}

}  // namespace

uint32_t KeysymForVirtualKey(int virtual_key, int scan_code, bool extended) {
  if (virtual_key == 13 && scan_code == 28 && extended) return XK_KP_Enter;
  for (const Row& row : kRows) {
    if (row.vk == virtual_key) return row.keysym;
  }
  return 0;
}

CapturedKeyCode VirtualKeyForKeysym(uint32_t keysym) {
  if (keysym == XK_KP_Enter) return {13, 28, true};
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  for (const Row& row : kRows) {
    if (row.keysym != keysym) continue;
    if (row.vk == 16 || row.vk == 17 || row.vk == 18 || row.vk == 226) continue;
    return {row.vk, ScanCodeFor(row.vk), false};
  }
  for (const Row& row : kCaptureExtra) {
    if (row.keysym == keysym) return {row.vk, 0, false};
  }
  // Keys missing above, from the character they produce.
  switch (keysym) {
    case XK_quotedbl: return {222, 0, false};
    case XK_plus: return {187, 0, false};
    case XK_less: return {188, 0, false};
    case XK_underscore: return {189, 0, false};
    case XK_greater: return {190, 0, false};
    case XK_question: return {191, 0, false};
    case XK_colon: return {186, 0, false};
    case XK_braceleft: return {219, 0, false};
    case XK_bar: return {220, 0, false};
    case XK_braceright: return {221, 0, false};
    case XK_asciitilde: return {192, 0, false};
    default: return {};
  }
}

int VirtualKeyTableSize() { return int(std::size(kRows)); }

}  // namespace brennvale::x11
