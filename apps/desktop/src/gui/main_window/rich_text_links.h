#pragma once

// Plain and Markdown text as the runs the UI's text views draw. The Node UI
// runtime takes no styled text, so the inline Markdown the windows show
// (emphasis, code, escapes, entities, links and bare web addresses) is
// rendered here into runs: each run is a piece of text, a run with a target
// is a link. Only links that pass IsOpenableLink get a target.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui/main_window.h"

namespace brennvale {

// The first position at or after start whose byte cannot belong to a web
// address (or length). Balanced parentheses and brackets stay in the
// address; trailing sentence punctuation is the caller's to trim.
size_t FindLinkEnd(const char* text, size_t length, size_t start);

// Appends "[label](<address>)" with the label escaped and each '&' of the
// address written as "&amp;".
void AppendMarkdownLink(std::string& out, const char* label, size_t label_length, const char* address,
                        size_t address_length);

// Appends the text so that Markdown shows it literally: tab and space as
// character references, ASCII punctuation behind a backslash.
void EscapeWhitespaceEntities(std::string& out, const char* text, size_t length);

// The runs of one piece of inline Markdown; none for what the renderer does
// not take (images, raw HTML). A null text is an empty one.
std::optional<std::vector<ui::BodyRun>> ParseStyledMarkdown(const char* markdown, size_t length);

// Length of a leading "http://" or "https://" (any case), else 0.
size_t SchemeLength(std::string_view text);

// An http(s) address the system browser may be handed: the scheme (any
// case) and at least one byte more, no blank, control byte, DEL, '"', '<',
// '>' or '\', and a host part that is not empty and does not end in '@'.
bool IsOpenableLink(std::string_view text);

// Plain text as Markdown: literal everywhere, bare web addresses as links.
std::string PlainTextToMarkdown(std::string_view text);

// Markdown rendered into runs, or none when the renderer refuses it.
std::optional<std::vector<ui::BodyRun>> MarkdownToStyledText(std::string_view text);
// Plain text as runs with its bare web addresses linked; never fails.
std::vector<ui::BodyRun> PlainToStyledText(std::string_view text);

// The text of the run that ends a line of flowed runs.
inline constexpr std::string_view kLineEndRun = "\n";

// Runs cut into the pieces a line may break between, for views that flow
// them into lines themselves: a word with the blanks after it, and each
// CJK character with the punctuation that may not start a line. Pieces
// keep their run's target; line-end runs pass unchanged.
std::vector<ui::BodyRun> SplitIntoFlowPieces(const std::vector<ui::BodyRun>& runs);

}  // namespace brennvale
