/*
 * Drives the decoder against a scripted platform that records sessions and decode calls and
 * answers them only when a test says so. Tests feed units through the fixture, then deliver
 * pictures or errors by decode call index, which puts asynchronous order under their control. The
 * fixture's callback collects what comes out. Table tests replace platform_ for each row before
 * making the decoder, because the decoder keeps the platform it was given and the recorded calls
 * add up.
 */
#include "media/video/decode/video_toolbox/video_toolbox_decoder.h"

#include <gtest/gtest.h>

#include "common/system_clock.h"
#include "common/testing/log_capture.h"
#include "media/video/h264/testing/h264_bit_writer.h"
#include "media/video/hardware/testing/scripted_video_codec_platform.h"

namespace sorvane {
namespace {

using Bytes = std::vector<uint8_t>;
using vt::ScriptedVideoCodecPlatform;

// Builds the input form, with a four-byte start code before each unit.
Bytes Annexb(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// Builds the form the platform should receive, written separately from RepackNalUnits so that the
// two can be compared. The four-byte kIdr gets the prefix 00 00 00 04.
Bytes LengthPrefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) {
    const auto n = static_cast<uint32_t>(unit.size());
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// The decoder looks only at the first byte of these H.264 units: 0x67 & 0x1F is 7, an SPS.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};
// Differs from kSps in a single byte, which is enough to count as a new set.
const Bytes kOtherSps = {0x67, 0x42, 0xC0, 0x1F, 0xDA};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
// Type 6: neither a stored set nor a slice, so it stays in the sample but cannot make a unit
// decodable by itself.
const Bytes kSei = {0x06, 0x05, 0x01, 0x00, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
// 0x41 & 0x1F is 1, a slice that is not a key frame.
const Bytes kDelta = {0x41, 0x9A, 0x02};

// The H.265 type sits one bit higher in the first byte: 0x40 >> 1 is 32, a VPS. The second byte
// 0x01 is the lowest valid temporal id field.
const Bytes kVps265 = {0x40, 0x01, 0x0C, 0x01};
const Bytes kSps265 = {0x42, 0x01, 0x01, 0x01};
const Bytes kPps265 = {0x44, 0x01, 0xC1, 0x72};
const Bytes kIdr265 = {0x26, 0x01, 0xAF, 0x00};  // IDR_W_RADL
// 0x02 >> 1 is 1, an ordinary slice outside the key range of 16 to 21.
const Bytes kTrail265 = {0x02, 0x01, 0xD0, 0x00};

// An AV1 sequence header OBU (reduced still-picture form) of the given
// profile and depth at level `level`, 320 x 180.
Bytes SequenceHeaderObu(int profile, bool high_bitdepth, int level = 5, int chroma_position = 0) {
  // The H.264 writer serves here because AV1 headers are also written with the highest bit first.
  H264BitWriter w;
  // Profile, still_picture, the reduced header flag, then the five-bit level index.
  w.Bits(profile, 3).Bit(1).Bit(1).Bits(level, 5);
  // Sizes are coded minus one: 8 announces nine-bit fields, and 319 and 179 then stand for 320 x
  // 180.
  w.Bits(8, 4).Bits(8, 4).Bits(319, 9).Bits(179, 9);
  w.Bit(0).Bit(0).Bit(0);          // 128x128 superblocks, filter intra, intra edge
  w.Bit(0).Bit(0).Bit(0);          // superres, CDEF, restoration
  w.Bit(high_bitdepth ? 1 : 0);    // color_config
  // Profile 1 does not code mono_chrome and is 4:4:4, which is how the table gets its 4:4:4
  // header.
  if (profile != 1) w.Bit(0);      // mono_chrome
  w.Bit(0);                        // no colour description
  w.Bit(0);                        // colour range
  // The chroma position is present only for 4:2:0, so profile 1 must skip it or the later bits
  // would shift.
  if (profile == 0) w.Bits(chroma_position, 2);
  w.Bit(0);                        // separate_uv_delta_q
  w.Bit(0);                        // film grain
  w.Trailing();
  // 0x0A is type 1 with the size flag. One size byte is enough as long as the payload stays below
  // 128 bytes.
  Bytes obu = {0x0A, static_cast<uint8_t>(w.bytes().size())};
  obu.insert(obu.end(), w.bytes().begin(), w.bytes().end());
  return obu;
}

// 0x12 is type 2 with the size flag, and its payload is empty.
const Bytes kTemporalDelimiter = {0x12, 0x00};
// 0x32 is a frame OBU with three payload bytes. The first, 0x10, marks a shown key frame; the
// parser does not read the other two.
const Bytes kKeyFrameObu = {0x32, 0x03, 0x10, 0xAA, 0xBB};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class VideoToolboxDecoderTest : public ::testing::Test {
 protected:
  // Hands over the platform_ of this moment, so a row that wants its own platform must replace it
  // first.
  std::unique_ptr<VideoToolboxDecoder> MakeDecoder(VideoCodecType codec, bool native_output = false) {
    return std::make_unique<VideoToolboxDecoder>(std::make_shared<SystemClock>(), native_output, codec, platform_);
  }
  // Returns the result of Decode itself; pictures turn up in pictures_ only after a test delivers
  // them.
  int Feed(VideoToolboxDecoder& decoder, const Bytes& bytes, int64_t receive_time_us = 0, int64_t timestamp = 0) {
    auto frame = std::make_unique<ReceivedFrame>(bytes.data(), bytes.size());
    frame->receive_time_us = receive_time_us;
    frame->timestamp = timestamp;
    return decoder.Decode(std::move(frame), [this](const DecodedFrame* decoded) {
      pictures_.push_back(*decoded);
      if (decoded->native_handle != nullptr) {
        // The descriptor behind native_handle is gone once the callback returns, so the handle
        // inside it is read here and stored on its own.
        native_handles_.push_back(static_cast<const SorvaneNativeVideoFrame*>(decoded->native_handle)->handle);
      }
    });
  }
  // A picture of the session's as the platform hands it out.
  static NativePixelBuffer* Picture(PixelFormat format = PixelFormat::k420VideoRange, int32_t w = 64,
                                    int32_t h = 32) {
    // The caller owns the reference returned here and has to release it.
    NativePixelBuffer* image = NativePixelBuffer::Create(format, w, h);
    for (size_t plane = 0; plane < image->plane_count(); ++plane) {
      // Chroma has half the rows, 16 for a height of 32.
      for (size_t i = 0; i < image->bytes_per_row(plane) * static_cast<size_t>(plane == 0 ? h : h / 2); ++i) {
        // The pattern depends on position and plane, so a shifted or swapped copy shows: byte 5 is
        // 35 in plane 0 and 36 in plane 1.
        image->plane(plane)[i] = static_cast<uint8_t>(i * 7 + plane);
      }
    }
    return image;
  }
  // The index counts decode calls that reached the platform; units refused earlier have no index.
  void DeliverPicture(size_t call) {
    NativePixelBuffer* image = Picture();
    platform_->DeliverDecoded(call, vt::kNoErr, image);
    image->Release();
  }

  std::shared_ptr<ScriptedVideoCodecPlatform> platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
  std::vector<DecodedFrame> pictures_;
  std::vector<void*> native_handles_;
};

// Each row feeds its units to one decoder and checks every return value, then how many sessions
// were made in total. The count tells a kept session from one that was made again.
TEST_F(VideoToolboxDecoderTest, ParameterSetTrackingTable) {
  struct Step {
    Bytes bytes;
    int result;
  };
  struct Row {
    const char* name;
    VideoCodecType codec;
    std::vector<Step> steps;
    size_t sessions;
  };
  // Refused units still matter in these rows. In the H.265 row the first unit fails for want of a
  // VPS but leaves its SPS and PPS stored, so the second needs to bring only the VPS and an IDR.
  const Row rows[] = {
      {"delta frames first", kVideoCodecH264,
       {{Annexb({kDelta}), -1}, {Annexb({kSps, kPps, kDelta}), -1}, {Annexb({kSps, kPps, kIdr}), 0},
        {Annexb({kDelta}), 0}},
       1},
      {"identical repeated sets keep the session", kVideoCodecH264,
       {{Annexb({kSps, kPps, kIdr}), 0}, {Annexb({kSps, kPps, kIdr}), 0}, {Annexb({kSps, kPps, kDelta}), 0}},
       1},
      {"a new SPS re-creates the session at its IDR", kVideoCodecH264,
       {{Annexb({kSps, kPps, kIdr}), 0}, {Annexb({kOtherSps, kPps, kIdr}), 0}}, 2},
      {"a new SPS on a delta frame waits for the next IDR", kVideoCodecH264,
       {{Annexb({kSps, kPps, kIdr}), 0}, {Annexb({kOtherSps, kDelta}), -1}, {Annexb({kDelta}), -1},
        {Annexb({kIdr}), 0}},
       2},
      {"sets and SEI without a slice are kept", kVideoCodecH264,
       {{Annexb({kSps, kPps, kSei}), -1}, {Annexb({kIdr}), 0}}, 1},
      {"no start code", kVideoCodecH264, {{kIdr, -1}}, 0},
      {"IDR without any sets", kVideoCodecH264, {{Annexb({kIdr}), -1}}, 0},
      {"three-byte start codes", kVideoCodecH264,
       {{Join({{0, 0, 1}, kSps, {0, 0, 1}, kPps, {0, 0, 1}, kIdr}), 0}}, 1},
      {"H.265 needs all three sets", kVideoCodecH265,
       {{Annexb({kSps265, kPps265, kIdr265}), -1}, {Annexb({kVps265, kIdr265}), 0}, {Annexb({kTrail265}), 0}}, 1},
      {"H.265 one-byte unit", kVideoCodecH265,
       {{Annexb({kVps265, kSps265, kPps265, kIdr265}), 0}, {Annexb({{0x02}}), -1}}, 1},
      {"H.265 temporal id zero", kVideoCodecH265,
       {{Annexb({kVps265, kSps265, kPps265, kIdr265}), 0}, {Annexb({{0x02, 0x00, 0x11}}), -1}}, 1},
      {"H.265 forbidden bit", kVideoCodecH265, {{Annexb({{0x82, 0x01, 0x11}}), -1}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh platform keeps the session count to this row.
    platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
    auto decoder = MakeDecoder(row.codec);
    ASSERT_EQ(decoder->Init(), 0);
    for (size_t i = 0; i < row.steps.size(); ++i) EXPECT_EQ(Feed(*decoder, row.steps[i].bytes), row.steps[i].result) << i;
    EXPECT_EQ(platform_->decompression_sessions().size(), row.sessions);
  }
}

TEST_F(VideoToolboxDecoderTest, SamplesCarryLengthPrefixedSlicesAndTheirTiming) {
  auto decoder = MakeDecoder(kVideoCodecH264);
  EXPECT_EQ(decoder->DecoderName(), "VideoToolbox (H.264)");
  // The SEI stands between the sets and the slice to show that only the sets are taken out of the
  // sample.
  ASSERT_EQ(Feed(*decoder, Annexb({kSps, kPps, kSei, kIdr}), 1000, 9000), 0);
  ASSERT_EQ(Feed(*decoder, Annexb({kDelta}), 2000, 9001), 0);
  const auto sessions = platform_->decompression_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // SPS and PPS travel in the format description, in that order.
  EXPECT_EQ(sessions[0].format->parameter_sets, (std::vector<Bytes>{kSps, kPps}));
  EXPECT_EQ(sessions[0].format->nal_length_size, 4);
  EXPECT_TRUE(sessions[0].requirements.enable_hardware);
  EXPECT_EQ(sessions[0].attributes.pixel_format, static_cast<uint32_t>(PixelFormat::k420VideoRange));
  const auto calls = platform_->decode_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].data, LengthPrefixed({kSei, kIdr}));
  // A key frame is a sync sample; the delta frame checked below is not.
  EXPECT_FALSE(calls[0].not_sync);
  EXPECT_TRUE(calls[0].display_immediately);
  EXPECT_EQ(calls[0].presentation_time.value, 1000);
  EXPECT_EQ(calls[0].flags, vt::kDecodeFrameEnableAsynchronousDecompression);
  EXPECT_TRUE(calls[1].not_sync);

  // Pictures come out in NV12 with the timing of their own frame.
  DeliverPicture(1);
  // Delivered after the second call's picture, so the timing can match only if it is looked up by
  // token and not by arrival.
  DeliverPicture(0);
  ASSERT_EQ(pictures_.size(), 2u);
  // The first picture out belongs to the second input.
  EXPECT_EQ(pictures_[0].timestamp, 9001);
  EXPECT_EQ(pictures_[1].receive_time_us, 1000);
  EXPECT_EQ(pictures_[1].width, 64);
  EXPECT_EQ(pictures_[1].display_height, 32);
  // 2048 luma bytes and 1024 chroma bytes, 3072 in all.
  ASSERT_EQ(pictures_[1].size, 64u * 32 * 3 / 2);
  NativePixelBuffer* expected = Picture();
  // Chroma starts at 64 * 32 = 2048, so this reads its sixth byte.
  EXPECT_EQ(pictures_[1].buffer.data()[64 * 32 + 5], expected->plane(1)[5]);
  // With 64 bytes to a row, offset 70 lies in the second luma row at column 6, which also checks
  // the step between rows.
  EXPECT_EQ(pictures_[1].buffer.data()[70], expected->plane(0)[70]);
  expected->Release();
  EXPECT_EQ(pictures_[1].native_handle, nullptr);
}

TEST_F(VideoToolboxDecoderTest, NativeOutputHandsOverThePlatformBuffer) {
  auto decoder = MakeDecoder(kVideoCodecH264, true);
  ASSERT_EQ(Feed(*decoder, Annexb({kSps, kPps, kIdr})), 0);
  NativePixelBuffer* image = Picture();
  platform_->DeliverDecoded(0, vt::kNoErr, image);
  ASSERT_EQ(pictures_.size(), 1u);
  ASSERT_EQ(native_handles_.size(), 1u);
  EXPECT_EQ(native_handles_[0], image);
  // No buffer is assigned in native mode, so only the display size is filled in.
  EXPECT_EQ(pictures_[0].width, 0);
  EXPECT_EQ(pictures_[0].size, 64u * 32 * 3 / 2);
  EXPECT_EQ(pictures_[0].display_width, 64);
  EXPECT_EQ(image->references(), 1) << "the descriptor takes no reference of its own";
  // The test's own reference is still the only one and is dropped here.
  image->Release();
}

// Each row answers a good submit with something that must not reach the callback, and checks the
// log line that explains it.
TEST_F(VideoToolboxDecoderTest, PicturesThatAreNotDeliveredTable) {
  struct Row {
    const char* name;
    vt::Status status;
    PixelFormat format;
    bool image;
    uint32_t info_flags;
    const char* message;  // null: discarded silently
  };
  // The pixel format is logged as a number: 1111970369 is 0x42475241, the characters BGRA. That
  // format has one plane, where at least two are needed.
  const Row rows[] = {
      {"error status", vt::kVideoDecoderBadDataErr, PixelFormat::k420VideoRange, true, 0,
       "Decode callback received error status: -12909"},
      {"packed pixels", vt::kNoErr, PixelFormat::kBgra, true, 0,
       "Unexpected VideoToolbox output pixel format: 1111970369, planes: 1"},
      {"no image", vt::kNoErr, PixelFormat::k420VideoRange, false, 0, "Decode callback received null image buffer"},
      {"no picture for a dropped frame", vt::kNoErr, PixelFormat::k420VideoRange, false, vt::kDecodeInfoFrameDropped,
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
    pictures_.clear();
    auto decoder = MakeDecoder(kVideoCodecH264);
    ASSERT_EQ(Feed(*decoder, Annexb({kSps, kPps, kIdr})), 0);
    // Queued now so that a second picture is available for the check at the end of the row.
    ASSERT_EQ(Feed(*decoder, Annexb({kDelta})), 0);
    LogCapture log;
    NativePixelBuffer* image = row.image ? Picture(row.format) : nullptr;
    platform_->DeliverDecoded(0, row.status, image, row.info_flags);
    if (image != nullptr) image->Release();
    EXPECT_TRUE(pictures_.empty());
    // Only the expected messages are checked; the row with a null message relies on the absence of
    // a picture.
    if (row.message != nullptr) { EXPECT_TRUE(log.WaitFor(row.message)); }
    // The next picture of a healthy session still comes out (positive control).
    if (row.status == vt::kNoErr) {
      // Left out after an error status, because the decoder then discards pictures until a new
      // session exists.
      DeliverPicture(1);
      EXPECT_EQ(pictures_.size(), 1u);
    }
  }
}

// An error reported by callback cannot change the return value of the Decode call it belongs to,
// so it shows in the calls that follow: the delta frame is refused and the IDR gets a second
// session.
TEST_F(VideoToolboxDecoderTest, AsynchronousErrorWaitsForTheNextKeyFrame) {
  auto decoder = MakeDecoder(kVideoCodecH264);
  ASSERT_EQ(Feed(*decoder, Annexb({kSps, kPps, kIdr})), 0);
  ASSERT_EQ(Feed(*decoder, Annexb({kDelta})), 0);
  platform_->DeliverDecoded(0, vt::kVideoDecoderBadDataErr, nullptr);
  DeliverPicture(1);  // the failed session's later picture is discarded
  EXPECT_TRUE(pictures_.empty());
  // Refused before it reaches the platform, so it uses up no decode call index.
  EXPECT_EQ(Feed(*decoder, Annexb({kDelta})), -1);
  ASSERT_EQ(Feed(*decoder, Annexb({kIdr})), 0);
  const auto sessions = platform_->decompression_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].invalidated);
  // The old session was drained once before it was invalidated.
  EXPECT_EQ(sessions[0].waits, 1);
  // Index 2 is the IDR: calls 0 and 1 went to the first session and the refused delta made none.
  DeliverPicture(2);
  EXPECT_EQ(pictures_.size(), 1u);
}

// After a backlog signal the picture in flight is discarded although it decoded without error, and
// decoding resumes only at a key frame.
TEST_F(VideoToolboxDecoderTest, BacklogDiscardsPicturesInFlight) {
  auto decoder = MakeDecoder(kVideoCodecH264);
  ASSERT_EQ(Feed(*decoder, Annexb({kSps, kPps, kIdr})), 0);
  // The same decoder is returned, so the caller goes on with it.
  EXPECT_EQ(decoder->OnDecodeBacklog(), decoder.get());
  DeliverPicture(0);
  EXPECT_TRUE(pictures_.empty());
  EXPECT_EQ(Feed(*decoder, Annexb({kDelta})), -1);
  ASSERT_EQ(Feed(*decoder, Annexb({kIdr})), 0);
  EXPECT_EQ(platform_->decompression_sessions().size(), 2u);
  // The refused delta made no decode call, so the second IDR is call 1.
  DeliverPicture(1);
  EXPECT_EQ(pictures_.size(), 1u);
}

// The first three failures happen while the sample is being built, so the session is untouched and
// carries on. A refused decode marks the session for replacement, and the next IDR makes a second
// one.
TEST_F(VideoToolboxDecoderTest, PlatformFailuresTable) {
  struct Row {
    const char* name;
    std::function<void(ScriptedVideoCodecPlatform&)> script;
    const char* message;
    bool recreates;  // the next key frame makes a new session
  };
  const Row rows[] = {
      {"block buffer", [](auto& p) { p.block_buffer_status = vt::kBlockBufferErr; },
       "Failed to create block buffer, status: -12702", false},
      {"copy into the block", [](auto& p) { p.replace_bytes_status = vt::kBlockBufferErr; },
       "Failed to copy sample data into block buffer, status: -12702", false},
      {"sample buffer", [](auto& p) { p.sample_buffer_status = vt::kSampleBufferErr; },
       "Failed to create sample buffer, status: -12730", false},
      {"refused decode", [](auto& p) { p.decode_statuses.push_back(vt::kVideoDecoderBadDataErr); },
       "VTDecompressionSessionDecodeFrame failed, status: -12909", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
    auto decoder = MakeDecoder(kVideoCodecH264);
    // A working session is set up before the fault is scripted, so the count at the end shows
    // whether it was replaced.
    ASSERT_EQ(Feed(*decoder, Annexb({kSps, kPps, kIdr})), 0);
    LogCapture log;
    row.script(*platform_);
    EXPECT_EQ(Feed(*decoder, Annexb({kIdr})), -1);
    EXPECT_TRUE(log.WaitFor(row.message));
    // decode_statuses needs no reset: its single entry has to be used up by the failed call for
    // the next feed to succeed.
    platform_->block_buffer_status = platform_->replace_bytes_status = platform_->sample_buffer_status = vt::kNoErr;
    EXPECT_EQ(Feed(*decoder, Annexb({kIdr})), 0);
    EXPECT_EQ(platform_->decompression_sessions().size(), row.recreates ? 2u : 1u);
  }
}

// Here the fault is scripted before the first unit, so the session never comes about and nothing
// may be submitted.
TEST_F(VideoToolboxDecoderTest, SessionCreationFailuresTable) {
  struct Row {
    const char* name;
    std::function<void(ScriptedVideoCodecPlatform&)> script;
    const char* message;
  };
  const Row rows[] = {
      {"format description", [](auto& p) { p.format_description_status = vt::kFormatDescriptionInvalidErr; },
       "Failed to create VideoToolbox (H.264) format description: -12710"},
      {"session", [](auto& p) { p.decompression_create_status = vt::kCouldNotFindVideoDecoderErr; },
       "Failed to create VideoToolbox decompression session, status: -12906"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
    row.script(*platform_);
    auto decoder = MakeDecoder(kVideoCodecH264);
    LogCapture log;
    EXPECT_EQ(Feed(*decoder, Annexb({kSps, kPps, kIdr})), -1);
    EXPECT_TRUE(log.WaitFor(row.message));
    EXPECT_TRUE(platform_->decode_calls().empty());
  }
  // A null frame is refused before anything in it is read.
  EXPECT_EQ(MakeDecoder(kVideoCodecH264)->Decode(nullptr, [](const DecodedFrame*) {}), -1);
}

// Checks both the return value and whether the platform saw the unit. A lone sequence header
// returns 0 without a decode call, whereas a refused unit returns -1 and makes none either.
TEST_F(VideoToolboxDecoderTest, Av1TemporalUnitTable) {
  const Bytes header = SequenceHeaderObu(0, false);
  // 0x36 has the extension and size flags set, and 0x07 fills the three reserved bits of the
  // extension byte. The rest is a proper three-byte frame, so only those bits can cause the
  // refusal.
  Bytes extension_reserved = {0x36, 0x07, 0x03, 0x10, 0xAA, 0xBB};
  struct Row {
    const char* name;
    Bytes unit;
    int result;
    size_t decodes;
  };
  // Most rows put the fault after a good header, so nothing else can explain the failure. The
  // frame without a sequence header is different: it parses, and is refused because no session can
  // be made. The nine-byte size fails because reading stops after eight.
  const Row rows[] = {
      {"key frame with its sequence header", Join({kTemporalDelimiter, header, kKeyFrameObu}), 0, 1},
      {"sequence header only", Join({kTemporalDelimiter, header}), 0, 0},
      {"frame before any sequence header", Join({kTemporalDelimiter, kKeyFrameObu}), -1, 0},
      {"10-bit sequence header", Join({kTemporalDelimiter, SequenceHeaderObu(0, true), kKeyFrameObu}), -1, 0},
      {"4:4:4 sequence header", Join({kTemporalDelimiter, SequenceHeaderObu(1, false), kKeyFrameObu}), -1, 0},
      {"OBU without a size field", Join({kTemporalDelimiter, header, {0x30, 0x10, 0xAA}}), -1, 0},
      {"reserved header bit", Join({kTemporalDelimiter, header, {0x33, 0x01, 0x10}}), -1, 0},
      {"forbidden bit", Join({{0x92, 0x00}, header, kKeyFrameObu}), -1, 0},
      {"extension with reserved bits", Join({kTemporalDelimiter, header, extension_reserved}), -1, 0},
      {"size runs past the end", Join({kTemporalDelimiter, header, {0x32, 0x09, 0x10}}), -1, 0},
      {"truncated size", Join({kTemporalDelimiter, header, {0x32, 0x80}}), -1, 0},
      {"size of nine bytes", Join({kTemporalDelimiter, header, {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}), -1, 0},
      {"empty frame payload", Join({kTemporalDelimiter, header, {0x32, 0x00}}), -1, 0},
      {"two sequence headers", Join({kTemporalDelimiter, header, header, kKeyFrameObu}), -1, 0},
      {"sequence header after the frame", Join({kTemporalDelimiter, kKeyFrameObu, header}), -1, 0},
      {"empty unit", {}, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
    auto decoder = MakeDecoder(kVideoCodecAv1);
    EXPECT_EQ(Feed(*decoder, row.unit), row.result);
    EXPECT_EQ(platform_->decode_calls().size(), row.decodes);
    // AV1 units go to the platform byte for byte, temporal delimiter included, unlike the repacked
    // H.264 and H.265 units.
    if (row.decodes > 0) { EXPECT_EQ(platform_->decode_calls()[0].data, row.unit); }
  }
}

TEST_F(VideoToolboxDecoderTest, Av1ConfigurationRecordFromTheSequenceHeader) {
  struct Row {
    int level;
    int chroma_position;
  };
  // The second pair, level 9 and chroma position 1, has to give the record bytes 81 09 0D 00
  // before the header.
  for (const Row row : {Row{5, 0}, Row{9, 1}, Row{13, 2}}) {
    SCOPED_TRACE(row.level);
    platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
    const Bytes header = SequenceHeaderObu(0, false, row.level, row.chroma_position);
    Av1SequenceState state;
    Av1TemporalUnitInfo info;
    ASSERT_TRUE(ParseAv1TemporalUnit(Join({kTemporalDelimiter, header}), state, &info));
    EXPECT_TRUE(info.has_sequence_header);
    EXPECT_TRUE(info.sequence_header_changed);
    EXPECT_FALSE(info.has_frame);
    // The header uses the reduced form, so this covers the branch of the level formula that
    // subtracts nothing.
    EXPECT_EQ(state.seq_level_idx, row.level);
    EXPECT_TRUE(state.reduced_still_picture_header);
    EXPECT_EQ(state.max_frame_width, 320);
    EXPECT_EQ(state.max_frame_height, 180);
    const Bytes expected = Join({{0x81, static_cast<uint8_t>(row.level), static_cast<uint8_t>(0x0C | row.chroma_position), 0x00}, header});
    EXPECT_EQ(BuildAv1CodecConfigurationRecord(state), expected);

    // The session's description carries the record and the largest size.
    auto decoder = MakeDecoder(kVideoCodecAv1);
    ASSERT_EQ(Feed(*decoder, Join({kTemporalDelimiter, header, kKeyFrameObu})), 0);
    const auto sessions = platform_->decompression_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].format->codec, vt::kCodecAv1);
    // The atom in the format description must equal the record built directly from the same
    // header.
    EXPECT_EQ(sessions[0].format->atoms.at("av1C"), expected);
    EXPECT_EQ(sessions[0].format->width, 320);
    EXPECT_TRUE(sessions[0].requirements.require_hardware);
    // The same header again changes nothing; a frame alone decodes in the same session.
    ASSERT_TRUE(ParseAv1TemporalUnit(Join({kTemporalDelimiter, header}), state, &info));
    // This state already holds the header from the first parse, so identical bytes are not
    // reported as a change.
    EXPECT_FALSE(info.sequence_header_changed);
    ASSERT_EQ(Feed(*decoder, Join({kTemporalDelimiter, kKeyFrameObu})), 0);
    // The second unit carried no sequence header; the stored one was enough and the session
    // stayed.
    EXPECT_EQ(platform_->decompression_sessions().size(), 1u);
  }
}

// A unit can fail after its new header has been parsed, and the previously stored header must
// survive that.
TEST_F(VideoToolboxDecoderTest, RefusedAv1UnitLeavesTheStoredHeader) {
  Av1SequenceState state;
  Av1TemporalUnitInfo info;
  const Bytes header = SequenceHeaderObu(0, false, 5);
  ASSERT_TRUE(ParseAv1TemporalUnit(Join({kTemporalDelimiter, header}), state, &info));
  const Bytes other = SequenceHeaderObu(0, false, 9);
  // The level 9 header is accepted first; the empty frame OBU behind it then makes the whole unit
  // fail.
  EXPECT_FALSE(ParseAv1TemporalUnit(Join({kTemporalDelimiter, other, {0x32, 0x00}}), state, &info));
  EXPECT_EQ(state.sequence_header_obu, header);
  EXPECT_EQ(state.seq_level_idx, 5);
}

// The failure arrives by callback, after Decode has returned 0, so the switch can only take place
// on a later call.
TEST_F(VideoToolboxDecoderTest, AsynchronousAv1FailureSwitchesToDav1dForGood) {
  auto decoder = MakeDecoder(kVideoCodecAv1);
  EXPECT_EQ(decoder->DecoderName(), "VideoToolbox (AV1)");
  const Bytes key = Join({kTemporalDelimiter, SequenceHeaderObu(0, false), kKeyFrameObu});
  ASSERT_EQ(Feed(*decoder, key), 0);
  platform_->DeliverDecoded(0, vt::kVideoDecoderBadDataErr, nullptr);
  // The switch happens on the next unit that holds a frame.
  EXPECT_EQ(Feed(*decoder, Join({kTemporalDelimiter, SequenceHeaderObu(0, false)})), 0);
  // A unit without a frame returns before the failure flag is looked at, so the platform decoder
  // is still named.
  EXPECT_EQ(decoder->DecoderName(), "VideoToolbox (AV1)");
  // The return value is not checked, since the frame payload is only filler; what counts is that
  // dav1d has taken over.
  Feed(*decoder, key);
  EXPECT_EQ(decoder->DecoderName(), "Dav1d (AV1)");
  Feed(*decoder, key);
  // Still the one call from before the failure, though two more key frames were fed.
  EXPECT_EQ(platform_->decode_calls().size(), 1u) << "nothing goes to the platform after the switch";
  EXPECT_EQ(platform_->decompression_sessions().size(), 1u);
}

}  // namespace
}  // namespace sorvane
