// The group dialogs, the recent-devices picker and the add-device form on
// the application: their host and their callbacks on both windows.
#include <chrono>

#include "gui/application/ui_state.h"
#include "gui/gallery/gallery_add_device.h"
#include "gui/gallery/gallery_groups.h"
#include "gui/gallery/window/gallery_control.h"
#include "gui/main_window/controller/main_window_controller.h"
#include "runtime/gui_runtime.h"

namespace brennvale {

// Connects the group dialogs, the recent-devices picker and the add-device form with the runtime
// and the main window controller. One GalleryEditing object serves both windows: it owns the two
// editing parts and is also the host they ask for records, presence and view updates. It is
// created by the first BindGalleryEditing call, and the window callbacks then refer to its parts,
// so it has to outlive them. Index 1 is the hub window and gets the picker and add-device
// callbacks on top of the shared group ones. Gallery actions and remote input go through
// gallery_control_ instead, which must exist before either binding is used.
class MainWindowController::GalleryEditing final : public GalleryEditHost {
 public:
  // Both editing parts receive this object as their host while it is still being built. The three
  // references are therefore set first, and groups_ comes before add_device_, which takes it as an
  // argument.
  GalleryEditing(GuiRuntime& runtime, UiState& ui, MainWindowController& controller)
      : runtime_(runtime),
        ui_(ui),
        controller_(controller),
        groups_(*ui.main_window, *ui.hub_window, ui.workspace, ui.workspace_path,
                {ui.device_group_pickers[0].options, ui.device_group_pickers[1].options}, ui.recent_devices_model,
                *this),
        add_device_(*ui.hub_window, ui.workspace, ui.workspace_path, controller.hub_requests(), groups_, *this) {}

  int32_t Language() const override { return controller_.Language(); }
  std::vector<runtime::RecentRecord> RecentRecords() const override { return runtime_.RecentRecords(); }
  std::string AliasFor(const runtime::RecentRecord& record) const override {
    return runtime_.settings().AliasFor(record.remote_id, record.host_name, record.controller_id, record.address,
                                        record.port);
  }
  // The time limit is a plain count of nanoseconds, so it is wrapped in a duration before the
  // runtime compares it. A device seen longer ago than that does not count as online here.
  bool FreshlyOnline(const std::string& device_id) const override {
    return runtime_.PresenceOnlineWithin(device_id, std::chrono::nanoseconds(GalleryGroups::kPresenceFreshNs));
  }
  void RequestPresenceRefresh() override { runtime_.RequestPresenceRefresh(); }
  // The member's control ends whole (its input capture too), not only the flags.
  void ReleaseHubCapture() override { controller_.ReleaseHubCapture(); }
  // Marks an existing session as belonging to the hub and mutes it; a key without a session is
  // ignored. The flag is stored with release order, so a thread that reads it with acquire also
  // sees what was written before it.
  void AdoptHubSession(const std::string& key) override {
    if (std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(key)) {
      session->larvion_mode.store(true, std::memory_order_release);
      runtime_.MuteRemoteSession(session);
    }
  }
  // The wording comes from a callback on the hub window's string table, so that window must be
  // alive when an error is turned into text.
  std::string LanErrorText(const std::string& message) override {
    return ui_.hub_window->global<ui::LanStrings>().invoke_connection_error_text(message);
  }
  bool IsLanReady() const override { return runtime_.IsLanReady(); }
  bool SignalLoggedIn() const override { return runtime_.SignalLoggedIn(); }
  std::optional<std::string> HomeGroupFilter() const override { return controller_.device_list().group_filter(); }
  void SetHomeGroupFilter(std::optional<std::string> filter) override {
    controller_.device_list().SetGroupFilter(std::move(filter));
  }
  // Hands out the gallery's own set, not a copy, so a change made by the editing parts takes
  // effect there directly.
  std::set<std::string>& Dismissed() override { return controller_.gallery().dismissed(); }
  void ClearFocusedMember() override { controller_.gallery().SetFocusedMember(""); }
  void InvalidateGallery() override { controller_.InvalidateGallery(); }
  // The device list is invalidated before it is synced; the other way round, the mark would only
  // count for a later sync. The gallery follows, so both views show the same edit.
  void SyncViews() override {
    controller_.device_list().Invalidate();
    controller_.SyncDeviceList();
    controller_.SyncGallery();
  }

  GalleryGroups& groups() { return groups_; }
  GalleryAddDevice& add_device() { return add_device_; }

 private:
  GuiRuntime& runtime_;
  UiState& ui_;
  MainWindowController& controller_;
  // Must stay declared above add_device_, which is constructed with a reference to it.
  GalleryGroups groups_;
  GalleryAddDevice add_device_;
};

void MainWindowController::RefreshRecentPicker(std::chrono::steady_clock::time_point now) {
  // A refresh may come before any window has been bound, and then there is no picker to update.
  if (gallery_editing_) gallery_editing_->groups().RefreshPicker(now);
}

void MainWindowController::BindGalleryEditing(int index) {
  // Created once and kept, so the second window binds to the same groups and form as the first.
  if (!gallery_editing_) gallery_editing_ = std::make_shared<GalleryEditing>(runtime_, ui_, *this);
  ui::MainWindow& window = Window(index);
  GalleryGroups& groups = gallery_editing_->groups();
  if (index == 1) {
    // The gallery's actions hand the picker's own to it.
    gallery_control_->actions().recent_picker = [this, &groups](const std::string& action, const std::string& argument,
                                                                bool from_hub) {
      // Picker actions from the main window are dropped here, and the gallery is synced only when
      // the picker reports a change.
      if (from_hub && groups.PickerAction(action, argument)) SyncGallery();
    };
    window.on_create_device_group([this, &groups](const ui::SharedString& name) {
      const bool added = groups.AddRecentDevicesToWall(name);
      if (added) SyncGallery();
      return added;
    });
    GalleryAddDevice& add = gallery_editing_->add_device();
    window.on_validate_connect_form([this, &add](const ui::ConnectForm& form) {
      // The two connect forms share one path and differ only in the last argument, false here and
      // true for the group form. The returned value tells the window whether the device was added.
      const bool added = add.AddHubDevice(form.device_id, form.password, form.group, form.remember, false);
      if (added) SyncGallery();
      return added;
    });
    window.on_validate_group_connect_form([this, &add](const ui::ConnectForm& form) {
      const bool added = add.AddHubDevice(form.device_id, form.password, form.group, form.remember, true);
      if (added) SyncGallery();
      return added;
    });
  }
  // From here on both windows are bound alike. The index travels with the call, so each window
  // works on its own group picker.
  window.on_device_group_dialog_command(
      [&groups, index](const ui::SharedString& action, const ui::SharedString& argument) {
        groups.GroupOptionsAction(action, argument, index);
      });
  window.on_save_device_group(
      [&groups, index](const ui::SharedString& name) { return groups.SaveDeviceGroups(name, index); });
  window.on_rename_device_group([&groups, index](const ui::SharedString& old_name, const ui::SharedString& new_name) {
    return groups.RenameDeviceGroup(old_name, new_name, index);
  });
  // Deleting takes no index, unlike saving and renaming: the name alone decides what goes.
  window.on_delete_device_group([&groups](const ui::SharedString& name) { return groups.DeleteDeviceGroup(name); });
}

void MainWindowController::BindGalleryCallbacks(int index) {
  ui::MainWindow& window = Window(index);
  const bool hub = index == 1;
  window.on_device_group_action([this, hub](const ui::SharedString& action, const ui::SharedString& argument) {
    gallery_control_->actions().Act(action, argument, hub);
  });
  window.on_larvion_workspace_action([this, hub](const ui::SharedString& action, const ui::SharedString& argument) {
    // Any action other than "swap" is answered with true and otherwise ignored, as is a swap whose
    // argument has no line break.
    if (std::string(action) != "swap") return true;
    const std::string text = argument;
    const size_t split = text.find('\n');
    if (split == std::string::npos) return true;
    // The two members arrive in one string: "a\nb" calls Swap with "a" and "b". Only the first
    // line break separates them.
    return gallery_control_->actions().Swap(text.substr(0, split), text.substr(split + 1), hub);
  });
  // A press and a wheel turn carry the Shift the focus view saw with them:
  // a constant would let go of a Shift held on the member.
  window.on_larvion_focus_pointer_event([this, index](int button, int kind, float x, float y) {
    // The window is looked up again and its flag read when the event arrives, so the value is the
    // current one and not that of the binding.
    if (!gallery_control_->InputOpen()) return;
    gallery_control_->input().SendPointerButton(button, kind, Window(index).get_larvion_input_flag(), x, y);
  });
  // Only the controlled member's tile takes input.
  window.on_larvion_tile_pointer_event([this](const ui::SharedString& device_id, const ui::Value& event) {
    // Checked in this order so that a closed input ends the test before the target is compared;
    // events from the other tiles are dropped.
    if (gallery_control_->InputOpen() && gallery_control_->actions().capture_target() == std::string(device_id)) {
      gallery_control_->input().SendTilePointerEvent(event);
    }
  });
  // The toolkit does not say whether a wheel turn was precise.
  window.on_larvion_focus_scroll_event([this, index](float dx, float dy, float x, float y) {
    if (!gallery_control_->InputOpen()) return;
    // The false says that the turn is not known to be precise.
    gallery_control_->input().SendPointerWheel(Window(index).get_larvion_input_flag(), false, dx, dy, x, y);
  });
  // With Control, Alt or Meta held a printable key is a shortcut: it goes
  // as a key code, not as text.
  window.on_larvion_key_event(
      [this](const ui::SharedString& text, bool pressed, bool control, bool alt, bool meta, bool shift) {
        if (gallery_control_->InputOpen()) {
          // The argument order changes here: the callback delivers control, alt, meta, shift,
          // while SendKeyEvent takes control, shift and then Alt and Meta joined in one flag.
          // These are all bools, so the compiler would not notice a mix-up.
          gallery_control_->input().SendKeyEvent(text, pressed, control, shift, alt || meta);
        }
      });
}

}  // namespace brennvale
