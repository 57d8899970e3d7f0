// The host's input side of the wiring: XTest injection through the input
// subsystem's mouse and keyboard bookkeeping, and its ordered input queue.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "gui/features/input/device_controller.h"
#include "gui/features/input/host_mouse_input.h"
#include "gui/features/input/keyboard_controller.h"
#include "gui/features/input/native_keyboard_capture.h"
#include "gui/features/input/remote_input_queue.h"
#include "host/interaction_devices.h"
#include "platform/linux/input/platform_device_controller_factory.h"
#include "runtime_wiring/wired_types.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale::runtime_wiring {
namespace {

WiredOutcome ToWired(InputOutcome outcome) { return static_cast<WiredOutcome>(static_cast<int>(outcome)); }
InputOutcome FromWired(WiredOutcome outcome) { return static_cast<InputOutcome>(static_cast<int>(outcome)); }

// The two records have the same members under different types, so one copy
// serves both directions.
template <typename Out, typename In>
Out CopyAction(const In& in) {
  using Key = typename decltype(Out::pressed_keys)::value_type;
  using Contact = typename decltype(Out::contacts)::value_type;
  Out out;
  out.type = in.type;
  out.seq = in.seq;
  out.x = in.x;
  out.y = in.y;
  out.s = in.s;
  out.flag = in.flag;
  out.wheel_delta = in.wheel_delta;
  out.relative = in.relative;
  out.display = in.display;
  out.dx = in.dx;
  out.dy = in.dy;
  out.key_value = in.key_value;
  out.scan_code = in.scan_code;
  out.extended = in.extended;
  out.state_seq = in.state_seq;
  for (const auto& key : in.pressed_keys) out.pressed_keys.push_back(Key{key.key_value, key.scan_code, key.extended});
  out.text = in.text;
  for (const auto& c : in.contacts) {
    out.contacts.push_back(Contact{c.id, c.phase, c.x, c.y, c.pen, c.pressure, c.tilt_x, c.tilt_y, c.buttons});
  }
  out.display_id = in.display_id;
  return out;
}

RemoteAction FromWired(const WiredAction& in) { return CopyAction<RemoteAction>(in); }
WiredAction ToWired(const RemoteAction& in) { return CopyAction<WiredAction>(in); }

DisplayInfo FromWired(const WiredDisplay& d) {
  return DisplayInfo{d.display_id, d.name, d.is_main, d.left, d.top, d.right, d.bottom, d.width, d.height};
}

uint32_t MillisecondTicks() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class X11InputBackend : public InputBackend {
 public:
  explicit X11InputBackend(KeyboardController::TickSource ticks)
      : keys_(MakeKeyCapturer(factory_), {nullptr, nullptr, &keyboard_}),
        keyboard_(ticks ? std::move(ticks) : &MillisecondTicks, &local_keys_, &keys_, {}),
        mouse_({&factory_, {}, {}, [this] { return CopyDisplays(); }, nullptr}),
        interactions_(*this) {}

  ~X11InputBackend() override { Shutdown(); }

  void UpdateDisplays(const std::vector<WiredDisplay>& displays) override {
    std::vector<DisplayInfo> converted;
    for (const WiredDisplay& d : displays) converted.push_back(FromWired(d));
    {
      std::lock_guard lock(displays_lock_);
      if (converted == displays_) return;
      displays_ = converted;
    }
    mouse_.UpdateDisplays(converted);
  }

  WiredOutcome ApplyMouse(const std::string& peer, const WiredAction& action, int display,
                          uint32_t modifier_flags) override {
    if (!EnsureMouse()) return WiredOutcome::Failed;
    return ToWired(mouse_.ApplyMouseAction(peer, FromWired(action), display, modifier_flags));
  }

  // Touch starts no injector: without one contacts are ignored and an empty lift applies, where a failure
  // would reset the controller each time.
  WiredOutcome ApplyTouch(const std::string& peer, const WiredAction& action, int display) override {
    return ToWired(mouse_.ApplyTouchContacts(peer, FromWired(action), display));
  }

  bool CancelTouch(const std::string& peer) override { return mouse_.CancelPeerTouch(peer); }
  bool ReleaseButtons(const std::string& peer, uint32_t mask) override { return mouse_.ReleasePeerButtons(peer, mask); }

  WiredOutcome ApplyKey(const std::string& peer, const WiredAction& action) override {
    if (shut_down_) return WiredOutcome::Ignored;
    return ToWired(keyboard_.ApplyRemoteKey(peer, FromWired(action)));
  }
  WiredOutcome ApplyKeyboardState(const std::string& peer, const WiredAction& action) override {
    if (shut_down_) return WiredOutcome::Ignored;
    return ToWired(keyboard_.ApplyRemoteKeyboardState(peer, FromWired(action)));
  }
  WiredOutcome ApplyText(const std::string& peer, const std::string& text) override {
    if (shut_down_) return WiredOutcome::Ignored;
    return ToWired(keyboard_.ApplyRemoteText(peer, text));
  }
  uint32_t ModifierFlags(const std::string& peer) override { return keyboard_.GetRemoteModifierFlags(peer); }
  bool ReleaseKeys(const std::string& peer, const std::string& reason) override {
    return keyboard_.ReleaseRemotePressedKeys(peer, reason);
  }
  // Also after Shutdown: a release that failed there is tried again.
  void ReleaseAllKeys(const std::string& reason) override { keyboard_.ReleaseAllRemotePressedKeys(reason); }
  bool CanTypeText() override { return keys_.SupportsTextInjection(); }
  InteractionDevices& interactions() override { return interactions_; }
  void SetLocalKeySink(std::function<void(const WiredAction&)> sink) override { local_keys_.Set(std::move(sink)); }
  void SetKeyboardCaptureTarget(std::function<bool()> predicate) override {
    keys_.SetCaptureTarget(std::move(predicate));
  }
  void SetKeyboardTextInput(bool enabled) override { keys_.SetTextInput(enabled); }
  bool TakeKeyboardEscapeRequested() override { return keyboard_.TakeEscapeRequested(); }
  int32_t TakeFullscreenShortcutRequests() override { return keys_.shortcut_requests.exchange(0); }
  // Text goes out as text on its own path: none is given here.
  void SendToolkitKey(int virtual_key, bool pressed, bool shift_held) override {
    keyboard_.HandleSlintKeyEvent(virtual_key, pressed, shift_held, {});
  }
  void SyncShiftState(bool shift_held) override { keyboard_.SyncShiftState(shift_held); }
  bool IsKeyDown(int virtual_key) override { return keyboard_.IsKeyPressed(virtual_key); }

  void Shutdown() override {
    std::call_once(shutdown_once_, [this] {
      shut_down_ = true;
      keyboard_.ReleaseAllRemotePressedKeys("shutdown");
      mouse_.ReleaseMouseButtons();
      mouse_.StopMouseController(true);
    });
  }

  void AttachInputQueue(WiredInputQueue* queue) override;
  void SetMouseButtonsReleasedListener(std::function<void(uint32_t up)> listener) override {
    mouse_.SetButtonsReleasedListener(std::move(listener));
  }

 private:
  static std::unique_ptr<KeyboardCapturer> MakeKeyCapturer(DeviceControllerFactory& factory) {
    return std::unique_ptr<KeyboardCapturer>(dynamic_cast<KeyboardCapturer*>(factory.Create(1)));
  }

  // Where the capture's keyboard controller sends this side's keys.
  class LocalKeySink final : public RemoteInputSender {
   public:
    void Set(std::function<void(const WiredAction&)> sink) {
      std::lock_guard lock(mutex_);
      sink_ = std::move(sink);
    }
    void SendRemoteInput(const RemoteAction& action) override {
      std::lock_guard lock(mutex_);
      if (sink_) sink_(ToWired(action));
    }

   private:
    std::mutex mutex_;
    std::function<void(const WiredAction&)> sink_ GUARDED_BY(mutex_);
  };

  // The session device manager's view of the same devices.
  class Interactions final : public InteractionDevices {
   public:
    explicit Interactions(X11InputBackend& backend) : b_(backend) {}
    int StartMouseController() override { return b_.shut_down_ ? -1 : b_.mouse_.StartMouseController(); }
    int StopMouseController(bool wait) override { return b_.mouse_.StopMouseController(wait); }
    TouchAndPen ProbeTouchAndPen() override {
      const HostMouseInput::TouchAndPen answer = b_.mouse_.ProbeTouchAndPen();
      return {answer.touch, answer.pen};
    }
    bool CancelTouchSession() override { return b_.mouse_.CancelTouchSession(); }
    bool ReleaseMouseButtons() override { return b_.mouse_.ReleaseMouseButtons(); }
    bool HasKeyboardCapturer() override { return b_.keys_.capturer() != nullptr; }
    bool KeyboardHookAvailable() override { return HasKeyboardCapturer() && b_.keys_.capturer()->IsHookAvailable(); }
    bool KeyboardHooked() override { return HasKeyboardCapturer() && b_.keys_.capturer()->IsHooked(); }
    void StartKeyboardCapturer() override { b_.keys_.StartKeyboardCapturer(); }
    void StopKeyboardCapturer() override { b_.keys_.StopKeyboardCapturer(); }
    void DrainCapturedKeyboardInput() override { b_.keys_.DrainCapturedKeyboardInput(); }
    std::atomic<bool>& native_keyboard_capture() override { return b_.keys_.native_keyboard_capture; }
    std::atomic<bool>& slint_keyboard_fallback() override { return b_.keys_.slint_keyboard_fallback; }
    bool HasPressedLocalKeys() override { return b_.keyboard_.HasPressedKeys(); }
    void ReleaseAllLocalKeys() override { b_.keyboard_.ReleaseAllLocalKeys(); }
    void SendKeyboardHeartbeat() override { b_.keyboard_.SendHeartbeat(false); }
    void CheckHeartbeatTimeout() override { b_.keyboard_.CheckHeartbeatTimeout(); }

   private:
    X11InputBackend& b_;
  };

  std::vector<DisplayInfo> CopyDisplays() {
    std::lock_guard lock(displays_lock_);
    return displays_;
  }

  // The injector opens its X connection with the first pointer input.
  bool EnsureMouse() {
    if (shut_down_) return false;
    if (mouse_.HasMouseController()) return true;
    return mouse_.StartMouseController() == 0;
  }

  PlatformDeviceControllerFactory factory_;
  LocalKeySink local_keys_;
  NativeKeyboardCapture keys_;
  KeyboardController keyboard_;
  std::mutex displays_lock_;
  std::vector<DisplayInfo> displays_ GUARDED_BY(displays_lock_);
  HostMouseInput mouse_;
  Interactions interactions_;
  std::once_flag shutdown_once_;
  std::atomic<bool> shut_down_{false};
};

class QueueAdapter : public WiredInputQueue {
 public:
  explicit QueueAdapter(WiredQueueCallbacks callbacks)
      : callbacks_(std::move(callbacks)),
        queue_(
            [this](const std::string& peer, const RemoteAction& action) {
              return callbacks_.apply ? FromWired(callbacks_.apply(peer, ToWired(action))) : InputOutcome::kIgnored;
            },
            [this](const std::string& peer) {
              return callbacks_.reset ? FromWired(callbacks_.reset(peer)) : InputOutcome::kApplied;
            },
            [this](const std::string& peer, int64_t queue_ms, int64_t execution_ms, InputOutcome outcome) {
              if (callbacks_.result) callbacks_.result(peer, queue_ms, execution_ms, ToWired(outcome));
            },
            [this] { return callbacks_.idle ? FromWired(callbacks_.idle()) : InputOutcome::kIgnored; },
            [this](const std::string& peer, uint32_t mask) {
              return callbacks_.release_buttons ? FromWired(callbacks_.release_buttons(peer, mask))
                                                : InputOutcome::kApplied;
            }) {}
  ~QueueAdapter() override { queue_.Shutdown(); }

  int Enqueue(const std::string& peer, const WiredAction& action) override {
    return queue_.Enqueue(peer, FromWired(action));
  }
  int Enqueue(const std::string& peer, const WiredAction& action,
              std::function<void(WiredOutcome outcome)> done) override {
    return queue_.Enqueue(peer, FromWired(action),
                          [done = std::move(done)](InputOutcome outcome) { done(ToWired(outcome)); });
  }
  void RegisterPeer(const std::string& peer) override { queue_.RegisterPeer(peer); }
  void DropPeer(const std::string& peer) override { queue_.DropPeer(peer); }
  void Shutdown() override { queue_.Shutdown(); }
  RemoteInputQueue& queue() { return queue_; }

 private:
  const WiredQueueCallbacks callbacks_;
  RemoteInputQueue queue_;
};

void X11InputBackend::AttachInputQueue(WiredInputQueue* queue) {
  auto* adapter = dynamic_cast<QueueAdapter*>(queue);
  mouse_.SetInputQueue(adapter ? &adapter->queue() : nullptr);
}

}  // namespace

std::unique_ptr<InputBackend> MakeX11InputBackend(std::function<uint32_t()> ticks) {
  return std::make_unique<X11InputBackend>(std::move(ticks));
}

std::unique_ptr<WiredInputQueue> MakeWiredInputQueue(WiredQueueCallbacks callbacks) {
  return std::make_unique<QueueAdapter>(std::move(callbacks));
}

}  // namespace brennvale::runtime_wiring
