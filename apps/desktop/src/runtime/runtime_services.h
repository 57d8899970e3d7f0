#pragma once

// What the session runtime uses of the subsystems around it, each the least
// interface its callers need. The runtime owns one of each; the ones not
// given to it are inert (they refuse or report nothing). The production
// adapters are made by runtime_wiring/ (MakeRuntimeServices); recording
// stand-ins for tests live in runtime/testing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_modes/display_modes.h"
#include "privacy/privacy_screen_text.h"
#include "remote_action/remote_action.h"
#include "runtime/lan_service.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale::clipboard {
class ClipboardController;
}  // namespace brennvale::clipboard

namespace brennvale {

class ControllerSession;
class GuiRuntime;
class PeerEventHandler;
class SessionDeviceRuntime;
class PrivacyController;
struct CursorImage;

// The seams live in a namespace of their own: the subsystems behind them
// have classes of the same names, which must stay distinct types.
namespace runtime {

// The result of applying one piece of remote input.
enum class InputOutcome : int32_t { Applied = 0, Ignored = 1, Failed = 2 };
const char* InputOutcomeText(InputOutcome outcome);

// Host-side devices: displays, capture, input injection and the playback of
// received sound.
class SessionDeviceManager {
 public:
  virtual ~SessionDeviceManager() = default;
  // The runtime hands itself over once it is built, and takes itself back
  // before it goes; nothing calls into the runtime after Detach.
  virtual void Attach(SessionDeviceRuntime& runtime) {}
  virtual void Detach() {}
  // The tick's reconciliation of capture with the active controllers.
  virtual void UpdateInteractions() {}
  virtual int EnsureScreenCapturer() { return -1; }
  // System display IDs in capture order.
  virtual std::vector<uint32_t> GetDisplays() { return {}; }
  virtual std::vector<HostDisplay> GetHostDisplayList() { return {}; }
  // Called with input_lock held. Ignored when the device took no action (it
  // knows another controller holds the button, or nobody does).
  virtual InputOutcome InjectMouse(const std::string& peer, const RemoteAction& action, int32_t display,
                                   uint64_t modifier_flags) {
    return InputOutcome::Failed;
  }
  virtual InputOutcome InjectTouch(const std::string& peer, const RemoteAction& action, int32_t display) {
    return InputOutcome::Failed;
  }
  virtual int SwitchDisplay(int32_t index) { return -1; }
  virtual InputOutcome ResetToInitialDisplay() { return InputOutcome::Ignored; }
  virtual bool CancelTouches(const std::string& peer) { return true; }
  // Takes input_lock itself.
  virtual bool ReleaseMouseButtons(const std::string& peer, uint32_t mask);
  virtual void StartSpeakerCapture() {}
  virtual void StopSpeakerCapture() {}
  // True once after system-sound capture gave up while local sound was to
  // be muted (the sound may still play here), so the user can be told.
  virtual bool TakeMuteFailureNotice() { return false; }
  // The virtual display for a host without a monitor, switched at once.
  virtual void SetAutoVirtualDisplay(bool enabled) {}
  virtual void PushAudio(const std::string& remote_id, const char* data, size_t size) {}
  virtual void RemoveAudioStream(const std::string& remote_id) {}
  virtual bool CanTypeText() { return false; }
  virtual bool NativeTouch() { return false; }
  virtual bool NativePen() { return false; }
  virtual bool PointerMode() { return false; }
  // Separate display windows, as the host information announces them.
  virtual bool SupportsDisplayWindows() { return true; }
  // The next interaction update re-evaluates capture and controllers.
  virtual void RequestInteractionUpdate() {}
  // This side's native keyboard capture for the stream window holding the
  // keyboard (without one: none, and the toolkit's key events serve). The
  // sink sends the captured keys, text and heartbeats to the focused host.
  virtual void SetLocalKeySink(std::function<void(RemoteAction&)> sink) {}
  // Keys are for the target while the predicate (asked on the capture's
  // thread) answers true.
  virtual void SetKeyboardCaptureTarget(std::function<bool()> predicate) {}
  // The capture composes typed characters into text (dead keys, compose)
  // while this is on; else it reports the keys alone.
  virtual void SetKeyboardTextInput(bool enabled) {}
  // Releases on the host what the capture pressed there, then stops it.
  virtual void StopKeyboardCapturer() {}
  // The native capture has the keys (not the toolkit's fallback).
  virtual bool KeyboardHookCapturing() { return false; }
  virtual void DrainCapturedKeyboardInput() {}
  // The toolkit's key events (no native capture) go through the same
  // keyboard controller as the captured ones, so its heartbeat lists every
  // key they hold. A key pressed with Shift held gets the remote Shift it
  // needs.
  virtual void SendToolkitKey(int32_t virtual_key, bool pressed, bool shift_held) {}
  // Presses or releases the remote Shift to match the local one.
  virtual void SyncShiftState(bool shift_held) {}
  // Whether this side holds the key down on the host.
  virtual bool IsKeyDown(int32_t virtual_key) { return false; }
  // Releases on the host every key this side holds there.
  virtual void ReleaseLocalKeys() {}
  // The held-keys heartbeat, at most every half second, for a window that
  // holds keys outside the stream window's own keyboard tick.
  virtual void SendKeyboardHeartbeat() {}
  virtual bool TakeKeyboardEscapeRequested() { return false; }
  // The full-screen shortcuts the capture took since the last call.
  virtual int32_t TakeFullscreenShortcutRequests() { return 0; }
  // The application's last steps, in this order; each may run again.
  // Stops every capturer, the power assertions, the system-sound capture and
  // the virtual display.
  virtual void ReleaseAll() {}
  // No capturer or injector is made afterwards.
  virtual void DestroyFactories() {}
  // Ends the playback of received sound and closes its device.
  virtual void CloseAudio() {}

  // Serialises injection; guards the peer keys holding each mouse button
  // (left, right, middle), empty when nobody holds it.
  std::mutex input_lock;
  std::string button_holders[3] GUARDED_BY(input_lock);
};

class KeyboardController {
 public:
  virtual ~KeyboardController() = default;
  virtual InputOutcome HandleRemoteKey(const std::string& peer, const RemoteAction& action) {
    return InputOutcome::Failed;
  }
  virtual InputOutcome HandleKeyboardState(const std::string& peer, const RemoteAction& action) {
    return InputOutcome::Failed;
  }
  virtual InputOutcome HandleRemoteText(const std::string& peer, const std::string& text) {
    return InputOutcome::Failed;
  }
  virtual uint64_t ModifierFlags(const std::string& peer) { return 0; }
  virtual bool ReleaseRemotePressedKeys(const std::string& peer, const std::string& reason) { return true; }
  // The same for every peer still holding a key.
  virtual void ReleaseAllRemotePressedKeys(const std::string& reason) {}
};

// The five callbacks through which the input queue's worker applies input.
struct RemoteInputCallbacks {
  std::function<InputOutcome(const std::string& peer, const RemoteAction& action)> apply;
  std::function<InputOutcome(const std::string& peer)> reset;
  std::function<void(const std::string& peer, int64_t queue_ms, int64_t execution_ms, InputOutcome outcome)> result;
  std::function<InputOutcome()> idle;
  std::function<InputOutcome(const std::string& peer, uint32_t mask)> release_buttons;
};

// Called once on the input worker after a queued action was applied.
using InputCompletion = std::function<void(InputOutcome outcome)>;

class RemoteInputQueue {
 public:
  virtual ~RemoteInputQueue() = default;
  // 0 queued, 1 merged, 2 refused, 3 the peer had too much pointer motion
  // queued (the motion is skipped; nothing else is dropped or released).
  virtual int Enqueue(const std::string& peer, const RemoteAction& action) = 0;
  // The same, never merged; the completion of an action that is refused or
  // discarded unprocessed is destroyed without being called. A queue that
  // cannot report completions refuses.
  virtual int Enqueue(const std::string& peer, const RemoteAction& action, InputCompletion done) { return 2; }
  virtual void ActivatePeer(const std::string& peer) = 0;
  virtual void DropPeer(const std::string& peer) = 0;
  // Runs once; no callback runs after it returned.
  virtual void Stop() = 0;
};
using RemoteInputQueueFactory = std::function<std::unique_ptr<RemoteInputQueue>(RemoteInputCallbacks)>;

class DeviceKey;

// A device of the trusted-device store: its key (64 lower-case hexadecimal
// digits), name and device ID.
struct TrustedDeviceInfo {
  std::string public_key;
  std::string name;
  std::string device_id;
  bool operator==(const TrustedDeviceInfo&) const = default;
};

// The controller trust gate and the device-trust messages.
class ControllerTrust {
 public:
  virtual ~ControllerTrust() = default;
  // Called once by the runtime that owns it, before any peer exists.
  virtual void Attach(GuiRuntime& runtime) {}
  // Opens the trusted-device store; a failure is logged and leaves none.
  virtual void InitializeTrustedDevices(const std::filesystem::path& folder,
                                        const std::filesystem::path& cache_directory) {}
  // The device key the signalling login is proven with; null without a store.
  virtual const DeviceKey* DeviceLoginKey() const { return nullptr; }
  // Challenges, admissions, rejections and their deadlines; main thread.
  virtual void Tick() {}
  // Whether the controller is admitted now; a refused one is admitted later
  // by dispatching status 1 again.
  virtual bool BeginControllerTrust(const std::string& peer, const PeerEventHandler* handler) = 0;
  virtual void ForgetControllerTrust(const std::string& peer, const PeerEventHandler* handler) = 0;
  virtual void ForgetHandler(const PeerEventHandler* handler) = 0;
  virtual bool PassesTrustedDevicesOnly(const std::string& peer) = 0;
  // A controller is held back by its trust record: not admitted yet, or
  // refused and not yet gone.
  virtual bool HasPendingRecords() { return false; }
  // True when the "control_data" frame was a device-trust message it consumed.
  virtual bool HandleTrustMessage(const std::string& peer, const PeerEventHandler* handler, const char* data,
                                  size_t size) = 0;
  // The unlock exchange of the outgoing session to `remote_id`, from its
  // stream window: the typed password (kept for the result with `keep`),
  // or the exchange given up. Main thread.
  virtual void SubmitUnlock(const std::string& remote_id, std::shared_ptr<std::string>& password, bool keep) {}
  virtual void CancelUnlock(const std::string& remote_id) {}
  // The connection left "connected": the exchange goes back to idle, so
  // the host's next challenge and offer start it afresh. Any thread.
  virtual void ResetUnlock(const std::string& remote_id) {}
  // The session's side of that exchange, which its stream window's prompt
  // reads; null without one.
  virtual std::shared_ptr<ControllerSession> UnlockSession(const std::string& remote_id) { return nullptr; }

  // The trusted-devices panel; main thread. Without a store every list is
  // empty and every change fails.
  virtual bool HasTrustStore() const { return false; }
  virtual std::vector<TrustedDeviceInfo> TrustedDeviceList() const { return {}; }
  virtual bool IsTrustedKey(const std::string& public_key) const { return false; }
  // SHA-256 of this installation's key, 64 lower-case hexadecimal digits.
  virtual std::string LocalFingerprint() const { return {}; }
  // This installation's pairing text; throws a standard exception when it
  // cannot be built (a name or ID longer than 128 bytes, a control character).
  virtual std::string PairingCode(const std::string& device_id, const std::string& name) const {
    throw std::runtime_error("No trusted-device store");
  }
  // The identity a connected controller proved; none before its proof.
  virtual std::optional<TrustedDeviceInfo> VerifiedController(const std::string& peer) { return std::nullopt; }
  virtual bool AddTrustedDevice(const TrustedDeviceInfo& device) { return false; }
  virtual bool TrustConnectedController(const std::string& peer, const std::string& public_key) { return false; }
  virtual bool RemoveTrustedDevice(const std::string& public_key) { return false; }
};

// The stored device identity of the credential cache.
class SettingsManager {
 public:
  virtual ~SettingsManager() = default;
  // At start-up: reads the cache, moves an older recent history into the
  // current server's and opens that history. False when the history could
  // not be upgraded; the program then does not start.
  virtual bool Initialize() { return true; }
  // The self-hosted identity ("ID@password"), or nothing without a cache.
  virtual std::optional<std::string> LoadSelfHostedIdentity() { return std::nullopt; }
  // The identity for the built-in service ("ID@password" or a bare ID).
  virtual std::string CloudCredential() { return {}; }
  // The staged credential ("ID@password") of an unresolved password change
  // on that server, with its request id; empty when none is staged there.
  virtual std::string PendingPasswordChange(bool self_hosted, const std::string& host, int32_t port,
                                            std::string* request_id = nullptr) {
    return {};
  }
  // Stages a change before it is sent; false when it cannot be kept.
  virtual bool StagePendingPasswordChange(const std::string& credential, bool self_hosted, const std::string& host,
                                          int32_t port, const std::string& request_id) {
    return false;
  }
  // Makes the staged credential the stored identity; false when the store
  // could not be written (the previous state stays).
  virtual bool PromotePendingPassword() { return false; }
  // Drops the staged change; true also when none was staged.
  virtual bool ClearPendingPassword() { return false; }
  virtual void PersistSelfHostedIdentity(const std::string& identity) {}
  virtual bool Save(const std::string& cloud_credential) { return false; }
  // True once after the store found no credential store to keep the
  // identity in: it is then kept for this run only.
  virtual bool TakeKeptForThisRunNotice() { return false; }
  // Opens the history of the signalling server in use; true when that is
  // another history than before.
  virtual bool InitializeHistory() { return false; }
  // The folder of that history (its "larvion.json" workspace); empty
  // without one.
  virtual std::filesystem::path HistoryDirectory() { return {}; }
  virtual void ApplyPreviewPreference() {}
  // The recent connections' display names: the user's alias of a record,
  // else the default text the store forms for it.
  virtual std::string AliasFor(const std::string& remote_id, const std::string& host_name,
                               const std::string& controller_id, const std::string& lan_address, int32_t lan_port) {
    return remote_id;
  }
  // Stores or, with an empty alias, removes a device's alias; false when the
  // alias file could not be written.
  virtual bool SetAlias(const std::string& remote_id, const std::string& alias) { return false; }
};

class RemoteDisplaySizeStore {
 public:
  virtual ~RemoteDisplaySizeStore() = default;
  virtual std::vector<RemoteDisplayResolution> Lookup(const std::string& device_key) { return {}; }
  virtual bool Save(const std::string& device_key, const RemoteDisplayResolution& entry) { return false; }
};

// A record of the recent-connection store as the runtime lists and writes
// it. An incoming record (a controller of this host) has the controller key
// as remote_id and the controller's history key as controller_id.
struct RecentRecord {
  std::string remote_id;
  std::string host_name;
  std::string address;  // LAN connections only
  int32_t port = 52888;
  int32_t platform = 0;
  std::string controller_id;
  bool is_lan = false;
  int64_t connected_at = 0;  // seconds since the epoch
  std::string spki_sha256;   // LAN connections: the host key it was last made under
  std::string preview_path;  // the stored preview; empty without one
  bool remember = false;     // a password is remembered for it
};

// A stored preview decoded at the size asked for, as 32-bit RGBA pixels.
struct PreviewPixels {
  std::vector<uint8_t> rgba;
  int32_t width = 0;
  int32_t height = 0;
};

// The password kept for a recent LAN connection, with the host identity it
// may be given to.
struct RememberedLanPassword {
  std::string password;
  std::string fingerprint;
};

// The endpoint of an outgoing LAN connection as its record keeps it.
struct RecentLanEndpoint {
  std::string address;
  int32_t port = 52888;
  std::string spki_sha256;  // the host identity the LAN channel reports
};

// The recent-connection and preview store.
class Thumbnail {
 public:
  virtual ~Thumbnail() = default;
  virtual int64_t HistoryGeneration(const std::string& key) { return 0; }
  virtual int64_t NextHistoryGeneration(const std::string& key) { return 0; }
  virtual int64_t SecondHistoryGeneration(const std::string& key) { return 0; }
  // The key's next generation when it is still `generation`, else
  // `generation` as it was: saves holding an older value are then dropped.
  virtual int64_t AdvanceHistoryGenerationIfCurrent(const std::string& key, int64_t generation) { return generation; }
  // The history key of a signalling peer's user ID, and the record key of an
  // incoming controller; empty when the store remembers no such peer.
  virtual std::string PeerHistoryKey(const std::string& user_id) { return {}; }
  virtual std::string ControllerHistoryKey(const std::string& history_key, bool is_lan) { return {}; }
  // The password kept for a device ID; empty when none is.
  virtual std::string RememberedPassword(const std::string& key) { return {}; }
  // The password kept for a LAN record, only while the record was made to
  // the host identity given; empty otherwise.
  virtual std::string RememberedLanPassword(const std::string& key, const std::string& fingerprint) { return {}; }
  // The key of the record of an outgoing LAN connection to the endpoint;
  // empty when the store keeps none.
  virtual std::string LanRecordKey(const std::string& address, int32_t port) { return {}; }
  // The credential account of the saved unlock passwords of a record key.
  virtual std::string UnlockHistoryAccount(const std::string& key) { return {}; }
  // The credential account of the remembered connection password of a
  // device ID; empty when the store keeps none.
  virtual std::string ConnectionAccount(const std::string& key) { return {}; }
  // Keeps a password for the record of a device ID or LAN endpoint: 0 when
  // kept, 1 when the record names a host whose identity was never confirmed,
  // 2 when it cannot be kept.
  virtual int RememberPassword(const std::string& key, const std::string& password) { return 2; }
  // 0 when written, not needed or no longer wanted.
  virtual int WriteIncomingRecord(const RecentRecord& record, int64_t generation) { return -1; }
  // The records, newest first; false when some could not be read.
  virtual bool LoadRecords(std::vector<RecentRecord>& records) {
    records.clear();
    return false;
  }
  // Removes a connection's record, preview and remembered passwords: 0 when
  // it is gone or its removal is recorded for a retry, -1 on failure.
  virtual int DeleteThumbnail(const std::string& key) { return -1; }
  // The record's preview at width x height; false without one.
  virtual bool LoadPreview(const std::string& preview_path, int32_t width, int32_t height, PreviewPixels* out) {
    return false;
  }
  // 0 on success.
  virtual int SaveThumbnail(const std::vector<uint8_t>* image, int32_t width, int32_t height, const std::string& key,
                            const std::string& host_name, const std::string& password, int32_t platform,
                            int64_t generation, int64_t second_generation) {
    return -1;
  }
  // The same for a LAN connection, whose key is its endpoint's.
  virtual int SaveLanThumbnail(const std::vector<uint8_t>* image, int32_t width, int32_t height,
                               const std::string& key, const std::string& host_name, const std::string& password,
                               int32_t platform, const RecentLanEndpoint& lan, int64_t generation,
                               int64_t second_generation) {
    return -1;
  }
};

// One accessibility-based desktop automation step, on the main thread.
class DesktopAutomationHandler {
 public:
  virtual ~DesktopAutomationHandler() = default;
  // The step's result; a failure throws a standard exception whose message
  // is an upper-case error code.
  virtual nlohmann::json Handle(const std::string& peer, const nlohmann::json& arguments);
};

// The lock of the host's user session.
class ScreenLock {
 public:
  virtual ~ScreenLock() = default;
  // 2 locked, 1 unlocked, 0 unknown.
  virtual int IsScreenLocked() { return 0; }
  virtual bool LockScreen() { return false; }
};

class ClipboardController {
 public:
  virtual ~ClipboardController() = default;
  // Called once by the runtime that owns it, before any peer exists.
  virtual void Attach(GuiRuntime& runtime) {}
  // The local poll and the hand-over of received text; main thread.
  virtual void Tick() {}
  virtual void ReceiveNativeText(const char* data, size_t size, const std::string& peer, PeerEventHandler* handler) {}
  virtual void ReceiveFileFrame(const char* data, size_t size, const std::string& peer, PeerEventHandler* handler) {}
  virtual void ReceiveWebFrame(const char* data, size_t size, const std::string& peer, PeerEventHandler* handler) {}
  virtual void SetPeerFileSupport(const std::string& peer, PeerEventHandler* handler, bool supported) {}
  virtual void ForgetPeer(const std::string& peer) {}
  // The per-device switch; enabling also offers the current clipboard.
  virtual void SetDeviceEnabled(const std::string& device_key, bool enabled) {}
  // Ends the file exchange with a peer: what it offered and its transfer.
  virtual void DropPeerFiles(const std::string& peer) {}
  // Puts text on the local clipboard; main thread. Without `share` the text
  // is not offered to peers; `secret` asks clipboard histories not to keep
  // it. False when the clipboard refused it.
  virtual bool SetLocalText(const std::string& text, bool share, bool secret) { return false; }
  // A window that took the keyboard gets the clipboard now rather than at
  // the next poll; main thread.
  virtual void OfferLocalClipboard() {}
  virtual void Shutdown() {}
  // The controller whose notices the user interface shows; null without one.
  virtual ::brennvale::clipboard::ClipboardController* notices() { return nullptr; }
};

class FileTransferManager {
 public:
  virtual ~FileTransferManager() = default;
  // The runtime hands itself over once it is built; Shutdown ends every
  // call back into it.
  virtual void Attach(GuiRuntime& runtime) {}
  virtual void ReceiveFileData(const char* data, size_t size, PeerEventHandler* handler, const std::string& peer) {}
  virtual void ReceiveFileFeedback(const char* data, size_t size, PeerEventHandler* handler, const std::string& peer) {}
  // True when the frame was a "file_browser" message it consumed.
  virtual bool HandleBrowserMessage(const char* data, size_t size, PeerEventHandler* handler,
                                    const std::string& peer) {
    return false;
  }
  virtual void SetPeerCapabilities(PeerEventHandler* handler, const std::string& peer, bool file_browser,
                                   uint32_t platform) {}
  // An empty peer means every peer of the handler.
  virtual void CancelPeer(const PeerEventHandler* handler, const std::string& peer) {}
  virtual void ReopenPeer(const PeerEventHandler* handler, const std::string& peer) {}
  virtual void Tick() {}
  virtual void Shutdown() {}
};

class PrivacyController {
 public:
  virtual ~PrivacyController() = default;
  virtual bool IsScreenOn() { return false; }
  virtual void RequestSecurityShortcut(const std::string& reason) {}
  virtual void RestoreOnDisconnect() {}
  // What the host's capture reports to and reads of; null without one.
  virtual ::brennvale::PrivacyController* capture() { return nullptr; }
  virtual void Enable(bool block_input, bool force) {}
  virtual void EnableOnConnection() {}
  virtual void Restore() {}
  // Stops the privacy worker; nothing comes up after it. May run again.
  virtual void Shutdown() {}
  // Ends an automatic privacy screen that is still waiting to come up.
  virtual void EndConnectionPrivacy() {}
  virtual void ReportError(const std::string& text) {}
  // The cover's texts and mode; an unchanged text changes nothing.
  virtual void SetText(const PrivacyScreenText& text) {}
  // The status the host reports to its privacy-capable controllers.
  virtual PrivacyStatusPayload GetStatus() { return {}; }
};

// The host's own mouse cursor, read once per tick for its controllers.
class LocalCursorSource {
 public:
  virtual ~LocalCursorSource() = default;
  // False when the cursor cannot be read. Fills the state's visibility,
  // shape, position (normalised within the display of `displays` it is on;
  // display_id is that index, -1 for none) and visual offsets; `image`,
  // when given, receives the cursor's picture (null for none), the same
  // object while the picture is unchanged.
  virtual bool QueryLocalCursor(const std::vector<HostDisplay>& displays, int32_t current_display,
                                CursorStatePayload& reading, std::shared_ptr<const CursorImage>* image) = 0;
};

}  // namespace runtime

using runtime::InputOutcome;
using runtime::InputOutcomeText;
using runtime::SessionDeviceManager;
using runtime::KeyboardController;
using runtime::RemoteInputCallbacks;
using runtime::RemoteInputQueue;
using runtime::RemoteDisplaySizeStore;
using runtime::ClipboardController;
using runtime::RemoteInputQueueFactory;

class MicrophoneRecorder;
class VirtualMicrophone;
using MicrophoneRecorderFactory = std::function<std::unique_ptr<MicrophoneRecorder>()>;
using VirtualMicrophoneFactory = std::function<std::unique_ptr<VirtualMicrophone>()>;

// Everything the runtime is given; null members become inert services.
struct RuntimeServices {
  std::unique_ptr<SessionDeviceManager> devices;
  std::unique_ptr<KeyboardController> keyboard;
  RemoteInputQueueFactory input_queue;
  std::unique_ptr<runtime::ControllerTrust> trust;
  std::unique_ptr<runtime::SettingsManager> settings;
  std::unique_ptr<RemoteDisplaySizeStore> display_sizes;
  std::shared_ptr<runtime::Thumbnail> recent_store;
  std::unique_ptr<ClipboardController> clipboard;
  std::unique_ptr<runtime::FileTransferManager> file_transfers;
  std::unique_ptr<runtime::PrivacyController> privacy;
  std::unique_ptr<runtime::DisplayModeSystem> display_modes;
  std::unique_ptr<runtime::DesktopAutomationHandler> desktop_automation;
  std::unique_ptr<runtime::ScreenLock> screen_lock;
  // Without one the host does not share its cursor.
  std::unique_ptr<runtime::LocalCursorSource> local_cursor;
  // Make the local microphone a controller lends and the virtual microphone
  // the host plays a lent one into; empty: neither opens.
  MicrophoneRecorderFactory microphone_recorder;
  VirtualMicrophoneFactory virtual_microphone;
  // The clocks of the automation deadlines and the reload rate; empty: the
  // steady clock.
  std::function<std::chrono::steady_clock::time_point()> steady_clock;
  // The machine's host name; empty reads it from the system.
  std::string host_name;
  // Makes the LAN direct-connection service; empty: no LAN service.
  runtime::LanServiceFactory lan_service;
  // Where accepted LAN host keys are pinned; empty: in memory.
  std::unique_ptr<runtime::LanHostKeyStore> lan_host_keys;
};

}  // namespace brennvale
