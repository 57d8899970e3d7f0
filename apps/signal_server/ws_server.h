#pragma once

// The signalling server on the network: TLS WebSocket (websocketpp over
// standalone asio, OpenSSL) in front of SignalHub, on one I/O thread.
// websocketpp stays inside ws_server.cc, so this header is C++20-safe.

#include <cstdint>
#include <memory>
#include <string>

#include "signal_server/server_config.h"

namespace brennvale::signal_server {

class WsServer {
 public:
  explicit WsServer(ServerConfig config);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Loads (or makes) the certificate and starts listening.
  bool Start(std::string* error);
  // Serves until SIGTERM/SIGINT or Stop(); SIGUSR1 closes every connection
  // with the fault close code.
  void Run();
  // From any thread: close every connection with 1001 "Server shutdown",
  // then leave Run().
  void Stop();

  uint16_t port() const;
  // Display form of the listening address: "wss://HOST:PORT".
  std::string url() const;
  // SHA-256 of the certificate in use, "AB:CD:...".
  std::string fingerprint() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brennvale::signal_server
