/*
 * Runs the encoder and decoder against each other on a synthetic tone. Plain tests cover argument
 * checks, encoder settings and a lossless round trip; the fixture encodes a run of FEC packets and
 * feeds chosen ones under chosen sequence numbers and timestamps to imitate loss, reordering and
 * jumps. Results are judged by the size and energy of the PCM delivered and by the decoder's
 * counters, as a lossy codec does not return the input samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/testing/log_capture.h"
#include "media/audio/encode/audio_decoder.h"
#include "media/audio/encode/audio_encoder.h"

namespace sorvane {
namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 480;  // 10 ms

// Frame index starts at sample index * 480, so consecutive frames join without a phase jump. The
// two sines peak below 11000, well within int16_t, and their mean square is 8000²/2 + 3000²/2,
// about 3.65e7.
std::vector<int16_t> Tone(int index) {
  std::vector<int16_t> pcm(kFrame);
  for (int i = 0; i < kFrame; ++i) {
    const double t = static_cast<double>(index * kFrame + i) / kRate;
    pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1250 * t));
  }
  return pcm;
}

std::vector<std::vector<uint8_t>> EncodePackets(bool fec, int count) {
  AudioEncoder encoder(kRate, 1, kFrame, 0);
  EncoderConfig config;
  config.opus_inband_fec = fec;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return the packets.
  EXPECT_EQ(encoder.Init(config), 0);
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < count; ++i) {
    const std::vector<int16_t> pcm = Tone(i);
    EXPECT_EQ(encoder.Encode(pcm.data(), pcm.size() * 2, [&](const uint8_t* data, uint64_t bytes, uint32_t samples) {
      EXPECT_EQ(samples, static_cast<uint32_t>(kFrame));
      packets.emplace_back(data, data + bytes);
      return 0;
    }), 0);
  }
  return packets;
}

TEST(OpusCodecTest, EncodesTenMillisecondFramesAndRefusesOtherSizes) {
  LogCapture log;
  AudioEncoder encoder(kRate, 1, kFrame, 0);
  const std::vector<int16_t> pcm = Tone(0);
  auto sink = [](const uint8_t*, uint64_t, uint32_t) { return 0; };
  // Valid input before Init, so only the absent encoder can cause the failure.
  EXPECT_EQ(encoder.Encode(pcm.data(), 960, sink), -1);
  EXPECT_TRUE(log.WaitFor("Opus encoder not initialized"));
  ASSERT_EQ(encoder.Init(EncoderConfig{}), 0);
  EXPECT_EQ(encoder.Encode(pcm.data(), 960, sink), 0);
  // 960 samples are 1920 bytes, twice the configured frame.
  std::vector<int16_t> twenty_ms(960);
  EXPECT_EQ(encoder.Encode(twenty_ms.data(), 1920, sink), -1);
  EXPECT_TRUE(log.WaitFor("Input frame size mismatch: expected 480 samples per channel, got 960"));
  EXPECT_EQ(encoder.Encode(nullptr, 960, sink), -1);
  EXPECT_EQ(encoder.Encode(pcm.data(), 0, sink), -1);
  EXPECT_EQ(encoder.Encode(pcm.data(), 960, nullptr), -1);
  EXPECT_EQ(encoder.Encode(pcm.data(), 960, [](const uint8_t*, uint64_t, uint32_t) { return 7; }), 7)
      << "the callback's result is returned";
  EXPECT_EQ(encoder.EncoderName(), "Opus");
}

TEST(OpusCodecTest, FecSettingsFollowTheConfiguration) {
  struct Row {
    bool fec;
    int32_t loss_percent;
    int32_t fec_flag;
  };
  for (const Row& row : {Row{false, 0, 0}, Row{true, 10, 1}}) {
    AudioEncoder encoder(kRate, 1, kFrame, 1);
    EncoderConfig config;
    config.opus_inband_fec = row.fec;
    ASSERT_EQ(encoder.Init(config), 0);
    // The settings are read back from Opus itself. Loss, FEC flag and duration are never expected
    // to be -1, so a read that stores nothing fails those checks.
    opus_int32 loss = -1;
    opus_int32 fec = -1;
    opus_int32 bitrate = -1;
    opus_int32 duration = -1;
    opus_encoder_ctl(encoder.opus(), OPUS_GET_PACKET_LOSS_PERC(&loss));
    opus_encoder_ctl(encoder.opus(), OPUS_GET_INBAND_FEC(&fec));
    opus_encoder_ctl(encoder.opus(), OPUS_GET_BITRATE(&bitrate));
    opus_encoder_ctl(encoder.opus(), OPUS_GET_EXPERT_FRAME_DURATION(&duration));
    EXPECT_EQ(loss, row.loss_percent) << row.fec;
    EXPECT_EQ(fec, row.fec_flag) << row.fec;
    EXPECT_EQ(duration, OPUS_FRAMESIZE_10_MS);
    if (row.fec) {
      EXPECT_EQ(bitrate, 32000);
    } else {
      EXPECT_NE(bitrate, 32000) << "Opus's own default";
    }
  }
}

// One callback call: the PCM size and its average power, which tells sound from silence.
struct Delivery {
  int bytes;
  double mean_square;
};

class LossRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Packet i holds Tone(i), and its natural timestamp is i * 480.
    packets_ = EncodePackets(true, 20);
    ASSERT_EQ(decoder_.Init(), 0);
  }
  // The index picks the audio while seq and ts are free, so a test makes a loss by skipping an
  // index or a jump by relabelling a packet.
  int Feed(int index, uint16_t seq, uint32_t ts) {
    return decoder_.Decode(packets_[index].data(), packets_[index].size(), seq, ts,
                           [this](const int16_t* pcm, int bytes) {
                             double sum = 0;
                             for (int i = 0; i < bytes / 2; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
                             deliveries_.push_back({bytes, bytes > 0 ? sum / (bytes / 2) : 0});
                           });
  }
  std::vector<std::vector<uint8_t>> packets_;
  AudioDecoder decoder_{kRate, 1, kFrame};
  std::vector<Delivery> deliveries_;
};

TEST_F(LossRecoveryTest, OneLostPacketIsRebuiltFromTheNextPacketsFec) {
  ASSERT_EQ(Feed(0, 10, 0), 0);
  // The step is 2 and the timestamp is 480 past the expected 480, so one 10 ms packet is missing
  // and packet 12 carries its FEC copy.
  ASSERT_EQ(Feed(2, 12, 960), 0);
  ASSERT_EQ(deliveries_.size(), 3u);
  EXPECT_EQ(deliveries_[1].bytes, 480 * 2) << "packet 11 from FEC";
  EXPECT_EQ(deliveries_[2].bytes, 480 * 2) << "packet 12 itself";
  // The tone (mean square about 3.6e7) is rebuilt, not replaced by silence.
  EXPECT_GT(deliveries_[1].mean_square, 1e6);
  EXPECT_GT(deliveries_[2].mean_square, 1e6);
  EXPECT_EQ(decoder_.fec_recovered_packets(), 1u);
  EXPECT_EQ(decoder_.concealed_packets(), 0u);
}

TEST_F(LossRecoveryTest, TwoLostPacketsAreConcealedThenRebuilt) {
  ASSERT_EQ(Feed(0, 10, 0), 0);
  // The expected timestamp is 480, so the gap of 960 splits into two packets of 480. Packet 11 is
  // concealed and packet 12 comes from the FEC data in 13.
  ASSERT_EQ(Feed(3, 13, 1440), 0);
  ASSERT_EQ(deliveries_.size(), 4u);
  EXPECT_EQ(decoder_.concealed_packets(), 1u);
  EXPECT_EQ(decoder_.fec_recovered_packets(), 1u);
  for (const Delivery& delivery : deliveries_) EXPECT_EQ(delivery.bytes, 960);
}

TEST_F(LossRecoveryTest, LateDuplicateAndFarAheadPackets) {
  struct Row {
    const char* name;
    int index;
    uint16_t seq;
    uint32_t ts;
    size_t deliveries;
    uint64_t late, resets;
  };
  // The rows run in order on one decoder, so the counts accumulate. Going from 101 to 109 is a
  // step of 8, one more than the decoder fills. Packet 110 is the direct successor, but its
  // timestamp is 9000 where 4800 + 480 = 5280 is expected. Each reset adds a single delivery, as
  // nothing is concealed.
  const Row rows[] = {
      {"first", 0, 100, 0, 1, 0, 0},
      {"next", 1, 101, 480, 2, 0, 0},
      {"duplicate", 1, 101, 480, 2, 1, 0},
      {"behind", 0, 99, 0, 2, 2, 0},
      {"8 ahead resets", 9, 109, 4800, 3, 2, 1},
      {"consecutive with a timestamp jump resets", 10, 110, 9000, 4, 2, 2},
      {"successor after a reset", 11, 111, 9480, 5, 2, 2},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Feed(row.index, row.seq, row.ts), 0) << row.name;
    EXPECT_EQ(deliveries_.size(), row.deliveries) << row.name;
    EXPECT_EQ(decoder_.late_or_duplicate_packets(), row.late) << row.name;
    EXPECT_EQ(decoder_.decoder_resets(), row.resets) << row.name;
  }
}

TEST_F(LossRecoveryTest, SequenceNumbersWrap) {
  ASSERT_EQ(Feed(0, 65535, 0), 0);
  ASSERT_EQ(Feed(2, 1, 960), 0);  // 0 was lost across the wrap
  EXPECT_EQ(decoder_.fec_recovered_packets(), 1u);
  EXPECT_EQ(deliveries_.size(), 3u);
}

TEST_F(LossRecoveryTest, BadPacketsFail) {
  // One byte above the decoder's limit of 1275.
  std::vector<uint8_t> huge(1276, 0);
  auto sink = [](const int16_t*, int) {};
  EXPECT_EQ(decoder_.Decode(huge.data(), huge.size(), 1, 0, sink), -1);
  EXPECT_EQ(decoder_.Decode(nullptr, 10, 1, 0, sink), -1);
  EXPECT_EQ(decoder_.Decode(packets_[0].data(), packets_[0].size(), 1, 0, nullptr), -1);
  const std::vector<uint8_t> bad_toc = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(decoder_.Decode(bad_toc.data(), bad_toc.size(), 1, 0, sink), -1);
  // The plain overload does not inspect the packet's duration first, so here the failure comes
  // from opus_decode.
  EXPECT_EQ(decoder_.Decode(bad_toc.data(), bad_toc.size(), sink), -1);
  AudioDecoder uninitialised(kRate, 1, kFrame);
  EXPECT_EQ(uninitialised.Decode(packets_[0].data(), packets_[0].size(), 1, 0, sink), -1);
  // A failed packet does not become the reference for loss detection.
  ASSERT_EQ(Feed(0, 10, 0), 0);
  // Had the failed packet become the reference, the good packet 11 below would have a step of 0
  // and count as a duplicate.
  EXPECT_EQ(decoder_.Decode(bad_toc.data(), bad_toc.size(), 11, 480, sink), -1);
  ASSERT_EQ(Feed(1, 11, 480), 0);
  EXPECT_EQ(decoder_.late_or_duplicate_packets(), 0u);
}

TEST(OpusCodecTest, PlainDecodeRoundTrip) {
  const auto packets = EncodePackets(false, 10);
  AudioDecoder decoder(kRate, 1, kFrame);
  ASSERT_EQ(decoder.Init(), 0);
  double energy = 0;
  int total_bytes = 0;
  for (const auto& packet : packets) {
    ASSERT_EQ(decoder.Decode(packet.data(), packet.size(), [&](const int16_t* pcm, int bytes) {
      total_bytes += bytes;
      for (int i = 0; i < bytes / 2; ++i) energy += static_cast<double>(pcm[i]) * pcm[i];
    }), 0);
  }
  // Ten packets of 480 mono samples at two bytes each.
  EXPECT_EQ(total_bytes, 10 * 960);
  // Dividing by total_bytes / 2 gives the mean square per sample; the bound is far below the
  // tone's own value, which leaves room for coding loss and the decoder's start-up.
  EXPECT_GT(energy / (total_bytes / 2), 1e6) << "the tone survives";
  EXPECT_EQ(decoder.DecoderName(), "Opus");
}

}  // namespace
}  // namespace sorvane
