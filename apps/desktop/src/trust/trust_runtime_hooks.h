#pragma once

// What the device-trust gate and the controller's unlock exchange need of the
// session runtime, kept as small interfaces so the gate can be driven alone.
// The runtime implements them over its peers, sessions and configuration.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "thread_annotations/thread_annotations.h"
#include "trust/unlock_exchange.h"

namespace brennvale {

// The runtime's per-peer callback owner; the gate only compares and passes
// these pointers.
class PeerEventHandler;

namespace unlock {
struct SavedPassword;
}

class TrustClock {
 public:
  virtual ~TrustClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};

class SteadyTrustClock final : public TrustClock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
};

enum UnlockState : int32_t {
  kUnlockIdle = 0,
  kUnlockOfferReceived = 1,
  kUnlockLookingUp = 2,
  kUnlockReadyToSubmit = 3,
  kUnlockSubmitted = 4,
  kUnlockAccepted = 5,
  kUnlockRejected = 6,
  kUnlockEnded = 7,
};

// The unlock members of a controller-side session; guarded by its unlock
// mutex.
struct UnlockExchangeState {
  int32_t state = kUnlockIdle;
  std::string nonce;
  UnlockOffer offer;
  std::string binding;
  std::string viewer_account;
  std::shared_ptr<std::string> password;
  std::shared_ptr<unlock::SavedPassword> saved_password;
  std::chrono::steady_clock::time_point deadline{};
  std::string message;
};

// The inputs of the binding text to which an unlock exchange is bound.
struct UnlockBindingInputs {
  bool lan = false;
  std::string lan_binding;  // the LAN channel's binding; empty when it has none
  bool self_hosted = false;
  std::string server_host;
  int server_port = 0;
};

// One outgoing (controller-side) session as the trust messages see it.
class ControllerSession {
 public:
  virtual ~ControllerSession() = default;
  virtual const PeerEventHandler* Handler() const = 0;
  // Joined and connected, not closing and not closed.
  virtual bool Live() const = 0;
  virtual bool Closing() const = 0;
  // Connection status 1.
  virtual bool Connected() const = 0;
  // keep_password and window_wanted set; not view-only, not in the gallery.
  virtual bool UnlockWindowReady() const = 0;
  // Sets both rejection marks: the window controller closes the session and
  // shows the untrusted-device notice.
  virtual void MarkTrustRejected() = 0;
  virtual std::string LocalDeviceId() const = 0;
  virtual std::string DeviceKeyText() const = 0;
  virtual std::string RemoteId() const = 0;
  // Sends one reliable frame on "control_data" through the session's own
  // peer to the remote's address.
  virtual bool SendControlData(const std::string& text) = 0;

  std::mutex unlock_mutex;
  UnlockExchangeState unlock GUARDED_BY(unlock_mutex);
};

class TrustRuntimeHooks {
 public:
  virtual ~TrustRuntimeHooks() = default;
  // Read at every decision.
  virtual bool TrustedDevicesOnly() const = 0;
  // Runs `action` inside the callback gate of the handler registered for the
  // key, only when that is `handler` and its gate is open.
  virtual void WithRegisteredHandler(const std::string& key, const PeerEventHandler* handler,
                                     const std::function<void()>& action) = 0;
  // The connection-status dispatch with status 1 (connected).
  virtual void DispatchConnected(const std::string& key, const PeerEventHandler* handler) = 0;
  // The data dispatch, as if the bytes had just arrived on "control_data".
  virtual void DispatchControlData(const std::string& key, const PeerEventHandler* handler,
                                   std::span<const uint8_t> bytes) = 0;
  // A reliable "control_data" frame to a controller through the peer serving
  // the key, without the trusted-devices check.
  virtual bool SendToController(const std::string& key, const std::string& text) = 0;
  virtual void CancelFileTransfers(const std::string& key, const PeerEventHandler* handler) = 0;
  virtual void DropQueuedInput(const std::string& key) = 0;
  virtual void CloseServerController(const std::string& key) = 0;
  virtual bool IsActiveController(const std::string& key) = 0;
  virtual std::shared_ptr<ControllerSession> FindRemoteSession(const std::string& key) = 0;
  virtual std::string LocalHostName() const = 0;
  virtual UnlockBindingInputs UnlockBinding(const PeerEventHandler* handler) = 0;
};

}  // namespace brennvale
