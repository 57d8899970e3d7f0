// Feeds arbitrary datagrams to the FEC decoder as repair and media packets.
#include <cstddef>
#include <cstdint>

#include "fec/fec_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the clock step; the rest is a sequence of packets,
  // each prefixed by a one-byte length.
  sorvane::FecDecoder local(0x11111111, 0x22222222, 96);
  int64_t now_ms = 0;
  const int step = data[0] % 8;
  size_t pos = 1;
  while (pos < size) {
    size_t len = data[pos++];
    if (len == 255 && pos + 2 <= size) {
      len = (size_t{data[pos]} << 8) | data[pos + 1];
      pos += 2;
    }
    if (len > size - pos) len = size - pos;
    local.OnFecPacket(data + pos, len, now_ms);
    pos += len;
    now_ms += step;
  }
  return 0;
}
