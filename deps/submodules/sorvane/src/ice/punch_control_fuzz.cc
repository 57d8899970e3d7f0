// Control bodies from the peer: the strict parser must refuse anything
// malformed without crashing, and every body it accepts must have one
// canonical encoding that parses back to the same value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ice/punch_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sorvane::punch;
  const std::span<const uint8_t> body(data, size);
  if (ParseStrictJson(body) && size > kMaxControlBodyBytes) __builtin_trap();
  for (const Kind kind : {Kind::Hello, Kind::Plan, Kind::Ready, Kind::Start, Kind::StartAck, Kind::Stop}) {
    const std::optional<nlohmann::json> parsed = ParseControl(kind, body);
    if (!parsed) continue;
    if (!ParseStrictJson(body) || !IsValidControlBody(kind, *parsed)) __builtin_trap();
    const std::vector<uint8_t> canonical = EncodeControlBody(kind, *parsed);
    if (canonical.empty() || canonical.size() > size) __builtin_trap();
    const std::optional<nlohmann::json> again = ParseControl(kind, canonical);
    if (!again || *again != *parsed || EncodeControlBody(kind, *again) != canonical) __builtin_trap();
  }
  return 0;
}
