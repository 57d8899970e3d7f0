#include "gui/main_window/settings_page.h"

#include <algorithm>
#include <array>
#include <exception>

#include "gui/main_window/main_window_sync.h"
#include "i18n/translation.h"
#include "logging/app_logger.h"

namespace brennvale {

namespace {

constexpr std::array<int32_t, 7> kFrameRates = {0, 15, 30, 60, 120, 144, 160};
constexpr std::array<int32_t, 6> kBandwidths = {2, 5, 10, 20, 50, 100};
// Page index -> video_encode_format.
constexpr std::array<int32_t, 3> kCodecs = {3, 2, 1};
constexpr char kSaveFailed[] = "保存失败，请重试";
constexpr char kTrustUnreadable[] = "无法读取设备身份或可信列表，请修复后再启用。";

bool Blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

SettingsPage::SettingsPage(ConfigCenter& config, SettingsPageRuntime& runtime, ui::MainWindow& main_window,
                           ui::MainWindow& hub_window)
    : config_(config), runtime_(runtime), main_(main_window), hub_(hub_window) {}

int32_t SettingsPage::FrameRateIndex(int32_t frame_rate) {
  const auto it = std::find(kFrameRates.begin(), kFrameRates.end(), frame_rate);
  return it == kFrameRates.end() ? 7 : static_cast<int32_t>(it - kFrameRates.begin());
}

int32_t SettingsPage::BandwidthIndex(int32_t bandwidth) {
  const auto it = std::find(kBandwidths.begin(), kBandwidths.end(), bandwidth);
  return it == kBandwidths.end() ? 6 : static_cast<int32_t>(it - kBandwidths.begin());
}

std::string SettingsPage::Text(const char* source) const { return LookupTranslation(source, runtime_.Language()); }
std::string SettingsPage::Keyed(const char* key) const { return LocalizeText(key, runtime_.Language()); }

void SettingsPage::SyncSettingsUi(int window, const LarvionStreamSettings& stream) {
  ui::MainWindow& page = Page(window);
  // The configuration's values, the signalling share and the status text.
  FillSettingsPageFromConfig(page, config_, runtime_.MuteLocalAudioSupported());
  bool listen_all = true;
  try {
    listen_all = runtime_.LanListenAll();
  } catch (const std::exception& e) {
    page.set_settings_status_text(page.global<ui::LanStrings>().invoke_connection_error_text(e.what()));
  }
  page.set_lan_listen_all_active(listen_all);
  page.set_lan_listen_all(listen_all);
  page.invoke_sync_swap_macos_ctrl_cmd(config_.IsSwapMacosCtrlCmd());
  // Every setting of the page works on this platform.
  page.set_auto_virtual_display_supported(true);
  page.set_ip_direct_mode_supported(true);
  // Immersive full screen is not built here: its row stays hidden.
  page.set_macos_immersive_fullscreen_supported(false);
  page.set_swap_macos_ctrl_cmd_supported(true);
  page.set_lock_on_disconnect_supported(true);
  page.set_enable_privacy_screen_supported(true);
  page.set_signal_server_error_text("");
  const int32_t resolution = std::clamp(stream.resolution, 0, 7);
  page.set_larvion_resolution_index(resolution);
  page.set_larvion_resolution_saved_index(resolution);
  page.set_larvion_frame_rate_index(FrameRateIndex(stream.frame_rate));
  page.set_larvion_frame_rate_saved_index(FrameRateIndex(stream.frame_rate));
  page.set_larvion_bandwidth_index(BandwidthIndex(stream.bandwidth));
  page.set_larvion_bandwidth_saved_index(BandwidthIndex(stream.bandwidth));
  page.set_larvion_settings_error_text("");
}

void SettingsPage::RestoreLarvion(const char* log_text) {
  if (!larvion_before_) return;
  if (!runtime_.SaveCachedWorkspace(*larvion_before_) && log_text) BV_LOG_ERROR("{}", log_text);
  larvion_before_.reset();
}

bool SettingsPage::Fail(ui::MainWindow& page, const std::string& message, const char* restore_log) {
  RestoreLarvion(restore_log);
  ShowFailure(page, 0);
  page.set_settings_status_text(message);
  return false;
}

void SettingsPage::ShowFailure(ui::MainWindow& page, int32_t section) {
  // The hub's stream settings have their error on the dialog's second page;
  // every other failure is named next to the settings list.
  page.set_settings_status_level(section);
  page.set_settings_page(section);
}

bool SettingsPage::PersistSettingsFromUi(int window) {
  ui::MainWindow& page = Page(window);
  ui::MainWindow& other = Page(window == 1 ? 0 : 1);
  larvion_before_.reset();
  page.set_settings_status_text("");
  // The row's pick; the stored mode is ip_direct_mode_index.
  const int32_t ip_mode = std::clamp(page.get_ip_direct_mode_selected_index(), 0, 2);
  const bool ip_only = ip_mode == 1;
  const bool ip_enabled = ip_mode != 0;

  if (page.get_trusted_devices_only() && !runtime_.TrustStoreAvailable()) return Fail(page, Text(kTrustUnreadable));

  const std::optional<std::string> proxy = ConfigCenter::NormalizeSignalingProxy(page.get_signaling_proxy());
  if (!proxy) return Fail(page, Keyed("signaling_proxy_invalid"));
  const bool proxy_changed = *proxy != config_.GetSignalingProxy();
  if (proxy_changed && (runtime_.HasActiveSessions() || runtime_.PasswordChangeInFlight()))
    return Fail(page, Keyed("console_settings_busy"));

  const bool self_hosted = page.get_enable_self_hosted();
  const bool validate_server =
      self_hosted || !Blank(page.get_signal_server_host()) || !Blank(page.get_signal_server_port());
  if (validate_server && !ApplySignalServerAddress(page, runtime_.Language())) {
    ShowFailure(page, 0);
    page.set_self_hosted_server_dialog_open(true);
    return false;
  }
  const std::string host = page.get_signal_server_host();
  const int32_t port = validate_server ? ParsePort(page.get_signal_server_port()).value_or(0) : 0;

  if (ip_only != config_.IsIpDirectOnly() &&
      (proxy_changed || self_hosted != config_.IsSelfHostedEnabled() ||
       (validate_server && (host != config_.GetSignalServerHost() || port != config_.GetSignalServerPort()))))
    return Fail(page, Keyed("ip_only_save_separately"));

  // The hub's stream settings go first; a later failure puts them back.
  const int32_t resolution = page.get_larvion_resolution_index();
  const int32_t frame_rate_index = page.get_larvion_frame_rate_index();
  const int32_t bandwidth_index = page.get_larvion_bandwidth_index();
  const auto larvion_failed = [&] {
    page.set_larvion_settings_error_text(Text(kSaveFailed));
    ShowFailure(page, 1);
    return false;
  };
  if (resolution < 0 || resolution > 7 || frame_rate_index < 0 || frame_rate_index > 6 || bandwidth_index < 0 ||
      bandwidth_index > 5)
    return larvion_failed();
  // Only choices picked since the page was filled replace the live ones: a
  // window filled before the other one stored new ones would put back the old.
  const LarvionStreamSettings live = runtime_.LiveStreamSettings();
  LarvionStreamSettings stream = live;
  if (resolution != page.get_larvion_resolution_saved_index()) stream.resolution = resolution;
  if (frame_rate_index != page.get_larvion_frame_rate_saved_index())
    stream.frame_rate = kFrameRates[static_cast<size_t>(frame_rate_index)];
  if (bandwidth_index != page.get_larvion_bandwidth_saved_index())
    stream.bandwidth = kBandwidths[static_cast<size_t>(bandwidth_index)];
  const bool stream_changed = !(stream == live);
  if (stream_changed) {
    LarvionWorkspace working;
    if (!runtime_.ReadCachedWorkspace(&working)) return larvion_failed();
    LarvionWorkspace before = working;
    working.stream_settings = stream;
    if (!runtime_.SaveCachedWorkspace(working)) return larvion_failed();
    larvion_before_ = std::move(before);
  }

  if ((validate_server && config_.SetSignalServer(host, port) != 0) || config_.SetEnableSelfHosted(self_hosted) != 0) {
    RestoreLarvion("Failed to restore Larvion settings after common save failure");
    page.set_signal_server_error_text(Keyed("self_hosted_save_failed"));
    ShowFailure(page, 0);
    page.set_self_hosted_server_dialog_open(true);
    return false;
  }

  const std::string failed = Text(kSaveFailed);
  if (proxy_changed && config_.SetSignalingProxy(*proxy) != 0) return Fail(page, failed);
  if (config_.SetLockOnDisconnect(page.get_lock_on_disconnect()) != 0)
    return Fail(page, Text("无法保存断开后锁屏设置，请重试。"),
                "Failed to restore Larvion settings after lock preference save failure");
  if (config_.SetPrivacyLocalUnlockAllowed(page.get_privacy_local_unlock_allowed()) != 0)
    return Fail(page, Text("无法保存隐私屏解锁设置，请重试。"));
  const bool virtual_display = page.get_auto_virtual_display();
  const bool virtual_display_changed = virtual_display != config_.IsAutoVirtualDisplay();
  if (config_.SetAutoVirtualDisplay(virtual_display) != 0) return Fail(page, failed);
  other.set_auto_virtual_display(virtual_display);
  if (virtual_display_changed) runtime_.SetAutoVirtualDisplay(virtual_display);
  const bool immersive = page.get_macos_immersive_fullscreen();
  if (immersive != config_.IsMacosImmersiveFullscreen()) {
    if (config_.SetMacosImmersiveFullscreen(immersive) != 0) return Fail(page, failed);
    runtime_.ApplyImmersiveFullscreen(immersive);
    other.set_macos_immersive_fullscreen(immersive);
  }
  if (!runtime_.SetClipboardSyncEnabled(page.get_clipboard_sync_enabled())) return Fail(page, failed);
  if (page.get_swap_macos_ctrl_cmd_changed() && config_.SetSwapMacosCtrlCmd(page.get_swap_macos_ctrl_cmd()) != 0) {
    runtime_.RefreshKeySwapDisplay();
    return Fail(page, failed);
  }
  runtime_.RefreshKeySwapDisplay();
  const int32_t privacy_mode = page.get_privacy_screen_mode_index();
  if (privacy_mode < 0 || privacy_mode > 2 || config_.SetPrivacyScreenMode(privacy_mode) != 0)
    return Fail(page, failed);
  if (config_.SetDesktopRealtimeRateControl(page.get_desktop_realtime_rate_control()) != 0) return Fail(page, failed);
  if (config_.SetPauseVideoWhenMinimized(page.get_pause_video_when_minimized()) != 0)
    return Fail(page, failed, "Failed to restore Larvion settings after video pause preference save failure");
  try {
    runtime_.ApplyLanListenAll(page.get_lan_listen_all(), ip_enabled);
  } catch (const std::exception& e) {
    return Fail(page, page.global<ui::LanStrings>().invoke_connection_error_text(e.what()),
                "Failed to restore Larvion settings after listener settings failure");
  }
  // The language is read from here on; a failed write is a failed save.
  const int32_t language = std::clamp(page.get_language_index(), 0, 12);
  if (config_.SetLanguage(language) != 0) return Fail(page, failed);
  runtime_.UpdatePrivacyScreenText();
  const int32_t codec = std::clamp(page.get_video_encode_format_index(), 0, 2);
  if (config_.SetVideoEncodeFormat(kCodecs[static_cast<size_t>(codec)]) != 0) return Fail(page, failed);
  const bool turn = page.get_enable_turn();
  const int32_t turn_mode = turn ? (config_.GetTurnMode() == 3 ? 3 : 2) : 1;
  if (config_.SetTurnMode(turn_mode) != 0) {
    page.set_enable_turn(config_.IsTurnRelayForced());
    return Fail(page, failed);
  }
  page.set_enable_turn(config_.IsTurnRelayForced());
  if (config_.SetTrustedDevicesOnly(page.get_trusted_devices_only()) != 0) {
    ShowFailure(page, 0);
    page.set_settings_status_text(Text("无法保存可信设备设置，请重试。"));
    return false;
  }
  runtime_.TickControllerTrust();
  const bool was_ip_only = config_.IsIpDirectOnly();
  if (ip_only != was_ip_only || ip_enabled != config_.IsIpDirectEnabled()) {
    if (config_.SetIpDirect(ip_enabled, ip_only) != 0) return Fail(page, Keyed("ip_only_save_failed"));
    if (ip_only && !was_ip_only) EnterIpDirectOnlyMode();
  }
  // Saving with IP direct only kept on is how a failed switch is tried again.
  if (ip_only && was_ip_only) runtime_.RetryFailedIdPeerCloses();
  if (config_.SetAutostart(page.get_enable_autostart()) != 0) {
    page.set_enable_autostart(config_.IsAutostartEnabled());
    return Fail(page, failed);
  }
  if (config_.SetDaemon(page.get_enable_daemon()) != 0) {
    page.set_enable_daemon(config_.IsDaemonEnabled());
    return Fail(page, failed);
  }
  if (config_.SetSaveRemotePreviews(page.get_save_remote_previews()) != 0) {
    BV_LOG_WARN("Failed to save remote preview preference");
  } else {
    runtime_.MarkPreviewPreferencePending();
  }
  if (page.get_mute_local_audio_supported() && config_.SetMuteLocalAudio(page.get_mute_local_audio()) != 0)
    return Fail(page, failed);
  // A failed write is a failed save, and the switch shows what is stored.
  if (config_.SetPrivacyScreen(page.get_enable_privacy_screen()) != 0) {
    page.set_enable_privacy_screen(config_.IsPrivacyScreenEnabled());
    return Fail(page, failed);
  }
  if (config_.SetFileTransferSavePath(page.get_file_transfer_save_path().substr(0, 511)) != 0)
    return Fail(page, failed);
  if (stream_changed) runtime_.CommitStreamSettings(stream);
  larvion_before_.reset();
  if (config_.SetUseRemoteCursor(page.get_use_remote_cursor()) != 0) return Fail(page, failed);
  const int32_t backend = page.get_renderer_backend_index();
  const int32_t old_backend = config_.GetSlintBackend();
  if (config_.SetSlintBackend(backend) != 0) return Fail(page, failed);
  if (other.get_renderer_backend_index() == old_backend) other.set_renderer_backend_index(backend);
  return true;
}

void SettingsPage::EnterIpDirectOnlyMode() {
  runtime_.CloseHostingPeer();
  runtime_.ForgetIdConnectState();
  runtime_.ForgetPasswordPrompt();
  runtime_.RetryFailedIdPeerCloses();
  for (const std::string& remote_id : runtime_.IdSessions()) runtime_.CloseStreamWindow(remote_id);
}

void SettingsPage::ApplySettingsFromConfig(bool changed) {
  const bool history_changed = runtime_.InitializeHistory();
  runtime_.ApplyPreviewPreference();
  if (history_changed) runtime_.ResetHistory();
  runtime_.UpdatePrivacyScreenText();
  runtime_.ForgetAppliedLanguage();
  for (ui::MainWindow* window : {&main_, &hub_}) window->set_ip_direct_enabled(config_.IsIpDirectEnabled());
  runtime_.ReconcileLan();
  if (history_changed) return;
  if (changed && !runtime_.HasActiveSessions()) {
    runtime_.ResetHostingPeer();
    return;
  }
  const std::array<uint8_t, 3> params = {static_cast<uint8_t>(config_.GetVideoEncodeFormat()),
                                         static_cast<uint8_t>(config_.GetTurnMode()),
                                         static_cast<uint8_t>(config_.IsDesktopRealtimeRateControl() ? 0 : 1)};
  if (applied_params_ == params) return;
  if (!runtime_.HasServerPeer()) {
    applied_params_ = params;
    return;
  }
  if (runtime_.UpdateConnectionParams(params[0], params[1], params[2] != 0) != 0) {
    BV_LOG_ERROR("Failed to apply connection settings without reconnecting");
    return;
  }
  applied_params_ = params;
}

bool SettingsPage::Save(int window) {
  const SignalingSnapshot before = SignalingSnapshot::From(config_);
  const bool saved = PersistSettingsFromUi(window);
  const SignalingSnapshot after = SignalingSnapshot::From(config_);
  ApplySettingsFromConfig(before != after);
  if (!saved || !config_.IsIpDirectEnabled()) return saved;
  // IP direct is stored as on, but a LAN service that could not start
  // serves nobody: the save says so (saving again tries once more).
  const std::string problem = runtime_.LanServiceProblem();
  if (problem.empty()) return true;
  ui::MainWindow& page = Page(window);
  return Fail(page, page.global<ui::LanStrings>().invoke_connection_error_text(problem));
}

}  // namespace brennvale
