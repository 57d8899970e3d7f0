#include "common/ice_server_configuration.h"

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

namespace sorvane {
namespace {

constexpr size_t kMaxEntries = 16;
constexpr size_t kMaxUrls = 32;
constexpr int kMaxServersPerKind = 8;
constexpr size_t kMaxIdLength = 64;
constexpr size_t kMaxTextBytes = 512;
constexpr int64_t kFreshMarginSeconds = 5;

bool IsIntegerEqualTo(const nlohmann::json& value, int64_t expected) {
  if (value.is_number_unsigned()) {
    return expected >= 0 && value.get<uint64_t>() == static_cast<uint64_t>(expected);
  }
  return value.is_number_integer() && value.get<int64_t>() == expected;
}

// 1 to 512 bytes without NUL.
bool IsCredentialText(const std::string& text) {
  return !text.empty() && text.size() <= kMaxTextBytes && text.find('\0') == std::string::npos;
}

bool IsConfigurationId(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (unsigned char c : id) {
    if (!std::isxdigit(c) && c != '-') return false;
  }
  return true;
}

std::string ServerKey(const IceServer& server) {
  return std::string(server.relay ? "turn/" : "stun/") + FormatHostEndpoint(server) +
         (server.tcp ? "/tcp" : "/udp");
}

// "stun:" or "turn:", a host name or a bracketed IPv6 literal, then an
// optional port of 1 to 5 digits and "?transport=udp" or "tcp".
struct IceUrlParts {
  bool relay = false;
  std::string_view host;  // a literal keeps its brackets
  std::optional<std::string_view> port;
  std::optional<std::string_view> transport;
};

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHostChar(char c) { return IsAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; }
bool IsLiteralChar(char c) { return IsHostChar(c) || c == ':' || c == '%'; }

std::optional<IceUrlParts> SplitIceUrl(std::string_view url) {
  IceUrlParts parts;
  if (url.starts_with("turn:")) {
    parts.relay = true;
  } else if (!url.starts_with("stun:")) {
    return std::nullopt;
  }
  url.remove_prefix(5);
  size_t end = 0;
  if (url.starts_with('[')) {
    end = url.find(']');
    if (end == std::string_view::npos || end < 2) return std::nullopt;
    for (char c : url.substr(1, end - 1)) {
      if (!IsLiteralChar(c)) return std::nullopt;
    }
    ++end;
  } else {
    while (end < url.size() && IsHostChar(url[end])) ++end;
    if (end == 0) return std::nullopt;
  }
  parts.host = url.substr(0, end);
  url.remove_prefix(end);
  if (url.starts_with(':')) {
    size_t digits = 0;
    while (1 + digits < url.size() && url[1 + digits] >= '0' && url[1 + digits] <= '9') ++digits;
    if (digits < 1 || digits > 5) return std::nullopt;
    parts.port = url.substr(1, digits);
    url.remove_prefix(1 + digits);
  }
  constexpr std::string_view kTransport = "?transport=";
  if (url.starts_with(kTransport)) {
    url.remove_prefix(kTransport.size());
    if (url != "udp" && url != "tcp") return std::nullopt;
    parts.transport = url;
    url = {};
  }
  if (!url.empty()) return std::nullopt;
  return parts;
}

bool ReadStringMember(const nlohmann::json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

int64_t CurrentUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsFreshExpiry(int64_t expires, int64_t now_s) {
  return now_s + kFreshMarginSeconds < expires;
}

bool ReadExpiresAt(const nlohmann::json& object, int64_t& out) {
  if (!object.is_object()) return false;
  auto it = object.find("expires_at");
  if (it == object.end()) return false;
  int64_t value;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    value = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    value = it->get<int64_t>();
  } else {
    return false;
  }
  if (value <= 0) return false;
  out = value;
  return true;
}

std::string FormatHostEndpoint(const IceServer& server) {
  const bool bracket = server.host.find(':') != std::string::npos;
  return (bracket ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

bool ValidateIceServerUrl(const std::string& url, IceServer& out) {
  if (url.size() > kMaxTextBytes) return false;
  const std::optional<IceUrlParts> m = SplitIceUrl(url);
  if (!m) return false;
  const bool relay = m->relay;
  const bool has_transport = m->transport.has_value();
  if (!relay && has_transport) return false;
  const bool tcp = has_transport && *m->transport == "tcp";
  uint32_t port = 3478;
  if (m->port) port = static_cast<uint32_t>(std::stoul(std::string(*m->port)));
  if (port < 1 || port > 65535) return false;
  std::string host(m->host);
  if (host.size() + std::to_string(port).size() + 1 >= 256) return false;
  if (host.front() == '[') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string::npos) return false;
  }
  const size_t zone = host.find('%');
  for (size_t i = 0; i < host.size() && i < zone; ++i) {
    host[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(host[i])));
  }
  out = IceServer{};
  out.host = std::move(host);
  out.port = static_cast<uint16_t>(port);
  out.relay = relay;
  out.tcp = tcp;
  return true;
}

bool ParseIceConfiguration(const nlohmann::json& ice, IceServerConfiguration& out, int64_t now_s) {
  if (!ice.is_object()) return false;
  auto version = ice.find("version");
  if (version == ice.end() || !IsIntegerEqualTo(*version, 1)) return false;
  std::string id;
  if (!ReadStringMember(ice, "id", id)) return false;
  auto servers = ice.find("servers");
  if (servers == ice.end() || !servers->is_array() || servers->size() > kMaxEntries) return false;
  if (!IsConfigurationId(id)) return false;
  int64_t expires = 0;
  if (!ReadExpiresAt(ice, expires)) return false;

  IceServerConfiguration config;
  config.id = id;
  config.expires = expires;
  std::map<std::string, size_t> positions;
  size_t url_count = 0;
  int stun_count = 0;
  int turn_count = 0;
  for (const auto& entry : *servers) {
    if (!entry.is_object()) return false;
    auto urls_it = entry.find("urls");
    if (urls_it == entry.end()) return false;
    nlohmann::json urls = urls_it->is_string() ? nlohmann::json::array({*urls_it}) : *urls_it;
    if (!urls.is_array() || urls.empty()) return false;
    for (const auto& url : urls) {
      if (++url_count > kMaxUrls) return false;
      if (!url.is_string()) return false;
      IceServer server;
      if (!ValidateIceServerUrl(url.get<std::string>(), server)) return false;
      const std::string key = ServerKey(server);
      if (server.relay) {
        if (!ReadStringMember(entry, "username", server.username) ||
            !ReadStringMember(entry, "credential", server.credential) ||
            !ReadExpiresAt(entry, server.expires)) {
          return false;
        }
        if (!IsCredentialText(server.username) || !IsCredentialText(server.credential) ||
            !IsFreshExpiry(server.expires, now_s)) {
          return false;
        }
      }
      auto seen = positions.find(key);
      if (seen == positions.end()) {
        int& count = server.relay ? turn_count : stun_count;
        if (++count > kMaxServersPerKind) return false;
        positions.emplace(key, config.servers.size());
        config.servers.push_back(std::move(server));
        continue;
      }
      const IceServer& stored = config.servers[seen->second];
      if (stored.username != server.username || stored.credential != server.credential ||
          stored.expires != server.expires) {
        return false;
      }
    }
  }
  if (!IsFreshExpiry(config.expires, now_s)) return false;
  for (const auto& server : config.servers) {
    if (server.relay && !IsFreshExpiry(server.expires, now_s)) return false;
  }
  out = std::move(config);
  return true;
}

bool ParseIceConfiguration(const nlohmann::json& ice, IceServerConfiguration& out) {
  return ParseIceConfiguration(ice, out, CurrentUnixSeconds());
}

bool ParseLegacyTurnCredentials(const nlohmann::json& message, IceServerConfiguration& out,
                                int64_t now_s) {
  if (!message.is_object()) return false;
  auto turn_it = message.find("turn");
  if (turn_it == message.end() || !turn_it->is_object()) return false;
  const auto& turn = *turn_it;
  std::string host, username, password;
  if (!ReadStringMember(turn, "host", host) || !ReadStringMember(turn, "username", username) ||
      !ReadStringMember(turn, "password", password)) {
    return false;
  }
  auto port_it = turn.find("port");
  if (port_it == turn.end() || !port_it->is_number_integer()) return false;
  int64_t expires = 0;
  if (!ReadExpiresAt(turn, expires)) return false;
  int64_t port = 0;
  if (port_it->is_number_unsigned()) {
    const uint64_t u = port_it->get<uint64_t>();
    port = u > 65535 ? 0 : static_cast<int64_t>(u);
  } else {
    port = port_it->get<int64_t>();
  }
  if (port < 1 || port > 65535) return false;

  IceServer endpoint;
  endpoint.host = host;
  endpoint.port = static_cast<uint16_t>(port);
  IceServer parsed;
  if (!ValidateIceServerUrl("turn:" + FormatHostEndpoint(endpoint), parsed)) return false;
  if (!IsCredentialText(username) || !IsCredentialText(password)) return false;

  IceServerConfiguration config;
  config.id = "legacy";
  config.expires = expires;
  IceServer udp = parsed;
  udp.relay = true;
  udp.tcp = false;
  udp.username = username;
  udp.credential = password;
  udp.expires = expires;
  IceServer tcp = udp;
  tcp.tcp = true;
  IceServer stun;
  stun.host = parsed.host;
  stun.port = parsed.port;
  config.servers = {udp, tcp, stun};
  if (!IsFreshExpiry(expires, now_s)) return false;
  out = std::move(config);
  return true;
}

bool ParseLegacyTurnCredentials(const nlohmann::json& message, IceServerConfiguration& out) {
  return ParseLegacyTurnCredentials(message, out, CurrentUnixSeconds());
}

const char* TurnModeName(uint8_t turn_mode) {
  static const char* const kNames[] = {"disabled", "auto_udp_tcp", "force_udp", "force_tcp", "force_udp_tcp"};
  return turn_mode < 5 ? kNames[turn_mode] : "invalid";
}

}  // namespace sorvane
