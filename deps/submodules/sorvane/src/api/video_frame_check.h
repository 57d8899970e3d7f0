#pragma once

#include "media/native_video_frame.h"
#include "rtc/sorvane.h"

namespace sorvane {

// A frame the video send path can take: a valid native descriptor of the
// frame's size, or an even-sized raw 4:2:0 buffer that is large enough.
bool IsUsableVideoFrame(const SorvaneVideoFrame& frame);

}  // namespace sorvane
