/*
 * Checks a client's text in order of cost: first its length, then a linear scan for nesting, and
 * only then a JSON parse. ParseClientMessage stops at the first check that fails and reports it in
 * status, leaving type and body empty.
 */
#include "signal_server/message_parser.h"

namespace brennvale::signal_server {

// Returns as soon as the limit is passed, so with a limit of 32 the result is at most 33.
int NestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash hides just the next character, so \" does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      // Unmatched closers must not push the depth below zero, or they would hide later openers.
      if (depth > 0) --depth;
    }
  }
  return deepest;
}

ParsedMessage ParseClientMessage(std::string_view text, size_t max_bytes) {
  ParsedMessage out;
  if (text.size() > max_bytes) {
    out.status = ParseStatus::kTooLarge;
    return out;
  }
  if (NestingDepth(text, kMaxNestingDepth) > kMaxNestingDepth) {
    out.status = ParseStatus::kTooDeep;
    return out;
  }
  // The false turns exceptions off; bad JSON comes back as a discarded value.
  nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) {
    out.status = ParseStatus::kNotJson;
    return out;
  }
  if (!parsed.is_object()) {
    out.status = ParseStatus::kNotObject;
    return out;
  }
  const std::string* type = StringMember(parsed, "type");
  if (!type || type->empty()) {
    out.status = ParseStatus::kNoType;
    return out;
  }
  // type points into parsed, so it is copied before the move.
  out.type = *type;
  out.body = std::move(parsed);
  out.status = ParseStatus::kOk;
  return out;
}

// The pointer refers into object and lasts only while that member does.
const std::string* StringMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace brennvale::signal_server
