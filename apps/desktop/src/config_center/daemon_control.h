#pragma once

// The watchdog daemon as the configuration store drives it.

#include <string>

namespace brennvale {

class DaemonControl {
 public:
  virtual ~DaemonControl() = default;

  // Starts (enabled) or stops the daemon. A client that was never configured
  // does nothing and succeeds. On failure fills *error.
  virtual bool Start(bool enabled, std::string* error) = 0;
};

}  // namespace brennvale
