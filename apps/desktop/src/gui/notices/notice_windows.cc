#include "gui/notices/notice_windows.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "gui/main_window/main_window_panels.h"
#include "gui/stream/statistics_format.h"
#include "gui/ui/notification_windows.h"
#include "i18n/translation.h"
#include "logging/app_logger.h"

namespace brennvale {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The template with its first `marker` replaced.
std::string Fill(std::string text, std::string_view marker, const std::string& value) {
  if (const size_t at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), value);
  return text;
}

bool Differs(float a, float b) { return std::fabs(a - b) > 0.5f; }

// Sizes the window and moves it to the bottom-right corner of the bounds,
// `bottom` logical pixels above their lower edge; only what changed is
// written. Returns the size in device pixels.
template <typename W>
std::pair<int, int> Place(W& window, const NoticeBounds& bounds, float width, float height, float bottom, bool moves,
                          bool force) {
  const ui::WindowHandle handle = window.window();
  const float scale = std::max(handle.scale_factor(), 0.01f);
  const ui::WindowGeometry physical = handle.physical_geometry();
  if (force || Differs(physical.width / scale, width) || Differs(physical.height / scale, height))
    handle.set_size(width, height);
  if (moves) {
    const float x = float(bounds.x) + std::max(float(bounds.width) - width - 16.f, 0.f);
    const float y = float(bounds.y) + std::max(float(bounds.height) - bottom - height, 0.f);
    if (force || Differs(physical.x / scale, x) || Differs(physical.y / scale, y)) handle.set_position(x, y);
  }
  return {int(std::lround(width * scale)), int(std::lround(height * scale))};
}

}  // namespace

NoticeWindows::NoticeWindows(NoticeState ui, NoticeEnvironment& env, ui::BackendFactory* factory,
                             Clock clock)
    : ui_(ui), env_(env), factory_(factory), clock_(clock ? std::move(clock) : Clock(SteadyClock::now)) {}

NoticeWindows::~NoticeWindows() = default;

std::string NoticeWindows::Text(const char* source) const { return LookupTranslation(source, env_.Language()); }

void NoticeWindows::HideClipboardWindow() {
  ClipboardNoticeWindow& c = ui_.clipboard_window;
  if (c.window && c.window->window().is_visible()) c.window->hide();
  c.shown = false;
  c.notice_id = 0;
  c.display = 0;
}

void NoticeWindows::DropDestroyedWindows() {
  ClipboardNoticeWindow& c = ui_.clipboard_window;
  if (c.window && env_.TakeWindowDestroyed(NoticeKind::kClipboard)) {
    BV_LOG_INFO("Clipboard notice window closed: its X window was destroyed");
    c.window.reset();
    c.shown = false;
    if (const uint64_t id = std::exchange(c.notice_id, 0); id != 0) ClipboardAction(id);
  }
  TransferNoticeWindow& t = ui_.transfer_window;
  if (t.window && env_.TakeWindowDestroyed(NoticeKind::kTransfer)) {
    BV_LOG_INFO("File transfer notice window closed: its X window was destroyed");
    t.window.reset();
    DismissTransfers();
  }
}

void NoticeWindows::SyncClipboardNotification() {
  ClipboardNoticeWindow& c = ui_.clipboard_window;
  // The toolkit answers a close request by hiding the window: the request
  // acts as the button does, and the window stays while its notice does.
  if (c.window && c.shown && !c.window->window().is_visible()) {
    c.shown = false;
    if (c.notice_id != 0) ClipboardAction(c.notice_id);
  }
  const std::optional<clipboard::ClipboardNotice> notice = env_.TakeClipboardNotice();
  if (!notice) {
    HideClipboardWindow();
    return;
  }
  const SteadyClock::time_point now = clock_();
  const bool receiving = notice->state == 0, completed = notice->state == 1, failed = notice->state == 2;
  if (!receiving && now - notice->updated > (failed ? kFailedClipboardShown : kFinishedClipboardShown)) {
    env_.AcknowledgeClipboardNotice(notice->id);
    HideClipboardWindow();
    return;
  }
  if (notice->id != c.notice_id) {
    HideClipboardWindow();
    // A receive that ends at once shows only its outcome.
    if (receiving && now - notice->created < kReceiveGrace) return;
    // One window serves every notice: its hints are on it before it is
    // mapped again, which a window made anew cannot have.
    if (!c.window) {
      c.window = factory_ ? ui::ClipboardNotificationWindow::create(*factory_) : ui::ClipboardNotificationWindow::create();
      if (!c.window) return;
    }
    c.notice_id = notice->id;
    c.window->on_action_clicked([this, id = notice->id] { ClipboardAction(id); });
    if (env_.HasVideoDriver()) c.display = env_.DisplayUnderPointer();
  }
  ui::ClipboardNotificationWindow& window = *c.window;
  window.set_warning(notice->reason != 0 || notice->text_detail.has_value());
  if (const auto& text = notice->text_detail) {
    window.set_title_text(Text("剪贴板文本未同步"));
    window.set_detail_text(text->limit == 0       ? Text("发送失败，请重新复制。")
                           : text->peer_id.empty() ? Text("文本超过 4 MiB 的同步上限。")
                                                   : Text("对端单次最多接收 128 KiB 文本。"));
    std::string progress = Fill(Text("{0} 字节"), "{0}", std::to_string(text->bytes));
    if (!text->peer_id.empty()) {
      if (const std::string alias = env_.DeviceAlias(text->peer_id); !alias.empty()) progress += " · " + alias;
    }
    window.set_progress_text(progress);
  } else {
    window.set_title_text(notice->reason != 0 ? Text("文件粘贴暂不可用")
                          : receiving         ? Text("正在接收剪贴板文件")
                          : completed         ? Text("剪贴板文件接收完成")
                          : failed            ? Text("剪贴板文件接收失败")
                                              : Text("已取消文件接收"));
    if (notice->reason != 0) {
      window.set_detail_text(notice->reason == 1 || notice->reason == 2 ? Text("请检查 FUSE 安装和挂载权限。")
                                                                        : Text("剪贴板文件接收失败"));
      window.set_progress_text(Text("可使用文件传输窗口发送文件。"));
    } else {
      window.set_detail_text(notice->file_name);
      std::string counts = Fill(Text("{0} / {1} 个文件"), "{0}", std::to_string(notice->files_done));
      counts = Fill(std::move(counts), "{1}", std::to_string(notice->file_count));
      window.set_progress_text(counts + " · " + FormatByteSize(notice->bytes_done) + " / " +
                               FormatByteSize(notice->total_bytes));
    }
  }
  double progress = 0;
  if (completed) {
    progress = 1;
  } else if (notice->total_bytes != 0) {
    progress = double(notice->bytes_done) / double(notice->total_bytes);
  } else if (notice->file_count != 0) {
    progress = double(notice->files_done) / double(notice->file_count);
  }
  window.set_progress(float(std::min(progress, 1.0)));
  window.set_receiving(receiving);
  window.set_completed(completed);
  window.set_failed(failed);
  window.set_action_text(receiving ? LocalizeText("cancel", env_.Language()) : Text("关闭"));
  PlaceClipboardWindow(window);
}

void NoticeWindows::PlaceClipboardWindow(ui::ClipboardNotificationWindow& window) {
  ClipboardNoticeWindow& c = ui_.clipboard_window;
  std::optional<NoticeBounds> bounds = env_.UsableBounds(c.display);
  if (!bounds) {
    c.display = env_.PrimaryDisplay();
    bounds = env_.UsableBounds(c.display);
    if (!bounds) return;
  }
  const float width = float(std::min(std::max(bounds->width - 32, 1), 344));
  const auto [w, h] = Place(window, *bounds, width, 112.f, 16.f, env_.HasVideoDriver(), false);
  if (!window.window().is_visible()) {
    if (!c.shown)
      BV_LOG_INFO("Clipboard notice {}: {} | {} | {}", c.notice_id, std::string(window.get_title_text()),
                  std::string(window.get_detail_text()), std::string(window.get_progress_text()));
    env_.ShowWithoutActivation(NoticeKind::kClipboard, window.backend(), w, h);
    c.shown = true;
  }
}

void NoticeWindows::ClipboardAction(uint64_t notice_id) {
  const std::optional<clipboard::ClipboardNotice> notice = env_.TakeClipboardNotice();
  if (!notice || notice->id != notice_id) return;
  if (notice->state == 0) {
    env_.CancelClipboardReceive(notice_id);
  } else {
    env_.AcknowledgeClipboardNotice(notice_id);
  }
}

void NoticeWindows::RefreshTransfers() { ui_.transfer_window.next_sync = {}; }

void NoticeWindows::SyncFileTransferNotifications() {
  TransferNoticeWindow& t = ui_.transfer_window;
  auto& notices = ui_.transfers;
  if (t.window && t.shown && !t.window->window().is_visible()) DismissTransfers();
  const SteadyClock::time_point now = clock_();
  if (now < t.next_sync) return;
  t.next_sync = now + kTransferSyncInterval;

  std::set<uint32_t> live;
  for (TransferStatus& status : env_.ListTransfers()) {
    if (status.task_id != 0 || !status.notify) continue;
    live.insert(status.transfer_id);
    notices[status.transfer_id].status = std::move(status);
  }
  for (const uint32_t id : env_.PendingHubTransfers()) live.insert(id);
  t.shown_ids.clear();
  t.open_files_peer.clear();
  std::erase_if(notices, [&](const auto& entry) {
    const TransferNotice& n = entry.second;
    return live.count(entry.first) == 0 && (n.status.is_task || n.dismissed || n.seen_in_browser);
  });

  uint64_t failed = 0, cancelled = 0, active = 0, bytes_total = 0, bytes_done = 0, rate = 0, files_done = 0,
           files_total = 0;
  for (auto& [id, notice] : notices) {
    TransferStatus& s = notice.status;
    // Gone from the list without an outcome: it did not arrive.
    if (live.count(id) == 0 && !TransferStatus::IsFinal(s.state)) s.state = TransferStatus::kFailed;
    bool browser_visible = false;
    if (const std::optional<bool> shown = env_.FileBrowserShown(s.peer_id)) browser_visible = *shown;
    if (browser_visible && env_.FileBrowserShowsOutcome(s.peer_id, id, s.state)) notice.seen_in_browser = true;
    if (notice.dismissed || browser_visible || notice.seen_in_browser) continue;
    if (s.state == TransferStatus::kCompleted) {
      if (!notice.completed_seen_at) notice.completed_seen_at = now;
      if (now - *notice.completed_seen_at >= kCompletedTransferShown) {
        notice.dismissed = true;
        continue;
      }
    }
    t.shown_ids.push_back(id);
    const uint64_t failed_here = s.state == TransferStatus::kFailed ? 1 : 0;
    failed += s.is_task ? std::max(failed_here, s.files_failed) : failed_here;
    cancelled += s.is_task ? s.files_cancelled : (s.state == TransferStatus::kCancelled ? 1 : 0);
    if (!TransferStatus::IsFinal(s.state)) ++active;
    bytes_total += s.bytes_total;
    bytes_done += s.bytes_done;
    rate += s.rate_bps;
    files_done += s.is_task ? s.files_done : (s.state == TransferStatus::kCompleted ? 1 : 0);
    files_total += s.is_task ? s.files_total : 1;
    if (t.open_files_peer.empty() && env_.SupportsFileBrowser(s.peer_id) && env_.CanTransferWith(s.peer_id))
      t.open_files_peer = s.peer_id;
  }

  if (t.shown_ids.empty()) {
    if (t.window && t.window->window().is_visible()) t.window->hide();
    t.shown = false;
    t.display = 0;
    return;
  }
  const TransferStatus& first = notices.at(t.shown_ids.front()).status;
  if (t.display == 0) t.display = env_.TransferDisplay(first.peer_id);
  std::optional<NoticeBounds> bounds = env_.UsableBounds(t.display);
  if (!bounds) {
    t.display = env_.PrimaryDisplay();
    bounds = env_.UsableBounds(t.display);
    if (!bounds) return;
  }
  const ClipboardNoticeWindow& c = ui_.clipboard_window;
  const int32_t lift =
      c.window && c.window->window().is_visible() && c.display == t.display ? kStackLift : 0;
  bool created = false;
  if (!t.window) {
    t.window = factory_ ? ui::FileTransferNotificationWindow::create(*factory_)
                        : ui::FileTransferNotificationWindow::create();
    if (!t.window) return;
    created = true;
    t.window->on_dismiss([this] { DismissTransfers(); });
    t.window->on_open_file_browser([this] { OpenTransferFiles(); });
    t.window->on_cancel_transfer([this] { CancelTransfer(); });
  }
  ui::FileTransferNotificationWindow& window = *t.window;
  const int32_t language = env_.Language();
  const bool all_done = active == 0 && failed == 0 && cancelled == 0;
  ui::FileTransferEntry summary;
  std::string caption = first.name;
  if (t.shown_ids.size() > 1) caption += " +" + std::to_string(t.shown_ids.size() - 1);
  summary.name_text = caption;
  std::string detail;
  if (t.shown_ids.size() == 1 && first.state == TransferStatus::kQueued) {
    detail = LocalizeText("queued", language);
  } else {
    detail = Fill(Fill(Text("{0} / {1} 个文件"), "{0}", std::to_string(files_done)), "{1}", std::to_string(files_total));
  }
  if (failed != 0) detail += " · " + std::to_string(failed) + " " + LocalizeText("failed", language);
  if (cancelled != 0) detail += " · " + std::to_string(cancelled) + " " + LocalizeText("cancelled", language);
  summary.status_text = detail;
  summary.progress = all_done        ? 1.f
                     : bytes_total != 0 ? float(std::min(double(bytes_done) / double(bytes_total), 1.0))
                                        : 0.f;
  summary.rate_text = rate != 0 ? FormatBitrate(uint32_t(std::min<uint64_t>(rate, 4294967295ull))) : "";
  summary.size_text = FormatByteSize(bytes_done) + " / " + FormatByteSize(bytes_total);
  window.set_transfer_items(summary);

  std::string peer = t.shown_ids.size() == 1 ? first.peer_id : t.open_files_peer;
  if (!peer.empty()) {
    if (std::string alias = env_.DeviceAlias(peer); !alias.empty()) peer = std::move(alias);
  }
  window.set_device_name(peer);
  window.set_title_text(LocalizeText("file_transfer_progress", language));
  window.set_in_progress(active != 0);
  window.set_completed(all_done);
  window.set_failed(failed != 0);
  window.set_cancelled(cancelled != 0 && active == 0);
  window.set_can_open_file_browser(!t.open_files_peer.empty());
  window.set_can_cancel(t.shown_ids.size() == 1 && !first.is_task && !first.browser_operation &&
                        (first.state == TransferStatus::kQueued || first.state == TransferStatus::kSending));
  window.set_action_text(LocalizeText("cancel", language));

  const float width = float(std::min(std::max(bounds->width - 32, 1), 360));
  const float height = float(std::min(std::max(bounds->height - lift - 32, 1), 132));
  const auto [w, h] = Place(window, *bounds, width, height, float(lift + 16), env_.HasVideoDriver(), created);
  if (!window.window().is_visible()) {
    BV_LOG_INFO("File transfer notice: {} | {}", caption, detail);
    env_.ShowWithoutActivation(NoticeKind::kTransfer, window.backend(), w, h);
    t.shown = true;
  }
}

void NoticeWindows::DismissTransfers() {
  TransferNoticeWindow& t = ui_.transfer_window;
  for (const uint32_t id : t.shown_ids) {
    if (auto it = ui_.transfers.find(id); it != ui_.transfers.end()) it->second.dismissed = true;
  }
  if (t.window && t.window->window().is_visible()) t.window->hide();
  t.shown = false;
}

void NoticeWindows::OpenTransferFiles() {
  const std::string peer = ui_.transfer_window.open_files_peer;
  if (!peer.empty()) env_.OpenFileManager(peer);
}

void NoticeWindows::CancelTransfer() {
  const TransferNoticeWindow& t = ui_.transfer_window;
  if (t.shown_ids.size() != 1) return;
  auto it = ui_.transfers.find(t.shown_ids.front());
  if (it == ui_.transfers.end()) return;
  TransferStatus& s = it->second.status;
  if (s.is_task || s.browser_operation || (s.state != TransferStatus::kQueued && s.state != TransferStatus::kSending))
    return;
  // A hub send that has not started is unknown to the manager: it ends here.
  if (env_.FinishQueuedHubTransfer(s.transfer_id)) {
    s.state = TransferStatus::kCancelled;
    s.rate_bps = 0;
    return;
  }
  if (!env_.CancelTransfer(s.transfer_id)) return;
  s.state = TransferStatus::kCancelRequested;
  s.rate_bps = 0;
}

void NoticeWindows::Release(NoticeState ui) {
  if (ui.transfer_window.window) {
    ui.transfer_window.window->hide();
    ui.transfer_window.window.reset();
  }
  ui.transfers.clear();
  if (ui.clipboard_window.window) {
    ui.clipboard_window.window->hide();
    ui.clipboard_window.window.reset();
  }
}

}  // namespace brennvale
