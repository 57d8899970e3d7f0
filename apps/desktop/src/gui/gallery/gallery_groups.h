#pragma once

// The device groups as both main windows edit them, and the gallery's
// picker of recent devices. Every edit copies the live workspace, changes
// and saves the copy and commits it only once saved; after a rename or a
// deletion the gallery's chosen group, the home page's group filter, the
// picker's proposed group and both windows' open option lists follow the
// new names. Messages land in the window's notice properties, in the UI
// language. Main thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/ui/main_window.h"
#include "recent_connections/larvion_workspace.h"
#include "runtime/runtime_services.h"

namespace brennvale {

// What the group dialogs, the picker and the add-device form need of the
// application around them.
class GalleryEditHost {
 public:
  virtual ~GalleryEditHost() = default;
  virtual int32_t Language() const = 0;
  // The recent connections in the runtime's order.
  virtual std::vector<runtime::RecentRecord> RecentRecords() const = 0;
  virtual std::string AliasFor(const runtime::RecentRecord& record) const = 0;
  // Online by a presence report younger than a minute; false otherwise.
  virtual bool FreshlyOnline(const std::string& device_id) const = 0;
  virtual void RequestPresenceRefresh() = 0;
  virtual void ReleaseHubCapture() = 0;
  // A live session of the device becomes a gallery session and goes quiet.
  virtual void AdoptHubSession(const std::string& key) = 0;
  // The LAN strings' text for an address parser's or connection error.
  virtual std::string LanErrorText(const std::string& message) = 0;
  virtual bool IsLanReady() const = 0;
  virtual bool SignalLoggedIn() const = 0;
  // The home page's group filter: none for all devices, "" ungrouped.
  virtual std::optional<std::string> HomeGroupFilter() const = 0;
  virtual void SetHomeGroupFilter(std::optional<std::string> filter) = 0;
  // Keys whose live sessions the user took off the gallery.
  virtual std::set<std::string>& Dismissed() = 0;
  virtual void ClearFocusedMember() = 0;
  // The next gallery pass rebuilds.
  virtual void InvalidateGallery() = 0;
  // The device list and the gallery now.
  virtual void SyncViews() = 0;
};

using DeviceGroupOptions = std::shared_ptr<ui::VectorModel<ui::DeviceGroupOption>>;
using RecentDeviceRows = std::shared_ptr<ui::VectorModel<ui::GalleryRecentDevice>>;

class GalleryGroups {
 public:
  static constexpr int64_t kPresenceFreshNs = 60'000'000'000;
  static constexpr std::chrono::milliseconds kPickerRefresh{250};

  // Window 0 is the main window, 1 the gallery.
  GalleryGroups(ui::MainWindow& main, ui::MainWindow& hub, LarvionWorkspace& live, const std::string& path,
                std::array<DeviceGroupOptions, 2> options, RecentDeviceRows recent, GalleryEditHost& host);

  // The picker's actions; false for an action it does not know.
  bool PickerAction(const std::string& action, const std::string& argument);
  // While the picker is open its rows follow the recent records, the wall
  // and the devices' reachability (looked at every kPickerRefresh); ticks
  // stay on the rows still listed.
  void RefreshPicker(std::chrono::steady_clock::time_point now);
  bool picker_open() const { return picker_open_; }
  // "open" (a device key), "close", "toggle" (a group name, "" for none).
  void GroupOptionsAction(const std::string& action, const std::string& argument, int window);
  bool SaveDeviceGroups(const std::string& name, int window);
  bool RenameDeviceGroup(const std::string& old_name, const std::string& new_name, int window);
  bool DeleteDeviceGroup(const std::string& name);
  bool AddRecentDevicesToWall(const std::string& group);

  void ShowLarvionNotice(const std::string& source_text);
  void ShowGroupNotice(int window, const std::string& source_text);
  const std::string& edited_key(int window) const { return edited_[window == 1 ? 1 : 0]; }

 private:
  ui::MainWindow& Window(int window) const { return window == 1 ? hub_ : main_; }
  std::string Translated(const std::string& source) const;
  // The gallery's chosen group by name; "" for all devices.
  std::string HubGroupName() const;
  void SelectHubGroup(const std::string& name);
  void OpenPicker();
  std::vector<ui::GalleryRecentDevice> PickerRows() const;
  void ShowPickerRows(std::vector<ui::GalleryRecentDevice> rows);
  void SelectInPicker(const std::string& action, const std::string& argument);

  ui::MainWindow& main_;
  ui::MainWindow& hub_;
  LarvionWorkspace& live_;
  const std::string& path_;
  std::array<DeviceGroupOptions, 2> options_;
  RecentDeviceRows recent_;
  GalleryEditHost& host_;
  std::array<std::string, 2> edited_;
  bool picker_open_ = false;
  std::chrono::steady_clock::time_point picker_refreshed_{};
};

}  // namespace brennvale
