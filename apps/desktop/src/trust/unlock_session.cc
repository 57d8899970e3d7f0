/*
 * Drives the unlock state of one session under unlock_mutex. HandleUnlockMessage moves an idle
 * session to offer received, storing the offer with its binding and viewer account, and later
 * applies the host's result. SendUnlockSubmit runs only in the ready-to-submit state, seals the
 * password with the stored offer and binding, and starts the wait for a result. Calls that leave
 * this code for hooks or for sending are made without the lock, so state is checked again or set
 * beforehand.
 */
#include "trust/unlock_session.h"

#include <stdexcept>

#include "trust/saved_passwords.h"
#include "trust/secret_wipe.h"
#include "trust/trust_messages.h"

namespace brennvale {
namespace {

const std::string* StringMember(const nlohmann::json& message, const char* key) {
  const auto found = message.find(key);
  if (found == message.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

bool Preconditions(ControllerSession& session) { return session.UnlockWindowReady() && !session.Closing(); }

const char* SubmitFailedText(const UnlockOffer& offer) {
  return UnlockFamilyOfAccount(offer.account) == UnlockFamily::kLinux ? kLinuxSubmitFailed : kWindowsSubmitFailed;
}

// The caller may hold the same string; wipe only what nobody else can read.
void DropPassword(std::shared_ptr<std::string>& password) {
  if (password && password.use_count() == 1) trust::Wipe(*password);
  password.reset();
}

}  // namespace

// The host signs this text with its offer and it enters the HPKE info, so both ends must build it
// character for character alike. A LAN binding ignores remote_id.
std::string UnlockBindingText(const UnlockBindingInputs& inputs, std::string_view remote_id) {
  if (inputs.lan) {
    if (inputs.lan_binding.empty()) throw std::runtime_error("Missing LAN channel binding");
    return trust::CompactText(nlohmann::json::array({"lan", inputs.lan_binding}));
  }
  return trust::CompactText(
      nlohmann::json::array({"signal", inputs.self_hosted, inputs.server_host, inputs.server_port, remote_id}));
}

// Filters first, then takes one of two paths. Offers are verified with the lock released in
// between; results are handled wholly under it. A message that fails a check returns without
// changing the session.
void HandleUnlockMessage(ControllerSession& session, const PeerEventHandler* handler,
                         const nlohmann::json& message, TrustRuntimeHooks& hooks, const TrustClock& clock) {
  if (!message.is_object()) return;
  const std::string* op = StringMember(message, "op");
  if (!op || *op == "hello") return;
  const std::string* nonce = StringMember(message, "nonce");
  if (!nonce || nonce->size() != 64 || *op == "submit") return;
  // Drops messages from a handler that is no longer the session's current one.
  if (session.Handler() != handler || !Preconditions(session)) return;

  if (*op == "offer") {
    // Built before the lock: it may throw for a LAN channel without binding.
    std::string binding;
    {
      std::lock_guard lock(session.unlock_mutex);
      // An early look that spares the signature check for a wrong nonce or a repeated offer; the
      // first accepted offer already ended the idle state.
      if (*nonce != session.unlock.nonce || session.unlock.state != kUnlockIdle) return;
    }
    // An exception for a missing LAN binding goes on to the caller, with the session's state
    // untouched.
    binding = UnlockBindingText(hooks.UnlockBinding(handler), session.RemoteId());
    std::optional<UnlockOffer> offer = ReadUnlockOffer(message, *nonce, binding);
    if (!offer) return;
    std::string viewer_account;
    try {
      viewer_account = UnlockViewerAccount(*offer, session.DeviceKeyText());
    } catch (const std::exception&) {
      return;
    }
    std::lock_guard lock(session.unlock_mutex);
    // The lock was free during verification, so nonce or state may have moved on; without this
    // second look a late offer could overwrite a newer exchange.
    if (*nonce != session.unlock.nonce || session.unlock.state != kUnlockIdle) return;
    session.unlock.viewer_account = std::move(viewer_account);
    session.unlock.binding = std::move(binding);
    session.unlock.offer = std::move(*offer);
    session.unlock.deadline = clock.Now() + std::chrono::seconds(kUnlockOfferSeconds);
    session.unlock.state = kUnlockOfferReceived;
    return;
  }
  if (*op != "result") return;
  std::lock_guard lock(session.unlock_mutex);
  UnlockExchangeState& unlock = session.unlock;
  // Matching the stored offer as well keeps a result from being judged against an offer left from
  // another nonce, or before one is stored.
  if (*nonce != unlock.nonce || *nonce != unlock.offer.nonce) return;
  const std::optional<UnlockStatus> status = ReadUnlockResult(message, unlock.offer);
  if (!status) return;
  switch (*status) {
    case UnlockStatus::kAccepted:
      // Only a submitted exchange can be accepted, so repeated or late results change nothing.
      if (unlock.state == kUnlockSubmitted) unlock.state = kUnlockAccepted;
      break;
    case UnlockStatus::kRejected:
      if (unlock.state == kUnlockSubmitted) unlock.state = kUnlockRejected;
      break;
    case UnlockStatus::kExpired:
      // Tests the state before it is overwritten below: the login screen hint applies only if a
      // password was submitted. Expiry itself ends the exchange from any state.
      if (UnlockFamilyOfAccount(unlock.offer.account) == UnlockFamily::kLinux && unlock.state == kUnlockSubmitted)
        unlock.message = kLinuxFinishAtLoginScreen;
      DropPassword(unlock.password);
      unlock.state = kUnlockEnded;
      break;
  }
}

void SendUnlockSubmit(ControllerSession& session, std::shared_ptr<std::string>& password, bool keep,
                      const TrustClock& clock) {
  std::string text;
  const char* failed_text = nullptr;
  {
    std::lock_guard lock(session.unlock_mutex);
    UnlockExchangeState& unlock = session.unlock;
    // The deadline itself is already too late: an offer stored at second 0 can be submitted before
    // second 120, not at it.
    if (unlock.state != kUnlockReadyToSubmit || !Preconditions(session) || clock.Now() >= unlock.deadline ||
        !session.Connected())
      return;
    // An outdated saved password sends nothing and steps back to offer received, so the exchange
    // isn't lost.
    if (unlock.saved_password && !unlock::IsCurrent(*unlock.saved_password)) {
      unlock.saved_password.reset();
      unlock.state = kUnlockOfferReceived;
      return;
    }
    if (!password) password = std::make_shared<std::string>();
    // A password passed in takes precedence; the saved one is copied into the caller's string only
    // if that is empty.
    if (password->empty() && unlock.saved_password && !unlock.saved_password->password.empty())
      password->assign(unlock.saved_password->password.begin(), unlock.saved_password->password.end());
    failed_text = SubmitFailedText(unlock.offer);
    try {
      nlohmann::json envelope = SealUnlockEnvelope(
          unlock.offer, unlock.binding,
          std::span(reinterpret_cast<const uint8_t*>(password->data()), password->size()));
      envelope["type"] = UnlockStrings(UnlockFamilyOfAccount(unlock.offer.account)).type;
      envelope["op"] = "submit";
      envelope["nonce"] = unlock.offer.nonce;
      text = trust::CompactText(envelope);
    } catch (const std::exception&) {
      // The state is still ready to submit here, so another attempt is possible until the offer's
      // deadline.
      unlock.message = failed_text;
      return;
    }
    // Set before sending, so a quick result finds the submitted state and a second call returns
    // early. The 35-second result deadline replaces the offer's.
    unlock.state = kUnlockSubmitted;
    unlock.deadline = clock.Now() + std::chrono::seconds(kUnlockResultSeconds);
    // With keep, the caller's pointer is null afterwards; otherwise the caller still holds the
    // password.
    if (keep) unlock.password = std::move(password);
  }
  const bool sent = session.SendControlData(text);
  if (!sent) {
    std::lock_guard lock(session.unlock_mutex);
    // The session may hold no password, if keep was false; DropPassword accepts null.
    DropPassword(session.unlock.password);
    session.unlock.state = kUnlockEnded;
    session.unlock.message = failed_text;
  }
}

}  // namespace brennvale
