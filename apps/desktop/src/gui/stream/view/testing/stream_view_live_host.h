#pragma once

// A stream view over a live session runtime, for the session driver: the
// window is kept in memory and driven through its own callbacks, and what
// they forward goes to the host through the runtime. The keyboard focus is
// simply given to the window that asks for it (no window system here). No
// UI headers here: the driver includes another window's.

#include <memory>

namespace brennvale {
class GuiRuntime;
namespace gui_detail {
struct RemoteSession;
}
}  // namespace brennvale

namespace brennvale::app::testing {

class LiveStreamViewScript {
 public:
  explicit LiveStreamViewScript(GuiRuntime& runtime);
  ~LiveStreamViewScript();
  LiveStreamViewScript(const LiveStreamViewScript&) = delete;
  LiveStreamViewScript& operator=(const LiveStreamViewScript&) = delete;

  // One step through the session's stream view: a move to (0.25, 0.75), a
  // left click, "a" pressed as a key code, the window losing the keyboard
  // (which lets the key go), then its close button. True once closed.
  bool Step(const std::shared_ptr<gui_detail::RemoteSession>& session);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennvale::app::testing
