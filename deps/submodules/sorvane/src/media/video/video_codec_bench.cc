// Encode and decode time per frame of each software video codec at 1080p and
// 4K, through the adapter and through the bare library on the same frames;
// the difference is the adapter's own cost (colour conversion and copies).

#include <benchmark/benchmark.h>
#include <dav1d/dav1d.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <svt-av1/EbSvtAv1Enc.h>
#include <wels/codec_api.h>

#include <cstring>
#include <vector>

#include "common/system_clock.h"
#include "media/testing/synthetic_video.h"
#include "media/video/decode/dav1d/dav1d_av1_decoder.h"
#include "media/video/decode/openh264/openh264_decoder.h"
#include "media/video/encode/avt/svt_av1_encoder.h"
#include "media/video/encode/openh264/openh264_encoder.h"
#include "media/video/striped_nv12_conversion.h"

namespace sorvane {
namespace {

// Used twice: as the number of different pictures an encoder cycles through, and as the number of
// warm-up encodes. The timed loops therefore start at i = 4, which is picture 0 again by i %
// kPictures.
constexpr int kPictures = 4;

struct Sizes {
  int width;
  int height;
};

// Takes the first two benchmark arguments, so Args({1920, 1080}) becomes a width of 1920 and a
// height of 1080. Every benchmark here must be registered with at least these two.
Sizes SizeOf(const benchmark::State& state) { return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))}; }

// The last argument runs 0, 16667, 33334, 50001. The encode benchmarks do not depend on it:
// EncodeThroughAdapter overwrites capture_time_us, and the bare loops compute their own timestamps
// from the picture index.
std::vector<RawFrame> Frames(Sizes size) {
  std::vector<RawFrame> frames;
  for (int i = 0; i < kPictures; ++i) frames.push_back(MakeScreenFrame(size.width, size.height, i, i * 16667));
  return frames;
}

// Prepares the input of the bare encoders before their timed loops start, so that the conversion
// counts only against the adapter. The source is read as tightly packed NV12 (both strides equal
// the width), and the halved chroma strides need even dimensions.
std::vector<std::vector<uint8_t>> ToI420(const std::vector<RawFrame>& frames, Sizes size) {
  std::vector<std::vector<uint8_t>> out;
  const size_t pixels = static_cast<size_t>(size.width) * size.height;
  for (const RawFrame& frame : frames) {
    std::vector<uint8_t> i420(pixels * 3 / 2);
    // The three planes lie back to back. At 1920x1080, pixels is 2073600, so U starts at 2073600,
    // V at 2592000 (pixels * 5 / 4), and the buffer ends at 3110400. The bare encoders rebuild
    // their plane pointers from the same offsets.
    libyuv::NV12ToI420(frame.buffer.data(), size.width, frame.buffer.data() + pixels, size.width, i420.data(),
                       size.width, i420.data() + pixels, size.width / 2, i420.data() + pixels * 5 / 4, size.width / 2,
                       size.width, size.height);
    out.push_back(std::move(i420));
  }
  return out;
}

// Both sides see the same clock: 30 fps capture times that keep rising, so
// neither rate control skips or starves pictures the other encodes.
constexpr int64_t kFrameIntervalUs = 33333;

// kAvgIterations divides the total by the number of timed iterations, so bytes must hold only
// output collected inside the timed loop; adding warm-up output would inflate the average.
void ReportBytes(benchmark::State& state, uint64_t bytes) {
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

// Shared by the adapter and bare runs so that both get the same rate target. The bitrate does not
// grow with the picture: 3840x2160 has four times the pixels of 1920x1080 and so gets a quarter of
// the bits per pixel.
EncoderConfig Config(Sizes size) {
  EncoderConfig config;
  config.width = size.width;
  config.height = size.height;
  config.target_bitrate = 8000000;
  config.start_bitrate = 8000000;
  config.degradation_preference = kDegradationMaintainFrameRate;
  return config;
}

// The first (key) pictures stay out of the timing: steady state is measured.
void EncodeThroughAdapter(benchmark::State& state, MediaCodec& encoder, std::vector<RawFrame> frames) {
  // The frames were taken by value because both loops below rewrite their capture times in place.
  uint64_t bytes = 0;
  int64_t i = 0;
  // i is declared outside the loop because the timed loop carries on from it. The last warm-up
  // picture is stamped 99999 us and the first timed one 133332 us; restarting at 0 would send time
  // backwards.
  for (; i < kPictures; ++i) {
    frames[i].capture_time_us = i * kFrameIntervalUs;
    encoder.Encode(frames[i], [](const EncodedFrame&) { return 0; });
  }
  for (auto _ : state) {
    RawFrame& frame = frames[i % kPictures];
    // The increment belongs here, after i has chosen the picture on the line above, so that index
    // and timestamp describe the same step.
    frame.capture_time_us = i++ * kFrameIntervalUs;
    encoder.Encode(frame, [&bytes](const EncodedFrame& f) {
      bytes += f.size;
      return 0;
    });
  }
  ReportBytes(state, bytes);
}

// --- OpenH264 ---

void BM_OpenH264EncodeAdapter(benchmark::State& state) {
  const Sizes size = SizeOf(state);
  OpenH264Encoder encoder(std::make_shared<SystemClock>());
  encoder.Init(Config(size));
  EncodeThroughAdapter(state, encoder, Frames(size));
}

// Drives the library directly with the settings the adapter would use. The adapter object is
// initialised only so that its parameters can be copied out; it encodes nothing.
void BM_OpenH264EncodeBare(benchmark::State& state) {
  const Sizes size = SizeOf(state);
  const auto i420 = ToI420(Frames(size), size);
  OpenH264Encoder configured(std::make_shared<SystemClock>());
  configured.Init(Config(size));
  SEncParamExt params = configured.params();
  ISVCEncoder* engine = nullptr;
  WelsCreateSVCEncoder(&engine);
  engine->InitializeExt(&params);
  const size_t pixels = static_cast<size_t>(size.width) * size.height;
  uint64_t bytes = 0;
  auto encode = [&](int64_t i) {
    const std::vector<uint8_t>& picture = i420[i % kPictures];
    SSourcePicture source{};
    // The library takes milliseconds, hence the division: picture 4 is at 133332 us and is passed
    // as 133.
    source.uiTimeStamp = i * kFrameIntervalUs / 1000;
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = size.width;
    source.iPicHeight = size.height;
    source.iStride[0] = size.width;
    source.iStride[1] = source.iStride[2] = size.width / 2;
    // The library's picture struct has non-const plane pointers, while the pictures are held as
    // const here.
    source.pData[0] = const_cast<uint8_t*>(picture.data());
    source.pData[1] = const_cast<uint8_t*>(picture.data() + pixels);
    source.pData[2] = const_cast<uint8_t*>(picture.data() + pixels * 5 / 4);
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    engine->EncodeFrame(&source, &info);
    // The size of one encoded picture is spread over layers and their NAL units, so it is summed
    // from the length table. info was zeroed first, so a call that reports no layers adds 0 bytes.
    uint64_t out = 0;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      for (int nal = 0; nal < info.sLayerInfo[layer].iNalCount; ++nal) out += info.sLayerInfo[layer].pNalLengthInByte[nal];
    }
    return out;
  };
  int64_t i = 0;
  for (; i < kPictures; ++i) encode(i);  // as the adapter's warm-up
  for (auto _ : state) bytes += encode(i++);
  ReportBytes(state, bytes);
  engine->Uninitialize();
  WelsDestroySVCEncoder(engine);
}

// The first picture given to a fresh encoder has nothing to refer back to, so the result can be
// decoded on its own. The bytes are copied inside the callback, and the result stays empty if the
// callback does not run.
std::vector<uint8_t> H264KeyFrame(Sizes size) {
  std::vector<RawFrame> frames = Frames(size);
  OpenH264Encoder encoder(std::make_shared<SystemClock>());
  encoder.Init(Config(size));
  std::vector<uint8_t> key;
  encoder.Encode(frames[0], [&](const EncodedFrame& f) {
    key.assign(f.buffer.data(), f.buffer.data() + f.size);
    return 0;
  });
  return key;
}

// The same key frame is decoded in every iteration, which works because it needs no earlier
// picture. The figures therefore describe intra decoding, not a normal stream of predicted frames.
// Building the ReceivedFrame is part of the timed work.
void BM_OpenH264DecodeAdapter(benchmark::State& state) {
  const std::vector<uint8_t> key = H264KeyFrame(SizeOf(state));
  OpenH264Decoder decoder(std::make_shared<SystemClock>());
  decoder.Init();
  for (auto _ : state) {
    decoder.Decode(std::make_unique<ReceivedFrame>(key.data(), key.size()),
                   [](const DecodedFrame* f) { benchmark::DoNotOptimize(f->size); });
  }
}

void BM_OpenH264DecodeBare(benchmark::State& state) {
  const std::vector<uint8_t> key = H264KeyFrame(SizeOf(state));
  ISVCDecoder* engine = nullptr;
  WelsCreateDecoder(&engine);
  SDecodingParam params;
  // Zeroed first because only three fields are set below and the library reads the whole struct.
  std::memset(&params, 0, sizeof(params));
  params.uiTargetDqLayer = 255;
  params.eEcActiveIdc = ERROR_CON_SLICE_MV_COPY_CROSS_IDR_FREEZE_RES_CHANGE;
  params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  engine->Initialize(&params);
  for (auto _ : state) {
    // The adapter also copies the unit into its received frame; so does this.
    ReceivedFrame frame(key.data(), key.size());
    // The decoder fills these with pointers to its own picture memory. Nothing is copied out or
    // converted to NV12, and that is the work this side leaves out.
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    engine->DecodeFrameNoDelay(frame.buffer.data(), static_cast<int>(frame.size), planes, &info);
    benchmark::DoNotOptimize(planes[0]);
  }
  engine->Uninitialize();
  WelsDestroyDecoder(engine);
}

// --- SVT-AV1 ---

void BM_SvtAv1EncodeAdapter(benchmark::State& state) {
  const Sizes size = SizeOf(state);
  SvtAv1Encoder encoder(std::make_shared<SystemClock>());
  encoder.Init(Config(size));
  EncodeThroughAdapter(state, encoder, Frames(size));
}

void BM_SvtAv1EncodeBare(benchmark::State& state) {
  const Sizes size = SizeOf(state);
  auto i420 = ToI420(Frames(size), size);
  SvtAv1Encoder configured(std::make_shared<SystemClock>());
  configured.Init(Config(size));
  EbSvtAv1EncConfiguration config = configured.config();
  EbComponentType* handle = nullptr;
  // svt_av1_enc_init_handle needs a configuration to fill with the library's defaults. Those
  // values are not used: the adapter's configuration is set on the handle next, and this must
  // happen before svt_av1_enc_init.
  EbSvtAv1EncConfiguration defaults;
  svt_av1_enc_init_handle(&handle, nullptr, &defaults);
  svt_av1_enc_set_parameter(handle, &config);
  svt_av1_enc_init(handle);
  const size_t pixels = static_cast<size_t>(size.width) * size.height;
  uint64_t bytes = 0;
  auto encode = [&](int64_t i) {
    std::vector<uint8_t>& picture = i420[i % kPictures];
    EbSvtIOFormat io{};
    io.luma = picture.data();
    io.cb = picture.data() + pixels;
    io.cr = picture.data() + pixels * 5 / 4;
    io.y_stride = size.width;
    io.cb_stride = io.cr_stride = size.width / 2;
    io.width = size.width;
    io.height = size.height;
    io.color_fmt = EB_YUV420;
    EbBufferHeaderType input{};
    input.size = sizeof(input);
    input.p_buffer = reinterpret_cast<uint8_t*>(&io);
    input.n_filled_len = input.n_alloc_len = static_cast<uint32_t>(pixels * 3 / 2);
    // The presentation time stays in microseconds here, unlike the milliseconds given to OpenH264.
    input.pts = i * kFrameIntervalUs;
    // Only the very first picture is forced to be a key picture; for the others the encoder picks
    // the type itself. Since i never restarts, no timed picture is forced.
    input.pic_type = i == 0 ? EB_AV1_KEY_PICTURE : EB_AV1_INVALID_PICTURE;
    svt_av1_enc_send_picture(handle, &input);
    uint64_t out = 0;
    EbBufferHeaderType* packet = nullptr;
    // At most one packet is taken for each picture sent, and the 0 says that more pictures will
    // follow. The packet may belong to an earlier picture; when none is returned the call counts 0
    // bytes.
    if (svt_av1_enc_get_packet(handle, &packet, 0) == EB_ErrorNone && packet != nullptr) {
      // The adapter hands a copy of the packet on; so does this.
      std::vector<uint8_t> copy(packet->p_buffer, packet->p_buffer + packet->n_filled_len);
      out = copy.size();
      svt_av1_enc_release_out_buffer(&packet);
    }
    return out;
  };
  int64_t i = 0;
  for (; i < kPictures; ++i) encode(i);  // as the adapter's warm-up
  for (auto _ : state) bytes += encode(i++);
  // After timing, the end-of-stream marker lets the encoder finish the pictures it still holds.
  // Those packets are released without being added to bytes, and the loop count bounds the drain
  // if the final flag does not arrive.
  EbBufferHeaderType eos{};
  eos.size = sizeof(eos);
  eos.pic_type = EB_AV1_INVALID_PICTURE;
  eos.flags = EB_BUFFERFLAG_EOS;
  svt_av1_enc_send_picture(handle, &eos);
  for (int n = 0; n < 1000; ++n) {
    EbBufferHeaderType* packet = nullptr;
    if (svt_av1_enc_get_packet(handle, &packet, 1) != EB_ErrorNone || packet == nullptr) break;
    // The flag is read before the release, because the packet must not be touched afterwards.
    const bool last = (packet->flags & EB_BUFFERFLAG_EOS) != 0;
    svt_av1_enc_release_out_buffer(&packet);
    if (last) break;
  }
  svt_av1_enc_deinit(handle);
  svt_av1_enc_deinit_handle(handle);
  ReportBytes(state, bytes);
}

// --- dav1d ---

std::vector<uint8_t> Av1KeyFrame(Sizes size) {
  std::vector<RawFrame> frames = Frames(size);
  SvtAv1Encoder encoder(std::make_shared<SystemClock>());
  encoder.Init(Config(size));
  std::vector<uint8_t> key;
  auto keep = [&](const EncodedFrame& f) {
    // Only the first non-empty output is kept, since Flush may call this again with later packets.
    if (key.empty()) key.assign(f.buffer.data(), f.buffer.data() + f.size);
    return 0;
  };
  encoder.Encode(frames[0], keep);
  // The encoder may still hold its only picture when Encode returns, so the same callback is
  // passed to Flush to collect it.
  encoder.Flush(keep);
  return key;
}

void BM_Dav1dDecodeAdapter(benchmark::State& state) {
  const std::vector<uint8_t> key = Av1KeyFrame(SizeOf(state));
  Dav1dAv1Decoder decoder(std::make_shared<SystemClock>());
  decoder.Init();
  for (auto _ : state) {
    decoder.Decode(std::make_unique<ReceivedFrame>(key.data(), key.size()),
                   [](const DecodedFrame* f) { benchmark::DoNotOptimize(f->size); });
  }
}

void BM_Dav1dDecodeBare(benchmark::State& state) {
  const std::vector<uint8_t> key = Av1KeyFrame(SizeOf(state));
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = 8;
  // With a delay of one frame each picture can be fetched right after its data is sent, so an
  // iteration covers a whole decode even with eight threads.
  settings.max_frame_delay = 1;
  Dav1dContext* context = nullptr;
  dav1d_open(&context, &settings);
  for (auto _ : state) {
    ReceivedFrame frame(key.data(), key.size());
    Dav1dData data{};
    // Wrapping does not copy the bytes. The release callback is empty because frame owns them, so
    // frame has to outlive data; both live for one iteration.
    dav1d_data_wrap(&data, frame.buffer.data(), frame.size, [](const uint8_t*, void*) {}, nullptr);
    dav1d_send_data(context, &data);
    Dav1dPicture picture{};
    if (dav1d_get_picture(context, &picture) == 0) {
      benchmark::DoNotOptimize(picture.data[0]);
      // Each fetched picture holds a reference to decoder memory, and without this release every
      // iteration would keep one more picture alive.
      dav1d_picture_unref(&picture);
    }
    // Drops whatever dav1d_send_data did not take. When everything was consumed, data is already
    // empty and this does nothing.
    dav1d_data_unref(&data);
  }
  dav1d_close(&context);
}

// The decoder's I420 to NV12 step alone, in one stripe or several on helpers.
void BM_I420ToNv12Stripes(benchmark::State& state) {
  const Sizes size = SizeOf(state);
  const int stripes = static_cast<int>(state.range(2));
  const std::vector<uint8_t> i420 = ToI420(Frames(size), size)[0];
  const size_t pixels = static_cast<size_t>(size.width) * size.height;
  std::vector<uint8_t> nv12(pixels * 3 / 2);
  // One worker fewer than there are stripes: 1 stripe asks for 0 workers, 8 stripes ask for 7.
  StripeWorkers workers(stripes - 1);
  const I420Planes planes{i420.data(), size.width, i420.data() + pixels, size.width / 2, i420.data() + pixels * 5 / 4,
                          size.width / 2};
  for (auto _ : state) {
    I420ToNv12Striped(planes, nv12.data(), size.width, nv12.data() + pixels, size.width, size.width, size.height,
                      stripes, &workers);
    benchmark::DoNotOptimize(nv12.data());
  }
}
// ArgsProduct runs every combination, 2 x 2 x 4 = 16 in all, so mixed sizes such as 1920x2160
// appear beside the two usual ones. Wall time is reported because the benchmark thread's CPU time
// would miss work done by the helpers.
BENCHMARK(BM_I420ToNv12Stripes)
    ->ArgsProduct({{1920, 3840}, {1080, 2160}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Registers a benchmark at both sizes. Wall time is used because codecs may work on threads of
// their own, which the CPU time of the calling thread leaves out.
#define CODEC_BENCH(fn) BENCHMARK(fn)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime()

// Each adapter run is registered next to its bare counterpart, so the two appear together in the
// report and can be subtracted by eye.
CODEC_BENCH(BM_OpenH264EncodeAdapter);
CODEC_BENCH(BM_OpenH264EncodeBare);
CODEC_BENCH(BM_OpenH264DecodeAdapter);
CODEC_BENCH(BM_OpenH264DecodeBare);
CODEC_BENCH(BM_SvtAv1EncodeAdapter);
CODEC_BENCH(BM_SvtAv1EncodeBare);
CODEC_BENCH(BM_Dav1dDecodeAdapter);
CODEC_BENCH(BM_Dav1dDecodeBare);

}  // namespace
}  // namespace sorvane
