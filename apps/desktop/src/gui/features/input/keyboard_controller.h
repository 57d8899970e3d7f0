#pragma once

// Keeps keyboard state consistent between a controller and a host, in both
// roles: the controller side sends keys, text and key-state heartbeats; the
// host side applies them per controller, reconciles with heartbeats and
// releases whatever a departed or silent controller left pressed.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gui/features/input/remote_action.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

// Where the controller side sends its messages (the runtime's SendRemoteInput).
class RemoteInputSender {
 public:
  virtual ~RemoteInputSender() = default;
  virtual void SendRemoteInput(const RemoteAction& action) = 0;
};

// The host-side injector (the session device manager's forwarders).
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  virtual bool SupportsTextInjection() = 0;
  virtual bool SendText(const std::string& text) = 0;
  virtual bool SendKeyboardCommand(int key_code, bool is_down, int scan_code, bool extended) = 0;
};

// Keys are ordered by code; the extended flag is part of the key only for 13,
// so Return and keypad Enter are two keys.
using PressedKeyId = std::pair<int, bool>;
using PressedKeySet = std::map<PressedKeyId, PressedKey>;

PressedKeyId KeyIdOf(int key_code, bool extended);
bool IsModifierKey(int key_code);

// Releases and presses that take `current` to `target`, in the order they
// must be sent: non-modifier releases, modifier releases, modifier presses,
// non-modifier presses.
struct KeySetDifference {
  std::vector<PressedKey> releases;
  std::vector<PressedKey> presses;
};
KeySetDifference DiffKeySets(const PressedKeySet& current, const PressedKeySet& target);

class KeyboardController {
 public:
  using TickSource = std::function<uint32_t()>;
  using AdmissionCheck = std::function<bool(const std::string& peer)>;
  using WarningSink = std::function<void(const std::string& line)>;

  static constexpr uint32_t kHeartbeatIntervalMs = 500;
  static constexpr uint32_t kHeartbeatTimeoutMs = 2500;
  static constexpr uint32_t kPendingRetryMs = 250;
  static constexpr size_t kMaxHeartbeatKeys = 32;

  // `admission` may be empty (every peer admitted); `warnings` receives the
  // warning lines besides the logger (for tests; may be empty).
  KeyboardController(TickSource ticks, RemoteInputSender* sender, KeyInjector* injector, AdmissionCheck admission,
                     WarningSink warnings = {});

  // Controller side.
  void SendKey(int key_code, bool is_down, int scan_code, bool extended);
  void SendTextInput(const std::string& text);
  void SendHeartbeat(bool force);
  void ReleaseAllLocalKeys();
  void ReconcileLocalKeys(const PressedKeySet& target);
  void HandleSlintKeyEvent(int key_code, bool is_down, bool shift_held, const std::string& text);
  void SyncShiftState(bool shift_held);
  void ReleaseSyntheticShift();
  bool HasPressedKeys();
  bool IsKeyPressed(int key_code);
  // Read and cleared by the stream window's pointer capture.
  bool TakeEscapeRequested();

  // Host side.
  InputOutcome ApplyRemoteKey(const std::string& peer, const RemoteAction& action);
  InputOutcome ApplyRemoteText(const std::string& peer, const std::string& text);
  InputOutcome ApplyRemoteKeyboardState(const std::string& peer, const RemoteAction& action);
  uint32_t GetRemoteModifierFlags(const std::string& peer);
  bool ReleaseRemotePressedKeys(const std::string& peer, const std::string& reason);
  void ReleaseAllRemotePressedKeys(const std::string& reason);
  void CheckHeartbeatTimeout();

  // For inspection (tests and diagnostics).
  PressedKeySet RemotePressedKeys(const std::string& peer);
  size_t PendingReleaseCount();

 private:
  struct RemoteState {
    PressedKeySet keys;
    int32_t last_seq = 0;
    uint32_t last_activity_tick = 0;
    bool heartbeat_seen = false;
  };

  void SendKeyMessage(int key_code, bool is_down, int scan_code, bool extended);
  InputOutcome InjectRemoteText(const std::string& text) REQUIRES(host_mutex_);
  bool InjectLocked(const PressedKey& key, bool is_down) REQUIRES(host_mutex_);
  void RemoveFromPendingLocked(const PressedKeyId& id) REQUIRES(host_mutex_);
  bool ReleaseRemotePressedKeysLocked(const std::string& peer, const std::string& reason) REQUIRES(host_mutex_);
  void Warn(const std::string& line);

  const TickSource ticks_;
  RemoteInputSender* const sender_;
  KeyInjector* const injector_;
  const AdmissionCheck admission_;
  const WarningSink warnings_;

  std::mutex local_mutex_;
  PressedKeySet local_keys_ GUARDED_BY(local_mutex_);
  bool synthetic_shift_ GUARDED_BY(local_mutex_) = false;
  bool escape_requested_ GUARDED_BY(local_mutex_) = false;
  int32_t heartbeat_seq_ GUARDED_BY(local_mutex_) = 0;
  uint32_t last_heartbeat_tick_ GUARDED_BY(local_mutex_) = 0;

  std::mutex host_mutex_;
  std::map<std::string, RemoteState> remote_states_ GUARDED_BY(host_mutex_);
  std::map<std::string, PressedKeySet> pending_releases_ GUARDED_BY(host_mutex_);
  uint32_t last_retry_tick_ GUARDED_BY(host_mutex_) = 0;
};

}  // namespace brennvale
