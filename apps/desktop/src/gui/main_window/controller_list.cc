#include "gui/main_window/controller_list.h"

#include <algorithm>

namespace brennvale {

void ControllerList::BindCallbacks() {
  // A row's button ends that controller's session with this host.
  window_.on_disconnect_controller([this](const std::string& id) { source_.CloseServerController(id); });
  // Closes those listed when the user confirmed, from a copy: closing
  // changes the runtime's table.
  window_.on_disconnect_all_controllers([this] {
    const std::vector<std::string> ids = shown_;
    for (const std::string& id : ids) source_.CloseServerController(id);
  });
  // An index the list no longer has keeps the selection.
  window_.on_select_controller([this](int index) {
    if (index < 0 || static_cast<size_t>(index) >= shown_.size()) return;
    source_.SetSelectedController(shown_[static_cast<size_t>(index)]);
  });
}

void ControllerList::Sync() {
  if (!source_.TakeControllersChanged()) return;
  std::vector<ControllerRow> rows = source_.ActiveControllerRows();
  for (ControllerRow& row : rows) {
    if (row.name.empty()) row.name = row.id;
  }
  std::sort(rows.begin(), rows.end(), [](const ControllerRow& a, const ControllerRow& b) { return a.id < b.id; });
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const ControllerRow& row : rows) ids.push_back(row.id);

  // A menu opened over the old list no longer fits it.
  if (ids != shown_) {
    window_.set_controller_menu_open(false);
    window_.set_confirming_disconnect_all(false);
  }
  if (ids.empty()) window_.set_controller_panel_open(false);
  window_.set_controller_count(static_cast<int>(ids.size()));
  shown_ = ids;

  std::vector<ui::ControllerEntry> entries(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    entries[i].id = rows[i].id;
    entries[i].name = rows[i].name;
  }
  if (model_->RowCount() != entries.size()) {
    while (model_->RowCount() > 0) model_->erase(model_->RowCount() - 1);
    for (const ui::ControllerEntry& entry : entries) model_->push_back(entry);
  } else {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!(*model_->row_data(i) == entries[i])) model_->set_row_data(i, entries[i]);
    }
  }

  int index = 0;
  if (ids.empty()) {
    source_.SetSelectedController("");
  } else {
    const auto found = std::find(ids.begin(), ids.end(), source_.SelectedController());
    if (found != ids.end()) {
      index = static_cast<int>(found - ids.begin());
    } else {
      source_.SetSelectedController(ids.front());
    }
  }
  window_.set_selected_controller_index(index);
}

}  // namespace brennvale
