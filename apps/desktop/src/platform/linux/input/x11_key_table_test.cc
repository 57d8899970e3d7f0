#include "platform/linux/input/x11_key_table.h"

#include <gtest/gtest.h>
#include <X11/keysym.h>

namespace brennvale::x11 {
namespace {

TEST(X11KeyTableTest, InjectionTableCoversEveryWireKey) {
  EXPECT_EQ(VirtualKeyTableSize(), 104);
  struct Row {
    int vk, scan;
    bool extended;
    uint32_t keysym;
  };
  const Row rows[] = {
      {65, 0, false, XK_a},        {90, 0, false, XK_z},          {48, 0, false, XK_0},
      {13, 28, true, XK_KP_Enter}, {13, 28, false, XK_Return},    {13, 0, false, XK_Return},
      {116, 0, false, XK_F5},      {96, 0, false, XK_KP_0},       {160, 0, false, XK_Shift_L},
      {165, 56, true, XK_Alt_R},   {91, 91, true, XK_Super_L},    {226, 0, false, XK_less},
      {20, 58, false, XK_Caps_Lock}, {255, 0, false, 0},          {0, 0, false, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(KeysymForVirtualKey(row.vk, row.scan, row.extended), row.keysym) << row.vk;
  }
}

TEST(X11KeyTableTest, CaptureReportsSidedModifiersAndKeypadKeys) {
  struct Row {
    uint32_t keysym;
    int vk;
    bool extended;
  };
  const Row rows[] = {
      {XK_a, 65, false},        {XK_A, 65, false},       {XK_Shift_L, 160, false}, {XK_Shift_R, 161, false},
      {XK_Control_R, 163, false}, {XK_Super_R, 92, false}, {XK_KP_Enter, 13, true},  {XK_KP_End, 97, false},
      {XK_KP_1, 97, false},     {XK_question, 191, false}, {XK_less, 188, false},    {XK_eacute, 0, false},
  };
  for (const Row& row : rows) {
    const CapturedKeyCode code = VirtualKeyForKeysym(row.keysym);
    EXPECT_EQ(code.virtual_key, row.vk) << std::hex << row.keysym;
    EXPECT_EQ(code.extended, row.extended) << std::hex << row.keysym;
  }
}

}  // namespace
}  // namespace brennvale::x11
