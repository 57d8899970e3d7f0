#pragma once

#include <cstdint>

namespace sorvane {

// Connection status values the application's connection-status callback
// carries from connections.
inline constexpr int32_t kStatusConnecting = 0;
inline constexpr int32_t kStatusConnected = 1;
inline constexpr int32_t kStatusGathering = 2;
inline constexpr int32_t kStatusDisconnected = 3;
inline constexpr int32_t kStatusFailed = 4;
inline constexpr int32_t kStatusClosed = 5;

}  // namespace sorvane
