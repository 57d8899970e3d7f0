#pragma once

// First look at every text frame a client sends: size, nesting depth, JSON
// object with a string "type". Pure; the fuzz target drives it directly.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brennvale::signal_server {

enum class ParseStatus { kOk, kTooLarge, kTooDeep, kNotJson, kNotObject, kNoType };

struct ParsedMessage {
  ParseStatus status = ParseStatus::kNotJson;
  std::string type;
  nlohmann::json body;  // the object when status is kOk
};

// Deep nesting is refused before parsing: forwarded objects are serialised
// again, and that recursion must stay shallow.
constexpr int kMaxNestingDepth = 32;

ParsedMessage ParseClientMessage(std::string_view text, size_t max_bytes);

// Deepest nesting of arrays and objects in `text`, ignoring brackets inside
// strings; stops counting past `limit`.
int NestingDepth(std::string_view text, int limit);

// The member `name` when it is a string, else null.
const std::string* StringMember(const nlohmann::json& object, const char* name);

}  // namespace brennvale::signal_server
