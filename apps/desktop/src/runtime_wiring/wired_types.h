#pragma once

// The records the wiring hands between the session runtime's seams and the
// host's input and capture subsystems. Both sides have input records and an
// input outcome of the same names, so no file of the wiring includes both:
// the runtime side converts to these, the subsystem side from them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brennvale {

class InteractionDevices;
class SessionDeviceRuntime;

namespace runtime_wiring {

enum class WiredOutcome : int { Applied = 0, Ignored = 1, Failed = 2 };

class WiredInputQueue;

// The input action kinds the host applies.
enum WiredActionType : int {
  kWiredMouse = 0,
  kWiredKeyboard = 1,
  kWiredSwitchDisplay = 4,
  kWiredServiceCommand = 6,
  kWiredKeyboardState = 7,
  kWiredText = 13,
  kWiredTouch = 17,
};

struct WiredKey {
  int key_value = 0;
  int scan_code = 0;
  bool extended = false;
};

struct WiredContact {
  int id = 0;
  int phase = 0;
  float x = 0;
  float y = 0;
  bool pen = false;
  float pressure = 0;
  float tilt_x = 0;
  float tilt_y = 0;
  int buttons = 0;
};

struct WiredAction {
  int type = kWiredMouse;
  uint64_t seq = 0;
  float x = 0;
  float y = 0;
  int s = 0;
  int flag = 0;  // mouse flag, key press (0) or release, service command flag
  float wheel_delta = 0;
  bool relative = false;
  int display = -1;
  float dx = 0;
  float dy = 0;
  int key_value = 0;
  int scan_code = 0;
  bool extended = false;
  int32_t state_seq = 0;
  std::vector<WiredKey> pressed_keys;
  std::string text;
  std::vector<WiredContact> contacts;
  int display_id = -1;
};

// One host display; right and bottom are exclusive.
struct WiredDisplay {
  uint32_t display_id = 0;
  std::string name;
  bool is_main = false;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The host's input injection: the mouse with its button and touch owners,
// and the keyboard with each controller's pressed keys.
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual void UpdateDisplays(const std::vector<WiredDisplay>& displays) = 0;
  virtual WiredOutcome ApplyMouse(const std::string& peer, const WiredAction& action, int display,
                                  uint32_t modifier_flags) = 0;
  virtual WiredOutcome ApplyTouch(const std::string& peer, const WiredAction& action, int display) = 0;
  virtual bool CancelTouch(const std::string& peer) = 0;
  virtual bool ReleaseButtons(const std::string& peer, uint32_t mask) = 0;
  virtual WiredOutcome ApplyKey(const std::string& peer, const WiredAction& action) = 0;
  virtual WiredOutcome ApplyKeyboardState(const std::string& peer, const WiredAction& action) = 0;
  virtual WiredOutcome ApplyText(const std::string& peer, const std::string& text) = 0;
  virtual uint32_t ModifierFlags(const std::string& peer) = 0;
  virtual bool ReleaseKeys(const std::string& peer, const std::string& reason) = 0;
  virtual void ReleaseAllKeys(const std::string& reason) = 0;
  virtual bool CanTypeText() = 0;
  // Releases everything still held and closes the injectors.
  virtual void Shutdown() = 0;
  // The queue whose worker applies this backend's input: stopping the mouse
  // injector without waiting holds off while it is busy. Null detaches it.
  virtual void AttachInputQueue(WiredInputQueue* queue) = 0;
  // Told which buttons are up after every release of all mouse buttons (a
  // display gone, the injector stopped); empty: nobody.
  virtual void SetMouseButtonsReleasedListener(std::function<void(uint32_t up)> listener) = 0;
  // What the session device manager drives on every tick; lives as long as
  // this backend.
  virtual InteractionDevices& interactions() = 0;

  // This side's native keyboard capture for the stream window holding the
  // keyboard. The sink takes the keys, text and heartbeats that the
  // capture's keyboard controller sends to the focused host.
  virtual void SetLocalKeySink(std::function<void(const WiredAction&)> sink) = 0;
  // While the predicate answers false the captured keys are not reported.
  virtual void SetKeyboardCaptureTarget(std::function<bool()> predicate) = 0;
  // The capture composes typed characters into text while this is on.
  virtual void SetKeyboardTextInput(bool enabled) = 0;
  // An Escape press went out through the capture since the last call.
  virtual bool TakeKeyboardEscapeRequested() = 0;
  // The full-screen shortcuts the capture took since the last call.
  virtual int32_t TakeFullscreenShortcutRequests() = 0;
  // The toolkit's key events, through the capture's keyboard controller to
  // the same sink; the heartbeat then lists what they hold.
  virtual void SendToolkitKey(int virtual_key, bool pressed, bool shift_held) = 0;
  virtual void SyncShiftState(bool shift_held) = 0;
  virtual bool IsKeyDown(int virtual_key) = 0;
};

// XTest injection into the X server of $DISPLAY. `ticks` is the keyboard
// controller's millisecond clock; empty: the steady clock.
std::unique_ptr<InputBackend> MakeX11InputBackend(std::function<uint32_t()> ticks = {});

struct WiredQueueCallbacks {
  std::function<WiredOutcome(const std::string& peer, const WiredAction& action)> apply;
  std::function<WiredOutcome(const std::string& peer)> reset;
  std::function<void(const std::string& peer, int64_t queue_ms, int64_t execution_ms, WiredOutcome outcome)> result;
  std::function<WiredOutcome()> idle;
  std::function<WiredOutcome(const std::string& peer, uint32_t mask)> release_buttons;
};

// The ordered input queue with its single worker.
class WiredInputQueue {
 public:
  virtual ~WiredInputQueue() = default;
  virtual int Enqueue(const std::string& peer, const WiredAction& action) = 0;
  // The completion runs once on the worker after the action was applied.
  virtual int Enqueue(const std::string& peer, const WiredAction& action,
                      std::function<void(WiredOutcome outcome)> done) = 0;
  virtual void RegisterPeer(const std::string& peer) = 0;
  virtual void DropPeer(const std::string& peer) = 0;
  virtual void Shutdown() = 0;
};
std::unique_ptr<WiredInputQueue> MakeWiredInputQueue(WiredQueueCallbacks callbacks);

// The host's capture devices, routing frames to the runtime's controllers.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual int EnsureScreenCapturer() = 0;
  virtual std::vector<WiredDisplay> Displays() = 0;
  virtual int SwitchDisplay(int index) = 0;
  virtual WiredOutcome ResetToInitialDisplay() = 0;
  virtual void UpdateInteractions() = 0;
  // System sound for the active controllers.
  virtual void StartSpeakerCapture() = 0;
  virtual void StopSpeakerCapture() = 0;
  // A muted capture that gave up, reported once.
  virtual bool TakeMuteFailureNotice() = 0;
  virtual bool TouchAvailable() = 0;
  virtual bool PenAvailable() = 0;
  // The virtual display for a host without a monitor, switched at once.
  virtual void SetAutoVirtualDisplay(bool enabled) {}
  // Stops every capturer; nothing calls the runtime afterwards.
  virtual void Shutdown() = 0;
};

// The X11 capturers of $DISPLAY and the default sink's sound, with the
// input devices the ticks drive (may be null).
std::unique_ptr<CaptureBackend> MakeX11CaptureBackend(SessionDeviceRuntime& runtime,
                                                      std::shared_ptr<InteractionDevices> input);

}  // namespace runtime_wiring
}  // namespace brennvale
