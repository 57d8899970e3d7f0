#pragma once

// The settings page of both main windows: filled from config.ini and the
// runtime, saved back (each row through its setter, the first failure named
// on the page and the save answered false), and applied to the running
// program. The hub window's stream settings live in the cache folder's
// larvion.json and are put back when a later row fails. Main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config_center/config_center.h"
#include "gui/ui/main_window.h"
#include "recent_connections/larvion_workspace.h"

namespace brennvale {

// What the page uses of the program besides the configuration.
class SettingsPageRuntime {
 public:
  virtual ~SettingsPageRuntime() = default;
  virtual int32_t Language() = 0;
  virtual bool TrustStoreAvailable() = 0;
  virtual bool HasActiveSessions() = 0;
  virtual bool PasswordChangeInFlight() = 0;
  virtual bool MuteLocalAudioSupported() = 0;
  // The listener's "listen on all interfaces": the LAN service's, else its
  // identity file's, else true. Throws a standard exception when the
  // identity cannot be read.
  virtual bool LanListenAll() = 0;
  // Applies it (running service) or writes it (identity file); throws a
  // standard exception with a message.
  virtual void ApplyLanListenAll(bool listen_all, bool ip_direct_on) = 0;
  virtual void SetAutoVirtualDisplay(bool enabled) = 0;
  virtual void ApplyImmersiveFullscreen(bool enabled) = 0;
  // False when the clipboard setting could not be stored.
  virtual bool SetClipboardSyncEnabled(bool enabled) = 0;
  virtual void RefreshKeySwapDisplay() = 0;
  virtual void TickControllerTrust() = 0;
  virtual void UpdatePrivacyScreenText() = 0;
  // The steps of leaving ID connections once IP direct only is switched on.
  virtual void CloseHostingPeer() = 0;
  // The connects waiting by ID (their options and the presence probe), this
  // device's password change and the last device connected to, unless a
  // LAN one, are forgotten.
  virtual void ForgetIdConnectState() = 0;
  // Neither window asks for a connection password any more.
  virtual void ForgetPasswordPrompt() = 0;
  // The remote IDs of the sessions that are not LAN sessions.
  virtual std::vector<std::string> IdSessions() = 0;
  // Ends a session as the close of its stream window does.
  virtual void CloseStreamWindow(const std::string& remote_id) = 0;
  // Collects the finished teardowns of ID connections and posts those that
  // failed or were not posted yet.
  virtual void RetryFailedIdPeerCloses() = 0;
  virtual void MarkPreviewPreferencePending() = 0;
  // The hub's stream settings: the live workspace's, the copy in the cache
  // folder (read and written), and the live one after a save.
  virtual LarvionStreamSettings LiveStreamSettings() = 0;
  virtual bool ReadCachedWorkspace(LarvionWorkspace* workspace) = 0;
  virtual bool SaveCachedWorkspace(const LarvionWorkspace& workspace) = 0;
  virtual void CommitStreamSettings(const LarvionStreamSettings& settings) = 0;
  // Applying the configuration.
  virtual bool InitializeHistory() = 0;
  virtual void ApplyPreviewPreference() = 0;
  virtual void ResetHistory() = 0;
  virtual void ResetHostingPeer() = 0;
  virtual void ReconcileLan() = 0;
  // Why the LAN service, wanted on, is not running: empty while it runs or
  // is being restarted, else the reason (a LAN error code or text).
  virtual std::string LanServiceProblem() = 0;
  virtual bool HasServerPeer() = 0;
  // SorvaneUpdateConnectionParams on the server peer: 0 when applied.
  virtual int UpdateConnectionParams(uint8_t codec, uint8_t turn_mode, bool realtime_rate_control_off) = 0;
  virtual void ForgetAppliedLanguage() = 0;
};

class SettingsPage {
 public:
  SettingsPage(ConfigCenter& config, SettingsPageRuntime& runtime, ui::MainWindow& main_window,
               ui::MainWindow& hub_window);

  // The page of window 0 (main) or 1 (hub) from the configuration.
  void SyncSettingsUi(int window, const LarvionStreamSettings& stream);
  // Writes every row of the page; false at the first failure, named on
  // the page.
  bool PersistSettingsFromUi(int window);
  // Brings the program in line with config.ini after a save; `changed`
  // says the connection configuration differs.
  void ApplySettingsFromConfig(bool changed);
  // Saves the page of a window and applies it: the settings page's save.
  // With IP direct stored as on, a LAN service that did not start fails it.
  bool Save(int window);

  static int32_t FrameRateIndex(int32_t frame_rate);
  static int32_t BandwidthIndex(int32_t bandwidth);

 private:
  ui::MainWindow& Page(int window) { return window == 1 ? hub_ : main_; }
  std::string Text(const char* source) const;
  std::string Keyed(const char* key) const;
  bool Fail(ui::MainWindow& page, const std::string& message, const char* restore_log = nullptr);
  // Names the failed part: 0 the settings list, 1 the hub's stream settings.
  static void ShowFailure(ui::MainWindow& page, int32_t section);
  void RestoreLarvion(const char* log_text);
  // IP direct only has just been switched on: everything that uses ID
  // connections ends.
  void EnterIpDirectOnlyMode();

  ConfigCenter& config_;
  SettingsPageRuntime& runtime_;
  ui::MainWindow& main_;
  ui::MainWindow& hub_;
  // The cache-folder workspace as it was before a save changed it.
  std::optional<LarvionWorkspace> larvion_before_;
  // The connection parameters the server peer was last given.
  std::optional<std::array<uint8_t, 3>> applied_params_;
};

}  // namespace brennvale
