#pragma once

// Settings of the signalling server, from command-line flags and an
// optional "name = value" file whose names are the flags without "--".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brennvale::signal_server {

struct FaultConfig {
  bool withhold_pongs = false;
  // Close code used by SIGUSR1 and by close_after_ms (1012 restart, or 1001
  // which goes out with the reason "Server shutdown").
  int close_code = 1012;
  int64_t close_after_ms = -1;  // after each login success; -1 off
  int refuse_login_retry_after = -1;  // seconds; -1 off
  int refuse_login_count = 0;  // how many logins to refuse; 0 every one
  int64_t delivery_delay_ms = 0;
  bool duplicate_delivery = false;
  // Lifetime of handed-out ICE configurations instead of the TURN lifetime,
  // below its minimum, for clients' handling of ones about to expire; -1 off.
  int64_t ice_ttl_seconds = -1;
  // Password changes after the first N are applied but never answered, as
  // when a reply is lost on the way; -1 off.
  int withhold_password_change_replies_after = -1;
};

struct ServerConfig {
  std::string listen_address = "0.0.0.0";
  uint16_t port = 9099;  // 0 lets the system choose
  std::string cert_file;
  std::string key_file;
  int heartbeat_seconds = 20;  // 0 switches the server's pings off
  std::vector<std::string> stun_urls;
  std::vector<std::string> turn_urls;
  std::string turn_secret;  // from --turn-secret-file or BRENNVALE_TURN_SECRET
  int64_t turn_ttl_seconds = 6 * 3600;
  int64_t reconnect_ttl_seconds = 7 * 24 * 3600;
  size_t max_message_bytes = 1024 * 1024;
  double messages_per_second = 50;
  double message_burst = 200;
  // Bytes one connection may have routed to its peers. A client holds at
  // most 1 MiB of unread messages and reconnects when that overflows, so no
  // peer may push more than a fraction of it at once.
  int64_t routed_bytes_per_second = 128 * 1024;
  int64_t routed_burst_bytes = 384 * 1024;
  int64_t login_timeout_ms = 10000;
  int max_auth_failures = 5;  // per client address and ID, per auth window
  // Wrong passwords for one ID from all addresses per auth window; past it
  // every password check of the ID is refused until the window moves on.
  // 0 off.
  int max_id_auth_failures = 20;
  int64_t auth_window_seconds = 60;
  // Device IDs whose key is remembered; when full only a binding offline
  // longer than the reconnect lifetime gives way, else new ones are refused.
  size_t max_device_bindings = 65536;
  // Offline IDs whose password is remembered (for the reconnect lifetime
  // after their last logout); when full, new IDs with a password are refused.
  size_t max_remembered_ids = 65536;
  // New IDs bound to a key or a password one address (an IPv6 /64) may make:
  // a burst, refilled at a rate per hour. 0 per hour off.
  int64_t new_bindings_per_hour = 60;
  int64_t new_binding_burst = 30;
  int64_t login_challenge_ms = 30000;  // how long a login challenge may be answered
  int password_hash_iterations = 2000;  // PBKDF2 rounds; lowered only by fuzzing
  // The web client served at "/" on the same port (web_client_site.h):
  // empty takes the default copy (DefaultWebClientRoot).
  std::string web_client_root;
  bool no_web_client = false;
  // Tests: an announcement catalog file offered at login (test_announcements.h).
  std::string test_announcements_file;
  FaultConfig fault;
};

struct ParseResult {
  std::optional<ServerConfig> config;
  std::string error;  // set when config is empty and help was not asked
  bool help = false;
};

ParseResult ParseServerArgs(const std::vector<std::string>& args);
std::string ServerUsage();
// Every option the parser takes, without "--" (ServerUsage lists them all).
std::vector<std::string> ServerOptionNames();

}  // namespace brennvale::signal_server
