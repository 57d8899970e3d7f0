// The hardware adapters' own cost over the platform they drive: the same
// 1080p pictures through the software-backed platform's sessions directly
// and through the VideoToolbox encoder and decoder, in alternating rounds so
// both see the same machine state. "ratio" is the bare session's CPU time
// over the adapter's (1.0 would be no adapter overhead at all).

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <ctime>
#include <mutex>

#include "common/system_clock.h"
#include "media/testing/synthetic_video.h"
#include "media/video/decode/video_toolbox/video_toolbox_decoder.h"
#include "media/video/encode/video_toolbox/video_toolbox_encoder.h"
#include "media/video/hardware/software_video_codec_platform.h"

namespace sorvane {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The encode benchmark cycles through this many distinct pictures, and the decode benchmark builds
// a stream of twice as many.
constexpr int kPictures = 4;
// Calls made to one side before the other takes its turn, within a single timed iteration.
constexpr int kRound = 4;
constexpr int64_t kFrameIntervalUs = 33333;

// CPU time of the whole process: the work runs on the sessions' callback
// threads, and other load on the machine does not count against either side.
struct ProcessCpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ProcessCpuClock>;
  // Widens the seconds to 64 bits before scaling, then adds the nanoseconds: 2 s and 500 ns give
  // 2'000'000'500.
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
  }
};
using Clock = ProcessCpuClock;

// Counts answers from the platform's threads; each call waits for its own.
class Answers {
 public:
  // The count changes under the mutex that the waiter's predicate is checked under, so a wake-up
  // cannot slip in between its check and its sleep.
  void Arrive() {
    std::lock_guard lock(mutex_);
    ++count_;
    arrived_.notify_all();
  }
  // The argument is a running total since construction, not a number of further answers:
  // WaitFor(5) returns at once when five have already arrived.
  void WaitFor(uint64_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return count_ >= count; });
  }
  uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  uint64_t count_ = 0;
};

// Both sides take their settings from here, so a change to size or bitrate reaches the bare
// session and the adapter alike.
EncoderConfig Config() {
  EncoderConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.start_bitrate = 8000000;
  config.target_bitrate = 8000000;
  config.degradation_preference = kDegradationMaintainFrameRate;
  return config;
}

// Copies a tightly packed 4:2:0 picture into a two-plane buffer row by row, because the buffer's
// rows may be longer than kWidth. The source holds 1920 * 1080 = 2073600 luma bytes, then 540 rows
// of 1920 interleaved chroma bytes. The caller must release the result.
NativePixelBuffer* ToBuffer(const RawFrame& frame) {
  NativePixelBuffer* buffer = NativePixelBuffer::Create(PixelFormat::k420VideoRange, kWidth, kHeight);
  const uint8_t* source = frame.buffer.data();
  for (int y = 0; y < kHeight; ++y, source += kWidth) std::memcpy(buffer->plane(0) + y * buffer->bytes_per_row(0), source, kWidth);
  // The source pointer carries on from the end of the luma rows. Chroma has half the rows, but
  // each is still kWidth bytes, since two samples share every pair of pixels.
  for (int y = 0; y < kHeight / 2; ++y, source += kWidth) {
    std::memcpy(buffer->plane(1) + y * buffer->bytes_per_row(1), source, kWidth);
  }
  return buffer;
}

// Any answer counts whatever its status, so a waiting call also returns for a picture that the
// session reports as failed.
void AnswerCallback(void* refcon, uint64_t, vt::Status, uint32_t, vt::SampleBuffer*) {
  static_cast<Answers*>(refcon)->Arrive();
}

void PictureCallback(void* refcon, uint64_t, vt::Status, uint32_t, NativePixelBuffer*, vt::MediaTime, vt::MediaTime) {
  static_cast<Answers*>(refcon)->Arrive();
}

// Warm-up (the key frames stay out of the timing: steady state is
// measured), then rounds of the bare session and of the adapter in turn.
void RunAlternating(benchmark::State& state, const std::function<void()>& bare_once,
                    const std::function<void()>& adapter_once) {
  for (int n = 0; n < kPictures; ++n) {
    bare_once();
    adapter_once();
  }
  Clock::duration bare{}, adapter{};
  for (auto _ : state) {
    // One clock reading closes the bare part and opens the adapter's, so no work falls between the
    // two sums.
    const auto bare_start = Clock::now();
    for (int r = 0; r < kRound; ++r) bare_once();
    const auto adapter_start = Clock::now();
    for (int r = 0; r < kRound; ++r) adapter_once();
    const auto end = Clock::now();
    bare += adapter_start - bare_start;
    adapter += end - adapter_start;
    // The time reported per iteration is the adapter's part alone, kRound calls; the bare side
    // shows up just in the counters.
    state.SetIterationTime(std::chrono::duration<double>(end - adapter_start).count());
  }
  // Milliseconds per picture: a bare total of 200 ms over 10 iterations of 4 calls gives 200 / 10
  // / 4 = 5.
  state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / state.iterations() / kRound;
  state.counters["adapter_ms"] =
      std::chrono::duration<double, std::milli>(adapter).count() / state.iterations() / kRound;
  // With 190 ms bare and 200 ms in the adapter this is 0.95. Iterations and kRound cancel out, so
  // the totals are divided directly.
  state.counters["ratio"] =
      std::chrono::duration<double>(bare).count() / std::chrono::duration<double>(adapter).count();
}

void BM_VideoToolboxEncodeToBareSessionRatio(benchmark::State& state) {
  auto platform = std::make_shared<vt::SoftwareVideoCodecPlatform>();
  std::vector<RawFrame> frames;
  std::vector<NativePixelBuffer*> buffers;
  for (int i = 0; i < kPictures; ++i) {
    frames.push_back(MakeScreenFrame(kWidth, kHeight, i, 0));
    buffers.push_back(ToBuffer(frames.back()));
  }
  // The bare session as the adapter sets it up (same size, rate and interval).
  Answers bare_answers;
  std::unique_ptr<vt::CompressionSession> session;
  // The session keeps the address of bare_answers for its callback, which is why that object is
  // declared first and so destroyed after the session.
  platform->CreateCompressionSession(kWidth, kHeight, vt::kCodecH264, {}, &AnswerCallback, &bare_answers, &session);
  session->SetProperty(vt::CompressionProperty::kMaxKeyFrameInterval, Config().key_frame_interval);
  session->SetProperty(vt::CompressionProperty::kAverageBitRate, Config().start_bitrate);
  session->PrepareToEncodeFrames();
  VideoToolboxEncoder encoder(std::make_shared<SystemClock>(), kVideoCodecH264, platform);
  encoder.Init(Config());
  Answers adapter_answers;
  int64_t next_bare = 0;
  int64_t next_adapter = 0;
  auto bare_once = [&] {
    const int64_t i = next_bare++;
    // Just the first frame asks for a key frame; the later ones pass null options, which leaves
    // key frames to the interval set above.
    vt::EncodeFrameOptions key{true};
    session->EncodeFrame(buffers[i % kPictures], vt::MakeMediaTime(i * kFrameIntervalUs, 1000000), vt::kInvalidTime,
                         i == 0 ? &key : nullptr, static_cast<uint64_t>(i + 1));
    // Waiting here keeps one picture in flight. The clock covers the whole process, so work left
    // running would be charged to the other side's turn.
    bare_answers.WaitFor(static_cast<uint64_t>(i + 1));
  };
  auto adapter_once = [&] {
    const int64_t i = next_adapter++;
    RawFrame& frame = frames[i % kPictures];
    // The pictures repeat but time must move on: call 5 encodes frames[1] again with capture time
    // 5 * 33333 = 166665.
    frame.capture_time_us = i * kFrameIntervalUs;
    encoder.Encode(frame, [&adapter_answers](const EncodedFrame&) {
      adapter_answers.Arrive();
      return 0;
    });
    adapter_answers.WaitFor(static_cast<uint64_t>(i + 1));
  };
  RunAlternating(state, bare_once, adapter_once);
  // The session is shut down before the buffers it was fed from are released.
  session->Invalidate();
  for (NativePixelBuffer* buffer : buffers) buffer->Release();
}

void BM_VideoToolboxDecodeToBareSessionRatio(benchmark::State& state) {
  auto platform = std::make_shared<vt::SoftwareVideoCodecPlatform>();
  // An H.264 stream from the encoder adapter: Annex-B for the adapter,
  // length-prefixed samples for the bare session.
  std::vector<std::vector<uint8_t>> annex_b;
  {
    VideoToolboxEncoder encoder(std::make_shared<SystemClock>(), kVideoCodecH264, platform);
    encoder.Init(Config());
    Answers answers;
    std::mutex mutex;
    // Eight pictures are encoded one at a time, so the units land in annex_b in stream order with
    // the key frame first.
    for (int n = 0; n < 2 * kPictures; ++n) {
      RawFrame frame = MakeScreenFrame(kWidth, kHeight, n, n * kFrameIntervalUs);
      encoder.Encode(frame, [&](const EncodedFrame& out) {
        {
          std::lock_guard lock(mutex);
          annex_b.emplace_back(out.buffer.data(), out.buffer.data() + out.size);
        }
        answers.Arrive();
        return 0;
      });
      answers.WaitFor(static_cast<uint64_t>(n + 1));
    }
  }
  std::vector<std::vector<uint8_t>> sets;
  std::vector<std::vector<uint8_t>> samples;
  for (const auto& unit : annex_b) {
    std::vector<uint8_t> sample;
    size_t start = 0;
    std::vector<size_t> starts;
    // Finds the four-byte start codes 00 00 00 01. The bound k + 4 <= size keeps unit[k + 3]
    // inside the unit, also for units shorter than four bytes.
    for (size_t k = 0; k + 4 <= unit.size(); ++k) {
      if (unit[k] == 0 && unit[k + 1] == 0 && unit[k + 2] == 0 && unit[k + 3] == 1) starts.push_back(k);
    }
    for (size_t s = 0; s < starts.size(); ++s) {
      // A NAL unit runs from behind its start code to the next one or to the end: with start codes
      // at 0 and 20, the first covers bytes 4 to 19.
      start = starts[s] + 4;
      const size_t end = s + 1 < starts.size() ? starts[s + 1] : unit.size();
      // The low five bits of the first byte are the H.264 NAL unit type; 7 is a sequence and 8 a
      // picture parameter set, so 0x67 gives 7.
      const uint8_t type = unit[start] & 0x1F;
      // Parameter sets go into the format description instead of the samples. The first two are
      // kept, and repeats with later key frames are skipped.
      if (type == 7 || type == 8) {
        if (sets.size() < 2) sets.emplace_back(unit.begin() + start, unit.begin() + end);
        continue;
      }
      const auto n = static_cast<uint32_t>(end - start);
      // A big-endian length takes the start code's place: 300 bytes become 00 00 01 2C. Its four
      // bytes must match the 4 passed with the parameter sets below.
      sample.insert(sample.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      sample.insert(sample.end(), unit.begin() + start, unit.begin() + end);
    }
    samples.push_back(std::move(sample));
  }
  // The views point into sets, so sets must hold both entries by now and stay unchanged while the
  // views are in use.
  const std::span<const uint8_t> set_views[] = {sets[0], sets[1]};
  vt::FormatDescriptionRef format;
  platform->CreateFormatDescriptionFromH264ParameterSets(set_views, 4, &format);
  Answers bare_answers;
  std::unique_ptr<vt::DecompressionSession> session;
  platform->CreateDecompressionSession(format, {}, {}, &PictureCallback, &bare_answers, &session);
  VideoToolboxDecoder decoder(std::make_shared<SystemClock>(), false, kVideoCodecH264, platform);
  Answers adapter_answers;
  // Both sides run the stream over and over, from its key frame.
  const size_t count = annex_b.size();
  size_t next_bare = 0;
  size_t next_adapter = 0;
  // Wraps at the end of the stream: with 8 units, call 9 takes unit 1, and call 8 starts again at
  // the key frame.
  auto index = [count](size_t n) { return n % count; };
  auto bare_once = [&] {
    vt::SampleBuffer sample;
    sample.format = format;
    sample.data = std::make_shared<vt::BlockBuffer>(samples[index(next_bare)]);
    // Decoding may finish on another thread, so the picture is awaited through the callback's
    // count and not assumed ready when this returns.
    session->DecodeFrame(sample, vt::kDecodeFrameEnableAsynchronousDecompression, next_bare + 1, nullptr);
    bare_answers.WaitFor(++next_bare);
  };
  auto adapter_once = [&] {
    const std::vector<uint8_t>& unit = annex_b[index(next_adapter)];
    // The received frame is built inside the timed call, just as the bare side builds its sample
    // and block buffer there.
    decoder.Decode(std::make_unique<ReceivedFrame>(unit.data(), unit.size()),
                   [&adapter_answers](const DecodedFrame*) { adapter_answers.Arrive(); });
    adapter_answers.WaitFor(++next_adapter);
  };
  RunAlternating(state, bare_once, adapter_once);
  session->Invalidate();
}

// Manual time makes the benchmark report what SetIterationTime was given, the adapter's CPU time,
// in place of its own clock.
BENCHMARK(BM_VideoToolboxEncodeToBareSessionRatio)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VideoToolboxDecodeToBareSessionRatio)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvane
