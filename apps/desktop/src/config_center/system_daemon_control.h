#pragma once

// The process-wide daemon client behind DaemonControl.

#include <string>

#include "config_center/daemon_control.h"

namespace brennvale {

class SystemDaemonControl : public DaemonControl {
 public:
  bool Start(bool enabled, std::string* error) override;
};

}  // namespace brennvale
