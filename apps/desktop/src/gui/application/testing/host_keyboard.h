#pragma once

// The host's side of a controller's keyboard, the input subsystem's keyboard
// controller over a recording injector, behind plain types: its header
// cannot sit beside the runtime's seam of the same name.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brennvale::testing {

struct HostKey {
  int key_value = 0;
  int scan_code = 0;
  bool extended = false;
  bool operator==(const HostKey&) const = default;
};

class HostKeyboard {
 public:
  explicit HostKeyboard(std::function<uint32_t()> ticks);
  ~HostKeyboard();
  HostKeyboard(const HostKeyboard&) = delete;
  HostKeyboard& operator=(const HostKeyboard&) = delete;

  // What one controller sent, applied as the host's input queue would; true
  // when applied.
  bool ApplyKey(int key_value, int scan_code, bool extended, bool pressed);
  bool ApplyKeyboardState(uint32_t seq, const std::vector<HostKey>& keys);
  // The host's watchdog, as its main-loop tick runs it.
  void CheckHeartbeatTimeout();
  // The keys held on the host for the controller, in key order.
  std::vector<int> Held();
  // Every injection so far, as "<key> down" or "<key> up".
  std::vector<std::string> Injected();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace brennvale::testing
