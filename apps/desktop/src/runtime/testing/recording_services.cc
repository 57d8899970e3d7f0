#include "runtime/testing/recording_services.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

namespace brennvale::testing {

void CallLog::Add(std::string line) {
  std::lock_guard lock(lock_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> CallLog::Lines() const {
  std::lock_guard lock(lock_);
  return lines_;
}

size_t CallLog::Count(const std::string& prefix) const {
  std::lock_guard lock(lock_);
  size_t n = 0;
  for (const std::string& line : lines_) n += line.rfind(prefix, 0) == 0;
  return n;
}

RecordingSessionDeviceManager::RecordingSessionDeviceManager(std::vector<HostDisplay> displays)
    : displays_(std::move(displays)) {}

void RecordingSessionDeviceManager::PushAudio(const std::string&, const char* data, size_t size) {
  int peak = 0;
  for (size_t i = 0; i + 1 < size; i += 2) {
    int16_t sample = 0;
    std::memcpy(&sample, data + i, sizeof sample);
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  if (peak > audio_peak.load()) audio_peak.store(peak);
  ++audio_chunks;
}

std::vector<uint32_t> RecordingSessionDeviceManager::GetDisplays() {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < displays_.size(); ++i) ids.push_back(static_cast<uint32_t>(i + 1));
  return ids;
}

InputOutcome RecordingSessionDeviceManager::InjectMouse(const std::string&, const RemoteAction& action,
                                                        int32_t display, uint64_t) {
  char line[160];
  std::snprintf(line, sizeof line, "mouse flag=%u x=%.3f y=%.3f display=%d", action.mouse.flag, action.mouse.x,
                action.mouse.y, display);
  log.Add(line);
  if (inject_fails.load()) return InputOutcome::Failed;
  return inject_ignored.load() ? InputOutcome::Ignored : InputOutcome::Applied;
}

InputOutcome RecordingSessionDeviceManager::InjectTouch(const std::string& peer, const RemoteAction& action,
                                                        int32_t display) {
  log.Add("touch " + peer + " contacts=" + std::to_string(action.contacts.size()));
  return InputOutcome::Applied;
}

int RecordingSessionDeviceManager::SwitchDisplay(int32_t index) {
  log.Add("switch_display " + std::to_string(index));
  return index >= 0 && static_cast<size_t>(index) < displays_.size() ? 0 : -1;
}

InputOutcome RecordingSessionDeviceManager::ResetToInitialDisplay() {
  log.Add("reset_display");
  return InputOutcome::Applied;
}

void RecordingSessionDeviceManager::SetLocalKeySink(std::function<void(RemoteAction&)> sink) {
  std::lock_guard lock(keys_lock_);
  key_sink_ = std::move(sink);
}

void RecordingSessionDeviceManager::SendKeyLocked(int32_t virtual_key, bool pressed) {
  if (pressed) {
    keys_down_.insert(virtual_key);
  } else {
    keys_down_.erase(virtual_key);
  }
  if (virtual_key == 27 && pressed) escape_requested_ = true;
  RemoteAction action = MakeKeyAction(virtual_key, pressed);
  if (key_sink_) key_sink_(action);
}

void RecordingSessionDeviceManager::SendToolkitKey(int32_t virtual_key, bool pressed, bool) {
  std::lock_guard lock(keys_lock_);
  SendKeyLocked(virtual_key, pressed);
}

void RecordingSessionDeviceManager::SyncShiftState(bool shift_held) {
  constexpr int32_t kLeftShift = 160, kRightShift = 161;
  std::lock_guard lock(keys_lock_);
  const bool left = keys_down_.count(kLeftShift) != 0, right = keys_down_.count(kRightShift) != 0;
  if (!shift_held) {
    if (left) SendKeyLocked(kLeftShift, false);
    if (right) SendKeyLocked(kRightShift, false);
  } else if (!left && !right) {
    SendKeyLocked(kLeftShift, true);
  }
}

bool RecordingSessionDeviceManager::IsKeyDown(int32_t virtual_key) {
  std::lock_guard lock(keys_lock_);
  return keys_down_.count(virtual_key) != 0;
}

void RecordingSessionDeviceManager::ReleaseLocalKeys() {
  std::lock_guard lock(keys_lock_);
  const std::set<int32_t> keys = keys_down_;
  for (const int32_t key : keys) SendKeyLocked(key, false);
}

bool RecordingSessionDeviceManager::TakeKeyboardEscapeRequested() {
  std::lock_guard lock(keys_lock_);
  return std::exchange(escape_requested_, false);
}

InputOutcome RecordingKeyboardController::HandleRemoteKey(const std::string& peer, const RemoteAction& action) {
  log.Add("key " + peer + " value=" + std::to_string(action.keyboard.key_value) +
          " flag=" + std::to_string(action.keyboard.flag));
  return InputOutcome::Applied;
}

InputOutcome RecordingKeyboardController::HandleKeyboardState(const std::string& peer, const RemoteAction& action) {
  log.Add("key_state " + peer + " count=" + std::to_string(action.keyboard_state.count));
  return InputOutcome::Applied;
}

InputOutcome RecordingKeyboardController::HandleRemoteText(const std::string& peer, const std::string& text) {
  log.Add("text " + peer + " " + text);
  return InputOutcome::Applied;
}

bool RecordingKeyboardController::ReleaseRemotePressedKeys(const std::string& peer, const std::string& reason) {
  log.Add("release_keys " + peer + " " + reason);
  return true;
}

RecordingRemoteInputQueue::RecordingRemoteInputQueue(RemoteInputCallbacks callbacks)
    : callbacks_(std::move(callbacks)), worker_([this] { Run(); }) {}

RecordingRemoteInputQueue::~RecordingRemoteInputQueue() { Stop(); }

RemoteInputQueueFactory RecordingRemoteInputQueue::Factory(CallLog* log) {
  return [log](RemoteInputCallbacks callbacks) {
    auto queue = std::make_unique<RecordingRemoteInputQueue>(std::move(callbacks));
    queue->log_ = log;
    return queue;
  };
}

int RecordingRemoteInputQueue::Enqueue(const std::string& peer, const RemoteAction& action) {
  return Enqueue(peer, action, nullptr);
}

int RecordingRemoteInputQueue::Enqueue(const std::string& peer, const RemoteAction& action,
                                       runtime::InputCompletion done) {
  {
    std::lock_guard lock(lock_);
    if (stopping_) return 2;
    queue_.push_back({peer, action, std::move(done)});
  }
  if (log_) log_->Add("enqueue " + peer + " type=" + std::to_string(action.type));
  wake_.notify_one();
  return 0;
}

void RecordingRemoteInputQueue::ActivatePeer(const std::string& peer) {
  if (log_) log_->Add("activate " + peer);
}

void RecordingRemoteInputQueue::DropPeer(const std::string& peer) {
  {
    std::lock_guard lock(lock_);
    std::erase_if(queue_, [&](const Entry& entry) { return entry.peer == peer; });
  }
  if (log_) log_->Add("drop " + peer);
}

void RecordingRemoteInputQueue::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  });
}

void RecordingRemoteInputQueue::Run() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [&]() REQUIRES(lock_) { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    const InputOutcome outcome = callbacks_.apply(entry.peer, entry.action);
    if (log_) log_->Add("applied " + entry.peer + " type=" + std::to_string(entry.action.type) + " " +
                        InputOutcomeText(outcome));
    if (entry.done) entry.done(outcome);
  }
}

bool RecordingControllerTrust::BeginControllerTrust(const std::string& peer, const PeerEventHandler*) {
  log.Add("begin " + peer);
  return !refuse.load();
}

void RecordingControllerTrust::ForgetControllerTrust(const std::string& peer, const PeerEventHandler*) {
  log.Add("forget " + peer);
}

std::vector<RemoteDisplayResolution> RecordingRemoteDisplaySizeStore::Lookup(const std::string& device_key) {
  log.Add("lookup " + device_key);
  return remembered;
}

bool RecordingRemoteDisplaySizeStore::Save(const std::string& device_key, const RemoteDisplayResolution& entry) {
  log.Add("save " + device_key + " " + entry.display_key);
  return true;
}

int RecordingThumbnail::SaveThumbnail(const std::vector<uint8_t>* image, int32_t width, int32_t height,
                                      const std::string& key, const std::string& host_name, const std::string&,
                                      int32_t platform, int64_t, int64_t) {
  log.Add("save " + key + " host=" + host_name + " platform=" + std::to_string(platform) +
          " image=" + std::to_string(width) + "x" + std::to_string(height));
  if (fail_writes.load()) return -1;
  runtime::RecentRecord record;
  record.remote_id = key;
  record.host_name = host_name;
  record.platform = platform;
  Put(record);
  return 0;
}

int RecordingThumbnail::SaveLanThumbnail(const std::vector<uint8_t>*, int32_t, int32_t, const std::string& key,
                                         const std::string& host_name, const std::string&, int32_t platform,
                                         const runtime::RecentLanEndpoint& lan, int64_t, int64_t) {
  log.Add("save_lan " + key + " host=" + host_name + " at=" + lan.address + ":" + std::to_string(lan.port) + "/" +
          lan.spki_sha256);
  if (fail_writes.load()) return -1;
  runtime::RecentRecord record;
  record.remote_id = key;
  record.host_name = host_name;
  record.address = lan.address;
  record.port = lan.port;
  record.platform = platform;
  Put(record);
  return 0;
}

int64_t RecordingThumbnail::HistoryGeneration(const std::string& key) {
  std::lock_guard lock(lock_);
  return generations_[key];
}

int64_t RecordingThumbnail::NextHistoryGeneration(const std::string& key) {
  std::lock_guard lock(lock_);
  return ++generations_[key];
}

std::string RecordingThumbnail::PeerHistoryKey(const std::string& user_id) {
  if (!unhashable.empty() && user_id == unhashable) throw std::runtime_error("Cannot hash history key");
  return user_id;
}

std::string RecordingThumbnail::ControllerHistoryKey(const std::string& history_key, bool is_lan) {
  if (history_key.empty()) return {};
  return (is_lan ? "incoming-lan-" : "incoming-") + history_key;
}

int RecordingThumbnail::WriteIncomingRecord(const runtime::RecentRecord& record, int64_t generation) {
  log.Add("incoming " + record.remote_id + " controller=" + record.controller_id + " host=" + record.host_name +
          " platform=" + std::to_string(record.platform) + " generation=" + std::to_string(generation));
  if (fail_writes.load()) return -1;
  Put(record);
  return 0;
}

bool RecordingThumbnail::LoadRecords(std::vector<runtime::RecentRecord>& records) {
  ++loads;
  log.Add("load");
  std::lock_guard lock(lock_);
  records = records_;
  return true;
}

void RecordingThumbnail::Put(const runtime::RecentRecord& record) {
  std::lock_guard lock(lock_);
  std::erase_if(records_, [&](const runtime::RecentRecord& r) { return r.remote_id == record.remote_id; });
  records_.insert(records_.begin(), record);
}

nlohmann::json RecordingDesktopAutomation::Handle(const std::string& peer, const nlohmann::json& arguments) {
  log.Add("desktop " + peer + " " + arguments.dump());
  if (!fail_with.empty()) throw std::runtime_error(fail_with);
  return {{"echo", arguments}};
}

}  // namespace brennvale::testing
