#pragma once

// Daemon double: records every Start and fails on demand.

#include <string>
#include <vector>

#include "config_center/daemon_control.h"

namespace brennvale {

class FakeDaemonControl : public DaemonControl {
 public:
  bool result = true;
  std::string error = "spawn failed";
  std::vector<bool> starts;

  bool Start(bool enabled, std::string* error_out) override {
    starts.push_back(enabled);
    if (!result) *error_out = error;
    return result;
  }
};

}  // namespace brennvale
