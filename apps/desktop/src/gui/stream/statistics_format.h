#pragma once

// The texts of the statistics panel's figures, apart from the window so
// code without the window's classes can print them too.

#include <cstdint>
#include <string>

namespace brennvale {

std::string FormatBitrate(uint32_t bps);
std::string FormatLoss(float ratio);
std::string FormatResolution(int64_t width, int64_t height);

}  // namespace brennvale
