#pragma once

// The platform's hardware video codecs as the factories see them. The
// built-in provider answers no and makes nothing, so the factories take their
// software paths; the shared library as the program loads it installs the
// VideoToolbox adapters over this machine's codecs, and tests install their own.

#include <cstdint>
#include <memory>

#include "media/media_codec.h"
#include "media/native_pixel_buffer.h"  // FourCc

namespace sorvane {

class HardwareVideoCodecs {
 public:
  virtual ~HardwareVideoCodecs() = default;
  virtual bool IsHevcEncoderAvailable() = 0;
  // Four-character CoreMedia codec type ('avc1', 'av01', 'hvc1').
  virtual bool IsDecodeSupported(uint32_t codec_fourcc) = 0;
  virtual std::unique_ptr<MediaCodec> MakeEncoder(std::shared_ptr<SystemClock> clock, VideoCodecType codec) = 0;
  virtual std::unique_ptr<MediaCodec> MakeDecoder(std::shared_ptr<SystemClock> clock, VideoCodecType codec,
                                                  bool native_output) = 0;
};

// The provider in force (never null).
HardwareVideoCodecs& CurrentHardwareVideoCodecs();

// Installs `provider` for its lifetime; the previous one comes back after.
class ScopedHardwareVideoCodecs {
 public:
  explicit ScopedHardwareVideoCodecs(HardwareVideoCodecs* provider);
  ~ScopedHardwareVideoCodecs();
  ScopedHardwareVideoCodecs(const ScopedHardwareVideoCodecs&) = delete;
  ScopedHardwareVideoCodecs& operator=(const ScopedHardwareVideoCodecs&) = delete;

 private:
  HardwareVideoCodecs* previous_;
};

}  // namespace sorvane
