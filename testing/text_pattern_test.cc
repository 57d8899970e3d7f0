/*
 * Pins down how TextPattern and CountOf treat matches, groups and replacements. A table runs one
 * pattern against one text per row and compares Search, Matches and the captured groups. Separate
 * tests cover replacement, a pattern the constructor rejects, and counting of plain pieces.
 */
#include "testing/text_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brennvale::testing {
namespace {

TEST(TextPatternTest, SearchWholeAndGroups) {
  struct Row {
    const char* pattern;
    const char* text;
    bool found;
    bool whole;
    std::vector<std::string> groups;  // from 1; "" for a group that took no part
  };
  const Row rows[] = {
      {"colour y=([0-9]+) u=([0-9]+)", "colour y=81 u=90", true, true, {"81", "90"}},
      {"colour y=([0-9]+)", "a colour y=7 b", true, false, {"7"}},
      {"^status=(waiting-[a-z]+) ", "status=waiting-checks wait_ms=3", true, false, {"waiting-checks"}},
      {"^status=", "x status=", false, false, {}},
      {"(a=ssrc:|a=x-reliable-data:)([0-9]+)( [0-9]+)?", "a=ssrc:42", true, true, {"a=ssrc:", "42", ""}},
      {"sample=[1-3]$", "sample=4", false, false, {}},
      {"\\[([0-9.]+)\\]:[0-9]+", "[127.0.0.1]:5000", true, true, {"127.0.0.1"}},
      {"a|ab", "ab", true, true, {}},  // the leftmost match is the longest
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " in " + row.text);
    const TextPattern pattern(row.pattern);
    const auto match = pattern.Search(row.text);
    ASSERT_EQ(match.has_value(), row.found);
    // Checked before the skip below, so rows without a match also prove that Matches is false.
    EXPECT_EQ(pattern.Matches(row.text), row.whole);
    if (!match) continue;
    for (size_t i = 0; i < row.groups.size(); ++i) {
      EXPECT_EQ((*match)[i + 1], row.groups[i]) << i + 1;
      // Group 3 of the a=ssrc:42 row is expected as "" and unmatched. A group that matched empty
      // text can't be told apart here, so keep such rows out of the table.
      EXPECT_EQ(match->matched(i + 1), !row.groups[i].empty()) << i + 1;
    }
  }
}

TEST(TextPatternTest, ReplaceAllIsLiteralAndSkipsEmptyMatches) {
  EXPECT_EQ(TextPattern("a=(recvonly|sendrecv)").ReplaceAll("a=recvonly\na=sendrecv\n", "a=sendonly"),
            "a=sendonly\na=sendonly\n");
  EXPECT_EQ(TextPattern("x").ReplaceAll("axbx", "$1"), "a$1b$1");
  // The empty matches before a, before b and at the end each insert one "-".
  EXPECT_EQ(TextPattern("y*").ReplaceAll("ab", "-"), "-a-b-");
  EXPECT_EQ(TextPattern("^a").ReplaceAll("aaa", "b"), "baa");
}

TEST(TextPatternTest, AMalformedPatternThrows) {
  EXPECT_THROW(TextPattern("(unclosed"), std::invalid_argument);
}

TEST(TextPatternTest, CountOfCountsLiteralPiecesWithoutOverlap) {
  EXPECT_EQ(CountOf("a.b\na.b\nab", "a.b"), 2u);
  // Counted at offsets 0 and 2; overlapping matches would give 3.
  EXPECT_EQ(CountOf("aaaa", "aa"), 2u);
  EXPECT_EQ(CountOf("abc", "abcd"), 0u);
  EXPECT_EQ(CountOf("abc", ""), 0u);
}

}  // namespace
}  // namespace brennvale::testing
