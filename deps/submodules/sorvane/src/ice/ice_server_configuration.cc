#include "ice/ice_server_configuration.h"

namespace sorvane {

bool IceServerConfigurationExpiresSoon(const IceServerConfiguration& config, int64_t now_unix_s) {
  const int64_t limit = now_unix_s + kCredentialExpiryMarginS;
  if (config.expiry_unix_s <= limit) return true;
  for (const IceServerEntry& entry : config.servers) {
    if (entry.is_turn && entry.has_own_expiry != 0 && entry.expiry_unix_s <= limit) return true;
  }
  return false;
}

std::vector<TurnRelay> BuildTurnRelays(const IceServerConfiguration& config, uint8_t turn_mode,
                                       int64_t now_unix_s) {
  std::vector<TurnRelay> relays;
  if (turn_mode < 1 || turn_mode > 4) return relays;
  if (IceServerConfigurationExpiresSoon(config, now_unix_s)) return relays;
  for (const IceServerEntry& entry : config.servers) {
    if (!entry.is_turn) continue;
    if (turn_mode == 2 && entry.is_tcp) continue;
    if (turn_mode == 3 && !entry.is_tcp) continue;
    relays.push_back({entry.host, entry.port, entry.is_tcp, entry.username, entry.credential});
    if (relays.size() == kMaxTurnRelays) break;
  }
  return relays;
}

std::string FormatHostEndpoint(const HostEndpoint& endpoint) {
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  std::string text = ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
  return text + ":" + std::to_string(endpoint.port);
}

std::string FormatStunServerList(const IceServerConfiguration& config) {
  std::string list;
  for (const IceServerEntry& entry : config.servers) {
    if (entry.is_turn) continue;
    if (!list.empty()) list += ",";
    list += FormatHostEndpoint({entry.host, entry.port});
  }
  return list;
}

}  // namespace sorvane
