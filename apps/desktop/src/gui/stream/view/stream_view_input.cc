#include "gui/stream/view/stream_view_input.h"

#include <algorithm>
#include <cmath>

namespace brennvale::app {
namespace {

uint32_t FirstCodePoint(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return c;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() <= n) return 0;
  for (size_t i = 1; i <= n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return cp;
}

bool Printable(uint32_t cp) {
  return cp > 32 && !(cp >= 127 && cp <= 159) && !(cp >= 0xF700 && cp <= 0xF8FF);
}

float Below(float v) { return std::nextafter(v, -INFINITY); }

bool RectUsable(const ui::StreamRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         r.width > 0 && r.height > 0;
}

}  // namespace

int32_t VirtualKeyOfText(std::string_view text, uint32_t* code_point) {
  const uint32_t cp = FirstCodePoint(text);
  if (code_point) *code_point = cp;
  if (cp >= 'a' && cp <= 'z') return int32_t(cp - 'a' + 'A');
  if ((cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z')) return int32_t(cp);
  if (cp >= 0xF704 && cp <= 0xF71B) return int32_t(cp) - 63124;
  struct Row {
    uint32_t cp;
    int32_t vk;
  };
  static constexpr Row kTable[] = {
      {0x08, 8},    {0x09, 9},    {0x19, 9},    {0x0A, 13},   {0x10, 160},  {0x11, 91},   {0x12, 164},
      {0x13, 165},  {0x14, 20},   {0x15, 161},  {0x16, 92},   {0x17, 162},  {0x18, 163},  {0x1B, 27},
      {0x20, 32},   {'!', 49},    {'"', 222},   {'\'', 222},  {'#', 51},    {'$', 52},    {'%', 53},
      {'&', 55},    {'(', 57},    {')', 48},    {'*', 56},    {'+', 187},   {'=', 187},   {',', 188},
      {'<', 188},   {'-', 189},   {'_', 189},   {'.', 190},   {'>', 190},   {'/', 191},   {'?', 191},
      {':', 186},   {';', 186},   {'@', 50},    {'[', 219},   {'{', 219},   {'\\', 220},  {'|', 220},
      {']', 221},   {'}', 221},   {'^', 54},    {'`', 192},   {'~', 192},   {0x7F, 46},   {0xF700, 38},
      {0xF701, 40}, {0xF702, 37}, {0xF703, 39}, {0xF727, 45}, {0xF729, 36}, {0xF72B, 35}, {0xF72C, 33},
      {0xF72D, 34}, {0xF72F, 145}, {0xF730, 19}, {0xF731, 44}, {0xF734, 178}, {0xF735, 93}, {0xF748, 166},
  };
  for (const Row& r : kTable) {
    if (r.cp == cp) return r.vk;
  }
  return -1;
}

std::optional<NormalizedPoint> NormalizeInRect(const ui::StreamRect& r, double x, double y) {
  if (!RectUsable(r) || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  if (x < r.x || y < r.y || x >= double(r.x) + r.width || y >= double(r.y) + r.height) return std::nullopt;
  return NormalizedPoint{float((x - r.x) / r.width), float((y - r.y) / r.height)};
}

void ResetPointerAccumulator(PointerAccumulator& a, const ui::StreamRect& r, float x, float y) {
  a.x0 = r.x, a.y0 = r.y, a.x1 = r.x + r.width, a.y1 = r.y + r.height;
  a.px = std::clamp(double(x), double(a.x0), double(Below(a.x1)));
  a.py = std::clamp(double(y), double(a.y0), double(Below(a.y1)));
  a.rx = a.ry = 0;
  a.active = true;
  a.last_x = x, a.last_y = y;
}

void AccelerateRelativeMove(PointerAccumulator& a, const ui::StreamRect& r, double dx, double dy,
                            int32_t sensitivity) {
  const float x1 = r.x + r.width, y1 = r.y + r.height;
  if (a.x0 != r.x || a.y0 != r.y || a.x1 != x1 || a.y1 != y1) {
    a.x0 = r.x, a.y0 = r.y, a.x1 = x1, a.y1 = y1;
    a.px = std::clamp(a.px, double(a.x0), double(Below(a.x1)));
    a.py = std::clamp(a.py, double(a.y0), double(Below(a.y1)));
    a.rx = a.ry = 0;
  }
  const double f = sensitivity / 100.0;
  const auto axis = [f](double& p, double& rem, double d, double low, double high) {
    if (d * f == 0) return;
    const double b = p + d * f;
    p = std::clamp(b, low, high);
    const double over = b - p;
    rem = (rem > 0) == (over > 0) && rem != 0 && over != 0 ? rem + over : over;
  };
  axis(a.px, a.rx, dx, a.x0, Below(a.x1));
  axis(a.py, a.ry, dy, a.y0, Below(a.y1));
}

NormalizedPoint MovePointerAccumulator(PointerAccumulator& a, const ui::StreamRect& r, float x, float y,
                                       int32_t sensitivity) {
  const bool same = a.x0 == r.x && a.y0 == r.y && a.x1 == r.x + r.width && a.y1 == r.y + r.height;
  if (a.active && same) {
    AccelerateRelativeMove(a, r, double(x) - a.last_x, double(y) - a.last_y, sensitivity);
    a.last_x = x, a.last_y = y;
  } else {
    ResetPointerAccumulator(a, r, x, y);
  }
  return {float(a.px), float(a.py)};
}

std::shared_ptr<gui_detail::RemoteSession> StreamInput::Target() {
  std::shared_ptr<gui_detail::RemoteSession> s = host_.ControlledSession();
  if (!s || !s->peer.load() || !host_.AcceptsInput(*s)) return nullptr;
  return s;
}

int32_t StreamInput::DisplayOf(gui_detail::RemoteSession& s, bool relative) const {
  if (relative || !s.supports_display_input.load()) return -1;
  const int32_t selected = host_.SelectedDisplayWindow();
  if (selected >= 0) return selected;
  const int32_t shown = s.selected_display.load();
  return shown >= 0 && shown <= 31 ? shown : -1;
}

std::optional<NormalizedPoint> StreamInput::MapPointerToRemote(gui_detail::RemoteSession& s, bool update, float x,
                                                               float y) {
  StreamView* view = host_.FindStreamView(s.remote_id);
  if (!view) return std::nullopt;
  const int32_t selected = host_.SelectedDisplayWindow();
  if (selected >= 0) {
    auto it = view->display_windows.find(uint32_t(selected));
    if (it == view->display_windows.end() || !it->second.window) return std::nullopt;
    const ui::DisplayVideoRect r = it->second.window->get_video_rect();
    return NormalizeInRect(ui::StreamRect{r.x, r.y, r.width, r.height}, x, y);
  }
  ui::StreamWindow& w = *view->window();
  const ui::StreamRect rect = w.get_video_content_rect();
  if (!w.get_video_active() || !RectUsable(rect)) return std::nullopt;
  if (update && view->mouse_capture.phase == 1) {
    return NormalizedPoint{float((view->pointer.px - rect.x) / rect.width),
                           float((view->pointer.py - rect.y) / rect.height)};
  }
  if (!update) return NormalizeInRect(rect, x, y);
  const float aw = w.get_video_area_width(), ah = w.get_video_area_height();
  if (!std::isfinite(aw) || !std::isfinite(ah) || aw <= 0 || ah <= 0 || x < 0 || y < 0 || x >= aw || y >= ah) {
    return std::nullopt;
  }
  const int32_t sensitivity = host_.PointerSensitivityPercent();
  double px = x, py = y;
  if (sensitivity != 100) {
    if (!view->pointer.active && !NormalizeInRect(rect, x, y)) return std::nullopt;
    const NormalizedPoint p = MovePointerAccumulator(view->pointer, rect, x, y, sensitivity);
    px = p.x, py = p.y;
    if (held_.empty() && w.invoke_is_over_controls(x, y)) return std::nullopt;
  }
  // The letterbox bars are not on the remote's screen: a point there is
  // dropped, and a release there goes at the last position sent.
  return NormalizeInRect(rect, px, py);
}

void StreamInput::Send(gui_detail::RemoteSession& s, uint32_t flag, bool relative, NormalizedPoint at, bool precise,
                       float wheel) {
  RemoteAction action = MakeMouseAction(flag, relative, at.x, at.y, DisplayOf(s, relative));
  last_display_ = action.display;
  last_ = at;
  host_.SendRemoteInput(action, precise, wheel);
}

void StreamInput::SyncKeyboardBeforePointer(bool shift_held) {
  if (!host_.StreamWindowHoldsKeyboard()) return;
  // Keys the hook took go first, so a Shift+click or Shift+wheel reaches
  // the remote with the keys typed before it.
  if (host_.KeyboardHookCapturing()) {
    host_.DrainCapturedKeyboardInput();
  } else {
    host_.SyncShiftState(shift_held);
  }
}

void StreamInput::SendPointerButton(int32_t button, int32_t kind, bool shift_held, bool relative, float x, float y) {
  std::shared_ptr<gui_detail::RemoteSession> s = Target();
  if (!s || kind == kCancel) return;
  if (kind == kUp && !IsHeld(button)) return;
  NormalizedPoint at;
  if (!relative) {
    const std::optional<NormalizedPoint> mapped = MapPointerToRemote(*s, true, x, y);
    if (mapped) {
      at = *mapped;
    } else if (kind == kUp) {
      at = last_;
    } else {
      return;
    }
  }
  uint32_t flag = 0;
  if (kind == kDown && button >= 1 && button <= 3) {
    flag = PointerButtonFlag(button, true);
    SyncKeyboardBeforePointer(shift_held);
    held_.insert(button);
  } else if (kind == kMove) {
    flag = 0;
  } else if (kind == kUp && button >= 1 && button <= 3) {
    flag = PointerButtonFlag(button, false);
    held_.erase(button);
  } else {
    return;
  }
  Send(*s, flag, relative, at, false, 0);
}

void StreamInput::SendPointerWheel(bool shift_held, bool precise, bool relative, float dx, float dy, float x,
                                   float y) {
  std::shared_ptr<gui_detail::RemoteSession> s = Target();
  if (!s) return;
  NormalizedPoint at;
  if (!relative) {
    const std::optional<NormalizedPoint> mapped = MapPointerToRemote(*s, true, x, y);
    if (!mapped) return;
    at = *mapped;
  }
  const bool vertical = std::fabs(dy) >= std::fabs(dx);
  SyncKeyboardBeforePointer(shift_held);
  Send(*s, vertical ? 7 : 8, relative, at, precise, vertical ? dy : dx);
}

void StreamInput::SendKeyEvent(std::string_view text, bool pressed, bool flag_one, bool shift_held, bool flag_two) {
  std::shared_ptr<gui_detail::RemoteSession> s = Target();
  if (!s || !s->connected.load() || s->status.load() != 1 || host_.KeyboardHookCapturing()) return;
  uint32_t cp = 0;
  const int32_t vk = VirtualKeyOfText(text, &cp);
  if (Printable(cp) && s->text_input_enabled.load() && !(vk >= 0 && host_.RemoteKeyDown(vk)) && !flag_one &&
      !flag_two) {
    host_.SyncShiftState(shift_held);
    if (pressed) {
      RemoteAction action;
      action.SetType(RemoteActionType::TextInput);
      action.text = std::string(text);
      host_.SendRemoteInput(action, false, 0);
    }
    return;
  }
  if (vk >= 0) host_.SendKey(vk, pressed, shift_held);
}

void StreamInput::ReleaseHeldButtons(bool relative) {
  std::shared_ptr<gui_detail::RemoteSession> s = host_.ControlledSession();
  for (const int32_t button : held_) {
    if (!s) break;
    RemoteAction action =
        MakeMouseAction(PointerButtonFlag(button, false), relative, last_.x, last_.y, relative ? -1 : last_display_);
    host_.SendRemoteInput(action, false, 0);
  }
  held_.clear();
}

}  // namespace brennvale::app
