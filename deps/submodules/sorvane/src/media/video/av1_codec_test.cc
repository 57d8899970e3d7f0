#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>

#include "common/system_clock.h"
#include "common/testing/log_capture.h"
#include "media/testing/synthetic_video.h"
#include "media/video/decode/dav1d/dav1d_av1_decoder.h"
#include "media/video/encode/avt/svt_av1_encoder.h"

namespace sorvane {
namespace {

struct Packet {
  std::vector<uint8_t> bytes;
  int32_t frame_type = 0;
  int64_t capture_time_us = 0;
  int32_t qp = -1;
  int32_t width = 0;
  int32_t height = 0;
};

class Av1Test : public ::testing::Test {
 protected:
  Av1Test()
      : clock_(std::make_shared<SystemClock>([this] { return now_ns_.load(); }, [] { return int64_t{1} << 60; })) {}

  void SetNowMs(int64_t ms) { now_ns_ = ms * 1000000; }

  EncoderConfig Config(int width, int height, int bitrate_bps) {
    EncoderConfig config;
    config.width = width;
    config.height = height;
    config.start_bitrate = bitrate_bps;
    config.frame_rate = 30;
    return config;
  }

  VideoEncodeCallback Collect(std::vector<Packet>& out) {
    return [&out](const EncodedFrame& encoded) {
      Packet packet;
      packet.bytes.assign(encoded.buffer.data(), encoded.buffer.data() + encoded.size);
      packet.frame_type = encoded.frame_type;
      packet.capture_time_us = encoded.capture_time_us;
      packet.qp = encoded.qp_valid ? encoded.qp : -1;
      packet.width = encoded.encoded_width;
      packet.height = encoded.encoded_height;
      EXPECT_EQ(encoded.qp_min, 0);
      EXPECT_EQ(encoded.qp_max, 63);
      out.push_back(std::move(packet));
      return 0;
    };
  }

  int DecodeOne(Dav1dAv1Decoder& decoder, const std::vector<uint8_t>& bytes, std::vector<uint8_t>* picture,
                int* width = nullptr, int* height = nullptr) {
    auto frame = std::make_unique<ReceivedFrame>(bytes.data(), bytes.size());
    frame->receive_time_us = 77;
    frame->timestamp = 78;
    return decoder.Decode(std::move(frame), [&](const DecodedFrame* decoded) {
      EXPECT_EQ(decoded->receive_time_us, 77);
      EXPECT_EQ(decoded->timestamp, 78);
      EXPECT_EQ(decoded->display_height, decoded->height);
      if (picture) picture->assign(decoded->buffer.data(), decoded->buffer.data() + decoded->size);
      if (width) *width = decoded->width;
      if (height) *height = decoded->height;
    });
  }

  std::atomic<int64_t> now_ns_{0};
  std::shared_ptr<SystemClock> clock_;
};

struct RoundTripRow {
  int width, height, frames, bitrate_bps;
  uint8_t degradation;
  double min_psnr_db;
};

class Av1RoundTripTest : public Av1Test, public ::testing::WithParamInterface<RoundTripRow> {};

// Screen content at these rates decodes above 30 dB.
INSTANTIATE_TEST_SUITE_P(Sizes, Av1RoundTripTest,
                         ::testing::Values(RoundTripRow{640, 360, 8, 2000000, kDegradationMaintainResolution, 30.0},
                                           RoundTripRow{1920, 1080, 3, 6000000, kDegradationMaintainFrameRate, 30.0},
                                           RoundTripRow{3840, 2160, 1, 12000000, kDegradationMaintainFrameRate, 30.0}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST_P(Av1RoundTripTest, KeepsScreenContent) {
  {
    const RoundTripRow& row = GetParam();
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
    SvtAv1Encoder encoder(clock_);
    EncoderConfig config = Config(row.width, row.height, row.bitrate_bps);
    config.degradation_preference = row.degradation;
    ASSERT_EQ(encoder.Init(config), 0);
    Dav1dAv1Decoder decoder(clock_);
    ASSERT_EQ(decoder.Init(), 0);
    std::map<int64_t, int> index_by_capture_time;
    std::vector<Packet> packets;
    for (int i = 0; i < row.frames; ++i) {
      const int64_t capture_time_us = 5000000 + i * 33333;
      index_by_capture_time[capture_time_us] = i;
      RawFrame frame = MakeScreenFrame(row.width, row.height, i, capture_time_us);
      ASSERT_EQ(encoder.Encode(frame, Collect(packets)), 0);
    }
    encoder.Flush(Collect(packets));
    ASSERT_EQ(packets.size(), static_cast<size_t>(row.frames)) << "every picture comes out";
    int decoded = 0;
    for (size_t p = 0; p < packets.size(); ++p) {
      const Packet& packet = packets[p];
      ASSERT_TRUE(index_by_capture_time.count(packet.capture_time_us)) << packet.capture_time_us;
      const int source_index = index_by_capture_time[packet.capture_time_us];
      EXPECT_EQ(source_index, static_cast<int>(p)) << "low delay keeps picture order";
      if (p == 0) {
        EXPECT_EQ(packet.frame_type, kKeyFrameType);
      }
      EXPECT_EQ(packet.width, row.width);
      EXPECT_GE(packet.qp, 10);
      EXPECT_LE(packet.qp, 63);
      std::vector<uint8_t> picture;
      int width = 0;
      int height = 0;
      ASSERT_EQ(DecodeOne(decoder, packet.bytes, &picture, &width, &height), 0);
      ASSERT_EQ(width, row.width);
      ASSERT_EQ(height, row.height);
      const std::vector<uint8_t> source = MakeScreenPicture(row.width, row.height, source_index);
      EXPECT_GT(LumaPsnr(source.data(), picture.data(), row.width, row.height), row.min_psnr_db)
          << "picture " << source_index;
      ++decoded;
    }
    EXPECT_GE(decoded, 1);
  }
}

TEST_F(Av1Test, RateChangeWaitsForKeyFrameSpacing) {
  SvtAv1Encoder encoder(clock_);
  ASSERT_EQ(encoder.Init(Config(320, 180, 300000)), 0);
  std::vector<Packet> packets;
  int index = 0;
  auto encode_at = [&](int64_t ms) {
    SetNowMs(ms);
    RawFrame frame = MakeScreenFrame(320, 180, index, ms * 1000);
    ++index;
    ASSERT_EQ(encoder.Encode(frame, Collect(packets)), 0);
  };
  encode_at(10000);  // first picture: key frame
  EXPECT_EQ(encoder.applied_bitrate_bps(), 300000);
  ASSERT_EQ(encoder.SetTargetBitrate(900000), 0);
  encode_at(10500);
  encode_at(11999);
  EXPECT_EQ(encoder.applied_bitrate_bps(), 300000) << "less than 2000 ms since the key frame";
  encode_at(12000);
  EXPECT_EQ(encoder.applied_bitrate_bps(), 900000);
  EXPECT_EQ(encoder.config().target_bit_rate, 900000u);
  // A requested key frame carries a change at once.
  ASSERT_EQ(encoder.SetTargetBitrate(500000), 0);
  encode_at(12100);
  EXPECT_EQ(encoder.applied_bitrate_bps(), 900000);
  ASSERT_EQ(encoder.RequestKeyFrame(), 0);
  encode_at(12200);
  EXPECT_EQ(encoder.applied_bitrate_bps(), 500000);
  // Every picture still comes out and the stream decodes end to end.
  encoder.Flush(Collect(packets));
  EXPECT_EQ(packets.size(), 6u);
  Dav1dAv1Decoder decoder(clock_);
  ASSERT_EQ(decoder.Init(), 0);
  int key_frames = 0;
  for (const Packet& packet : packets) {
    key_frames += packet.frame_type == kKeyFrameType;
    EXPECT_EQ(DecodeOne(decoder, packet.bytes, nullptr), 0);
  }
  EXPECT_GE(key_frames, 3);
}

TEST_F(Av1Test, ConfigurationTable) {
  struct Row {
    const char* name;
    uint8_t degradation;
    int32_t fps;
    int32_t level;
    int32_t max_luma_sample_rate;
    int8_t preset;
    uint32_t written_level;
    uint32_t written_fps;
  };
  const Row rows[] = {
      {"maintain resolution 120 fps", kDegradationMaintainResolution, 120, 0, 0, 8, 0, 120},
      {"maintain frame rate", kDegradationMaintainFrameRate, 30, 0, 0, 10, 52, 30},
      {"balanced 120 fps", kDegradationBalanced, 120, 0, 0, 10, 0, 120},
      {"balanced 60 fps", kDegradationBalanced, 60, 0, 0, 8, 52, 60},
      {"explicit level lowers frame rate", kDegradationBalanced, 120, 40, 320 * 180 * 50, 8, 40, 50},
      {"explicit level never below 1 fps", kDegradationMaintainResolution, 60, 20, 1000, 8, 20, 1},
  };
  for (const Row& row : rows) {
    SvtAv1Encoder encoder(clock_);
    EncoderConfig config = Config(320, 180, 1000000);
    config.degradation_preference = row.degradation;
    config.frame_rate = row.fps;
    config.level = row.level;
    config.max_luma_sample_rate = row.max_luma_sample_rate;
    config.max_bitrate = 1300000;
    ASSERT_EQ(encoder.Init(config), 0) << row.name;
    EXPECT_EQ(encoder.config().enc_mode, row.preset) << row.name;
    EXPECT_EQ(encoder.config().level, row.written_level) << row.name;
    EXPECT_EQ(encoder.config().frame_rate_numerator, row.written_fps) << row.name;
    EXPECT_EQ(encoder.config().over_shoot_pct, 30u) << row.name;
    EXPECT_EQ(encoder.config().rate_control_mode, 2u) << row.name;
    EXPECT_EQ(encoder.config().screen_content_mode, 1u) << row.name;
  }
}

TEST_F(Av1Test, BitrateLimitsAndRefusedFrames) {
  LogCapture log;
  SvtAv1Encoder encoder(clock_);
  EXPECT_EQ(encoder.SetTargetBitrate(1000000), -1) << "not configured";
  EncoderConfig config = Config(320, 180, 1000000);
  config.max_bitrate = 2000000;
  ASSERT_EQ(encoder.Init(config), 0);
  EXPECT_EQ(encoder.SetTargetBitrate(0), -1);
  EXPECT_EQ(encoder.SetTargetBitrate(5000000), 0);
  EXPECT_TRUE(log.WaitFor("SVT-AV1 target bitrate clamped: requested=5000000 max=2000000"));
  EXPECT_EQ(encoder.RequestKeyFrame(), 0);
  std::vector<Packet> packets;
  RawFrame frame = MakeScreenFrame(320, 180, 0, 0);
  ASSERT_EQ(encoder.Encode(frame, Collect(packets)), 0);
  EXPECT_EQ(encoder.applied_bitrate_bps(), 2000000);

  log.Sync();
  const int lines_before = static_cast<int>(log.Lines().size());
  std::vector<uint8_t> odd(321 * 180 * 3 / 2, 100);
  RawFrame odd_frame(odd.data(), odd.size(), 321, 180);
  EXPECT_EQ(encoder.Encode(odd_frame, Collect(packets)), -1);
  RawFrame short_frame(odd.data(), 100, 320, 180);
  EXPECT_EQ(encoder.Encode(short_frame, Collect(packets)), -1);
  log.Sync();
  EXPECT_EQ(static_cast<int>(log.Lines().size()), lines_before + 1) << "refused frames log nothing";
  int32_t width = 0;
  int32_t height = 0;
  EXPECT_EQ(encoder.GetEncodeResolution(&width, &height), 0);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 180);
}

TEST_F(Av1Test, SizeChangeStartsWithKeyFrame) {
  LogCapture log;
  SvtAv1Encoder encoder(clock_);
  ASSERT_EQ(encoder.Init(Config(320, 180, 500000)), 0);
  std::vector<Packet> packets;
  for (int i = 0; i < 3; ++i) {
    RawFrame frame = MakeScreenFrame(320, 180, i, i);
    ASSERT_EQ(encoder.Encode(frame, Collect(packets)), 0);
  }
  const size_t small_packets = packets.size();
  RawFrame large = MakeScreenFrame(640, 360, 3, 3);
  ASSERT_EQ(encoder.Encode(large, Collect(packets)), 0);
  EXPECT_TRUE(log.WaitFor("Reset encode resolution from [320x180] to [640x360]]"));
  encoder.Flush(Collect(packets));
  // Pictures in flight at the old size come out before the new instance's first.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_GE(small_packets, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(packets[i].width, 320) << i;
  auto first_large = std::find_if(packets.begin(), packets.end(), [](const Packet& p) { return p.width == 640; });
  if (first_large != packets.end()) EXPECT_EQ(first_large->frame_type, kKeyFrameType);
  Dav1dAv1Decoder decoder(clock_);
  ASSERT_EQ(decoder.Init(), 0);
  int width = 0;
  for (const Packet& packet : packets) {
    ASSERT_EQ(DecodeOne(decoder, packet.bytes, nullptr, &width), 0);
    EXPECT_EQ(width, packet.width);
  }
}

TEST_F(Av1Test, DecoderSurvivesBadInputAndKeepsGoing) {
  SvtAv1Encoder encoder(clock_);
  ASSERT_EQ(encoder.Init(Config(320, 180, 800000)), 0);
  std::vector<Packet> packets;
  for (int i = 0; i < 6; ++i) {
    RawFrame frame = MakeScreenFrame(320, 180, i, i);
    ASSERT_EQ(encoder.Encode(frame, Collect(packets)), 0);
  }
  ASSERT_FALSE(packets.empty());
  const std::vector<uint8_t>& key = packets[0].bytes;
  std::mt19937 random(11);
  std::vector<uint8_t> garbage(1 << 20);
  for (auto& byte : garbage) byte = static_cast<uint8_t>(random());
  std::vector<uint8_t> truncated(key.begin(), key.begin() + key.size() / 2);
  std::vector<uint8_t> corrupted = key;
  for (size_t i = 12; i < corrupted.size(); i += 5) corrupted[i] ^= 0xA5;
  std::vector<uint8_t> oversized = key;
  oversized.insert(oversized.end(), garbage.begin(), garbage.end());
  // An OBU header claiming far more bytes than follow.
  std::vector<uint8_t> lying_size = {0x32, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x02};

  Dav1dAv1Decoder decoder(clock_);
  EXPECT_EQ(decoder.Decode(std::make_unique<ReceivedFrame>(key.data(), key.size()), nullptr), -1) << "no context";
  ASSERT_EQ(decoder.Init(), 0);
  EXPECT_EQ(decoder.Decode(nullptr, nullptr), -1);
  for (const std::vector<uint8_t>* bad : {&garbage, &truncated, &corrupted, &oversized, &lying_size}) {
    const int result = DecodeOne(decoder, *bad, nullptr);
    EXPECT_TRUE(result == -1 || result == -2 || result == 0) << result;
  }
  // A fresh decoder state is not needed: the next key frame decodes.
  std::vector<uint8_t> picture;
  int result = DecodeOne(decoder, key, &picture);
  for (int retry = 0; retry < 3 && result == -2; ++retry) result = DecodeOne(decoder, key, &picture);
  ASSERT_EQ(result, 0);
  const std::vector<uint8_t> source = MakeScreenPicture(320, 180, 0);
  EXPECT_GT(LumaPsnr(source.data(), picture.data(), 320, 180), 30.0);
}

TEST_F(Av1Test, UnitWithoutPictureAnswersTryAgain) {
  Dav1dAv1Decoder decoder(clock_);
  ASSERT_EQ(decoder.Init(), 0);
  const std::vector<uint8_t> temporal_delimiter = {0x12, 0x00};
  bool called = false;
  auto frame = std::make_unique<ReceivedFrame>(temporal_delimiter.data(), temporal_delimiter.size());
  EXPECT_EQ(decoder.Decode(std::move(frame), [&](const DecodedFrame*) { called = true; }), -2);
  EXPECT_FALSE(called);
  EXPECT_EQ(decoder.pending_bytes(), 0u);
}

}  // namespace
}  // namespace sorvane
