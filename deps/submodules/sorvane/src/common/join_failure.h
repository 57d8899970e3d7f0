#pragma once

// Classifies the refusal the signalling service sends for a join, from its
// "error_code" (preferred) or its "reason" text.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sorvane {

enum class JoinFailureCode : uint8_t {
  kPasswordRequired = 0,
  kAuthenticationFailed = 1,
  kNoSuchTransmission = 2,
  kRemoteUnavailable = 3,
  kAuthenticationThrottled = 4,
  kCredentialServiceBusy = 5,
  kNotAuthenticated = 6,
  kUnknown = 7,
};

// Connection status values a refused join is reported with.
inline constexpr int32_t kJoinStatusFailed = 4;
inline constexpr int32_t kJoinStatusIncorrectPassword = 6;
inline constexpr int32_t kJoinStatusNoSuchTransmission = 7;
inline constexpr int32_t kJoinStatusRemoteUnavailable = 8;

struct JoinFailure {
  JoinFailureCode code = JoinFailureCode::kUnknown;
  int32_t status = kJoinStatusFailed;
  int32_t retry_after_s = 0;
};

// Never throws; unusable input gives kUnknown with status failed.
JoinFailure ParseJoinFailure(std::string_view message) noexcept;
JoinFailure ParseJoinFailure(const char* message, size_t length) noexcept;

int32_t JoinFailureStatus(JoinFailureCode code);

}  // namespace sorvane
