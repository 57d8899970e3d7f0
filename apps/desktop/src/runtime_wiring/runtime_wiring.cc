// The runtime's side of the wiring: adapters from each seam to the
// subsystem backends, converting the runtime's records to the wired ones.

#include "runtime_wiring/runtime_wiring.h"

#include <SDL3/SDL_init.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "audio/microphone_runtime.h"
#include "audio/peer_audio_output.h"
#include "host/interaction_devices.h"
#include "host/session_device_runtime.h"
#include "platform/linux/cursor/x11_cursor_sampler.h"
#include "platform/linux/display_modes/randr_display_modes.h"
#include "platform/linux/privacy/x11_privacy_backend_factory.h"
#include "remote_action/remote_action.h"
#include "runtime_wiring/action_conversion.h"
#include "runtime_wiring/automation_backend.h"
#include "runtime_wiring/clipboard_backend.h"
#include "runtime_wiring/display_size_backend.h"
#include "runtime_wiring/file_transfer_backend.h"
#include "runtime_wiring/lan_backend.h"
#include "runtime_wiring/privacy_backend.h"
#include "runtime_wiring/recent_store_backend.h"
#include "runtime_wiring/settings_backend.h"
#include "runtime_wiring/trust_backend.h"
#include "runtime_wiring/wired_types.h"

namespace brennvale {
namespace runtime_wiring {
namespace {

// The cast goes by number, so both enums must give each outcome the same value. A value added or
// moved in one needs the same change in the other, here and in OutcomeToWired.
InputOutcome OutcomeFromWired(WiredOutcome outcome) { return static_cast<InputOutcome>(static_cast<int>(outcome)); }
WiredOutcome OutcomeToWired(InputOutcome outcome) { return static_cast<WiredOutcome>(static_cast<int>(outcome)); }

}  // namespace

// Flattens the record: one wired struct serves every kind, so flag holds the mouse, keyboard or
// service command flag depending on type. Only the fields of the record's own kind are filled and
// the rest keep their defaults. A kind without a case still crosses, but with nothing beyond type,
// seq and display.
WiredAction ToWired(const RemoteAction& in) {
  WiredAction out;
  out.type = in.type;
  out.seq = in.seq;
  out.display = in.display;
  switch (in.Type()) {
    case RemoteActionType::Mouse:
      out.x = in.mouse.x;
      out.y = in.mouse.y;
      out.s = in.mouse.s;
      out.flag = static_cast<int>(in.mouse.flag);
      out.relative = in.mouse.relative;
      out.dx = in.mouse.dx;
      out.dy = in.mouse.dy;
      out.wheel_delta = static_cast<float>(in.mouse.wheel_delta);
      break;
    case RemoteActionType::Keyboard:
      out.key_value = static_cast<int>(in.keyboard.key_value);
      out.scan_code = static_cast<int>(in.keyboard.scan_code);
      out.extended = in.keyboard.extended;
      out.flag = static_cast<int>(in.keyboard.flag);
      break;
    case RemoteActionType::KeyboardState: {
      out.state_seq = static_cast<int32_t>(in.keyboard_state.seq);
      // The count comes with the record and may exceed the limit. Cutting it to kMaxPressedKeys
      // bounds the index into keys; a count of 2 copies entries 0 and 1.
      const size_t count = std::min<uint64_t>(in.keyboard_state.count, kMaxPressedKeys);
      for (size_t i = 0; i < count; ++i) {
        const PressedKey& key = in.keyboard_state.keys[i];
        out.pressed_keys.push_back({static_cast<int>(key.key_value), static_cast<int>(key.scan_code), key.extended});
      }
      break;
    }
    case RemoteActionType::TextInput:
      out.text = in.text;
      break;
    case RemoteActionType::Touch:
      // Replaces the display copied at the top. With touch_display 1 and display 0 the wired
      // record says 1, and FromWired then sets both fields to 1, so the original display of a
      // touch record does not come back.
      out.display = in.touch_display;
      for (const TouchContact& c : in.contacts) {
        // Filled by position, so the values must follow the order in which WiredContact declares
        // its fields. The pen mark comes before the pressure here but last in the contact that
        // FromWired builds, so the two lists cannot be copied from each other.
        out.contacts.push_back({c.id, c.phase, c.x, c.y, c.has_pen_data, c.pressure, static_cast<float>(c.tilt_x),
                                static_cast<float>(c.tilt_y), c.pen_flags});
      }
      break;
    case RemoteActionType::SwitchDisplay:
      out.display_id = in.display_id;
      break;
    case RemoteActionType::ServiceCommand:
      out.flag = in.service_command.flag;
      break;
    default:
      break;
  }
  return out;
}

// The way back from ToWired, used for the actions the queue's worker applies and for the keys sent
// to the local sink. A field added to one direction has to be added to the other, or it is lost
// between Enqueue and the apply callback.
RemoteAction FromWired(const WiredAction& in) {
  RemoteAction out;
  out.type = in.type;
  out.seq = in.seq;
  out.display = in.display;
  // Asks out for its kind, which works only because type was copied just above.
  switch (out.Type()) {
    case RemoteActionType::Mouse:
      out.mouse.x = in.x;
      out.mouse.y = in.y;
      out.mouse.s = in.s;
      out.mouse.flag = static_cast<uint32_t>(in.flag);
      out.mouse.relative = in.relative;
      out.mouse.dx = in.dx;
      out.mouse.dy = in.dy;
      // Drops any fraction toward zero: 120.0 returns as 120, while 0.5 becomes 0.
      out.mouse.wheel_delta = static_cast<int32_t>(in.wheel_delta);
      break;
    case RemoteActionType::Keyboard:
      // Negative codes become 0. Cast directly, a key value of -1 would turn into
      // 18446744073709551615.
      out.keyboard.key_value = static_cast<uint64_t>(std::max(in.key_value, 0));
      out.keyboard.scan_code = static_cast<uint32_t>(std::max(in.scan_code, 0));
      out.keyboard.extended = in.extended;
      out.keyboard.flag = static_cast<uint32_t>(in.flag);
      break;
    case RemoteActionType::KeyboardState: {
      out.keyboard_state.seq = static_cast<uint32_t>(in.state_seq);
      // Takes at most kMaxPressedKeys entries and stores that same number as count, so count never
      // promises more keys than were written. Keys past the limit are dropped from the end of the
      // list.
      const size_t count = std::min(in.pressed_keys.size(), kMaxPressedKeys);
      out.keyboard_state.count = count;
      for (size_t i = 0; i < count; ++i) {
        out.keyboard_state.keys[i] = {static_cast<uint64_t>(std::max(in.pressed_keys[i].key_value, 0)),
                                      static_cast<uint32_t>(std::max(in.pressed_keys[i].scan_code, 0)),
                                      in.pressed_keys[i].extended};
      }
      break;
    }
    case RemoteActionType::TextInput:
      out.text = in.text;
      break;
    case RemoteActionType::Touch:
      // The wired record has a single display, so a touch record gets it twice: as display above
      // and as touch_display here.
      out.touch_display = in.display;
      for (const WiredContact& c : in.contacts) {
        out.contacts.push_back({c.id, c.phase, c.x, c.y, c.pressure, static_cast<int32_t>(c.tilt_x),
                                static_cast<int32_t>(c.tilt_y), c.buttons, c.pen});
      }
      break;
    case RemoteActionType::SwitchDisplay:
      out.display_id = in.display_id;
      break;
    case RemoteActionType::ServiceCommand:
      out.service_command.flag = in.flag;
      break;
    default:
      break;
  }
  return out;
}

namespace {

// Host devices: capture made once the runtime attaches, input injection
// shared with the keyboard adapter; and the playback of the sound that
// controlled hosts send.
class DeviceAdapter : public runtime::SessionDeviceManager {
 public:
  // The listener holds a bare this, while the input backend is shared with the keyboard adapter
  // and the queues and may outlive this object. The destructor therefore has to take the listener
  // out again.
  explicit DeviceAdapter(std::shared_ptr<InputBackend> input) : input_(std::move(input)) {
    // Buttons the injector let go of all at once (a display gone, the injector stopped) are held by nobody here
    // either, or another controller's press would be refused until the first one's release.
    input_->SetMouseButtonsReleasedListener([this](uint32_t up) {
      std::lock_guard lock(input_lock);
      for (int button = 0; button < 3; ++button) {
        // Bit n of the mask stands for button n: a mask of 5 clears the holders of buttons 0 and 2
        // and leaves button 1 with its holder.
        if (up & (1u << button)) button_holders[button].clear();
      }
    });
  }
  ~DeviceAdapter() override {
    // Detach runs while the listener is still set, so buttons let go by the input shutdown still
    // clear their holders. Only afterwards is the listener removed.
    Detach();
    input_->SetMouseButtonsReleasedListener(nullptr);
  }

  // Makes the capture backend once; a further call only replaces the runtime pointer. After Detach
  // it does nothing, because detached_ is never set back to false.
  void Attach(SessionDeviceRuntime& runtime) override {
    std::unique_lock lock(capture_lock_);
    if (!detached_) runtime_ = &runtime;
    if (!capture_ && !detached_) {
      // The second argument points at the interactions inside the input backend but shares
      // ownership of the whole backend, so holding it keeps the backend alive as well.
      capture_ = MakeX11CaptureBackend(runtime, std::shared_ptr<InteractionDevices>(input_, &input_->interactions()));
    }
  }

  // The exclusive lock waits for calls still using capture_ under the shared lock, and later ones
  // find it null and return their fallback values. The input shutdown runs on every call,
  // including the destructor's after an explicit Detach, so it has to tolerate repetition.
  void Detach() override {
    std::unique_ptr<CaptureBackend> capture;
    {
      std::unique_lock lock(capture_lock_);
      detached_ = true;
      runtime_ = nullptr;
      capture = std::move(capture_);
    }
    // Outside the lock: the shutdown waits for the input queue, whose worker may be switching displays.
    if (capture) capture->Shutdown();
    input_->Shutdown();
  }

  void ReleaseAll() override {
    std::unique_lock lock(capture_lock_);
    if (capture_) capture_->Shutdown();
  }

  // The capture backend holds the capturer factories, the input backend the
  // injectors: both go, as on Detach.
  void DestroyFactories() override { Detach(); }

  void UpdateInteractions() override {
    std::shared_lock lock(capture_lock_);
    if (!capture_) return;
    capture_->UpdateInteractions();
    // Runs after the refresh so that the input side gets the new display list. It asks capture_
    // directly, since this class's own Displays() would lock capture_lock_ a second time on the
    // same thread, which a shared_mutex does not allow.
    input_->UpdateDisplays(capture_->Displays());
  }

  int EnsureScreenCapturer() override {
    std::shared_lock lock(capture_lock_);
    if (!capture_) return -1;
    const int result = capture_->EnsureScreenCapturer();
    // The display list is passed on whatever the result was; the caller learns of a failure only
    // from the return value.
    input_->UpdateDisplays(capture_->Displays());
    return result;
  }

  std::vector<uint32_t> GetDisplays() override {
    std::vector<uint32_t> ids;
    // Before Attach and after Detach the list is empty, so callers get no ids instead of an error.
    for (const WiredDisplay& d : Displays()) ids.push_back(d.display_id);
    return ids;
  }

  std::vector<HostDisplay> GetHostDisplayList() override {
    std::vector<HostDisplay> out;
    for (const WiredDisplay& d : Displays()) out.push_back({d.name, d.left, d.top, d.right, d.bottom});
    return out;
  }

  InputOutcome InjectMouse(const std::string& peer, const RemoteAction& action, int32_t display,
                           uint64_t modifier_flags) override {
    // Only the low 32 bits of the modifier flags reach the injector. No capture_lock_ is needed,
    // as input_ is set at construction and never replaced.
    return OutcomeFromWired(input_->ApplyMouse(peer, ToWired(action), display, static_cast<uint32_t>(modifier_flags)));
  }

  InputOutcome InjectTouch(const std::string& peer, const RemoteAction& action, int32_t display) override {
    return OutcomeFromWired(input_->ApplyTouch(peer, ToWired(action), display));
  }

  int SwitchDisplay(int32_t index) override {
    std::shared_lock lock(capture_lock_);
    return capture_ ? capture_->SwitchDisplay(index) : -1;
  }

  InputOutcome ResetToInitialDisplay() override {
    std::shared_lock lock(capture_lock_);
    return capture_ ? OutcomeFromWired(capture_->ResetToInitialDisplay()) : InputOutcome::Ignored;
  }

  bool CancelTouches(const std::string& peer) override { return input_->CancelTouch(peer); }

  bool ReleaseMouseButtons(const std::string& peer, uint32_t mask) override {
    runtime::SessionDeviceManager::ReleaseMouseButtons(peer, mask);
    // An empty peer ends with the base class's handling and counts as success; the input backend
    // is asked only for a named peer.
    return peer.empty() || input_->ReleaseButtons(peer, mask);
  }

  bool CanTypeText() override { return input_->CanTypeText(); }

  void SetLocalKeySink(std::function<void(RemoteAction&)> sink) override {
    // An empty sink is passed on as null. Wrapped in the lambda below it would look like a valid
    // sink and throw at the first key.
    if (!sink) {
      input_->SetLocalKeySink(nullptr);
      return;
    }
    input_->SetLocalKeySink([sink = std::move(sink)](const WiredAction& action) {
      // The sink takes a reference it may change, so it gets a converted local; its changes do not
      // reach the backend's action.
      RemoteAction converted = FromWired(action);
      sink(converted);
    });
  }
  void SetKeyboardCaptureTarget(std::function<bool()> predicate) override {
    input_->SetKeyboardCaptureTarget(std::move(predicate));
  }
  void SetKeyboardTextInput(bool enabled) override { input_->SetKeyboardTextInput(enabled); }
  void StopKeyboardCapturer() override {
    InteractionDevices& keys = input_->interactions();
    // Without native capture there is nothing to stop, and keys held through the toolkit path are
    // left for ReleaseLocalKeys.
    if (!keys.native_keyboard_capture().load()) return;
    keys.ReleaseAllLocalKeys();
    keys.StopKeyboardCapturer();
  }
  bool KeyboardHookCapturing() override {
    InteractionDevices& keys = input_->interactions();
    // True only if native capture is on, the fallback is not in use and the hook is in place; any
    // one of these failing gives false.
    return keys.native_keyboard_capture().load() && !keys.slint_keyboard_fallback().load() && keys.KeyboardHooked();
  }
  // While the privacy screen blocks this machine's input its captured keys
  // go nowhere; the next start of the capture clears them.
  void DrainCapturedKeyboardInput() override {
    // LocalInputBlocked is false without an attached runtime, so draining goes on then. Its lock
    // is already released when the drain starts.
    if (!LocalInputBlocked()) input_->interactions().DrainCapturedKeyboardInput();
  }
  void SendToolkitKey(int32_t virtual_key, bool pressed, bool shift_held) override {
    input_->SendToolkitKey(virtual_key, pressed, shift_held);
  }
  void SyncShiftState(bool shift_held) override { input_->SyncShiftState(shift_held); }
  bool IsKeyDown(int32_t virtual_key) override { return input_->IsKeyDown(virtual_key); }
  // Stopping the capture may have released them already; no second
  // heartbeat then.
  void ReleaseLocalKeys() override {
    InteractionDevices& keys = input_->interactions();
    if (keys.HasPressedLocalKeys()) keys.ReleaseAllLocalKeys();
  }
  void SendKeyboardHeartbeat() override { input_->interactions().SendKeyboardHeartbeat(); }
  bool TakeKeyboardEscapeRequested() override { return input_->TakeKeyboardEscapeRequested(); }
  int32_t TakeFullscreenShortcutRequests() override { return input_->TakeFullscreenShortcutRequests(); }

  void StartSpeakerCapture() override {
    std::shared_lock lock(capture_lock_);
    if (capture_) capture_->StartSpeakerCapture();
  }

  void StopSpeakerCapture() override {
    std::shared_lock lock(capture_lock_);
    if (capture_) capture_->StopSpeakerCapture();
  }

  bool TakeMuteFailureNotice() override {
    std::shared_lock lock(capture_lock_);
    return capture_ && capture_->TakeMuteFailureNotice();
  }

  void SetAutoVirtualDisplay(bool enabled) override {
    std::shared_lock lock(capture_lock_);
    if (capture_) capture_->SetAutoVirtualDisplay(enabled);
  }

  bool NativeTouch() override {
    std::shared_lock lock(capture_lock_);
    return capture_ && capture_->TouchAvailable();
  }
  bool NativePen() override {
    std::shared_lock lock(capture_lock_);
    return capture_ && capture_->PenAvailable();
  }

  // On a media library thread. Without SDL's audio there is nothing to play
  // on, and no device to retry opening every second.
  void PushAudio(const std::string& remote_id, const char* data, size_t size) override {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) return;
    audio_.PushAudio(remote_id, reinterpret_cast<const uint8_t*>(data), size);
  }

  void RemoveAudioStream(const std::string& remote_id) override { audio_.RemoveAudioStream(remote_id); }

  void CloseAudio() override { audio_.CloseAudioOutput(); }

 private:
  // Returns a copy, so callers walk the list without holding the lock.
  std::vector<WiredDisplay> Displays() {
    std::shared_lock lock(capture_lock_);
    return capture_ ? capture_->Displays() : std::vector<WiredDisplay>{};
  }
  bool LocalInputBlocked() {
    std::shared_lock lock(capture_lock_);
    // The runtime is called under the shared lock, so Detach cannot clear the pointer and return
    // while the call is still running.
    return runtime_ && runtime_->LocalInputBlocked();
  }

  const std::shared_ptr<InputBackend> input_;
  // Shared while a call uses capture_ or runtime_, exclusive while they are set, taken away or
  // shut down through ReleaseAll.
  std::shared_mutex capture_lock_;
  std::unique_ptr<CaptureBackend> capture_;  // guarded by capture_lock_
  bool detached_ = false;                    // guarded by capture_lock_
  SessionDeviceRuntime* runtime_ = nullptr;  // guarded by capture_lock_; set while attached
  // Not touched by Detach: playback ends through RemoveAudioStream, CloseAudio or the end of this
  // adapter.
  PeerAudioOutput audio_;
};

// Keeps no key state itself. It works on the same input backend as DeviceAdapter, so once that
// adapter detaches, these calls reach a backend that has been shut down.
class KeyboardAdapter : public runtime::KeyboardController {
 public:
  explicit KeyboardAdapter(std::shared_ptr<InputBackend> input) : input_(std::move(input)) {}
  InputOutcome HandleRemoteKey(const std::string& peer, const RemoteAction& action) override {
    return OutcomeFromWired(input_->ApplyKey(peer, ToWired(action)));
  }
  InputOutcome HandleKeyboardState(const std::string& peer, const RemoteAction& action) override {
    return OutcomeFromWired(input_->ApplyKeyboardState(peer, ToWired(action)));
  }
  InputOutcome HandleRemoteText(const std::string& peer, const std::string& text) override {
    return OutcomeFromWired(input_->ApplyText(peer, text));
  }
  uint64_t ModifierFlags(const std::string& peer) override { return input_->ModifierFlags(peer); }
  bool ReleaseRemotePressedKeys(const std::string& peer, const std::string& reason) override {
    return input_->ReleaseKeys(peer, reason);
  }
  void ReleaseAllRemotePressedKeys(const std::string& reason) override { input_->ReleaseAllKeys(reason); }

 private:
  const std::shared_ptr<InputBackend> input_;
};

// Input crosses this class twice: Enqueue turns it into the wired form, and the queue's apply
// callback turns it back before the runtime sees it. What either conversion leaves out is missing
// when the action is applied.
class InputQueueAdapter : public runtime::RemoteInputQueue {
 public:
  InputQueueAdapter(runtime::RemoteInputCallbacks callbacks, std::shared_ptr<InputBackend> input)
      : callbacks_(std::move(callbacks)), input_(std::move(input)) {
    WiredQueueCallbacks wired;
    wired.apply = [this](const std::string& peer, const WiredAction& action) {
      // A missing apply reports Ignored, since nothing was done with the input. A missing reset or
      // release_buttons reports Applied instead, as there is nothing left to undo.
      return callbacks_.apply ? OutcomeToWired(callbacks_.apply(peer, FromWired(action))) : WiredOutcome::Ignored;
    };
    wired.reset = [this](const std::string& peer) {
      return callbacks_.reset ? OutcomeToWired(callbacks_.reset(peer)) : WiredOutcome::Applied;
    };
    wired.result = [this](const std::string& peer, int64_t queue_ms, int64_t execution_ms, WiredOutcome outcome) {
      if (callbacks_.result) callbacks_.result(peer, queue_ms, execution_ms, OutcomeFromWired(outcome));
    };
    wired.idle = [this] { return callbacks_.idle ? OutcomeToWired(callbacks_.idle()) : WiredOutcome::Ignored; };
    wired.release_buttons = [this](const std::string& peer, uint32_t mask) {
      return callbacks_.release_buttons ? OutcomeToWired(callbacks_.release_buttons(peer, mask)) : WiredOutcome::Applied;
    };
    // The callbacks read only callbacks_, already set by the initializer list, so the queue may
    // call them as soon as it exists.
    queue_ = MakeWiredInputQueue(std::move(wired));
    // The mouse injector stays while this queue still works.
    if (input_) input_->AttachInputQueue(queue_.get());
  }
  ~InputQueueAdapter() override {
    // The queue stops before the backend forgets it, and both happen before queue_ is destroyed.
    // The backend was given a plain pointer, which would otherwise dangle.
    Stop();
    if (input_) input_->AttachInputQueue(nullptr);
  }

  int Enqueue(const std::string& peer, const RemoteAction& action) override {
    // Returns 0 for queued input and 2 for a peer that was not activated.
    return queue_->Enqueue(peer, ToWired(action));
  }
  int Enqueue(const std::string& peer, const RemoteAction& action, runtime::InputCompletion done) override {
    // An empty completion takes the plain overload; inside the lambda below it would pass for a
    // real one and fail when called. If the queue refuses the action, done is never called.
    if (!done) return Enqueue(peer, action);
    return queue_->Enqueue(peer, ToWired(action),
                           [done = std::move(done)](WiredOutcome outcome) { done(OutcomeFromWired(outcome)); });
  }
  void ActivatePeer(const std::string& peer) override { queue_->RegisterPeer(peer); }
  void DropPeer(const std::string& peer) override { queue_->DropPeer(peer); }
  void Stop() override { queue_->Shutdown(); }

 private:
  const runtime::RemoteInputCallbacks callbacks_;
  const std::shared_ptr<InputBackend> input_;  // null without host devices
  std::unique_ptr<WiredInputQueue> queue_;
};

class DisplaySizeAdapter : public runtime::RemoteDisplaySizeStore {
 public:
  explicit DisplaySizeAdapter(std::unique_ptr<DisplaySizeBackend> store) : store_(std::move(store)) {}
  std::vector<RemoteDisplayResolution> Lookup(const std::string& device_key) override {
    std::vector<RemoteDisplayResolution> out;
    for (const WiredDisplaySize& s : store_->Lookup(device_key)) {
      // Filled by position, here and in Save, so both structs' field orders matter. An entry
      // without a pixel size, such as 1280 by 720 with 0, 0 and false, is told apart by the last
      // flag and not by the zeros.
      out.push_back({s.display_key, s.width, s.height, s.pixel_width, s.pixel_height, s.has_pixel_size});
    }
    return out;
  }
  bool Save(const std::string& device_key, const RemoteDisplayResolution& entry) override {
    return store_->Save(device_key, {entry.display_key, entry.width, entry.height, entry.pixel_width,
                                     entry.pixel_height, entry.has_pixel_size});
  }

 private:
  const std::unique_ptr<DisplaySizeBackend> store_;
};

// The host's cursor as the X server of $DISPLAY shows it.
class X11LocalCursor : public runtime::LocalCursorSource {
 public:
  bool QueryLocalCursor(const std::vector<HostDisplay>& displays, int32_t current_display,
                        CursorStatePayload& reading, std::shared_ptr<const CursorImage>* image) override {
    // The privacy state is asked anew for every reading, so a change shows in the next sample.
    return sampler_.SampleLocalCursor(displays, current_display, reading, image, IsPrivacyCursorActive());
  }

 private:
  X11CursorSampler sampler_;
};

}  // namespace
}  // namespace runtime_wiring

// Without host_devices the devices, keyboard, privacy, display modes and local cursor stay null,
// so users of the result must check them. The other services are set up either way.
RuntimeServices MakeRuntimeServices(const RuntimeWiringOptions& options) {
  using namespace runtime_wiring;
  RuntimeServices services;
  std::shared_ptr<InputBackend> input;
  if (options.host_devices) {
    input = MakeX11InputBackend(options.input_ticks);
    // One backend goes to both adapters and to every queue made below, so keys, buttons and
    // shutdown act on the same state.
    services.devices = std::make_unique<DeviceAdapter>(input);
    services.keyboard = std::make_unique<KeyboardAdapter>(input);
    services.privacy = MakeRuntimePrivacy();
    // Null without an X server: the catalogue is then empty.
    services.display_modes = RandrDisplayModes::Open();
    services.local_cursor = std::make_unique<X11LocalCursor>();
  }
  // Captures the shared pointer by value, so the backend lives as long as this factory or a queue
  // made by it. With a null input the queue still works, through the callbacks alone.
  services.input_queue = [input](runtime::RemoteInputCallbacks callbacks) {
    return std::unique_ptr<runtime::RemoteInputQueue>(std::make_unique<InputQueueAdapter>(std::move(callbacks), input));
  };
  services.display_sizes = std::make_unique<DisplaySizeAdapter>(MakeDisplaySizeBackend(options.cache_directory));
  services.trust = MakeDeviceTrustGate();
  services.clipboard = MakeClipboardSync();
  // Has no manager yet; that appears once a GuiRuntime takes these services.
  services.file_transfers = std::make_unique<FileTransferBackend>();
  services.desktop_automation = MakeDesktopAutomation();
  services.screen_lock = MakeScreenLock();
  // SDL's default recording device, and the playback side of "Brennvale Microphone".
  services.microphone_recorder = [] { return std::make_unique<LocalMicrophoneRecorder>(); };
  services.virtual_microphone = [] { return std::make_unique<VirtualMicrophone>(); };
  services.recent_store = MakeRuntimeRecentStore(options.recent_store);
  if (options.settings_config) {
    std::unique_ptr<RuntimeSettings> settings = MakeRuntimeSettings(options.settings_config, options.cache_directory);
    // A store given in the options wins. The fallback must be fetched before the next line, which
    // moves settings away and leaves the local pointer null.
    if (!services.recent_store) services.recent_store = settings->DeferredRecentStore();
    services.settings = std::move(settings);
  }
  services.host_name = options.host_name;
  services.lan_service = MakeLanServiceFactory();
  return services;
}

}  // namespace brennvale
