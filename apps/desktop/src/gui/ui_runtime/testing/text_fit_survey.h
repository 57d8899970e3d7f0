#pragma once

// Finds the texts a window does not show whole. The window's markup is
// compiled through the host's markup filter testing/text_fit_probe.js, so
// every Text element reports its box and its natural width at its font
// (measured unseen, as FitText measures); the survey takes the ones wider
// than their box, and compares a grab of the window with one where those
// are hidden and every other text is drawn cut instead of with an ellipsis:
// a text is drawn where hiding it changes the picture, and shows an
// ellipsis where drawing it cut does.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui_runtime/component_backend.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/ui_value.h"

namespace brennvale::ui::testing {

// A Text element as the filter reports it; `where` is its markup file
// under ui/ with its id ("main_window/local_desktop_card.slint
// password_value") or its line.
struct ShownText {
  int number = 0;
  std::string where;
  std::string text;
  float x = 0, y = 0, width = 0, height = 0;
  float font_size = 0, letter_spacing = 0;
  int font_weight = 0;
  float natural_width = 0;
  // Its height at the box's width, as it wraps.
  float natural_height = 0;
  bool wraps = false;
  bool elides = false;
  // 0 left, 1 centre, 2 right.
  int alignment = 0;
  // Screen readers read it: not a measure or a glyph.
  bool read = true;
  // Its x in what holds it, and that one's width (0 for none).
  float x_in_parent = 0, parent_width = 0;
  // Its accessible label is its whole text.
  bool label_whole = true;
};

// A text drawn but not whole: wider than its box, taller than it once
// wrapped, or (for a text cut by what holds it) drawn with an ellipsis or
// short of its line's end.
struct CutText {
  ShownText text;
  bool wider = false;
  bool taller = false;
  // Its ink ends this far short of where its line should.
  int short_by = 0;
  // Its line reaches this far past either side of what holds it.
  int past_holder = 0;
  // Its lines run this far past the window's edge, which cuts them there.
  int past_window = 0;
  std::string Describe() const;
};

// A cut text allowed to stay, with the reason: the element at `where`,
// while its text holds `text` (any text when empty). A text drawn cut
// stays only while it shows it, by its ellipsis or its wrapped lines and
// not by the window's edge, unless it is `clipped` by design (a line that
// scrolls along its cell).
struct ReviewedCut {
  std::string_view where;
  std::string_view text;
  std::string_view reason;
  bool clipped = false;
};

// Two grabs show the same, apart from the frame marker in their first pixel
// and a field's blinking caret.
bool SamePicture(const Image& a, const Image& b);

// The cuts of `cuts` no reviewed entry allows, one per line headed by
// `state`, and the allowed ones a screen reader does not read whole.
std::string UnreviewedOf(std::string_view state, const std::vector<CutText>& cuts,
                         std::span<const ReviewedCut> reviewed);

class TextFitSurvey {
 public:
  // `window` is shown at the screen's origin, `width` x `height` large.
  TextFitSurvey(ComponentBackend& window, int width, int height);
  ~TextFitSurvey();
  TextFitSurvey(const TextFitSurvey&) = delete;
  TextFitSurvey& operator=(const TextFitSurvey&) = delete;

  // Every Text element the window holds now.
  std::vector<ShownText> Texts();
  // The texts drawn now that are not shown whole.
  std::vector<CutText> CutTexts();
  // The cuts no reviewed entry allows, one per line headed by `state` (""
  // when none); so is a survey that saw no text or missed a frame.
  std::string Unreviewed(std::string_view state, std::span<const ReviewedCut> reviewed);
  // Only the texts that start inside the box `area` finds in the window's
  // picture, between its top and bottom, are surveyed (a dialog's card over
  // the dimmed page it covers): where they end is what is checked.
  void LimitTo(std::function<Box(const Image&)> area) { line_area_ = std::move(area); }
  // A frame was missed or the last survey saw no text: later ones would not either.
  bool blind() const { return missed_frames_ > 0 || last_count_ == 0; }
  // The window as CutTexts found it.
  const Image& picture() const { return picture_; }

 private:
  // Takes the window's reports.
  void Listen();
  // Flips the frame marker and grabs once it is on screen.
  Image GrabNextFrame();

  ComponentBackend& window_;
  int width_, height_;
  int round_ = 0;
  bool frame_ = false;
  int missed_frames_ = 0;
  size_t last_count_ = 0;
  Image picture_;
  std::function<Box(const Image&)> line_area_;
  std::vector<ShownText> reports_;
  std::vector<int> report_rounds_;
};

}  // namespace brennvale::ui::testing
