/*
 * Turns the JSON text of a refused join into a failure code, a connection status and an optional
 * retry delay. ParseJoinFailure reads the error code or, failing that, the reason text, looks it
 * up in a fixed table and derives the status from the resulting code. Input that cannot be parsed
 * or matched ends as kUnknown with the general failed status, so callers get a usable result
 * without handling exceptions.
 */
#include "common/join_failure.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>

namespace sorvane {
namespace {

struct TextCode {
  std::string_view text;
  JoinFailureCode code;
};

// Several texts may share one code. kNoSuchTransmission has no entry here and is reached only
// through the reason table.
constexpr std::array kErrorCodes = {
    TextCode{"PASSWORD_REQUIRED", JoinFailureCode::kPasswordRequired},
    TextCode{"AUTHENTICATION_FAILED", JoinFailureCode::kAuthenticationFailed},
    TextCode{"REMOTE_UNAVAILABLE", JoinFailureCode::kRemoteUnavailable},
    TextCode{"REMOTE_UNRESPONSIVE", JoinFailureCode::kRemoteUnavailable},
    TextCode{"AUTHENTICATION_THROTTLED", JoinFailureCode::kAuthenticationThrottled},
    TextCode{"CREDENTIAL_SERVICE_BUSY", JoinFailureCode::kCredentialServiceBusy},
    TextCode{"CREDENTIAL_RATE_LIMITED", JoinFailureCode::kCredentialServiceBusy},
    TextCode{"NOT_AUTHENTICATED", JoinFailureCode::kNotAuthenticated},
};

constexpr std::array kReasons = {
    TextCode{"Authentication failed", JoinFailureCode::kAuthenticationFailed},
    TextCode{"Incorrect password", JoinFailureCode::kAuthenticationFailed},
    TextCode{"No such transmission id", JoinFailureCode::kNoSuchTransmission},
    TextCode{"Remote unavailable", JoinFailureCode::kRemoteUnavailable},
    TextCode{"Too many authentication attempts", JoinFailureCode::kAuthenticationThrottled},
    TextCode{"Credential service busy", JoinFailureCode::kCredentialServiceBusy},
    TextCode{"Too many credential requests", JoinFailureCode::kCredentialServiceBusy},
    TextCode{"Not authenticated", JoinFailureCode::kNotAuthenticated},
};

// Matches the whole text, case included: "authentication failed" or a trailing space gives
// kUnknown.
template <size_t N>
JoinFailureCode Lookup(const std::array<TextCode, N>& table, std::string_view text) {
  for (const TextCode& row : table) {
    if (row.text == text) return row.code;
  }
  return JoinFailureCode::kUnknown;
}

// A missing member and one of another type both come back empty, so an "error_code" of 5 lets the
// reason decide.
std::string StringMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int32_t RetryAfterSeconds(const nlohmann::json& object) {
  if (!object.is_object()) return 0;
  const auto it = object.find("retry_after");
  if (it == object.end()) return 0;
  // Must precede the signed test, because is_number_integer is also true for unsigned values;
  // 18446744073709551615 read as int64_t would turn negative. Values above 2147483647 give 0
  // rather than a narrowed number.
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    return value > 0 && value <= 2147483647u ? static_cast<int32_t>(value) : 0;
  }
  if (it->is_number_integer()) {
    const auto value = it->get<int64_t>();
    return value > 0 && value <= 2147483647 ? static_cast<int32_t>(value) : 0;
  }
  return 0;
}

}  // namespace

int32_t JoinFailureStatus(JoinFailureCode code) {
  switch (code) {
    case JoinFailureCode::kPasswordRequired:
    case JoinFailureCode::kAuthenticationFailed:
      return kJoinStatusIncorrectPassword;
    case JoinFailureCode::kNoSuchTransmission:
      return kJoinStatusNoSuchTransmission;
    case JoinFailureCode::kRemoteUnavailable:
      return kJoinStatusRemoteUnavailable;
    default:
      return kJoinStatusFailed;
  }
}

JoinFailure ParseJoinFailure(std::string_view message) noexcept {
  JoinFailure failure;
  // Building strings can still throw although parse is told not to, and an exception leaving a
  // noexcept function would terminate the process.
  try {
    const nlohmann::json root = nlohmann::json::parse(message.begin(), message.end(), nullptr,
                                                      /*allow_exceptions=*/false);
    if (root.is_discarded()) return failure;
    const std::string error_code = StringMember(root, "error_code");
    // A non-empty but unknown error code is final: the reason is not consulted, even if it would
    // match.
    failure.code = error_code.empty() ? Lookup(kReasons, StringMember(root, "reason"))
                                      : Lookup(kErrorCodes, error_code);
    failure.status = JoinFailureStatus(failure.code);
    // For other codes a "retry_after" in the message is ignored and the delay stays 0.
    if (failure.code == JoinFailureCode::kAuthenticationThrottled ||
        failure.code == JoinFailureCode::kCredentialServiceBusy) {
      failure.retry_after_s = RetryAfterSeconds(root);
    }
  } catch (...) {
    return JoinFailure{};
  }
  return failure;
}

JoinFailure ParseJoinFailure(const char* message, size_t length) noexcept {
  // Checked before the string_view is built, since a null pointer with a non-zero length is not a
  // valid range.
  if (message == nullptr) return {};
  return ParseJoinFailure(std::string_view(message, length));
}

}  // namespace sorvane
