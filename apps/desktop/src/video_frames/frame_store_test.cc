/*
 * Exercises a store that takes NV12 frames from a submitter and hands them to a presenter,
 * together with the latency statistics the frames report to and the fitting of a frame into a
 * view. The fixture's Submit gives a frame a fresh token on the shared stats_, and Pass plays the
 * presenter: it claims, completes, then carries generation_ and needs_redraw into the next pass.
 * Tests that need a frame left in flight call Claim directly and hold back Complete. Stored frames
 * get sequence numbers from 1, which is how the tests tell which frame was shown, kept or dropped.
 */
#include "video_frames/frame_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "video_frames/video_renderer.h"

namespace brennvale {
namespace {

constexpr int64_t kMs = 1'000'000;

// Luma takes width * height bytes and chroma half as much again, so 16x8 gives 192. Bytes step by
// 7 and wrap at 256; two different seeds differ at every position, so comparing buffers tells
// frames apart.
std::vector<uint8_t> Nv12(int width, int height, uint8_t seed) {
  std::vector<uint8_t> bytes(size_t(width) * height * 3 / 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(seed + i * 7);
  return bytes;
}

class FrameStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.SetStreamKey("peer"); }
  // An arrival of 0 stands for now. The token is issued before the store decides, so a refused
  // frame uses up a frame number in the statistics too.
  int Submit(int width = 16, int height = 8, uint8_t seed = 1, int64_t arrival = 0, bool offer = false) {
    const std::vector<uint8_t> frame = Nv12(width, height, seed);
    return store_.Submit("peer", frame.data(), frame.size(), width, height,
                         VideoLatencyStats::Issue(stats_, arrival ? arrival : SteadyNowNs()), {}, offer);
  }
  int Ready() {
    int n = 0;
    for (const auto& s : store_.Slots()) n += s.state == kSlotReady;
    return n;
  }
  // Claims, shows and completes one frame as a presentation pass would.
  FrameClaim Pass(int64_t now, bool smooth = true) {
    FrameClaim c = store_.Claim("peer", false, generation_, smooth, now);
    // Handing this back in the next claim tells the store which key change the presenter has
    // already dealt with; a stale value can bring a kClear.
    generation_ = c.generation;
    // A claimed slot stays in flight until it is completed, so without this call repeated passes
    // would run the store out of slots.
    if (c.kind == FrameClaim::kFrame) store_.Complete(c.slot, c.sequence);
    // Overwrites whatever a test set earlier, so a test that wants a redraw must set needs_redraw
    // between two passes.
    store_.needs_redraw = c.more_waiting;
    return c;
  }

  std::shared_ptr<VideoLatencyStats> stats_ = std::make_shared<VideoLatencyStats>();
  FrameStore store_;
  uint64_t generation_ = 0;
};

TEST_F(FrameStoreTest, InvalidFramesFailAndOtherStreamsAreRefused) {
  const std::vector<uint8_t> frame = Nv12(16, 8, 0);
  // Each row after the first changes one thing in the valid row, so a failure points at one check.
  // The short buffer holds 191 of the 192 bytes that 16x8 needs.
  struct Row {
    const char* what;
    std::string key;
    const uint8_t* data;
    size_t size;
    int width, height;
    int result;
  } rows[] = {
      {"valid", "peer", frame.data(), frame.size(), 16, 8, kSubmitAccepted},
      {"other stream", "other", frame.data(), frame.size(), 16, 8, kSubmitOtherStream},
      {"odd width", "peer", frame.data(), frame.size(), 15, 8, kSubmitFailed},
      {"odd height", "peer", frame.data(), frame.size(), 16, 7, kSubmitFailed},
      {"zero width", "peer", frame.data(), frame.size(), 0, 8, kSubmitFailed},
      {"short buffer", "peer", frame.data(), frame.size() - 1, 16, 8, kSubmitFailed},
      {"no data", "peer", nullptr, frame.size(), 16, 8, kSubmitFailed},
  };
  for (const Row& r : rows) {
    // The empty timing carries no statistics, so these submits leave stats_ alone.
    EXPECT_EQ(store_.Submit(r.key, r.data, r.size, r.width, r.height, {}, {}, false), r.result) << r.what;
  }
  EXPECT_TRUE(store_.SetStreamKey("other"));
  EXPECT_EQ(store_.Submit("other", frame.data(), frame.size(), 16, 8, {}, {}, false), kSubmitAccepted)
      << "accepted once it is the current stream";
}

TEST_F(FrameStoreTest, SeventhWaitingFrameDisplacesTheOldest) {
  // Sequences 1 to 6 wait after this loop. The seventh submit is still accepted, at the cost of
  // sequence 1, leaving 2 to 7.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Submit(16, 8, uint8_t(i)), kSubmitAccepted);
  EXPECT_EQ(Ready(), 6);
  ASSERT_EQ(Submit(16, 8, 6), kSubmitAccepted);
  EXPECT_EQ(Ready(), FrameStore::kReadyLimit) << "never more than six waiting";
  const auto slots = store_.Slots();
  // Starts at the largest value so that the first ready slot lowers it; with none ready it would
  // stay there and fail the comparison.
  uint64_t oldest = ~0ull;
  for (const auto& s : slots) {
    if (s.state == kSlotReady) oldest = std::min(oldest, s.sequence);
  }
  EXPECT_EQ(oldest, 2u) << "the first frame was overwritten";
  const auto totals = stats_->Read();
  // The displaced frame was queued before it was superseded, so it counts in both stages.
  EXPECT_EQ(totals.stage_counts[kStageQueued], 7u);
  EXPECT_EQ(totals.stage_counts[kStageSuperseded], 1u);
}

TEST_F(FrameStoreTest, AllSlotsInFlightDropTheFrame) {
  for (int i = 0; i < FrameStore::kSlots; ++i) {
    ASSERT_EQ(Submit(), kSubmitAccepted);
    // Claiming without completing keeps the slot in flight. After kSlots rounds none is idle and
    // no waiting frame is left to displace.
    ASSERT_EQ(store_.Claim("peer", false, store_.generation(), true, SteadyNowNs()).kind, FrameClaim::kFrame);
  }
  EXPECT_EQ(Submit(), kSubmitBusy);
  EXPECT_EQ(stats_->Read().stage_counts[kStageDropped], 1u);
}

TEST_F(FrameStoreTest, OfferStoresOnlyWhenNothingOfTheStreamWaits) {
  ASSERT_EQ(Submit(), kSubmitAccepted);
  EXPECT_EQ(Submit(16, 8, 2, 0, /*offer=*/true), kSubmitBusy);
  EXPECT_EQ(Ready(), 1);
  EXPECT_EQ(Submit(), kSubmitAccepted) << "a submit stores all the same";
  EXPECT_EQ(Ready(), 2);
  // Two frames wait here, so it takes two passes before an offer finds the stream empty.
  Pass(SteadyNowNs());
  Pass(SteadyNowNs());
  EXPECT_EQ(Submit(16, 8, 3, 0, true), kSubmitAccepted) << "nothing waits any more";
}

TEST_F(FrameStoreTest, SameSizeReusesStagingAndAnotherSizeReallocates) {
  ASSERT_EQ(Submit(64, 8), kSubmitAccepted);
  const uint8_t* first = store_.Slots()[0].y_data;
  EXPECT_EQ(store_.Slots()[0].y_pitch, 64u);
  Pass(SteadyNowNs());
  ASSERT_EQ(Submit(64, 8), kSubmitAccepted);
  EXPECT_EQ(store_.Slots()[1].sequence, 2u) << "the last shown frame in slot 0 is kept for redraws";
  Pass(SteadyNowNs());
  // The slot of the last shown frame is spared, so the submits alternate: slot 0, slot 1, then
  // slot 0 again, where the pointer saved at the start can be compared.
  ASSERT_EQ(Submit(64, 8), kSubmitAccepted);
  EXPECT_EQ(store_.Slots()[0].sequence, 3u);
  EXPECT_EQ(store_.Slots()[0].y_data, first) << "same size: the staging is reused";
  Pass(SteadyNowNs());
  ASSERT_EQ(Submit(100, 8), kSubmitAccepted);
  EXPECT_EQ(store_.Slots()[1].width, 100u);
  // 100 rounds up to 128, the next multiple of 64, while the earlier width of 64 needed no
  // padding.
  EXPECT_EQ(store_.Slots()[1].y_pitch, 128u) << "another size: new staging, rows aligned to 64 bytes";
}

TEST_F(FrameStoreTest, CopyLatestFrameReturnsTheSubmittedBytes) {
  std::vector<uint8_t> out;
  int w = 0, h = 0;
  EXPECT_FALSE(store_.CopyLatestFrame("peer", &out, &w, &h)) << "nothing stored";
  EXPECT_FALSE(store_.CopyLatestFrame("peer", nullptr, &w, &h));
  ASSERT_EQ(Submit(18, 6, 1), kSubmitAccepted);
  ASSERT_EQ(Submit(18, 6, 9), kSubmitAccepted);
  ASSERT_TRUE(store_.CopyLatestFrame("peer", &out, &w, &h));
  EXPECT_EQ(w, 18);
  EXPECT_EQ(h, 6);
  // The copy is packed: 18 * 6 * 3 / 2 = 162 bytes, the size that Nv12 produces.
  EXPECT_EQ(out, Nv12(18, 6, 9)) << "the newest frame, rows without their padding";
  EXPECT_FALSE(store_.CopyLatestFrame("other", &out, &w, &h));
}

// Stands in for a platform frame and counts the callbacks made on it. The handle is the object's
// own address, so it must neither move nor be destroyed while a store still holds one of its
// frames.
struct FakeNative {
  std::vector<uint8_t> pixels = Nv12(16, 8, 5);
  int retains = 0, releases = 0, copies = 0;
  SorvaneNativeVideoFrame Frame(int format) {
    SorvaneNativeVideoFrame f{};
    f.struct_size = sizeof f;
    f.format = format;
    f.width = 16;
    f.height = 8;
    f.plane0 = pixels.data();
    // Chroma follows the 128 luma bytes. Its 8 pairs per row also fill 16 bytes, hence one stride
    // for both planes.
    f.plane1 = pixels.data() + 16 * 8;
    f.stride0 = f.stride1 = 16;
    f.handle = this;
    // The lambdas capture nothing and reach the counters through the handle, so they can serve as
    // plain C callbacks.
    f.retain = [](void* h) { ++static_cast<FakeNative*>(h)->retains; };
    f.release = [](void* h) { ++static_cast<FakeNative*>(h)->releases; };
    f.copy_planes = [](void* h, uint8_t* out, size_t n) {
      auto* self = static_cast<FakeNative*>(h);
      // Counted before the size check, so a copy refused for lack of room is counted as well.
      ++self->copies;
      if (n < self->pixels.size()) return -1;
      std::memcpy(out, self->pixels.data(), self->pixels.size());
      return 0;
    };
    return f;
  }
};

TEST_F(FrameStoreTest, NativeFramesAreHeldOrCopiedAndGivenBackOnce) {
  FakeNative native;
  {
    // The inner scope destroys the store before the final comparison, so holds its slots still
    // have at the end must be released by then. The fake lives outside it and can still be read.
    FrameStore store;
    store.SetStreamKey("peer");
    ASSERT_EQ(store.SubmitNative("peer", native.Frame(SORVANE_NATIVE_FORMAT_BIPLANAR), {}, {1, 1}), kSubmitAccepted);
    EXPECT_EQ(native.retains, 1);
    EXPECT_EQ(native.copies, 0) << "planes are uploaded as they are";
    std::vector<uint8_t> out;
    int w = 0, h = 0;
    ASSERT_TRUE(store.CopyLatestFrame("peer", &out, &w, &h));
    EXPECT_EQ(out, native.pixels);
    // The one hold left over belongs to the frame still waiting in its slot.
    EXPECT_EQ(native.retains, native.releases + 1) << "the copy gave its own hold back";
    const FrameClaim c = store.Claim("peer", false, 0, true, SteadyNowNs());
    ASSERT_EQ(c.kind, FrameClaim::kFrame);
    EXPECT_EQ(c.colour, (FrameColour{1, 1}));
    EXPECT_EQ(c.y, native.pixels.data());
    store.Complete(c.slot, c.sequence);
    // Another kind goes through its copy callback into staging.
    ASSERT_EQ(store.SubmitNative("peer", native.Frame(SORVANE_NATIVE_FORMAT_PLATFORM), {}, {}), kSubmitAccepted);
    // The fake counts copy calls from any path since the first submit, while native_copies stands
    // at 1, so the two counters are not interchangeable.
    EXPECT_EQ(native.copies, 2);
    EXPECT_EQ(store.native_copies.load(), 1u);
    EXPECT_EQ(store.SubmitNative("other", native.Frame(SORVANE_NATIVE_FORMAT_BIPLANAR), {}, {}), kSubmitOtherStream);
  }
  EXPECT_EQ(native.retains, native.releases) << "every hold was given back";
}

TEST_F(FrameStoreTest, KeyChangeSkipsWaitingFramesAndClearsOnce) {
  EXPECT_FALSE(store_.SetStreamKey("peer")) << "the current key changes nothing";
  ASSERT_EQ(Submit(), kSubmitAccepted);
  // Saved before the switch so that a later claim can pose as a presenter that has not noticed the
  // new key.
  const uint64_t generation = store_.generation();
  ASSERT_TRUE(store_.SetStreamKey("next"));
  EXPECT_EQ(store_.generation(), generation + 1);
  EXPECT_EQ(Ready(), 0);
  EXPECT_EQ(store_.Claim("peer", false, 0, true, SteadyNowNs()).kind, FrameClaim::kOtherStream);
  // The old generation makes the switch news to this presenter. The next claim passes c.generation
  // instead and gets kNothing, so the surface is cleared only once.
  FrameClaim c = store_.Claim("next", true, generation, true, SteadyNowNs());
  EXPECT_EQ(c.kind, FrameClaim::kClear) << "no frame of the new stream: the surface is cleared";
  store_.needs_redraw = false;
  c = store_.Claim("next", false, c.generation, true, SteadyNowNs());
  EXPECT_EQ(c.kind, FrameClaim::kNothing);
}

TEST_F(FrameStoreTest, ForgottenFrameInFlightStaysUntilItsCompletion) {
  ASSERT_EQ(Submit(), kSubmitAccepted);
  const FrameClaim c = store_.Claim("peer", false, 0, true, SteadyNowNs());
  ASSERT_EQ(c.kind, FrameClaim::kFrame);
  // The presenter may still be reading the claimed pixels, so forgetting only takes the frame out
  // of use; its memory has to last until Complete.
  store_.ForgetStream("peer");
  EXPECT_EQ(store_.Slots()[c.slot].state, kSlotInFlight);
  EXPECT_FALSE(store_.Slots()[c.slot].occupied);
  store_.Complete(c.slot, c.sequence);
  EXPECT_EQ(store_.Slots()[c.slot].state, kSlotIdle);
  EXPECT_EQ(store_.Slots()[c.slot].y_data, nullptr) << "reset by its completion";
}

TEST_F(FrameStoreTest, RedrawShowsTheLastFrameAgainWithoutUpload) {
  ASSERT_EQ(Submit(), kSubmitAccepted);
  const FrameClaim first = Pass(SteadyNowNs());
  store_.needs_redraw = true;
  const FrameClaim again = Pass(SteadyNowNs());
  ASSERT_EQ(again.kind, FrameClaim::kFrame);
  EXPECT_EQ(again.sequence, first.sequence);
  EXPECT_EQ(again.pixels_serial, first.pixels_serial) << "same pixels: the texture stays";
  EXPECT_EQ(Pass(SteadyNowNs(), /*smooth=*/false).kind, FrameClaim::kNothing) << "no redraw without smoothing";
}

// Backlog pacing: frames close together are played out one per pass; a
// backlog that lasts past 50 ms, holds an old frame or a frame of another
// size collapses to the newest.
TEST_F(FrameStoreTest, BacklogIsPlayedOutForAtMostFiftyMilliseconds) {
  const int64_t t0 = SteadyNowNs();
  // Arrivals at 0, 3 and 6 ms meet passes at 8, 9 and 10 ms. No frame is older than 8 ms when
  // shown, so pacing has no cause to drop one.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Submit(16, 8, uint8_t(i), t0 + i * 3 * kMs), kSubmitAccepted);
  std::vector<uint64_t> shown;
  for (int i = 0; i < 3; ++i) shown.push_back(Pass(t0 + 8 * kMs + i * kMs).sequence);
  EXPECT_EQ(shown, (std::vector<uint64_t>{1, 2, 3})) << "one per pass in arrival order";
  EXPECT_EQ(stats_->Read().stage_counts[kStageSuperseded], 0u);

  // Frames keep arriving faster than passes: past the 50 ms hold the older
  // ones are dropped.
  int64_t now = t0 + 20 * kMs;
  uint8_t seed = 10;
  uint64_t last = 0;
  // Two frames arrive for each pass, so showing one at a time would let the backlog grow. The
  // eight passes span 70 ms, which is enough to outlast the 50 ms hold.
  for (int pass = 0; pass < 8; ++pass, now += 10 * kMs) {
    ASSERT_EQ(Submit(16, 8, seed++, now - kMs), kSubmitAccepted);
    ASSERT_EQ(Submit(16, 8, seed++, now), kSubmitAccepted);
    last = Pass(now).sequence;
  }
  EXPECT_GT(stats_->Read().stage_counts[kStageSuperseded], 0u);
  // Three frames came first and the loop added 2 * 8 = 16, so the newest has sequence 19.
  EXPECT_EQ(last, 3u + 16u) << "the newest frame is shown once the hold ran out";
  EXPECT_EQ(Ready(), 0);
}

TEST_F(FrameStoreTest, OldOrResizedFrameInTheBacklogDropsItAtOnce) {
  struct Row {
    const char* what;
    int second_width;
    int64_t first_age_ms;
  } rows[] = {{"older than 50 ms", 16, 60}, {"another size", 32, 1}};
  // The rows share one store. That works because the pass takes the newest frame and leaves
  // nothing waiting for the next row.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const int64_t now = SteadyNowNs();
    ASSERT_EQ(Submit(16, 8, 1, now - r.first_age_ms * kMs), kSubmitAccepted);
    ASSERT_EQ(Submit(r.second_width, 8, 2, now), kSubmitAccepted);
    // Read after both submits, so the increase checked below can only come from the pass.
    const uint64_t superseded = stats_->Read().stage_counts[kStageSuperseded];
    const FrameClaim c = Pass(now);
    EXPECT_EQ(c.width, uint32_t(r.second_width)) << "the newest frame";
    EXPECT_FALSE(c.more_waiting);
    EXPECT_EQ(stats_->Read().stage_counts[kStageSuperseded], superseded + 1);
  }
}

TEST(FitDrawableTest, FrameIsScaledDownToTheViewNeverUp) {
  // In the 1000x1000 view the width is the limit: 2160 * 1000 / 3840 = 562.5, expected as 563. An
  // empty view gives an empty size.
  struct Row {
    int fw, fh, tw, th;
    DrawableSize size;
  } rows[] = {
      {3840, 2160, 1920, 1080, {1920, 1080}},
      {1280, 720, 1920, 1080, {1280, 720}},
      {3840, 2160, 1000, 1000, {1000, 563}},
      {1920, 1080, 0, 0, {0, 0}},
  };
  for (const Row& r : rows) EXPECT_EQ(FitDrawable(r.fw, r.fh, r.tw, r.th), r.size) << r.fw << "x" << r.fh;
}

TEST(VideoLatencyStatsTest, StagesCountOncePerFrameAndIgnoreStaleTokens) {
  auto stats = std::make_shared<VideoLatencyStats>();
  const VideoFrameTiming a = VideoLatencyStats::Issue(stats, 1000 * kMs, 990 * kMs);
  MarkFrameStage(a, kStageQueued, 1002 * kMs);
  // The repeated mark must change nothing: the queue time stays 1002 ms, which the 4 ms up to
  // submission at 1006 depends on.
  MarkFrameStage(a, kStageQueued, 1003 * kMs);
  MarkFrameStage(a, kStageSubmitted, 1006 * kMs, 0.5);
  stats->RecordFrame(a, 1010 * kMs, FramePresentKind::Displayed);
  MarkFrameStage({stats, 99, 0, 0}, kStageQueued, 0);  // never issued
  MarkFrameStage(a, 7, 0);                            // no such stage
  const auto s = stats->Read();
  EXPECT_EQ(s.stage_counts[kStageQueued], 1u);
  EXPECT_DOUBLE_EQ(s.arrival_to_queue.total_ms, 2);
  EXPECT_DOUBLE_EQ(s.queue_to_submitted.total_ms, 4);
  EXPECT_DOUBLE_EQ(s.submitted_latency.max_ms, 6);
  EXPECT_DOUBLE_EQ(s.drawable_wait.total_ms, 0.5);
  EXPECT_EQ(s.stage_counts[kStageDisplayed], 1u);
  // Measured from the capture at 990 ms to the display at 1010 ms, whereas submitted_latency
  // starts at the arrival at 1000 ms.
  EXPECT_DOUBLE_EQ(s.glass_to_glass.max_ms, 20);
  EXPECT_EQ(s.glass_to_glass_histogram.Percentile(0.5), 20);
}

TEST(VideoLatencyStatsTest, GlassToGlassPercentilesComeFromMillisecondBuckets) {
  LatencyHistogram h;
  EXPECT_EQ(h.Percentile(0.5), -1) << "no samples";
  // The extra half is cut off, so buckets 1 to 100 get one sample each and a percentile can be
  // read straight from the share.
  for (int ms = 1; ms <= 100; ++ms) h.Add(ms + 0.5);
  h.Add(-1);  // not counted
  h.Add(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(h.count, 100u);
  EXPECT_EQ(h.Percentile(0.5), 50);
  EXPECT_EQ(h.Percentile(0.99), 99);
  // Bucket 0 is empty, so a share of zero gives the first bucket that holds a sample.
  EXPECT_EQ(h.Percentile(0), 1);
  h.Add(5000);
  EXPECT_EQ(h.Percentile(1), 1000) << "the last bucket takes every longer sample";
}

TEST(VideoLatencyStatsTest, TheCaptureTimeIsMovedOntoTheSteadyClock) {
  // The first row is 30,000 us old, so 30,000,000 ns come off steady now. The last is 2 s old on a
  // clock that has run for 1 s, which would give a negative time.
  const struct Row {
    int64_t capture_us, library_now_us, steady_ns, expected_ns;
  } rows[] = {
      {1'000'000, 1'030'000, 9'000'000'000, 8'970'000'000},  // 30 ms old
      {1'000'000, 1'000'000, 9'000'000'000, 9'000'000'000},  // captured now
      {0, 1'030'000, 9'000'000'000, 0},                      // unknown
      {1'040'000, 1'030'000, 9'000'000'000, 0},              // ahead of now
      {1'000'000, 6'000'001, 9'000'000'000, 0},              // older than 5 s
      {1'000'000, 3'000'000, 1'000'000'000, 0},              // before the clock began
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CaptureOnSteadyClock(r.capture_us, r.library_now_us, r.steady_ns), r.expected_ns) << r.capture_us;
  }
}

}  // namespace
}  // namespace brennvale
