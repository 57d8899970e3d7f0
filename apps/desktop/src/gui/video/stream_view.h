#pragma once

// One shown remote session: the record that ties the session to its stream
// window, the renderer that draws into it and the presenter, and the
// presentation pass over all stream views. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/ui/stream_window.h"
#include "gui/video/presentation_pacing.h"
#include "gui/video/video_presenter.h"
#include "runtime/remote_session.h"
#include "video_frames/video_renderer.h"

namespace brennvale {

struct StreamView {
  using Presenter = VideoPresenter<ui::StreamWindow>;

  // renderer: from the platform's factory; native_view finds the window's X
  // window; factory: the backend the window is made with.
  StreamView(std::shared_ptr<gui_detail::RemoteSession> session, std::shared_ptr<VideoRenderer> renderer,
             Presenter::NativeViewOf native_view, ui::BackendFactory& factory = ui::CurrentBackendFactory());
  ~StreamView();
  StreamView(const StreamView&) = delete;
  StreamView& operator=(const StreamView&) = delete;

  bool visible_and_restored() const;

  std::shared_ptr<gui_detail::RemoteSession> session;
  std::shared_ptr<VideoRenderer> renderer;
  Presenter presenter;
  // The remote display whose stream the presenter takes, once it followed one.
  std::optional<int32_t> followed_display;
  std::optional<int32_t> host_frame_rate;
  PresentationTracker tracker;
  // New frames shown (main thread); redraws of the same picture do not count.
  uint64_t presented_frames = 0;
  std::string target_label;
  uint32_t window_ordinal = 1;
  uint32_t window_size[2] = {1280, 720};
  std::shared_ptr<ui::StreamWindow> window;  // made last
};

// What the stream window's behaviour elsewhere gives its initialisation:
// the window's texts in the current language, and a redraw request that
// sets the session's new-frame flag and wakes the presentation pass (it
// may be called from the renderer's thread).
class StreamWindowBehaviour {
 public:
  virtual ~StreamWindowBehaviour() = default;
  virtual void ApplyStreamStrings(ui::StreamWindow& window) = 0;
  virtual void RequestStreamRedraw(gui_detail::RemoteSession& session) = 0;
};

// What a stream window shows as its name: a LAN endpoint as host:port (an
// IPv6 host in brackets); a nine-character ID in three groups of three.
std::string StreamTargetLabel(const std::string& remote_id, const std::string& lan_host, int lan_port);

// Binds a new view once: its name and ordinal among `others`, its texts,
// the presenter (whose attachment requests a redraw), the session's
// renderer slot and the window's size.
void InitializeStreamWindow(StreamView& view, const std::vector<StreamView*>& others, StreamWindowBehaviour& behaviour,
                            const std::string& lan_host = "", int lan_port = 0);

// Presents the session's latest frame into the stream window; false when
// nothing new was shown. The window's video_active follows whether its
// stream's picture shows.
bool PresentStreamFrame(StreamView& view, std::optional<double> lateness_ms);
// One presentation pass: every shown view whose session has a new frame or
// whose renderer asks for a redraw.
void PresentAllStreams(const std::vector<StreamView*>& views, std::optional<double> lateness_ms);

}  // namespace brennvale
