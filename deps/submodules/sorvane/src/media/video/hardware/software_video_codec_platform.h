#pragma once

// The codec platform over the software codecs this machine has: H.264
// compression and decompression through OpenH264, AV1 decompression through
// dav1d. Each session answers on a callback thread of its own, as the
// hardware frameworks do. H.265 is not offered.

#include "media/video/video_codec_platform.h"

namespace sorvane::vt {

class SoftwareVideoCodecPlatform : public VideoCodecPlatform {
 public:
  Status CreateCompressionSession(int32_t width, int32_t height, uint32_t codec,
                                  const EncoderRequirements& requirements, CompressionOutputCallback callback,
                                  void* refcon, std::unique_ptr<CompressionSession>* out) override;
  Status CreateDecompressionSession(FormatDescriptionRef format, const DecoderRequirements& requirements,
                                    const ImageBufferAttributes& attributes, DecompressionOutputCallback callback,
                                    void* refcon, std::unique_ptr<DecompressionSession>* out) override;
  bool IsHardwareDecodeSupported(uint32_t codec) override;
  Status CopySupportedPropertyDictionaryForEncoder(int32_t width, int32_t height, uint32_t codec,
                                                   const EncoderRequirements& requirements,
                                                   std::string* encoder_id) override;
};

}  // namespace sorvane::vt
