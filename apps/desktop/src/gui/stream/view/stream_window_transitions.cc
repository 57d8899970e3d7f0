#include "gui/stream/view/stream_window_transitions.h"

#include <utility>

#include "gui/stream/view/stream_view.h"
#include "gui/stream/view/stream_view_bridges.h"
#include "gui/stream/view/stream_view_host.h"

namespace brennvale {

// The delegate's window: the toolkit's, which asks the window manager.
class StreamWindowTransitions::ToolkitWindow final : public TransitionWindow {
 public:
  ToolkitWindow(std::weak_ptr<ui::StreamWindow> window, std::function<void(bool)> request)
      : window_(std::move(window)), request_(std::move(request)) {}

  bool Is(const std::shared_ptr<ui::StreamWindow>& window) const { return window_.lock() == window; }

  WindowRect Frame() override {
    const auto w = window_.lock();
    if (!w) return {};
    const ui::WindowGeometry g = w->window().geometry();
    return {g.x, g.y, g.width, g.height};
  }
  void SetFrame(const WindowRect& f, bool) override {
    if (const auto w = window_.lock()) {
      w->window().set_position(float(f.x), float(f.y));
      w->window().set_size(float(f.width), float(f.height));
    }
  }
  // No custom animation runs here: an empty frame never matches the one
  // recorded at entry, so the delegate leaves the exit to the window manager.
  WindowRect ScreenFrame() override { return {}; }
  bool HasFullscreenStyle() override {
    const auto w = window_.lock();
    return w && w->window().is_fullscreen();
  }
  void AddFullscreenStyle() override { SetFullscreen(true); }
  void SetFullscreen(bool on) {
    if (const auto w = window_.lock()) w->window().set_fullscreen(on);
  }
  // The toolkit draws the caption inside the window.
  double TitleStripHeight() override { return 0; }
  // As the tick last found it.
  bool IsKey() override { return key_; }
  void set_key(bool key) { key_ = key; }
  bool IsVisible() override {
    const auto w = window_.lock();
    return w && w->window().is_visible();
  }
  bool IsMinimized() override {
    const auto w = window_.lock();
    return w && w->window().is_minimized();
  }
  void Minimize() override {
    if (const auto w = window_.lock()) w->window().set_minimized(true);
  }
  std::optional<bool> MinimizeButtonEnabled() override { return std::nullopt; }
  void ToggleFullscreen() override { request_(!HasFullscreenStyle()); }
  uint64_t CollectionBehaviour() override { return behaviour_; }
  void SetCollectionBehaviour(uint64_t behaviour) override { behaviour_ = behaviour; }
  bool ReducedMotion() override { return true; }

 private:
  std::weak_ptr<ui::StreamWindow> window_;
  std::function<void(bool)> request_;
  bool key_ = false;
  uint64_t behaviour_ = 0;
};

struct StreamWindowTransitions::Entry {
  std::unique_ptr<ToolkitWindow> window;
  std::unique_ptr<StreamTransitionDelegate> delegate;
  bool fullscreen = false;
  bool minimized = false;
  bool key = false;
  std::optional<bool> requested;  // the state a running transition goes to
  Clock::time_point since{};
};

StreamWindowTransitions::StreamWindowTransitions(MainLoop& loop, std::function<Clock::time_point()> now)
    : loop_(loop), now_(std::move(now)) {}

StreamWindowTransitions::~StreamWindowTransitions() = default;

StreamWindowTransitions::Entry* StreamWindowTransitions::Attach(app::StreamView& view, app::StreamViewHost& host) {
  const std::shared_ptr<ui::StreamWindow> window = view.window();
  if (!window) return nullptr;
  std::unique_ptr<Entry>& slot = entries_[view.session().remote_id];
  if (slot && slot->window->Is(window)) return slot.get();
  if (slot) slot->delegate->PrepareForClose();
  auto e = std::make_unique<Entry>();
  Entry* raw = e.get();
  e->window = std::make_unique<ToolkitWindow>(window, [this, raw](bool on) { Request(*raw, on); });
  auto uptime = [this] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch());
  };
  e->delegate = std::make_unique<StreamTransitionDelegate>(*e->window, shared_, panels_, loop_, uptime, nullptr);
  e->delegate->set_transition_changed(app::FullscreenTransitionBridge(host, view));
  e->fullscreen = window->window().is_fullscreen();
  e->minimized = window->window().is_minimized();
  slot = std::move(e);
  return raw;
}

void StreamWindowTransitions::Request(Entry& e, bool on) {
  e.delegate->WillToggleFullscreen(on);
  e.requested = on;
  e.since = now_();
  e.window->SetFullscreen(on);
}

bool StreamWindowTransitions::SetFullscreen(app::StreamView& view, bool on) {
  const auto it = entries_.find(view.session().remote_id);
  if (it == entries_.end() || !it->second->window->Is(view.window())) {
    view.window()->window().set_fullscreen(on);
    return true;
  }
  Entry& e = *it->second;
  if (e.requested || e.delegate->transitioning()) return false;
  Request(e, on);
  return true;
}

void StreamWindowTransitions::Minimize(app::StreamView& view) {
  const auto it = entries_.find(view.session().remote_id);
  const ui::WindowHandle w = view.window()->window();
  if (it != entries_.end() && it->second->window->Is(view.window()) && w.is_fullscreen()) {
    it->second->delegate->MinimizeFullscreenWindow();
    return;
  }
  w.set_minimized(true);
}

void StreamWindowTransitions::Sync(app::StreamView& view, app::StreamViewHost& host, bool key) {
  Entry* e = Attach(view, host);
  if (!e) return;
  const ui::WindowHandle w = view.window()->window();
  const bool fullscreen = w.is_fullscreen();
  const bool minimized = w.is_minimized();
  if (e->requested) {
    if (fullscreen == *e->requested) {
      e->requested.reset();
      e->delegate->DidToggleFullscreen(fullscreen);
    } else if (now_() - e->since >= kTransitionGiveUp) {
      const bool entering = *e->requested;
      e->requested.reset();
      if (entering) {
        e->delegate->DidFailToEnterFullscreen();
      } else {
        e->delegate->DidFailToExitFullscreen();
      }
    }
  } else if (fullscreen != e->fullscreen) {
    // The window manager changed it (a key binding of its, or a rule).
    e->delegate->WillToggleFullscreen(fullscreen);
    e->delegate->DidToggleFullscreen(fullscreen);
  }
  const bool restored = e->minimized && !minimized && w.is_visible();
  e->fullscreen = fullscreen;
  e->minimized = minimized;
  if (restored) e->delegate->DidDeminiaturize();
  e->window->set_key(key);
  if (key && !e->key) e->delegate->RecordActivation();
  if (!key && e->key) e->delegate->ResetFullscreenKey();
  e->key = key;
}

void StreamWindowTransitions::Forget(const std::string& remote_id) {
  const auto it = entries_.find(remote_id);
  if (it == entries_.end()) return;
  it->second->delegate->PrepareForClose();
  entries_.erase(it);
}

bool StreamWindowTransitions::Transitioning(const std::string& remote_id) const {
  const auto it = entries_.find(remote_id);
  return it != entries_.end() && (it->second->requested || it->second->delegate->transitioning());
}

uint64_t StreamWindowTransitions::ActivationOrder(const std::string& remote_id) const {
  const auto it = entries_.find(remote_id);
  return it == entries_.end() ? 0 : it->second->delegate->activation_order();
}

}  // namespace brennvale
