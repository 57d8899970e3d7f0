#pragma once

// A small TLS WebSocket client for driving the signalling server in tests:
// connect, send text, wait (bounded) for messages, pongs and the close.
// websocketpp lives in the .cc file only.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brennvale::testing {

class WsTestClient {
 public:
  struct CloseInfo {
    int code = 0;
    std::string reason;
  };

  // `ca_file` empty: the server's certificate is not checked.
  explicit WsTestClient(std::string ca_file = "");
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  bool Connect(const std::string& url, std::string* error = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool Send(const std::string& text);
  bool SendJson(const nlohmann::json& msg) { return Send(msg.dump()); }
  bool Ping(const std::string& payload);
  // Answer the server's pings or not (default: answer).
  void SetAnswerPings(bool answer);
  void Close(int code = 1000, const std::string& reason = "");

  // The next received text, in order.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // The next message whose "type" is `type`; earlier ones of other types
  // are dropped.
  std::optional<nlohmann::json> ReceiveType(const std::string& type,
                                            std::chrono::milliseconds timeout);
  // True when nothing arrives within `quiet`.
  bool NothingReceived(std::chrono::milliseconds quiet);
  std::optional<CloseInfo> WaitClosed(std::chrono::milliseconds timeout);
  // Waits for a pong not yet taken by an earlier call, and takes it.
  bool WaitPong(std::chrono::milliseconds timeout);
  int pings_received() const;
  bool open() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brennvale::testing
