#pragma once

// Everything the GUI keeps about its windows, owned by the application.
// Members are built top to bottom and released bottom to top: the status
// item, the activation endpoint and the frame scheduler go first, so no
// user action, second launch or presentation pass reaches a half-released
// state; jobs that may use the state finish before any window goes; the
// notification and file-browser windows go before the stream views, which
// go before the two main windows, whose models outlive them.

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diagnostics/diagnostics_collector.h"
#include "gui/gallery/hub_fullscreen.h"
#include "gui/main_loop/main_loop.h"
#include "gui/notices/notice_windows.h"
#include "gui/notices/ui_state_file_browsers.h"
#include "gui/stream/view/stream_view.h"
#include "gui/ui/main_window.h"
#include "gui/video/video_frame_scheduler.h"
#include "platform/linux/screen_capturer/x11_display_watch.h"
#include "recent_connections/larvion_workspace.h"
#include "shell/activation_endpoint.h"

namespace brennvale {

// The status item (tray) of the application. Its actions and menu come
// with the status-item work; the start-up and shutdown use these.
class MacSystemTray {
 public:
  virtual ~MacSystemTray() = default;
  // Hides the main window into the status item; false when it could not.
  virtual bool HideToStatusItem() = 0;
  virtual void RemoveStatusItem() = 0;
  // Each tick: whether a window is left to come back to.
  virtual void UpdateActivationPolicy() {}
  // A reopen since the last call: 0 none, 1 from a dock, 2 from elsewhere.
  virtual int32_t TakeReopenRequest() { return 0; }
};

template <typename Row>
using UiModel = std::shared_ptr<ui::VectorModel<Row>>;

template <typename Row>
UiModel<Row> MakeUiModel() {
  return std::make_shared<ui::VectorModel<Row>>();
}

// A repeating timer of the main loop; stopped when released.
struct UiTimer {
  MainLoop* loop = nullptr;
  MainLoop::TimerId id = 0;

  UiTimer() = default;
  explicit UiTimer(MainLoop* l) : loop(l) {}
  UiTimer(const UiTimer&) = delete;
  UiTimer& operator=(const UiTimer&) = delete;
  ~UiTimer() { Stop(); }
  void Stop() {
    if (loop && id != 0) loop->StopTimer(id);
    id = 0;
  }
};

struct UiState {
  struct DeviceGroupPicker {
    std::string selected_group;
    UiModel<ui::DeviceGroupOption> options = MakeUiModel<ui::DeviceGroupOption>();
  };
  // Where one main window goes at start-up and after a change of screen.
  using WindowPlacement = WindowGeometryRecord;
  struct WindowGeometryState {
    std::array<WindowPlacement, 2> windows;  // 0 main, 1 gallery
    float main_scale = 1;
    float hub_scale = 1;
    std::string written_text;
    std::optional<std::chrono::steady_clock::time_point> saved_at;
  };
  struct WallConnection {
    std::string device_key;
    std::string state;
    int32_t attempts = 0;
  };
  struct TileState {
    bool connected = false;
    bool preview_ready = false;
    int32_t display_index = 0;
  };
  struct GalleryState {
    bool dirty = false;
    bool control_active = false;
    int32_t page = 0;
    int32_t columns = 0;
    std::unordered_map<std::string, TileState> tiles = [] {
      std::unordered_map<std::string, TileState> m;
      m.max_load_factor(1.0f);
      return m;
    }();
    std::vector<std::string> tile_keys;
    std::vector<std::string> offline_keys;
    int32_t controlled_index = -1;
    std::vector<std::string> recent_keys;
    std::vector<std::string> network_keys;
    std::vector<WallConnection> pending_wall_connections;
    std::string geometry_text;
    uint64_t geometry_saved_at = 0;
  };
  struct HeldInputs {
    int32_t display = -1;
    uint64_t buttons = 0;
    std::set<uint32_t> keys;
    struct Pointer {
      bool inside = false;
      double x = 0;
      double y = 0;
    } pointer;
  };
  // The notices' state (notice_windows.h).
  using TransferNotice = brennvale::TransferNotice;
  using TransferWindow = TransferNoticeWindow;
  using ClipboardNoticeWindow = brennvale::ClipboardNoticeWindow;
  struct ControllerState {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string trusted_status_text;
  };
  struct PendingPasswordSession {
    std::string remote_id;
    bool open = false;
    bool hub = false;
  };
  struct DeviceListState {
    bool built = false;
    int32_t online = 0;
    int32_t total = 0;
    int64_t built_at = 0;
  };
  struct DeviceListEntry {
    std::string name;
    bool online = false;
  };
  struct DeviceGroupSelection {
    std::optional<std::string> group;
    std::vector<std::string> members;
  };

  // Creates both main windows (first the main window, then the hub
  // window) and the models; sets no window property. Throws when the UI
  // runtime cannot create a window.
  explicit UiState(MainLoop* loop);
  UiState(const UiState&) = delete;
  UiState& operator=(const UiState&) = delete;

  LarvionWorkspace workspace;
  std::string workspace_path;
  std::vector<std::string> wall_order;
  std::set<std::string> wall_added_keys;
  std::array<DeviceGroupPicker, 2> device_group_pickers;
  UiModel<ui::GalleryRecentDevice> recent_devices_model = MakeUiModel<ui::GalleryRecentDevice>();
  std::string gallery_selected_key;
  std::string gallery_control_key;
  std::string gallery_connect_key;
  std::string hub_focus_key;
  uint64_t gallery_signature = 0;
  uint64_t gallery_sync_state = 0;
  UiModel<ui::GalleryNetworkDevice> network_devices_model = MakeUiModel<ui::GalleryNetworkDevice>();
  WindowGeometryState window_geometry;
  FullscreenTransitionRecord larvion_fullscreen_transition;
  std::optional<PixelPair> hub_native_size;
  // The hidden gallery's inputs were settled on the tick it was found hidden.
  bool hub_hidden_settled = false;
  GalleryState gallery;
  UiModel<ui::GalleryTile> gallery_tiles_model = MakeUiModel<ui::GalleryTile>();
  UiModel<ui::GalleryActionDevice> gallery_actions_model = MakeUiModel<ui::GalleryActionDevice>();
  int32_t keyboard_focus_display = -1;
  HeldInputs held_inputs;
  int64_t announcement_generation = -1;
  std::string selected_announcement_id;
  std::string selected_announcement_revision;
  std::shared_ptr<ui::MainWindow> main_window;
  std::shared_ptr<ui::MainWindow> hub_window;
  // Reads the gallery window: goes before it.
  std::unique_ptr<HubFullscreenSwitch> hub_fullscreen_switch;
  UiModel<ui::ReleaseNoteBlock> release_notes_model = MakeUiModel<ui::ReleaseNoteBlock>();

  std::map<std::string, app::StreamView> stream_views;
  bool focus_release_active = false;
  bool hub_focus_control = false;
  UiModel<ui::RecentConnection> recent_connections_model = MakeUiModel<ui::RecentConnection>();
  std::map<uint32_t, TransferNotice> transfer_notices;
  TransferWindow transfer_window;
  ClipboardNoticeWindow clipboard_notice_window;
  std::map<std::string, FileBrowserWindowPtr> file_browser_windows;
  int32_t transfer_sync_state = 0;
  UiModel<ui::ControllerEntry> controllers_model = MakeUiModel<ui::ControllerEntry>();
  ControllerState controller_state;
  std::array<UiModel<ui::TrustedDeviceEntry>, 2> trusted_devices_models = {MakeUiModel<ui::TrustedDeviceEntry>(),
                                                                         MakeUiModel<ui::TrustedDeviceEntry>()};
  PendingPasswordSession pending_password_session;
  std::string device_list_signature;
  DeviceListState device_list_state;
  std::unordered_map<std::string, DeviceListEntry> device_list_cache = [] {
    std::unordered_map<std::string, DeviceListEntry> m;
    m.max_load_factor(1.0f);
    return m;
  }();
  DeviceGroupSelection device_group_selection;
  UiTimer tick_timer;
  std::shared_ptr<int> file_dialog_token = std::make_shared<int>(0);
  bool file_dialog_open = false;
  std::future<feedback::ExportResult> diagnostics_export;
  std::string diagnostics_destination;
  int32_t main_window_setup_attempts = 30;
  int32_t hub_window_setup_attempts = 0;
  // The gallery window was placed from its record once.
  bool hub_placed = false;
  int32_t settings_index = -1;
  // The language every window's texts are in; -1 until the first pass.
  int32_t applied_language = -1;
  int64_t hide_retry_window_ns = 30'000'000'000;
  int64_t hide_retry_interval_ns = 1'000'000'000;
  bool hide_retry_pending = false;
  std::chrono::steady_clock::time_point hide_retry_deadline{};
  std::chrono::steady_clock::time_point hide_retry_next{};
  bool migration_job_started = false;
  std::future<bool> migration_job;
  VideoFrameScheduler frame_scheduler;
  std::unique_ptr<ActivationEndpoint> activation_endpoint;
  // Its socket in the tick's look, which tells whether a read may find
  // anything; let go before the endpoint.
  std::unique_ptr<TickLookSocket> activation_look;
  std::unique_ptr<MacSystemTray> status_item;
};

}  // namespace brennvale
