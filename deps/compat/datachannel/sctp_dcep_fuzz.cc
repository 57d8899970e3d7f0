// Feeds arbitrary bytes to the DCEP parser; what it accepts must survive a
// round trip through the writer unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "datachannel/sctp_dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtc::impl;
  const std::span<const uint8_t> message(data, size);
  IsDcepAck(message);
  const auto open = ParseDcepOpen(message);
  if (!open) return 0;
  const auto bytes = SerializeDcepOpen(*open);
  if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  const auto again = DcepOpenFor(ReliabilityOf(*open), open->label, open->protocol);
  if (ReliabilityOf(again).unordered != ReliabilityOf(*open).unordered) std::abort();
  return 0;
}
