/*
 * Turns the server configuration into the JSON that tells a client which STUN and TURN servers to
 * use. Both builders add a lifetime to the caller's clock in seconds, and ComputeTurnCredential
 * signs that expiry together with the user ID, so nothing is stored here for a later check.
 * BuildIceConfiguration passes the URLs on unparsed, while BuildLegacyTurn needs host and port
 * apart and gets them from SplitTurnUrl.
 */
#include "signal_server/ice_config_builder.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>


#include "signal_server/secret_hash.h"

namespace brennvale::signal_server {
namespace {

// EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL, hence
// the extra byte. A 20-byte SHA-1 MAC needs 4 * 7 + 1 = 29, and the resize to the returned 28
// drops the NUL.
std::string Base64(const unsigned char* data, size_t len) {
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

// *host is written before the port is checked, so the outputs count only when the result is true.
// "turn:[::1]:5000?transport=udp" gives "::1" and 5000.
bool SplitTurnUrl(const std::string& url, std::string* host, int* port) {
  constexpr std::string_view kScheme = "turn:";
  if (url.rfind(kScheme, 0) != 0) return false;
  std::string rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('?'));
  std::string port_text;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    // An index below 2 means nothing stands between the brackets, as in "[]".
    if (close == std::string::npos || close < 2) return false;
    *host = rest.substr(1, close - 1);
    std::string tail = rest.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return false;
      port_text = tail.substr(1);
    }
  } else {
    size_t colon = rest.find(':');
    *host = rest.substr(0, colon);
    if (colon != std::string::npos) port_text = rest.substr(colon + 1);
    if (host->empty() || (colon != std::string::npos && port_text.empty())) return false;
  }
  *port = 3478;
  if (!port_text.empty()) {
    // The five-digit cap keeps std::stoi from overflowing; 99999 passes here and fails the range
    // check below.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    *port = std::stoi(port_text);
  }
  return *port >= 1 && *port <= 65535;
}

TurnCredential ComputeTurnCredential(const std::string& secret, const std::string& user_id,
                                     int64_t expires_at) {
  TurnCredential out;
  out.expires_at = expires_at;
  // The MAC covers this exact string, so a changed expiry or user needs a new credential.
  out.username = std::to_string(expires_at) + ":" + user_id;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(out.username.data()), out.username.size(), mac,
       &mac_len);
  out.credential = Base64(mac, mac_len);
  return out;
}

nlohmann::json BuildIceConfiguration(const ServerConfig& config, const std::string& user_id,
                                     int64_t now_seconds) {
  // A negative fault value means no override; 0 is an override and makes expires_at equal to
  // now_seconds.
  const int64_t ttl = config.fault.ice_ttl_seconds >= 0 ? config.fault.ice_ttl_seconds : config.turn_ttl_seconds;
  int64_t expires_at = now_seconds + ttl;
  nlohmann::json servers = nlohmann::json::array();
  if (!config.stun_urls.empty()) servers.push_back({{"urls", config.stun_urls}});
  if (!config.turn_urls.empty()) {
    TurnCredential credential = ComputeTurnCredential(config.turn_secret, user_id, expires_at);
    servers.push_back({{"urls", config.turn_urls},
                       {"username", credential.username},
                       {"credential", credential.credential},
                       {"expires_at", expires_at}});
  }
  return {{"version", 1}, {"id", RandomHex(16)}, {"expires_at", expires_at}, {"servers", servers}};
}

std::optional<nlohmann::json> BuildLegacyTurn(const ServerConfig& config,
                                              const std::string& user_id, int64_t now_seconds) {
  if (config.turn_urls.empty()) return std::nullopt;
  std::string host;
  int port = 0;
  // If the first URL does not parse, later ones are not tried.
  if (!SplitTurnUrl(config.turn_urls.front(), &host, &port)) return std::nullopt;
  int64_t expires_at = now_seconds + config.turn_ttl_seconds;
  TurnCredential credential = ComputeTurnCredential(config.turn_secret, user_id, expires_at);
  return nlohmann::json{{"host", host},
                        {"port", port},
                        {"username", credential.username},
                        {"password", credential.credential},
                        {"expires_at", expires_at}};
}

}  // namespace brennvale::signal_server
