#include "gui/main_window/password_change.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <utility>

#include "i18n/language.h"
#include "i18n/translation.h"
#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"

namespace brennvale {

namespace {

// Wipes a secret text when its scope ends.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { PasswordChangeState::Wipe(text); }
};

}  // namespace

bool PasswordChange::IsValidPassword(std::string_view text) {
  return text.size() == 6 && text.find_first_not_of(kAlphabet) == std::string_view::npos;
}

std::string PasswordChange::MakeRequestId(int64_t unix_micros, uint32_t random, uint64_t counter) {
  return std::to_string(unix_micros) + "-" + std::to_string(random) + "-" + std::to_string(counter);
}

std::string PasswordChange::RequestText(const std::string& new_password, const std::string& request_id) {
  // Both texts are plain ASCII without quotes or backslashes, so the
  // request is written here rather than through a JSON object whose copies
  // of the password could not be wiped.
  return "{\"new_password\":\"" + new_password + "\",\"request_id\":\"" + request_id +
         "\",\"type\":\"change_password\"}";
}

void PasswordChange::Notice(const char* key, const std::string& detail) {
  std::string text = LocalizeText(key, host_.Language());
  if (!detail.empty()) text += ": " + detail;
  host_.PostNotice(text);
}

bool PasswordChange::InFlight() {
  std::lock_guard lock(host_.Lock());
  return host_.State().in_flight;
}

bool PasswordChange::RequestPasswordChange(const std::string& new_password) {
  if (!host_.IsIdConnectionAllowed()) return false;
  if (!IsValidPassword(new_password)) return false;
  if (!host_.ServerPeerExists() || !host_.ServerPeerOnline()) {
    Notice("signal_disconnected");
    return true;
  }
  // Drawn before anything changes: without a random value no request starts.
  const std::optional<uint32_t> random = host_.RandomDeviceValue();
  if (!random) {
    BV_LOG_ERROR("Could not read the random device for a password change");
    Notice("failed");
    return true;
  }
  std::string request_id;
  {
    std::lock_guard lock(host_.Lock());
    PasswordChangeState& change = host_.State();
    if (change.in_flight) return true;
    change.ClearRequest();
    ++change.counter;
    request_id = MakeRequestId(host_.UnixMicros(), *random, change.counter);
    change.in_flight = true;
    change.sent_at = host_.Now();
    change.request_id = request_id;
    change.new_password = new_password;
  }
  const PasswordChangeHost::ServerScope scope = host_.Scope();
  std::string credential = host_.LocalDeviceId() + "@" + new_password;
  WipeOnExit wipe_credential{credential};
  if (!host_.Settings().StagePendingPasswordChange(credential, scope.self_hosted, scope.host, scope.port,
                                                   request_id)) {
    {
      std::lock_guard lock(host_.Lock());
      host_.State().ClearRequest();
    }
    Notice("failed");
    BV_LOG_ERROR("Could not durably stage password change");
    return true;
  }
  std::string request = RequestText(new_password, request_id);
  WipeOnExit wipe_request{request};
  if (host_.SendSignalMessage(request) != 0) {
    {
      std::lock_guard lock(host_.Lock());
      host_.State().ClearRequest();
    }
    Notice("signal_disconnected");
    if (!host_.Settings().ClearPendingPassword()) BV_LOG_WARN("Could not clear unsent pending password change");
  }
  return true;
}

bool PasswordChange::GenerateRandomPassword() {
  const std::string current = host_.CurrentPassword();
  std::string password;
  WipeOnExit wipe{password};
  while (password.size() < 6) {
    const std::optional<uint8_t> byte = host_.RandomByte();
    if (!byte) {
      BV_LOG_ERROR("Could not generate a random password");
      Notice("failed");
      return false;
    }
    // 248 = 4 x 62: discarding the rest keeps every symbol equally likely.
    if (*byte >= 248) continue;
    password += kAlphabet[*byte % kAlphabet.size()];
    if (password.size() == 6 && password == current) password.clear();
  }
  return RequestPasswordChange(password);
}

void PasswordChange::HandlePasswordChangeResult() {
  if (!host_.IsIdConnectionAllowed()) return;
  bool succeeded = false, unknown = false;
  std::string message, new_password;
  WipeOnExit wipe{new_password};
  {
    std::lock_guard lock(host_.Lock());
    PasswordChangeState& change = host_.State();
    if (change.in_flight && !change.outcome_ready && host_.Now() - change.sent_at > kReplyTimeout) {
      change.outcome_ready = true;
      change.succeeded = false;
      change.outcome_unknown = true;
      change.server_message = "Server did not respond";
    }
    if (!change.outcome_ready) return;
    succeeded = change.succeeded;
    unknown = change.outcome_unknown;
    message = change.server_message;
    new_password = change.new_password;
    change.ClearRequest();
  }
  if (succeeded) {
    if (!host_.Settings().PromotePendingPassword())
      BV_LOG_WARN("Password changed on server; pending recovery record retained");
    BV_LOG_INFO("Password changed successfully");
    // The page shows the confirmed password at once, not after the re-login.
    host_.SetConfirmedPassword(new_password);
    if (host_.ServerPeerExists()) host_.CloseServerPeer();
    return;
  }
  if (unknown) {
    BV_LOG_WARN("Password change outcome is unknown; re-authenticating");
  } else {
    BV_LOG_WARN("Password change failed");
    if (!host_.Settings().ClearPendingPassword()) BV_LOG_WARN("Could not clear rejected pending password change");
  }
  Notice("failed", message);
  if (unknown && host_.ServerPeerExists()) host_.CloseServerPeer();
}

void PasswordChange::HandleCredentialRecovery() {
  if (!host_.IsIdConnectionAllowed()) return;
  CredentialRecoveryStep step;
  {
    std::lock_guard lock(host_.Lock());
    step = std::exchange(host_.State().recovery_step, CredentialRecoveryStep::kNone);
  }
  const auto clear_flags = [&](bool both) {
    std::lock_guard lock(host_.Lock());
    PasswordChangeState& change = host_.State();
    change.login_with_pending_credential = false;
    if (both) change.credential_recovery = false;
  };
  switch (step) {
    case CredentialRecoveryStep::kPendingRefused:
      clear_flags(false);
      BV_LOG_INFO("Pending credential was not accepted; retrying active credential");
      if (host_.ServerPeerExists()) host_.CloseServerPeer();
      return;
    case CredentialRecoveryStep::kPendingAccepted: {
      // The server took the staged password: the page shows it from now.
      const PasswordChangeHost::ServerScope scope = host_.Scope();
      std::string staged = host_.Settings().PendingPasswordChange(scope.self_hosted, scope.host, scope.port);
      WipeOnExit wipe_staged{staged};
      if (const size_t at = staged.find('@'); at != std::string::npos) {
        std::string password = staged.substr(at + 1);
        WipeOnExit wipe_password{password};
        host_.SetConfirmedPassword(password);
      }
      if (host_.Settings().PromotePendingPassword()) {
        BV_LOG_INFO("Recovered password change with pending credential");
      } else {
        BV_LOG_WARN("Recovered credential is active but promotion remains pending");
      }
      clear_flags(true);
      return;
    }
    case CredentialRecoveryStep::kActiveAccepted:
      if (host_.Settings().ClearPendingPassword()) {
        BV_LOG_INFO("Password change was not committed; retained active credential");
      } else {
        BV_LOG_WARN("Active credential recovered but pending record could not be cleared");
      }
      clear_flags(true);
      return;
    case CredentialRecoveryStep::kResend:
      break;
    default:
      return;
  }
  const PasswordChangeHost::ServerScope scope = host_.Scope();
  std::string request_id;
  std::string staged = host_.Settings().PendingPasswordChange(scope.self_hosted, scope.host, scope.port, &request_id);
  WipeOnExit wipe_staged{staged};
  const size_t at = staged.find('@');
  if (!host_.ServerPeerExists() || !host_.ServerPeerOnline() || at == std::string::npos ||
      staged.substr(0, at) != host_.LocalDeviceId() || request_id.empty())
    return;
  std::string new_password = staged.substr(at + 1);
  WipeOnExit wipe_password{new_password};
  {
    std::lock_guard lock(host_.Lock());
    PasswordChangeState& change = host_.State();
    if (change.in_flight) return;
    change.ClearRequest();
    change.in_flight = true;
    change.recovery_attempt = true;
    change.sent_at = host_.Now();
    change.request_id = request_id;
    change.new_password = new_password;
  }
  std::string request = RequestText(new_password, request_id);
  WipeOnExit wipe_request{request};
  if (host_.SendSignalMessage(request) != 0) {
    std::lock_guard lock(host_.Lock());
    PasswordChangeState& change = host_.State();
    change.outcome_ready = true;
    change.outcome_unknown = true;
    change.succeeded = false;
    change.server_message = "Password recovery connection unavailable";
  }
}

namespace {

class RuntimePasswordChangeHost final : public PasswordChangeHost {
 public:
  explicit RuntimePasswordChangeHost(GuiRuntime& runtime) : runtime_(runtime) {}

  bool IsIdConnectionAllowed() const override { return runtime_.IsIdConnectionAllowed(); }
  bool ServerPeerExists() const override { return runtime_.HasServerPeer(); }
  bool ServerPeerOnline() const override { return runtime_.SignalLoggedIn(); }
  std::string LocalDeviceId() const override { return runtime_.LocalDeviceId(); }
  std::string CurrentPassword() const override { return runtime_.DevicePassword(); }
  int SendSignalMessage(const std::string& text) override { return runtime_.SendServerSignalMessage(text); }
  void CloseServerPeer() override { runtime_.CloseServerPeer(); }
  std::mutex& Lock() override { return runtime_.password_change_lock(); }
  PasswordChangeState& State() override NO_THREAD_SAFETY_ANALYSIS { return runtime_.password_change(); }
  runtime::SettingsManager& Settings() override { return runtime_.settings(); }
  ServerScope Scope() const override {
    return {runtime_.SelfHostedServer(), runtime_.SignalHost(), runtime_.SignalPort()};
  }
  void SetConfirmedPassword(const std::string& password) override { runtime_.SetConfirmedDevicePassword(password); }
  void PostNotice(const std::string& text) override { runtime_.PostNotice(text); }
  int32_t Language() const override {
    return ResolveLanguage(runtime_.Config() ? runtime_.Config()->GetLanguage() : kFollowSystemLanguage);
  }
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  int64_t UnixMicros() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::optional<uint32_t> RandomDeviceValue() override {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    uint32_t value = 0;
    size_t done = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    while (done < sizeof value) {
      const ssize_t n = ::read(fd, bytes + done, sizeof value - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != sizeof value) return std::nullopt;
    return value;
  }
  std::optional<uint8_t> RandomByte() override {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) return std::nullopt;
    return byte;
  }

 private:
  GuiRuntime& runtime_;
};

}  // namespace

std::unique_ptr<PasswordChangeHost> MakeRuntimePasswordChangeHost(GuiRuntime& runtime) {
  return std::make_unique<RuntimePasswordChangeHost>(runtime);
}

}  // namespace brennvale
