#pragma once

// The STUN/TURN servers signalling announces for one session, and the
// helpers the ICE agent uses to turn them into library settings.

#include <cstdint>
#include <string>
#include <vector>

namespace sorvane {

struct IceServerEntry {
  std::string host;
  uint16_t port = 0;
  bool is_turn = false;
  bool is_tcp = false;
  std::string username;
  std::string credential;
  uint8_t has_own_expiry = 0;  // only TURN entries carry one that counts
  int64_t expiry_unix_s = 0;
};

struct IceServerConfiguration {
  int64_t expiry_unix_s = 0;
  std::vector<IceServerEntry> servers;
};

struct TurnRelay {
  std::string host;
  uint16_t port = 0;
  bool is_tcp = false;
  std::string username;
  std::string credential;
};

struct HostEndpoint {
  std::string host;
  uint16_t port = 0;
};

// Credentials are refused this long before they expire.
inline constexpr int64_t kCredentialExpiryMarginS = 5;
inline constexpr size_t kMaxTurnRelays = 8;

// True when the configuration, or one of its TURN entries with an expiry of
// its own, expires not later than now + the margin.
bool IceServerConfigurationExpiresSoon(const IceServerConfiguration& config, int64_t now_unix_s);

// Relays allowed by TURN mode 1..4 (2 UDP only, 3 TCP only, 1 and 4 both), at
// most kMaxTurnRelays; empty when anything expires within the margin.
std::vector<TurnRelay> BuildTurnRelays(const IceServerConfiguration& config, uint8_t turn_mode,
                                       int64_t now_unix_s);

// "host:port", with an IPv6 literal in brackets.
std::string FormatHostEndpoint(const HostEndpoint& endpoint);

// Comma-separated STUN endpoints (non-TURN entries), in list order.
std::string FormatStunServerList(const IceServerConfiguration& config);

}  // namespace sorvane
