/*
 * Checks the control body rules, the strict parser and the canonical encoder, mostly with tables
 * whose rows hold a name for the failure trace and the expected verdict. The rule table takes a
 * base body for the kind, applies one edit and demands that validator, encoder and parser agree on
 * the result. The parser tables feed raw text instead, since a json object cannot hold a duplicate
 * key or a syntax error. The last test ties encoding to digests.
 */
#include "ice/punch_control.h"

#include <gtest/gtest.h>

#include <functional>

#include "ice/testing/punch_bodies.h"

namespace sorvane::punch {
namespace {

using nlohmann::json;

std::optional<json> Parse(Kind kind, const std::string& text) {
  return ParseControl(kind, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(PunchControlTest, Ipv4AndDigestText) {
  struct Row {
    const char* text;
    bool ipv4;
  };
  // Near misses show the edges: 01 has a leading zero, 256 is one past the range, and the trailing
  // space proves that the whole text must match, not just a prefix.
  const Row rows[] = {{"0.0.0.0", true},       {"255.255.255.255", true}, {"1.2.3.4", true},
                      {"01.2.3.4", false},     {"1.2.3", false},          {"1.2.3.4.5", false},
                      {"256.1.1.1", false},    {"1.2.3.4 ", false},       {"1..2.3", false},
                      {"1.2.3.", false},       {".1.2.3", false},         {"1.2.3.4444", false},
                      {"a.b.c.d", false},      {"", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsIpv4Text(row.text), row.ipv4);
  }
  EXPECT_TRUE(IsDigestText(testing::Digest('f')));
  EXPECT_FALSE(IsDigestText(testing::Digest('A')));
  EXPECT_FALSE(IsDigestText(std::string(63, 'a')));
  EXPECT_FALSE(IsDigestText(testing::Digest('g')));
  EXPECT_EQ(DigestHex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Each row edits a valid body of its kind and says whether it stays valid.
TEST(PunchControlTest, BodyRulesTable) {
  struct Row {
    const char* name;
    Kind kind;
    std::function<void(json&)> edit;
    bool valid;
  };
  // The explicit json& return type matters: a plain auto return would copy the sample, and the
  // edits would change that copy while the body stayed valid.
  const auto sample = [](json& b) -> json& { return b["samples"][0]; };
  // Limits come in pairs where it helps: an age of 15000 passes and 15001 fails. Number rules look
  // at the JSON type as well as the value, so 5.0 and true are refused as a sequence, while a
  // socket may go up to UINT64_MAX but not be 0. The row that drops duration_ms shows that
  // max_attempts is valid only beside it.
  const Row rows[] = {
      {"hello as built", Kind::Hello, [](json&) {}, true},
      {"hello no samples", Kind::Hello, [](json& b) { b["samples"] = json::array(); }, true},
      {"hello four samples", Kind::Hello, [&](json& b) { b["samples"].push_back(sample(b)); }, false},
      {"age 15001", Kind::Hello, [&](json& b) { sample(b)["age_ms"] = 15001; }, false},
      {"age 15000", Kind::Hello, [&](json& b) { sample(b)["age_ms"] = 15000; }, true},
      {"port 0", Kind::Hello, [&](json& b) { sample(b)["port"] = 0; }, false},
      {"port 65536", Kind::Hello, [&](json& b) { sample(b)["port"] = 65536; }, false},
      {"component 2", Kind::Hello, [](json& b) { b["base"]["component"] = 2; }, false},
      {"socket 0", Kind::Hello, [](json& b) { b["base"]["socket"] = 0; }, false},
      {"socket max", Kind::Hello, [](json& b) { b["base"]["socket"] = UINT64_MAX; }, true},
      {"foundation 33 bytes", Kind::Hello, [](json& b) { b["base"]["foundation"] = std::string(33, 'x'); }, false},
      {"foundation with NUL", Kind::Hello, [](json& b) { b["base"]["foundation"] = std::string("a\0b", 3); }, false},
      {"mode other", Kind::Hello, [](json& b) { b["mode"] = "pool"; }, false},
      {"remaining 30001", Kind::Hello, [](json& b) { b["remaining_ms"] = 30001; }, false},
      {"extra key", Kind::Hello, [](json& b) { b["x"] = 1; }, false},
      {"sample extra key", Kind::Hello, [&](json& b) { sample(b)["x"] = 1; }, false},
      {"sequence as fraction", Kind::Hello, [&](json& b) { sample(b)["sequence"] = 5.0; }, false},
      {"sequence negative", Kind::Hello, [&](json& b) { sample(b)["sequence"] = -1; }, false},
      {"sequence boolean", Kind::Hello, [&](json& b) { sample(b)["sequence"] = true; }, false},
      {"server not ipv4", Kind::Hello, [&](json& b) { sample(b)["server"] = "01.2.3.4"; }, false},
      {"plan as built", Kind::Plan, [](json&) {}, true},
      {"max_attempts 1", Kind::Plan, [](json& b) { b["max_attempts"] = 1; }, true},
      {"max_attempts 2", Kind::Plan, [](json& b) { b["max_attempts"] = 2; }, false},
      {"max_attempts without duration", Kind::Plan, [](json& b) { b["max_attempts"] = 1, b.erase("duration_ms"); },
       false},
      {"anchor other", Kind::Plan, [](json& b) { b["anchor"] = "both"; }, false},
      {"digest upper case", Kind::Plan, [](json& b) { b["offer_hello"] = testing::Digest('A'); }, false},
      {"digest 63 chars", Kind::Plan, [](json& b) { b["answer_hello"] = std::string(63, 'a'); }, false},
      {"duration 15001", Kind::Plan, [](json& b) { b["duration_ms"] = 15001; }, false},
      {"endpoint extra", Kind::Plan, [](json& b) { b["anchor_endpoint"]["x"] = 1; }, false},
      {"reason timeout", Kind::Stop, [](json& b) { b["reason"] = "timeout"; }, true},
      {"reason generation-change", Kind::Stop, [](json& b) { b["reason"] = "generation-change"; }, true},
      {"reason stopped", Kind::Stop, [](json& b) { b["reason"] = "stopped"; }, false},
      {"reason round-complete", Kind::Stop, [](json& b) { b["reason"] = "round-complete"; }, false},
      {"start digest", Kind::Start, [](json&) {}, true},
      {"start extra", Kind::StartAck, [](json& b) { b["budget"] = 1; }, false},
      {"ready", Kind::Ready, [](json& b) { b["budget"] = BudgetToJson(testing::EnabledConfig()); }, true},
      {"ready without budget", Kind::Ready, [](json&) {}, false},
      {"kind 6", static_cast<Kind>(6), [](json&) {}, false},
      {"probe kind", Kind::Probe, [](json&) {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json body;
    switch (row.kind) {
      case Kind::Hello:
        body = testing::HelloBody(40000, 0);
        break;
      case Kind::Plan:
        body = testing::PlanBody();
        break;
      case Kind::Stop:
        body = {{"reason", "budget"}};
        break;
      // Start and StartAck are valid with just this digest. Ready needs its row to add a budget,
      // and kind 6 and Probe must be refused even though the body is well formed.
      default:
        body = {{"digest", testing::Digest('0')}};
        break;
    }
    row.edit(body);
    EXPECT_EQ(IsValidControlBody(row.kind, body), row.valid);
    const std::vector<uint8_t> encoded = EncodeControlBody(row.kind, body);
    // An empty vector is how the encoder reports refusal, so it has to agree with the validator in
    // each row.
    EXPECT_EQ(!encoded.empty(), row.valid);
    if (row.valid) {
      const std::optional<json> parsed = ParseControl(row.kind, encoded);
      // Has to be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, body);
    }
  }
}

TEST(PunchControlTest, StrictParserTable) {
  const std::string digest = testing::Digest('a');
  const std::string ok = R"({"digest":")" + digest + R"("})";
  struct Row {
    const char* name;
    std::string text;
    bool parsed;
  };
  // White space may surround the value, but a second object, a comment or a stray letter may not.
  // The duplicate row repeats the same digest, so it is the repeated key that is refused, not a
  // clash of values.
  const Row rows[] = {
      {"valid", ok, true},
      {"white space around", " \n" + ok + " \t", true},
      {"duplicate key", R"({"digest":")" + digest + R"(","digest":")" + digest + R"("})", false},
      {"trailing garbage", ok + "x", false},
      {"second value", ok + ok, false},
      {"comment", "/*c*/" + ok, false},
      {"syntax error", ok.substr(0, ok.size() - 1), false},
      {"malformed UTF-8", R"({"digest":")" + digest + "\xff" + R"("})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Parse(Kind::Start, row.text).has_value(), row.parsed);
  }
  // Size is checked first: 1141 bytes of white space around a valid body fail.
  std::string padded = ok;
  // The body is 11 + 64 + 2 = 77 bytes, so this adds 1063 spaces to reach exactly 1140, the
  // largest size accepted.
  padded.resize(kMaxControlBodyBytes, ' ');
  EXPECT_TRUE(Parse(Kind::Start, padded));
  padded.push_back(' ');
  EXPECT_FALSE(Parse(Kind::Start, padded));
}

TEST(PunchControlTest, StrictJsonDepthAndDuplicates) {
  // Calls ParseStrictJson directly, because ParseControl would also apply the rules of a kind and
  // so hide which check refused the text.
  const auto strict = [](const std::string& text) {
    return ParseStrictJson(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).has_value();
  };
  const auto nested = [](int arrays, const std::string& inner) {
    return std::string(arrays, '[') + inner + std::string(arrays, ']');
  };
  struct Row {
    const char* name;
    std::string text;
    bool parsed;
  };
  // Depth is the number of enclosing containers: a scalar inside eight arrays passes and inside
  // nine fails. An empty object inside eight arrays passes too, but a member of it has nine
  // containers around it. Duplicates count per object, even with another key between them, so
  // siblings and different levels may reuse a name.
  const Row rows[] = {
      {"scalar at depth 8", nested(8, "1"), true},
      {"scalar at depth 9", nested(9, "1"), false},
      {"empty array at depth 8", nested(8, ""), true},
      {"object at depth 8", nested(8, "{}"), true},
      {"member at depth 9", nested(8, R"({"a":1})"), false},
      {"duplicate top key", R"({"a":1,"a":1})", false},
      {"duplicate nested key", R"({"a":{"b":1,"c":2,"b":1}})", false},
      {"same key in sibling objects", R"([{"a":1},{"a":1}])", true},
      {"same key at two levels", R"({"a":{"a":1}})", true},
      {"unpaired surrogate", R"(["\ud800"])", false},
      {"raw control byte in string", "[\"a\x01\"]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(strict(row.text), row.parsed);
  }
}

TEST(PunchControlTest, CanonicalEncoding) {
  const std::string digest = testing::Digest('b');
  const std::string sent = R"({ "budget" : )" + BudgetToJson(testing::EnabledConfig()).dump(2) +
                           R"(, "digest" : ")" + digest + R"(" })";
  const std::optional<json> parsed = Parse(Kind::Ready, sent);
  ASSERT_TRUE(parsed);
  const std::string canonical = Text(EncodeControlBody(Kind::Ready, *parsed));
  EXPECT_EQ(canonical.find(' '), std::string::npos);
  EXPECT_LT(canonical.find("\"budget\""), canonical.find("\"digest\""));
  // Both keys sit inside the budget object, so this shows that nested members are sorted too.
  EXPECT_LT(canonical.find("\"burst_packets\""), canonical.find("\"control_packet_budget\""));
  const std::optional<json> again = Parse(Kind::Ready, canonical);
  ASSERT_TRUE(again);
  // Encoding must be stable after a round trip, or a peer that re-encodes a received body would
  // compute a different digest.
  EXPECT_EQ(Text(EncodeControlBody(Kind::Ready, *again)), canonical);
  EXPECT_EQ(CanonicalDigest(Kind::Ready, *again), DigestHex(EncodeControlBody(Kind::Ready, *parsed)));
  // Only the escapes JSON requires: a DEL byte and a slash are written raw.
  json hello = testing::HelloBody(40000, 0);
  hello["base"]["foundation"] = "a/\x7f\"";
  EXPECT_NE(Text(EncodeControlBody(Kind::Hello, hello)).find("\"a/\x7f\\\"\""), std::string::npos);
  // A json value can hold bytes that are not UTF-8, and nlohmann's dump throws on them by default;
  // the encoder has to give an empty result instead.
  hello["base"]["foundation"] = "\xff";
  EXPECT_TRUE(EncodeControlBody(Kind::Hello, hello).empty());
}

}  // namespace
}  // namespace sorvane::punch
