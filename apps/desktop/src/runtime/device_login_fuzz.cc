// Feeds arbitrary text to the device login as the service's answer at each
// phase of a login: after the rewritten login and after the answered
// challenge. Whatever it writes must fit the buffer and be one JSON object
// with a text "type".

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/device_login.h"

namespace {

class FixedKey final : public brennvale::runtime::DeviceKey {
 public:
  std::string PublicKey() const override { return std::string(64, 'a'); }
  std::string SignHex(std::string_view) const override { return std::string(128, 'b'); }
};

void CheckWritten(const char* out, int result, size_t capacity) {
  if (result <= 0) return;
  if (static_cast<size_t>(result) > capacity) __builtin_trap();
  const auto written = nlohmann::json::parse(std::string_view(out, static_cast<size_t>(result)), nullptr, false);
  if (!written.is_object() || !written.contains("type") || !written["type"].is_string()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FixedKey key;
  const auto incoming = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (incoming.is_discarded()) return 0;
  const nlohmann::json login = {{"type", "login"}, {"user_id", "111111111@pw"}, {"heartbeat_version", 1}};
  const nlohmann::json challenge = {{"type", "login_challenge"}, {"device_key_version", 1}, {"user_id", "111111111"},
                                    {"nonce", std::string(64, 'c')}, {"password_required", true}};
  char out[8192];
  for (int answered = 0; answered < 2; ++answered) {
    brennvale::DeviceLoginState state;
    try {
      CheckWritten(out, state.Exchange(0, login, &key, out, sizeof out), sizeof out);
      if (answered) CheckWritten(out, state.Exchange(1, challenge, &key, out, sizeof out), sizeof out);
      const int result = state.Exchange(1, incoming, &key, out, sizeof out);
      CheckWritten(out, result, sizeof out);
      // The password never outlives the answer.
      if (state.phase == 2 && !state.password.empty()) __builtin_trap();
    } catch (const nlohmann::json::exception&) {
      // Missing or mistyped members are refused by throwing; the adapter logs them.
    }
  }
  return 0;
}
