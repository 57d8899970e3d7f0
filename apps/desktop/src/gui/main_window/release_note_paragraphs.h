#pragma once

// The release notes of an offered update as the blocks the new-version
// dialog lists: one per kept line, headings and horizontal rules dropped,
// and a mark where blank lines or a rule separated it from earlier text.

#include <cstddef>
#include <vector>

#include "gui/ui/main_window.h"

namespace brennvale {

// The runs a release-note row composes its styled text from
// (release_note_row.slint); a block with more has its last ones folded into
// one plain run, so that its whole text is shown.
inline constexpr size_t kReleaseNoteRuns = 24;

std::vector<ui::ReleaseNoteBlock> ReleaseNoteParagraphs(const char* text, size_t length);

}  // namespace brennvale
