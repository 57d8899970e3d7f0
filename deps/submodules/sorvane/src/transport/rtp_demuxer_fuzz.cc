// Arbitrary datagrams through the receive demultiplexer, with the SRTP modes
// taken from the first byte. Nothing handed on may claim more bytes than
// arrived.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "rtcp/byte_io.h"
#include "transport/rtp_demuxer.h"
#include "transport/traffic_statistics.h"

namespace {

// Stands in for the controller and traps when the demultiplexer breaks a promise about what it
// hands on. It is built with the size of the received buffer, against which every length and block
// count is measured.
class CheckingSink : public sorvane::RtpDemuxSink {
 public:
  explicit CheckingSink(size_t size) : size_(size) {}
  int UnprotectRtpPacket(uint8_t* data, int32_t* length, uint32_t* ssrc) override {
    *ssrc = sorvane::rtcp_io::ReadU32(data + 8);
    // 28 is the 12-byte fixed RTP header plus the 16 bytes taken off below, so a success leaves at
    // least 12. The low bit of the third byte lets the input itself choose a failure.
    if (*length < 28 || (data[2] & 1)) return -7;
    *length -= 16;
    return 0;
  }
  void OnReceiveVideoRtpPacket(const uint8_t*, size_t length, uint32_t) override { Check(length); }
  void OnReceiveAudioRtpPacket(const uint8_t*, size_t length, uint32_t) override { Check(length); }
  void OnReceiveSendStreamRtpPacket(const uint8_t*, size_t length, const std::string&) override { Check(length); }
  void OnReceiveDataRtpPacket(const uint8_t*, size_t length, uint32_t) override { Check(length); }
  void OnSenderReport(const sorvane::SenderReport&) override {}
  void OnReceiveNack(uint32_t, const std::vector<uint16_t>&) override {}
  void OnCongestionControlFeedback(const sorvane::webrtc::rtcp::CongestionControlFeedback& feedback) override {
    if (feedback.packets().empty()) __builtin_trap();
  }
  void FullIntraRequest(uint32_t) override {}
  void OnReceiverReportBlocks(const std::vector<sorvane::ReportBlock>& blocks) override {
    // Each block takes kLength bytes on the wire, so blocks that would fill more than the datagram
    // cannot have come from it.
    if (blocks.size() * sorvane::ReportBlock::kLength > size_) __builtin_trap();
  }

 private:
  void Check(size_t length) const {
    if (length < 4 || length > size_) __builtin_trap();
  }
  size_t size_;
};

class ParsingXr : public sorvane::ExtendedReportHandler {
 public:
  bool HandleExtendedReport(const sorvane::CommonHeader& header) override {
    return sorvane::ParseExtendedReport(header.payload, header.payload_size).has_value();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static auto clock = std::make_shared<sorvane::SystemClock>();
  ParsingXr xr;
  sorvane::RtpDemuxer demuxer(clock, &xr);
  // Bit 0 turns on the first SRTP mode, bit 1 the second, and bit 2 below withholds the sink. A
  // first byte of 5 thus means first mode on, second off, no sink.
  demuxer.SetSrtp(data[0] & 1, data[0] & 2);
  demuxer.SetLocalDataSsrcs({{"control", 0x01020304}});
  // The demultiplexer takes a mutable pointer and unprotecting may rewrite the packet, while the
  // fuzzer's input is const, so the rest is copied.
  std::vector<uint8_t> buffer(data + 1, data + size);
  CheckingSink sink(buffer.size());
  demuxer.OnReceiveBuffer(buffer.data(), buffer.size(), (data[0] & 4) ? nullptr : &sink);
  return 0;
}
