/*
 * Feeds hand-built RTP and RTCP packets to the demultiplexer and checks what comes out the other
 * side. A recording sink turns each callback into a short string, so a test compares one list for
 * content and order together, and the counters tell apart the packets that gave no callback. Tests
 * of whole datagrams go in through OnReceiveBuffer, while those of RTCP parsing call HandleRtcp
 * with their own accumulator to see what was gathered even when parsing fails. The log tests build
 * their own demultiplexer and compare the exact error lines.
 */
#include "transport/rtp_demuxer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "rtcp/byte_io.h"
#include "rtcp/fir.h"
#include "rtcp/nack.h"
#include "rtcp/receiver_report.h"

namespace sorvane {
namespace {

// Records what reaches the controller side.
class RecordingSink : public RtpDemuxSink {
 public:
  // Counts the call before looking at the status, so failed attempts show up in unprotect_calls
  // too. Nothing is decrypted; a success only shortens the length, which is how a test can tell
  // that the packet came through here.
  int UnprotectRtpPacket(uint8_t* data, int32_t* length, uint32_t* ssrc) override {
    ++unprotect_calls;
    *ssrc = rtcp_io::ReadU32(data + 8);
    if (unprotect_status < 0) return unprotect_status;
    *length -= 16;  // the tag
    return 0;
  }
  void OnReceiveVideoRtpPacket(const uint8_t*, size_t length, uint32_t ssrc) override {
    events.push_back("video " + std::to_string(ssrc) + " " + std::to_string(length));
  }
  void OnReceiveAudioRtpPacket(const uint8_t*, size_t length, uint32_t ssrc) override {
    events.push_back("audio " + std::to_string(ssrc) + " " + std::to_string(length));
  }
  void OnReceiveSendStreamRtpPacket(const uint8_t*, size_t, const std::string& label) override {
    events.push_back("own " + label);
  }
  void OnReceiveDataRtpPacket(const uint8_t*, size_t length, uint32_t ssrc) override {
    events.push_back("data " + std::to_string(ssrc) + " " + std::to_string(length));
  }
  void OnSenderReport(const SenderReport& report) override {
    events.push_back("sr " + std::to_string(report.sender_info().ssrc));
  }
  void OnReceiveNack(uint32_t media_ssrc, const std::vector<uint16_t>& ids) override {
    events.push_back("nack " + std::to_string(media_ssrc) + " " + std::to_string(ids.size()));
  }
  void OnCongestionControlFeedback(const webrtc::rtcp::CongestionControlFeedback& feedback) override {
    events.push_back("ccfb " + std::to_string(feedback.packets().size()));
  }
  void FullIntraRequest(uint32_t ssrc) override { events.push_back("fir " + std::to_string(ssrc)); }
  void OnReceiverReportBlocks(const std::vector<ReportBlock>& blocks) override {
    events.push_back("blocks " + std::to_string(blocks.size()));
    last_blocks = blocks;
  }

  int unprotect_status = 0;
  int unprotect_calls = 0;
  std::vector<std::string> events;
  std::vector<ReportBlock> last_blocks;
};

// Builds a zero-filled packet and writes only the fields that fit, so sizes below the 12-byte
// header can be asked for. `pt` goes in as the whole second byte, marker bit included, and the
// default 0x80 sets version 2 with no padding, extension or CSRCs.
std::vector<uint8_t> Rtp(uint8_t pt, uint32_t ssrc, size_t size = 40, uint8_t first = 0x80) {
  std::vector<uint8_t> packet(size, 0);
  if (size > 0) packet[0] = first;
  if (size > 1) packet[1] = pt;
  if (size >= 12) rtcp_io::WriteU32(&packet[8], ssrc);
  return packet;
}

// One report block about source 9, sent by `sender`. The bytes are copied into a vector so that
// the result does not hang on the lifetime of the local report.
std::vector<uint8_t> ReceiverReportPacket(uint32_t sender, uint32_t last_sr = 0) {
  ReceiverReport report;
  report.SetSenderSsrc(sender);
  ReportBlock block;
  block.source_ssrc = 9;
  block.last_sr = last_sr;
  report.AddReportBlock(block);
  const uint8_t* data = report.Build();
  return std::vector<uint8_t>(data, data + report.size());
}

std::vector<uint8_t> NackPacket(uint32_t media_ssrc) {
  webrtc::rtcp::Nack nack;
  nack.SetSenderSsrc(1);
  nack.SetMediaSsrc(media_ssrc);
  // 11 lies within the 16 IDs after 10 and fits in its bitmask, but 40 does not, so the packet
  // carries two items. A receiver has to expand the mask to get back to three IDs.
  nack.SetPacketIds({10, 11, 40});
  std::vector<uint8_t> out(nack.EncodedSize());
  size_t index = 0;
  nack.WriteTo(out.data(), &index, out.size(), nullptr);
  out.resize(index);
  return out;
}

// One request entry for each SSRC, all in a single packet, so one packet can lead to several
// FullIntraRequest calls.
std::vector<uint8_t> FirPacket(std::vector<uint32_t> ssrcs) {
  webrtc::rtcp::Fir fir;
  fir.SetSenderSsrc(1);
  for (uint32_t ssrc : ssrcs) fir.AddRequestTo(ssrc, 1);
  std::vector<uint8_t> out(fir.EncodedSize());
  size_t index = 0;
  fir.WriteTo(out.data(), &index, out.size(), nullptr);
  out.resize(index);
  return out;
}

// Stands in for the extended report parser. `result` is what the demultiplexer is told, so a test
// can make the handler fail without building a broken report.
class CountingXr : public ExtendedReportHandler {
 public:
  bool HandleExtendedReport(const CommonHeader&) override {
    ++calls;
    return result;
  }
  int calls = 0;
  bool result = true;
};

class RtpDemuxerTest : public ::testing::Test {
 protected:
  std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>();
  CountingXr xr_;
  // Built from clock_ and xr_, so it has to stay declared after them. It keeps to the same order
  // on the way out and is destroyed before the handler it was given.
  RtpDemuxer demuxer_{clock_, &xr_};
  RecordingSink sink_;

  // Takes the packet by value because the demultiplexer wants a mutable buffer, and so the
  // caller's bytes stay as they were.
  void Receive(std::vector<uint8_t> packet) { demuxer_.OnReceiveBuffer(packet.data(), packet.size(), &sink_); }
};

TEST(RtpDemuxerClassifyTest, PayloadTypeTable) {
  struct Case {
    uint8_t pt;
    uint8_t accepted;
    RtpKind kind;
  };
  // An accepted value of 0 means not RTP. The marker bit is stripped, so 0x80 | 99 comes back as
  // 99. Type 110 is a case of its own: accepted as RTP, yet belonging to no kind.
  const Case cases[] = {
      {96, 96, RtpKind::kVideo},   {0x80 | 99, 99, RtpKind::kVideo}, {101, 101, RtpKind::kVideo},
      {122, 122, RtpKind::kVideo}, {126, 126, RtpKind::kVideo},      {127, 127, RtpKind::kVideo},
      {95, 95, RtpKind::kVideo},   {111, 111, RtpKind::kAudio},      {120, 120, RtpKind::kData},
      {121, 121, RtpKind::kData},  {110, 110, RtpKind::kNone},       {97, 0, RtpKind::kNone},
      {69, 0, RtpKind::kNone},     {0, 0, RtpKind::kNone},
  };
  for (const Case& c : cases) {
    const auto packet = Rtp(c.pt, 1);
    EXPECT_EQ(CheckIsRtpPacket(packet.data(), packet.size()), c.accepted) << int(c.pt);
    if (c.accepted) { EXPECT_EQ(KindOfPayloadType(c.accepted), c.kind) << int(c.pt); }
  }
  // 11 bytes is one short of the fixed RTP header.
  const auto short_packet = Rtp(96, 1, 11);
  EXPECT_EQ(CheckIsRtpPacket(short_packet.data(), short_packet.size()), 0);
  const auto version0 = Rtp(96, 1, 40, 0x00);
  EXPECT_EQ(CheckIsRtpPacket(version0.data(), version0.size()), 0);
}

TEST_F(RtpDemuxerTest, PlainDispatchBySsrcAndKind) {
  demuxer_.SetLocalDataSsrcs({{"control", 500}});
  Receive(Rtp(96, 7));
  Receive(Rtp(0x80 | 111, 8));
  Receive(Rtp(121, 9));
  // SSRC 500 was registered above as local, so this data packet goes to the send stream callback
  // under its label and not out as "data 500 40".
  Receive(Rtp(120, 500));
  Receive(Rtp(110, 10));  // accepted as RTP, no kind
  Receive(Rtp(97, 11));   // not RTP
  Receive(Rtp(96, 12, 3));
  Receive(Rtp(96, 13, 11));
  const std::vector<std::string> expected{"video 7 40", "audio 8 40", "data 9 40", "own control"};
  EXPECT_EQ(sink_.events, expected);
  EXPECT_EQ(sink_.unprotect_calls, 0);
  // Four of the eight packets reach no callback: type 110, type 97 and the two short ones. Only
  // one of them may count as unknown, so short input is not reported as an odd payload type.
  EXPECT_EQ(demuxer_.counters().unknown, 1u);
  EXPECT_EQ(demuxer_.counters().dropped, 3u);
}

TEST_F(RtpDemuxerTest, SrtpAppliesByKindAndMode) {
  struct Case {
    bool audio_data_srtp;
    uint8_t pt;
    bool unprotected;
  };
  // The first SRTP mode is on in each row and covers video; the flag covers audio and data
  // together. With the flag off, 111 and 120 must pass through at full length.
  const Case cases[] = {{false, 96, true}, {false, 111, false}, {false, 120, false},
                        {true, 111, true}, {true, 121, true},   {true, 127, true}};
  for (const Case& c : cases) {
    demuxer_.SetSrtp(true, c.audio_data_srtp);
    // The sink lives across all rows, so each row looks at the change in the count and at the
    // newest event.
    const int before = sink_.unprotect_calls;
    Receive(Rtp(c.pt, 5, 60));
    EXPECT_EQ(sink_.unprotect_calls - before, c.unprotected ? 1 : 0) << int(c.pt);
    ASSERT_FALSE(sink_.events.empty());
    // Unprotected packets arrive without their tag.
    EXPECT_TRUE(sink_.events.back().ends_with(c.unprotected ? " 44" : " 60")) << sink_.events.back();
  }
}

TEST_F(RtpDemuxerTest, UnprotectFailureDropsWithoutUnknownPacket) {
  demuxer_.SetSrtp(true, true);
  sink_.unprotect_status = -7;
  for (int i = 0; i < 100; ++i) Receive(Rtp(96, 5, 60));
  EXPECT_TRUE(sink_.events.empty());
  // Every failure is counted, even though only a few of a long run are logged. None may also count
  // as unknown, since the packet was recognised as RTP before it failed.
  EXPECT_EQ(demuxer_.counters().unprotect_failed, 100u);
  EXPECT_EQ(demuxer_.counters().unknown, 0u);
}

// The error lines of dropped datagrams, exactly; the payload-type
// diagnostic only for RTP version 2, as CheckIsRtpPacket looks at no other.
TEST(RtpDemuxerLogTest, DroppedDatagramsLogTheirExactLines) {
  struct Case {
    const char* name;
    bool srtp;
    std::vector<uint8_t> packet;
    std::vector<std::string> lines;
  };
  // The brackets hold payload type and size, so 97 in a 40-byte packet gives [97 40]. The sink's
  // status of -7 appears as auth_fail (7). The first bytes 0x00 and 0x40 carry versions 0 and 1 in
  // their top two bits, and 0x69 is 105 in hex.
  const Case cases[] = {
      {"unprotect failure", true, Rtp(96, 5, 60), {"SRTP unprotect failed for SSRC 5 [96 60]: auth_fail (7)"}},
      {"unknown type", false, Rtp(97, 5), {"Unknown packet [97 40]"}},
      {"type outside the list",
       false,
       Rtp(105, 5),
       {"CheckIsRtpPacket: PT=105, version=2, buffer[0]=0x80, buffer[1]=0x69, size=40", "Unknown packet [105 40]"}},
      {"version 0", false, Rtp(69, 5, 40, 0x00), {"Unknown packet [69 40]"}},
      {"version 1", false, Rtp(105, 5, 40, 0x40), {"Unknown packet [105 40]"}},
  };
  for (const Case& row : cases) {
    LogCapture log;
    CountingXr xr;
    RtpDemuxer demuxer(std::make_shared<SystemClock>(), &xr);
    demuxer.SetSrtp(row.srtp, true);
    RecordingSink sink;
    sink.unprotect_status = -7;
    // The row is const, while OnReceiveBuffer needs bytes it may change.
    std::vector<uint8_t> packet = row.packet;
    demuxer.OnReceiveBuffer(packet.data(), packet.size(), &sink);
    log.Sync();
    std::vector<std::string> errors;
    for (const LogCapture::Line& line : log.Lines()) {
      // Only error lines are compared, so lines logged at other levels do not disturb the exact
      // match.
      if (line.level == spdlog::level::err) errors.push_back(line.text);
    }
    EXPECT_EQ(errors, row.lines) << row.name;
    EXPECT_TRUE(sink.events.empty()) << row.name;
  }
}

// Past the burst, failures are held back and their number is told on a line
// of its own, so each failure line stays exact.
TEST(RtpDemuxerLogTest, SuppressedFailuresAreCountedOnALineOfTheirOwn) {
  // Time stands still until the test moves it, so all of the first hundred failures fall in one
  // window however slowly the test runs. The clock reads this variable by reference, so it has to
  // outlive the demultiplexer.
  std::atomic<int64_t> now_ns{0};
  CountingXr xr;
  RtpDemuxer demuxer(std::make_shared<SystemClock>([&] { return now_ns.load(); }, nullptr), &xr);
  demuxer.SetSrtp(true, true);
  RecordingSink sink;
  sink.unprotect_status = -7;
  LogCapture log;
  auto receive = [&] {
    std::vector<uint8_t> packet = Rtp(96, 5, 60);
    demuxer.OnReceiveBuffer(packet.data(), packet.size(), &sink);
  };
  // All at time 0: five are logged and 95 held back. After the step of two seconds, failure 101 is
  // logged as usual and the 95 are reported with it.
  for (int i = 0; i < 100; ++i) receive();
  now_ns.fetch_add(2'000'000'000);  // the next window
  receive();
  log.Sync();
  int failures = 0;
  std::vector<std::string> others;
  for (const LogCapture::Line& line : log.Lines()) {
    if (line.text == "SRTP unprotect failed for SSRC 5 [96 60]: auth_fail (7)") {
      ++failures;
    } else if (line.text.find("unprotect") != std::string::npos) {
      // Gathers every other line that mentions unprotecting, so a reworded or repeated summary
      // would fail the test as well.
      others.push_back(line.text);
    }
  }
  EXPECT_EQ(failures, 6);  // a burst of five, then one in the next window
  EXPECT_EQ(others, std::vector<std::string>{"95 similar SRTP unprotect failures suppressed"});
  // Suppression touches the log only; the counter holds all 101.
  EXPECT_EQ(demuxer.counters().unprotect_failed, 101u);
}

// A plain packet still counts as dispatched when there is no controller to take it. With SRTP on
// for video, the same packet counts as a failed unprotect, since the sink is what does the
// unprotecting.
TEST_F(RtpDemuxerTest, NoControllerMeansNothingHandedOn) {
  auto packet = Rtp(96, 7);
  demuxer_.OnReceiveBuffer(packet.data(), packet.size(), nullptr);
  demuxer_.SetSrtp(true, false);
  demuxer_.OnReceiveBuffer(packet.data(), packet.size(), nullptr);
  EXPECT_EQ(demuxer_.counters().dispatched, 1u);
  EXPECT_EQ(demuxer_.counters().unprotect_failed, 1u);
}

TEST_F(RtpDemuxerTest, RtcpIsNeverUnprotected) {
  demuxer_.SetSrtp(true, true);
  // Both SRTP modes are on, yet the report must reach the parser as it arrived.
  Receive(ReceiverReportPacket(42));
  EXPECT_EQ(sink_.unprotect_calls, 0);
  EXPECT_EQ(sink_.events, std::vector<std::string>{"blocks 1"});
  EXPECT_EQ(sink_.last_blocks.at(0).reporter_ssrc, 42u);
  // A version-0 "sender report" is RTP-looking and fails as RTP.
  auto fake = ReceiverReportPacket(42);
  fake[0] = 0x00;
  // 200 is the sender report type, but the cleared version bits keep the packet from being taken
  // as RTCP.
  fake[1] = 0xC8;
  demuxer_.SetSrtp(false, false);
  Receive(fake);
  // Still 1, from the genuine report above; the altered packet adds to `unknown` instead.
  EXPECT_EQ(demuxer_.counters().rtcp, 1u);
  EXPECT_EQ(demuxer_.counters().unknown, 1u);
}

TEST_F(RtpDemuxerTest, CompoundDispatchTable) {
  std::vector<uint8_t> compound = ReceiverReportPacket(42);
  const auto nack = NackPacket(77);
  const auto fir = FirPacket({3, 4});
  compound.insert(compound.end(), nack.begin(), nack.end());
  compound.insert(compound.end(), fir.begin(), fir.end());
  RtcpAccumulator accumulator;
  EXPECT_TRUE(demuxer_.HandleRtcp(compound.data(), compound.size(), accumulator, &sink_));
  // The receiver report comes first in the datagram but "blocks 1" comes last: blocks are gathered
  // while parsing and handed on once the whole compound has been read. NACK and FIR go out as they
  // are met.
  const std::vector<std::string> expected{"nack 77 3", "fir 3", "fir 4", "blocks 1"};
  EXPECT_EQ(sink_.events, expected);
}

TEST_F(RtpDemuxerTest, MalformedNackWithholdsReportBlocks) {
  std::vector<uint8_t> compound = ReceiverReportPacket(42);
  // The length field of 1 matches the 8 bytes present, so the packet frames correctly and it is
  // its content that fails.
  std::vector<uint8_t> nack = {0x81, 205, 0x00, 0x01, 0, 0, 0, 1};  // no media SSRC, no items
  compound.insert(compound.end(), nack.begin(), nack.end());
  RtcpAccumulator accumulator;
  EXPECT_FALSE(demuxer_.HandleRtcp(compound.data(), compound.size(), accumulator, &sink_));
  EXPECT_TRUE(sink_.events.empty());
  // The block was parsed and gathered before the NACK failed. It stays in the accumulator and only
  // the hand-over to the sink is withheld.
  EXPECT_EQ(accumulator.report_blocks.size(), 1u);
}

// Feedback that describes no packets counts as malformed, so a sink can rely on getting at least
// one.
TEST_F(RtpDemuxerTest, EmptyCongestionFeedbackFails) {
  // Format 11 with only the sender SSRC and the report timestamp.
  std::vector<uint8_t> ccfb = {0x8B, 205, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 0};
  RtcpAccumulator accumulator;
  EXPECT_FALSE(demuxer_.HandleRtcp(ccfb.data(), ccfb.size(), accumulator, &sink_));
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(RtpDemuxerTest, TruncatedSecondPacketStopsAfterTheFirst) {
  std::vector<uint8_t> compound = FirPacket({3});
  auto second = FirPacket({4});
  // The length counts 32-bit words less one, so 20 claims 84 bytes where a FIR with one entry has
  // 20.
  second[3] = 20;  // claims far more than follows
  compound.insert(compound.end(), second.begin(), second.end());
  RtcpAccumulator accumulator;
  EXPECT_FALSE(demuxer_.HandleRtcp(compound.data(), compound.size(), accumulator, &sink_));
  // The first request has already gone out when the error is found and is not taken back. A false
  // result therefore does not mean that nothing was delivered.
  EXPECT_EQ(sink_.events, std::vector<std::string>{"fir 3"});
}

TEST_F(RtpDemuxerTest, ExtendedReportsGoToTheirHandler) {
  std::vector<uint8_t> xr = {0x80, 207, 0x00, 0x01, 0, 0, 0, 9};
  // The handler's failure has to come back as the result of HandleRtcp, although the packet itself
  // frames correctly.
  xr_.result = false;
  RtcpAccumulator accumulator;
  EXPECT_FALSE(demuxer_.HandleRtcp(xr.data(), xr.size(), accumulator, &sink_));
  EXPECT_EQ(xr_.calls, 1);
  // Other packet types (here a goodbye) are accepted and ignored.
  std::vector<uint8_t> bye = {0x81, 203, 0x00, 0x01, 0, 0, 0, 9};
  EXPECT_TRUE(demuxer_.HandleRtcp(bye.data(), bye.size(), accumulator, &sink_));
}

TEST_F(RtpDemuxerTest, ReportBlockRoundTripFromLastSr) {
  // The real clock is used, so the round trip includes the time the test takes from here to
  // HandleReportBlock.
  const uint64_t ntp = clock_->ConvertTimestampToNtpTime(clock_->CurrentTimeUs());
  // A sender report sent 100 ms (6554 compact units) ago, answered at once.
  const uint32_t last_sr = CompactNtp(ntp) - 6554;
  ReportBlock block;
  block.last_sr = last_sr;
  RtcpAccumulator accumulator;
  demuxer_.HandleReportBlock(block, accumulator, 5);
  ASSERT_TRUE(accumulator.last_rtt_ms);
  // 6554 units of 1/65536 s are just over 100 ms, so the lower bound holds even if no time passes.
  // The upper bound allows 10 ms for the test itself.
  EXPECT_GE(*accumulator.last_rtt_ms, 100);
  EXPECT_LE(*accumulator.last_rtt_ms, 110);
  EXPECT_EQ(accumulator.report_blocks.at(0).last_rtt_ms, *accumulator.last_rtt_ms);
}

}  // namespace
}  // namespace sorvane
