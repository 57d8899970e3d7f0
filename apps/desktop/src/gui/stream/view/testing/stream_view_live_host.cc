#include "gui/stream/view/testing/stream_view_live_host.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/stream/view/stream_keyboard_focus.h"
#include "gui/stream/view/stream_view.h"
#include "gui/stream/view/stream_view_bridges.h"
#include "gui/stream/view/stream_view_host.h"
#include "gui/stream/view/stream_view_input.h"
#include "gui/stream/view/stream_view_upkeep.h"
#include "gui/ui_runtime/memory_backend.h"
#include "runtime/gui_runtime.h"

namespace brennvale::app::testing {
namespace {

class LiveStreamViewHost : public RuntimeStreamHost, public StreamViewPlatform {
 public:
  explicit LiveStreamViewHost(GuiRuntime& runtime) : RuntimeStreamHost(runtime) {}
  ~LiveStreamViewHost() override { views_.clear(); }

  // Makes and binds the view of a joined session: an 800x450 picture
  // filling its video area, shown.
  StreamView& Open(std::shared_ptr<gui_detail::RemoteSession> session);
  void Close(const std::string& remote_id) { views_.erase(remote_id); }
  // Runs what was posted to the UI since the last turn, as its loop would.
  void RunPosted();

  bool UpdateGameMouseCapture(StreamView&) override { return true; }
  bool TakeRelativeMotion(StreamView&) override { return true; }
  bool BeginScaledPointer(StreamView&, bool, float, float) override { return true; }
  void StopMicrophoneFor(Session&) override {}
  StreamView* FindStreamView(const std::string& id) override;
  bool UiStateExists() override { return true; }
  void SyncRemoteCursor(StreamView&) override {}
  bool HandleFullscreenShortcut(StreamView&) override { return false; }
  void RefreshStreamWindowState(ui::StreamWindow&) override {}
  void RequestStreamRedraw(Session& session) override { session.view_refresh.store(true); }
  // Library threads post too (the remote cursor's bridge).
  void PostToUi(std::function<void()> task) override {
    std::lock_guard lock(posted_lock_);
    posted_.push_back(std::move(task));
  }
  int32_t Language() override { return 1; }
  std::vector<StreamView*> AllStreamViews() override { return ViewList(views_); }

  std::shared_ptr<VideoRenderer> CreateVideoRenderer() override { return nullptr; }
  NativeView NativeViewOf(ui::StreamWindow&) override { return 0; }
  bool SetRelativeMouseCapture(ui::StreamWindow&, bool) override { return false; }
  void DetachNativeStreamCursor(NativeView) override {}
  void PrepareWindowForClose(ui::StreamWindow&) override {}
  bool ApplicationActive() override { return true; }
  bool IsKeyWindow(NativeView) override { return true; }
  std::optional<ScreenPoint> PointerLocation() override { return std::nullopt; }
  std::optional<ScreenRect> WindowFrame(NativeView) override { return std::nullopt; }
  bool IsTopmostAt(NativeView, ScreenPoint) override { return false; }
  bool WarpPointer(NativeView, float, float, float) override { return false; }

 private:
  std::mutex posted_lock_;
  std::deque<std::function<void()>> posted_;
  ui::MemoryBackendFactory factory_;
  StreamViews views_;
};

}  // namespace


StreamView& LiveStreamViewHost::Open(std::shared_ptr<gui_detail::RemoteSession> session) {
  const std::string id = session->remote_id;
  auto [it, inserted] = views_.try_emplace(id, std::move(session), *this, factory_);
  StreamView& view = it->second;
  if (!inserted) return view;
  BindStreamCallbacks(view, *this);
  ui::ComponentBackend& b = view.window()->backend();
  b.SetProperty("", "video_active", ui::ToValue(true));
  b.SetProperty("", "video_content_rect", ui::ToValue(ui::StreamRect{0, 0, 800, 450}));
  b.SetProperty("", "video_area_width", ui::ToValue(800.0f));
  b.SetProperty("", "video_area_height", ui::ToValue(450.0f));
  view.window()->window().show();
  return view;
}

void LiveStreamViewHost::RunPosted() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(posted_lock_);
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

StreamView* LiveStreamViewHost::FindStreamView(const std::string& id) {
  auto it = views_.find(id);
  return it == views_.end() ? nullptr : &it->second;
}

struct LiveStreamViewScript::Impl {
  explicit Impl(GuiRuntime& runtime) : host(runtime) {}
  LiveStreamViewHost host;
  int step = 0;
};

LiveStreamViewScript::LiveStreamViewScript(GuiRuntime& runtime) : impl_(std::make_unique<Impl>(runtime)) {}
LiveStreamViewScript::~LiveStreamViewScript() = default;

bool LiveStreamViewScript::Step(const std::shared_ptr<gui_detail::RemoteSession>& session) {
  impl_->host.RunPosted();
  const std::shared_ptr<ui::StreamWindow> window = impl_->host.Open(session).window();
  switch (impl_->step++) {
    case 0:
      window->invoke_pointer_event(0, 3, 200, 337.5f);
      return false;
    case 1:
      window->invoke_pointer_event(1, 1, 200, 337.5f);
      return false;
    case 2:
      window->invoke_pointer_event(1, 2, 200, 337.5f);
      return false;
    case 3:
      window->invoke_key_event("a", true, true, false, false, false);
      return false;
    case 4:
      window->invoke_keyboard_focus_changed(false);
      return false;
    default:
      window->invoke_close_requested();
      impl_->host.Close(session->remote_id);
      return true;
  }
}

}  // namespace brennvale::app::testing
