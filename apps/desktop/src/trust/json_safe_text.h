#pragma once

// Text from the operating system made fit for a JSON string value: clipped
// to a byte budget without splitting a character, control bytes other than
// the line feed blanked, and ill-formed UTF-8 replaced by U+FFFD.

#include <cstddef>
#include <string>

namespace brennvale {

std::string JsonSafeText(std::string text, size_t max_bytes);

}  // namespace brennvale
