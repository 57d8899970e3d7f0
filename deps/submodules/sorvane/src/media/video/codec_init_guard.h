#pragma once

// Runs a codec's initialisation under an exception guard for the factories.

#include <functional>
#include <memory>
#include <string>

#include "media/media_codec.h"

namespace sorvane {

// `kind` is "Encoder" or "Decoder". Returns the codec when `init` answered 0;
// otherwise logs why and leaves the failed codec in the handle.
std::unique_ptr<MediaCodec> InitCodecGuarded(std::unique_ptr<MediaCodec>& codec, const char* kind,
                                             const std::function<std::string(const MediaCodec&)>& name,
                                             const std::function<int(MediaCodec&)>& init);

}  // namespace sorvane
