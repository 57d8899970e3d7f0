/*
 * Drives DataChannelTransport as its owner would: a rig builds a pair of peer connections,
 * registers a video stream, feeds the browser end's answer to the transport and then sends frames.
 * Codecs are chosen from the answer, and video frames pass pacing and an encode task before they
 * reach the media handler. Tests therefore wait for `in_flight` to drop or for a log line before
 * reading stream state. Where timing matters, a hand-moved clock replaces real time and the test
 * calls the media handler's rounds itself. Stub codecs and a throwing track handler isolate key
 * frame requests, the audio budget and send failures.
 */
#include "transport/datachannel_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/log_capture.h"
#include "datachannel/testing/peer_pair.h"
#include "testing/text_pattern.h"
#include "transport/browser_session_description.h"
#include "testing/wait_until.h"

namespace sorvane {
namespace {

using rtc::impl::testing::PeerPair;
using std::chrono::milliseconds;
using brennvale::testing::TextPattern;

constexpr uint32_t kVideoSsrc = 0x1000;
constexpr uint32_t kAudioSsrc = 0x2000;
constexpr const char* kLabel = "screen";

// A clock the test moves by hand.
struct ManualClock {
  // Starts at one second, not zero. The lambdas below capture `this`, so a ManualClock must stay
  // where it was built and outlive every transport and handler that uses it; the tests declare it
  // first for that reason.
  std::atomic<int64_t> now_ns{1'000'000'000};
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>([this] { return now_ns.load(); },
                                                                     [this] { return now_ns.load(); });
  void AdvanceMs(int64_t ms) { now_ns += ms * 1'000'000; }
  // The media handler on the same time, driven by the test.
  WebMediaHandler::Options HandlerOptions() {
    WebMediaHandler::Options options;
    options.steady = [this] { return SteadyTimePoint(std::chrono::nanoseconds(now_ns.load())); };
    // With no worker, rounds happen when a test calls PaceRound, so budgets and statistics move in
    // step with `now_ns`.
    options.run_worker = false;
    return options;
  }
};

// The host end of a peer pair with one video track registered with a
// transport; the answer is taken from the other end and may be edited.
struct HostRig {
  // The track is added before the transport exists and before Answer() runs, because the offer has
  // to describe it. The stream has no codec at this point; that takes Configure(), or a test that
  // sets one directly.
  explicit HostRig(BrowserVideoFormat format, std::shared_ptr<SystemClock> clock = nullptr,
                   uint8_t preference = kDegradationMaintainResolution, WebMediaHandler::Options options = {}) {
    track = pair.pc[0]->addTrack(MakeBrowserVideoSection(kLabel, kVideoSsrc, format));
    transport = DataChannelTransport::Create(std::move(clock), pair.pc[0], "host", "web-1", true, nullptr,
                                             std::move(options));
    transport->InitVideoSettings(2, 30, kContentTypeScreen, preference, true);
    stream = std::make_shared<Stream>(track, kVideoSsrc);
    transport->AddVideoStream(kLabel, stream);
  }
  // Runs before the members are destroyed, while the peer pair is still alive. Some tests stop the
  // transport themselves first, so Stop has to tolerate a second call.
  ~HostRig() { transport->Stop(); }

  // Runs offer and answer up to the browser's local description but does not apply the answer to
  // pc[0]. That leaves the text free to be edited, and it also means that a rig using only this
  // call never connects.
  std::string Answer() {
    pair.pc[0]->setLocalDescription();
    pair.pc[1]->setRemoteDescription(rtc::Description(std::string(*pair.pc[0]->localDescription()), "offer"));
    pair.pc[1]->setLocalDescription();
    return *pair.pc[1]->localDescription();
  }
  // Checks that the result is the answer's section count.
  void Configure(const std::string& answer) {
    const rtc::Description description(answer, "answer");
    EXPECT_EQ(transport->ConfigureVideoFromAnswer(description, false), description.mediaCount());
  }

  PeerPair pair;
  std::shared_ptr<rtc::Track> track;
  std::shared_ptr<DataChannelTransport> transport;
  std::shared_ptr<Stream> stream;
};

// The pattern is a regular expression, as in `a=(recvonly|sendrecv)`, so characters special to one
// need care in new cases.
std::string Replace(std::string text, const std::string& pattern, const std::string& with) {
  return TextPattern(pattern).ReplaceAll(text, with);
}

// An NV12 picture of width x height.
struct Picture {
  // NV12 has a full-size luma plane and a half-size chroma plane, so 1280x720 takes 1280 * 720 * 3
  // / 2 = 1382400 bytes. The cast comes first so that the product is computed in size_t. The value
  // 128 makes a uniform mid-grey picture.
  Picture(uint32_t width, uint32_t height) : bytes(static_cast<size_t>(width) * height * 3 / 2, 128) {
    // The frame points into `bytes`, so it is valid only as long as this Picture. A copied Picture
    // would still point at the buffer of the one it was copied from.
    frame = {bytes.data(), bytes.size(), width, height, 0, nullptr};
  }
  std::vector<uint8_t> bytes;
  SorvaneVideoFrame frame;
};

TEST(DataChannelTransportTest, UnusableFramesAreRefused) {
  HostRig rig(BrowserVideoFormat::kH264);
  LogCapture log;
  Picture good(1280, 720);
  // Only the struct size and the dimensions are filled in. The descriptor looks plausible, but
  // every other field is zero, so it offers no picture to encode.
  SorvaneNativeVideoFrame bogus_native{};
  bogus_native.struct_size = sizeof(bogus_native);
  bogus_native.width = 1920;
  bogus_native.height = 1080;
  struct Case {
    const char* name;
    SorvaneVideoFrame frame;
    bool null;
  };
  // The "short buffer" row passes 1382399 bytes, one less than 1280x720 needs. The native row has
  // neither a buffer nor a usable native frame, so there is nothing to fall back on.
  const Case cases[] = {
      {"odd height", {good.bytes.data(), good.bytes.size(), 1280, 721, 0, nullptr}, false},
      {"short buffer", {good.bytes.data(), good.bytes.size() - 1, 1280, 720, 0, nullptr}, false},
      {"no data", {nullptr, good.bytes.size(), 1280, 720, 0, nullptr}, false},
      {"zero width", {good.bytes.data(), good.bytes.size(), 0, 720, 0, nullptr}, false},
      {"unusable native, no buffer", {nullptr, 0, 1920, 1080, 0, &bogus_native}, false},
      {"missing frame", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig.transport->SendVideoFrame(c.null ? nullptr : &c.frame, kLabel), -1);
  }
  log.Sync();
  // One line for each row, six in all, and the null frame counts too. The same total is expected
  // again further down, which shows that neither the valid frame nor the unknown label adds to it.
  EXPECT_EQ(log.Count("Invalid video frame for stream [screen]"), static_cast<int>(std::size(cases)));
  // A usable frame before any answer: refused without a word.
  EXPECT_EQ(rig.transport->SendVideoFrame(&good.frame, kLabel), -1);
  EXPECT_EQ(rig.transport->SendVideoFrame(&good.frame, "nobody"), -1);
  log.Sync();
  EXPECT_EQ(log.Count("Invalid video frame"), static_cast<int>(std::size(cases)));
  EXPECT_EQ(log.Count("Video stream [nobody] not found"), 1);
}

TEST(DataChannelTransportTest, CodecChoiceFollowsTheAnswer) {
  struct Case {
    const char* name;
    BrowserVideoFormat format;
    std::function<std::string(std::string)> edit;
    bool has_codec;
    VideoCodecType codec;
    int32_t level_code;
    const char* log;
  };
  const auto keep = [](std::string s) { return s; };
  // An AV1 level-idx maps to level 2 + idx / 4, point idx % 4: 14 gives 5.2, stored as 52. Without
  // parameters the default index 5 applies, which gives 3.1, stored as 31. Index 24 would be 8.0,
  // which is not accepted. H.264 rows expect a level code of 0, and the row without a codec stops
  // before its codec and level are compared.
  const Case cases[] = {
      {"H.264 as offered", BrowserVideoFormat::kH264, keep, true, kVideoCodecH264, 0, "negotiated H264 (PT 96)"},
      {"AV1 at level 5.2", BrowserVideoFormat::kAv1, keep, true, kVideoCodecAv1, 52, "negotiated AV1 (PT 99)"},
      {"AV1 without parameters is level 3.1", BrowserVideoFormat::kAv1,
       [](std::string s) { return Replace(s, "a=fmtp:99 [^\r\n]*\r\n", ""); }, true, kVideoCodecAv1, 31,
       "negotiated AV1 (PT 99)"},
      {"AV1 level-idx 24 falls back to H.264", BrowserVideoFormat::kAv1,
       [](std::string s) { return Replace(s, "level-idx=14", "level-idx=24"); }, true, kVideoCodecH264, 0,
       "negotiated H264 (PT 96)"},
      {"AV1 clock rate mismatch falls back", BrowserVideoFormat::kAv1,
       [](std::string s) { return Replace(s, "AV1/90000", "AV1/48000"); }, true, kVideoCodecH264, 0,
       "negotiated H264 (PT 96)"},
      {"H.265 without an encoder falls back", BrowserVideoFormat::kH265, keep, true, kVideoCodecH264, 0,
       "negotiated H264 (PT 96)"},
      {"answer without H.264", BrowserVideoFormat::kH264,
       [](std::string s) { return Replace(s, "a=rtpmap:96 H264/90000", "a=rtpmap:96 VP8/90000"); }, false, 0, 0,
       "No usable negotiated video encoder for Web track [screen]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Each row gets its own peer pair and transport, so a codec chosen for one answer cannot carry
    // over to the next. The log capture is created first to catch everything the rig writes.
    HostRig rig(c.format);
    rig.Configure(c.edit(rig.Answer()));
    ASSERT_EQ(rig.stream->codec != nullptr, c.has_codec);
    EXPECT_TRUE(log.WaitFor(c.log));
    if (!c.has_codec) continue;
    EXPECT_EQ(rig.stream->codec_type, c.codec);
    EXPECT_EQ(rig.stream->level_limits.level_code, c.level_code);
    // Choosing a codec also registers the SSRC with the shared media handler and installs a
    // handler on the track. Without both, encoded frames would have no way onto the connection.
    EXPECT_TRUE(rig.transport->media_handler()->HasStream(kVideoSsrc));
    EXPECT_NE(rig.track->getMediaHandler(), nullptr);
  }
}

// A browser section that only sends takes no video from the host, so finding no codec for it is
// expected and must not log the warning that an unusable codec list does. Configure still expects
// the section to be counted.
TEST(DataChannelTransportTest, SendOnlyAnswerSectionIsSkippedQuietly) {
  HostRig rig(BrowserVideoFormat::kH264);
  LogCapture log;
  const std::string answer = Replace(rig.Answer(), "a=(recvonly|sendrecv)", "a=sendonly");
  rig.Configure(answer);
  EXPECT_EQ(rig.stream->codec, nullptr);
  log.Sync();
  EXPECT_EQ(log.Count("No usable negotiated video encoder"), 0);
}

TEST(DataChannelTransportTest, CapturePacingTakesAboutOneFrameInThree) {
  ManualClock clock;
  HostRig rig(BrowserVideoFormat::kH264, clock.clock);
  rig.Configure(rig.Answer());
  ASSERT_NE(rig.stream->codec, nullptr);
  Picture picture(320, 180);
  int taken = 0;
  int64_t previous = 0;
  constexpr int64_t kInterval = 1000000 / 30;
  for (int i = 0; i < 90; ++i) {
    // Only the pacing is looked at: wait for the previous frame to leave the queue.
    ASSERT_TRUE(brennvale::testing::WaitUntil(milliseconds(5000), [&] { return !rig.stream->in_flight.load(); }));
    // Returns 0 both for a frame that is taken and for one that pacing skips, so the result cannot
    // tell them apart. A moved `next_capture_time_us` does.
    ASSERT_EQ(rig.transport->SendVideoFrame(&picture.frame, kLabel), 0);
    int64_t next = 0;
    {
      std::lock_guard lock(rig.stream->pacing_lock);
      next = rig.stream->next_capture_time_us;
    }
    if (next != previous) {
      ++taken;
      // After a frame is taken the next one is due at least half an interval ahead, about 16.7 ms
      // at 30 frames per second. A schedule that had fallen behind would fail here, since it would
      // let frames through in a burst.
      EXPECT_GE(next, clock.clock->CurrentTimeUs() + kInterval / 2);
    }
    previous = next;
    clock.AdvanceMs(10);
  }
  // 900 ms of 10 ms offers at 30 frames per second.
  EXPECT_NEAR(taken, 30, 3);
}

TEST(DataChannelTransportTest, EncodedFramesReachTheHandlerOnceConnected) {
  HostRig rig(BrowserVideoFormat::kH264);
  rig.pair.pc[0]->setLocalDescription();
  const std::string answer_text = [&] {
    rig.pair.pc[1]->setRemoteDescription(rtc::Description(std::string(*rig.pair.pc[0]->localDescription()), "offer"));
    rig.pair.pc[1]->setLocalDescription();
    return std::string(*rig.pair.pc[1]->localDescription());
  }();
  const rtc::Description answer(answer_text, "answer");
  // The codec and the media handler must be in place before pc[0] applies the answer and the
  // connection comes up. This test therefore negotiates by hand and does not use the pair's
  // Negotiate().
  rig.transport->ConfigureVideoFromAnswer(answer, false);
  rig.pair.pc[0]->setRemoteDescription(answer);
  for (auto& pc : rig.pair.pc) pc->gatherLocalCandidates();
  ASSERT_TRUE(rig.pair.WaitState(0, rtc::PeerConnection::State::Connected));
  ASSERT_TRUE(brennvale::testing::WaitUntil(milliseconds(5000), [&] { return rig.track->isOpen(); }));
  Picture picture(640, 360);
  // The first frame of any stream is a key frame, which the handler admits.
  ASSERT_TRUE(brennvale::testing::WaitUntil(milliseconds(10000), [&] {
    // The result is ignored because a single attempt may be skipped by pacing or by a frame still
    // in flight. The loop keeps offering until the handler's history holds packets.
    rig.transport->SendVideoFrame(&picture.frame, kLabel);
    return rig.transport->media_handler()->history_bytes() > 0;
  }));
  EXPECT_FALSE(rig.transport->media_handler()->StreamState(kVideoSsrc).waiting_for_key_frame);
}

// Sends one frame and waits until the encode task has taken it.
void SendOne(HostRig& rig, const SorvaneVideoFrame& frame) {
  // ASSERT macros return from the enclosing function, so this helper must be void, and a failure
  // here ends the helper but not the test that called it.
  ASSERT_EQ(rig.transport->SendVideoFrame(&frame, kLabel), 0);
  ASSERT_TRUE(brennvale::testing::WaitUntil(milliseconds(10000), [&] { return !rig.stream->in_flight.load(); }));
}

// An H.264 stream on the manual clock whose first frame has been encoded.
struct AdaptingRig {
  AdaptingRig(uint8_t preference, uint32_t width, uint32_t height)
      : rig(BrowserVideoFormat::kH264, clock.clock, preference, clock.HandlerOptions()), picture(width, height) {
    rig.Configure(rig.Answer());
    SendOne(rig, picture.frame);
    // The new sizes are in place once this line is logged, so the tests can read the stream's
    // encode state after it. EXPECT is used because a constructor cannot contain an ASSERT.
    EXPECT_TRUE(log.WaitFor("reason=startup"));
  }
  // The order of these members matters. The clock comes before the rig, whose initializer uses it,
  // and the log capture comes before the rig so that it sees the startup lines.
  ManualClock clock;
  LogCapture log;
  HostRig rig;
  Picture picture;
};

TEST(DataChannelTransportTest, FirstFrameStartsAtTheCappedSource) {
  AdaptingRig adapting(kDegradationMaintainFrameRate, 1920, 1080);
  auto& [clock, log, rig, picture] = adapting;
  // The cap and the encode size are separate: a 1920x1080 source is capped at 1920x1080 yet starts
  // encoding at 1280x720. The 0x0 is the size held before any frame.
  EXPECT_TRUE(log.WaitFor("Web video adaptation: stream=screen 0x0 -> 1280x720"));
  EXPECT_EQ(rig.stream->encode_width, 1280);
  EXPECT_EQ(rig.stream->capped_width, 1920);
  // The same source a moment later: no new switch.
  clock.AdvanceMs(100);
  SendOne(rig, picture.frame);
  log.Sync();
  EXPECT_EQ(log.Count("Web video adaptation"), 1);
}

TEST(DataChannelTransportTest, AQualityChangeReachesTheResolutionPolicy) {
  AdaptingRig adapting(kDegradationMaintainFrameRate, 1920, 1080);
  auto& [clock, log, rig, picture] = adapting;
  EXPECT_EQ(rig.stream->capped_width, 1920);
  struct Row {
    int32_t quality;
    int32_t width, height;
  };
  // The frame rate stays at 30 throughout: only the quality moves the ceiling.
  const Row rows[] = {{0, 1280, 720}, {1, 1920, 1080}, {0, 1280, 720}};
  // The rig's first frame has already logged one startup line. Each accepted quality change
  // restarts the adaptation and adds another, so the rows expect 2, 3 and 4.
  int startups = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quality);
    ASSERT_EQ(rig.transport->UpdateVideoSettings(row.quality, 30, kDegradationMaintainFrameRate), 0);
    // At 30 frames per second a frame is due every 33.3 ms, so 100 ms makes sure that pacing does
    // not skip this one. Without a taken frame the new ceiling would never be applied.
    clock.AdvanceMs(100);
    SendOne(rig, picture.frame);
    ++startups;
    // The line is logged once the new sizes are in place.
    ASSERT_TRUE(
        brennvale::testing::WaitUntil(milliseconds(5000), [&] { return log.Count("reason=startup") == startups; }));
    EXPECT_EQ(rig.stream->capped_width, row.width);
    EXPECT_EQ(rig.stream->capped_height, row.height);
  }
}

TEST(DataChannelTransportTest, DecodePressureSlowsAStreamThatKeepsItsResolution) {
  AdaptingRig adapting(kDegradationMaintainResolution, 1280, 720);
  auto& [clock, log, rig, picture] = adapting;
  const int32_t width = rig.stream->encode_width;
  EXPECT_EQ(rig.stream->frame_rate.load(), 30);
  WebMediaHandler& handler = *rig.transport->media_handler();
  for (int i = 0; i < 2; ++i) {
    // A browser that needs 200 ms a frame at 30 frames per second.
    ASSERT_TRUE(handler.OnBrowserReport(0, 100, 20, false, 1e6, 1, 200, 30));
    clock.AdvanceMs(1100);
    handler.PaceRound();
  }
  ASSERT_LT(handler.GetStats(kVideoSsrc).decode_scale, 0.6);
  // Frames are skipped while the earlier one still fills the send queue.
  ASSERT_TRUE(brennvale::testing::WaitUntil(milliseconds(10000), [&] {
    clock.AdvanceMs(50);
    handler.PaceRound();
    rig.transport->SendVideoFrame(&picture.frame, kLabel);
    return rig.stream->frame_rate.load() < 30;
  }));
  const WebRateStats stats = handler.GetStats(kVideoSsrc);
  // The scale is applied to the smaller of the handler's rate and the 30 in force, and the
  // fraction is cut off: a scale of 0.55 would give 16. Any scale under 0.6 stays below 18, which
  // is why the check against 20 holds.
  EXPECT_EQ(rig.stream->frame_rate.load(),
            static_cast<int32_t>(stats.decode_scale * std::min(stats.max_frame_rate, 30)));
  EXPECT_LT(rig.stream->frame_rate.load(), 20);
  // This preference gives up frame rate and keeps the picture size, so the width is unchanged and
  // the startup switch stays the only one logged.
  EXPECT_EQ(rig.stream->encode_width, width);
  log.Sync();
  EXPECT_EQ(log.Count("Web video adaptation"), 1);
}

// Records what the encode task asks of it; encodes nothing.
class RecordingCodec final : public MediaCodec {
 public:
  using MediaCodec::Encode;
  // The request is remembered until the next Encode, which records it and clears it. Entry i of
  // `frames` thus says whether frame i was asked to be a key frame. The mutex is needed because
  // encoding runs on the encode queue while the test reads the list.
  int RequestKeyFrame() override {
    std::lock_guard lock(mutex);
    key_next = true;
    return 0;
  }
  int Encode(RawFrame& /*frame*/, VideoEncodeCallback /*callback*/) override {
    std::lock_guard lock(mutex);
    frames.push_back(key_next);
    key_next = false;
    return 0;
  }
  std::vector<bool> Frames() {
    std::lock_guard lock(mutex);
    return frames;
  }
  std::mutex mutex;
  bool key_next = false;
  std::vector<bool> frames;  // true: asked to be a key frame
};

TEST(DataChannelTransportTest, KeyFramesAreOwedPerLabel) {
  ManualClock clock;
  HostRig rig(BrowserVideoFormat::kH264, clock.clock, kDegradationMaintainFrameRate, clock.HandlerOptions());
  constexpr uint32_t kSecondSsrc = kVideoSsrc + 1;
  auto second_track = rig.pair.pc[0]->addTrack(MakeBrowserVideoSection("second", kSecondSsrc, BrowserVideoFormat::kH264));
  auto second = std::make_shared<Stream>(second_track, kSecondSsrc);
  rig.transport->AddVideoStream("second", second);
  std::map<std::string, std::shared_ptr<RecordingCodec>> codecs;
  for (const auto& [label, stream] : {std::pair{std::string(kLabel), rig.stream}, std::pair{std::string("second"), second}}) {
    codecs[label] = std::make_shared<RecordingCodec>();
    // Set directly, without an answer or the video table's lock. This works only because no frame
    // has been sent yet, so no encode task can be reading the codec.
    stream->codec = codecs[label];
    rig.transport->media_handler()->AddStream(stream->ssrc, nullptr);
    rig.transport->media_handler()->TakeKeyFrameRequest(stream->ssrc);  // the handler's own first request
  }
  Picture picture(320, 180);
  auto send = [&](const std::string& label) -> bool {
    const size_t before = codecs[label]->Frames().size();
    // 40 ms is longer than the 33.3 ms interval, so the frame is due, and the round lets the
    // handler catch up with the new time. The wait then makes sure that the last recorded entry
    // belongs to this frame.
    clock.AdvanceMs(40);
    rig.transport->media_handler()->PaceRound();
    EXPECT_EQ(rig.transport->SendVideoFrame(&picture.frame, label), 0);
    EXPECT_TRUE(brennvale::testing::WaitUntil(milliseconds(5000), [&] { return codecs[label]->Frames().size() > before; }));
    return codecs[label]->Frames().back();
  };
  struct Step {
    std::function<void()> request;
    std::vector<std::pair<std::string, bool>> frames;  // label, key frame
  };
  const std::string a = kLabel;
  const std::string b = "second";
  // An empty label asks for one key frame from whichever stream sends next, so `b` uses it up and
  // `a` gets none. A request for `a` outlasts a frame of `b`. RequestKeyFrames owes one to each
  // label, so both deliver one, and the second frame of `b` is plain again.
  const Step steps[] = {
      {nullptr, {{a, true}, {b, false}, {a, false}}},  // the first frame of any stream
      {[&] { rig.transport->RequestKeyFrame(""); }, {{b, true}, {a, false}}},
      {[&] { rig.transport->RequestKeyFrame(a); }, {{b, false}, {a, true}, {a, false}}},
      {[&] { rig.transport->RequestKeyFrames(); }, {{a, true}, {b, true}, {b, false}}},
  };
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(index++);
    if (step.request) step.request();
    for (const auto& [label, key] : step.frames) EXPECT_EQ(send(label), key) << label;
  }
}

TEST(DataChannelTransportTest, VideoSettingsChanges) {
  HostRig rig(BrowserVideoFormat::kH264);
  // The rig has already set 30 frames per second. Asking for 60 here leaves both values at 30; it
  // is UpdateVideoSettings that later moves them.
  rig.transport->InitVideoSettings(2, 60, kContentTypeScreen, kDegradationMaintainResolution, true);
  EXPECT_EQ(rig.transport->encoder_settings().frame_rate, 30);
  EXPECT_EQ(rig.transport->frame_rate_limit(), 30);
  EXPECT_EQ(rig.transport->encoder_settings().min_bitrate, 16000);
  EXPECT_TRUE(rig.transport->encoder_settings().opus_inband_fec);
  rig.Configure(rig.Answer());
  const std::shared_ptr<MediaCodec> first = rig.stream->codec;
  ASSERT_NE(first, nullptr);
  LogCapture log;
  struct Case {
    int32_t quality, fps, preference;
    int result;
    bool rebuilt;
  };
  // Rows run in order, each starting from the settings the last accepted one left. A frame rate of
  // 50, quality 3 and preference 3 are refused and leave the codec alone. Going from 30 to 60
  // frames per second replaces the codec; repeating the same values or changing only the quality
  // keeps it.
  const Case cases[] = {
      {2, 50, 1, -1, false}, {3, 60, 1, -1, false}, {2, 60, 3, -1, false},
      {2, 60, 1, 0, true},   {2, 60, 1, 0, false},  {1, 60, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.quality << "/" << c.fps << "/" << c.preference);
    const std::shared_ptr<MediaCodec> before = rig.stream->codec;
    EXPECT_EQ(rig.transport->UpdateVideoSettings(c.quality, c.fps, c.preference), c.result);
    EXPECT_EQ(rig.stream->codec != before, c.rebuilt);
  }
  EXPECT_EQ(rig.transport->frame_rate_limit(), 60);
  EXPECT_EQ(rig.stream->frame_rate.load(), 60);
  EXPECT_EQ(rig.transport->quality(), 1);
  log.Sync();
  // Unchanged values log nothing; the quality change alone does.
  EXPECT_EQ(log.Count("Web negotiated video settings: quality=2 fps=60 preference=1"), 1);
  EXPECT_EQ(log.Count("Web negotiated video settings: quality=1 fps=60 preference=1"), 1);

  rig.transport->Stop();
  Picture picture(320, 180);
  EXPECT_EQ(rig.transport->SendVideoFrame(&picture.frame, kLabel), -1);
  EXPECT_EQ(rig.transport->UpdateVideoSettings(2, 30, 1), -1);
  EXPECT_TRUE(log.WaitFor("Encoder task queue not init"));
}

TEST(DataChannelTransportTest, FirstRegistrationOfALabelStays) {
  HostRig rig(BrowserVideoFormat::kH264);
  // Shares the track but has a different SSRC, so the lookup below can tell which of the two was
  // kept.
  auto other = std::make_shared<Stream>(rig.track, 7);
  rig.transport->AddVideoStream(kLabel, other);
  EXPECT_EQ(rig.transport->VideoStream(kLabel), rig.stream);

  auto audio_track = rig.pair.pc[0]->addTrack(MakeBrowserAudioSection("mic", kAudioSsrc));
  auto audio = std::make_shared<Stream>(audio_track, kAudioSsrc);
  rig.transport->AddAudioStream("mic", audio, 1);
  rig.transport->AddAudioStream("mic", std::make_shared<Stream>(audio_track, 9), 0);
  EXPECT_EQ(rig.transport->AudioStream("mic"), audio);
  // Unlike video, an audio stream has its codec as soon as it is added, with no answer needed.
  EXPECT_NE(audio->codec, nullptr);

  auto first = rig.pair.pc[0]->createDataChannel("file");
  rig.transport->AddDataChannel("file", first);
  rig.transport->AddDataChannel("file", rig.pair.pc[0]->createDataChannel("file"));
  LogCapture log;
  const uint8_t byte = 1;
  // The first channel is the one used: it is not open yet.
  EXPECT_EQ(rig.transport->SendDataFrame(&byte, 1, "file"), -1);
  EXPECT_TRUE(log.WaitFor("DataChannel is closed, drop data frame size 1"));
  EXPECT_EQ(rig.transport->SendDataFrame(&byte, 1, "nothing"), -1);
}

TEST(DataChannelTransportTest, AudioAndDataRefusals) {
  HostRig rig(BrowserVideoFormat::kH264);
  auto audio_track = rig.pair.pc[0]->addTrack(MakeBrowserAudioSection("mic", kAudioSsrc));
  rig.transport->AddAudioStream("mic", std::make_shared<Stream>(audio_track, kAudioSsrc), 1);
  // Both a null stream and a stream without a track can be registered. They are refused only when
  // a frame is sent to them, each with its own message.
  rig.transport->AddAudioStream("empty", nullptr, 1);
  rig.transport->AddAudioStream("no-track", std::make_shared<Stream>(nullptr, 5), 1);
  // 480 samples of 16 bits are 960 bytes, which is 10 ms of mono sound at 48 kHz.
  std::vector<int16_t> pcm(480, 0);
  const SorvaneAudioFrame frame{reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2, 0};
  const SorvaneAudioFrame no_data{nullptr, 960, 0};
  struct Case {
    const SorvaneAudioFrame* frame;
    const char* label;
    const char* log;
  };
  const Case cases[] = {
      {&no_data, "mic", "Invalid audio frame for stream [mic]"},
      {&frame, "nobody", "Audio stream [nobody] not found"},
      {&frame, "empty", "[empty] Audio stream is null"},
      {&frame, "no-track", "[no-track] Audio track not found"},
      {&frame, "mic", "Track is closed, drop audio frame size 960"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    LogCapture log;
    EXPECT_EQ(rig.transport->SendAudioFrame(c.frame, c.label), -1);
    EXPECT_TRUE(log.WaitFor(c.log));
  }
  EXPECT_FALSE(rig.transport->IsDataStreamOpen());
}

TEST(DataChannelTransportTest, DataAndAudioFlowOnAConnectedPair) {
  HostRig rig(BrowserVideoFormat::kH264);
  auto control = rig.pair.pc[0]->createDataChannel("ping-pong");
  // The channel calls itself "ping-pong" but is registered under the data stream label. The
  // transport looks it up by the registered label, so the two need not match.
  rig.transport->AddDataChannel(DataChannelTransport::kDataStreamLabel, control);
  auto audio_track = rig.pair.pc[0]->addTrack(MakeBrowserAudioSection("mic", kAudioSsrc));
  audio_track->setMediaHandler(MakeBrowserAudioChain(kAudioSsrc));
  auto audio = std::make_shared<Stream>(audio_track, kAudioSsrc);
  rig.transport->AddAudioStream("mic", audio, 1);
  rig.pair.Negotiate();
  ASSERT_TRUE(rig.pair.WaitState(0, rtc::PeerConnection::State::Connected));
  ASSERT_TRUE(brennvale::testing::WaitUntil(milliseconds(5000), [&] { return rig.transport->IsDataStreamOpen(); }));
  auto remote = rig.pair.WaitRemoteChannel(1, 0);
  ASSERT_NE(remote, nullptr);
  std::mutex mutex;
  std::vector<std::string> received;
  remote->onMessage([&](rtc::message_variant message) {
    // Only binary messages are collected, so the test also checks that SendDataFrame does not send
    // its bytes as text. The callback does not run on the test's thread, hence the mutex.
    if (auto* bytes = std::get_if<rtc::binary>(&message)) {
      std::lock_guard lock(mutex);
      received.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
  });
  const std::string text = "hello browser";
  EXPECT_EQ(rig.transport->SendDataFrame(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                         DataChannelTransport::kDataStreamLabel),
            0);
  EXPECT_TRUE(brennvale::testing::WaitUntil(milliseconds(5000), [&] {
    std::lock_guard lock(mutex);
    return received.size() == 1 && received[0] == text;
  }));

  ASSERT_TRUE(brennvale::testing::WaitUntil(milliseconds(5000), [&] { return audio_track->isOpen(); }));
  std::vector<int16_t> pcm(480, 1000);
  const SorvaneAudioFrame frame{reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.transport->SendAudioFrame(&frame, "mic"), 0);
  // Every packet advances the RTP time, sent or refused by the budget.
  std::lock_guard lock(audio->encode_lock);
  EXPECT_EQ(audio->sample_count, 5u * 480u);
}

TEST(DataChannelTransportTest, RouteFollowsTheSelectedPair) {
  PeerPair pair;
  std::mutex mutex;
  std::vector<bool> routes;
  auto transport = DataChannelTransport::Create(nullptr, pair.pc[0], "host", "web-1", true, [&](bool relayed) {
    std::lock_guard lock(mutex);
    routes.push_back(relayed);
  });
  transport->ReportRoute();  // no selected pair yet
  pair.pc[0]->createDataChannel("ping-pong");
  pair.Negotiate();
  ASSERT_TRUE(pair.WaitState(0, rtc::PeerConnection::State::Connected));
  transport->ReportRoute();
  {
    // The scope releases the mutex before the last ReportRoute. The route callback takes the same
    // mutex, so a report made while it was held here would deadlock.
    std::lock_guard lock(mutex);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_FALSE(routes[0]);
  }
  transport->Stop();
  transport->ReportRoute();
  std::lock_guard lock(mutex);
  EXPECT_EQ(routes.size(), 1u);
}

// Gives every audio frame the same payload, so the budget's arithmetic is known.
class FixedPayloadCodec final : public MediaCodec {
 public:
  static constexpr uint64_t kPayloadBytes = 100;
  using MediaCodec::Encode;
  int Encode(const int16_t* /*pcm*/, uint64_t /*bytes*/, AudioEncodeCallback callback) override {
    const std::vector<uint8_t> payload(kPayloadBytes, 0x5A);
    // The payload lives only until this function returns, so the callback must be done with it by
    // then. The 480 is the packet's sample count, by which the RTP time advances.
    return callback(payload.data(), payload.size(), 480);
  }
};

// Throws from sendFrame, as the track does when it closes under a packet.
class ThrowingHandler final : public rtc::MediaHandler {
 public:
  void outgoing(rtc::message_vector& /*messages*/, const rtc::message_callback& /*send*/) override {
    throw std::runtime_error("Track is closed");
  }
};

// An audio track on a connected pair, its media handler's rounds driven by the test.
struct AudioRig {
  AudioRig() : rig(BrowserVideoFormat::kH264, clock.clock, kDegradationMaintainResolution, clock.HandlerOptions()) {
    track = rig.pair.pc[0]->addTrack(MakeBrowserAudioSection("mic", kAudioSsrc));
    track->setMediaHandler(MakeBrowserAudioChain(kAudioSsrc));
    stream = std::make_shared<Stream>(track, kAudioSsrc);
    rig.transport->AddAudioStream("mic", stream, 1);
    // Must come after AddAudioStream, which puts its own Opus codec on the stream, and before the
    // first send.
    stream->codec = std::make_shared<FixedPayloadCodec>();
  }
  bool Connect() {
    rig.pair.Negotiate();
    return rig.pair.WaitState(0, rtc::PeerConnection::State::Connected) &&
           brennvale::testing::WaitUntil(milliseconds(5000), [&] { return track->isOpen(); });
  }
  // Rounds until the audio budget sits at its 1200-byte cap.
  void FillBudget() {
    // 40 rounds of 50 ms are two seconds of refill. Any rate of at least 600 bytes a second
    // reaches the cap in that time, and further rounds add nothing.
    for (int i = 0; i < 40; ++i) {
      clock.AdvanceMs(50);
      rig.transport->media_handler()->PaceRound();
    }
  }
  int Send() { return rig.transport->SendAudioFrame(&frame, "mic"); }

  ManualClock clock;
  HostRig rig;
  std::shared_ptr<rtc::Track> track;
  std::shared_ptr<Stream> stream;
  // Declared before `frame`, whose initializer takes the address and size of this buffer.
  std::vector<int16_t> pcm = std::vector<int16_t>(480, 0);
  SorvaneAudioFrame frame{reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2, 0};
};

TEST(DataChannelTransportTest, AnAudioPacketCostsItsBytesAndOneOverhead) {
  AudioRig audio;
  ASSERT_TRUE(audio.Connect());
  audio.FillBudget();
  ASSERT_EQ(audio.Send(), 0);
  WebMediaHandler& handler = *audio.rig.transport->media_handler();
  // 1200 - (100 + 76) leaves 1024: room for one more packet of 948 bytes, and then for nothing.
  const uint64_t left = 1200 - FixedPayloadCodec::kPayloadBytes - WebMediaHandler::kAudioOverhead;
  // ConsumeAudioBudget adds the 76 bytes itself: 948 + 76 uses up the 1024 exactly, and even an
  // empty packet no longer fits. Had the send charged the overhead twice, 948 would be left and
  // this call would fail. Had it charged none, 76 would remain and the next call would succeed. No
  // round runs in between, so nothing is refilled.
  EXPECT_TRUE(handler.ConsumeAudioBudget(left - WebMediaHandler::kAudioOverhead));
  EXPECT_FALSE(handler.ConsumeAudioBudget(0));
}

TEST(DataChannelTransportTest, AnAudioSendThatThrowsIsRefused) {
  AudioRig audio;
  ASSERT_TRUE(audio.Connect());
  audio.track->setMediaHandler(std::make_shared<ThrowingHandler>());
  // With a full budget the packet gets as far as the track, so the refusal comes from the
  // exception and not from a lack of budget.
  audio.FillBudget();
  LogCapture log;
  int result = 0;
  EXPECT_NO_THROW(result = audio.Send());
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(log.WaitFor("Web audio send failed: Track is closed"));
  std::lock_guard lock(audio.stream->encode_lock);
  EXPECT_EQ(audio.stream->sample_count, 480u) << "the RTP time moves on all the same";
}

TEST(DataChannelTransportTest, QualityReportNumbersMustFitTheirFields) {
  using nlohmann::json;
  ManualClock clock;
  std::atomic<size_t> answers{0};
  PeerPair pair;
  auto transport = DataChannelTransport::Create(clock.clock, pair.pc[0], "host", "web-1", true, nullptr);
  auto qos = pair.pc[0]->createDataChannel(DataChannelTransport::kQosLabel);
  transport->AddDataChannel(DataChannelTransport::kQosLabel, qos);
  pair.Negotiate();
  ASSERT_TRUE(pair.WaitState(0, rtc::PeerConnection::State::Connected));
  ASSERT_TRUE(brennvale::testing::WaitUntil(milliseconds(5000), [&] { return qos->isOpen(); }));
  auto browser = pair.WaitRemoteChannel(1, 0);
  ASSERT_NE(browser, nullptr);
  browser->onMessage([&](rtc::message_variant message) {
    if (std::get_if<std::string>(&message) != nullptr) ++answers;
  });
  auto report = [](uint64_t sequence) {
    return json{{"type", "web_qos"}, {"version", 1}, {"sequence", sequence}, {"packets", 10}, {"lost", 0}};
  };
  struct Row {
    const char* key;
    json value;
    bool accepted;
  };
  // Values are checked before they are narrowed. Cut to 32 bits, 4294967316 would pass as a round
  // trip of 20 ms and 4294967297 as version 1. Counts must be JSON integers, so 10.0 and `true`
  // are refused, while the frame rate may have a fraction within its range.
  const Row rows[] = {
      {"fps", 29.97, true},
      {"rtt_ms", 10000, true},
      {"packets", 1000000, true},
      {"rtt_ms", 1e300, false},
      {"rtt_ms", 4294967316ull, false},  // 2^32 + 20
      {"fps", -0.5, false},
      {"fps", 1000.5, false},
      {"lost", 1.5, false},
      {"packets", 10.0, false},
      {"lost", true, false},
      {"version", 4294967297ull, false},  // 2^32 + 1
  };
  uint64_t sequence = 0;
  size_t expected = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.key << "=" << row.value.dump());
    json odd = report(sequence + 1);
    odd[row.key] = row.value;
    // Reports that follow too closely are turned away, so each row starts 200 ms after the last
    // one that counted.
    clock.AdvanceMs(200);
    if (row.accepted) {
      transport->OnQosMessage(odd.dump());
      sequence += 1;
      expected += 1;
    } else {
      // Had it counted, its sequence and its time would shut out both plain reports that follow.
      odd["sequence"] = sequence + 10;
      transport->OnQosMessage(odd.dump());
      transport->OnQosMessage(report(sequence + 1).dump());
      clock.AdvanceMs(200);
      transport->OnQosMessage(report(sequence + 2).dump());
      // After the three accepted rows `sequence` is 3. The first bad report then carries 13, and
      // the plain ones carry 4 and 5 and are both answered. Moving on to 13 keeps the next row's
      // numbers, 14 and up, above all those used before.
      sequence += 10;
      expected += 2;
    }
    EXPECT_TRUE(brennvale::testing::WaitUntil(milliseconds(5000), [&] { return answers.load() == expected; }));
    // Takes over the real count, so a row that fails does not make all the later rows fail with
    // it.
    expected = answers.load();
  }
  transport->Stop();
}

}  // namespace
}  // namespace sorvane
