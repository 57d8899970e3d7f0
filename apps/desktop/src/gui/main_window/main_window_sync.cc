#include "gui/main_window/main_window_sync.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "config_center/config_center.h"
#include "gui/main_window/rich_text_links.h"
#include "gui/ui_runtime/vector_model.h"
#include "i18n/translation.h"
#include "rtc/sorvane.h"

namespace brennvale {
namespace {

using nlohmann::json;

constexpr std::string_view kSaveFailedSource = "保存失败，请重试";


// The end of a bare web address that starts at the beginning of `text`.
size_t BareAddressEnd(std::string_view text) {
  size_t i = FindLinkEnd(text.data(), text.size(), 0);
  while (i > 0 && std::strchr(".,;:!?", text[i - 1]) != nullptr) --i;
  return i;
}

// A Markdown link "[label](address)" at the start of `text`: its length,
// with label and address, or 0.
size_t MarkdownLink(std::string_view text, std::string_view* label, std::string_view* address) {
  const size_t close = text.find(']', 1);
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '(') return 0;
  const std::string_view inside = text.substr(1, close - 1);
  if (inside.find_first_of("[\n\r") != std::string_view::npos) return 0;
  const size_t end = text.find(')', close + 2);
  if (end == std::string_view::npos) return 0;
  const std::string_view target = text.substr(close + 2, end - close - 2);
  if (!IsWebAddress(target)) return 0;
  *label = inside;
  *address = target;
  return end + 1;
}

class RunBuilder {
 public:
  void Text(char c) {
    line_ += c;
    line_used_ = true;
  }
  void Link(std::string_view label, std::string_view address) {
    FlushText();
    runs_.push_back({std::string(label.empty() ? address : label), std::string(address)});
    line_used_ = true;
  }
  void LineFeed() {
    FlushText();
    // An empty line keeps its height through an empty piece.
    if (!line_used_) runs_.push_back({"", ""});
    runs_.push_back({std::string(kLineEndRun), ""});
    line_used_ = false;
  }
  std::vector<ui::BodyRun> Finish() {
    FlushText();
    return std::move(runs_);
  }

 private:
  void FlushText() {
    if (!line_.empty()) runs_.push_back({std::move(line_), ""});
    line_.clear();
  }
  std::vector<ui::BodyRun> runs_;
  std::string line_;
  bool line_used_ = false;
};

// The decimal text of an integer field, empty when it is none.
std::string DecimalField(const json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_number_integer() ? it->dump() : std::string();
}

std::string StringField(const json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Seconds since the epoch from a JSON number; none for other values and
// for fractions out of the 64-bit range.
std::optional<int64_t> UnixSeconds(const json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  const double seconds = value.get<double>();
  if (!(seconds > -9.2e18 && seconds < 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

// A positive decimal id or revision as the callbacks receive it.
std::optional<int64_t> ParsePositive(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

bool Blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The self-hosted server fields as stored, without an error.
void FillServerFields(ui::MainWindow& page, const ConfigCenter& config) {
  page.set_signal_server_host(config.GetSignalServerHost());
  const int32_t port = config.GetSignalServerPort();
  page.set_signal_server_port(port > 0 ? std::to_string(port) : std::string());
  page.set_signal_server_error_text("");
}

}  // namespace

SignalingSnapshot SignalingSnapshot::From(const ConfigCenter& config) {
  SignalingSnapshot s;
  s.self_hosted = config.IsSelfHostedEnabled();
  s.host = s.self_hosted ? config.GetSignalServerHost() : config.GetDefaultSignalServerHost();
  s.port = s.self_hosted ? config.GetSignalServerPort() : config.GetDefaultSignalServerPort();
  s.proxy = config.GetSignalingProxy();
  return s;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool IsWebAddress(std::string_view text) {
  // One rule for every link the program opens: the same as the release notes' links.
  return IsOpenableLink(text);
}

std::vector<ui::BodyRun> AnnouncementBodyToStyledText(std::string_view body) {
  RunBuilder out;
  size_t i = 0;
  while (i < body.size()) {
    const std::string_view rest = body.substr(i);
    std::string_view label, address;
    if (rest[0] == '[') {
      if (const size_t length = MarkdownLink(rest, &label, &address)) {
        out.Link(label, address);
        i += length;
        continue;
      }
    }
    if (SchemeLength(rest) != 0) {
      const std::string_view candidate = rest.substr(0, BareAddressEnd(rest));
      if (IsWebAddress(candidate)) {
        out.Link(candidate, candidate);
        i += candidate.size();
        continue;
      }
    }
    if (rest[0] == '\n') {
      out.LineFeed();
    } else if (!(rest[0] == '\r' && rest.size() > 1 && rest[1] == '\n')) {
      out.Text(rest[0]);
    }
    ++i;
  }
  return SplitIntoFlowPieces(out.Finish());
}

std::string FormatAnnouncementTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  char text[64];
  const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &local);
  return std::string(text, n);
}

bool ApplySignalServerAddress(ui::MainWindow& page, int32_t language) {
  const std::string host = page.get_signal_server_host();
  SorvaneSignalServerAddress parsed{};
  if (SorvaneParseSignalServerAddress(host.data(), host.size(), &parsed) != 0) {
    page.set_signal_server_error_text(LocalizeText("self_hosted_address_invalid", language));
    return false;
  }
  int32_t port = parsed.port;
  if (port == 0) {
    const std::optional<uint16_t> typed = ParsePort(page.get_signal_server_port());
    port = typed ? *typed : 0;
  }
  if (port < 1 || port > 65535) {
    page.set_signal_server_error_text(LocalizeText("self_hosted_port_invalid", language));
    return false;
  }
  page.set_signal_server_host(std::string(parsed.host, strnlen(parsed.host, sizeof(parsed.host))) +
                              std::string(parsed.path, strnlen(parsed.path, sizeof(parsed.path))));
  page.set_signal_server_port(std::to_string(port));
  page.set_signal_server_error_text("");
  return true;
}

bool PersistSignalingSettings(ui::MainWindow& page, ConfigCenter& config, int32_t language) {
  const bool self_hosted = page.get_enable_self_hosted();
  // With self-hosting off, empty server fields are nothing to keep.
  const bool store_server = self_hosted || !Blank(page.get_signal_server_host());
  if (store_server && !ApplySignalServerAddress(page, language)) {
    page.set_settings_status_level(0);
    page.set_self_hosted_server_dialog_open(true);
    return false;
  }
  const std::optional<std::string> proxy = ConfigCenter::NormalizeSignalingProxy(page.get_signaling_proxy());
  if (!proxy) {
    page.set_settings_status_level(0);
    page.set_settings_status_text(LocalizeText("signaling_proxy_invalid", language));
    return false;
  }
  const bool stored = (!store_server || config.SetSignalServer(page.get_signal_server_host(),
                                                               *ParsePort(page.get_signal_server_port())) == 0) &&
                      config.SetEnableSelfHosted(self_hosted) == 0 && config.SetSignalingProxy(*proxy) == 0;
  if (!stored) {
    page.set_settings_status_level(0);
    page.set_settings_status_text(LookupTranslation(kSaveFailedSource, language));
  }
  return stored;
}

void FillSignalingSettings(ui::MainWindow& page, const ConfigCenter& config) {
  const int mode = config.IsIpDirectOnly() ? 1 : config.IsIpDirectEnabled() ? 2 : 0;
  page.set_ip_direct_mode_index(mode);
  page.set_ip_direct_mode_selected_index(mode);
  page.set_enable_self_hosted(config.IsSelfHostedEnabled());
  page.set_signaling_proxy(config.GetSignalingProxy());
  FillServerFields(page, config);
}

void FillSettingsPageFromConfig(ui::MainWindow& page, const ConfigCenter& config, bool mute_local_audio_supported) {
  page.set_language_index(config.GetLanguage());
  page.set_renderer_backend_index(config.GetSlintBackend());
  page.set_video_encode_format_index(config.GetVideoEncodeFormatIndex());
  page.set_settings_status_text("");
  page.set_enable_turn(config.IsTurnRelayForced());
  page.set_enable_autostart(config.IsAutostartEnabled());
  page.set_enable_daemon(config.IsDaemonEnabled());
  page.set_save_remote_previews(config.IsSaveRemotePreviews());
  page.set_desktop_realtime_rate_control(config.IsDesktopRealtimeRateControl());
  page.set_clipboard_sync_enabled(config.IsClipboardSyncEnabled());
  page.set_use_remote_cursor(config.IsUseRemoteCursor());
  page.set_pause_video_when_minimized(config.IsPauseVideoWhenMinimized());
  page.set_mute_local_audio_supported(mute_local_audio_supported);
  page.set_mute_local_audio(config.IsMuteLocalAudio());
  page.set_enable_privacy_screen(config.IsPrivacyScreenEnabled());
  page.set_privacy_local_unlock_allowed(config.IsPrivacyLocalUnlockAllowed());
  page.set_auto_virtual_display(config.IsAutoVirtualDisplay());
  page.set_macos_immersive_fullscreen(config.IsMacosImmersiveFullscreen());
  page.set_swap_macos_ctrl_cmd(config.IsSwapMacosCtrlCmd());
  page.set_swap_macos_ctrl_cmd_applied(config.IsSwapMacosCtrlCmd());
  page.set_lock_on_disconnect(config.IsLockOnDisconnect());
  page.set_trusted_devices_only(config.IsTrustedDevicesOnly());
  const int32_t privacy_mode = config.GetPrivacyScreenMode();
  page.set_privacy_screen_mode_index(privacy_mode >= 0 && privacy_mode <= 2 ? privacy_mode : 0);
  page.set_file_transfer_save_path(config.GetFileTransferSavePath());
  FillSignalingSettings(page, config);
}

MainWindowSync::MainWindowSync(ui::MainWindow& main_window, ui::MainWindow& hub_window, ConfigCenter& config,
                               AnnouncementStore& announcements, MainWindowSyncRuntime& runtime,
                               MainWindowSettingsHost& settings)
    : main_(main_window),
      hub_(hub_window),
      config_(config),
      announcements_(announcements),
      runtime_(runtime),
      settings_(settings) {}

int32_t MainWindowSync::Language() const { return ResolveLanguage(config_.GetLanguage()); }

void MainWindowSync::Tick(std::chrono::steady_clock::time_point now) {
  SyncAnnouncementsPanel(now);
  SyncConnectionMode();
}

void MainWindowSync::SyncAnnouncementsPanel(std::chrono::steady_clock::time_point now) {
  const bool allowed = runtime_.IsIdConnectionAllowed();
  const bool online = allowed && runtime_.ServerPeerLoggedIn();
  if (online) {
    const SignalingSnapshot server = SignalingSnapshot::From(config_);
    announcements_.UpdateScope(server.host, server.port, runtime_.LocalDeviceId());
  }
  // The store asks for lists only while it knows the service is reachable.
  if (store_online_ != online) {
    store_online_ = online;
    announcements_.SetOnline(online);
  }

  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const json request = announcements_.RequestAnnouncements(now_ns);
  if (!request.is_null() && !(allowed && runtime_.SorvaneSendSignalMessage(request.dump()) == 0)) {
    // Failed at once, so the store may ask again on its own schedule.
    announcements_.CancelRequest(request.is_object() ? StringField(request, "request_id") : std::string());
  }

  if (shown_revision_ == announcements_.Revision() && !detail_dirty_) return;
  const AnnouncementSnapshot snapshot = announcements_.Snapshot();
  shown_revision_ = snapshot.state_revision;
  detail_dirty_ = false;

  struct Detail {
    std::string title, updated_at;
    std::vector<ui::BodyRun> body;
    bool read = false;
  };
  std::optional<Detail> detail;
  std::vector<ui::AnnouncementItem> items;
  if (snapshot.catalog.is_array()) {
    items.reserve(snapshot.catalog.size());
    for (const json& entry : snapshot.catalog) {
      if (!entry.is_object()) continue;
      ui::AnnouncementItem item;
      item.id = DecimalField(entry, "id");
      item.revision = DecimalField(entry, "revision");
      item.title = StringField(entry, "title");
      const auto updated = entry.find("updated_at");
      const std::optional<int64_t> seconds = updated != entry.end() ? UnixSeconds(*updated) : std::nullopt;
      item.updated_at = seconds ? FormatAnnouncementTime(*seconds) : "";
      const auto read = entry.find("read");
      item.read = read != entry.end() && read->is_boolean() && read->get<bool>();
      if (!open_id_.empty() && item.id == open_id_ && item.revision == open_revision_) {
        detail = Detail{item.title, item.updated_at, AnnouncementBodyToStyledText(StringField(entry, "body")), item.read};
      }
      items.push_back(std::move(item));
    }
  }
  if (!detail) {
    open_id_.clear();
    open_revision_.clear();
  }

  for (ui::MainWindow* window : {&main_, &hub_}) {
    window->set_announcement_count(snapshot.visible_count);
    window->set_unread_announcement_count(snapshot.unread_count);
    window->set_announcements_loaded(snapshot.loaded);
    window->set_announcements_loading(snapshot.loading);
    window->set_announcements_load_failed(snapshot.load_failed);
    window->set_announcement_read_save_failed(snapshot.mark_read_failed);
    window->set_announcement_dismiss_failed(snapshot.dismiss_failed);
    if (detail) {
      window->set_selected_announcement_id(open_id_);
      window->set_selected_announcement_revision(open_revision_);
      window->set_selected_announcement_title(detail->title);
      window->set_selected_announcement_body(std::make_shared<ui::VectorModel<ui::BodyRun>>(detail->body));
      window->set_selected_announcement_updated_at(detail->updated_at);
      window->set_selected_announcement_read(detail->read);
    } else {
      window->set_selected_announcement_id("");
      window->set_selected_announcement_revision("");
      window->set_selected_announcement_body(std::make_shared<ui::VectorModel<ui::BodyRun>>());
    }
    window->set_announcements(std::make_shared<ui::VectorModel<ui::AnnouncementItem>>(items));
  }
}

void MainWindowSync::SyncConnectionMode() {
  const bool ip_only = !runtime_.IsIdConnectionAllowed();
  const int mode = config_.IsIpDirectOnly() ? 1 : config_.IsIpDirectEnabled() ? 2 : 0;
  if (sent_[0].Changed("ip_direct_only", ip_only)) {
    main_.set_ip_direct_only(ip_only);
    // Through the window's own switch, which keeps each mode's typed text.
    const bool ip_mode = ip_only || config_.GetEffectiveConnectionMode() == 1;
    if (main_.get_ip_connection_mode() != ip_mode) main_.invoke_set_connection_mode(ip_mode);
    hub_.set_ip_direct_only(ip_only);
  }

  const bool failed = runtime_.HasFailedIdPeerClose();
  std::string status;
  if (!(runtime_.IsIpOnlyApplied() && !failed) && ip_only) {
    status = LocalizeText(failed ? "ip_only_apply_failed" : "ip_only_applying", Language());
  }
  SentProperties* sent = sent_;
  for (ui::MainWindow* window : {&main_, &hub_}) {
    // The page's row follows the stored mode only when that changed: a pick
    // not yet saved lives in the selected index and stays.
    if (window->get_ip_direct_mode_index() != mode) {
      window->set_ip_direct_mode_selected_index(mode);
      window->set_ip_direct_mode_index(mode);
    }
    if ((sent++)->Changed("ip_direct_notice_text", status)) window->set_ip_direct_notice_text(status);
  }
}

void MainWindowSync::SelectAnnouncement(std::string_view id, std::string_view revision) {
  const std::optional<int64_t> number = ParsePositive(id), version = ParsePositive(revision);
  if (!number || !version) return;
  // Only an announcement the catalog lists now, by its exact texts: a pick
  // from a list that has moved on keeps what is open.
  bool listed = false;
  for (const json& item : announcements_.Snapshot().catalog) {
    const json* item_id = item.is_object() && item.contains("id") ? &item["id"] : nullptr;
    const json* item_revision = item.is_object() && item.contains("revision") ? &item["revision"] : nullptr;
    if (item_id && item_revision && item_id->is_number_integer() && item_revision->is_number_integer() &&
        std::to_string(item_id->get<int64_t>()) == id && std::to_string(item_revision->get<int64_t>()) == revision) {
      listed = true;
      break;
    }
  }
  if (!listed) return;
  open_id_ = std::to_string(*number);
  open_revision_ = std::to_string(*version);
  announcements_.MarkRead(*number, *version);
  // An announcement read before changes nothing in the store, but the
  // detail view must still open.
  detail_dirty_ = true;
  SyncAnnouncementsPanel(std::chrono::steady_clock::now());
}

void MainWindowSync::DismissAnnouncement(std::string_view id, std::string_view revision) {
  const std::optional<int64_t> number = ParsePositive(id), version = ParsePositive(revision);
  if (!number || !version) return;
  announcements_.Dismiss(*number, *version);
  SyncAnnouncementsPanel(std::chrono::steady_clock::now());
}

void MainWindowSync::MarkAllAnnouncementsRead() {
  announcements_.MarkAllRead();
  SyncAnnouncementsPanel(std::chrono::steady_clock::now());
}

void MainWindowSync::LoadMoreAnnouncements() {
  announcements_.LoadMore();
  SyncAnnouncementsPanel(std::chrono::steady_clock::now());
}

void MainWindowSync::CloseAnnouncement() {
  open_id_.clear();
  open_revision_.clear();
  detail_dirty_ = true;
  SyncAnnouncementsPanel(std::chrono::steady_clock::now());
}

bool MainWindowSync::ApplySignalServerAddress(bool larvion_mode) {
  return brennvale::ApplySignalServerAddress(Page(larvion_mode), Language());
}

bool MainWindowSync::SyncSignalingSettings(bool larvion_mode) {
  const SignalingSnapshot before = SignalingSnapshot::From(config_);
  const bool saved = settings_.PersistSettingsFromUi(larvion_mode);
  const SignalingSnapshot after = SignalingSnapshot::From(config_);
  const bool changed = before != after;

  if (before.proxy != config_.GetSignalingProxy()) {
    // The other page follows a proxy change unless its field was edited meanwhile.
    ui::MainWindow& other = Page(!larvion_mode);
    if (other.get_signaling_proxy() == before.proxy) other.set_signaling_proxy(config_.GetSignalingProxy());
  }
  if (changed || saved) {
    settings_.ApplySettingsFromConfig(changed);
  } else if (main_.get_ip_direct_enabled() == config_.IsIpDirectEnabled()) {
    settings_.ApplyPreviewPreference();
  } else {
    settings_.ApplySettingsFromConfig(false);
  }
  if (saved) {
    settings_.SyncSettingsUi(larvion_mode);
    settings_.ClearSettingsMark();
  }
  return saved;
}

void MainWindowSync::BindCallbacks() {
  for (const bool larvion_mode : {false, true}) {
    ui::MainWindow& window = Page(larvion_mode);
    window.on_announcement_selected(
        [this](const ui::SharedString& id, const ui::SharedString& revision) { SelectAnnouncement(id, revision); });
    window.on_dismiss_announcement(
        [this](const ui::SharedString& id, const ui::SharedString& revision) { DismissAnnouncement(id, revision); });
    window.on_mark_all_announcements_read([this] { MarkAllAnnouncementsRead(); });
    window.on_load_more_announcements([this] { LoadMoreAnnouncements(); });
    // The panel's Retry after a failed load: the catalog is swept again, and
    // the pages already fetched stay.
    window.on_refresh_announcements([this] {
      announcements_.OnAnnouncementsChanged(false);
      SyncAnnouncementsPanel(std::chrono::steady_clock::now());
    });
    window.on_close_announcement([this] { CloseAnnouncement(); });
    window.on_apply_signal_server([this, larvion_mode] { return ApplySignalServerAddress(larvion_mode); });
    window.on_reset_signal_server_fields([this, larvion_mode] { FillServerFields(Page(larvion_mode), config_); });
    window.on_apply_signaling_proxy([this, larvion_mode] { return SyncSignalingSettings(larvion_mode); });
  }
}

}  // namespace brennvale
