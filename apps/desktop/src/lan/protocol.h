#pragma once

// The LAN protocol between two installations: small JSON messages on one
// TLS WebSocket channel that authenticate the controller with the host's
// password and then carry the direct media session's descriptions and
// candidates. The reader checks a received text against the receiving
// session's role and state; it takes no action itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brennvale::lan {

enum class SessionState : int32_t {
  Dialling = 0,
  AwaitingAuth = 1,
  Verifying = 2,
  Preparing = 3,
  AwaitingAuthResult = 4,
  AwaitingOffer = 5,
  AwaitingAnswer = 6,
  Connecting = 7,
  Connected = 8,
  Closing = 9,
  Removed = 10,
};

inline constexpr int kLanProtocolVersion = 2;
inline constexpr char kInvalidLanMessage[] = "Invalid LAN protocol message";
inline constexpr size_t kMaxErrorText = 80;
inline constexpr size_t kMaxCapabilities = 16;
inline constexpr size_t kMaxEarlySignals = 128;
inline constexpr int64_t kMaxRetryAfterSeconds = 900;

// 32 characters of 0-9 and a-f, as a JSON string or as text.
bool IsValidLanId(const nlohmann::json& value);
bool IsLanIdText(std::string_view text);

// What the reader needs of the receiving session.
struct ReceiverView {
  bool is_host = false;
  SessionState state = SessionState::Dialling;
  std::string_view session_id;
  std::string_view request_id;
  uint64_t received_seq = 0;
  size_t early_signals = 0;
  bool has_peer = false;
  std::string_view remote_address;
};

enum class ReceivedKind : int32_t { PreSessionError, Auth, AuthResult, EarlySignal, InSession };

struct ReceivedMessage {
  ReceivedKind kind = ReceivedKind::InSession;
  std::string type;
  // "auth": the request id and the password (the caller cleanses it).
  std::string request_id;
  std::string password;
  // "auth_result".
  bool success = false;
  std::string session_id;
  std::string host_peer_id;
  std::string controller_peer_id;
  // "error": its text; retry_after only for a controller's pre-session
  // "AuthenticationRateLimited" or "Busy" that carries one, else 0.
  std::string error;
  int64_t retry_after = 0;
};

// Throws kInvalidLanMessage for a broken rule, the JSON reader's errors for
// text that is not JSON.
ReceivedMessage ReadLanMessage(std::string_view text, const ReceiverView& view);

// Compact, keys sorted; invalid UTF-8 is replaced rather than thrown on.
std::string WriteLanMessage(const nlohmann::json& message);

// "AUTHENTICATION_FAILED", "AUTHENTICATION_THROTTLED",
// "CREDENTIAL_SERVICE_BUSY", or empty for reasons without a code.
std::string_view ErrorCodeFor(std::string_view reason);

// The reason for a direct-session failure code; codes without a name give
// "PeerPreparationFailed" before the session was prepared and
// "SecureTransportFailed" after.
std::string_view DirectFailureReason(int32_t code, bool prepared);

// The capabilities a controller announces: both address families, since it
// cannot know which one the host sees.
nlohmann::json ControllerCapabilities();

}  // namespace brennvale::lan
