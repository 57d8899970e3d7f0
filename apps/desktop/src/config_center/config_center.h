#pragma once

// The user's persistent settings: config.ini with the single section
// "Settings". One store per GUI process; construction, loading and every
// setter run on the UI thread, and every setter rewrites the whole file
// atomically. Values read by other threads are atomics.

#include <SimpleIni.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_center/daemon_control.h"
#include "config_center/login_item_control.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

struct InvalidStartBitrateReport {
  std::string key;
  std::string value;  // kept only when short printable ASCII, else empty
  int64_t default_bps = 0;
};

class ConfigCenter {
 public:
  // Outside effects of SetAutostart and SetDaemon. A missing login item
  // control fails every login item operation; a missing daemon control acts
  // as a daemon client that was never configured.
  struct Services {
    std::shared_ptr<LoginItemControl> login_item;
    std::shared_ptr<DaemonControl> daemon;
  };

  enum class LoadState { kNormal, kFresh, kSafeMode };
  enum class ReadOutcome { kRead, kMissing, kUnreadable };

  static constexpr const char* kSection = "Settings";
  static constexpr int32_t kDefaultSignalServerPort = 9099;
  // Larger files are refused as unreadable rather than parsed.
  static constexpr int64_t kMaxFileBytes = 1 << 20;

  explicit ConfigCenter(std::filesystem::path path);
  ConfigCenter(std::filesystem::path path, Services services);
  ConfigCenter(const ConfigCenter&) = delete;
  ConfigCenter& operator=(const ConfigCenter&) = delete;
  ~ConfigCenter();

  // A document with the settings config.ini is read and written with.
  static std::unique_ptr<CSimpleIniA> NewDocument();
  // Reads the whole file, refusing what must be neither parsed nor later
  // replaced: other file types, another owner, more than kMaxFileBytes or a
  // NUL byte. kUnreadable always comes with a problem text. Logs nothing.
  static ReadOutcome ReadFile(const std::filesystem::path& path, std::string* content,
                              std::string* problem);
  // Atomic replacement of path with the document (UTF-8 byte-order mark,
  // flushed to disk, the old file's permission bits kept). 0 or -1, logged.
  static int WriteFile(const CSimpleIniA& document, const std::string& path);
  // The normalised proxy text, or nothing when it is no usable proxy.
  static std::optional<std::string> NormalizeSignalingProxy(const std::string& text);
  // The slint_backend index in the file at path, 0 when it has none it can
  // read. Writes and logs nothing: the launcher asks before it knows it will
  // run, and before any logger exists.
  static int32_t PeekSlintBackend(const std::filesystem::path& path);

  // Reads config.ini once: 0, or -1 when no file existed, when it could not
  // be read (safe mode) or when writing its corrections failed.
  int Load();
  LoadState GetLoadState() const { return load_state_; }
  std::vector<InvalidStartBitrateReport> TakeInvalidStartBitrateReports();
  const std::filesystem::path& GetPath() const { return path_; }

  // Getters: in-memory values only.
  int32_t GetSlintBackend() const;
  int32_t GetLanguage() const { return language_; }
  int32_t GetConnectionMode() const { return connection_mode_; }
  bool IsIpDirectOnly() const { return ip_direct_only_.load(); }
  bool IsIpDirectEnabled() const { return ip_direct_only_.load() || enable_ip_direct_; }
  int32_t GetEffectiveConnectionMode() const;
  bool IsDesktopRealtimeRateControl() const { return desktop_realtime_rate_control_.load(); }
  int32_t GetVideoEncodeFormat() const;
  int32_t GetVideoEncodeFormatIndex() const;
  int32_t GetTurnMode() const { return turn_mode_; }
  bool IsTurnRelayForced() const { return turn_mode_ == 2 || turn_mode_ == 3; }
  int32_t GetDirectStartBitrate() const { return direct_start_bitrate_bps_; }
  int32_t GetRelayStartBitrate() const { return relay_start_bitrate_bps_; }
  bool IsReceiverPaddingProbingDisabled() const { return disable_receiver_padding_probing_; }
  bool IsSrtpEnabled() const { return true; }
  const std::string& GetSignalingProxy() const { return signaling_proxy_; }
  bool IsSignalingProxyValid() const { return signaling_proxy_valid_; }
  const std::string& GetSignalServerHost() const { return signal_server_host_; }
  int32_t GetSignalServerPort() const { return signal_server_port_; }
  const std::string& GetDefaultSignalServerHost() const { return default_signal_server_host_; }
  int32_t GetDefaultSignalServerPort() const { return default_signal_server_port_; }
  bool IsSelfHostedEnabled() const { return enable_self_hosted_; }
  bool IsAutostartEnabled() const { return enable_autostart_; }
  // What the desktop does at login, as the settings' help shows it: 1 the
  // program starts, 2 it does not, 3 this desktop has no login items.
  int AutostartState() const;
  bool IsDaemonEnabled() const { return enable_daemon_; }
  bool IsPrivacyScreenEnabled() const { return enable_privacy_screen_.load(); }
  bool IsPrivacyLocalUnlockAllowed() const { return privacy_local_unlock_allowed_.load(); }
  bool IsAutoVirtualDisplay() const { return auto_virtual_display_.load(); }
  bool IsMacosImmersiveFullscreen() const { return macos_immersive_fullscreen_.load(); }
  int32_t GetPrivacyScreenMode() const { return privacy_screen_mode_.load(); }
  bool IsMuteLocalAudio() const { return mute_local_audio_.load(); }
  bool IsLockOnDisconnect() const { return lock_on_disconnect_.load(); }
  bool IsTrustedDevicesOnly() const { return trusted_devices_only_.load(); }
  bool IsSaveRemotePreviews() const { return save_remote_previews_.load(); }
  bool IsPauseVideoWhenMinimized() const { return pause_video_when_minimized_.load(); }
  bool IsUseRemoteCursor() const { return use_remote_cursor_.load(); }
  bool IsClipboardSyncEnabled() const { return clipboard_sync_enabled_.load(); }
  bool IsSwapMacosCtrlCmd() const { return swap_macos_ctrl_cmd_.load(); }
  int32_t GetMouseSensitivity() const { return mouse_sensitivity_percent_.load(); }
  int32_t GetWheelSensitivity() const { return wheel_sensitivity_percent_; }
  bool IsPortableServicePromptSuppressed() const { return portable_service_prompt_suppressed_; }
  const std::string& GetLastPresentedRelease() const { return last_presented_release_; }
  std::string GetFileTransferSavePath() const;
  bool IsClipboardEnabledForDevice(const std::string& device_id) const;
  int32_t GetDeviceWheelSensitivity(const std::string& device_id) const;
  std::optional<std::pair<int32_t, int32_t>> GetDeviceStreamWindowSize(
      const std::string& device_id) const;

  // Setters: 0 on success, -1 when refused or when the file write failed
  // (memory then keeps the old value).
  int SetSlintBackend(int32_t index);
  int SetLanguage(int32_t index);
  int SetConnectionMode(int32_t mode);
  int SetIpDirect(bool enable, bool only);
  int SetDesktopRealtimeRateControl(bool on);
  int SetVideoEncodeFormat(int32_t format);
  int SetTurnMode(int32_t mode);
  void SetTurnEnabled(bool on);
  int SetSignalingProxy(const std::string& text);
  int SetSignalServer(const std::string& address, int32_t default_port);
  int SetEnableSelfHosted(bool on);
  int SetAutostart(bool on);
  int SetDaemon(bool on);
  int SetPrivacyScreen(bool on);
  int SetPrivacyLocalUnlockAllowed(bool on);
  int SetAutoVirtualDisplay(bool on);
  int SetMacosImmersiveFullscreen(bool on);
  int SetPrivacyScreenMode(int32_t mode);
  int SetTrustedDevicesOnly(bool on);
  int SetMuteLocalAudio(bool on);
  int SetLockOnDisconnect(bool on);
  int SetSaveRemotePreviews(bool on);
  int SetPauseVideoWhenMinimized(bool on);
  int SetUseRemoteCursor(bool on);
  int SetClipboardSyncEnabled(bool on);
  int SetClipboardDisabledDevices(const std::string& device_id, bool enabled);
  int SetSwapMacosCtrlCmd(bool on);
  int SetPointerSensitivity(const std::string& device_id, int32_t mouse, int32_t wheel);
  int SetDeviceStreamWindowSize(const std::string& device_id, int32_t width, int32_t height);
  int SetLastPresentedRelease(const std::string& text);
  int SetFileTransferSavePath(const std::string& path);

  // The GUI start's migration of the legacy login item; false on failure.
  bool MigrateLegacyAutostart();

 private:
  struct Document {
    std::unique_ptr<CSimpleIniA> ini;
    int32_t slint_backend_index = 0;
    std::vector<InvalidStartBitrateReport> invalid_start_bitrate_reports;
    std::set<std::string> clipboard_disabled_devices;
    nlohmann::json device_stream_window_sizes = nlohmann::json::object();
  };
  using KeyValues = std::vector<std::pair<std::string, std::string>>;

  int WriteDefaults();
  int WriteDocument();
  int UpdateKeys(const KeyValues& pairs);
  int SetBoolKey(const char* key, bool on, std::atomic<bool>& value, bool skip_unchanged);
  int32_t ReadStartingBitrate(const char* key, int32_t default_bps,
                              std::vector<InvalidStartBitrateReport>* reports);

  mutable std::mutex mutex_;
  const std::filesystem::path path_;
  const std::unique_ptr<Document> document_;
  const std::string section_ = kSection;
  Services services_;
  LoadState load_state_ = LoadState::kFresh;

  int32_t language_ = 12;
  int32_t connection_mode_ = 0;
  bool enable_ip_direct_ = false;
  std::atomic<bool> ip_direct_only_{false};
  std::atomic<bool> desktop_realtime_rate_control_{true};
  int32_t video_encode_format_ = 2;
  int32_t turn_mode_ = 1;
  int32_t direct_start_bitrate_bps_ = 2500000;
  int32_t relay_start_bitrate_bps_ = 1500000;
  bool disable_receiver_padding_probing_ = true;
  std::string signaling_proxy_;
  bool signaling_proxy_valid_ = true;
  std::string signal_server_host_;
  const std::string default_signal_server_host_;
  int32_t signal_server_port_ = 0;
  const int32_t default_signal_server_port_ = kDefaultSignalServerPort;
  bool enable_self_hosted_ = false;
  bool enable_autostart_ = false;
  bool enable_daemon_ = false;
  std::atomic<bool> enable_privacy_screen_{false};
  std::atomic<bool> privacy_local_unlock_allowed_{true};
  std::atomic<int32_t> privacy_screen_mode_{0};
  std::atomic<bool> auto_virtual_display_{false};
  std::atomic<bool> macos_immersive_fullscreen_{true};
  std::atomic<bool> mute_local_audio_{false};
  std::atomic<bool> lock_on_disconnect_{false};
  std::atomic<bool> trusted_devices_only_{false};
  std::atomic<bool> save_remote_previews_{true};
  std::atomic<bool> pause_video_when_minimized_{true};
  std::atomic<bool> use_remote_cursor_{true};
  std::atomic<bool> clipboard_sync_enabled_{true};
  std::atomic<bool> swap_macos_ctrl_cmd_{true};
  std::atomic<int32_t> mouse_sensitivity_percent_{100};
  int32_t wheel_sensitivity_percent_ = 100;
  std::map<std::string, int32_t> device_wheel_sensitivity_;
  bool portable_service_prompt_suppressed_ = false;
  std::string last_presented_release_;
  std::string file_transfer_save_path_ GUARDED_BY(mutex_);
};

}  // namespace brennvale
