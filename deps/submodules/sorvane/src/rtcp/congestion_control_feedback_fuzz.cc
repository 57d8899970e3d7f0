// RFC 8888 feedback parse on any payload; what parsed is written back in
// 1200-byte packets that must parse to the same reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtcp/congestion_control_feedback.h"
#include "rtcp/testing/fuzz_header.h"

using sorvane::webrtc::rtcp::CongestionControlFeedback;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CongestionControlFeedback fb;
  if (!fb.Parse(sorvane::testing::FuzzHeader(data, size, 205, 11))) return 0;
  CongestionControlFeedback copy(fb.packets(), fb.report_timestamp_compact_ntp());
  std::vector<uint8_t> buffer(1200);
  size_t index = 0;
  size_t reports = 0;
  auto reparse = [&](const uint8_t* bytes, size_t len) {
    sorvane::CommonHeader h;
    if (!sorvane::CommonHeader::Parse(&h, bytes, len)) std::abort();
    CongestionControlFeedback back;
    if (!back.Parse(h)) std::abort();
    reports += back.packets().size();
  };
  if (!copy.WriteTo(buffer.data(), &index, buffer.size(), reparse)) std::abort();
  if (index > 0) reparse(buffer.data(), index);
  if (reports != fb.packets().size()) std::abort();
  return 0;
}
