/*
 * Runs JsonSafeText over a table of inputs, budgets and expected results, covering clipping,
 * control bytes and ill-formed UTF-8. A separate test pins down that the budget limits the input
 * and not the result.
 */
#include "trust/json_safe_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace brennvale {
namespace {

// Takes numbers because string literals handle raw bytes badly: a hex escape swallows any hex
// digits that follow it.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

const std::string kReplacement = Bytes({0xEF, 0xBF, 0xBD});

struct Case {
  const char* name;
  std::string input;
  size_t budget;
  std::string expected;
};

// Test names, not bytes, in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JsonSafeTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(JsonSafeTextTest, Converts) {
  const Case& c = GetParam();
  EXPECT_EQ(JsonSafeText(c.input, c.budget), c.expected);
}

// In four_byte_char_straddles the cut starts at 4, inside the emoji, and backs up over two
// continuation bytes to 2, leaving "ab". In index_zero_never_examined it backs up to 0, so the
// leading "a" goes too. Replacement works per maximal subpart: E2 82 is a valid start and becomes
// one U+FFFD, while ED A0 80 can never begin a character that way and becomes three.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonSafeTextTest,
    ::testing::Values(
        Case{"empty", "", 256, ""}, Case{"empty_zero_budget", "", 0, ""}, Case{"zero_budget", "abc", 0, ""},
        Case{"exact_budget", "abcd", 4, "abcd"}, Case{"one_over_budget", "abcde", 4, "abcd"},
        Case{"cut_before_two_byte_char", Bytes({0x61, 0xC3, 0xA9}), 2, "a"},
        Case{"four_byte_char_straddles", "ab" + Bytes({0xF0, 0x9F, 0x98, 0x80}) + "c", 4, "ab"},
        Case{"index_zero_never_examined", "a" + std::string(300, '\x80'), 256, ""},
        Case{"crlf_and_tab", "one\r\ntwo\tthree\x7f", 256, "one \ntwo three\x7f"},
        Case{"nul_and_escape", std::string("a\0b\x1b", 4), 256, "a b "},
        Case{"lone_ff", "ab" + Bytes({0xFF}) + "cd", 256, "ab" + kReplacement + "cd"},
        Case{"broken_sequence_reexamines", Bytes({0xE2, 0x82, 0x41}), 256, kReplacement + "A"},
        Case{"incomplete_at_end", "x" + Bytes({0xE2, 0x82}), 256, "x" + kReplacement},
        Case{"encoded_surrogate", Bytes({0xED, 0xA0, 0x80}), 256, kReplacement + kReplacement + kReplacement},
        Case{"overlong_nul", Bytes({0xC0, 0x80}), 256, kReplacement + kReplacement},
        Case{"quotes_backslash_newline", "say \"hi\"\\\n", 256, "say \"hi\"\\\n"},
        Case{"well_formed_unicode", "Grüße 日本 😀", 256, "Grüße 日本 😀"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Clipping comes before replacement, so 256 bad bytes pass the budget and grow to 256 * 3 = 768.
// Callers must not take the budget as a bound on the result.
TEST(JsonSafeTextLengthTest, ReplacementLengthensBeyondBudget) {
  const std::string result = JsonSafeText(std::string(256, '\xFF'), 256);
  EXPECT_EQ(result.size(), 768u);
  for (size_t i = 0; i < result.size(); i += 3) EXPECT_EQ(result.substr(i, 3), kReplacement);
}

}  // namespace
}  // namespace brennvale
