// One peer in its own process, driven only through the C function
// interface, for end-to-end tests that run several of them inside network
// namespaces. It logs in, hosts or joins a transmission, sends a synthetic
// moving NV12 picture (640x360 unless --size says otherwise) with its frame
// number stamped in the pixels, and prints one line per event on stdout:
//   signal <status>
//   status <status> <id>
//   traffic srtp_ready=<0|1> encoders=<names> decoders=<names>
//   frame <number> <width>x<height> pixels=<ok|bad>
//   sent <count>
//   tone <hz>                       (once, from the first second of audio)
//   message <index> <size> <ok|bad> (each reliable message received)
//   data <label> <size> <text>      (each message under another label; text
//                                    only when printable and at most 300 bytes)
//   messages-sent <count>
//   stopped destroy_ms=<ms> late=<callbacks after SorvaneDestroyPeer returned>
//   late-callback                   (each callback after that line's count, up to the process's end)
// To the --send-to user ("-": the one that connected; video unless --video off): with --tone HZ a 48 kHz
// mono sine of HZ on "mic", 10 ms every 10 ms; with --messages N, N
// reliable messages on "control", message i of 1 + i x 99999 / (N - 1) bytes whose byte j
// is (i x 31 + j) mod 256.
// It runs until stdin closes or --seconds pass.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/synthetic_picture.h"
#include "rtc/sorvane.h"
#include "testing/line_print.h"

namespace {

constexpr auto Print = brennvale::testing::PrintLine;

struct Options {
  std::string url;
  std::string user_id;
  std::string join;     // transmission id "@" password; empty: wait to be joined
  std::string send_to;  // remote user to send video to; empty: send nothing
  std::string log_folder = "logs";
  uint32_t codec = 0;   // 0 H.264, 1 AV1
  uint32_t width = sorvane::testing::kPictureWidth;
  uint32_t height = sorvane::testing::kPictureHeight;
  int seconds = 30;
  int tone_hz = 0;   // 0: no audio (sent to --send-to)
  bool no_video = false;
  int messages = 0;  // reliable messages to send
  uint8_t turn_mode = 0;
};

struct State {
  std::atomic<bool> logged_in{false};
  std::atomic<bool> connected{false};
  std::mutex peer_mutex;
  std::string connected_peer;  // the id the connected status came with
  int messages = 0;  // for the sizes of received messages
  std::mutex audio_mutex;
  std::vector<int16_t> audio;  // the first second received
  int audio_frames_skipped = 0;
  bool tone_printed = false;
  std::atomic<int> messages_received{0};
  // Set once SorvaneDestroyPeer has returned; any callback after it is late.
  std::atomic<bool> destroyed{false};
  std::atomic<int> late{0};
};

// True (and counted) for a callback that comes after the teardown.
bool Late(void* user_data) {
  auto* state = static_cast<State*>(user_data);
  if (!state->destroyed.load()) return false;
  ++state->late;
  Print("late-callback");
  return true;
}

constexpr int kAudioRate = 48000;

size_t MessageSize(int index, int count) {
  return count <= 1 ? 1 : 1 + static_cast<size_t>(index) * 99999 / static_cast<size_t>(count - 1);
}

uint8_t MessageByte(int index, size_t offset) { return static_cast<uint8_t>(index * 31 + offset); }

// Frequency of a tone from the median period between its rising zero
// crossings (placed between samples), so a concealed or lost frame here and
// there does not move it.
int ToneFrequency(const std::vector<int16_t>& samples) {
  std::vector<double> crossings;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      crossings.push_back(static_cast<double>(i - 1) + samples[i - 1] / static_cast<double>(samples[i - 1] - samples[i]));
    }
  }
  if (crossings.size() < 3) return 0;
  std::vector<double> periods;
  for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return static_cast<int>(std::lround(kAudioRate / periods[periods.size() / 2]));
}

void OnAudio(const char* data, size_t size, const char*, size_t, const char*, size_t, void* user_data) {
  if (Late(user_data)) return;
  auto* state = static_cast<State*>(user_data);
  const auto* pcm = reinterpret_cast<const int16_t*>(data);
  std::lock_guard lock(state->audio_mutex);
  if (state->tone_printed) return;
  // The decoder's first frames ramp up; they are left out.
  if (state->audio_frames_skipped < 20) {
    ++state->audio_frames_skipped;
    return;
  }
  state->audio.insert(state->audio.end(), pcm, pcm + size / sizeof(int16_t));
  if (state->audio.size() < static_cast<size_t>(kAudioRate)) return;
  state->audio.resize(kAudioRate);
  state->tone_printed = true;
  Print("tone %d", ToneFrequency(state->audio));
}

void OnData(const char* data, size_t size, const char*, size_t, const char* label, size_t label_size,
            void* user_data) {
  if (Late(user_data)) return;
  auto* state = static_cast<State*>(user_data);
  if (std::string(label, label_size) != "control") {
    const bool printable = size <= 300 && std::all_of(data, data + size, [](char c) { return c >= 0x20 && c < 0x7f; });
    Print("data %.*s %zu %.*s", static_cast<int>(label_size), label, size, printable ? static_cast<int>(size) : 0,
          data);
    return;
  }
  const int index = state->messages_received.fetch_add(1);
  bool ok = size == MessageSize(index, state->messages);
  for (size_t j = 0; ok && j < size; ++j) ok = static_cast<uint8_t>(data[j]) == MessageByte(index, j);
  Print("message %d %zu %s", index, size, ok ? "ok" : "bad");
}

void OnSignalStatus(int32_t status, const char*, size_t, void* user_data) {
  if (Late(user_data)) return;
  if (status == 1) static_cast<State*>(user_data)->logged_in = true;
  Print("signal %d", status);
}

void OnSignalMessage(const char*, size_t, void* user_data) { Late(user_data); }

void OnConnectionStatus(SorvaneConnectionStatus status, const char* id, size_t size, void* user_data) {
  if (Late(user_data)) return;
  auto* state = static_cast<State*>(user_data);
  if (status == SORVANE_CONNECTION_CONNECTED) {
    std::lock_guard lock(state->peer_mutex);
    state->connected_peer.assign(id ? id : "", id ? size : 0);
    state->connected = true;
  }
  if (status == SORVANE_CONNECTION_CLOSED || status == SORVANE_CONNECTION_FAILED ||
      status == SORVANE_CONNECTION_DISCONNECTED) {
    state->connected = false;
  }
  Print("status %d %.*s", static_cast<int>(status), static_cast<int>(size), id ? id : "");
}

void OnNetStatus(const char*, size_t, SorvaneTraversalMode, const SorvaneNetTrafficStats* stats, const char*,
                 size_t, void* user_data) {
  if (Late(user_data) || !stats) return;
  Print("traffic srtp_ready=%d encoders=%.*s decoders=%.*s", stats->srtp_ready ? 1 : 0,
        static_cast<int>(strnlen(stats->video_encoder_names, sizeof stats->video_encoder_names)),
        stats->video_encoder_names,
        static_cast<int>(strnlen(stats->video_decoder_names, sizeof stats->video_decoder_names)),
        stats->video_decoder_names);
}

void OnVideoFrame(const SorvaneDecodedVideoFrame* frame, const char*, size_t, const char*, size_t, void* user_data) {
  if (Late(user_data)) return;
  if (!frame || !frame->data || frame->width <= 0 || frame->height <= 0) {
    Print("frame -1 0x0 pixels=bad");
    return;
  }
  const sorvane::testing::PictureCheck check =
      sorvane::testing::CheckSyntheticPicture(frame->data, frame->size, static_cast<uint32_t>(frame->width),
                                              static_cast<uint32_t>(frame->height));
  Print("frame %d %ux%u pixels=%s", check.frame_number, static_cast<uint32_t>(frame->width),
        static_cast<uint32_t>(frame->height), check.ok ? "ok" : "bad");
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--url") {
      options->url = value;
    } else if (key == "--user-id") {
      options->user_id = value;
    } else if (key == "--join") {
      options->join = value;
    } else if (key == "--send-to") {
      options->send_to = value;
    } else if (key == "--log-folder") {
      options->log_folder = value;
    } else if (key == "--codec") {
      if (value == "h264") {
        options->codec = 0;
      } else if (value == "av1") {
        options->codec = 1;
      } else {
        return false;
      }
    } else if (key == "--size") {
      unsigned width = 0;
      unsigned height = 0;
      if (std::sscanf(value.c_str(), "%ux%u", &width, &height) != 2 || width < 320 || height < 240 ||
          width > 3840 || height > 2160 || width % 16 != 0 || height % 2 != 0) {
        return false;
      }
      options->width = width;
      options->height = height;
    } else if (key == "--seconds") {
      options->seconds = std::atoi(value.c_str());
    } else if (key == "--video") {
      if (value != "on" && value != "off") return false;
      options->no_video = value == "off";
    } else if (key == "--tone") {
      options->tone_hz = std::atoi(value.c_str());
      if (options->tone_hz < 50 || options->tone_hz > 4000) return false;
    } else if (key == "--turn-mode") {
      const int mode = std::atoi(value.c_str());
      if (mode < 0 || mode > 4) return false;
      options->turn_mode = static_cast<uint8_t>(mode);
    } else if (key == "--messages") {
      options->messages = std::atoi(value.c_str());
      if (options->messages < 1 || options->messages > 1000) return false;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !options->url.empty() && !options->user_id.empty() && options->seconds > 0;
}

// True once stdin reached its end: the test closed its side to stop us.
bool StdinClosed() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, 0) <= 0) return false;
  char byte = 0;
  return read(STDIN_FILENO, &byte, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --url wss://host:port --user-id ID [--join TID@PASSWORD] [--send-to USER] "
                 "[--codec h264|av1] [--size WxH] [--video on|off] [--tone HZ] [--messages N] [--turn-mode 0-4] [--log-folder DIR] [--seconds N]\n",
                 argv[0]);
    return 2;
  }
  State state;
  state.messages = options.messages;
  SorvaneParams params{};
  std::snprintf(params.signal_server_host, sizeof params.signal_server_host, "%s", options.url.c_str());
  params.signal_server_port = -1;
  params.enable_srtp = true;
  params.turn_mode = options.turn_mode;
  params.video_content_type = 1;
  params.video_quality = SORVANE_VIDEO_QUALITY_HIGH;
  params.video_frame_rate = 30;
  params.video_degradation_preference = SORVANE_DEGRADATION_MAINTAIN_RESOLUTION;
  params.on_signal_status = OnSignalStatus;
  params.on_signal_message = OnSignalMessage;
  params.on_connection_status = OnConnectionStatus;
  params.on_net_status_report = OnNetStatus;
  params.on_receive_video_frame = OnVideoFrame;
  params.on_receive_audio_buffer = OnAudio;
  params.on_receive_data_buffer = OnData;
  params.user_id = options.user_id.c_str();
  params.user_data = &state;

  SorvanePeer* peer =
      SorvaneCreatePeerWithSignalingProxy(&params, options.log_folder.c_str(), options.codec, "");
  if (!peer) {
    Print("error create");
    return 1;
  }
  if (!options.send_to.empty() && !options.no_video && SorvaneAddVideoStream(peer, "screen") != 0) {
    Print("error add-video");
  }
  if (options.tone_hz > 0 && SorvaneAddAudioStream(peer, "mic") != 0) Print("error add-audio");
  if (SorvaneAddDataStream(peer, "control", 1) != 0) Print("error add-data");
  if (SorvaneInit(peer) != 0) {
    Print("error init");
    SorvaneDestroyPeer(&peer);
    return 1;
  }
  Print("started");

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(options.seconds);
  bool joined = options.join.empty();
  std::vector<uint8_t> picture(sorvane::testing::SyntheticPictureSize(options.width, options.height));
  const bool video = !options.send_to.empty() && !options.no_video;
  int sent = 0;
  int frame_number = 0;
  // Ticks of 10 ms: audio every tick, video every third or fourth (30 fps).
  const auto tick = std::chrono::milliseconds(10);
  auto next_tick = start;
  auto next_frame = start;
  std::vector<int16_t> tone(kAudioRate / 100);
  int64_t tone_sample = 0;
  int messages_sent = 0;
  std::string send_to = options.send_to == "-" ? std::string() : options.send_to;
  while (std::chrono::steady_clock::now() < deadline && !StdinClosed()) {
    // Joining waits for the login, which the signal status reports.
    if (!joined && state.logged_in) {
      joined = true;
      const int32_t result = SorvaneJoinConnection(peer, options.join.c_str());
      Print("join %d", result);
    }
    const auto now = std::chrono::steady_clock::now();
    if (options.send_to == "-" && state.connected) {
      std::lock_guard lock(state.peer_mutex);
      send_to = state.connected_peer;
    }
    if (video && state.connected && now >= next_frame) {
      next_frame += std::chrono::microseconds(1000000 / 30);
      sorvane::testing::DrawSyntheticPicture(frame_number, options.width, options.height, picture.data());
      SorvaneVideoFrame frame{};
      frame.data = picture.data();
      frame.size = picture.size();
      frame.width = options.width;
      frame.height = options.height;
      frame.timestamp_us = SorvaneGetSystemTimeMicros(peer);
      const int32_t result = SorvaneSendVideoFrameToPeer(peer, &frame, "screen", send_to.c_str(),
                                                         send_to.size());
      if (result == 0) {
        ++sent;
        if (sent % 30 == 0) Print("sent %d", sent);
      } else if (frame_number % 30 == 0) {
        Print("send-error %d", result);
      }
      ++frame_number;
    }
    if (!state.connected) next_frame = now;
    if (options.tone_hz > 0 && state.connected && !send_to.empty()) {
      for (int16_t& sample : tone) {
        sample = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * options.tone_hz * tone_sample++ / kAudioRate));
      }
      SorvaneAudioFrame audio{};
      audio.data = reinterpret_cast<const char*>(tone.data());
      audio.size = tone.size() * sizeof(int16_t);
      audio.timestamp_us = SorvaneGetSystemTimeMicros(peer);
      SorvaneSendAudioFrameToPeer(peer, &audio, "mic", send_to.c_str(), send_to.size());
    }
    // A message the stream does not take now goes out again on the next tick.
    while (state.connected && !send_to.empty() && messages_sent < options.messages) {
      const size_t size = MessageSize(messages_sent, options.messages);
      std::vector<char> message(size);
      for (size_t j = 0; j < size; ++j) message[j] = static_cast<char>(MessageByte(messages_sent, j));
      if (SorvaneSendReliableDataFrameToPeer(peer, message.data(), size, "control", send_to.c_str(),
                                             send_to.size()) < 0) {
        break;
      }
      if (++messages_sent == options.messages) Print("messages-sent %d", messages_sent);
    }
    next_tick += tick;
    std::this_thread::sleep_until(next_tick);
  }
  Print("stopping sent=%d", sent);
  const auto destroy_start = std::chrono::steady_clock::now();
  SorvaneDestroyPeer(&peer);
  const auto destroy_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - destroy_start).count();
  state.destroyed = true;
  // Nothing of ours sends any more; a callback that outlived the teardown
  // prints its own line until the process ends, which the test reads to.
  Print("stopped destroy_ms=%lld late=%d", static_cast<long long>(destroy_ms), state.late.load());
  return 0;
}
