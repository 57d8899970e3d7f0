#pragma once

#include "rtc/sorvane.h"

namespace sorvane {

// The descriptor when it can be handed to the codec adapters, else null.
const SorvaneNativeVideoFrame* ValidateNativeVideoFrame(const SorvaneNativeVideoFrame* frame);

// A frame the video send path can take: a valid native descriptor of the
// frame's size, or an even-sized raw 4:2:0 buffer that is large enough.
bool IsUsableVideoFrame(const SorvaneVideoFrame& frame);

}  // namespace sorvane
