// Feeds arbitrary bytes as AV1 temporal units to the dav1d adapter; the
// first byte splits the input into two units so the state carries over.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/system_clock.h"
#include "media/video/decode/dav1d/dav1d_av1_decoder.h"

namespace {

sorvane::Dav1dAv1Decoder& Decoder() {
  static auto* decoder = [] {
    auto* d = new sorvane::Dav1dAv1Decoder(std::make_shared<sorvane::SystemClock>());
    d->Init();
    return d;
  }();
  return *decoder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = 1 + (size - 1) * data[0] / 255;
  auto deliver = [](const sorvane::DecodedFrame* frame) {
    // Touch the last byte so a short buffer shows up under the sanitizer.
    if (frame->size > 0) (void)*(frame->buffer.data() + frame->size - 1);
  };
  Decoder().Decode(std::make_unique<sorvane::ReceivedFrame>(data + 1, split - 1), deliver);
  Decoder().Decode(std::make_unique<sorvane::ReceivedFrame>(data + split, size - split), deliver);
  return 0;
}
