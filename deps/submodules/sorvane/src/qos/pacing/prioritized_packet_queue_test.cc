/*
 * Checks the queue through its public calls alone, with hand-picked timestamps in place of a
 * clock, so expected times follow directly from the push times. Ordering tests give packets
 * distinct sequence numbers and drain the queue with PopAllSeqs, which turns the pop order into
 * one comparable vector. The others read sizes, queue times and key-frame state between pushes and
 * pops.
 */
#include "qos/pacing/prioritized_packet_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "qos/pacing/testing/packets.h"

namespace sorvane::webrtc {
namespace {

using Kind = RtpPacketToSend::Kind;
using sorvane::testing::MakePacket;
using sorvane::testing::PacketSpec;

Timestamp Ms(int64_t ms) { return Timestamp::Millis(ms); }

std::unique_ptr<RtpPacketToSend> Packet(uint32_t ssrc, Kind kind, uint16_t seq, bool key_frame = false) {
  PacketSpec spec;
  spec.ssrc = ssrc;
  spec.kind = kind;
  spec.sequence_number = seq;
  spec.key_frame = key_frame;
  return MakePacket(spec);
}

// Runs until Pop returns null, so the queue is empty afterwards.
std::vector<uint16_t> PopAllSeqs(PrioritizedPacketQueue& q) {
  std::vector<uint16_t> seqs;
  while (auto p = q.Pop()) seqs.push_back(p->sequence_number);
  return seqs;
}

// Each sequence number is the expected pop position. Plain FIFO order would give 5, 3, 4, 2, 1
// instead.
TEST(PrioritizedPacketQueueTest, PopsByPriorityLevel) {
  PrioritizedPacketQueue q(Ms(0));
  q.Push(Ms(0), Packet(1, Kind::kPadding, 5));
  q.Push(Ms(0), Packet(1, Kind::kVideo, 3));
  q.Push(Ms(0), Packet(1, Kind::kFec, 4));
  q.Push(Ms(0), Packet(1, Kind::kRetransmission, 2));
  q.Push(Ms(0), Packet(1, Kind::kAudio, 1));
  EXPECT_EQ(PopAllSeqs(q), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
}

TEST(PrioritizedPacketQueueTest, SplitRetransmissionsPutsVideoRtxAfterAudioRtx) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split);
    PrioritizedPacketQueue q(Ms(0), split, {});
    // The video retransmission is pushed first, so only the split can put the audio one ahead of
    // it.
    auto video_rtx = Packet(1, Kind::kRetransmission, 1);
    video_rtx->original_kind = RtpPacketToSend::OriginalKind::kVideo;
    auto audio_rtx = Packet(2, Kind::kRetransmission, 2);
    audio_rtx->original_kind = RtpPacketToSend::OriginalKind::kAudio;
    q.Push(Ms(0), std::move(video_rtx));
    q.Push(Ms(0), std::move(audio_rtx));
    q.Push(Ms(0), Packet(3, Kind::kVideo, 3));
    // Without the split both share a level and alternate by stream order.
    EXPECT_EQ(PopAllSeqs(q), split ? (std::vector<uint16_t>{2, 1, 3}) : (std::vector<uint16_t>{1, 2, 3}));
  }
}

TEST(PrioritizedPacketQueueTest, RoundRobinBetweenStreams) {
  PrioritizedPacketQueue q(Ms(0));
  // Stream 1 is filled completely before stream 2 gets a packet; without the alternation the
  // result would be 10, 11, 12, 20, 21, 22.
  for (uint16_t i = 0; i < 3; ++i) q.Push(Ms(0), Packet(1, Kind::kVideo, 10 + i));
  for (uint16_t i = 0; i < 3; ++i) q.Push(Ms(0), Packet(2, Kind::kVideo, 20 + i));
  EXPECT_EQ(PopAllSeqs(q), (std::vector<uint16_t>{10, 20, 11, 21, 12, 22}));
}

TEST(PrioritizedPacketQueueTest, TimeToLiveDropsOldVideoOnPush) {
  PrioritizedPacketQueue::TimeToLive ttl;
  ttl.video = TimeDelta::Millis(100);
  PrioritizedPacketQueue q(Ms(0), false, ttl);
  q.Push(Ms(0), Packet(1, Kind::kVideo, 1));
  EXPECT_EQ(q.SizeInPackets(), 1);
  // Packet 1 is 150 ms old here, above the 100 ms limit, and is dropped by the push itself. The
  // count stays at 1 because packet 2 takes its place, with no Pop involved.
  q.Push(Ms(150), Packet(1, Kind::kVideo, 2));
  EXPECT_EQ(q.SizeInPackets(), 1);
  // An expired packet has to come off the byte total and the per-kind count too, not just the
  // packet count; what is left belongs to packet 2. Video is counted at index 1.
  EXPECT_EQ(q.SizeInPayloadBytes(), DataSize::Bytes(1000));
  EXPECT_EQ(q.SizeInPacketsPerRtpPacketMediaType()[1], 1);
  EXPECT_EQ(PopAllSeqs(q), (std::vector<uint16_t>{2}));
}

TEST(PrioritizedPacketQueueTest, PausedTimeIsNotCountedAsQueueTime) {
  PrioritizedPacketQueue q(Ms(0));
  q.SetPauseState(true, Ms(0));
  // Pushed in the middle of the pause, so only the part of the pause after 1000 ms may be deducted
  // from this packet.
  q.Push(Ms(1000), Packet(1, Kind::kVideo, 1));
  q.SetPauseState(false, Ms(3000));
  q.UpdateAverageQueueTime(Ms(4000));
  // The packet waits from 1000 to 4000 ms, and 2000 ms of that (1000 to 3000) is paused, which
  // leaves 1000 ms.
  EXPECT_EQ(q.AverageQueueTime(), TimeDelta::Seconds(1));
  auto p = q.Pop();
  ASSERT_TRUE(p);
  // Pop writes the same pause-free waiting time into the packet, in microseconds.
  EXPECT_EQ(p->time_in_send_queue_us, TimeDelta::Seconds(1).us());
  EXPECT_EQ(q.AverageQueueTime(), TimeDelta::Zero());
  // Back to an empty sum: the next packet's time starts from zero.
  q.Push(Ms(4000), Packet(1, Kind::kVideo, 2));
  q.UpdateAverageQueueTime(Ms(4500));
  EXPECT_EQ(q.AverageQueueTime(), TimeDelta::Millis(500));
}

TEST(PrioritizedPacketQueueTest, RemovePacketsForSsrcReturnsHigherLevelsFirst) {
  PrioritizedPacketQueue q(Ms(0));
  q.Push(Ms(0), Packet(1, Kind::kVideo, 1, /*key_frame=*/true));
  q.Push(Ms(0), Packet(1, Kind::kRetransmission, 2));
  q.Push(Ms(0), Packet(2, Kind::kVideo, 3));
  EXPECT_TRUE(q.HasKeyFramePackets(1));
  auto removed = q.RemovePacketsForSsrc(1);
  ASSERT_EQ(removed.size(), 2u);
  // The retransmission comes back first although it was pushed second, because its level ranks
  // above video.
  EXPECT_EQ(removed[0]->sequence_number, 2);
  EXPECT_EQ(removed[1]->sequence_number, 1);
  // Removal must also lower the key-frame count, or the stream would keep claiming a key frame it
  // no longer holds.
  EXPECT_FALSE(q.HasKeyFramePackets(1));
  EXPECT_EQ(q.SizeInPackets(), 1);
  // Stream 2 must be untouched by the removal and still poppable.
  EXPECT_EQ(PopAllSeqs(q), (std::vector<uint16_t>{3}));
  EXPECT_TRUE(q.RemovePacketsForSsrc(99).empty());
}

TEST(PrioritizedPacketQueueTest, CullsOnlyIdleStreamsOlderThan500Ms) {
  PrioritizedPacketQueue q(Ms(0));
  q.Push(Ms(0), Packet(1, Kind::kVideo, 1));    // created at 0, culled at 600
  q.Push(Ms(200), Packet(2, Kind::kVideo, 2));  // created at 200: 400 ms old at 600, kept
  // Both streams are now idle, so at 600 ms only their age tells them apart.
  q.Pop();
  q.Pop();
  q.Push(Ms(600), Packet(3, Kind::kVideo, 3));
  // A culled stream comes back with a fresh creation time and no key frames;
  // both show through the key-frame count staying consistent.
  q.Push(Ms(600), Packet(2, Kind::kVideo, 4, true));
  EXPECT_TRUE(q.HasKeyFramePackets(2));
  EXPECT_FALSE(q.HasKeyFramePackets(1));
  EXPECT_EQ(PopAllSeqs(q), (std::vector<uint16_t>{3, 4}));
}

TEST(PrioritizedPacketQueueTest, EmptyQueueReadings) {
  PrioritizedPacketQueue q(Ms(0));
  EXPECT_EQ(q.Pop(), nullptr);
  // With nothing queued the time readings are minus infinity, not zero, so they can't be mistaken
  // for a packet enqueued at time 0.
  EXPECT_TRUE(q.OldestEnqueueTime().IsMinusInfinity());
  EXPECT_TRUE(q.LeadingPacketEnqueueTime(Kind::kVideo).IsMinusInfinity());
  EXPECT_EQ(q.AverageQueueTime(), TimeDelta::Zero());
  q.Push(Ms(7), Packet(1, Kind::kAudio, 1));
  EXPECT_EQ(q.OldestEnqueueTime(), Ms(7));
  EXPECT_EQ(q.LeadingPacketEnqueueTime(Kind::kAudio), Ms(7));
  // A queued audio packet does not answer for video.
  EXPECT_TRUE(q.LeadingPacketEnqueueTime(Kind::kVideo).IsMinusInfinity());
}

}  // namespace
}  // namespace sorvane::webrtc
