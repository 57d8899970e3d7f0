/*
 * Keeps the signalling server's state in memory and turns each client message into replies,
 * forwards and closes through the transport. OnMessage limits and parses, Dispatch picks a
 * handler, and the handler answers through Send or Forward. A login ties a connection to a user
 * record, a join with the host's password creates a session between two user IDs, and offers,
 * answers and candidates travel between the ends of such a session. Several time-ordered sets
 * mirror the maps, so an entry and its index must change together. Tick has to run regularly,
 * since timeouts, pings and most expiry happen there.
 */
#include "signal_server/signal_hub.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "signal_server/device_key.h"
#include "signal_server/ice_config_builder.h"
#include "signal_server/message_parser.h"

namespace brennvale::signal_server {
namespace {

using nlohmann::json;

constexpr size_t kMaxUserIdBytes = 128;
constexpr size_t kMaxPasswordBytes = 256;
constexpr size_t kMaxPresenceIds = 256;
// Past this many remembered joins HandleJoin discards the oldest; a receipt for a discarded one is
// ignored.
constexpr size_t kMaxDeliveries = 4096;
constexpr int64_t kDeliveryLifetimeMs = 120000;
// At this many tokens CompleteLogin drops the one nearest its expiry to make room for a new ID.
constexpr size_t kMaxReconnectRecords = 65536;

// What the receiving client accepts; anything larger it refuses after
// queueing it, so routing it only spends the receiver's queue.
constexpr size_t kMaxRoutedSdpBytes = 128 * 1024;
constexpr size_t kMaxRoutedCandidateBytes = 4096;
constexpr size_t kMaxRoutedUfragBytes = 256;
constexpr size_t kMaxRoutedMidBytes = 256;
// Largest text forwarded to a peer: an offer at the SDP limit with its JSON
// escapes and the ICE configuration the server adds.
constexpr size_t kMaxRoutedMessageBytes = 256 * 1024;

// Types only the server itself sends: a peer passing one through could
// forge the other side's login reply, join notification or ticket.
const std::set<std::string, std::less<>>& ServerOnlyTypes() {
  // Some of these names are also client requests, such as change_password and turn_credentials.
  // Dispatch handles those before its pass-through step, so listing them here does not block the
  // request, just the relaying of it to a peer.
  static const std::set<std::string, std::less<>> types = {
      "login", "transmission_id", "user_join_transmission", "user_leave_transmission",
      "session_ticket", "session_resumed", "turn_credentials", "join_delivery",
      "announcement_body", "announcement_catalog", "change_password",
      "revoke_reconnect_credential", "presence", "presence_update", "error"};
  return types;
}

// An absent optional member passes, but one that is present with another type, null included,
// fails. The size is that of the decoded string in bytes, not of its escaped JSON form.
bool StringFits(const json& msg, const char* name, size_t max_bytes, bool required) {
  auto it = msg.find(name);
  if (it == msg.end()) return !required;
  return it->is_string() && it->get_ref<const std::string&>().size() <= max_bytes;
}

// The members a routed message carries must be strings the receiver takes.
bool RoutedFieldsFit(const std::string& type, const json& msg) {
  if (type == "offer" || type == "answer") return StringFits(msg, "sdp", kMaxRoutedSdpBytes, true);
  if (type == "new_candidate") {
    return StringFits(msg, "sdp", kMaxRoutedCandidateBytes, true) &&
           StringFits(msg, "ufrag", kMaxRoutedUfragBytes, false);
  }
  if (type == "new_candidate_mid") {
    return StringFits(msg, "candidate", kMaxRoutedCandidateBytes, true) &&
           StringFits(msg, "mid", kMaxRoutedMidBytes, true) &&
           StringFits(msg, "ufrag", kMaxRoutedUfragBytes, false);
  }
  // Types without a rule above pass unchecked. HandleRoute is called for just those four, so a new
  // routed type needs its own limits here.
  return true;
}

// The alphabet leaves out '@', which separates ID and password on the wire, and whatever could
// break a log line. The "C-" prefix of session peers passes as ordinary characters.
bool IsValidUserId(std::string_view id) {
  if (id.empty() || id.size() > kMaxUserIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

// Tests the shape before a token is compared with a stored hash: 64 digits are two for each of 32
// bytes, and capitals are refused.
bool IsValidToken(std::string_view token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "<key>@<password>": the key is the host's bare id.
std::pair<std::string, std::string> SplitAtSign(const std::string& text) {
  // The first '@' splits, so "host@a@b" gives "host" and "a@b". "host" and "host@" both give an
  // empty password; a caller that must tell them apart has to look for the '@' itself, as
  // HandleLogin does for a key claim.
  size_t at = text.find('@');
  if (at == std::string::npos) return {text, ""};
  return {text.substr(0, at), text.substr(at + 1)};
}

// Session peers log in as "C-" and their device's ID, with its key.
std::string DeviceOf(const std::string& user_id) {
  // rfind with position 0 is a prefix test: "C-abc" gives "abc", while "abc" and "abC-c" come back
  // whole.
  return user_id.rfind("C-", 0) == 0 ? user_id.substr(2) : user_id;
}

// Used for feature versions: a missing member, 1.0, "1" or true all count as not equal, so the
// feature stays off instead of the login failing.
bool IntegerEquals(const json& msg, const char* name, int64_t value) {
  auto it = msg.find(name);
  return it != msg.end() && it->is_number_integer() && it->get<int64_t>() == value;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess was right. It reads one length from both buffers, hence the size test first.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Client-chosen text for a log line: short, and nothing that could forge a
// line or carry a secret into the log unnoticed.
std::string LogSafeType(const std::string& type) {
  if (type.size() > 64) return "(long)";
  for (char c : type) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return "(unusual)";
    }
  }
  return type;
}

// One address for the binding budget: an IPv6 host usually holds a whole
// /64, so that is what it counts as.
std::string BindingKey(const std::string& address) {
  // Text that does not parse as IPv6, such as an IPv4 address, is its own key. For IPv6 the last 8
  // of 16 bytes are zeroed, so hosts that differ just there share one key and one budget.
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return address;
  return std::string(text) + "/64";
}

// Rounds up so that a client waiting this long does not come back too early: 1000 ms gives 1, 1001
// ms gives 2, and the result is at least 1.
int CeilSeconds(int64_t ms) { return static_cast<int>(std::max<int64_t>(1, (ms + 999) / 1000)); }

std::string CloseReason(int code) {
  if (code == 1001) return "Server shutdown";
  if (code == 1012) return "Server restart";
  return "Closed by server";
}

}  // namespace

SignalHub::SignalHub(const ServerConfig& config, HubTransport& transport, HubClock& clock)
    : config_(config),
      transport_(transport),
      clock_(clock),
      alive_(std::make_shared<SignalHub*>(this)) {}

// Callbacks handed to transport_.Schedule hold a copy of this shared pointer. Clearing what it
// points to makes the ones that fire later do nothing instead of using a destroyed hub.
SignalHub::~SignalHub() { *alive_ = nullptr; }

// The pointer aims into connections_ and dies with its entry. Code that may have led to OnClose
// must look the connection up again by its id.
SignalHub::Connection* SignalHub::Find(ConnectionId id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : &it->second;
}

// Gives nullptr both for an unknown ID and for a remembered one that is offline. live == 0 means
// offline, so 0 must not be the id of a real connection.
SignalHub::Connection* SignalHub::FindUser(const std::string& user_id) {
  auto it = users_.find(user_id);
  if (it == users_.end() || it->second.live == 0) return nullptr;
  return Find(it->second.live);
}

SignalHub::Session* SignalHub::FindSession(const std::string& a, const std::string& b,
                                           bool* a_is_host) {
  // Sessions are keyed {host, guest} and both orders are tried. If each user hosts the other, the
  // session hosted by `a` wins. a_is_host is left untouched when nothing is found.
  if (auto it = sessions_.find({a, b}); it != sessions_.end()) {
    if (a_is_host) *a_is_host = true;
    return &it->second;
  }
  if (auto it = sessions_.find({b, a}); it != sessions_.end()) {
    if (a_is_host) *a_is_host = false;
    return &it->second;
  }
  return nullptr;
}

void SignalHub::Send(Connection& conn, const json& msg) { transport_.Send(conn.id, msg.dump()); }

void SignalHub::OnOpen(ConnectionId id, const std::string& remote_address) {
  Connection conn;
  conn.id = id;
  conn.remote_address = remote_address;
  conn.binding_key = BindingKey(remote_address);
  // All three times start equal, so the first ping goes out a full heartbeat after opening and the
  // heartbeat timeout has a valid start before any message arrives.
  conn.opened_ms = conn.last_receive_ms = conn.last_ping_ms = clock_.SteadyMs();
  conn.limiter = RateLimiter(config_.messages_per_second, config_.message_burst, conn.opened_ms);
  conn.routed_budget = RateLimiter(static_cast<double>(config_.routed_bytes_per_second),
                                   static_cast<double>(config_.routed_burst_bytes), conn.opened_ms);
  connections_[id] = std::move(conn);
  spdlog::info("Connection {} opened from {}", id, remote_address);
}

// Counts against the heartbeat timeout but not the login timeout, which runs from opened_ms: a
// client that just stays alive without logging in is still closed.
void SignalHub::OnAlive(ConnectionId id) {
  if (Connection* conn = Find(id)) conn->last_receive_ms = clock_.SteadyMs();
}

void SignalHub::OnClose(ConnectionId id) {
  auto it = connections_.find(id);
  // HandleLogin calls this early for a connection that is still closing, so a second call for the
  // same id must be harmless.
  if (it == connections_.end()) return;
  Connection& conn = it->second;
  if (conn.logged_in) {
    auto user = users_.find(conn.user_id);
    if (user != users_.end() && user->second.live == id) {
      // Has to be cleared before the checks below. With live still set, DeviceOnline would find
      // this very connection, and the key binding would not start to age.
      user->second.live = 0;
      const int64_t now_s = clock_.NowSeconds();
      // An offline ID with a password is remembered for the reconnect
      // lifetime, so that nobody else takes it meanwhile; one without
      // guards nothing.
      if (user->second.password) {
        // The same second goes into the record and into offline_users_, because CompleteLogin
        // rebuilds the set entry from offline_since to remove it. Two different values would leave
        // a stale entry behind.
        user->second.offline_since = now_s;
        offline_users_.emplace(now_s, conn.user_id);
      } else {
        users_.erase(user);
      }
      const std::string device = DeviceOf(conn.user_id);
      auto binding = device_keys_.find(device);
      if (binding != device_keys_.end() && !DeviceOnline(device)) {
        // A device and its "C-" peer share one binding, which starts to age when the last of the
        // two goes offline: if "C-abc" leaves while "abc" is online, nothing happens here.
        binding->second.offline_since = now_s;
        offline_bindings_.emplace(now_s, device);
      }
      NotifyPresence(conn.user_id, false);
    }
    // A session whose two ends are both gone has nothing left to route.
    for (const SessionKey& key : SessionsOf(conn.user_id)) {
      // SessionsOf returns copies of the keys, so erasing inside the loop is fine. A session whose
      // other end is online stays, and this user can go on with it after logging in again.
      const std::string& other = key.first == conn.user_id ? key.second : key.first;
      if (!FindUser(other)) EraseSession(key);
    }
    spdlog::info("User {} disconnected (connection {})", conn.user_id, id);
  }
  // Outside the login block because a connection replaced by a newer login arrives here with
  // logged_in already false. It must come before the erase, which destroys conn.
  StopWatching(conn);
  connections_.erase(it);
}

void SignalHub::OnMessage(ConnectionId id, std::string_view text) {
  Connection* conn = Find(id);
  if (!conn) return;
  int64_t now = clock_.SteadyMs();
  conn->last_receive_ms = now;
  // Charged before parsing, so text that turns out to be invalid uses up the allowance as well.
  if (!conn->limiter.Allow(now)) {
    spdlog::warn("Connection {} exceeded its message rate; closing", id);
    transport_.Close(id, 1008, "Rate limit exceeded");
    return;
  }
  // An oversized message costs the client its connection, while one that does not parse just gets
  // an error reply and the connection stays open.
  ParsedMessage parsed = ParseClientMessage(text, config_.max_message_bytes);
  if (parsed.status == ParseStatus::kTooLarge) {
    transport_.Close(id, 1009, "Message too large");
    return;
  }
  if (parsed.status != ParseStatus::kOk) {
    spdlog::warn("Connection {} sent an invalid message ({} bytes)", id, text.size());
    Send(*conn, {{"type", "error"}, {"error_code", "INVALID_MESSAGE"}, {"reason", "Invalid message"}});
    return;
  }
  try {
    Dispatch(*conn, parsed.type, parsed.body);
  } catch (const std::exception& e) {
    // The JSON library throws on a member of an unexpected type, for example. Whatever the handler
    // changed before it threw stays changed, so handlers should check their input before they
    // touch state.
    spdlog::warn("Connection {} message of type {} not handled: {}", id, LogSafeType(parsed.type),
                 e.what());
    // Looked up again because the handler may have ended this connection, which would leave conn
    // dangling.
    if (Connection* still = Find(id)) {
      Send(*still,
           {{"type", "error"}, {"error_code", "INVALID_MESSAGE"}, {"reason", "Invalid message"}});
    }
  }
}

void SignalHub::Dispatch(Connection& conn, const std::string& type, json& msg) {
  // Login and join come before the login check because they refuse in their own reply formats:
  // HandleJoin answers an unauthenticated client with a failed user_join_transmission, not with a
  // general error.
  if (type == "login") return HandleLogin(conn, msg);
  if (type == "join_transmission") return HandleJoin(conn, msg);
  if (!conn.logged_in) {
    Send(conn, {{"type", "error"}, {"error_code", "NOT_AUTHENTICATED"}, {"reason", "Not authenticated"}});
    return;
  }
  if (type == "offer" || type == "answer" || type == "new_candidate" ||
      type == "new_candidate_mid") {
    return HandleRoute(conn, type, msg);
  }
  if (type == "user_leave_transmission") return HandleLeave(conn, msg);
  if (type == "disconnect_peer") return HandleDisconnectPeer(conn, msg);
  if (type == "join_receipt") return HandleJoinReceipt(conn, msg);
  if (type == "session_report") return HandleSessionReport(conn, msg);
  if (type == "session_route") return HandleSessionRoute(conn, msg);
  if (type == "join_first_frame") {
    auto elapsed = msg.find("elapsed_ms");
    if (elapsed != msg.end() && elapsed->is_number_integer()) {
      spdlog::info("User {} saw the first frame {} ms after joining", conn.user_id,
                   elapsed->get<int64_t>());
    }
    return;
  }
  if (type == "turn_credentials") return HandleTurnCredentials(conn);
  if (type == "change_password") return HandleChangePassword(conn, msg);
  if (type == "revoke_reconnect_credential") return HandleRevokeReconnect(conn);
  if (type == "recent_connections_presence") return HandlePresence(conn, msg);
  // Without a catalog file this type falls through to the relay step below, where ServerOnlyTypes
  // keeps it from reaching a peer.
  if (type == "announcement_body" && !config_.test_announcements_file.empty()) {
    return HandleAnnouncementBody(conn, msg);
  }
  // Other application messages addressed to the far end of a session pass
  // through with the sender set by us.
  if (const std::string* remote = StringMember(msg, "remote_user_id")) {
    // Without a session in either direction, or with the far end offline, the message is dropped
    // and the sender gets no reply.
    if (FindSession(conn.user_id, *remote, nullptr)) {
      if (ServerOnlyTypes().count(type)) {
        spdlog::warn("Dropping {} from {}: only the server sends it", LogSafeType(type), conn.user_id);
        return;
      }
      if (Connection* target = FindUser(*remote)) {
        // The receiver sees who sent the message: what A addressed to B arrives at B with A as
        // remote_user_id. user_id is removed so that no claim by the sender about its own identity
        // gets through.
        msg["remote_user_id"] = conn.user_id;
        msg.erase("user_id");
        Forward(conn, *target, type, msg);
      }
    }
  }
}

void SignalHub::Forward(Connection& from, Connection& to, const std::string& type, const json& msg) {
  std::string text = msg.dump();
  const char* refusal = nullptr;
  // Size and budget are measured on the rewritten text that would really go out, not on what the
  // sender wrote. A message over the size limit is refused before the budget is charged.
  if (text.size() > kMaxRoutedMessageBytes) {
    refusal = "ROUTED_MESSAGE_TOO_LARGE";
  } else if (!from.routed_budget.Allow(clock_.SteadyMs(), static_cast<double>(text.size()))) {
    refusal = "ROUTE_LIMIT_EXCEEDED";
  }
  if (refusal) {
    spdlog::warn("Dropping {} of {} bytes from {}: {}", LogSafeType(type), text.size(), from.user_id,
                 refusal);
    // The sender alone hears of a refusal; the receiver gets nothing.
    Send(from, {{"type", "error"}, {"error_code", refusal}, {"reason", "Routed message refused"}});
    return;
  }
  // Sends the text measured above, so the bytes charged are the bytes sent and the message is
  // serialised once.
  transport_.Send(to.id, text);
}

std::vector<json> SignalHub::OfferTestAnnouncements(const json& login, json& reply) {
  if (config_.test_announcements_file.empty() || !IntegerEquals(login, "announcement_sync_version", 2)) return {};
  std::string error;
  // The file is read again at each login that asks for announcements, so an edited catalog takes
  // effect without a restart. A failed read leaves the last good catalog in use.
  if (auto catalog = LoadTestAnnouncements(config_.test_announcements_file, &error)) {
    test_announcements_ = std::move(catalog);
  } else {
    spdlog::warn("Keeping the previous announcement catalog: {}", error);
  }
  if (!test_announcements_) return {};
  reply["announcement_sync_version"] = 2;
  reply["catalog_id"] = test_announcements_->catalog_id;
  reply["catalog_revision"] = test_announcements_->revision;
  // A client that holds this very catalog needs no pages.
  const std::string* id = StringMember(login, "catalog_id");
  const auto revision = login.find("catalog_revision");
  // Both the ID and the revision have to match. A client with the right ID but revision 3, when 4
  // is loaded, gets all pages again; one without a revision does too.
  if (id && *id == test_announcements_->catalog_id && revision != login.end() &&
      revision->is_number_integer() && revision->get<int64_t>() == test_announcements_->revision) {
    return {};
  }
  return AnnouncementCatalogPages(*test_announcements_);
}

void SignalHub::HandleAnnouncementBody(Connection& conn, const json& msg) {
  if (!test_announcements_) return;
  json reply = AnnouncementBodyReply(*test_announcements_, msg);
  if (!reply.is_null()) Send(conn, reply);
}

// Refusing leaves the connection open, so the client may try again on it until Tick closes it for
// the login timeout.
void SignalHub::RefuseLogin(Connection& conn, const std::string& code, const std::string& reason,
                            std::optional<int> retry_after) {
  json reply = {{"type", "login"}, {"status", "fail"}, {"error_code", code}, {"reason", reason}};
  if (retry_after) reply["retry_after"] = *retry_after;
  Send(conn, reply);
}

void SignalHub::HandleLogin(Connection& conn, const json& msg) {
  const FaultConfig& fault = config_.fault;
  // Refusals are counted for the whole hub, not per client: with a count of 2 the first two logins
  // that arrive are refused and the third goes on to the normal checks.
  if (fault.refuse_login_retry_after >= 0 &&
      (fault.refuse_login_count == 0 || refused_logins_ < fault.refuse_login_count)) {
    ++refused_logins_;
    return RefuseLogin(conn, "CREDENTIAL_SERVICE_BUSY", "Credential service busy",
                       fault.refuse_login_retry_after);
  }
  // A second login under another ID would leave the first ID's record pointing at this connection,
  // so the user would seem online twice.
  if (conn.logged_in) return RefuseLogin(conn, "ALREADY_LOGGED_IN", "Already logged in");
  const std::string* full_id = StringMember(msg, "user_id");
  if (!full_id) return RefuseLogin(conn, "INVALID_USER_ID", "Invalid user id");
  auto [bare, password] = SplitAtSign(*full_id);
  // A login whose connection is already closing is over, though its close is
  // not done yet: a peer destroyed and created again at once would otherwise
  // find its own ID in use. It ends here, and this login is checked as one
  // for an offline ID.
  if (Connection* old = FindUser(bare); old && old->id != conn.id && !transport_.IsOpen(old->id)) {
    // Erases the entry `old` points to, so `old` must not be used after this. The id comparison
    // above makes sure that it is not conn itself.
    OnClose(old->id);
  }
  const DeviceKeyLogin device_key = ParseDeviceKey(msg);
  if (device_key.status == DeviceKeyStatus::kMalformed) {
    // A malformed key also voids a challenge that is still out; the client has to claim its key
    // again to get a new one.
    conn.challenge.reset();
    return RefuseLogin(conn, "INVALID_DEVICE_KEY", "Invalid device key");
  }
  // A key login takes two messages: a claim, answered with a challenge, then the signed answer.
  // Both leave this function here, so the rest of it deals with logins without a key.
  if (device_key.status == DeviceKeyStatus::kAnswer) {
    return AnswerDeviceLogin(conn, msg, *full_id, device_key.nonce, device_key.signature);
  }
  // An empty ID is allowed in a claim and asks for a new one. The '@' is searched for separately
  // because "id@" splits into an empty password and would pass the first test.
  if (device_key.status == DeviceKeyStatus::kClaim) {
    // The password goes only into the answer, when the challenge asks.
    if (!password.empty() || full_id->find('@') != std::string::npos ||
        (!bare.empty() && !IsValidUserId(bare))) {
      return RefuseLogin(conn, "INVALID_USER_ID", "Invalid user id");
    }
    return ChallengeDeviceLogin(conn, bare, device_key.public_key);
  }
  if (!IsValidUserId(bare) || password.size() > kMaxPasswordBytes) {
    return RefuseLogin(conn, "INVALID_USER_ID", "Invalid user id");
  }
  // A device ID bound to a key logs in only with that key.
  if (device_keys_.count(DeviceOf(bare))) {
    // DeviceOf makes this cover the session peer too: once "abc" is bound, a plain login as
    // "C-abc" is refused as well.
    spdlog::warn("Login for {} without its device key refused", bare);
    return RefuseLogin(conn, "AUTHENTICATION_FAILED", "Device key required");
  }

  const int64_t now = clock_.NowSeconds();
  bool reconnected = false;
  std::optional<PasswordHash> password_hash;
  if (const std::string* token = StringMember(msg, "reconnect_token")) {
    auto record = reconnect_.find(bare);
    // An unknown ID, an expired token and a wrong one get the same answer. A token that fails ends
    // the login, even if a password came with it. Expiry is inclusive: a record with expires_at
    // 1000 is refused at second 1000.
    if (!IsValidToken(*token) || record == reconnect_.end() || record->second.expires_at <= now ||
        !record->second.token.Matches(*token)) {
      return RefuseLogin(conn, "RECONNECT_TOKEN_INVALID", "Reconnect credential rejected");
    }
    reconnected = true;
    // Carries the password over from the time the token was issued, so guests can still join with
    // it although this login may not contain one.
    password_hash = record->second.password;
  }
  auto user = users_.find(bare);
  // An ID that is online passes this test whatever its password; CompleteLogin then decides
  // whether the live login may be replaced.
  if (!reconnected && user != users_.end() && user->second.live == 0 && user->second.password) {
    // An offline ID someone logged in to with a password: only that password
    // (or its token, above) brings it back.
    if (password.empty()) return RefuseLogin(conn, "PASSWORD_REQUIRED", "Password required");
    int retry = 0;
    switch (CheckPassword(conn, bare, *user->second.password, password, &retry)) {
      case PasswordCheck::kThrottled:
        return RefuseLogin(conn, "AUTHENTICATION_THROTTLED", "Too many authentication attempts", retry);
      case PasswordCheck::kWrong:
        spdlog::warn("Login for the offline ID {} with a wrong password refused", bare);
        return RefuseLogin(conn, "AUTHENTICATION_FAILED", "Incorrect password");
      case PasswordCheck::kRight:
        break;
    }
  }
  // IDs without a password are not counted: OnClose forgets them at logout, so they take no
  // lasting room.
  const bool new_id = user == users_.end() && !password.empty() && !reconnected;
  if (new_id) {
    // Checked now because the ID will need a place in offline_users_ when it logs out, and at that
    // point it can no longer be refused.
    if (offline_users_.size() >= config_.max_remembered_ids) {
      spdlog::warn("Login for {} refused: no room to remember another ID", bare);
      return RefuseLogin(conn, "DEVICE_BINDINGS_FULL", "No room for another ID");
    }
    int retry = 0;
    if (!BindingBudgetLeft(conn, &retry)) {
      return RefuseLogin(conn, "CREDENTIAL_RATE_LIMITED", "Too many credential requests", retry);
    }
  }
  if (!password.empty()) {
    // A password sent along with a valid token replaces the one restored from the record.
    password_hash = PasswordHash::Create(password, config_.password_hash_iterations);
  }
  if (!CompleteLogin(conn, msg, bare, std::move(password_hash), reconnected, false, bare)) return;
  // Charged after success, so a login refused on the way costs the address nothing.
  if (new_id) SpendBindingBudget(conn);
}

void SignalHub::ChallengeDeviceLogin(Connection& conn, const std::string& user_id,
                                     const std::string& public_key) {
  // Refuses a wrong key early and saves the client the signing. The check is repeated on the
  // answer, since the binding may appear while the challenge is out.
  if (!user_id.empty()) {
    auto bound = device_keys_.find(DeviceOf(user_id));
    if (bound != device_keys_.end() && !SameSecret(bound->second.public_key, public_key)) {
      conn.challenge.reset();
      spdlog::warn("Login for {} with another device key than the bound one refused", user_id);
      return RefuseLogin(conn, "AUTHENTICATION_FAILED", "Device key does not match");
    }
  }
  Connection::Challenge challenge;
  challenge.user_id = user_id;
  challenge.public_key = public_key;
  // A fresh nonce for each challenge keeps a signature made for an earlier login from fitting this
  // one.
  challenge.nonce = RandomHex(32);
  // A host's password guards its transmissions; session peers have none.
  challenge.password_required = !user_id.empty() && user_id.rfind("C-", 0) != 0;
  challenge.issued_ms = clock_.SteadyMs();
  Send(conn, {{"type", "login_challenge"},
              {"device_key_version", 1},
              {"user_id", user_id},
              {"nonce", challenge.nonce},
              {"password_required", challenge.password_required}});
  // Overwrites any earlier challenge: a connection has one at a time, and just the latest nonce
  // can be answered.
  conn.challenge = std::move(challenge);
}

void SignalHub::AnswerDeviceLogin(Connection& conn, const json& msg, const std::string& full_id,
                                  const std::string& nonce, const std::string& signature) {
  // Each challenge is answered once, right or wrong.
  std::optional<Connection::Challenge> challenge = std::move(conn.challenge);
  // Moving out of an optional leaves it holding a moved-from value, so the reset is what really
  // empties it and makes a repeated answer fail.
  conn.challenge.reset();
  auto [bare, password] = SplitAtSign(full_id);
  // The answer must come in time and repeat the nonce, ID and key of the challenge; otherwise a
  // client could prove one key and log in under another. With the default of 30000 ms an answer
  // after exactly 30000 ms still counts and one at 30001 does not. All mismatches share one error
  // code.
  if (!challenge || clock_.SteadyMs() - challenge->issued_ms > config_.login_challenge_ms ||
      !SameSecret(challenge->nonce, nonce) || bare != challenge->user_id ||
      !SameSecret(challenge->public_key, ParseDeviceKey(msg).public_key)) {
    return RefuseLogin(conn, "LOGIN_CHALLENGE_INVALID", "Login challenge not answered");
  }
  // A password nobody asked for is refused, not ignored. That covers session peers and requests
  // for a new ID, whose password the server picks.
  if (password.size() > kMaxPasswordBytes || (!challenge->password_required && !password.empty())) {
    return RefuseLogin(conn, "INVALID_USER_ID", "Invalid user id");
  }
  if (challenge->password_required && password.empty()) {
    return RefuseLogin(conn, "PASSWORD_REQUIRED", "Password required");
  }
  // Rebuilt from the stored challenge and the nonce just compared with it, which ties the
  // signature to this ID, this key and this attempt.
  const std::string text = DeviceLoginSignedText(challenge->user_id, challenge->public_key, nonce);
  if (!VerifyDeviceSignature(challenge->public_key, text, signature)) {
    spdlog::warn("Device-key login for {} with a bad signature refused",
                 bare.empty() ? std::string("a new device") : bare);
    return RefuseLogin(conn, "AUTHENTICATION_FAILED", "Device key signature invalid");
  }

  // An empty user ID asks for a new device ID and password.
  std::string user_id = bare;
  std::string reply_user_id = bare;
  const bool new_device = user_id.empty();
  if (new_device) {
    do {
      // Both maps are searched because a binding can outlive its user record: Tick forgets an ID
      // that was offline long enough but leaves its key bound.
      user_id = RandomDeviceId();
    } while (users_.count(user_id) || device_keys_.count(user_id));
  }
  const std::string device = DeviceOf(user_id);
  auto bound = device_keys_.find(device);
  // Passed on to CompleteLogin as key_proven. Just a key bound before this login may push out a
  // live connection; a first binding or the peer of an unbound device may not.
  const bool was_bound = bound != device_keys_.end();
  bool binds = false;
  if (was_bound) {
    // Bound while this challenge was out, or to another key.
    if (!SameSecret(bound->second.public_key, challenge->public_key)) {
      spdlog::warn("Login for {} with another device key than the bound one refused", user_id);
      return RefuseLogin(conn, "AUTHENTICATION_FAILED", "Device key does not match");
    }
  } else if (device != user_id) {
    // A session peer proves nothing about its device: it binds nothing.
  } else {
    // The first key for an ID an older login still holds must come with
    // that login's password, and may not push it out.
    if (FindUser(user_id)) return RefuseLogin(conn, "USER_ID_IN_USE", "User id already in use");
    int retry = 0;
    // Tested here and charged further down, once no check can refuse the login any more.
    if (!BindingBudgetLeft(conn, &retry)) {
      return RefuseLogin(conn, "CREDENTIAL_RATE_LIMITED", "Too many credential requests", retry);
    }
    auto held = users_.find(user_id);
    if (held != users_.end() && held->second.password) {
      switch (CheckPassword(conn, user_id, *held->second.password, password, &retry)) {
        case PasswordCheck::kThrottled:
          return RefuseLogin(conn, "AUTHENTICATION_THROTTLED", "Too many authentication attempts", retry);
        case PasswordCheck::kWrong:
          spdlog::warn("First device-key login for {} with a wrong password refused", user_id);
          return RefuseLogin(conn, "AUTHENTICATION_FAILED", "Incorrect password");
        case PasswordCheck::kRight:
          break;
      }
    }
    // RoomForBinding may throw out an old binding, so it comes last: a login refused by an earlier
    // check costs no other device its place.
    if (!RoomForBinding()) {
      spdlog::warn("Device-key login for {} refused: no room for another device", user_id);
      return RefuseLogin(conn, "DEVICE_BINDINGS_FULL", "No room for another device");
    }
    binds = true;
  }
  if (new_device) {
    // The reply to this login is where the client learns the password, as "id@password"; the user
    // record keeps its hash.
    password = RandomPassword();
    reply_user_id = user_id + "@" + password;
  }
  if (binds) {
    // The 0 means "not offline" and so "not in offline_bindings_", which CompleteLogin relies on
    // when it decides whether there is an index entry to remove.
    device_keys_.emplace(device, DeviceBinding{challenge->public_key, 0});
    SpendBindingBudget(conn);
    // A token of an older login would bypass the key from now on.
    ForgetReconnect(user_id);
    spdlog::info("Device {} bound to its device key", device);
  }
  std::optional<PasswordHash> password_hash;
  // For a device bound earlier the password is not compared with the stored one: the key proves
  // the ID, and the password given here becomes the one guests need. A session peer has none, so
  // nobody can join it.
  if (!password.empty()) password_hash = PasswordHash::Create(password, config_.password_hash_iterations);
  CompleteLogin(conn, msg, user_id, std::move(password_hash), false, was_bound, reply_user_id);
}

SignalHub::PasswordCheck SignalHub::CheckPassword(const Connection& conn, const std::string& user_id,
                                                  const PasswordHash& stored,
                                                  const std::string& password, int* retry_after) {
  const int64_t now_ms = clock_.SteadyMs();
  // Comes before the comparison, so while throttled even the right password is refused and a
  // guesser learns nothing from further tries.
  if (int wait = ThrottledFor(conn.remote_address, user_id, now_ms); wait > 0) {
    *retry_after = wait;
    return PasswordCheck::kThrottled;
  }
  if (stored.Matches(password)) {
    // Clears the failures of this address alone. Those counted for the ID over all addresses stay
    // until they age out, so one good login does not reset the limit for others.
    auth_failures_.erase({conn.remote_address, user_id});
    return PasswordCheck::kRight;
  }
  AuthFailures& failures = auth_failures_[{conn.remote_address, user_id}];
  // A count of 0 means that operator[] has just made the entry. The window starts at the first
  // failure and later ones do not move it.
  if (failures.count == 0) failures.window_start_ms = now_ms;
  ++failures.count;
  if (config_.max_id_auth_failures > 0) {
    // Holds the times of the latest failures, oldest first and at most as many as the limit. More
    // are not needed: while the oldest one kept is inside the window, the limit is reached.
    std::deque<int64_t>& recent = id_failures_[user_id];
    recent.push_back(now_ms);
    while (recent.size() > static_cast<size_t>(config_.max_id_auth_failures)) recent.pop_front();
  }
  return PasswordCheck::kWrong;
}

int SignalHub::ThrottledFor(const std::string& address, const std::string& user_id, int64_t now_ms) {
  const int64_t window_ms = config_.auth_window_seconds * 1000;
  int64_t wait_ms = 0;
  if (auto it = auth_failures_.find({address, user_id}); it != auth_failures_.end()) {
    // A window that has run out is dropped here as well as in Tick, so the result does not depend
    // on how often Tick runs.
    if (now_ms - it->second.window_start_ms >= window_ms) {
      auth_failures_.erase(it);
    } else if (it->second.count >= config_.max_auth_failures) {
      // With the defaults of 5 failures in 60 s: if the first came at 10000 ms and the fifth at
      // 30000, a try at 40000 has to wait 10000 + 60000 - 40000 = 30000 ms, reported as 30 s.
      wait_ms = it->second.window_start_ms + window_ms - now_ms;
    }
  }
  if (config_.max_id_auth_failures > 0) {
    if (auto it = id_failures_.find(user_id); it != id_failures_.end()) {
      std::deque<int64_t>& recent = it->second;
      while (!recent.empty() && now_ms - recent.front() >= window_ms) recent.pop_front();
      // A sliding window: never more than the limit within any one window.
      if (recent.size() >= static_cast<size_t>(config_.max_id_auth_failures)) {
        // A try is possible again when the oldest failure leaves the window: at 5000 ms, asked at
        // 50000 with a 60 s window, that is 15000 ms away. The longer of the two waits counts.
        wait_ms = std::max(wait_ms, recent.front() + window_ms - now_ms);
      }
      if (recent.empty()) id_failures_.erase(it);
    }
  }
  return wait_ms > 0 ? CeilSeconds(wait_ms) : 0;
}

// An address without an entry has its full budget, which is why Tick may drop full ones.
// retry_after is written just when the answer is no.
bool SignalHub::BindingBudgetLeft(const Connection& conn, int* retry_after) {
  if (config_.new_bindings_per_hour <= 0) return true;
  auto it = binding_budgets_.find(conn.binding_key);
  if (it == binding_budgets_.end()) return true;
  const int64_t wait = it->second.WaitMs(clock_.SteadyMs());
  if (wait == 0) return true;
  *retry_after = CeilSeconds(wait);
  return false;
}

void SignalHub::SpendBindingBudget(const Connection& conn) {
  if (config_.new_bindings_per_hour <= 0) return;
  const int64_t now_ms = clock_.SteadyMs();
  auto it = binding_budgets_.find(conn.binding_key);
  if (it == binding_budgets_.end()) {
    // The limiter takes a rate per second, so the default of 60 an hour becomes 60 / 3600, about
    // one new ID a minute once the burst of 30 is used up.
    it = binding_budgets_
             .emplace(conn.binding_key,
                      RateLimiter(static_cast<double>(config_.new_bindings_per_hour) / 3600.0,
                                  static_cast<double>(config_.new_binding_burst), now_ms))
             .first;
  }
  // The result is ignored because the callers have asked BindingBudgetLeft earlier in the same
  // login.
  it->second.Allow(now_ms);
}

bool SignalHub::DeviceOnline(const std::string& device) {
  return FindUser(device) != nullptr || FindUser("C-" + device) != nullptr;
}

bool SignalHub::RoomForBinding() {
  if (device_keys_.size() < config_.max_device_bindings) return true;
  if (offline_bindings_.empty()) return false;
  auto oldest = offline_bindings_.begin();
  // The set is ordered by time, so if its first entry is too recent to give way, all others are
  // too. Devices that are online are not in the set and cannot lose their binding here.
  if (clock_.NowSeconds() - oldest->first < config_.reconnect_ttl_seconds) return false;
  spdlog::info("Device {} gives its binding way: offline since {}", oldest->second, oldest->first);
  // The key is erased first because the device name is read from the set entry that the next line
  // destroys.
  device_keys_.erase(oldest->second);
  offline_bindings_.erase(oldest);
  return true;
}

bool SignalHub::CompleteLogin(Connection& conn, const json& msg, const std::string& bare,
                              std::optional<PasswordHash> password_hash, bool reconnected,
                              bool key_proven, const std::string& reply_user_id) {
  // Taken from the message because key_proven does not tell: a login that has just bound its key
  // is a key login with key_proven false.
  const bool device_key = ParseDeviceKey(msg).status == DeviceKeyStatus::kAnswer;
  const int64_t now = clock_.NowSeconds();
  if (Connection* existing = FindUser(bare); existing && existing->id != conn.id) {
    // Only the holder of the reconnect token or of the key bound to the ID
    // may take over a live login: its old connection is most likely a dead
    // one the server has not noticed yet.
    if (!reconnected && !key_proven) {
      RefuseLogin(conn, "USER_ID_IN_USE", "User id already in use");
      return false;
    }
    spdlog::info("User {} logged in again; closing its previous connection {}", bare, existing->id);
    // Has to happen before the Close. With logged_in false, OnClose for the old connection skips
    // its logout part, so it neither marks the user offline nor ends sessions the new connection
    // takes over.
    existing->logged_in = false;
    StopWatching(*existing);
    transport_.Close(existing->id, 4001, "Replaced by a new login");
  }

  conn.logged_in = true;
  conn.user_id = bare;
  conn.ice_config = IntegerEquals(msg, "ice_config_version", 1);
  conn.join_delivery = IntegerEquals(msg, "join_delivery_version", 1);
  UserRecord& user = users_[bare];
  // The set entry is found through the old offline_since, so it must go before that field is reset
  // below. Left behind, it would let Tick revoke the reconnect token of a user who has come back.
  if (user.live == 0 && user.password) offline_users_.erase({user.offline_since, bare});
  user.live = conn.id;
  user.offline_since = 0;
  // Overwrites the stored password even with none, so callers must pass the old hash if it is to
  // survive, as a token login does.
  user.password = password_hash;
  const std::string device = DeviceOf(bare);
  if (auto binding = device_keys_.find(device);
      binding != device_keys_.end() && binding->second.offline_since != 0) {
    offline_bindings_.erase({binding->second.offline_since, device});
    binding->second.offline_since = 0;
  }
  transport_.LoggedIn(conn.id);

  json reply = {{"type", "login"}, {"status", "success"}, {"user_id", reply_user_id}};
  if (device_key) reply["device_key_version"] = 1;
  // Optional features appear in the reply only if the client named the version the server speaks;
  // the others are left out.
  if (config_.heartbeat_seconds > 0 && IntegerEquals(msg, "heartbeat_version", 1)) {
    reply["heartbeat_seconds"] = config_.heartbeat_seconds;
  }
  // A client with the ICE configuration feature gets its servers with each offer or join. An older
  // one gets TURN credentials here, if BuildLegacyTurn yields any.
  if (conn.ice_config) {
    reply["ice_config_version"] = 1;
  } else if (auto turn = BuildLegacyTurn(config_, bare, now)) {
    reply["turn"] = *turn;
  }
  if (conn.join_delivery) reply["join_delivery_version"] = 1;
  if (IntegerEquals(msg, "session_resume_version", 1)) reply["session_resume_version"] = 1;
  // Key logins get no token, since the key itself lets them back in.
  if (!device_key && IntegerEquals(msg, "reconnect_version", 1)) {
    std::string token = RandomHex(32);
    // The record holds a hash; the token itself goes into the reply and is not kept, so a lost one
    // can be replaced but not looked up.
    ReconnectRecord record{TokenHash::Create(token), password_hash,
                           now + config_.reconnect_ttl_seconds};
    reply["reconnect_version"] = 1;
    reply["reconnect_token"] = token;
    reply["reconnect_expires_at"] = record.expires_at;
    reply["reconnected"] = reconnected;
    // Full: the record that would expire first makes room.
    if (reconnect_.size() >= kMaxReconnectRecords && !reconnect_.count(bare)) {
      // A copy, because ForgetReconnect erases the set entry this string lives in.
      const std::string oldest = reconnect_by_expiry_.begin()->second;
      ForgetReconnect(oldest);
    }
    // emplace does not overwrite, so the old record and its expiry entry must go first. Each login
    // that asks for a token thereby ends the previous one.
    ForgetReconnect(bare);
    reconnect_by_expiry_.emplace(record.expires_at, bare);
    reconnect_.emplace(bare, std::move(record));
  }
  // Also adds the catalog fields to the reply, so it has to run before the reply is sent; the
  // pages follow the reply.
  const std::vector<json> catalog_pages = OfferTestAnnouncements(msg, reply);
  Send(conn, reply);
  for (const json& page : catalog_pages) Send(conn, page);
  spdlog::info("User {} logged in on connection {}{}", bare, conn.id,
               reconnected ? " with its reconnect token" : device_key ? " with its device key" : "");
  NotifyPresence(bare, true);
  ScheduleFaultClose(conn.id);
  return true;
}

void SignalHub::ScheduleFaultClose(ConnectionId id) {
  if (config_.fault.close_after_ms < 0) return;
  int code = config_.fault.close_code;
  // Captures the id and not a pointer to the connection, which may be gone by the time the timer
  // fires.
  transport_.Schedule(config_.fault.close_after_ms, [alive = alive_, id, code] {
    SignalHub* hub = *alive;
    if (hub && hub->Find(id)) hub->transport_.Close(id, code, CloseReason(code));
  });
}

void SignalHub::RefuseJoin(Connection& conn, const std::string& key, const std::string* request_id,
                           const std::string& code, const std::string& reason,
                           std::optional<int> retry_after) {
  json reply = {{"type", "user_join_transmission"},
                {"status", "failed"},
                {"transmission_id", key},
                {"reason", reason}};
  // Some refusals, such as an unknown ID, have no code; the member is then left out instead of
  // sent empty.
  if (!code.empty()) reply["error_code"] = code;
  if (retry_after) reply["retry_after"] = *retry_after;
  if (request_id) reply["request_id"] = *request_id;
  Send(conn, reply);
}

void SignalHub::HandleJoin(Connection& conn, const json& msg) {
  const std::string* tid = StringMember(msg, "transmission_id");
  const std::string* request_id = StringMember(msg, "request_id");
  // A missing ID becomes an empty string, which IsValidUserId refuses below.
  auto [key, password] = SplitAtSign(tid ? *tid : std::string());
  if (!conn.logged_in) {
    return RefuseJoin(conn, key, request_id, "NOT_AUTHENTICATED", "Not authenticated");
  }
  if (!IsValidUserId(key) || key == conn.user_id) {
    return RefuseJoin(conn, key, request_id, "", "No such transmission id");
  }
  const int64_t now_ms = clock_.SteadyMs();
  // CheckPassword tests this again, but here a throttled caller gets this answer whether or not
  // the ID exists or a password was sent.
  if (int retry = ThrottledFor(conn.remote_address, key, now_ms); retry > 0) {
    return RefuseJoin(conn, key, request_id, "AUTHENTICATION_THROTTLED",
                      "Too many authentication attempts", retry);
  }
  auto user = users_.find(key);
  if (user == users_.end()) return RefuseJoin(conn, key, request_id, "", "No such transmission id");
  // A host without a password cannot be joined at all, and the guest gets the same answer as for
  // leaving the password out.
  if (!user->second.password || password.empty()) {
    return RefuseJoin(conn, key, request_id, "PASSWORD_REQUIRED", "Password required");
  }
  int retry = 0;
  switch (CheckPassword(conn, key, *user->second.password, password, &retry)) {
    case PasswordCheck::kThrottled:
      return RefuseJoin(conn, key, request_id, "AUTHENTICATION_THROTTLED",
                        "Too many authentication attempts", retry);
    case PasswordCheck::kWrong:
      spdlog::warn("User {} gave a wrong password for a transmission", conn.user_id);
      return RefuseJoin(conn, key, request_id, "AUTHENTICATION_FAILED", "Incorrect password");
    case PasswordCheck::kRight:
      break;
  }
  // Asked after the password check, so a caller with a wrong password is not told here that the
  // host is offline.
  if (!FindUser(key)) {
    return RefuseJoin(conn, key, request_id, "REMOTE_UNAVAILABLE", "Remote unavailable");
  }

  Session& session = sessions_[{key, conn.user_id}];
  std::string delivery_id = RandomHex(16);
  // A guest who joins again replaces the session with a clean one. The offer flags are cleared, so
  // an answer needs a new offer, and the old ticket, route generation and delivery ID no longer
  // match in reports and receipts.
  session = Session{key, conn.user_id, RandomHex(16), RandomHex(32), "", false, false, false, delivery_id, false};
  // Reverse index from guest to hosts. EraseSession undoes it, so sessions_ must not be erased
  // from directly.
  session_hosts_by_guest_[conn.user_id].insert(key);
  deliveries_[delivery_id] = Delivery{key, conn.user_id, request_id ? *request_id : "", false, now_ms};
  delivery_order_.push_back(delivery_id);
  // Both containers lose the same entry, oldest first.
  while (delivery_order_.size() > kMaxDeliveries) {
    deliveries_.erase(delivery_order_.front());
    delivery_order_.pop_front();
  }
  spdlog::info("User {} admitted to a transmission", conn.user_id);

  json ticket = {{"type", "session_ticket"},
                 {"transmission_id", key},
                 {"host_id", key},
                 {"guest_id", conn.user_id},
                 {"token", session.ticket_token}};
  Send(conn, ticket);
  if (Connection* host = FindUser(key)) Send(*host, ticket);
  SendJoinDeliveryStatus(deliveries_[delivery_id], "queued");

  // Both copies carry the same delivery ID, so the host can recognise the second and its second
  // receipt is not passed on to the guest.
  const int copies = config_.fault.duplicate_delivery ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    if (config_.fault.delivery_delay_ms > 0) {
      transport_.Schedule(config_.fault.delivery_delay_ms, [alive = alive_, delivery_id] {
        if (SignalHub* hub = *alive) hub->DeliverJoin(delivery_id);
      });
    } else {
      DeliverJoin(delivery_id);
    }
  }
}

void SignalHub::DeliverJoin(const std::string& delivery_id) {
  auto it = deliveries_.find(delivery_id);
  // A delayed delivery may find its record expired, the host gone or the session ended; then
  // nothing is sent.
  if (it == deliveries_.end()) return;
  const Delivery& delivery = it->second;
  Connection* host = FindUser(delivery.host);
  Session* session = FindSession(delivery.host, delivery.guest, nullptr);
  if (!host || !session) return;
  json msg = {{"type", "user_join_transmission"},
              {"status", "success"},
              {"transmission_id", delivery.host},
              {"user_id", delivery.guest},
              {"delivery_id", delivery_id},
              {"route_generation", session->route_generation}};
  AddConnectionConfig(msg, *host);
  Send(*host, msg);
}

void SignalHub::SendJoinDeliveryStatus(const Delivery& delivery, const std::string& status) {
  Connection* guest = FindUser(delivery.guest);
  // Status messages go just to guests that negotiated them at login and gave a request ID to match
  // them with.
  if (!guest || !guest->join_delivery || delivery.request_id.empty()) return;
  Send(*guest, {{"type", "join_delivery"},
                {"request_id", delivery.request_id},
                {"transmission_id", delivery.host},
                {"status", status}});
}

void SignalHub::AddConnectionConfig(json& msg, const Connection& recipient) {
  const int64_t now = clock_.NowSeconds();
  // Built for the recipient's ID, not the sender's, so each side gets credentials of its own.
  if (recipient.ice_config) {
    msg["ice"] = BuildIceConfiguration(config_, recipient.user_id, now);
  } else if (auto turn = BuildLegacyTurn(config_, recipient.user_id, now)) {
    msg["turn"] = *turn;
  }
}

void SignalHub::HandleJoinReceipt(Connection& conn, const json& msg) {
  const std::string* delivery_id = StringMember(msg, "delivery_id");
  if (!delivery_id) return;
  auto it = deliveries_.find(*delivery_id);
  // Just the host the join was addressed to can confirm it; a receipt from anyone else is ignored.
  if (it == deliveries_.end() || it->second.host != conn.user_id) return;
  // Remembers that this client sends receipts at all, which HandleDisconnectPeer needs to tell a
  // missing receipt from a client that does not know them.
  conn.sends_receipts = true;
  auto session = sessions_.find({it->second.host, it->second.guest});
  // A late receipt for an earlier join of the same guest must not mark the newer session as
  // received, hence the comparison with its delivery ID.
  if (session != sessions_.end() && session->second.delivery_id == *delivery_id) session->second.host_received = true;
  if (it->second.received) return;
  it->second.received = true;
  SendJoinDeliveryStatus(it->second, "received");
}

void SignalHub::HandleRoute(Connection& conn, const std::string& type, json& msg) {
  const std::string* remote = StringMember(msg, "remote_user_id");
  const std::string* tid = StringMember(msg, "transmission_id");
  Session* session = remote && tid ? FindSession(conn.user_id, *remote, nullptr) : nullptr;
  // transmission_id may still carry "@password", so its bare part is compared. It must name the
  // host, whichever side is sending.
  if (!session || SplitAtSign(*tid).first != session->host) {
    spdlog::warn("Dropping {} from {} outside an admitted session", type, conn.user_id);
    return;
  }
  if (!RoutedFieldsFit(type, msg)) {
    spdlog::warn("Dropping {} from {}: a member is missing, not text or too long", type, conn.user_id);
    Send(conn, {{"type", "error"}, {"error_code", "INVALID_MESSAGE"}, {"reason", "Invalid message"}});
    return;
  }
  const bool from_host = conn.user_id == session->host;
  // Each side may answer if the other has offered within this session: the guest needs
  // host_offered, the host guest_offered. The flags stay set, so later rounds of offers and
  // answers pass too.
  if (type == "answer" && !(from_host ? session->guest_offered : session->host_offered)) {
    spdlog::warn("Dropping answer from {} to no offer of this session", conn.user_id);
    return;
  }
  Connection* target = FindUser(*remote);
  if (!target) return;
  // Set after the target check, so an offer dropped because the peer is offline does not entitle
  // anyone to an answer.
  if (type == "offer") (from_host ? session->host_offered : session->guest_offered) = true;
  msg["remote_user_id"] = conn.user_id;
  msg["transmission_id"] = session->host;
  msg.erase("user_id");
  if (type == "offer") {
    // Whatever servers the sender put in are thrown away and replaced by the server's own for the
    // receiver. Otherwise a peer could steer the other side to servers of its choice.
    msg.erase("ice");
    msg.erase("turn");
    msg["route_generation"] = session->route_generation;
    AddConnectionConfig(msg, *target);
  }
  Forward(conn, *target, type, msg);
}

std::vector<SignalHub::SessionKey> SignalHub::SessionsOf(const std::string& user_id) const {
  std::vector<SessionKey> keys;
  // Keys sort by host first, and the empty guest sorts before any real one, so this walks exactly
  // the sessions the user hosts. Those it joined as a guest come from the reverse index.
  for (auto it = sessions_.lower_bound({user_id, ""}); it != sessions_.end() && it->first.first == user_id; ++it) {
    keys.push_back(it->first);
  }
  if (auto hosts = session_hosts_by_guest_.find(user_id); hosts != session_hosts_by_guest_.end()) {
    for (const std::string& host : hosts->second) keys.emplace_back(host, user_id);
  }
  return keys;
}

void SignalHub::EraseSession(const SessionKey& key) {
  // A copy: `key` may live in the entry it erases.
  const SessionKey gone = key;
  // Nothing was there, so the index needs no change; ending a session twice is harmless.
  if (sessions_.erase(gone) == 0) return;
  auto hosts = session_hosts_by_guest_.find(gone.second);
  if (hosts == session_hosts_by_guest_.end()) return;
  hosts->second.erase(gone.first);
  if (hosts->second.empty()) session_hosts_by_guest_.erase(hosts);
}

void SignalHub::EndSession(const std::string& host, const std::string& guest,
                           const std::string& leaver) {
  // The far end alone is told; the leaver knows already. The message names the host as the
  // transmission, whichever side left.
  const std::string& other = leaver == host ? guest : host;
  if (Connection* target = FindUser(other)) {
    Send(*target,
         {{"type", "user_leave_transmission"}, {"user_id", leaver}, {"transmission_id", host}});
  }
  spdlog::info("Session of user {} ended by user {}", guest, leaver);
  EraseSession({host, guest});
}

void SignalHub::HandleLeave(Connection& conn, const json& msg) {
  const std::string* tid = StringMember(msg, "transmission_id");
  if (!tid) return;
  std::string key = SplitAtSign(*tid).first;
  // A host leaving its own transmission ends every session of it.
  std::vector<SessionKey> ended;
  if (key == conn.user_id) {
    for (auto it = sessions_.lower_bound({key, ""}); it != sessions_.end() && it->first.first == key; ++it) {
      // Collected first because EndSession erases from sessions_, which would invalidate the
      // iterator of this loop.
      ended.push_back(it->first);
    }
  } else if (sessions_.count({key, conn.user_id})) {
    ended.push_back({key, conn.user_id});
  }
  for (const auto& pair : ended) EndSession(pair.first, pair.second, conn.user_id);
}

void SignalHub::HandleDisconnectPeer(Connection& conn, const json& msg) {
  const std::string* remote = StringMember(msg, "remote_user_id");
  if (!remote) return;
  bool is_host = false;
  Session* session = FindSession(conn.user_id, *remote, &is_host);
  if (!session) return;
  // When a guest leaves and joins again at once, the host's disconnect for the old session may
  // arrive after the new one exists. Until the host has confirmed the new join, its disconnect is
  // taken to mean the old one. Hosts that have sent no receipt yet are exempt.
  if (is_host && conn.sends_receipts && !session->host_received) {
    spdlog::warn("Dropping disconnect from {}: sent before it had the join of this session", conn.user_id);
    return;
  }
  if (is_host) {
    EndSession(conn.user_id, *remote, conn.user_id);
  } else {
    EndSession(*remote, conn.user_id, conn.user_id);
  }
}

void SignalHub::HandleSessionReport(Connection& conn, const json& msg) {
  const std::string* host = StringMember(msg, "host_id");
  const std::string* guest = StringMember(msg, "guest_id");
  const std::string* token = StringMember(msg, "token");
  if (!host || !guest || !token || (conn.user_id != *host && conn.user_id != *guest)) return;
  auto it = sessions_.find({*host, *guest});
  // The ticket token changes with each join, so a report about an earlier session of the same two
  // users cannot end the present one.
  if (it == sessions_.end() || !SameSecret(*token, it->second.ticket_token)) return;
  auto alive = msg.find("alive");
  if (alive == msg.end() || !alive->is_boolean()) return;
  if (const std::string* route = StringMember(msg, "route")) it->second.route = *route;
  // Unlike EndSession, a report of false removes the session without telling the other side.
  if (alive->get<bool>()) {
    it->second.alive = true;
  } else {
    // The reporting side retired its connection: the session is over.
    EraseSession(it->first);
  }
}

void SignalHub::HandleSessionRoute(Connection& conn, const json& msg) {
  const std::string* remote = StringMember(msg, "remote_user_id");
  const std::string* generation = StringMember(msg, "route_generation");
  const std::string* route = StringMember(msg, "route");
  if (!remote || !generation || !route || (*route != "direct" && *route != "relay")) return;
  Session* session = FindSession(conn.user_id, *remote, nullptr);
  // A report from before the latest join carries the old generation and must not describe the new
  // session.
  if (session && session->route_generation == *generation) session->route = *route;
}

void SignalHub::HandleTurnCredentials(Connection& conn) {
  if (auto turn = BuildLegacyTurn(config_, conn.user_id, clock_.NowSeconds())) {
    Send(conn, {{"type", "turn_credentials"}, {"status", "success"}, {"turn", *turn}});
  } else {
    Send(conn, {{"type", "turn_credentials"}, {"status", "fail"}});
  }
}

void SignalHub::HandleChangePassword(Connection& conn, const json& msg) {
  const std::string* password = StringMember(msg, "new_password");
  json reply = {{"type", "change_password"}, {"user_id", conn.user_id}};
  if (const std::string* request_id = StringMember(msg, "request_id")) {
    reply["request_id"] = *request_id;
  }
  // The length limit is the one logins use. '@' is refused because it separates ID and password in
  // "id@password".
  if (!password || password->empty() || password->size() > kMaxPasswordBytes ||
      password->find('@') != std::string::npos) {
    reply["status"] = "fail";
    reply["reason"] = "Invalid password";
    return Send(conn, reply);
  }
  // Sessions already admitted go on; the new password counts from the next join. The record exists
  // because Dispatch lets just logged-in users get here.
  users_[conn.user_id].password =
      PasswordHash::Create(*password, config_.password_hash_iterations);
  // A token would bring the old password back.
  ForgetReconnect(conn.user_id);
  reply["status"] = "success";
  spdlog::info("User {} changed its password", conn.user_id);
  const int withhold_after = config_.fault.withhold_password_change_replies_after;
  // The count is compared before it is raised: with N = 2 the first two changes compare 0 and 1
  // and are answered, the third compares 2 and is not. The new password is in force by then either
  // way.
  if (withhold_after >= 0 && password_changes_++ >= withhold_after) {
    spdlog::info("Password change reply to {} withheld (fault)", conn.user_id);
    return;
  }
  Send(conn, reply);
}

void SignalHub::HandleRevokeReconnect(Connection& conn) {
  // Succeeds also when there was no token, so a client can repeat the request.
  ForgetReconnect(conn.user_id);
  Send(conn, {{"type", "revoke_reconnect_credential"}, {"status", "success"}, {"user_id", conn.user_id}});
}

void SignalHub::HandlePresence(Connection& conn, const json& msg) {
  auto devices = msg.find("devices");
  if (devices == msg.end() || !devices->is_array()) return;
  std::set<std::string> ids;
  for (const auto& id : *devices) {
    // Invalid IDs and those past the limit are skipped without an error. The set merges
    // duplicates, so they do not use up the limit.
    if (id.is_string() && IsValidUserId(id.get<std::string>()) && ids.size() < kMaxPresenceIds) {
      ids.insert(id.get<std::string>());
    }
  }
  json list = json::array();
  for (const auto& id : ids) list.push_back({{"id", id}, {"online", FindUser(id) != nullptr}});
  auto subscribe = msg.find("subscribe");
  bool watch = subscribe != msg.end() && subscribe->is_boolean() && subscribe->get<bool>();
  // Each request replaces the previous subscription, and one without "subscribe": true cancels it.
  StopWatching(conn);
  if (watch) {
    conn.presence_watch = std::move(ids);
    // presence_watch and presence_watchers_ are two views of one relation. StopWatching needs the
    // first to clean up the second, so both must be filled together.
    for (const auto& id : conn.presence_watch) presence_watchers_[id].insert(conn.id);
  }
  Send(conn, {{"type", "presence"}, {"devices", list}});
}

void SignalHub::StopWatching(Connection& conn) {
  for (const auto& id : conn.presence_watch) {
    auto it = presence_watchers_.find(id);
    if (it == presence_watchers_.end()) continue;
    it->second.erase(conn.id);
    // Empty sets are removed, or the map would keep an entry for each ID anyone ever watched.
    if (it->second.empty()) presence_watchers_.erase(it);
  }
  conn.presence_watch.clear();
}

size_t SignalHub::presence_watcher_count(const std::string& user_id) const {
  auto it = presence_watchers_.find(user_id);
  return it == presence_watchers_.end() ? 0 : it->second.size();
}

void SignalHub::NotifyPresence(const std::string& user_id, bool online) {
  auto watchers = presence_watchers_.find(user_id);
  if (watchers == presence_watchers_.end()) return;
  const std::string text =
      json{{"type", "presence_update"}, {"id", user_id}, {"online", online}}.dump();
  for (ConnectionId id : watchers->second) {
    const Connection* conn = Find(id);
    if (conn && conn->logged_in) transport_.Send(id, text);
  }
}

void SignalHub::ForgetReconnect(const std::string& user_id) {
  auto it = reconnect_.find(user_id);
  if (it == reconnect_.end()) return;
  // The expiry entry is found through expires_at, so it goes before the record that holds it.
  // user_id must not refer to a string inside either entry.
  reconnect_by_expiry_.erase({it->second.expires_at, user_id});
  reconnect_.erase(it);
}

void SignalHub::Tick() {
  const int64_t now = clock_.SteadyMs();
  const int64_t heartbeat_ms = static_cast<int64_t>(config_.heartbeat_seconds) * 1000;
  // Closing may lead to OnClose, which erases from connections_, so the loop just collects and
  // acts afterwards.
  std::vector<std::pair<ConnectionId, const char*>> to_close;
  std::vector<ConnectionId> to_ping;
  for (auto& [id, conn] : connections_) {
    if (!conn.logged_in) {
      if (now - conn.opened_ms > config_.login_timeout_ms) to_close.emplace_back(id, "Login timeout");
      continue;
    }
    // A heartbeat of 0 switches off both the pings and the silence timeout; the login timeout
    // above still applies.
    if (heartbeat_ms <= 0) continue;
    // With the default heartbeat of 20 s a connection may be silent for 2 * 20000 + 15000 = 55000
    // ms, so a single lost pong does not close it.
    if (now - conn.last_receive_ms > 2 * heartbeat_ms + 15000) {
      to_close.emplace_back(id, "Heartbeat timeout");
    } else if (now - conn.last_ping_ms >= heartbeat_ms) {
      conn.last_ping_ms = now;
      to_ping.push_back(id);
    }
  }
  for (ConnectionId id : to_ping) transport_.Ping(id);
  for (const auto& [id, reason] : to_close) {
    spdlog::info("Closing connection {}: {}", id, reason);
    transport_.Close(id, std::string_view(reason) == "Login timeout" ? 1008 : 1001, reason);
  }

  const int64_t now_s = clock_.NowSeconds();
  while (!reconnect_by_expiry_.empty() && reconnect_by_expiry_.begin()->first <= now_s) {
    // A copy, since the call below erases the entry it comes from.
    const std::string user_id = reconnect_by_expiry_.begin()->second;
    ForgetReconnect(user_id);
  }
  while (!offline_users_.empty() &&
         now_s - offline_users_.begin()->first >= config_.reconnect_ttl_seconds) {
    const std::string user_id = offline_users_.begin()->second;
    offline_users_.erase(offline_users_.begin());
    auto user = users_.find(user_id);
    // From here on the ID can be taken by anyone, unless a key is still bound to it. The test of
    // live protects a user who is online.
    if (user != users_.end() && user->second.live == 0) users_.erase(user);
    ForgetReconnect(user_id);
  }
  const int64_t window_ms = config_.auth_window_seconds * 1000;
  for (auto it = auth_failures_.begin(); it != auth_failures_.end();) {
    it = now - it->second.window_start_ms >= window_ms ? auth_failures_.erase(it) : std::next(it);
  }
  for (auto it = id_failures_.begin(); it != id_failures_.end();) {
    while (!it->second.empty() && now - it->second.front() >= window_ms) it->second.pop_front();
    it = it->second.empty() ? id_failures_.erase(it) : std::next(it);
  }
  for (auto it = binding_budgets_.begin(); it != binding_budgets_.end();) {
    // A full budget is the same as none, so dropping it changes no answer and keeps the map small.
    it = it->second.Full(now) ? binding_budgets_.erase(it) : std::next(it);
  }
  while (!delivery_order_.empty()) {
    auto it = deliveries_.find(delivery_order_.front());
    // Entries are in order of creation, so the first one still young ends the search. IDs whose
    // delivery is already gone are just removed from the queue.
    if (it != deliveries_.end() && now - it->second.created_ms < kDeliveryLifetimeMs) break;
    if (it != deliveries_.end()) deliveries_.erase(it);
    delivery_order_.pop_front();
  }
}

void SignalHub::CloseAll(int code) {
  std::vector<ConnectionId> ids;
  // The ids are copied first for the same reason as in Tick: a Close may change connections_.
  for (const auto& [id, conn] : connections_) ids.push_back(id);
  for (ConnectionId id : ids) transport_.Close(id, code, CloseReason(code));
}

}  // namespace brennvale::signal_server
