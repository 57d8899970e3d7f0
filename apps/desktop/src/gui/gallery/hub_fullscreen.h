#pragma once

// The gallery window's full-screen switch and the transition that follows
// a toggle until the window system has settled: the UI shows the wanted
// state at once and a transition overlay until the size stays put (or
// 1.5 s passed). A window left smaller than its content after leaving full
// screen is handed to the geometry restore. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gui/window_geometry/window_geometry.h"

namespace brennvale {

namespace ui {
class WindowHandle;
}

// The window system's full-screen state of the gallery window and the
// switch into and out of it.
class HubFullscreenSwitch {
 public:
  virtual ~HubFullscreenSwitch() = default;
  virtual bool IsFullscreen() = 0;
  // Zoomed: the frame fills the screen's usable area; never while full screen.
  virtual bool IsMaximized() = 0;
  // False when the switch could not be asked for.
  virtual bool Switch(bool on) = 0;
};

// Through the window manager (EWMH state messages to the root, read back
// from the window's properties); `title` names the gallery window of this
// process; until that window is found, `window`'s toolkit state counts.
// Null when no X server is reachable.
std::unique_ptr<HubFullscreenSwitch> MakeX11HubFullscreenSwitch(std::function<std::string()> title,
                                                                std::function<ui::WindowHandle()> window);
// What the UI toolkit reports and does, where no X server is.
std::unique_ptr<HubFullscreenSwitch> MakeToolkitHubFullscreenSwitch(std::function<ui::WindowHandle()> window);

struct FullscreenTransitionRecord {
  enum State : int32_t { kIdle = 0, kRequested = 1, kSwitching = 2 };
  int32_t state = kIdle;
  bool target = false;
  bool settled = false;
  int32_t width = 0;
  int32_t height = 0;
  float scale = 0;
  int64_t started_ns = 0;
  int64_t stable_since_ns = 0;
  // The last switch was refused or did not settle in time; `target` is
  // what a retry asks for again.
  bool failed = false;
};

inline constexpr int64_t kTransitionMinimumNs = 300'000'000;
inline constexpr int64_t kTransitionSettleNs = 32'000'000;
inline constexpr int64_t kTransitionTimeoutNs = 1'500'000'000;

// What one step reads of the gallery window and sets on it.
class HubTransitionWindow {
 public:
  virtual ~HubTransitionWindow() = default;
  virtual PixelPair NativeSize() = 0;
  virtual float Scale() = 0;
  virtual float ContentWidth() = 0;
  virtual float ContentHeight() = 0;
  virtual bool NativeFullscreen() = 0;
  virtual bool NativeMaximized() = 0;
  virtual bool Switch(bool on) = 0;
  // The UI's full-screen state and its transition overlay.
  virtual void ShowFullscreen(bool on) = 0;
  virtual void ShowTransition(bool on) = 0;
};

// Starts a transition towards the other state (the wanted one while a
// restore is pending); false when one runs already.
bool RequestFullscreenTransition(FullscreenTransitionRecord& transition, const WindowGeometryRecord& wall,
                                 bool native_fullscreen, int64_t now_ns);

// One step of the transition; true when the gallery should rebuild now.
bool StepFullscreenTransition(FullscreenTransitionRecord& transition, WindowGeometryRecord& wall,
                              HubTransitionWindow& window, int64_t now_ns);

}  // namespace brennvale
