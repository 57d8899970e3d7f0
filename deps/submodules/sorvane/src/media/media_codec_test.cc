#include "media/media_codec.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"

namespace sorvane {
namespace {

class DefaultCodec : public MediaCodec {};

class SmallMaxCodec : public MediaCodec {
 public:
  uint64_t MaxResolution() const override { return PackResolution(1280, 1); }
};

TEST(MediaCodecTest, DefaultsReportSuccessOrRefusal) {
  LogCapture log;
  DefaultCodec codec;
  RawFrame frame;
  EXPECT_EQ(codec.Init(), 0);
  EXPECT_EQ(codec.Init(EncoderConfig{}), 0);
  EXPECT_EQ(codec.Encode(frame, nullptr), 0);
  EXPECT_EQ(codec.Decode(std::unique_ptr<ReceivedFrame>(), nullptr), 0);
  EXPECT_TRUE(log.WaitFor("Not implemented"));
  EXPECT_EQ(codec.RequestKeyFrame(), 0);
  EXPECT_EQ(codec.SetTargetBitrate(1000), 0);
  EXPECT_EQ(codec.SetFrameRate(30), -1);
  EXPECT_FALSE(codec.MakeFrameRateUpdater(30)) << "no in-place frame-rate change by default";
  EXPECT_EQ(codec.SetInputFrameRate(30), -1);
  EXPECT_EQ(codec.SetPrioritizeEncodingSpeedOverQuality(true), -1);
  EXPECT_FALSE(codec.WantsInputFrameRate());
  EXPECT_FALSE(codec.SupportsNativeFormat(3));
  EXPECT_EQ(codec.OnDecodeBacklog(), &codec);
  EXPECT_EQ(codec.EncoderName(), "");
  int32_t width = 11;
  int32_t height = 12;
  EXPECT_EQ(codec.GetEncodeResolution(&width, &height), 0);
  EXPECT_EQ(width, 11) << "the default writes nothing";
  EXPECT_EQ(height, 12);
}

TEST(MediaCodecTest, EncoderConfigDefaults) {
  const EncoderConfig config;
  EXPECT_TRUE(config.realtime_screen_tuning);
  EXPECT_FALSE(config.opus_inband_fec);
  EXPECT_EQ(config.width, 1920);
  EXPECT_EQ(config.height, 1080);
  EXPECT_EQ(config.target_bitrate, 1000000);
  EXPECT_EQ(config.start_bitrate, 2500000);
  EXPECT_EQ(config.max_bitrate, 30000000);
  EXPECT_EQ(config.frame_rate, 60);
  EXPECT_EQ(config.key_frame_interval, 3000);
  EXPECT_EQ(config.max_payload_size, 1150);
  EXPECT_EQ(config.content_type, kContentTypeScreen);
  EXPECT_EQ(config.degradation_preference, kDegradationMaintainResolution);
}

TEST(MediaCodecTest, AlignResolutionTable) {
  struct Row {
    int32_t width, height;
    uint64_t expected;
  };
  DefaultCodec codec;
  const Row rows[] = {
      {3840, 2160, PackResolution(3840, 2160)},
      {5120, 2880, PackResolution(3840, 2160)},
      {1921, 1081, PackResolution(1920, 1080)},
      {1, 1080, 0},
      {2, 2, PackResolution(2, 2)},
      {3, 3, PackResolution(2, 2)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(codec.AlignResolution(row.width, row.height), row.expected) << row.width << "x" << row.height;
  }
  RawFrame frame;
  EXPECT_EQ(codec.AlignResolutionForFrame(frame, 5120, 2880), PackResolution(3840, 2160));
  SmallMaxCodec small;
  EXPECT_EQ(small.AlignResolution(640, 360), 0u) << "a maximum below 2 gives 0";
}

// A native frame of format 5 that counts its references.
struct FakeNative {
  int references = 1;
  int scale_calls = 0;
  bool wrong_size = false;
  SorvaneNativeVideoFrame descriptor{};
  FakeNative* scaled = nullptr;
};

void Retain(void* user) { ++static_cast<FakeNative*>(user)->references; }
void Release(void* user) { --static_cast<FakeNative*>(user)->references; }

SorvaneNativeVideoFrame* Scale(void* user, uint32_t width, uint32_t height);
int32_t NoCopy(void*, uint8_t*, size_t) { return -1; }

SorvaneNativeVideoFrame Describe(FakeNative* native, uint32_t width, uint32_t height) {
  static const uint8_t plane = 0;
  SorvaneNativeVideoFrame d{};
  d.struct_size = sizeof d;
  d.format = kSorvaneNativeFormatScalableFrame;
  d.width = static_cast<int32_t>(width);
  d.height = static_cast<int32_t>(height);
  d.plane0 = &plane;
  d.plane1 = &plane;
  d.stride0 = width;
  d.stride1 = width;
  d.scale = &Scale;
  d.handle = native;
  d.retain = &Retain;
  d.release = &Release;
  d.copy_planes = &NoCopy;
  return d;
}

SorvaneNativeVideoFrame* Scale(void* user, uint32_t width, uint32_t height) {
  auto* native = static_cast<FakeNative*>(user);
  ++native->scale_calls;
  if (native->scaled == nullptr) return nullptr;
  native->scaled->references = 1;
  native->scaled->descriptor = Describe(native->scaled, native->wrong_size ? width + 2 : width, height);
  return &native->scaled->descriptor;
}

TEST(MediaCodecTest, ScaleNativeFrameSwapsInTheScaledFrame) {
  FakeNative source;
  FakeNative scaled;
  source.scaled = &scaled;
  source.descriptor = Describe(&source, 1920, 1080);
  DefaultCodec codec;
  {
    RawFrame frame(&source.descriptor);
    frame.capture_time_us = 4242;
    ASSERT_TRUE(frame.native_valid);
    EXPECT_EQ(source.references, 2);
    EXPECT_EQ(frame.size, 1920u * 1080 * 3 / 2);
    ASSERT_TRUE(codec.ScaleNativeFrame(frame, 1280, 720));
    EXPECT_EQ(frame.width, 1280u);
    EXPECT_EQ(frame.height, 720u);
    EXPECT_EQ(frame.capture_time_us, 4242);
    EXPECT_EQ(source.references, 1) << "the replaced frame is released";
    EXPECT_EQ(scaled.references, 1) << "the callback's reference went back, the frame keeps its own";
  }
  EXPECT_EQ(scaled.references, 0);

  source.wrong_size = true;
  RawFrame frame(&source.descriptor);
  EXPECT_FALSE(codec.ScaleNativeFrame(frame, 1280, 720));
  EXPECT_EQ(frame.width, 1920u) << "unchanged";
  EXPECT_EQ(scaled.references, 0) << "the wrong-sized frame is released";
  source.scaled = nullptr;
  EXPECT_FALSE(codec.ScaleNativeFrame(frame, 1280, 720));
  RawFrame plain;
  EXPECT_FALSE(codec.ScaleNativeFrame(plain, 1280, 720));
}

TEST(MediaCodecTest, InvalidNativeDescriptorsAreRefused) {
  FakeNative native;
  struct Row {
    const char* name;
    void (*change)(SorvaneNativeVideoFrame&);
  };
  const Row rows[] = {
      {"short record", [](SorvaneNativeVideoFrame& d) { d.struct_size = 79; }},
      {"odd width", [](SorvaneNativeVideoFrame& d) { d.width = 641; }},
      {"zero height", [](SorvaneNativeVideoFrame& d) { d.height = 0; }},
      {"no release", [](SorvaneNativeVideoFrame& d) { d.release = nullptr; }},
      {"no handle", [](SorvaneNativeVideoFrame& d) { d.handle = nullptr; }},
      {"no copy function", [](SorvaneNativeVideoFrame& d) { d.copy_planes = nullptr; }},
      {"unknown format", [](SorvaneNativeVideoFrame& d) { d.format = 9; }},
      {"scalable without its chroma plane", [](SorvaneNativeVideoFrame& d) { d.plane1 = nullptr; }},
      {"pixel buffer without its buffer", [](SorvaneNativeVideoFrame& d) {
         d.format = 3;
         d.plane0 = nullptr;
       }},
  };
  for (const Row& row : rows) {
    SorvaneNativeVideoFrame d = Describe(&native, 640, 360);
    row.change(d);
    EXPECT_EQ(ValidateNativeVideoFrame(&d), nullptr) << row.name;
    RawFrame frame(&d);
    EXPECT_FALSE(frame.native_valid) << row.name;
    EXPECT_EQ(frame.size, 0u) << row.name;
  }
  EXPECT_EQ(native.references, 1) << "nothing retained";
  EXPECT_EQ(ValidateNativeVideoFrame(nullptr), nullptr);
}

TEST(MediaCodecTest, RawFrameMovesAndMaterialises) {
  FakeNative native;
  SorvaneNativeVideoFrame d = Describe(&native, 4, 2);
  d.copy_planes = [](void*, uint8_t* destination, size_t capacity) -> int32_t {
    for (size_t i = 0; i < capacity; ++i) destination[i] = static_cast<uint8_t>(i);
    return 0;
  };
  RawFrame frame(&d);
  RawFrame moved(std::move(frame));
  EXPECT_FALSE(frame.native_valid);
  EXPECT_EQ(native.references, 2);
  ASSERT_TRUE(moved.Materialize());
  EXPECT_EQ(native.references, 1) << "released once after the copy";
  ASSERT_EQ(moved.buffer.size(), 12u);
  EXPECT_EQ(moved.buffer.data()[11], 11);
  RawFrame assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.width, 4u);
  EXPECT_TRUE(assigned.Materialize()) << "a frame with bytes counts as materialised";
}

}  // namespace
}  // namespace sorvane
