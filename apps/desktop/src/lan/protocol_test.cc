// The LAN protocol reader on tables of received texts, per role and state.

#include "lan/protocol.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brennvale::lan {
namespace {

using nlohmann::json;

// All four ids are 32 lower-case hex digits, so they pass IsLanIdText. The two peer ids differ
// because equal ones are refused, and kHostPeer also serves as a well-formed but wrong session id.
constexpr char kRequest[] = "0123456789abcdef0123456789abcdef";
constexpr char kSession[] = "aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb";
constexpr char kHostPeer[] = "11111111111111111111111111111111";
constexpr char kControllerPeer[] = "22222222222222222222222222222222";

json Capabilities() { return ControllerCapabilities(); }

// A message the host accepts. The reader does not look at "lan_direct", so its presence also shows
// that extra keys are allowed.
json Auth() {
  return {{"type", "auth"},   {"version", 2},         {"request_id", kRequest},
          {"password", "Ab3dE9"}, {"lan_direct", false}, {"capabilities", Capabilities()}};
}
// A successful result with the ids that success requires; it has no "seq", which would be refused.
json AuthResult() {
  return {{"type", "auth_result"},   {"version", 2},        {"request_id", kRequest},
          {"success", true},         {"session_id", kSession}, {"host_peer_id", kHostPeer},
          {"controller_peer_id", kControllerPeer}};
}
// A bare envelope is enough for an offer, answer, candidate or bye, since the reader does not look
// at their contents. An "error" also needs its text added.
json InSession(const char* type, uint64_t seq) {
  return {{"type", type}, {"version", 2}, {"session_id", kSession}, {"seq", seq}};
}
// Takes the message by value, so the change stays in the returned copy. An existing key is
// replaced and a new one added.
json With(json message, const char* key, json value) {
  message[key] = std::move(value);
  return message;
}
// Erasing a key that is absent does nothing, so a misspelt key would leave the message valid.
json Without(json message, const char* key) {
  message.erase(key);
  return message;
}

// The session id stays empty, which makes an "error" pre-session, and so does the request id,
// which such an error then has to match with an empty string.
ReceiverView HostAwaitingAuth(const char* address = "10.0.0.2") {
  ReceiverView view;
  view.is_host = true;
  view.state = SessionState::AwaitingAuth;
  view.remote_address = address;
  return view;
}
// The role stays at its default, controller, and the empty session id lets these rows cover both
// auth_result and pre-session errors.
ReceiverView ControllerAwaitingResult() {
  ReceiverView view;
  view.state = SessionState::AwaitingAuthResult;
  view.request_id = kRequest;
  return view;
}
// The next valid sequence number is received_seq + 1, or received_seq + early + 1 for a controller
// in Preparing.
ReceiverView InState(bool host, SessionState state, uint64_t received_seq = 0, size_t early = 0) {
  ReceiverView view;
  view.is_host = host;
  view.state = state;
  view.session_id = kSession;
  view.request_id = kRequest;
  view.received_seq = received_seq;
  view.early_signals = early;
  // Early signals are read without a peer, so Preparing has none; the other states get one because
  // in-session messages require it.
  view.has_peer = state != SessionState::Preparing;
  view.remote_address = "10.0.0.2";
  return view;
}

// The text is kept as a string and not as JSON, so that rows can hold input that does not parse.
struct Row {
  const char* name;
  ReceiverView view;
  std::string text;
  bool valid;
};

// Rows that apply With or Without to Auth() or AuthResult() change one field of an accepted
// message, so a refusal comes from that field.
TEST(LanProtocol, ReaderTable) {
  // Four real capabilities and 13 added ones make 17, one over kMaxCapabilities.
  json capabilities17 = Capabilities();
  for (int i = 0; i < 13; ++i) capabilities17.push_back("x" + std::to_string(i));
  json capabilities_unknown = Capabilities();
  // Seven entries stay within the limit, so this list shows that unknown names do no harm by
  // themselves.
  for (int i = 0; i < 3; ++i) capabilities_unknown.push_back("x" + std::to_string(i));
  const json ipv4_only = json::array({"host-only-ipv4", "dtls-srtp-all", "password-auth-v1"});
  // Limits are tried from both sides. A retry time of 900 passes while 901 and 0 fail. After
  // sequence number 1, number 2 passes while 1 and 3 fail. With 2 early signals number 3 passes
  // and 2 fails. The 129th early signal carries the right number, so it is the count that refuses
  // it.
  const std::vector<Row> rows = {
      {"auth", HostAwaitingAuth(), Auth().dump(), true},
      {"version 1", HostAwaitingAuth(), With(Auth(), "version", 1).dump(), false},
      {"version string", HostAwaitingAuth(), With(Auth(), "version", "2").dump(), false},
      {"version 2.0", HostAwaitingAuth(), R"({"type":"auth","version":2.0})", false},
      {"no version", HostAwaitingAuth(), Without(Auth(), "version").dump(), false},
      {"not an object", HostAwaitingAuth(), "[1,2]", false},
      {"type not a string", HostAwaitingAuth(), With(Auth(), "type", 7).dump(), false},
      {"user_id", HostAwaitingAuth(), With(Auth(), "user_id", "x").dump(), false},
      {"remote_user_id", HostAwaitingAuth(), With(Auth(), "remote_user_id", "x").dump(), false},
      {"share", HostAwaitingAuth(), With(Auth(), "share", "x").dump(), false},
      {"proof", HostAwaitingAuth(), With(Auth(), "proof", "x").dump(), false},
      {"17 capabilities", HostAwaitingAuth(), With(Auth(), "capabilities", capabilities17).dump(), false},
      {"unknown capabilities", HostAwaitingAuth(), With(Auth(), "capabilities", capabilities_unknown).dump(), true},
      {"ipv4 only from ipv6", HostAwaitingAuth("fd00::2"), With(Auth(), "capabilities", ipv4_only).dump(), false},
      {"ipv4 only from ipv4", HostAwaitingAuth(), With(Auth(), "capabilities", ipv4_only).dump(), true},
      {"no password-auth-v1", HostAwaitingAuth(),
       With(Auth(), "capabilities", json::array({"host-only-ipv4", "dtls-srtp-all"})).dump(), false},
      {"auth password number", HostAwaitingAuth(), With(Auth(), "password", 5).dump(), false},
      {"auth upper-case request", HostAwaitingAuth(),
       With(Auth(), "request_id", "0123456789ABCDEF0123456789abcdef").dump(), false},
      {"auth with seq", HostAwaitingAuth(), With(Auth(), "seq", 1).dump(), false},
      {"bye awaiting auth", HostAwaitingAuth(), InSession("bye", 1).dump(), false},
      {"auth_result", ControllerAwaitingResult(), AuthResult().dump(), true},
      {"auth_result equal peers", ControllerAwaitingResult(), With(AuthResult(), "controller_peer_id", kHostPeer).dump(),
       false},
      {"auth_result upper session", ControllerAwaitingResult(),
       With(AuthResult(), "session_id", "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBB").dump(), false},
      {"auth_result other request", ControllerAwaitingResult(),
       With(AuthResult(), "request_id", "ffffffffffffffffffffffffffffffff").dump(), false},
      {"auth_result with seq", ControllerAwaitingResult(), With(AuthResult(), "seq", 1).dump(), false},
      {"auth_result no success", ControllerAwaitingResult(), Without(AuthResult(), "success").dump(), true},
      {"pre-session error empty", ControllerAwaitingResult(),
       json({{"type", "error"}, {"version", 2}, {"error", ""}, {"request_id", kRequest}}).dump(), true},
      {"pre-session error 81 bytes", ControllerAwaitingResult(),
       json({{"type", "error"}, {"version", 2}, {"error", std::string(81, 'x')}, {"request_id", kRequest}}).dump(),
       false},
      {"busy retry 900", ControllerAwaitingResult(),
       json({{"type", "error"}, {"version", 2}, {"error", "Busy"}, {"request_id", kRequest}, {"retry_after", 900}})
           .dump(),
       true},
      {"busy retry 901", ControllerAwaitingResult(),
       json({{"type", "error"}, {"version", 2}, {"error", "Busy"}, {"request_id", kRequest}, {"retry_after", 901}})
           .dump(),
       false},
      {"busy retry 0", ControllerAwaitingResult(),
       json({{"type", "error"}, {"version", 2}, {"error", "Busy"}, {"request_id", kRequest}, {"retry_after", 0}})
           .dump(),
       false},
      {"other error retry 0 unread", ControllerAwaitingResult(),
       json({{"type", "error"}, {"version", 2}, {"error", "Timeout"}, {"request_id", kRequest}, {"retry_after", 0}})
           .dump(),
       true},
      {"in-session error empty", InState(false, SessionState::Connecting),
       With(InSession("error", 1), "error", "").dump(), false},
      {"in-session error", InState(false, SessionState::Connecting),
       With(InSession("error", 1), "error", "Timeout").dump(), true},
      {"seq 3 after 1", InState(true, SessionState::Connecting, 1), InSession("candidate", 3).dump(), false},
      {"seq repeated", InState(true, SessionState::Connecting, 1), InSession("candidate", 1).dump(), false},
      {"seq next", InState(true, SessionState::Connecting, 1), InSession("candidate", 2).dump(), true},
      {"seq with request_id", InState(true, SessionState::Connecting, 1),
       With(InSession("candidate", 2), "request_id", kRequest).dump(), false},
      {"other session", InState(true, SessionState::Connecting, 1),
       With(InSession("candidate", 2), "session_id", kHostPeer).dump(), false},
      {"offer at host", InState(true, SessionState::AwaitingOffer), InSession("offer", 1).dump(), true},
      {"candidate awaiting offer", InState(true, SessionState::AwaitingOffer), InSession("candidate", 1).dump(), false},
      {"answer at host", InState(true, SessionState::Connecting), InSession("answer", 1).dump(), false},
      {"answer at controller", InState(false, SessionState::AwaitingAnswer), InSession("answer", 1).dump(), true},
      {"offer at controller", InState(false, SessionState::AwaitingAnswer), InSession("offer", 1).dump(), false},
      {"unknown in-session", InState(false, SessionState::Connected), InSession("hello", 1).dump(), false},
      {"early answer", InState(false, SessionState::Preparing, 0, 2), InSession("answer", 3).dump(), true},
      {"early wrong seq", InState(false, SessionState::Preparing, 0, 2), InSession("answer", 2).dump(), false},
      {"early 129th", InState(false, SessionState::Preparing, 0, 128), InSession("candidate", 129).dump(), false},
      {"early offer", InState(false, SessionState::Preparing), InSession("offer", 1).dump(), false},
      {"in-session without peer", [] {
         auto view = InState(false, SessionState::AwaitingAnswer);
         // InState gives this state a peer. Clearing it is the one difference from the accepted
         // "answer at controller" row.
         view.has_peer = false;
         return view;
       }(), InSession("answer", 1).dump(), false},
      {"not json", HostAwaitingAuth(), "{", false},
      {"comment", HostAwaitingAuth(), "/*x*/" + Auth().dump(), false},
  };
  for (const Row& row : rows) {
    bool valid = true;
    // Catches std::exception because the JSON library's parse errors do not derive from
    // std::runtime_error; the "not json" and "comment" rows end that way.
    try {
      ReadLanMessage(row.text, row.view);
    } catch (const std::exception&) {
      valid = false;
    }
    // EXPECT lets the loop go on, so one run names all the rows that fail.
    EXPECT_EQ(valid, row.valid) << row.name;
  }
}

TEST(LanProtocol, ReaderGivesTheFieldsItChecked) {
  // The view has no session id yet, so the kind follows from the AwaitingAuth state and the "auth"
  // type.
  const ReceivedMessage auth = ReadLanMessage(Auth().dump(), HostAwaitingAuth());
  EXPECT_EQ(auth.kind, ReceivedKind::Auth);
  EXPECT_EQ(auth.password, "Ab3dE9");
  EXPECT_EQ(auth.request_id, kRequest);

  // Host and controller ids are compared separately, so swapping the two fields in the reader
  // would show.
  const ReceivedMessage result = ReadLanMessage(AuthResult().dump(), ControllerAwaitingResult());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.session_id, kSession);
  EXPECT_EQ(result.host_peer_id, kHostPeer);
  EXPECT_EQ(result.controller_peer_id, kControllerPeer);

  // "Busy" is one of the two reasons whose retry time a controller reads, and 5 lies within 1 to
  // 900.
  const ReceivedMessage busy = ReadLanMessage(
      json({{"type", "error"}, {"version", 2}, {"error", "Busy"}, {"request_id", kRequest}, {"retry_after", 5}}).dump(),
      ControllerAwaitingResult());
  EXPECT_EQ(busy.kind, ReceivedKind::PreSessionError);
  EXPECT_EQ(busy.retry_after, 5);
  // A host never reads a retry time.
  auto host_view = HostAwaitingAuth();
  // The empty request_id equals the one in the view. The host accepts this although it awaits
  // "auth", because pre-session errors are handled before the state is looked at.
  const ReceivedMessage at_host = ReadLanMessage(
      json({{"type", "error"}, {"version", 2}, {"error", "Busy"}, {"request_id", ""}, {"retry_after", 5}}).dump(),
      host_view);
  EXPECT_EQ(at_host.retry_after, 0);

  // EXPECT_THROW checks the type alone, so the inner catch compares the text first.
  EXPECT_THROW(
      {
        try {
          ReadLanMessage(With(Auth(), "version", 1).dump(), HostAwaitingAuth());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), kInvalidLanMessage);
          // Without this rethrow the outer check would see no exception and fail.
          throw;
        }
      },
      std::runtime_error);
}

TEST(LanProtocol, WriterSortsKeysCompactly) {
  // The keys are given out of order and come back sorted, as the library's default object is an
  // ordered map. The writer checks no rules: "s" would not pass as a session id when read.
  EXPECT_EQ(WriteLanMessage(json{{"version", 2}, {"type", "bye"}, {"session_id", "s"}, {"seq", 1}}),
            R"({"seq":1,"session_id":"s","type":"bye","version":2})");
}

TEST(LanProtocol, ReasonsAndCodes) {
  EXPECT_EQ(ErrorCodeFor("InvalidCredentials"), "AUTHENTICATION_FAILED");
  EXPECT_EQ(ErrorCodeFor("AuthenticationRateLimited"), "AUTHENTICATION_THROTTLED");
  EXPECT_EQ(ErrorCodeFor("Busy"), "CREDENTIAL_SERVICE_BUSY");
  // A reason without a code gives an empty view, not an error, so callers can test for empty.
  EXPECT_EQ(ErrorCodeFor("Timeout"), "");
  // Writes out the code numbers, so inserting or moving a name in the reader's table shows up
  // here.
  const std::vector<std::pair<int32_t, std::string_view>> codes = {
      {1, "InvalidSignal"},       {2, "SignalSendFailed"},   {3, "DtlsHandshakeFailed"},
      {4, "RequiredCryptoUnsupported"}, {5, "SrtpInstallFailed"}, {6, "NetworkPolicyFailed"},
      {7, "FingerprintMissing"},  {8, "FingerprintMismatch"}, {9, "SrtpKeyExportFailed"}};
  // The prepared flag makes no difference for these codes; it counts for codes outside 1 to 9.
  for (const auto& [code, reason] : codes) EXPECT_EQ(DirectFailureReason(code, true), reason) << code;
  // -1 and 10 lie outside the table on either side, and the flag then picks the general reason.
  EXPECT_EQ(DirectFailureReason(-1, false), "PeerPreparationFailed");
  EXPECT_EQ(DirectFailureReason(10, true), "SecureTransportFailed");
}

}  // namespace
}  // namespace brennvale::lan
