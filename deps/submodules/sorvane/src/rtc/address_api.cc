// Exported helpers that need no peer: address checks and join-failure
// classification. None of them throws or logs.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <string_view>

#include "common/direct_address.h"
#include "common/join_failure.h"
#include "common/signal_server_url.h"
#include "rtc/sorvane.h"

namespace {

constexpr std::string_view kProxyScheme = "http://";
constexpr std::string_view kProxyForbidden = "\t\n\r #/?@\\";
constexpr int32_t kDefaultProxyPort = 80;

// Needs room for the text plus its NUL: 17 characters fit a capacity of 18 but not 17. On -1, out
// is left untouched.
int32_t CopyWithNul(const std::string& text, char* out, size_t capacity) {
  if (text.size() >= capacity) return -1;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

std::string_view TrimSpacesAndTabs(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  // Without this return, a blank text would pass npos to substr, which throws.
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Empty when the bracketed literal is no IPv6 address.
std::string CanonicalBracketedIpv6(const std::string& bracketed) {
  // Expects both brackets to be present. The round trip through binary form gives one spelling per
  // address: "[2001:db8:0:0::1]" becomes "[2001:db8::1]".
  const std::string inner = bracketed.substr(1, bracketed.size() - 2);
  in6_addr address{};
  if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return {};
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &address, buffer, sizeof(buffer)) == nullptr) return {};
  return std::string("[").append(buffer).append("]");
}

int32_t NormalizeProxy(const char* proxy, size_t length, char* out, size_t capacity) {
  std::string_view trimmed = TrimSpacesAndTabs(std::string_view(proxy, length));
  if (trimmed.empty()) {
    // Blank input means no proxy and counts as success. The write needs a capacity of at least 1,
    // which the exported caller has checked.
    out[0] = '\0';
    return 0;
  }
  std::string text(trimmed);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool scheme_given = false;
  if (text.size() > 6 && text.compare(0, kProxyScheme.size(), kProxyScheme) == 0) {
    text.erase(0, kProxyScheme.size());
    if (!text.empty() && text.back() == '/') text.pop_back();
    scheme_given = true;
  }
  if (text.find_first_of(kProxyForbidden) != std::string::npos) return -1;
  const sorvane::SignalServerUrl url = sorvane::ParseSignalServerUrl(text);
  if (!url.valid || (!scheme_given && !url.has_port)) return -1;
  std::string host = url.host;
  if (!host.empty() && host.front() == '[') {
    host = CanonicalBracketedIpv6(host);
    if (host.empty()) return -1;
  }
  const int32_t port = url.has_port ? url.port : kDefaultProxyPort;
  return CopyWithNul(std::string(kProxyScheme) + host + ":" + std::to_string(port), out,
                     capacity);
}

}  // namespace

extern "C" {

SorvaneJoinFailure SorvaneParseJoinFailure(const char* message, size_t length) {
  const sorvane::JoinFailure failure = sorvane::ParseJoinFailure(message, length);
  // Zeroed first, then filled and returned by value, so the caller has nothing to free.
  SorvaneJoinFailure result{};
  result.code = static_cast<uint8_t>(failure.code);
  result.status = failure.status;
  result.retry_after = failure.retry_after_s;
  return result;
}

int32_t SorvaneParseSignalServerAddress(const char* address, size_t length,
                                        SorvaneSignalServerAddress* out) {
  if (address == nullptr || out == nullptr) return -1;
  try {
    const sorvane::SignalServerUrl url = sorvane::ParseSignalServerUrl(address, length);
    if (!url.valid) return -1;
    // Cleared only once the address is accepted, so a refusal leaves *out as it was. The copies
    // below bring no NUL; the zero bytes after them end the texts, which holds for parts of up to
    // 255 bytes.
    std::memset(out, 0, sizeof(*out));
    std::memcpy(out->host, url.host.data(), url.host.size());
    std::memcpy(out->path, url.path.data(), url.path.size());
    out->port = url.has_port ? url.port : 0;
    return 0;
  } catch (...) {
    return -1;
  }
}

int32_t SorvaneNormalizeSignalingProxy(const char* proxy, size_t length, char* out,
                                       size_t capacity) {
  if (proxy == nullptr || out == nullptr || capacity == 0) return -1;
  try {
    return NormalizeProxy(proxy, length, out, capacity);
  } catch (...) {
    return -1;
  }
}

int32_t SorvaneNormalizeDirectAddress(const char* address, size_t length, char* out,
                                      size_t capacity) {
  if (address == nullptr || out == nullptr) return -1;
  try {
    const sorvane::DirectAddress parsed = sorvane::ParseDirectAddress(address, length, true);
    if (!parsed.valid) return -1;
    // A capacity of 0 needs no check of its own, since CopyWithNul refuses it for a text of any
    // length.
    return CopyWithNul(sorvane::FormatDirectAddress(parsed), out, capacity);
  } catch (...) {
    return -1;
  }
}

// Null arguments and exceptions give 0, not -1, so a caller can use the result directly as a yes
// or no.
int32_t SorvaneIsDirectAddressPair(const char* first, size_t first_length, const char* second,
                                   size_t second_length) {
  if (first == nullptr || second == nullptr) return 0;
  try {
    return sorvane::IsDirectAddressPair(first, first_length, second, second_length) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
