/*
 * Checks the classification of join refusals, mostly through one table that pairs a message with
 * the code, status and retry delay it must give. Two further tests cover input the table does not
 * hold: a null pointer and bytes that are not valid UTF-8. Since the parser is noexcept, an
 * escaping exception would end the whole test program rather than fail one row.
 */
#include "common/join_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvane {
namespace {

// The status is written as a plain number in the rows, so changing one of the kJoinStatus
// constants fails the table instead of passing unnoticed.
struct JoinRow {
  std::string message;
  JoinFailureCode code;
  int32_t status;
  int32_t retry_after_s;
};

TEST(JoinFailureTest, Table) {
  using C = JoinFailureCode;
  // The retry rows surround the accepted range: 2147483647 is kept, while 2147483648, 0, -5, 30.5
  // and the string "30" give 0. Other rows fix the precedence: an unknown "X" hides a valid
  // reason, whereas an empty or numeric error code falls back to it. The last rows are valid JSON
  // without a usable member, or text that does not parse, such as an object without its closing
  // brace.
  const JoinRow rows[] = {
      {R"({"error_code":"PASSWORD_REQUIRED"})", C::kPasswordRequired, 6, 0},
      {R"({"error_code":"AUTHENTICATION_FAILED"})", C::kAuthenticationFailed, 6, 0},
      {R"({"reason":"Authentication failed"})", C::kAuthenticationFailed, 6, 0},
      {R"({"reason":"Incorrect password"})", C::kAuthenticationFailed, 6, 0},
      {R"({"reason":"No such transmission id"})", C::kNoSuchTransmission, 7, 0},
      {R"({"error_code":"REMOTE_UNAVAILABLE"})", C::kRemoteUnavailable, 8, 0},
      {R"({"error_code":"REMOTE_UNRESPONSIVE"})", C::kRemoteUnavailable, 8, 0},
      {R"({"reason":"Remote unavailable"})", C::kRemoteUnavailable, 8, 0},
      {R"({"error_code":"AUTHENTICATION_THROTTLED","retry_after":30})",
       C::kAuthenticationThrottled, 4, 30},
      {R"({"error_code":"AUTHENTICATION_THROTTLED","retry_after":30.5})",
       C::kAuthenticationThrottled, 4, 0},
      {R"({"error_code":"AUTHENTICATION_THROTTLED","retry_after":0})",
       C::kAuthenticationThrottled, 4, 0},
      {R"({"error_code":"AUTHENTICATION_THROTTLED","retry_after":-5})",
       C::kAuthenticationThrottled, 4, 0},
      {R"({"error_code":"AUTHENTICATION_THROTTLED","retry_after":"30"})",
       C::kAuthenticationThrottled, 4, 0},
      {R"({"error_code":"AUTHENTICATION_THROTTLED","retry_after":2147483647})",
       C::kAuthenticationThrottled, 4, 2147483647},
      {R"({"error_code":"AUTHENTICATION_THROTTLED","retry_after":2147483648})",
       C::kAuthenticationThrottled, 4, 0},
      {R"({"error_code":"AUTHENTICATION_THROTTLED","retry_after":18446744073709551615})",
       C::kAuthenticationThrottled, 4, 0},
      {R"({"reason":"Too many authentication attempts","retry_after":5})",
       C::kAuthenticationThrottled, 4, 5},
      {R"({"error_code":"CREDENTIAL_SERVICE_BUSY","retry_after":12})",
       C::kCredentialServiceBusy, 4, 12},
      {R"({"error_code":"CREDENTIAL_RATE_LIMITED"})", C::kCredentialServiceBusy, 4, 0},
      {R"({"reason":"Credential service busy"})", C::kCredentialServiceBusy, 4, 0},
      {R"({"reason":"Too many credential requests"})", C::kCredentialServiceBusy, 4, 0},
      {R"({"error_code":"NOT_AUTHENTICATED","retry_after":9})", C::kNotAuthenticated, 4, 0},
      {R"({"reason":"Not authenticated"})", C::kNotAuthenticated, 4, 0},
      {R"({"error_code":"X","reason":"Authentication failed"})", C::kUnknown, 4, 0},
      {R"({"error_code":"","reason":"Authentication failed"})", C::kAuthenticationFailed, 6, 0},
      {R"({"error_code":5,"reason":"Authentication failed"})", C::kAuthenticationFailed, 6, 0},
      {R"({"reason":"authentication failed"})", C::kUnknown, 4, 0},
      {R"({"reason":"Authentication failed "})", C::kUnknown, 4, 0},
      {R"({"error_code":"REMOTE_UNAVAILABLE","retry_after":30})", C::kRemoteUnavailable, 8, 0},
      {R"(["Authentication failed"])", C::kUnknown, 4, 0},
      {R"("Authentication failed")", C::kUnknown, 4, 0},
      {"{}", C::kUnknown, 4, 0},
      {"not json", C::kUnknown, 4, 0},
      {"", C::kUnknown, 4, 0},
      {R"({"reason":"Incorrect password")", C::kUnknown, 4, 0},
  };
  for (const JoinRow& row : rows) {
    // Names the message in a failure, as the rows share the same three checks.
    SCOPED_TRACE("message: " + row.message);
    const JoinFailure failure = ParseJoinFailure(row.message);
    EXPECT_EQ(failure.code, row.code);
    EXPECT_EQ(failure.status, row.status);
    EXPECT_EQ(failure.retry_after_s, row.retry_after_s);
  }
}

TEST(JoinFailureTest, NullMessageIsUnknown) {
  // The length of 10 claims content behind the null pointer, so the result shows that the pointer
  // is tested before the length is used.
  const JoinFailure failure = ParseJoinFailure(nullptr, 10);
  EXPECT_EQ(failure.code, JoinFailureCode::kUnknown);
  EXPECT_EQ(failure.status, kJoinStatusFailed);
  EXPECT_EQ(failure.retry_after_s, 0);
}

TEST(JoinFailureTest, InvalidUtf8DoesNotThrow) {
  // 0xFF and 0xFE cannot occur in UTF-8, so the JSON parser rejects the text and the default
  // failure is returned.
  const std::string message = "{\"reason\":\"\xFF\xFE\"}";
  EXPECT_EQ(ParseJoinFailure(message).code, JoinFailureCode::kUnknown);
}

}  // namespace
}  // namespace sorvane
