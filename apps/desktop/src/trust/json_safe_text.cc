#include "trust/json_safe_text.h"

#include <nlohmann/json.hpp>

namespace brennvale {

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string JsonSafeText(std::string text, size_t max_bytes) {
  if (text.size() > max_bytes) {
    size_t cut = max_bytes;
    while (cut > 0 && IsContinuationByte(text[cut])) --cut;
    text.resize(cut);
  }
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != 0x0A) c = ' ';
  }
  // The serialiser's replacing error handler substitutes maximal subparts;
  // parsing the document back yields the repaired string.
  const std::string document =
      nlohmann::json(std::move(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(document, nullptr, true, false).get<std::string>();
}

}  // namespace brennvale
