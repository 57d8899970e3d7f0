#pragma once

// Turns a video codec identifier and the hardware switch into an
// initialised encoder, falling back from hardware to software.

#include <memory>

#include "media/media_codec.h"

namespace sorvane {

std::unique_ptr<MediaCodec> CreateVideoEncoder(std::shared_ptr<SystemClock> clock, bool hardware_allowed,
                                               VideoCodecType codec);
// The encoder once its Init succeeded; otherwise nothing (the handle keeps the failed one).
std::unique_ptr<MediaCodec> TryInitEncoder(std::unique_ptr<MediaCodec>& encoder, const EncoderConfig& config);
std::unique_ptr<MediaCodec> CreateAndInitVideoEncoder(std::shared_ptr<SystemClock> clock, const EncoderConfig& config,
                                                      bool hardware_allowed, VideoCodecType codec);
bool HasHardwareVideoEncoder(VideoCodecType codec);

}  // namespace sorvane
