/*
 * Plays both the session runtime and the media library in memory. The test puts in controllers,
 * previews, rates and display windows, the runtime calls answer from them, and whatever is sent
 * through MediaRecord::Api() lands in one process-wide record. controllers_lock_ guards the
 * controllers and display windows, controllers_mutex_ the previews and requested rates, and the
 * record has a mutex of its own. Peer handles join the two halves: WithControllerPeer hands one
 * out, and the recording calls read the controller's name back from it.
 */
#include "host/testing/recording_session_device_runtime.h"

#include <algorithm>
#include <memory>

namespace brennvale::testing {

namespace {

// Peer handles are the controller's name, so a recorded call tells which
// controller it was for.
std::map<std::string, std::unique_ptr<std::string>>& Handles() {
  // Allocated once and never freed, so a handle stays valid until the process ends, even after its
  // controller is removed.
  static auto* handles = new std::map<std::string, std::unique_ptr<std::string>>();
  return *handles;
}

// The string is created on first use and kept, so one peer id gives the same handle each time.
SorvanePeer* HandleFor(const std::string& peer_id) {
  auto& slot = Handles()[peer_id];
  if (!slot) slot = std::make_unique<std::string>(peer_id);
  return reinterpret_cast<SorvanePeer*>(slot.get());
}

// Works only on handles from HandleFor: the cast is undone without a check, so a real library peer
// must not get here.
std::string NameOf(SorvanePeer* handle) { return *reinterpret_cast<std::string*>(handle); }

int32_t RecordKeyFrame(SorvanePeer* peer, const char* label) {
  MediaRecord& record = MediaRecord::Get();
  std::lock_guard lock(record.mutex);
  record.key_frames.emplace_back(NameOf(peer), label);
  return 0;
}

int64_t RecordClock(SorvanePeer*) { return MediaRecord::Get().clock_us; }

int32_t RecordSend(SorvanePeer* peer, const SorvaneVideoFrame* frame, const char* label, const char* remote,
                   size_t remote_size) {
  MediaRecord& record = MediaRecord::Get();
  std::lock_guard lock(record.mutex);
  record.sent.push_back({std::string(remote, remote_size), label, frame->width, frame->height, frame->size,
                         frame->timestamp_us, frame->native_frame});
  // Runs under the record's mutex, so `inspect` must not call frames(), Clear() or another method
  // that locks it. Without `inspect` the value stays -1.
  if (record.inspect) record.sent.back().inspected = record.inspect(frame->native_frame);
  // Marks a frame sent with one controller's handle but another's id: handle "a" with remote "b"
  // is recorded as "b (wrong handle)", so a test comparing peer ids fails visibly.
  if (NameOf(peer) != std::string(remote, remote_size)) record.sent.back().peer_id += " (wrong handle)";
  return 0;
}

int32_t RecordAudio(SorvanePeer* peer, const SorvaneAudioFrame* frame, const char* label, const char* remote,
                    size_t remote_size) {
  MediaRecord& record = MediaRecord::Get();
  std::lock_guard lock(record.mutex);
  // The sound is copied by its size, so it outlives the caller's buffer and may contain zero
  // bytes.
  SentAudio sent{std::string(remote, remote_size), label, std::string(frame->data, frame->size), frame->timestamp_us};
  if (NameOf(peer) != sent.peer_id) sent.peer_id += " (wrong handle)";
  record.audio.push_back(std::move(sent));
  record.changed.notify_all();
  return 0;
}

}  // namespace

MediaRecord& MediaRecord::Get() {
  static auto* record = new MediaRecord();
  return *record;
}

// Replaces all four default pointers, so no call made through this table reaches the media
// library.
MediaSendApi MediaRecord::Api() {
  MediaSendApi api;
  api.request_key_frame = &RecordKeyFrame;
  api.system_time_micros = &RecordClock;
  api.send_video = &RecordSend;
  api.send_audio = &RecordAudio;
  return api;
}

// Drops the recorded calls only; clock_us and `inspect` keep what the test set.
void MediaRecord::Clear() {
  std::lock_guard lock(mutex);
  sent.clear();
  key_frames.clear();
  audio.clear();
}

std::vector<SentAudio> MediaRecord::audio_sent() {
  std::lock_guard lock(mutex);
  return audio;
}

// Counts the whole sound record since the last Clear, not just new arrivals: with 3 already
// recorded, waiting for 3 returns at once. False means the timeout passed first.
bool MediaRecord::WaitForAudio(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return audio.size() >= count; });
}

std::vector<SentFrame> MediaRecord::frames() {
  std::lock_guard lock(mutex);
  return sent;
}

std::vector<std::pair<std::string, std::string>> MediaRecord::key_frame_requests() {
  std::lock_guard lock(mutex);
  return key_frames;
}

RecordingSessionDeviceRuntime::RecordingSessionDeviceRuntime() = default;

void RecordingSessionDeviceRuntime::AddController(const std::string& peer_id, int state) {
  std::unique_lock lock(controllers_lock_);
  controllers_[peer_id] = state;
}

// The two locks are taken one after the other, never nested, so no lock order arises between them.
void RecordingSessionDeviceRuntime::RemoveController(const std::string& peer_id) {
  {
    std::unique_lock lock(controllers_lock_);
    controllers_.erase(peer_id);
    display_windows_.erase(peer_id);
  }
  std::lock_guard lock(controllers_mutex_);
  previews_.erase(peer_id);
  requested_rates_.erase(peer_id);
}

void RecordingSessionDeviceRuntime::SetHubPreview(const std::string& peer_id, int fps) {
  std::lock_guard lock(controllers_mutex_);
  // Replaces the whole pacing state, so a repeated request also forgets the due times of its
  // streams.
  previews_[peer_id] = PreviewPacing{fps, {}};
}

void RecordingSessionDeviceRuntime::SetRequestedFrameRate(const std::string& peer_id, int rate) {
  std::lock_guard lock(controllers_mutex_);
  requested_rates_[peer_id] = rate;
}

void RecordingSessionDeviceRuntime::SetDisplayWindows(const std::string& peer_id, std::vector<int32_t> displays,
                                                      bool separate_cursor) {
  // std::unique drops only neighbouring duplicates, so the sort must come first: {3, 1, 3} becomes
  // {1, 3}.
  std::sort(displays.begin(), displays.end());
  displays.erase(std::unique(displays.begin(), displays.end()), displays.end());
  std::unique_lock lock(controllers_lock_);
  display_windows_[peer_id] = {std::move(displays), separate_cursor};
}

std::vector<std::string> RecordingSessionDeviceRuntime::ActiveControllers() {
  std::shared_lock lock(controllers_lock_);
  std::vector<std::string> active;
  for (const auto& [peer, state] : controllers_) {
    if (state == 1) active.push_back(peer);
  }
  return active;
}

bool RecordingSessionDeviceRuntime::IsActiveController(const std::string& peer_id) {
  std::shared_lock lock(controllers_lock_);
  auto it = controllers_.find(peer_id);
  // Stricter than ActiveControllers, which looks at the state alone: an untrusted peer with state
  // 1 is listed there but refused here.
  return it != controllers_.end() && it->second == 1 && !untrusted.contains(peer_id);
}

bool RecordingSessionDeviceRuntime::WantsSystemAudio(const std::vector<std::string>& controllers) {
  return std::any_of(controllers.begin(), controllers.end(), [&](const std::string& c) { return wants_audio.contains(c); });
}

bool RecordingSessionDeviceRuntime::IsVideoAllowed(const std::string& peer_id) {
  // With {"a"} blocked, the empty id and "a" are refused and "b" is allowed. With {""} only the
  // empty id is refused.
  if (peer_id.empty()) return video_blocked.empty();
  return !video_blocked.contains(peer_id);
}

int RecordingSessionDeviceRuntime::WithControllerPeer(
    const std::string& peer_id, const std::function<int(SorvanePeer*, const std::string&)>& step, bool check_trusted) {
  if (check_trusted && untrusted.contains(peer_id)) return -1;
  {
    std::shared_lock lock(controllers_lock_);
    if (!controllers_.contains(peer_id)) return -1;
  }
  // The shared lock is released before the step runs, so the step may itself call methods that
  // take it. Any known controller will do, whatever its state.
  return step(HandleFor(peer_id), peer_id);
}

bool RecordingSessionDeviceRuntime::PacePreviewFrame(const std::string& peer_id, int64_t now_ns,
                                                     const std::string& stream_id) {
  std::lock_guard lock(controllers_mutex_);
  auto it = previews_.find(peer_id);
  // The qualified name reaches the free function; the plain name would find this member. The
  // pointer leads into the map, so the due times it updates persist, and the mutex must be held
  // throughout.
  return brennvale::PacePreviewFrame(it == previews_.end() ? nullptr : &it->second, now_ns, stream_id);
}

std::optional<int> RecordingSessionDeviceRuntime::HubPreviewFps(const std::string& peer_id) {
  std::lock_guard lock(controllers_mutex_);
  auto it = previews_.find(peer_id);
  if (it == previews_.end()) return std::nullopt;
  return it->second.fps;
}

std::optional<int> RecordingSessionDeviceRuntime::RequestedFrameRate(const std::string& peer_id) {
  std::lock_guard lock(controllers_mutex_);
  auto it = requested_rates_.find(peer_id);
  if (it != requested_rates_.end()) return it->second;
  return std::nullopt;
}

bool RecordingSessionDeviceRuntime::ControllersLockFree() {
  // Asks for the exclusive lock, which a shared holder blocks too, so a reader that still holds
  // the lock is noticed.
  std::unique_lock lock(controllers_lock_, std::try_to_lock);
  return lock.owns_lock();
}

std::shared_lock<std::shared_mutex> RecordingSessionDeviceRuntime::LockControllersShared() {
  return std::shared_lock(controllers_lock_);
}

// Takes no lock, because the caller already holds the shared one and locking a shared_mutex twice
// on one thread is undefined. The caller gets a copy.
std::map<std::string, int> RecordingSessionDeviceRuntime::ControllersLocked() { return controllers_; }

std::map<std::string, DisplayWindowRequest> RecordingSessionDeviceRuntime::DisplayWindowRequestsLocked() {
  return display_windows_;
}

}  // namespace brennvale::testing
