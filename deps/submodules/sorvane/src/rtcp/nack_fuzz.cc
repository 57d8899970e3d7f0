// NACK parse on any payload, and the parsed list written back into a
// 1200-byte buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtcp/nack.h"
#include "rtcp/testing/fuzz_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvane::webrtc::rtcp::Nack nack;
  if (!nack.Parse(sorvane::testing::FuzzHeader(data, size, 205, 1))) return 0;
  sorvane::webrtc::rtcp::Nack again;
  again.SetPacketIds(nack.packet_ids());
  std::vector<uint8_t> buffer(1200);
  size_t index = 0;
  size_t written = 0;
  const bool ok = again.WriteTo(buffer.data(), &index, buffer.size(), [&](const uint8_t*, size_t len) {
    if (len > 1200) std::abort();
    written += len;
  });
  if (!ok || index > buffer.size()) std::abort();
  return 0;
}
