#pragma once

// Logs a peer in to the signalling service with the device key instead of
// sending its password with every login: the login names the device's
// Ed25519 public key, the service answers with a challenge, and the answer
// signs it, adding the password only when the service asks for it. Runs as
// the media library's signalling adapter, on the signalling thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brennvale {
namespace runtime {

// The installation's device key as the login needs it.
class DeviceKey {
 public:
  virtual ~DeviceKey() = default;
  // 64 lower-case hexadecimal characters.
  virtual std::string PublicKey() const = 0;
  // 128 lower-case hexadecimal characters; throws when the key cannot sign.
  virtual std::string SignHex(std::string_view text) const = 0;
};

}  // namespace runtime

inline constexpr char kDeviceLoginContext[] = "brennvale.device-login.v1";

// Writes the compact dump of `message` into `out` without a NUL; its length,
// or -1 when it is empty or longer than `capacity`.
int WriteSignalMessage(char* out, size_t capacity, const nlohmann::json& message);

struct DeviceLoginState {
  // 0 normal; 1 the service refused this device's identity; 2 a new
  // identity was asked for, so the next login names no user ID.
  std::atomic<int32_t> mode{0};
  nlohmann::json sent_login;
  std::string password;  // kept only until the challenge is answered
  // 0 idle, 1 login sent and a challenge awaited, 2 answered and the reply awaited.
  int32_t phase = 0;
  bool password_required = false;

  // kind 0: the library's outgoing login; kind 1: an incoming message. 0
  // lets the library go on, a positive length puts a message to send in
  // `out`, -1 fails the login. Throws on messages missing required members.
  int Exchange(int32_t kind, const nlohmann::json& message, const runtime::DeviceKey* identity, char* out,
               size_t capacity);

 private:
  int RewriteLogin(const nlohmann::json& message, const runtime::DeviceKey& identity, char* out, size_t capacity);
  int AnswerChallenge(const nlohmann::json& challenge, const runtime::DeviceKey* identity, char* out,
                      size_t capacity);
  void TakeReply(const nlohmann::json& reply, int* result);
};

}  // namespace brennvale
