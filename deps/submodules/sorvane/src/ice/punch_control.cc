#include "ice/punch_control.h"

#include <openssl/sha.h>

#include <array>
#include <initializer_list>
#include <set>

#include "ice/punch_config.h"

namespace sorvane::punch {
namespace {

using nlohmann::json;

bool HasExactKeys(const json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object() || value.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (!value.contains(key)) return false;
  }
  return true;
}

// A non-negative JSON integer within [min, max]; never a fraction or boolean.
bool IsUint(const json& value, uint64_t min, uint64_t max) {
  if (!value.is_number_integer()) return false;
  uint64_t v = 0;
  if (value.is_number_unsigned()) {
    v = value.get<uint64_t>();
  } else {
    const int64_t s = value.get<int64_t>();
    if (s < 0) return false;
    v = static_cast<uint64_t>(s);
  }
  return v >= min && v <= max;
}

bool IsText(const json& value, size_t min, size_t max) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  return s.size() >= min && s.size() <= max && s.find('\0') == std::string::npos;
}

bool IsOneOf(const json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  for (std::string_view a : allowed) {
    if (s == a) return true;
  }
  return false;
}

bool IsIpv4Value(const json& value) { return value.is_string() && IsIpv4Text(value.get_ref<const std::string&>()); }
bool IsDigestValue(const json& value) { return value.is_string() && IsDigestText(value.get_ref<const std::string&>()); }
bool IsPort(const json& value) { return IsUint(value, 1, 65535); }

bool IsValidHello(const json& body) {
  if (!HasExactKeys(body, {"base", "samples", "budget", "remaining_ms", "mode"})) return false;
  const json& base = body["base"];
  if (!HasExactKeys(base, {"ip", "port", "socket", "foundation", "component"})) return false;
  if (!IsIpv4Value(base["ip"]) || !IsPort(base["port"]) || !IsUint(base["socket"], 1, UINT64_MAX) ||
      !IsText(base["foundation"], 1, 32) || !IsUint(base["component"], 1, 1)) {
    return false;
  }
  const json& samples = body["samples"];
  if (!samples.is_array() || samples.size() > 3) return false;
  for (const json& sample : samples) {
    if (!HasExactKeys(sample, {"server", "server_port", "ip", "port", "age_ms", "sequence"})) return false;
    if (!IsIpv4Value(sample["server"]) || !IsPort(sample["server_port"]) || !IsIpv4Value(sample["ip"]) ||
        !IsPort(sample["port"]) || !IsUint(sample["age_ms"], 0, 15000) || !IsUint(sample["sequence"], 0, UINT32_MAX)) {
      return false;
    }
  }
  return IsValidBudget(body["budget"]) && IsUint(body["remaining_ms"], 1, 30000) &&
         IsOneOf(body["mode"], {"pool-wide", "pool-wide-retry"});
}

bool IsValidPlan(const json& body) {
  const bool limited = body.is_object() && body.contains("max_attempts");
  if (limited ? !HasExactKeys(body, {"anchor", "anchor_endpoint", "peer_ip", "budget", "duration_ms", "offer_hello",
                                     "answer_hello", "max_attempts"})
              : !HasExactKeys(body, {"anchor", "anchor_endpoint", "peer_ip", "budget", "duration_ms", "offer_hello",
                                     "answer_hello"})) {
    return false;
  }
  if (limited && !IsUint(body["max_attempts"], 1, 1)) return false;
  const json& endpoint = body["anchor_endpoint"];
  return IsOneOf(body["anchor"], {"offer", "answer"}) && HasExactKeys(endpoint, {"ip", "port"}) &&
         IsIpv4Value(endpoint["ip"]) && IsPort(endpoint["port"]) && IsIpv4Value(body["peer_ip"]) &&
         IsValidBudget(body["budget"]) && IsUint(body["duration_ms"], 1, 15000) && IsDigestValue(body["offer_hello"]) &&
         IsDigestValue(body["answer_hello"]);
}

// Parser events that break the strict form; the first one aborts the parse.
struct StrictBodyError {};

}  // namespace

bool IsControlKind(uint8_t kind) { return (kind >= 1 && kind <= 5) || kind == 7; }

bool IsIpv4Text(std::string_view text) {
  if (text.size() < 7 || text.size() > 15) return false;
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const size_t digits = end - pos;
    if (digits < 1 || digits > 3 || (digits > 1 && text[pos] == '0')) return false;
    int value = 0;
    for (size_t i = pos; i < end; ++i) value = value * 10 + (text[i] - '0');
    if (value > 255) return false;
    ++parts;
    if (end == text.size()) return parts == 4;
    if (text[end] != '.' || parts == 4) return false;
    pos = end + 1;
  }
}

bool IsDigestText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string DigestHex(std::span<const uint8_t> bytes) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (uint8_t b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

std::optional<json> ParseStrictJson(std::span<const uint8_t> body) {
  if (body.size() > kMaxControlBodyBytes) return std::nullopt;
  std::vector<std::set<std::string>> keys;
  const json::parser_callback_t check = [&keys](int depth, json::parse_event_t event, json& parsed) {
    if (depth > kMaxControlBodyDepth) throw StrictBodyError{};
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (keys.empty() || !keys.back().insert(parsed.get<std::string>()).second) throw StrictBodyError{};
        break;
      default:
        break;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(body.begin(), body.end(), check, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception&) {
    return std::nullopt;
  } catch (const StrictBodyError&) {
    return std::nullopt;
  }
  return value;
}

std::optional<json> ParseControl(Kind kind, std::span<const uint8_t> body) {
  if (!IsControlKind(static_cast<uint8_t>(kind)) || body.size() > kMaxControlBodyBytes) return std::nullopt;
  std::optional<json> value = ParseStrictJson(body);
  if (!value || !IsValidControlBody(kind, *value)) return std::nullopt;
  return value;
}

bool IsValidControlBody(Kind kind, const json& body) {
  switch (kind) {
    case Kind::Hello:
      return IsValidHello(body);
    case Kind::Plan:
      return IsValidPlan(body);
    case Kind::Ready:
      return HasExactKeys(body, {"digest", "budget"}) && IsDigestValue(body["digest"]) && IsValidBudget(body["budget"]);
    case Kind::Start:
    case Kind::StartAck:
      return HasExactKeys(body, {"digest"}) && IsDigestValue(body["digest"]);
    case Kind::Stop:
      return HasExactKeys(body, {"reason"}) && IsText(body["reason"], 1, 32) &&
             IsOneOf(body["reason"], {"timeout", "state-change", "ineligible", "resources", "conflict", "disconnect",
                                      "interface-change", "generation-change", "budget"});
    default:
      return false;
  }
}

std::vector<uint8_t> EncodeControlBody(Kind kind, const json& body) {
  if (!IsValidControlBody(kind, body)) return {};
  std::string text;
  try {
    // The default object map keeps members in byte order of their keys.
    text = body.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return {};
  }
  if (text.size() > kMaxControlBodyBytes) return {};
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string CanonicalDigest(Kind kind, const json& body) {
  const std::vector<uint8_t> bytes = EncodeControlBody(kind, body);
  return bytes.empty() ? std::string() : DigestHex(bytes);
}

}  // namespace sorvane::punch
