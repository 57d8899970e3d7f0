#include "media/video/encode/avt/svt_av1_encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/system_clock.h"
#include "media/testing/synthetic_video.h"

namespace sorvane {
namespace {

// The library finishes pictures on its own threads and mostly after Encode
// returned; each Encode takes every packet ready by then. Whatever the
// timing, each picture comes out at most once, in the order sent, and the
// encoder never falls further behind than the pictures it was given.
TEST(SvtAv1EncoderTest, PacketsComeOutOnceEachAndInOrder) {
  SvtAv1Encoder encoder(std::make_shared<SystemClock>());
  EncoderConfig config;
  config.width = 320;
  config.height = 180;
  config.start_bitrate = 500000;
  config.frame_rate = 30;
  ASSERT_EQ(encoder.Init(config), 0);
  std::vector<int64_t> out;
  const VideoEncodeCallback collect = [&out](const EncodedFrame& encoded) {
    out.push_back(encoded.capture_time_us);
    return 0;
  };
  std::vector<int64_t> sent;
  for (int i = 0; i < 30; ++i) {
    const int64_t capture_us = 1000000 + i * 33333;
    RawFrame frame = MakeScreenFrame(320, 180, i, capture_us);
    ASSERT_EQ(encoder.Encode(frame, collect), 0);
    sent.push_back(capture_us);
    ASSERT_LE(out.size(), sent.size());
  }
  ASSERT_FALSE(out.empty());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], sent[i]) << i;
}

}  // namespace
}  // namespace sorvane
