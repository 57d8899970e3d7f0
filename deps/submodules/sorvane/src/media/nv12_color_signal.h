#pragma once

// In-place conversion of decoded NV12 pictures to the one signal the rest of
// the pipeline assumes: limited-range BT.601.

#include <cstdint>

namespace sorvane {

// color[0]: the input is full range; color[1]: its matrix is BT.709.
void NormalizeNv12ColorSignal(const uint8_t color[2], uint8_t* nv12, int width, int height);

}  // namespace sorvane
