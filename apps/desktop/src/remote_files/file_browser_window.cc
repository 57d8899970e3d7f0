#include "remote_files/file_browser_window.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "i18n/language.h"
#include "i18n/translation.h"
#include "logging/app_logger.h"

namespace brennvale {
namespace {

using json = nlohmann::json;
using file_transfer::TransferRecord;
using file_transfer::TransferState;

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr std::string_view kPayloadPrefix = "drag-";

// Pushes a freshly built list into a shared row model: only rows that
// differ are written, so an unchanged list tells the window nothing.
template <typename T>
void UpdateRows(ui::VectorModel<T>& model, const std::vector<T>& rows) {
  const size_t common = std::min(model.RowCount(), rows.size());
  for (size_t i = 0; i < common; ++i) {
    if (!(*model.row_data(i) == rows[i])) model.set_row_data(i, rows[i]);
  }
  while (model.RowCount() > rows.size()) model.erase(model.RowCount() - 1);
  for (size_t i = model.RowCount(); i < rows.size(); ++i) model.push_back(rows[i]);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

bool ContainsCaseless(const std::string& haystack, const std::string& needle) {
  return LowerAscii(haystack).find(LowerAscii(needle)) != std::string::npos;
}

// Byte order of texts that end at their first NUL.
int CompareBytes(const std::string& a, const std::string& b) {
  const int r = std::string_view(a.c_str()).compare(std::string_view(b.c_str()));
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

template <typename T>
int CompareValues(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// A message value of the expected type, else the default.
bool BoolOr(const json& message, const char* key, bool fallback) {
  if (!message.is_object()) return fallback;
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string StringOr(const json& message, const char* key, const std::string& fallback) {
  if (!message.is_object()) return fallback;
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : fallback;
}

uint64_t CountOr(const json& message, const char* key) {
  if (!message.is_object()) return 0;
  auto it = message.find(key);
  if (it == message.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
}

bool IsFinalState(TransferState state) {
  return state == TransferState::Completed || state == TransferState::Failed || state == TransferState::Cancelled;
}

std::string PanePrefix(uint8_t pane) { return pane == FileBrowserWindow::kLocal ? "local_" : "remote_"; }

}  // namespace

FileBrowserWindow::FileBrowserWindow(FileBrowserSource& source, std::string peer_id, bool is_controller,
                                     int32_t language)
    : FileBrowserWindow(source, std::move(peer_id), is_controller, language, Options{}) {}

FileBrowserWindow::FileBrowserWindow(FileBrowserSource& source, std::string peer_id, bool is_controller,
                                     int32_t language, Options options)
    : source_(source),
      peer_id_(std::move(peer_id)),
      browser_generation_(source_.GenerationOf(peer_id_)),
      chinese_([&] {
        const int32_t resolved = ResolveLanguage(language);
        return resolved == kLanguageSimplifiedChinese || resolved == kLanguageTraditionalChinese;
      }()),
      options_(std::move(options)),
      window_title_(std::string(chinese_ ? "文件传输" : "File transfer") + " \u2014 " +
                    (options_.title_name.empty() ? peer_id_ : options_.title_name)) {
  window_ = ui::FileBrowserWindow::create(options_.factory ? *options_.factory : ui::CurrentBackendFactory());
  if (!window_) throw std::runtime_error("the file browser window could not be created");
  source_.TakeEvents(peer_id_);  // answers meant for an earlier window
  // The icon font comes with the markup, which imports it.
  window_->window().set_size(900, 620);
  window_->set_use_chinese(chinese_);
  window_->set_window_title(window_title_);
  window_->set_session_active(true);
  SyncButtons(language);
  DeviceLabel("");
  const char* controller = chinese_ ? "控制端" : "Controller";
  const char* host = chinese_ ? "被控端" : "Host";
  window_->set_local_title(is_controller ? controller : host);
  window_->set_remote_title(is_controller ? host : controller);
  window_->set_local_entries(panes_[kLocal].entry_model);
  window_->set_local_tree(panes_[kLocal].tree_model);
  window_->set_remote_entries(panes_[kRemote].entry_model);
  window_->set_remote_tree(panes_[kRemote].tree_model);
  window_->set_tasks(task_model_);
  InstallCallbacks();
  RequestListing(kLocal, "", false);
  RequestListing(kRemote, "", false);
}

int64_t FileBrowserWindow::Now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FileBrowserWindow::InstallCallbacks() {
  using ui::SharedString;
  auto side = [](bool remote) -> uint8_t { return remote ? kRemote : kLocal; };
  const ui::FileBrowserWindow& w = *window_;
  w.on_open_path([this, side](bool remote, const SharedString& path) { RequestListing(side(remote), path, false); });
  w.on_refresh([this, side](bool remote) { RequestListing(side(remote), panes_[side(remote)].path, false); });
  w.on_go_up([this, side](bool remote) { RequestListing(side(remote), panes_[side(remote)].parent_path, false); });
  w.on_filter_changed([this, side](bool remote, const SharedString& text) {
    Pane& pane = panes_[side(remote)];
    pane.filter = text;
    pane.selection.clear();
    RefreshPaneRows(side(remote));
  });
  w.on_sort_by([this, side](bool remote, int column) { OnSortBy(side(remote), column); });
  w.on_toggle_hidden([this, side](bool remote) {
    Pane& pane = panes_[side(remote)];
    pane.show_hidden = !pane.show_hidden;
    pane.selection.clear();
    RefreshPaneRows(side(remote));
    RebuildFolderTree(side(remote));
  });
  w.on_toggle_entry([this, side](bool remote, int row) { OnToggleEntry(side(remote), row); });
  w.on_toggle_all([this, side](bool remote) { OnToggleAll(side(remote)); });
  w.on_clear_selection([this] {
    if (window_->get_drag_active()) return;
    for (uint8_t pane : {kLocal, kRemote}) {
      panes_[pane].selection.clear();
      RefreshPaneRows(pane);
    }
  });
  w.on_activate_entry([this, side](bool remote, int row) {
    const Pane& pane = panes_[side(remote)];
    if (row < 0) return;
    const ui::BrowserEntry* entry = pane.entry_model->row_data(static_cast<size_t>(row));
    if (entry && entry->is_dir) OpenDirectory(side(remote), entry->path);
  });
  w.on_open_entry([this, side](bool remote, const SharedString& path) { OpenDirectory(side(remote), path); });
  w.on_choose_directory([this, side](bool remote, int row) {
    if (row < 0) return;
    const ui::BrowserTreeEntry* node = panes_[side(remote)].tree_model->row_data(static_cast<size_t>(row));
    if (node) RequestListing(side(remote), node->path, false);
  });
  w.on_toggle_directory([this, side](bool remote, int row) { OnToggleDirectory(side(remote), row); });
  w.on_make_drag_payload([this, side](bool remote, const SharedString& path, int) {
    return MakeDragData(side(remote), path);
  });
  w.on_drag_changed([this](const SharedString& token, bool active) { OnDragChanged(token, active); });
  w.on_can_drop([this, side](bool remote, const SharedString& token) {
    return ResolveDragPayload(side(remote), token) != nullptr;
  });
  w.on_drop([this, side](bool remote, const SharedString& token) { return OnDrop(side(remote), token); });
  w.on_cancel_drag([this] { EndDrag(); });
  w.on_send_selection([this, side](bool from_remote) { SendSelection(side(from_remote)); });
  w.on_toggle_task_expanded([this](int id) {
    const auto task = static_cast<uint32_t>(id);
    if (!expanded_tasks_.erase(task)) expanded_tasks_.insert(task);
    next_poll_at_ = 0;
  });
  w.on_cancel_task([this](int id) { source_.CancelBrowserTask(peer_id_, static_cast<uint32_t>(id)); });
  w.on_clear_completed([this] { OnClearCompleted(); });
}

// ---- Lifecycle ----

void FileBrowserWindow::Close() {
  closed_ = true;
  show_pending_ = false;
  window_->set_session_active(false);
  EndDrag();
  pending_listings_.clear();
  window_->hide();
}

bool FileBrowserWindow::IsActive() {
  return !closed_ && source_.CanTransferWith(peer_id_) && source_.GenerationOf(peer_id_) == browser_generation_;
}

bool FileBrowserWindow::HandleReply() {
  if (!IsActive()) {
    if (!closed_) Close();
    return false;
  }
  if (options_.close_requested && options_.close_requested()) {
    if (options_.window_destroyed && options_.window_destroyed()) {
      // The toolkit's window cannot be shown again: the next opening makes a new one.
      BV_LOG_INFO("File browser window of {} closed: its X window was destroyed", peer_id_);
      closed_ = true;
      show_pending_ = false;
      EndDrag();
      pending_listings_.clear();
      return false;
    }
    BV_LOG_INFO("File browser window of {} closed by the window system", peer_id_);
    HandleCloseRequest();
  }
  ShowIfPending();
  const int64_t now = Now();
  if (now < next_poll_at_) return true;
  next_poll_at_ = now + kPollIntervalNs;
  for (const auto& [id, message] : source_.TakeEvents(peer_id_)) ApplyEvent(id, message, now);
  RefreshTasks(now);
  if (!window_->get_drag_active() && refresh_at_ != 0 && refresh_at_ <= now) {
    refresh_at_ = 0;
    for (uint8_t pane : {kLocal, kRemote}) {
      const Pane& p = panes_[pane];
      if (p.loaded && !p.loading && p.selection.empty() && PathInput(pane) == p.path) {
        RequestListing(pane, p.path, false, true);
      }
    }
  }
  if (CanTransfer() != window_->get_can_transfer()) SyncTransferControls();
  return true;
}

void FileBrowserWindow::ShowIfPending() {
  if (!show_pending_) return;
  const ui::WindowHandle handle = window_->window();
  if (options_.screen_areas && !handle.is_fullscreen() && !handle.is_maximized()) {
    const std::vector<ui::WindowGeometry> screens = options_.screen_areas();
    // Without a known screen the window still shows, where the window
    // system puts it.
    if (screens.empty()) {
      show_pending_ = false;
      window_->show();
      return;
    }
    // The screen under the window's centre, else the main one.
    const ui::WindowGeometry at = handle.physical_geometry();
    const float cx = at.x + at.width / 2, cy = at.y + at.height / 2;
    const ui::WindowGeometry* screen = &screens.front();
    for (const ui::WindowGeometry& s : screens) {
      if (cx >= s.x && cx < s.x + s.width && cy >= s.y && cy < s.y + s.height) {
        screen = &s;
        break;
      }
    }
    // A window larger than the screen keeps its title bar on it.
    const float scale = std::max(handle.scale_factor(), 1.f);
    const ui::WindowGeometry size = handle.size();
    handle.set_physical_position(screen->x + std::max((screen->width - size.width * scale) / 2, 0.f),
                                 screen->y + std::max((screen->height - size.height * scale) / 2, 0.f));
  }
  show_pending_ = false;
  window_->show();
}

void FileBrowserWindow::Present(bool expand_tasks) {
  if (expand_tasks) window_->set_tasks_expanded(true);
  if (!HandleReply()) return;
  if (!window_->window().is_visible()) {
    show_pending_ = true;
    ShowIfPending();
  } else {
    window_->window().set_minimized(false);
  }
  const Pane& remote = panes_[kRemote];
  if (!remote.loading && !remote.error_text.empty()) RequestListing(kRemote, remote.path, false);
}

bool FileBrowserWindow::HandleCloseRequest() {
  show_pending_ = false;
  EndDrag();
  window_->hide();
  return true;
}

void FileBrowserWindow::SyncButtons(int32_t language) {
  const int32_t resolved = ResolveLanguage(language);
  auto label = [resolved](const char* key, const char* english) {
    const std::string& text = LookupTranslation(key, resolved);
    return text.empty() ? std::string(resolved == kLanguageSimplifiedChinese ? key : english) : text;
  };
  window_->set_send_to_local_text(label("发送到本机", "Send to local"));
  window_->set_send_to_remote_text(label("发送到远端", "Send to remote"));
  window_->set_clear_completed_text(label("清除已完成", "Clear completed"));
  window_->set_open_folder_text(label("打开目录", "Open folder"));
}

void FileBrowserWindow::DeviceLabel(const std::string& name) {
  const std::string text = !name.empty() ? name : chinese_ ? "远端设备" : "Remote device";
  if (window_->get_device_name() != text) window_->set_device_name(text);
}

void FileBrowserWindow::SetStatus(const std::string& text, bool is_error) {
  window_->set_status_message(text);
  window_->set_status_is_error(is_error);
}

bool FileBrowserWindow::IsOutcomeShown(uint32_t task_id, TransferState state) const {
  const ui::WindowHandle handle = window_->window();
  if (!handle.is_visible() || handle.is_minimized() || !IsFinalState(state)) return false;
  auto it = task_records_.find(task_id);
  if (it == task_records_.end() || it->second.state != state) return false;
  return window_->get_tasks_expanded() || dismissed_tasks_.count(task_id) > 0;
}

// ---- Listings ----

void FileBrowserWindow::RequestListing(uint8_t pane, const std::string& path, bool tree_only, bool quiet) {
  if (window_->get_drag_active()) EndDrag();
  if (pane == kRemote && !source_.CanTransferWith(peer_id_)) {
    SetStatus(ErrorText("disconnected"), true);
    return;
  }
  for (auto it = pending_listings_.begin(); it != pending_listings_.end();) {
    const PendingListing& p = it->second;
    if (p.pane == pane && p.tree_only == tree_only && (!tree_only || p.path == path)) {
      source_.CloseListing(peer_id_, it->first);
      it = pending_listings_.erase(it);
    } else {
      ++it;
    }
  }
  const uint32_t id = source_.List(peer_id_, path, pane == kLocal);
  pending_listings_[id] = PendingListing{pane, tree_only, path, quiet};
  if (tree_only) return;
  Pane& p = panes_[pane];
  p.request_id = id;
  // A person may be picking a row or typing a filter there.
  if (quiet) return;
  p.loading = true;
  p.error_text.clear();
  p.progress_text.clear();
  p.selection.clear();
  RefreshPaneRows(pane);
}

void FileBrowserWindow::OpenDirectory(uint8_t pane, const std::string& path) {
  const Pane& p = panes_[pane];
  if (!IsActive() || !p.loaded || p.loading || !p.error_text.empty() || window_->get_drag_active()) return;
  const bool listed = std::any_of(p.entries.begin(), p.entries.end(), [&](const EntryRecord& r) {
    return r.entry.is_dir && r.entry.path == path;
  });
  if (listed) RequestListing(pane, path, false);
}

void FileBrowserWindow::ApplyEvent(uint32_t id, const json& message, int64_t now) {
  if (id == 0) {
    if (!BoolOr(message, "ok", false)) {
      SetStatus(ErrorText(StringOr(message, "error", "unknown")), true);
      return;
    }
    if (!window_->get_status_is_error()) {
      const bool cancelling = StringOr(message, "message", "") == "cancelling";
      SetStatus(cancelling ? (chinese_ ? "正在取消传输…" : "Cancelling transfer…")
                           : (chinese_ ? "已加入传输队列" : "Added to transfer queue"),
                false);
    }
    refresh_at_ = now + kSecondNs;
    return;
  }
  auto it = pending_listings_.find(id);
  if (it == pending_listings_.end()) return;
  const PendingListing record = it->second;
  Pane& pane = panes_[record.pane];
  if (!record.tree_only && id != pane.request_id) return;
  if (BoolOr(message, "loading", false)) {
    if (record.tree_only || record.quiet) return;
    const std::string loaded = std::to_string(CountOr(message, "loaded"));
    const uint64_t total = CountOr(message, "total");
    pane.progress_text = chinese_ ? "正在加载 " + loaded + " / " + std::to_string(total) + " 项…"
                                  : "Loading " + loaded + " / " + CountedNoun(total, "item", "items") + "…";
    window_->backend().SetProperty("", PanePrefix(record.pane) + "status_text", ui::ToValue(pane.progress_text));
    return;
  }
  pending_listings_.erase(it);
  if (!record.tree_only) pane.loading = false;
  if (!BoolOr(message, "ok", false)) {
    pane.error_text = ErrorText(StringOr(message, "error", "unknown"));
    if (record.tree_only) pane.expanded.erase(record.path);
  } else {
    try {
      ReadListing(record.pane, record.tree_only, record.path, message);
      // What was picked meanwhile stays picked while it is still there.
      if (record.quiet) {
        std::erase_if(pane.selection, [&](const std::string& path) {
          return std::none_of(pane.entries.begin(), pane.entries.end(),
                              [&](const EntryRecord& e) { return e.entry.path == path; });
        });
      }
      if (!record.tree_only) {
        BV_LOG_INFO("File browser of {} listed {} entries in its {} pane", peer_id_, pane.entries.size(),
                    record.pane == kLocal ? "local" : "remote");
      }
    } catch (const std::exception&) {
      pane.error_text = ErrorText("unknown");
    }
  }
  // A quiet listing is of the folder shown: a path typed meanwhile stays.
  if (!record.tree_only && !record.quiet) WritePathInput(record.pane, pane.path);
  RefreshPaneRows(record.pane);
  RebuildFolderTree(record.pane);
}

void FileBrowserWindow::ReadListing(uint8_t pane_index, bool tree_only, const std::string& requested,
                                    const json& message) {
  Pane& pane = panes_[pane_index];
  const std::string path = message.at("path").get<std::string>();
  const json& entries = message.at("entries");
  if (!entries.is_array()) throw std::runtime_error("entries is not a list");
  std::vector<ui::BrowserEntry> rows;
  std::vector<EntryRecord> records;
  for (const json& item : entries) {
    const std::string name = item.at("name").get<std::string>();
    if (name.empty() || name == "." || name == "..") continue;
    ui::BrowserEntry row;
    row.name = name;
    row.path = path == kRoots ? item.at("path").get<std::string>() : JoinPath(path, name);
    row.is_dir = item.at("directory").get<bool>();
    row.is_link = BoolOr(item, "link", false);
    const uint64_t size = item.at("size").get<uint64_t>();
    const std::string modified = item.at("modified").get<std::string>();
    row.size_text = FormatSize(static_cast<double>(size));
    row.modified_text = modified.substr(0, 10);
    std::replace(row.modified_text.begin(), row.modified_text.end(), '-', '/');
    rows.push_back(row);
    if (tree_only) continue;
    EntryRecord record;
    record.entry = row;
    record.sort_key = LowerAscii(name);
    record.modified_raw = modified;
    record.size_bytes = size;
    auto ms = item.find("modified_ms");
    if (ms != item.end() && ms->is_number_integer()) {
      record.modified_ms = ms->is_number_unsigned() ? static_cast<int64_t>(ms->get<uint64_t>()) : ms->get<int64_t>();
      record.has_modified_ms = true;
    }
    records.push_back(std::move(record));
  }
  pane.tree_cache[path] = rows;
  if (tree_only) return;
  if (pane.path != path) pane.filter.clear();
  pane.path = path;
  pane.parent_path = message.at("parent").get<std::string>();
  if (requested.empty()) pane.home_path = path;
  pane.entries = std::move(records);
  pane.error_text.clear();
  pane.loaded = true;
  SortEntries(pane);
  pane.expanded.insert(path);
}

std::string FileBrowserWindow::PathInput(uint8_t pane) const {
  return ui::As<std::string>(window_->backend().GetProperty("", PanePrefix(pane) + "path_text"));
}

void FileBrowserWindow::WritePathInput(uint8_t pane, const std::string& text) {
  window_->backend().SetProperty("", PanePrefix(pane) + "path_text", ui::ToValue(text));
}

void FileBrowserWindow::RefreshPaneRows(uint8_t pane_index) {
  Pane& pane = panes_[pane_index];
  std::vector<ui::BrowserEntry> rows;
  size_t selectable = 0;
  for (const EntryRecord& record : pane.entries) {
    const std::string& name = record.entry.name;
    if (!pane.show_hidden && !name.empty() && name[0] == '.') continue;
    if (!pane.filter.empty() && !ContainsCaseless(name, pane.filter)) continue;
    ui::BrowserEntry row = record.entry;
    row.selected = pane.selection.count(row.path) > 0;
    if (!row.is_link) ++selectable;
    rows.push_back(std::move(row));
  }
  UpdateRows(*pane.entry_model, rows);
  std::string status;
  if (pane.loading) {
    status = !pane.progress_text.empty() ? pane.progress_text : chinese_ ? "正在读取目录…" : "Loading folder…";
  } else {
    const size_t rows = pane.entry_model->RowCount();
    status = chinese_ ? std::to_string(rows) + " 项" : CountedNoun(rows, "item", "items");
  }
  const std::string prefix = PanePrefix(pane_index);
  ui::ComponentBackend& backend = window_->backend();
  auto set = [&](const char* name, const ui::Value& value) { backend.SetProperty("", prefix + name, value); };
  set("sort_column", ui::ToValue(static_cast<int>(pane.sort_column)));
  set("sort_descending", ui::ToValue(pane.sort_descending));
  set("path", ui::ToValue(pane.path));
  set("filter_text", ui::ToValue(pane.filter));
  set("show_hidden", ui::ToValue(pane.show_hidden));
  set("loading", ui::ToValue(pane.loading));
  set("status_text", ui::ToValue(status));
  set("error_text", ui::ToValue(pane.error_text));
  set("can_go_up", ui::ToValue(pane.loaded && !pane.parent_path.empty() && pane.parent_path != pane.path));
  set("selected_count", ui::ToValue(static_cast<int>(pane.selection.size())));
  set("all_selected", ui::ToValue(selectable > 0 && selectable == pane.selection.size()));
  SyncTransferControls();
}

// ---- Transfers ----

bool FileBrowserWindow::CanTransfer() const {
  if (!window_->get_session_active()) return false;
  for (uint8_t index : {kLocal, kRemote}) {
    const Pane& pane = panes_[index];
    if (!pane.loaded || pane.loading || !pane.error_text.empty() || pane.path == kRoots) return false;
    if (PathInput(index) != pane.path) return false;
  }
  return true;
}

void FileBrowserWindow::SyncTransferControls() {
  const bool can = CanTransfer();
  window_->set_can_transfer(can);
  window_->set_can_send_to_remote(can && !panes_[kLocal].selection.empty());
  window_->set_can_send_to_local(can && !panes_[kRemote].selection.empty());
  for (uint8_t pane : {kLocal, kRemote}) {
    const auto& selection = panes_[pane].selection;
    selection_snapshots_[pane] = std::make_shared<const std::vector<std::string>>(selection.begin(), selection.end());
  }
  const int revision = window_->get_selection_revision();
  window_->set_selection_revision(revision == INT_MAX ? 0 : revision + 1);
}

bool FileBrowserWindow::StartTransfer(uint8_t source_pane, const std::vector<std::string>& items,
                                      const std::string& destination) {
  if (items.empty() || !CanTransfer() || !IsActive()) return false;
  if (!source_.StartBrowserCopy(peer_id_, items, destination, source_pane == kRemote)) return false;
  BV_LOG_INFO("File browser of {} copies {} {} from its {} pane", peer_id_, items.size(),
              items.size() == 1 ? "item" : "items", source_pane == kLocal ? "local" : "remote");
  next_poll_at_ = 0;
  window_->set_tasks_expanded(true);
  SetStatus((chinese_ ? "正在准备传输 → " : "Preparing transfer → ") + destination, false);
  panes_[source_pane].selection.clear();
  RefreshPaneRows(source_pane);
  return true;
}

void FileBrowserWindow::SendSelection(uint8_t pane) {
  if (!CanTransfer()) return;
  const auto& selection = panes_[pane].selection;
  StartTransfer(pane, std::vector<std::string>(selection.begin(), selection.end()), panes_[pane ^ 1].path);
}

// ---- Sorting, selection and the folder tree ----

bool FileBrowserWindow::CompareEntries(const EntryRecord& a, const EntryRecord& b, uint32_t column,
                                       bool descending) {
  if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
  int r = 0;
  if (column == 2 && !a.entry.is_dir && !b.entry.is_dir) {
    r = CompareValues(a.size_bytes, b.size_bytes);
  } else if (column == 1) {
    const bool known_a = a.has_modified_ms || !a.modified_raw.empty();
    const bool known_b = b.has_modified_ms || !b.modified_raw.empty();
    if (known_a != known_b) return known_a;
    if (known_a) {
      r = a.has_modified_ms && b.has_modified_ms ? CompareValues(a.modified_ms, b.modified_ms)
                                                 : CompareBytes(a.modified_raw, b.modified_raw);
    }
  }
  if (r == 0) r = CompareBytes(a.sort_key, b.sort_key);
  if (r == 0) r = CompareBytes(a.entry.name, b.entry.name);
  if (r == 0) r = CompareBytes(a.entry.path, b.entry.path);
  return descending ? r > 0 : r < 0;
}

void FileBrowserWindow::SortEntries(Pane& pane) {
  const uint32_t column = pane.sort_column;
  const bool descending = pane.sort_descending;
  std::sort(pane.entries.begin(), pane.entries.end(), [&](const EntryRecord& a, const EntryRecord& b) {
    return CompareEntries(a, b, column, descending);
  });
}

void FileBrowserWindow::OnSortBy(uint8_t pane_index, int column) {
  const auto col = static_cast<uint32_t>(column);
  Pane& pane = panes_[pane_index];
  if (col > 2) return;
  if (pane.loading || !pane.loaded || !pane.error_text.empty() || window_->get_drag_active()) return;
  pane.sort_descending = col == pane.sort_column ? !pane.sort_descending : col != 0;
  pane.sort_column = col;
  SortEntries(pane);
  RefreshPaneRows(pane_index);
}

void FileBrowserWindow::SetActivePane(uint8_t pane) { window_->set_active_pane_remote(pane == kRemote); }

void FileBrowserWindow::ClearOtherSelection(uint8_t pane) {
  const uint8_t other = pane ^ 1;
  if (panes_[other].selection.empty()) return;
  panes_[other].selection.clear();
  RefreshPaneRows(other);
}

void FileBrowserWindow::OnToggleEntry(uint8_t pane_index, int row) {
  Pane& pane = panes_[pane_index];
  if (row < 0) return;
  const ui::BrowserEntry* entry = pane.entry_model->row_data(static_cast<size_t>(row));
  if (!entry || entry->is_link) return;
  const std::string path = entry->path;
  SetActivePane(pane_index);
  ClearOtherSelection(pane_index);
  if (!pane.selection.erase(path)) pane.selection.insert(path);
  RefreshPaneRows(pane_index);
}

void FileBrowserWindow::OnToggleAll(uint8_t pane_index) {
  Pane& pane = panes_[pane_index];
  SetActivePane(pane_index);
  ClearOtherSelection(pane_index);
  std::vector<ui::BrowserEntry> rows;
  for (size_t i = 0; i < pane.entry_model->RowCount(); ++i) rows.push_back(*pane.entry_model->row_data(i));
  if (!rows.empty()) {
    const bool all = std::all_of(rows.begin(), rows.end(), [&](const ui::BrowserEntry& r) {
      return r.is_link || pane.selection.count(r.path) > 0;
    });
    for (const ui::BrowserEntry& r : rows) {
      if (all) {
        pane.selection.erase(r.path);
      } else if (!r.is_link) {
        pane.selection.insert(r.path);
      }
    }
  }
  RefreshPaneRows(pane_index);
}

void FileBrowserWindow::OnToggleDirectory(uint8_t pane_index, int row) {
  Pane& pane = panes_[pane_index];
  if (row < 0) return;
  const ui::BrowserTreeEntry* node = pane.tree_model->row_data(static_cast<size_t>(row));
  if (!node) return;
  const std::string path = node->path;
  if (!pane.expanded.erase(path)) {
    pane.expanded.insert(path);
    if (!pane.tree_cache.count(path)) RequestListing(pane_index, path, true);
  }
  RebuildFolderTree(pane_index);
}

void FileBrowserWindow::AddTreeRow(const Pane& pane, std::vector<ui::BrowserTreeEntry>& rows,
                                   const std::string& path, const std::string& label, int depth) const {
  if (depth > kMaxTreeDepth) return;
  const bool expanded = pane.expanded.count(path) > 0;
  rows.push_back(ui::BrowserTreeEntry{label, path, depth, expanded, path == pane.path});
  if (!expanded) return;
  auto cached = pane.tree_cache.find(path);
  if (cached == pane.tree_cache.end()) return;
  for (const ui::BrowserEntry& child : cached->second) {
    if (!child.is_dir || child.is_link) continue;
    if (!pane.show_hidden && !child.name.empty() && child.name[0] == '.') continue;
    AddTreeRow(pane, rows, child.path, child.name, depth + 1);
  }
}

void FileBrowserWindow::RebuildFolderTree(uint8_t pane_index) {
  const Pane& pane = panes_[pane_index];
  std::vector<ui::BrowserTreeEntry> rows;
  if (!pane.home_path.empty()) AddTreeRow(pane, rows, pane.home_path, chinese_ ? "主目录" : "Home", 0);
  AddTreeRow(pane, rows, kRoots, chinese_ ? "磁盘" : "Drives", 0);
  const bool shown = std::any_of(rows.begin(), rows.end(), [&](const ui::BrowserTreeEntry& r) {
    return r.path == pane.path;
  });
  if (pane.loaded && pane.path != kRoots && pane.path != pane.home_path && !shown) {
    AddTreeRow(pane, rows, pane.path, LastComponent(pane.path), 0);
  }
  UpdateRows(*pane.tree_model, rows);
}

// ---- Dragging between the panes ----

std::string FileBrowserWindow::MakeDragData(uint8_t pane_index, const std::string& path) {
  const Pane& pane = panes_[pane_index];
  if (!CanTransfer()) return "";
  const bool listed = std::any_of(pane.entries.begin(), pane.entries.end(), [&](const EntryRecord& r) {
    return r.entry.path == path && !r.entry.is_link;
  });
  if (!listed) return "";
  auto payload = std::make_shared<DragPayload>();
  payload->owner = alive_;
  payload->generation = drag_generation_;
  payload->source_pane = pane_index;
  payload->source_request = pane.request_id;
  payload->target_request = panes_[pane_index ^ 1].request_id;
  payload->source_path = pane.path;
  payload->target_path = panes_[pane_index ^ 1].path;
  if (pane.selection.count(path) && selection_snapshots_[pane_index]) {
    payload->items = selection_snapshots_[pane_index];
  } else {
    payload->items = std::make_shared<const std::vector<std::string>>(1, path);
  }
  const uint64_t number = next_payload_++;
  payloads_[number] = std::move(payload);
  while (payloads_.size() > kMaxPayloads) payloads_.erase(payloads_.begin());
  return std::string(kPayloadPrefix) + std::to_string(number);
}

std::shared_ptr<FileBrowserWindow::DragPayload> FileBrowserWindow::FindPayload(const std::string& token) const {
  const std::string_view text(token);
  if (text.substr(0, kPayloadPrefix.size()) != kPayloadPrefix) return nullptr;
  uint64_t number = 0;
  const char* first = text.data() + kPayloadPrefix.size();
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc() || end != last || first == last) return nullptr;
  auto it = payloads_.find(number);
  return it == payloads_.end() ? nullptr : it->second;
}

std::shared_ptr<FileBrowserWindow::DragPayload> FileBrowserWindow::ResolveDragPayload(uint8_t pane,
                                                                                   const std::string& token) {
  const std::shared_ptr<DragPayload> p = FindPayload(token);
  if (!p) return nullptr;
  if (p->owner.lock() != alive_ || p->generation != drag_generation_ || p->consumed) return nullptr;
  if (pane == p->source_pane || !p->items || p->items->empty()) return nullptr;
  if (!CanTransfer() || !IsActive()) return nullptr;
  const Pane& source = panes_[p->source_pane];
  const Pane& target = panes_[pane];
  if (source.request_id != p->source_request || target.request_id != p->target_request) return nullptr;
  if (source.path != p->source_path || target.path != p->target_path) return nullptr;
  return p;
}

void FileBrowserWindow::OnDragChanged(const std::string& token, bool active) {
  if (!active) {
    EndDrag();
    return;
  }
  const std::shared_ptr<DragPayload> payload = FindPayload(token);
  if (!payload) return;
  const std::shared_ptr<DragPayload> resolved = ResolveDragPayload(payload->source_pane ^ 1, token);
  if (!resolved) return;
  window_->set_drag_active(true);
  window_->set_drag_item_count(static_cast<int>(resolved->items->size()));
  SetActivePane(resolved->source_pane);
  ClearOtherSelection(resolved->source_pane);
  Pane& source = panes_[resolved->source_pane];
  source.selection = std::set<std::string>(resolved->items->begin(), resolved->items->end());
  RefreshPaneRows(resolved->source_pane);
}

bool FileBrowserWindow::OnDrop(uint8_t pane, const std::string& token) {
  const std::shared_ptr<DragPayload> resolved = ResolveDragPayload(pane, token);
  if (!resolved) return false;
  resolved->consumed = true;
  return StartTransfer(resolved->source_pane, *resolved->items, resolved->target_path);
}

void FileBrowserWindow::EndDrag() {
  ++drag_generation_;
  window_->set_drag_active(false);
  window_->set_drag_item_count(0);
  SyncTransferControls();
  // Payloads of ended drags never resolve again.
  std::erase_if(payloads_, [&](const auto& entry) { return entry.second->generation < drag_generation_; });
}

// ---- The task list ----

void FileBrowserWindow::OnClearCompleted() {
  for (const auto& [id, record] : task_records_) {
    if (record.parent_id == 0 && IsFinalState(record.state)) dismissed_tasks_.insert(id);
  }
  next_poll_at_ = 0;
}

void FileBrowserWindow::RefreshTasks(int64_t now) {
  std::set<uint32_t> batches;
  for (const TransferRecord& record : source_.BrowserTasks(peer_id_)) {
    if (record.batch) batches.insert(record.id);
    if (record.parent_id == 0 && !task_records_.count(record.id)) window_->set_tasks_expanded(true);
    if (record.state == TransferState::Completed && completed_seen_.insert(record.id).second) {
      refresh_at_ = now + kSecondNs / 2;
    }
    task_records_[record.id] = record;
  }
  std::erase_if(task_records_, [&](const auto& entry) {
    return entry.second.batch && !batches.count(entry.first);
  });
  std::map<uint32_t, std::vector<const TransferRecord*>> groups;
  for (const auto& [id, record] : task_records_) {
    if (record.parent_id != 0) groups[record.parent_id].push_back(&record);
  }
  std::vector<ui::BrowserTask> rows;
  int items = 0, active = 0, failed = 0;
  for (auto it = task_records_.rbegin(); it != task_records_.rend(); ++it) {
    const TransferRecord& record = it->second;
    if (record.parent_id != 0 || dismissed_tasks_.count(record.id)) continue;
    const bool expanded = expanded_tasks_.count(record.id) > 0;
    rows.push_back(BuildTaskRow(record, chinese_, expanded));
    ++items;
    active += rows.back().in_progress ? 1 : 0;
    failed += rows.back().failed ? 1 : 0;
    if (!expanded) continue;
    for (const TransferRecord* member : groups[record.id]) rows.push_back(BuildTaskRow(*member, chinese_, false));
  }
  std::string summary = chinese_ ? std::to_string(items) + " 项" : CountedNoun(items, "item", "items");
  if (active) summary += " · " + std::to_string(active) + (chinese_ ? " 项进行中" : " active");
  if (failed) summary += " · " + std::to_string(failed) + (chinese_ ? " 项失败" : " failed");
  window_->set_task_summary_text(summary);
  UpdateRows(*task_model_, rows);
}

ui::BrowserTask FileBrowserWindow::BuildTaskRow(const TransferRecord& record, bool chinese, bool expanded) {
  ui::BrowserTask row;
  row.id = static_cast<int>(record.id);
  row.name = record.name;
  row.incoming = record.incoming;
  row.total_size_text = FormatSize(static_cast<double>(record.total_bytes));
  const TransferState s = record.state;
  row.in_progress = s == TransferState::Queued || s == TransferState::Sending || s == TransferState::Receiving ||
                    s == TransferState::Cancelling;
  row.failed = s == TransferState::Failed;
  const bool batch = record.batch.has_value();
  row.cancellable =
      !batch && (s == TransferState::Queued || s == TransferState::Sending || s == TransferState::Receiving);
  row.is_child = record.parent_id != 0;
  if (s == TransferState::Completed) {
    row.progress = 1.0f;
  } else if (record.total_bytes != 0) {
    row.progress = std::min(1.0f, static_cast<float>(record.transferred_bytes) / static_cast<float>(record.total_bytes));
  }
  row.detail_text = (chinese ? "已传输 " : "Transferred ") + FormatSize(static_cast<double>(record.transferred_bytes));
  if (record.rate_bits != 0) row.detail_text += "  ·  " + FormatSize(static_cast<double>(record.rate_bits / 8)) + "/s";
  const std::string percent = std::to_string(static_cast<int>(row.progress * 100.0f)) + "%";
  switch (s) {
    case TransferState::Queued: row.state_text = chinese ? "排队中" : "Queued"; break;
    case TransferState::Sending: row.state_text = (chinese ? "发送中 " : "Sending ") + percent; break;
    case TransferState::Completed: row.state_text = chinese ? "已完成" : "Completed"; break;
    case TransferState::Failed: row.state_text = chinese ? "失败 · 请重试" : "Failed · Retry"; break;
    case TransferState::Receiving: row.state_text = (chinese ? "接收中 " : "Receiving ") + percent; break;
    case TransferState::Cancelling: row.state_text = chinese ? "正在取消" : "Cancelling"; break;
    case TransferState::Cancelled: row.state_text = chinese ? "已取消" : "Cancelled"; break;
  }
  if (batch) {
    const file_transfer::TransferBatch& b = *record.batch;
    row.expandable = true;
    row.expanded = expanded;
    std::string detail = std::to_string(b.done_files) + " / " +
                         (chinese ? std::to_string(b.file_count) + " 个文件" : CountedNoun(b.file_count, "file", "files"));
    if (b.failed_files) detail += " · " + std::to_string(b.failed_files) + (chinese ? " 个失败" : " failed");
    if (b.cancelled_files) detail += " · " + std::to_string(b.cancelled_files) + (chinese ? " 个已取消" : " cancelled");
    detail += " · " + FormatSize(static_cast<double>(record.transferred_bytes)) + " / " +
              FormatSize(static_cast<double>(record.total_bytes));
    if (!b.error.empty()) detail += " · " + ErrorText(b.error, chinese);
    row.detail_text = detail;
    if (s == TransferState::Queued) row.state_text = chinese ? "正在准备" : "Preparing";
  }
  return row;
}

// ---- Texts ----

std::string FileBrowserWindow::FormatSize(double bytes) {
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof(text), "%.0f %s", bytes, "B");
    return text;
  }
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = bytes / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FileBrowserWindow::ErrorText(const std::string& code) const { return ErrorText(code, chinese_); }

std::string FileBrowserWindow::ErrorText(const std::string& code, bool chinese) {
  struct Row {
    const char* code;
    const char* english;
    const char* chinese;
  };
  static const Row kRows[] = {
      {"timeout", "Peer did not respond. Update both ends to a version that supports file browsing, then retry.",
       "远端未响应，请确认两端已更新至支持文件浏览的版本后重试。"},
      {"disconnected", "Disconnected. Reconnect and reopen the file manager.", "连接已断开，请重新连接后打开文件管理器。"},
      {"browser_not_open", "Open this connection's file manager on the controller to enable browsing its folders.",
       "请先在控制端打开本连接的文件管理器，再浏览控制端目录。"},
      {"directory_unavailable", "Cannot open folder. Check the path and access permissions, then refresh.",
       "无法打开目录，请检查路径和访问权限后刷新。"},
      {"pagination_unsupported", "Update the remote app to load every item in this folder.",
       "远端版本无法完整读取此目录，请更新远端后重试。"},
      {"invalid_listing", "The folder listing could not be fully loaded. Refresh to retry.",
       "目录列表未能完整加载，请刷新重试。"},
      {"listing_expired", "The folder listing could not be fully loaded. Refresh to retry.",
       "目录列表未能完整加载，请刷新重试。"},
      {"directory_not_writable", "Cannot write to the destination. Choose another folder.",
       "目标目录不可写，请选择其他目录。"},
      {"incompatible_directory_name", "Windows folder names cannot contain a backslash. Rename the folder and retry.",
       "Windows 文件夹名不能包含反斜杠，请先重命名再发送。"},
      {"unknown_directory_separator", "Cannot identify the sender's folder separator. Update the sender and retry.",
       "无法识别发送端的目录分隔符，请更新发送端后重试。"},
      {"symbolic_link", "Selection contains a symbolic link. Select the original files or folders.",
       "所选内容包含符号链接，请选择实际文件或目录。"},
      {"too_many_files", "Select at most 4096 files and folders per transfer.",
       "单次最多传输 4096 个文件与目录，请分批选择。"},
      {"file_unreadable", "Cannot read a file. It may have moved or access was denied.",
       "文件无法读取，可能已移动或无访问权限。"},
      {"busy", "Too many pending requests. Try again shortly.", "请求较多，请稍后重试。"},
      {"already_finished", "This transfer has already finished.", "任务已结束，无需取消。"},
  };
  for (const Row& row : kRows) {
    if (code == row.code) return chinese ? row.chinese : row.english;
  }
  return chinese ? "操作失败，请检查所选路径与文件权限后重试。"
                 : "Operation failed. Check the paths and file permissions, then retry.";
}

bool FileBrowserWindow::IsWindowsPath(const std::string& path) {
  if (path.size() < 2) return false;
  return (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') || (path[0] == '\\' && path[1] == '\\');
}

std::string FileBrowserWindow::JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  const bool windows = IsWindowsPath(directory);
  const char last = directory.back();
  if (last == '/' || (windows && last == '\\')) return directory + name;
  return directory + (windows ? "\\" : "/") + name;
}

std::string FileBrowserWindow::LastComponent(const std::string& path) {
  const size_t at = IsWindowsPath(path) ? path.find_last_of("/\\") : path.find_last_of('/');
  if (at == std::string::npos || at + 1 == path.size()) return path;
  return path.substr(at + 1);
}

}  // namespace brennvale
