#include "platform/linux/screen_capturer/x11_power_assertions.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <vector>

#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {

namespace {
constexpr int kNoServer = -1;
}

X11PowerAssertions::X11PowerAssertions(std::string display_name) : display_name_(std::move(display_name)) {}

X11PowerAssertions::~X11PowerAssertions() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, kind] : held_) ids.push_back(id);
  }
  for (uint32_t id : ids) Release(id);
}

X11Connection* X11PowerAssertions::Connection() {
  if (connection_ && !connection_->alive()) connection_.reset();
  if (!connection_) connection_ = X11Connection::Open(display_name_);
  return connection_.get();
}

uint32_t X11PowerAssertions::PreventSystemIdleSleep(int& error) {
  std::lock_guard lock(mutex_);
  const uint32_t id = next_id_++;
  held_[id] = Kind::kSystem;
  error = 0;
  return id;
}

uint32_t X11PowerAssertions::PreventDisplayIdleSleep(int& error) {
  std::lock_guard lock(mutex_);
  X11Connection* connection = Connection();
  if (!connection || !HasX11Extension(connection->display(), "MIT-SCREEN-SAVER")) {
    error = kNoServer;
    return 0;
  }
  Display* display = connection->display();
  XScreenSaverSuspend(display, True);
  if (HasX11Extension(display, "DPMS") && DPMSCapable(display)) {
    CARD16 level = 0;
    BOOL enabled = False;
    if (DPMSInfo(display, &level, &enabled)) dpms_was_enabled_ = enabled;
    DPMSDisable(display);
  }
  XFlush(display);
  const uint32_t id = next_id_++;
  held_[id] = Kind::kDisplay;
  error = 0;
  return id;
}

uint32_t X11PowerAssertions::DeclareUserActivity(int& error) {
  std::lock_guard lock(mutex_);
  X11Connection* connection = Connection();
  if (!connection) {
    error = kNoServer;
    return 0;
  }
  Display* display = connection->display();
  XResetScreenSaver(display);
  if (HasX11Extension(display, "DPMS") && DPMSCapable(display)) DPMSForceLevel(display, DPMSModeOn);
  XFlush(display);
  const uint32_t id = next_id_++;
  held_[id] = Kind::kActivity;
  error = 0;
  return id;
}

void X11PowerAssertions::Release(uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(id);
  if (it == held_.end()) return;
  const Kind kind = it->second;
  held_.erase(it);
  if (kind != Kind::kDisplay) return;
  // The saver's suspension also ends when our connection closes; say so
  // explicitly while the server is there.
  if (connection_ && connection_->alive()) {
    Display* display = connection_->display();
    XScreenSaverSuspend(display, False);
    if (dpms_was_enabled_ && HasX11Extension(display, "DPMS")) DPMSEnable(display);
    XFlush(display);
  }
  dpms_was_enabled_ = false;
}

bool X11PowerAssertions::display_sleep_prevented() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, kind] : held_) {
    if (kind == Kind::kDisplay) return true;
  }
  return false;
}

bool X11PowerAssertions::system_sleep_prevented() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, kind] : held_) {
    if (kind == Kind::kSystem) return true;
  }
  return false;
}

}  // namespace brennvale
