#include "platform/linux/muted_audio_tap.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <SDL3/SDL_thread.h>

#include "audio/audio_format.h"
#include "logging/app_logger.h"
#include "platform/linux/sdl_audio_devices.h"

namespace brennvale {
namespace {

const std::string& OwnPid() {
  static const std::string pid = std::to_string(getpid());
  return pid;
}

bool IsOwn(const PulseClient::SinkInput& input) {
  auto it = input.properties.find("application.process.id");
  return it != input.properties.end() && it->second == OwnPid();
}

// A Brennvale loopback, of any process: it carries sound a tap took
// already, and moving it onto another tap's sink would feed the two into
// each other.
bool IsLoopback(const PulseClient::SinkInput& input) {
  return input.properties.count(MutedAudioTap::kLoopbackProperty) != 0;
}

bool OwnerAlive(const PulseClient::Sink& sink) {
  auto it = sink.properties.find(MutedAudioTap::kOwnerProperty);
  if (it == sink.properties.end()) return false;
  char* end = nullptr;
  const long pid = std::strtol(it->second.c_str(), &end, 10);
  if (end == it->second.c_str() || pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Where the streams of `sink` go back to: the sink they came from when it is
// still there, else the default, else any other sink.
std::string ReturnSink(PulseClient& pulse, const std::vector<PulseClient::Sink>& sinks, const std::string& wanted) {
  auto usable = [&](const std::string& name) {
    if (name.empty() || name == MutedAudioTap::kSinkName) return false;
    for (const auto& s : sinks) {
      if (s.name == name) return true;
    }
    return false;
  };
  if (usable(wanted)) return wanted;
  if (auto fallback = pulse.DefaultSinkName(); fallback && usable(*fallback)) return *fallback;
  for (const auto& s : sinks) {
    if (usable(s.name)) return s.name;
  }
  return {};
}

// Moves the streams of `sink_index` back: each to the output it was moved
// from when that is known and still there, else to `fallback`'s choice.
void MoveBack(PulseClient& pulse, uint32_t sink_index, const std::vector<PulseClient::Sink>& sinks,
              const std::string& fallback, const std::map<uint32_t, std::string>& moved_from = {}) {
  const std::string general = ReturnSink(pulse, sinks, fallback);
  for (const auto& input : pulse.SinkInputs()) {
    if (input.sink != sink_index) continue;
    const auto own = moved_from.find(input.index);
    const std::string target = own != moved_from.end() ? ReturnSink(pulse, sinks, own->second) : general;
    if (!target.empty()) pulse.MoveSinkInput(input.index, target);
  }
}

// Gives a left private sink's streams back and removes it. Its loopback may
// not follow its source elsewhere, so the server unloads it with the sink.
void Undo(PulseClient& pulse, const std::vector<PulseClient::Sink>& sinks, const PulseClient::Sink& sink) {
  auto wanted = sink.properties.find(MutedAudioTap::kRestoreProperty);
  MoveBack(pulse, sink.index, sinks, wanted == sink.properties.end() ? "" : wanted->second);
  if (sink.owner_module != PA_INVALID_INDEX) pulse.UnloadModule(sink.owner_module);
}

}  // namespace

MutedAudioTap::~MutedAudioTap() { Stop(); }

bool MutedAudioTap::Succeeded(bool ok, const char* operation) {
  if (!ok) BV_LOG_WARN("Local audio suppression failed during {}: {}", operation, -1);
  return ok;
}

int MutedAudioTap::RestoreLeftovers(PulseClient& pulse, bool own_too) {
  int restored = 0;
  const auto sinks = pulse.Sinks();
  for (const auto& sink : sinks) {
    if (sink.name != kSinkName) continue;
    const auto owner = sink.properties.find(kOwnerProperty);
    const bool own = own_too && owner != sink.properties.end() && owner->second == OwnPid();
    if (!own && OwnerAlive(sink)) continue;
    Undo(pulse, sinks, sink);
    if (own) {
      BV_LOG_INFO("Removed the private sink an earlier capture of this run left behind");
    } else {
      BV_LOG_INFO("Restored local audio left muted by an earlier run");
    }
    ++restored;
  }
  return restored;
}

bool MutedAudioTap::Start(AudioCallback callback, LocalPlayback playback) {
  std::string error;
  pulse_ = PulseClient::Connect("Brennvale", &error);
  if (!Succeeded(pulse_ != nullptr, "connect")) return false;
  // This process has no tap now: a sink of its own is one an earlier tap
  // could not remove when its connection to the server dropped.
  RestoreLeftovers(*pulse_, true);
  const auto default_sink = pulse_->DefaultSinkName();
  if (!Succeeded(default_sink.has_value(), "read default output")) return false;
  restore_sink_ = *default_sink;

  const std::string arguments = std::string("sink_name=") + kSinkName + " sink_properties='device.description=\"" +
                                kSinkDescription + "\" " + kRestoreProperty + "=\"" + restore_sink_ + "\" " +
                                kOwnerProperty + "=" + OwnPid() + "'";
  module_ = pulse_->LoadModule("module-null-sink", arguments);
  if (!Succeeded(module_.has_value(), "create tap")) return false;

  std::string monitor_name;
  for (const auto& sink : pulse_->Sinks()) {
    if (sink.name == kSinkName) monitor_name = sink.monitor_source;
  }
  for (const auto& source : pulse_->Sources()) {
    if (source.name == monitor_name) monitor_description_ = source.description;
  }
  if (!Succeeded(!monitor_description_.empty(), "read tap format")) return false;

  if (playback == LocalPlayback::kKeep) {
    // source_dont_move: the loopback goes with the private sink (also with
    // a killed run's), where it would otherwise move on to another source,
    // such as the microphone.
    const std::string loopback_arguments = "source=\"" + monitor_name + "\" sink=\"" + restore_sink_ +
                                           "\" source_dont_move=true latency_msec=" +
                                           std::to_string(kLoopbackLatencyMs) + " sink_input_properties=" +
                                           kLoopbackProperty + "=" + OwnPid();
    loopback_ = pulse_->LoadModule("module-loopback", loopback_arguments);
    if (!Succeeded(loopback_.has_value(), "keep local playback")) return false;
  }

  device_ = FindRecordingDevice(monitor_description_, std::chrono::seconds(2));
  const SDL_AudioSpec spec = AudioSpec();
  if (device_ != 0) stream_ = SDL_OpenAudioDeviceStream(device_, &spec, nullptr, nullptr);
  if (!Succeeded(stream_ != nullptr, "attach tap reader")) return false;
  SDL_SetAudioStreamPutCallback(stream_, OnRecorded, this);
  if (!Succeeded(SDL_ResumeAudioStreamDevice(stream_), "start tap reader")) return false;

  {
    std::lock_guard lock(callback_mutex_);
    callback_ = std::move(callback);
  }
  MoveForeignStreams();
  running_ = true;
  reader_ = std::thread([this] { ReaderLoop(); });
  {
    std::lock_guard lock(watch_mutex_);
    watching_ = true;
    broken_.clear();
  }
  watcher_ = std::thread([this] { WatchLoop(); });
  return true;
}

void MutedAudioTap::MoveForeignStreams() {
  uint32_t own_sink = PA_INVALID_INDEX;
  const auto sinks = pulse_->Sinks();
  for (const auto& sink : sinks) {
    if (sink.name == kSinkName) own_sink = sink.index;
  }
  if (own_sink == PA_INVALID_INDEX) return;
  for (const auto& input : pulse_->SinkInputs()) {
    if (input.sink == own_sink || IsOwn(input) || IsLoopback(input)) continue;
    for (const auto& sink : sinks) {
      if (sink.index == input.sink) moved_from_[input.index] = sink.name;
    }
    pulse_->MoveSinkInput(input.index, kSinkName);
  }
  next_sweep_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
}

void SDLCALL MutedAudioTap::OnRecorded(void* tap, SDL_AudioStream*, int, int) {
  auto* self = static_cast<MutedAudioTap*>(tap);
  {
    std::lock_guard lock(self->recorded_mutex_);
    self->pending_ = true;
  }
  self->recorded_.notify_one();
}

void MutedAudioTap::ReaderLoop() {
  uint8_t chunk[kChunkBytes];
  struct CleanupTls {
    ~CleanupTls() { SDL_CleanupTLS(); }
  } cleanup_tls;
  // Beside busy encoders a reader at normal priority hands the sound on
  // late; where the system does not allow more, it stays as it is.
  SDL_SetCurrentThreadPriority(SDL_THREAD_PRIORITY_HIGH);
  while (running_) {
    // Past a stall only the newest sound is handed on.
    for (int available = SDL_GetAudioStreamAvailable(stream_);
         available > static_cast<int>(kMaxBacklogBytes + kChunkBytes); available -= static_cast<int>(kChunkBytes)) {
      if (SDL_GetAudioStreamData(stream_, chunk, kChunkBytes) != static_cast<int>(kChunkBytes)) break;
    }
    if (SDL_GetAudioStreamAvailable(stream_) >= static_cast<int>(kChunkBytes) &&
        SDL_GetAudioStreamData(stream_, chunk, kChunkBytes) == static_cast<int>(kChunkBytes)) {
      std::lock_guard lock(callback_mutex_);
      if (callback_) callback_(chunk, kChunkBytes, "audio");
      continue;
    }
    // Woken as soon as SDL puts sound in; the bound covers a notice that
    // came between the look above and this wait.
    std::unique_lock lock(recorded_mutex_);
    recorded_.wait_for(lock, std::chrono::milliseconds(5), [this] { return pending_ || !running_; });
    pending_ = false;
  }
}

void MutedAudioTap::WatchLoop() {
  // The device check asks SDL, which keeps records for this thread.
  struct CleanupTls {
    ~CleanupTls() { SDL_CleanupTLS(); }
  } cleanup_tls;
  std::unique_lock lock(watch_mutex_);
  while (watching_) {
    if (watch_wake_.wait_for(lock, kWatchInterval, [this] { return !watching_; })) break;
    lock.unlock();
    std::string why = Check();
    lock.lock();
    if (!why.empty()) {
      broken_ = std::move(why);
      return;
    }
  }
}

bool MutedAudioTap::LoopbackPlays() {
  for (const auto& input : pulse_->SinkInputs()) {
    const auto it = input.properties.find(kLoopbackProperty);
    if (it != input.properties.end() && it->second == OwnPid()) return true;
  }
  return false;
}

bool MutedAudioTap::IsAlive(std::string* reason) {
  std::string why;
  if (!running_ || !module_) {
    why = "the capture is not running";
  } else {
    std::lock_guard lock(watch_mutex_);
    why = broken_;
  }
  if (why.empty()) return true;
  if (reason) *reason = std::move(why);
  return false;
}

std::string MutedAudioTap::Check() {
  if (!pulse_ || !pulse_->Connected()) return "the connection to the sound server dropped";
  bool present = false;
  for (const auto& sink : pulse_->Sinks()) {
    present = present || (sink.name == kSinkName && sink.owner_module == *module_);
  }
  if (!present || !RecordingDevicePresent(device_)) return "recording device " + monitor_description_ + " is gone";
  // Without it the captured sound would no longer be heard here.
  if (loopback_ && !LoopbackPlays()) return "the local playback of the captured sound is gone";
  // Streams that started after the tap are taken on their next sweep.
  if (std::chrono::steady_clock::now() >= next_sweep_) MoveForeignStreams();
  return {};
}

void MutedAudioTap::Stop() {
  {
    std::lock_guard lock(watch_mutex_);
    watching_ = false;
  }
  watch_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  running_ = false;
  recorded_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (stream_) SDL_DestroyAudioStream(stream_);
  stream_ = nullptr;
  device_ = 0;
  {
    std::lock_guard lock(callback_mutex_);
    callback_ = nullptr;
  }
  if (pulse_ && module_) {
    const auto sinks = pulse_->Sinks();
    for (const auto& sink : sinks) {
      if (sink.name == kSinkName && sink.owner_module == *module_) {
        MoveBack(*pulse_, sink.index, sinks, restore_sink_, moved_from_);
      }
    }
  }
  // Only once the streams are back, so that their sound is never cut off.
  if (pulse_ && loopback_) pulse_->UnloadModule(*loopback_);
  if (pulse_ && module_) pulse_->UnloadModule(*module_);
  loopback_.reset();
  module_.reset();
  pulse_.reset();
  moved_from_.clear();
  monitor_description_.clear();
}

}  // namespace brennvale
