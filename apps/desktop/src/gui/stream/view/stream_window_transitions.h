#pragma once

// The stream windows' full-screen transitions on the toolkit's windows. A
// transition runs from the request until the toolkit reports the new state
// (given up after 2 s, as a failed one); while it runs the window says so,
// so the pointer is neither captured nor held. A window minimised from full
// screen leaves full screen first and returns to it when restored. Each
// window's last activation is stamped. On X11 the window manager lays a
// full-screen window over the panels and owns its frame, so the immersive
// presentation needs nothing of ours and no frame animation runs (the
// delegate's transition goes straight to the end state). Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gui/main_loop/main_loop.h"
#include "platform/linux/window/stream_transition_delegate.h"

namespace brennvale {

namespace app {
struct StreamView;
class StreamViewHost;
}  // namespace app

class StreamWindowTransitions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTransitionGiveUp{2};

  explicit StreamWindowTransitions(MainLoop& loop, std::function<Clock::time_point()> now = Clock::now);
  ~StreamWindowTransitions();
  StreamWindowTransitions(const StreamWindowTransitions&) = delete;
  StreamWindowTransitions& operator=(const StreamWindowTransitions&) = delete;

  // Once per tick for each view: attaches the window's delegate on the
  // first call, then follows what the toolkit reports of the window; key:
  // the window system has it as the key window.
  void Sync(app::StreamView& view, app::StreamViewHost& host, bool key);
  // Full screen on or off; false (nothing asked) while a transition runs.
  bool SetFullscreen(app::StreamView& view, bool on);
  // A full-screen window leaves full screen and is minimised once it has.
  void Minimize(app::StreamView& view);
  // The window closes: its delegate lets go of the presentation.
  void Forget(const std::string& remote_id);

  bool Transitioning(const std::string& remote_id) const;
  // 0 before the window was first active.
  uint64_t ActivationOrder(const std::string& remote_id) const;

 private:
  class ToolkitWindow;
  struct Entry;
  // The state in memory: nothing on X11 acts on it (see above).
  class PanelOptions final : public PresentationHost {
   public:
    uint64_t Options() override { return options_; }
    void SetOptions(uint64_t options) override { options_ = options; }

   private:
    uint64_t options_ = 0;
  };

  Entry* Attach(app::StreamView& view, app::StreamViewHost& host);
  void Request(Entry& entry, bool on);

  MainLoop& loop_;
  std::function<Clock::time_point()> now_;
  FullscreenPresentationState shared_;
  PanelOptions panels_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace brennvale
