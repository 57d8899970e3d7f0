#pragma once

// Stands in for the session runtime under the trust gate: a settable clock,
// registered handlers with open or closed callback gates, outgoing sessions
// that record what they send, and a log of every runtime call the gate makes.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "trust/trust_runtime_hooks.h"

namespace brennvale::testing {

class FakeTrustClock final : public TrustClock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void Advance(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// Distinct handler identities; the gate never dereferences them.
inline const PeerEventHandler* HandlerId(int n) {
  static char slots[16];
  return reinterpret_cast<const PeerEventHandler*>(&slots[n]);
}

class FakeControllerSession final : public ControllerSession {
 public:
  explicit FakeControllerSession(const PeerEventHandler* handler) : handler(handler) {}

  const PeerEventHandler* Handler() const override { return handler; }
  bool Live() const override { return live; }
  bool Closing() const override { return closing; }
  bool Connected() const override { return connected; }
  bool UnlockWindowReady() const override { return window_ready; }
  void MarkTrustRejected() override { ++rejection_marks; }
  std::string LocalDeviceId() const override { return local_device_id; }
  std::string DeviceKeyText() const override { return device_key; }
  std::string RemoteId() const override { return remote_id; }
  bool SendControlData(const std::string& text) override {
    sent.push_back(text);
    return send_result;
  }

  const PeerEventHandler* handler;
  bool live = true;
  bool closing = false;
  bool connected = true;
  bool window_ready = true;
  bool send_result = true;
  int rejection_marks = 0;
  std::string local_device_id = "C-123456789";
  std::string device_key = R"(["signal","signal.example",9099,"987654321"])";
  std::string remote_id = "987654321";
  std::vector<std::string> sent;
};

class RecordingTrustRuntime final : public TrustRuntimeHooks {
 public:
  bool TrustedDevicesOnly() const override { return trusted_only; }

  void WithRegisteredHandler(const std::string& key, const PeerEventHandler* handler,
                             const std::function<void()>& action) override {
    const auto found = registered.find(key);
    if (found == registered.end() || found->second != handler || closed_gates.contains(handler)) return;
    action();
  }
  void DispatchConnected(const std::string& key, const PeerEventHandler*) override {
    calls.push_back("connected " + key);
  }
  void DispatchControlData(const std::string& key, const PeerEventHandler*, std::span<const uint8_t> bytes) override {
    calls.push_back("data " + key + " " + std::string(bytes.begin(), bytes.end()));
  }
  bool SendToController(const std::string& key, const std::string& text) override {
    calls.push_back("send " + key + " " + text);
    return true;
  }
  void CancelFileTransfers(const std::string& key, const PeerEventHandler*) override {
    calls.push_back("cancel " + key);
  }
  void DropQueuedInput(const std::string& key) override { calls.push_back("drop_input " + key); }
  void CloseServerController(const std::string& key) override { calls.push_back("close " + key); }
  bool IsActiveController(const std::string& key) override { return active.contains(key); }
  std::shared_ptr<ControllerSession> FindRemoteSession(const std::string& key) override {
    const auto found = sessions.find(key);
    return found == sessions.end() ? nullptr : found->second;
  }
  std::string LocalHostName() const override { return host_name; }
  UnlockBindingInputs UnlockBinding(const PeerEventHandler*) override { return binding; }

  // Calls whose text starts with the prefix.
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }

  bool trusted_only = false;
  std::map<std::string, const PeerEventHandler*> registered;
  std::set<const PeerEventHandler*> closed_gates;
  std::set<std::string> active;
  std::map<std::string, std::shared_ptr<ControllerSession>> sessions;
  std::string host_name = "controller-box";
  UnlockBindingInputs binding{false, "", false, "signal.example", 9099};
  std::vector<std::string> calls;
};

}  // namespace brennvale::testing
