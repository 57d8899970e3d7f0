// The file browser window's controller against the in-memory UI backend
// and a recording browser source: texts, listings, sort and selection
// state, the folder tree, drags between the panes, the task list and where
// the window shows.
#include "remote_files/file_browser_window.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/ui_runtime/memory_backend.h"
#include "remote_files/testing/recording_browser_source.h"

namespace brennvale {
namespace {

using file_transfer::TransferBatch;
using file_transfer::TransferRecord;
using file_transfer::TransferState;
using json = nlohmann::json;

constexpr int32_t kEnglish = 1;

json File(const std::string& name, uint64_t size, const std::string& modified, int64_t ms) {
  return {{"name", name}, {"directory", false}, {"size", size}, {"modified", modified}, {"modified_ms", ms},
          {"link", false}};
}
json Folder(const std::string& name) {
  return {{"name", name}, {"directory", true}, {"size", 0}, {"modified", "2024-05-01 12:34:56"}, {"link", false}};
}
json Link(const std::string& name) {
  return {{"name", name}, {"directory", false}, {"size", 5}, {"modified", ""}, {"link", true}};
}
json Listing(const std::string& path, const std::string& parent, std::vector<json> entries) {
  return {{"ok", true}, {"path", path}, {"parent", parent}, {"entries", entries}};
}

std::vector<std::string> Names(const std::vector<ui::BrowserEntry>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.name);
  return names;
}

TEST(FileBrowserTextsTest, SizesStepThroughTheUnits) {
  const struct {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},     {1.5 * 1073741824.0, "1.5 GB"},
      {1099511627776.0, "1.0 TB"}, {1099511627776.0 * 2048, "2048.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileBrowserWindow::FormatSize(c.bytes), c.text) << c.bytes;
}

TEST(FileBrowserTextsTest, ErrorCodesMapToTheirTextsInBothLanguages) {
  const struct {
    const char* code;
    const char* english;
    const char* chinese;
  } cases[] = {
      {"timeout", "Peer did not respond. Update both ends to a version that supports file browsing, then retry.",
       "远端未响应，请确认两端已更新至支持文件浏览的版本后重试。"},
      {"disconnected", "Disconnected. Reconnect and reopen the file manager.", "连接已断开，请重新连接后打开文件管理器。"},
      {"listing_expired", "The folder listing could not be fully loaded. Refresh to retry.",
       "目录列表未能完整加载，请刷新重试。"},
      {"too_many_files", "Select at most 4096 files and folders per transfer.",
       "单次最多传输 4096 个文件与目录，请分批选择。"},
      {"already_finished", "This transfer has already finished.", "任务已结束，无需取消。"},
      {"Timeout", "Operation failed. Check the paths and file permissions, then retry.",
       "操作失败，请检查所选路径与文件权限后重试。"},
      {"unknown", "Operation failed. Check the paths and file permissions, then retry.",
       "操作失败，请检查所选路径与文件权限后重试。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileBrowserWindow::ErrorText(c.code, false), c.english) << c.code;
    EXPECT_EQ(FileBrowserWindow::ErrorText(c.code, true), c.chinese) << c.code;
  }
}

TEST(FileBrowserTextsTest, PathsJoinAndSplitByTheirOwnSeparators) {
  const struct {
    const char* directory;
    const char* joined;
  } joins[] = {{"C:", "C:\\Users"}, {"C:\\", "C:\\Users"}, {"/", "/Users"}, {"/home", "/home/Users"},
               {"\\\\server", "\\\\server\\Users"}, {"", "Users"}};
  for (const auto& c : joins) EXPECT_EQ(FileBrowserWindow::JoinPath(c.directory, "Users"), c.joined) << c.directory;
  const struct {
    const char* path;
    const char* label;
  } labels[] = {{"/home/ann", "ann"}, {"C:\\Data\\x", "x"}, {"/srv/a\\b", "a\\b"}, {"C:\\", "C:\\"}, {"/", "/"},
                {"plain", "plain"}};
  for (const auto& c : labels) EXPECT_EQ(FileBrowserWindow::LastComponent(c.path), c.label) << c.path;
}

TransferRecord Record(uint32_t id, TransferState state, uint64_t total, uint64_t done, uint32_t rate = 0) {
  TransferRecord r;
  r.id = id;
  r.name = "file" + std::to_string(id);
  r.state = state;
  r.total_bytes = total;
  r.transferred_bytes = done;
  r.rate_bits = rate;
  return r;
}

TEST(FileBrowserTextsTest, TaskRowsTellStateProgressAndSpeed) {
  const struct {
    TransferRecord record;
    const char* state_text;
    float progress;
    const char* detail;
    bool in_progress, cancellable, failed;
  } cases[] = {
      {Record(1, TransferState::Queued, 0, 0), "Queued", 0, "Transferred 0 B", true, true, false},
      {Record(2, TransferState::Sending, 0, 0), "Sending 0%", 0, "Transferred 0 B", true, true, false},
      {Record(3, TransferState::Sending, 1000, 420, 8000), "Sending 42%", 0.42f, "Transferred 420 B  ·  1000 B/s", true,
       true, false},
      {Record(4, TransferState::Receiving, 100, 300, 8192), "Receiving 100%", 1, "Transferred 300 B  ·  1.0 KB/s", true,
       true, false},
      {Record(5, TransferState::Completed, 0, 0), "Completed", 1, "Transferred 0 B", false, false, false},
      {Record(6, TransferState::Failed, 100, 50), "Failed · Retry", 0.5f, "Transferred 50 B", false, false, true},
      {Record(7, TransferState::Cancelling, 100, 50), "Cancelling", 0.5f, "Transferred 50 B", true, false, false},
      {Record(8, TransferState::Cancelled, 100, 50), "Cancelled", 0.5f, "Transferred 50 B", false, false, false},
  };
  for (const auto& c : cases) {
    const ui::BrowserTask row = FileBrowserWindow::BuildTaskRow(c.record, false, false);
    EXPECT_EQ(row.state_text, c.state_text) << c.record.id;
    EXPECT_FLOAT_EQ(row.progress, c.progress) << c.record.id;
    EXPECT_EQ(row.detail_text, c.detail) << c.record.id;
    EXPECT_EQ(row.in_progress, c.in_progress) << c.record.id;
    EXPECT_EQ(row.cancellable, c.cancellable) << c.record.id;
    EXPECT_EQ(row.failed, c.failed) << c.record.id;
    EXPECT_FALSE(row.expandable);
  }
  EXPECT_EQ(FileBrowserWindow::BuildTaskRow(Record(9, TransferState::Receiving, 4, 1), true, false).state_text,
            "接收中 25%");
}

TEST(FileBrowserTextsTest, BatchRowsCountFilesAndNameTheirError) {
  TransferRecord batch = Record(10, TransferState::Queued, 10 * 1048576, 3 * 1048576, 8000);
  batch.batch = TransferBatch{};
  batch.batch->file_count = 5;
  batch.batch->done_files = 2;
  ui::BrowserTask row = FileBrowserWindow::BuildTaskRow(batch, false, true);
  EXPECT_TRUE(row.expandable);
  EXPECT_TRUE(row.expanded);
  EXPECT_FALSE(row.cancellable);
  EXPECT_EQ(row.state_text, "Preparing");
  EXPECT_EQ(row.detail_text, "2 / 5 files · 3.0 MB / 10.0 MB");
  batch.batch->failed_files = 1;
  batch.batch->cancelled_files = 2;
  batch.batch->error = "directory_not_writable";
  batch.state = TransferState::Failed;
  row = FileBrowserWindow::BuildTaskRow(batch, false, false);
  EXPECT_EQ(row.detail_text,
            "2 / 5 files · 1 failed · 2 cancelled · 3.0 MB / 10.0 MB · Cannot write to the destination. Choose another "
            "folder.");
  EXPECT_EQ(FileBrowserWindow::BuildTaskRow(batch, true, false).detail_text,
            "2 / 5 个文件 · 1 个失败 · 2 个已取消 · 3.0 MB / 10.0 MB · 目标目录不可写，请选择其他目录。");
}

class FileBrowserWindowTest : public ::testing::Test {
 protected:
  FileBrowserWindow::Options Opts() {
    FileBrowserWindow::Options o;
    o.clock = [this] { return now_; };
    o.factory = &factory_;
    return o;
  }
  void SetUp() override { controller_ = std::make_unique<FileBrowserWindow>(source_, "peer", true, kEnglish, Opts()); }

  const ui::FileBrowserWindow& w() const { return controller_->window(); }
  ui::MemoryBackend& memory() const { return static_cast<ui::MemoryBackend&>(w().backend()); }
  // Runs a working step of the tick.
  void Tick() {
    now_ += FileBrowserWindow::kPollIntervalNs;
    ASSERT_TRUE(controller_->HandleReply());
  }
  void LoadBoth() {
    source_.Reply(source_.LastList(true), Listing("/home/me", "/home", {File("b.txt", 2048, "2024-01-02 10:00:00", 2),
                                                                       Folder("Docs"), File("A.txt", 10, "", 1),
                                                                       File(".hidden", 1, "", 3), Link("lnk")}));
    source_.Reply(source_.LastList(false), Listing("/srv", "/", {Folder("data"), File("r.bin", 5, "", 4)}));
    Tick();
  }

  // The remote tree once the pending remote listing got that answer.
  std::vector<ui::BrowserTreeEntry> RemoteTreeAfter(json listing) {
    source_.Reply(source_.LastList(false), std::move(listing));
    Tick();
    return w().get_remote_tree();
  }

  int64_t now_ = 1'000'000'000;
  ui::MemoryBackendFactory factory_;
  testing::RecordingBrowserSource source_;
  std::unique_ptr<FileBrowserWindow> controller_;
};

TEST_F(FileBrowserWindowTest, ConstructionSetsTextsModelsAndListsBothDefaultFolders) {
  EXPECT_FALSE(w().get_use_chinese());
  EXPECT_EQ(w().get_local_title(), "Controller");
  EXPECT_EQ(w().get_remote_title(), "Host");
  EXPECT_EQ(w().get_device_name(), "Remote device");
  EXPECT_EQ(w().get_send_to_remote_text(), "Send to remote");
  EXPECT_EQ(w().window().geometry().width, 900);
  EXPECT_EQ(w().window().geometry().height, 620);
  ASSERT_EQ(source_.lists.size(), 2u);
  EXPECT_TRUE(source_.lists[0].local);
  EXPECT_FALSE(source_.lists[1].local);
  EXPECT_EQ(source_.lists[1].path, "");
  EXPECT_TRUE(w().get_local_loading());
  EXPECT_EQ(w().get_local_status_text(), "Loading folder…");
  for (const char* callback : {"open_path", "refresh", "go_up", "filter_changed", "sort_by", "toggle_hidden",
                               "toggle_entry", "toggle_all", "clear_selection", "activate_entry", "open_entry",
                               "choose_directory", "toggle_directory", "make_drag_payload", "drag_changed", "can_drop",
                               "drop", "cancel_drag", "send_selection", "toggle_task_expanded", "cancel_task",
                               "clear_completed"}) {
    EXPECT_TRUE(memory().HasHandler("", callback)) << callback;
  }
  controller_->DeviceLabel("Studio");
  controller_->DeviceLabel("Studio");
  EXPECT_EQ(memory().ChangeCount("", "device_name"), 2) << "written only when the text changes";

  FileBrowserWindow chinese(source_, "peer", false, 3, Opts());
  EXPECT_TRUE(chinese.window().get_use_chinese());
  EXPECT_EQ(chinese.window().get_local_title(), "被控端");
  EXPECT_EQ(chinese.window().get_device_name(), "远端设备");
}

TEST_F(FileBrowserWindowTest, ListingsBecomeSortedFilteredRows) {
  LoadBoth();
  EXPECT_EQ(Names(w().get_local_entries()), (std::vector<std::string>{"Docs", "A.txt", "b.txt", "lnk"}))
      << "folders first, names without case, dot names hidden";
  const auto rows = w().get_local_entries();
  EXPECT_EQ(rows[0].path, "/home/me/Docs");
  EXPECT_EQ(rows[0].modified_text, "2024/05/01");
  EXPECT_EQ(rows[2].size_text, "2.0 KB");
  EXPECT_EQ(w().get_local_path(), "/home/me");
  EXPECT_EQ(w().get_local_path_text(), "/home/me");
  EXPECT_EQ(w().get_local_status_text(), "4 items");
  EXPECT_TRUE(w().get_local_can_go_up());
  EXPECT_FALSE(w().get_local_loading());
  EXPECT_TRUE(w().get_can_transfer());

  w().invoke_filter_changed(false, "TXT");
  EXPECT_EQ(Names(w().get_local_entries()), (std::vector<std::string>{"A.txt", "b.txt"}));
  w().invoke_toggle_hidden(false);
  EXPECT_EQ(Names(w().get_local_entries()), (std::vector<std::string>{"A.txt", "b.txt"}));
  w().invoke_filter_changed(false, "");
  EXPECT_EQ(Names(w().get_local_entries()), (std::vector<std::string>{"Docs", ".hidden", "A.txt", "b.txt", "lnk"}));
}

TEST_F(FileBrowserWindowTest, SortClicksFollowTheColumnRules) {
  LoadBoth();
  const struct {
    int column;
    int expect_column;
    bool expect_descending;
    std::vector<std::string> order;
  } steps[] = {
      {2, 2, true, {"Docs", "b.txt", "A.txt", "lnk"}},
      {2, 2, false, {"Docs", "lnk", "A.txt", "b.txt"}},
      {1, 1, true, {"Docs", "b.txt", "A.txt", "lnk"}},
      {1, 1, false, {"Docs", "A.txt", "b.txt", "lnk"}},
      {3, 1, false, {"Docs", "A.txt", "b.txt", "lnk"}},
      {-1, 1, false, {"Docs", "A.txt", "b.txt", "lnk"}},
      {0, 0, false, {"Docs", "A.txt", "b.txt", "lnk"}},
      {0, 0, true, {"Docs", "lnk", "b.txt", "A.txt"}},
  };
  for (const auto& s : steps) {
    w().invoke_sort_by(false, s.column);
    EXPECT_EQ(w().get_local_sort_column(), s.expect_column) << s.column;
    EXPECT_EQ(w().get_local_sort_descending(), s.expect_descending) << s.column;
    EXPECT_EQ(Names(w().get_local_entries()), s.order) << s.column;
  }
}

TEST(FileBrowserSortTest, UnknownTimesGoLastAndCaseTiesUseRawBytes) {
  FileBrowserWindow::EntryRecord known, unknown, upper, mixed;
  known.entry.name = known.sort_key = "k";
  known.modified_raw = "2024";
  unknown.entry.name = unknown.sort_key = "a";
  upper.entry.name = "ABC";
  mixed.entry.name = "Abc";
  upper.sort_key = mixed.sort_key = "abc";
  for (bool descending : {false, true}) {
    EXPECT_TRUE(FileBrowserWindow::CompareEntries(known, unknown, 1, descending));
    EXPECT_FALSE(FileBrowserWindow::CompareEntries(unknown, known, 1, descending));
  }
  EXPECT_TRUE(FileBrowserWindow::CompareEntries(upper, mixed, 0, false));
  EXPECT_FALSE(FileBrowserWindow::CompareEntries(upper, mixed, 0, true));
}

TEST_F(FileBrowserWindowTest, SelectionLivesInOnePaneAndSkipsLinks) {
  LoadBoth();
  const int revision = w().get_selection_revision();
  w().invoke_toggle_entry(false, 3);  // the link
  EXPECT_EQ(w().get_local_selected_count(), 0);
  EXPECT_EQ(w().get_selection_revision(), revision) << "a link row changes nothing";
  w().invoke_toggle_entry(false, 1);
  w().invoke_toggle_entry(false, 2);
  EXPECT_EQ(w().get_local_selected_count(), 2);
  EXPECT_TRUE(w().get_local_entries()[1].selected);
  EXPECT_TRUE(w().get_can_send_to_remote());
  EXPECT_FALSE(w().get_active_pane_remote());
  w().invoke_toggle_entry(true, 1);
  EXPECT_EQ(w().get_local_selected_count(), 0);
  EXPECT_EQ(w().get_remote_selected_count(), 1);
  EXPECT_TRUE(w().get_active_pane_remote());
  EXPECT_TRUE(w().get_can_send_to_local());
  w().invoke_toggle_all(false);
  EXPECT_EQ(w().get_remote_selected_count(), 0);
  EXPECT_EQ(w().get_local_selected_count(), 3);
  EXPECT_TRUE(w().get_local_all_selected());
  w().invoke_toggle_all(false);
  EXPECT_EQ(w().get_local_selected_count(), 0);
  w().invoke_toggle_entry(false, 99);
  w().invoke_toggle_entry(false, -1);
  EXPECT_EQ(w().get_local_selected_count(), 0);
  w().invoke_toggle_entry(false, 1);
  w().invoke_clear_selection();
  EXPECT_EQ(w().get_local_selected_count(), 0);
}

TEST_F(FileBrowserWindowTest, SendSelectionCopiesIntoTheOtherFolder) {
  LoadBoth();
  w().invoke_toggle_entry(false, 1);
  w().invoke_send_selection(false);
  ASSERT_EQ(source_.copies.size(), 1u);
  EXPECT_EQ(source_.copies[0].paths, (std::vector<std::string>{"/home/me/A.txt"}));
  EXPECT_EQ(source_.copies[0].destination, "/srv");
  EXPECT_FALSE(source_.copies[0].from_remote);
  EXPECT_EQ(w().get_local_selected_count(), 0);
  EXPECT_TRUE(w().get_tasks_expanded());
  EXPECT_EQ(w().get_status_message(), "Preparing transfer → /srv");
  EXPECT_FALSE(w().get_status_is_error());
  // A typed but unconfirmed path blocks transfers.
  w().invoke_toggle_entry(true, 1);
  memory().SetProperty("", "local_path_text", ui::ToValue(std::string("/tmp")));
  Tick();
  EXPECT_FALSE(w().get_can_transfer());
  w().invoke_send_selection(true);
  EXPECT_EQ(source_.copies.size(), 1u);
}

TEST_F(FileBrowserWindowTest, ListingResultsOnlyCountForTheCurrentRequest) {
  const uint32_t first = source_.LastList(true);
  w().invoke_open_path(false, "/other");
  const uint32_t second = source_.LastList(true);
  EXPECT_EQ(source_.closed, std::vector<uint32_t>{first}) << "a new request closes the old one";
  source_.Reply(first, Listing("/stale", "/", {Folder("x")}));
  source_.Reply(second, {{"ok", true}, {"loading", true}, {"loaded", 10}, {"total", 40}});
  Tick();
  EXPECT_EQ(w().get_local_status_text(), "Loading 10 / 40 items…");
  source_.Reply(second, {{"ok", true}, {"loading", true}, {"loaded", 0}, {"total", 1}});
  Tick();
  EXPECT_EQ(w().get_local_status_text(), "Loading 0 / 1 item…");
  EXPECT_TRUE(w().get_local_entries().empty());
  source_.Reply(second, {{"ok", false}, {"error", "directory_unavailable"}});
  Tick();
  EXPECT_EQ(w().get_local_error_text(), "Cannot open folder. Check the path and access permissions, then refresh.");
  EXPECT_FALSE(w().get_local_loading());
  w().invoke_refresh(false);
  source_.Reply(source_.LastList(true), {{"ok", true}, {"path", "/x"}, {"entries", 5}});
  Tick();
  EXPECT_EQ(w().get_local_error_text(), "Operation failed. Check the paths and file permissions, then retry.")
      << "a malformed listing shows the generic text";
}

TEST_F(FileBrowserWindowTest, FolderTreeShowsHomeDrivesAndExpandedBranches) {
  LoadBoth();
  auto tree = w().get_local_tree();
  ASSERT_EQ(tree.size(), 3u) << "home with its child folder, drives";
  EXPECT_EQ(tree[0].name, "Home");
  EXPECT_TRUE(tree[0].current);
  EXPECT_TRUE(tree[0].expanded);
  EXPECT_EQ(tree[1].name, "Docs");
  EXPECT_EQ(tree[1].depth, 1);
  EXPECT_EQ(tree[2].name, "Drives");
  w().invoke_toggle_directory(false, 1);
  ASSERT_EQ(source_.lists.back().path, "/home/me/Docs");
  source_.Reply(source_.LastList(true), Listing("/home/me/Docs", "/home/me", {Folder("inner"), File("f", 1, "", 1)}));
  Tick();
  tree = w().get_local_tree();
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[2].name, "inner");
  EXPECT_EQ(tree[2].depth, 2);
  EXPECT_EQ(w().get_local_path(), "/home/me") << "a tree listing leaves the pane's rows alone";
  w().invoke_toggle_directory(false, 1);
  EXPECT_EQ(w().get_local_tree().size(), 3u);
  w().invoke_choose_directory(false, 2);
  EXPECT_EQ(source_.lists.back().path, "@roots");
  // A folder inside an expanded branch is shown there; one outside any
  // branch gets a row of its own.
  w().invoke_open_entry(true, "/srv/data");
  tree = RemoteTreeAfter(Listing("/srv/data", "/srv", {}));
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[1].name, "data");
  EXPECT_TRUE(tree[1].current);
  w().invoke_open_path(true, "/opt/x");
  tree = RemoteTreeAfter(Listing("/opt/x", "/opt", {}));
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[3].name, "x");
  EXPECT_EQ(tree[3].depth, 0);
  EXPECT_TRUE(tree[3].current);
}

TEST_F(FileBrowserWindowTest, DragPayloadsResolveOnceForTheOtherPane) {
  LoadBoth();
  w().invoke_toggle_entry(false, 1);
  w().invoke_toggle_entry(false, 2);
  EXPECT_EQ(w().invoke_make_drag_payload(false, "/home/me/lnk", 0), "") << "links cannot be dragged";
  const std::string token = w().invoke_make_drag_payload(false, "/home/me/A.txt", 0);
  ASSERT_FALSE(token.empty());
  w().invoke_drag_changed(token, true);
  EXPECT_TRUE(w().get_drag_active());
  EXPECT_EQ(w().get_drag_item_count(), 2) << "a selected entry drags the whole selection";
  EXPECT_FALSE(w().invoke_can_drop(false, token));
  EXPECT_TRUE(w().invoke_can_drop(true, token));
  EXPECT_FALSE(w().invoke_can_drop(true, "drag-999"));
  EXPECT_FALSE(w().invoke_can_drop(true, "garbage"));
  EXPECT_TRUE(w().invoke_drop(true, token));
  EXPECT_FALSE(w().invoke_drop(true, token)) << "a payload is used once";
  ASSERT_EQ(source_.copies.size(), 1u);
  EXPECT_EQ(source_.copies[0].paths, (std::vector<std::string>{"/home/me/A.txt", "/home/me/b.txt"}));
  w().invoke_drag_changed(token, false);
  EXPECT_FALSE(w().get_drag_active());
  EXPECT_EQ(w().get_drag_item_count(), 0);

  // An unselected entry drags alone; a cancel or navigation invalidates it.
  const std::string single = w().invoke_make_drag_payload(true, "/srv/r.bin", 0);
  w().invoke_drag_changed(single, true);
  EXPECT_EQ(w().get_drag_item_count(), 1);
  EXPECT_EQ(w().get_remote_selected_count(), 1);
  w().invoke_cancel_drag();
  EXPECT_FALSE(w().invoke_can_drop(false, single));
  const std::string again = w().invoke_make_drag_payload(true, "/srv/r.bin", 0);
  w().invoke_refresh(false);
  EXPECT_FALSE(w().invoke_can_drop(false, again));
}

TEST_F(FileBrowserWindowTest, TaskListMirrorsRecordsNewestFirst) {
  LoadBoth();
  TransferRecord batch = Record(5, TransferState::Sending, 100, 10);
  batch.batch = TransferBatch{};
  batch.batch->file_count = 2;
  TransferRecord child_a = Record(6, TransferState::Sending, 50, 10);
  child_a.parent_id = 5;
  TransferRecord child_b = Record(7, TransferState::Queued, 50, 0);
  child_b.parent_id = 5;
  source_.tasks = {Record(3, TransferState::Completed, 10, 10), batch, child_a, child_b,
                   Record(4, TransferState::Failed, 10, 1)};
  Tick();
  auto ids = [&] {
    std::vector<int> out;
    for (const auto& t : w().get_tasks()) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<int>{5, 4, 3}));
  EXPECT_EQ(w().get_task_summary_text(), "3 items · 1 active · 1 failed");
  EXPECT_TRUE(w().get_tasks_expanded());
  w().invoke_toggle_task_expanded(5);
  Tick();
  EXPECT_EQ(ids(), (std::vector<int>{5, 6, 7, 4, 3}));
  EXPECT_TRUE(w().get_tasks()[1].is_child);
  EXPECT_EQ(w().get_task_summary_text(), "3 items · 1 active · 1 failed") << "file rows are not counted";
  w().invoke_cancel_task(6);
  EXPECT_EQ(source_.cancelled, std::vector<uint32_t>{6});
  w().invoke_clear_completed();
  Tick();
  EXPECT_EQ(ids(), (std::vector<int>{5, 6, 7})) << "finished tasks are hidden, members of a batch stay";
  int row_events = 0;
  const ui::Value model = memory().GetProperty("", "tasks");
  ASSERT_NE(model.model, nullptr);
  model.model->AddObserver({[&](size_t, const ui::Value&) { ++row_events; }, [&](size_t, const ui::Value&) { ++row_events; },
                            [&](size_t) { ++row_events; }});
  Tick();
  EXPECT_EQ(row_events, 0) << "an unchanged list tells the window nothing";
  source_.tasks[2].transferred_bytes = 40;
  Tick();
  EXPECT_EQ(row_events, 1) << "one changed row, one row notification";
}

TEST_F(FileBrowserWindowTest, ACompletedTaskRelistsIdlePanesHalfASecondLater) {
  LoadBoth();
  const size_t lists = source_.lists.size();
  source_.tasks = {Record(3, TransferState::Completed, 10, 10)};
  Tick();
  EXPECT_EQ(source_.lists.size(), lists);
  now_ += 500'000'000;
  Tick();
  ASSERT_EQ(source_.lists.size(), lists + 2);
  EXPECT_EQ(source_.lists[lists].path, "/home/me");
  EXPECT_EQ(source_.lists[lists + 1].path, "/srv");
}

TEST_F(FileBrowserWindowTest, APaneListedAgainAfterATransferStaysUsableAndKeepsWhatWasPickedMeanwhile) {
  LoadBoth();
  source_.tasks = {Record(3, TransferState::Completed, 10, 10)};
  Tick();
  now_ += 500'000'000;
  Tick();
  // Both listed again; the panes still show their rows and take clicks.
  EXPECT_FALSE(w().get_local_loading());
  EXPECT_FALSE(w().get_remote_loading());
  EXPECT_TRUE(w().get_can_transfer());
  ASSERT_EQ(Names(w().get_local_entries()), (std::vector<std::string>{"Docs", "A.txt", "b.txt", "lnk"}));
  w().invoke_toggle_entry(false, 1);
  w().invoke_toggle_entry(false, 2);
  EXPECT_TRUE(w().get_can_send_to_remote());
  // The answer: A.txt is still there, b.txt went, c.txt came.
  source_.Reply(source_.LastList(true), Listing("/home/me", "/home", {Folder("Docs"), File("A.txt", 10, "", 1),
                                                                     File("c.txt", 3, "", 5), Link("lnk")}));
  Tick();
  const auto rows = w().get_local_entries();
  ASSERT_EQ(Names(rows), (std::vector<std::string>{"Docs", "A.txt", "c.txt", "lnk"}));
  EXPECT_TRUE(rows[1].selected);
  EXPECT_FALSE(rows[2].selected);
  EXPECT_EQ(w().get_local_selected_count(), 1) << "the file that went is no longer picked";
  EXPECT_TRUE(w().get_can_send_to_remote());
  // A folder the person opens is listed as before: loading, nothing picked.
  w().invoke_open_path(false, "/home/me/Docs");
  EXPECT_TRUE(w().get_local_loading());
  EXPECT_EQ(w().get_local_selected_count(), 0);
}

TEST_F(FileBrowserWindowTest, TransferRequestResultsReachTheStatusLine) {
  LoadBoth();
  source_.Reply(0, {{"ok", false}, {"error", "busy"}});
  Tick();
  EXPECT_EQ(w().get_status_message(), "Too many pending requests. Try again shortly.");
  EXPECT_TRUE(w().get_status_is_error());
  source_.Reply(0, {{"ok", true}});
  Tick();
  EXPECT_EQ(w().get_status_message(), "Too many pending requests. Try again shortly.") << "an error stays";
  controller_->SetStatus("", false);
  source_.Reply(0, {{"ok", true}, {"message", "cancelling"}});
  Tick();
  EXPECT_EQ(w().get_status_message(), "Cancelling transfer…");
}

TEST_F(FileBrowserWindowTest, SelectionRevisionWrapsToZero) {
  memory().SetProperty("", "selection_revision", ui::ToValue(INT_MAX));
  w().invoke_cancel_drag();
  EXPECT_EQ(w().get_selection_revision(), 0);
}

TEST_F(FileBrowserWindowTest, CloseRequestHidesAndSessionLossCloses) {
  LoadBoth();
  controller_->Present(false);
  EXPECT_TRUE(w().window().is_visible());
  const std::string token = w().invoke_make_drag_payload(false, "/home/me/A.txt", 0);
  w().invoke_drag_changed(token, true);
  EXPECT_TRUE(controller_->HandleCloseRequest());
  EXPECT_FALSE(w().window().is_visible());
  EXPECT_FALSE(w().get_drag_active());
  EXPECT_FALSE(w().invoke_can_drop(true, token));
  EXPECT_FALSE(controller_->closed());
  controller_->Present(true);
  EXPECT_TRUE(w().window().is_visible());
  EXPECT_TRUE(w().get_tasks_expanded());

  source_.generation = 2;  // the peer reconnected
  EXPECT_FALSE(controller_->HandleReply());
  EXPECT_TRUE(controller_->closed());
  EXPECT_FALSE(w().get_session_active());
  EXPECT_FALSE(w().get_can_transfer());
  EXPECT_FALSE(w().window().is_visible());
}

// The window system's close reaches the controller through the polled
// watch: the window hides and the drag ends; windows of two peers carry
// titles of their own, by which each one's watch finds its window.
TEST_F(FileBrowserWindowTest, APolledWindowSystemCloseHidesAndEndsTheDragAndEachPeerHasItsTitle) {
  bool closed = false;
  FileBrowserWindow::Options options = Opts();
  options.close_requested = [&] { return std::exchange(closed, false); };
  FileBrowserWindow other(source_, "444555666", true, kEnglish, Opts());
  FileBrowserWindow chinese(source_, "111222333", true, 0, Opts());
  FileBrowserWindow watched(source_, "111222333", true, kEnglish, options);
  EXPECT_EQ(watched.WindowTitle(), "File transfer \u2014 111222333");
  EXPECT_EQ(watched.window().get_window_title(), watched.WindowTitle());
  EXPECT_EQ(other.WindowTitle(), "File transfer \u2014 444555666");
  EXPECT_EQ(chinese.WindowTitle(), "文件传输 \u2014 111222333");
  source_.Reply(source_.LastList(true), Listing("/home/me", "/home", {File("A.txt", 10, "", 1)}));
  source_.Reply(source_.LastList(false), Listing("/srv", "/", {Folder("data")}));
  now_ += FileBrowserWindow::kPollIntervalNs;
  ASSERT_TRUE(watched.HandleReply());
  watched.Present(false);
  ASSERT_TRUE(watched.window().window().is_visible());
  watched.window().invoke_drag_changed(watched.window().invoke_make_drag_payload(false, "/home/me/A.txt", 0), true);
  ASSERT_TRUE(watched.window().get_drag_active());
  ASSERT_TRUE(watched.HandleReply());
  EXPECT_TRUE(watched.window().window().is_visible()) << "no close asked yet";
  closed = true;
  EXPECT_TRUE(watched.HandleReply());
  EXPECT_FALSE(watched.window().window().is_visible());
  EXPECT_FALSE(watched.window().get_drag_active());
  EXPECT_FALSE(watched.closed()) << "a close only hides";
}

TEST_F(FileBrowserWindowTest, RemoteListingWithoutAPeerShowsTheDisconnectedError) {
  source_.usable = false;
  const size_t lists = source_.lists.size();
  w().invoke_refresh(true);
  EXPECT_EQ(source_.lists.size(), lists);
  EXPECT_EQ(w().get_status_message(), "Disconnected. Reconnect and reopen the file manager.");
  EXPECT_TRUE(w().get_status_is_error());
}

TEST_F(FileBrowserWindowTest, OutcomesCountAsShownOnlyInAVisibleOpenList) {
  LoadBoth();
  source_.tasks = {Record(3, TransferState::Completed, 10, 10), Record(4, TransferState::Failed, 10, 1)};
  Tick();
  EXPECT_FALSE(controller_->IsOutcomeShown(3, TransferState::Completed)) << "hidden window";
  controller_->Present(false);
  EXPECT_TRUE(controller_->IsOutcomeShown(3, TransferState::Completed));
  EXPECT_FALSE(controller_->IsOutcomeShown(3, TransferState::Failed)) << "another state";
  EXPECT_FALSE(controller_->IsOutcomeShown(9, TransferState::Completed)) << "an unknown task";
  memory().SetProperty("", "tasks_expanded", ui::ToValue(false));
  EXPECT_FALSE(controller_->IsOutcomeShown(4, TransferState::Failed));
  w().invoke_clear_completed();
  EXPECT_TRUE(controller_->IsOutcomeShown(4, TransferState::Failed)) << "dismissed from the list";
  w().window().set_minimized(true);
  EXPECT_FALSE(controller_->IsOutcomeShown(4, TransferState::Failed));
}

TEST_F(FileBrowserWindowTest, PresentingAgainRetriesAFailedRemoteListing) {
  LoadBoth();
  w().invoke_refresh(true);
  source_.Reply(source_.LastList(false), {{"ok", false}, {"error", "timeout"}});
  Tick();
  EXPECT_EQ(w().get_remote_error_text(),
            "Peer did not respond. Update both ends to a version that supports file browsing, then retry.");
  EXPECT_EQ(Names(w().get_remote_entries()), (std::vector<std::string>{"data", "r.bin"})) << "the old rows stay";
  EXPECT_FALSE(w().get_can_transfer());
  const size_t lists = source_.lists.size();
  controller_->Present(false);
  ASSERT_EQ(source_.lists.size(), lists + 1);
  EXPECT_EQ(source_.lists.back().path, "/srv");
  EXPECT_FALSE(source_.lists.back().local);
}

// A window shows centred on the usable area of the screen it is on, the
// main screen when it is on none, unless it is maximized or full screen.
TEST_F(FileBrowserWindowTest, ShowingCentresTheWindowOnItsScreen) {
  using Area = ui::WindowGeometry;
  const std::vector<Area> two = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  const struct {
    const char* what;
    std::vector<Area> screens;
    float scale;
    float start_x, start_y;
    bool maximized, fullscreen;
    float x, y;
  } cases[] = {
      {"one screen", {{0, 0, 1920, 1080}}, 1, 0, 0, false, false, 510, 230},
      {"a panel above", {{0, 40, 1920, 1040}}, 1, 0, 0, false, false, 510, 250},
      {"on the second screen", two, 1, 2000, 100, false, false, 2750, 410},
      {"on no screen", two, 1, -5000, -5000, false, false, 510, 230},
      {"twice as dense", {{0, 0, 3840, 2160}}, 2, 0, 0, false, false, 510, 230},
      {"smaller than the window", {{100, 50, 800, 600}}, 1, 0, 0, false, false, 100, 50},
      {"maximized", two, 1, 30, 20, true, false, 30, 20},
      {"full screen", two, 1, 30, 20, false, true, 30, 20},
  };
  for (const auto& c : cases) {
    FileBrowserWindow::Options options = Opts();
    options.screen_areas = [&c] { return c.screens; };
    FileBrowserWindow window(source_, "peer", true, kEnglish, options);
    auto& backend = static_cast<ui::MemoryBackend&>(window.window().backend());
    backend.set_scale_factor(c.scale);
    const ui::WindowHandle handle = window.window().window();
    handle.set_position(c.start_x, c.start_y);
    handle.set_maximized(c.maximized);
    handle.set_fullscreen(c.fullscreen);
    window.Present(false);
    EXPECT_TRUE(handle.is_visible()) << c.what;
    EXPECT_FLOAT_EQ(handle.geometry().x, c.x) << c.what;
    EXPECT_FLOAT_EQ(handle.geometry().y, c.y) << c.what;
    EXPECT_FLOAT_EQ(handle.geometry().width, 900) << c.what;
  }
}

// With no screen known yet the window waits: a later tick shows it, centred,
// once a screen is there.
TEST_F(FileBrowserWindowTest, AWindowWithoutAKnownScreenStillShowsAndIsCentredOnceOneIsKnown) {
  std::vector<ui::WindowGeometry> screens;
  FileBrowserWindow::Options options = Opts();
  options.screen_areas = [&screens] { return screens; };
  FileBrowserWindow window(source_, "peer", true, kEnglish, options);
  const ui::WindowHandle handle = window.window().window();
  window.Present(false);
  EXPECT_TRUE(handle.is_visible()) << "no screen known: shown where it is";
  // Hidden by the window system's close, it is centred when shown again.
  screens = {{0, 0, 1920, 1080}};
  handle.set_position(0, 0);
  ASSERT_TRUE(window.HandleCloseRequest());
  window.Present(false);
  EXPECT_TRUE(handle.is_visible());
  EXPECT_FLOAT_EQ(handle.geometry().x, 510);
}

}  // namespace
}  // namespace brennvale
