/*
 * Turns a device type number into a newly allocated X11 controller, which the caller must delete;
 * an unknown number gives null.
 */
#include "platform/linux/input/platform_device_controller_factory.h"

#include "platform/linux/input/platform_keyboard_capturer.h"
#include "platform/linux/input/platform_mouse_controller.h"

namespace brennvale {

DeviceController* PlatformDeviceControllerFactory::Create(int device_type) {
  switch (device_type) {
    case 0:
      return new PlatformMouseController();
    case 1:
      return new PlatformKeyboardCapturer();
    default:
      return nullptr;
  }
}

}  // namespace brennvale
