// The hardware adapters over the software-backed platform: real pictures
// through real codecs, the factories' hardware provider, and teardown from
// the platform's own callback threads.

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>

#include "common/system_clock.h"
#include "media/nv12_color_signal.h"
#include "media/testing/signalled_h264.h"
#include "media/testing/synthetic_video.h"
#include "media/video/decode/dav1d/dav1d_av1_decoder.h"
#include "media/video/decode/openh264/openh264_decoder.h"
#include "media/video/decode/video_decoder_factory.h"
#include "media/video/decode/video_toolbox/video_toolbox_decoder.h"
#include "media/video/encode/avt/svt_av1_encoder.h"
#include "media/video/encode/video_encoder_factory.h"
#include "media/video/encode/video_toolbox/video_toolbox_encoder.h"
#include "media/video/hardware/software_video_codec_platform.h"
#include "media/video/hardware/testing/foreign_pixel_buffer.h"
#include "media/video/hardware/testing/scripted_video_codec_platform.h"
#include "media/video/hardware/video_toolbox_codecs.h"
#include "testing/wait_until.h"

namespace sorvane {
namespace {

using brennvale::testing::WaitUntil;
using namespace std::chrono_literals;

// One encoder output, copied out of the callback so that it can be examined on the test thread
// afterwards.
struct Encoded {
  std::vector<uint8_t> bytes;
  // Tells which source picture this was: the tests give picture i the time i * 33333.
  int64_t capture_time_us = 0;
  int32_t frame_type = 0;
};

// One decoded picture as packed bytes, copied in the decoder's callback.
struct Picture {
  std::vector<uint8_t> bytes;
  // The source picture's index and not a time, so a test can draw the same picture again and
  // compare.
  int64_t timestamp = 0;
};

// Outputs that arrive on the platform's threads.
template <typename T>
class Inbox {
 public:
  void Add(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Returns a copy taken under the lock, so a test can loop over it while callbacks may still be
  // adding.
  std::vector<T> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<T> items_;
};

class VideoToolboxRoundTripTest : public ::testing::Test {
 protected:
  static EncoderConfig Config(int32_t width, int32_t height) {
    EncoderConfig config;
    config.width = width;
    config.height = height;
    config.start_bitrate = 2000000;
    config.target_bitrate = 2000000;
    config.frame_rate = 30;
    return config;
  }
  // The callback holds the inbox by reference, so the inbox must exist until the last picture has
  // come in; the tests wait for the expected count first.
  static VideoDecodeCallback Collect(Inbox<Picture>& inbox) {
    return [&inbox](const DecodedFrame* frame) {
      inbox.Add({std::vector<uint8_t>(frame->buffer.data(), frame->buffer.data() + frame->size), frame->timestamp});
    };
  }
  // Wraps encoded bytes for a decoder. The timestamp comes back with the decoded picture, which is
  // how outputs are matched to their sources.
  static std::unique_ptr<ReceivedFrame> Received(const std::vector<uint8_t>& bytes, int64_t timestamp) {
    auto frame = std::make_unique<ReceivedFrame>(bytes.data(), bytes.size());
    frame->timestamp = timestamp;
    return frame;
  }
  // SVT-AV1 temporal units of the moving screen at 320 x 180; a key frame is
  // asked for before frame `key_at` (none when negative).
  std::vector<std::vector<uint8_t>> Av1Stream(int count, int key_at = -1) {
    SvtAv1Encoder encoder(clock_);
    EXPECT_EQ(encoder.Init(Config(320, 180)), 0);
    std::vector<std::vector<uint8_t>> units;
    auto collect = [&units](const EncodedFrame& frame) {
      units.emplace_back(frame.buffer.data(), frame.buffer.data() + frame.size);
      return 0;
    };
    for (int i = 0; i < count; ++i) {
      // Asked for before the frame is encoded, so that frame `key_at` itself becomes the key
      // frame.
      if (i == key_at) encoder.RequestKeyFrame();
      RawFrame frame = MakeScreenFrame(320, 180, i, i * 33333);
      EXPECT_EQ(encoder.Encode(frame, collect), 0);
    }
    // Collects what the encoder still holds, so callers can expect one unit per frame.
    encoder.Flush(collect);
    return units;
  }

  std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>();
  std::shared_ptr<vt::SoftwareVideoCodecPlatform> platform_ = std::make_shared<vt::SoftwareVideoCodecPlatform>();
};

// Encodes twelve pictures with the adapter, then decodes the same stream in OpenH264 and in the
// hardware adapter. Holding both to one quality bound shows that the stream is readable outside
// the adapters and that the adapter's decoder reads it as well.
TEST_F(VideoToolboxRoundTripTest, H264PatternDecodesWithTheBuiltDecodersWithinTheSoftwareBound) {
  constexpr int kFrames = 12;
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  VideoToolboxEncoder encoder(clock_, kVideoCodecH264, platform_);
  ASSERT_EQ(encoder.Init(Config(kWidth, kHeight)), 0);
  Inbox<Encoded> encoded;
  for (int i = 0; i < kFrames; ++i) {
    RawFrame frame = MakeScreenFrame(kWidth, kHeight, i, i * 33333);
    ASSERT_EQ(encoder.Encode(frame,
                             [&encoded](const EncodedFrame& out) {
                               encoded.Add({std::vector<uint8_t>(out.buffer.data(), out.buffer.data() + out.size),
                                            out.capture_time_us, out.frame_type});
                               return 0;
                             }),
              0);
  }
  // Outputs arrive on the platform's threads after Encode has returned, so the test waits for the
  // full count before it reads them.
  ASSERT_TRUE(WaitUntil(20s, [&] { return encoded.size() == kFrames; })) << encoded.size();
  const std::vector<Encoded> frames = encoded.items();
  EXPECT_EQ(frames[0].frame_type, kKeyFrameType);
  ASSERT_GE(frames[0].bytes.size(), 5u);
  // The stream must open with an Annex-B start code and 0x67, a NAL unit of type 7 (0x67 & 0x1F).
  // That is the sequence parameter set a decoder needs before the first picture.
  EXPECT_EQ(std::vector<uint8_t>(frames[0].bytes.begin(), frames[0].bytes.begin() + 5),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));

  OpenH264Decoder software(clock_);
  ASSERT_EQ(software.Init(), 0);
  VideoToolboxDecoder hardware(clock_, false, kVideoCodecH264, platform_);
  ASSERT_EQ(hardware.Init(), 0);
  Inbox<Picture> software_pictures;
  Inbox<Picture> hardware_pictures;
  for (const Encoded& frame : frames) {
    // Undoes the capture time's scaling: 66666 / 33333 = 2, the third picture.
    const int64_t index = frame.capture_time_us / 33333;
    EXPECT_EQ(software.Decode(Received(frame.bytes, index), Collect(software_pictures)), 0);
    EXPECT_EQ(hardware.Decode(Received(frame.bytes, index), Collect(hardware_pictures)), 0);
  }
  ASSERT_TRUE(WaitUntil(20s, [&] { return hardware_pictures.size() == kFrames; })) << hardware_pictures.size();
  // No wait is needed for these: the software decoder calls back before its Decode returns.
  ASSERT_EQ(software_pictures.size(), static_cast<size_t>(kFrames));
  for (Inbox<Picture>* inbox : {&software_pictures, &hardware_pictures}) {
    for (const Picture& picture : inbox->items()) {
      const std::vector<uint8_t> source = MakeScreenPicture(kWidth, kHeight, static_cast<int>(picture.timestamp));
      ASSERT_EQ(picture.bytes.size(), source.size());
      // With a peak of 255, 32 dB means a mean squared error of about 41, some 6 levels per pixel.
      // Lossy coding stays within that, while a picture from the wrong index or with shifted rows
      // should not.
      EXPECT_GT(LumaPsnr(source.data(), picture.bytes.data(), kWidth, kHeight), 32.0) << picture.timestamp;
    }
  }
}

// Checks that the hardware path takes AV1 temporal units as the software encoder writes them, one
// picture out for each unit in.
TEST_F(VideoToolboxRoundTripTest, SvtAv1StreamDecodesThroughTheHardwareAv1Path) {
  const auto units = Av1Stream(8);
  ASSERT_EQ(units.size(), 8u);
  VideoToolboxDecoder decoder(clock_, false, kVideoCodecAv1, platform_);
  ASSERT_EQ(decoder.Init(), 0);
  Inbox<Picture> pictures;
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(decoder.Decode(Received(units[i], static_cast<int64_t>(i)), Collect(pictures)), 0) << i;
  }
  ASSERT_TRUE(WaitUntil(20s, [&] { return pictures.size() == units.size(); })) << pictures.size();
  // Asked after decoding, because the decoder changes its name when it falls back to dav1d; this
  // proves the pictures came from the hardware path.
  EXPECT_EQ(decoder.DecoderName(), "VideoToolbox (AV1)");
  for (const Picture& picture : pictures.items()) {
    const std::vector<uint8_t> source = MakeScreenPicture(320, 180, static_cast<int>(picture.timestamp));
    ASSERT_EQ(picture.bytes.size(), source.size());
    EXPECT_GT(LumaPsnr(source.data(), picture.bytes.data(), 320, 180), 30.0) << picture.timestamp;
  }
}

// Follows one decoder across a failure. Unit 0 goes to the hardware, unit 1 fails there, unit 2 is
// dropped during the switch, unit 3 finds dav1d without a key frame, and units 4 and 5 come out as
// pictures.
TEST_F(VideoToolboxRoundTripTest, HardwareAv1FailureSwitchesToDav1dOnceAndForAll) {
  const auto units = Av1Stream(7, 4);
  ASSERT_EQ(units.size(), 7u);
  Av1SequenceState state;
  Av1TemporalUnitInfo info;
  // The steps below rely on unit 4 being a key frame and unit 2 not being one, so this is checked
  // before any decoder sees them.
  ASSERT_TRUE(ParseAv1TemporalUnit(units[4], state, &info));
  ASSERT_TRUE(info.is_key_frame);
  ASSERT_TRUE(ParseAv1TemporalUnit(units[2], state, &info));
  ASSERT_FALSE(info.is_key_frame);

  auto scripted = std::make_shared<vt::ScriptedVideoCodecPlatform>();
  VideoToolboxDecoder decoder(clock_, false, kVideoCodecAv1, scripted);
  Inbox<Picture> pictures;
  ASSERT_EQ(decoder.Decode(Received(units[0], 0), Collect(pictures)), 0);
  // Queued after unit 0 has been accepted, so the error meets unit 1.
  scripted->decode_statuses.push_back(vt::kVideoDecoderBadDataErr);
  EXPECT_EQ(decoder.Decode(Received(units[1], 1), Collect(pictures)), -1);
  // The failing call does not switch by itself; the name still shows the hardware until the next
  // Decode.
  EXPECT_EQ(decoder.DecoderName(), "VideoToolbox (AV1)");
  // The delta unit after the failure is dropped while dav1d is set up.
  EXPECT_EQ(decoder.Decode(Received(units[2], 2), Collect(pictures)), -1);
  EXPECT_EQ(decoder.DecoderName(), "Dav1d (AV1)");
  // The result is left unchecked; what counts is that no picture comes of it, which the total of
  // two below confirms.
  decoder.Decode(Received(units[3], 3), Collect(pictures));  // dav1d has no key frame yet
  EXPECT_EQ(decoder.Decode(Received(units[4], 4), Collect(pictures)), 0);
  EXPECT_EQ(decoder.Decode(Received(units[5], 5), Collect(pictures)), 0);
  // Read without waiting, since dav1d delivers its pictures during Decode.
  const auto shown = pictures.items();
  ASSERT_EQ(shown.size(), 2u);
  for (const Picture& picture : shown) {
    const std::vector<uint8_t> source = MakeScreenPicture(320, 180, static_cast<int>(picture.timestamp));
    EXPECT_GT(LumaPsnr(source.data(), picture.bytes.data(), 320, 180), 30.0) << picture.timestamp;
  }
  // Units 0 and 1 were the hardware's only calls, and its one session was not made anew, so the
  // later key frame did not bring the decoder back to it.
  EXPECT_EQ(scripted->decode_calls().size(), 2u);
  EXPECT_EQ(scripted->decompression_sessions().size(), 1u);
}

// Here the hardware fails before it has taken any unit. The key frame that triggered the session
// is itself passed to dav1d, so the call succeeds and no picture is lost, unlike a failure in
// mid-stream.
TEST_F(VideoToolboxRoundTripTest, Av1SessionThatCannotBeMadeDecodesTheKeyFrameInDav1d) {
  const auto units = Av1Stream(3);
  auto scripted = std::make_shared<vt::ScriptedVideoCodecPlatform>();
  scripted->decompression_create_status = vt::kCouldNotFindVideoDecoderErr;
  VideoToolboxDecoder decoder(clock_, false, kVideoCodecAv1, scripted);
  Inbox<Picture> pictures;
  EXPECT_EQ(decoder.Decode(Received(units[0], 0), Collect(pictures)), 0);
  EXPECT_EQ(decoder.Decode(Received(units[1], 1), Collect(pictures)), 0);
  // Both pictures are there without waiting, as dav1d calls back inside Decode.
  EXPECT_EQ(pictures.size(), 2u);
  EXPECT_EQ(decoder.DecoderName(), "Dav1d (AV1)");
}

// Checks the factories against two platforms: one that offers H.264 and AV1 but no H.265, and a
// scripted one whose encoder sessions cannot be created.
TEST_F(VideoToolboxRoundTripTest, FactoriesOfferWhatThePlatformOffers) {
  VideoToolboxHardwareVideoCodecs provider(platform_);
  // Installs the provider for this scope. The provider is declared first so that it outlives the
  // installation.
  ScopedHardwareVideoCodecs scoped(&provider);
  auto encoder = CreateAndInitVideoEncoder(clock_, Config(320, 180), true, kVideoCodecH264);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->EncoderName(), "VideoToolbox (H.264)");
  EXPECT_TRUE(HasHardwareVideoEncoder(kVideoCodecH264));
  EXPECT_FALSE(HasHardwareVideoEncoder(kVideoCodecH265));
  // A codec the platform lacks gives null here and not an encoder for some other codec.
  EXPECT_EQ(CreateVideoEncoder(clock_, true, kVideoCodecH265), nullptr);
  EXPECT_TRUE(HasHardwareVideoDecoder(kVideoCodecH264));
  EXPECT_TRUE(HasHardwareVideoDecoder(kVideoCodecAv1));
  EXPECT_FALSE(HasHardwareVideoDecoder(kVideoCodecH265));
  struct Row {
    VideoCodecType codec;
    const char* name;  // null: no decoder
  };
  // The names prove which implementation was chosen; a non-null decoder alone could also be a
  // software one.
  for (const Row& row : {Row{kVideoCodecH264, "VideoToolbox (H.264)"}, Row{kVideoCodecAv1, "VideoToolbox (AV1)"},
                         Row{kVideoCodecH265, nullptr}}) {
    auto decoder = CreateAndInitVideoDecoder(clock_, true, row.codec, false);
    if (row.name == nullptr) {
      EXPECT_EQ(decoder, nullptr);
    } else {
      ASSERT_NE(decoder, nullptr);
      EXPECT_EQ(decoder->DecoderName(), row.name);
    }
  }
  // A hardware encoder that cannot start gives way to OpenH264.
  auto scripted = std::make_shared<vt::ScriptedVideoCodecPlatform>();
  // Refuses every compression session, so the failure shows up when the encoder is started and not
  // when the provider is asked for one.
  scripted->create_compression = [](int32_t, int32_t, const vt::EncoderRequirements&) {
    return vt::kCouldNotFindVideoEncoderErr;
  };
  VideoToolboxHardwareVideoCodecs failing(scripted);
  // Takes over from the provider installed above until the end of the test.
  ScopedHardwareVideoCodecs scoped_failing(&failing);
  encoder = CreateAndInitVideoEncoder(clock_, Config(320, 180), true, kVideoCodecH264);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->EncoderName(), "OpenH264 (H.264)");
}

// The provider the shared library installs for the program: the capture's
// own buffers go through both adapters and come back as native pictures.
TEST_F(VideoToolboxRoundTripTest, ProgramProviderCarriesCaptureBuffersThroughTheAdapters) {
  constexpr int kFrames = 6;
  Inbox<Encoded> encoded;
  Inbox<Picture> pictures;
  // Uses the process-wide provider in place of one built on the fixture's platform, so the
  // program's own wiring is what gets tested.
  ScopedHardwareVideoCodecs scoped(&PlatformHardwareVideoCodecs());
  auto encoder = CreateAndInitVideoEncoder(clock_, Config(320, 180), true, kVideoCodecH264);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->EncoderName(), "VideoToolbox (H.264)");
  auto decoder = CreateAndInitVideoDecoder(clock_, true, kVideoCodecH264, true);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->DecoderName(), "VideoToolbox (H.264)");
  EXPECT_EQ(CreateVideoEncoder(clock_, true, kVideoCodecH265), nullptr) << "no H.265 codec on this machine";

  for (int i = 0; i < kFrames; ++i) {
    // The capture buffer lives for one pass of the loop, though its encoded output may arrive
    // later.
    vt::ForeignPixelBuffer capture(MakeScreenPicture(320, 180, i));
    const SorvaneNativeVideoFrame descriptor = capture.Describe(320, 180);
    // The frame is made from the descriptor's address, so the descriptor has to stay in place
    // until Encode has returned.
    RawFrame frame(&descriptor);
    frame.capture_time_us = i * 33333;
    ASSERT_EQ(encoder->Encode(frame,
                              [&encoded](const EncodedFrame& out) {
                                encoded.Add({std::vector<uint8_t>(out.buffer.data(), out.buffer.data() + out.size),
                                             out.capture_time_us, out.frame_type});
                                return 0;
                              }),
              0)
        << i;
    // Exactly one copy has been made by the time Encode returns: the pixels are taken before the
    // capture goes away, and not copied a second time.
    EXPECT_EQ(capture.copies, 1) << i;
  }
  ASSERT_TRUE(WaitUntil(20s, [&] { return encoded.size() == kFrames; })) << encoded.size();
  for (const Encoded& frame : encoded.items()) {
    // Copies the pixels while the callback runs. A picture without a native handle, or one whose
    // copy fails, is not added, so the count below would fall short and fail the test.
    const auto keep = [&pictures](const DecodedFrame* picture) {
      const auto* native = static_cast<const SorvaneNativeVideoFrame*>(picture->native_handle);
      if (native == nullptr) return;
      std::vector<uint8_t> bytes(picture->size);
      if (native->copy_planes(native->handle, bytes.data(), bytes.size()) == 0) {
        pictures.Add({std::move(bytes), picture->timestamp});
      }
    };
    EXPECT_EQ(decoder->Decode(Received(frame.bytes, frame.capture_time_us / 33333), keep), 0);
  }
  ASSERT_TRUE(WaitUntil(20s, [&] { return pictures.size() == kFrames; })) << pictures.size();
  for (const Picture& picture : pictures.items()) {
    const std::vector<uint8_t> source = MakeScreenPicture(320, 180, static_cast<int>(picture.timestamp));
    ASSERT_EQ(picture.bytes.size(), source.size());
    EXPECT_GT(LumaPsnr(source.data(), picture.bytes.data(), 320, 180), 30.0) << picture.timestamp;
  }
}

// A stream that signals full range or BT.709: the adapter's native pictures
// copy out as the software decoder's picture reads once converted by the
// stream's colour, so the display shows both alike.
TEST_F(VideoToolboxRoundTripTest, NativePicturesOfAColourSignalledStreamComeOutNormalised) {
  const std::vector<uint8_t> source = MakeScreenPicture(320, 180, 0);
  // All four combinations of full range and BT.709, so each flag is tested alone, with the other
  // and absent.
  const std::pair<bool, bool> rows[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const auto& [full_range, bt709] : rows) {
    SCOPED_TRACE(::testing::Message() << "full range " << full_range << ", BT.709 " << bt709);
    const std::vector<uint8_t> stream = SignalledH264KeyFrame(source, 320, 180, full_range, bt709);
    ASSERT_FALSE(stream.empty());
    OpenH264Decoder reference(clock_);
    ASSERT_EQ(reference.Init(), 0);
    std::vector<uint8_t> expected;
    std::pair<bool, bool> signalled;
    ASSERT_EQ(reference.Decode(Received(stream, 0),
                               [&](const DecodedFrame* picture) {
                                 expected.assign(picture->buffer.data(), picture->buffer.data() + picture->size);
                                 signalled = {picture->full_range, picture->bt709};
                               }),
              0);
    ASSERT_EQ(expected.size(), source.size());
    // Guards the comparison: if the stream did not carry the flags, both sides could agree without
    // any conversion being tested.
    ASSERT_EQ(signalled, std::make_pair(full_range, bt709)) << "the stream signals its colour";
    // Two bytes, full range first and BT.709 second: the row {true, false} becomes {1, 0}.
    const uint8_t color[2] = {static_cast<uint8_t>(full_range), static_cast<uint8_t>(bt709)};
    NormalizeNv12ColorSignal(color, expected.data(), 320, 180);

    // The second argument asks for native output, which the callback below depends on.
    VideoToolboxDecoder decoder(clock_, true, kVideoCodecH264, platform_);
    ASSERT_EQ(decoder.Init(), 0);
    Inbox<Picture> pictures;
    ASSERT_EQ(decoder.Decode(Received(stream, 0),
                             [&pictures](const DecodedFrame* picture) {
                               const auto* native = static_cast<const SorvaneNativeVideoFrame*>(picture->native_handle);
                               if (native == nullptr) return;
                               std::vector<uint8_t> bytes(picture->size);
                               if (native->copy_planes(native->handle, bytes.data(), bytes.size()) == 0) {
                                 pictures.Add({std::move(bytes), picture->timestamp});
                               }
                             }),
              0);
    ASSERT_TRUE(WaitUntil(10s, [&] { return pictures.size() == 1; }));
    const std::vector<uint8_t> copied = pictures.items()[0].bytes;
    // Must come before std::mismatch, which reads as many bytes from expected as copied holds.
    ASSERT_EQ(copied.size(), expected.size());
    // Compares byte for byte and not by PSNR: both sides decode the same stream, so no coding loss
    // separates them.
    const auto mismatch = std::mismatch(copied.begin(), copied.end(), expected.begin());
    // The message is evaluated when the check fails and not otherwise, so the end iterators are
    // not dereferenced on a full match.
    EXPECT_TRUE(mismatch.first == copied.end())
        << "first difference at byte " << (mismatch.first - copied.begin()) << ": " << int(*mismatch.first) << " vs "
        << int(*mismatch.second);
  }
}

// The caller drops its encoder from inside the encoder's own output callback:
// the teardown runs on the platform's callback thread and must not wait on
// that same callback.
TEST_F(VideoToolboxRoundTripTest, EncoderDroppedFromItsOwnOutputCallbackTearsDown) {
  auto encoder = std::make_unique<VideoToolboxEncoder>(clock_, kVideoCodecH264, platform_);
  ASSERT_EQ(encoder->Init(Config(320, 180)), 0);
  // Lets the callback wait until Encode has returned. Otherwise it could destroy the encoder while
  // the test thread is still inside one of its methods.
  std::promise<void> encode_returned;
  std::shared_future<void> returned = encode_returned.get_future().share();
  std::atomic<bool> destroyed{false};
  std::atomic<int> outputs{0};
  RawFrame frame = MakeScreenFrame(320, 180, 0, 0);
  ASSERT_EQ(encoder->Encode(frame,
                            [&](const EncodedFrame&) {
                              ++outputs;
                              // This relies on the output coming from another thread: delivered
                              // inside Encode, the wait would block the very call it is waiting
                              // for.
                              returned.wait();
                              encoder.reset();
                              // Reached once the destructor has returned. A teardown that waited
                              // on this callback would leave the flag false, and the wait below
                              // would run out after 10 s.
                              destroyed = true;
                              return 0;
                            }),
            0);
  encode_returned.set_value();
  ASSERT_TRUE(WaitUntil(10s, [&] { return destroyed.load(); }));
  // The callback has run exactly once, so the teardown did not deliver the frame again.
  EXPECT_EQ(outputs, 1);
}

// The same check for the decoder, which first needs one real key frame from the encoder to decode.
TEST_F(VideoToolboxRoundTripTest, DecoderDroppedFromItsOwnPictureCallbackTearsDown) {
  VideoToolboxEncoder encoder(clock_, kVideoCodecH264, platform_);
  ASSERT_EQ(encoder.Init(Config(320, 180)), 0);
  Inbox<Encoded> encoded;
  RawFrame frame = MakeScreenFrame(320, 180, 0, 0);
  ASSERT_EQ(encoder.Encode(frame,
                           [&encoded](const EncodedFrame& out) {
                             // Just the bytes matter here; the capture time and frame type keep
                             // their defaults of 0.
                             encoded.Add({std::vector<uint8_t>(out.buffer.data(), out.buffer.data() + out.size)});
                             return 0;
                           }),
            0);
  // The key frame must have arrived before items()[0] is read below.
  ASSERT_TRUE(WaitUntil(10s, [&] { return encoded.size() == 1; }));
  auto decoder = std::make_unique<VideoToolboxDecoder>(clock_, false, kVideoCodecH264, platform_);
  std::promise<void> decode_returned;
  std::shared_future<void> returned = decode_returned.get_future().share();
  std::atomic<bool> destroyed{false};
  ASSERT_EQ(decoder->Decode(Received(encoded.items()[0].bytes, 0),
                            [&](const DecodedFrame*) {
                              // Holds the teardown back until Decode has returned on the test
                              // thread, as in the encoder test.
                              returned.wait();
                              decoder.reset();
                              destroyed = true;
                            }),
            0);
  // Releases the waiting callback, which then destroys the decoder on the platform's thread.
  decode_returned.set_value();
  ASSERT_TRUE(WaitUntil(10s, [&] { return destroyed.load(); }));
}

}  // namespace
}  // namespace sorvane
