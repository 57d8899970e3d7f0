#pragma once

// This device's connection password, changed through the signalling
// service: a request is validated, staged in the credential cache so that
// an interrupted change can be settled later, and sent; the tick shows its
// outcome (or the lack of one after 10 s), and after a reconnection the
// login's finding settles a staged change or sends it again. Main thread
// only; the state shared with the reply handler lives in the runtime, under
// its lock, which is never held across a call out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/password_change_state.h"
#include "runtime/runtime_services.h"

namespace brennvale {

class GuiRuntime;

// What a password change needs of the session runtime and the system.
class PasswordChangeHost {
 public:
  struct ServerScope {
    bool self_hosted = false;
    std::string host;
    int32_t port = 0;
  };
  virtual ~PasswordChangeHost() = default;
  virtual bool IsIdConnectionAllowed() const = 0;
  virtual bool ServerPeerExists() const = 0;
  // The server peer is logged in to the signalling service.
  virtual bool ServerPeerOnline() const = 0;
  virtual std::string LocalDeviceId() const = 0;
  virtual std::string CurrentPassword() const = 0;
  // SorvaneSendSignalMessage on the server peer: 0 when handed over.
  virtual int SendSignalMessage(const std::string& text) = 0;
  virtual void CloseServerPeer() = 0;
  virtual std::mutex& Lock() = 0;
  // Only with Lock() held.
  virtual PasswordChangeState& State() = 0;
  virtual runtime::SettingsManager& Settings() = 0;
  // The signalling server in use: the self-hosted one, else the built-in.
  virtual ServerScope Scope() const = 0;
  virtual void SetConfirmedPassword(const std::string& password) = 0;
  virtual void PostNotice(const std::string& text) = 0;
  virtual int32_t Language() const = 0;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  virtual int64_t UnixMicros() const = 0;
  // One value of the random device "/dev/urandom"; none when it cannot be
  // opened or read.
  virtual std::optional<uint32_t> RandomDeviceValue() = 0;
  // One byte of the cryptographic random source; none when it fails.
  virtual std::optional<uint8_t> RandomByte() = 0;
};

class PasswordChange {
 public:
  static constexpr std::chrono::nanoseconds kReplyTimeout{9'999'999'999};
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

  explicit PasswordChange(PasswordChangeHost& host) : host_(host) {}

  // False when refused outright (ID connections off, not six symbols of the
  // alphabet); true otherwise, also when only a notice could be shown.
  bool RequestPasswordChange(const std::string& new_password);
  // A new random password, never the current one, requested at once.
  // False when the random source failed (a notice says so).
  bool GenerateRandomPassword();
  // Tick steps, in this order.
  void HandlePasswordChangeResult();
  void HandleCredentialRecovery();
  // A change waits for the service's answer.
  bool InFlight();

  static bool IsValidPassword(std::string_view text);
  // Microseconds, the random value and the counter joined by "-".
  static std::string MakeRequestId(int64_t unix_micros, uint32_t random, uint64_t counter);
  // The compact request, keys in byte order; the caller wipes it.
  static std::string RequestText(const std::string& new_password, const std::string& request_id);

 private:
  void Notice(const char* key, const std::string& detail = {});

  PasswordChangeHost& host_;
};

// The host over the application's own runtime and the system's random sources.
std::unique_ptr<PasswordChangeHost> MakeRuntimePasswordChangeHost(GuiRuntime& runtime);

}  // namespace brennvale
