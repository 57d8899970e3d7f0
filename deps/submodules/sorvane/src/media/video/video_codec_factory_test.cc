/*
 * Checks which codec the factory functions choose, what they log, and how they fall back when
 * hardware fails to initialise. Failure tests install a FakeHardware through
 * ScopedHardwareVideoCodecs; it records each request and hands out a FailingCodec that cannot be
 * initialised. The name of the codec that comes back then shows whether software took over, and
 * the recorded requests show that hardware was tried first. Tests without the fake expect software
 * codecs or none. A LogCapture has to exist before the calls whose lines it checks.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/system_clock.h"
#include "common/testing/log_capture.h"
#include "media/video/decode/video_decoder_factory.h"
#include "media/video/encode/video_encoder_factory.h"
#include "media/video/hardware_video_codecs.h"

namespace sorvane {
namespace {

// A hardware codec whose initialisation fails in the way each row asks.
class FailingCodec : public MediaCodec {
 public:
  // kNameThrows is the widest failure: the codec throws from Init and also when asked for its
  // name, so the caller cannot even label its log line.
  enum class Mode { kReturnsError, kThrowsStd, kThrowsOther, kNameThrows };
  explicit FailingCodec(Mode mode) : mode_(mode) {}
  int Init() override { return Fail(); }
  int Init(const EncoderConfig&) override { return Fail(); }
  std::string EncoderName() const override { return Name("VideoToolbox (H.264)"); }
  std::string DecoderName() const override { return Name("VideoToolbox decoder"); }

 private:
  int Fail() {
    if (mode_ == Mode::kThrowsStd || mode_ == Mode::kNameThrows) throw std::runtime_error("session refused");
    // An int is not a std::exception, so only a catch-all handler can stop it.
    if (mode_ == Mode::kThrowsOther) throw 42;
    return -1;
  }
  std::string Name(const char* name) const {
    // The text differs from the one thrown by Init, so a log line shows which call threw first.
    // The row expecting "threw: no name" therefore also fixes that the name is asked for before
    // Init.
    if (mode_ == Mode::kNameThrows) throw std::runtime_error("no name");
    return name;
  }
  Mode mode_;
};

// By default it reports no H.265 encoder and no decoding support. The Make methods do not look at
// these flags; they record the codec and return an object whose Init fails in the chosen mode.
class FakeHardware : public HardwareVideoCodecs {
 public:
  bool IsHevcEncoderAvailable() override { return hevc_encoder; }
  bool IsDecodeSupported(uint32_t fourcc) override {
    // Recorded before answering, so refused queries are listed too.
    decode_queries.push_back(fourcc);
    return decodes;
  }
  std::unique_ptr<MediaCodec> MakeEncoder(std::shared_ptr<SystemClock>, VideoCodecType codec) override {
    made_encoders.push_back(codec);
    return std::make_unique<FailingCodec>(mode);
  }
  std::unique_ptr<MediaCodec> MakeDecoder(std::shared_ptr<SystemClock>, VideoCodecType codec, bool) override {
    made_decoders.push_back(codec);
    return std::make_unique<FailingCodec>(mode);
  }
  bool hevc_encoder = false;
  bool decodes = false;
  FailingCodec::Mode mode = FailingCodec::Mode::kReturnsError;
  std::vector<VideoCodecType> made_encoders;
  std::vector<VideoCodecType> made_decoders;
  std::vector<uint32_t> decode_queries;
};

class VideoCodecFactoryTest : public ::testing::Test {
 protected:
  EncoderConfig SmallConfig() {
    EncoderConfig config;
    config.width = 320;
    config.height = 180;
    return config;
  }
  std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>();
};

TEST_F(VideoCodecFactoryTest, SoftwareChoiceTable) {
  struct Row {
    const char* name;
    VideoCodecType codec;
    bool hardware;
    const char* encoder;  // null: none
    const char* decoder;
  };
  // The codec numbers are written out: 0 is H.264, 1 is AV1 and 2 is H.265. No fake is installed,
  // so the rows that allow hardware must give the same result as those that forbid it.
  const Row rows[] = {
      {"H.264 software", 0, false, "OpenH264 (H.264)", "OpenH264 (H.264)"},
      {"H.264 without hardware falls back", 0, true, "OpenH264 (H.264)", "OpenH264 (H.264)"},
      {"AV1 software", 1, false, "SVT-AV1 (AV1)", "Dav1d (AV1)"},
      {"AV1 with hardware allowed", 1, true, "SVT-AV1 (AV1)", "Dav1d (AV1)"},
      {"H.265 needs hardware", 2, false, nullptr, nullptr},
      {"H.265 without hardware present", 2, true, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    auto encoder = CreateAndInitVideoEncoder(clock_, SmallConfig(), row.hardware, row.codec);
    auto decoder = CreateAndInitVideoDecoder(clock_, row.hardware, row.codec, false);
    // Presence is compared first and stops the test on a mismatch. The name checks below are
    // skipped for a null codec, whose expected name is null as well.
    ASSERT_EQ(encoder != nullptr, row.encoder != nullptr) << row.name;
    ASSERT_EQ(decoder != nullptr, row.decoder != nullptr) << row.name;
    if (encoder) { EXPECT_EQ(encoder->EncoderName(), row.encoder) << row.name; }
    if (decoder) { EXPECT_EQ(decoder->DecoderName(), row.decoder) << row.name; }
  }
}

TEST_F(VideoCodecFactoryTest, H265WithoutHardwareLogsNothing) {
  LogCapture log;
  // The first sync settles earlier output before the count is taken, and the second adds one line
  // of its own. If before is 1, the final count must be 2.
  log.Sync();
  const size_t before = log.Lines().size();
  EXPECT_FALSE(CreateVideoEncoder(clock_, false, kVideoCodecH265));
  EXPECT_FALSE(CreateVideoDecoder(clock_, false, kVideoCodecH265, false));
  EXPECT_FALSE(CreateAndInitVideoEncoder(clock_, SmallConfig(), false, kVideoCodecH265));
  log.Sync();
  EXPECT_EQ(log.Lines().size(), before + 1) << "only the sync line";
}

TEST_F(VideoCodecFactoryTest, UnsupportedCodecIsRefused) {
  LogCapture log;
  EXPECT_FALSE(CreateAndInitVideoEncoder(clock_, SmallConfig(), true, 3));
  EXPECT_FALSE(CreateAndInitVideoDecoder(clock_, true, 3, false));
  EXPECT_FALSE(CreateVideoEncoder(clock_, false, 200));
  log.Sync();
  // The encoder and the decoder call must each log at least once, and extra lines for type 3 are
  // tolerated. Type 200 goes through a single create call and must be logged exactly once.
  EXPECT_GE(log.Count("Unsupported video codec type [3]"), 2);
  EXPECT_EQ(log.Count("Unsupported video codec type [200]"), 1);
  EXPECT_FALSE(HasHardwareVideoEncoder(3));
  EXPECT_FALSE(HasHardwareVideoDecoder(3));
}

// The wording depends on why software was chosen: "disabled" when the caller passes false,
// "unavailable" when hardware is allowed but none can be used.
TEST_F(VideoCodecFactoryTest, ChoiceLogs) {
  LogCapture log;
  ASSERT_TRUE(CreateVideoEncoder(clock_, false, kVideoCodecH264));
  ASSERT_TRUE(CreateVideoEncoder(clock_, true, kVideoCodecAv1));
  ASSERT_TRUE(CreateVideoDecoder(clock_, false, kVideoCodecH264, false));
  ASSERT_TRUE(CreateVideoDecoder(clock_, true, kVideoCodecH264, false));
  EXPECT_TRUE(log.WaitFor("Hardware H.264 encoding disabled; using the OpenH264 encoder"));
  EXPECT_TRUE(log.WaitFor("Using the SVT-AV1 software encoder"));
  EXPECT_TRUE(log.WaitFor("Hardware H.264 decoding is disabled; using the OpenH264 decoder"));
  EXPECT_TRUE(log.WaitFor("Hardware H.264 decoding is unavailable; using the OpenH264 decoder"));
}

TEST_F(VideoCodecFactoryTest, FailingHardwareFallsBackToSoftware) {
  struct Row {
    const char* name;
    FailingCodec::Mode mode;
    const char* log;
  };
  // Each expected line pairs a failure mode with its message. When the name itself throws, the
  // label falls back to "requested encoder".
  const Row rows[] = {
      {"init fails", FailingCodec::Mode::kReturnsError, "Encoder [VideoToolbox (H.264)] initialization failed"},
      {"init throws", FailingCodec::Mode::kThrowsStd,
       "Encoder [VideoToolbox (H.264)] initialization threw: session refused"},
      {"init throws something else", FailingCodec::Mode::kThrowsOther,
       "Encoder [VideoToolbox (H.264)] initialization threw an unknown exception"},
      {"name throws", FailingCodec::Mode::kNameThrows, "Encoder [requested encoder] initialization threw: no name"},
  };
  for (const Row& row : rows) {
    LogCapture log;
    FakeHardware hardware;
    hardware.mode = row.mode;
    // Declared after hardware, so it is destroyed first and the fake is still alive when it is
    // uninstalled. Each row starts with a new fake and empty records.
    ScopedHardwareVideoCodecs scoped(&hardware);
    auto encoder = CreateAndInitVideoEncoder(clock_, SmallConfig(), true, kVideoCodecH264);
    ASSERT_TRUE(encoder) << row.name;
    EXPECT_EQ(encoder->EncoderName(), "OpenH264 (H.264)") << row.name;
    // Exactly one entry: hardware was asked once and not retried after the failure.
    EXPECT_EQ(hardware.made_encoders, std::vector<VideoCodecType>{kVideoCodecH264}) << row.name;
    EXPECT_TRUE(log.WaitFor(row.log)) << row.name;
  }
}

TEST_F(VideoCodecFactoryTest, HardwareDecoderFailuresFallBackExceptForH265) {
  LogCapture log;
  FakeHardware hardware;
  hardware.decodes = true;
  hardware.hevc_encoder = true;
  ScopedHardwareVideoCodecs scoped(&hardware);
  auto av1 = CreateAndInitVideoDecoder(clock_, true, kVideoCodecAv1, true);
  ASSERT_TRUE(av1);
  EXPECT_EQ(av1->DecoderName(), "Dav1d (AV1)");
  auto h264 = CreateAndInitVideoDecoder(clock_, true, kVideoCodecH264, true);
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->DecoderName(), "OpenH264 (H.264)");
  // H.265 has no software codec to fall back to, so a failed hardware codec leaves nothing to
  // return.
  EXPECT_FALSE(CreateAndInitVideoDecoder(clock_, true, kVideoCodecH265, true));
  EXPECT_FALSE(CreateAndInitVideoEncoder(clock_, SmallConfig(), true, kVideoCodecH265)) << "H.265 never falls back";
  // The order matches the three decoder calls above (AV1, H.264, H.265), which shows that hardware
  // was tried each time before any fallback.
  EXPECT_EQ(hardware.made_decoders, (std::vector<VideoCodecType>{1, 0, 2}));
  EXPECT_EQ(hardware.made_encoders, (std::vector<VideoCodecType>{2}));
  EXPECT_TRUE(log.WaitFor("Decoder [VideoToolbox decoder] initialization failed"));
  // These queries report what the hardware claims to support, so they are true even though every
  // codec it makes fails to initialise.
  EXPECT_TRUE(HasHardwareVideoEncoder(kVideoCodecH265));
  EXPECT_TRUE(HasHardwareVideoDecoder(kVideoCodecAv1));
  // The AV1 query just above was the last one made, so its code must be the last recorded.
  EXPECT_EQ(hardware.decode_queries.back(), FourCc('a', 'v', '0', '1'));
}

TEST_F(VideoCodecFactoryTest, HardwareQueriesWithoutHardware) {
  // The H.264 answer is true even here, where the factory ends up with OpenH264, so it does not
  // promise that a hardware encoder will be created.
  EXPECT_TRUE(HasHardwareVideoEncoder(kVideoCodecH264));
  EXPECT_FALSE(HasHardwareVideoEncoder(kVideoCodecAv1));
  EXPECT_FALSE(HasHardwareVideoEncoder(kVideoCodecH265));
  for (VideoCodecType codec : {0, 1, 2}) EXPECT_FALSE(HasHardwareVideoDecoder(codec)) << int(codec);
  // An empty pointer must give false rather than be dereferenced.
  std::unique_ptr<MediaCodec> empty;
  EXPECT_FALSE(TryInitEncoder(empty, SmallConfig()));
  EXPECT_FALSE(TryInitDecoder(empty));
}

}  // namespace
}  // namespace sorvane
