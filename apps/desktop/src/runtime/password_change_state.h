#pragma once

// A change of this device's connection password through the signalling
// service, as the runtime and the main window share it: the request in
// flight and its outcome (filled by the reply on a library thread), and the
// recovery of a change whose outcome a reconnection must settle (set by the
// login path). Everything here is guarded by the runtime's
// password-change lock.

#include <chrono>
#include <cstdint>
#include <string>

#include <openssl/crypto.h>

namespace brennvale {

// What the login after a reconnection found about a staged change.
enum class CredentialRecoveryStep : int32_t {
  kNone = 0,
  kPendingRefused = 1,   // the new password was not accepted
  kPendingAccepted = 2,  // the new password logged in: the change was made
  kActiveAccepted = 3,   // the old password logged in: the change was not made
  kResend = 4,           // logged in without a password: send the change again
};

struct PasswordChangeState {
  bool in_flight = false;
  bool outcome_ready = false;
  bool succeeded = false;
  bool outcome_unknown = false;
  bool recovery_attempt = false;  // the request in flight is a re-send
  std::chrono::steady_clock::time_point sent_at{};
  std::string request_id;
  std::string new_password;
  std::string server_message;
  uint64_t counter = 0;  // requests started in this run, part of their ids

  // The login path's share.
  bool credential_recovery = false;
  bool login_with_pending_credential = false;
  CredentialRecoveryStep recovery_step = CredentialRecoveryStep::kNone;

  // Ends the request: flags, id, password (wiped) and message.
  void ClearRequest() {
    in_flight = outcome_ready = succeeded = outcome_unknown = recovery_attempt = false;
    request_id.clear();
    Wipe(new_password);
    server_message.clear();
  }
  static void Wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
  }
  ~PasswordChangeState() { Wipe(new_password); }
};

}  // namespace brennvale
