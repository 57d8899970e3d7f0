// Peer playback's queueing rules, on SDL streams that no device drains (the
// test pulls from them as the device would) and on SDL's dummy output.
#include "audio/peer_audio_output.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "audio/testing/log_capture.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Stream = PeerAudioOutput::PeerStream;

class PeerAudioOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    ASSERT_TRUE(SDL_Init(SDL_INIT_AUDIO)) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }

  PeerAudioOutput::Clock clock_ = [this] { return now_; };
  PeerAudioOutput::TimePoint now_ = PeerAudioOutput::TimePoint{} + 1h;

  // A stream that plays (the device has asked for it), or one priming.
  std::unique_ptr<Stream> NewStream(bool priming) {
    auto peer = std::make_unique<Stream>(&clock_);
    EXPECT_TRUE(PeerAudioOutput::CreateStream(*peer)) << SDL_GetError();
    peer->priming = priming;
    peer->pulled = !priming;
    return peer;
  }
  static std::vector<uint8_t> Block(size_t bytes, uint8_t seed = 0) {
    std::vector<uint8_t> b(bytes);
    std::iota(b.begin(), b.end(), seed);
    return b;
  }
  // What the device would take: `bytes` pulled through the request callback.
  static int Pull(Stream& peer, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    return SDL_GetAudioStreamData(peer.stream, out.data(), static_cast<int>(bytes));
  }
};

TEST_F(PeerAudioOutputTest, OversizedBlockKeepsItsNewest300Ms) {
  auto peer = NewStream(false);
  const auto block = Block(38400);  // 400 ms
  ASSERT_TRUE(PeerAudioOutput::QueueBlock(*peer, block.data(), block.size()));
  ASSERT_EQ(SDL_GetAudioStreamQueued(peer->stream), 28800);
  std::vector<uint8_t> out(28800);
  ASSERT_EQ(SDL_GetAudioStreamData(peer->stream, out.data(), 28800), 28800);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), block.end() - 28800));
}

TEST_F(PeerAudioOutputTest, FrequencyRatioFollowsTheQueue) {
  auto peer = NewStream(false);
  const auto small = Block(96);  // 1 ms, so the queue is what the row says
  struct Row {
    int queued_ms;
    float expected;
  } rows[] = {{120, 1.005f}, {70, 1.005f}, {40, 1.0f}, {70, 1.0f}, {100, 1.005f}, {50, 1.0f}};
  for (const Row& row : rows) {
    // Bring the queue to the row's level (the ratio is left as it is), then
    // queue a small block.
    const int target = row.queued_ms * 96;
    ASSERT_TRUE(SDL_ClearAudioStream(peer->stream));
    const auto fill = Block(static_cast<size_t>(target));
    ASSERT_TRUE(SDL_PutAudioStreamData(peer->stream, fill.data(), target));
    ASSERT_EQ(SDL_GetAudioStreamQueued(peer->stream), target) << row.queued_ms;
    ASSERT_TRUE(PeerAudioOutput::QueueBlock(*peer, small.data(), small.size())) << row.queued_ms;
    EXPECT_FLOAT_EQ(SDL_GetAudioStreamFrequencyRatio(peer->stream), row.expected) << row.queued_ms << " ms queued";
  }
}

TEST_F(PeerAudioOutputTest, OverflowClearsTheQueueAndPrimesAgain) {
  auto peer = NewStream(false);
  const auto fill = Block(28000);
  ASSERT_TRUE(PeerAudioOutput::QueueBlock(*peer, fill.data(), fill.size()));
  const auto more = Block(960);
  ASSERT_TRUE(PeerAudioOutput::QueueBlock(*peer, more.data(), more.size()));
  EXPECT_EQ(SDL_GetAudioStreamQueued(peer->stream), 0) << "the late backlog is dropped";
  EXPECT_TRUE(peer->priming);
  EXPECT_EQ(peer->prebuffer_bytes, 960u);
  EXPECT_FLOAT_EQ(SDL_GetAudioStreamFrequencyRatio(peer->stream), 1.0f);
}

TEST_F(PeerAudioOutputTest, AfterAnUnderrunPlaybackWaitsFor40MsOfSoundOr40MsOfTime) {
  // By time: one 10 ms block waits until it is 40 ms old.
  auto peer = NewStream(false);
  const auto block = Block(960);
  ASSERT_TRUE(PeerAudioOutput::QueueBlock(*peer, block.data(), block.size()));
  EXPECT_EQ(Pull(*peer, 1920), 960) << "the device asks for more than there is";
  EXPECT_TRUE(peer->priming) << "an underrun starts priming";
  ASSERT_TRUE(PeerAudioOutput::QueueBlock(*peer, block.data(), block.size()));
  EXPECT_EQ(SDL_GetAudioStreamQueued(peer->stream), 0) << "held in the prebuffer";
  now_ += 39ms;
  EXPECT_EQ(Pull(*peer, 960), 0) << "39 ms are not enough";
  now_ += 1ms;
  EXPECT_EQ(Pull(*peer, 960), 960) << "after 40 ms the prebuffer plays";
  EXPECT_FALSE(peer->priming);

  // By amount: the block that makes 40 ms starts playback at once.
  auto other = NewStream(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PeerAudioOutput::QueueBlock(*other, block.data(), block.size()));
  EXPECT_EQ(SDL_GetAudioStreamQueued(other->stream), 0);
  EXPECT_EQ(other->prebuffer_bytes, 2880u);
  ASSERT_TRUE(PeerAudioOutput::QueueBlock(*other, block.data(), block.size()));
  EXPECT_EQ(SDL_GetAudioStreamQueued(other->stream), 3840);
  EXPECT_FALSE(other->priming);
}

// A request the queue covers is no underrun, also while playback runs
// 0.5 % fast to catch up.
TEST_F(PeerAudioOutputTest, ARequestTheQueueCoversIsNoUnderrun) {
  for (const float ratio : {1.0f, 1.005f}) {
    SCOPED_TRACE(ratio);
    auto peer = NewStream(false);
    ASSERT_TRUE(SDL_SetAudioStreamFrequencyRatio(peer->stream, ratio));
    const auto fill = Block(11520);  // 120 ms
    ASSERT_TRUE(SDL_PutAudioStreamData(peer->stream, fill.data(), static_cast<int>(fill.size())));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Pull(*peer, 2048), 2048);
    EXPECT_FALSE(peer->priming);
    EXPECT_EQ(peer->underruns, 0u);
  }
}

// Every underrun collects the same 40 ms again, however close together
// they come.
TEST_F(PeerAudioOutputTest, EveryUnderrunCollects40MsAgain) {
  auto peer = NewStream(false);
  const auto block = Block(960);
  for (const auto apart : {0ms, 500ms, 1000ms, 3000ms}) {
    now_ += apart;
    ASSERT_TRUE(PeerAudioOutput::QueueBlock(*peer, block.data(), block.size()));
    EXPECT_EQ(Pull(*peer, 1920), 960);
    ASSERT_TRUE(peer->priming) << apart.count();
    size_t collected = 0;
    while (peer->priming && collected < 20000) {
      ASSERT_TRUE(PeerAudioOutput::QueueBlock(*peer, block.data(), block.size()));
      collected += block.size();
    }
    EXPECT_EQ(collected, PeerAudioOutput::kPrebufferBytes) << apart.count() << " ms after the last";
    EXPECT_EQ(Pull(*peer, static_cast<size_t>(SDL_GetAudioStreamQueued(peer->stream))), static_cast<int>(collected));
  }
  EXPECT_EQ(peer->underruns, 4u);
}

// Until the device has asked for its prebuffer and played it (an output
// still starting, or a burst that a stall of the sender delivers), no more
// than the prebuffer and 20 ms behind it wait: the block beyond drops the
// oldest, so that the wait does not stay in the delay, and the newest 40 ms
// play on without a silence. After that, the queue is left as it grows.
TEST_F(PeerAudioOutputTest, SoundThatQueuesUpBeforeThePrebufferPlayedKeepsItsNewest40Ms) {
  struct Row {
    bool device_asked;
    std::chrono::milliseconds later;
    bool dropped;
  } rows[] = {{false, 0ms, true}, {false, 100ms, true}, {true, 0ms, true}, {true, 39ms, true}, {true, 40ms, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.device_asked << " " << row.later.count());
    auto peer = NewStream(true);
    std::vector<uint8_t> put;
    uint8_t seed = 0;
    const auto queue = [&] {
      const auto block = Block(960, seed);
      seed = static_cast<uint8_t>(seed + 61);
      put.insert(put.end(), block.begin(), block.end());
      return PeerAudioOutput::QueueBlock(*peer, block.data(), block.size());
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue());
    ASSERT_FALSE(peer->priming);
    if (row.device_asked) {
      EXPECT_EQ(Pull(*peer, 960), 960);
      put.erase(put.begin(), put.begin() + 960);
    }
    now_ += row.later;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue());
    EXPECT_FALSE(peer->priming) << "it plays on";
    // Dropping is not the device asking, and after it the queue settles again.
    EXPECT_EQ(peer->pulled, row.device_asked && !row.dropped);
    const size_t expected = static_cast<size_t>(SDL_GetAudioStreamQueued(peer->stream));
    if (row.dropped) {
      EXPECT_LT(expected, put.size());
      EXPECT_GE(expected, 3840u);
      EXPECT_LE(expected, 3840u + 960u) << "no more than the prebuffer and the block after it wait";
    } else {
      EXPECT_EQ(expected, put.size());
    }
    std::vector<uint8_t> waiting(expected);
    ASSERT_EQ(SDL_GetAudioStreamData(peer->stream, waiting.data(), static_cast<int>(expected)),
              static_cast<int>(expected));
    EXPECT_TRUE(std::equal(waiting.begin(), waiting.end(), put.end() - static_cast<ptrdiff_t>(expected)))
        << "the newest sound waits";
  }
}

// What a stalled sender delivers at once after the stream ran dry (SDL
// then holds the flushed stream's end apart from the sound after it): the
// burst keeps its newest 40 ms, and the stream stays. A stream bound to a
// device reads out in the device's format and rate.
TEST_F(PeerAudioOutputTest, ABurstAfterAnUnderrunKeepsItsNewest40Ms) {
  const SDL_AudioSpec outputs[] = {
      {SDL_AUDIO_S16, 1, 48000}, {SDL_AUDIO_F32, 2, 48000}, {SDL_AUDIO_F32, 2, 44100}};
  for (const SDL_AudioSpec& output : outputs) {
    SCOPED_TRACE(::testing::Message() << output.channels << " channels at " << output.freq);
    auto peer = NewStream(false);
    ASSERT_TRUE(SDL_SetAudioStreamFormat(peer->stream, nullptr, &output)) << SDL_GetError();
    const size_t out_per_ms = static_cast<size_t>(SDL_AUDIO_FRAMESIZE(output)) * output.freq / 1000;
    const auto block = Block(960, 3);
    ASSERT_TRUE(PeerAudioOutput::QueueBlock(*peer, block.data(), block.size()));
    EXPECT_LT(Pull(*peer, 20 * out_per_ms), static_cast<int>(20 * out_per_ms));
    ASSERT_TRUE(peer->priming);
    std::vector<uint8_t> put;
    for (int i = 0; i < 12; ++i) {
      const auto b = Block(960, static_cast<uint8_t>(i * 17));
      put.insert(put.end(), b.begin(), b.end());
      ASSERT_TRUE(PeerAudioOutput::QueueBlock(*peer, b.data(), b.size())) << i;
      if (i == 5) {
        EXPECT_EQ(Pull(*peer, 10 * out_per_ms), static_cast<int>(10 * out_per_ms)) << "the device plays in between";
        put.erase(put.begin(), put.begin() + 960);
      }
    }
    EXPECT_FALSE(peer->priming);
    const int queued = SDL_GetAudioStreamQueued(peer->stream);
    EXPECT_GE(queued, 3840 - 960 / 2);
    EXPECT_LE(queued, 3840 + 1920) << "no more than the prebuffer and 20 ms behind it";
    if (output.format == SDL_AUDIO_S16 && output.channels == 1) {
      std::vector<uint8_t> waiting(static_cast<size_t>(queued));
      ASSERT_EQ(SDL_GetAudioStreamData(peer->stream, waiting.data(), queued), queued);
      EXPECT_TRUE(std::equal(waiting.begin(), waiting.end(), put.end() - queued)) << "the newest sound waits";
    }
  }
}

TEST_F(PeerAudioOutputTest, OddOrEmptyBlocksAreIgnoredAndTheDeviceFollowsTheStreams) {
  PeerAudioOutput output(clock_);
  const auto block = Block(960);
  output.PushAudio("peer-a", block.data(), 959);
  output.PushAudio("peer-a", nullptr, 960);
  output.PushAudio("peer-a", block.data(), 0);
  EXPECT_FALSE(output.HasStream("peer-a"));
  EXPECT_EQ(output.OutputDevice(), 0u) << "nothing opened for ignored blocks";

  output.PushAudio("peer-a", block.data(), block.size());
  output.PushAudio("peer-b", block.data(), block.size());
  ASSERT_TRUE(output.HasStream("peer-a"));
  ASSERT_NE(output.OutputDevice(), 0u);
  output.RemoveAudioStream("peer-a");
  EXPECT_NE(output.OutputDevice(), 0u) << "another peer still plays";
  output.RemoveAudioStream("peer-b");
  EXPECT_EQ(output.OutputDevice(), 0u) << "the last stream closes the device";
  output.PushAudio("peer-b", block.data(), block.size());
  EXPECT_NE(output.OutputDevice(), 0u) << "the next block opens it again";
  EXPECT_TRUE(output.HasStream("peer-b"));
  output.CloseAudioOutput();
  EXPECT_FALSE(output.HasStream("peer-b"));
  EXPECT_EQ(output.OutputDevice(), 0u);
}

}  // namespace
}  // namespace brennvale
