/*
 * Drives the hardware H.264 / H.265 encoder against a scripted codec platform and a hand-moved
 * clock, so that session creation, refusals and time are all decided by the test. A test first
 * scripts what the platform answers, then builds the encoder on it, calls Init and submits frames.
 * Submitting and receiving are separate steps: Encode only records a call on the platform, and
 * encoded output reaches the callback when the test answers that call by its index through
 * DeliverEncoded. Checks then read the platform's record of sessions, property writes and encode
 * calls, the frames the callback stored, and the captured log. Platform hooks and the platform
 * itself must be in place before the encoder that uses them is made.
 */
#include "media/video/encode/video_toolbox/video_toolbox_encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "common/system_clock.h"
#include "common/testing/log_capture.h"
#include "media/testing/synthetic_video.h"
#include "media/video/hardware/testing/foreign_pixel_buffer.h"
#include "media/video/hardware/testing/scripted_video_codec_platform.h"

namespace sorvane {
namespace {

using vt::CompressionProperty;
using vt::ScriptedVideoCodecPlatform;

// Shared state of the tests: one clock value, one scripted platform, and a store for what the
// callback receives. The hooks and callbacks made here capture the fixture, so they write to its
// counters and vectors directly.
class VideoToolboxEncoderTest : public ::testing::Test {
 protected:
  // Both time sources read the same variable, so time stands still between calls to AdvanceMs.
  // That makes the one-second limits exact: 999 ms and 1000 ms can be told apart without sleeping.
  std::shared_ptr<SystemClock> MakeClock() {
    return std::make_shared<SystemClock>([this] { return now_ns_.load(); }, [this] { return now_ns_.load(); });
  }
  // The clock counts nanoseconds, so 999 ms adds 999,000,000.
  void AdvanceMs(int64_t ms) { now_ns_ += ms * 1000000; }
  // The encoder gets the platform that platform_ points to at this moment. A test that replaces
  // platform_ must do so before this call, and an encoder made earlier keeps working on the
  // platform it was given.
  std::unique_ptr<VideoToolboxEncoder> MakeEncoder(VideoCodecType codec = kVideoCodecH264) {
    return std::make_unique<VideoToolboxEncoder>(MakeClock(), codec, platform_);
  }
  // Fields not set here keep the defaults of EncoderConfig; tests that depend on the frame rate or
  // start bitrate set them on the returned copy.
  static EncoderConfig Config(int32_t width = 640, int32_t height = 360, int32_t key_frame_interval = 30) {
    EncoderConfig config;
    config.width = width;
    config.height = height;
    config.key_frame_interval = key_frame_interval;
    return config;
  }
  // Encodes one synthetic frame; the callback stores what it receives.
  int EncodeOne(VideoToolboxEncoder& encoder, int32_t width = 640, int32_t height = 360) {
    // The running counter gives each frame its own picture and a timestamp 16667 after the one
    // before, and it is not reset between table rows.
    RawFrame frame = MakeScreenFrame(width, height, frames_, frames_ * 16667);
    ++frames_;
    // The return value of Encode tells only whether the frame was taken. This callback runs later,
    // when the test delivers output for the frame, so delivered_ stays empty until then.
    return encoder.Encode(frame, [this](const EncodedFrame& out) {
      // The bytes are copied during the callback, so comparisons made later do not depend on how
      // long the encoded frame keeps its buffer.
      delivered_.push_back(std::vector<uint8_t>(out.buffer.data(), out.buffer.data() + out.size));
      last_ = out;
      return 0;
    });
  }
  // Accepts only sizes within max_width x max_height (status for the others).
  void AcceptUpTo(int32_t max_width, int32_t max_height, vt::Status refusal = vt::kCouldNotFindVideoEncoderErr) {
    // Installs the hook on the current platform_, so it must be called again after platform_ is
    // replaced. The limits are captured by value and outlive this call.
    platform_->create_compression = [this, max_width, max_height, refusal](int32_t w, int32_t h,
                                                                          const vt::EncoderRequirements&) {
      // Refused attempts count too, which is how tests see a search or a retry that leaves no
      // session behind.
      ++create_attempts_;
      return w <= max_width && h <= max_height ? vt::kNoErr : refusal;
    };
  }

  // Starts at one second rather than zero; only AdvanceMs moves it.
  std::atomic<int64_t> now_ns_{1'000'000'000};
  std::shared_ptr<ScriptedVideoCodecPlatform> platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
  // Total over the whole test, so tests save a value and compare against it.
  std::atomic<int> create_attempts_{0};
  int frames_ = 0;
  std::vector<std::vector<uint8_t>> delivered_;
  // The most recent frame with its metadata; clearing delivered_ does not clear it.
  EncodedFrame last_;
};

// Checks the size chosen for a requested one, packed into one number, with 0 for no usable size.
// The refusal status matters as much as the limit: "no encoder found" lets the search go on to
// smaller sizes, while "not available now" ends it, so 3840x2160 on a 1920x1080 platform gives
// 1920x1080 in the first case and 0 in the second.
TEST_F(VideoToolboxEncoderTest, ResolutionSelectionTable) {
  struct Row {
    const char* name;
    int32_t max_width;
    int32_t max_height;
    vt::Status refusal;
    int32_t width;
    int32_t height;
    uint64_t expected;
  };
  const Row rows[] = {
      {"8K is capped to 4K", 8192, 8192, vt::kCouldNotFindVideoEncoderErr, 7680, 4320, PackResolution(3840, 2160)},
      {"too thin", 8192, 8192, vt::kCouldNotFindVideoEncoderErr, 1000, 1, 0},
      {"accepted as asked", 8192, 8192, vt::kCouldNotFindVideoEncoderErr, 1280, 720, PackResolution(1280, 720)},
      {"odd sides round down", 8192, 8192, vt::kCouldNotFindVideoEncoderErr, 1281, 721, PackResolution(1280, 720)},
      {"searched down to 1080p", 1920, 1080, vt::kCouldNotFindVideoEncoderErr, 3840, 2160, PackResolution(1920, 1080)},
      {"searched down, 16:10", 1440, 900, vt::kCouldNotFindVideoEncoderErr, 2880, 1800, PackResolution(1440, 900)},
      {"busy encoder stops the search", 1920, 1080, vt::kEncoderNotAvailableNowErr, 3840, 2160, 0},
      {"nothing accepted", 0, 0, vt::kCouldNotFindVideoEncoderErr, 640, 360, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new platform and encoder for each row, since a remembered selection or failure would
    // otherwise answer the next row. The order is fixed: replace the platform, script it, then
    // build the encoder on it.
    platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
    AcceptUpTo(row.max_width, row.max_height, row.refusal);
    auto encoder = MakeEncoder();
    EXPECT_EQ(encoder->AlignResolution(row.width, row.height), row.expected);
    int32_t w = 0;
    int32_t h = 0;
    // A failed selection must also leave GetEncodeResolution without an answer, so it returns -1
    // instead of a size from the refused request.
    if (row.expected != 0) {
      ASSERT_EQ(encoder->GetEncodeResolution(&w, &h), 0);
      EXPECT_EQ(PackResolution(w, h), row.expected);
      // A repeated request answers from the selection, without a new session.
      const size_t sessions = platform_->compression_sessions().size();
      EXPECT_EQ(encoder->AlignResolution(row.width, row.height), row.expected);
      EXPECT_EQ(platform_->compression_sessions().size(), sessions);
    } else {
      EXPECT_EQ(encoder->GetEncodeResolution(&w, &h), -1);
    }
  }
}

// A busy encoder would be just as busy for a smaller size, so no smaller one is tried. The two
// attempts are the same request, once with low-latency rate control and once without.
TEST_F(VideoToolboxEncoderTest, BusyEncoderIsAskedOnceInLowLatencyAndOnceInStandardMode) {
  AcceptUpTo(0, 0, vt::kEncoderNotAvailableNowErr);
  auto encoder = MakeEncoder();
  EXPECT_EQ(encoder->AlignResolution(3840, 2160), 0u);
  EXPECT_EQ(create_attempts_, 2);
}

// Failures are remembered by size and time, so a caller asking on every frame does not run the
// whole search each time. The clock starts still: Init fails at 0 ms, and the same size asked
// again at 0 ms and at 999 ms adds no attempts.
TEST_F(VideoToolboxEncoderTest, FailedSelectionIsRetriedOnlyAfterOneSecond) {
  AcceptUpTo(0, 0);
  auto encoder = MakeEncoder();
  EXPECT_EQ(encoder->Init(Config()), -1);
  // Init may make several attempts while searching, so the count is saved instead of being
  // compared with a fixed number.
  const int attempts = create_attempts_;
  ASSERT_GT(attempts, 0);
  EXPECT_EQ(encoder->AlignResolution(640, 360), 0u);
  AdvanceMs(999);
  EXPECT_EQ(encoder->AlignResolution(640, 360), 0u);
  EXPECT_EQ(create_attempts_, attempts);
  // Another size is a new request and is tried at once.
  EXPECT_EQ(encoder->AlignResolution(320, 180), 0u);
  const int after_other_size = create_attempts_;
  EXPECT_GT(after_other_size, attempts);
  // The 320x180 request failed at 999 ms, so its wait is counted from there; at 2000 ms it is 1001
  // ms old and is tried again, this time on a platform that accepts it.
  AdvanceMs(1001);
  AcceptUpTo(8192, 8192);
  EXPECT_EQ(encoder->AlignResolution(320, 180), PackResolution(320, 180));
}

// Key frames are counted by submitted frames: with interval 30, 62 frames give keys at 0, 30 and
// 60. Intervals 0 and 1 both make every frame a key frame, so 0 does not mean "only the first".
TEST_F(VideoToolboxEncoderTest, KeyFrameScheduleTable) {
  struct Row {
    int32_t interval;
    int frames;
    std::vector<int> keys;
  };
  const Row rows[] = {
      {30, 62, {0, 30, 60}},
      {1, 4, {0, 1, 2, 3}},
      {0, 4, {0, 1, 2, 3}},
      {5, 11, {0, 5, 10}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.interval);
    platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
    auto encoder = MakeEncoder();
    ASSERT_EQ(encoder->Init(Config(640, 360, row.interval)), 0);
    for (int i = 0; i < row.frames; ++i) ASSERT_EQ(EncodeOne(*encoder), 0);
    std::vector<int> keys;
    // The schedule is read from the flag passed to the platform, so no output has to be delivered
    // here.
    const auto calls = platform_->encode_calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].force_key_frame) keys.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(keys, row.keys);
  }
}

// A key frame request may be cleared only once the platform has taken the frame. If it were
// cleared on submission, the refused frame would use it up and the receiver would wait for a key
// frame that never came.
TEST_F(VideoToolboxEncoderTest, RequestedKeyFrameSurvivesARefusedEncode) {
  auto encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(EncodeOne(*encoder), 0);
  encoder->RequestKeyFrame();
  // Statuses in this queue answer the encode calls to come, one each; only the fourth frame is
  // refused.
  platform_->encode_statuses.push_back(vt::kVideoEncoderMalfunctionErr);
  EXPECT_EQ(EncodeOne(*encoder), -2);
  EXPECT_EQ(EncodeOne(*encoder), 0);
  const auto calls = platform_->encode_calls();
  // The refused call is recorded as well: three normal frames, the refused one at index 3 and the
  // next frame at index 4.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(calls[3].force_key_frame);
  EXPECT_TRUE(calls[4].force_key_frame);
  // The refused session was replaced at the same size, with standard rate control.
  const auto sessions = platform_->compression_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].invalidated);
  EXPECT_TRUE(sessions[0].requirements.enable_low_latency_rate_control);
  EXPECT_FALSE(sessions[1].requirements.enable_low_latency_rate_control);
  // The frame after the refusal went to the replacement session, index 1, not to the invalidated
  // one.
  EXPECT_EQ(calls[4].session, 1u);
}

// Limits how often a session is rebuilt, so an encoder that keeps failing does not cause a new
// session for every frame. The first recovery happens at once; the second has to wait until a full
// second after it.
TEST_F(VideoToolboxEncoderTest, RecoveriesAreAtLeastOneSecondApart) {
  auto encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  // Consumed in order by the calls that reach the platform: refused, accepted on the new session,
  // refused again. The fourth Encode returns -1 without a new session.
  platform_->encode_statuses = {vt::kVideoEncoderMalfunctionErr, vt::kNoErr, vt::kVideoEncoderMalfunctionErr};
  EXPECT_EQ(EncodeOne(*encoder), -2);
  EXPECT_EQ(EncodeOne(*encoder), 0);   // recovered
  EXPECT_EQ(EncodeOne(*encoder), -2);  // fails again
  EXPECT_EQ(EncodeOne(*encoder), -1);  // too soon to recover
  EXPECT_EQ(platform_->compression_sessions().size(), 2u);
  // Exactly 1000 ms after the first recovery is enough; the limit is inclusive.
  AdvanceMs(1000);
  EXPECT_EQ(EncodeOne(*encoder), 0);
  EXPECT_EQ(platform_->compression_sessions().size(), 3u);
}

// Frames that do not fit their description are turned away with -1 before the platform sees them,
// as the empty call record at the end proves. The log message is checked because all rows return
// the same -1.
TEST_F(VideoToolboxEncoderTest, InvalidInputTable) {
  struct Row {
    const char* name;
    std::function<RawFrame()> make;
    const char* message;
  };
  // Builds a frame whose stated size may differ from the pixel buffer it carries. The format
  // number is set by hand so that a packed buffer is still presented as a native one and reaches
  // the encoder's own check.
  auto native = [](PixelFormat format, int32_t w, int32_t h, uint32_t frame_w, uint32_t frame_h) {
    NativePixelBuffer* buffer = NativePixelBuffer::Create(format, w, h);
    SorvaneNativeVideoFrame descriptor = MakeNativeVideoFrame(buffer);
    descriptor.format = kSorvaneNativeFormatPixelBuffer;
    RawFrame frame(&descriptor);
    // Drops the creator's reference; the frame holds its own, which keeps the buffer alive after
    // the return.
    buffer->Release();
    frame.width = frame_w;
    frame.height = frame_h;
    return frame;
  };
  const Row rows[] = {
      {"short buffer",
       [] {
         // Only the luma plane: 640 x 360 = 230,400 bytes, where NV12 needs half as much again,
         // 345,600.
         std::vector<uint8_t> bytes(640 * 360);
         return RawFrame(bytes.data(), bytes.size(), 640, 360);
       },
       "Invalid NV12 frame for VideoToolbox: 640x360"},
      {"native buffer of another size", [&] { return native(PixelFormat::k420VideoRange, 320, 180, 640, 360); },
       "Invalid native CVPixelBuffer for VideoToolbox: 320x180"},
      {"packed native buffer", [&] { return native(PixelFormat::kBgra, 640, 360, 640, 360); },
       "Invalid native CVPixelBuffer for VideoToolbox: 640x360, format=1111970369"},
  };
  auto encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    RawFrame frame = row.make();
    EXPECT_EQ(encoder->Encode(frame, [](const EncodedFrame&) { return 0; }), -1);
    EXPECT_TRUE(log.WaitFor(row.message));
  }
  LogCapture log;
  // The buffer is made for 1922 pixels and then declared as 1921, so it is more than long enough
  // and the odd width alone causes the refusal. NV12 halves both sides for chroma, so they must be
  // even.
  RawFrame odd = MakeScreenFrame(1922, 1080, 0, 0);
  odd.width = 1921;
  EXPECT_EQ(encoder->Encode(odd, [](const EncodedFrame&) { return 0; }), -1);
  EXPECT_TRUE(log.WaitFor("Invalid NV12 frame for VideoToolbox: 1921x1080"));
  EXPECT_TRUE(platform_->encode_calls().empty());
}

// A native buffer goes through as it is, and scaling replaces the frame's content in place while
// keeping it native. An odd target width is refused, as 4:2:0 chroma needs even sides.
TEST_F(VideoToolboxEncoderTest, NativeBufferIsHandedOverWithoutCopy) {
  auto encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  NativePixelBuffer* buffer = NativePixelBuffer::Create(PixelFormat::k420FullRange, 640, 360);
  SorvaneNativeVideoFrame descriptor = MakeNativeVideoFrame(buffer);
  RawFrame frame(&descriptor);
  buffer->Release();
  EXPECT_TRUE(encoder->SupportsNativeFormat(kSorvaneNativeFormatPixelBuffer));
  EXPECT_EQ(encoder->Encode(frame, [](const EncodedFrame&) { return 0; }), 0);
  ASSERT_EQ(platform_->encode_calls().size(), 1u);
  // Scaling keeps the native form at the new size.
  ASSERT_TRUE(encoder->ScaleNativeFrame(frame, 320, 180));
  EXPECT_TRUE(frame.native_valid);
  EXPECT_EQ(frame.width, 320u);
  EXPECT_FALSE(encoder->ScaleNativeFrame(frame, 321, 180));
}

// The application's capture buffers carry the native format number of the
// layer's own: they are read once through their own copy function, never
// adopted as ours, and scaling them is left to the caller.
TEST_F(VideoToolboxEncoderTest, ForeignNativeBuffersAreCopiedNotAdopted) {
  struct Row {
    const char* name;
    bool copy_fails;
    int result;
    const char* message;  // null: none expected
  };
  const Row rows[] = {
      {"copied", false, 0, nullptr},
      {"copy refused", true, -1, "Invalid NV12 frame for VideoToolbox: 640x360"},
  };
  auto encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    // The encoder and platform are shared by both rows, so the number of calls is compared with
    // the count before the row.
    const size_t calls = platform_->encode_calls().size();
    vt::ForeignPixelBuffer foreign(MakeScreenPicture(640, 360, 0));
    foreign.copy_fails = row.copy_fails;
    const SorvaneNativeVideoFrame descriptor = foreign.Describe(640, 360);
    {
      RawFrame frame(&descriptor);
      ASSERT_TRUE(frame.native_valid);
      EXPECT_EQ(encoder->Encode(frame, [](const EncodedFrame&) { return 0; }), row.result);
      // One copy is asked for in either row; a refused copy is not tried a second time.
      EXPECT_EQ(foreign.copies, 1);
      const auto encoded = platform_->encode_calls();
      ASSERT_EQ(encoded.size(), calls + (row.result == 0 ? 1 : 0));
      if (row.result == 0) {
        EXPECT_EQ(encoded.back().width, 640);
        EXPECT_EQ(encoded.back().height, 360);
      }
      // The refusal must leave the frame as it was, native and at 640x360, so the caller can still
      // scale it another way.
      EXPECT_FALSE(encoder->ScaleNativeFrame(frame, 320, 180));
      EXPECT_TRUE(frame.native_valid);
      EXPECT_EQ(frame.width, 640u);
      // The test object holds one reference and the frame the second. A third would mean the
      // encoder had kept the foreign buffer after copying it.
      EXPECT_EQ(foreign.references, 2) << "the frame's reference alone";
    }
    // The frame has gone out of scope here, so its reference must have been returned.
    EXPECT_EQ(foreign.references, 1);
    if (row.message != nullptr) { EXPECT_TRUE(log.WaitFor(row.message)); }
    // Pending log lines must be written before the count, or a message still on its way would pass
    // as absent.
    log.Sync();
    EXPECT_EQ(log.Count("native NV12 path enabled"), 0);
  }
}

// A frame of bytes is copied into a pixel buffer of the encoder's: one the
// session let go of is filled again with the new picture instead of a new
// one made each frame, a few are kept while the session holds them, and
// those of an earlier size are let go of.
TEST_F(VideoToolboxEncoderTest, PixelBuffersTheSessionLetGoOfAreFilledAgain) {
  auto encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  // Sum of the luma bytes of the latest frame. A reused buffer that still held the previous
  // picture would give another sum at the platform.
  uint64_t expected_sum = 0;
  const auto encode = [&](int32_t width, int32_t height) {
    RawFrame frame = MakeScreenFrame(width, height, frames_, frames_ * 16667);
    ++frames_;
    expected_sum = 0;
    // In NV12 the first width x height bytes are the luma plane, so the chroma that follows is
    // left out.
    for (uint64_t i = 0; i < uint64_t(width) * uint64_t(height); ++i) expected_sum += frame.buffer.data()[i];
    return encoder->Encode(frame, [](const EncodedFrame&) { return 0; });
  };
  struct Step {
    const char* name;
    int32_t width, height;
    bool hold;
    int created;  // pixel buffers made so far
  };
  // The created column is cumulative and shows that three buffers are kept. With all of them held,
  // the fourth frame makes buffer 4, which is not kept; after the release three held frames reuse
  // the kept ones, and the next has to make buffer 5. The size change makes buffer 6, which then
  // serves the second small frame.
  const Step steps[] = {
      {"first frame", 640, 360, false, 1},
      {"the buffer again", 640, 360, false, 1},
      {"and again", 640, 360, false, 1},
      {"held by the session", 640, 360, true, 1},
      {"a second while the first is held", 640, 360, true, 2},
      {"a third", 640, 360, true, 3},
      {"a fourth, not kept", 640, 360, true, 4},
      {"the session let go: a kept one again", 640, 360, false, 4},
      {"held again", 640, 360, true, 4},
      {"the second kept one", 640, 360, true, 4},
      {"the third kept one", 640, 360, true, 4},
      {"the fourth is made anew", 640, 360, true, 5},
      {"a new size", 320, 180, false, 6},
      {"the new size again", 320, 180, false, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Release comes before the encode because the encoder looks for a free buffer while it
    // encodes.
    if (!step.hold) platform_->ReleaseHeldImages();
    platform_->hold_images = step.hold;
    ASSERT_EQ(encode(step.width, step.height), 0);
    EXPECT_EQ(platform_->pixel_buffers_created(), step.created);
    const auto calls = platform_->encode_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().width, step.width);
    EXPECT_EQ(calls.back().luma_sum, expected_sum) << "the session sees this frame's picture";
  }
}

// One frame encoded, then its output as the row builds it.
struct AssemblyRow {
  const char* name;
  // Built on demand, so each row can damage its own copy of a sample without affecting the others.
  std::function<vt::SampleBuffer()> sample;
  std::optional<std::vector<uint8_t>> expected;  // nothing: the frame is dropped
  // Expected log text of a dropped frame; null for rows that deliver output.
  const char* message;
};

std::vector<uint8_t> Bytes(size_t count, uint8_t value) { return std::vector<uint8_t>(count, value); }

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Checks the rewrite from length-prefixed NAL units to Annex-B: each length field, whatever its
// width, becomes a four-byte start code, and key frames get the parameter sets in front. A sample
// that cannot be read to its end is dropped whole, with no partial output. The same encoder serves
// all rows, so each following row also shows that a dropped sample does not make the next Encode
// fail.
TEST_F(VideoToolboxEncoderTest, BitstreamAssemblyTable) {
  const std::vector<uint8_t> start = {0, 0, 0, 1};
  const std::vector<uint8_t> sps = Concat({{0x67}, Bytes(9, 0x42)});
  const std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
  const std::vector<uint8_t> slice = Concat({{0x65}, Bytes(999, 0x88)});
  const std::vector<uint8_t> delta = Concat({{0x41}, Bytes(20, 0x99)});
  const AssemblyRow rows[] = {
      {"key frame of 1026 bytes", [&] { return vt::MakeEncodedSample({sps, pps}, {slice}, 4, true, 5); },
       Concat({start, sps, start, pps, start, slice}), nullptr},
      {"delta frame carries no sets", [&] { return vt::MakeEncodedSample({sps, pps}, {delta}, 4, false, 5); },
       Concat({start, delta}), nullptr},
      {"two-byte length fields", [&] { return vt::MakeEncodedSample({sps, pps}, {delta, delta}, 2, false, 5); },
       Concat({start, delta, start, delta}), nullptr},
      {"one-byte length fields", [&] { return vt::MakeEncodedSample({sps, pps}, {delta}, 1, false, 5); },
       Concat({start, delta}), nullptr},
      {"missing not-sync key means key frame",
       [&] {
         auto sample = vt::MakeEncodedSample({sps, pps}, {delta}, 4, true, 5);
         // Leaves the attachment in place but without the key, which must be read as a sync
         // sample: the output carries the parameter sets.
         sample.attachments[0].has_not_sync = false;
         return sample;
       },
       Concat({start, sps, start, pps, start, delta}), nullptr},
      {"three-byte length field", [&] { return vt::MakeEncodedSample({sps, pps}, {delta}, 3, false, 5); },
       std::nullopt, "Invalid VideoToolbox NAL length field: status=0, bytes=3"},
      {"zero NAL length",
       [&] {
         auto sample = vt::MakeEncodedSample({sps, pps}, {delta}, 4, false, 5);
         // Appends a complete length field with the value 0 after a valid unit, so the first unit
         // alone must not be delivered.
         sample.data->insert(sample.data->end(), {0, 0, 0, 0});
         return sample;
       },
       std::nullopt, "Invalid VideoToolbox NAL length: 0"},
      {"length past the end",
       [&] {
         // The unit has 21 bytes, so the sample is 4 + 21 = 25 bytes. Lengths are big-endian, so
         // changing the byte at index 3 turns 21 into 200, far past the end.
         auto sample = vt::MakeEncodedSample({sps, pps}, {delta}, 4, false, 5);
         (*sample.data)[3] = 200;
         return sample;
       },
       std::nullopt, "Invalid VideoToolbox NAL length: 200"},
      {"truncated length field",
       [&] {
         auto sample = vt::MakeEncodedSample({sps, pps}, {delta}, 4, false, 5);
         // Two bytes left over where a length field needs four.
         sample.data->insert(sample.data->end(), {0, 0});
         return sample;
       },
       std::nullopt, "Failed to read VideoToolbox NAL length"},
      {"no format description",
       [&] {
         auto sample = vt::MakeEncodedSample({sps, pps}, {delta}, 4, false, 5);
         sample.format = nullptr;
         return sample;
       },
       std::nullopt, "VideoToolbox sample has no format description"},
      {"no attachments",
       [&] {
         auto sample = vt::MakeEncodedSample({sps, pps}, {delta}, 4, false, 5);
         sample.attachments.clear();
         sample.sample_count = 0;
         return sample;
       },
       std::nullopt, "VideoToolbox sample has no attachments"},
      {"no data",
       [&] {
         auto sample = vt::MakeEncodedSample({sps, pps}, {}, 4, false, 5);
         return sample;
       },
       std::nullopt, "VideoToolbox sample has no encoded data"},
      {"empty parameter set on a key frame", [&] { return vt::MakeEncodedSample({sps, {}}, {slice}, 4, true, 5); },
       std::nullopt, "Failed to get VideoToolbox parameter set 1"},
  };
  auto encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  for (const AssemblyRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    delivered_.clear();
    ASSERT_EQ(EncodeOne(*encoder), 0);
    vt::SampleBuffer sample = row.sample();
    // The index of the last encode call is the token of the frame just submitted; tokens of
    // earlier rows are already answered.
    platform_->DeliverEncoded(platform_->encode_calls().size() - 1, vt::kNoErr, &sample);
    if (row.expected) {
      ASSERT_EQ(delivered_.size(), 1u);
      EXPECT_EQ(delivered_[0], *row.expected);
      // The time comes from the sample, whose last argument is 5, and not from the timestamp
      // EncodeOne put on the input.
      EXPECT_EQ(last_.capture_time_us, 5);
      EXPECT_EQ(last_.encoded_width, 640);
      // Sized as every encoder's frames: the transport's budget reads these.
      EXPECT_EQ(last_.width, last_.encoded_width);
      EXPECT_EQ(last_.height, last_.encoded_height);
      EXPECT_FALSE(last_.qp_valid);
    } else {
      EXPECT_TRUE(delivered_.empty());
      EXPECT_TRUE(log.WaitFor(row.message));
    }
  }
  // The first row is the 1,026-byte key frame.
  ASSERT_EQ(rows[0].expected->size(), 1026u);
}

// Tokens 0, 1 and 2 are the three frames in submission order. Each is answered a different way:
// dropped by the platform, as a key frame, and as a delta frame.
TEST_F(VideoToolboxEncoderTest, KeyFrameTypeAndDroppedFrames) {
  auto encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  ASSERT_EQ(EncodeOne(*encoder), 0);
  ASSERT_EQ(EncodeOne(*encoder), 0);
  ASSERT_EQ(EncodeOne(*encoder), 0);
  // A frame the platform dropped makes no output and no failure.
  platform_->DeliverEncoded(0, vt::kNoErr, nullptr, vt::kEncodeInfoFrameDropped);
  EXPECT_TRUE(delivered_.empty());
  auto key = vt::MakeEncodedSample({{0x67, 1}, {0x68, 2}}, {{0x65, 3}}, 4, true, 7);
  platform_->DeliverEncoded(1, vt::kNoErr, &key);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(last_.frame_type, kKeyFrameType);
  auto delta = vt::MakeEncodedSample({{0x67, 1}, {0x68, 2}}, {{0x41, 3}}, 4, false, 8);
  platform_->DeliverEncoded(2, vt::kNoErr, &delta);
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(last_.frame_type, kDeltaFrameType);
  // An answered token is not answered twice.
  platform_->DeliverEncoded(2, vt::kNoErr, &delta);
  EXPECT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(platform_->compression_sessions().size(), 1u);
}

// Old sessions can still produce output after a size change, and a decoder already fed from the
// new one could not use it. Token 0 belongs to the 640x360 session and is ignored; token 1 belongs
// to the current session and arrives.
TEST_F(VideoToolboxEncoderTest, OutputOfAResetSessionIsNeverDelivered) {
  auto encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  ASSERT_EQ(EncodeOne(*encoder), 0);
  ASSERT_EQ(EncodeOne(*encoder, 320, 180), 0);  // a new session at the new size
  ASSERT_EQ(platform_->compression_sessions().size(), 2u);
  auto late = vt::MakeEncodedSample({{0x67, 1}, {0x68, 2}}, {{0x65, 3}}, 4, true, 1);
  platform_->DeliverEncoded(0, vt::kNoErr, &late);
  EXPECT_TRUE(delivered_.empty());
  auto current = vt::MakeEncodedSample({{0x67, 1}, {0x68, 2}}, {{0x65, 3}}, 4, true, 2);
  platform_->DeliverEncoded(1, vt::kNoErr, &current);
  EXPECT_EQ(delivered_.size(), 1u);
}

// An error reported through the output path does not fail a call; it marks the session, and the
// next Encode replaces it and still returns 0. Only errors of the current session count, so the
// late failure of token 0 leaves the session count at 2.
TEST_F(VideoToolboxEncoderTest, AsynchronousErrorsOfOldGenerationsAreIgnoredAndCurrentOnesLoggedOnce) {
  auto encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  ASSERT_EQ(EncodeOne(*encoder), 0);
  ASSERT_EQ(EncodeOne(*encoder, 320, 180), 0);
  ASSERT_EQ(EncodeOne(*encoder, 320, 180), 0);
  LogCapture log;
  platform_->DeliverEncoded(0, vt::kVideoEncoderMalfunctionErr, nullptr);  // old session
  ASSERT_EQ(EncodeOne(*encoder, 320, 180), 0);
  EXPECT_EQ(platform_->compression_sessions().size(), 2u);
  platform_->DeliverEncoded(1, vt::kVideoEncoderMalfunctionErr, nullptr);
  // Two frames of the same session fail, but only the first failure is logged; otherwise each
  // frame still in flight would add a line.
  platform_->DeliverEncoded(2, vt::kVideoEncoderMalfunctionErr, nullptr);
  ASSERT_TRUE(log.WaitFor("VideoToolbox encoder session failed: status=-12912"));
  log.Sync();
  EXPECT_EQ(log.Count("VideoToolbox encoder session failed"), 1);
  // The failed session is replaced on the next encode.
  ASSERT_EQ(EncodeOne(*encoder, 320, 180), 0);
  EXPECT_EQ(platform_->compression_sessions().size(), 3u);
}

// std::get throws if the property was written with another type, so a wrong value type fails the
// test as well.
vt::ProfileLevel ProfileOf(const vt::PropertyValue& value) { return std::get<vt::ProfileLevel>(value); }

// Checks which properties a new session gets for each codec, rate control mode and frame rate. The
// H.264 profile depends on both others: the fixed 5.2 level is used only in standard mode at 60
// fps, while 120 fps and low latency leave the level to the platform.
TEST_F(VideoToolboxEncoderTest, SessionPropertiesTable) {
  struct Row {
    const char* name;
    VideoCodecType codec;
    bool low_latency_available;
    int32_t frame_rate;
    vt::ProfileLevel profile;
  };
  const Row rows[] = {
      {"H.264 low latency", kVideoCodecH264, true, 60, vt::ProfileLevel::kH264HighAutoLevel},
      {"H.264 standard 60 fps", kVideoCodecH264, false, 60, vt::ProfileLevel::kH264High52},
      {"H.264 standard 120 fps", kVideoCodecH264, false, 120, vt::ProfileLevel::kH264HighAutoLevel},
      {"H.265", kVideoCodecH265, true, 60, vt::ProfileLevel::kHevcMainAutoLevel},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
    if (!row.low_latency_available) {
      platform_->create_compression = [](int32_t, int32_t, const vt::EncoderRequirements& requirements) {
        // Refuses only the low-latency request, so Init succeeds through its standard rate control
        // attempt.
        return requirements.enable_low_latency_rate_control ? vt::kCouldNotFindVideoEncoderErr : vt::kNoErr;
      };
    }
    auto encoder = MakeEncoder(row.codec);
    EncoderConfig config = Config();
    config.frame_rate = row.frame_rate;
    ASSERT_EQ(encoder->Init(config), 0);
    const auto sessions = platform_->compression_sessions();
    // A refused creation leaves no session in the record, so the one here is the session in use,
    // at index 0.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].codec, row.codec == kVideoCodecH265 ? vt::kCodecHevc : vt::kCodecH264);
    EXPECT_EQ(sessions[0].requirements.require_hardware, row.codec == kVideoCodecH265);
    const auto profiles = platform_->PropertyValues(0, CompressionProperty::kProfileLevel);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(ProfileOf(profiles[0]), row.profile);
    EXPECT_EQ(platform_->PropertyValues(0, CompressionProperty::kAllowOpenGop).size(),
              row.codec == kVideoCodecH265 ? 1u : 0u);
    // Constant bit rate without low latency; an average with a hard limit with it.
    EXPECT_EQ(platform_->PropertyValues(0, CompressionProperty::kConstantBitRate).size(),
              row.low_latency_available ? 0u : 1u);
    EXPECT_EQ(platform_->PropertyValues(0, CompressionProperty::kDataRateLimits).size(),
              row.low_latency_available ? 1u : 0u);
    EXPECT_EQ(platform_->PropertyValues(0, CompressionProperty::kSpatialAdaptiveQpLevel).size(), 1u);
    EXPECT_EQ(encoder->EncoderName(), row.codec == kVideoCodecH265 ? "VideoToolbox (H.265)" : "VideoToolbox (H.264)");
  }
}

// Two separate fallbacks that must not be mixed up: a refused profile gives up low latency, while
// a failed prepare keeps it and gives up only the adaptive QP setting.
TEST_F(VideoToolboxEncoderTest, RefusedProfileOrPrepareFallsBack) {
  // A refused profile in low latency retries with standard rate control.
  platform_->set_property = [](CompressionProperty key, const vt::PropertyValue&,
                               const vt::EncoderRequirements& requirements) {
    return key == CompressionProperty::kProfileLevel && requirements.enable_low_latency_rate_control
               ? vt::kPropertyNotSupportedErr
               : vt::kNoErr;
  };
  auto encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  auto sessions = platform_->compression_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_FALSE(sessions[1].requirements.enable_low_latency_rate_control);
  EXPECT_TRUE(sessions[1].prepared);

  // A prepare that fails with adaptive QP off is tried once more with it on.
  platform_ = std::make_shared<ScriptedVideoCodecPlatform>();
  int prepares = 0;
  platform_->prepare = [&prepares](int32_t, int32_t, const vt::EncoderRequirements&) {
    // Only the first prepare fails, so a second failure cannot hide which fallback was taken.
    return ++prepares == 1 ? vt::kVideoEncoderMalfunctionErr : vt::kNoErr;
  };
  encoder = MakeEncoder();
  ASSERT_EQ(encoder->Init(Config()), 0);
  sessions = platform_->compression_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[1].requirements.enable_low_latency_rate_control);
  // The retry does not write the property at all, which leaves the platform's own default in
  // force.
  EXPECT_EQ(platform_->PropertyValues(1, CompressionProperty::kSpatialAdaptiveQpLevel).size(), 0u);
}

// Setters act on a live session, so before Init they return -1 and the updater is an empty
// function. Refused values must leave the session's properties untouched, which is why the number
// of writes is compared along with the result.
TEST_F(VideoToolboxEncoderTest, RateClampsAndSetters) {
  auto encoder = MakeEncoder();
  EXPECT_EQ(encoder->SetTargetBitrate(1000000), -1);  // no session yet
  EXPECT_EQ(encoder->SetFrameRate(30), -1);
  EXPECT_FALSE(encoder->MakeFrameRateUpdater(30));
  ASSERT_EQ(encoder->Init(Config()), 0);
  LogCapture log;
  EXPECT_EQ(encoder->SetTargetBitrate(40000000), 0);
  EXPECT_TRUE(log.WaitFor("VideoToolbox target bitrate clamped: requested=40000000 max=30000000"));
  auto averages = platform_->PropertyValues(0, CompressionProperty::kAverageBitRate);
  // One write from Init and one from the call above.
  ASSERT_EQ(averages.size(), 2u);
  EXPECT_EQ(std::get<int32_t>(averages[1]), 30000000);
  auto limits = platform_->PropertyValues(0, CompressionProperty::kDataRateLimits);
  // The hard limit is one and a half times the average, in bytes over one second: 30,000,000 / 8 =
  // 3,750,000, times 1.5 = 5,625,000.
  EXPECT_EQ(std::get<std::vector<int32_t>>(limits[1]), (std::vector<int32_t>{5625000, 1}));
  EXPECT_EQ(encoder->SetTargetBitrate(0), -1);
  EXPECT_EQ(platform_->PropertyValues(0, CompressionProperty::kAverageBitRate).size(), 2u);
  // The smallest useful rate: 8 bits are 1 byte, and 1.5 is cut to 1, so the limit does not become
  // 0.
  EXPECT_EQ(encoder->SetTargetBitrate(8), 0);
  limits = platform_->PropertyValues(0, CompressionProperty::kDataRateLimits);
  EXPECT_EQ(std::get<std::vector<int32_t>>(limits.back()), (std::vector<int32_t>{1, 1}));

  const size_t rates = platform_->PropertyValues(0, CompressionProperty::kExpectedFrameRate).size();
  EXPECT_EQ(encoder->SetFrameRate(161), -1);
  EXPECT_EQ(encoder->SetFrameRate(0), -1);
  // Accepted, but nothing is written, as the rate does not change; the 30 that follows is a change
  // and adds one write.
  EXPECT_EQ(encoder->SetFrameRate(60), 0);
  EXPECT_EQ(platform_->PropertyValues(0, CompressionProperty::kExpectedFrameRate).size(), rates);
  EXPECT_EQ(encoder->SetFrameRate(30), 0);
  EXPECT_EQ(platform_->PropertyValues(0, CompressionProperty::kExpectedFrameRate).size(), rates + 1);
  // The in-place updater: refused outside the limits, applied only when called.
  EXPECT_FALSE(encoder->MakeFrameRateUpdater(161));
  const auto update = encoder->MakeFrameRateUpdater(24);
  ASSERT_TRUE(update);
  EXPECT_EQ(platform_->PropertyValues(0, CompressionProperty::kExpectedFrameRate).size(), rates + 1);
  EXPECT_EQ(update(), 0);
  const auto expected = platform_->PropertyValues(0, CompressionProperty::kExpectedFrameRate);
  ASSERT_EQ(expected.size(), rates + 2);
  EXPECT_EQ(std::get<int32_t>(expected.back()), 24);

  // Speed priority: the configured value is the default; a change is applied.
  EXPECT_TRUE(encoder->SupportsEncodingSpeedPriority());
  EXPECT_EQ(encoder->SetPrioritizeEncodingSpeedOverQuality(false), 0);
  EXPECT_EQ(encoder->SetPrioritizeEncodingSpeedOverQuality(true), 0);
  // The total includes what Init wrote, so the two calls together with Init make exactly two
  // writes.
  EXPECT_EQ(platform_->PropertyValues(0, CompressionProperty::kPrioritizeEncodingSpeedOverQuality).size(), 2u);
}

// With low latency refused and constant bit rate not supported, Init must still succeed. It then
// uses the average with a hard limit that low latency uses.
TEST_F(VideoToolboxEncoderTest, ConstantBitRateRefusedFallsBackToAConstrainedAverage) {
  platform_->create_compression = [](int32_t, int32_t, const vt::EncoderRequirements& requirements) {
    return requirements.enable_low_latency_rate_control ? vt::kCouldNotFindVideoEncoderErr : vt::kNoErr;
  };
  platform_->set_property = [](CompressionProperty key, const vt::PropertyValue&, const vt::EncoderRequirements&) {
    return key == CompressionProperty::kConstantBitRate ? vt::kPropertyNotSupportedErr : vt::kNoErr;
  };
  auto encoder = MakeEncoder();
  EncoderConfig config = Config();
  config.start_bitrate = 1600000;
  ASSERT_EQ(encoder->Init(config), 0);
  const auto limits = platform_->PropertyValues(0, CompressionProperty::kDataRateLimits);
  ASSERT_EQ(limits.size(), 1u);
  // 1,600,000 / 8 = 200,000 bytes, times 1.5 = 300,000 bytes in one second.
  EXPECT_EQ(std::get<std::vector<int32_t>>(limits[0]), (std::vector<int32_t>{300000, 1}));
}

// The platform is asked on each call and the answer is not remembered, so a change on the same
// platform shows at once.
TEST_F(VideoToolboxEncoderTest, HevcEncoderAvailabilityFollowsThePlatform) {
  EXPECT_FALSE(IsHevcHardwareEncoderAvailable(*platform_));
  platform_->hevc_encoder = true;
  EXPECT_TRUE(IsHevcHardwareEncoderAvailable(*platform_));
}

}  // namespace
}  // namespace sorvane
