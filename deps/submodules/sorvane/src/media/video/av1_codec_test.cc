/*
 * Tests the SVT-AV1 encoder and dav1d decoder adapters, alone and back to back. Synthetic screen
 * pictures go through the encoder, whose callback copies its output into packets; a decoder then
 * takes those packets, and its pictures are compared with the redrawn source or with what bare
 * dav1d gives. Hand-written still pictures and a 10-bit encode by the bare library supply the
 * formats and colour descriptions that the encoder adapter is not asked for. The adapters' clock
 * reads a time set by the test, so key frame spacing is tested without waiting.
 */
#include <dav1d/dav1d.h>
#include <gtest/gtest.h>
#include <svt-av1/EbSvtAv1Enc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>

#include "common/system_clock.h"
#include "common/testing/log_capture.h"
#include "media/testing/synthetic_video.h"
#include "media/video/decode/dav1d/dav1d_av1_decoder.h"
#include "media/video/encode/avt/svt_av1_encoder.h"
#include "media/video/h264/testing/h264_bit_writer.h"

// dav1d is not instrumented: filling freed memory makes it fail on bytes it
// reads after the adapter let them go.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=16777216:free_fill_byte=238"; }

namespace sorvane {
namespace {

// An owned copy of one encoder output, so that tests can look at it after the encoder's callback
// has returned.
struct Packet {
  std::vector<uint8_t> bytes;
  int32_t frame_type = 0;
  int64_t capture_time_us = 0;
  // Stays -1 when the encoder marks the QP as not valid, so the round trip's lower bound of 10
  // also catches a missing QP.
  int32_t qp = -1;
  int32_t width = 0;
  int32_t height = 0;
};


// The colour set-up of a hand-built still picture; SVT-AV1 only writes 8- and
// 10-bit 4:2:0.
struct StillPicture {
  int profile = 0;  // 0: 4:2:0, 1: 4:4:4
  bool high_bitdepth = false;
  bool full_range = false;
  bool bt709 = false;
  bool from_svt_av1 = false;  // a real 10-bit encode instead of the hand-built picture
};

void AppendObu(std::vector<uint8_t>& stream, int type, const std::vector<uint8_t>& payload) {
  // The type sits above the flag bits: type 1 gives 0x0A and type 6 gives 0x32.
  stream.push_back(static_cast<uint8_t>(type << 3 | 0x02));  // has_size_field
  // The size is written as a single LEB128 byte, which holds at most 127; a longer payload would
  // need continuation bytes. A failed assertion leaves only this helper, with the header byte
  // already in the stream.
  ASSERT_LT(payload.size(), 128u);
  stream.push_back(static_cast<uint8_t>(payload.size()));
  stream.insert(stream.end(), payload.begin(), payload.end());
}

// A 16x16 key frame with a reduced still-picture sequence header; the tile
// bytes are arbitrary, which dav1d decodes into some picture.
std::vector<uint8_t> MakeStillPicture(const StillPicture& still) {
  // The H.264 writer serves here because both formats put the most significant bit first. The
  // fields have no markers between them, so one bit too many or too few shifts the meaning of
  // everything after it.
  H264BitWriter sequence;
  sequence.Bits(static_cast<uint32_t>(still.profile), 3).Bit(1).Bit(1);  // still_picture, reduced header
  sequence.Bits(0, 5);                                                     // seq_level_idx 2.0
  // The first two values are field lengths less one and the next two are the sizes less one: 3
  // means 4-bit fields, and 15 in such a field means 16 pixels.
  sequence.Bits(3, 4).Bits(3, 4).Bits(15, 4).Bits(15, 4);                  // 16x16
  sequence.Bits(0, 3);  // 64x64 superblocks, no filter intra, no intra edge filter
  sequence.Bits(0, 3);  // no superres, cdef, restoration
  sequence.Bit(still.high_bitdepth ? 1 : 0);
  // Profile 1 cannot be monochrome and its header has no such bit; writing one would shift the
  // colour fields that follow.
  if (still.profile == 0) sequence.Bit(0);  // mono_chrome
  const bool described = still.full_range || still.bt709;
  sequence.Bit(described ? 1 : 0);
  // Primaries, transfer and matrix: BT.709 (1) or BT.601 (6).
  if (described) sequence.Bits(still.bt709 ? 1 : 6, 8).Bits(still.bt709 ? 1 : 6, 8).Bits(still.bt709 ? 1 : 6, 8);
  sequence.Bit(still.full_range ? 1 : 0);  // color_range
  // The field exists only for 4:2:0, so a 4:4:4 header goes straight on to the next bit.
  if (still.profile == 0) sequence.Bits(0, 2);                           // chroma_sample_position
  sequence.Bit(0);                                                       // separate_uv_delta_q
  sequence.Bit(0);                                                       // film grain
  // A sequence header closes with a one bit and zero padding. The frame unit below ends in tile
  // data and takes no such bits.
  sequence.Trailing();

  H264BitWriter frame;
  frame.Bit(0).Bit(0).Bit(0);  // disable_cdf_update, screen content tools, render size
  frame.Bit(1);                // uniform tile spacing: one tile
  frame.Bits(100, 8).Bits(0, 3).Bit(0);  // base_q_idx, no delta q, no qmatrix
  frame.Bit(0).Bit(0);                   // no segmentation, no delta q
  frame.Bits(0, 6).Bits(0, 6).Bits(0, 3).Bit(0);  // loop filter off
  frame.Bit(0).Bit(0);                            // tx_mode_select, reduced_tx_set
  std::vector<uint8_t> frame_payload = frame.bytes();  // zero-padded to a byte: byte_alignment
  // The bytes follow a fixed formula, so equal settings give equal streams and two decodes can be
  // compared. The cast wraps at 256: i = 7 gives 270, stored as 14.
  for (int i = 0; i < 24; ++i) frame_payload.push_back(static_cast<uint8_t>(i * 37 + 11));

  // This unit is type 2 with an empty payload. It opens a new temporal unit, so copies of the
  // stream can be laid end to end as separate pictures.
  std::vector<uint8_t> stream = {0x12, 0x00};  // temporal delimiter
  AppendObu(stream, 1, sequence.bytes());
  AppendObu(stream, 6, frame_payload);
  return stream;
}

// The picture of a still stream as the bare library gives it, as NV12.
std::vector<uint8_t> BareDav1dNv12(const std::vector<uint8_t>& stream) {
  // Handles 8-bit 4:2:0 pictures of even size, since it reads bytes and halves both chroma
  // dimensions. It takes the first picture and returns an empty vector when none comes out, so a
  // comparison with a real picture then fails.
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.max_frame_delay = 1;  // the picture comes out for the data just sent
  Dav1dContext* context = nullptr;
  EXPECT_EQ(dav1d_open(&context, &settings), 0);
  Dav1dData data{};
  // The library allocates the buffer and the stream is copied into it, so the caller's vector need
  // not outlive the decode.
  std::memcpy(dav1d_data_create(&data, stream.size()), stream.data(), stream.size());
  EXPECT_EQ(dav1d_send_data(context, &data), 0);
  Dav1dPicture picture{};
  std::vector<uint8_t> nv12;
  if (dav1d_get_picture(context, &picture) == 0) {
    const int w = picture.p.w;
    const int h = picture.p.h;
    nv12.resize(static_cast<size_t>(w) * h * 3 / 2);
    const auto* y = static_cast<const uint8_t*>(picture.data[0]);
    const auto* u = static_cast<const uint8_t*>(picture.data[1]);
    const auto* v = static_cast<const uint8_t*>(picture.data[2]);
    // The library's rows may be padded, so they are copied one at a time into rows of exactly w
    // bytes. Both chroma planes share stride[1].
    for (int row = 0; row < h; ++row) std::memcpy(&nv12[row * w], y + row * picture.stride[0], w);
    uint8_t* chroma = nv12.data() + w * h;
    for (int row = 0; row < h / 2; ++row) {
      for (int col = 0; col < w / 2; ++col) {
        chroma[row * w + 2 * col] = u[row * picture.stride[1] + col];
        chroma[row * w + 2 * col + 1] = v[row * picture.stride[1] + col];
      }
    }
    dav1d_picture_unref(&picture);
  }
  // A successful send has already handed the bytes to the library and left this empty; after a
  // failed one it frees them.
  dav1d_data_unref(&data);
  dav1d_close(&context);
  return nv12;
}

// One 10-bit key frame from the bare SVT-AV1 library, set up as the adapter
// sets it up except for the bit depth.
std::vector<uint8_t> EncodeTenBitKeyFrame(std::shared_ptr<SystemClock> clock, int width, int height) {
  // This adapter encodes nothing. It is initialised for the configuration it builds, so a change
  // to the adapter's settings reaches this stream as well.
  SvtAv1Encoder configured(std::move(clock));
  EncoderConfig adapter_config;
  adapter_config.width = width;
  adapter_config.height = height;
  adapter_config.start_bitrate = 500000;
  EXPECT_EQ(configured.Init(adapter_config), 0);
  EbSvtAv1EncConfiguration config = configured.config();
  config.encoder_bit_depth = 10;
  EbComponentType* handle = nullptr;
  // Creating the handle fills in the library's defaults, but it is the adapter's configuration
  // that is set on the encoder.
  EbSvtAv1EncConfiguration defaults;
  EXPECT_EQ(svt_av1_enc_init_handle(&handle, nullptr, &defaults), EB_ErrorNone);
  EXPECT_EQ(svt_av1_enc_set_parameter(handle, &config), EB_ErrorNone);
  EXPECT_EQ(svt_av1_enc_init(handle), EB_ErrorNone);
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<uint16_t> samples(pixels * 3 / 2);
  // Luma is a ramp that repeats over the full 10-bit range, 0 to 1023, and chroma is the 10-bit
  // middle, 512.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i < pixels ? (i * 7) % 1024 : 512);
  EbSvtIOFormat io{};
  io.luma = reinterpret_cast<uint8_t*>(samples.data());
  io.cb = reinterpret_cast<uint8_t*>(samples.data() + pixels);
  // Offsets count 16-bit samples, not bytes. At 64x64 luma fills 4096 samples, Cb starts at 4096
  // and Cr at 4096 x 5 / 4 = 5120, out of 6144 in all.
  io.cr = reinterpret_cast<uint8_t*>(samples.data() + pixels * 5 / 4);
  io.y_stride = static_cast<uint32_t>(width);
  io.cb_stride = io.cr_stride = static_cast<uint32_t>(width / 2);
  io.width = static_cast<uint32_t>(width);
  io.height = static_cast<uint32_t>(height);
  io.color_fmt = EB_YUV420;
  EbBufferHeaderType input{};
  input.size = sizeof(input);
  input.p_buffer = reinterpret_cast<uint8_t*>(&io);
  // Lengths are in bytes, two per sample: 12288 for 64x64.
  input.n_filled_len = input.n_alloc_len = static_cast<uint32_t>(samples.size() * 2);
  input.pic_type = EB_AV1_KEY_PICTURE;
  EXPECT_EQ(svt_av1_enc_send_picture(handle, &input), EB_ErrorNone);
  // An empty buffer with the end-of-stream flag tells the library that no more pictures follow, so
  // it gives out what it still holds.
  EbBufferHeaderType eos{};
  eos.size = sizeof(eos);
  eos.pic_type = EB_AV1_INVALID_PICTURE;
  eos.flags = EB_BUFFERFLAG_EOS;
  svt_av1_enc_send_picture(handle, &eos);
  std::vector<uint8_t> key;
  // The bound keeps the test from looping without end if the end-of-stream flag never arrives. The
  // last argument of the call says that all input was sent, which makes the library wait for a
  // packet.
  for (int n = 0; n < 100; ++n) {
    EbBufferHeaderType* packet = nullptr;
    if (svt_av1_enc_get_packet(handle, &packet, 1) != EB_ErrorNone || packet == nullptr) break;
    // The first packet's bytes are copied before the buffer goes back to the library. Later
    // packets are still fetched and released, up to the one that ends the stream.
    if (key.empty()) key.assign(packet->p_buffer, packet->p_buffer + packet->n_filled_len);
    const bool last = (packet->flags & EB_BUFFERFLAG_EOS) != 0;
    svt_av1_enc_release_out_buffer(&packet);
    if (last) break;
  }
  svt_av1_enc_deinit(handle);
  svt_av1_enc_deinit_handle(handle);
  return key;
}

// Gives the tests one clock they can set, a callback that gathers packets, and helpers to encode
// the screen scene and decode a single unit.
class Av1Test : public ::testing::Test {
 protected:
  Av1Test()
      : clock_(std::make_shared<SystemClock>([this] { return now_ns_.load(); }, [] { return int64_t{1} << 60; })) {}

  // The clock counts nanoseconds: 12000 ms is stored as 12000000000.
  void SetNowMs(int64_t ms) { now_ns_ = ms * 1000000; }

  EncoderConfig Config(int width, int height, int bitrate_bps) {
    EncoderConfig config;
    config.width = width;
    config.height = height;
    config.start_bitrate = bitrate_bps;
    config.frame_rate = 30;
    return config;
  }

  // The returned callback holds a reference to the vector, which must therefore outlive it. A
  // fresh callback may be made for each call, and those made over one vector append to it in the
  // order of output. The QP bounds are checked here, so they cover the packets of each test that
  // collects through it.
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

  // Pictures 0..count-1 of the screen scene at 320x180, all flushed out.
  std::vector<Packet> EncodeScreen(int count, int bitrate_bps) {
    SvtAv1Encoder encoder(clock_);
    EXPECT_EQ(encoder.Init(Config(320, 180, bitrate_bps)), 0);
    std::vector<Packet> packets;
    for (int i = 0; i < count; ++i) {
      // The picture number doubles as the capture time in microseconds.
      RawFrame frame = MakeScreenFrame(320, 180, i, i);
      EXPECT_EQ(encoder.Encode(frame, Collect(packets)), 0);
    }
    // The encoder may hold pictures back after Encode returns, so the vector is complete only
    // after the flush.
    encoder.Flush(Collect(packets));
    return packets;
  }

  int DecodeOne(Dav1dAv1Decoder& decoder, const std::vector<uint8_t>& bytes, std::vector<uint8_t>* picture,
                int* width = nullptr, int* height = nullptr) {
    // Returns the decoder's own result. The output arguments are written inside the callback, so
    // they keep their old values when no picture is delivered, and null ones are skipped. The
    // times 77 and 78 are markers that have to come back with the picture.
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
      // Kept in the fixture rather than passed out, since just one test looks at it.
      colour_ = {decoded->full_range, decoded->bt709};
    });
  }

  // Declared before clock_, whose time function reads it, so it is initialised first and destroyed
  // later. Being atomic, it can be set while another thread reads the clock.
  std::atomic<int64_t> now_ns_{0};
  // The last decoded picture's colour description: full range, BT.709.
  std::pair<bool, bool> colour_;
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
                           // The size becomes the test's name, as in 640x360. Names must differ
                           // within a suite, so two rows of one size would need something more in
                           // the name.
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
      // The capture time carries the picture's number through the encoder: picture 2 gets 5066666,
      // and the map turns that back into 2 when its packet arrives.
      const int64_t capture_time_us = 5000000 + i * 33333;
      index_by_capture_time[capture_time_us] = i;
      RawFrame frame = MakeScreenFrame(row.width, row.height, i, capture_time_us);
      ASSERT_EQ(encoder.Encode(frame, Collect(packets)), 0);
    }
    encoder.Flush(Collect(packets));
    // Checked after the flush, since pictures may still be inside the encoder when the loop ends.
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
      // Large pictures are converted in stripes; the bytes stay the library's.
      if (p == 0) { EXPECT_TRUE(picture == BareDav1dNv12(packet.bytes)) << "key frame as the bare library decodes it"; }
      // The source is drawn again from its number instead of being kept, which saves holding
      // several large pictures.
      const std::vector<uint8_t> source = MakeScreenPicture(row.width, row.height, source_index);
      EXPECT_GT(LumaPsnr(source.data(), picture.data(), row.width, row.height), row.min_psnr_db)
          << "picture " << source_index;
      ++decoded;
    }
    EXPECT_GE(decoded, 1);
  }
}

// A new bitrate takes effect with a key frame, and one for that purpose waits until 2000 ms after
// the last. The rate set after the key frame at 10000 ms is still pending at 11999 and is applied
// at 12000.
TEST_F(Av1Test, RateChangeWaitsForKeyFrameSpacing) {
  SvtAv1Encoder encoder(clock_);
  ASSERT_EQ(encoder.Init(Config(320, 180, 300000)), 0);
  std::vector<Packet> packets;
  int index = 0;
  // Sets the clock before encoding, because the encoder decides about the spacing during Encode.
  // The assertion leaves only this lambda, so a failure in it does not stop the test.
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
  // Only 200 ms have passed since the key frame at 12000, so without this request the new rate
  // would still be waiting at 12200.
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
  // The three are the first picture, the one at 12000 ms that carries 900000, and the requested
  // one at 12200 ms. More would be accepted.
  EXPECT_GE(key_frames, 3);
}

// Initialises an encoder per row and reads back the library settings it chose. No picture is
// encoded.
TEST_F(Av1Test, ConfigurationTable) {
  struct Row {
    const char* name;
    uint8_t degradation;
    int32_t fps;
    int32_t level;
    // Luma samples per second, which caps the frame rate when a level is given. At 320x180 a
    // picture has 57600 samples, so 2880000 allows 50 fps, while 1000 allows none and is raised to
    // 1.
    int32_t max_luma_sample_rate;
    // Balanced at 120 fps expects 10, but 8 once an explicit level has brought the rate down to
    // 50, so the level affects the preset too.
    int8_t preset;
    // With no level asked for, the rows expect 52 at 30 and 60 fps, and 0 at 120, which leaves the
    // choice to the library.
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
    // This is 30 percent above the start bitrate of 1000000, in step with the overshoot of 30
    // checked below.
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

// Tells apart rates that are refused, before Init or at zero, from one above the maximum, which is
// accepted and clamped. Frames the encoder cannot use must fail without disturbing its state.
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
  // The first picture carries the clamped rate, not the 5000000 that was asked for.
  EXPECT_EQ(encoder.applied_bitrate_bps(), 2000000);

  log.Sync();
  const int lines_before = static_cast<int>(log.Lines().size());
  // The buffer has the full length for 321x180, so the odd width is the one thing wrong with the
  // frame made from it.
  std::vector<uint8_t> odd(321 * 180 * 3 / 2, 100);
  RawFrame odd_frame(odd.data(), odd.size(), 321, 180);
  EXPECT_EQ(encoder.Encode(odd_frame, Collect(packets)), -1);
  // The size is valid this time, but 100 bytes are far short of the 320 x 180 x 3 / 2 = 86400 that
  // the picture needs.
  RawFrame short_frame(odd.data(), 100, 320, 180);
  EXPECT_EQ(encoder.Encode(short_frame, Collect(packets)), -1);
  log.Sync();
  EXPECT_EQ(static_cast<int>(log.Lines().size()), lines_before + 1) << "refused frames log nothing";
  int32_t width = 0;
  int32_t height = 0;
  // The refused 321-wide frame must not have counted as a change of size.
  EXPECT_EQ(encoder.GetEncodeResolution(&width, &height), 0);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 180);
}

// A picture of another size makes the encoder start a new instance. The three small pictures must
// come out first and in full, and the large one must open its stream with a key frame.
TEST_F(Av1Test, SizeChangeStartsWithKeyFrame) {
  LogCapture log;
  SvtAv1Encoder encoder(clock_);
  ASSERT_EQ(encoder.Init(Config(320, 180, 500000)), 0);
  std::vector<Packet> packets;
  for (int i = 0; i < 3; ++i) {
    RawFrame frame = MakeScreenFrame(320, 180, i, i);
    ASSERT_EQ(encoder.Encode(frame, Collect(packets)), 0);
  }
  RawFrame large = MakeScreenFrame(640, 360, 3, 3);
  ASSERT_EQ(encoder.Encode(large, Collect(packets)), 0);
  // The old instance is drained into the callback before the new one starts.
  EXPECT_GE(packets.size(), 3u);
  EXPECT_TRUE(log.WaitFor("Reset encode resolution from [320x180] to [640x360]]"));
  encoder.Flush(Collect(packets));
  // Pictures in flight at the old size come out before the new instance's first.
  ASSERT_EQ(packets.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(packets[i].width, 320) << i;
  EXPECT_EQ(packets[3].width, 640);
  EXPECT_EQ(packets[3].frame_type, kKeyFrameType);
  // One decoder takes both sizes in turn, so the first large packet has to bring everything needed
  // to switch, with no new Init.
  Dav1dAv1Decoder decoder(clock_);
  ASSERT_EQ(decoder.Init(), 0);
  int width = 0;
  for (const Packet& packet : packets) {
    ASSERT_EQ(DecodeOne(decoder, packet.bytes, nullptr, &width), 0);
    EXPECT_EQ(width, packet.width);
  }
}

// Each kind of damage meets a new decoder twice, once before it has seen anything and once after a
// good key frame. Whatever the outcome, the same decoder must then decode a good key frame.
TEST_F(Av1Test, DecoderSurvivesBadInputAndKeepsGoing) {
  const std::vector<Packet> packets = EncodeScreen(6, 800000);
  ASSERT_FALSE(packets.empty());
  const std::vector<uint8_t>& key = packets[0].bytes;
  // The seed is fixed and the standard defines this generator's output, so the garbage is the same
  // on each run. The expected results depend on that, since other bytes might parse differently.
  std::mt19937 random(11);
  std::vector<uint8_t> garbage(1 << 20);
  for (auto& byte : garbage) byte = static_cast<uint8_t>(random());
  std::vector<uint8_t> truncated(key.begin(), key.begin() + key.size() / 2);
  std::vector<uint8_t> corrupted = key;
  // The first 12 bytes stay intact so that the damage lands further in, at bytes 12, 17, 22 and so
  // on.
  for (size_t i = 12; i < corrupted.size(); i += 5) corrupted[i] ^= 0xA5;
  std::vector<uint8_t> oversized = key;
  // A whole key frame followed by 1 MiB of garbage: the good part in front still yields its
  // picture, so this row expects success.
  oversized.insert(oversized.end(), garbage.begin(), garbage.end());
  // An OBU header claiming far more bytes than follow.
  std::vector<uint8_t> lying_size = {0x32, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x02};

  // Without Init there is no library context, so even a good key frame is refused.
  Dav1dAv1Decoder unopened(clock_);
  EXPECT_EQ(unopened.Decode(std::make_unique<ReceivedFrame>(key.data(), key.size()), nullptr), -1) << "no context";
  // A separate decoder gives the picture that later output is compared with, untouched by bad
  // input.
  Dav1dAv1Decoder reference_decoder(clock_);
  ASSERT_EQ(reference_decoder.Init(), 0);
  std::vector<uint8_t> key_picture;
  ASSERT_EQ(DecodeOne(reference_decoder, key, &key_picture), 0);
  struct Row {
    const char* name;
    const std::vector<uint8_t>* bytes;
    int fresh_result;      // on a decoder that has seen nothing
    int after_key_result;  // once the key frame has been decoded
  };
  // A bad unit either fails without a picture or shows the key frame's
  // picture: the decodable key frame in front, or, after the key frame,
  // garbage that happens to parse as "show the existing frame".
  const Row rows[] = {
      {"garbage", &garbage, -1, 0},
      {"truncated", &truncated, -1, -1},
      {"corrupted", &corrupted, -1, -1},
      {"oversized", &oversized, 0, 0},
      {"lying size", &lying_size, -1, -1},
  };
  const std::vector<uint8_t> source = MakeScreenPicture(320, 180, 0);
  for (const Row& row : rows) {
    for (bool after_key_frame : {false, true}) {
      SCOPED_TRACE(testing::Message() << row.name << (after_key_frame ? " after a key frame" : ""));
      // A new decoder for each case keeps what one row leaves behind from changing the result of
      // the next.
      Dav1dAv1Decoder decoder(clock_);
      ASSERT_EQ(decoder.Init(), 0);
      // A missing frame must fail and leave the decoder usable for the rest of the case.
      EXPECT_EQ(decoder.Decode(nullptr, nullptr), -1);
      if (after_key_frame) {
        ASSERT_EQ(DecodeOne(decoder, key, nullptr), 0);
      }
      std::vector<std::vector<uint8_t>> shown;
      auto frame = std::make_unique<ReceivedFrame>(row.bytes->data(), row.bytes->size());
      const int result = decoder.Decode(std::move(frame), [&](const DecodedFrame* decoded) {
        shown.emplace_back(decoded->buffer.data(), decoded->buffer.data() + decoded->size);
      });
      EXPECT_EQ(result, after_key_frame ? row.after_key_result : row.fresh_result);
      // Success comes with exactly one picture and failure with none, so a caller can rely on the
      // result alone.
      ASSERT_EQ(shown.size(), result == 0 ? 1u : 0u);
      if (!shown.empty()) {
        EXPECT_TRUE(shown[0] == key_picture) << "no new picture from bad bytes";
      }
      // The next key frame decodes at once, without a fresh decoder.
      std::vector<uint8_t> picture;
      ASSERT_EQ(DecodeOne(decoder, key, &picture), 0);
      ASSERT_EQ(picture.size(), 320u * 180 * 3 / 2);
      EXPECT_GT(LumaPsnr(source.data(), picture.data(), 320, 180), 30.0);
      // Nothing from the bad unit may stay queued, or it would be sent ahead of later input.
      EXPECT_EQ(decoder.pending_bytes(), 0u);
    }
  }
}

// Several temporal units in one input: dav1d stops after the first picture
// and answers try-again to the next input until it has been drained, so the
// refused unit has to be kept and sent again.
TEST_F(Av1Test, RefusedUnitIsResentAndEveryPictureComesOut) {
  const std::vector<Packet> packets = EncodeScreen(4, 800000);
  ASSERT_EQ(packets.size(), 4u);
  std::vector<uint8_t> three_units;
  // The fourth packet is left out here and sent by itself, as the unit that gets refused.
  for (int i = 0; i < 3; ++i) three_units.insert(three_units.end(), packets[i].bytes.begin(), packets[i].bytes.end());

  Dav1dAv1Decoder decoder(clock_);
  ASSERT_EQ(decoder.Init(), 0);
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<int64_t> timestamps;
  // The bytes are taken by value, so overwriting them below spoils this copy and not the packets.
  auto feed = [&](std::vector<uint8_t> bytes, int64_t timestamp) {
    auto frame = std::make_unique<ReceivedFrame>(bytes.data(), bytes.size());
    frame->timestamp = timestamp;
    // The caller's bytes are gone once Decode returns.
    std::fill(bytes.begin(), bytes.end(), 0xEE);
    return decoder.Decode(std::move(frame), [&](const DecodedFrame* decoded) {
      pictures.emplace_back(decoded->buffer.data(), decoded->buffer.data() + decoded->size);
      timestamps.push_back(decoded->timestamp);
    });
  };
  ASSERT_EQ(feed(three_units, 1), 0);
  ASSERT_EQ(pictures.size(), 1u) << "one picture per call while more are queued inside dav1d";
  ASSERT_EQ(feed(packets[3].bytes, 2), 0);
  // The last unit was refused while dav1d still held two pictures' worth of
  // the first input; it was resent after they came out.
  ASSERT_EQ(pictures.size(), 4u);
  EXPECT_EQ(decoder.pending_bytes(), 0u);
  // A picture carries the timestamp of the call that delivered it. Pictures 1 and 2 came in with
  // the first input but out during the second call, so they are stamped 2.
  EXPECT_EQ(timestamps, (std::vector<int64_t>{1, 2, 2, 2}));
  for (int i = 0; i < 4; ++i) {
    const std::vector<uint8_t> source = MakeScreenPicture(320, 180, i);
    EXPECT_GT(LumaPsnr(source.data(), pictures[i].data(), 320, 180), 30.0) << "picture " << i;
  }
}

// A unit of many pictures keeps dav1d refusing input for several calls; the
// queued units are bounded, and past the bound decoding starts over.
TEST_F(Av1Test, RefusedUnitsAreBounded) {
  LogCapture log;
  const std::vector<uint8_t> still = MakeStillPicture({});
  std::vector<uint8_t> many;
  // Each copy is a complete key frame with its own headers, so one input holds 300 separate
  // pictures.
  for (int i = 0; i < 300; ++i) many.insert(many.end(), still.begin(), still.end());
  // The limit is two and a half units: two refused units fit, and a third makes three and goes
  // over.
  Dav1dAv1Decoder decoder(clock_, still.size() * 5 / 2);
  ASSERT_EQ(decoder.Init(), 0);
  int pictures = 0;
  auto feed = [&](const std::vector<uint8_t>& bytes) {
    return decoder.Decode(std::make_unique<ReceivedFrame>(bytes.data(), bytes.size()),
                          [&](const DecodedFrame*) { ++pictures; });
  };
  ASSERT_EQ(feed(many), 0);
  uint64_t most_pending = 0;
  int result = 0;
  int calls = 0;
  // The cap on calls ends the loop even if the limit never takes effect; the check on the result
  // then fails.
  while (result == 0 && calls < 10) {
    result = feed(still);
    ++calls;
    most_pending = std::max(most_pending, decoder.pending_bytes());
  }
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(log.WaitFor("Dav1d AV1 input backlog of " + std::to_string(still.size() * 3) +
                          " bytes is over the " + std::to_string(still.size() * 5 / 2) + " byte limit, dropped"));
  // The peak is read after each call. The third unit never shows here, because the call that
  // brings it drops the whole backlog before returning.
  EXPECT_EQ(most_pending, still.size() * 2) << "refused units were kept";
  EXPECT_EQ(decoder.pending_bytes(), 0u);
  EXPECT_LT(pictures, 300) << "the rest of the long unit was dropped";
  // The next key frame decodes straight away.
  pictures = 0;
  // The still brings its own sequence header and key frame, so decoding can resume without
  // anything that was dropped.
  EXPECT_EQ(feed(still), 0);
  EXPECT_EQ(pictures, 1);
}

TEST_F(Av1Test, OnlyEightBitFourTwoZeroPicturesAreDelivered) {
  struct Row {
    const char* name;
    // Filled in field order: {0, true, false, false, true} is profile 0 with high bit depth,
    // neither colour flag, and the stream taken from SVT-AV1.
    StillPicture still;
    int result;
    // The layout is dav1d's own number, 1 for 4:2:0 and 3 for 4:4:4. Null means that the row
    // expects no particular log line.
    const char* log;
  };
  const Row rows[] = {
      {"8-bit 4:2:0", {0, false, false}, 0, nullptr},
      {"10-bit 4:2:0", {0, true, false}, -1, "Unsupported dav1d output: 16x16, layout=1, bit depth=10"},
      {"8-bit 4:4:4", {1, false, false}, -1, "Unsupported dav1d output: 16x16, layout=3, bit depth=8"},
      {"10-bit 4:4:4", {1, true, false}, -1, "Unsupported dav1d output: 16x16, layout=3, bit depth=10"},
      {"10-bit 4:2:0 from SVT-AV1", {0, true, false, false, true}, -1, "Unsupported dav1d output: 64x64, layout=1, bit depth=10"},
  };
  for (const Row& row : rows) {
    LogCapture log;
    Dav1dAv1Decoder decoder(clock_);
    ASSERT_EQ(decoder.Init(), 0);
    const std::vector<uint8_t> stream = row.still.from_svt_av1 ? EncodeTenBitKeyFrame(clock_, 64, 64)
                                                               : MakeStillPicture(row.still);
    ASSERT_FALSE(stream.empty()) << row.name;
    int calls = 0;
    auto frame = std::make_unique<ReceivedFrame>(stream.data(), stream.size());
    EXPECT_EQ(decoder.Decode(std::move(frame), [&](const DecodedFrame*) { ++calls; }), row.result) << row.name;
    EXPECT_EQ(calls, row.result == 0 ? 1 : 0) << row.name;
    if (row.log != nullptr) {
      EXPECT_TRUE(log.WaitFor(row.log)) << row.name;
    }
  }
}

// The sequence header's colour description travels with each picture, the
// pixels left as dav1d decodes them.
TEST_F(Av1Test, PicturesCarryTheSequenceHeadersColourDescription) {
  // One decoder takes all four streams, and neighbouring rows differ, so a description held over
  // from the stream before would fail the check.
  Dav1dAv1Decoder decoder(clock_);
  ASSERT_EQ(decoder.Init(), 0);
  const std::pair<bool, bool> rows[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const auto& [full_range, bt709] : rows) {
    StillPicture still;
    still.full_range = full_range;
    still.bt709 = bt709;
    const std::vector<uint8_t> stream = MakeStillPicture(still);
    std::vector<uint8_t> picture;
    // Set to the opposite first, so a callback that leaves the description alone cannot pass by
    // luck.
    colour_ = {!full_range, !bt709};
    ASSERT_EQ(DecodeOne(decoder, stream, &picture), 0);
    EXPECT_EQ(colour_, std::make_pair(full_range, bt709));
    // The adapter reports the colour description but must not convert by it, so its bytes have to
    // equal those of the bare library.
    EXPECT_EQ(picture, BareDav1dNv12(stream)) << "full range " << full_range << ", BT.709 " << bt709;
  }
}

TEST_F(Av1Test, KeyFrameEveryInterval) {
  SvtAv1Encoder encoder(clock_);
  EncoderConfig config = Config(320, 180, 500000);
  // Key frames fall on pictures 0, 3 and 6. The request before picture 8 makes that one a key
  // frame and restarts the count, so the next is 11, where the old schedule would have given 9.
  config.key_frame_interval = 3;
  ASSERT_EQ(encoder.Init(config), 0);
  EXPECT_EQ(encoder.config().intra_period_length, 2) << "the library counts the key frame apart";
  std::vector<Packet> packets;
  for (int i = 0; i < 8; ++i) {
    RawFrame frame = MakeScreenFrame(320, 180, i, i);
    ASSERT_EQ(encoder.Encode(frame, Collect(packets)), 0);
  }
  // A requested key frame comes at once and the schedule counts from it.
  ASSERT_EQ(encoder.RequestKeyFrame(), 0);
  for (int i = 8; i < 12; ++i) {
    RawFrame frame = MakeScreenFrame(320, 180, i, i);
    ASSERT_EQ(encoder.Encode(frame, Collect(packets)), 0);
  }
  encoder.Flush(Collect(packets));
  ASSERT_EQ(packets.size(), 12u);
  for (size_t i = 0; i < packets.size(); ++i) {
    const bool key = i < 8 ? i % 3 == 0 : (i - 8) % 3 == 0;
    EXPECT_EQ(packets[i].frame_type == kKeyFrameType, key) << "picture " << i;
    // The capture time is the picture's number, so this also shows that nothing was lost or
    // reordered.
    EXPECT_EQ(packets[i].capture_time_us, static_cast<int64_t>(i)) << "picture " << i;
  }
  Dav1dAv1Decoder decoder(clock_);
  ASSERT_EQ(decoder.Init(), 0);
  for (const Packet& packet : packets) EXPECT_EQ(DecodeOne(decoder, packet.bytes, nullptr), 0);
}

// A valid unit may hold no picture. It gets -2, apart from the -1 of bad input, so a caller can go
// on feeding the decoder.
TEST_F(Av1Test, UnitWithoutPictureAnswersTryAgain) {
  Dav1dAv1Decoder decoder(clock_);
  ASSERT_EQ(decoder.Init(), 0);
  const std::vector<uint8_t> temporal_delimiter = {0x12, 0x00};
  bool called = false;
  auto frame = std::make_unique<ReceivedFrame>(temporal_delimiter.data(), temporal_delimiter.size());
  EXPECT_EQ(decoder.Decode(std::move(frame), [&](const DecodedFrame*) { called = true; }), -2);
  EXPECT_FALSE(called);
  // The unit was consumed, not refused, so nothing waits to be sent again.
  EXPECT_EQ(decoder.pending_bytes(), 0u);
}

}  // namespace
}  // namespace sorvane
