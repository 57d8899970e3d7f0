#pragma once

// A small TLS WebSocket server on loopback for the signalling client's own
// tests: it records what arrives and lets a test push messages, close with a
// chosen code or keep its pongs back. No WebSocket library types here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::testing {

struct TestWsServerOptions {
  std::string cert_path;
  std::string key_path;
  std::string host = "127.0.0.1";  // or "::1"
};

class TestWsServer {
 public:
  explicit TestWsServer(TestWsServerOptions options);
  ~TestWsServer();
  TestWsServer(const TestWsServer&) = delete;
  TestWsServer& operator=(const TestWsServer&) = delete;

  // Listens on a free port of the host; false when that fails.
  bool Start(uint16_t port = 0);
  void Stop();
  uint16_t port() const;
  // "wss://<host>:<port>/" with an IPv6 host in brackets.
  std::string Url(const std::string& host) const;

  void SetWithholdPongs(bool withhold);
  // Answers each ping with a pong carrying `payload` instead of the ping's
  // own; nullopt restores ordinary pongs.
  void SetPongPayload(std::optional<std::string> payload);
  // Called on the server thread for each text message (connection number, text).
  void SetOnMessage(std::function<void(int, const std::string&)> on_message);
  // Sends to the newest open connection; false when there is none.
  bool SendToLatest(const std::string& text);
  bool Send(int connection, const std::string& text);
  bool CloseLatest(uint16_t code, const std::string& reason);

  int OpenCount() const;      // connections that opened so far
  int ActiveCount() const;    // connections open now
  int PingCount() const;
  std::vector<std::string> Received() const;

  // Polls `pred` until it holds or `timeout` passes.
  static bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvane::testing
