#include "gui/main_window/device_list.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>
#include <unordered_set>

#include "i18n/translation.h"
#include "logging/app_logger.h"
#include "remote_action/remote_action.h"

namespace brennvale {

namespace {

constexpr char kAllDevices[] = "全部设备";
constexpr char kUngrouped[] = "未分组";
constexpr char kGroupGone[] = "此分组已更名或删除，请重新选择。";

// ceil(logical x scale) within 2..16384; none for a non-finite or
// non-positive input.
std::optional<int32_t> PreviewPixels(float logical, float scale) {
  if (!std::isfinite(logical) || !std::isfinite(scale) || logical <= 0 || scale <= 0) return std::nullopt;
  const double pixels = std::ceil(static_cast<double>(logical) * std::max(scale, 1.0f));
  return static_cast<int32_t>(std::clamp(pixels, 2.0, 16384.0));
}

void Field(std::string& signature, const std::string& text) {
  signature += text;
  signature += '\n';
}

// The record is of the discovered device: the host key it was last made
// under, or the endpoint it was dialled at.
bool SameHost(const runtime::RecentRecord& record, const lan::DiscoveredDevice& device) {
  if (!device.fingerprint.empty() && device.fingerprint == record.spki_sha256) return true;
  return !record.address.empty() && record.address == device.address &&
         static_cast<int64_t>(record.port) == static_cast<int64_t>(device.port);
}

}  // namespace

DeviceListSync::DeviceListSync(DeviceListSource& source, ui::MainWindow& main_window, ui::MainWindow& hub_window,
                               std::shared_ptr<ui::VectorModel<ui::RecentConnection>> model)
    : source_(source), main_(main_window), hub_(hub_window), model_(std::move(model)) {}

std::string DeviceListSync::FormatDeviceId(const std::string& id) {
  if (id.size() != 9) return id;
  return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3);
}

std::string DeviceListSync::FormatConnectedAt(int64_t unix_seconds) {
  if (unix_seconds <= 0) return {};
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (!localtime_r(&time, &local)) return {};
  char text[32];
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) ? std::string(text) : std::string();
}

size_t DeviceListSync::preview_bytes() const {
  size_t bytes = 0;
  for (const auto& [key, preview] : previews_) bytes += preview.image.rgba.size();
  return bytes;
}

void DeviceListSync::SelectGroupFilter(int32_t index) {
  const std::vector<std::string> groups = source_.GroupNames();
  if (index == 1) {
    group_filter_ = std::string();
  } else if (index >= 2 && static_cast<size_t>(index - 2) < groups.size()) {
    group_filter_ = groups[static_cast<size_t>(index - 2)];
  } else {
    group_filter_.reset();
  }
}

void DeviceListSync::Sync(Clock::time_point now) {
  if (source_.TakeFocusRequest()) main_.invoke_focus_window();
  SyncIdentity();
  SyncSignalling(now);
  if (std::optional<std::string> notice = source_.TakeNotice()) main_.set_notice_text(*notice);
  SyncGroups();
  SyncPreviewSize(now);

  // Everything the rows are built from, one item a line.
  const ListMode mode = Mode();
  DeviceGroups groups;
  for (auto& [device, group] : source_.Memberships()) {
    if (group.empty()) continue;
    std::vector<std::string>& names = groups[device];
    if (std::find(names.begin(), names.end(), group) == names.end()) names.push_back(std::move(group));
  }
  const auto group_text = [&](const std::string& device) {
    std::string text;
    if (const auto it = groups.find(device); it != groups.end()) {
      for (const std::string& name : it->second) text += (text.empty() ? "" : " · ") + name;
    }
    return text;
  };
  const std::vector<runtime::RecentRecord>& records = source_.Records();
  // A discovered device that has a record lights that record up; the others
  // follow the records as entries of their own.
  std::vector<lan::DiscoveredDevice> discovered;
  if (mode == ListMode::kLan) discovered = source_.DiscoveredDevices();
  std::vector<char> merged(discovered.size(), 0);
  struct Shown {
    const runtime::RecentRecord* record;
    std::string alias;
    bool online;
    bool in_session;
    bool lan_online;
  };
  std::vector<Shown> shown;
  shown.reserve(records.size());
  std::string signature;
  signature.reserve(64 + records.size() * 96);
  Field(signature, source_.SavePreviews() ? "previews" : "no previews");
  Field(signature, std::to_string(effective_size_.first) + ":" + std::to_string(effective_size_.second));
  Field(signature, std::to_string(static_cast<int>(mode)));
  Field(signature, group_filter_ ? "group:" + *group_filter_ : "all");
  Field(signature, std::to_string(source_.RecordsRevision()));
  for (const runtime::RecentRecord& record : records) {
    if (!Keep(record, mode, groups)) continue;
    Shown s{&record, source_.Alias(record), false, false, false};
    if (mode == ListMode::kDevices) s.online = source_.Online(record.remote_id);
    s.in_session = mode != ListMode::kHistory && source_.InSession(record.remote_id);
    for (size_t i = 0; i < discovered.size(); ++i) {
      if (!SameHost(record, discovered[i])) continue;
      merged[i] = 1;
      s.lan_online = true;
    }
    Field(signature, record.remote_id);
    Field(signature, record.host_name);
    Field(signature, s.alias);
    Field(signature, std::to_string(record.platform));
    Field(signature, std::to_string(record.connected_at));
    Field(signature, group_text(record.remote_id));
    signature += s.online ? '1' : '0';
    signature += s.in_session ? '1' : '0';
    signature += s.lan_online ? '1' : '0';
    signature += '\n';
    shown.push_back(std::move(s));
  }
  // When a device was last heard changes every pass: not part of the signature.
  std::vector<const lan::DiscoveredDevice*> found;
  for (size_t i = 0; i < discovered.size(); ++i) {
    if (merged[i]) continue;
    const lan::DiscoveredDevice& device = discovered[i];
    Field(signature, "discovered");
    Field(signature, device.device_id);
    Field(signature, device.host_name);
    Field(signature, device.platform);
    Field(signature, device.address);
    Field(signature, std::to_string(device.port));
    found.push_back(&device);
  }
  if (signature == signature_) return;
  signature_ = std::move(signature);
  ++rebuilds_;

  std::vector<ui::RecentConnection> rows;
  rows.reserve(shown.size() + found.size());
  // Online devices first, each part in the runtime's order.
  std::stable_partition(shown.begin(), shown.end(), [](const Shown& s) { return s.online; });
  for (const Shown& s : shown) {
    const runtime::RecentRecord& record = *s.record;
    ui::RecentConnection row;
    row.device_id = record.remote_id;
    row.display_name = s.alias;
    row.device_name = record.host_name == "unknown" ? std::string() : record.host_name;
    row.group_name = group_text(record.remote_id);
    row.online = s.online;
    row.lan_online = s.lan_online;
    row.in_session = s.in_session;
    row.ip_record = mode == ListMode::kHistory;
    row.platform = PlatformName(static_cast<uint32_t>(record.platform));
    if (record.is_lan || !record.address.empty()) {
      row.address = record.address;
      row.endpoint = record.address + ":" + std::to_string(record.port);
    }
    if (mode != ListMode::kDevices) row.last_connected = FormatConnectedAt(record.connected_at);
    const Preview& preview = PreviewOf(record);
    if (preview.present) {
      row.preview = preview.image;
      row.has_preview = true;
    }
    rows.push_back(std::move(row));
  }
  // Connecting dials the address the device announced; the markup gives
  // these no menu, as there is no record to rename or delete.
  for (const lan::DiscoveredDevice* device : found) {
    ui::RecentConnection row;
    row.device_id = device->device_id;
    row.display_name = device->host_name;
    row.device_name = device->host_name;
    row.lan_online = true;
    row.address = device->address;
    row.endpoint = "discovered";
    row.platform = PlatformName(ParsePlatformName(device->platform));
    rows.push_back(std::move(row));
  }
  Replace(std::move(rows));
  // Devices no longer listed (removed, filtered out, moved to another
  // preview file) give their decoded previews back.
  std::unordered_set<std::string> listed;
  for (const Shown& s : shown) listed.insert(PreviewKey(*s.record));
  for (auto it = previews_.begin(); it != previews_.end();) {
    it = listed.count(it->first) ? std::next(it) : previews_.erase(it);
  }
  if (const size_t bytes = preview_bytes(); bytes != logged_preview_bytes_) {
    logged_preview_bytes_ = bytes;
    BV_LOG_INFO("Recent device previews held: {} ({} KiB)", cached_previews(), (bytes + 1023) / 1024);
  }
}

std::string DeviceListSync::PreviewKey(const runtime::RecentRecord& record) {
  return record.remote_id + "\n" + record.preview_path;
}

void DeviceListSync::SyncIdentity() {
  const std::string id = FormatDeviceId(source_.LocalDeviceId());
  if (sent_main_.Changed("local_device_id_text", id)) main_.set_local_device_id_text(id);
  const std::string password = source_.LocalPassword();
  if (sent_main_.Changed("local_password", password)) main_.set_local_password(password);
  // The markup clears this one when IP direct is switched off: compared with
  // what the page holds, as a write costs the toolkit a search through every
  // property of the window.
  const std::string lan_password = source_.LanPassword();
  if (main_.get_lan_password() != lan_password) main_.set_lan_password(lan_password);
  if (sent_main_.Changed("local_password_visible", password_visible_))
    main_.set_local_password_visible(password_visible_);
  const bool pending = source_.PasswordChangePending();
  for (auto [window, sent] : Windows()) {
    if (sent->Changed("password_change_pending", pending)) window->set_password_change_pending(pending);
  }
}

void DeviceListSync::SyncSignalling(Clock::time_point now) {
  const DeviceListSource::Signalling signal = source_.SignalState();
  const bool online = signal.id_allowed && signal.logged_in;
  if (online) {
    was_online_ = true;
    grace_ = false;
  } else if (was_online_ && !grace_) {
    grace_ = true;
    grace_start_ = now;
  }
  const bool recently_lost = !online && grace_ && now - grace_start_ < kOfflineGrace;
  if (grace_ && !recently_lost) was_online_ = grace_ = false;
  const bool connecting = signal.id_allowed && !signal.logged_in && signal.server_peer &&
                          !source_.PasswordChangePending() && (signal.status == 0 || signal.status == 4);
  const int32_t check = source_.VersionCheckState();
  const bool active = source_.HasActiveSessions();
  const std::string version = source_.AppVersion();
  const bool invalid = signal.status == 6, upgrading = signal.id_allowed && signal.status == 7;
  SignalShown shown{online, connecting, recently_lost, invalid, upgrading, signal.identity_rejected, active, check,
                    version};
  if (signal_shown_ == shown) return;
  signal_shown_ = std::move(shown);
  for (auto [window, sent] : Windows()) {
    if (sent->Changed("signal_online", online)) window->set_signal_online(online);
    if (sent->Changed("signal_connecting", connecting)) window->set_signal_connecting(connecting);
    if (sent->Changed("signal_recently_lost", recently_lost)) window->set_signal_recently_lost(recently_lost);
    if (sent->Changed("signal_certificate_invalid", invalid)) window->set_signal_certificate_invalid(invalid);
    if (sent->Changed("signal_server_upgrading", upgrading)) window->set_signal_server_upgrading(upgrading);
    if (sent->Changed("signal_identity_rejected", signal.identity_rejected))
      window->set_signal_identity_rejected(signal.identity_rejected);
    if (sent->Changed("update_check_state", check)) window->set_update_check_state(check);
    if (sent->Changed("app_version_text", version)) window->set_app_version_text(version);
    if (sent->Changed("has_active_sessions", active)) window->set_has_active_sessions(active);
  }
}

void DeviceListSync::SyncGroups() {
  const int32_t language = source_.Language();
  const std::vector<std::string> groups = source_.GroupNames();
  std::vector<std::string> choices = {LookupTranslation(kAllDevices, language), LookupTranslation(kUngrouped, language)};
  choices.insert(choices.end(), groups.begin(), groups.end());
  if (choices != group_choices_) {
    group_choices_ = choices;
    for (ui::MainWindow* window : {&main_, &hub_}) window->set_device_group_names(choices);
  }
  if (group_filter_ && !group_filter_->empty() &&
      std::find(groups.begin(), groups.end(), *group_filter_) == groups.end()) {
    group_filter_.reset();
    main_.invoke_reset_group_selection(LookupTranslation(kGroupGone, language));
  }
  // A group renamed or deleted while its rename dialog is open (in either
  // window) could no longer be saved under that name.
  for (ui::MainWindow* window : {&main_, &hub_}) {
    if (!window->get_group_selected()) continue;
    const std::string name = window->get_selected_group_name();
    if (!name.empty() && std::find(groups.begin(), groups.end(), name) == groups.end()) {
      window->invoke_reset_group_selection(LookupTranslation(kGroupGone, language));
    }
  }
  int32_t index = 0;
  if (group_filter_) {
    index = group_filter_->empty()
                ? 1
                : 2 + static_cast<int32_t>(std::find(groups.begin(), groups.end(), *group_filter_) - groups.begin());
  }
  // The markup moves this one itself (the sidebar, the arrow keys).
  if (main_.get_device_group_filter_index() != index) main_.set_device_group_filter_index(index);
}

void DeviceListSync::SyncPreviewSize(Clock::time_point now) {
  const float scale = main_.window().scale_factor();
  const std::optional<int32_t> width = PreviewPixels(main_.get_device_preview_width(), scale);
  const std::optional<int32_t> height = PreviewPixels(main_.get_device_preview_height(), scale);
  if (width && height) {
    const std::pair<int32_t, int32_t> size{*width, *height};
    if (requested_size_ != size) {
      requested_size_ = size;
      requested_at_ = now;
    }
    // The size a resize ends at, not every step on the way.
    if (effective_size_ != size && (effective_size_.first == 0 || now - requested_at_ > kPreviewSettle)) {
      effective_size_ = size;
      previews_.clear();
    }
  }
  if (!source_.SavePreviews()) previews_.clear();
}

DeviceListSync::ListMode DeviceListSync::Mode() const {
  if (main_.get_history_view()) return ListMode::kHistory;
  return main_.get_ip_connection_mode() ? ListMode::kLan : ListMode::kDevices;
}

bool DeviceListSync::Keep(const runtime::RecentRecord& record, ListMode mode, const DeviceGroups& groups) const {
  const bool incoming = !record.controller_id.empty();
  switch (mode) {
    case ListMode::kHistory:
      if (!incoming) return false;
      break;
    case ListMode::kLan:
      if (incoming || !record.is_lan) return false;
      break;
    case ListMode::kDevices:
      if (incoming || record.is_lan) return false;
      break;
  }
  if (!group_filter_ || mode != ListMode::kDevices) return true;
  const auto it = groups.find(record.remote_id);
  if (group_filter_->empty()) return it == groups.end();
  return it != groups.end() && std::find(it->second.begin(), it->second.end(), *group_filter_) != it->second.end();
}

const DeviceListSync::Preview& DeviceListSync::PreviewOf(const runtime::RecentRecord& record) {
  static const Preview kNone;
  if (!source_.SavePreviews() || record.preview_path.empty() || effective_size_.first < 2) return kNone;
  auto [it, inserted] = previews_.try_emplace(PreviewKey(record));
  if (inserted) {
    runtime::PreviewPixels pixels;
    if (source_.LoadPreview(record, effective_size_.first, effective_size_.second, &pixels) && pixels.width > 0 &&
        pixels.height > 0) {
      it->second.image.width = static_cast<uint32_t>(pixels.width);
      it->second.image.height = static_cast<uint32_t>(pixels.height);
      it->second.image.rgba = std::move(pixels.rgba);
      it->second.present = true;
    }
  }
  return it->second;
}

void DeviceListSync::Replace(std::vector<ui::RecentConnection> rows) {
  // Unchanged rows are not sent to the window again.
  const size_t common = std::min(rows.size(), model_->RowCount());
  for (size_t i = 0; i < common; ++i) {
    if (const ui::RecentConnection* old = model_->row_data(i); !old || !(*old == rows[i]))
      model_->set_row_data(i, std::move(rows[i]));
  }
  while (model_->RowCount() > rows.size()) model_->erase(model_->RowCount() - 1);
  for (size_t i = common; i < rows.size(); ++i) model_->push_back(std::move(rows[i]));
}

}  // namespace brennvale
