/*
 * Builds an isolated two-address network and drives one media peer over it. EnterPrivateNetwork
 * has to run before the threads and child processes that should share the network, since they
 * inherit it from the thread that starts them. A Side is then given its ids and handlers, Create
 * registers the static callbacks with the Side itself as user data, and Wait blocks until a
 * callback has raised the flag asked for. SendAudio needs the peer that Create made.
 */
#pragma once

// A peer of the media library's C interface for sound tests, logging in to
// our signalling server, and the private network such peers meet in: the
// calling process moves into a network namespace of its own with a veth pair
// whose two ends carry 10.77.0.1 and 10.77.0.2 (the ICE agent leaves
// loopback out).

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "audio/microphone_runtime_services.h"
#include "platform/linux/testing/sound_checks.h"
#include "rtc/sorvane.h"
#include "testing/desktop_services.h"

namespace brennvale::testing {

// Needs root; false with `error` when the namespace or link cannot be made.
inline bool EnterPrivateNetwork(std::string* error) {
  // Moves the calling thread alone; threads already running stay in the old namespace. The error
  // pointer is written without a check, so it must not be null.
  if (unshare(CLONE_NEWNET) != 0) {
    *error = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  // The order matters: the pair must exist before its ends get addresses, and a new namespace
  // starts with even its loopback down. Each entry needs at least four words, because the failure
  // text reads words 1 to 3, as in "failed: link set lo".
  const std::vector<std::vector<std::string>> commands = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
      {"ip", "addr", "add", "10.77.0.1/24", "dev", "lan0"},
      {"ip", "addr", "add", "10.77.0.2/24", "dev", "lan1"},
      {"ip", "link", "set", "lan0", "up"},
      {"ip", "link", "set", "lan1", "up"},
  };
  for (const auto& command : commands) {
    if (RunCommand(command) != 0) {
      *error = "failed: " + command[1] + " " + command[2] + " " + command[3];
      return false;
    }
  }
  // A veth end reports LOWER_UP only once its peer is up as well, so both are polled, for up to
  // WaitUntil's default of ten seconds.
  const bool carrier = WaitUntil([] {
    std::string a, b;
    RunCommand({"ip", "link", "show", "lan0"}, &a);
    RunCommand({"ip", "link", "show", "lan1"}, &b);
    return a.find("LOWER_UP") != std::string::npos && b.find("LOWER_UP") != std::string::npos;
  });
  if (!carrier) *error = "the veth link has no carrier";
  return carrier;
}

// One peer: logs in to our signalling server and records what arrives.
struct Side {
  std::string user_id;    // the login name
  std::string remote_id;  // whom it sends to
  SorvanePeer* peer = nullptr;
  SorvaneParams params{};
  std::mutex mutex;
  std::condition_variable cv;
  bool logged_in = false;
  bool connected = false;
  // Set both handlers before Create: the callbacks read them without the mutex. They run on the
  // thread that delivers the data, so a handler must guard whatever it shares with the test.
  std::function<void(const std::string& label, const uint8_t* data, size_t size)> on_audio;
  std::function<void(const std::string& label, const std::string& text)> on_data;

  static void OnSignal(int32_t status, const char*, size_t, void* user_data) {
    auto* self = static_cast<Side*>(user_data);
    std::lock_guard lock(self->mutex);
    // The flag is only ever raised here; a later status does not lower it, so Wait also succeeds
    // for a login that has already happened.
    if (status == 1) self->logged_in = true;
    self->cv.notify_all();
  }
  static void OnSignalMessage(const char*, size_t, void*) {}
  static void OnStatus(SorvaneConnectionStatus status, const char*, size_t, void* user_data) {
    auto* self = static_cast<Side*>(user_data);
    std::lock_guard lock(self->mutex);
    if (status == SORVANE_CONNECTION_CONNECTED) self->connected = true;
    self->cv.notify_all();
  }
  static void OnAudio(const char* data, size_t size, const char*, size_t, const char* label, size_t label_size,
                      void* user_data) {
    auto* self = static_cast<Side*>(user_data);
    // The label is built from its given length, so it need not end in a null byte.
    if (self->on_audio) self->on_audio(std::string(label, label_size), reinterpret_cast<const uint8_t*>(data), size);
  }
  static void OnData(const char* data, size_t size, const char*, size_t, const char* label, size_t label_size,
                     void* user_data) {
    auto* self = static_cast<Side*>(user_data);
    if (self->on_data) self->on_data(std::string(label, label_size), std::string(data, size));
  }

  bool Create(const std::string& server_url) {
    std::snprintf(params.signal_server_host, sizeof params.signal_server_host, "%s", server_url.c_str());
    params.signal_server_port = -1;
    params.enable_srtp = true;
    params.video_content_type = 1;
    params.video_quality = 2;
    params.video_frame_rate = 60;
    params.video_degradation_preference = 1;
    params.on_signal_status = OnSignal;
    params.on_signal_message = OnSignalMessage;
    params.on_connection_status = OnStatus;
    params.on_receive_audio_buffer = OnAudio;
    params.on_receive_data_buffer = OnData;
    // Points into user_id's own buffer, so the name must be set before Create and left alone
    // afterwards.
    params.user_id = user_id.c_str();
    params.user_data = this;
    peer = SorvaneCreatePeerWithSignalingProxy(&params, nullptr, 0, "");
    if (!peer) return false;
    // The streams are added between creating the peer and SorvaneInit. SendAudio's label should be
    // one of the two audio names here.
    SorvaneAddAudioStream(peer, "speaker");
    SorvaneAddAudioStream(peer, kMicrophoneLabel);
    SorvaneAddDataStream(peer, kControlDataLabel, 1);
    return SorvaneInit(peer) == 0;
  }
  // Takes a pointer to member, as in Wait(&Side::connected). The predicate is tested before
  // sleeping and after each wake-up, so an earlier or spurious notification does no harm; false
  // means twenty seconds passed without the flag.
  bool Wait(bool Side::*flag) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return this->*flag; });
  }
  int32_t SendAudio(const void* data, size_t size, const char* label) {
    SorvaneAudioFrame frame{static_cast<const char*>(data), size, SorvaneGetSystemTimeMicros(peer)};
    return SorvaneSendAudioFrameToPeer(peer, &frame, label, remote_id.c_str(), remote_id.size());
  }
};

}  // namespace brennvale::testing
