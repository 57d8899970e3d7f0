#pragma once

// What the peer connection needs of its signalling connection; WsClient is
// the real one, tests use a recording double.

#include <cstdint>
#include <string>

#include "ws/ws_status.h"

namespace sorvane {

class SignalingClient {
 public:
  virtual ~SignalingClient() = default;
  virtual int Connect(const std::string& url) = 0;
  virtual void Send(const std::string& text) = 0;
  virtual WsStatus GetStatus() const = 0;
  virtual void Shutdown() = 0;
  virtual void ForceReconnect() = 0;
  virtual void SetRetryAfter(int32_t seconds) = 0;
  virtual void SetServerHeartbeat(int32_t seconds) = 0;
  virtual void RequestProbe() = 0;
};

}  // namespace sorvane
