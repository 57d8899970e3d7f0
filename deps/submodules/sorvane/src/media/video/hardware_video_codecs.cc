/*
 * Holds one process-wide atomic pointer to the hardware codec provider, which starts at a built-in
 * one that refuses everything. A scope object swaps the pointer when built and puts the old value
 * back when destroyed, so nested scopes must end in reverse order.
 */
#include "media/video/hardware_video_codecs.h"

#include <atomic>

namespace sorvane {
namespace {

class NoHardwareVideoCodecs : public HardwareVideoCodecs {
 public:
  bool IsHevcEncoderAvailable() override { return false; }
  bool IsDecodeSupported(uint32_t /*codec_fourcc*/) override { return false; }
  std::unique_ptr<MediaCodec> MakeEncoder(std::shared_ptr<SystemClock> /*clock*/, VideoCodecType /*codec*/) override {
    return nullptr;
  }
  std::unique_ptr<MediaCodec> MakeDecoder(std::shared_ptr<SystemClock> /*clock*/, VideoCodecType /*codec*/,
                                          bool /*native_output*/) override {
    return nullptr;
  }
};

NoHardwareVideoCodecs g_no_hardware;
std::atomic<HardwareVideoCodecs*> g_provider{&g_no_hardware};

}  // namespace

HardwareVideoCodecs& CurrentHardwareVideoCodecs() { return *g_provider.load(); }

// Null selects the built-in provider, which keeps the getter's dereference valid.
ScopedHardwareVideoCodecs::ScopedHardwareVideoCodecs(HardwareVideoCodecs* provider)
    : previous_(g_provider.exchange(provider != nullptr ? provider : &g_no_hardware)) {}

ScopedHardwareVideoCodecs::~ScopedHardwareVideoCodecs() { g_provider.store(previous_); }

}  // namespace sorvane
