/*
 * Checks the defaults of MediaChannel on a channel that overrides nothing, then calls both data
 * channels through base-class pointers to see which defaults they replace. Log lines are the
 * evidence: the capture is opened before the calls, synced and then counted by text, so a method
 * that gains or loses its default changes a count.
 */
#include "channels/media_channel.h"

#include <gtest/gtest.h>

#include "channels/data_channel_receive.h"
#include "channels/data_channel_send.h"
#include "common/task_queue.h"
#include "common/testing/log_capture.h"

namespace sorvane {
namespace {

// A channel that keeps every default.
class PlainChannel : public MediaChannel {};

TEST(MediaChannelTest, DefaultsLogTheirNameAndDoNothing) {
  LogCapture log;
  PlainChannel channel;
  struct Row {
    const char* text;
    std::function<void()> call;
  };
  // Each lambda also checks the neutral result where the method has one: 0 or an empty list.
  const Row rows[] = {
      {"GetSsrc() default implementation", [&] { EXPECT_EQ(channel.GetSsrc(), 0u); }},
      {"GetRtxSsrc() default implementation", [&] { EXPECT_EQ(channel.GetRtxSsrc(), 0u); }},
      {"SendVideo() default implementation", [&] { EXPECT_EQ(channel.SendVideo(EncodedFrame{}, nullptr), 0); }},
      {"SendAudio() default implementation", [&] { EXPECT_EQ(channel.SendAudio(nullptr, 0, 960, 0), 0); }},
      {"SendData() default implementation", [&] { EXPECT_EQ(channel.SendData(nullptr, 0), 0); }},
      {"SendReliableData() default implementation", [&] { EXPECT_EQ(channel.SendReliableData(nullptr, 0), 0); }},
      {"OnReceiveRtpPacket() default implementation", [&] { EXPECT_EQ(channel.OnReceiveRtpPacket(nullptr, 0), 0); }},
      {"OnSenderReport() default implementation", [&] { channel.OnSenderReport(SenderReport{}); }},
      {"OnReceiverReport() default implementation", [&] { channel.OnReceiverReport(ReportBlock{}); }},
      {"OnSentRtpPacket() default implementation", [&] { channel.OnSentRtpPacket(nullptr); }},
      {"OnReceiveNack() default implementation", [&] { channel.OnReceiveNack({1, 2}); }},
      {"RequestKeyFrame() default implementation", [&] { channel.RequestKeyFrame(); }},
      {"GeneratePadding() default implementation", [&] { EXPECT_TRUE(channel.GeneratePadding(1000, 0).empty()); }},
      {"Destroy() default implementation", [&] { channel.Destroy(); }},
  };
  for (const Row& row : rows) {
    row.call();
    log.Sync();
    EXPECT_EQ(log.Count(row.text), 1) << row.text << ": once per call";
  }
  // Both overloads log the same text, so they are counted together as 2 and kept out of the table,
  // which expects 1 per row.
  channel.Initialize(rtp::OPUS);
  channel.Initialize(rtp::OPUS, nullptr);
  log.Sync();
  EXPECT_EQ(log.Count("Initialize() default implementation"), 2);
  // The silent defaults.
  channel.SetFecEnabled(true);
  channel.SetPaused(true);
  channel.OnRttUpdate(20);
  channel.UpdateRemoteClockOffset(1, 2);
  channel.ResetRemoteClockOffset();
  EXPECT_FALSE(channel.CanGeneratePadding());
  log.Sync();
  // The 14 table rows and the 2 Initialize calls make 16; a silent default that began to log would
  // raise the total.
  EXPECT_EQ(log.Count("default implementation"), 16);
}

TEST(MediaChannelTest, DataChannelsSitBehindTheInterface) {
  LogCapture log;
  TaskQueue queue("data channels");
  std::shared_ptr<MediaChannel> send =
      std::make_shared<DataChannelSend>(&queue, "plain", nullptr, nullptr, false);
  std::shared_ptr<MediaChannel> receive =
      std::make_shared<DataChannelReceive>(&queue, "plain", 7, nullptr, nullptr, nullptr, false);
  EXPECT_NE(send->GetSsrc(), 0u);
  receive->OnSenderReport(SenderReport{});
  send->OnReceiverReport(ReportBlock{});
  EXPECT_TRUE(send->GeneratePadding(500, 0).empty());
  EXPECT_FALSE(receive->CanGeneratePadding());
  EXPECT_EQ(receive->GetSsrc(), 0u);
  send->Destroy();
  receive->Destroy();
  log.Sync();
  EXPECT_EQ(log.Count("OnSenderReport() default implementation"), 0) << "the data receiver has its own";
  EXPECT_EQ(log.Count("OnReceiverReport() default implementation"), 0);
  // The sender returned a non-zero SSRC of its own above, so the single line comes from the
  // receiver's call.
  EXPECT_EQ(log.Count("GetSsrc() default implementation"), 1) << "the receiver keeps the default";
  // Both channels were given a pointer to this queue, so they are destroyed before it stops.
  queue.Stop();
}

}  // namespace
}  // namespace sorvane
