/*
 * Captures one X11 monitor as NV12 frames, with one worker thread for the X connection and one
 * health thread. A request for a new configuration becomes a pending pass; the worker runs it,
 * picks the monitor, prepares a shared-memory image and then grabs whenever damage or the pointer
 * calls for it. The health thread restarts stalled captures and repeats the last frame of a still
 * picture. Work that has been overtaken is recognised by its configuration generation or stream
 * number. mutex_ guards the shared state, and delivery_mutex_, where both are needed, is taken
 * before it.
 */
#include "platform/linux/screen_capturer/screen_capturer_x11_impl.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "capture/colour_conversion.h"
#include "capture/pixel_budget.h"
#include "capture/privacy_controller.h"
#include "capture/privacy_cover_snapshot.h"
#include "capture/stream_id.h"
#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/screen_capturer/x11_window_composer.h"

namespace brennvale {

namespace {

using namespace std::chrono_literals;
constexpr auto kHealthInterval = 1s;
// A configuration, a wait for the first frame or a suspension that lasts this long counts as a
// stall and leads to RecoverCapture.
constexpr auto kStallLimit = 5s;
// A still picture is sent again once this much time has passed without a frame. The health check
// itself runs about once a second, so the real gap lies between one and roughly two seconds.
constexpr auto kRepeatInterval = 1s;
// For this long after a display change RefreshIdleDisplays leaves the list alone, and covers that
// cannot be left out are retried instead of failing privacy.
constexpr auto kDisplayChangeSettle = 2s;
// The spacing of the worker's own attempts to connect to the X server; a pass connects without
// waiting for it.
constexpr auto kWatchInterval = 1s;
constexpr auto kPrivacyRetry = 50ms;
// Once an X call has blocked this long, UnblockStuckConnection cuts the connection even without
// being forced.
constexpr auto kStuckXCall = 2s;
constexpr auto kComposedRefresh = 1s;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Doubles from one second and stops at five: counts 0, 1, 2 and 3 give 1, 2, 4 and 5 seconds. The
// count is capped before the shift, so a large one cannot shift out of range.
int RetryDelaySeconds(uint32_t retry_count) {
  return std::min(1 << std::min<uint32_t>(retry_count, 3), 5);
}

// Drivers that set no connector type still name a laptop's panel by its link.
bool IsBuiltInPanel(Display* display, RROutput output, const std::string& name, Atom connector_type, Atom panel) {
  if (name.starts_with("eDP") || name.starts_with("LVDS") || name.starts_with("DSI")) return true;
  // Either atom is None when no client of this server has ever used the name, and then no output
  // can carry the property.
  if (connector_type == None || panel == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XRRGetOutputProperty(display, output, connector_type, 0, 1, False, False, XA_ATOM, &type, &format, &items,
                           &remaining, &data) != Success) {
    return false;
  }
  // Xlib hands out 32-bit property items as longs, which is why the data can be read as an Atom.
  // The type, format and count are checked first because an output without the property succeeds
  // too, with no items.
  const bool is_panel = data && type == XA_ATOM && format == 32 && items >= 1 &&
                        *reinterpret_cast<const Atom*>(data) == panel;
  if (data) XFree(data);
  return is_panel;
}

}  // namespace

// Lists every connected output, including those that show nothing, which the monitor list cannot
// tell about. RandR 1.3 is the least that has the resources query used here; with an older server
// or a null display the result is empty, and ChooseCaptureMonitor then goes by the monitors alone.
std::vector<X11OutputState> SurveyX11Outputs(Display* display, const std::vector<X11Monitor>& monitors) {
  std::vector<X11OutputState> states;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!display || !XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      (major == 1 && minor < 3)) {
    return states;
  }
  const Window root = DefaultRootWindow(display);
  std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
      XRRGetScreenResourcesCurrent(display, root), &XRRFreeScreenResources);
  if (!resources) return states;
  // The server lists a mirror set as one monitor of several outputs; its identity is that of the first.
  std::map<RROutput, uint32_t> mirrored;
  if (major > 1 || (major == 1 && minor >= 5)) {
    int count = 0;
    if (XRRMonitorInfo* list = XRRGetMonitors(display, root, True, &count)) {
      for (int i = 0; i < count; ++i) {
        if (list[i].noutput < 2) continue;
        char* atom_name = XGetAtomName(display, list[i].name);
        const std::string name = atom_name ? atom_name : "";
        if (atom_name) XFree(atom_name);
        const auto primary = std::find_if(monitors.begin(), monitors.end(),
                                          [&](const X11Monitor& m) { return m.monitor_name == name; });
        if (primary == monitors.end()) continue;
        // Starts at 1 because outputs[0] is the primary itself. For a monitor made of outputs A
        // and B only B is entered, with the id of the monitor, so A keeps mirror_primary 0.
        for (int k = 1; k < list[i].noutput; ++k) mirrored[list[i].outputs[k]] = primary->display_id;
      }
      XRRFreeMonitors(list);
    }
  }
  // The atoms are only looked up, not created; None means that the server does not know the name.
  const Atom connector_type = XInternAtom(display, "ConnectorType", True);
  const Atom panel = XInternAtom(display, "Panel", True);
  for (int i = 0; i < resources->noutput; ++i) {
    const RROutput output = resources->outputs[i];
    XRROutputInfo* info = XRRGetOutputInfo(display, resources.get(), output);
    // An output can vanish between the listing and this query; it is then left out.
    if (!info) continue;
    const std::string name(info->name, static_cast<size_t>(info->nameLen));
    const bool connected = info->connection == RR_Connected;
    XRRFreeOutputInfo(info);
    if (!connected) continue;
    X11OutputState state;
    // ChooseCaptureMonitor compares this id with the id of the wanted display, so it has to be
    // derived the same way as the ids in the monitor list.
    state.display_id = StableDisplayId(ReadOutputEdid(display, output), name, name);
    state.built_in = IsBuiltInPanel(display, output, name, connector_type, panel);
    if (const auto it = mirrored.find(output); it != mirrored.end()) state.mirror_primary = it->second;
    states.push_back(state);
  }
  return states;
}

// Picks the monitor in a fixed order: the isolated display, the primary of the wanted display's
// mirror set, the wanted display, then whatever stands at the slot. With two monitors slot 1 falls
// back to the second and slot 3 to the first. The result points into `monitors`, which must
// outlive it, and is null when nothing may be shown.
CaptureMonitorChoice ChooseCaptureMonitor(const std::vector<X11Monitor>& monitors,
                                          const std::vector<X11OutputState>& outputs, uint32_t wanted,
                                          uint32_t isolated_display, int slot) {
  const auto listed = [&](uint32_t id) -> const X11Monitor* {
    if (id == 0) return nullptr;
    const auto it =
        std::find_if(monitors.begin(), monitors.end(), [&](const X11Monitor& m) { return m.display_id == id; });
    return it == monitors.end() ? nullptr : &*it;
  };
  CaptureMonitorChoice choice;
  // Isolation allows no substitute: if that display is not listed the choice stays empty rather
  // than showing another one.
  if (isolated_display != 0) {
    choice.monitor = listed(isolated_display);
    return choice;
  }
  const auto output = std::find_if(outputs.begin(), outputs.end(),
                                   [&](const X11OutputState& o) { return wanted != 0 && o.display_id == wanted; });
  const bool online = output != outputs.end();
  if (online) choice.mirror_primary = output->mirror_primary;
  if (choice.mirror_primary != 0) choice.monitor = listed(choice.mirror_primary);
  if (!choice.monitor) choice.monitor = listed(wanted);
  // A display that mirrors an unlisted primary ends here with no monitor, so the slot fallback
  // does not replace it.
  if (choice.monitor || choice.mirror_primary != 0) return choice;
  // A panel that is on but shows nothing (a closed lid) is no reason to show another display in its place.
  if ((online && output->built_in) || monitors.empty()) return choice;
  const bool in_range = slot >= 0 && static_cast<size_t>(slot) < monitors.size();
  choice.monitor = in_range ? &monitors[static_cast<size_t>(slot)] : &monitors.front();
  return choice;
}

struct ScreenCapturerX11Impl::ShmImage {
  Display* display = nullptr;
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;
  bool alive = true;  // the connection is still usable for the detach

  // Also cleans up after a PrepareGrab that gave up half way: each step is undone only if it was
  // reached. A failed shmat leaves -1 as the address, which must not be unmapped. The image drops
  // its pixel pointer first because the pixels belong to the segment.
  ~ShmImage() {
    if (attached && alive) XShmDetach(display, &info);
    if (image) {
      image->data = nullptr;
      XDestroyImage(image);
    }
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }
};

// Marks the worker as inside a blocking X call, so a stalled server can be
// cut off by another thread.
class ScopedXCall {
 public:
  // Stores the time the call began, and 0 again at the end. Scopes must not be nested: the inner
  // one would clear the mark while the outer call may still be waiting.
  explicit ScopedXCall(std::atomic<int64_t>& started) : started_(started) { started_.store(SteadyNs()); }
  ~ScopedXCall() { started_.store(0); }

 private:
  std::atomic<int64_t>& started_;
};

// The wake-up descriptor comes first, since the observer and the worker both use it. It does not
// block, so Wake cannot hold up its caller. Both threads idle until Start; the worker merely keeps
// a connection open and follows display changes.
ScreenCapturerX11Impl::ScreenCapturerX11Impl(std::string display_name) : display_name_(std::move(display_name)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  privacy_observer_ = AddPrivacyCoversObserver([this] { StartOrReconfigureCapturer(); });
  worker_ = std::thread([this] { WorkerLoop(); });
  health_ = std::thread([this] { HealthLoop(); });
}

ScreenCapturerX11Impl::~ScreenCapturerX11Impl() {
  Destroy();
  // Destroy has joined both threads and removed the observer, so nobody can still write to the
  // descriptor.
  if (wake_fd_ >= 0) close(wake_fd_);
}

// ---------------------------------------------------------------------------
// Display list and slots.

DisplayInfo ScreenCapturerX11Impl::DescribeMonitor(const X11Monitor& monitor, int index) const {
  DisplayInfo info;
  info.display_id = monitor.display_id;
  info.name = X11MonitorName(monitor);
  if (info.name.empty()) info.name = DisplayStreamId(index);
  info.is_main = monitor.primary;
  info.left = monitor.x;
  info.top = monitor.y;
  // Right and bottom lie one past the last pixel: a 1280 wide monitor at x 1920 has left 1920 and
  // right 3200.
  info.right = monitor.x + monitor.width;
  info.bottom = monitor.y + monitor.height;
  info.width = info.right - info.left;
  info.height = info.bottom - info.top;
  return info;
}

// Rebuilds the list and the slots from scratch and selects slot 0, whatever was selected before.
// The caller holds mutex_. Without monitors a placeholder with display id 0 takes slot 0, so Start
// still works and its passes retry until a monitor turns up, which slot 0 then shows.
void ScreenCapturerX11Impl::SetCaptureDisplays(const std::vector<X11Monitor>& monitors) {
  display_list_.clear();
  slot_map_.clear();
  if (monitors.empty()) {
    DisplayInfo placeholder;
    placeholder.name = DisplayStreamId(0);
    placeholder.is_main = true;
    display_list_.push_back(placeholder);
    slot_map_[0] = 0;
  } else {
    const bool any_primary = std::any_of(monitors.begin(), monitors.end(), [](const X11Monitor& m) { return m.primary; });
    for (const X11Monitor& monitor : monitors) {
      const int index = static_cast<int>(display_list_.size());
      DisplayInfo info = DescribeMonitor(monitor, index);
      // Without a primary monitor the first one counts as the main display.
      if (!any_primary && index == 0) info.is_main = true;
      BV_LOG_INFO("X11 display discovered: index={}, display_id={}, name='{}'", index, info.display_id, info.name);
      display_list_.push_back(std::move(info));
      slot_map_[index] = monitor.display_id;
    }
  }
  current_index_ = 0;
  initial_index_ = 0;
  current_display_id_ = slot_map_[0];
  current_stream_id_ = DisplayStreamId(0);
}

// Uses a connection of its own that closes on return; the worker opens another one. No server or
// no MIT-SHM is an error, but a failed monitor listing is not. A frame rate below 1 becomes 60.
int ScreenCapturerX11Impl::Init(int frame_rate, ScreenFrameCallback callback) {
  if (!callback) {
    BV_LOG_ERROR("Screen capturer callback is null");
    return -1;
  }
  {
    std::lock_guard lock(mutex_);
    callback_ = callback;
    frame_rate_ = frame_rate < 1 ? 60 : frame_rate;
    native_output_logged_ = false;
  }
  auto connection = X11Connection::Open(display_name_);
  if (!connection || !HasX11Extension(connection->display(), "MIT-SHM")) {
    BV_LOG_ERROR("Screen recording permission not granted");
    return -1;
  }
  std::optional<std::vector<X11Monitor>> monitors = EnumerateX11Monitors(connection->display());
  if (!monitors || !connection->alive()) {
    BV_LOG_WARN("X11 RandR monitor enumeration unavailable; found {} online displays", 0);
    // Leaves an empty list, for which SetCaptureDisplays registers its placeholder.
    monitors.emplace();
  }
  std::lock_guard lock(mutex_);
  SetCaptureDisplays(*monitors);
  seen_monitors_ = *monitors;
  return 0;
}

std::vector<DisplayInfo> ScreenCapturerX11Impl::GetDisplayInfoList() {
  std::lock_guard lock(mutex_);
  std::vector<DisplayInfo> copy = display_list_;
  // Until a pass has finished, the selected display is reported by name only, without geometry,
  // because its bounds may be about to change. The stored list itself stays as it is.
  if (running_ && !configured_ && current_index_ >= 0 && static_cast<size_t>(current_index_) < copy.size()) {
    DisplayInfo& entry = copy[static_cast<size_t>(current_index_)];
    entry = DisplayInfo{0, entry.name};
  }
  return copy;
}

// Selects the display registered for that slot and returns -1 for a slot that does not exist.
// Success means that the switch was requested: the worker carries it out in a later pass.
int ScreenCapturerX11Impl::SwitchTo(int monitor_index) {
  bool reconfigure = false;
  {
    std::lock_guard lock(mutex_);
    if (monitor_index < 0 || static_cast<size_t>(monitor_index) >= display_list_.size() ||
        !slot_map_.contains(monitor_index)) {
      BV_LOG_WARN("SwitchTo skipped, invalid monitor_index={}, displays={}", monitor_index, display_list_.size());
      return -1;
    }
    const uint32_t registered = slot_map_[monitor_index];
    // The health check repeats last_frame_ under the current stream id, so a kept frame of the old
    // display would be sent as the new one.
    if (monitor_index != current_index_ || current_display_id_ != registered) DropLastFrame();
    current_index_ = monitor_index;
    current_display_id_ = registered;
    current_stream_id_ = DisplayStreamId(monitor_index);
    reconfigure = running_;
  }
  // Called after the lock is released, because it takes mutex_ itself.
  if (reconfigure) StartOrReconfigureCapturer();
  return 0;
}

int ScreenCapturerX11Impl::ResetToInitialMonitor() {
  bool reconfigure = false;
  {
    std::lock_guard lock(mutex_);
    const int index = initial_index_;
    if (display_list_.empty()) return -1;
    if (!slot_map_.contains(index)) {
      BV_LOG_WARN("ResetToInitialMonitor skipped, invalid monitor_index={}", index);
      return -1;
    }
    const uint32_t registered = slot_map_[index];
    if (current_display_id_ == registered && current_index_ == index) return 0;
    current_index_ = index;
    DropLastFrame();
    current_display_id_ = registered;
    current_stream_id_ = DisplayStreamId(index);
    reconfigure = running_ && stream_ != 0;
  }
  if (reconfigure) StartOrReconfigureCapturer();
  return 0;
}

// Renews the display list, but only while nothing is captured and a display change has had time to
// settle. It returns true when the list was replaced, which also puts the selection back to slot
// 0. `accept` runs with mutex_ held, so it must not call back into this object.
bool ScreenCapturerX11Impl::RefreshIdleDisplays(const std::function<bool(size_t)>& accept) {
  std::lock_guard lock(mutex_);
  if (running_) return false;
  const auto now = Clock::now();
  if (!display_change_due_time_ || *display_change_due_time_ > now) return false;
  // Moved on before anything can fail, so a lost connection or a refusal is tried again after a
  // second and not on every call.
  display_change_due_time_ = now + 1s;
  auto connection = X11Connection::Open(display_name_);
  if (!connection) return false;
  std::optional<std::vector<X11Monitor>> monitors = EnumerateX11Monitors(connection->display());
  if (!monitors || !connection->alive()) return false;
  // An empty listing still counts as one display, because the placeholder will take a slot.
  if (!accept(std::max<size_t>(monitors->size(), 1))) return false;
  // Displays that stay keep their slots; new ones take the free places. A display the server now lists before
  // its slot is fetched from there too, unless that place already holds its own display.
  for (size_t i = 0; i < display_list_.size() && i < monitors->size(); ++i) {
    // With slots A, B, C and a server that now lists B, C, slot 0 finds no A; slot 1 finds B in
    // front, where A's place is free, and swaps it back. The result is C, B: B keeps slot 1 and C
    // fills the gap.
    const uint32_t registered = slot_map_[static_cast<int>(i)];
    for (size_t j = 0; j < monitors->size(); ++j) {
      if (j < i && (*monitors)[j].display_id == slot_map_[static_cast<int>(j)]) continue;
      if ((*monitors)[j].display_id == registered) {
        std::swap((*monitors)[i], (*monitors)[j]);
        break;
      }
    }
  }
  SetCaptureDisplays(*monitors);
  display_change_due_time_.reset();
  return true;
}

// ---------------------------------------------------------------------------
// Start, stop, passes.

void ScreenCapturerX11Impl::SetPrivacyController(PrivacyController* controller) {
  std::lock_guard lock(mutex_);
  privacy_controller_ = controller;
}

void ScreenCapturerX11Impl::SetRecoveryObserver(RecoveryObserver observer) {
  std::lock_guard lock(mutex_);
  recovery_observer_ = std::move(observer);
}

// Resets what an earlier run left, arms the health timer and asks for the first pass; frames come
// later from the worker. Starting a running capture returns 0 and keeps the pointer choice it has.
// It returns -1 before a successful Init and after Destroy.
int ScreenCapturerX11Impl::Start(bool show_cursor) {
  {
    std::lock_guard lock(mutex_);
    if (display_list_.empty() || quit_) {
      BV_LOG_ERROR("Cannot start capturer: display info not initialized");
      return -1;
    }
    if (running_) return 0;
    show_cursor_ = show_cursor;
    running_ = true;
    configured_ = false;
    first_frame_delivered_ = false;
    waiting_for_retry_ = false;
    retry_count_ = 0;
    suspended_since_.reset();
    // A health check still under way for the previous run sees another generation and ends without
    // touching this one.
    ++health_generation_;
    start_time_ = Clock::now();
    drop_warning_given_ = false;
    native_output_logged_ = false;
    health_timer_ = health_generation_;
    next_health_check_ = Clock::now() + kHealthInterval;
  }
  // The health thread sleeps without a time limit while no timer is armed, so it has to be woken
  // to see the new one.
  changed_.notify_all();
  StartOrReconfigureCapturer();
  return 0;
}

// Asks the worker for a pass; any thread may call it without holding mutex_. While one
// configuration is in progress further requests only set reconfigure_pending_, and
// ConfigurationFinished turns them into a single new pass. While a retry is waiting the request is
// dropped, since the retry starts a pass anyway.
void ScreenCapturerX11Impl::StartOrReconfigureCapturer() {
  // Read before the pass is queued: RunPass compares it with the current revision and starts over
  // if the covers changed in between.
  const uint64_t revision = GetPrivacyCoverSnapshot().revision;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || waiting_for_retry_ || quit_) return;
    if (configuring_) {
      reconfigure_pending_ = true;
      return;
    }
    configuring_ = true;
    configuration_start_time_ = Clock::now();
    reconfigure_pending_ = false;
    ++configuration_generation_;
    pending_pass_ = Pass{configuration_generation_, revision};
  }
  Wake();
}

void ScreenCapturerX11Impl::SetCaptureFrameRate(int frames_per_second) {
  {
    std::lock_guard lock(mutex_);
    if (frames_per_second < 1 || frames_per_second == frame_rate_) return;
    frame_rate_ = frames_per_second;
  }
  // The interval between grabs is part of the configuration, so a new rate takes effect only
  // through a pass.
  StartOrReconfigureCapturer();
}

// Returns without waiting for the worker. The new generation makes a running pass give up at its
// next check, and the worker releases the grab resources once it sees that stream_ has changed. A
// frame already on its way to the callback may still arrive after the return; Destroy is the one
// that waits for it.
int ScreenCapturerX11Impl::Stop() {
  {
    std::lock_guard lock(mutex_);
    privacy_hold_ = false;
    running_ = false;
    configured_ = false;
    first_frame_delivered_ = false;
    waiting_for_retry_ = false;
    last_frame_.reset();
    retry_count_ = 0;
    suspended_since_.reset();
    ++health_generation_;
    configuring_ = false;
    reconfigure_pending_ = false;
    last_configuration_.reset();
    ++configuration_generation_;
    pending_pass_.reset();
    retry_privacy_due_ = false;
    if (stream_ != 0) {
      BV_LOG_INFO("Stopping stream");
      stream_ = 0;
      stream_configuration_.reset();
    }
    if (privacy_controller_) privacy_controller_->OnCaptureChanged(false);
  }
  Wake();
  return 0;
}

// Ends the capturer for good; a second call finds quit_ set and returns. It must not be called
// from the frame callback, which runs on the worker or health thread that is joined here. The
// observer is removed before the wait, so no cover change asks for a pass any more.
int ScreenCapturerX11Impl::Destroy() {
  Stop();
  {
    std::lock_guard lock(mutex_);
    current_display_id_ = 0;
    current_stream_id_.clear();
    callback_ = nullptr;
    if (quit_) return 0;
    quit_ = true;
  }
  RemovePrivacyCoversObserver(privacy_observer_);
  {
    // Waits for a delivery in progress; none starts afterwards.
    std::lock_guard delivery(delivery_mutex_);
    detached_ = true;
  }
  changed_.notify_all();
  Wake();
  // A worker inside a quick X call finishes it; only one that waits on a
  // server that stopped answering gets its connection cut.
  const auto give_up = Clock::now() + 1s;
  while (!worker_done_.load() && x_call_started_ns_.load() != 0 && Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  // Forced, so the call is cut whatever its age; a worker outside an X call is left alone and ends
  // through quit_.
  if (!worker_done_.load()) UnblockStuckConnection(true);
  if (worker_.joinable()) worker_.join();
  if (health_.joinable()) health_.join();
  return 0;
}

void ScreenCapturerX11Impl::DropLastFrame() { last_frame_.reset(); }

// Runs on the worker and turns a request into a configuration and a prepared image. X calls are
// made without mutex_, because they can block, so the state may change meanwhile. After each such
// stretch the pass checks its generation and the cover revision again and gives up or starts over
// if either moved on.
void ScreenCapturerX11Impl::RunPass(const Pass& pass) {
  const uint64_t generation = pass.generation;
  // The shareable content: the monitors as the server lists them now.
  std::optional<std::vector<X11Monitor>> monitors;
  std::vector<X11OutputState> outputs;
  std::string failure;
  if (!EnsureConnection()) {
    failure = "X display enumeration failed: cannot connect to the X server";
  } else if (!HasX11Extension(connection_->display(), "MIT-SHM")) {
    RecoverCapture(generation, "Screen recording permission not granted", CaptureInterruption::kFailure, 0);
    return;
  } else {
    ScopedXCall call(x_call_started_ns_);
    monitors = EnumerateX11Monitors(connection_->display());
    if (monitors && connection_->alive()) {
      // Outputs may go between the listing and their queries.
      X11ErrorTrap trap(*connection_);
      outputs = SurveyX11Outputs(connection_->display(), *monitors);
    }
    // A listing during which the connection died may be incomplete and is not used.
    if (!connection_->alive()) monitors.reset();
    if (!monitors) failure = "X display enumeration failed: connection lost";
  }
  int32_t root_width = 0, root_height = 0;
  if (monitors) {
    root_width = DisplayWidth(connection_->display(), DefaultScreen(connection_->display()));
    root_height = DisplayHeight(connection_->display(), DefaultScreen(connection_->display()));
  }

  {
    std::lock_guard lock(mutex_);
    if (!running_ || generation != configuration_generation_) {
      BV_LOG_INFO("Ignoring stale X11 display refresh after stop");
      return;
    }
    // From here on a new request is no longer held back: it gets a newer generation, which makes
    // this pass stale.
    configuring_ = false;
    if (monitors) seen_monitors_ = *monitors;
  }
  PrivacyCoverSnapshot snapshot = GetPrivacyCoverSnapshot();
  if (snapshot.revision != pass.revision) {
    StartOrReconfigureCapturer();
    return;
  }
  if (!monitors) {
    RecoverCapture(generation, failure, CaptureInterruption::kSourceLost, 0);
    return;
  }
  // A listing without monitors is retried like a lost source, so capture resumes once a monitor
  // appears.
  if (monitors->empty()) {
    RecoverCapture(generation, "X display enumeration returned no monitors", CaptureInterruption::kSourceLost, 0);
    return;
  }

  const X11Monitor* chosen = nullptr;
  bool show_cursor = false;
  {
    std::unique_lock lock(mutex_);
    if (!running_ || generation != configuration_generation_) return;
    int slot = current_index_;
    if (slot < 0 || static_cast<size_t>(slot) >= display_list_.size()) slot = 0;
    const uint32_t isolated_display = GetPrivacyCoverSnapshot().isolated_display_id;
    uint32_t wanted = current_display_id_;
    // While a display was isolated its id replaced current_display_id_. When isolation ends, the
    // slot's registered display comes back, taken from slot_map_, which passes do not change.
    if (isolated_display == 0 && isolated_) {
      wanted = slot_map_[slot];
      current_display_id_ = wanted;
    }
    isolated_ = isolated_display != 0;
    const CaptureMonitorChoice choice = ChooseCaptureMonitor(*monitors, outputs, wanted, isolated_display, slot);
    chosen = choice.monitor;
    if (!chosen) {
      // RecoverCapture takes mutex_ itself, so the lock has to go first.
      lock.unlock();
      RecoverCapture(generation, "Failed to find valid display", CaptureInterruption::kSourceLost, 0);
      return;
    }
    const std::string stream_id =
        ResolveStreamId(current_stream_id_.c_str(), static_cast<uint32_t>(display_list_.size()), slot, "");
    if (stream_id.empty()) {
      BV_LOG_ERROR("Cannot map X11 display {} to a registered video stream", chosen->display_id);
      return;
    }
    current_index_ = slot;
    // Through a mirror set's primary the stream still follows the display it was asked for.
    current_display_id_ = chosen->display_id == choice.mirror_primary ? wanted : chosen->display_id;
    current_stream_id_ = stream_id;
    DisplayInfo& entry = display_list_[static_cast<size_t>(slot)];
    const DisplayInfo fresh = DescribeMonitor(*chosen, slot);
    const uint32_t old_id = entry.display_id;
    const std::string name = entry.name;
    entry = fresh;
    if (X11MonitorName(*chosen).empty()) entry.name = name;
    // The slot now shows another display, so the kept frame must not be repeated for it.
    if (old_id != fresh.display_id) {
      DropLastFrame();
      BV_LOG_INFO("X11 display mapping refreshed: slot={}, old_id={}, new_id={}, stream='{}'", slot, old_id,
                  fresh.display_id, stream_id);
    }
    show_cursor = show_cursor_;
  }

  // Window exclusions: the covers are left out by composing the picture from
  // the windows' own contents; a cover counts as found once it is a
  // top-level window of the server.
  snapshot = GetPrivacyCoverSnapshot();
  std::vector<unsigned long> exclusions;
  for (const int32_t number : snapshot.cover_window_numbers) exclusions.push_back(static_cast<unsigned long>(number));
  // The auxiliary window is left out only when the pointer is not drawn; otherwise it stays in the
  // picture.
  if (!show_cursor && snapshot.auxiliary_window_number != 0) {
    exclusions.push_back(static_cast<unsigned long>(snapshot.auxiliary_window_number));
  }
  // Every window asked for must be found at the top level; one missing or a server unable to
  // compose makes the pass incomplete.
  const size_t requested = exclusions.size();
  size_t excluded = 0;
  if (requested > 0 && connection_ && connection_->alive()) {
    ScopedXCall call(x_call_started_ns_);
    if (X11WindowComposer::Available(connection_->display())) {
      excluded = X11WindowComposer::CountTopLevelWindows(connection_->display(), exclusions);
    }
  }
  if (requested > 0 && logged_privacy_revision_ != snapshot.revision) {
    // Logged once per revision: passes for an unexcludable cover repeat every 50 ms.
    logged_privacy_revision_ = snapshot.revision;
    BV_LOG_INFO("X11 privacy filter: generation={}, revision={}, requested={}, excluded={}", generation,
                snapshot.revision, requested, excluded);
  }
  const bool complete = excluded == requested;
  // Three outcomes for covers that cannot all be left out. If this revision had already been
  // applied and no display change is settling, privacy fails. If a stream or a privacy hold
  // exists, the pass stops and is tried again after 50 ms. Otherwise this is a first pass, which
  // goes on with a plain capture.
  if (!complete) {
    bool hold = false;
    bool settled = false;
    PrivacyController* controller = nullptr;
    {
      std::lock_guard lock(mutex_);
      hold = stream_ != 0 || privacy_hold_;
      settled = !display_change_due_time_ || Clock::now() >= *display_change_due_time_;
      controller = privacy_controller_;
    }
    if (snapshot.applied_revision == snapshot.revision && settled) {
      if (controller) controller->Fail("X11 capture could not leave out every privacy cover");
      return;
    }
    if (hold) {
      RetryPrivacyFilter();
      return;
    }
  }

  // Clip to the screen: monitors may reach past the root window.
  const int32_t x = std::clamp(chosen->x, 0, root_width);
  const int32_t y = std::clamp(chosen->y, 0, root_height);
  const int32_t pixel_width = std::min(chosen->x + chosen->width, root_width) - x;
  const int32_t pixel_height = std::min(chosen->y + chosen->height, root_height) - y;
  // NV12 stores colour for blocks of 2x2 pixels, so anything narrower or lower has no valid frame.
  if (pixel_width < 2 || pixel_height < 2) {
    RecoverCapture(generation, "Invalid X11 display dimensions", CaptureInterruption::kFailure, 0);
    return;
  }
  // width and height are the size of the delivered frame, source_width and source_height that of
  // the grab; Grab scales when they differ.
  const FittedSize fitted = FitCaptureSize(pixel_width, pixel_height);
  CaptureConfiguration configuration;
  configuration.width = fitted.width;
  configuration.height = fitted.height;
  configuration.show_cursor = show_cursor;
  configuration.x = x;
  configuration.y = y;
  // Odd sides lose their last column or row: NV12 needs even sizes.
  configuration.source_width = pixel_width;
  configuration.source_height = pixel_height;
  // An incomplete first pass shows everything and is retried.
  if (complete) configuration.excluded_windows = std::move(exclusions);

  uint64_t stream = 0;
  bool new_stream = false;
  {
    std::lock_guard lock(mutex_);
    // At 60 frames per second this is 16,666,666 ns.
    configuration.frame_interval_ns = 1'000'000'000 / std::max(frame_rate_, 1);
    if (!running_ || generation != configuration_generation_) return;
    if (configuring_) {
      reconfigure_pending_ = true;
      return;
    }
  }
  // The X calls above took time in which covers may have come or gone, and the exclusions would
  // then belong to an older state.
  if (GetPrivacyCoverSnapshot().revision != pass.revision) {
    RetryPrivacyFilter();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!running_ || generation != configuration_generation_) return;
    configuring_ = true;
    if ((fitted.width != pixel_width || fitted.height != pixel_height) &&
        !(last_configuration_ && last_configuration_->width == fitted.width &&
          last_configuration_->height == fitted.height)) {
      BV_LOG_INFO("Requesting X11 capture at {}x{} for a {}x{} display", fitted.width, fitted.height, pixel_width,
                  pixel_height);
    }
    if (stream_ != 0) {
      const bool same_shape = last_configuration_ && last_configuration_->width == configuration.width &&
                              last_configuration_->height == configuration.height &&
                              last_configuration_->show_cursor == configuration.show_cursor;
      // A kept frame may be repeated across the change only if its size, pointer setting and
      // covers are still the same.
      if (!same_shape || pass.revision != applied_revision_) DropLastFrame();
    } else {
      // Numbers are not reused, so a late report about an earlier stream cannot match the current
      // one.
      stream_ = ++next_stream_;
      new_stream = true;
    }
    stream_configuration_ = configuration;
    stream = stream_;
  }
  // Makes blocking X calls and therefore runs without mutex_. On failure the stream number is
  // passed on, so a Stop or restart in the meantime makes the report void.
  if (!PrepareGrab(configuration)) {
    RecoverCapture(generation, new_stream ? "XShm set-up failed" : "XShm reconfiguration failed",
                   CaptureInterruption::kFailure, stream);
    return;
  }
  grab_stream_ = stream;
  // Forces one grab without damage, since a still screen would otherwise never give a first frame.
  grab_first_ = true;
  next_grab_ = next_pointer_check_ = Clock::now();
  ConfigurationFinished(stream, generation, pass.revision, complete, configuration, "");
}

void ScreenCapturerX11Impl::ConfigurationFinished(uint64_t stream, uint64_t generation, uint64_t revision,
                                                  bool complete, const CaptureConfiguration& configuration,
                                                  const std::string& error) {
  // Held for the whole method, so no frame is being delivered while the new configuration and its
  // covers take effect.
  std::lock_guard delivery(delivery_mutex_);
  if (detached_) return;
  bool refresh = false;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || stream != stream_ || generation != configuration_generation_) return;
    configuring_ = false;
    const PrivacyCoverSnapshot snapshot = GetPrivacyCoverSnapshot();
    // A request that came in during the pass, or covers that changed since it began, make the
    // result out of date; it is used, but another pass follows.
    refresh = reconfigure_pending_ || snapshot.revision != revision;
    reconfigure_pending_ = false;
    if (error.empty()) {
      configured_ = true;
      last_configuration_ = configuration;
      applied_revision_ = revision;
      if (privacy_controller_) privacy_controller_->OnCaptureChanged(true);
      // Only a complete pass that is still current may mark its revision as applied, and only that
      // lifts privacy_hold_, which holds back frames. In all other cases another pass is due.
      if (complete && !refresh) {
        if (MarkPrivacyCoverRevisionApplied(revision)) {
          privacy_hold_ = false;
        } else {
          refresh = true;
        }
      } else {
        refresh = true;
      }
      if (refresh) DropLastFrame();
    }
    BV_LOG_INFO("X11 privacy filter completed: generation={}, revision={}, complete={}, refresh={}, error={}",
                generation, revision, complete, refresh, error);
  }
  if (!error.empty()) {
    RecoverCapture(generation, "X11 configuration failed: " + error, CaptureInterruption::kFailure, 0);
  } else if (refresh) {
    RetryPrivacyFilter();
  }
}

// Asks for another pass after 50 ms, which the worker starts. There is one due time, so repeated
// calls move it instead of piling up passes.
void ScreenCapturerX11Impl::RetryPrivacyFilter() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    retry_privacy_due_ = true;
    retry_privacy_time_ = Clock::now() + kPrivacyRetry;
  }
  Wake();
}

// The common path for interruptions: it tears down the stream's state, schedules a retry and
// settles what becomes of privacy. A report with a stream number is compared with the current
// stream, one with 0 by its generation, so late reports about something already replaced change
// nothing. Call it without mutex_.
void ScreenCapturerX11Impl::RecoverCapture(uint64_t generation, const std::string& reason, CaptureInterruption kind,
                                           uint64_t stream) {
  RecoveryObserver observer;
  int delay = 0;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    if (stream != 0 && stream != stream_) return;
    if (stream == 0 && generation != configuration_generation_) return;
    stream_ = 0;
    stream_configuration_.reset();
    configured_ = false;
    first_frame_delivered_ = false;
    DropLastFrame();
    configuring_ = false;
    reconfigure_pending_ = false;
    last_configuration_.reset();
    suspended_since_.reset();
    ++configuration_generation_;
    pending_pass_.reset();
    waiting_for_retry_ = kind != CaptureInterruption::kUserStopped;
    if (kind == CaptureInterruption::kUserStopped) {
      running_ = false;
      ++health_generation_;
      BV_LOG_INFO("X11 capture ended: {}", reason);
    } else {
      // Failures in a row wait 1, 2, 4, 5 and then 5 seconds again; OnNewPixelBuffer resets the
      // count with the next frame.
      delay = RetryDelaySeconds(retry_count_);
      retry_count_ = std::min<uint32_t>(retry_count_ + 1, 4);
      retry_due_time_ = Clock::now() + std::chrono::seconds(delay);
      BV_LOG_WARN("X11 capture recovery: {}; retry in {} s", reason, delay);
    }
    // Privacy outlives the interruption if it is active and the source was lost, or if capture
    // failed because the current display is no longer listed with a size. Any other failure ends
    // it through Fail.
    if (privacy_controller_) {
      bool survives = false;
      if (privacy_controller_->active.load()) {
        if (kind == CaptureInterruption::kSourceLost) {
          survives = true;
        } else if (kind == CaptureInterruption::kFailure && current_display_id_ != 0) {
          // The display itself went away (no bounds any more).
          const bool listed = std::any_of(seen_monitors_.begin(), seen_monitors_.end(), [&](const X11Monitor& m) {
            return m.display_id == current_display_id_ && m.width > 0 && m.height > 0;
          });
          survives = !listed;
        }
      }
      if (survives) {
        // Once per outage: the new revision makes the covers count as not applied, and the hold
        // keeps frames back until a complete pass has applied them again.
        if (!privacy_hold_) {
          BumpPrivacyCoverRevision();
          privacy_hold_ = true;
        }
        privacy_controller_->NotifyCaptureRecovering();
      } else {
        privacy_controller_->Fail(reason);
        privacy_controller_->OnCaptureChanged(false);
      }
    }
    observer = recovery_observer_;
  }
  Wake();
  UnblockStuckConnection();
  // Runs without mutex_, but possibly with delivery_mutex_ held, when a health check or a finished
  // configuration reports the failure.
  if (observer) observer(reason, delay);
}

// One check by the health thread, which holds delivery_mutex_. It starts a retry that is due, or
// else recovers from a stall, or else repeats the last frame. False means that the run it was
// armed for is over, and the timer stops.
bool ScreenCapturerX11Impl::CheckCaptureHealth(uint64_t health_generation) {
  ScreenFrameCallback callback;
  std::string stream_id;
  CapturePixelBufferRef repeat;
  {
    std::unique_lock lock(mutex_);
    if (!running_ || health_generation != health_generation_) return false;
    const auto now = Clock::now();
    if (waiting_for_retry_) {
      if (now < retry_due_time_) return true;
      waiting_for_retry_ = false;
      // The limit for the first frame counts from the retry, not from the original start.
      start_time_ = now;
      lock.unlock();
      StartOrReconfigureCapturer();
      return true;
    }
    // The three stalls are separate: a pass that does not finish, a capture without its first
    // frame, and grabs that keep failing. Only the first that applies is reported.
    const char* stall = nullptr;
    if (configuring_ && now - configuration_start_time_ >= kStallLimit) {
      stall = "X11 configuration timed out";
    } else if (!(configured_ && first_frame_delivered_) && now - start_time_ >= kStallLimit) {
      stall = "X11 capture did not deliver its first frame";
    } else if (suspended_since_ && now - *suspended_since_ >= kStallLimit) {
      stall = "X11 frame updates remained suspended";
    }
    if (stall) {
      const uint64_t generation = configuration_generation_;
      lock.unlock();
      RecoverCapture(generation, stall, CaptureInterruption::kFailure, 0);
      return true;
    }
    // Repeats only a frame that matches the present configuration and the present covers; during a
    // hold or a pass nothing is repeated.
    if (!configuring_ && configured_ && !privacy_hold_ && last_frame_ && now - last_delivery_time_ >= kRepeatInterval) {
      const PrivacyCoverSnapshot snapshot = GetPrivacyCoverSnapshot();
      if (applied_revision_ == snapshot.revision) {
        callback = callback_;
        stream_id = current_stream_id_;
        last_delivery_time_ = now;
        // The extra reference keeps the buffer alive after the lock is gone, when a new frame may
        // replace last_frame_.
        repeat = RetainRef(last_frame_.get());
      }
    }
  }
  if (repeat && callback) DeliverPixelBuffer(callback, stream_id, repeat.get());
  return true;
}

void ScreenCapturerX11Impl::CaptureStopped(uint64_t stream, const std::string& error) {
  // The generation is given as 0 because the stream number alone decides whether the report is
  // still valid.
  RecoverCapture(0, "X11 capture stopped: " + error, CaptureInterruption::kSourceLost, stream);
}

void ScreenCapturerX11Impl::CaptureSuspended(uint64_t stream) {
  std::lock_guard lock(mutex_);
  // The first failed grab starts the clock and later ones leave it running. The next good frame
  // clears it; without one CheckCaptureHealth recovers after five seconds. Dropping the last frame
  // stops repeats meanwhile.
  if (running_ && stream == stream_ && !suspended_since_) {
    DropLastFrame();
    suspended_since_ = Clock::now();
  }
}

void ScreenCapturerX11Impl::ScreenParametersChanged() {
  BV_LOG_INFO("X11 display configuration changed");
  {
    std::lock_guard lock(mutex_);
    // Each further change pushes the time back, so it is reached only after two quiet seconds. The
    // pass below does not wait for it.
    display_change_due_time_ = Clock::now() + kDisplayChangeSettle;
    DropLastFrame();
  }
  StartOrReconfigureCapturer();
}

// ---------------------------------------------------------------------------
// Frames.

void ScreenCapturerX11Impl::OnNewPixelBuffer(uint64_t stream, CapturePixelBuffer* buffer) {
  // Last stop of a grabbed frame, with delivery_mutex_ held by Grab. It checks the frame against
  // the current stream, updates the health state and calls the callback after mutex_ is released.
  // Frames of an old stream or during a privacy hold are dropped.
  if (!buffer) return;
  const int width = buffer->width();
  const int height = buffer->height();
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
    BV_LOG_ERROR("Invalid capture pixel buffer: width={}, height={}", width, height);
    return;
  }
  // NV12 takes one and a half bytes per pixel. Keeping three times the pixel count under 2^32
  // keeps the frame under 2^31 bytes, so its size fits the int that DeliverPixelBuffer passes on.
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 >= (uint64_t{1} << 32)) {
    BV_LOG_ERROR("Captured frame is too large: {} bytes", static_cast<uint64_t>(width) * height * 3 / 2);
    return;
  }
  ScreenFrameCallback callback;
  std::string stream_id;
  bool marker = false;
  bool log_native = false;
  {
    std::lock_guard lock(mutex_);
    if (!callback_ || !running_ || stream != stream_ || privacy_hold_) return;
    stream_id = ResolveStreamId(current_stream_id_.c_str(), static_cast<uint32_t>(display_list_.size()),
                                current_index_, "");
    if (stream_id.empty()) {
      if (!drop_warning_given_) {
        BV_LOG_ERROR("Dropping X11 frames without a registered stream id, display_id={}", current_display_id_);
        drop_warning_given_ = true;
      }
      return;
    }
    drop_warning_given_ = false;
    // The first frame after a start, a recovery or a suspension is preceded by an empty callback
    // with size -1, which marks the break.
    marker = !first_frame_delivered_ || suspended_since_.has_value();
    first_frame_delivered_ = true;
    if (isolated_ && privacy_controller_) {
      // The time is noted only for a frame of the isolated display itself, taken with the current
      // covers applied.
      const PrivacyCoverSnapshot snapshot = GetPrivacyCoverSnapshot();
      if (snapshot.isolated_display_id == current_display_id_ && snapshot.isolated_display_id != 0 &&
          snapshot.applied_revision == snapshot.revision) {
        privacy_controller_->last_isolated_frame_ms.store(SteadyMs());
      }
    }
    suspended_since_.reset();
    retry_count_ = 0;
    callback = callback_;
    // A last frame that was dropped during a reconfiguration stays dropped: this one may still
    // come from the old setting, so it is delivered but not kept for repeats.
    if (!(configuring_ && last_configuration_ && !last_frame_)) last_frame_ = RetainRef(buffer);
    last_delivery_time_ = Clock::now();
    if (!native_output_logged_) {
      native_output_logged_ = true;
      log_native = true;
    }
  }
  if (log_native) BV_LOG_INFO("X11 capture pixel buffer output enabled");
  if (marker) callback(nullptr, -1, 0, 0, "", nullptr);
  DeliverPixelBuffer(callback, stream_id, buffer);
}

void ScreenCapturerX11Impl::DeliverPixelBuffer(const ScreenFrameCallback& callback, const std::string& stream_id,
                                               CapturePixelBuffer* buffer) {
  // The plain data pointer stays null; the pixels travel through the native description, and the
  // caller's reference keeps the buffer alive during the call.
  SorvaneNativeVideoFrame native = buffer->Describe();
  callback(nullptr, static_cast<int>(Nv12Size(buffer->width(), buffer->height())), buffer->width(), buffer->height(),
           stream_id.c_str(), &native);
}

// ---------------------------------------------------------------------------
// Worker: X connection, display watching and grabs.

void ScreenCapturerX11Impl::Wake() {
  // Ends the worker's poll from any thread. Several wake-ups before the worker reads add up in the
  // counter and are taken as one.
  const uint64_t one = 1;
  if (wake_fd_ < 0) return;
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof(one));
}

// Opens the worker's connection and subscribes to all events it lives on. The damage extension is
// required; without XFixes or RandR it goes on, and HandleXEvents tests their event bases before
// it uses them.
bool ScreenCapturerX11Impl::EnsureConnection() {
  if (connection_ && connection_->alive()) return true;
  if (connection_) DropConnection();
  ScopedXCall call(x_call_started_ns_);
  auto connection = X11Connection::Open(display_name_);
  if (!connection) return false;
  Display* display = connection->display();
  int error_base = 0;
  if (!XDamageQueryExtension(display, &damage_event_base_, &error_base)) return false;
  int major = 0, minor = 0;
  if (XFixesQueryExtension(display, &fixes_event_base_, &error_base)) {
    // An XFixes client has to announce its version before it makes other requests of the
    // extension.
    XFixesQueryVersion(display, &major, &minor);
    // Shape changes of the pointer, for captures that draw it.
    XFixesSelectCursorInput(display, DefaultRootWindow(display), XFixesDisplayCursorNotifyMask);
  }
  if (XRRQueryExtension(display, &randr_event_base_, &error_base)) {
    XRRSelectInput(display, DefaultRootWindow(display),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  // A monitor set or deleted through RandR 1.5 sends no RandR notice, but
  // the server configures the root again.
  XSelectInput(display, DefaultRootWindow(display), StructureNotifyMask);
  // The server sends one event when damage begins and then stays silent until TakeDamage subtracts
  // it, so a busy screen does not flood the queue.
  damage_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
  XSync(display, False);
  connection_ = std::move(connection);
  x_fd_.store(ConnectionNumber(display));
  return connection_->alive();
}

// The image and the composer use the connection, so they go first. x_fd_ is cleared before the
// socket closes, because its number may then be given to another file. This also sets grab_stream_
// to 0, so a caller that needs it must save it beforehand.
void ScreenCapturerX11Impl::DropConnection() {
  ReleaseGrabResources();
  x_fd_.store(-1);
  connection_.reset();
  damage_ = 0;
  damaged_ = false;
}

void ScreenCapturerX11Impl::UnblockStuckConnection(bool force) {
  const int64_t started = x_call_started_ns_.load();
  const int fd = x_fd_.load();
  // Nothing to cut unless the worker is inside a marked call on an open connection.
  if (started == 0 || fd < 0) return;
  if (!force && SteadyNs() - started < std::chrono::nanoseconds(kStuckXCall).count()) return;
  // The worker waits on a server that stopped answering: end the connection
  // under it; Xlib then reports it lost and the worker lets go.
  shutdown(fd, SHUT_RDWR);
}

void ScreenCapturerX11Impl::ReleaseGrabResources() {
  // The destructor detaches from the server only if this says that the connection still works.
  if (shm_) shm_->alive = connection_ && connection_->alive();
  shm_.reset();
  composer_.reset();
  grab_stream_ = 0;
}

// Gets the composer and the shared image ready for one configuration. An image of the right size
// is kept, so a change of covers, pointer or frame rate needs no new segment. False leads to
// recovery, and a half-built image is undone by its destructor.
bool ScreenCapturerX11Impl::PrepareGrab(const CaptureConfiguration& configuration) {
  if (!connection_ || !connection_->alive()) return false;
  Display* display = connection_->display();
  if (configuration.excluded_windows.empty()) {
    // Back to plain grabs: the windows need not be redirected any more.
    composer_.reset();
  } else {
    if (!composer_) composer_ = std::make_unique<X11WindowComposer>(*connection_);
    ScopedXCall call(x_call_started_ns_);
    const std::vector<Window> excluded(configuration.excluded_windows.begin(), configuration.excluded_windows.end());
    if (!composer_->Prepare(configuration.x, configuration.y, configuration.source_width,
                            configuration.source_height, excluded)) {
      return false;
    }
  }
  if (shm_ && shm_->image->width == configuration.source_width && shm_->image->height == configuration.source_height) {
    return true;
  }
  if (shm_) shm_->alive = connection_->alive();
  shm_.reset();
  grab_stream_ = 0;
  ScopedXCall call(x_call_started_ns_);
  auto shm = std::make_unique<ShmImage>();
  shm->display = display;
  const int screen = DefaultScreen(display);
  shm->image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                               ZPixmap, nullptr, &shm->info, static_cast<unsigned>(configuration.source_width),
                               static_cast<unsigned>(configuration.source_height));
  // Scaling and conversion read four bytes per pixel, and DrawCursor steps by four as well.
  if (!shm->image || shm->image->bits_per_pixel != 32) {
    BV_LOG_ERROR("X11 capture needs a 32-bit screen format");
    return false;
  }
  const size_t bytes = static_cast<size_t>(shm->image->bytes_per_line) * static_cast<size_t>(shm->image->height);
  shm->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shm->info.shmid < 0) return false;
  shm->info.shmaddr = static_cast<char*>(shmat(shm->info.shmid, nullptr, 0));
  if (shm->info.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(shm->info.shmid, IPC_RMID, nullptr);
    return false;
  }
  shm->image->data = shm->info.shmaddr;
  shm->info.readOnly = False;
  // Clears errors of earlier requests, so that the check after the sync speaks only of the attach.
  // X reports errors late; without XSync a refused attach would go unnoticed here.
  connection_->TakeError();
  const bool attached = XShmAttach(display, &shm->info);
  XSync(display, False);
  // Marked for removal now: it goes once both sides detached, even when we crash.
  shmctl(shm->info.shmid, IPC_RMID, nullptr);
  if (!attached || connection_->TakeError() != 0 || !connection_->alive()) return false;
  // Set only once the server has accepted the segment, so the destructor does not detach one it
  // never had.
  shm->attached = true;
  shm_ = std::move(shm);
  return true;
}

namespace {

// Draws the pointer's image over the grabbed pixels (X never includes it).
void DrawCursor(Display* display, XImage* image, int32_t origin_x, int32_t origin_y) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (!cursor) return;
  // The position is that of the hot spot in root coordinates. For a pointer at x 2000 with its hot
  // spot 4 pixels in, on a capture that starts at 1920, the image begins at column 76. It can be
  // negative, so rows and columns outside are skipped below.
  const int left = cursor->x - cursor->xhot - origin_x;
  const int top = cursor->y - cursor->yhot - origin_y;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= image->height) continue;
    auto* row = reinterpret_cast<uint8_t*>(image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line);
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= image->width) continue;
      // Premultiplied ARGB in the low 32 bits of each long.
      const auto argb = static_cast<uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      const uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      uint8_t* pixel = row + x * 4;
      for (int c = 0; c < 3; ++c) {
        const uint32_t source = (argb >> (8 * c)) & 0xFF;
        // The source is already multiplied by its alpha, so only the background is scaled. A
        // source of 100 with alpha 128 over 200 gives 100 + 200 * 127 / 255 = 199. As the source
        // is at most alpha, the sum stays within 255.
        pixel[c] = static_cast<uint8_t>(source + pixel[c] * (255 - alpha) / 255);
      }
    }
  }
  XFree(cursor);
}

}  // namespace

// Reads one picture into the shared image, draws the pointer, converts to NV12 and hands the frame
// to OnNewPixelBuffer. A failed read counts as a suspension, while a lost connection is left to
// WorkerLoop, which reports it.
void ScreenCapturerX11Impl::Grab(uint64_t stream, const CaptureConfiguration& configuration) {
  if (!shm_ || !connection_ || !connection_->alive()) return;
  Display* display = connection_->display();
  bool grabbed = false;
  const bool composed = composer_ && !configuration.excluded_windows.empty();
  {
    ScopedXCall call(x_call_started_ns_);
    if (composed) {
      // The composer was prepared with the capture's origin, so its picture is read from 0, 0,
      // while the root needs the monitor's offset.
      grabbed = XShmGetImage(display, composer_->Compose(), shm_->image, 0, 0, AllPlanes);
    } else {
      grabbed = XShmGetImage(display, DefaultRootWindow(display), shm_->image, configuration.x, configuration.y,
                             AllPlanes);
    }
    // Drawn into the shared image, which the next grab overwrites completely, so no old pointer
    // remains.
    if (grabbed && configuration.show_cursor) DrawCursor(display, shm_->image, configuration.x, configuration.y);
  }
  if (!connection_->alive()) return;
  // A window that went just before its copy is merely absent from a
  // composed picture; only the read itself counts.
  const int error = connection_->TakeError();
  if (!grabbed || (error != 0 && !composed)) {
    CaptureSuspended(stream);
    return;
  }
  CapturePixelBufferRef buffer(CapturePixelBuffer::Create(configuration.width, configuration.height));
  if (!buffer) return;
  // Clearing the lowest bit rounds down to an even number: 1367 becomes 1366 and 1366 stays.
  const int even_width = configuration.source_width & ~1;
  const int even_height = configuration.source_height & ~1;
  const std::span<const uint8_t> pixels(reinterpret_cast<const uint8_t*>(shm_->image->data),
                                        static_cast<size_t>(shm_->image->bytes_per_line) *
                                            static_cast<size_t>(shm_->image->height));
  // Scratch space of four bytes per pixel is needed only when the frame really changes size.
  if (configuration.width != even_width || configuration.height != even_height) {
    scale_scratch_.resize(static_cast<size_t>(configuration.width) * static_cast<size_t>(configuration.height) * 4);
  }
  if (!ScaleBgrxToNv12(pixels, shm_->image->bytes_per_line, even_width, even_height, buffer->bytes(),
                       configuration.width, configuration.height, scale_scratch_)) {
    return;
  }
  // Destroy sets detached_ under this lock, so a frame is either delivered before Destroy goes on
  // or not at all.
  std::lock_guard delivery(delivery_mutex_);
  if (detached_) return;
  OnNewPixelBuffer(stream, buffer.get());
}

// Tells whether anything inside the captured area changed since the last call, and clears the
// damage so that the server reports the next one.
bool ScreenCapturerX11Impl::TakeDamage(const CaptureConfiguration& configuration) {
  if (!connection_ || !connection_->alive() || damage_ == 0) return false;
  Display* display = connection_->display();
  ScopedXCall call(x_call_started_ns_);
  if (composer_ && !configuration.excluded_windows.empty()) {
    // The screen shows the covers: the windows' own damage tells of changes.
    XDamageSubtract(display, damage_, None, None);
    composer_->ClearDamage();
    const bool changed = composed_changed_;
    composed_changed_ = false;
    return changed;
  }
  // Damage that arrived after an earlier grab had already read the picture
  // is gone here, so the same picture is not sent twice.
  XserverRegion parts = XFixesCreateRegion(display, nullptr, 0);
  XDamageSubtract(display, damage_, None, parts);
  XRectangle bounds{};
  int count = 0;
  if (XRectangle* rectangles = XFixesFetchRegionAndBounds(display, parts, &count, &bounds)) XFree(rectangles);
  XFixesDestroyRegion(display, parts);
  // Tests the box around all damage, not its single parts, so two patches on either side of the
  // monitor can cause one needless grab. Edges that merely touch do not count: damage from x 1800
  // to 1920 misses a capture that begins at 1920.
  return count > 0 && bounds.x < configuration.x + configuration.source_width &&
         bounds.x + bounds.width > configuration.x && bounds.y < configuration.y + configuration.source_height &&
         bounds.y + bounds.height > configuration.y;
}

bool ScreenCapturerX11Impl::PointerChanged() {
  if (!connection_ || !connection_->alive()) return false;
  Display* display = connection_->display();
  Window root = None, child = None;
  int x = 0, y = 0, window_x = 0, window_y = 0;
  unsigned int mask = 0;
  {
    ScopedXCall call(x_call_started_ns_);
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &window_x, &window_y, &mask);
  }
  // Either a move or a new shape counts. Both are remembered at once, so each change is reported a
  // single time.
  const bool changed = cursor_changed_ || x != pointer_x_ || y != pointer_y_;
  cursor_changed_ = false;
  pointer_x_ = x;
  pointer_y_ = y;
  return changed;
}

// Empties the event queue and only sets flags; grabbing and listing monitors is left to
// WorkerLoop.
void ScreenCapturerX11Impl::HandleXEvents() {
  if (!connection_ || !connection_->alive()) return;
  Display* display = connection_->display();
  std::optional<CaptureConfiguration> configuration;
  {
    std::lock_guard lock(mutex_);
    configuration = stream_configuration_;
  }
  bool parameters_changed = false;
  while (connection_->alive() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // The composer sees each event first and claims those of the windows it follows.
    if (composer_ && composer_->HandleEvent(event)) {
      if (configuration) damaged_ = composed_changed_ = true;
    } else if (event.type == damage_event_base_ + XDamageNotify) {
      // Only a wake-up: what changed is read when the grab is due. The
      // root's damage while composing is the covers' and the backdrop's.
      if (configuration && !composer_) damaged_ = true;
    } else if (fixes_event_base_ && event.type == fixes_event_base_ + XFixesCursorNotify) {
      cursor_changed_ = true;
    } else if (randr_event_base_ && event.type == randr_event_base_ + RRScreenChangeNotify) {
      // Xlib learns the new screen size only through this call, and RunPass reads that size to
      // clip the monitor.
      XRRUpdateConfiguration(&event);
      parameters_changed = true;
      displays_changed_ = true;
    } else if ((randr_event_base_ && event.type == randr_event_base_ + RRNotify) ||
               (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display))) {
      displays_changed_ = true;
    }
  }
  // After the loop, so a burst of notices leads to one pass.
  if (parameters_changed) ScreenParametersChanged();
}

void ScreenCapturerX11Impl::WatchDisplays() {
  if (!connection_ || !connection_->alive()) return;
  std::optional<std::vector<X11Monitor>> monitors;
  {
    ScopedXCall call(x_call_started_ns_);
    monitors = EnumerateX11Monitors(connection_->display());
  }
  if (!monitors || !connection_->alive()) return;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // RunPass stores its own listing in seen_monitors_ too, so a change that a pass has already
    // taken in does not start another one here.
    changed = *monitors != seen_monitors_;
    if (changed) seen_monitors_ = *monitors;
  }
  // Monitors set through RandR 1.5 send no event; this catches them.
  if (changed) ScreenParametersChanged();
}

// Each round does the most urgent thing and then starts over with fresh state: a due privacy
// retry, a pending pass, a lost connection, events, a grab, and otherwise sleep. The worker alone
// uses connection_ and the grab resources, so they need no lock.
void ScreenCapturerX11Impl::WorkerLoop() {
  next_connect_ = Clock::now();
  while (true) {
    std::optional<Pass> pass;
    bool retry_privacy = false;
    uint64_t stream = 0;
    std::optional<CaptureConfiguration> configuration;
    Clock::time_point retry_privacy_time;
    {
      std::lock_guard lock(mutex_);
      if (quit_) break;
      if (retry_privacy_due_ && Clock::now() >= retry_privacy_time_) {
        retry_privacy_due_ = false;
        retry_privacy = true;
      } else {
        // A pass asked for meanwhile stays pending for the next round.
        pass = pending_pass_;
        pending_pass_.reset();
      }
      retry_privacy_time = retry_privacy_due_ ? retry_privacy_time_ : Clock::time_point::max();
      stream = stream_;
      configuration = stream_configuration_;
    }
    if (retry_privacy) {
      StartOrReconfigureCapturer();
      continue;
    }
    if (pass) {
      RunPass(*pass);
      continue;
    }
    // The stream was stopped or replaced since it was prepared; its image and composer go here, on
    // the thread that owns them.
    if (grab_stream_ != 0 && grab_stream_ != stream) ReleaseGrabResources();

    const auto now = Clock::now();
    if (connection_ && !connection_->alive()) {
      // DropConnection resets grab_stream_, and CaptureStopped needs the number to name the stream
      // it reports.
      const uint64_t lost = grab_stream_;
      DropConnection();
      next_connect_ = now + kWatchInterval;
      if (lost != 0) CaptureStopped(lost, "X server connection lost");
      continue;
    }
    if (!connection_ && now >= next_connect_) {
      next_connect_ = now + kWatchInterval;
      const bool had_monitors = EnsureConnection();
      // Changes during the time without a connection sent no event, so the monitors are compared
      // once after connecting.
      if (had_monitors) displays_changed_ = true;
    }
    HandleXEvents();
    // The monitors are listed again only on the server's word that the
    // screens changed, not on a timer.
    if (std::exchange(displays_changed_, false)) WatchDisplays();
    const bool watch_pointer = configuration && configuration->show_cursor;
    const bool composing = composer_ && configuration && !configuration->excluded_windows.empty();
    if (composing && grab_stream_ != 0 && now >= next_composed_refresh_) {
      // The root's background changes without any event under the covers.
      damaged_ = composed_changed_ = true;
    }
    // Taken anew, because handling events and listing monitors may have used up time.
    const auto grab_now = Clock::now();
    // The pointer moves without damage: a drawn pointer is checked once per frame interval.
    const bool pointer_due = watch_pointer && grab_now >= next_pointer_check_;
    if (grab_stream_ != 0 && grab_stream_ == stream && configuration && (damaged_ || grab_first_ || pointer_due) &&
        grab_now >= next_grab_) {
      damaged_ = false;
      const auto interval = std::chrono::nanoseconds(configuration->frame_interval_ns);
      // damaged_ was only a hint. What the server really recorded decides, and damage on another
      // monitor ends the round without a frame.
      const bool changed = TakeDamage(*configuration);
      const bool pointer_changed = watch_pointer && PointerChanged();
      if (watch_pointer) next_pointer_check_ = grab_now + interval;
      if (!changed && !grab_first_ && !pointer_changed) continue;
      grab_first_ = false;
      // A sixteenth of an interval short: a source painting at the frame
      // rate is then taken as it paints. A full interval would keep whatever
      // phase the grabs once had against its paints, up to an interval behind.
      next_grab_ = grab_now + interval - interval / 16;
      next_composed_refresh_ = grab_now + interval + kComposedRefresh;
      Grab(stream, *configuration);
      continue;
    }

    // The earliest of all due times; max stands for none and becomes a poll without a time limit.
    auto deadline = std::min(retry_privacy_time, connection_ ? Clock::time_point::max() : next_connect_);
    if (grab_stream_ != 0 && (damaged_ || grab_first_)) deadline = std::min(deadline, next_grab_);
    // A pointer check needs both times to have passed, hence the later of the two.
    if (grab_stream_ != 0 && watch_pointer) deadline = std::min(deadline, std::max(next_grab_, next_pointer_check_));
    if (composing && grab_stream_ != 0) deadline = std::min(deadline, next_composed_refresh_);
    // With nothing due it sleeps until the wake-up or the X connection's
    // next event.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int timeout_ms = deadline == Clock::time_point::max()
                               ? -1
                               : static_cast<int>(std::clamp<int64_t>(wait, 0, std::numeric_limits<int>::max()));
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {x_fd_.load(), POLLIN, 0}};
    const nfds_t count = connection_ && fds[1].fd >= 0 ? 2 : 1;
    // Xlib may already have read events from the socket into its own queue, and poll would then
    // sleep although they are waiting.
    if (connection_ && XPending(connection_->display()) > 0) continue;
    // Reading sets the counter back to zero; otherwise poll would return at once in every later
    // round.
    if (poll(fds, count, timeout_ms) > 0 && (fds[0].revents & POLLIN)) {
      uint64_t value = 0;
      [[maybe_unused]] auto n = read(wake_fd_, &value, sizeof(value));
    }
  }
  // The connection is closed by the thread that used it, and worker_done_ is set after that, so
  // Destroy no longer tries to cut it.
  DropConnection();
  worker_done_.store(true);
}

// Sleeps until the armed check is due, runs it and arms the next one. mutex_ is released first,
// because the check needs delivery_mutex_, which comes before it in the lock order.
void ScreenCapturerX11Impl::HealthLoop() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    const auto now = Clock::now();
    if (health_timer_ && now >= next_health_check_) {
      const uint64_t generation = *health_timer_;
      lock.unlock();
      bool again = false;
      {
        std::lock_guard delivery(delivery_mutex_);
        if (!detached_) again = CheckCaptureHealth(generation);
      }
      UnblockStuckConnection();
      lock.lock();
      // Start may have armed a new timer during the check; the old result then says nothing about
      // it and is ignored.
      if (health_timer_ == generation) {
        if (again) {
          next_health_check_ = Clock::now() + kHealthInterval;
        } else {
          health_timer_.reset();
        }
      }
      continue;
    }
    // Without a capture to watch it sleeps until one starts or it quits.
    if (health_timer_)
      changed_.wait_until(lock, next_health_check_);
    else
      changed_.wait(lock);
  }
}

}  // namespace brennvale
