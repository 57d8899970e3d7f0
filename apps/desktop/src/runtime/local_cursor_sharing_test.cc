// The host's cursor-sharing decisions per controller on a fake clock: what
// is sent when, with which position and picture.

#include "runtime/local_cursor_sharing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brennvale {
namespace {

constexpr int64_t kMs = 1'000'000;

struct Sent {
  std::string user;
  std::string label;
  RemoteAction action;
};

class Recorder {
 public:
  LocalCursorSharing::Sender Sender() {
    return [this](const std::string& user, const std::string& text, const char* label) {
      const auto failing = fail_.find(label);
      if (failing != fail_.end() && failing->second > 0) {
        --failing->second;
        return -5;
      }
      Sent sent{user, label, {}};
      EXPECT_TRUE(ParseRemoteAction(sent.action, text)) << text;
      sent_.push_back(std::move(sent));
      return 0;
    };
  }
  // The next `count` sends on `label` fail.
  void Fail(const std::string& label, int count) { fail_[label] = count; }
  std::vector<Sent> Take() { return std::exchange(sent_, {}); }

 private:
  std::vector<Sent> sent_;
  std::map<std::string, int> fail_;
};

CursorStatePayload Reading(float x, float y, bool visible = true, uint8_t shape = 0) {
  CursorStatePayload reading;
  reading.visible = visible;
  reading.shape = shape;
  reading.position_valid = true;
  reading.x = x;
  reading.y = y;
  reading.display_id = 0;
  reading.position_update = true;
  return reading;
}

std::shared_ptr<const CursorImage> Picture(uint32_t width, uint8_t colour) {
  auto image = std::make_shared<CursorImage>();
  image->width = width;
  image->height = 8;
  image->pixels.assign(static_cast<size_t>(width) * 8 * 4, colour);
  return image;
}

std::vector<const Sent*> On(const std::vector<Sent>& sent, const std::string& user, const std::string& label) {
  std::vector<const Sent*> out;
  for (const Sent& s : sent) {
    if (s.user == user && s.label == label) out.push_back(&s);
  }
  return out;
}

const CursorStatePayload& OnlyState(const std::vector<Sent>& sent, const std::string& user) {
  const std::vector<const Sent*> states = On(sent, user, LocalCursorSharing::kStateLabel);
  EXPECT_EQ(states.size(), 1u) << user;
  static const CursorStatePayload none;
  return states.empty() ? none : states.front()->action.cursor_state;
}

TEST(LocalCursorSharingTest, PresentationOfTheReading) {
  const CursorStatePayload visible = Reading(0.1f, 0.1f);
  const CursorStatePayload hidden = Reading(0.1f, 0.1f, false, 1);
  using Pair = std::pair<uint8_t, uint8_t>;
  EXPECT_EQ(LocalCursorSharing::Presentation(&visible), Pair(1, 0));
  EXPECT_EQ(LocalCursorSharing::Presentation(&hidden), Pair(3, 1));
  EXPECT_EQ(LocalCursorSharing::Presentation(nullptr), Pair(4, 4));
}

// One controller without input: which ticks send, on a clock in ms.
TEST(LocalCursorSharingTest, PositionsAtMostEvery16msAndRepeatsEvery500ms) {
  struct Step {
    int64_t at_ms;
    float x;
    bool sent;
  };
  const std::vector<Step> steps = {
      {0, 0.1f, true},      // first
      {5, 0.1f, false},     // unchanged
      {10, 0.2f, false},    // moved, 10 ms after the last send
      {16, 0.2f, true},     // moved, 16 ms after
      {20, 0.20001f, false},  // within the tolerance
      {40, 0.3f, true},
      {539, 0.3f, false},   // unchanged, 499 ms
      {540, 0.3f, true},    // unchanged, 500 ms: the repeat
  };
  LocalCursorSharing sharing;
  Recorder recorder;
  uint32_t last_seq = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    const CursorStatePayload reading = Reading(step.x, 0.5f);
    sharing.Share({{"a", 1, false, 0}}, &reading, nullptr, step.at_ms * kMs, recorder.Sender());
    const std::vector<Sent> sent = recorder.Take();
    ASSERT_EQ(sent.size(), step.sent ? 1u : 0u);
    if (!step.sent) continue;
    const CursorStatePayload& state = sent.front().action.cursor_state;
    EXPECT_EQ(sent.front().label, "mouse");
    EXPECT_GT(state.seq, last_seq);
    last_seq = state.seq;
    EXPECT_FLOAT_EQ(state.x, step.x);
    EXPECT_TRUE(state.position_update);
    EXPECT_EQ(state.render_mode, 1);
    EXPECT_EQ(state.hidden_reason, 0);
  }
}

// A controller moving the mouse itself keeps its own position; 300 ms
// after its last input the real one goes out once.
TEST(LocalCursorSharingTest, AControllerMovingTheMouseKeepsItsPositionUntil300msAfterItsInput) {
  LocalCursorSharing sharing;
  Recorder recorder;
  const CursorStatePayload start = Reading(0.1f, 0.1f);
  sharing.Share({{"a", 1, false, 0}}, &start, nullptr, 0, recorder.Sender());
  ASSERT_EQ(recorder.Take().size(), 1u);
  struct Step {
    int64_t at_ms;
    int64_t input_ms;
    float x;
    uint8_t shape;
    int sent;  // -1 none, 0 without position, 1 with the position
  };
  const std::vector<Step> steps = {
      {100, 99, 0.4f, 0, -1},   // moved, but input
      {200, 199, 0.5f, 3, 0},   // shape changed: sent, old position
      {300, 299, 0.6f, 3, -1},
      {700, 699, 0.7f, 3, 0},   // 500 ms repeat, still old position
      {998, 699, 0.7f, 3, -1},  // 299 ms after the input
      {999, 699, 0.7f, 3, 1},   // 300 ms: the real position once
      {1010, 699, 0.7f, 3, -1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    const CursorStatePayload reading = Reading(step.x, 0.1f, true, step.shape);
    sharing.Share({{"a", 1, false, step.input_ms * kMs}}, &reading, nullptr, step.at_ms * kMs, recorder.Sender());
    const std::vector<Sent> sent = recorder.Take();
    ASSERT_EQ(sent.size(), step.sent < 0 ? 0u : 1u);
    if (step.sent < 0) continue;
    const CursorStatePayload& state = sent.front().action.cursor_state;
    EXPECT_EQ(state.shape, step.shape);
    EXPECT_EQ(state.position_update, step.sent == 1);
    EXPECT_FLOAT_EQ(state.x, step.sent == 1 ? step.x : 0.1f);
  }
}

TEST(LocalCursorSharingTest, OnlyControllersThatDrawPicturesGetThemOncePerGeneration) {
  LocalCursorSharing sharing;
  Recorder recorder;
  const CursorStatePayload reading = Reading(0.5f, 0.5f);
  const auto arrow = Picture(8, 0x40);
  sharing.Share({{"pictures", 1, true, 0}, {"plain", 1, false, 0}}, &reading, arrow, 0, recorder.Sender());
  std::vector<Sent> sent = recorder.Take();
  const std::vector<const Sent*> images = On(sent, "pictures", "cursor_image");
  ASSERT_EQ(images.size(), 1u);
  const uint64_t id = images.front()->action.image_id;
  EXPECT_EQ(id, CursorImageId(*arrow));
  EXPECT_EQ(OnlyState(sent, "pictures").image_id, id);
  EXPECT_TRUE(On(sent, "plain", "cursor_image").empty());
  EXPECT_EQ(OnlyState(sent, "plain").image_id, 0u);
  EXPECT_EQ(OnlyState(sent, "pictures").seq, OnlyState(sent, "plain").seq);

  // Another picture and back: each is sent once, the first not again.
  const auto beam = Picture(4, 0x80);
  sharing.Share({{"pictures", 1, true, 0}}, &reading, beam, 600 * kMs, recorder.Sender());
  EXPECT_EQ(On(recorder.Take(), "pictures", "cursor_image").size(), 1u);
  sharing.Share({{"pictures", 1, true, 0}}, &reading, arrow, 1200 * kMs, recorder.Sender());
  sent = recorder.Take();
  EXPECT_TRUE(On(sent, "pictures", "cursor_image").empty());
  EXPECT_EQ(OnlyState(sent, "pictures").image_id, id);
  EXPECT_EQ(sharing.CachedPackets(), 2u);

  // Reconnected under a new generation: the picture again.
  sharing.Share({{"pictures", 2, true, 0}}, &reading, arrow, 1210 * kMs, recorder.Sender());
  sent = recorder.Take();
  EXPECT_EQ(On(sent, "pictures", "cursor_image").size(), 1u);
  EXPECT_EQ(OnlyState(sent, "pictures").image_id, id);
}

// The packets of the 64 most recently used pictures are kept; a picture
// seen again is not built again and counts as the newest.
TEST(LocalCursorSharingTest, TheNewest64PicturePacketsAreKept) {
  LocalCursorSharing sharing;
  Recorder recorder;
  const CursorStatePayload reading = Reading(0.5f, 0.5f);
  std::vector<std::shared_ptr<const CursorImage>> pictures;
  for (int i = 0; i <= int(LocalCursorSharing::kImageCacheSize); ++i) pictures.push_back(Picture(8, uint8_t(i + 1)));
  int64_t now_ns = 0;
  const auto show = [&](const std::shared_ptr<const CursorImage>& picture) {
    now_ns += 600 * kMs;
    sharing.Share({{"a", 1, true, 0}}, &reading, picture, now_ns, recorder.Sender());
    recorder.Take();
  };
  for (size_t i = 0; i + 1 < pictures.size(); ++i) show(pictures[i]);
  ASSERT_EQ(sharing.CachedPackets(), LocalCursorSharing::kImageCacheSize);
  EXPECT_EQ(sharing.CachedImageIds().back(), CursorImageId(*pictures[0]));

  // The first picture again: no new entry, and it becomes the newest.
  show(pictures[0]);
  std::vector<uint64_t> ids = sharing.CachedImageIds();
  ASSERT_EQ(ids.size(), LocalCursorSharing::kImageCacheSize);
  EXPECT_EQ(ids.front(), CursorImageId(*pictures[0]));
  EXPECT_EQ(ids.back(), CursorImageId(*pictures[1]));

  // A 65th picture pushes out the least recently used one.
  show(pictures.back());
  ids = sharing.CachedImageIds();
  ASSERT_EQ(ids.size(), LocalCursorSharing::kImageCacheSize);
  EXPECT_EQ(ids.front(), CursorImageId(*pictures.back()));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), CursorImageId(*pictures[1])), 0) << "the oldest is gone";
  EXPECT_EQ(std::count(ids.begin(), ids.end(), CursorImageId(*pictures[0])), 1);
  EXPECT_EQ(ids.back(), CursorImageId(*pictures[2]));

  // 65 distinct pictures in a row leave 64; the first is gone.
  LocalCursorSharing fresh;
  for (const auto& picture : pictures) {
    now_ns += 600 * kMs;
    fresh.Share({{"a", 1, true, 0}}, &reading, picture, now_ns, recorder.Sender());
  }
  ids = fresh.CachedImageIds();
  ASSERT_EQ(ids.size(), LocalCursorSharing::kImageCacheSize);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), CursorImageId(*pictures[0])), 0);
  EXPECT_EQ(ids.back(), CursorImageId(*pictures[1]));
}

TEST(LocalCursorSharingTest, PicturesThatCannotBeSentAndHiddenOrUnreadableCursors) {
  struct Case {
    const char* name;
    bool read;
    bool visible;
    std::shared_ptr<const CursorImage> image;
    uint8_t mode, reason;
  };
  const std::vector<Case> cases = {
      {"257 pixels wide", true, true, Picture(257, 1), 1, 0},
      {"hidden", true, false, Picture(8, 1), 3, 1},
      {"reading failed", false, true, Picture(8, 1), 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalCursorSharing sharing;
    Recorder recorder;
    const CursorStatePayload reading = Reading(0.3f, 0.3f, c.visible, c.visible ? 0 : 1);
    sharing.Share({{"a", 1, true, 0}}, c.read ? &reading : nullptr, c.image, 0, recorder.Sender());
    const std::vector<Sent> sent = recorder.Take();
    EXPECT_TRUE(On(sent, "a", "cursor_image").empty());
    const CursorStatePayload& state = OnlyState(sent, "a");
    EXPECT_EQ(state.image_id, 0u);
    EXPECT_EQ(state.render_mode, c.mode);
    EXPECT_EQ(state.hidden_reason, c.reason);
    // Without a reading the controller is told what it is assumed to show.
    EXPECT_EQ(state.visible, c.visible);
    EXPECT_FLOAT_EQ(state.x, c.read ? 0.3f : 0.5f);
    EXPECT_EQ(state.display_id, c.read ? 0 : -1);
  }
}

TEST(LocalCursorSharingTest, FailedSendsAreRetriedOnLaterTicks) {
  LocalCursorSharing sharing;
  Recorder recorder;
  const CursorStatePayload reading = Reading(0.5f, 0.5f);
  const auto picture = Picture(8, 9);
  // The picture fails: the state goes out without it.
  recorder.Fail("cursor_image", 1);
  sharing.Share({{"a", 1, true, 0}}, &reading, picture, 0, recorder.Sender());
  std::vector<Sent> sent = recorder.Take();
  EXPECT_EQ(OnlyState(sent, "a").image_id, 0u);
  // Next tick it is offered again; the state with it fails and is kept to retry.
  recorder.Fail("mouse", 1);
  sharing.Share({{"a", 1, true, 0}}, &reading, picture, 1 * kMs, recorder.Sender());
  sent = recorder.Take();
  ASSERT_EQ(On(sent, "a", "cursor_image").size(), 1u);
  EXPECT_TRUE(On(sent, "a", "mouse").empty());
  sharing.Share({{"a", 1, true, 0}}, &reading, picture, 2 * kMs, recorder.Sender());
  sent = recorder.Take();
  EXPECT_TRUE(On(sent, "a", "cursor_image").empty());  // delivered already
  EXPECT_EQ(OnlyState(sent, "a").image_id, CursorImageId(*picture));
}

}  // namespace
}  // namespace brennvale
