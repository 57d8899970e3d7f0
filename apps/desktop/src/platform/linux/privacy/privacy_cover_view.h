#pragma once

// Where the privacy cover's parts go on a screen of W x H pixels: the logo
// and title in the bottom-left corner and, when local unlocking is allowed,
// the hint with the key caps of the unlock shortcut in the middle. Only the
// geometry; the platform draws it with its own fonts, which measure the
// texts through the callback.

#include <functional>
#include <string>
#include <vector>

namespace brennvale {

struct CoverRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const CoverRect&, const CoverRect&) = default;
};

struct CoverTextSize {
  double width = 0;
  double height = 0;
};

enum class CoverFont { kTitle, kHint, kCapLabel, kPlus };

// Pixel size of a font at scale `scale`, and whether it is semibold (else regular).
double PrivacyCoverFontPx(CoverFont font, double scale);
bool PrivacyCoverFontSemibold(CoverFont font);

// Size of a text in a font at a size in pixels; for the hint, its height
// when wrapped to `wrap_width` (0: no wrapping).
using CoverTextMeasure =
    std::function<CoverTextSize(const std::string& text, CoverFont font, double size_px, double wrap_width)>;

struct CoverCap {
  std::string label;
  CoverRect cap;         // already inset by half a line
  CoverRect label_rect;  // where the label sits, centred
  CoverRect plus_rect;   // the "+" after it; empty after the last cap
};

struct PrivacyCoverLayout {
  bool draw = false;  // false: black only
  double scale = 1;
  double corner_radius = 0;
  double line_width = 0;
  CoverRect logo;
  CoverRect title;
  bool unlock = false;
  std::string hint_text;  // the hint as measured: the fallback when none was given
  CoverRect hint;
  std::vector<CoverCap> caps;
};

inline constexpr char kPrivacyCoverTitle[] = " Brennvale 远程控制中";
inline constexpr char kPrivacyCoverFallbackHint[] = "To turn off the privacy screen, press";

// `text` in lines no wider than `width` by `text_width`: broken at spaces,
// a word wider than a line between its characters (CJK text has no spaces),
// and always at a newline. `width` <= 0: only the newlines break.
std::vector<std::string> WrapCoverText(const std::string& text, double width,
                                       const std::function<double(const std::string&)>& text_width);

// The unlock shortcut's key caps on this platform.
std::vector<std::string> PrivacyUnlockCapLabels();

PrivacyCoverLayout LayoutPrivacyCover(double width, double height, bool allow_local_unlock, bool black_screen,
                                      const std::string& unlock_hint, const std::vector<std::string>& cap_labels,
                                      const CoverTextMeasure& measure);

}  // namespace brennvale
