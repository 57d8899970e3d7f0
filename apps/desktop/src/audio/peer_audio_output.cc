#include "audio/peer_audio_output.h"

#include <SDL3/SDL_error.h>

#include <algorithm>
#include <cstdint>

#include "audio/audio_format.h"
#include "logging/app_logger.h"

namespace brennvale {
namespace {

using std::chrono::milliseconds;

// SDL's audio thread: starts a primed stream once its prebuffer is 40 ms
// old, and goes back to priming on an underrun.
void SDLCALL OnStreamRequest(void* user_data, SDL_AudioStream* stream, int additional_amount, int) {
  auto* peer = static_cast<PeerAudioOutput::PeerStream*>(user_data);
  if (peer->priming) {
    if (peer->prebuffer_bytes > 0 &&
        (*peer->clock)() - peer->prebuffer_start >= milliseconds(PeerAudioOutput::kPrebufferBytes / 96)) {
      SDL_PutAudioStreamData(stream, peer->prebuffer, static_cast<int>(peer->prebuffer_bytes));
      peer->prebuffer_bytes = 0;
      peer->priming = false;
      peer->pulled = true;
      peer->playing_since = (*peer->clock)();
      SDL_FlushAudioStream(stream);
    }
    return;
  }
  peer->pulled = true;
  if (additional_amount > 2) {
    SDL_FlushAudioStream(stream);
    peer->priming = true;
    ++peer->underruns;
  }
}

// Takes the oldest `bytes` (as queued, in our format) out of a stream, with
// its request callback detached so that the read is not taken for the
// device asking. A bound stream reads out in the device's format and rate.
bool DropOldest(PeerAudioOutput::PeerStream& peer, size_t bytes) {
  SDL_AudioSpec in{}, out{};
  if (!SDL_GetAudioStreamFormat(peer.stream, &in, &out)) return false;
  const int in_frame = SDL_AUDIO_FRAMESIZE(in), out_frame = SDL_AUDIO_FRAMESIZE(out);
  if (in_frame <= 0 || out_frame <= 0 || in.freq <= 0 || out.freq <= 0) return false;
  const int target = std::max(0, SDL_GetAudioStreamQueued(peer.stream) - static_cast<int>(bytes));
  if (!SDL_SetAudioStreamGetCallback(peer.stream, nullptr, nullptr)) return false;
  uint8_t scratch[4096];
  // A read may end early where the stream was flushed after an underrun,
  // and a resampler holds a few frames back.
  for (int reads = 0; reads < 256; ++reads) {
    const int queued = SDL_GetAudioStreamQueued(peer.stream);
    if (queued <= target) break;
    const int64_t frames = std::max<int64_t>(1, int64_t(queued - target) / in_frame * out.freq / in.freq);
    const int want = static_cast<int>(std::min<int64_t>(frames * out_frame, sizeof(scratch) / out_frame * out_frame));
    if (SDL_GetAudioStreamData(peer.stream, scratch, want) <= 0) break;
  }
  const int left = SDL_GetAudioStreamQueued(peer.stream);
  const bool ok = left >= 0 && left <= target + static_cast<int>(PeerAudioOutput::kStartSlackBytes / 2);
  return SDL_SetAudioStreamGetCallback(peer.stream, OnStreamRequest, &peer) && ok;
}

}  // namespace

PeerAudioOutput::PeerStream::~PeerStream() {
  if (stream) SDL_DestroyAudioStream(stream);
}

PeerAudioOutput::PeerAudioOutput(Clock clock) : clock_(std::move(clock)) {}

PeerAudioOutput::~PeerAudioOutput() { CloseAudioOutput(); }

int PeerAudioOutput::InitializeAudioOutput() {
  std::lock_guard lock(mutex_);
  return InitializeLocked();
}

int PeerAudioOutput::InitializeLocked() {
  if (device_ != 0) return 0;
  const TimePoint now = clock_();
  if (now < next_open_) return -1;
  next_open_ = now + std::chrono::seconds(1);
  const SDL_AudioSpec spec = AudioSpec();
  device_ = SDL_OpenAudioDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec);
  if (device_ == 0) {
    BV_LOG_ERROR("Failed to open output stream: {}", SDL_GetError());
    return -1;
  }
  if (SDL_ResumeAudioDevice(device_)) {
    next_open_ = TimePoint{};
    return 0;
  }
  BV_LOG_ERROR("Failed to resume output device: {}", SDL_GetError());
  streams_.clear();
  SDL_CloseAudioDevice(device_);
  device_ = 0;
  return -1;
}

void PeerAudioOutput::PushAudio(const std::string& peer_id, const uint8_t* data, size_t bytes) {
  if (data == nullptr || bytes == 0 || bytes % 2 != 0) return;
  std::lock_guard lock(mutex_);
  if (InitializeLocked() != 0) return;
  auto it = streams_.find(peer_id);
  if (it == streams_.end()) {
    auto peer = std::make_unique<PeerStream>(&clock_);
    if (!CreateStream(*peer) || !SDL_BindAudioStream(device_, peer->stream)) {
      BV_LOG_ERROR("Failed to open peer audio stream: {}", SDL_GetError());
      RemoveLocked(peer_id);
      return;
    }
    it = streams_.emplace(peer_id, std::move(peer)).first;
  }
  if (!QueueBlock(*it->second, data, bytes)) {
    BV_LOG_ERROR("Failed to queue peer audio: {}", SDL_GetError());
    RemoveLocked(peer_id);
  }
}

bool PeerAudioOutput::CreateStream(PeerStream& peer) {
  const SDL_AudioSpec spec = AudioSpec();
  peer.stream = SDL_CreateAudioStream(&spec, &spec);
  if (peer.stream == nullptr) return false;
  return SDL_SetAudioStreamGetCallback(peer.stream, OnStreamRequest, &peer);
}

bool PeerAudioOutput::QueueBlock(PeerStream& peer, const uint8_t* data, size_t bytes) {
  SDL_AudioStream* stream = peer.stream;
  if (!SDL_LockAudioStream(stream)) return false;
  struct Unlock {
    SDL_AudioStream* stream;
    ~Unlock() { SDL_UnlockAudioStream(stream); }
  } unlock{stream};

  const int queued = SDL_GetAudioStreamQueued(stream);
  if (queued < 0) return false;
  // Only the newest 300 ms of an oversized block can be heard in time.
  size_t n = std::min(bytes, kMaxQueuedBytes);
  data += bytes - n;

  // Logged here, at most once a second, rather than on SDL's audio thread.
  const TimePoint now = (*peer.clock)();
  if (peer.underruns != peer.underruns_logged && now - peer.underruns_logged_at >= std::chrono::seconds(1)) {
    BV_LOG_WARN("Peer audio ran dry ({} times); playing again after {} ms", peer.underruns, kPrebufferBytes / 96);
    peer.underruns_logged = peer.underruns;
    peer.underruns_logged_at = now;
  }
  float ratio = SDL_GetAudioStreamFrequencyRatio(stream);
  const size_t waiting = static_cast<size_t>(queued) + peer.prebuffer_bytes;
  // Until the device has asked for the prebuffer and played it, sound that
  // queues up behind it (an output still starting, or what a stall of the
  // sender delivers at once) would stay in the delay for the rest of the
  // session, the catch-up draining only above 100 ms: the oldest of it is
  // dropped, and the newest prebuffer's worth plays on without a silence.
  const bool settling =
      !peer.priming && (!peer.pulled || now - peer.playing_since < milliseconds(kPrebufferBytes / 96));
  const bool backlog = settling && waiting + n > kPrebufferBytes + kStartSlackBytes;
  bool start_again = waiting + n > kMaxQueuedBytes;
  if (start_again) {
    BV_LOG_WARN("Peer audio over 300 ms behind: {} ms queued are dropped", waiting / 96);
  } else if (backlog) {
    const size_t drop = waiting + n - kPrebufferBytes;
    BV_LOG_INFO("Peer audio came in a burst: {} ms queued are dropped", drop / 96);
    if (ratio != 1.0f && !SDL_SetAudioStreamFrequencyRatio(stream, 1.0f)) return false;
    ratio = 1.0f;
    const size_t from_queue = std::min(drop, static_cast<size_t>(queued));
    if (DropOldest(peer, from_queue)) {
      data += drop - from_queue;
      n -= drop - from_queue;
      // Settling again: the rest of a burst is dropped too.
      peer.pulled = false;
      peer.playing_since = now;
    } else {
      BV_LOG_WARN("Peer audio could not drop its oldest sound ({}); the queue starts again", SDL_GetError());
      start_again = true;
    }
  }
  if (start_again) {
    if (!SDL_ClearAudioStream(stream)) return false;
    peer.prebuffer_bytes = 0;
    peer.priming = true;
    ratio = 1.0f;
  } else if (backlog || peer.priming || queued <= kSteadyQueuedBytes) {
    ratio = 1.0f;
  } else if (queued >= kBehindQueuedBytes) {
    ratio = kCatchUpRatio;
  }
  if (ratio != SDL_GetAudioStreamFrequencyRatio(stream) && !SDL_SetAudioStreamFrequencyRatio(stream, ratio)) {
    return false;
  }

  if (peer.priming) {
    if (peer.prebuffer_bytes + n < kPrebufferBytes) {
      if (peer.prebuffer_bytes == 0) peer.prebuffer_start = (*peer.clock)();
      std::copy(data, data + n, peer.prebuffer + peer.prebuffer_bytes);
      peer.prebuffer_bytes += n;
      return true;
    }
    if (peer.prebuffer_bytes > 0 &&
        !SDL_PutAudioStreamData(stream, peer.prebuffer, static_cast<int>(peer.prebuffer_bytes))) {
      return false;
    }
    peer.prebuffer_bytes = 0;
    peer.priming = false;
    peer.pulled = false;
    peer.playing_since = now;
  }
  return SDL_PutAudioStreamData(stream, data, static_cast<int>(n));
}

void PeerAudioOutput::RemoveAudioStream(const std::string& peer_id) {
  std::lock_guard lock(mutex_);
  RemoveLocked(peer_id);
}

void PeerAudioOutput::RemoveLocked(const std::string& peer_id) {
  streams_.erase(peer_id);
  if (streams_.empty() && device_ != 0) {
    SDL_CloseAudioDevice(device_);
    device_ = 0;
  }
}

void PeerAudioOutput::CloseAudioOutput() {
  std::lock_guard lock(mutex_);
  streams_.clear();
  if (device_ != 0) {
    SDL_CloseAudioDevice(device_);
    device_ = 0;
  }
}

SDL_AudioDeviceID PeerAudioOutput::OutputDevice() const {
  std::lock_guard lock(mutex_);
  return device_;
}

bool PeerAudioOutput::HasStream(const std::string& peer_id) const {
  std::lock_guard lock(mutex_);
  return streams_.count(peer_id) != 0;
}

}  // namespace brennvale
