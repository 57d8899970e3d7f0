#pragma once

// The application's native frame descriptor is the function interface's
// record; this is the one check every layer applies before keeping one.

#include "rtc/sorvane.h"

namespace sorvane {

inline constexpr int32_t kSorvaneNativeFormatPixelBuffer = SORVANE_NATIVE_FORMAT_PIXEL_BUFFER;
inline constexpr int32_t kSorvaneNativeFormatScalableFrame = SORVANE_NATIVE_FORMAT_SCALABLE;

// The descriptor when it can be kept and handed to the codec adapters, else
// null: the whole record, a handle with its three functions, an even
// positive size, and the planes its format needs.
const SorvaneNativeVideoFrame* ValidateNativeVideoFrame(const SorvaneNativeVideoFrame* frame);

}  // namespace sorvane
