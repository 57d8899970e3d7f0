#pragma once

// Recording stand-ins for what the microphone runtime uses of the session
// runtime (MicrophoneRuntimeServices, MicrophoneSession,
// MicrophonePeerHandler), and scripted recorder and virtual microphone.

#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/microphone_runtime.h"
#include "audio/microphone_runtime_services.h"
#include "audio/virtual_microphone.h"

namespace brennvale::testing {

class RecordingPeerHandler final : public MicrophonePeerHandler {
 public:
  bool IsDataAllowed() override { return data_allowed; }
  bool WithinCallbackGate(const std::function<void()>& body) override {
    if (!gate_open) return false;
    body();
    return true;
  }
  std::string RemoteUserId(const std::string& remote_id) override { return "user-" + remote_id; }

  bool data_allowed = true;
  bool gate_open = true;
};

class RecordingSession final : public MicrophoneSession {
 public:
  struct Sent {
    std::string label;
    std::string user;
    std::string data;
    int64_t timestamp_us = 0;
  };

  explicit RecordingSession(std::string remote_id)
      : handler_(std::make_shared<RecordingPeerHandler>()), remote_id_(std::move(remote_id)) {}

  bool view_only() const override { return view_only_; }
  bool closing() const override { return closing_; }
  bool window_wanted() const override { return window_wanted_; }
  bool host_supports_microphone() const override { return supports_; }
  int32_t status() const override { return status_; }
  const std::string& remote_id() const override { return remote_id_; }
  std::shared_ptr<MicrophonePeerHandler> handler() const override { return handler_; }
  bool has_media_handle() const override { return media_; }
  SessionMicrophone& microphone() override { return mic_; }

  int32_t SendReliableDataFrameToPeer(const std::string& data, const char* label,
                                      const std::string& user) override {
    reliable.push_back({label, user, data, 0});
    return reliable_result;
  }
  int32_t SendAudioFrameToPeer(const uint8_t* data, size_t size, int64_t timestamp_us, const char* label,
                               const std::string& user) override {
    audio.push_back({label, user, std::string(reinterpret_cast<const char*>(data), size), timestamp_us});
    if (audio_failures > 0) {
      --audio_failures;
      return -1;
    }
    return 0;
  }
  int64_t GetSystemTimeMicros() override { return time_us += 10000; }

  bool view_only_ = false;
  bool closing_ = false;
  bool window_wanted_ = true;
  bool supports_ = true;
  int32_t status_ = 1;
  bool media_ = true;
  int32_t reliable_result = 0;
  int audio_failures = 0;
  int64_t time_us = 0;
  std::vector<Sent> reliable;
  std::vector<Sent> audio;
  std::shared_ptr<RecordingPeerHandler> handler_;

 private:
  std::string remote_id_;
  SessionMicrophone mic_;
};

class RecordingRuntimeServices final : public MicrophoneRuntimeServices {
 public:
  struct Sent {
    std::string peer_id;
    std::string label;
    std::string data;
  };

  std::shared_ptr<MicrophonePeerHandler> FindPeerHandler(const std::string& peer_id) override {
    std::lock_guard lock(mutex);
    auto it = handlers.find(peer_id);
    return it == handlers.end() ? nullptr : it->second;
  }
  bool IsActiveController(const std::string& peer_id) override {
    std::lock_guard lock(mutex);
    return active.count(peer_id) != 0;
  }
  int32_t SendControllerData(const std::string& peer_id, const std::string& data, const char* label) override {
    std::lock_guard lock(mutex);
    sent.push_back({peer_id, label, data});
    return 0;
  }
  // A readable stand-in for the message codec: "type:request_id:state".
  std::string SerializeRemoteAction(const MicrophoneMessage& m) override {
    return std::to_string(m.type) + ":" + std::to_string(m.request_id) + ":" + std::to_string(m.state);
  }

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<MicrophonePeerHandler>> handlers;
  std::set<std::string> active;
  std::vector<Sent> sent;
};

// Delivers the frames the test queued, at most 16 per read, as the local
// microphone does.
class ScriptedRecorder final : public MicrophoneRecorder {
 public:
  bool Start() override {
    ++starts;
    return start_ok;
  }
  bool Read(const Sink& sink) override {
    ++reads;
    if (!read_ok) return false;
    for (int i = 0; i < 16 && !frames.empty(); ++i) {
      std::vector<uint8_t> frame = std::move(frames.front());
      frames.pop_front();
      sink(frame.data(), frame.size());
    }
    return true;
  }
  void Stop() override { ++stops; }
  std::string ErrorText() const override { return error; }

  bool start_ok = true;
  bool read_ok = true;
  std::string error = "recording failed";
  std::deque<std::vector<uint8_t>> frames;
  int starts = 0, reads = 0, stops = 0;
};

class ScriptedVirtualMicrophone final : public VirtualMicrophone {
 public:
  bool Open() override {
    ++opens;
    is_open = open_ok;
    return open_ok;
  }
  bool Push(const uint8_t* data, size_t bytes) override {
    if (!is_open || !push_ok) return false;
    pushed.emplace_back(data, data + bytes);
    return true;
  }
  void Close() override {
    ++closes;
    is_open = false;
  }
  bool HandleDeviceRemoved(SDL_AudioDeviceID device) override {
    if (!is_open || device != device_id) return false;
    is_open = false;
    return true;
  }

  bool open_ok = true;
  bool push_ok = true;
  bool is_open = false;
  SDL_AudioDeviceID device_id = 7;
  int opens = 0, closes = 0;
  std::vector<std::vector<uint8_t>> pushed;
};

}  // namespace brennvale::testing
