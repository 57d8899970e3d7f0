/*
 * Turns pointer, wheel and key events into remote actions and hands them to GalleryInputPort.
 * Events are dropped unless the port names a controlled target. Points pass through
 * MapToLetterbox, and SendMouse remembers the last one sent, which serves releases outside the
 * picture and tile events. The set of held buttons joins the paths: SendButton fills and empties
 * it, a release without its press is ignored, and ReleaseHeld sends up what is left.
 */
#include "gui/gallery/gallery_input.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "gui/stream/view/stream_view_input.h"

namespace brennvale {
namespace {

// A space is not counted as printable, so it travels as a key code. Neither are control
// characters, the listed private-use range, or 0, the value when no code point was found.
bool Printable(uint32_t cp) { return cp > 32 && !(cp >= 127 && cp <= 159) && !(cp >= 0xF700 && cp <= 0xF8FF); }

bool Size(float w, float h) { return std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0; }

}  // namespace

// A 1920x1080 frame in an 800x600 area: 800/1920 is smaller than 600/1080, so the width fits and
// the picture is 800x450 with 75 above and below. The point (400, 300) becomes (0.5, 0.5); y = 74
// and y = 525 give none.
std::optional<LetterboxPoint> MapToLetterbox(float frame_width, float frame_height, float x, float y,
                                             float area_width, float area_height) {
  if (!Size(frame_width, frame_height) || !Size(area_width, area_height) || !std::isfinite(x) || !std::isfinite(y))
    return std::nullopt;
  // The axis that fits is the area's own, exactly: no rounding opens a gap
  // along it.
  const bool width_fits = area_width / frame_width <= area_height / frame_height;
  // The min keeps a rounded product from exceeding the area, which would make the margin negative.
  const float drawn_width = width_fits ? area_width : std::min(frame_width * (area_height / frame_height), area_width);
  const float drawn_height =
      width_fits ? std::min(frame_height * (area_width / frame_width), area_height) : area_height;
  // Extreme proportions can round a side down to 0, and the result is divided by it.
  if (!Size(drawn_width, drawn_height)) return std::nullopt;
  const float left = (area_width - drawn_width) / 2, top = (area_height - drawn_height) / 2;
  // The right and bottom edges are outside.
  if (x < left || y < top || x >= left + drawn_width || y >= top + drawn_height) return std::nullopt;
  return LetterboxPoint{(x - left) / drawn_width, (y - top) / drawn_height};
}

std::optional<LetterboxPoint> GalleryInput::Map(const GalleryInputPort::Target& target, float x, float y) {
  return MapToLetterbox(target.frame_width, target.frame_height, x, y, port_.FocusTileWidth(),
                        port_.FocusTileHeight());
}

void GalleryInput::SendMouse(uint32_t flag, LetterboxPoint at, bool precise, float wheel) {
  // The gallery picks no display window: the host's current display.
  RemoteAction action = MakeMouseAction(flag, false, at.x, at.y, -1);
  last_ = at;
  port_.SendRemoteInput(action, precise, wheel);
}

void GalleryInput::SendPointerButton(int32_t button, int32_t kind, bool shift_held, float x, float y) {
  const std::optional<GalleryInputPort::Target> target = port_.ControlledTarget();
  if (!target) return;
  if (kind == kCancel) {
    port_.EndControl();
    return;
  }
  // A press outside the picture is not sent, so its release must not be sent either.
  if (kind == kUp && !held_.count(button)) return;
  LetterboxPoint at;
  if (const std::optional<LetterboxPoint> mapped = Map(*target, x, y)) {
    at = *mapped;
  } else if (kind == kUp) {
    // A drag may end in the bars beside the picture. The release still goes out, at the last point
    // sent, or the button would stay down remotely.
    at = last_;
  } else {
    return;
  }
  SendButton(button, kind, shift_held, at);
}

void GalleryInput::SendTilePointerEvent(const ui::Value& event) {
  const ui::Value* button_name = event.FieldValue("button");
  const ui::Value* kind_name = event.FieldValue("kind");
  if (!button_name || !kind_name) return;
  // The numbers of the focused view's events.
  const std::string& b = button_name->string;
  const int32_t button = b == "left" ? 1 : b == "right" ? 2 : b == "middle" ? 3 : 0;
  const std::string& k = kind_name->string;
  // A move without a point moves nothing.
  if (k != "down" && k != "up" && k != "cancel") return;
  const int32_t kind = k == "down" ? kDown : k == "up" ? kUp : kCancel;
  bool shift_held = false;
  if (const ui::Value* modifiers = event.FieldValue("modifiers")) {
    if (const ui::Value* shift = modifiers->FieldValue("shift")) shift_held = shift->boolean;
  }
  if (!port_.ControlledTarget()) return;
  if (kind == kCancel) {
    port_.EndControl();
    return;
  }
  if (kind == kUp && !held_.count(button)) return;
  SendButton(button, kind, shift_held, last_);
}

void GalleryInput::SendButton(int32_t button, int32_t kind, bool shift_held, LetterboxPoint at) {
  uint32_t flag = 0;
  if (kind == kDown && button >= 1 && button <= 3) {
    flag = PointerButtonFlag(button, true);
    // Shift is brought into step before the press goes out, so the remote click sees the right
    // modifier.
    port_.SyncShiftState(shift_held);
    held_.insert(button);
  } else if (kind == kMove) {
    flag = 0;
  } else if (kind == kUp && button >= 1 && button <= 3) {
    flag = PointerButtonFlag(button, false);
    held_.erase(button);
  } else {
    return;
  }
  SendMouse(flag, at, false, 0);
}

void GalleryInput::SendPointerWheel(bool shift_held, bool precise, float dx, float dy, float x, float y) {
  const std::optional<GalleryInputPort::Target> target = port_.ControlledTarget();
  if (!target) return;
  const std::optional<LetterboxPoint> at = Map(*target, x, y);
  if (!at) return;
  // One axis is sent per event, the larger one, with ties going to vertical: dx = 3, dy = -5 sends
  // -5 with flag 7.
  const bool vertical = std::fabs(dy) >= std::fabs(dx);
  port_.SyncShiftState(shift_held);
  SendMouse(vertical ? 7 : 8, *at, precise, vertical ? dy : dx);
}

void GalleryInput::SendKeyEvent(std::string_view text, bool pressed, bool flag_one, bool shift_held, bool flag_two) {
  const std::optional<GalleryInputPort::Target> target = port_.ControlledTarget();
  if (!target || !target->connected) return;
  uint32_t cp = 0;
  const int32_t vk = app::VirtualKeyOfText(text, &cp);
  // A key already down remotely stays on the key-code path, so that its release arrives as one
  // too.
  if (Printable(cp) && target->text_input && !(vk >= 0 && port_.RemoteKeyDown(vk)) && !flag_one && !flag_two) {
    port_.SyncShiftState(shift_held);
    // Text has no release; the key's up event ends here.
    if (pressed) {
      RemoteAction action;
      action.SetType(RemoteActionType::TextInput);
      action.text = std::string(text);
      port_.SendRemoteInput(action, false, 0);
    }
    return;
  }
  if (vk >= 0) port_.SendKey(vk, pressed, shift_held);
}

void GalleryInput::ReleaseHeld() {
  // Asks for no controlled target, so the releases go out even when the port no longer names one.
  for (const int32_t button : held_) SendMouse(PointerButtonFlag(button, false), last_, false, 0);
  held_.clear();
  port_.ReleaseKeys();
}

}  // namespace brennvale
