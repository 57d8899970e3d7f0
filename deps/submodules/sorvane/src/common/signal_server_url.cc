/*
 * Cuts a server address into host, port and path in one pass from left to right: trim, refuse
 * forbidden bytes, drop the scheme, split off the path, then parse host and port. The helpers
 * return false on bad input and may leave the result half filled, so the parser discards it and
 * returns a default one. The valid flag is set last, once every check has passed.
 */
#include "common/signal_server_url.h"

namespace sorvane {
namespace {

constexpr std::string_view kTrimmed = " \t\r\n";
constexpr std::string_view kHostChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
constexpr std::string_view kIpv6LiteralChars = "0123456789abcdefABCDEF:.";
constexpr size_t kMaxHostLength = 253;
// Bounds host and path together: a host of 200 allows a path of 55 but not 56.
constexpr size_t kMaxHostAndPathLength = 255;

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kTrimmed);
  return s.substr(first, last - first + 1);
}

// Changes A to Z only and ignores the locale, so other bytes pass through unchanged.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whole text must be decimal digits forming 1..65535 (leading zeros allowed).
bool ParsePort(std::string_view text, int32_t* port) {
  if (text.empty()) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checked after each digit so the value cannot overflow however long the text is: it is at
    // most 65535 before a step and 655359 after it. Leading zeros keep it at 0 and may go on for
    // any length.
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  *port = static_cast<int32_t>(value);
  return true;
}

// The authority must not be empty, since its first character is read at once; the caller checks
// this.
bool ParseHostAndPort(std::string_view authority, SignalServerUrl* url) {
  std::string_view port_text;
  bool has_port = false;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    // A closing bracket at index 1 means "[]", which has no address inside.
    if (close == std::string_view::npos || close < 2) return false;
    const std::string_view inner = authority.substr(1, close - 1);
    if (inner.find(':') == std::string_view::npos) return false;
    if (inner.find_first_not_of(kIpv6LiteralChars) != std::string_view::npos) return false;
    url->host = std::string(authority.substr(0, close + 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = authority.find(':');
    // Without a colon the count is npos, which takes the whole authority as the host.
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || host.size() > kMaxHostLength) return false;
    if (host.find_first_not_of(kHostChars) != std::string_view::npos) return false;
    url->host = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (has_port) {
    // A colon with nothing after it still counts as a port, so "host:" fails here on the empty
    // text.
    if (!ParsePort(port_text, &url->port)) return false;
    url->has_port = true;
  }
  return true;
}

}  // namespace

SignalServerUrl ParseSignalServerUrl(std::string_view text) {
  SignalServerUrl url;
  std::string_view rest = Trim(text);
  if (rest.empty()) return url;
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    // The cast keeps bytes from 0x80 up out of the control range. They may therefore appear in a
    // path, while the host character set refuses them later.
    if (c < 0x21 || c == 0x7F || c == '#' || c == '\\') return url;
  }

  const size_t scheme_end = rest.find("://");
  const size_t first_delimiter = rest.find_first_of("/?");
  if (scheme_end != std::string_view::npos && scheme_end < first_delimiter) {
    const std::string scheme = AsciiLower(rest.substr(0, scheme_end));
    if (scheme != "wss" && scheme != "https") return url;
    rest = rest.substr(scheme_end + 3);
  }

  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return url;

  if (authority_end != std::string_view::npos) {
    const std::string_view path = rest.substr(authority_end);
    if (path.front() == '?') {
      url.path = std::string("/").append(path);
    } else if (path != "/") {
      url.path = std::string(path);
    }
  }

  if (!ParseHostAndPort(authority, &url)) return SignalServerUrl{};
  if (url.host.size() + url.path.size() > kMaxHostAndPathLength) return SignalServerUrl{};
  url.valid = true;
  return url;
}

SignalServerUrl ParseSignalServerUrl(const char* text, size_t length) {
  if (text == nullptr) return {};
  return ParseSignalServerUrl(std::string_view(text, length));
}

}  // namespace sorvane
