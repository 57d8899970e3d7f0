#include "gui/main_window/rich_text_links.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace brennvale {
namespace ui {
inline void PrintTo(const BodyRun& run, std::ostream* os) { *os << "{\"" << run.text << "\", \"" << run.link << "\"}"; }
}  // namespace ui
namespace {

using Runs = std::vector<ui::BodyRun>;

ui::BodyRun T(const char* text) { return {text, ""}; }
ui::BodyRun L(const char* label, const char* address) { return {label, address}; }

TEST(FindLinkEndTest, StopsAtTheFirstByteThatCannotBelongToAnAddress) {
  struct Row {
    std::string text;
    size_t start;
    size_t end;
  } rows[] = {
      {"https://a.b/c d", 0, 13},
      {"https://a.b/c", 0, 13},
      {"a)", 0, 1},
      {"(a)", 0, 3},
      {"x]", 0, 1},
      {"[x]y", 0, 4},
      {"https://a.b/(x)y) z", 0, 16},
      {"https://a.b/c，d", 0, 13},
      {"https://a.b/c。", 0, 13},
      {"https://a.b/“q”", 0, 12},
      {"https://a.b/café", 0, 17},  // a two-byte letter runs through
      {"ab\xe4\xb8", 0, 4},         // a three-byte lead among the last two bytes is ordinary
      {"ab\xef\xbc\x8c", 0, 2},     // U+FF0C with its three bytes
      {"a<b", 0, 1},   {"a>b", 0, 1},  {"a\"b", 0, 1}, {"a'b", 0, 1}, {"a`b", 0, 1},
      {"a\\b", 0, 1},  {"a{b", 0, 1},  {"a}b", 0, 1}, {"a\tb", 0, 1}, {"a\x7f" "b", 0, 1},
      {"abc", 3, 3},   {"abc", 9, 9},  {"xx https://q", 3, 12},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FindLinkEnd(row.text.data(), row.text.size(), row.start), row.end) << row.text << " from " << row.start;
  }
  EXPECT_EQ(FindLinkEnd(nullptr, 0, 0), 0u);
}

TEST(EscapeWhitespaceEntitiesTest, LeavesOnlyLiteralTextForMarkdown) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"a b\tc", "a&#32;b&#9;c"},
      {"1.5*2", "1\\.5\\*2"},
      {"中文123", "中文123"},
      {"!/:@[`{~", "\\!\\/\\:\\@\\[\\`\\{\\~"},
      {"", ""},
      {"a\nb", "a\nb"},
  };
  for (const Row& row : rows) {
    std::string out = "x";
    EscapeWhitespaceEntities(out, row.in.data(), row.in.size());
    EXPECT_EQ(out, "x" + row.out) << row.in;
  }
}

TEST(AppendMarkdownLinkTest, EscapesTheLabelAndTheAmpersandsOfTheTarget) {
  std::string out;
  const std::string label = "a b", address = "https://x.y/?a=1&b=2";
  AppendMarkdownLink(out, label.data(), label.size(), address.data(), address.size());
  EXPECT_EQ(out, "[a&#32;b](<https://x.y/?a=1&amp;b=2>)");
  out.clear();
  AppendMarkdownLink(out, address.data(), address.size(), address.data(), address.size());
  EXPECT_EQ(out, "[https\\:\\/\\/x\\.y\\/\\?a\\=1\\&b\\=2](<https://x.y/?a=1&amp;b=2>)");
}

TEST(IsOpenableLinkTest, AcceptsOnlyPlainWebAddresses) {
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {
      {"https://brennvale.app", true},  {"HTTPS://brennvale.app/x", true}, {"http://a", true},
      {"https://", false},              {"http://", false},                {"https:///path", false},
      {"https://user@/x", false},       {"https://a b", false},            {"https://a\"b", false},
      {"https://a<b", false},           {"https://a>b", false},            {"https://a\\b", false},
      {"https://a\x7f", false},         {"ftp://a.b", false},              {"javascript:alert(1)", false},
      {"https://u@host/p", true},       {"https://?q", false},             {"https://#f", false},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsOpenableLink(row.text), row.ok) << row.text;
}

TEST(ParseStyledMarkdownTest, RendersTheInlineSubsetIntoRuns) {
  struct Row {
    const char* markdown;
    Runs runs;
  } rows[] = {
      {"**Faster** start-up", {T("Faster start-up")}},
      {"*a* and _b_ and ~~c~~", {T("a and b and c")}},
      {"snake_case_name", {T("snake_case_name")}},
      {"2 * 3 * 4", {T("2 * 3 * 4")}},
      {"a **b", {T("a **b")}},
      {"`x*y*` code", {T("x*y* code")}},
      {"\\*not\\* emphasis", {T("*not* emphasis")}},
      {"a&#32;b&#9;c &amp; &lt;d&gt;", {T("a b\tc & <d>")}},
      {"see [the notes](https://brennvale.app/n?a=1&amp;b=2) now",
       {T("see "), L("the notes", "https://brennvale.app/n?a=1&b=2"), T(" now")}},
      {"[**bold** label](<https://a.b/c d>)", {T("bold label")}},
      {"[x](javascript:alert(1))", {T("x")}},
      {"[x](https://a.b/(y))", {L("x", "https://a.b/(y)")}},
      {"<https://a.b/c>", {L("https://a.b/c", "https://a.b/c")}},
      {"go to https://a.b/c. Done", {T("go to "), L("https://a.b/c", "https://a.b/c"), T(". Done")}},
      {"(see https://a.b/c)", {T("(see "), L("https://a.b/c", "https://a.b/c"), T(")")}},
      {"xhttps://a.b", {T("xhttps://a.b")}},
      {"1 < 2", {T("1 < 2")}},
      {"[unclosed", {T("[unclosed")}},
      {"", {}},
  };
  for (const Row& row : rows) {
    const std::optional<Runs> runs = ParseStyledMarkdown(row.markdown, std::string_view(row.markdown).size());
    ASSERT_TRUE(runs.has_value()) << row.markdown;
    EXPECT_EQ(*runs, row.runs) << row.markdown;
  }
  EXPECT_EQ(ParseStyledMarkdown(nullptr, 0), Runs{});
}

TEST(ParseStyledMarkdownTest, RefusesWhatItCannotDraw) {
  for (const char* markdown : {"![logo](https://a.b/l.png)", "a <b>bold</b>", "<script>x</script>"}) {
    EXPECT_FALSE(ParseStyledMarkdown(markdown, std::string_view(markdown).size()).has_value()) << markdown;
  }
}

TEST(PlainToStyledTextTest, KeepsTextLiteralAndLinksBareAddresses) {
  struct Row {
    const char* text;
    Runs runs;
  } rows[] = {
      {"**not bold** <b>", {T("**not bold** <b>")}},
      {"![x](y) a&amp;b", {T("![x](y) a&amp;b")}},
      {"更新：https://brennvale.app/a?x=1&y=2，谢谢",
       {T("更新："), L("https://brennvale.app/a?x=1&y=2", "https://brennvale.app/a?x=1&y=2"), T("，谢谢")}},
      {"bad https:// only", {T("bad https:// only")}},
  };
  for (const Row& row : rows) EXPECT_EQ(PlainToStyledText(row.text), row.runs) << row.text;
}

TEST(MarkdownToStyledTextTest, ListAndQuoteMarkers) {
  EXPECT_EQ(MarkdownToStyledText("- Fixed *crash*"), Runs{T("• Fixed crash")});
  EXPECT_EQ(MarkdownToStyledText("* [notes](https://a.b)"), (Runs{T("• "), L("notes", "https://a.b")}));
  EXPECT_EQ(MarkdownToStyledText("> quoted"), Runs{T("quoted")});
  EXPECT_EQ(MarkdownToStyledText("    - code-like"), Runs{T("    - code-like")});
  EXPECT_FALSE(MarkdownToStyledText("- ![i](https://a.b/i.png)").has_value());
}

}  // namespace
}  // namespace brennvale
