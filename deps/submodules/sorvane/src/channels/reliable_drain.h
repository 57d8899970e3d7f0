#pragma once

namespace sorvane {

// How waiting for a stream's reliable messages to be acknowledged ended.
enum class ReliableDrain { kDrained, kTimedOut, kClosed };

}  // namespace sorvane
