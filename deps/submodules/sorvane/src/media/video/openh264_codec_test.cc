/*
 * Runs the OpenH264 encoder and decoder against each other on synthetic pictures, checking
 * quality, key frame placement, rate limits, refusal of bad input and colour flags. The fixture
 * copies encoder output out of the callback, so a test can inspect, damage or replay a stream
 * before a decoder sees it. Decoded results come back through out-parameters and the fixture's
 * colour pair. Encoders and decoders are initialised before use, except where a test checks that
 * an uninitialised one refuses.
 */
#include <gtest/gtest.h>

#include <wels/codec_api.h>

#include <cstring>
#include <random>

#include "common/system_clock.h"
#include "common/testing/log_capture.h"
#include "media/testing/signalled_h264.h"
#include "media/testing/synthetic_video.h"
#include "media/video/decode/openh264/openh264_decoder.h"
#include "media/video/encode/openh264/openh264_encoder.h"

namespace sorvane {
namespace {

// Owns its bytes, so a frame stays usable after the encoder's callback has returned. The qp
// default of -1 lies outside H.264's 0 to 51, so a value nobody set stands out.
struct EncodedCopy {
  std::vector<uint8_t> bytes;
  int32_t frame_type = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t capture_time_us = 0;
  int32_t qp = -1;
  bool qp_valid = false;
};

class OpenH264Test : public ::testing::Test {
 protected:
  // Other fields keep their defaults; a test that needs a key frame interval, frame rate or
  // bitrate cap sets it on the returned copy before Init.
  EncoderConfig Config(int width, int height, int bitrate_bps) {
    EncoderConfig config;
    config.width = width;
    config.height = height;
    config.target_bitrate = bitrate_bps;
    return config;
  }

  // Encodes one frame; every output it produced is appended to `out`.
  int EncodeOne(OpenH264Encoder& encoder, RawFrame& frame, std::vector<EncodedCopy>& out) {
    // The encoder's own result is passed back, so a test can tell a failed call from one that
    // succeeded and produced nothing.
    return encoder.Encode(frame, [&out](const EncodedFrame& encoded) {
      EncodedCopy copy;
      copy.bytes.assign(encoded.buffer.data(), encoded.buffer.data() + encoded.size);
      copy.frame_type = encoded.frame_type;
      copy.width = encoded.encoded_width;
      copy.height = encoded.encoded_height;
      copy.capture_time_us = encoded.capture_time_us;
      copy.qp = encoded.qp;
      copy.qp_valid = encoded.qp_valid;
      out.push_back(std::move(copy));
      return 0;
    });
  }

  // Decodes `bytes`; the delivered picture (if any) goes to `picture`.
  int DecodeOne(OpenH264Decoder& decoder, const std::vector<uint8_t>& bytes, std::vector<uint8_t>* picture,
                int* width = nullptr, int* height = nullptr, int64_t receive_time_us = 0) {
    auto frame = std::make_unique<ReceivedFrame>(bytes.data(), bytes.size());
    frame->receive_time_us = receive_time_us;
    // One more than the receive time, so a decoder that mixed up the two fields would fail the
    // checks in the callback.
    frame->timestamp = receive_time_us + 1;
    return decoder.Decode(std::move(frame), [&](const DecodedFrame* decoded) {
      EXPECT_EQ(decoded->receive_time_us, receive_time_us);
      EXPECT_EQ(decoded->timestamp, receive_time_us + 1);
      EXPECT_EQ(decoded->display_width, decoded->width);
      // A 4:2:0 picture takes one and a half bytes per pixel: 640x360 is 230400 pixels and 345600
      // bytes.
      EXPECT_EQ(decoded->size, static_cast<uint64_t>(decoded->width) * decoded->height * 3 / 2);
      // Written only when the decoder delivers a picture. Callers rely on this: a vector that was
      // empty and stays empty means no picture came out.
      if (picture) picture->assign(decoded->buffer.data(), decoded->buffer.data() + decoded->size);
      if (width) *width = decoded->width;
      if (height) *height = decoded->height;
      colour_ = {decoded->full_range, decoded->bt709};
    });
  }

  std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>();
  // The last decoded picture's colour description: full range, BT.709.
  std::pair<bool, bool> colour_;
};

TEST_F(OpenH264Test, RoundTripKeepsScreenContentAtEachSize) {
  struct Row {
    int width, height, frames, bitrate_bps;
    double min_psnr_db;
  };
  // Screen content with QP limited to 18..34 decodes well above 32 dB.
  const Row rows[] = {{640, 360, 8, 2000000, 32.0}, {1920, 1080, 3, 8000000, 32.0}, {3840, 2160, 2, 20000000, 32.0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
    // A new pair for each size, so frame 0 of every row has to be a key frame. Within a row both
    // keep their state, and later frames build on earlier ones.
    OpenH264Encoder encoder(clock_);
    ASSERT_EQ(encoder.Init(Config(row.width, row.height, row.bitrate_bps)), 0);
    OpenH264Decoder decoder(clock_);
    ASSERT_EQ(decoder.Init(), 0);
    int decoded_frames = 0;
    for (int i = 0; i < row.frames; ++i) {
      // Capture times start at one second and step by 16667 microseconds, about 60 frames a
      // second. The nonzero start keeps a dropped timestamp from passing as frame 0's.
      RawFrame frame = MakeScreenFrame(row.width, row.height, i, 1000000 + i * 16667);
      // Taken before the encode, since the comparison below needs the bytes as they were.
      const std::vector<uint8_t> source(frame.buffer.data(), frame.buffer.data() + frame.size);
      std::vector<EncodedCopy> out;
      ASSERT_EQ(EncodeOne(encoder, frame, out), 0);
      // The encoder reads the caller's picture in place and leaves it as it was.
      EXPECT_EQ(std::memcmp(frame.buffer.data(), source.data(), source.size()), 0) << "frame " << i;
      // An encode call may succeed with no output, so the loop accepts an empty list; the total is
      // checked after the last frame.
      for (const EncodedCopy& encoded : out) {
        EXPECT_EQ(encoded.width, row.width);
        EXPECT_EQ(encoded.height, row.height);
        EXPECT_EQ(encoded.capture_time_us, frame.capture_time_us);
        EXPECT_TRUE(encoded.qp_valid);
        EXPECT_GE(encoded.qp, 0);
        EXPECT_LE(encoded.qp, 51);
        if (i == 0) {
          EXPECT_EQ(encoded.frame_type, kKeyFrameType);
        }
        std::vector<uint8_t> picture;
        int width = 0;
        int height = 0;
        ASSERT_EQ(DecodeOne(decoder, encoded.bytes, &picture, &width, &height), 0);
        ASSERT_EQ(width, row.width);
        ASSERT_EQ(height, row.height);
        const double psnr = LumaPsnr(frame.buffer.data(), picture.data(), row.width, row.height);
        EXPECT_GT(psnr, row.min_psnr_db) << "frame " << i;
        // Both chroma planes come back in their own places (U varies across
        // the source, V down it).
        const size_t pixels = static_cast<size_t>(row.width) * row.height;
        double u_error = 0, v_error = 0;
        // The second plane interleaves U and V, so U sits at k and V at k + 1. At 640x360 it runs
        // from byte 230400 to 345600, which is 57600 pairs, the pixels / 4 used as divisor below.
        for (size_t k = pixels; k + 1 < pixels * 3 / 2; k += 2) {
          u_error += std::abs(int(frame.buffer.data()[k]) - int(picture[k]));
          v_error += std::abs(int(frame.buffer.data()[k + 1]) - int(picture[k + 1]));
        }
        // The limit is a mean error of three levels per sample, which allows for coding loss but
        // not for swapped or shifted planes.
        EXPECT_LT(u_error / double(pixels / 4), 3.0) << "frame " << i;
        EXPECT_LT(v_error / double(pixels / 4), 3.0) << "frame " << i;
        ++decoded_frames;
      }
    }
    // Leaves room for one frame without output: the two-frame 3840x2160 row must still decode at
    // least one.
    EXPECT_GE(decoded_frames, row.frames - 1);
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_EQ(encoder.GetEncodeResolution(&width, &height), 0);
    EXPECT_EQ(width, row.width);
    EXPECT_EQ(height, row.height);
  }
}

TEST_F(OpenH264Test, KeyFramesOnScheduleOnRequestAndAfterSizeChange) {
  OpenH264Encoder encoder(clock_);
  EncoderConfig config = Config(320, 180, 1000000);
  config.key_frame_interval = 4;
  ASSERT_EQ(encoder.Init(config), 0);
  int32_t width = 0;
  // The null height pointer is accepted here, and the failed call leaves the width untouched.
  EXPECT_EQ(encoder.GetEncodeResolution(&width, nullptr), -1) << "no frame taken yet";
  EXPECT_EQ(width, 0);
  std::vector<int32_t> types;
  // A failed ASSERT leaves only this lambda, not the test. The list of types then comes out one
  // entry short, so the final comparison fails too.
  auto encode = [&](int index, int w, int h) {
    std::vector<EncodedCopy> out;
    RawFrame frame = MakeScreenFrame(w, h, index, index * 16667);
    ASSERT_EQ(EncodeOne(encoder, frame, out), 0);
    ASSERT_EQ(out.size(), 1u) << "frame " << index;
    types.push_back(out[0].frame_type);
  };
  for (int i = 0; i < 6; ++i) encode(i, 320, 180);
  // The request applies to the next frame encoded, index 6, which the interval of 4 would not have
  // made a key frame.
  ASSERT_EQ(encoder.RequestKeyFrame(), 0);
  encode(6, 320, 180);
  encode(7, 320, 180);
  encode(8, 640, 360);  // a new size restarts the schedule with a key frame
  encode(9, 640, 360);
  // 3 is a key frame and 4 a frame that depends on earlier ones. Indexes 0 and 4 follow from the
  // interval, 6 from the request and 8 from the new size.
  const std::vector<int32_t> expected = {3, 4, 4, 4, 3, 4, 3, 4, 3, 4};
  EXPECT_EQ(types, expected);
  int32_t height = 0;
  EXPECT_EQ(encoder.GetEncodeResolution(&width, &height), 0);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 360);
}

TEST_F(OpenH264Test, RateChangeTakesEffectAtOnce) {
  OpenH264Encoder encoder(clock_);
  // 150000 bits a second at 30 frames a second leaves about 625 bytes a frame; the later 3000000
  // leaves about 12500.
  EncoderConfig config = Config(640, 360, 150000);
  config.frame_rate = 30;
  ASSERT_EQ(encoder.Init(config), 0);
  auto average_bytes = [&](int first, int count) {
    uint64_t total = 0;
    for (int i = first; i < first + count; ++i) {
      std::vector<EncodedCopy> out;
      // The picture index moves three steps per frame while capture time moves one 30 fps
      // interval.
      RawFrame frame = MakeScreenFrame(640, 360, i * 3, i * 33333);
      EXPECT_EQ(EncodeOne(encoder, frame, out), 0);
      for (const auto& encoded : out) total += encoded.bytes.size();
    }
    // Divides by frames submitted, not outputs received, so a frame the encoder skips counts as
    // zero bytes.
    return total / count;
  };
  // A key frame is far larger than its neighbours and would raise the low average, so these five
  // frames are encoded but not measured.
  average_bytes(0, 5);  // let the first key frame pass
  const uint64_t low = average_bytes(5, 15);
  ASSERT_EQ(encoder.SetTargetBitrate(3000000), 0);
  EXPECT_EQ(encoder.params().iTargetBitrate, 3000000);
  // Carries on at index 20, where the low run ended, on the same encoder. No frames are set aside
  // for settling, so a slow reaction to the new rate would pull this average down.
  const uint64_t high = average_bytes(20, 15);
  // The rate rises twentyfold, but the QP limits keep frame sizes from following it exactly, so
  // only a doubling is required.
  EXPECT_GT(high, low * 2) << "low " << low << " high " << high;
}

TEST_F(OpenH264Test, BitrateAndFrameRateLimits) {
  LogCapture log;
  OpenH264Encoder encoder(clock_);
  // Both setters need the engine that Init creates, so before it they refuse instead of storing
  // the value for later.
  EXPECT_EQ(encoder.SetTargetBitrate(500000), -1) << "no engine yet";
  EXPECT_FALSE(encoder.MakeFrameRateUpdater(30)) << "no engine yet";
  // The target of 40000000 is ten times the cap set on the next line, and Init still succeeds.
  EncoderConfig config = Config(640, 360, 40000000);
  config.max_bitrate = 4000000;
  ASSERT_EQ(encoder.Init(config), 0);
  EXPECT_EQ(encoder.params().iTargetBitrate, 4000000) << "initial target is capped";
  // Zero is refused outright, while a rate above the cap succeeds and is lowered to it.
  EXPECT_EQ(encoder.SetTargetBitrate(0), -1);
  EXPECT_EQ(encoder.SetTargetBitrate(9000000), 0);
  EXPECT_TRUE(log.WaitFor("OpenH264 target bitrate clamped: requested=9000000 max=4000000"));
  EXPECT_EQ(encoder.params().iTargetBitrate, 4000000);
  // The first spatial layer has a bitrate of its own, which must follow the capped total.
  EXPECT_EQ(encoder.params().sSpatialLayers[0].iSpatialBitrate, 4000000);
  struct Row {
    int32_t fps;
    int expected;
  };
  // 0 and 161 lie just outside the accepted range and 160 is its top. The row with 160 comes last
  // because the check after the loop expects that rate to be in force.
  for (const Row& row : {Row{0, -1}, Row{161, -1}, Row{60, 0}, Row{30, 0}, Row{160, 0}}) {
    EXPECT_EQ(encoder.SetFrameRate(row.fps), row.expected) << row.fps;
  }
  EXPECT_FLOAT_EQ(encoder.params().fMaxFrameRate, 160.0f);
  // The in-place updater: refused outside the limits, applied only when called.
  EXPECT_FALSE(encoder.MakeFrameRateUpdater(0));
  EXPECT_FALSE(encoder.MakeFrameRateUpdater(161));
  // The updater is a callable that carries the new rate. Making it leaves the parameters at 160,
  // and they become 45 only once it has run.
  const auto update = encoder.MakeFrameRateUpdater(45);
  ASSERT_TRUE(update);
  EXPECT_FLOAT_EQ(encoder.params().fMaxFrameRate, 160.0f);
  EXPECT_EQ(update(), 0);
  EXPECT_FLOAT_EQ(encoder.params().fMaxFrameRate, 45.0f);
}

TEST_F(OpenH264Test, LevelFollowsFrameRate) {
  // 60 is the highest rate that gets the fixed level 5.2; one frame a second more and the level is
  // left as LEVEL_UNKNOWN. The QP range and adaptive quantisation setting are the same on both
  // sides of that line.
  for (const auto& [fps, level] : {std::pair{60, LEVEL_5_2}, std::pair{61, LEVEL_UNKNOWN}}) {
    OpenH264Encoder encoder(clock_);
    EncoderConfig config = Config(640, 360, 1000000);
    config.frame_rate = fps;
    ASSERT_EQ(encoder.Init(config), 0);
    EXPECT_EQ(encoder.params().sSpatialLayers[0].uiLevelIdc, level) << fps;
    EXPECT_EQ(encoder.params().iMaxQp, 34);
    EXPECT_EQ(encoder.params().iMinQp, 18);
    EXPECT_FALSE(encoder.params().bEnableAdaptiveQuant) << "screen content with realtime tuning";
  }
}

TEST_F(OpenH264Test, RefusesFramesItCannotEncode) {
  LogCapture log;
  OpenH264Encoder uninitialised(clock_);
  RawFrame frame = MakeScreenFrame(640, 360, 0, 0);
  // A null callback will do here, because the call is refused before there is any output to
  // deliver.
  EXPECT_EQ(uninitialised.Encode(frame, nullptr), -1);
  EXPECT_TRUE(log.WaitFor("Invalid openh264 encoder"));

  OpenH264Encoder encoder(clock_);
  ASSERT_EQ(encoder.Init(Config(640, 360, 1000000)), 0);
  // An odd width cannot be the encode size.
  std::vector<uint8_t> odd(641 * 360 * 3 / 2, 128);
  // The buffer holds a full 641x360 picture, 346140 bytes, so the odd width alone is the cause of
  // the refusal.
  RawFrame odd_frame(odd.data(), odd.size(), 641, 360);
  EXPECT_EQ(encoder.Encode(odd_frame, nullptr), -1);
  EXPECT_TRUE(log.WaitFor("Failed to reset encoder resolution to 641x360"));
  // A buffer shorter than the picture is never read.
  RawFrame short_frame(odd.data(), 1000, 640, 360);
  // 640x360 needs 345600 bytes and the frame declares 1000. The declared size decides, although
  // the memory behind it is longer.
  EXPECT_EQ(encoder.Encode(short_frame, nullptr), -1);
  // The encoder still works afterwards.
  std::vector<EncodedCopy> out;
  EXPECT_EQ(EncodeOne(encoder, frame, out), 0);
  EXPECT_EQ(out.size(), 1u);
  // A width of 17376 is brought down to 8688, and the height is halved with it from 100 to 50 to
  // keep the shape of the picture.
  EXPECT_EQ(encoder.AlignResolution(8688 * 2, 100), PackResolution(8688, 50));
}

TEST_F(OpenH264Test, DecoderSurvivesBadInput) {
  OpenH264Encoder encoder(clock_);
  ASSERT_EQ(encoder.Init(Config(640, 360, 2000000)), 0);
  std::vector<EncodedCopy> stream;
  for (int i = 0; i < 3; ++i) {
    RawFrame frame = MakeScreenFrame(640, 360, i, i * 16667);
    ASSERT_EQ(EncodeOne(encoder, frame, stream), 0);
  }
  ASSERT_EQ(stream.size(), 3u);
  // The fixed seed gives the same garbage on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<uint8_t> garbage(1 << 20);
  for (auto& byte : garbage) byte = static_cast<uint8_t>(random());
  std::vector<uint8_t> corrupted = stream[0].bytes;
  // Leaves the first 40 bytes intact and changes every seventh byte after them. XOR with a nonzero
  // constant alters each byte it touches, whatever its value.
  for (size_t i = 40; i < corrupted.size(); i += 7) corrupted[i] ^= 0x5A;
  std::vector<uint8_t> truncated(stream[0].bytes.begin(), stream[0].bytes.begin() + stream[0].bytes.size() / 3);
  // A whole key frame with one mebibyte of garbage behind it, so the decoder has something valid
  // to find first.
  std::vector<uint8_t> oversized = stream[0].bytes;
  oversized.insert(oversized.end(), garbage.begin(), garbage.end());
  // Three start codes, one of four bytes and two of three, with no NAL unit behind any of them.
  std::vector<uint8_t> start_codes_only = {0, 0, 0, 1, 0, 0, 1, 0, 0, 1};

  OpenH264Decoder reference_decoder(clock_);
  ASSERT_EQ(reference_decoder.Init(), 0);
  std::vector<uint8_t> key_picture;
  // The picture a clean decode gives, used below as the exact expected result for the row whose
  // key frame survives.
  ASSERT_EQ(DecodeOne(reference_decoder, stream[0].bytes, &key_picture), 0);
  // The two results differ only for bare start codes, which fail on a fresh decoder but count as
  // "no picture" with result 0 once a key frame has been decoded.
  struct Row {
    const char* name;
    const std::vector<uint8_t>* bytes;
    int fresh_result;      // on a decoder that has seen nothing
    int after_key_result;  // once the key frame has been decoded
    bool shows_key;        // the decodable key frame in front comes out
  };
  // Bad bytes never make a picture of their own.
  const Row rows[] = {
      {"garbage", &garbage, -1, -1, false},
      {"corrupted", &corrupted, -1, -1, false},
      {"truncated", &truncated, -1, -1, false},
      {"oversized", &oversized, 0, 0, true},
      {"start codes only", &start_codes_only, -1, 0, false},
  };
  RawFrame source = MakeScreenFrame(640, 360, 0, 0);
  for (const Row& row : rows) {
    for (bool after_key_frame : {false, true}) {
      SCOPED_TRACE(testing::Message() << row.name << (after_key_frame ? " after a key frame" : ""));
      // A new decoder for each row and state, so damage from one input cannot affect the next.
      OpenH264Decoder decoder(clock_);
      ASSERT_EQ(decoder.Init(), 0);
      // A null frame and an empty one are both refused, and neither may disturb the decodes that
      // follow on this decoder.
      EXPECT_EQ(decoder.Decode(nullptr, nullptr), -1);
      EXPECT_EQ(decoder.Decode(std::make_unique<ReceivedFrame>(), nullptr), -1);
      if (after_key_frame) {
        ASSERT_EQ(DecodeOne(decoder, stream[0].bytes, nullptr), 0);
      }
      std::vector<uint8_t> picture;
      EXPECT_EQ(DecodeOne(decoder, *row.bytes, &picture), after_key_frame ? row.after_key_result : row.fresh_result);
      if (row.shows_key) {
        // Compared inside EXPECT_TRUE so that a mismatch does not print two pictures of 345600
        // bytes.
        EXPECT_TRUE(picture == key_picture);
      } else {
        EXPECT_TRUE(picture.empty()) << "no picture from bad input";
      }
      // The next key frame decodes normally.
      ASSERT_EQ(DecodeOne(decoder, stream[0].bytes, &picture), 0);
      // Checked before the PSNR call, which reads a full 640x360 luma plane from the vector.
      ASSERT_EQ(picture.size(), 640u * 360 * 3 / 2);
      EXPECT_GT(LumaPsnr(source.buffer.data(), picture.data(), 640, 360), 32.0);
    }
  }
}

TEST_F(OpenH264Test, DecoderFollowsSizeChangesAndReportsNoPictureQuietly) {
  OpenH264Decoder decoder(clock_);
  ASSERT_EQ(decoder.Init(), 0);
  OpenH264Encoder encoder(clock_);
  ASSERT_EQ(encoder.Init(Config(640, 360, 2000000)), 0);
  std::vector<EncodedCopy> out;
  RawFrame small = MakeScreenFrame(640, 360, 0, 0);
  RawFrame large = MakeScreenFrame(1280, 720, 1, 1);
  ASSERT_EQ(EncodeOne(encoder, small, out), 0);
  // The same encoder takes both sizes, so the second output is a key frame at the new size and can
  // be decoded without the first.
  ASSERT_EQ(EncodeOne(encoder, large, out), 0);
  ASSERT_EQ(out.size(), 2u);
  // Parameter sets alone make no picture: 0 and no callback.
  const auto units = FindH264NalUnits(out[0].bytes.data(), out[0].bytes.size());
  std::vector<uint8_t> parameter_sets;
  for (auto unit : units) {
    // The low five bits of a NAL unit's first byte are its type: 7 is a sequence parameter set and
    // 8 a picture parameter set. A header byte of 0x67 gives 7.
    const uint8_t type = unit[0] & 0x1F;
    if (type == 7 || type == 8) {
      // The units found start at their header byte, so each needs a start code put back in front
      // to form a stream again.
      parameter_sets.insert(parameter_sets.end(), {0, 0, 0, 1});
      parameter_sets.insert(parameter_sets.end(), unit.begin(), unit.end());
    }
  }
  ASSERT_FALSE(parameter_sets.empty());
  bool called = false;
  auto frame = std::make_unique<ReceivedFrame>(parameter_sets.data(), parameter_sets.size());
  EXPECT_EQ(decoder.Decode(std::move(frame), [&](const DecodedFrame*) { called = true; }), 0);
  EXPECT_FALSE(called);
  int width = 0;
  int height = 0;
  // Receive times 5 and 6 differ between the two decodes, so DecodeOne's checks would notice a
  // time kept from the earlier frame.
  ASSERT_EQ(DecodeOne(decoder, out[0].bytes, nullptr, &width, &height, 5), 0);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 360);
  // The decoder moves to the larger size without a second Init.
  ASSERT_EQ(DecodeOne(decoder, out[1].bytes, nullptr, &width, &height, 6), 0);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
}

// The library crops in whole chroma samples: a source of odd width or height
// is coded at the even size just under it, and one with a side under 16 is
// refused, so no stream reaches the decoder at an odd size. What a stream
// does carry, chroma planes of odd width or height included, decodes in place.
TEST_F(OpenH264Test, OddSizedSourcesAreCodedAtEvenSizesThatDecodeInPlace) {
  struct Row {
    int width, height;
    int coded_width, coded_height;  // 0 x 0: no stream
  };
  // 34x19 and 35x18 both come out as 34x18, whose chroma planes are 17x9 and so odd in both
  // directions. The last four rows each have at least one side under 16.
  const Row rows[] = {{33, 17, 32, 16}, {17, 33, 16, 32}, {641, 361, 640, 360}, {34, 19, 34, 18}, {35, 18, 34, 18},
                      {1, 1, 0, 0},     {1, 33, 0, 0},     {33, 1, 0, 0},        {15, 15, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
    // Chroma sizes round up, so a source 33 wide has 17 chroma columns although only 16 of them
    // are coded.
    const int chroma_width = (row.width + 1) / 2;
    const int chroma_height = (row.height + 1) / 2;
    const size_t pixels = static_cast<size_t>(row.width) * row.height;
    const size_t chroma = static_cast<size_t>(chroma_width) * chroma_height;
    // Luma slopes down and across; U varies across the picture, V down it.
    std::vector<uint8_t> i420(pixels + 2 * chroma);
    for (int y = 0; y < row.height; ++y) {
      for (int x = 0; x < row.width; ++x) {
        // Stays between 40 and 199 for any size: the far corner of 33x17 gives 40 + 48 * 160 / 50
        // = 193.
        i420[y * row.width + x] = uint8_t(40 + (x + y) * 160 / (row.width + row.height));
      }
    }
    for (int y = 0; y < chroma_height; ++y) {
      for (int x = 0; x < chroma_width; ++x) {
        // U climbs from 90 and V falls from 170, each by less than 60. The ranges and directions
        // differ, so swapped planes or a wrong stride produce a large error.
        i420[pixels + y * chroma_width + x] = uint8_t(90 + x * 60 / chroma_width);
        i420[pixels + chroma + y * chroma_width + x] = uint8_t(170 - y * 60 / chroma_height);
      }
    }
    const std::vector<uint8_t> stream = BareH264KeyFrame(i420, row.width, row.height);
    if (row.coded_width == 0) {
      EXPECT_TRUE(stream.empty());
      continue;
    }
    ASSERT_FALSE(stream.empty());
    OpenH264Decoder decoder(clock_);
    ASSERT_EQ(decoder.Init(), 0);
    std::vector<uint8_t> picture;
    int width = 0;
    int height = 0;
    ASSERT_EQ(DecodeOne(decoder, stream, &picture, &width, &height), 0);
    ASSERT_EQ(width, row.coded_width);
    ASSERT_EQ(height, row.coded_height);
    // The coded picture is the source's top left; NV12 holds it with both
    // strides the width, each chroma pair beside the next.
    std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
      // Copied row by row because the strides differ: for 33x17 each row takes 32 of the source's
      // 33 bytes.
      std::memcpy(luma.data() + static_cast<size_t>(y) * width, i420.data() + static_cast<size_t>(y) * row.width,
                  static_cast<size_t>(width));
    }
    EXPECT_GT(LumaPsnr(luma.data(), picture.data(), width, height), 40.0);
    const uint8_t* uv = picture.data() + luma.size();
    double u_error = 0, v_error = 0;
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width / 2; ++x) {
        // The decoded chroma row starts at y * width, as it holds width / 2 pairs, while the
        // source row starts at y * chroma_width. For 33x17 those strides are 32 and 17.
        u_error += std::abs(int(uv[y * width + 2 * x]) - int(i420[pixels + y * chroma_width + x]));
        v_error += std::abs(int(uv[y * width + 2 * x + 1]) - int(i420[pixels + chroma + y * chroma_width + x]));
      }
    }
    // The number of chroma pairs compared, 17 * 9 = 153 for a 34x18 picture.
    const double samples = double(width / 2) * (height / 2);
    EXPECT_LT(u_error / samples, 3.0);
    EXPECT_LT(v_error / samples, 3.0);
  }
}

// Each SPS's colour description travels with the pictures after it, the
// pixels left as decoded for the renderer to convert.
TEST_F(OpenH264Test, PicturesCarryTheStreamsColourDescription) {
  const std::vector<uint8_t> source = MakeScreenPicture(320, 180, 0);
  // With both flags false the stream serves as the baseline, and its decoded pixels are what each
  // tagged version must match.
  const std::vector<uint8_t> plain = SignalledH264KeyFrame(source, 320, 180, false, false);
  ASSERT_FALSE(plain.empty());
  OpenH264Decoder reference_decoder(clock_);
  ASSERT_EQ(reference_decoder.Init(), 0);
  std::vector<uint8_t> reference;
  ASSERT_EQ(DecodeOne(reference_decoder, plain, &reference), 0);
  ASSERT_EQ(reference.size(), 320u * 180 * 3 / 2);
  EXPECT_EQ(colour_, std::make_pair(false, false)) << "no VUI";

  OpenH264Decoder decoder(clock_);
  ASSERT_EQ(decoder.Init(), 0);
  // Covers all four combinations on one decoder and then returns to the first, so each flag has to
  // switch off as well as on between key frames.
  const std::pair<bool, bool> rows[] = {{true, true}, {false, true}, {true, false}, {false, false}, {true, true}};
  for (const auto& [full_range, bt709] : rows) {
    const std::vector<uint8_t> tagged = SignalledH264KeyFrame(source, 320, 180, full_range, bt709);
    ASSERT_FALSE(tagged.empty());
    std::vector<uint8_t> picture;
    // Set to the opposite of what is expected, so a value left over from the previous row cannot
    // pass if no picture is delivered.
    colour_ = {!full_range, !bt709};
    ASSERT_EQ(DecodeOne(decoder, tagged, &picture), 0);
    EXPECT_EQ(colour_, std::make_pair(full_range, bt709));
    // Exact equality holds because the flags only describe the samples; a decoder that converted
    // range or matrix would change them.
    EXPECT_EQ(picture, reference) << "full range " << full_range << ", BT.709 " << bt709;
  }
}

}  // namespace
}  // namespace sorvane
