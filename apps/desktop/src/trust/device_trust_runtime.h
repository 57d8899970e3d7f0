#pragma once

// The host's trust gate for connecting controllers and the receiving side of
// the device-trust messages. Each connected controller gets a record with a
// challenge nonce and a 10-second deadline; with trusted_devices_only on it
// is held (no capture, input or other data) until a valid proof shows a
// trusted key, and rejected otherwise. The session runtime forwards its
// connection statuses, "control_data" messages and ticks here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "thread_annotations/thread_annotations.h"
#include "trust/trust_runtime_hooks.h"
#include "trust/trusted_devices.h"

namespace brennvale {

inline constexpr std::chrono::seconds kProofDeadline{10};
inline constexpr std::chrono::seconds kChallengeInterval{1};
inline constexpr std::chrono::seconds kRejectionNoticeDelay{2};

struct ControllerTrust {
  const PeerEventHandler* handler = nullptr;
  std::string nonce;
  std::optional<TrustedDevice> verified_device;
  std::vector<uint8_t> deferred_message;
  const char* failure_reason = nullptr;
  std::chrono::steady_clock::time_point deadline{};
  std::chrono::steady_clock::time_point next_challenge{};
  std::chrono::steady_clock::time_point close_at{};
  bool close_pending = false;
  bool supports_rejection_notice = false;
  bool held = false;
  bool failed = false;
  bool concluded = false;
  bool announced_trust = false;
};

class DeviceTrustRuntime {
 public:
  DeviceTrustRuntime(TrustRuntimeHooks& hooks, const TrustClock& clock);
  ~DeviceTrustRuntime();
  DeviceTrustRuntime(const DeviceTrustRuntime&) = delete;
  DeviceTrustRuntime& operator=(const DeviceTrustRuntime&) = delete;

  // Opens the store once at start; a failure is logged and leaves no store.
  void InitializeTrustedDevices(const std::filesystem::path& folder, const std::filesystem::path& cache_directory);
  // For tests and for a runtime that opened the store itself.
  void SetStore(std::unique_ptr<TrustedDevices> store);
  TrustedDevices* Store() const { return store_.get(); }

  bool BeginControllerTrust(const std::string& key, const PeerEventHandler* handler);
  void EndControllerTrust(const std::string& key, const PeerEventHandler* handler);
  // Every record of a handler whose peer is going away.
  void ForgetHandler(const PeerEventHandler* handler);
  bool PassesTrustedDevicesOnly(const std::string& key);
  // A record still holds its controller back: no decision yet, or a refusal
  // whose connection has not ended.
  bool HasPendingRecords();
  std::optional<TrustedDevice> VerifiedControllerDevice(const std::string& key);
  bool AddTrustedDevice(const TrustedDevice& device);
  bool TrustConnectedController(const std::string& key, const std::string& public_key);
  bool RemoveTrustedDevice(const std::string& public_key);
  void TickControllerTrust();

  bool HandleTrustMessage(const std::string& key, const PeerEventHandler* handler, std::span<const uint8_t> bytes);
  bool SendTrustMessage(const std::string& key, const nlohmann::json& message);

 private:
  struct Action {
    int kind;
    std::string key;
    const PeerEventHandler* handler;
    std::string nonce;
    std::vector<uint8_t> deferred;
    const char* reason;
  };
  void RunAction(Action& action);
  bool IsTrustedLocked(const ControllerTrust& record) const REQUIRES(mutex_);
  void HandleHostInformation(const std::string& key, const PeerEventHandler* handler,
                             const nlohmann::json& message, std::span<const uint8_t> bytes, bool& consumed);
  void HandleChallenge(const std::string& key, const PeerEventHandler* handler, const nlohmann::json& message);
  void HandleProof(const std::string& key, const PeerEventHandler* handler, const nlohmann::json& message);
  void HandleRejected(const std::string& key, const PeerEventHandler* handler, const nlohmann::json& message);

  TrustRuntimeHooks& hooks_;
  const TrustClock& clock_;
  // Set once at start, before any controller connects.
  std::unique_ptr<TrustedDevices> store_;
  std::mutex mutex_;  // before the store's own mutex
  std::map<std::string, ControllerTrust> records_ GUARDED_BY(mutex_);
};

}  // namespace brennvale
