#pragma once

#include <cstdint>

namespace sorvane {

// Status of the signalling WebSocket client, as reported to its owner.
enum class WsStatus : int32_t {
  kConnecting = 0,
  kOpen = 1,
  kConnectIssued = 2,
  kFailed = 3,
  kClosed = 4,
  kReconnecting = 5,
  kServerClosed = 6,
  kCertificateError = 7,
  kServerRestarting = 8,
};

}  // namespace sorvane
