#pragma once

// The watchdog daemon process ("--macos-daemon" as the first argument).
// Returns the exit status: 0 after 'S', a power-off, or a channel closed
// before the handshake; 1 on any error. On a relaunch it does not return.

#include <chrono>

namespace brennvale {

int RunDaemon(int argc, char** argv);

}  // namespace brennvale
