// Whole RTP datagrams (media, padding, RTX, FEC repair) into the receiver.
#include "transport/channel/testing/fuzz_receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kTypes[] = {96, 99, 101};
  sorvane::testing::FeedFuzzInput(data + 1, size - 1, kTypes[data[0] % 3], -1);
  return 0;
}
