#pragma once

// The main window's home page kept in step with the session runtime: this
// device's ID and password, the signalling indicators, the notice line,
// the device-group choices and filter, and the list of recent devices with
// their groups, online state, session and preview, joined in the LAN list
// by the devices discovered on the network. The list is rebuilt only
// when what it is built from changed (a signature of it), previews are
// decoded once per size and kept, and a new preview size is taken only
// after it held for 200 ms. Main thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gui/main_window/sent_properties.h"
#include "gui/ui/main_window.h"
#include "gui/ui_runtime/vector_model.h"
#include "lan/discovery.h"
#include "runtime/runtime_services.h"

namespace brennvale {

// What the device list reads of the runtime, the workspace and the stores.
class DeviceListSource {
 public:
  struct Signalling {
    bool id_allowed = true;
    bool logged_in = false;
    bool server_peer = false;
    int32_t status = 3;  // the server peer's signal status
    // The server refused this device's ID: registering a new one is offered.
    bool identity_rejected = false;
  };
  virtual ~DeviceListSource() = default;
  virtual std::string LocalDeviceId() = 0;
  virtual std::string LocalPassword() = 0;
  virtual std::string LanPassword() = 0;
  virtual bool PasswordChangePending() = 0;
  virtual Signalling SignalState() = 0;
  virtual int32_t VersionCheckState() = 0;
  virtual bool HasActiveSessions() = 0;
  virtual std::optional<std::string> TakeNotice() = 0;
  // The runtime asked for the main window's focus; the request is cleared.
  virtual bool TakeFocusRequest() { return false; }
  virtual const std::vector<runtime::RecentRecord>& Records() = 0;
  // Changes whenever the records were read again.
  virtual uint64_t RecordsRevision() = 0;
  // The device reported online less than 60 s ago.
  virtual bool Online(const std::string& device_id) = 0;
  // A session to the device is connected and not closing.
  virtual bool InSession(const std::string& device_key) = 0;
  virtual std::string Alias(const runtime::RecentRecord& record) = 0;
  // The devices LAN discovery hears now, in its order; shown in the LAN list.
  virtual std::vector<lan::DiscoveredDevice> DiscoveredDevices() { return {}; }
  virtual bool SavePreviews() = 0;
  virtual bool LoadPreview(const runtime::RecentRecord& record, int32_t width, int32_t height,
                           runtime::PreviewPixels* out) = 0;
  // The workspace's groups in its order, and its (device, group) pairs.
  virtual std::vector<std::string> GroupNames() = 0;
  virtual std::vector<std::pair<std::string, std::string>> Memberships() = 0;
  virtual int32_t Language() = 0;
  virtual std::string AppVersion() = 0;
};

class DeviceListSync {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kOfflineGrace{10};
  static constexpr std::chrono::milliseconds kPreviewSettle{200};

  DeviceListSync(DeviceListSource& source, ui::MainWindow& main_window, ui::MainWindow& hub_window,
                 std::shared_ptr<ui::VectorModel<ui::RecentConnection>> model);

  void Sync(Clock::time_point now);

  // The group filter of the list: none for all devices, "" for the devices
  // of no group, else a group's name. Index 0 all, 1 ungrouped, 2 + n the
  // n-th group; an index past the groups shows all.
  void SelectGroupFilter(int32_t index);
  const std::optional<std::string>& group_filter() const { return group_filter_; }
  // By name, as a rename or deletion of the group leaves it.
  void SetGroupFilter(std::optional<std::string> filter) { group_filter_ = std::move(filter); }
  bool local_password_visible() const { return password_visible_; }
  void SetLocalPasswordVisible(bool visible) { password_visible_ = visible; }
  // The next Sync rebuilds the rows whatever the signature says.
  void Invalidate() { signature_.clear(); }

  // Rows built so far (for tests and the benchmark).
  uint64_t rebuilds() const { return rebuilds_; }
  size_t cached_previews() const { return previews_.size(); }
  size_t preview_bytes() const;
  std::pair<int32_t, int32_t> preview_size() const { return effective_size_; }

  // "123 456 789" for nine characters, else the text unchanged.
  static std::string FormatDeviceId(const std::string& id);
  // "%Y-%m-%d %H:%M" in local time; empty when it cannot convert.
  static std::string FormatConnectedAt(int64_t unix_seconds);

 private:
  enum class ListMode { kDevices, kLan, kHistory };
  using DeviceGroups = std::unordered_map<std::string, std::vector<std::string>>;
  struct Preview {
    ui::Image image;
    bool present = false;
  };
  std::array<std::pair<ui::MainWindow*, SentProperties*>, 2> Windows() {
    return {{{&main_, &sent_main_}, {&hub_, &sent_hub_}}};
  }
  void SyncIdentity();
  void SyncSignalling(Clock::time_point now);
  void SyncGroups();
  void SyncPreviewSize(Clock::time_point now);
  ListMode Mode() const;
  bool Keep(const runtime::RecentRecord& record, ListMode mode, const DeviceGroups& groups) const;
  const Preview& PreviewOf(const runtime::RecentRecord& record);
  static std::string PreviewKey(const runtime::RecentRecord& record);
  void Replace(std::vector<ui::RecentConnection> rows);

  DeviceListSource& source_;
  ui::MainWindow& main_;
  ui::MainWindow& hub_;
  std::shared_ptr<ui::VectorModel<ui::RecentConnection>> model_;

  bool password_visible_ = false;
  bool was_online_ = false;
  bool grace_ = false;
  Clock::time_point grace_start_{};
  std::vector<std::string> group_choices_;
  std::optional<std::string> group_filter_;
  std::optional<std::pair<int32_t, int32_t>> requested_size_;
  Clock::time_point requested_at_{};
  std::pair<int32_t, int32_t> effective_size_{0, 0};
  std::unordered_map<std::string, Preview> previews_;
  size_t logged_preview_bytes_ = 0;
  SentProperties sent_main_, sent_hub_;
  // The sign-in status last set on both windows: an unchanged one is not
  // looked up property by property again.
  struct SignalShown {
    bool online, connecting, recently_lost, invalid, upgrading, rejected, active;
    int32_t check;
    std::string version;
    bool operator==(const SignalShown&) const = default;
  };
  std::optional<SignalShown> signal_shown_;
  std::string signature_;
  uint64_t rebuilds_ = 0;
};

}  // namespace brennvale
