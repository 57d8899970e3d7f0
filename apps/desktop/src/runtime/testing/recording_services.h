#pragma once

// Recording stand-ins for the subsystems the runtime calls that are not
// built yet. Each keeps the interface of runtime_services.h, records what it
// was asked and answers as configured. Thread-safe: library threads call
// them.

#include <condition_variable>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_services.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale::testing {

// One line per call, for tests and the driver programs.
class CallLog {
 public:
  void Add(std::string line);
  std::vector<std::string> Lines() const;
  size_t Count(const std::string& prefix) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_ GUARDED_BY(lock_);
};

// Host devices: one display, injection that succeeds and is recorded.
class RecordingSessionDeviceManager : public SessionDeviceManager {
 public:
  explicit RecordingSessionDeviceManager(std::vector<HostDisplay> displays = {{"Display 1", 0, 0, 1280, 720}});
  int EnsureScreenCapturer() override { return 0; }
  std::vector<uint32_t> GetDisplays() override;
  std::vector<HostDisplay> GetHostDisplayList() override { return displays_; }
  InputOutcome InjectMouse(const std::string& peer, const RemoteAction& action, int32_t display,
                           uint64_t modifier_flags) override;
  InputOutcome InjectTouch(const std::string& peer, const RemoteAction& action, int32_t display) override;
  int SwitchDisplay(int32_t index) override;
  InputOutcome ResetToInitialDisplay() override;
  void StartSpeakerCapture() override { log.Add("start_speaker_capture"); }
  void StopSpeakerCapture() override { log.Add("stop_speaker_capture"); }
  void RequestInteractionUpdate() override {}
  void UpdateInteractions() override { ++interaction_updates; }
  void SetKeyboardTextInput(bool enabled) override { text_input = enabled ? 1 : 0; }
  bool NativePen() override { return pen.load(); }
  // The toolkit's keys go to the runtime's key sink as plain key messages
  // (no scan codes, no heartbeat), Shift kept in step; the keys held are
  // remembered.
  void SetLocalKeySink(std::function<void(RemoteAction&)> sink) override;
  void SendToolkitKey(int32_t virtual_key, bool pressed, bool shift_held) override;
  void SyncShiftState(bool shift_held) override;
  bool IsKeyDown(int32_t virtual_key) override;
  void ReleaseLocalKeys() override;
  // An Escape press among those keys since the last call.
  bool TakeKeyboardEscapeRequested() override;
  // Received sound: the chunks and the loudest 16-bit sample among them.
  void PushAudio(const std::string& remote_id, const char* data, size_t size) override;
  std::atomic<uint64_t> audio_chunks{0};
  std::atomic<int> audio_peak{0};
  std::atomic<bool> inject_fails{false};
  std::atomic<bool> inject_ignored{false};  // the mouse answers Ignored (inject_fails wins)
  std::atomic<int> interaction_updates{0};
  std::atomic<int> text_input{-1};  // the last switch given, -1 before any
  std::atomic<bool> pen{false};     // the injector's pen, as announced
  CallLog log;

 private:
  void SendKeyLocked(int32_t virtual_key, bool pressed) REQUIRES(keys_lock_);

  std::vector<HostDisplay> displays_;
  std::mutex keys_lock_;
  std::function<void(RemoteAction&)> key_sink_ GUARDED_BY(keys_lock_);
  std::set<int32_t> keys_down_ GUARDED_BY(keys_lock_);
  bool escape_requested_ GUARDED_BY(keys_lock_) = false;
};

class RecordingKeyboardController : public KeyboardController {
 public:
  InputOutcome HandleRemoteKey(const std::string& peer, const RemoteAction& action) override;
  InputOutcome HandleKeyboardState(const std::string& peer, const RemoteAction& action) override;
  InputOutcome HandleRemoteText(const std::string& peer, const std::string& text) override;
  bool ReleaseRemotePressedKeys(const std::string& peer, const std::string& reason) override;
  CallLog log;
};

// Applies queued input in order on a worker of its own through the apply
// callback, as the real queue does; no merging or overflow handling.
class RecordingRemoteInputQueue : public RemoteInputQueue {
 public:
  explicit RecordingRemoteInputQueue(RemoteInputCallbacks callbacks);
  ~RecordingRemoteInputQueue() override;
  int Enqueue(const std::string& peer, const RemoteAction& action) override;
  int Enqueue(const std::string& peer, const RemoteAction& action, runtime::InputCompletion done) override;
  void ActivatePeer(const std::string& peer) override;
  void DropPeer(const std::string& peer) override;
  void Stop() override;
  static RemoteInputQueueFactory Factory(CallLog* log);

 private:
  void Run();
  RemoteInputCallbacks callbacks_;
  CallLog* log_ = nullptr;
  std::mutex lock_;
  std::condition_variable wake_;
  struct Entry {
    std::string peer;
    RemoteAction action;
    runtime::InputCompletion done;
  };
  std::deque<Entry> queue_ GUARDED_BY(lock_);
  bool stopping_ GUARDED_BY(lock_) = false;
  std::once_flag stop_once_;
  std::thread worker_;
};

// The trust gate: admits every controller (trusted_devices_only off) or,
// with `refuse`, none.
class RecordingControllerTrust : public runtime::ControllerTrust {
 public:
  bool BeginControllerTrust(const std::string& peer, const PeerEventHandler* handler) override;
  void ForgetControllerTrust(const std::string& peer, const PeerEventHandler* handler) override;
  void ForgetHandler(const PeerEventHandler* handler) override { log.Add("forget_handler"); }
  bool PassesTrustedDevicesOnly(const std::string& peer) override { return !refuse.load(); }
  bool HandleTrustMessage(const std::string& peer, const PeerEventHandler* handler, const char* data,
                          size_t size) override {
    return false;
  }
  std::atomic<bool> refuse{false};
  CallLog log;
};

// The settings manager with a fixed stored identity.
class StaticSettingsManager : public runtime::SettingsManager {
 public:
  explicit StaticSettingsManager(std::string identity) : identity_(std::move(identity)) {}
  bool Initialize() override {
    log.Add("initialize");
    return initialize_result;
  }
  std::optional<std::string> LoadSelfHostedIdentity() override { return identity_; }
  std::string CloudCredential() override { return identity_; }
  void PersistSelfHostedIdentity(const std::string& identity) override { log.Add("persist_self_hosted"); }
  bool Save(const std::string& cloud_credential) override {
    log.Add("save");
    return true;
  }
  bool initialize_result = true;
  CallLog log;

 private:
  std::string identity_;
};

class RecordingRemoteDisplaySizeStore : public RemoteDisplaySizeStore {
 public:
  std::vector<RemoteDisplayResolution> Lookup(const std::string& device_key) override;
  bool Save(const std::string& device_key, const RemoteDisplayResolution& entry) override;
  std::vector<RemoteDisplayResolution> remembered;
  CallLog log;
};

// A store in memory: records by key, newest write first in listings;
// history keys are the user ID itself and "incoming-" with it.
class RecordingThumbnail : public runtime::Thumbnail {
 public:
  int SaveThumbnail(const std::vector<uint8_t>* image, int32_t width, int32_t height, const std::string& key,
                    const std::string& host_name, const std::string& password, int32_t platform, int64_t generation,
                    int64_t second_generation) override;
  // Logged as "save_lan <key> host=<name> at=<address>:<port>/<spki>".
  int SaveLanThumbnail(const std::vector<uint8_t>* image, int32_t width, int32_t height, const std::string& key,
                       const std::string& host_name, const std::string& password, int32_t platform,
                       const runtime::RecentLanEndpoint& lan, int64_t generation, int64_t second_generation) override;
  int64_t HistoryGeneration(const std::string& key) override;
  int64_t NextHistoryGeneration(const std::string& key) override;
  // Throws as a failed hash does for `unhashable`.
  std::string PeerHistoryKey(const std::string& user_id) override;
  std::string ControllerHistoryKey(const std::string& history_key, bool is_lan) override;
  int WriteIncomingRecord(const runtime::RecentRecord& record, int64_t generation) override;
  bool LoadRecords(std::vector<runtime::RecentRecord>& records) override;
  // Adds a record as if it had been written earlier.
  void Put(const runtime::RecentRecord& record);
  std::atomic<bool> fail_writes{false};
  std::string unhashable;  // set before use
  std::atomic<int> loads{0};
  CallLog log;

 private:
  std::mutex lock_;
  std::vector<runtime::RecentRecord> records_ GUARDED_BY(lock_);  // newest first
  std::map<std::string, int64_t> generations_ GUARDED_BY(lock_);
};

// Answers every desktop step with what it was given, or throws `fail_with`.
class RecordingDesktopAutomation : public runtime::DesktopAutomationHandler {
 public:
  nlohmann::json Handle(const std::string& peer, const nlohmann::json& arguments) override;
  std::string fail_with;
  CallLog log;
};

class RecordingScreenLock : public runtime::ScreenLock {
 public:
  int IsScreenLocked() override { return locked.load() ? 2 : 1; }
  bool LockScreen() override {
    log.Add("lock");
    locked = true;
    return true;
  }
  std::atomic<bool> locked{false};
  CallLog log;
};

class RecordingClipboardController : public ClipboardController {
 public:
  void ReceiveNativeText(const char* data, size_t size, const std::string& peer, PeerEventHandler* handler) override {
    log.Add("text " + peer);
  }
  void SetPeerFileSupport(const std::string& peer, PeerEventHandler* handler, bool supported) override {
    log.Add("file_support " + peer + " " + (supported ? "1" : "0"));
  }
  void ForgetPeer(const std::string& peer) override { log.Add("forget " + peer); }
  void SetDeviceEnabled(const std::string& device_key, bool enabled) override {
    log.Add("device " + device_key + (enabled ? " on" : " off"));
  }
  void OfferLocalClipboard() override { log.Add("offer local"); }
  CallLog log;
};

class RecordingFileTransferManager : public runtime::FileTransferManager {
 public:
  void ReceiveFileData(const char* data, size_t size, PeerEventHandler* handler, const std::string& peer) override {
    log.Add("file " + peer);
  }
  void SetPeerCapabilities(PeerEventHandler* handler, const std::string& peer, bool file_browser,
                           uint32_t platform) override {
    log.Add("capabilities " + peer + " " + PlatformName(platform));
  }
  void CancelPeer(const PeerEventHandler* handler, const std::string& peer) override { log.Add("cancel " + peer); }
  CallLog log;
};

}  // namespace brennvale::testing
