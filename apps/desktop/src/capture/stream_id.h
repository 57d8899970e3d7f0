#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brennvale {

// "Display" followed by 1..count, without leading zeros.
bool IsDisplayStreamId(std::string_view text, uint32_t count);

// The stream a frame belongs to: the reported id when it names a registered
// display, else the preferred slot, else the last id, else Display1 when
// only one display exists; empty when none fits.
std::string ResolveStreamId(const char* reported, uint32_t count, int preferred, std::string_view last);

std::string DisplayStreamId(int index);  // "Display" + (index + 1)

}  // namespace brennvale
