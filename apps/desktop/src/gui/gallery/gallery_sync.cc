#include "gui/gallery/gallery_sync.h"

#include <algorithm>
#include <utility>

#include "i18n/translation.h"
#include "recent_connections/larvion_groups.h"

namespace brennvale {

namespace {

// Rows of the same count are written where they changed, so the window
// keeps its model; another count makes a new model, which `bind` hands over.
template <typename Row, typename Bind>
void KeepRows(std::shared_ptr<ui::VectorModel<Row>>& model, std::vector<Row> rows, Bind bind) {
  if (model->RowCount() != rows.size()) {
    model = std::make_shared<ui::VectorModel<Row>>(std::move(rows));
    bind(model);
    return;
  }
  for (size_t row = 0; row < rows.size(); ++row) {
    if (*model->row_data(row) != rows[row]) model->set_row_data(row, std::move(rows[row]));
  }
}

}  // namespace

GallerySync::GallerySync(ui::MainWindow& hub, LarvionWorkspace& workspace, GallerySessions& sessions,
                         std::shared_ptr<ui::VectorModel<ui::GalleryTile>>& tiles,
                         std::shared_ptr<ui::VectorModel<ui::GalleryActionDevice>>* actions)
    : hub_(hub), workspace_(workspace), sessions_(sessions), tiles_(tiles), actions_(actions) {}

std::string GallerySync::Translated(const char* source) const {
  return LookupTranslation(source, sessions_.Language());
}

void GallerySync::Sync(Clock::time_point now, bool shown) {
  const auto interval = shown ? Clock::duration(kShownInterval) : Clock::duration(kHiddenInterval);
  if (refreshed_ != Clock::time_point{} && now - refreshed_ < interval) return;
  refreshed_ = now;
  Rebuild(now, shown);
}

void GallerySync::Rebuild(Clock::time_point now, bool shown) {
  pass_shown_ = shown;
  pass_now_ = now;
  if (before_rebuild) before_rebuild(now);
  // Every device on the wall gets presence reports, also one never
  // connected to and so missing from the recent list. LAN devices have none.
  std::vector<std::string> presence_ids = WallMemberIds(workspace_, "");
  std::erase_if(presence_ids, [](const std::string& key) {
    return key.size() != 9 || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
  if (presence_ids != presence_ids_) {
    presence_ids_ = presence_ids;
    sessions_.SetPresenceIds(std::move(presence_ids));
  }
  // Each device's groups on one line, in member order.
  std::map<std::string, std::string> group_labels;
  for (const LarvionMember& member : workspace_.members) {
    if (member.group.empty()) continue;
    std::string& label = group_labels[member.device_key];
    label = label.empty() ? member.group : label + " · " + member.group;
  }

  // The picker is set again only when its text changed: the gallery would
  // otherwise rebuild its menu on every pass.
  std::vector<std::string> options = {Translated("全部设备")};
  options.insert(options.end(), workspace_.groups.begin(), workspace_.groups.end());
  if (options != group_options_ || hub_.get_larvion_group_options() != options) {
    hub_.set_larvion_group_options(options);
    group_options_ = std::move(options);
  }

  const int group_index = hub_.get_larvion_group_index();
  std::string filter;
  if (group_index >= 1 && !workspace_.groups.empty()) {
    filter = workspace_.groups[std::min<size_t>(static_cast<size_t>(group_index), workspace_.groups.size()) - 1];
  }

  std::map<std::string, GallerySessions::Session> live;
  for (GallerySessions::Session& session : sessions_.LiveSessions()) {
    std::string key = session.key;
    live.emplace(std::move(key), std::move(session));
  }
  std::vector<std::string> wall = WallMemberIds(workspace_, filter);
  if (filter.empty()) {
    // Sessions started elsewhere show in the all-devices view, after the
    // workspace's devices (a std::map walks them in byte order).
    const std::set<std::string> listed(wall.begin(), wall.end());
    for (const auto& [key, session] : live) {
      if (!listed.count(key) && !dismissed_.count(key)) wall.push_back(key);
    }
  }
  wall_list_ = OrderByDeviceOrder(workspace_, wall);
  const std::set<std::string> on_wall(wall_list_.begin(), wall_list_.end());
  std::erase_if(workspace_.selection, [&](const std::string& key) { return !on_wall.count(key); });

  // Paging keeps the first tile shown in view when the tiles per page change.
  const int count = static_cast<int>(wall_list_.size());
  const int per = std::max(1, hub_.get_wall_columns()) * std::max(1, hub_.get_wall_rows());
  const int first = workspace_.page_index * workspace_.page_size;
  int page = first / per;
  const int last = std::max(0, (count - 1) / per);
  page = page < 0 ? 0 : std::min(page, last);
  workspace_.page_size = per;
  if (!focused_member_.empty()) {
    const auto found = std::find(wall_list_.begin(), wall_list_.end(), focused_member_);
    if (found != wall_list_.end()) {
      page = static_cast<int>(found - wall_list_.begin()) / per;
    } else {
      sessions_.ReleaseInputCapture();
      focused_member_.clear();
    }
  }
  workspace_.page_index = page;
  hub_.set_wall_page_index(page);
  hub_.set_wall_page_count(std::max(1, (count + per - 1) / per));
  hub_.set_wall_tile_count(count);

  std::vector<ui::GalleryTile> tiles;
  page_keys_.clear();
  const size_t begin = static_cast<size_t>(page) * static_cast<size_t>(per);
  for (size_t i = begin; i < wall_list_.size() && i < begin + static_cast<size_t>(per); ++i) {
    page_keys_.push_back(wall_list_[i]);
    tiles.push_back(BuildTile(wall_list_[i], group_labels, live));
  }
  // The refresh's summary: every wall member, the page's tiles, and the
  // members after the page's last tile.
  const int shown_count = static_cast<int>(tiles.size());
  const int remaining = std::max(0, count - static_cast<int>(begin) - shown_count);
  if (hub_.get_wall_total_count() != count) hub_.set_wall_total_count(count);
  if (hub_.get_wall_visible_count() != shown_count) hub_.set_wall_visible_count(shown_count);
  if (hub_.get_wall_remaining_count() != remaining) hub_.set_wall_remaining_count(remaining);
  KeepRows(tiles_, std::move(tiles), [&](const auto& model) { hub_.set_gallery_tiles(model); });
  hub_.set_focused_device(focused_member_.empty() ? ui::GalleryTile{}
                                                  : BuildTile(focused_member_, group_labels, live));
  if (actions_) {
    // The confirmation dialog names every selected member, on any page.
    std::vector<ui::GalleryActionDevice> rows;
    for (const std::string& key : wall_list_) {
      if (!workspace_.selection.count(key)) continue;
      const auto session = live.find(key);
      ui::GalleryActionDevice row;
      row.device_id = key;
      row.name = sessions_.DisplayName(key);
      if (const auto endpoint = workspace_.lan_endpoints.find(key); endpoint != workspace_.lan_endpoints.end()) {
        row.lan_endpoint = endpoint->second;
      } else if (session != live.end()) {
        row.lan_endpoint = session->second.endpoint;
      }
      row.session_active = session != live.end() && session->second.connected;
      rows.push_back(std::move(row));
    }
    KeepRows(*actions_, std::move(rows), [&](const auto& model) { hub_.set_gallery_action_devices(model); });
  }
  if (after_rebuild) after_rebuild(now, shown);
}

ui::GalleryTile GallerySync::BuildTile(const std::string& key, const std::map<std::string, std::string>& group_labels,
                                       const std::map<std::string, GallerySessions::Session>& live) const {
  ui::GalleryTile tile;
  tile.device_id = key;
  tile.display_name = sessions_.DisplayName(key);
  if (const auto label = group_labels.find(key); label != group_labels.end()) tile.network_line = label->second;
  const auto session = live.find(key);
  const bool has_session = session != live.end();
  tile.extra_line = sessions_.RecordHostName(key);
  if (tile.extra_line.empty() && has_session) tile.extra_line = session->second.host_name;
  if (const auto endpoint = workspace_.lan_endpoints.find(key); endpoint != workspace_.lan_endpoints.end()) {
    tile.lan_endpoint = endpoint->second;
  } else if (has_session) {
    tile.lan_endpoint = session->second.endpoint;
  }
  tile.peer_connected = has_session && session->second.connected;
  const char* state = "等待画面";
  if (tile.peer_connected) {
    tile.reachable = tile.reported_presence = true;
  } else {
    // Not connected, a device still says whether the service sees it.
    const std::optional<bool> presence = sessions_.FreshPresence(key);
    tile.reachable = presence.value_or(false);
    tile.reported_presence = presence.has_value();
    state = "未连接";
  }
  std::string status_text;
  if (!tile.peer_connected && sessions_.ConnectQueued(key)) {
    state = "队列中";
  } else if (sessions_.PasswordWanted(key)) {
    state = "需要密码";
  } else if (has_session && !tile.peer_connected) {
    // Connecting, refused, offline: the session says which.
    status_text = sessions_.StatusText(session->second.status);
  }
  tile.no_preview_text = status_text.empty() ? Translated(state) : status_text;
  tile.tile_selected = workspace_.selection.count(key) != 0;
  if (pass_shown_ && tile.peer_connected && show_preview) show_preview(key, key == focused_member_, tile, pass_now_);
  return tile;
}

}  // namespace brennvale
