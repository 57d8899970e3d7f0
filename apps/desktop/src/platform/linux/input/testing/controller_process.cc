// The controller side of the end-to-end input test, as a process of its own:
// its keyboard controller and mouse senders write every action they send as
// one line on stdout; the host test applies them.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "gui/features/input/keyboard_controller.h"
#include "platform/linux/input/testing/line_codec.h"

namespace {

class StdoutSender : public brennvale::RemoteInputSender {
 public:
  void SendRemoteInput(const brennvale::RemoteAction& action) override {
    std::cout << brennvale::testing::EncodeLine(action) << std::endl;
  }
};

brennvale::RemoteAction Mouse(int flag, float x, float y, uint64_t seq) {
  brennvale::RemoteAction a;
  a.type = brennvale::RemoteAction::kMouse;
  a.flag = flag;
  a.x = x;
  a.y = y;
  a.seq = seq;
  a.display = 0;
  return a;
}

}  // namespace

int main() {
  StdoutSender sender;
  uint32_t tick = 1;
  brennvale::KeyboardController keyboard([&] { return tick; }, &sender, nullptr, {});
  // The pointer moves in two steps and clicks.
  sender.SendRemoteInput(Mouse(0, 0.1f, 0.1f, 1));
  sender.SendRemoteInput(Mouse(0, 0.25f, 0.5f, 2));
  sender.SendRemoteInput(Mouse(1, 0.25f, 0.5f, 3));
  sender.SendRemoteInput(Mouse(2, 0.25f, 0.5f, 4));
  // "Hi" with Shift, then text the keyboard cannot type as keys.
  keyboard.SendKey(160, true, 42, false);
  keyboard.SendKey(72, true, 35, false);
  keyboard.SendKey(72, false, 35, false);
  keyboard.SendKey(160, false, 42, false);
  keyboard.SendKey(73, true, 23, false);
  keyboard.SendKey(73, false, 23, false);
  keyboard.SendTextInput(" ü✓");
  keyboard.SendHeartbeat(true);
  // Leaves with Shift held: the host must let go of it.
  keyboard.SendKey(161, true, 54, false);
  std::cout << "end" << std::endl;
  return 0;
}
