#pragma once

// The media library's connection to the signalling server: a WebSocket over
// TLS with its own reconnect backoff and heartbeat. The WebSocket library is
// kept out of this header so C++20 code can include it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ws/signaling_client.h"
#include "ws/ws_clock.h"
#include "ws/ws_status.h"

namespace sorvane {

class WsClientCore;

// Reconnect bookkeeping, for diagnostics and tests.
struct WsReconnectSnapshot {
  int32_t state = 0;            // 0 idle, 1 scheduled, 2 reconnecting, 3 connect in progress
  int32_t scheduled_reason = 0;  // 0 normal, 1 server restart, 2 immediate
  int32_t attempt = 0;
  int32_t retry_after_s = 0;
  int64_t base_seconds = 0;     // base of the last backoff computed
  int64_t delay_ms = 0;         // deadline minus now while scheduled
  bool pending = false;
  uint64_t schedule_count = 0;  // reconnects scheduled so far
};

class WsClient final : public SignalingClient {
 public:
  using MessageCallback = std::function<void(const std::string&)>;
  using StatusCallback = std::function<void(WsStatus)>;

  // Nothing connects and no thread starts until Connect. `clock` defaults to
  // the system clock.
  static std::shared_ptr<WsClient> Create(MessageCallback on_message, StatusCallback on_status,
                                          std::string proxy,
                                          std::shared_ptr<WsClock> clock = nullptr);
  ~WsClient() override;
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Starts a connection attempt to a "wss" URL: 0 when under way, -1 when
  // shutting down or the URL or proxy is rejected.
  int Connect(const std::string& url) override;
  // One text frame on the current connection; never queued or retried.
  void Send(const std::string& text) override;
  WsStatus GetStatus() const override;
  // Stops everything for good. Safe from inside the owner's callbacks.
  void Shutdown() override;

  void ForceReconnect() override;
  void SetRetryAfter(int32_t seconds) override;
  void SetServerHeartbeat(int32_t seconds) override;
  void RequestProbe() override;

  WsReconnectSnapshot GetReconnectSnapshot() const;
  // Last certificate verification error number seen (0 when none).
  int32_t LastTlsVerifyError() const;
  // Sequence number of the last heartbeat ping handed to the I/O thread.
  uint64_t PingSequence() const;
  // Sequence number of the last ping whose own pong came back.
  uint64_t PongSequence() const;
  // The outstanding ping has been written to the socket by the I/O thread.
  bool PingDispatched() const;
  // Clock time at which the heartbeat last went back to waiting, with
  // everything due by then done.
  WsClock::TimePoint HeartbeatCheckedAt() const;
  // Owner callbacks waiting for the callback thread.
  size_t QueuedCallbacks() const;

 private:
  explicit WsClient(std::shared_ptr<WsClientCore> core);
  std::shared_ptr<WsClientCore> core_;
};

// Uniform integer in [0, max_ms], from a per-thread mt19937 seeded once from
// the system random device.
int64_t RandomJitterMs(int64_t max_ms);

// Base backoff in seconds for an attempt number (1..6): 2, 4, 8, 16, 32, 60.
int64_t BackoffBaseSeconds(int32_t attempt);

}  // namespace sorvane
