/*
 * Tests the router through its text entry point, feeding both channels and comparing the exact
 * output sequence. Two builders produce numbered key presses and pointer moves, and the fixture
 * collects what the router emits. Cases cover numbering, held moves, refused numbers, file-browser
 * messages and size limits. A separate test checks delivery through the connection callbacks.
 */
#include "pc/web_input_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvane {
namespace {

using nlohmann::json;

std::string Reliable(uint64_t epoch, uint64_t seq, int key = 65) {
  return json{{"type", 1}, {"keyboard", {{"key", key}}}, {"_input_epoch", epoch}, {"_input_seq", seq}}.dump();
}
// Type 0 with mouse flag 0 is what the router accepts as a pointer move. `x` plays no part in
// routing and serves to tell moves apart.
std::string Move(uint64_t epoch, uint64_t seq, int x = 10) {
  return json{{"type", 0}, {"mouse", {{"flag", 0}, {"x", x}}}, {"_input_epoch", epoch}, {"_input_seq", seq}}.dump();
}

class WebInputRouterTest : public ::testing::Test {
 protected:
  void Control(const std::string& text) { router.RouteText(text, false); }
  void Input(const std::string& text) { router.RouteText(text, true); }

  std::vector<std::string> out;
  // Declared after `out`, so the vector exists before the router and outlives it.
  WebInputRouter router{[this](const std::string& text) { out.push_back(text); }};
};

TEST_F(WebInputRouterTest, UnnumberedControlInputPassesOnlyUntilNumberingStarts) {
  const std::string plain = R"({"type":7,"keys":[]})";
  Input(plain);
  EXPECT_TRUE(out.empty()) << "unnumbered input-channel messages never pass";
  Control(plain);
  ASSERT_EQ(out.size(), 1u);
  // A valid numbered move from the input channel starts numbering, even
  // though it is held for an epoch that has not opened.
  Input(Move(1, 1));
  // The same text that passed before is now refused, so the count stays at one.
  Control(plain);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(WebInputRouterTest, ReliableMessagesMustOpenANewerEpoch) {
  Control(Reliable(1, 1));
  Control(Reliable(2, 2));
  // The sequence grows, but epoch 2 is already open, so this is refused.
  Control(Reliable(2, 3));
  EXPECT_EQ(out, (std::vector<std::string>{Reliable(1, 1), Reliable(2, 2)}));
  // The reverse case: epoch 3 is new, but sequence 2 has already been used by a reliable message.
  Control(Reliable(3, 2));
  EXPECT_EQ(out.size(), 2u) << "the sequence must also grow";
}

TEST_F(WebInputRouterTest, AMoveOfALaterEpochWaitsForItsReliableMessage) {
  Control(Reliable(2, 5));
  Input(Move(3, 11));
  EXPECT_EQ(out.size(), 1u) << "held";
  Control(Reliable(3, 10));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], Reliable(3, 10));
  EXPECT_EQ(json::parse(out[2]), json::parse(Move(3, 11))) << "re-serialised right after";
  // Held moves are kept as parsed JSON and dumped on release, so the expected text goes through
  // the same round trip.
  EXPECT_EQ(out[2], json::parse(Move(3, 11)).dump());
}

TEST_F(WebInputRouterTest, OfTwoHeldMovesTheNewerWinsAndStaleMovesDrop) {
  Control(Reliable(1, 1));
  Input(Move(2, 8, 1));
  Input(Move(2, 9, 2));
  Input(Move(2, 7, 3));  // older than the held one
  // Opens epoch 2 at sequence 5. Move 9 had replaced move 8 and outlasted move 7, so it alone
  // follows, as the third output.
  Control(Reliable(2, 5));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(json::parse(out[2])["mouse"]["x"], 2);
  Input(Move(2, 9, 4));
  Input(Move(1, 20, 5));
  EXPECT_EQ(out.size(), 3u) << "not above the last sequence, or an older epoch";
  Input(Move(2, 10, 6));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3], Move(2, 10, 6)) << "a current-epoch move passes unchanged";
}

TEST_F(WebInputRouterTest, AHeldMoveOvertakenByReliableInputIsDropped) {
  Control(Reliable(1, 1));
  Input(Move(2, 3));
  Control(Reliable(2, 4));  // the held move's sequence is not above this one
  EXPECT_EQ(out.size(), 2u);
  // Opening another epoch adds only the reliable message itself; a move still held would have had
  // its chance to appear here.
  Control(Reliable(3, 5));
  EXPECT_EQ(out.size(), 3u) << "and it is gone, not kept";
}

TEST_F(WebInputRouterTest, InvalidNumbersAndNonMovesOnTheInputChannelDrop) {
  // The first refused value; both epoch and sequence must stay below it.
  const uint64_t limit = 9007199254740992ull;
  const std::string cases[] = {
      Reliable(1, 0),
      Reliable(limit, 1),
      Reliable(1, limit),
      R"({"type":1,"_input_epoch":"1","_input_seq":1})",
      R"({"type":1,"_input_epoch":-1,"_input_seq":1})",
      // Floats are no integers, whatever their value.
      R"({"type":1,"_input_epoch":1e30,"_input_seq":1})",
      R"({"type":1,"_input_epoch":1,"_input_seq":1.5})",
      R"({"type":1,"_input_epoch":-0.5,"_input_seq":1})",
      R"({"type":1,"_input_epoch":2.0,"_input_seq":1})",
  };
  for (const std::string& text : cases) Control(text);
  EXPECT_TRUE(out.empty());
  // Unnumbered input passes only while numbering has not begun, so this output proves that none of
  // the cases above began it.
  Control(R"({"type":7})");
  EXPECT_EQ(out.size(), 1u) << "none of them started numbering";
  Input(Reliable(1, 1));  // a key on the fast channel
  // Flag 1 makes this a mouse event other than a move, so it is refused despite valid numbers.
  Input(json{{"type", 0}, {"mouse", {{"flag", 1}}}, {"_input_epoch", 1}, {"_input_seq", 2}}.dump());
  Input(R"({"type":0,"mouse":{"flag":0},"_input_epoch":1e30,"_input_seq":3})");
  Control(R"({"type":7})");
  EXPECT_EQ(out.size(), 2u) << "only validly numbered pointer moves count on the input channel";
}

TEST_F(WebInputRouterTest, FileBrowserMessagesNeedTheControlChannelAndVersionOne) {
  // Numbering starts first, to show that file-browser messages still pass when other unnumbered
  // input no longer would.
  Control(Reliable(1, 1));
  const std::string v1 = R"({"type":"file_browser","version":1,"op":"list"})";
  Control(v1);
  Input(v1);
  Control(R"({"type":"file_browser","version":2})");
  EXPECT_EQ(out, (std::vector<std::string>{Reliable(1, 1), v1}));
}

TEST_F(WebInputRouterTest, SizeLimits) {
  json big = json::parse(Reliable(1, 1));
  big["pad"] = "";
  // Size with an empty pad. Each pad character adds one byte, so 4096 - base characters give
  // exactly 4096 bytes.
  const size_t base = big.dump().size();
  big["pad"] = std::string(4096 - base, 'x');
  const std::string at_limit = big.dump();
  ASSERT_EQ(at_limit.size(), 4096u);
  big["pad"] = std::string(4097 - base, 'x');
  // One digit replaces one digit, so the size stays 4097. Were this message accepted, its epoch 2
  // would also make the router refuse `at_limit`, which carries epoch 1.
  big["_input_epoch"] = 2;
  big["_input_seq"] = 2;
  Control(big.dump());
  EXPECT_TRUE(out.empty()) << "4097 bytes";
  Control(at_limit);
  EXPECT_EQ(out.size(), 1u);
  // Over the 60000-byte limit, so it is ignored before parsing; the next text fails in parsing.
  // Neither may throw or produce output.
  Control(std::string(70000, ' '));
  Control("not json");
  EXPECT_EQ(out.size(), 1u);
}

TEST(WebInputRouterCallbacksTest, DeliversOnTheDataLabelWithTheRemoteUser) {
  struct Seen {
    std::string text, user, label;
  } seen;
  ConnectionCallbacks callbacks;
  // The callback captures nothing and reaches `seen` only through this pointer.
  callbacks.media.user_data = &seen;
  callbacks.media.on_receive_data_buffer = [](const char* data, size_t size, const char* user, size_t user_size,
                                              const char* label, size_t label_size, void* user_data) {
    auto* s = static_cast<Seen*>(user_data);
    s->text.assign(data, size);
    s->user.assign(user, user_size);
    s->label.assign(label, label_size);
  };
  WebInputRouter router("web-42", callbacks);
  router.RouteText(R"({"type":7})", false);
  EXPECT_EQ(seen.text, R"({"type":7})");
  EXPECT_EQ(seen.user, "web-42");
  EXPECT_EQ(seen.label, "data-stream");
  WebInputRouter silent("web-43", ConnectionCallbacks{});
  silent.RouteText(R"({"type":7})", false);  // no data callback: nothing happens
}

}  // namespace
}  // namespace sorvane
