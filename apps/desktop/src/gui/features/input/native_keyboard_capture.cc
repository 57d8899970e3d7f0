#include "gui/features/input/native_keyboard_capture.h"

#include "logging/app_logger.h"

namespace brennvale {

NativeKeyboardCapture::NativeKeyboardCapture(std::unique_ptr<KeyboardCapturer> capturer, Dependencies deps)
    : capturer_(std::move(capturer)), deps_(std::move(deps)) {
  if (!capturer_) return;
  capturer_->committed_text_callback = [this](const std::string& text) { OnCommittedText(text); };
  // The capturer keeps this one predicate; the target behind it changes
  // while the capturer's thread may be asking.
  capturer_->capture_active_predicate = [this] {
    std::lock_guard lock(target_mutex_);
    return !target_ || target_();
  };
}

void NativeKeyboardCapture::SetCaptureTarget(std::function<bool()> predicate) {
  std::lock_guard lock(target_mutex_);
  target_ = std::move(predicate);
}

NativeKeyboardCapture::~NativeKeyboardCapture() {
  if (capturer_) capturer_->Unhook();
}

int NativeKeyboardCapture::StartKeyboardCapturer() {
  {
    std::lock_guard lock(queue_mutex_);
    entries_.clear();
    overflow_ = false;
    pressed_.clear();
  }
  next_retry_.store(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (deps_.accessibility_permission && !deps_.accessibility_permission()) {
    slint_keyboard_fallback.store(true);
    return 0;
  }
  if (!capturer_) {
    slint_keyboard_fallback.store(true);
    BV_LOG_WARN("keyboard capturer is nullptr, falling back to Slint keyboard events");
    return 0;
  }
  if (!capturer_->IsHookAvailable()) {
    slint_keyboard_fallback.store(true);
    BV_LOG_INFO("Keyboard grab is off, using Slint keyboard events");
    return 0;
  }
  capturer_->function_key_shortcut_callback = &NativeKeyboardCapture::OnShortcut;
  if (capturer_->Hook(&NativeKeyboardCapture::OnKey, this) != 0) {
    capturer_->Unhook();
    slint_keyboard_fallback.store(true);
    BV_LOG_WARN("Start keyboard capturer failed, falling back to Slint keyboard events");
    return 0;
  }
  slint_keyboard_fallback.store(false);
  if (deps_.keyboard != nullptr) deps_.keyboard->ReleaseSyntheticShift();
  BV_LOG_INFO("Start keyboard capturer with native input");
  return 0;
}

int NativeKeyboardCapture::StopKeyboardCapturer() {
  native_keyboard_capture.store(false);
  if (capturer_) capturer_->Unhook();
  shortcut_requests.store(0);
  {
    std::lock_guard lock(queue_mutex_);
    entries_.clear();
    overflow_ = false;
    pressed_.clear();
  }
  if (slint_keyboard_fallback.exchange(false)) {
    BV_LOG_INFO("Stop keyboard capturer with Slint keyboard backend");
  } else if (capturer_) {
    BV_LOG_INFO("Stop keyboard capturer");
  }
  return 0;
}

void NativeKeyboardCapture::AppendLocked(Entry entry) {
  if (overflow_) return;
  if (entries_.size() >= kMaxEntries) {
    entries_.clear();
    overflow_ = true;
    return;
  }
  entries_.push_back(std::move(entry));
}

void NativeKeyboardCapture::OnKey(int key_code, bool is_down, int scan_code, bool extended, void* user_data) {
  if (user_data == nullptr) return;
  auto* self = static_cast<NativeKeyboardCapture*>(user_data);
  std::lock_guard lock(self->queue_mutex_);
  const PressedKeyId id = KeyIdOf(key_code, extended);
  if (is_down) {
    self->pressed_[id] = PressedKey{key_code, scan_code, extended};
  } else {
    self->pressed_.erase(id);
  }
  self->AppendLocked(Entry{key_code, is_down ? 1 : 0, scan_code, extended ? 1 : 0, {}});
}

void NativeKeyboardCapture::OnShortcut(void* user_data) {
  if (user_data != nullptr) static_cast<NativeKeyboardCapture*>(user_data)->shortcut_requests.fetch_add(1);
}

void NativeKeyboardCapture::OnCommittedText(const std::string& text) {
  std::lock_guard lock(queue_mutex_);
  AppendLocked(Entry{0, 0, 0, 0, text});
}

void NativeKeyboardCapture::DrainCapturedKeyboardInput() {
  std::vector<Entry> taken;
  bool overflowed = false;
  PressedKeySet pressed;
  {
    std::lock_guard lock(queue_mutex_);
    taken.swap(entries_);
    overflowed = overflow_;
    if (overflowed) pressed = pressed_;
    overflow_ = false;
  }
  if (deps_.input_blocked && deps_.input_blocked()) return;
  if (deps_.keyboard == nullptr) return;
  if (overflowed) {
    BV_LOG_WARN("Captured keyboard queue overflow; reconciling pressed keys");
    deps_.keyboard->ReconcileLocalKeys(pressed);
    return;
  }
  for (const Entry& entry : taken) {
    if (!entry.text.empty()) {
      deps_.keyboard->SendTextInput(entry.text);
    } else {
      deps_.keyboard->SendKey(entry.key_code, entry.is_down != 0, entry.scan_code, entry.extended != 0);
    }
  }
}

bool NativeKeyboardCapture::SupportsTextInjection() { return capturer_ && capturer_->SupportsTextInjection(); }

bool NativeKeyboardCapture::SendText(const std::string& text) {
  std::lock_guard lock(inject_mutex_);
  return capturer_ && capturer_->SendText(text) == 0;
}

bool NativeKeyboardCapture::SendKeyboardCommand(int key_code, bool is_down, int scan_code, bool extended) {
  std::lock_guard lock(inject_mutex_);
  return capturer_ && capturer_->SendKeyboardCommand(key_code, is_down, scan_code, extended) == 0;
}

}  // namespace brennvale
