#include "ice/punch_frame.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <functional>
#include <new>
#include <type_traits>

#include "ice/testing/punch_bodies.h"

namespace sorvane::punch {
namespace {

using nlohmann::json;
using testing::TestKeys;
using testing::TestNegotiationId;
using testing::TestSessionTag;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> ProbePayload(uint64_t socket = 9) {
  ProbeToken token{};
  token.fill(3);
  const auto body = EncodeProbeBody(socket, token);
  return std::vector<uint8_t>(body.begin(), body.end());
}

FrameHeader Header(Kind kind, uint32_t sequence = 1) {
  FrameHeader header;
  header.kind = kind;
  header.session_tag = TestSessionTag();
  if (kind != Kind::Hello) header.negotiation_id = TestNegotiationId();
  header.sequence = sequence;
  return header;
}

std::vector<uint8_t> StartBody() { return EncodeControlBody(Kind::Start, {{"digest", testing::Digest('a')}}); }

std::optional<PunchFrame> Decode(const std::vector<uint8_t>& frame, FrameMode mode, size_t key = 0) {
  return DecodePunchFrame(frame.data(), frame.size(), TestKeys().Key(key), mode, TestSessionTag());
}

// Re-tags a frame after editing it, so only the edited field is wrong.
void Retag(std::vector<uint8_t>& frame, size_t key = 0) {
  frame.resize(frame.size() - 16);
  const DirectionKey k = TestKeys().Key(key);
  unsigned char tag[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), k.data(), 32, frame.data(), frame.size(), tag, &length);
  frame.insert(frame.end(), tag, tag + 16);
}

TEST(PunchFrameTest, ControlFrameRoundTrip) {
  const std::vector<uint8_t> body = StartBody();
  const std::vector<uint8_t> frame = EncodePunchFrame(Header(Kind::Start, 7), body, TestKeys().Key(0));
  ASSERT_EQ(frame.size(), 60 + body.size());
  EXPECT_TRUE(IsPunchFrame(frame.data(), frame.size()));
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 4), (std::vector<uint8_t>{0xF3, 0x53, 0x50, 0x31}));
  const std::optional<PunchFrame> decoded = Decode(frame, FrameMode::Control);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, 4);
  EXPECT_EQ(decoded->sequence, 7u);
  EXPECT_EQ(decoded->negotiation_id, TestNegotiationId());
  EXPECT_EQ(decoded->payload, body);
  // The other direction's key does not verify it.
  EXPECT_FALSE(Decode(frame, FrameMode::Control, 1));
}

TEST(PunchFrameTest, ProbeFrameIsEightyBytes) {
  const std::vector<uint8_t> frame = EncodePunchFrame(Header(Kind::Probe), ProbePayload(), TestKeys().Key(2));
  ASSERT_EQ(frame.size(), 80u);
  ASSERT_TRUE(Decode(frame, FrameMode::Probe, 2));
  EXPECT_FALSE(Decode(frame, FrameMode::Control, 2));
  const std::optional<ProbeBody> probe = DecodeProbeBody(Decode(frame, FrameMode::Probe, 2)->payload);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->socket_id, 9u);
  std::vector<uint8_t> longer = frame;
  longer.push_back(0);
  EXPECT_FALSE(Decode(longer, FrameMode::Probe, 2));
}

TEST(PunchFrameTest, EncoderRefusals) {
  const DirectionKey key = TestKeys().Key(0);
  struct Row {
    const char* name;
    FrameHeader header;
    std::vector<uint8_t> payload;
  };
  FrameHeader zero_sequence = Header(Kind::Start, 0);
  FrameHeader zero_tag = Header(Kind::Start);
  zero_tag.session_tag = {};
  FrameHeader hello_with_id = Header(Kind::Hello);
  hello_with_id.negotiation_id = TestNegotiationId();
  FrameHeader plan_without_id = Header(Kind::Plan);
  plan_without_id.negotiation_id = {};
  FrameHeader kind_six = Header(Kind::Start);
  kind_six.kind = static_cast<Kind>(6);
  const std::vector<uint8_t> hello = EncodeControlBody(Kind::Hello, testing::HelloBody(40000, 0));
  const std::vector<uint8_t> plan = EncodeControlBody(Kind::Plan, testing::PlanBody());
  const Row rows[] = {
      {"sequence 0", zero_sequence, StartBody()},
      {"zero session tag", zero_tag, StartBody()},
      {"hello with id", hello_with_id, hello},
      {"plan without id", plan_without_id, plan},
      {"kind 6", kind_six, StartBody()},
      {"probe of 19 bytes", Header(Kind::Probe), std::vector<uint8_t>(19, 1)},
      {"probe of socket 0", Header(Kind::ProbeAck), ProbePayload(0)},
      {"invalid body", Header(Kind::Start), Bytes(R"({"digest":"x"})")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(EncodePunchFrame(row.header, row.payload, key).empty());
  }
  EXPECT_FALSE(EncodePunchFrame(Header(Kind::Hello), hello, key).empty());
  EXPECT_FALSE(EncodePunchFrame(Header(Kind::Plan), plan, key).empty());
}

TEST(PunchFrameTest, DecoderDropsBrokenFrames) {
  const std::vector<uint8_t> good = EncodePunchFrame(Header(Kind::Start), StartBody(), TestKeys().Key(0));
  ASSERT_TRUE(Decode(good, FrameMode::Control));
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
  };
  const Row rows[] = {
      {"59 bytes", [](auto& f) { f.resize(59); }},
      {"1201 bytes", [](auto& f) { f.resize(1201); }},
      {"version 2", [](auto& f) { f[4] = 2, Retag(f); }},
      {"kind 6", [](auto& f) { f[5] = 6, Retag(f); }},
      {"kind 32 in control mode", [](auto& f) { f[5] = 32, Retag(f); }},
      {"length one short", [](auto& f) { f[7] -= 1, Retag(f); }},
      {"length one long", [](auto& f) { f[7] += 1, Retag(f); }},
      {"other session tag", [](auto& f) { f[8] ^= 1, Retag(f); }},
      {"sequence 0", [](auto& f) { f[40] = f[41] = f[42] = f[43] = 0, Retag(f); }},
      {"zero negotiation id", [](auto& f) { std::fill(f.begin() + 24, f.begin() + 40, 0), Retag(f); }},
      {"body no longer valid", [](auto& f) { f[44 + 11] = 'A', Retag(f); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> frame = good;
    row.edit(frame);
    EXPECT_FALSE(Decode(frame, FrameMode::Control));
  }
  // Any changed byte, the tag included, fails authentication.
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> frame = good;
    frame[i] ^= 0x40;
    EXPECT_FALSE(Decode(frame, FrameMode::Control)) << "byte " << i;
  }
  EXPECT_FALSE(DecodePunchFrame(nullptr, 80, TestKeys().Key(0), FrameMode::Control, TestSessionTag()));
  EXPECT_FALSE(DecodePunchFrame(good.data(), good.size(), TestKeys().Key(0), FrameMode::Control, SessionTag{}));
}

TEST(PunchFrameTest, LargestControlFrameIsAccepted) {
  json hello = testing::HelloBody(40000, 0);
  std::vector<uint8_t> body = EncodeControlBody(Kind::Hello, hello);
  // Whitespace after the value is allowed on the wire, so pad to the limit.
  body.resize(kMaxControlBodyBytes, ' ');
  const std::vector<uint8_t> frame = EncodePunchFrame(Header(Kind::Hello), body, TestKeys().Key(0));
  ASSERT_EQ(frame.size(), 1200u);
  EXPECT_TRUE(Decode(frame, FrameMode::Control));
  body.push_back(' ');
  EXPECT_TRUE(EncodePunchFrame(Header(Kind::Hello), body, TestKeys().Key(0)).empty());
}

TEST(PunchFrameTest, ReplayWindowTable) {
  PunchReplayWindow window;
  const std::vector<uint8_t> a = Bytes("frame a");
  const std::vector<uint8_t> b = Bytes("frame b");
  using R = PunchReplayWindow::Result;
  struct Row {
    uint32_t sequence;
    const std::vector<uint8_t>* frame;
    R result;
  };
  const Row rows[] = {
      {0, &a, R::Rejected}, {5, &a, R::New},       {5, &a, R::Duplicate}, {5, &b, R::Conflict},
      {3, &b, R::New},      {600, &a, R::New},     {300, &a, R::Rejected}, {345, &a, R::New},
      {344, &a, R::Rejected}, {345, &a, R::Duplicate}, {1000, &b, R::New}, {600, &a, R::Rejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sequence);
    EXPECT_EQ(window.Check(row.sequence, *row.frame), row.result);
  }
  EXPECT_EQ(window.highest(), 1000u);
}

TEST(PunchFrameTest, KeysAreWiped) {
  Keys keys = TestKeys();
  EXPECT_FALSE(IsAllZero(keys.Key(3)));
  keys.Wipe();
  EXPECT_TRUE(IsAllZero(keys.bytes));
  EXPECT_TRUE(IsAllZero(keys.Key(4)));
}

TEST(PunchFrameTest, KeyCopiesWipeThemselves) {
  static_assert(!std::is_trivially_destructible_v<DirectionKey>);
  const Keys keys = TestKeys();
  const DirectionKey held = keys.Key(2);
  struct Row {
    const char* name;
    std::function<DirectionKey*(void*)> make;
  };
  const Row rows[] = {
      {"handed out by the store", [&](void* at) { return new (at) DirectionKey(keys.Key(2)); }},
      {"copied", [&](void* at) { return new (at) DirectionKey(held); }},
      {"assigned",
       [&](void* at) {
         DirectionKey* key = new (at) DirectionKey();
         *key = held;
         return key;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    alignas(DirectionKey) unsigned char storage[sizeof(DirectionKey)];
    DirectionKey* key = row.make(storage);
    ASSERT_TRUE(std::equal(key->begin(), key->end(), keys.bytes.begin() + 64));
    key->~DirectionKey();
    // Read what the key left behind as plain memory.
    const volatile unsigned char* left = storage;
    size_t nonzero = 0;
    for (size_t i = 0; i < sizeof(storage); ++i) nonzero += left[i] != 0 ? 1 : 0;
    EXPECT_EQ(nonzero, 0u);
  }
}

}  // namespace
}  // namespace sorvane::punch
