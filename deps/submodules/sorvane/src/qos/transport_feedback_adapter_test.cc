/*
 * Checks the adapter from outside: packets are added and marked as sent, hand-built reports are
 * fed in, and results, history size and data in flight are compared. Times are plain millisecond
 * arguments, so nothing waits on a real clock. Report time stamps are compact NTP with 16 fraction
 * bits, so 0x10000 is one second. A last test covers the conversion of RTP packets to the info
 * structs the adapter and its neighbours use.
 */
#include "qos/transport_feedback_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/testing/log_capture.h"
#include "rtp/rtp_packet_received.h"
#include "rtp/rtp_packet_to_send.h"

namespace sorvane::webrtc {
namespace {

constexpr uint32_t kSsrc = 7;

// Holds a fresh adapter for each test. Send adds a packet and reports it as sent at the same
// millisecond, and Report builds entries for kSsrc alone, so a packet sent with another SSRC is
// not matched by it.
class TransportFeedbackAdapterTest : public ::testing::Test {
 protected:
  // Registers and sends one packet of 1000 bytes at `send_ms`.
  void Send(int64_t transport_seq, uint16_t rtp_seq, int64_t send_ms, uint32_t ssrc = kSsrc) {
    RtpPacketSendInfo info;
    info.ssrc = ssrc;
    info.rtp_sequence_number = rtp_seq;
    info.transport_sequence_number = transport_seq;
    info.media_type = RtpPacketMediaType::kVideo;
    info.size_bytes = 1000;
    adapter_.AddPacket(info, PacedPacketInfo(), 0, Timestamp::Millis(send_ms));
    SentPacketNotice notice;
    notice.packet_id = transport_seq;
    notice.send_time_ms = send_ms;
    notice.included_in_feedback = true;
    notice.included_in_allocation = true;
    notice.packet_kind = 1;
    notice.packet_size_bytes = 1000;
    adapter_.ProcessSentPacket(notice);
  }

  // A report with offsets (ms before the report) or lost entries.
  static rtcp::CongestionControlFeedback Report(std::vector<std::pair<uint16_t, std::optional<int64_t>>> entries,
                                                uint32_t ntp) {
    std::vector<rtcp::CongestionControlFeedback::PacketReport> reports;
    for (auto [seq, offset_ms] : entries) {
      rtcp::CongestionControlFeedback::PacketReport r;
      r.ssrc = kSsrc;
      r.sequence_number = seq;
      // Offsets are given in milliseconds and stored in microseconds; an empty one stands for a
      // packet that did not arrive.
      r.arrival_time_offset_us = offset_ms ? *offset_ms * 1000 : rtcp::CongestionControlFeedback::kNotReceived;
      // Not zero, so received entries leave ecn_supported true.
      r.ecn = 1;
      reports.push_back(r);
    }
    return rtcp::CongestionControlFeedback(std::move(reports), ntp);
  }

  TransportFeedbackAdapter adapter_;
};

TEST_F(TransportFeedbackAdapterTest, MatchesFeedbackAndComputesReceiveTimes) {
  Send(1, 100, 1000);
  Send(2, 101, 1010);
  EXPECT_EQ(adapter_.GetOutstandingData(), DataSize::Bytes(2000));
  auto report = adapter_.ProcessCongestionControlFeedback(Report({{100, 30}, {101, 20}}, 0x10000),
                                                          Timestamp::Millis(1100));
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->packet_feedbacks.size(), 2u);
  EXPECT_EQ(report->packet_feedbacks[0].sent_packet.send_time, Timestamp::Millis(1000));
  // The first report sets the base to its own arrival, 1100 ms, and 30 ms before that is 1070.
  EXPECT_EQ(report->packet_feedbacks[0].receive_time, Timestamp::Millis(1070));
  EXPECT_EQ(report->packet_feedbacks[1].receive_time, Timestamp::Millis(1080));
  EXPECT_EQ(report->packet_feedbacks[1].arrival_time_offset, TimeDelta::Millis(20));
  EXPECT_TRUE(report->ecn_supported);
  EXPECT_EQ(report->data_in_flight, DataSize::Zero());
  // The next report's time base moves by the time-stamp difference (1 s).
  Send(3, 102, 1500);
  auto next = adapter_.ProcessCongestionControlFeedback(Report({{102, 10}}, 0x20000), Timestamp::Millis(2150));
  ASSERT_TRUE(next.has_value());
  // The base is 1100 + 1000 = 2100 ms, less the 10 ms offset. The report's own arrival at 2150
  // plays no part.
  EXPECT_EQ(next->packet_feedbacks[0].receive_time, Timestamp::Millis(2090));
}

TEST_F(TransportFeedbackAdapterTest, LostThenReceivedIsReportedTwiceWithFlag) {
  Send(1, 100, 1000);
  Send(2, 101, 1010);
  // Both entries produce a result, but only 101 leaves the history; the record of 100 stays,
  // marked as reported lost.
  auto first = adapter_.ProcessCongestionControlFeedback(Report({{100, std::nullopt}, {101, 5}}, 0x10000),
                                                         Timestamp::Millis(1100));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->packet_feedbacks.size(), 2u);
  EXPECT_FALSE(first->packet_feedbacks[0].IsReceived());
  EXPECT_FALSE(first->packet_feedbacks[0].previously_reported_lost);
  // A second loss report of the same packet is dropped.
  auto again = adapter_.ProcessCongestionControlFeedback(Report({{100, std::nullopt}}, 0x10100),
                                                         Timestamp::Millis(1110));
  // The only entry is skipped, and a report without results comes back as nullopt.
  EXPECT_FALSE(again.has_value());
  auto late = adapter_.ProcessCongestionControlFeedback(Report({{100, 50}}, 0x10200), Timestamp::Millis(1120));
  ASSERT_TRUE(late.has_value());
  ASSERT_EQ(late->packet_feedbacks.size(), 1u);
  EXPECT_TRUE(late->packet_feedbacks[0].IsReceived());
  // The late arrival is passed on as received, and the flag lets the controller tell it from a
  // packet never reported lost.
  EXPECT_TRUE(late->packet_feedbacks[0].previously_reported_lost);
}

TEST_F(TransportFeedbackAdapterTest, RepeatedAcknowledgementIsSkippedForSixtySeconds) {
  Send(1, 100, 1000);
  ASSERT_TRUE(adapter_.ProcessCongestionControlFeedback(Report({{100, 5}}, 0x10000), Timestamp::Millis(1100)));
  // Reported again in the next message: neither matched nor a failed lookup.
  EXPECT_FALSE(adapter_.ProcessCongestionControlFeedback(Report({{100, 5}}, 0x10100), Timestamp::Millis(1130)));
  // Sending the same RTP key again makes it unknown as acknowledged.
  Send(2, 100, 1200);
  auto report = adapter_.ProcessCongestionControlFeedback(Report({{100, 5}}, 0x10200), Timestamp::Millis(1300));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->packet_feedbacks[0].sent_packet.sequence_number, 2);
}

TEST_F(TransportFeedbackAdapterTest, RouteChangeDropsOlderGenerationsAndResetsInFlight) {
  Send(1, 100, 1000);
  EXPECT_EQ(adapter_.GetOutstandingData(), DataSize::Bytes(1000));
  NetworkRoute relay;
  relay.connected = true;
  relay.local.uses_turn = true;
  // The generation starts at 0, so the first route change returns 1.
  EXPECT_EQ(adapter_.SetNetworkRoute(relay), 1);
  EXPECT_EQ(adapter_.GetOutstandingData(), DataSize::Zero());
  Send(2, 101, 1010);
  EXPECT_EQ(adapter_.GetOutstandingData(), DataSize::Bytes(1000));
  // Packet 1 is still in the history and is found, but it carries generation 0 and is left out of
  // the result.
  auto report = adapter_.ProcessCongestionControlFeedback(Report({{100, 5}, {101, 4}}, 0x10000),
                                                          Timestamp::Millis(1100));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->route_generation, 1);
  ASSERT_EQ(report->packet_feedbacks.size(), 1u);
  EXPECT_EQ(report->packet_feedbacks[0].sent_packet.sequence_number, 2);
  EXPECT_EQ(report->packet_feedbacks[0].sent_packet.route_generation, 1);
  // Only packet 2 was counted on the new route, and its acknowledgement brings the total back to
  // zero.
  EXPECT_EQ(adapter_.GetOutstandingData(), DataSize::Zero());
}

TEST_F(TransportFeedbackAdapterTest, TransportSequenceWrapIsContinuous) {
  // The adapter keeps only the low 16 bits, so 65536 and 65537 go in as 0 and 1, and the unwrapper
  // has to continue the count.
  Send(65534, 10, 1000);
  Send(65535, 11, 1001);
  Send(65536, 12, 1002);  // 0 on the wire
  Send(65537, 13, 1003);
  auto report = adapter_.ProcessCongestionControlFeedback(Report({{10, 4}, {11, 3}, {12, 2}, {13, 1}}, 0x10000),
                                                          Timestamp::Millis(1100));
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->packet_feedbacks.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // The results carry unwrapped numbers, 65534 to 65537 without a break.
    EXPECT_EQ(report->packet_feedbacks[i].sent_packet.sequence_number, 65534 + static_cast<int64_t>(i)) << i;
  }
}

TEST_F(TransportFeedbackAdapterTest, DuplicateSentNoticeDoesNotCountTwice) {
  Send(1, 100, 1000);
  SentPacketNotice notice;
  notice.packet_id = 1;
  notice.send_time_ms = 1005;
  notice.included_in_feedback = true;
  notice.included_in_allocation = true;
  notice.packet_size_bytes = 1000;
  // The packet already has a send time, so the second notice returns nothing and its 1000 bytes
  // are not added again.
  EXPECT_FALSE(adapter_.ProcessSentPacket(notice).has_value());
  EXPECT_EQ(adapter_.GetOutstandingData(), DataSize::Bytes(1000));
  auto report = adapter_.ProcessCongestionControlFeedback(Report({{100, 5}}, 0x10000), Timestamp::Millis(1100));
  ASSERT_TRUE(report.has_value());
  // The later notice still replaces the send time, 1005 instead of 1000.
  EXPECT_EQ(report->packet_feedbacks[0].sent_packet.send_time, Timestamp::Millis(1005));
}

TEST_F(TransportFeedbackAdapterTest, BackwardTimestampKeepsTimeBase) {
  Send(1, 100, 1000);
  Send(2, 101, 1001);
  // Sets the base to 1100 ms at time stamp 0x20000.
  ASSERT_TRUE(adapter_.ProcessCongestionControlFeedback(Report({{100, 0}}, 0x20000), Timestamp::Millis(1100)));
  auto report = adapter_.ProcessCongestionControlFeedback(Report({{101, 0}}, 0x10000), Timestamp::Millis(1200));
  ASSERT_TRUE(report.has_value());
  // The second stamp is one second older, so this report alone is measured from 100 ms, although
  // it arrived at 1200.
  EXPECT_EQ(report->packet_feedbacks[0].receive_time, Timestamp::Millis(1100) - TimeDelta::Seconds(1));
  Send(3, 102, 1002);
  auto later = adapter_.ProcessCongestionControlFeedback(Report({{102, 0}}, 0x20000), Timestamp::Millis(1300));
  ASSERT_TRUE(later.has_value());
  // Its stamp equals the stored one, so the difference is zero and the base is still 1100 ms.
  EXPECT_EQ(later->packet_feedbacks[0].receive_time, Timestamp::Millis(1100));
}

TEST_F(TransportFeedbackAdapterTest, UntrackedPacketsBecomePriorUnackedData) {
  SentPacketNotice untracked;
  // With id -1 and no feedback flag the notice is untracked, and its 300 bytes wait for the next
  // tracked packet.
  untracked.packet_id = -1;
  untracked.send_time_ms = 999;
  untracked.included_in_allocation = true;
  untracked.packet_size_bytes = 300;
  EXPECT_FALSE(adapter_.ProcessSentPacket(untracked).has_value());
  RtpPacketSendInfo info;
  info.ssrc = kSsrc;
  info.rtp_sequence_number = 5;
  info.transport_sequence_number = 9;
  info.size_bytes = 1000;
  adapter_.AddPacket(info, PacedPacketInfo(), 40, Timestamp::Millis(1000));
  SentPacketNotice notice;
  notice.packet_id = 9;
  notice.send_time_ms = 1000;
  notice.included_in_feedback = true;
  notice.included_in_allocation = true;
  auto sent = adapter_.ProcessSentPacket(notice);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->prior_unacked_data, DataSize::Bytes(300));
  // The record's size includes the 40 bytes of overhead passed to AddPacket: 1000 + 40.
  EXPECT_EQ(sent->size, DataSize::Bytes(1040));
  // The 300 untracked bytes appear in prior_unacked_data, not in the data in flight.
  EXPECT_EQ(sent->data_in_flight, DataSize::Bytes(1040));
}

TEST_F(TransportFeedbackAdapterTest, RemovePacketForgetsFailedHandOver) {
  Send(1, 100, 1000);
  // Removal looks the packet up by SSRC and RTP number, so the transport number can be left out.
  RtpPacketSendInfo info;
  info.ssrc = kSsrc;
  info.rtp_sequence_number = 100;
  EXPECT_TRUE(adapter_.RemovePacket(info));
  EXPECT_EQ(adapter_.GetOutstandingData(), DataSize::Zero());
  // The first call cleared the key, so there is nothing left to remove.
  EXPECT_FALSE(adapter_.RemovePacket(info));
  // Removal, unlike an acknowledgement, leaves no trace, so feedback for the number finds nothing
  // and yields no report.
  EXPECT_FALSE(adapter_.ProcessCongestionControlFeedback(Report({{100, 5}}, 0x10000), Timestamp::Millis(1100)));
}

TEST_F(TransportFeedbackAdapterTest, PacketWithoutTransportNumberIsNotTracked) {
  RtpPacketSendInfo info;
  info.ssrc = kSsrc;
  EXPECT_EQ(adapter_.AddPacket(info, PacedPacketInfo(), 0, Timestamp::Millis(1)), -1);
  EXPECT_EQ(adapter_.history_size(), 0u);
}

TEST_F(TransportFeedbackAdapterTest, HistoryExpiresAfterSixtySeconds) {
  Send(1, 100, 1000);
  // 60001 ms after the first packet, just past the limit; at 61000 the first record would still be
  // held.
  Send(2, 101, 61001);
  EXPECT_EQ(adapter_.history_size(), 1u);
  // The expired packet's 1000 bytes were given back, leaving those of the second.
  EXPECT_EQ(adapter_.GetOutstandingData(), DataSize::Bytes(1000));
}

// After 65536 packets an RTP number comes round again while the lost packet
// that had it is still kept: feedback speaks of the newest packet.
TEST_F(TransportFeedbackAdapterTest, ReusedRtpNumberMeansTheNewestPacket) {
  Send(1, 100, 1000);  // never acknowledged
  // RTP number 100 + 65536 wraps to 100 again, under transport number 65537. The send times end at
  // 1655 ms, so no record expires on the way.
  for (int64_t n = 1; n <= 65536; ++n) Send(1 + n, static_cast<uint16_t>(100 + n), 1000 + n / 100);
  auto report = adapter_.ProcessCongestionControlFeedback(Report({{100, 5}}, 0x10000), Timestamp::Millis(2000));
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->packet_feedbacks.size(), 1u);
  EXPECT_EQ(report->packet_feedbacks[0].sent_packet.sequence_number, 65537);
}

// Numbers the pacer skipped (a packet removed after a failed hand-over)
// leave no trace: later packets are matched and counted as before.
TEST_F(TransportFeedbackAdapterTest, GapsInTheNumbersAreHarmless) {
  for (int64_t n = 0; n < 10; ++n) {
    // Leaves out 1, 4 and 7, so seven packets are sent.
    if (n % 3 != 1) Send(n, static_cast<uint16_t>(200 + n), 1000 + n);
  }
  EXPECT_EQ(adapter_.history_size(), 7u);
  auto report = adapter_.ProcessCongestionControlFeedback(Report({{200, 5}, {208, 4}, {209, 3}}, 0x10000),
                                                          Timestamp::Millis(1100));
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->packet_feedbacks.size(), 3u);
  EXPECT_EQ(report->packet_feedbacks[2].sent_packet.sequence_number, 9);
  // Packets 2, 3, 5 and 6 were not named in the report and stay in the history, although they no
  // longer count as in flight.
  EXPECT_EQ(adapter_.history_size(), 4u);
  EXPECT_EQ(adapter_.GetOutstandingData(), DataSize::Zero()) << "acknowledged up to 9";
}

// A stream's packet may leave after one with a higher RTP number (an RTX
// number taken before a later padding packet's): each is matched, and the
// numbers after them still are.
TEST_F(TransportFeedbackAdapterTest, APacketSentAfterAHigherNumberOfItsStreamIsMatched) {
  Send(1, 500, 1000);
  // The stream's span starts at 500 and has to grow two slots to the front, which also makes room
  // for 499.
  Send(2, 498, 1001);
  Send(3, 499, 1002);
  auto report = adapter_.ProcessCongestionControlFeedback(Report({{498, 6}, {499, 5}, {500, 7}}, 0x10000),
                                                          Timestamp::Millis(1100));
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->packet_feedbacks.size(), 3u);
  // Results follow transport numbers, so RTP number 500, sent first, comes before 498 and 499.
  EXPECT_EQ(report->packet_feedbacks[0].sent_packet.sequence_number, 1);
  EXPECT_EQ(report->packet_feedbacks[1].sent_packet.sequence_number, 2);
  EXPECT_EQ(report->packet_feedbacks[2].sent_packet.sequence_number, 3);
  EXPECT_EQ(adapter_.GetOutstandingData(), DataSize::Zero());
  // 501 extends the same span at its far end after the growth at the front.
  Send(4, 501, 1200);
  auto next = adapter_.ProcessCongestionControlFeedback(Report({{501, 4}}, 0x20000), Timestamp::Millis(2100));
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->packet_feedbacks.size(), 1u);
  EXPECT_EQ(next->packet_feedbacks[0].sent_packet.sequence_number, 4);
}

// Packets handed over in another order than they were numbered (a packet
// of another stream or kind numbered earlier but sent later, as at the
// start of a session): each is found when the first feedback names them,
// with a number behind the oldest one held, also once the numbers before it
// were acknowledged and trimmed.
TEST_F(TransportFeedbackAdapterTest, APacketNumberedBeforeTheOldestHeldIsStillFound) {
  struct Case {
    const char* name;
    std::vector<int64_t> send_order;  // transport numbers; RTP number 100 + n
    std::vector<int64_t> acknowledged_first;  // reported before the rest is sent
  };
  // The first two cases grow the history at the front while it holds packets. In the third,
  // acknowledging 5 empties it, 7 starts it again and 6 lies behind that start. In the last, 8 is
  // added to an empty history although 9 was already acknowledged.
  const std::vector<Case> cases = {
      {"later numbers first", {5, 6, 3, 4}, {}},
      {"one late packet among many", {1, 2, 4, 5, 6, 7, 8, 3}, {}},
      {"behind trimmed, acknowledged numbers", {5, 7, 6}, {5}},
      {"behind an emptied history", {9, 8}, {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new adapter for each case, so that no sequence state or history carries over from the one
    // before.
    TransportFeedbackAdapter adapter;
    LogCapture log;
    uint32_t ntp = 0x10000;
    int64_t now_ms = 1000;
    auto send = [&](int64_t n) {
      RtpPacketSendInfo info;
      info.ssrc = kSsrc;
      info.rtp_sequence_number = static_cast<uint16_t>(100 + n);
      info.transport_sequence_number = n;
      info.media_type = RtpPacketMediaType::kVideo;
      info.size_bytes = 1000;
      adapter.AddPacket(info, PacedPacketInfo(), 0, Timestamp::Millis(now_ms));
      SentPacketNotice notice;
      notice.packet_id = n;
      notice.send_time_ms = now_ms;
      notice.included_in_feedback = true;
      notice.included_in_allocation = true;
      notice.packet_kind = 1;
      notice.packet_size_bytes = 1000;
      // A packet that AddPacket could not store shows up here, as ProcessSentPacket finds no
      // record. The assertion ends only this lambda, not the test.
      ASSERT_TRUE(adapter.ProcessSentPacket(notice).has_value()) << "packet " << n << " has no record";
      ++now_ms;
    };
    auto acknowledge = [&](const std::vector<int64_t>& numbers) {
      std::vector<std::pair<uint16_t, std::optional<int64_t>>> entries;
      for (int64_t n : numbers) entries.push_back({static_cast<uint16_t>(100 + n), 1});
      now_ms += 50;
      auto report = adapter.ProcessCongestionControlFeedback(Report(entries, ntp), Timestamp::Millis(now_ms));
      ntp += 0x1000;
      std::vector<int64_t> found;
      if (report) {
        for (const PacketFeedbackResult& r : report->packet_feedbacks) found.push_back(r.sent_packet.sequence_number);
      }
      std::vector<int64_t> wanted = numbers;
      // Results come in transport order whatever the order of sending, so the expected numbers are
      // sorted as well.
      std::sort(wanted.begin(), wanted.end());
      EXPECT_EQ(found, wanted);
    };
    std::vector<int64_t> rest;
    for (int64_t n : c.send_order) {
      send(n);
      // Packets outside the first group are kept for the final report. The first group is
      // acknowledged as soon as its last member has been sent; with an empty group this never
      // happens, and back() is not reached.
      if (std::find(c.acknowledged_first.begin(), c.acknowledged_first.end(), n) == c.acknowledged_first.end()) {
        rest.push_back(n);
      } else if (n == c.acknowledged_first.back()) {
        acknowledge(c.acknowledged_first);
      }
    }
    EXPECT_EQ(adapter.history_size(), rest.size());
    acknowledge(rest);
    EXPECT_EQ(adapter.history_size(), 0u);
    // Holds for the last case too: 8 was sent after feedback on 9, so its bytes were never added.
    EXPECT_EQ(adapter.GetOutstandingData(), DataSize::Zero());
    log.Sync();
    EXPECT_EQ(log.Count("Failed to lookup send time"), 0);
  }
}

// The history reaches back only while it then holds at most 65536 numbers:
// after it has grown ahead to 90001 of them, packets inside it are found,
// and one behind its start is not tracked. (The 16-bit numbers on the
// wire step at most 32768 back, so the walk back takes several steps.)
TEST_F(TransportFeedbackAdapterTest, TheHistoryGrowsBackOnlyWithinItsBound) {
  LogCapture log;
  const std::vector<int64_t> numbers = {65000, 95000, 125000, 155000, 125001, 95002, 65003};
  // The steps forward are 30000 each, and those back are just under that, so the unwrapper
  // recovers the full numbers from their low 16 bits. The span is then 155000 - 65000 + 1 = 90001
  // slots.
  for (size_t i = 0; i < numbers.size(); ++i) Send(numbers[i] & 0xFFFF, static_cast<uint16_t>(100 + i), 1000);
  EXPECT_EQ(adapter_.history_size(), numbers.size());
  Send(35004, 107, 1000);
  // 35004 lies 29996 before the start, and 29996 + 90001 exceeds 65536, so the insert is refused
  // and the records held stay as they are.
  EXPECT_EQ(adapter_.history_size(), numbers.size()) << "35004 is behind the start";
  std::vector<std::pair<uint16_t, std::optional<int64_t>>> entries;
  for (uint16_t rtp = 100; rtp <= 107; ++rtp) entries.push_back({rtp, 1});
  auto report = adapter_.ProcessCongestionControlFeedback(Report(entries, 0x10000), Timestamp::Millis(1100));
  ASSERT_TRUE(report.has_value());
  std::vector<int64_t> found;
  for (const PacketFeedbackResult& r : report->packet_feedbacks) found.push_back(r.sent_packet.sequence_number);
  std::vector<int64_t> sorted = numbers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(found, sorted);
  log.Sync();
  // The one failed lookup is RTP number 107; its insert was refused, so no key was made for it.
  EXPECT_EQ(log.Count("Failed to lookup send time for 1 packet."), 1);
}

TEST_F(TransportFeedbackAdapterTest, OffsetTooLargeCountsAsLost) {
  Send(1, 1, 1000);
  // The packet did arrive, but its offset cannot be expressed, so there is no receive time to
  // compute and it is handled as a loss.
  rtcp::CongestionControlFeedback feedback({{kSsrc, 1, rtcp::CongestionControlFeedback::kOffsetTooLarge, 0}},
                                           0x10000);
  auto report = adapter_.ProcessCongestionControlFeedback(feedback, Timestamp::Millis(1100));
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->packet_feedbacks.size(), 1u);
  EXPECT_FALSE(report->packet_feedbacks[0].IsReceived());
}

// Needs no adapter: it checks that the conversion functions carry each field over, using distinct
// values so that a mix-up would show.
TEST(RtpPacketInfoTest, TakesFieldsFromPacketClasses) {
  RtpPacketToSend packet;
  packet.ssrc = 9;
  packet.sequence_number = 77;
  packet.transport_sequence_number = 1234;
  packet.kind = RtpPacketToSend::Kind::kFec;
  packet.payload_size = 100;
  const RtpPacketSendInfo send = SendInfoOf(packet);
  EXPECT_EQ(send.ssrc, 9u);
  EXPECT_EQ(send.rtp_sequence_number, 77);
  EXPECT_EQ(send.transport_sequence_number, 1234);
  EXPECT_EQ(send.media_type, RtpPacketMediaType::kFec);
  EXPECT_EQ(send.payload_size_bytes, 100u);
  RtpPacketReceived received;
  received.ssrc = 5;
  // The highest 16-bit number, which has to come through unchanged.
  received.sequence_number = 65535;
  received.marker = true;
  received.arrival_time = 123456;
  received.ecn = 3;
  const ReceivedPacketInfo info = ReceivedInfoOf(received);
  EXPECT_EQ(info.ssrc, 5u);
  EXPECT_EQ(info.sequence_number, 65535);
  EXPECT_TRUE(info.marker);
  // The received packet's plain integer arrival time is read as microseconds.
  EXPECT_EQ(info.arrival_time, Timestamp::Micros(123456));
  EXPECT_EQ(info.ecn, 3);
}

}  // namespace
}  // namespace sorvane::webrtc
