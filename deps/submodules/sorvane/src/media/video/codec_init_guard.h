#pragma once

// Exception guards at the codec boundary: a codec's initialisation for the
// factories, and the caller's callbacks that codecs run on their own threads.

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

// Runs `call`; an exception from it is logged as the `what` callback's and absorbed.
void RunCallbackGuarded(const char* what, const std::function<void()>& call);

}  // namespace sorvane
