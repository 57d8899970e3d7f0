#pragma once

// The controller of the two-pane file browser window of one peer: pane 0
// lists this machine, pane 1 the peer, both through the file browser
// service. It keeps each pane's listing, selection, sort and folder tree,
// turns them into the window's rows and texts, starts copies between the
// panes and mirrors the manager's transfer records into the task list.
// Everything runs on the UI thread.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gui/ui/file_browser_window.h"
#include "remote_files/file_browser_source.h"

namespace brennvale {

class FileBrowserWindow {
 public:
  static constexpr uint8_t kLocal = 0;
  static constexpr uint8_t kRemote = 1;
  static constexpr const char* kRoots = "@roots";
  static constexpr int64_t kPollIntervalNs = 150'000'000;
  static constexpr int kMaxTreeDepth = 24;
  // Payload tokens kept for the window at once; a drag uses one.
  static constexpr size_t kMaxPayloads = 64;

  // What a drag out of a pane carries; the window holds it as a token.
  struct DragPayload {
    std::weak_ptr<int> owner;
    uint64_t generation = 0;
    uint8_t source_pane = 0;
    bool consumed = false;
    uint32_t source_request = 0;
    uint32_t target_request = 0;
    std::string source_path;
    std::string target_path;
    std::shared_ptr<const std::vector<std::string>> items;
  };

  struct EntryRecord {
    ui::BrowserEntry entry;
    std::string sort_key;
    std::string modified_raw;
    uint64_t size_bytes = 0;
    int64_t modified_ms = 0;
    bool has_modified_ms = false;
  };

  struct Options {
    // Steady time in nanoseconds; empty reads the steady clock.
    std::function<int64_t()> clock;
    ui::BackendFactory* factory = nullptr;
    // Polled by every tick: the window system asked to close the window
    // (the X11 close watch in the application).
    std::function<bool()> close_requested;
    // Asked after a close request: another client destroyed the window's
    // X window, so the controller closes for good instead of hiding it.
    std::function<bool()> window_destroyed;
    // What the window system's title names the peer by; empty: its id.
    std::string title_name;
    // The usable areas of the screens in the window system's pixels, the
    // main one first: the window shows centred on the screen it is on.
    // None known yet: the showing waits for a later tick. Unset: the
    // window shows wherever the window system puts it.
    std::function<std::vector<ui::WindowGeometry>()> screen_areas;
  };

  // `language` is the language setting (12 follows the system).
  FileBrowserWindow(FileBrowserSource& source, std::string peer_id, bool is_controller, int32_t language);
  FileBrowserWindow(FileBrowserSource& source, std::string peer_id, bool is_controller, int32_t language,
                    Options options);
  FileBrowserWindow(const FileBrowserWindow&) = delete;
  FileBrowserWindow& operator=(const FileBrowserWindow&) = delete;

  // The periodic step; false once the controller has closed.
  bool HandleReply();
  void Present(bool expand_tasks);
  void SyncButtons(int32_t language);
  void DeviceLabel(const std::string& name);
  // The window system asked to close: only hides. True: handled.
  bool HandleCloseRequest();
  // True when the window shows that outcome of the task already.
  bool IsOutcomeShown(uint32_t task_id, file_transfer::TransferState state) const;

  // Quiet: the pane's shown folder listed again after a transfer; the pane
  // keeps its rows, selection and clicks until the answer replaces them.
  void RequestListing(uint8_t pane, const std::string& path, bool tree_only, bool quiet = false);
  void OpenDirectory(uint8_t pane, const std::string& path);
  bool CanTransfer() const;
  bool IsActive();
  bool StartTransfer(uint8_t source_pane, const std::vector<std::string>& items, const std::string& destination);
  void SendSelection(uint8_t pane);
  void SetStatus(const std::string& text, bool is_error);
  std::string ErrorText(const std::string& code) const;

  // Window texts, shared with the tests.
  static std::string FormatSize(double bytes);
  static std::string ErrorText(const std::string& code, bool chinese);
  static std::string LastComponent(const std::string& path);
  static std::string JoinPath(const std::string& directory, const std::string& name);
  static bool IsWindowsPath(const std::string& path);
  static ui::BrowserTask BuildTaskRow(const file_transfer::TransferRecord& record, bool chinese, bool expanded);
  static bool CompareEntries(const EntryRecord& a, const EntryRecord& b, uint32_t column, bool descending);

  const ui::FileBrowserWindow& window() const { return *window_; }
  // The window system's title of this window: the window's name and the
  // peer, so that windows for two peers never share it.
  const std::string& WindowTitle() const { return window_title_; }
  bool closed() const { return closed_; }

 private:
  struct PendingListing {
    uint8_t pane = 0;
    bool tree_only = false;
    std::string path;
    bool quiet = false;  // the shown folder listed again (RequestListing)
  };
  struct Pane {
    std::string path;
    std::string parent_path;
    std::string home_path;
    std::string filter;
    std::string error_text;
    std::string progress_text;
    bool loaded = false;
    bool loading = false;
    bool show_hidden = false;
    uint32_t request_id = 0;
    uint32_t sort_column = 0;
    bool sort_descending = false;
    std::vector<EntryRecord> entries;
    std::set<std::string> selection;
    std::set<std::string> expanded;
    std::map<std::string, std::vector<ui::BrowserEntry>> tree_cache;
    std::shared_ptr<ui::VectorModel<ui::BrowserEntry>> entry_model = std::make_shared<ui::VectorModel<ui::BrowserEntry>>();
    std::shared_ptr<ui::VectorModel<ui::BrowserTreeEntry>> tree_model =
        std::make_shared<ui::VectorModel<ui::BrowserTreeEntry>>();
  };

  void InstallCallbacks();
  int64_t Now() const;
  void Close();
  void ShowIfPending();
  void ApplyEvent(uint32_t id, const nlohmann::json& message, int64_t now);
  void ReadListing(uint8_t pane, bool tree_only, const std::string& requested, const nlohmann::json& message);
  void RefreshPaneRows(uint8_t pane);
  void RebuildFolderTree(uint8_t pane);
  void AddTreeRow(const Pane& pane, std::vector<ui::BrowserTreeEntry>& rows, const std::string& path,
                  const std::string& label, int depth) const;
  void SyncTransferControls();
  void RefreshTasks(int64_t now);
  void EndDrag();
  void SortEntries(Pane& pane);
  std::string PathInput(uint8_t pane) const;
  void WritePathInput(uint8_t pane, const std::string& text);
  void SetActivePane(uint8_t pane);
  void ClearOtherSelection(uint8_t pane);

  // Callback handlers, by the window's callback names.
  void OnSortBy(uint8_t pane, int column);
  void OnToggleEntry(uint8_t pane, int row);
  void OnToggleAll(uint8_t pane);
  void OnToggleDirectory(uint8_t pane, int row);
  std::string MakeDragData(uint8_t pane, const std::string& path);
  std::shared_ptr<DragPayload> FindPayload(const std::string& token) const;
  std::shared_ptr<DragPayload> ResolveDragPayload(uint8_t pane, const std::string& token);
  void OnDragChanged(const std::string& token, bool active);
  bool OnDrop(uint8_t pane, const std::string& token);
  void OnClearCompleted();

  FileBrowserSource& source_;
  const std::string peer_id_;
  const uint64_t browser_generation_;
  const bool chinese_;
  const Options options_;
  const std::string window_title_;
  bool closed_ = false;
  bool show_pending_ = false;
  std::shared_ptr<ui::FileBrowserWindow> window_;
  std::array<Pane, 2> panes_;
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::array<std::shared_ptr<const std::vector<std::string>>, 2> selection_snapshots_;
  uint64_t drag_generation_ = 0;
  std::map<uint32_t, PendingListing> pending_listings_;
  std::set<uint32_t> dismissed_tasks_;
  std::set<uint32_t> completed_seen_;
  std::set<uint32_t> expanded_tasks_;
  std::map<uint32_t, file_transfer::TransferRecord> task_records_;
  std::shared_ptr<ui::VectorModel<ui::BrowserTask>> task_model_ = std::make_shared<ui::VectorModel<ui::BrowserTask>>();
  int64_t next_poll_at_ = 0;
  int64_t refresh_at_ = 0;
  // Drag payloads by the token the window carries.
  std::map<uint64_t, std::shared_ptr<DragPayload>> payloads_;
  uint64_t next_payload_ = 1;
};

}  // namespace brennvale
