// Sender and receiver report parse on any payload, rebuilt and parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtcp/receiver_report.h"
#include "rtcp/sender_report.h"
#include "rtcp/testing/fuzz_header.h"

// The same bytes are tried as both report types. Taking the block count from size % 32 keeps it
// within the 5-bit field while letting input length vary it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvane::ReceiverReport rr;
  // Parse returns the bytes consumed, at least 4 on success, so 0 means rejected.
  if (rr.Parse(sorvane::testing::FuzzHeader(data, size, 201, size % 32)) > 0 && rr.report_blocks().size() < 32) {
    sorvane::ReceiverReport out;
    out.SetSenderSsrc(rr.sender_ssrc());
    for (const auto& b : rr.report_blocks()) out.AddReportBlock(b);
    if (out.Build() == nullptr) std::abort();
  }
  sorvane::SenderReport sr;
  if (sr.Parse(sorvane::testing::FuzzHeader(data, size, 200, size % 32))) {
    sorvane::SenderReport out;
    out.sender_info() = sr.sender_info();
    for (const auto& b : sr.report_blocks()) out.AddReportBlock(b);
    const uint8_t* bytes = out.Build();
    if (bytes == nullptr) std::abort();
    // The built bytes belong to out, so they are copied before being parsed.
    std::vector<uint8_t> copy(bytes, bytes + out.size());
    sorvane::CommonHeader h;
    if (!sorvane::CommonHeader::Parse(&h, copy.data(), copy.size())) std::abort();
    sorvane::SenderReport back;
    // A rebuilt packet must parse and keep its block count.
    if (!back.Parse(h) || back.report_blocks().size() != sr.report_blocks().size()) std::abort();
  }
  return 0;
}
