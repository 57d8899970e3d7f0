#pragma once

// Splits a signalling server address ("wss://host:port/path", "https://...",
// or a bare "host[:port][/path]") into the parts the signalling client joins
// back into its URL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane {

struct SignalServerUrl {
  std::string host;  // an IPv6 literal keeps its brackets
  std::string path;  // empty or starting with "/"
  int32_t port = 0;
  bool has_port = false;
  bool valid = false;
};

SignalServerUrl ParseSignalServerUrl(const char* text, size_t length);
SignalServerUrl ParseSignalServerUrl(std::string_view text);

}  // namespace sorvane
