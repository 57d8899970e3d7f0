#pragma once

// The STUN/TURN servers handed to clients: the per-connection "ice" object
// and the legacy "turn" object, with TURN credentials computed per user from
// the shared secret the way TURN servers with a REST-style shared secret
// check them (username "<expiry>:<user>", password
// base64(HMAC-SHA1(secret, username))).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "signal_server/server_config.h"

namespace brennvale::signal_server {

struct TurnCredential {
  std::string username;
  std::string credential;
  int64_t expires_at = 0;
};

TurnCredential ComputeTurnCredential(const std::string& secret, const std::string& user_id,
                                     int64_t expires_at);

// Host (brackets removed) and port (3478 when absent) of a "turn:" URL.
bool SplitTurnUrl(const std::string& url, std::string* host, int* port);

// {"version":1,"id","expires_at","servers":[...]}; id is random hex.
nlohmann::json BuildIceConfiguration(const ServerConfig& config, const std::string& user_id,
                                     int64_t now_seconds);

// {"host","port","username","password","expires_at"} from the first TURN
// URL, or nullopt when none is configured.
std::optional<nlohmann::json> BuildLegacyTurn(const ServerConfig& config,
                                              const std::string& user_id, int64_t now_seconds);

}  // namespace brennvale::signal_server
