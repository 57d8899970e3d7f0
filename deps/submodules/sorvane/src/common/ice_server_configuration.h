#pragma once

// STUN and TURN servers of one connection, as the signalling service hands
// them out: a per-connection ICE configuration ("ice") or legacy TURN
// credentials ("turn"). Parsers keep no state and may run on any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace sorvane {

struct IceServer {
  std::string host;  // lower-case up to a "%" zone suffix; IPv6 without brackets
  uint16_t port = 3478;
  bool relay = false;  // TURN ("turn:") rather than STUN
  bool tcp = false;    // TURN over TCP
  std::string username;
  std::string credential;
  int64_t expires = 0;  // seconds since 1970; 0 for STUN

  bool operator==(const IceServer&) const = default;
};

struct IceServerConfiguration {
  std::string id;  // "legacy" for legacy TURN credentials
  int64_t expires = 0;
  std::vector<IceServer> servers;

  bool operator==(const IceServerConfiguration&) const = default;
};

// Seconds since 1970 by the system clock.
int64_t CurrentUnixSeconds();
// A time stamp is fresh while now + 5 s is still before it.
bool IsFreshExpiry(int64_t expires, int64_t now_s);

bool ParseIceConfiguration(const nlohmann::json& ice, IceServerConfiguration& out, int64_t now_s);
bool ParseIceConfiguration(const nlohmann::json& ice, IceServerConfiguration& out);
// `message` holds the credentials in its "turn" member.
bool ParseLegacyTurnCredentials(const nlohmann::json& message, IceServerConfiguration& out,
                                int64_t now_s);
bool ParseLegacyTurnCredentials(const nlohmann::json& message, IceServerConfiguration& out);
bool ValidateIceServerUrl(const std::string& url, IceServer& out);
// "host:port", the host in brackets when it holds a colon.
std::string FormatHostEndpoint(const IceServer& server);
// "expires_at" of `object`: present, a positive integer that fits int64.
bool ReadExpiresAt(const nlohmann::json& object, int64_t& out);

// TURN mode name: "disabled", "auto_udp_tcp", "force_udp", "force_tcp",
// "force_udp_tcp", or "invalid".
const char* TurnModeName(uint8_t turn_mode);

}  // namespace sorvane
