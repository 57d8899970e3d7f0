#include "platform/linux/speaker_capturer_linux.h"

#include <SDL3/SDL_error.h>

#include "audio/audio_format.h"
#include "logging/app_logger.h"
#include "platform/linux/pulse_client.h"
#include "platform/linux/sdl_audio_devices.h"

namespace brennvale {
namespace {

void SDLCALL OnRecorded(void* user_data, SDL_AudioStream* stream, int, int) {
  auto* state = static_cast<SpeakerCapturerLinux::CallbackState*>(user_data);
  uint8_t buffer[4096];
  while (true) {
    const int got = SDL_GetAudioStreamData(stream, buffer, sizeof buffer);
    if (got <= 0) return;
    std::lock_guard lock(state->mutex);
    if (state->active && state->callback) state->callback(buffer, static_cast<size_t>(got), "audio");
  }
}

// The SDL name of the default sink's monitor, empty when there is none.
// Sound a killed run left muted is given back first, so the monitor hears it.
std::string DefaultMonitorName() {
  std::string error;
  auto pulse = PulseClient::Connect("Brennvale", &error);
  if (!pulse) {
    BV_LOG_ERROR("Failed to refresh system audio capture displays: {}", error);
    return {};
  }
  MutedAudioTap::RestoreLeftovers(*pulse);
  const auto sink_name = pulse->DefaultSinkName();
  if (!sink_name) return {};
  std::string monitor;
  for (const auto& sink : pulse->Sinks()) {
    if (sink.name == *sink_name) monitor = sink.monitor_source;
  }
  for (const auto& source : pulse->Sources()) {
    if (!monitor.empty() && source.name == monitor) return source.description;
  }
  return {};
}

}  // namespace

std::unique_ptr<SpeakerCapturer> SpeakerCapturerFactory::Create() { return std::make_unique<SpeakerCapturerLinux>(); }

bool SpeakerCapturerFactory::MutedCaptureAvailable(std::string* reason) {
  std::string error;
  const auto pulse = PulseClient::Connect("Brennvale", &error);
  if (pulse) return true;
  if (reason) *reason = "no PulseAudio server answers: " + error;
  return false;
}

int RestoreMutedAudioLeftovers() {
  auto pulse = PulseClient::Connect("Brennvale");
  return pulse ? MutedAudioTap::RestoreLeftovers(*pulse) : 0;
}

SpeakerCapturerLinux::~SpeakerCapturerLinux() {
  Stop();
  callback_ = nullptr;
}

int SpeakerCapturerLinux::Init(AudioCallback callback) {
  callback_ = std::move(callback);
  return 0;
}

int SpeakerCapturerLinux::Destroy() {
  const int result = Stop();
  callback_ = nullptr;
  return result;
}

int SpeakerCapturerLinux::Start() {
  if (!callback_) return -1;
  if (IsRunning()) return 0;
  if (Stop() != 0) return -1;
  if (mute_local_audio) return tap_.Start(callback_) ? 0 : -1;

  const std::string monitor = DefaultMonitorName();
  if (monitor.empty()) {
    BV_LOG_ERROR("No display available for system audio capture");
    return -1;
  }
  BV_LOG_INFO("Starting system audio capture with current display {}", monitor);
  device_ = FindRecordingDevice(monitor, std::chrono::seconds(2));
  if (device_ == 0) {
    BV_LOG_ERROR("Failed to attach system audio output: {}", "no recording device " + monitor);
    return -1;
  }
  state_ = std::make_shared<CallbackState>();
  state_->callback = callback_;
  state_->active = true;
  const SDL_AudioSpec spec = AudioSpec();
  stream_ = SDL_OpenAudioDeviceStream(device_, &spec, OnRecorded, state_.get());
  if (!stream_ || !SDL_ResumeAudioStreamDevice(stream_)) {
    BV_LOG_ERROR("Failed to start system audio capture: {}", SDL_GetError());
    Stop();
    return -1;
  }
  return 0;
}

int SpeakerCapturerLinux::Stop() {
  tap_.Stop();
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->active = false;
    state_->callback = nullptr;
  }
  if (stream_) SDL_DestroyAudioStream(stream_);
  stream_ = nullptr;
  state_.reset();
  device_ = 0;
  return 0;
}

bool SpeakerCapturerLinux::IsRunning() {
  if (mute_local_audio) return tap_.IsAlive();
  return state_ && state_->active && stream_ && RecordingDevicePresent(device_);
}

}  // namespace brennvale
