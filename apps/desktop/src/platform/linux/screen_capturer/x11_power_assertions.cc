/*
 * Keeps a table of holds keyed by id: a successful request adds an entry, and Release removes it
 * and undoes its effect. Display holds and user activity share one X connection, opened at first
 * use and kept, because the server ties a suspension to the client that asked for it. Each system
 * hold owns a descriptor from logind instead and needs no X server. Ids count up from 1, which
 * leaves 0 to report failure, with the reason in error. One mutex guards the table, the connection
 * and the remembered DPMS state.
 */
#include "platform/linux/screen_capturer/x11_power_assertions.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <vector>

#include "logging/app_logger.h"
#include "platform/linux/screen_capturer/x11_connection.h"

namespace brennvale {

namespace {

// Bounds the Inhibit call alone; the address lookup and the connect before it run without a
// timeout of ours.
constexpr int kInhibitTimeoutMs = 2000;

// logind's "idle" inhibitor lock: a descriptor that holds it until closed.
// The bus connection is our own (a shared one would end the process when
// the bus goes) and is closed again at once; the lock does not need it.
int TakeIdleInhibitor(int& error) {
  GError* failure = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &failure);
  GDBusConnection* bus = nullptr;
  if (address) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    g_free(address);
  }
  // The connect runs only when the lookup gave an address, so failure holds the reason of
  // whichever step failed.
  if (!bus) {
    BV_LOG_INFO("No system bus for logind's idle inhibitor: {}", failure ? failure->message : "");
    if (failure) g_error_free(failure);
    error = X11PowerAssertions::kNoSystemBus;
    return -1;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "Brennvale", "Brennvale is sharing the desktop", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kInhibitTimeoutMs, nullptr, &fds, nullptr, &failure);
  int fd = -1;
  if (reply) {
    // The reply's h value is an index into the descriptor list sent with it, not a descriptor.
    // Unreferencing the list below closes only the list's own copy.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds) fd = g_unix_fd_list_get(fds, index, &failure);  // our own duplicate
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (fd < 0) {
    BV_LOG_INFO("logind refused the idle inhibitor: {}", failure ? failure->message : "no descriptor");
    if (failure) g_error_free(failure);
    error = X11PowerAssertions::kInhibitRefused;
    return -1;
  }
  if (failure) g_error_free(failure);
  return fd;
}

}  // namespace

X11PowerAssertions::X11PowerAssertions(std::string display_name) : display_name_(std::move(display_name)) {}

X11PowerAssertions::~X11PowerAssertions() {
  // Release locks the mutex and erases from held_, so the ids are copied first: calling it inside
  // the loop would deadlock.
  std::vector<uint32_t> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, hold] : held_) ids.push_back(id);
  }
  for (uint32_t id : ids) Release(id);
}

// Replaces a dead connection, which invalidates earlier pointers, so callers use the result under
// the same lock. Null when the open fails; the next call tries again.
X11Connection* X11PowerAssertions::Connection() {
  if (connection_ && !connection_->alive()) connection_.reset();
  if (!connection_) connection_ = X11Connection::Open(display_name_);
  return connection_.get();
}

int X11PowerAssertions::DisplayHolds() {
  int holds = 0;
  for (const auto& [id, hold] : held_) holds += hold.kind == Kind::kDisplay;
  return holds;
}

uint32_t X11PowerAssertions::PreventSystemIdleSleep(int& error) {
  error = 0;
  // Taken before the lock, so a slow bus does not block the other methods.
  const int fd = TakeIdleInhibitor(error);
  if (fd < 0) return 0;
  std::lock_guard lock(mutex_);
  const uint32_t id = next_id_++;
  held_[id] = {Kind::kSystem, fd};
  return id;
}

uint32_t X11PowerAssertions::PreventDisplayIdleSleep(int& error) {
  std::lock_guard lock(mutex_);
  X11Connection* connection = Connection();
  if (!connection) {
    error = kNoXServer;
    return 0;
  }
  Display* display = connection->display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Suspending the saver came with version 1.1.
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base) ||
      !XScreenSaverQueryVersion(display, &major, &minor) || (major == 1 && minor < 1)) {
    error = kNoScreenSaverExtension;
    return 0;
  }
  // Counted before this hold is added, so 0 means first. Only the first reads the DPMS state: a
  // second would read the disabled state set here, and the last release would not restore it.
  const bool first = DisplayHolds() == 0;
  // The server counts suspensions per client: one for each hold.
  XScreenSaverSuspend(display, True);
  if (first && HasX11Extension(display, "DPMS") && DPMSCapable(display)) {
    CARD16 level = 0;
    BOOL enabled = False;
    if (DPMSInfo(display, &level, &enabled)) dpms_was_enabled_ = enabled;
    DPMSDisable(display);
  }
  if (connection->TakeError() != 0 || !connection->alive()) {
    error = kNoXServer;
    return 0;
  }
  const uint32_t id = next_id_++;
  held_[id] = {Kind::kDisplay};
  error = 0;
  return id;
}

uint32_t X11PowerAssertions::DeclareUserActivity(int& error) {
  std::lock_guard lock(mutex_);
  X11Connection* connection = Connection();
  if (!connection) {
    error = kNoXServer;
    return 0;
  }
  Display* display = connection->display();
  XResetScreenSaver(display);
  if (HasX11Extension(display, "DPMS") && DPMSCapable(display)) DPMSForceLevel(display, DPMSModeOn);
  if (connection->TakeError() != 0 || !connection->alive()) {
    error = kNoXServer;
    return 0;
  }
  const uint32_t id = next_id_++;
  // Nothing on the server needs undoing for this kind; Release just drops the entry.
  held_[id] = {Kind::kActivity};
  error = 0;
  return id;
}

void X11PowerAssertions::Release(uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(id);
  // Unknown and already released ids end here, so a descriptor is not closed twice.
  if (it == held_.end()) return;
  const Hold hold = it->second;
  held_.erase(it);
  if (hold.kind == Kind::kSystem) {
    close(hold.inhibitor_fd);  // logind drops the lock with its last descriptor
    return;
  }
  if (hold.kind != Kind::kDisplay) return;
  // Counted after the erase: of two display holds, the first release leaves 1 and withdraws one
  // suspension, the second leaves 0 and also restores DPMS.
  const bool last = DisplayHolds() == 0;
  // The saver's suspension also ends when our connection closes; say so
  // explicitly while the server is there.
  if (connection_ && connection_->alive()) {
    Display* display = connection_->display();
    XScreenSaverSuspend(display, False);
    if (last && dpms_was_enabled_ && HasX11Extension(display, "DPMS")) DPMSEnable(display);
    // No reply is awaited here, so unflushed requests could sit in the client's buffer until the
    // next X call.
    XFlush(display);
  }
  if (last) dpms_was_enabled_ = false;
}

bool X11PowerAssertions::display_sleep_prevented() {
  std::lock_guard lock(mutex_);
  return DisplayHolds() > 0;
}

bool X11PowerAssertions::system_sleep_prevented() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, hold] : held_) {
    if (hold.kind == Kind::kSystem) return true;
  }
  return false;
}

}  // namespace brennvale
