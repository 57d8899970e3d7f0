#include "runtime_wiring/trust_backend.h"

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/app_logger.h"
#include "runtime/device_login.h"
#include "runtime/gui_runtime.h"
#include "runtime/peer_event_handler.h"
#include "trust/device_trust_runtime.h"
#include "trust/secret_wipe.h"
#include "trust/unlock_session.h"

namespace brennvale {
namespace {

using gui_detail::RemoteSession;

// One outgoing session as the trust messages see it. The unlock state lives
// here, so a session keeps one view for its whole life.
class SessionView final : public ControllerSession {
 public:
  explicit SessionView(std::shared_ptr<RemoteSession> session) : session_(std::move(session)) {}

  const PeerEventHandler* Handler() const override { return session_->handler.get(); }
  bool Live() const override {
    return session_->connected.load() && !session_->closing.load() && session_->peer.load() != nullptr;
  }
  bool Closing() const override { return session_->closing.load(); }
  bool Connected() const override { return session_->status.load() == 1; }
  bool UnlockWindowReady() const override {
    return session_->keep_password.load() && session_->window_wanted.load() && !session_->view_only.load() &&
           !session_->larvion_mode.load();
  }
  void MarkTrustRejected() override {
    BV_LOG_WARN("Host refused this device as untrusted: remote={}", session_->remote_id);
    session_->rejected_as_untrusted.store(true);
    session_->close_windows.store(true);
  }
  // What this end is to the host: "C-" and the device ID through the
  // signalling service, the host-assigned peer ID on a LAN.
  std::string LocalDeviceId() const override { return session_->user_id; }
  std::string DeviceKeyText() const override { return session_->device_key; }
  std::string RemoteId() const override { return session_->remote_id; }
  bool SendControlData(const std::string& text) override {
    const std::shared_ptr<PeerEventHandler>& handler = session_->handler;
    if (!handler) return false;
    // The peer is destroyed only after this gate drained.
    CallbackGate::Guard guard = handler->gate.Enter();
    if (!guard) return false;
    SorvanePeer* peer = session_->peer.load();
    if (!peer || session_->closing.load()) return false;
    const std::string remote = handler->RemoteUserId(session_->remote_id);
    return SorvaneSendReliableDataFrameToPeer(peer, text.data(), text.size(), session_->control_label.c_str(),
                                              remote.data(), remote.size()) == 0;
  }

  bool Views(const std::shared_ptr<RemoteSession>& session) const { return session_ == session; }

 private:
  const std::shared_ptr<RemoteSession> session_;
};

// The trusted-device store's key, as the signalling login signs with it.
class StoreDeviceKey final : public runtime::DeviceKey {
 public:
  explicit StoreDeviceKey(const DeviceTrustRuntime& gate) : gate_(gate) {}
  std::string PublicKey() const override { return Store().PublicKey(); }
  std::string SignHex(std::string_view text) const override {
    return Store().Sign(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

 private:
  TrustedDevices& Store() const {
    TrustedDevices* store = gate_.Store();
    if (!store) throw std::runtime_error("No device identity");
    return *store;
  }

  const DeviceTrustRuntime& gate_;
};

class DeviceTrustGate final : public runtime::ControllerTrust, public TrustRuntimeHooks {
 public:
  DeviceTrustGate() : gate_(*this, clock_), device_key_(gate_) {}

  // runtime::ControllerTrust
  void Attach(GuiRuntime& runtime) override { runtime_ = &runtime; }
  void InitializeTrustedDevices(const std::filesystem::path& folder,
                                const std::filesystem::path& cache_directory) override {
    gate_.InitializeTrustedDevices(folder, cache_directory);
  }
  const runtime::DeviceKey* DeviceLoginKey() const override { return gate_.Store() ? &device_key_ : nullptr; }
  void Tick() override { gate_.TickControllerTrust(); }
  bool BeginControllerTrust(const std::string& peer, const PeerEventHandler* handler) override {
    return gate_.BeginControllerTrust(peer, handler);
  }
  void ForgetControllerTrust(const std::string& peer, const PeerEventHandler* handler) override {
    gate_.EndControllerTrust(peer, handler);
  }
  void ForgetHandler(const PeerEventHandler* handler) override {
    gate_.ForgetHandler(handler);
    std::lock_guard lock(views_mutex_);
    for (auto it = views_.begin(); it != views_.end();) {
      it = it->second->Handler() == handler ? views_.erase(it) : std::next(it);
    }
  }
  bool PassesTrustedDevicesOnly(const std::string& peer) override { return gate_.PassesTrustedDevicesOnly(peer); }
  bool HasPendingRecords() override { return gate_.HasPendingRecords(); }
  bool HandleTrustMessage(const std::string& peer, const PeerEventHandler* handler, const char* data,
                          size_t size) override {
    return gate_.HandleTrustMessage(peer, handler,
                                    std::span(reinterpret_cast<const uint8_t*>(data), data ? size : 0));
  }
  void SubmitUnlock(const std::string& remote_id, std::shared_ptr<std::string>& password, bool keep) override {
    if (std::shared_ptr<ControllerSession> session = FindRemoteSession(remote_id))
      SendUnlockSubmit(*session, password, keep, clock_);
  }
  void CancelUnlock(const std::string& remote_id) override { EndUnlock(remote_id, kUnlockEnded); }
  void ResetUnlock(const std::string& remote_id) override { EndUnlock(remote_id, kUnlockIdle); }
  std::shared_ptr<ControllerSession> UnlockSession(const std::string& remote_id) override {
    return FindRemoteSession(remote_id);
  }

  bool HasTrustStore() const override { return gate_.Store() != nullptr; }
  std::vector<runtime::TrustedDeviceInfo> TrustedDeviceList() const override {
    std::vector<runtime::TrustedDeviceInfo> out;
    if (TrustedDevices* store = gate_.Store()) {
      for (const TrustedDevice& d : store->List()) out.push_back({d.public_key, d.name, d.device_id});
    }
    return out;
  }
  bool IsTrustedKey(const std::string& public_key) const override {
    TrustedDevices* store = gate_.Store();
    if (!store) return false;
    for (const TrustedDevice& d : store->List()) {
      if (d.public_key == public_key) return true;
    }
    return false;
  }
  std::string LocalFingerprint() const override {
    TrustedDevices* store = gate_.Store();
    return store ? store->LocalFingerprint() : std::string();
  }
  std::string PairingCode(const std::string& device_id, const std::string& name) const override {
    TrustedDevices* store = gate_.Store();
    if (!store) throw std::runtime_error("No trusted-device store");
    return store->EncodePairingCode(device_id, name);
  }
  std::optional<runtime::TrustedDeviceInfo> VerifiedController(const std::string& peer) override {
    const std::optional<TrustedDevice> device = gate_.VerifiedControllerDevice(peer);
    if (!device) return std::nullopt;
    return runtime::TrustedDeviceInfo{device->public_key, device->name, device->device_id};
  }
  bool AddTrustedDevice(const runtime::TrustedDeviceInfo& device) override {
    const bool added = gate_.AddTrustedDevice(TrustedDevice{device.public_key, device.name, device.device_id});
    // A controller held for trust may be admitted now.
    if (added) gate_.TickControllerTrust();
    return added;
  }
  bool TrustConnectedController(const std::string& peer, const std::string& public_key) override {
    const bool added = gate_.TrustConnectedController(peer, public_key);
    if (added) gate_.TickControllerTrust();
    return added;
  }
  bool RemoveTrustedDevice(const std::string& public_key) override { return gate_.RemoveTrustedDevice(public_key); }

  // TrustRuntimeHooks
  bool TrustedDevicesOnly() const override { return runtime_ && runtime_->TrustedDevicesOnly(); }
  void WithRegisteredHandler(const std::string& key, const PeerEventHandler* handler,
                             const std::function<void()>& action) override {
    std::shared_ptr<PeerEventHandler> registered = Registered(key, handler);
    if (!registered) return;
    CallbackGate::Guard guard = registered->gate.Enter();
    if (guard) action();
  }
  void DispatchConnected(const std::string& key, const PeerEventHandler* handler) override {
    if (std::shared_ptr<PeerEventHandler> registered = Registered(key, handler)) {
      runtime_->RedispatchControllerConnected(key, registered.get());
    }
  }
  void DispatchControlData(const std::string& key, const PeerEventHandler* handler,
                           std::span<const uint8_t> bytes) override {
    if (std::shared_ptr<PeerEventHandler> registered = Registered(key, handler)) {
      runtime_->RedispatchControlData(key, registered.get(), reinterpret_cast<const char*>(bytes.data()),
                                      bytes.size());
    }
  }
  bool SendToController(const std::string& key, const std::string& text) override {
    return runtime_ && runtime_->SendUncheckedControllerData(key, text.data(), text.size(), "control_data") == 0;
  }
  void CancelFileTransfers(const std::string& key, const PeerEventHandler* handler) override {
    if (runtime_) runtime_->CancelControllerFileTransfers(key, handler);
  }
  void DropQueuedInput(const std::string& key) override {
    if (runtime_) runtime_->DropQueuedInput(key);
  }
  void CloseServerController(const std::string& key) override {
    if (runtime_) runtime_->CloseServerController(key);
  }
  bool IsActiveController(const std::string& key) override { return runtime_ && runtime_->IsActiveController(key); }
  std::shared_ptr<ControllerSession> FindRemoteSession(const std::string& key) override {
    if (!runtime_) return nullptr;
    std::shared_ptr<RemoteSession> session = runtime_->FindRemoteSession(key);
    std::lock_guard lock(views_mutex_);
    if (!session) {
      views_.erase(key);
      return nullptr;
    }
    std::shared_ptr<SessionView>& view = views_[key];
    if (!view || !view->Views(session)) view = std::make_shared<SessionView>(std::move(session));
    return view;
  }
  std::string LocalHostName() const override { return runtime_ ? runtime_->HostName() : std::string(); }
  UnlockBindingInputs UnlockBinding(const PeerEventHandler* handler) override {
    UnlockBindingInputs inputs;
    if (!runtime_) return inputs;
    // A LAN exchange is bound to the channel's TLS session.
    inputs.lan = handler && handler->is_lan;
    if (inputs.lan) inputs.lan_binding = handler->LanChannelBinding();
    inputs.self_hosted = runtime_->SelfHostedServer();
    inputs.server_host = runtime_->SignalHost();
    inputs.server_port = runtime_->SignalPort();
    return inputs;
  }

 private:
  // The handler filed for the key, when it is the one the gate knows.
  std::shared_ptr<PeerEventHandler> Registered(const std::string& key, const PeerEventHandler* handler) const {
    if (!runtime_ || !handler) return nullptr;
    std::shared_ptr<PeerEventHandler> registered = runtime_->FindPeerHandler(key);
    return registered.get() == handler ? registered : nullptr;
  }

  // The exchange's password and message go; given up (ended) it stays so,
  // back at idle it also forgets the host's nonce and offer.
  void EndUnlock(const std::string& remote_id, int32_t state) {
    std::shared_ptr<ControllerSession> session = FindRemoteSession(remote_id);
    if (!session) return;
    std::lock_guard lock(session->unlock_mutex);
    UnlockExchangeState& unlock = session->unlock;
    if (unlock.password && unlock.password.use_count() == 1) trust::Wipe(*unlock.password);
    unlock.password.reset();
    unlock.saved_password.reset();
    unlock.state = state;
    unlock.message.clear();
    if (state == kUnlockIdle) {
      unlock.nonce.clear();
      unlock.offer = {};
    }
  }

  GuiRuntime* runtime_ = nullptr;
  SteadyTrustClock clock_;
  DeviceTrustRuntime gate_;
  const StoreDeviceKey device_key_;
  std::mutex views_mutex_;
  std::map<std::string, std::shared_ptr<SessionView>> views_ GUARDED_BY(views_mutex_);
};

}  // namespace

std::unique_ptr<runtime::ControllerTrust> MakeDeviceTrustGate() { return std::make_unique<DeviceTrustGate>(); }

}  // namespace brennvale
