/*
 * Walks the notes line by line and turns each line it keeps into a block of styled runs. Blank,
 * HorizontalRule and Heading filter the lines first; the rest go through MarkdownToStyledText, or
 * PlainToStyledText when the Markdown is refused, and FoldTail then caps the number of runs. A
 * single flag carries a gap seen between lines over to the next block.
 */
#include "gui/main_window/release_note_paragraphs.h"

#include <cctype>
#include <string_view>

#include "gui/main_window/rich_text_links.h"

namespace brennvale {
namespace {

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool Blank(std::string_view line) {
  for (const char c : line)
    if (!Space(c)) return false;
  return true;
}

// "***", "- - -", "___" after at most three spaces of indent.
bool HorizontalRule(std::string_view line) {
  size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  if (indent > 3 || indent == line.size()) return false;
  const char marker = line[indent];
  if (marker != '*' && marker != '-' && marker != '_') return false;
  int count = 0;
  for (const char c : line.substr(indent)) {
    if (c == marker) {
      ++count;
    } else if (c != ' ' && c != '\t') {
      return false;
    }
  }
  return count >= 3;
}

// One to six '#' and a whitespace character.
bool Heading(std::string_view line) {
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  return hashes >= 1 && hashes <= 6 && hashes < line.size() && Space(line[hashes]);
}

// Runs past the row's last one are folded into it, drawn as plain text.
void FoldTail(std::vector<ui::BodyRun>& runs) {
  if (runs.size() <= kReleaseNoteRuns) return;
  ui::BodyRun tail{"", ""};
  // With 30 runs, the first 23 stay and the last seven are joined into the 24th; links among those
  // seven lose their target.
  for (size_t i = kReleaseNoteRuns - 1; i < runs.size(); ++i) tail.text += runs[i].text;
  runs.resize(kReleaseNoteRuns - 1);
  runs.push_back(std::move(tail));
}

}  // namespace

std::vector<ui::ReleaseNoteBlock> ReleaseNoteParagraphs(const char* text, size_t length) {
  std::vector<ui::ReleaseNoteBlock> blocks;
  if (text == nullptr || length == 0) return blocks;
  const std::string_view all(text, length);
  bool pending_break = false;
  // The bound includes all.size(), so text ending in a newline still yields a last empty line,
  // which the check below drops. An unterminated last line ends the loop because start becomes
  // size + 1.
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = all.size();
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (last && line.empty()) break;
    if (Blank(line) || HorizontalRule(line)) {
      // With no block yet there is nothing to separate from, so blanks before the first kept line
      // leave no gap.
      pending_break = !blocks.empty();
      continue;
    }
    if (Heading(line)) continue;
    std::optional<std::vector<ui::BodyRun>> runs = MarkdownToStyledText(line);
    std::vector<ui::BodyRun> content = runs ? std::move(*runs) : PlainToStyledText(line);
    FoldTail(content);
    blocks.push_back({std::move(content), pending_break});
    pending_break = false;
  }
  return blocks;
}

}  // namespace brennvale
