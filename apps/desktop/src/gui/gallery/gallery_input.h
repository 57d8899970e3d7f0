#pragma once

// Pointer, wheel and key input over the gallery's focused tile while its
// device is taken into control: the point is mapped into the picture as the
// tile shows it (fitted, letterboxed) in 0..1 of the remote display, held
// buttons are kept so every press gets its release, and keys go as text or
// as Windows virtual-key codes through the runtime's keyboard controller,
// which keeps Shift in step. Main thread only.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "gui/ui_runtime/ui_value.h"
#include "remote_action/remote_action.h"

namespace brennvale {

struct LetterboxPoint {
  float x = 0, y = 0;
};

// (x, y) of an area of area_width x area_height in a frame of
// frame_width x frame_height fitted into it, as fractions of the frame;
// none outside the drawn picture or for a size that is not one.
std::optional<LetterboxPoint> MapToLetterbox(float frame_width, float frame_height, float x, float y,
                                             float area_width, float area_height);

class GalleryInputPort {
 public:
  struct Target {
    float frame_width = 0, frame_height = 0;
    bool connected = false;
    bool text_input = false;
  };
  virtual ~GalleryInputPort() = default;
  // The session taken into control from the gallery, when it takes input.
  virtual std::optional<Target> ControlledTarget() = 0;
  // The focused tile's size, in the units of the points given.
  virtual float FocusTileWidth() = 0;
  virtual float FocusTileHeight() = 0;
  virtual void SendRemoteInput(RemoteAction& action, bool precise_scroll, float wheel_delta) = 0;
  // The keyboard controller the stream windows' keys go through too: with
  // Shift held locally, a key that needs the remote Shift gets it.
  virtual void SendKey(int32_t virtual_key, bool pressed, bool shift_held) = 0;
  virtual void SyncShiftState(bool shift_held) = 0;
  virtual bool RemoteKeyDown(int32_t virtual_key) = 0;
  // Every key held through the controller goes up.
  virtual void ReleaseKeys() = 0;
  // A cancelled pointer ends the control.
  virtual void EndControl() = 0;
};

class GalleryInput {
 public:
  enum Kind : int32_t { kCancel = 0, kDown = 1, kUp = 2, kMove = 3 };
  explicit GalleryInput(GalleryInputPort& port) : port_(port) {}

  void SendPointerButton(int32_t button, int32_t kind, bool shift_held, float x, float y);
  // A wall tile's pointer event (the UI's button, kind and modifiers). It
  // carries no point: the button goes where the member's pointer last was.
  void SendTilePointerEvent(const ui::Value& event);
  void SendPointerWheel(bool shift_held, bool precise, float dx, float dy, float x, float y);
  // flag_one, flag_two: modifiers that send printable keys as key codes.
  void SendKeyEvent(std::string_view text, bool pressed, bool flag_one, bool shift_held, bool flag_two);
  // Every held button and key goes up on the remote side.
  void ReleaseHeld();

  const std::set<int32_t>& held_buttons() const { return held_; }

 private:
  std::optional<LetterboxPoint> Map(const GalleryInputPort::Target& target, float x, float y);
  void SendMouse(uint32_t flag, LetterboxPoint at, bool precise, float wheel);
  void SendButton(int32_t button, int32_t kind, bool shift_held, LetterboxPoint at);

  GalleryInputPort& port_;
  std::set<int32_t> held_;
  LetterboxPoint last_;
};

}  // namespace brennvale
