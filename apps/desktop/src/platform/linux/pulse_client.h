#pragma once

// A small synchronous client of the PulseAudio server (the one PULSE_SERVER
// or the user's runtime directory names), for what SDL's audio layer does
// not reach: the default sink and its monitor, modules, and moving other
// applications' streams. Every call blocks until the server answered.

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brennvale {

class PulseClient {
 public:
  struct Sink {
    uint32_t index = 0;
    std::string name;
    std::string description;
    std::string monitor_source;
    uint32_t owner_module = 0;
    std::map<std::string, std::string> properties;
  };
  struct Source {
    uint32_t index = 0;
    std::string name;
    std::string description;
    uint32_t owner_module = 0;
  };
  struct SinkInput {
    uint32_t index = 0;
    uint32_t sink = 0;
    std::map<std::string, std::string> properties;
  };

  // Null with `error` set when the server cannot be reached.
  static std::unique_ptr<PulseClient> Connect(const std::string& client_name, std::string* error = nullptr);
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  std::optional<std::string> DefaultSinkName();
  std::vector<Sink> Sinks();
  std::vector<Source> Sources();
  std::vector<SinkInput> SinkInputs();
  // The module index, nullopt when the server refused it.
  std::optional<uint32_t> LoadModule(const std::string& name, const std::string& arguments);
  bool UnloadModule(uint32_t index);
  bool MoveSinkInput(uint32_t input, const std::string& sink_name);
  bool SetDefaultSink(const std::string& sink_name);
  bool Connected();

 private:
  PulseClient() = default;
  bool Wait(pa_operation* operation);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace brennvale
