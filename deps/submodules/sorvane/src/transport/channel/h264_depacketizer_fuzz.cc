// Payloads of one codec into the receiver's depacketiser.
#include "transport/channel/testing/fuzz_receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvane::testing::FeedFuzzInput(data, size, 96, 96);
  return 0;
}
