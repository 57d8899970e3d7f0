/*
 * Checks which lines of the notes become blocks, where gaps are marked, which links survive and
 * how surplus runs are folded. The table test compares blocks through Flatten, which reduces each
 * one to its joined text and gap flag, while the two later tests look at the runs themselves. The
 * PrintTo overloads make failed comparisons readable.
 */
#include "gui/main_window/release_note_paragraphs.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace brennvale {
namespace ui {
// GoogleTest finds PrintTo by argument-dependent lookup, so this one has to stand in the namespace
// of BodyRun.
inline void PrintTo(const BodyRun& run, std::ostream* os) { *os << "{\"" << run.text << "\", \"" << run.link << "\"}"; }
}  // namespace ui
namespace {

// What the table compares: run boundaries and link targets are left out, so a row can be written
// as plain strings. The defaulted equality is what EXPECT_EQ on the vectors uses.
struct Block {
  std::string text;
  bool new_block;
  bool operator==(const Block&) const = default;
};

// Each block's runs joined, with whether a blank line or rule came before.
std::vector<Block> Flatten(const std::vector<ui::ReleaseNoteBlock>& blocks) {
  std::vector<Block> out;
  for (const ui::ReleaseNoteBlock& b : blocks) {
    std::string text;
    for (const ui::BodyRun& run : b.content) text += run.text;
    out.push_back({text, b.gap_before});
  }
  return out;
}

void PrintTo(const Block& b, std::ostream* os) { *os << "{\"" << b.text << "\", " << b.new_block << "}"; }

// Each row feeds one input through the whole path, Markdown included, which is why list markers
// appear as bullets in the expected text.
TEST(ReleaseNoteParagraphsTest, KeptLinesAndTheirBreaks) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<Block> blocks;
  } rows[] = {
      {"heading, list, blank, list", "## 1.8.0\n- Faster\n\n- Fixed", {{"• Faster", false}, {"• Fixed", true}}},
      {"blank and rule before the first line", "\n   \n---\nFirst\nSecond", {{"First", false}, {"Second", false}}},
      {"three dashes are a rule", "a\n---\nb", {{"a", false}, {"b", true}}},
      {"an indented rule is text", "a\n    ---", {{"a", false}, {"    ---", false}}},
      {"three-space indent is still a rule", "a\n   * * *\nb", {{"a", false}, {"b", true}}},
      {"rule of underscores with tabs", "a\n_\t_ _\nb", {{"a", false}, {"b", true}}},
      {"two marks are no rule", "a\n--\nb", {{"a", false}, {"--", false}, {"b", false}}},
      {"mixed marks are no rule", "a\n-*-\nb", {{"a", false}, {"-*-", false}, {"b", false}}},
      {"# and a letter is no heading", "#tag", {{"#tag", false}}},
      {"only hashes is no heading", "###", {{"###", false}}},
      {"seven hashes is no heading", "####### x", {{"####### x", false}}},
      {"six hashes is a heading", "###### x\ny", {{"y", false}}},
      {"a heading keeps a pending break", "a\n\n# H\nb", {{"a", false}, {"b", true}}},
      {"whitespace-only lines break", "a\n \t \nb", {{"a", false}, {"b", true}}},
      {"several blank lines make one break", "a\n\n\n\nb", {{"a", false}, {"b", true}}},
      {"CRLF as LF", "## T\r\n- Faster\r\n\r\n- Fixed\r\n", {{"• Faster", false}, {"• Fixed", true}}},
      {"the last line needs no terminator", "a\nb", {{"a", false}, {"b", false}}},
      {"Markdown is rendered", "**Faster** start-up", {{"Faster start-up", false}}},
      {"refused Markdown shows as plain text", "![x](https://a.b/x.png) shot", {{"![x](https://a.b/x.png) shot", false}}},
      {"empty", "", {}},
      {"only blanks and rules", "\n\n***\n", {}},
  };
  // The row name is added to the failure message, as all rows share this one expectation.
  for (const Row& row : rows) {
    EXPECT_EQ(Flatten(ReleaseNoteParagraphs(row.text.data(), row.text.size())), row.blocks) << row.name;
  }
}

// Covers the three ways a target is decided: a bracketed link, a bare address whose final full
// stop stays outside the link, and a refused address whose label remains as text.
TEST(ReleaseNoteParagraphsTest, LinksOfTheNotesCarryTheirValidatedTargets) {
  const std::string text = "- See [notes](https://brennvale.app/1.8) and https://a.b/c.\n- [bad](<https://a b>)";
  const std::vector<ui::ReleaseNoteBlock> blocks = ReleaseNoteParagraphs(text.data(), text.size());
  // Ends the test on a wrong count, because the lines below index the blocks.
  ASSERT_EQ(blocks.size(), 2u);
  const std::vector<ui::BodyRun> first = {{"• See ", ""},
                                          {"notes", "https://brennvale.app/1.8"},
                                          {" and ", ""},
                                          {"https://a.b/c", "https://a.b/c"},
                                          {".", ""}};
  EXPECT_EQ(blocks[0].content, first);
  EXPECT_EQ(blocks[1].content, (std::vector<ui::BodyRun>{{"• bad", ""}})) << "a target with a space is no link";
}

TEST(ReleaseNoteParagraphsTest, ABlockWithMoreRunsThanARowComposesFoldsItsLastRunsIntoOne) {
  std::string line;
  std::string whole;
  // Each round gives one plain run and one link, and the blank after the last link adds another:
  // 41 runs, well over the limit of 24.
  for (int i = 0; i < 20; ++i) {
    line += "w" + std::to_string(i) + " [l" + std::to_string(i) + "](https://a.b/" + std::to_string(i) + ") ";
    whole += "w" + std::to_string(i) + " l" + std::to_string(i) + " ";
  }
  const std::vector<ui::ReleaseNoteBlock> blocks = ReleaseNoteParagraphs(line.data(), line.size());
  ASSERT_EQ(blocks.size(), 1u);
  const std::vector<ui::BodyRun>& runs = blocks[0].content;
  ASSERT_EQ(runs.size(), kReleaseNoteRuns);
  EXPECT_EQ(Flatten(blocks), (std::vector<Block>{{whole, false}})) << "nothing is lost";
  // Link number i is run 2i + 1, so l10 is run 21, the last link kept. Run 22 is the text between
  // l10 and l11, and run 23 is the folded tail, which starts at l11.
  EXPECT_EQ(runs[kReleaseNoteRuns - 3], (ui::BodyRun{"l10", "https://a.b/10"}));
  EXPECT_EQ(runs.back(), (ui::BodyRun{whole.substr(whole.find("l11")), ""})) << "the folded runs as plain text";
  // A block that fits keeps its runs as they are.
  const std::string short_line = "a [b](https://a.b/) c";
  EXPECT_EQ(ReleaseNoteParagraphs(short_line.data(), short_line.size())[0].content.size(), 3u);
}

}  // namespace
}  // namespace brennvale
