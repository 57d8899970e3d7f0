#include "runtime_wiring/automation_backend.h"

#include "gui/features/automation/desktop_automation.h"
#include "platform/linux/automation/atspi_desktop.h"
#include "platform/linux/automation/system_info.h"

namespace brennvale::runtime_wiring {
namespace {

class AtspiAutomation final : public runtime::DesktopAutomationHandler {
 public:
  nlohmann::json Handle(const std::string& peer, const nlohmann::json& arguments) override {
    return HandleDesktopRequest(backend_, snapshots_, peer, arguments);
  }

 private:
  AtspiDesktopBackend backend_;
  DesktopSnapshotStore snapshots_;
};

class SessionLock final : public runtime::ScreenLock {
 public:
  explicit SessionLock(std::string address) : lock_(std::move(address)) {}
  int IsScreenLocked() override { return lock_.IsScreenLocked(); }
  bool LockScreen() override { return lock_.LockScreen(); }

 private:
  brennvale::ScreenLock lock_;
};

}  // namespace

std::unique_ptr<runtime::DesktopAutomationHandler> MakeDesktopAutomation() {
  return std::make_unique<AtspiAutomation>();
}

std::unique_ptr<runtime::ScreenLock> MakeScreenLock(std::string system_bus_address) {
  return std::make_unique<SessionLock>(std::move(system_bus_address));
}

}  // namespace brennvale::runtime_wiring
