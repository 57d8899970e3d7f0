/*
 * Captures system sound by tapping other applications' audio, in one of two modes chosen by
 * mute_local_audio. Init stores the callback, without which Start fails. When muting, the tap
 * alone decides success and liveness; otherwise Start first requires a default sink, and
 * capturing_ marks that mode as active. Stop keeps the callback so that Start can follow, while
 * Destroy drops it.
 */
#include "platform/linux/speaker_capturer_linux.h"

#include <memory>
#include <utility>

#include "logging/app_logger.h"
#include "platform/linux/pulse_client.h"

namespace brennvale {
namespace {

// What the default sink is called, empty when there is none.
std::string DefaultOutputName() {
  std::string error;
  auto pulse = PulseClient::Connect("Brennvale", &error);
  if (!pulse) {
    BV_LOG_ERROR("Failed to refresh system audio capture displays: {}", error);
    return {};
  }
  const auto sink_name = pulse->DefaultSinkName();
  if (!sink_name) return {};
  for (const auto& sink : pulse->Sinks()) {
    // The readable description is preferred. The result serves as a presence check and log text;
    // the tap is not given it.
    if (sink.name == *sink_name) return sink.description.empty() ? sink.name : sink.description;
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
  // Reached when a tap was never started or has died, so remains are cleared before a new start.
  if (Stop() != 0) return -1;
  if (mute_local_audio) return tap_.Start(callback_) ? 0 : -1;

  const std::string output = DefaultOutputName();
  if (output.empty()) {
    BV_LOG_ERROR("No display available for system audio capture");
    return -1;
  }
  BV_LOG_INFO("Starting system audio capture with current display {}", output);
  // The default sink's monitor would carry this program's own playback too.
  if (!tap_.Start(callback_, MutedAudioTap::LocalPlayback::kKeep)) {
    BV_LOG_ERROR("Failed to start system audio capture: {}", "other applications' sound could not be taken apart");
    Stop();
    return -1;
  }
  capturing_ = true;
  return 0;
}

int SpeakerCapturerLinux::Stop() {
  tap_.Stop();
  capturing_ = false;
  return 0;
}

bool SpeakerCapturerLinux::IsRunning() {
  if (mute_local_audio) return tap_.IsAlive();
  if (!capturing_) return false;
  std::string reason;
  if (tap_.IsAlive(&reason)) return true;
  // Cleared before the warning, so one lost stream is logged once, however often this is polled.
  capturing_ = false;
  BV_LOG_WARN("System audio stream stopped: {}", reason);
  return false;
}

}  // namespace brennvale
