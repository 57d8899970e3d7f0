#pragma once

// Turns a video codec identifier and the hardware switch into an
// initialised decoder, falling back from hardware to software.

#include <memory>

#include "media/media_codec.h"

namespace sorvane {

std::unique_ptr<MediaCodec> CreateVideoDecoder(std::shared_ptr<SystemClock> clock, bool hardware_allowed,
                                               VideoCodecType codec, bool native_output);
std::unique_ptr<MediaCodec> TryInitDecoder(std::unique_ptr<MediaCodec>& decoder);
std::unique_ptr<MediaCodec> CreateAndInitVideoDecoder(std::shared_ptr<SystemClock> clock, bool hardware_allowed,
                                                      VideoCodecType codec, bool native_output);
bool HasHardwareVideoDecoder(VideoCodecType codec);

}  // namespace sorvane
