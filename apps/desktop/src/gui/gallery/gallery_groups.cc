#include "gui/gallery/gallery_groups.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "i18n/translation.h"
#include "lan/endpoints.h"
#include "recent_connections/larvion_groups.h"
#include "recent_connections/thumbnail.h"

namespace brennvale {

namespace {

constexpr char kSaveFailed[] = "保存失败，请重试";

template <typename Row>
void ReplaceModelRows(ui::VectorModel<Row>& model, std::vector<Row> rows) {
  while (model.RowCount() > 0) model.erase(model.RowCount() - 1);
  for (Row& row : rows) model.push_back(std::move(row));
}

template <typename Row>
std::vector<Row> ModelRows(const ui::VectorModel<Row>& model) {
  std::vector<Row> rows;
  for (size_t i = 0; i < model.RowCount(); ++i) rows.push_back(*model.row_data(i));
  return rows;
}

// 1-based; 0 for "" or a name that is no group.
int32_t GroupPosition(const LarvionWorkspace& workspace, const std::string& name) {
  if (name.empty()) return 0;
  const auto it = std::find(workspace.groups.begin(), workspace.groups.end(), name);
  return it == workspace.groups.end() ? 0 : static_cast<int32_t>(it - workspace.groups.begin()) + 1;
}

// Row 0 stands for no group: ticked exactly when no group row is.
void SettleNoGroupRow(std::vector<ui::DeviceGroupOption>& rows) {
  if (rows.empty()) return;
  rows[0].selected = std::none_of(rows.begin() + 1, rows.end(), [](const auto& row) { return row.selected; });
}

}  // namespace

GalleryGroups::GalleryGroups(ui::MainWindow& main, ui::MainWindow& hub, LarvionWorkspace& live,
                             const std::string& path, std::array<DeviceGroupOptions, 2> options,
                             RecentDeviceRows recent, GalleryEditHost& host)
    : main_(main),
      hub_(hub),
      live_(live),
      path_(path),
      options_(std::move(options)),
      recent_(std::move(recent)),
      host_(host) {}

std::string GalleryGroups::Translated(const std::string& source) const {
  return LookupTranslation(source, host_.Language());
}

void GalleryGroups::ShowLarvionNotice(const std::string& source_text) {
  hub_.set_larvion_notice_text(Translated(source_text));
}

void GalleryGroups::ShowGroupNotice(int window, const std::string& source_text) {
  Window(window).set_group_notice_text(Translated(source_text));
}

std::string GalleryGroups::HubGroupName() const {
  const int32_t index = hub_.get_larvion_group_index();
  if (index < 1 || static_cast<size_t>(index) > live_.groups.size()) return {};
  return live_.groups[static_cast<size_t>(index) - 1];
}

void GalleryGroups::SelectHubGroup(const std::string& name) {
  hub_.set_larvion_group_index(GroupPosition(live_, name));
}

// ---------------------------------------------------------------- picker

bool GalleryGroups::PickerAction(const std::string& action, const std::string& argument) {
  if (action == "add-open") {
    hub_.set_larvion_notice_text("");
  } else if (action == "recent-open") {
    OpenPicker();
  } else if (action == "recent-close") {
    picker_open_ = false;
    ReplaceModelRows(*recent_, {});
    hub_.set_recent_selected_count(0);
    hub_.set_recent_device_count(0);
    hub_.set_larvion_notice_text("");
  } else if (action == "recent-select" || action == "recent-all") {
    SelectInPicker(action, argument);
  } else {
    return false;
  }
  return true;
}

void GalleryGroups::OpenPicker() {
  host_.ReleaseHubCapture();
  host_.RequestPresenceRefresh();
  hub_.set_larvion_notice_text("");
  hub_.set_larvion_group_name(HubGroupName());
  picker_open_ = true;
  picker_refreshed_ = {};
  ReplaceModelRows(*recent_, PickerRows());
  hub_.set_gallery_recent_devices(recent_);
  int32_t addable = 0;
  for (size_t i = 0; i < recent_->RowCount(); ++i) addable += recent_->row_data(i)->placed ? 0 : 1;
  hub_.set_recent_selected_count(0);
  hub_.set_recent_device_count(addable);
}

std::vector<ui::GalleryRecentDevice> GalleryGroups::PickerRows() const {
  std::vector<ui::GalleryRecentDevice> rows;
  std::set<std::string> seen;
  for (const runtime::RecentRecord& record : host_.RecentRecords()) {
    if (!record.controller_id.empty()) continue;  // an incoming connection
    const bool lan = !record.address.empty();
    const std::string key = lan ? Thumbnail::LanEndpointKey(record.address, record.port) : record.remote_id;
    if (!IsLarvionDeviceKey(key) || !seen.insert(key).second) continue;
    ui::GalleryRecentDevice row;
    row.device_id = key;
    row.lan_endpoint = lan ? lan::FormatEndpoint(record.address, static_cast<uint32_t>(record.port)) : std::string();
    row.name = host_.AliasFor(record);
    // A LAN device has no presence report, so its status stays unknown.
    row.reachable = !lan && host_.FreshlyOnline(key);
    row.placed = row.picked = live_.wall.count(key) != 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

void GalleryGroups::RefreshPicker(std::chrono::steady_clock::time_point now) {
  if (!picker_open_ || (picker_refreshed_ != std::chrono::steady_clock::time_point{} &&
                        now - picker_refreshed_ < kPickerRefresh))
    return;
  picker_refreshed_ = now;
  std::vector<ui::GalleryRecentDevice> rows = PickerRows();
  // A tick the user set stays while its device is listed and off the wall;
  // a device that leaves the wall comes back unticked.
  std::map<std::string, bool> ticked;
  for (size_t i = 0; i < recent_->RowCount(); ++i) {
    const ui::GalleryRecentDevice& row = *recent_->row_data(i);
    if (!row.placed) ticked[row.device_id] = row.picked;
  }
  for (ui::GalleryRecentDevice& row : rows) {
    if (row.placed) continue;
    const auto it = ticked.find(row.device_id);
    row.picked = it != ticked.end() && it->second;
  }
  ShowPickerRows(std::move(rows));
}

void GalleryGroups::ShowPickerRows(std::vector<ui::GalleryRecentDevice> rows) {
  int32_t addable = 0, picked = 0;
  for (const ui::GalleryRecentDevice& row : rows) {
    if (row.placed) continue;
    ++addable;
    if (row.picked) ++picked;
  }
  bool same_devices = rows.size() == recent_->RowCount();
  for (size_t i = 0; same_devices && i < rows.size(); ++i) {
    same_devices = recent_->row_data(i)->device_id == rows[i].device_id;
  }
  if (same_devices) {
    // Rows are written only when they changed: the open list keeps its scroll.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!(*recent_->row_data(i) == rows[i])) recent_->set_row_data(i, std::move(rows[i]));
    }
  } else {
    ReplaceModelRows(*recent_, std::move(rows));
  }
  if (hub_.get_recent_device_count() != addable) hub_.set_recent_device_count(addable);
  if (hub_.get_recent_selected_count() != picked) hub_.set_recent_selected_count(picked);
}

void GalleryGroups::SelectInPicker(const std::string& action, const std::string& argument) {
  const bool target = hub_.get_recent_selected_count() < hub_.get_recent_device_count();
  const bool all = action == "recent-all";
  int32_t count = 0;
  for (size_t i = 0; i < recent_->RowCount(); ++i) {
    ui::GalleryRecentDevice row = *recent_->row_data(i);
    if (row.placed) continue;
    const bool before = row.picked;
    if (all) {
      row.picked = target;
    } else if (row.device_id == argument) {
      row.picked = !row.picked;
    }
    if (row.picked != before) recent_->set_row_data(i, row);
    if (row.picked) ++count;
  }
  hub_.set_recent_selected_count(count);
}

bool GalleryGroups::AddRecentDevicesToWall(const std::string& group) {
  LarvionWorkspace copy = live_;
  std::vector<std::string> keys;
  for (size_t i = 0; i < recent_->RowCount(); ++i) {
    const ui::GalleryRecentDevice& row = *recent_->row_data(i);
    if (!row.picked || row.placed || live_.wall.count(row.device_id)) continue;
    std::string key = row.device_id;
    if (!row.lan_endpoint.empty()) {
      try {
        key = RegisterLanEndpoint(copy, row.lan_endpoint);
      } catch (const std::exception& e) {
        hub_.set_larvion_notice_text(host_.LanErrorText(e.what()));
        return false;
      }
    }
    keys.push_back(std::move(key));
  }
  if (keys.empty()) return false;
  std::string name = group;
  const int code = CheckGroupForAssignment(live_, name, ReservedGroupNames(host_.Language()));
  if (code != kGroupNameAccepted) {
    ShowLarvionNotice(GroupNameMessage(code));
    return false;
  }
  for (const std::string& key : keys) {
    if (name.empty() && copy.wall.count(key)) continue;
    AddToWall(copy, key, name);
  }
  if (!SaveLarvionWorkspace(copy, path_)) {
    ShowLarvionNotice(kSaveFailed);
    return false;
  }
  CommitLarvionWorkspace(live_, copy);
  for (const std::string& key : keys) {
    host_.Dismissed().erase(key);
    host_.AdoptHubSession(key);
  }
  host_.ClearFocusedMember();
  live_.selection.clear();
  hub_.set_wall_selection_mode(false);
  SelectHubGroup(name);
  const std::vector<std::string> shown = WallMemberIds(live_, name);
  const size_t at = static_cast<size_t>(std::find(shown.begin(), shown.end(), keys.front()) - shown.begin());
  live_.page_index = live_.page_size > 0 ? static_cast<int>(at) / live_.page_size : 0;
  host_.InvalidateGallery();
  hub_.set_larvion_notice_text("");
  return true;
}

// ---------------------------------------------------------------- group dialogs

void GalleryGroups::GroupOptionsAction(const std::string& action, const std::string& argument, int window) {
  const int w = window == 1 ? 1 : 0;
  ui::MainWindow& target = Window(w);
  target.set_device_group_dialog_error_text("");
  ui::VectorModel<ui::DeviceGroupOption>& model = *options_[w];
  if (action == "open") {
    edited_[w] = argument;
    std::vector<ui::DeviceGroupOption> rows{{"", true}};
    for (const std::string& group : live_.groups) {
      const bool member = std::any_of(live_.members.begin(), live_.members.end(), [&](const LarvionMember& m) {
        return m.device_key == argument && m.group == group;
      });
      rows.push_back({group, member});
    }
    SettleNoGroupRow(rows);
    ReplaceModelRows(model, std::move(rows));
    target.set_device_group_options(options_[w]);
  } else if (action == "close") {
    edited_[w].clear();
    ReplaceModelRows(model, {});
  } else if (action == "toggle") {
    if (edited_[w].empty()) return;
    std::vector<ui::DeviceGroupOption> rows = ModelRows(model);
    for (size_t i = 1; i < rows.size(); ++i) {
      if (argument.empty()) {
        rows[i].selected = false;
      } else if (rows[i].name == argument) {
        rows[i].selected = !rows[i].selected;
      }
    }
    SettleNoGroupRow(rows);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!(*model.row_data(i) == rows[i])) model.set_row_data(i, rows[i]);
    }
    if (argument.empty()) target.set_device_group_dialog_name("");
  }
}

bool GalleryGroups::SaveDeviceGroups(const std::string& typed, int window) {
  const int w = window == 1 ? 1 : 0;
  ui::MainWindow& target = Window(w);
  const std::string key = edited_[w];
  if (!IsLarvionDeviceKey(key)) return false;
  std::vector<std::string> groups;
  for (const ui::DeviceGroupOption& row : ModelRows(*options_[w])) {
    if (row.selected && !row.name.empty()) groups.push_back(row.name);
  }
  std::string name = typed;
  const int code = CheckGroupForAssignment(live_, name, ReservedGroupNames(host_.Language()));
  if (code != kGroupNameAccepted) {
    target.set_device_group_dialog_error_text(Translated(GroupNameMessage(code)));
    return false;
  }
  if (!name.empty() && std::find(groups.begin(), groups.end(), name) == groups.end()) groups.push_back(name);
  LarvionWorkspace copy = live_;
  SetDeviceGroups(copy, key, groups);
  if (!SaveLarvionWorkspace(copy, path_)) {
    target.set_device_group_dialog_error_text(Translated(kSaveFailed));
    return false;
  }
  const std::string shown = HubGroupName();
  CommitLarvionWorkspace(live_, copy);
  SelectHubGroup(shown);
  host_.InvalidateGallery();
  target.set_device_group_dialog_error_text("");
  host_.SyncViews();
  return true;
}

bool GalleryGroups::RenameDeviceGroup(const std::string& old_name, const std::string& new_name, int window) {
  const std::string trimmed = TrimGroupName(new_name);
  const bool known = GroupPosition(live_, old_name) != 0;
  if ((new_name == old_name || trimmed == old_name) && known) {
    Window(window).set_group_notice_text("");
    return true;
  }
  const int code = CheckGroupRename(live_, old_name, new_name, ReservedGroupNames(host_.Language()));
  if (code != kGroupNameAccepted) {
    ShowGroupNotice(window, GroupNameMessage(code));
    return false;
  }
  LarvionWorkspace copy = live_;
  if (!RenameGroup(copy, old_name, trimmed) || !SaveLarvionWorkspace(copy, path_)) {
    ShowGroupNotice(window, kSaveFailed);
    return false;
  }
  std::string shown = HubGroupName();
  if (shown == old_name) shown = trimmed;
  CommitLarvionWorkspace(live_, copy);
  SelectHubGroup(shown);
  if (host_.HomeGroupFilter() == old_name) host_.SetHomeGroupFilter(trimmed);
  if (hub_.get_larvion_group_name() == old_name) hub_.set_larvion_group_name(trimmed);
  for (const DeviceGroupOptions& options : options_) {
    for (size_t i = 1; i < options->RowCount(); ++i) {
      ui::DeviceGroupOption row = *options->row_data(i);
      if (row.name != old_name) continue;
      row.name = trimmed;
      options->set_row_data(i, row);
    }
  }
  Window(window).set_group_notice_text("");
  host_.InvalidateGallery();
  host_.SyncViews();
  return true;
}

bool GalleryGroups::DeleteDeviceGroup(const std::string& name) {
  LarvionWorkspace copy = live_;
  if (!DeleteGroup(copy, name)) return true;
  if (!SaveLarvionWorkspace(copy, path_)) return false;
  const int32_t deleted = GroupPosition(live_, name);
  const int32_t shown = hub_.get_larvion_group_index();
  CommitLarvionWorkspace(live_, copy);
  if (shown == deleted) {
    hub_.set_larvion_group_index(0);
  } else if (deleted < shown) {
    hub_.set_larvion_group_index(shown - 1);
  }
  if (host_.HomeGroupFilter() == name) host_.SetHomeGroupFilter(std::nullopt);
  for (const DeviceGroupOptions& options : options_) {
    if (options->RowCount() == 0) continue;
    std::vector<ui::DeviceGroupOption> rows = ModelRows(*options);
    rows.erase(std::remove_if(rows.begin() + 1, rows.end(), [&](const auto& row) { return row.name == name; }),
               rows.end());
    SettleNoGroupRow(rows);
    ReplaceModelRows(*options, std::move(rows));
  }
  host_.InvalidateGallery();
  host_.SyncViews();
  return true;
}

}  // namespace brennvale
