#include "platform/linux/privacy/privacy_cover_view.h"

#include <algorithm>
#include <cmath>

namespace brennvale {

std::vector<std::string> PrivacyUnlockCapLabels() { return {"Ctrl", "Alt", "Shift", "Esc"}; }

double PrivacyCoverFontPx(CoverFont font, double scale) {
  switch (font) {
    case CoverFont::kTitle:
      return 29 * scale;
    case CoverFont::kHint:
      return 17 * scale;
    case CoverFont::kCapLabel:
    case CoverFont::kPlus:
      return 16 * scale;
  }
  return 16 * scale;
}

bool PrivacyCoverFontSemibold(CoverFont font) { return font == CoverFont::kTitle || font == CoverFont::kCapLabel; }

std::vector<std::string> WrapCoverText(const std::string& text, double width,
                                       const std::function<double(const std::string&)>& text_width) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string paragraph = text.substr(start, end - start);
    if (width <= 0) {
      lines.push_back(paragraph);
    } else {
      std::string line;
      size_t word_start = 0;
      while (word_start <= paragraph.size()) {
        const size_t word_end = std::min(paragraph.find(' ', word_start), paragraph.size());
        const std::string word = paragraph.substr(word_start, word_end - word_start);
        word_start = word_end + 1;
        const std::string joined = line.empty() ? word : line + " " + word;
        if (line.empty() || text_width(joined) <= width) {
          line = joined;
        } else {
          lines.push_back(line);
          line = word;
        }
        if (text_width(line) <= width) continue;
        // Too wide alone: split between characters, never inside one.
        std::string piece;
        for (size_t i = 0; i < line.size();) {
          size_t next = i + 1;
          while (next < line.size() && (static_cast<unsigned char>(line[next]) & 0xC0) == 0x80) ++next;
          const std::string character = line.substr(i, next - i);
          if (!piece.empty() && text_width(piece + character) > width) {
            lines.push_back(piece);
            piece.clear();
          }
          piece += character;
          i = next;
        }
        line = piece;
      }
      lines.push_back(line);
    }
    if (end >= text.size()) break;
    start = end + 1;
  }
  return lines;
}

PrivacyCoverLayout LayoutPrivacyCover(double width, double height, bool allow_local_unlock, bool black_screen,
                                      const std::string& unlock_hint, const std::vector<std::string>& cap_labels,
                                      const CoverTextMeasure& measure) {
  PrivacyCoverLayout layout;
  if (black_screen || width <= 0 || height <= 0) return layout;
  layout.draw = true;
  const double s = std::min({width / 960.0, 1.0, height / 280.0});
  layout.scale = s;
  layout.corner_radius = 8 * s;
  layout.line_width = s;

  const CoverTextSize title =
      measure(kPrivacyCoverTitle, CoverFont::kTitle, PrivacyCoverFontPx(CoverFont::kTitle, s), 0);
  const double title_height = std::ceil(title.height);
  layout.logo = {32 * s, height - 32 * s - 60 * s, 60 * s, 60 * s};
  layout.title = {100 * s, height - 32 * s - title_height, std::ceil(title.width), title_height};
  if (!allow_local_unlock) return layout;

  layout.unlock = true;
  layout.hint_text = unlock_hint.empty() ? kPrivacyCoverFallbackHint : unlock_hint;
  const double hint_height =
      std::ceil(measure(layout.hint_text, CoverFont::kHint, PrivacyCoverFontPx(CoverFont::kHint, s), 420 * s).height);
  const double cap_height = 44 * s;
  const double gap = 28 * s;
  std::vector<double> widths;
  std::vector<CoverTextSize> labels;
  double row = 0;
  for (const std::string& label : cap_labels) {
    const CoverTextSize size = measure(label, CoverFont::kCapLabel, PrivacyCoverFontPx(CoverFont::kCapLabel, s), 0);
    labels.push_back(size);
    widths.push_back(std::max(std::ceil(size.width) + 28 * s, 48 * s));
    row += widths.back();
  }
  if (!widths.empty()) row += gap * static_cast<double>(widths.size() - 1);

  const double block = hint_height + 16 * s + cap_height;
  const double branding_top = height - 32 * s - std::max(60 * s, title_height);
  const double top = std::max(32 * s, std::min(branding_top - 32 * s - block, (height - block) / 2));
  layout.hint = {(width - 420 * s) / 2, top, 420 * s, hint_height};

  const double y = top + hint_height + 16 * s;
  double x = (width - row) / 2;
  const CoverTextSize plus = measure("+", CoverFont::kPlus, PrivacyCoverFontPx(CoverFont::kPlus, s), 0);
  for (size_t i = 0; i < widths.size(); ++i) {
    CoverCap cap;
    cap.label = cap_labels[i];
    cap.cap = {x + s / 2, y + s / 2, widths[i] - s, cap_height - s};
    cap.label_rect = {x + (widths[i] - labels[i].width) / 2, y + (cap_height - labels[i].height) / 2,
                      labels[i].width, labels[i].height};
    x += widths[i];
    if (i + 1 < widths.size()) {
      cap.plus_rect = {x + (gap - plus.width) / 2, y + (cap_height - plus.height) / 2, plus.width, plus.height};
      x += gap;
    }
    layout.caps.push_back(std::move(cap));
  }
  return layout;
}

}  // namespace brennvale
