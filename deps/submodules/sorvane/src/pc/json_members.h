#pragma once

// Typed reads of members of received JSON objects, shared by the signalling
// dispatch and the announcement catalog.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace sorvane {

inline bool IsStringMember(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  return it != message.end() && it->is_string();
}

inline std::string OptionalString(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON integer, signed or unsigned, that fits a signed 64-bit value.
inline bool IntegerMember(const nlohmann::json& message, const char* name, int64_t& out) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  out = it->get<int64_t>();
  return true;
}

inline bool IntegerMemberEquals(const nlohmann::json& message, const char* name, int64_t expected) {
  int64_t value = 0;
  return IntegerMember(message, name, value) && value == expected;
}

}  // namespace sorvane
