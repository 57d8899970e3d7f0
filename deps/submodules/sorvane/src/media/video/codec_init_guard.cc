/*
 * Turns exceptions from codec setup and callbacks into log lines, so they don't unwind into the
 * calling code; failed setup also yields a null result.
 */
#include "media/video/codec_init_guard.h"

#include <exception>

#include "common/logger.h"

namespace sorvane {

std::unique_ptr<MediaCodec> InitCodecGuarded(std::unique_ptr<MediaCodec>& codec, const char* kind,
                                             const std::function<std::string(const MediaCodec&)>& name,
                                             const std::function<int(MediaCodec&)>& init) {
  if (!codec) return nullptr;
  // Fallback for the logs: if name() itself throws, kind "Encoder" is still reported as "requested
  // encoder".
  std::string label = std::string("requested ") + (kind[0] == 'E' ? "encoder" : "decoder");
  try {
    label = name(*codec);
    if (init(*codec) != 0) {
      SV_LOG_WARN("{} [{}] initialization failed", kind, label);
      return nullptr;
    }
  } catch (const std::exception& error) {
    SV_LOG_WARN("{} [{}] initialization threw: {}", kind, label, error.what());
    return nullptr;
  } catch (...) {
    SV_LOG_WARN("{} [{}] initialization threw an unknown exception", kind, label);
    return nullptr;
  }
  // The parameter is a reference, so the move must be explicit; it leaves the caller's handle
  // empty.
  return std::move(codec);
}

void RunCallbackGuarded(const char* what, const std::function<void()>& call) {
  try {
    // An empty function throws std::bad_function_call here, which is logged below.
    call();
  } catch (const std::exception& error) {
    SV_LOG_ERROR("{} callback threw: {}", what, error.what());
  } catch (...) {
    SV_LOG_ERROR("{} callback threw an unknown exception", what);
  }
}

}  // namespace sorvane
