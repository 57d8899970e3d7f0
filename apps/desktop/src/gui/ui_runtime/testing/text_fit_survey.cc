#include "gui/ui_runtime/testing/text_fit_survey.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "gui/ui_runtime/node_runtime_bindings.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui::testing {
namespace {

constexpr std::string_view kProbe = "TextFitProbe";

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  bool Holds(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

Rect BoxOf(const ShownText& t, int width, int height) {
  Rect r;
  r.left = std::clamp(static_cast<int>(std::floor(t.x)), 0, width);
  r.top = std::clamp(static_cast<int>(std::floor(t.y)), 0, height);
  r.right = std::clamp(static_cast<int>(std::ceil(t.x + t.width)), 0, width);
  r.bottom = std::clamp(static_cast<int>(std::ceil(t.y + t.height)), 0, height);
  return r;
}

bool Differs(const Image& a, const Image& b, int x, int y) {
  const uint32_t p = PixelAt(a, x, y), q = PixelAt(b, x, y);
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((p >> shift) & 0xff) - static_cast<int>((q >> shift) & 0xff)) > 16) return true;
  }
  return false;
}

// A list of flags by element number, set for `number` alone.
Value OnlyFor(int number) {
  std::vector<Value> flags(static_cast<size_t>(number) + 1, Value::Bool(false));
  flags.back() = Value::Bool(true);
  return Value::List(std::move(flags));
}

}  // namespace

bool SamePicture(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size() || a.rgba.size() < 4) return false;
  // A field's blinking caret is a line of a few dozen pixels.
  constexpr int kCaretPixels = 64;
  int differing = 0;
  for (size_t i = 4; i + 3 < a.rgba.size(); i += 4) {
    if (!std::equal(a.rgba.begin() + i, a.rgba.begin() + i + 3, b.rgba.begin() + i) && ++differing > kCaretPixels)
      return false;
  }
  return true;
}

std::string CutText::Describe() const {
  std::ostringstream out;
  out << text.where << ": \"" << text.text << "\" ";
  if (past_window > 0) {
    out << "runs " << past_window << " px past the window's edge, which cuts it";
  } else if (wider) {
    out << "is " << std::lround(text.natural_width) << " px wide at " << text.font_size << " px (weight "
        << text.font_weight << ") in a box of " << std::lround(text.width) << " px";
  } else if (past_holder > 0) {
    out << "reaches " << past_holder << " px past the " << std::lround(text.parent_width)
        << " px of what holds it at " << text.font_size << " px";
  } else if (short_by > 0) {
    out << "ends " << short_by << " px short of its " << std::lround(text.natural_width) << " px line at "
        << text.font_size << " px: cut or covered by what holds it";
  } else if (taller) {
    out << "takes " << std::lround(text.natural_height) << " px of height wrapped at " << text.font_size
        << " px in a box of " << std::lround(text.width) << " x " << std::lround(text.height) << " px";
  } else {
    out << "shows an ellipsis in its box of " << std::lround(text.width) << " x " << std::lround(text.height) << " px";
  }
  out << " at (" << std::lround(text.x) << ", " << std::lround(text.y) << ")";
  return out.str();
}

TextFitSurvey::TextFitSurvey(ComponentBackend& window, int width, int height)
    : window_(window), width_(width), height_(height) {
  Listen();
}

// The window has one report handler: another survey of it (one that finds
// what to press while this one surveys) takes it over, and gives it up when
// it ends.
TextFitSurvey::~TextFitSurvey() {
  window_.SetHandler(kProbe, "report", [](std::span<const Value>) { return Value{}; });
}

void TextFitSurvey::Listen() {
  window_.SetHandler(kProbe, "report", [this](std::span<const Value> args) {
    if (args.size() < 4 || args[3].list.size() < 17) return Value{};
    const std::vector<Value>& m = args[3].list;
    const auto number = [&](size_t i) { return static_cast<float>(m[i].number); };
    ShownText t;
    t.number = static_cast<int>(args[0].number);
    t.where = args[1].string;
    t.text = args[2].string;
    t.x = number(0);
    t.y = number(1);
    t.width = number(2);
    t.height = number(3);
    t.font_size = number(4);
    t.letter_spacing = number(5);
    t.font_weight = static_cast<int>(number(6));
    t.natural_width = number(7);
    t.wraps = number(8) != 0;
    t.elides = number(9) != 0;
    t.natural_height = number(11);
    t.alignment = static_cast<int>(number(12));
    t.read = number(13) != 0;
    t.x_in_parent = number(14);
    t.parent_width = number(15);
    t.label_whole = number(16) != 0;
    reports_.push_back(std::move(t));
    report_rounds_.push_back(static_cast<int>(number(10)));
    return Value{};
  });
}

std::vector<ShownText> TextFitSurvey::Texts() {
  Listen();
  reports_.clear();
  report_rounds_.clear();
  // Counted across surveys: a later survey of the same window must not
  // start with the round the window holds, which would report nothing.
  static int rounds = 0;
  round_ = ++rounds;
  window_.SetProperty(kProbe, "round", Value::Number(round_));
  // Every element reports in the change handlers the toolkit runs on its
  // next pass; a few quiet passes in a row end the round.
  size_t seen = 0;
  int quiet = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (quiet < 5 && std::chrono::steady_clock::now() < deadline) {
    ProcessUiEvents();
    quiet = reports_.size() == seen ? quiet + 1 : 0;
    seen = reports_.size();
  }
  // An element may report more than once in a round; its last report holds.
  // A measure lies in a holder of no width that clips it: nothing of it is
  // drawn, wherever it lies (centred in that holder, half of it left of it),
  // so no picture can show it whole or cut.
  std::vector<ShownText> texts;
  for (size_t i = reports_.size(); i-- > 0;) {
    const ShownText& t = reports_[i];
    if (report_rounds_[i] != round_ || t.parent_width <= 0) continue;
    const bool later = std::any_of(texts.begin(), texts.end(), [&](const ShownText& o) {
      return o.number == t.number && o.x == t.x && o.y == t.y;
    });
    if (!later) texts.push_back(t);
  }
  return texts;
}

Image TextFitSurvey::GrabNextFrame() {
  frame_ = !frame_;
  window_.SetProperty(kProbe, "frame", Value::Bool(frame_));
  const uint32_t marker = frame_ ? 0xff00ff : 0x00ff00;
  Image shot;
  const bool drawn = PumpUntil([&] {
    shot = GrabScreen(width_, height_);
    return Near(PixelAt(shot, 0, 0), marker, 8);
  }, std::chrono::seconds(5));
  if (!drawn) ++missed_frames_;
  return shot;
}

std::vector<CutText> TextFitSurvey::CutTexts() {
  // Drawn first: repeated elements take their rows' new values when the
  // window is laid out for a frame, not before.
  const int missed = missed_frames_;
  picture_ = GrabNextFrame();
  // A change may take more than one frame to settle (a list gliding to its
  // place, rows laid out anew, a bar fading): the next frames until the
  // picture has stayed for a while.
  auto same_since = std::chrono::steady_clock::now();
  const auto give_up = same_since + std::chrono::seconds(3);
  while (missed_frames_ == missed && std::chrono::steady_clock::now() < give_up) {
    Image next = GrabNextFrame();
    const auto now = std::chrono::steady_clock::now();
    if (!SamePicture(next, picture_)) {
      same_since = now;
    } else if (now - same_since >= std::chrono::milliseconds(80)) {
      break;
    }
    picture_ = std::move(next);
  }
  if (missed_frames_ > missed) return {};
  std::vector<ShownText> texts = Texts();
  last_count_ = texts.size();
  // With an area to look in, what lies outside it (a page under a dialog)
  // is not surveyed. Without, a text beyond the window is not drawn (a list
  // scrolled away), and one across its edge is drawn cut by it.
  if (line_area_) {
    const Box limit = line_area_(picture_);
    std::erase_if(texts, [&](const ShownText& t) {
      return t.x < limit.left || t.x > limit.right || t.y < limit.top || t.y + t.height > limit.bottom + 1;
    });
  } else {
    std::erase_if(texts, [&](const ShownText& t) {
      return t.x + t.width <= 0 || t.x >= width_ || t.y + t.height <= 0 || t.y >= height_;
    });
  }
  // How far its lines run past the window's edge: across, where its line
  // lies by its alignment; down, at the least its lines can reach, as they
  // may sit anywhere in a taller box.
  const auto past_window = [&](const ShownText& t) -> int {
    if (t.text.empty()) return 0;
    const float shown = t.wraps ? t.width : std::min(t.natural_width, t.width);
    const float left = t.alignment == 2 ? t.x + t.width - shown : t.alignment == 1 ? t.x + (t.width - shown) / 2 : t.x;
    const float lines = std::min(t.height, t.natural_height);
    const float past = std::max({-left, left + shown - static_cast<float>(width_),
                                 t.y + lines - static_cast<float>(height_), -(t.y + t.height - lines)});
    return past > 1 ? static_cast<int>(std::ceil(past)) : 0;
  };
  const auto wider = [](const ShownText& t) { return !t.wraps && t.natural_width > t.width + 0.01f; };
  // Half a pixel of rounding in the line heights is no lost line.
  const auto taller = [](const ShownText& t) { return t.wraps && t.natural_height > t.height + 0.5f; };
  // A line reaching past what holds it (a button's body, a layout's cell)
  // is drawn out of its place, where that may clip it. A measure's holder
  // has no width and holds nothing drawn.
  const auto past_holder = [](const ShownText& t) -> int {
    if (t.wraps || t.parent_width <= 0 || t.text.empty()) return 0;
    const float shown = std::min(t.natural_width, t.width);
    const float left =
        t.x_in_parent + (t.alignment == 2 ? t.width - shown : t.alignment == 1 ? (t.width - shown) / 2 : 0);
    const float past = std::max(-left, left + shown - t.parent_width);
    return past > 1 ? static_cast<int>(std::ceil(past)) : 0;
  };
  const auto overflows = [&](const ShownText& t) { return wider(t) || taller(t) || past_holder(t) > 0; };
  std::vector<Rect> wider_boxes;
  for (const ShownText& t : texts) {
    if (overflows(t)) wider_boxes.push_back(BoxOf(t, width_, height_));
  }
  const auto differs_in = [&](const Image& a, const Image& b, const Rect& box, bool outside_wider) {
    for (int y = box.top; y < box.bottom; ++y) {
      for (int x = box.left; x < box.right; ++x) {
        if (x == 0 && y == 0) continue;  // the frame marker
        if (outside_wider &&
            std::any_of(wider_boxes.begin(), wider_boxes.end(), [&](const Rect& r) { return r.Holds(x, y); }))
          continue;
        if (Differs(a, b, x, y)) return true;
      }
    }
    return false;
  };

  // Each text tried alone: `flags` set for its component's number only,
  // the frame drawn so, and the picture to hold it against. Where the boxes
  // looked at change by themselves (a scroll bar fading out), a difference
  // says nothing of the text: the frame after the change is taken back
  // must match that picture, else the text is tried again against the
  // newer frame, for a while.
  struct TriedAlone {
    Image base, alone;
  };
  const auto try_alone = [&](std::string_view flags, int number, const std::vector<Rect>& boxes) {
    const auto give_up_moving = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    TriedAlone tried{picture_, {}};
    while (true) {
      window_.SetProperty(kProbe, flags, OnlyFor(number));
      tried.alone = GrabNextFrame();
      window_.SetProperty(kProbe, flags, Value::List({}));
      Image again = GrabNextFrame();
      const bool moved = std::any_of(boxes.begin(), boxes.end(),
                                     [&](const Rect& box) { return differs_in(tried.base, again, box, false); });
      if (!moved || std::chrono::steady_clock::now() >= give_up_moving) return tried;
      tried.base = std::move(again);
    }
  };

  // Drawn cut instead of with an ellipsis, an eliding text that is drawn
  // changes the picture in its box. So may texts drawn over the box of one
  // that is not drawn at all: each one suspected so is tried again alone
  // (with the other instances of its component, which share its number).
  // A text that clips instead is tried by hiding it.
  window_.SetProperty(kProbe, "clip_all", Value::Bool(true));
  const Image unelided = GrabNextFrame();
  window_.SetProperty(kProbe, "clip_all", Value::Bool(false));
  std::vector<const ShownText*> suspects;
  for (const ShownText& t : texts) {
    const Rect box = BoxOf(t, width_, height_);
    // Only a line within rounding of its box's width can end in an
    // ellipsis; a change in a narrower one's box is the screen moving on.
    const bool may_elide = t.elides && t.natural_width + 2 >= t.width;
    if (may_elide ? differs_in(picture_, unelided, box, !overflows(t)) : overflows(t)) suspects.push_back(&t);
  }
  std::vector<CutText> cuts;
  std::vector<int> tried;
  for (const ShownText* suspect : suspects) {
    const int number = suspect->number;
    if (std::find(tried.begin(), tried.end(), number) != tried.end()) continue;
    tried.push_back(number);
    std::vector<const ShownText*> alike;
    std::vector<Rect> boxes;
    for (const ShownText* t : suspects) {
      if (t->number != number) continue;
      alike.push_back(t);
      boxes.push_back(BoxOf(*t, width_, height_));
    }
    const TriedAlone frames = try_alone(suspect->elides ? "unelided" : "hidden", number, boxes);
    for (size_t i = 0; i < alike.size(); ++i) {
      const ShownText& t = *alike[i];
      if (differs_in(frames.base, frames.alone, boxes[i], false))
        cuts.push_back({t, wider(t), taller(t), 0, past_holder(t), past_window(t)});
    }
  }
  // A text across the window's edge is cut there where any of it is drawn:
  // hiding it changes the picture in its box.
  std::vector<int> edge_tried;
  for (const ShownText& t : texts) {
    if (past_window(t) == 0 || std::find(edge_tried.begin(), edge_tried.end(), t.number) != edge_tried.end())
      continue;
    edge_tried.push_back(t.number);
    std::vector<const ShownText*> across;
    std::vector<Rect> boxes;
    for (const ShownText& o : texts) {
      if (o.number != t.number || past_window(o) == 0) continue;
      across.push_back(&o);
      boxes.push_back(BoxOf(o, width_, height_));
    }
    const TriedAlone frames = try_alone("hidden", t.number, boxes);
    for (size_t i = 0; i < across.size(); ++i) {
      const ShownText& o = *across[i];
      if (!differs_in(frames.base, frames.alone, boxes[i], false)) continue;
      const bool found = std::any_of(cuts.begin(), cuts.end(), [&](const CutText& c) {
        return c.text.number == o.number && c.text.x == o.x && c.text.y == o.y;
      });
      if (!found) cuts.push_back({o, wider(o), taller(o), 0, past_holder(o), past_window(o)});
    }
  }
  // A line drawn whole leaves its ink up to where it ends; one cut short by
  // what holds it (a clip, a layout pushing it past its card) or covered by
  // what lies over it does not. Every text hidden at once shows where ink
  // may be: another text's ink may hide a cut there, but never make one.
  // Each line found short is tried again alone, those whose lines do not
  // meet in one frame, for the ink that is its own.
  const auto span_of = [&](const ShownText& t) {
    const float shown = std::min(t.natural_width, t.width);
    const float left = t.alignment == 2 ? t.x + t.width - shown : t.alignment == 1 ? t.x + (t.width - shown) / 2 : t.x;
    Rect r = BoxOf(t, width_, height_);
    r.left = static_cast<int>(std::floor(left));
    r.right = static_cast<int>(std::ceil(left + shown));
    return r;
  };
  const auto slack_of = [](const ShownText& t) {
    return static_cast<int>(std::ceil(0.7f * t.font_size + 2 + std::max(0.0f, t.letter_spacing)));
  };
  const auto area_of = [&](const ShownText& t) {
    Rect r = span_of(t);
    r.left = std::clamp(r.left - slack_of(t), 0, width_);
    r.right = std::clamp(r.right + slack_of(t), 0, width_);
    return r;
  };
  const auto checked = [&](const ShownText& t) {
    return t.read && !t.wraps && t.natural_width >= 1 && !t.text.empty() && t.text.back() != ' ' &&
           past_window(t) == 0 &&
           std::none_of(suspects.begin(), suspects.end(), [&](const ShownText* s) { return s->number == t.number; });
  };
  // How far short of its line the ink in its area ends, against `bare`;
  // none when nothing of it is drawn or it is drawn on more than one line.
  const auto short_by = [&](const ShownText& t, const Image& bare, const std::vector<Rect>& others) -> int {
    const Rect span = span_of(t), area = area_of(t);
    int last = -1, top = area.bottom, bottom = -1, columns = 0;
    for (int x = area.left; x < area.right; ++x) {
      bool inked = false;
      for (int y = area.top; y < area.bottom; ++y) {
        if ((x == 0 && y == 0) || !Differs(picture_, bare, x, y)) continue;
        if (std::any_of(others.begin(), others.end(), [&](const Rect& r) { return r.Holds(x, y); })) continue;
        inked = true;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
      if (inked) last = x, ++columns;
    }
    // A line or two of pixels is a field's blinking caret, not a text's ink.
    if (columns < 3 || bottom - top > 1.6f * t.font_size) return 0;
    return last + 1 + slack_of(t) < span.right ? span.right - last - 1 : 0;
  };
  int top_number = 0;
  for (const ShownText& t : texts) top_number = std::max(top_number, t.number);
  window_.SetProperty(kProbe, "hidden", Value::List(std::vector<Value>(top_number + 1, Value::Bool(true))));
  const Image all_hidden = GrabNextFrame();
  window_.SetProperty(kProbe, "hidden", Value::List({}));
  std::vector<const ShownText*> shorts;
  for (const ShownText& t : texts) {
    if (checked(t) && short_by(t, all_hidden, {}) > 0) shorts.push_back(&t);
  }
  const auto meet = [](const Rect& a, const Rect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  };
  std::vector<int> done;
  while (true) {
    // A batch of numbers whose texts' areas meet no other's in it.
    std::vector<int> batch;
    std::vector<Rect> taken;
    for (const ShownText* t : shorts) {
      if (std::find(done.begin(), done.end(), t->number) != done.end() ||
          std::find(batch.begin(), batch.end(), t->number) != batch.end())
        continue;
      std::vector<Rect> areas;
      for (const ShownText& o : texts) {
        if (o.number == t->number) areas.push_back(area_of(o));
      }
      const bool clash = std::any_of(areas.begin(), areas.end(), [&](const Rect& a) {
        return std::any_of(taken.begin(), taken.end(), [&](const Rect& b) { return meet(a, b); });
      });
      if (clash) continue;
      batch.push_back(t->number);
      taken.insert(taken.end(), areas.begin(), areas.end());
    }
    if (batch.empty()) break;
    std::vector<Value> flags(static_cast<size_t>(top_number) + 1, Value::Bool(false));
    for (int number : batch) flags[static_cast<size_t>(number)] = Value::Bool(true);
    window_.SetProperty(kProbe, "hidden", Value::List(std::move(flags)));
    const Image bare = GrabNextFrame();
    window_.SetProperty(kProbe, "hidden", Value::List({}));
    for (const ShownText* t : shorts) {
      if (std::find(batch.begin(), batch.end(), t->number) == batch.end()) continue;
      // The other instances of its component, hidden with it, keep their ink.
      std::vector<Rect> siblings;
      for (const ShownText& o : texts) {
        if (o.number == t->number && &o != t) siblings.push_back(BoxOf(o, width_, height_));
      }
      if (const int by = short_by(*t, bare, siblings); by > 0) cuts.push_back({*t, false, false, by});
    }
    done.insert(done.end(), batch.begin(), batch.end());
  }
  // Left as it was found, drawn.
  GrabNextFrame();
  return cuts;
}

std::string UnreviewedOf(std::string_view state, const std::vector<CutText>& cuts,
                         std::span<const ReviewedCut> reviewed) {
  std::string out;
  for (const CutText& cut : cuts) {
    const bool allowed = std::any_of(reviewed.begin(), reviewed.end(), [&](const ReviewedCut& r) {
      return r.where == cut.text.where && cut.text.text.find(r.text) != std::string::npos &&
             (r.clipped || cut.short_by > 0 || ((cut.text.elides || cut.text.wraps) && cut.past_window == 0));
    });
    if (!allowed) {
      out += std::string(state) + ": " + cut.Describe() + "\n";
    } else if (cut.text.read && !cut.text.label_whole) {
      // Allowed cut only while a screen reader still reads it whole.
      out += std::string(state) + ": " + cut.text.where + ": \"" + cut.text.text +
             "\" is drawn cut and its accessible label is not its whole text\n";
    }
  }
  return out;
}

std::string TextFitSurvey::Unreviewed(std::string_view state, std::span<const ReviewedCut> reviewed) {
  const int missed = missed_frames_;
  last_count_ = 0;
  const std::vector<CutText> cuts = CutTexts();
  std::string out;
  // A survey that saw nothing must not pass for one that found nothing.
  if (last_count_ == 0) out += std::string(state) + ": no text reported; is the markup compiled through text_fit_probe.js?\n";
  if (missed_frames_ > missed) out += std::string(state) + ": the window drew no frame with the survey's marker\n";
  return out + UnreviewedOf(state, cuts, reviewed);
}

}  // namespace brennvale::ui::testing
