/*
 * Decides whether a controller may use this host, and answers for this device when it is the
 * controller itself. On the host side, each connection gets a record with a nonce and a deadline;
 * ticks send the challenge, an arriving proof is stored in the record, and a later tick admits or
 * refuses. On the controller side, challenges are answered with a signed proof and rejections are
 * marked on the session. Network callbacks and ticks share the records under one mutex. Ticks only
 * collect actions while holding it and run them after release.
 */
#include "trust/device_trust_runtime.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "logging/app_logger.h"
#include "trust/trust_messages.h"
#include "trust/unlock_session.h"

namespace brennvale {
namespace {

// What a tick decided for one record, to be carried out after the lock is released.
// kRejectWithNotice is followed by kDisconnect on a later tick, while kRejectNow closes at once.
enum ActionKind : int {
  kSendChallenge = 0,
  kAdmit = 1,
  kRejectNow = 2,
  kRejectWithNotice = 3,
  kDisconnect = 4,
};

// A record keeps only a pointer to its reason, so the text must outlive it; static arrays do.
constexpr char kIdentityUnavailable[] = "identity_unavailable";
constexpr char kChallengeGenerationFailed[] = "challenge_generation_failed";

}  // namespace

DeviceTrustRuntime::DeviceTrustRuntime(TrustRuntimeHooks& hooks, const TrustClock& clock)
    : hooks_(hooks), clock_(clock) {}

DeviceTrustRuntime::~DeviceTrustRuntime() = default;

// A failure is only logged. Without a store, new records are marked as failed, so a restricted
// host refuses controllers instead of letting them in unchecked.
void DeviceTrustRuntime::InitializeTrustedDevices(const std::filesystem::path& folder,
                                                  const std::filesystem::path& cache_directory) {
  try {
    store_ = std::make_unique<TrustedDevices>(folder, cache_directory, hooks_.TrustedDevicesOnly());
  } catch (const std::exception& error) {
    BV_LOG_ERROR("Cannot load trusted devices: {}", error.what());
  }
}

void DeviceTrustRuntime::SetStore(std::unique_ptr<TrustedDevices> store) { store_ = std::move(store); }

// The caller must hold mutex_. The list is asked each time instead of caching the answer, so
// adding or removing a key counts from the next check on.
bool DeviceTrustRuntime::IsTrustedLocked(const ControllerTrust& record) const {
  return store_ && !record.failed && record.verified_device && store_->IsTrusted(*record.verified_device);
}

// Returns true if the connection may proceed now. False means it is held, and a later tick admits
// or refuses it.
bool DeviceTrustRuntime::BeginControllerTrust(const std::string& key, const PeerEventHandler* handler) {
  const bool restricted = hooks_.TrustedDevicesOnly();
  std::lock_guard lock(mutex_);
  auto found = records_.find(key);
  // The same connection asking again keeps its nonce, deadline and proof. A different handler
  // means a new connection under the same key, which falls through and starts over with a fresh
  // nonce.
  if (found != records_.end() && found->second.handler == handler) {
    ControllerTrust& record = found->second;
    const bool admit = !restricted || (!record.concluded && IsTrustedLocked(record));
    record.held = !admit;
    return admit;
  }
  ControllerTrust record;
  record.handler = handler;
  record.deadline = clock_.Now() + kProofDeadline;
  record.held = restricted;
  // A failure here does not refuse by itself. The record carries the reason, and the next tick
  // acts on it if the host is restricted; otherwise the controller just stays unverified.
  if (store_) {
    try {
      record.nonce = TrustedDevices::NewChallengeNonce();
    } catch (const std::exception&) {
      record.failed = true;
      record.failure_reason = kChallengeGenerationFailed;
    }
  } else {
    record.failed = true;
    record.failure_reason = kIdentityUnavailable;
  }
  records_[key] = std::move(record);
  return !restricted;
}

void DeviceTrustRuntime::EndControllerTrust(const std::string& key, const PeerEventHandler* handler) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(key);
  // The handler must match, so a late end from an old connection does not erase the record of its
  // successor under the same key.
  if (found != records_.end() && found->second.handler == handler) records_.erase(found);
}

void DeviceTrustRuntime::ForgetHandler(const PeerEventHandler* handler) {
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [handler](const auto& entry) { return entry.second.handler == handler; });
}

bool DeviceTrustRuntime::HasPendingRecords() {
  std::lock_guard lock(mutex_);
  // A refusal leaves held set, so this also stays true while a refused controller waits for its
  // delayed disconnect.
  return std::any_of(records_.begin(), records_.end(), [](const auto& entry) { return entry.second.held; });
}

bool DeviceTrustRuntime::PassesTrustedDevicesOnly(const std::string& key) {
  // Without the restriction even an unknown key passes. With it, the key needs a record that is
  // not concluded and a verified device that is on the list right now.
  if (!hooks_.TrustedDevicesOnly()) return true;
  std::lock_guard lock(mutex_);
  auto found = records_.find(key);
  return found != records_.end() && !found->second.concluded && IsTrustedLocked(found->second);
}

// Says which key the controller has proved it holds, not whether that key is on the list. The copy
// stays usable after the lock is released.
std::optional<TrustedDevice> DeviceTrustRuntime::VerifiedControllerDevice(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(key);
  if (found == records_.end() || found->second.failed) return std::nullopt;
  return found->second.verified_device;
}

bool DeviceTrustRuntime::AddTrustedDevice(const TrustedDevice& device) {
  if (!store_) return false;
  try {
    store_->Add(device);
    return true;
  } catch (const std::exception& error) {
    BV_LOG_ERROR("Cannot trust device: {}", error.what());
    return false;
  }
}

bool DeviceTrustRuntime::TrustConnectedController(const std::string& key, const std::string& public_key) {
  if (!store_ || !hooks_.IsActiveController(key)) return false;
  const std::optional<TrustedDevice> device = VerifiedControllerDevice(key);
  // The connection under this key may have been replaced since the caller saw the public key.
  // Comparing again keeps a different device from being added in its place.
  if (!device || device->public_key != public_key) return false;
  return AddTrustedDevice(*device);
}

bool DeviceTrustRuntime::RemoveTrustedDevice(const std::string& public_key) {
  if (!store_) return false;
  try {
    store_->Remove(public_key);
  } catch (const std::exception& error) {
    BV_LOG_ERROR("Cannot remove trusted device: {}", error.what());
    return false;
  }
  // Applies the removal at once: under the restriction, a connected controller that used this key
  // is refused here instead of at the next regular tick.
  TickControllerTrust();
  return true;
}

void DeviceTrustRuntime::TickControllerTrust() {
  const auto now = clock_.Now();
  const bool restricted = hooks_.TrustedDevicesOnly();
  std::vector<Action> actions;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, record] : records_) {
      if (record.concluded) {
        // A concluded record only waits for its delayed close. Clearing the flag queues the
        // disconnect once, even if the record stays for many more ticks.
        if (record.close_pending && now >= record.close_at) {
          record.close_pending = false;
          actions.push_back({kDisconnect, key, record.handler, {}, {}, nullptr});
        }
        continue;
      }
      const bool trusted = IsTrustedLocked(record);
      if (restricted) {
        const char* reason = nullptr;
        // The order matters: a recorded failure outranks an unknown key, and the timeout applies
        // only if no valid proof came. A controller that proved its key in time is never refused
        // for lateness.
        if (record.failed) {
          reason = record.failure_reason ? record.failure_reason : "invalid_proof";
        } else if (record.verified_device && !trusted) {
          reason = "public_key_not_trusted";
        } else if (!record.verified_device && now >= record.deadline) {
          reason = "proof_timeout";
        }
        if (reason) {
          // The refusal is final for this connection. With failed set, later proofs are ignored
          // and the device no longer counts as verified, so adding its key now helps only after a
          // reconnect.
          record.failed = record.concluded = true;
          if (!record.failure_reason) record.failure_reason = reason;
          // The notice goes only to a controller that is still held, has proved its key and said
          // it understands the message. One already admitted, for example when its key was just
          // removed, is closed at once.
          if (record.held && record.verified_device && record.supports_rejection_notice) {
            record.close_pending = true;
            record.close_at = now + kRejectionNoticeDelay;
            actions.push_back({kRejectWithNotice, key, record.handler, {}, {}, reason});
          } else {
            actions.push_back({kRejectNow, key, record.handler, {}, {}, reason});
          }
          continue;
        }
      }
      // Admits a held connection when its key is on the list, or when the restriction was switched
      // off in the meantime; in the second case no proof is needed.
      if (record.held && (!restricted || trusted)) {
        record.held = false;
        actions.push_back({kAdmit, key, record.handler, {}, std::move(record.deferred_message), nullptr});
        // A moved-from buffer has no guaranteed content, so it is emptied explicitly.
        record.deferred_message.clear();
      }
      // An unrestricted host challenges only peers that announced the protocol. A restricted one
      // challenges all, since silence ends in a refusal anyway.
      if (!restricted && !record.announced_trust) continue;
      // The same nonce is sent again at each interval until a proof, a failure or the deadline, so
      // one lost challenge does not doom the connection.
      if (!record.failed && !record.verified_device && now < record.deadline && now >= record.next_challenge) {
        record.next_challenge = now + kChallengeInterval;
        actions.push_back({kSendChallenge, key, record.handler, record.nonce, {}, nullptr});
      }
    }
  }
  // Hooks run without mutex_, so one that calls back into this class does not block on it. Each
  // action carries copies, because the records may change from here on.
  for (Action& action : actions) RunAction(action);
}

void DeviceTrustRuntime::RunAction(Action& action) {
  hooks_.WithRegisteredHandler(action.key, action.handler, [&] {
    switch (action.kind) {
      case kSendChallenge:
        SendTrustMessage(action.key, trust::ChallengeMessage(action.nonce));
        break;
      case kAdmit:
        // The connection is announced before the held frame is replayed; otherwise the host
        // information would arrive for a controller nobody knows yet.
        hooks_.DispatchConnected(action.key, action.handler);
        if (!action.deferred.empty()) hooks_.DispatchControlData(action.key, action.handler, action.deferred);
        break;
      case kRejectNow:
      case kRejectWithNotice:
        BV_LOG_WARN("Reject controller: trusted device verification required; reason={}", action.reason);
        // Both kinds of refusal stop transfers and drop queued input first, so nothing more is
        // carried out while the link stays open for the notice.
        hooks_.CancelFileTransfers(action.key, action.handler);
        hooks_.DropQueuedInput(action.key);
        if (action.kind == kRejectWithNotice) {
          SendTrustMessage(action.key, trust::RejectedMessage());
        } else {
          hooks_.CloseServerController(action.key);
        }
        break;
      case kDisconnect:
        hooks_.CloseServerController(action.key);
        break;
    }
  });
}

// A failed send is reported as false, not thrown, and RunAction can ignore it: challenges are
// repeated, and the disconnect follows a notice whether or not it arrived.
bool DeviceTrustRuntime::SendTrustMessage(const std::string& key, const nlohmann::json& message) {
  try {
    return hooks_.SendToController(key, trust::CompactText(message));
  } catch (const std::exception&) {
    return false;
  }
}

// True means the frame is used up; on false the caller passes it on as ordinary control data.
bool DeviceTrustRuntime::HandleTrustMessage(const std::string& key, const PeerEventHandler* handler,
                                            std::span<const uint8_t> bytes) {
  trust::TrustMessage parsed = trust::ParseTrustMessage(bytes);
  switch (parsed.kind) {
    case trust::TrustMessageKind::kNotTrust:
      return false;
    case trust::TrustMessageKind::kHostInformation: {
      bool consumed = false;
      HandleHostInformation(key, handler, parsed.message, bytes, consumed);
      return consumed;
    }
    case trust::TrustMessageKind::kUnlock:
      try {
        if (std::shared_ptr<ControllerSession> session = hooks_.FindRemoteSession(key))
          HandleUnlockMessage(*session, handler, parsed.message, hooks_, clock_);
      } catch (const std::exception&) {
        // A LAN channel without a binding: the frame still counts as handled.
      }
      return true;
    case trust::TrustMessageKind::kRejected:
      HandleRejected(key, handler, parsed.message);
      return true;
    case trust::TrustMessageKind::kChallenge:
      // Without a store the frame still counts as handled; it is just not answered.
      if (store_) HandleChallenge(key, handler, parsed.message);
      return true;
    case trust::TrustMessageKind::kProof:
      if (store_) HandleProof(key, handler, parsed.message);
      return true;
    case trust::TrustMessageKind::kOtherTrust:
      return true;
  }
  return false;
}

void DeviceTrustRuntime::HandleHostInformation(const std::string& key, const PeerEventHandler* handler,
                                               const nlohmann::json& message, std::span<const uint8_t> bytes,
                                               bool& consumed) {
  const trust::HostInformationTrust info = trust::ReadHostInformationTrust(message);
  if (info.linux_unlock_probe || info.windows_unlock_probe) {
    std::shared_ptr<ControllerSession> session = hooks_.FindRemoteSession(key);
    if (session && session->Handler() == handler && session->Live()) {
      // If both probes are set, Linux wins.
      const UnlockFamily family = info.linux_unlock_probe ? UnlockFamily::kLinux : UnlockFamily::kWindows;
      try {
        session->SendControlData(trust::CompactText(UnlockHelloMessage(family)));
      } catch (const std::exception&) {
      }
    }
  }
  // Taken only now, so the hello above is sent without holding mutex_.
  std::lock_guard lock(mutex_);
  auto found = records_.find(key);
  if (found == records_.end() || found->second.handler != handler) return;
  if (info.speaks_device_trust) found->second.announced_trust = true;
  if (found->second.held) {
    // Only the newest frame is kept: if two arrive while the connection is held, the second alone
    // is replayed on admission.
    found->second.deferred_message.assign(bytes.begin(), bytes.end());
    consumed = true;
  }
}

void DeviceTrustRuntime::HandleRejected(const std::string& key, const PeerEventHandler* handler,
                                        const nlohmann::json& message) {
  std::shared_ptr<ControllerSession> session = hooks_.FindRemoteSession(key);
  // The handler check keeps a frame from a replaced connection from marking the current session as
  // rejected.
  if (!session || session->Closing() || session->Handler() != handler) return;
  if (trust::IsUntrustedKeyRejection(message)) session->MarkTrustRejected();
}

void DeviceTrustRuntime::HandleChallenge(const std::string& key, const PeerEventHandler* handler,
                                         const nlohmann::json& message) {
  std::shared_ptr<ControllerSession> session = hooks_.FindRemoteSession(key);
  if (!session || session->Closing() || session->Handler() != handler) return;
  const std::optional<std::string> nonce = trust::ReadChallengeNonce(message);
  if (!nonce) return;
  std::string text;
  try {
    // The device id and host name put into the proof are what the host later reports as the
    // verified device.
    nlohmann::json proof = store_->CreateProof(*nonce, session->LocalDeviceId(), hooks_.LocalHostName());
    bool advertise_unlock = false;
    if (session->Live()) {
      std::lock_guard unlock_lock(session->unlock_mutex);
      // The nonce is stored for unlocking only while no unlock is under way, so a repeated
      // challenge cannot swap it in the middle. Otherwise the proof goes out without offering
      // unlock.
      if (session->unlock.state == kUnlockIdle) {
        session->unlock.nonce = *nonce;
        advertise_unlock = true;
      }
    }
    trust::AddProofCapabilities(proof, advertise_unlock);
    text = trust::CompactText(proof);
  } catch (const std::exception&) {
    return;  // a malformed nonce: nothing to answer
  }
  // Sent after unlock_mutex is released, so a slow send does not hold up the unlock state.
  session->SendControlData(text);
}

void DeviceTrustRuntime::HandleProof(const std::string& key, const PeerEventHandler* handler,
                                     const nlohmann::json& message) {
  const auto now = clock_.Now();
  std::lock_guard lock(mutex_);
  auto found = records_.find(key);
  if (found == records_.end()) return;
  ControllerTrust& record = found->second;
  // The first proof judged settles the matter: after a valid or an invalid one, others are
  // ignored. One arriving exactly at the deadline is already too late, which agrees with the
  // tick's own comparison.
  if (record.handler != handler || record.failed || record.verified_device || now >= record.deadline) return;
  int reason = kProofOk;
  std::optional<TrustedDevice> device = TrustedDevices::VerifyProof(message, record.nonce, reason);
  if (device) {
    // This only records who the controller is. Whether the key is on the list is left to the next
    // tick, which also does the admitting.
    record.verified_device = std::move(device);
    record.supports_rejection_notice = trust::ProofSupportsRejectionNotice(message);
  } else {
    record.failed = true;
    record.failure_reason = TrustedDevices::ProofReasonName(reason);
  }
}

}  // namespace brennvale
