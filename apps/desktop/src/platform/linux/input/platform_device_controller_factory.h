#pragma once

#include "gui/features/input/device_controller.h"

namespace brennvale {

// Makes the X11 mouse controller (0) and keyboard capturer (1).
class PlatformDeviceControllerFactory : public DeviceControllerFactory {
 public:
  DeviceController* Create(int device_type) override;
};

}  // namespace brennvale
