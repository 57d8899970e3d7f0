#include "runtime/device_login.h"

#include <algorithm>
#include <cstring>

namespace brennvale {
namespace {

using nlohmann::json;

bool IsLowerHex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsIntegerOne(const json& message, const char* name) {
  auto it = message.find(name);
  return it != message.end() && it->is_number_integer() && it->get<int64_t>() == 1;
}

}  // namespace

int WriteSignalMessage(char* out, size_t capacity, const json& message) {
  const std::string text = message.dump();
  if (text.empty() || text.size() > capacity || !out) return -1;
  std::memcpy(out, text.data(), text.size());
  return static_cast<int>(text.size());
}

int DeviceLoginState::Exchange(int32_t kind, const json& message, const runtime::DeviceKey* identity, char* out,
                               size_t capacity) {
  if (kind == 0) {
    phase = 0;
    password_required = false;
    password.clear();
    sent_login = message;
    if (!identity) return -1;
    return RewriteLogin(message, *identity, out, capacity);
  }
  if (phase == 0) return 0;
  const std::string type = message.is_object() ? message.value("type", std::string()) : std::string();
  if (type == "login_challenge") return AnswerChallenge(message, identity, out, capacity);
  if (type == "login") {
    int result = 0;
    TakeReply(message, &result);
    return result;
  }
  return 0;
}

int DeviceLoginState::RewriteLogin(const json& message, const runtime::DeviceKey& identity, char* out,
                                   size_t capacity) {
  std::string user_id;
  int32_t requested = 2;
  if (!mode.compare_exchange_strong(requested, 0)) user_id = message.at("user_id").get<std::string>();
  const size_t at = user_id.find('@');
  if (at != std::string::npos) password = user_id.substr(at + 1);
  sent_login["user_id"] = user_id.substr(0, at);
  sent_login["device_key"] = {{"public_key", identity.PublicKey()}, {"version", 1}};
  sent_login.erase("reconnect_token");
  sent_login.erase("reconnect_version");
  phase = 1;
  return WriteSignalMessage(out, capacity, sent_login);
}

int DeviceLoginState::AnswerChallenge(const json& challenge, const runtime::DeviceKey* identity, char* out,
                                      size_t capacity) {
  if (!identity || phase != 1) return -1;
  if (!IsIntegerOne(challenge, "device_key_version") || !challenge.contains("user_id") ||
      challenge["user_id"] != sent_login["user_id"]) {
    return -1;
  }
  const std::string nonce = challenge.at("nonce").get<std::string>();
  if (!IsLowerHex64(nonce)) return -1;
  const std::string user_id = sent_login["user_id"].get<std::string>();
  json answer = sent_login;
  password_required = challenge.at("password_required").get<bool>();
  if (password_required) {
    // A session peer never logs in with a password.
    if (user_id.empty() || user_id.rfind("C-", 0) == 0 || password.empty()) return -1;
    answer["user_id"] = user_id + "@" + password;
  }
  const std::string public_key = sent_login["device_key"]["public_key"].get<std::string>();
  const std::string signature =
      identity->SignHex(json::array({kDeviceLoginContext, user_id, public_key, nonce}).dump());
  answer["device_key"]["nonce"] = nonce;
  answer["device_key"]["signature"] = signature;
  phase = 2;
  password.clear();
  return WriteSignalMessage(out, capacity, answer);
}

void DeviceLoginState::TakeReply(const json& reply, int* result) {
  const std::string status = reply.at("status").get<std::string>();
  const std::string sent_user_id =
      sent_login.is_object() ? sent_login.value("user_id", std::string()) : std::string();
  if (status == "success") {
    // A login the device key did not prove is never accepted.
    const auto version = reply.find("device_key_version");
    const int64_t key_version = version != reply.end() && version->is_number_integer() ? version->get<int64_t>() : 0;
    const std::string user_id = reply.at("user_id").get<std::string>();
    if (phase != 2 || key_version != 1 || user_id.empty() || (!sent_user_id.empty() && user_id != sent_user_id)) {
      *result = -1;
    } else {
      mode.store(0);
    }
  } else if (status == "fail") {
    const auto code = reply.find("error_code");
    if (code != reply.end() && code->is_string() && *code == "AUTHENTICATION_FAILED" && !sent_user_id.empty()) {
      int32_t normal = 0;
      mode.compare_exchange_strong(normal, 1);
    }
  }
  password.clear();
  sent_login = json();
  phase = 0;
}

}  // namespace brennvale
