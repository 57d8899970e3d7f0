/*
 * Turns a received LAN text into a checked ReceivedMessage, and writes outgoing messages and
 * reason names. ReadLanMessage parses the text, checks the fields common to all messages, then
 * lets the receiver's role and state choose one set of rules. A broken rule throws from Require,
 * so the caller gets either a complete result or none. The view is read and not changed: advancing
 * received_seq and early_signals after an accepted message is left to the caller.
 */
#include "lan/protocol.h"

#include <stdexcept>

#include "trust/secret_wipe.h"

namespace brennvale::lan {

namespace {

using nlohmann::json;

[[noreturn]] void Invalid() { throw std::runtime_error(kInvalidLanMessage); }

void Require(bool condition) {
  if (!condition) Invalid();
}

// True for signed and unsigned JSON integers but not for 2.0, which the parser stores as
// floating-point.
bool IsInteger(const json& value) { return value.is_number_integer(); }

// Integers of either kind; a negative one never equals an expected count.
bool IsUnsignedEqual(const json& value, uint64_t expected) {
  // The parser stores a whole number without a minus sign as unsigned, so sequence numbers written
  // normally take this branch.
  if (value.is_number_unsigned()) return value.get<uint64_t>() == expected;
  return false;
}

// The pointer leads into the object and is good while that object is unchanged. A key holding JSON
// null gives a pointer, not nullptr.
const json* Find(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool Has(const json& object, const char* key) { return object.contains(key); }

// An absent key and a value of another type both count as unequal, so callers need no check of
// their own first.
bool StringEquals(const json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::string ErrorText(const json& object, bool allow_empty) {
  const json* error = Find(object, "error");
  Require(error != nullptr && error->is_string());
  const auto& text = error->get_ref<const std::string&>();
  // The limit counts bytes, not characters: 80 pass and 81 throw.
  Require(text.size() <= kMaxErrorText && (allow_empty || !text.empty()));
  return text;
}

// Elements that are not strings are passed over, not refused.
bool HasString(const json& array, std::string_view wanted) {
  for (const auto& element : array) {
    if (element.is_string() && element.get_ref<const std::string&>() == wanted) return true;
  }
  return false;
}

void ReadPreSessionError(const json& message, const ReceiverView& view, ReceivedMessage& out) {
  // Presence alone is enough to refuse: a null session_id or seq throws too.
  Require(!Has(message, "session_id") && !Has(message, "seq"));
  Require(StringEquals(Find(message, "request_id"), view.request_id));
  out.error = ErrorText(message, true);
  // Elsewhere retry_after is not looked at, so an odd value there does not refuse the message.
  if (!view.is_host && (out.error == "AuthenticationRateLimited" || out.error == "Busy")) {
    if (const json* retry = Find(message, "retry_after")) {
      Require(IsInteger(*retry));
      // An unsigned value above INT64_MAX would turn negative in the conversion; it is held at
      // INT64_MAX, which the range check below refuses.
      const int64_t seconds = retry->is_number_unsigned() && retry->get<uint64_t>() > uint64_t{INT64_MAX}
                                  ? INT64_MAX
                                  : retry->get<int64_t>();
      Require(seconds > 0 && seconds <= kMaxRetryAfterSeconds);
      out.retry_after = seconds;
    }
  }
}

void ReadAuth(json& message, const ReceiverView& view, ReceivedMessage& out) {
  Require(!Has(message, "session_id") && !Has(message, "seq"));
  // An absent request_id becomes JSON null here, which fails the id check like any wrong type.
  Require(IsValidLanId(message.value("request_id", json())));
  json* password = nullptr;
  if (auto it = message.find("password"); it != message.end()) password = &*it;
  Require(password != nullptr && password->is_string());
  Require(!Has(message, "share") && !Has(message, "proof"));
  const json* capabilities = Find(message, "capabilities");
  Require(capabilities != nullptr && capabilities->is_array() && capabilities->size() <= kMaxCapabilities);
  const bool ipv6 = view.remote_address.find(':') != std::string_view::npos;
  Require(HasString(*capabilities, ipv6 ? "host-only-ipv6" : "host-only-ipv4"));
  Require(HasString(*capabilities, "dtls-srtp-all") && HasString(*capabilities, "password-auth-v1"));
  out.request_id = message["request_id"].get<std::string>();
  // Copied, then wiped where it came: a move would leave a short password
  // in the message's own buffer.
  out.password = password->get_ref<const std::string&>();
  trust::Wipe(*password);
}

void ReadAuthResult(const json& message, const ReceiverView& view, ReceivedMessage& out) {
  Require(StringEquals(Find(message, "request_id"), view.request_id));
  Require(!Has(message, "seq"));
  const json* success = Find(message, "success");
  // Absent means failure, but a value that is present has to be a boolean.
  if (success != nullptr) Require(success->is_boolean());
  out.success = success != nullptr && success->get<bool>();
  // A refusal ends here with the ids left empty, and whatever ids the message carries are not
  // checked.
  if (!out.success) return;
  // The references below bind to this when a key is absent, so it has to outlive them; null then
  // fails IsValidLanId. The contains tests are needed because operator[] on a const object
  // requires the key to exist.
  const json null;
  const json& session_id = message.contains("session_id") ? message["session_id"] : null;
  const json& host = message.contains("host_peer_id") ? message["host_peer_id"] : null;
  const json& controller = message.contains("controller_peer_id") ? message["controller_peer_id"] : null;
  Require(IsValidLanId(session_id) && IsValidLanId(host) && IsValidLanId(controller));
  Require(host != controller);
  out.session_id = session_id.get<std::string>();
  out.host_peer_id = host.get<std::string>();
  out.controller_peer_id = controller.get<std::string>();
}

// The caller works out expected_seq because early signals are numbered differently. A gap and a
// repeat are both refused.
void ReadInSessionEnvelope(const json& message, const ReceiverView& view, uint64_t expected_seq) {
  Require(StringEquals(Find(message, "session_id"), view.session_id));
  const json* seq = Find(message, "seq");
  Require(seq != nullptr && IsUnsignedEqual(*seq, expected_seq));
  Require(!Has(message, "request_id"));
}

}  // namespace

bool IsLanIdText(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsValidLanId(const json& value) {
  return value.is_string() && IsLanIdText(value.get_ref<const std::string&>());
}

ReceivedMessage ReadLanMessage(std::string_view text, const ReceiverView& view) {
  // The last two arguments keep exceptions on and comments refused, so malformed text throws the
  // library's parse_error and not the runtime_error of Require.
  json message = json::parse(text.begin(), text.end(), nullptr, true, false);
  Require(message.is_object());
  const json* version = Find(message, "version");
  Require(version != nullptr && IsInteger(*version) && version->get<int64_t>() == kLanProtocolVersion &&
          !(version->is_number_unsigned() && version->get<uint64_t>() != kLanProtocolVersion));
  const json* type_value = Find(message, "type");
  Require(type_value != nullptr && type_value->is_string());
  Require(!Has(message, "user_id") && !Has(message, "remote_user_id"));

  ReceivedMessage out;
  out.type = type_value->get<std::string>();
  const std::string& type = out.type;
  // Relies on the numeric order of SessionState. A host in Preparing (3) still reads "error" as
  // pre-session even with a session id, while a controller with an id in that state goes on to the
  // early-signal rules.
  const bool pre_session = view.session_id.empty() ||
                           (view.is_host && static_cast<int32_t>(view.state) <=
                                                static_cast<int32_t>(SessionState::AwaitingAuthResult));
  // Has to come before the state checks, which would refuse "error" while an auth or auth_result
  // is awaited.
  if (type == "error" && pre_session) {
    out.kind = ReceivedKind::PreSessionError;
    ReadPreSessionError(message, view, out);
    return out;
  }
  if (view.state == SessionState::AwaitingAuth) {
    Require(view.is_host && type == "auth");
    out.kind = ReceivedKind::Auth;
    ReadAuth(message, view, out);
    return out;
  }
  if (view.state == SessionState::AwaitingAuthResult) {
    Require(!view.is_host && type == "auth_result");
    out.kind = ReceivedKind::AuthResult;
    ReadAuthResult(message, view, out);
    return out;
  }
  if (view.state == SessionState::Preparing && !view.is_host) {
    out.kind = ReceivedKind::EarlySignal;
    // Early signals are not yet part of received_seq, so both are added: with 0 received and 2
    // early, the next number is 3.
    ReadInSessionEnvelope(message, view, view.received_seq + view.early_signals + 1);
    if (type == "error") {
      out.error = ErrorText(message, false);
    } else if (type == "answer" || type == "candidate") {
      // Refuses an answer or candidate once 128 are counted; "error" and "bye" still pass, so the
      // session can be ended.
      Require(view.early_signals < kMaxEarlySignals);
    } else {
      Require(type == "bye");
    }
    return out;
  }
  out.kind = ReceivedKind::InSession;
  // A host in Dialling, Verifying or Preparing also gets this far, and without a peer it is
  // refused here.
  Require(view.has_peer);
  ReadInSessionEnvelope(message, view, view.received_seq + 1);
  // Accepted in whatever state got this far; the other types have further conditions.
  if (type == "bye") return out;
  if (type == "error") {
    out.error = ErrorText(message, false);
  } else if (type == "offer") {
    Require(view.is_host && view.state == SessionState::AwaitingOffer);
  } else if (type == "answer") {
    Require(!view.is_host && view.state == SessionState::AwaitingAnswer);
  } else if (type == "candidate") {
    // A host still awaiting the offer refuses candidates, so the offer has to be accepted first.
    Require(view.state == SessionState::AwaitingAnswer || view.state == SessionState::Connecting ||
            view.state == SessionState::Connected);
  } else {
    Invalid();
  }
  return out;
}

// The false argument keeps non-ASCII text as UTF-8 instead of escaping it; an invalid byte becomes
// U+FFFD.
std::string WriteLanMessage(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

// The results view string literals, so they stay valid after the reason passed in is gone.
std::string_view ErrorCodeFor(std::string_view reason) {
  if (reason == "InvalidCredentials") return "AUTHENTICATION_FAILED";
  if (reason == "AuthenticationRateLimited") return "AUTHENTICATION_THROTTLED";
  if (reason == "Busy") return "CREDENTIAL_SERVICE_BUSY";
  return {};
}

std::string_view DirectFailureReason(int32_t code, bool prepared) {
  static constexpr std::string_view kNames[] = {"InvalidSignal",       "SignalSendFailed",   "DtlsHandshakeFailed",
                                                "RequiredCryptoUnsupported", "SrtpInstallFailed",
                                                "NetworkPolicyFailed", "FingerprintMissing", "FingerprintMismatch",
                                                "SrtpKeyExportFailed"};
  // Codes start at 1 and the table at 0: code 3 gives kNames[2], "DtlsHandshakeFailed". The bound
  // 9 has to grow with the table.
  if (code >= 1 && code <= 9) return kNames[code - 1];
  return prepared ? "SecureTransportFailed" : "PeerPreparationFailed";
}

json ControllerCapabilities() {
  return json::array({"host-only-ipv4", "host-only-ipv6", "dtls-srtp-all", "password-auth-v1"});
}

}  // namespace brennvale::lan
