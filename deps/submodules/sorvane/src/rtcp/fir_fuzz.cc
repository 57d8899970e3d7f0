// FIR parse on any payload, and the parsed entries written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtcp/fir.h"
#include "rtcp/testing/fuzz_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvane::webrtc::rtcp::Fir fir;
  if (!fir.Parse(sorvane::testing::FuzzHeader(data, size, 206, 4))) return 0;
  std::vector<uint8_t> buffer(1200);
  size_t index = 0;
  const bool ok = fir.WriteTo(buffer.data(), &index, buffer.size(), [](const uint8_t*, size_t) {});
  if (ok != (fir.EncodedSize() <= buffer.size())) std::abort();
  return 0;
}
