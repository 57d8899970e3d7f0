#pragma once

// The controller side's native keyboard capture: owns the keyboard capturer,
// queues what its callbacks deliver until the tick drains it into the
// keyboard controller, and keeps the locally held keys for recovery after an
// overflow. Also forwards host-side key and text injection to the capturer.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/features/input/device_controller.h"
#include "gui/features/input/keyboard_controller.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class NativeKeyboardCapture : public KeyInjector {
 public:
  static constexpr size_t kMaxEntries = 512;

  struct Entry {
    int32_t key_code = 0;
    int32_t is_down = 0;
    int32_t scan_code = 0;
    int32_t extended = 0;
    std::string text;
  };

  struct Dependencies {
    std::function<bool()> accessibility_permission;  // empty: granted
    std::function<bool()> input_blocked;             // privacy screen blocks local input; may be empty
    KeyboardController* keyboard = nullptr;
  };

  // `capturer` may be null (then the toolkit's key events are used).
  NativeKeyboardCapture(std::unique_ptr<KeyboardCapturer> capturer, Dependencies deps);
  ~NativeKeyboardCapture() override;

  int StartKeyboardCapturer();
  int StopKeyboardCapturer();
  void DrainCapturedKeyboardInput();

  // KeyInjector: host-side forwarders.
  bool SupportsTextInjection() override;
  bool SendText(const std::string& text) override;
  bool SendKeyboardCommand(int key_code, bool is_down, int scan_code, bool extended) override;

  // The keyboard target's question whether keys are for it now; asked on
  // the capturer's thread. Empty: every key is.
  void SetCaptureTarget(std::function<bool()> predicate);
  void SetTextInput(bool enabled) {
    if (capturer_) capturer_->text_input_enabled.store(enabled);
  }

  KeyboardCapturer* capturer() { return capturer_.get(); }
  std::atomic<int32_t> shortcut_requests{0};
  std::atomic<bool> native_keyboard_capture{false};
  std::atomic<bool> slint_keyboard_fallback{false};
  std::chrono::steady_clock::time_point next_keyboard_retry() const { return next_retry_.load(); }

 private:
  static void OnKey(int key_code, bool is_down, int scan_code, bool extended, void* user_data);
  static void OnShortcut(void* user_data);
  void OnCommittedText(const std::string& text);
  void AppendLocked(Entry entry) REQUIRES(queue_mutex_);

  std::unique_ptr<KeyboardCapturer> capturer_;
  Dependencies deps_;
  std::atomic<std::chrono::steady_clock::time_point> next_retry_{};
  std::mutex target_mutex_;
  std::function<bool()> target_ GUARDED_BY(target_mutex_);
  std::mutex inject_mutex_;
  std::mutex queue_mutex_;
  std::vector<Entry> entries_ GUARDED_BY(queue_mutex_);
  bool overflow_ GUARDED_BY(queue_mutex_) = false;
  PressedKeySet pressed_ GUARDED_BY(queue_mutex_);
};

}  // namespace brennvale
