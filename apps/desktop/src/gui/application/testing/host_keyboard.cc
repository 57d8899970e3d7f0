#include "gui/application/testing/host_keyboard.h"

#include <utility>

#include "gui/features/input/keyboard_controller.h"
#include "gui/features/input/testing/recording_input.h"

namespace brennvale::testing {
namespace {
constexpr char kController[] = "C-1";
}  // namespace

struct HostKeyboard::Parts {
  explicit Parts(std::function<uint32_t()> ticks) : keyboard(std::move(ticks), nullptr, &injector, {}) {}
  RecordingKeyInjector injector;
  KeyboardController keyboard;
};

HostKeyboard::HostKeyboard(std::function<uint32_t()> ticks) : parts_(std::make_unique<Parts>(std::move(ticks))) {}
HostKeyboard::~HostKeyboard() = default;

bool HostKeyboard::ApplyKey(int key_value, int scan_code, bool extended, bool pressed) {
  RemoteAction action;
  action.type = RemoteAction::kKeyboard;
  action.key_value = key_value;
  action.scan_code = scan_code;
  action.extended = extended;
  action.flag = pressed ? 0 : 1;
  return parts_->keyboard.ApplyRemoteKey(kController, action) == InputOutcome::kApplied;
}

bool HostKeyboard::ApplyKeyboardState(uint32_t seq, const std::vector<HostKey>& keys) {
  RemoteAction action;
  action.type = RemoteAction::kKeyboardState;
  action.state_seq = static_cast<int32_t>(seq);
  for (const HostKey& key : keys) action.pressed_keys.push_back({key.key_value, key.scan_code, key.extended});
  return parts_->keyboard.ApplyRemoteKeyboardState(kController, action) == InputOutcome::kApplied;
}

void HostKeyboard::CheckHeartbeatTimeout() { parts_->keyboard.CheckHeartbeatTimeout(); }

std::vector<int> HostKeyboard::Held() {
  std::vector<int> held;
  for (const auto& [id, key] : parts_->keyboard.RemotePressedKeys(kController)) held.push_back(key.key_value);
  return held;
}

std::vector<std::string> HostKeyboard::Injected() {
  std::lock_guard lock(parts_->injector.mutex);
  std::vector<std::string> lines;
  for (const InjectedKey& key : parts_->injector.keys) {
    lines.push_back(std::to_string(key.key_code) + (key.is_down ? " down" : " up"));
  }
  return lines;
}

}  // namespace brennvale::testing
