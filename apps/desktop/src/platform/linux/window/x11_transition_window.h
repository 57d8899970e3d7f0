#pragma once

// A stream window's top-level X window as the transition delegate sees
// it. Fullscreen goes through the window manager (_NET_WM_STATE client
// messages); without one the state this layer requested is what counts,
// so the delegate behaves the same on a bare X server. Main thread only.

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/linux/window/stream_transition_delegate.h"

namespace brennvale {

class X11TransitionWindow : public TransitionWindow {
 public:
  // display: the UI's connection, not owned; view: the toolkit's window.
  X11TransitionWindow(Display* display, Window view, std::function<bool()> reduced_motion = {});

  WindowRect Frame() override;
  void SetFrame(const WindowRect& frame, bool display) override;
  WindowRect ScreenFrame() override;
  bool HasFullscreenStyle() override;
  void AddFullscreenStyle() override;
  double TitleStripHeight() override;
  bool IsKey() override;
  bool IsVisible() override;
  bool IsMinimized() override;
  void Minimize() override;
  std::optional<bool> MinimizeButtonEnabled() override { return std::nullopt; }
  void ToggleFullscreen() override;
  uint64_t CollectionBehaviour() override { return behaviour_; }
  void SetCollectionBehaviour(uint64_t behaviour) override { behaviour_ = behaviour; }
  bool ReducedMotion() override { return reduced_motion_ && reduced_motion_(); }

  Window top_level() const { return top_; }

 private:
  void RequestFullscreen(bool on);

  Display* display_;
  Window top_;
  std::function<bool()> reduced_motion_;
  uint64_t behaviour_ = 0;
  bool fullscreen_requested_ = false;
};

}  // namespace brennvale
