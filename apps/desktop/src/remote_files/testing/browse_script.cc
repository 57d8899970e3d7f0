/*
 * Drives or watches a file browser window for end-to-end tests, one call to Tick at a time. Each
 * tick first lets the controller handle replies, then prints changed task states, and then either
 * reports the window's state or runs the scripted walk. The walk is a state machine that moves at
 * most one step per tick and stays in a step until the window shows the result it waits for.
 * Printed text is remembered per key or task id, so polling repeats a line only after a change.
 */
#include "remote_files/testing/browse_script.h"

#include <utility>

namespace brennvale::testing {

// The flag is read from paths_, because the parameter has already been moved from. The controller
// keeps working with source_ and, without a real window, factory_, so both are declared before
// controller_ and outlive it on destruction.
BrowseScript::BrowseScript(FileTransferManager& manager, const std::string& peer, Paths paths,
                           std::function<void(const std::string&)> print)
    : paths_(std::move(paths)), print_(std::move(print)), source_(manager) {
  FileBrowserWindow::Options options;
  if (!paths_.window) options.factory = &factory_;
  controller_ = std::make_unique<FileBrowserWindow>(source_, peer, true, 1, options);
  if (paths_.window) controller_->window().window().set_position(0, 0);
  controller_->Present(false);
}

// A new key starts as an empty string, so the first non-empty line always prints and an empty one
// never does until something else was shown.
void BrowseScript::PrintChanged(const std::string& key, const std::string& line) {
  std::string& shown = shown_lines_[key];
  if (shown == line) return;
  shown = line;
  print_(line);
}

void BrowseScript::ReportWindow() {
  const ui::FileBrowserWindow& w = controller_->window();
  for (const bool remote : {false, true}) {
    const char* side = remote ? "remote" : "local";
    const bool descending = remote ? w.get_remote_sort_descending() : w.get_local_sort_descending();
    // Pane and tree have separate keys per side, so a change in one does not reprint the other.
    // Sorting by column 2 in descending order reads "sort=2d".
    PrintChanged(std::string("pane ") + side,
                 std::string("browse_pane ") + side + " path=" + (remote ? w.get_remote_path() : w.get_local_path()) +
                     " loading=" + std::to_string(remote ? w.get_remote_loading() : w.get_local_loading()) +
                     " sort=" + std::to_string(remote ? w.get_remote_sort_column() : w.get_local_sort_column()) +
                     (descending ? "d" : "a") + " selected=" +
                     std::to_string(remote ? w.get_remote_selected_count() : w.get_local_selected_count()) +
                     " filter=" + (remote ? w.get_remote_filter_text() : w.get_local_filter_text()) +
                     " entries=" + Names(remote));
    std::string tree = std::string("browse_tree ") + side + " ";
    for (const auto& node : remote ? w.get_remote_tree() : w.get_local_tree()) {
      // A node "docs" at depth 1 that is expanded but not current becomes "docs:1:10,".
      tree += node.name + ":" + std::to_string(node.depth) + ":" + std::to_string(node.expanded) +
              std::to_string(node.current) + ",";
    }
    PrintChanged(std::string("tree ") + side, tree);
  }
  PrintChanged("drag", "browse_drag active=" + std::to_string(w.get_drag_active()) +
                           " count=" + std::to_string(w.get_drag_item_count()) +
                           " target=" + std::to_string(w.get_drop_target()));
  // The cast drops the fraction, so a height going from 120.2 to 120.8 prints nothing new.
  PrintChanged("panel", "browse_task_panel expanded=" + std::to_string(w.get_tasks_expanded()) +
                            " height=" + std::to_string(static_cast<int>(w.get_task_list_height())));
  std::string rows;
  const auto tasks = w.get_tasks();
  for (size_t i = 0; i < tasks.size(); ++i) {
    const ui::BrowserTask& task = tasks[i];
    rows += "browse_task_row " + std::to_string(i) + " " + std::to_string(task.id) + (task.incoming ? " in " : " out ") +
            task.name + " child=" + std::to_string(task.is_child) + " cancellable=" + std::to_string(task.cancellable) +
            " expanded=" + std::to_string(task.expanded) + "\n";
  }
  // The list is compared as one block, so a change in one row reprints every row. A list that
  // becomes empty prints nothing but is remembered, so the same rows print again if they return.
  std::string& shown = shown_lines_["tasks"];
  if (shown == rows) return;
  shown = rows;
  // Every row ends in a newline, so this loop also reaches the last one and passes it on without
  // the newline.
  for (size_t from = 0, end = 0; (end = rows.find('\n', from)) != std::string::npos; from = end + 1) {
    print_(rows.substr(from, end - from));
  }
}

// An empty path counts as unsettled even when the pane is not loading.
bool BrowseScript::Settled(bool remote) const {
  const ui::FileBrowserWindow& w = controller_->window();
  return remote ? !w.get_remote_loading() && !w.get_remote_path().empty()
                : !w.get_local_loading() && !w.get_local_path().empty();
}

// The index is a position in the entries as now sorted and filtered, so look it up again after
// either changes. The first match wins, and -1 means no such row.
int BrowseScript::RowOf(bool remote, const std::string& name) const {
  const ui::FileBrowserWindow& w = controller_->window();
  const auto rows = remote ? w.get_remote_entries() : w.get_local_entries();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

std::string BrowseScript::Names(bool remote) const {
  const ui::FileBrowserWindow& w = controller_->window();
  std::string out;
  for (const auto& row : remote ? w.get_remote_entries() : w.get_local_entries()) out += row.name + ",";
  return out;
}

// States are kept by task id, so two tasks with the same name are reported independently.
void BrowseScript::ReportTasks() {
  for (const ui::BrowserTask& task : controller_->window().get_tasks()) {
    std::string& shown = shown_states_[task.id];
    if (shown == task.state_text) continue;
    shown = task.state_text;
    print_("browse_task " + std::string(task.incoming ? "in " : "out ") + task.name + " " + task.state_text);
  }
}

bool BrowseScript::TaskState(const std::string& name, const std::string& state) const {
  for (const ui::BrowserTask& task : controller_->window().get_tasks()) {
    // This is a prefix test, so "Completed" also matches a state text that continues after that
    // word.
    if (task.name == name && task.state_text.rfind(state, 0) == 0) return true;
  }
  return false;
}

// Returning false has touched nothing, so the caller can try again on the next tick. True means
// the send was invoked, even if the printed outcome is 0.
bool BrowseScript::UploadAfter(const std::string& finished, const std::string& upload, const std::string& line) {
  const ui::FileBrowserWindow& w = controller_->window();
  if (!TaskState(finished, "Completed") || !Settled(false) || !w.get_can_transfer()) return false;
  const int row = RowOf(false, upload);
  if (row < 0) return false;
  w.invoke_toggle_entry(false, row);
  w.invoke_send_selection(false);
  // Prints 1 only if the selection is empty after sending and the status shows no error.
  print_(line + std::to_string(w.get_local_selected_count() == 0 && !w.get_status_is_error()));
  return true;
}

void BrowseScript::Tick() {
  if (!controller_->HandleReply()) return;
  ReportTasks();
  if (paths_.window) {
    ReportWindow();
    return;
  }
  const ui::FileBrowserWindow& w = controller_->window();
  switch (step_) {
    case Step::kDefaults:
      // Both panes must finish their first listing before the script opens its own folders.
      if (!Settled(false) || !Settled(true)) return;
      w.invoke_open_path(false, paths_.local_dir);
      w.invoke_open_path(true, paths_.remote_dir);
      step_ = Step::kOpened;
      return;
    case Step::kOpened: {
      // Paths are compared exactly, so the given folders must be spelled as the window reports
      // them. This also keeps the step from acting on the earlier listings.
      if (!Settled(false) || !Settled(true) || w.get_local_path() != paths_.local_dir ||
          w.get_remote_path() != paths_.remote_dir || !w.get_can_transfer()) {
        return;
      }
      print_("browse_listed local=" + Names(false) + " remote=" + Names(true));
      w.invoke_sort_by(true, 2);
      print_("browse_sorted remote=" + Names(true));
      w.invoke_filter_changed(true, paths_.download);
      print_("browse_filtered remote=" + std::to_string(w.get_remote_entries().size()));
      // The filter is cleared before the row lookup, so the index refers to the full, sorted list.
      w.invoke_filter_changed(true, "");
      const int row = RowOf(true, paths_.download);
      // A missing file gives an empty path instead of indexing with -1.
      const std::string path = row < 0 ? std::string() : w.get_remote_entries()[row].path;
      const std::string token = w.invoke_make_drag_payload(true, path, w.get_selection_revision());
      w.invoke_drag_changed(token, true);
      // Drag state is read while the drag is still on, before the drop and the closing call can
      // change it.
      const bool active = w.get_drag_active();
      const int count = w.get_drag_item_count();
      const bool dropped = w.invoke_can_drop(false, token) && w.invoke_drop(false, token);
      w.invoke_drag_changed(token, false);
      print_("browse_drag active=" + std::to_string(active) + " count=" + std::to_string(count) +
             " drop=" + std::to_string(dropped));
      // The step advances whatever the drop returned; the next one then waits for a task with the
      // download's name to complete.
      step_ = Step::kDownloading;
      return;
    }
    case Step::kDownloading:
      if (UploadAfter(paths_.download, paths_.upload, "browse_upload ")) step_ = Step::kUploading;
      return;
    case Step::kUploading:
      if (UploadAfter(paths_.upload, paths_.cancel, "browse_cancel_upload ")) step_ = Step::kCancelling;
      return;
    case Step::kCancelling:
      if (cancel_asked_) return;
      for (const ui::BrowserTask& task : w.get_tasks()) {
        if (task.name != paths_.cancel) continue;
        // The request's row holds the file rows that can be cancelled.
        if (task.expandable && !task.expanded) w.invoke_toggle_task_expanded(task.id);
        // The request's own row is passed over. If no cancellable child is listed yet, the step
        // stays and the next tick searches again.
        if (!task.is_child || !task.cancellable) continue;
        w.invoke_cancel_task(task.id);
        cancel_asked_ = true;
        // This reports only the request to cancel. The resulting state comes from ReportTasks,
        // which keeps running on ticks after the last step.
        print_("browse_cancel_asked " + task.name);
        step_ = Step::kDone;
        return;
      }
      return;
    case Step::kDone:
      return;
  }
}

}  // namespace brennvale::testing
