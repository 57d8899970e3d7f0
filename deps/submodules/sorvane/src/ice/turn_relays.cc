/*
 * Reduces a session's server list to what the ICE agent needs. Relay selection runs the expiry
 * test before it filters by transport, while the STUN list takes the remaining entries without
 * looking at expiry.
 */
#include "ice/turn_relays.h"

namespace sorvane {

bool IceServerConfigurationExpiresSoon(const IceServerConfiguration& config, int64_t now_unix_s) {
  if (!IsFreshExpiry(config.expires, now_unix_s)) return true;
  for (const IceServer& server : config.servers) {
    // Only TURN entries carry an expiry that counts; 0 means none of its own.
    if (server.relay && server.expires != 0 && !IsFreshExpiry(server.expires, now_unix_s)) return true;
  }
  return false;
}

std::vector<TurnRelay> BuildTurnRelays(const IceServerConfiguration& config, uint8_t turn_mode,
                                       int64_t now_unix_s) {
  std::vector<TurnRelay> relays;
  if (turn_mode < 1 || turn_mode > 4) return relays;
  // One expiring TURN entry empties the whole list, even if the mode would have skipped that
  // entry.
  if (IceServerConfigurationExpiresSoon(config, now_unix_s)) return relays;
  for (const IceServer& server : config.servers) {
    if (!server.relay) continue;
    if (turn_mode == 2 && server.tcp) continue;
    if (turn_mode == 3 && !server.tcp) continue;
    relays.push_back({server.host, server.port, server.tcp, server.username, server.credential});
    // Tested after the push, so the list stops at exactly eight and later entries are dropped.
    if (relays.size() == kMaxTurnRelays) break;
  }
  return relays;
}

std::string FormatStunServerList(const IceServerConfiguration& config) {
  std::string list;
  for (const IceServer& server : config.servers) {
    if (server.relay) continue;
    if (!list.empty()) list += ",";
    list += FormatHostEndpoint(server);
  }
  return list;
}

}  // namespace sorvane
