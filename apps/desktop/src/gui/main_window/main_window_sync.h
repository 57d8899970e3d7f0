#pragma once

// The main windows' panels that follow the configuration, the session
// runtime and the announcement store: the announcements panel, the
// connection-mode selector and the signalling-server settings. Both
// instances of the main window root (the main window and the hub window)
// get the same content. Main thread only.
//
// The application owns one MainWindowSync (kept for as long as the windows
// live: their callbacks hold it), calls BindCallbacks once after
// creating both windows and Tick from every main loop tick. The store's list
// replies and catalog changes come with the server peer's signalling
// messages: the runtime hands them to the store on the library's thread
// and wakes the loop, whose next tick shows them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "announcements/announcement_store.h"
#include "gui/main_window/sent_properties.h"
#include "gui/ui/main_window.h"

namespace brennvale {

class ConfigCenter;

// What the synchronisation reads of the session runtime, and the one
// signalling send it needs of the server peer.
class MainWindowSyncRuntime {
 public:
  virtual ~MainWindowSyncRuntime() = default;
  // False exactly while ip_direct_only is set.
  virtual bool IsIdConnectionAllowed() const = 0;
  // The server peer exists and is logged in to the signalling service.
  virtual bool ServerPeerLoggedIn() const = 0;
  virtual std::string LocalDeviceId() const = 0;
  // SorvaneSendSignalMessage on the server peer: 0 when accepted; not 0
  // without a server peer.
  virtual int SorvaneSendSignalMessage(const std::string& json) = 0;
  // ip_direct_only is set, the server peer is gone or shutting down, and
  // no ID-peer close is queued.
  virtual bool IsIpOnlyApplied() const = 0;
  // A queued ID-peer close has lost its peer handle.
  virtual bool HasFailedIdPeerClose() const = 0;
};

// The main window controller's settings steps the signalling save uses.
class MainWindowSettingsHost {
 public:
  virtual ~MainWindowSettingsHost() = default;
  // True when the page's settings were written to the configuration.
  virtual bool PersistSettingsFromUi(bool larvion_mode) = 0;
  virtual void ApplySettingsFromConfig(bool changed) = 0;
  virtual void SyncSettingsUi(bool larvion_mode) = 0;
  // SettingsManager::ApplyPreviewPreference.
  virtual void ApplyPreviewPreference() = 0;
  // Clears the UI state's mark of unsaved settings.
  virtual void ClearSettingsMark() = 0;
};

// The signalling settings as the configuration holds them now.
struct SignalingSnapshot {
  bool self_hosted = false;
  std::string host;
  int32_t port = 0;
  std::string proxy;
  bool operator==(const SignalingSnapshot&) const = default;
  static SignalingSnapshot From(const ConfigCenter& config);
};

// A whole unsigned decimal 1..65535: no blanks, sign or trailing text.
std::optional<uint16_t> ParsePort(std::string_view text);

// An announcement body as the pieces the reader flows into lines: words,
// with each web address (bare, or a Markdown [label](address) link) in
// pieces that carry the address, and a line-end run after each line. An
// empty line keeps an empty piece.
std::vector<ui::BodyRun> AnnouncementBodyToStyledText(std::string_view body);
// A valid http(s) web address: scheme, "://", a host, and no blank,
// control character, DEL, '"', '<', '>' or '\'.
bool IsWebAddress(std::string_view text);
// "%Y-%m-%d %H:%M" in the local time zone; empty when it cannot convert.
std::string FormatAnnouncementTime(int64_t unix_seconds);

// Validates and normalises the self-hosted server fields of a page. On
// bad input the page's signal_server_error_text says why and the result is
// false; a port named in the host text wins over the port field.
bool ApplySignalServerAddress(ui::MainWindow& page, int32_t language);

// The signalling share of saving a settings page: the server fields (when
// self-hosting is on or a host was typed), the self-hosted switch and the
// proxy. Bad input leaves the configuration as it was and shows the reason
// (server fields: signal_server_error_text, with the dialog opened; proxy:
// settings_status_text). True when the configuration holds the page's values.
bool PersistSignalingSettings(ui::MainWindow& page, ConfigCenter& config, int32_t language);
// The signalling share of filling a settings page from the configuration.
void FillSignalingSettings(ui::MainWindow& page, const ConfigCenter& config);
// Every settings-page value the configuration holds, the signalling share
// included; the status text is cleared. The platform's capability flags,
// the LAN listener and the hub's stream choices are the caller's.
void FillSettingsPageFromConfig(ui::MainWindow& page, const ConfigCenter& config, bool mute_local_audio_supported);

class MainWindowSync {
 public:
  MainWindowSync(ui::MainWindow& main_window, ui::MainWindow& hub_window, ConfigCenter& config,
                 AnnouncementStore& announcements, MainWindowSyncRuntime& runtime, MainWindowSettingsHost& settings);

  // Every tick: the announcements panel and the connection mode.
  void Tick(std::chrono::steady_clock::time_point now);

  // Keeps the store's scope and online state current, sends its list
  // requests and copies a changed snapshot into both windows.
  void SyncAnnouncementsPanel(std::chrono::steady_clock::time_point now);
  // Copies the connection-mode settings and the IP-only switch state.
  void SyncConnectionMode();

  // The announcement callbacks: change the store, then sync the panel. Id
  // and revision texts must be positive decimals, else nothing happens.
  void SelectAnnouncement(std::string_view id, std::string_view revision);
  void DismissAnnouncement(std::string_view id, std::string_view revision);
  void MarkAllAnnouncementsRead();
  void LoadMoreAnnouncements();
  void CloseAnnouncement();

  // The page of the main window (false) or the hub window (true).
  bool ApplySignalServerAddress(bool larvion_mode);
  // After a settings page was saved: refreshes both pages; the result of saving.
  bool SyncSignalingSettings(bool larvion_mode);

  // Binds both windows' announcement callbacks (selected, dismiss, mark all
  // read, load more, refresh, close) and signalling callbacks (apply server,
  // reset server fields, apply proxy).
  void BindCallbacks();

  const std::string& OpenAnnouncementId() const { return open_id_; }

 private:
  ui::MainWindow& Page(bool larvion_mode) { return larvion_mode ? hub_ : main_; }
  int32_t Language() const;

  ui::MainWindow& main_;
  ui::MainWindow& hub_;
  ConfigCenter& config_;
  AnnouncementStore& announcements_;
  MainWindowSyncRuntime& runtime_;
  MainWindowSettingsHost& settings_;

  // The store revision last shown; none before the first copy.
  std::optional<uint64_t> shown_revision_;
  // A selection or close changed the detail view without a store change.
  bool detail_dirty_ = false;
  std::optional<bool> store_online_;
  // What the connection-mode pass last wrote, per window (main first); the
  // markup never assigns these.
  SentProperties sent_[2];
  std::string open_id_;
  std::string open_revision_;
};

}  // namespace brennvale
