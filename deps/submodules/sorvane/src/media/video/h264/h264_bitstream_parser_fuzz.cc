// Feeds arbitrary bytes to every entry point of the H.264 reader.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "media/video/h264/h264_bitstream_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvane::H264BitstreamParser parser;
  parser.ParseBitstream(data, size);
  (void)parser.GetLastSliceQp();
  // A second pass reads slices against whatever parameter sets the first left.
  parser.ParseBitstream(data, size);
  (void)parser.GetLastSliceQp();
  std::optional<sorvane::H264SpsSummary> summary;
  sorvane::FindH264SpsSummary(summary, data, size);
  if (size > 0) {
    (void)sorvane::ParseH264Sps(data, size);
    (void)sorvane::ParseH264Pps(data, size);
  }
  return 0;
}
