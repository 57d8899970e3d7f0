#pragma once

// Synthetic NV12 pictures that look like a screen (moving gradients, text-like
// edges, a window frame) and the PSNR between two pictures.

#include <cstdint>
#include <vector>

#include "media/raw_frame.h"

namespace sorvane {

// NV12 picture number `index` of a moving scene at width x height (both even).
std::vector<uint8_t> MakeScreenPicture(int width, int height, int index);
RawFrame MakeScreenFrame(int width, int height, int index, int64_t capture_time_us);

// PSNR of the luma planes in dB (99 for identical planes).
double LumaPsnr(const uint8_t* a, const uint8_t* b, int width, int height);

}  // namespace sorvane
