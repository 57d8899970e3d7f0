#pragma once

// What the ICE agent takes from a session's STUN/TURN configuration: the
// relays a TURN mode allows, the STUN endpoint list and the expiry test.

#include <cstdint>
#include <string>
#include <vector>

#include "common/ice_server_configuration.h"

namespace sorvane {

struct TurnRelay {
  std::string host;
  uint16_t port = 0;
  bool is_tcp = false;
  std::string username;
  std::string credential;
};

inline constexpr size_t kMaxTurnRelays = 8;

// True when the configuration, or a TURN entry with an expiry of its own,
// expires not later than now + 5 s.
bool IceServerConfigurationExpiresSoon(const IceServerConfiguration& config, int64_t now_unix_s);

// Relays allowed by TURN mode 1..4 (2 UDP only, 3 TCP only, 1 and 4 both), at
// most kMaxTurnRelays; empty when anything expires within the margin.
std::vector<TurnRelay> BuildTurnRelays(const IceServerConfiguration& config, uint8_t turn_mode,
                                       int64_t now_unix_s);

// Comma-separated STUN endpoints (non-TURN entries), in list order.
std::string FormatStunServerList(const IceServerConfiguration& config);

}  // namespace sorvane
