#pragma once

// System-sound capture on PulseAudio without this program's own sound:
// every other application's playback stream is moved onto a private null
// sink, whose monitor is recorded. Muted, their sound stops reaching the
// speakers while it is captured; kept, a loopback plays the private sink on
// the speakers as well. Stop moves the streams back and removes the sink
// and loopback; a sink that a killed process left behind is found by its
// properties and undone the same way. The server's round trips of the
// health check and of taking new streams run on a watcher thread of their
// own, so that neither the reader nor the caller of IsAlive waits on them.

#include <SDL3/SDL_audio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/speaker_capturer.h"
#include "platform/linux/pulse_client.h"

namespace brennvale {

class MutedAudioTap {
 public:
  static constexpr char kSinkName[] = "brennvale_remote_audio";
  static constexpr char kSinkDescription[] = "Brennvale remote audio";
  static constexpr char kRestoreProperty[] = "brennvale.restore_sink";
  static constexpr char kOwnerProperty[] = "brennvale.owner_pid";
  // On the loopback's stream: the pid of the process that loaded it.
  static constexpr char kLoopbackProperty[] = "brennvale.loopback_owner_pid";
  // How long the loopback holds the sound back on its way to the speakers.
  static constexpr int kLoopbackLatencyMs = 40;
  static constexpr size_t kChunkBytes = 960;
  // The most the reader hands on at once: what a stall left beyond it
  // would only be heard late.
  static constexpr size_t kMaxBacklogBytes = 7680;  // 80 ms
  // How often the watcher checks the capture and takes new streams.
  static constexpr std::chrono::milliseconds kWatchInterval{100};

  MutedAudioTap() = default;
  ~MutedAudioTap();
  MutedAudioTap(const MutedAudioTap&) = delete;
  MutedAudioTap& operator=(const MutedAudioTap&) = delete;

  // Whether the captured streams still reach the speakers.
  enum class LocalPlayback { kMute, kKeep };

  bool Start(AudioCallback callback, LocalPlayback playback = LocalPlayback::kMute);
  // Gives the sound back; safe at any time, also after a failed Start.
  void Stop();
  // False with `reason` set when the capture broke (or never ran), as the
  // watcher last found it.
  bool IsAlive(std::string* reason = nullptr);

  // Moves the streams on private sinks of dead owners back and unloads
  // those sinks, and with them their loopbacks; the number of sinks undone.
  // `own_too`: this process's own as well, for a process that holds no tap.
  static int RestoreLeftovers(PulseClient& pulse, bool own_too = false);

 private:
  bool Succeeded(bool ok, const char* operation);
  void MoveForeignStreams();
  bool LoopbackPlays();
  // Empty while the capture is whole, else why it is not.
  std::string Check();
  void ReaderLoop();
  void WatchLoop();
  static void SDLCALL OnRecorded(void* tap, SDL_AudioStream* stream, int additional, int total);

  std::unique_ptr<PulseClient> pulse_;
  std::optional<uint32_t> module_;
  std::optional<uint32_t> loopback_;
  std::string restore_sink_;
  // The recorded monitor, as SDL names it.
  std::string monitor_description_;
  // Each moved stream's own output, by stream index: it goes back there.
  std::map<uint32_t, std::string> moved_from_;
  SDL_AudioStream* stream_ = nullptr;
  SDL_AudioDeviceID device_ = 0;
  std::atomic<bool> running_{false};
  std::thread reader_;
  std::mutex callback_mutex_;
  AudioCallback callback_;
  // SDL's recording thread tells the reader that sound came.
  std::mutex recorded_mutex_;
  std::condition_variable recorded_;
  bool pending_ = false;
  std::thread watcher_;
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watching_ = false;
  std::string broken_;
  std::chrono::steady_clock::time_point next_sweep_{};
};

}  // namespace brennvale
