#include "host/host_platform.h"

#include "platform/linux/screen_capturer/headless_display.h"
#include "platform/linux/screen_capturer/screen_capturer_x11.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/screen_capturer/x11_power_assertions.h"

namespace brennvale {

SessionDeviceManager::Dependencies PlatformSessionDeviceDependencies() {
  SessionDeviceManager::Dependencies deps;
  auto factory = std::make_shared<ScreenCapturerFactory>();
  deps.make_capturer = [factory] { return factory->Create(); };
  deps.make_display_capturer = [] { return std::make_unique<ScreenCapturerX11>(); };
  deps.power_assertions = std::make_unique<X11PowerAssertions>();
  deps.headless_display = std::make_unique<HeadlessDisplay>();
  return deps;
}

namespace {
bool ServerOffers(const char* extension) {
  auto connection = X11Connection::Open();
  return connection && HasX11Extension(connection->display(), extension);
}
}  // namespace

PermissionRuntime::Probes X11PermissionProbes(std::function<uint32_t()> ticks_ms) {
  return {[] { return ServerOffers("MIT-SHM"); }, [] { return ServerOffers("XTEST"); }, std::move(ticks_ms)};
}

}  // namespace brennvale
