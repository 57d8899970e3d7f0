#include "runtime/display_resolution_runtime.h"

#include <algorithm>
#include <utility>

#include "logging/app_logger.h"
#include "runtime/peer_event_handler.h"

namespace brennvale {

DisplayResolutionRuntime::DisplayResolutionRuntime(runtime::DisplayResolutionHost& host,
                                                   runtime::DisplayModeSystem& system)
    : host_(host), system_(system) {}

std::vector<DisplayResolutionEntry> DisplayResolutionRuntime::ListDisplayResolutions() {
  std::lock_guard lock(DisplayModeMutex());
  return BuildDisplayResolutionEntries(system_, host_.CaptureDisplays());
}

std::shared_ptr<PeerEventHandler> DisplayResolutionRuntime::Registered(const std::string& peer,
                                                                       PeerEventHandler* handler) {
  if (!handler) return nullptr;
  std::shared_ptr<PeerEventHandler> registered = host_.RegisteredHandler(peer);
  return registered.get() == handler ? registered : nullptr;
}

void DisplayResolutionRuntime::QueueDisplayResolutionRequest(const std::string& peer, PeerEventHandler* handler,
                                                             const DisplayResolutionChange& change) {
  const int64_t epoch = ControllerEpoch();
  std::shared_ptr<PeerEventHandler> registered = Registered(peer, handler);
  if (!registered || !host_.IsActiveController(peer)) return;
  std::lock_guard lock(state_mutex_);
  if (pending_.size() >= kMaxPendingRequests) return;
  pending_.push_back({peer, registered, change, epoch});
}

DisplayResolutionRuntime::ControllerResolutionState& DisplayResolutionRuntime::StateFor(
    const std::string& peer, const std::shared_ptr<PeerEventHandler>& handler) {
  ControllerResolutionState& state = states_[peer];
  // Another connection of the same controller starts over.
  if (state.handler.lock() != handler) state = ControllerResolutionState{};
  state.handler = handler;
  return state;
}

void DisplayResolutionRuntime::AwaitControllerDisplayResolutions(const std::string& peer, PeerEventHandler* handler) {
  std::shared_ptr<PeerEventHandler> registered = Registered(peer, handler);
  if (!registered) return;
  const uint64_t now = host_.NowMs();
  std::lock_guard lock(state_mutex_);
  ControllerResolutionState& state = StateFor(peer, registered);
  if (state.awaiting) return;
  state.serial = ++serial_counter_;
  state.awaiting = true;
  state.deadline = now + kRememberedSizesWaitMs;
}

void DisplayResolutionRuntime::StoreRememberedDisplayResolutions(const std::string& peer, PeerEventHandler* handler,
                                                                 std::vector<RemoteDisplayResolution> remembered) {
  std::shared_ptr<PeerEventHandler> registered = Registered(peer, handler);
  if (!registered) return;
  std::lock_guard lock(state_mutex_);
  ControllerResolutionState& state = StateFor(peer, registered);
  if (state.received) return;  // only a connection's first list counts
  state.remembered = std::move(remembered);
  state.received = true;
}

bool DisplayResolutionRuntime::IsVideoAllowed(const std::string& peer) {
  const uint64_t now = host_.NowMs();
  std::lock_guard lock(state_mutex_);
  if (!peer.empty()) {
    auto it = states_.find(peer);
    if (it == states_.end() || !it->second.awaiting || it->second.applied) return true;
    return !it->second.received && now >= it->second.deadline;
  }
  for (const auto& [id, state] : states_) {
    if (state.awaiting && !state.applied && (state.received || now < state.deadline)) return false;
  }
  return true;
}

bool DisplayResolutionRuntime::ApplyDisplayResolutionChange(const DisplayResolutionChange& change,
                                                            const std::optional<DisplaySize>& required_pixel) {
  const std::vector<DisplayResolutionEntry> catalogue = ListDisplayResolutions();
  const DisplaySize requested{change.width, change.height};
  auto entry = std::find_if(catalogue.begin(), catalogue.end(), [&](const DisplayResolutionEntry& e) {
    return e.display_id == change.display_id && e.display_key == change.display_key &&
           std::find(e.modes.begin(), e.modes.end(), requested) != e.modes.end();
  });
  if (entry == catalogue.end()) return false;
  if (required_pixel && !entry->has_pixel_size) return false;
  if (entry->width == change.width && entry->height == change.height &&
      (!required_pixel || (entry->pixel_width == required_pixel->width &&
                           entry->pixel_height == required_pixel->height))) {
    return true;
  }
  const std::vector<uint32_t> displays = host_.CaptureDisplays();
  std::lock_guard lock(DisplayModeMutex());
  auto saved = saved_modes_.find(change.display_key);
  if (saved != saved_modes_.end()) {
    // The saved mode stays the one from before the first change.
    return ApplyDisplayResolution(system_, displays, change, required_pixel);
  }
  if (saved_modes_.size() >= kMaxSavedModes) return false;
  DisplayRestoreFunction restore = CaptureDisplayResolution(system_, displays, change);
  if (!restore) return false;
  saved = saved_modes_.emplace(change.display_key, std::move(restore)).first;
  saved_count_.store(saved_modes_.size());
  if (ApplyDisplayResolution(system_, displays, change, required_pixel)) return true;
  if (saved->second()) {
    saved_modes_.erase(saved);
    saved_count_.store(saved_modes_.size());
  }
  return false;
}

bool DisplayResolutionRuntime::RestoreSavedDisplayModes() {
  for (auto it = saved_modes_.begin(); it != saved_modes_.end();) {
    it = it->second() ? saved_modes_.erase(it) : std::next(it);
  }
  saved_count_.store(saved_modes_.size());
  return saved_modes_.empty();
}

void DisplayResolutionRuntime::RestoreHostDisplayResolutions(bool force) {
  const int64_t epoch = ControllerEpoch();
  const bool urgent = force || epoch != last_seen_epoch_;
  last_seen_epoch_ = epoch;
  if (saved_count_.load() == 0) return;
  const uint64_t now = host_.NowMs();
  if (!urgent && (now < next_restore_time_ || !host_.ActiveControllers().empty())) return;
  next_restore_time_ = now + kRestoreRetryMs;
  bool all_restored = false;
  {
    std::lock_guard lock(DisplayModeMutex());
    all_restored = RestoreSavedDisplayModes();
  }
  if (all_restored) {
    BV_LOG_INFO("Restored original display modes after remote control");
  } else if (urgent) {
    BV_LOG_WARN("Could not restore every display mode; will retry while idle");
  }
  next_broadcast_time_ = 0;
}

bool DisplayResolutionRuntime::IsHandlerCurrent(const std::string& peer,
                                                const std::weak_ptr<PeerEventHandler>& handler) {
  std::shared_ptr<PeerEventHandler> alive = handler.lock();
  if (!alive || !alive->gate.IsOpen()) return false;
  return host_.RegisteredHandler(peer) == alive && host_.IsActiveController(peer);
}

bool DisplayResolutionRuntime::IsResolutionStateCurrent(const std::string& peer,
                                                        const ControllerResolutionState& copy) {
  if (host_.ShuttingDown() || !IsHandlerCurrent(peer, copy.handler)) return false;
  std::lock_guard lock(state_mutex_);
  auto it = states_.find(peer);
  return it != states_.end() && it->second.serial == copy.serial &&
         it->second.handler.lock() == copy.handler.lock();
}

void DisplayResolutionRuntime::ApplyRememberedSizes() {
  std::vector<std::pair<std::string, ControllerResolutionState>> copies;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [peer, state] : states_) {
      if (state.awaiting && state.received && !state.applied) copies.emplace_back(peer, state);
    }
  }
  for (const auto& [peer, copy] : copies) {
    if (!IsResolutionStateCurrent(peer, copy)) continue;
    for (const RemoteDisplayResolution& remembered : copy.remembered) {
      RestoreHostDisplayResolutions(false);
      if (!IsResolutionStateCurrent(peer, copy)) break;
      const std::vector<DisplayResolutionEntry> catalogue = ListDisplayResolutions();
      auto entry = std::find_if(catalogue.begin(), catalogue.end(), [&](const DisplayResolutionEntry& e) {
        return e.display_key == remembered.display_key;
      });
      if (entry == catalogue.end()) continue;
      DisplayResolutionChange change;
      change.display_id = entry->display_id;
      change.display_key = remembered.display_key;
      change.width = remembered.width;
      change.height = remembered.height;
      std::optional<DisplaySize> required;
      if (remembered.has_pixel_size) required = DisplaySize{remembered.pixel_width, remembered.pixel_height};
      if (!ApplyDisplayResolutionChange(change, required)) {
        BV_LOG_INFO("Remembered display resolution is unavailable; keeping current mode");
      }
    }
    RestoreHostDisplayResolutions(false);
    {
      std::lock_guard lock(state_mutex_);
      auto it = states_.find(peer);
      if (it != states_.end() && it->second.serial == copy.serial &&
          it->second.handler.lock() == copy.handler.lock()) {
        it->second.applied = true;
        it->second.remembered.clear();
      }
    }
    if (!copy.remembered.empty() && IsResolutionStateCurrent(peer, copy)) host_.AnnounceHostCapabilities(peer);
  }
}

void DisplayResolutionRuntime::AnswerRequests() {
  std::deque<PendingDisplayResolutionRequest> requests;
  {
    std::lock_guard lock(state_mutex_);
    requests.swap(pending_);
  }
  for (const PendingDisplayResolutionRequest& request : requests) {
    RestoreHostDisplayResolutions(false);
    if (host_.ShuttingDown() || request.epoch != ControllerEpoch() || !IsHandlerCurrent(request.peer, request.handler)) {
      continue;
    }
    RemoteAction result;
    result.SetType(RemoteActionType::DisplayResolutionResult);
    result.display_resolution = request.change;
    result.display_resolution.accepted = ApplyDisplayResolutionChange(request.change, std::nullopt);
    result.display_resolutions = ListDisplayResolutions();
    const std::string text = SerializeRemoteAction(result);
    if (!text.empty()) host_.SendControllerData(request.peer, text);
    next_broadcast_time_ = 0;
  }
}

void DisplayResolutionRuntime::BroadcastCatalogue() {
  RestoreHostDisplayResolutions(false);
  const uint64_t now = host_.NowMs();
  if (now < next_broadcast_time_) return;
  next_broadcast_time_ = now + kBroadcastIntervalMs;
  const std::vector<std::string> controllers = host_.ActiveControllers();
  if (controllers.empty()) return;
  std::vector<DisplayResolutionEntry> catalogue = ListDisplayResolutions();
  if (catalogue == last_broadcast_) return;
  last_broadcast_ = std::move(catalogue);
  const std::string info = host_.BuildHostInformation();
  if (info.empty()) return;
  for (const std::string& peer : controllers) {
    if (host_.IsActiveController(peer)) host_.SendControllerData(peer, info);
  }
}

void DisplayResolutionRuntime::HandleDisplayResolutionChanges() {
  RestoreHostDisplayResolutions(false);
  ApplyRememberedSizes();
  AnswerRequests();
  BroadcastCatalogue();
}

void DisplayResolutionRuntime::ForgetController(const std::string& peer) {
  std::lock_guard lock(state_mutex_);
  states_.erase(peer);
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [&](const PendingDisplayResolutionRequest& r) { return r.peer == peer; }),
                 pending_.end());
}

size_t DisplayResolutionRuntime::SavedModeCount() { return saved_count_.load(); }

size_t DisplayResolutionRuntime::PendingRequestCount() {
  std::lock_guard lock(state_mutex_);
  return pending_.size();
}

}  // namespace brennvale
