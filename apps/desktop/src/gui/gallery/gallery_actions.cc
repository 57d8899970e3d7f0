/*
 * Turns named actions into changes of the view, the session under control and the request queue.
 * Act() picks a branch by the action's name: plain view changes fall through to one Rebuild() at
 * its end, while the other branches return early and decide for themselves whether to rebuild.
 * TakeControl() and ReleaseHubCapture() keep the two target keys and the window's control flags in
 * step. Removal and swapping edit a copy of the workspace, save it, and commit it only if the save
 * succeeded. ShowCounts() reads the wall list, so it has to run after the wall has been synced.
 */
#include "gui/gallery/gallery_actions.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "file_transfer/transfer_ids.h"
#include "i18n/translation.h"
#include "recent_connections/larvion_groups.h"

namespace brennvale {
namespace {

// Exactly nine ASCII digits: an empty text, eight digits or a letter fails. Comparing with '0' and
// '9' does not depend on the locale.
bool IsNineDigits(const std::string& text) {
  return text.size() == 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

GalleryActions::GalleryActions(ui::MainWindow& hub, LarvionWorkspace& workspace, GallerySync& wall,
                               HubRequestQueue& requests, GalleryActionRuntime& runtime)
    : hub_(hub), workspace_(workspace), wall_(wall), requests_(requests), runtime_(runtime) {}

std::string GalleryActions::FileDistributionTitle() const {
  return LookupTranslation("选择分发文件", runtime_.Language());
}

// Without a callback the wall is only invalidated, and the view catches up at the next sync.
void GalleryActions::Rebuild() {
  wall_.Invalidate();
  if (rebuild) rebuild();
}

// The input capture and the group target are dropped even when no device is held; the controlling
// flags and EndHubControl() need a held one. Callers run it before they change focus, page or
// workspace.
void GalleryActions::ReleaseHubCapture() {
  // The release's own steps may ask for it again.
  if (releasing_) return;
  releasing_ = true;
  runtime_.ReleaseInputCapture();
  group_control_target_.clear();
  runtime_.SetGroupControlTarget("");
  hub_.set_larvion_group_control(false);
  hub_.set_larvion_remote_cursor_shape(0);
  // Emptied before EndHubControl() runs, so whatever that call leads to already reads
  // capture_target() as empty, while `former` still names the session to end.
  const std::string former = std::exchange(capture_target_, std::string());
  if (!former.empty()) {
    hub_.set_larvion_controlling_device(false);
    hub_.set_larvion_control_active(false);
    runtime_.EndHubControl(former);
  }
  releasing_ = false;
}

void GalleryActions::Act(const std::string& action, const std::string& argument, bool from_hub) {
  wall_.Invalidate();
  if (action == "settings-open") {
    ReleaseHubCapture();
    runtime_.OpenSettings(from_hub ? 1 : 0);
    return;
  }
  if (action == "network-open") {
    ReleaseHubCapture();
    // Its rows are filled at the next tick, not up to a second later.
    if (network_opened) network_opened();
    return;
  }
  if (action == "add-open" || action == "recent-open" || action == "recent-close" || action == "recent-select" ||
      action == "recent-all") {
    // Control is kept and nothing is rebuilt here; both are left to the callback.
    if (recent_picker) recent_picker(action, argument, from_hub);
    return;
  }
  if (action == "group") {
    ReleaseHubCapture();
    // The old page index and selection refer to the group shown before, so neither is carried
    // over.
    workspace_.page_index = 0;
    workspace_.selection.clear();
    wall_.SetFocusedMember("");
  } else if (action == "selection" || action == "view-mode") {
    ReleaseHubCapture();
    workspace_.selection.clear();
    wall_.SetFocusedMember("");
  } else if (action == "select") {
    // erase() returns how many keys it removed, so a selected device is deselected and any other
    // is added.
    if (!workspace_.selection.erase(argument)) workspace_.selection.insert(argument);
  } else if (action == "all-select") {
    ToggleSelectAll(workspace_, wall_.wall_list());
  } else if (action == "page") {
    ReleaseHubCapture();
    // Any argument but "next" steps back, and the index is not clamped here: "previous" on page 0
    // leaves -1 until the wall's sync brings it back to 0.
    workspace_.page_index += argument == "next" ? 1 : -1;
    wall_.SetFocusedMember("");
  } else if (action == "focus") {
    ReleaseHubCapture();
    wall_.SetFocusedMember(argument);
  } else if (action == "group-release") {
    // Not ReleaseHubCapture(): capture_target_ has to survive, so the one device stays under
    // control after the group is let go.
    runtime_.ReleaseInputCapture();
    group_control_target_.clear();
    runtime_.SetGroupControlTarget("");
    hub_.set_larvion_group_control(false);
  } else if (action == "control" || action == "group-control") {
    // Returns at once because TakeControl() rebuilds by itself, and only when control was really
    // taken.
    TakeControl(argument, action == "group-control");
    return;
  } else if (action == "remove") {
    Remove(argument);
    return;
  } else if (action == "release") {
    ReleaseHubCapture();
  } else if (action == "connect" || action == "disconnect" || action == "mute" || action == "unmute" ||
             action == "file") {
    OnTargets(action, argument);
    return;
  }
  Rebuild();
}

// The release comes first, so a refused attempt still ends the control held before.
void GalleryActions::TakeControl(const std::string& key, bool group) {
  ReleaseHubCapture();
  // With no tile focused the focused member is "", which an empty key would match; hence the
  // separate test.
  if (key.empty() || key != wall_.focused_member()) return;
  const std::optional<GalleryActionRuntime::SessionState> session = runtime_.Session(key);
  if (!session || session->closing || !session->has_peer || session->stopping || session->status != 1) return;
  // A picture exactly 5 s old still passes, one of 5.001 s does not. A session without a first
  // frame is refused.
  if (!session->last_frame || runtime_.Now() - *session->last_frame > kFreshPreview) return;
  // Both targets are set before BeginHubControl(), which gives the session the local input;
  // whether that input goes to one session or to the group depends on the group target.
  capture_target_ = key;
  if (group) {
    group_control_target_ = key;
    runtime_.SetGroupControlTarget(key);
  }
  hub_.set_larvion_group_control(!group_control_target_.empty());
  runtime_.BeginHubControl(key);
  hub_.set_larvion_controlling_device(true);
  hub_.set_larvion_control_active(true);
  Rebuild();
}

void GalleryActions::Remove(const std::string& key) {
  ReleaseHubCapture();
  // Edited as a copy so that a failed save leaves the live workspace as it was.
  LarvionWorkspace copy = workspace_;
  const int index = hub_.get_larvion_group_index();
  std::string group;
  // The window's index counts from 1 and 0 stands for all devices: with groups {"Lab", "Desk"}, 2
  // gives "Desk". An index outside the list leaves `group` empty, and the device is then taken off
  // the wall instead.
  if (index >= 1 && static_cast<size_t>(index) <= workspace_.groups.size()) group = workspace_.groups[index - 1];
  RemoveFromGroupOrWall(copy, key, group);
  if (!runtime_.SaveWorkspace(copy)) {
    Rebuild();
    return;
  }
  CommitLarvionWorkspace(workspace_, copy);
  int position = 0;
  if (!group.empty()) {
    // Looked up again by name, since removing a group's last device can remove the group. If
    // "Desk" is gone, the position stays 0 and all devices are shown.
    const auto found = std::find(workspace_.groups.begin(), workspace_.groups.end(), group);
    if (found != workspace_.groups.end()) position = static_cast<int>(found - workspace_.groups.begin()) + 1;
  }
  hub_.set_larvion_group_index(position);
  if (group.empty()) wall_.dismissed().insert(key);
  wall_.SetFocusedMember("");
  Rebuild();
}

bool GalleryActions::Connected(const std::string& key) {
  const std::optional<GalleryActionRuntime::SessionState> session = runtime_.Session(key);
  return session && !session->closing && session->has_peer && !session->stopping && session->status == 1;
}

// An argument names the one target and the selection is ignored; without it the selected devices
// are taken in wall order. Selected keys that are not on the wall are left out.
void GalleryActions::OnTargets(const std::string& action, const std::string& argument) {
  GalleryActionJob job;
  job.action = action;
  job.argument = argument;
  if (!argument.empty()) {
    job.targets.push_back(argument);
  } else {
    for (const std::string& key : wall_.wall_list()) {
      if (workspace_.selection.count(key)) job.targets.push_back(key);
    }
  }
  // Returns before the release, so an action without targets leaves a running control alone.
  if (job.targets.empty()) return;
  if (action == "mute" || action == "unmute") {
    for (const std::string& key : job.targets) {
      if (!Connected(key)) continue;
      if (action == "mute") {
        runtime_.Mute(key);
      } else {
        runtime_.Unmute(key);
      }
    }
    Rebuild();
    return;
  }
  // Only a connect to one named device sets this; connecting a selection leaves the former value.
  if (action == "connect" && IsNineDigits(argument)) requests_.connect_target = argument;
  ReleaseHubCapture();
  if (action == "disconnect") {
    for (const std::string& key : job.targets) runtime_.Disconnect(key);
    Rebuild();
  } else if (action == "connect") {
    QueueGalleryAction(job, "");
  } else {
    // The job is captured by value, which fixes the targets now, however the selection changes
    // while the dialog is open. The callback uses `this`, so this object must outlive the dialog.
    runtime_.OpenFileDialog(FileDistributionTitle(), [this, job](const std::string& path) {
      if (!path.empty()) QueueGalleryAction(job, path);
    });
  }
}

// The file is checked once for all targets; after that each target gets its own request.
void GalleryActions::QueueGalleryAction(const GalleryActionJob& job, const std::string& argument) {
  const bool file = job.action == "file";
  bool failed = false;
  if (file) {
    std::error_code error;
    failed = !std::filesystem::is_regular_file(argument, error) || error;
    if (!failed) {
      const uintmax_t size = std::filesystem::file_size(argument, error);
      // file_size() returns the largest uintmax_t when it fails, so that value counts as a failure
      // too.
      failed = static_cast<bool>(error) || size == static_cast<uintmax_t>(-1);
    }
  }
  for (const std::string& key : job.targets) {
    // Raised before the duplicate test below, so asking again for a device that is already queued
    // still brings up its prompt. A connect of a selection raises none.
    if (job.action == "connect" && !job.argument.empty()) {
      const std::optional<GalleryActionRuntime::SessionState> session = runtime_.Session(key);
      if (session && session->waiting_for_password) {
        requests_.password_prompt_device = key;
        requests_.password_prompt_wanted = true;
      }
    }
    const std::vector<PendingGalleryAction>& pending = requests_.requests();
    const bool duplicate = std::any_of(pending.begin(), pending.end(), [&](const PendingGalleryAction& r) {
      // A finished request does not block a new one, so a device can be connected again later.
      return r.key == key && r.action == job.action && r.state != PendingGalleryAction::kFinished;
    });
    // Files are exempt: the same file sent twice to one device is two transfers with two IDs.
    if (duplicate && !file) continue;
    if (file) {
      // The file transfers' own counter: the notice and Cancel know a
      // transfer by its ID alone.
      const uint32_t id = file_transfer::NextTransferId();
      if (failed) {
        // Nothing can be sent: the request ends at once.
        PendingGalleryAction request;
        request.key = key;
        request.action = "file";
        request.argument = argument;
        request.transfer_id = id;
        request.state = PendingGalleryAction::kFinished;
        requests_.Add(std::move(request));
      } else {
        requests_.AddFile(key, argument, id);
      }
      continue;
    }
    PendingGalleryAction request;
    request.key = key;
    request.action = job.action;
    requests_.Add(std::move(request));
  }
  Rebuild();
}

// True also covers a swap that was refused or not needed; only a failed save gives false.
bool GalleryActions::Swap(const std::string& first, const std::string& second, bool from_hub) {
  if (!from_hub) return true;
  const std::vector<std::string>& wall_order = wall_.wall_list();
  auto listed = [&](const std::string& key) {
    return std::find(wall_order.begin(), wall_order.end(), key) != wall_order.end();
  };
  if (first == second || !IsLarvionDeviceKey(first) || !IsLarvionDeviceKey(second) || wall_order.empty() ||
      !listed(first) || !listed(second)) {
    return true;
  }
  LarvionWorkspace copy = workspace_;
  std::vector<std::string> order = copy.display_order;
  std::set<std::string> held(order.begin(), order.end());
  // The saved order may lack devices. Appending the members of all groups, then the shown wall,
  // gives each key one place and ensures both swapped keys are found, so iter_swap never gets
  // end(). With nothing saved and a wall of A, B, C, D, swapping A and C stores C, B, A, D.
  for (const std::string& key : WallMemberIds(copy, "")) {
    if (held.insert(key).second) order.push_back(key);
  }
  for (const std::string& key : wall_order) {
    if (held.insert(key).second) order.push_back(key);
  }
  std::iter_swap(std::find(order.begin(), order.end(), first), std::find(order.begin(), order.end(), second));
  copy.display_order = std::move(order);
  if (!runtime_.SaveWorkspace(copy)) return false;
  CommitLarvionWorkspace(workspace_, copy);
  Rebuild();
  return true;
}

void GalleryActions::ShowCounts() {
  const std::vector<std::string>& wall = wall_.wall_list();
  const std::vector<std::string>& page = wall_.page_keys();
  const std::set<std::string> shown(page.begin(), page.end());
  int selected = 0, hidden = 0, connected = 0;
  // The two "all" flags start true and stay true when nothing is live, so they are combined below
  // with "at least one connected" before they are shown.
  bool selection_connected = false, all_muted = true, all_pictured = true;
  for (const std::string& key : wall) {
    const std::optional<GalleryActionRuntime::SessionState> session = runtime_.Session(key);
    const bool live = session && !session->closing && session->has_peer && !session->stopping && session->status == 1;
    if (live) {
      ++connected;
      // Ready: the member's picture has arrived.
      all_pictured = all_pictured && session->last_frame.has_value();
    }
    if (!workspace_.selection.count(key)) continue;
    ++selected;
    // Selected, but on another page than the one shown.
    if (!shown.count(key)) ++hidden;
    if (live) {
      selection_connected = true;
      all_muted = all_muted && session->muted;
    }
  }
  // Each property is written only when its value differs from the one held.
  if (hub_.get_larvion_connected_count() != connected) hub_.set_larvion_connected_count(connected);
  const bool any_connected = connected > 0;
  const bool all_ready = any_connected && all_pictured;
  if (hub_.get_larvion_any_connected() != any_connected) hub_.set_larvion_any_connected(any_connected);
  if (hub_.get_larvion_all_connected_ready() != all_ready) hub_.set_larvion_all_connected_ready(all_ready);
  if (hub_.get_selected_count() != selected) hub_.set_selected_count(selected);
  if (hub_.get_selected_hidden_count() != hidden) hub_.set_selected_hidden_count(hidden);
  if (hub_.get_selection_has_connected() != selection_connected) hub_.set_selection_has_connected(selection_connected);
  const bool muted = selection_connected && all_muted;
  if (hub_.get_selection_all_muted() != muted) hub_.set_selection_all_muted(muted);
}

}  // namespace brennvale
