#include "gui/stream/testing/live_keyboard_capture.h"

#include <mutex>
#include <utility>

#include "platform/linux/input/platform_keyboard_capturer.h"

namespace brennvale::testing {

struct LiveKeyboardCapture::Impl {
  PlatformKeyboardCapturer capturer;
  std::mutex mutex;
  std::vector<CapturedKeyEvent> keys;
  bool running = false;

  static void OnKey(int key_code, bool is_down, int scan_code, bool extended, void* user_data) {
    Impl& m = *static_cast<Impl*>(user_data);
    std::lock_guard lock(m.mutex);
    m.keys.push_back({key_code, is_down, scan_code, extended});
  }
};

LiveKeyboardCapture::LiveKeyboardCapture() : impl_(std::make_unique<Impl>()) {}
LiveKeyboardCapture::~LiveKeyboardCapture() { Stop(); }

bool LiveKeyboardCapture::Start() {
  if (!impl_->running) impl_->running = impl_->capturer.Hook(&Impl::OnKey, impl_.get()) == 0;
  return impl_->running;
}

void LiveKeyboardCapture::Stop() {
  if (!impl_->running) return;
  impl_->capturer.Unhook();
  impl_->running = false;
}

bool LiveKeyboardCapture::running() const { return impl_->running; }

std::vector<CapturedKeyEvent> LiveKeyboardCapture::Take() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->keys, {});
}

}  // namespace brennvale::testing
