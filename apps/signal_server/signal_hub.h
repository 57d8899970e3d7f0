#pragma once

// The signalling service's logic, apart from the network: logins and their
// reconnect tokens, transmissions guarded by a password, join delivery with
// receipts, routing of session descriptions and candidates between the two
// ends of an admitted session (with the sender always the authenticated
// one), session tickets, reports and routes, ICE configuration, presence and
// password changes. Every call comes from the server's one I/O thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "signal_server/rate_limiter.h"
#include "signal_server/secret_hash.h"
#include "signal_server/server_config.h"
#include "signal_server/test_announcements.h"

namespace brennvale::signal_server {

using ConnectionId = uint64_t;

// What the hub needs of the network layer.
class HubTransport {
 public:
  virtual ~HubTransport() = default;
  virtual void Send(ConnectionId id, const std::string& text) = 0;
  virtual void Close(ConnectionId id, int code, const std::string& reason) = 0;
  virtual void Ping(ConnectionId id) = 0;
  // False once the connection has begun to close (the peer went away or a
  // close was sent), while its shutdown may still take a moment.
  virtual bool IsOpen(ConnectionId) { return true; }
  // The connection has logged in.
  virtual void LoggedIn(ConnectionId) {}
  // Runs `task` on the hub's thread after `delay_ms`.
  virtual void Schedule(int64_t delay_ms, std::function<void()> task) = 0;
};

class HubClock {
 public:
  virtual ~HubClock() = default;
  virtual int64_t NowSeconds() = 0;  // wall clock, seconds since 1970
  virtual int64_t SteadyMs() = 0;
};

class SignalHub {
 public:
  SignalHub(const ServerConfig& config, HubTransport& transport, HubClock& clock);
  ~SignalHub();

  void OnOpen(ConnectionId id, const std::string& remote_address);
  void OnMessage(ConnectionId id, std::string_view text);
  void OnClose(ConnectionId id);
  // Any ping or pong from the client.
  void OnAlive(ConnectionId id);
  // Called about once a second: login timeouts, heartbeats, expiry.
  void Tick();
  // Closes every connection with `code` (1001 goes out as "Server shutdown").
  void CloseAll(int code);

  bool AnswerPings() const { return !config_.fault.withhold_pongs; }
  size_t connection_count() const { return connections_.size(); }
  // Connections subscribed to the presence of `user_id`.
  size_t presence_watcher_count(const std::string& user_id) const;
  size_t device_binding_count() const { return device_keys_.size(); }
  // Offline IDs whose password is remembered.
  size_t remembered_id_count() const { return offline_users_.size(); }

 private:
  struct Connection {
    ConnectionId id = 0;
    std::string remote_address;
    std::string binding_key;  // remote_address, or its /64 for IPv6
    std::string user_id;  // bare id once logged in
    bool logged_in = false;
    bool ice_config = false;
    bool join_delivery = false;
    // The connection has answered a join notification with a receipt.
    bool sends_receipts = false;
    int64_t opened_ms = 0;
    int64_t last_receive_ms = 0;
    int64_t last_ping_ms = 0;
    RateLimiter limiter;
    RateLimiter routed_budget;  // bytes this connection may route to peers
    std::set<std::string> presence_watch;
    // The challenge of a device-key login, answered at most once.
    struct Challenge {
      std::string user_id;  // as the login named it; empty asks for a new ID
      std::string public_key;
      std::string nonce;
      bool password_required = false;
      int64_t issued_ms = 0;
    };
    std::optional<Challenge> challenge;
  };
  struct UserRecord {
    std::optional<PasswordHash> password;
    ConnectionId live = 0;
    int64_t offline_since = 0;  // wall clock seconds; while offline
  };
  struct DeviceBinding {
    std::string public_key;
    // Since when neither the device nor a session peer of it is logged in
    // (wall clock seconds); 0 while one is.
    int64_t offline_since = 0;
  };
  struct ReconnectRecord {
    TokenHash token;
    std::optional<PasswordHash> password;
    int64_t expires_at = 0;
  };
  struct Session {
    std::string host;
    std::string guest;
    std::string route_generation;
    std::string ticket_token;
    std::string route;
    bool alive = false;
    // Offers this session carried, by their sender: an answer goes only to
    // a side whose offer went out in it. An answer made by a connection of
    // an earlier session (to an offer that crossed the leave) would
    // otherwise reach the new session's offerer before the real one.
    bool host_offered = false;
    bool guest_offered = false;
    // The host's receipt for this session's join notification. A host's
    // disconnect comes on its own connection, which a guest's next join can
    // overtake: from a host that sends receipts, a disconnect before the
    // receipt was meant for an earlier session of the two.
    std::string delivery_id;
    bool host_received = false;
  };
  struct Delivery {
    std::string host;
    std::string guest;
    std::string request_id;
    bool received = false;
    int64_t created_ms = 0;
  };
  struct AuthFailures {
    int count = 0;
    int64_t window_start_ms = 0;
  };
  enum class PasswordCheck { kRight, kWrong, kThrottled };

  void Dispatch(Connection& conn, const std::string& type, nlohmann::json& msg);
  void HandleLogin(Connection& conn, const nlohmann::json& msg);
  void ChallengeDeviceLogin(Connection& conn, const std::string& user_id, const std::string& public_key);
  void AnswerDeviceLogin(Connection& conn, const nlohmann::json& msg, const std::string& full_id,
                         const std::string& nonce, const std::string& signature);
  // The end of every admitted login: takes over a live login of the same ID
  // for a reconnect token or a key already bound to the ID, records the user
  // and sends the reply. False when it refused the login.
  bool CompleteLogin(Connection& conn, const nlohmann::json& msg, const std::string& bare,
                     std::optional<PasswordHash> password_hash, bool reconnected, bool key_proven,
                     const std::string& reply_user_id);
  void HandleJoin(Connection& conn, const nlohmann::json& msg);
  void HandleLeave(Connection& conn, const nlohmann::json& msg);
  void HandleDisconnectPeer(Connection& conn, const nlohmann::json& msg);
  void HandleJoinReceipt(Connection& conn, const nlohmann::json& msg);
  void HandleRoute(Connection& conn, const std::string& type, nlohmann::json& msg);
  void HandleSessionReport(Connection& conn, const nlohmann::json& msg);
  void HandleSessionRoute(Connection& conn, const nlohmann::json& msg);
  void HandleTurnCredentials(Connection& conn);
  void HandleChangePassword(Connection& conn, const nlohmann::json& msg);
  void HandleRevokeReconnect(Connection& conn);
  void HandlePresence(Connection& conn, const nlohmann::json& msg);
  // Test option: adds the catalog file's identity to a login reply and
  // returns the pages the client lacks; answers body requests.
  std::vector<nlohmann::json> OfferTestAnnouncements(const nlohmann::json& login, nlohmann::json& reply);
  void HandleAnnouncementBody(Connection& conn, const nlohmann::json& msg);

  void RefuseLogin(Connection& conn, const std::string& code, const std::string& reason,
                   std::optional<int> retry_after = std::nullopt);
  // Every check of an ID's password goes through here: both failure limits
  // (per address and ID, per ID from all addresses) are applied first, and
  // `*retry_after` says how long a throttled one waits.
  PasswordCheck CheckPassword(const Connection& conn, const std::string& user_id,
                              const PasswordHash& stored, const std::string& password, int* retry_after);
  // Seconds until `user_id` may be checked again from `address`; 0 now.
  int ThrottledFor(const std::string& address, const std::string& user_id, int64_t now_ms);
  // Whether `conn`'s address may bind one more new ID now; the wait when not.
  bool BindingBudgetLeft(const Connection& conn, int* retry_after);
  void SpendBindingBudget(const Connection& conn);
  // Makes room for one more device binding: only one offline longer than
  // the reconnect lifetime gives way.
  bool RoomForBinding();
  bool DeviceOnline(const std::string& device);
  void RefuseJoin(Connection& conn, const std::string& key, const std::string* request_id,
                  const std::string& code, const std::string& reason,
                  std::optional<int> retry_after = std::nullopt);
  void DeliverJoin(const std::string& delivery_id);
  // Sends `msg` from `from` to `to` when it fits the size and the sender's
  // routed-byte budget; otherwise tells the sender why it was dropped.
  void Forward(Connection& from, Connection& to, const std::string& type, const nlohmann::json& msg);
  void SendJoinDeliveryStatus(const Delivery& delivery, const std::string& status);
  void AddConnectionConfig(nlohmann::json& msg, const Connection& recipient);
  using SessionKey = std::pair<std::string, std::string>;  // (host, guest)
  void EndSession(const std::string& host, const std::string& guest, const std::string& leaver);
  // The sessions `user_id` is either end of, found through the index.
  std::vector<SessionKey> SessionsOf(const std::string& user_id) const;
  // Every removal goes through here, so the guest index stays whole.
  void EraseSession(const SessionKey& key);
  void NotifyPresence(const std::string& user_id, bool online);
  // Drops every presence subscription of `conn`, in the index as well.
  void StopWatching(Connection& conn);
  void ScheduleFaultClose(ConnectionId id);
  void ForgetReconnect(const std::string& user_id);

  Connection* Find(ConnectionId id);
  Connection* FindUser(const std::string& user_id);
  Session* FindSession(const std::string& a, const std::string& b, bool* a_is_host);
  void Send(Connection& conn, const nlohmann::json& msg);

  const ServerConfig config_;
  HubTransport& transport_;
  HubClock& clock_;
  std::unordered_map<ConnectionId, Connection> connections_;
  // The connections watching each user id (the reverse of every
  // Connection::presence_watch), so a login or logout reaches its watchers
  // without a walk over every connection.
  std::unordered_map<std::string, std::set<ConnectionId>> presence_watchers_;
  std::unordered_map<std::string, UserRecord> users_;
  std::unordered_map<std::string, ReconnectRecord> reconnect_;
  // The same records by expiry (wall seconds, user id): the next to expire,
  // and the one that makes room when full, without a walk over all of them.
  std::set<std::pair<int64_t, std::string>> reconnect_by_expiry_;
  // Offline users with a password, by the time they went offline.
  std::set<std::pair<int64_t, std::string>> offline_users_;
  // Device ID (a session peer's "C-" cut off) -> the public key bound to it.
  std::unordered_map<std::string, DeviceBinding> device_keys_;
  // Offline bindings by the time they went offline.
  std::set<std::pair<int64_t, std::string>> offline_bindings_;
  // Keyed by (host, guest): a host's sessions are one range.
  std::map<std::pair<std::string, std::string>, Session> sessions_;
  // Guest -> the hosts it has a session with, so that a logout or a leave
  // finds a user's sessions without a walk over all of them.
  std::unordered_map<std::string, std::set<std::string>> session_hosts_by_guest_;
  std::unordered_map<std::string, Delivery> deliveries_;
  std::deque<std::string> delivery_order_;
  // Keyed by (client address, ID).
  std::map<std::pair<std::string, std::string>, AuthFailures> auth_failures_;
  // Steady times of the latest wrong passwords per ID, from any address.
  std::unordered_map<std::string, std::deque<int64_t>> id_failures_;
  // New IDs each address (IPv6: its /64) may still bind.
  std::unordered_map<std::string, RateLimiter> binding_budgets_;
  int refused_logins_ = 0;
  int password_changes_ = 0;
  // The catalog file as last read; kept when a later read fails.
  std::optional<TestAnnouncementCatalog> test_announcements_;
  // Scheduled tasks hold this instead of the hub, so they die with it.
  std::shared_ptr<SignalHub*> alive_;
};

}  // namespace brennvale::signal_server
