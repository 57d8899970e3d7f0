#include "gui/stream/view/stream_file_drop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "file_browser/file_browser.h"
#include "gui/stream/view/stream_view_input.h"
#include "i18n/translation.h"
#include "logging/app_logger.h"

namespace brennvale::app {

const char kDropRefusedText[] = "无法发送到此位置，请在文件管理器中选择目标目录。";

DroppedPaths CheckDroppedPaths(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxCopyPaths) return DroppedPaths::kTooMany;
  for (const std::string& path : paths) {
    struct stat own {};
    if (path.empty() || lstat(path.c_str(), &own) != 0 || !(S_ISREG(own.st_mode) || S_ISDIR(own.st_mode)))
      return DroppedPaths::kNotFileOrFolder;
  }
  return DroppedPaths::kAccepted;
}

void PostDropFailureToast(StreamViewHost& host, std::weak_ptr<ui::StreamWindow> window,
                          std::shared_ptr<const std::string> text) {
  host.PostToUi([window = std::move(window), text = std::move(text)] {
    if (const std::shared_ptr<ui::StreamWindow> w = window.lock()) w->invoke_show_toast(*text);
  });
}

void OnStreamFileDropped(StreamView& view, StreamViewHost& host, const std::string& path, double x, double y) {
  const std::shared_ptr<ui::StreamWindow> w = view.window();
  if (!w) return;
  const std::shared_ptr<gui_detail::RemoteSession>& session = view.core.session;
  gui_detail::RemoteSession& s = *session;
  if (w->get_dialog_open() || w->get_window_transitioning() || !s.window_wanted.load() || s.view_only.load() ||
      s.closing.load() || !s.connected.load()) {
    return;
  }
  const ui::WindowGeometry size = w->window().size();
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= size.width || y >= size.height) return;
  y -= w->get_video_top_offset();
  if (w->invoke_is_over_controls(float(x), float(y))) return;
  // Outside the picture (its letterbox bars) nothing is under the point.
  const std::optional<NormalizedPoint> at = NormalizeInRect(w->get_video_content_rect(), x, y);
  if (!at || w->get_remote_frame_width() <= 0 || w->get_remote_frame_height() <= 0) return;
  auto toast = std::make_shared<const std::string>(LookupTranslation(kDropRefusedText, host.Language()));

  int32_t px = 0, py = 0;
  {
    std::lock_guard lock(s.host_info_lock);
    const int32_t index = s.selected_display.load();
    if (index < 0 || size_t(index) >= s.remote_displays.size()) {
      w->invoke_show_toast(*toast);
      return;
    }
    const gui_detail::RemoteDisplay& display = s.remote_displays[size_t(index)];
    if (display.width < 1 || display.height < 1) return;
    px = display.left + std::min(display.width - 1, int32_t(at->x * float(display.width)));
    py = display.top + std::min(display.height - 1, int32_t(at->y * float(display.height)));
  }

  std::shared_ptr<DropBatch> batch = view.drop_batch.lock();
  if (!batch || batch->x != px || batch->y != py) {
    batch = std::make_shared<DropBatch>();
    batch->x = px;
    batch->y = py;
    view.drop_batch = batch;
    std::weak_ptr<ui::StreamWindow> weak = w;
    host.PostToUi([&host, weak, session, batch, toast] { SubmitDropBatch(host, weak, session, batch, toast); });
  }
  batch->paths.push_back(path);
}

void SubmitDropBatch(StreamViewHost& host, const std::weak_ptr<ui::StreamWindow>& window,
                     const std::shared_ptr<gui_detail::RemoteSession>& session,
                     const std::shared_ptr<DropBatch>& batch, const std::shared_ptr<const std::string>& toast) {
  if (session->closing.load() || session->view_only.load() || !session->window_wanted.load()) return;
  if (!window.lock()) return;
  // A session replaced meanwhile gets nothing of the old one's drop.
  if (host.FindRemoteSession(session->remote_id) != session) return;
  std::vector<std::string> paths = std::exchange(batch->paths, {});
  const DroppedPaths check = CheckDroppedPaths(paths);
  if (check != DroppedPaths::kAccepted) {
    BV_LOG_INFO("{} dropped files for {} refused: {}", paths.size(), session->remote_id,
                check == DroppedPaths::kTooMany ? "too many" : "not a regular file or folder");
    PostDropFailureToast(host, window, toast);
    return;
  }
  // A late failure finds the host only while the window lives: the views go
  // before their host does.
  std::function<void()> failure = [&host, window, toast] {
    if (!window.expired()) PostDropFailureToast(host, window, toast);
  };
  BV_LOG_INFO("{} dropped files go to {} at {},{}", paths.size(), session->remote_id, batch->x, batch->y);
  if (!host.SendFilesToPoint(session->remote_id, std::move(paths), batch->x, batch->y, std::move(failure)))
    PostDropFailureToast(host, window, toast);
}

void TakeStreamFileDrops(StreamView& view, StreamViewHost& host) {
  if (!view.window() || !view.window_shown) return;
  for (const FileDrop& drop : view.platform.TakeFileDrops(*view.window())) {
    for (const std::string& path : drop.paths) OnStreamFileDropped(view, host, path, drop.x, drop.y);
  }
}

bool StreamViewHost::SendFilesToPoint(const std::string& remote_id, std::vector<std::string>, int32_t, int32_t,
                                      std::function<void()>) {
  static std::once_flag logged;
  std::call_once(logged, [&] { BV_LOG_WARN("No file transfer here: files dropped for {} are not sent", remote_id); });
  return false;
}

}  // namespace brennvale::app
